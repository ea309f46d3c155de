#!/usr/bin/env bash
# Runs the Python tests against tallow_bindings and the tree-route reference
# extension built with AddressSanitizer and UndefinedBehaviorSanitizer, so that a
# use-after-free, a reference-count mistake or undefined behaviour in the
# conversions fails the run. Needs .venv from scripts/setup.sh. Exits non-zero
# when a test fails or a sanitizer reports an error (in pytest itself or in a
# subprocess it starts).
#
# Usage: bash scripts/test-asan.sh [pytest arguments]
#   Without a test path among the arguments it runs tests/python, tests/cli,
#   tests/differential and tests/hardening (when present).
# Environment:
#   BRINDLE_ASAN_DIR       build directory (default build/asan)
#   BRINDLE_ASAN_CXXFLAGS  extra compiler flags, e.g. "-iquote DIR" to build
#                          against a patched copy of the vardel headers in DIR
set -euo pipefail
cd "$(dirname "$0")/.."

log() { printf '==> %s\n' "$*" >&2; }

root=$PWD
py=$root/.venv/bin/python
out=$(realpath -m "${BRINDLE_ASAN_DIR:-build/asan}")
site=$out/site
logs=$out/logs
cxx=${CXX:-c++}
jobs=$(nproc 2>/dev/null || echo 2)
sanitize="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer -O1 -g"

[ -x "$py" ] || { echo "error: $py missing; run scripts/setup.sh first" >&2; exit 1; }
export PATH="$root/.venv/bin:$PATH"

# Debug keeps the symbols (no strip) and the assertions; -O1 comes from $sanitize.
build_sanitized() {
    local source=$1 dir=$2
    shift 2
    cmake -S "$source" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
        -DCMAKE_CXX_COMPILER="$cxx" \
        -DCMAKE_CXX_FLAGS="$sanitize ${BRINDLE_ASAN_CXXFLAGS:-}" -DCMAKE_CXX_FLAGS_DEBUG="-g" \
        -DCMAKE_MODULE_LINKER_FLAGS="-fsanitize=address,undefined" \
        -DCMAKE_INTERPROCEDURAL_OPTIMIZATION=OFF \
        -DPython_EXECUTABLE="$py" \
        -Dpybind11_DIR="$("$py" -c 'import pybind11; print(pybind11.get_cmake_dir())')" \
        "$@" >/dev/null
    cmake --build "$dir" -j "$jobs"
}

log "sanitized tallow_bindings in $out/module"
build_sanitized . "$out/module" -DSKBUILD_PROJECT_NAME=brindle
log "sanitized reference extension in $out/reference"
build_sanitized tests/reference "$out/reference"

# An importable package tree: the Python files of src/brindle plus the sanitized
# extension, installed by the project's own install rule.
rm -rf "$site"
mkdir -p "$site"
(cd src && find brindle -name __pycache__ -prune -o -type f ! -name '*.cpp' -print) |
    while IFS= read -r file; do
        mkdir -p "$site/$(dirname "$file")"
        cp "src/$file" "$site/$file"
    done
cmake --install "$out/module" --prefix "$site" >/dev/null

# A pytest plugin that fails the run unless the sanitized builds are the ones
# imported. tests/differential/conftest.py puts the plain reference build first
# on sys.path, so the sanitized one is put before it once the conftests are loaded.
cat >"$site/_brindle_asan_check.py" <<'PY'
import ctypes
import os
import sys
from pathlib import Path

import pytest

SITE = Path(os.environ["BRINDLE_ASAN_SITE"])
REFERENCE = Path(os.environ["BRINDLE_ASAN_REFERENCE"])


def _require(module_name: str, directory: Path) -> None:
    module = sys.modules[module_name]
    if not Path(module.__file__).resolve().is_relative_to(directory.resolve()):
        raise pytest.UsageError(f"{module_name} is {module.__file__}, not the build in {directory}")


def pytest_sessionstart(session: pytest.Session) -> None:
    if not hasattr(ctypes.CDLL(None), "__asan_init"):
        raise pytest.UsageError("the AddressSanitizer runtime is not loaded (LD_PRELOAD)")
    if os.environ.get("PYTHONMALLOC") != "malloc":
        raise pytest.UsageError("PYTHONMALLOC=malloc is not set")
    sys.path.insert(0, str(REFERENCE))
    import brindle.message_pack._cpp.tallow_bindings  # noqa: F401

    _require("brindle.message_pack._cpp.tallow_bindings", SITE)


