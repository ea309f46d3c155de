#!/usr/bin/env bash
# What a failing unpack costs next to a success on an input of the same size:
# peak memory and time, one fresh process per call. Builds and installs brindle
# from this work tree, then runs bench/errors.py with the given arguments (try
# --help, --quick, --only, --no-publish). A full run on a clean tree publishes
# bench/results/errors.md; it refuses to start on a tree with uncommitted
# changes unless --no-publish is given.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/bench-common.sh

main() {
    build_for_benchmark
    log "running the error-cost benchmark"
    exec .venv/bin/python bench/errors.py "$@"
}

main "$@"
