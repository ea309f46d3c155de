#!/usr/bin/env bash
# Builds bench/hash_flooding.cpp (the bench preset, build/bench) and runs it:
# decoding times of maps with keys crafted to collide under std::hash<std::string>
# against maps with ordinary keys. Reports only; nothing is asserted.
set -euo pipefail
cd "$(dirname "$0")/.."
export PATH="$PWD/.venv/bin:$PATH"  # CMake and Ninja from scripts/setup.sh
cmake --preset bench >/dev/null
cmake --build --preset bench
exec build/bench/hash_flooding
