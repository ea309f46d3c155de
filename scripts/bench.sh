#!/usr/bin/env bash
# Benchmarks brindle.message_pack against the peer MessagePack libraries.
# Builds and installs brindle (scripts/setup.sh), installs the benchmark
# requirements into .venv when requirements-bench.txt changed, then runs
# bench/run.py with the given arguments (try --help, --quick, --only, --no-memory).
set -euo pipefail
cd "$(dirname "$0")/.."

log() { printf '==> %s\n' "$*" >&2; }

ensure_bench_requirements() {
    local stamp=.venv/.requirements-bench.sha256
    local want
    want=$(sha256sum requirements-bench.txt | cut -d' ' -f1)
    if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ]; then
        return 0
    fi
    log "installing benchmark requirements"
    .venv/bin/python -m pip install -q -r requirements-bench.txt
    echo "$want" >"$stamp"
}

main() {
    bash scripts/setup.sh
    ensure_bench_requirements
    log "running the benchmark"
    exec .venv/bin/python bench/run.py "$@"
}

main "$@"
