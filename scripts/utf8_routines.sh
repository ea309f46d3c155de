#!/usr/bin/env bash
# Builds bench/utf8_routines.cpp (the bench preset, build/bench) and runs it on the
# benchmark's texts: GB/s of each UTF-8 routine this CPU runs, measuring, decoding
# and encoding, whole texts and short pieces. Reports only; nothing is asserted.
set -euo pipefail
cd "$(dirname "$0")/.."
export PATH="$PWD/.venv/bin:$PATH"  # CMake and Ninja from scripts/setup.sh
cmake --preset bench >/dev/null
cmake --build --preset bench
texts=$(mktemp -d)
trap 'rm -r "$texts"' EXIT
for file in tests/data/lipsum/*.utf8.txt.gz; do
    gunzip -c "$file" >"$texts/$(basename "${file%.gz}")"
done
exec build/bench/utf8_routines "$texts"/*.utf8.txt
