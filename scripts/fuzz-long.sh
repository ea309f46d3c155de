#!/usr/bin/env bash
# A long fuzzing campaign of the libFuzzer targets, at the lowest CPU priority,
# one target at a time, with the fuzzers of the asan preset (build/asan).
#
#   bash scripts/fuzz-long.sh LIMIT [CHUNK_SECONDS]
#
# LIMIT is how long each target runs, as a duration (45m, 2h, 600s), or how many
# inputs each target executes, as a plain number (5000000). The targets take
# turns in chunks of CHUNK_SECONDS (default 600); each chunk resumes the target's
# working corpus in build/fuzz-long/corpus/<target>/, kept from one campaign to
# the next (remove it to start again from the seeds alone). A line of progress
# comes after every chunk. At the end, or at the first failure,
# build/fuzz-long/summary.txt tells the date, the commit, each target's
# executions and coverage (libFuzzer's cov: and ft: figures) and the findings;
# chunk logs go to build/fuzz-long/logs/, failing inputs to
# build/fuzz-long/artifacts/. Nothing of it goes into the repository.
#
# At the lowest priority on busy cores a run can get so little CPU time that one
# input outlasts libFuzzer's timeout. A timeout is therefore replayed at normal
# priority: when the input then runs within the timeout, it is moved to
# build/fuzz-long/starved/, counted in the summary, and the campaign goes on.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
    echo "usage: bash scripts/fuzz-long.sh DURATION(s|m|h)|EXECUTIONS [CHUNK_SECONDS]" >&2
    exit 2
}
[ $# -ge 1 ] && [ $# -le 2 ] || usage
limit=$1
chunk=${2:-600}
case $chunk in '' | *[!0-9]* | 0) usage ;; esac

time_left=
runs_left=
if [[ $limit =~ ^([0-9]+)([smh])$ ]]; then
    amount=$((10#${BASH_REMATCH[1]}))
    case ${BASH_REMATCH[2]} in
        s) time_left=$amount ;;
        m) time_left=$((amount * 60)) ;;
        h) time_left=$((amount * 3600)) ;;
    esac
elif [[ $limit =~ ^[0-9]+$ ]]; then
    runs_left=$((10#$limit))
else
    usage
fi

export PATH="$PWD/.venv/bin:$PATH"  # CMake and Ninja from the set-up
echo "==> building the fuzzers (asan preset)" >&2
cmake --preset asan >/dev/null
cmake --build --preset fuzz >/dev/null

targets=(fuzz_unpacker fuzz_py_unpacker fuzz_utf8)
binaries=build/asan/tests/fuzz
common=(-max_len=4096 -timeout=10 -rss_limit_mb=2048 -print_final_stats=1)
# Each target's own options and seed corpus: the MessagePack targets share the
# dictionary and the seeds of tests/fuzz/corpus; the UTF-8 target has its own.
declare -A extra=(
    [fuzz_unpacker]="-dict=tests/fuzz/msgpack.dict"
    [fuzz_py_unpacker]="-dict=tests/fuzz/msgpack.dict -detect_leaks=0"
    [fuzz_utf8]=""
)
declare -A seeds=([fuzz_unpacker]=tests/fuzz/corpus [fuzz_py_unpacker]=tests/fuzz/corpus [fuzz_utf8]=tests/fuzz/corpus-utf8)
# FUZZ_TARGETS="fuzz_utf8 fuzz_py_unpacker" runs only those.
if [ -n "${FUZZ_TARGETS:-}" ]; then
    read -r -a targets <<<"$FUZZ_TARGETS"
fi

long=build/fuzz-long
summary=$long/summary.txt
logs=$long/logs
mkdir -p "$logs" "$long/artifacts"

declare -A left executed coverage findings starved
for name in "${targets[@]}"; do
    mkdir -p "$long/corpus/$name"
    left[$name]=${time_left:-$runs_left}
    executed[$name]=0
    coverage[$name]="(not run)"
    findings[$name]=none
    starved[$name]=0
done

write_summary() {
    {
        echo "fuzzing campaign, $(date -u '+%Y-%m-%d %H:%M UTC')"
        echo "commit: $(git rev-parse --short HEAD)$(git diff --quiet HEAD -- vardel tests/fuzz || echo ' (with uncommitted changes)')"
        echo "limit per target: $limit"
        for name in "${targets[@]}"; do
            echo "$name: ${executed[$name]} executions; last coverage: ${coverage[$name]}; findings: ${findings[$name]}; timeouts not repeated at normal priority: ${starved[$name]}"
        done
    } >"$summary"
    cat "$summary" >&2
}

# True when the newest failing input is a timeout that target $1 runs within
# the timeout at normal priority; the input is then moved out of the way.
not_repeated_timeout() {
    local name=$1 artifact
    artifact=$(ls -t "$long/artifacts" | head -n 1 || true)
    case $artifact in timeout-*) ;; *) return 1 ;; esac
    echo "==> replaying $artifact at normal priority" >&2
    # shellcheck disable=SC2086
    "$binaries/$name" -timeout=10 ${extra[$name]} -runs=3 "$long/artifacts/$artifact" \
        >"$logs/replay-$artifact.log" 2>&1 || return 1
    mkdir -p "$long/starved"
    mv "$long/artifacts/$artifact" "$long/starved/"
    echo "    $artifact runs within the timeout: a starved run, not a finding" >&2
}

# Runs one chunk of target $1 and adds what it did to the totals.
run_chunk() {
    local name=$1 seconds=$chunk limit_args=() status=0 log
    if [ -n "$time_left" ]; then
        [ "${left[$name]}" -lt "$seconds" ] && seconds=${left[$name]}
    else
        limit_args=(-runs="${left[$name]}")
    fi
    log=$logs/$name-$(date -u +%Y%m%dT%H%M%S).log
    # shellcheck disable=SC2086
    nice -n 19 "$binaries/$name" -max_total_time="$seconds" "${limit_args[@]}" "${common[@]}" ${extra[$name]} \
        -artifact_prefix="$long/artifacts/" "$long/corpus/$name" "${seeds[$name]}" >"$log" 2>&1 || status=$?
    local done_runs
    done_runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
    [ -n "$done_runs" ] || done_runs=$(grep -aoE '^#[0-9]+' "$log" | tail -n 1 | tr -d '#' || true)
    local last
    last=$(grep -aE '^#[0-9]+[[:space:]]' "$log" | tail -n 1 | grep -aoE 'cov: [0-9]+ ft: [0-9]+' || true)
    [ -z "$last" ] || coverage[$name]=$last
    if [ "${done_runs:-0}" -eq 0 ] && [ "$status" -eq 0 ]; then
        echo "error: no executions found in $log" >&2
        exit 1
    fi
    executed[$name]=$((executed[$name] + ${done_runs:-0}))
    if [ -n "$time_left" ]; then
        left[$name]=$((left[$name] - seconds))
    else
        left[$name]=$((left[$name] - ${done_runs:-0}))
    fi
    echo "    $name: ${executed[$name]} executions so far, ${coverage[$name]}" >&2
    if [ "$status" -ne 0 ] && not_repeated_timeout "$name"; then
        starved[$name]=$((starved[$name] + 1))
        status=0
    fi
    if [ "$status" -ne 0 ]; then
        findings[$name]="failed with status $status (log: $log; input in $long/artifacts/)"
        write_summary
        exit "$status"
    fi
}

while :; do
    ran=0
    for name in "${targets[@]}"; do
        if [ "${left[$name]}" -gt 0 ]; then
            run_chunk "$name"
            ran=1
        fi
    done
    [ "$ran" -eq 1 ] || break
    write_summary
done
