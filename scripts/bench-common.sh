# Shared by scripts/bench.sh and scripts/bench-errors.sh (sourced, not run).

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

# Builds and installs brindle from the work tree and records the commit it was
# built from; bench/publish.py publishes only results of a build of HEAD.
build_for_benchmark() {
    bash scripts/setup.sh
    ensure_bench_requirements
    BRINDLE_BENCH_BUILT_FROM=$(git rev-parse HEAD 2>/dev/null || echo unknown)
    export BRINDLE_BENCH_BUILT_FROM
}
