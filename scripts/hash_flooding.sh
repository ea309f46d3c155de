#!/usr/bin/env bash
# Builds bench/hash_flooding.cpp into build/bench and runs it: decoding times of
# maps with keys crafted to collide under std::hash<std::string> against maps
# with ordinary keys. Reports only; nothing is asserted.
set -euo pipefail
cd "$(dirname "$0")/.."
mkdir -p build/bench
"${CXX:-g++}" -std=c++20 -O2 -Wall -Wextra -Werror -I. bench/hash_flooding.cpp \
    -o build/bench/hash_flooding
exec build/bench/hash_flooding
