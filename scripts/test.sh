#!/usr/bin/env bash
# The whole test suite, from a fresh clone on a fresh machine: set-up, the C++
# tests (plain and under AddressSanitizer + UndefinedBehaviorSanitizer), pytest
# (against the installed extension, then against an AddressSanitizer +
# UndefinedBehaviorSanitizer build of it) and the typing check. Exits non-zero
# when anything fails.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh --with-cpp

export PATH="$PWD/.venv/bin:$PATH"
jobs=$(nproc 2>/dev/null || echo 2)

run_cpp_tests() {
    local build_dir=$1
    shift
    echo "==> C++ tests in $build_dir" >&2
    cmake -S tests/cpp -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
    cmake --build "$build_dir" -j "$jobs"
    ctest --test-dir "$build_dir" --output-on-failure -j "$jobs"
}

run_cpp_tests build/cpp-tests
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    run_cpp_tests build/cpp-tests-sanitized -DVARDEL_SANITIZE=ON

# libFuzzer on the decoder for about a minute; details in scripts/fuzz.sh.
echo "==> fuzzing the decoder" >&2
bash scripts/fuzz.sh 60

echo "==> tree-route reference extension" >&2
cmake -S tests/reference -B build/reference -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DPython_EXECUTABLE="$PWD/.venv/bin/python" \
    -Dpybind11_DIR="$(python -c 'import pybind11; print(pybind11.get_cmake_dir())')" >/dev/null
cmake --build build/reference -j "$jobs"

echo "==> pytest" >&2
python -m pytest

echo "==> pytest against the AddressSanitizer + UndefinedBehaviorSanitizer build" >&2
bash scripts/test-asan.sh

echo "==> mypy --strict" >&2
python -m mypy --strict src/brindle tests/typing
