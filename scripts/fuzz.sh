#!/usr/bin/env bash
# Builds the libFuzzer target tests/fuzz/fuzz_unpacker.cpp with clang 14 under
# AddressSanitizer and UndefinedBehaviorSanitizer into build/fuzz, and runs it
# for SECONDS (default 60) over a working copy of the seed corpus.
#
#   bash scripts/fuzz.sh [SECONDS]
#
# New inputs go to build/fuzz/corpus (kept between runs, never into the repo)
# and each run's output to build/fuzz/logs/. A crashing input is written to
# build/fuzz/artifacts/ and the script exits non-zero. Replay one with:
#   build/fuzz/fuzz_unpacker build/fuzz/artifacts/crash-...
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
case $seconds in
    '' | *[!0-9]*)
        echo "usage: bash scripts/fuzz.sh [SECONDS]" >&2
        exit 2
        ;;
esac

out=build/fuzz
binary=$out/fuzz_unpacker
cxx=clang++-14
flags=(-std=c++20 -Wall -Wextra -Werror -O1 -g
    -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)

for pkg in clang-14 libclang-rt-14-dev; do
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
        bash scripts/setup.sh --with-cpp
        break
    fi
done

# Rebuild only when the compiler, the flags, the target or a vardel header changed.
mkdir -p "$out"
stamp=$out/fuzz_unpacker.sha256
want=$( {
    "$cxx" --version | head -n 1
    printf '%s\n' "${flags[@]}"
    cat tests/fuzz/fuzz_unpacker.cpp
    find vardel -name '*.hpp' -print0 | sort -z | xargs -0 cat
} | sha256sum | cut -d' ' -f1)
if [ ! -x "$binary" ] || [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$want" ]; then
    echo "==> building $binary" >&2
    # Built under a temporary name and renamed, so a run already going on in
    # this checkout keeps its binary.
    "$cxx" "${flags[@]}" -I. tests/fuzz/fuzz_unpacker.cpp -o "$binary.$$"
    mv -f "$binary.$$" "$binary"
    echo "$want" >"$stamp"
fi

mkdir -p "$out/corpus" "$out/artifacts"
cp tests/fuzz/corpus/* "$out/corpus/"

# One log per run, so that runs in the same checkout do not mix their output.
mkdir -p "$out/logs"
log=$(mktemp "$out/logs/run-XXXXXX.log")
echo "==> fuzzing Vardel::Unpacker for ${seconds}s (log: $log)" >&2
status=0
"$binary" -max_total_time="$seconds" -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -dict=tests/fuzz/msgpack.dict \
    -artifact_prefix="$out/artifacts/" "$out/corpus" >"$log" 2>&1 || status=$?

if [ "$status" -ne 0 ]; then
    tail -n 200 "$log" >&2
    echo "fuzz_unpacker failed with status $status; the input is in $out/artifacts/" >&2
    exit "$status"
fi
grep -aE '^#[0-9]+[[:space:]]+(INITED|DONE)|^Done |^stat::' "$log" >&2
