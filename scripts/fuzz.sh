#!/usr/bin/env bash
# Fuzzes for SECONDS (default 600) per libFuzzer target, each campaign starting
# afresh from the seed corpus tests/fuzz/corpus: builds the fuzzers of the asan
# preset (clang 14, AddressSanitizer + UndefinedBehaviorSanitizer, build/asan)
# and runs their ctest campaigns (label "fuzz"). Extra arguments go to ctest,
# e.g. -R fuzz_unpacker for one target.
#
#   bash scripts/fuzz.sh [SECONDS] [ctest arguments]
#
# What a campaign finds goes to build/asan/tests/fuzz/campaigns/<target>/corpus, a
# failing input to .../artifacts/, the output to .../fuzz.log; replay a
# failing input with: build/asan/tests/fuzz/<target> <input>
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-600}
case $seconds in
    '' | *[!0-9]*)
        echo "usage: bash scripts/fuzz.sh [SECONDS] [ctest arguments]" >&2
        exit 2
        ;;
esac
shift || true

export PATH="$PWD/.venv/bin:$PATH"  # CMake and Ninja from scripts/setup.sh
cmake --preset asan >/dev/null
cmake --build --preset fuzz
VARDEL_FUZZ_SECONDS=$seconds exec ctest --preset fuzz "$@"
