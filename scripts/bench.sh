#!/usr/bin/env bash
# Benchmarks brindle.message_pack against the peer MessagePack libraries.
# Builds and installs brindle from this work tree (scripts/setup.sh), installs
# the benchmark requirements into .venv when requirements-bench.txt changed,
# then runs bench/run.py with the given arguments (try --help, --quick, --text,
# --only, --no-memory, --gc-off, --no-publish). A full run on a clean tree publishes
# bench/results/latest.{md,png} and the README's benchmark block; it refuses to
# start on a tree with uncommitted changes unless --no-publish is given.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/bench-common.sh

main() {
    build_for_benchmark
    log "running the benchmark"
    exec .venv/bin/python bench/run.py "$@"
}

main "$@"