# Tests that cannot work under the sanitizer, by the helper they call; they run in
# the plain pytest step only.
UNFIT_HELPERS = {
    # ASan reserves terabytes of address space for its shadow memory, so a child
    # interpreter capped with RLIMIT_AS cannot start.
    "run_isolated": "needs an address-space limit, which ASan's shadow memory rules out",
    # Memory measurements through glibc's mallinfo2 and sys.getallocatedblocks:
    # with ASan's allocator and PYTHONMALLOC=malloc both stay at zero.
    "run_driver": "measures glibc and pymalloc heaps, which ASan's allocator replaces",
}


def pytest_collection_modifyitems(config: pytest.Config, items: list[pytest.Item]) -> None:
    for item in items:
        function = getattr(item, "function", None)
        if function is None:
            continue
        for helper, reason in UNFIT_HELPERS.items():
            if helper in function.__code__.co_names:
                item.add_marker(pytest.mark.skip(reason=reason))
                break


def pytest_collection_finish(session: pytest.Session) -> None:
    _require("brindle.message_pack._cpp.tallow_bindings", SITE)
    if "vardel_reference" in sys.modules:
        _require("vardel_reference", REFERENCE)
PY

# The ASan runtime must come first in the process. libstdc++ is preloaded with it
# so that ASan's exception interceptor finds __cxa_throw when it starts: the
# interpreter itself does not load libstdc++.
asan_runtime=$("$cxx" -print-file-name=libasan.so)
cxx_runtime=$("$cxx" -print-file-name=libstdc++.so.6)
for lib in "$asan_runtime" "$cxx_runtime"; do
    [ -f "$lib" ] || { echo "error: $cxx has no $(basename "$lib")" >&2; exit 1; }
done

rm -rf "$logs"
mkdir -p "$logs"
# AddressSanitizer reports go to $logs (one file per process), so that an error
# in a subprocess started by a test is seen even when that test does not look at
# it. UndefinedBehaviorSanitizer reports go to stderr (as a plugin of the ASan
# runtime it ignores log_path); the process then aborts, which fails pytest or,
# in a subprocess, the test's exit status check.
export LD_PRELOAD="$asan_runtime $cxx_runtime"
export ASAN_OPTIONS="detect_leaks=0:abort_on_error=1:halt_on_error=1:log_path=$logs/asan"
export UBSAN_OPTIONS="print_stacktrace=1:abort_on_error=1:halt_on_error=1"
export PYTHONMALLOC=malloc
export PYTHONPATH="$site:$out/reference${PYTHONPATH:+:$PYTHONPATH}"
export BRINDLE_ASAN_SITE=$site BRINDLE_ASAN_REFERENCE=$out/reference

report_sanitizer_logs() {
    local found=1 file
    for file in "$logs"/*; do
        [ -e "$file" ] || continue
        found=0
        echo "---- $file" >&2
        cat "$file" >&2
    done
    return $found
}

extension=$("$py" -c 'import brindle.message_pack._cpp.tallow_bindings as m; print(m.__file__)') || {
    report_sanitizer_logs || true
    exit 1
}
case $extension in
    "$site"/*) log "importing $extension" ;;
    *) echo "error: brindle imports $extension, not the sanitized build" >&2; exit 1 ;;
esac

# Without a test path among the arguments, the default suites run.
given_paths=0
for arg in "$@"; do
    [ -e "${arg%%::*}" ] && given_paths=1
done
if [ $given_paths -eq 0 ]; then
    suites=(tests/python tests/cli tests/differential)
    [ -d tests/hardening ] && suites+=(tests/hardening)
    set -- "${suites[@]}" "$@"
fi
log "pytest under AddressSanitizer + UndefinedBehaviorSanitizer: $*"
status=0
"$py" -m pytest -p _brindle_asan_check "$@" || status=$?

if report_sanitizer_logs; then
    echo "error: the sanitizers reported errors (above)" >&2
    exit 1
fi
exit "$status"
