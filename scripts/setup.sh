#!/usr/bin/env bash
# Prepares this checkout: Debian packages the C++ tests and the fuzzer need, a
# CPython 3.12 virtual environment in .venv with the development requirements,
# and the brindle package built and installed into it. Safe to run again: it
# reuses what is there and rebuilds only what changed.
set -euo pipefail
cd "$(dirname "$0")/.."

log() { printf '==> %s\n' "$*" >&2; }

find_python312() {
    local candidate
    for candidate in python3.12 "$(command -v pyenv >/dev/null 2>&1 && pyenv root)"/versions/3.12*/bin/python3.12 \
        /usr/bin/python3.12 /usr/local/bin/python3.12; do
        if "$candidate" -c 'import sys; assert sys.version_info[:2] == (3, 12)' >/dev/null 2>&1; then
            command -v "$candidate" 2>/dev/null || echo "$candidate"
            return 0
        fi
    done
    return 1
}

ensure_debian_packages() {
    local missing=()
    local pkg
    for pkg in "$@"; do
        dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || missing+=("$pkg")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    log "installing Debian packages: ${missing[*]}"
    local sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
}

ensure_venv() {
    if [ -x .venv/bin/python ] && .venv/bin/python -c 'import sys; assert sys.version_info[:2] == (3, 12)' 2>/dev/null; then
        return 0
    fi
    local python
    python=$(find_python312) || { echo "error: no working CPython 3.12 found (python3.12 or pyenv)" >&2; exit 1; }
    log "creating .venv with $python"
    rm -rf .venv
    "$python" -m venv .venv
}

ensure_requirements() {
    local stamp=.venv/.requirements.sha256
    local want
    want=$(cat requirements-dev.txt pyproject.toml | sha256sum | cut -d' ' -f1)
    if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ]; then
        return 0
    fi
    log "installing Python requirements"
    .venv/bin/python -m pip install -q --upgrade pip
    # --group reads the dependency group from ./pyproject.toml.
    .venv/bin/python -m pip install -q -r requirements-dev.txt --group test
    echo "$want" >"$stamp"
}

install_package() {
    log "building and installing brindle"
    .venv/bin/python -m pip install -q --no-build-isolation --no-deps \
        --config-settings=build-dir=build/python \
        --config-settings=cmake.define.BRINDLE_STRICT_WARNINGS=ON .
}

main() {
    if [ "${1:-}" = "--with-cpp" ]; then
        # clang 14 and its runtime libraries build the libFuzzer target (scripts/fuzz.sh).
        ensure_debian_packages g++ libgtest-dev clang-14 libclang-rt-14-dev
    fi
    ensure_venv
    ensure_requirements
    install_package
}

main "$@"
