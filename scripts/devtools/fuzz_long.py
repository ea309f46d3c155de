"""A long fuzzing campaign of the libFuzzer targets, at the lowest CPU priority,
one target at a time, with the fuzzers of the asan preset (build/asan).

LIMIT is how long each target runs, as a duration (45m, 2h, 600s), or how many
inputs each target executes, as a plain number (5000000). The targets take
turns in chunks of CHUNK seconds; each chunk resumes the target's working
corpus in build/fuzz-long/corpus/<target>/, kept from one campaign to the next
(remove it to start again from the seeds alone). At the end, or at the first
failure, build/fuzz-long/summary.txt tells the date, the commit, each target's
executions and coverage (libFuzzer's cov: and ft: figures) and the findings;
chunk logs go to build/fuzz-long/logs/, failing inputs to
build/fuzz-long/artifacts/.

At the lowest priority on busy cores a run can get so little CPU time that one
input outlasts libFuzzer's timeout. A timeout is therefore replayed at normal
priority: when the input then runs within the timeout, it is moved to
build/fuzz-long/starved/, counted in the summary, and the campaign goes on.
"""

from __future__ import annotations

import os
import re
import subprocess
import sys
import time
from dataclasses import dataclass
from pathlib import Path

from devtools.common import ROOT, say
from devtools.environment import setup
from devtools.tasks import build_fuzzers

LONG = ROOT / "build" / "fuzz-long"
BINARIES = ROOT / "build" / "asan" / "tests" / "fuzz"
COMMON = ["-max_len=4096", "-timeout=10", "-rss_limit_mb=2048", "-print_final_stats=1"]
DICT = f"-dict={ROOT / 'tests' / 'fuzz' / 'msgpack.dict'}"
# Each target's own options and seed corpus.
TARGETS = {
    "fuzz_unpacker": ([DICT], "tests/fuzz/corpus"),
    "fuzz_py_unpacker": ([DICT, "-detect_leaks=0"], "tests/fuzz/corpus"),
    "fuzz_utf8": ([], "tests/fuzz/corpus-utf8"),
}


@dataclass
class Target:
    name: str
    left: int  # seconds or executions
    executed: int = 0
    coverage: str = "(not run)"
    findings: str = "none"
    starved: int = 0


def parse_limit(text: str) -> tuple[int, bool]:
    """(amount, whether it is seconds) for LIMIT."""
    if match := re.fullmatch(r"(\d+)([smh])", text):
        return int(match[1]) * {"s": 1, "m": 60, "h": 3600}[match[2]], True
    if text.isdigit():
        return int(text), False
    raise ValueError(f"not a duration (45m, 2h, 600s) or a count of executions: {text!r}")


def write_summary(targets: list[Target], limit: str) -> None:
    commit = subprocess.run(
        ["git", "rev-parse", "--short", "HEAD"], cwd=ROOT, capture_output=True, text=True
    ).stdout.strip()
    dirty = subprocess.run(
        ["git", "diff", "--quiet", "HEAD", "--", "vardel", "tests/fuzz"], cwd=ROOT
    )
    lines = [
        f"fuzzing campaign, {time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}",
        f"commit: {commit}{' (with uncommitted changes)' if dirty.returncode else ''}",
        f"limit per target: {limit}",
        *(
            f"{t.name}: {t.executed} executions; last coverage: {t.coverage}; "
            f"findings: {t.findings}; timeouts not repeated at normal priority: {t.starved}"
            for t in targets
        ),
    ]
    (LONG / "summary.txt").write_text("\n".join(lines) + "\n")
    say("\n".join(lines))


def replayed_in_time(target: Target) -> bool:
    """Whether the newest failing input is a timeout that runs within the
    timeout at normal priority; it is then moved out of the way."""
    artifacts = sorted((LONG / "artifacts").iterdir(), key=lambda path: path.stat().st_mtime)
    if not artifacts or not artifacts[-1].name.startswith("timeout-"):
        return False
    artifact = artifacts[-1]
    say(f"==> replaying {artifact.name} at normal priority")
    options, _ = TARGETS[target.name]
    with open(LONG / "logs" / f"replay-{artifact.name}.log", "wb") as log:
        replay: list[str | Path] = [
            BINARIES / target.name,
            "-timeout=10",
            *options,
            "-runs=3",
            artifact,
        ]
        if subprocess.run(replay, stdout=log, stderr=subprocess.STDOUT).returncode != 0:
            return False
    (LONG / "starved").mkdir(exist_ok=True)
    artifact.rename(LONG / "starved" / artifact.name)
    say(f"    {artifact.name} runs within the timeout: a starved run, not a finding")
    return True


def run_chunk(target: Target, chunk: int, timed: bool) -> None:
    options, seeds = TARGETS[target.name]
    seconds = min(chunk, target.left) if timed else chunk
    limit = [] if timed else [f"-runs={target.left}"]
    log = LONG / "logs" / f"{target.name}-{time.strftime('%Y%m%dT%H%M%S', time.gmtime())}.log"
    command: list[str | Path] = [
        "nice", "-n", "19", BINARIES / target.name, f"-max_total_time={seconds}", *limit,
        *COMMON, *options, f"-artifact_prefix={LONG / 'artifacts'}/",
        LONG / "corpus" / target.name, ROOT / seeds,
    ]  # fmt: skip
    with open(log, "wb") as output:
        status = subprocess.run(command, stdout=output, stderr=subprocess.STDOUT).returncode
    text = log.read_text(errors="replace")
    counts = re.findall(r"^stat::number_of_executed_units: *(\d+)", text, re.M) or re.findall(
        r"^#(\d+)", text, re.M
    )
    done = int(counts[-1]) if counts else 0
    if progress := re.findall(r"^#\d+\s.*?(cov: \d+ ft: \d+)", text, re.M):
        target.coverage = progress[-1]
    if done == 0 and status == 0:
        sys.exit(f"error: no executions found in {log}")
    target.executed += done
    target.left -= seconds if timed else done
    say(f"    {target.name}: {target.executed} executions so far, {target.coverage}")
    if status != 0 and replayed_in_time(target):
        target.starved += 1
        status = 0
    if status != 0:
        target.findings = f"failed with status {status} (log: {log}; input in {LONG}/artifacts/)"
        raise SystemExit(status)


def fuzz_long(limit: str, chunk: int) -> None:
    amount, timed = parse_limit(limit)
    setup()
    build_fuzzers()
    names = os.environ.get("FUZZ_TARGETS", "").split() or list(TARGETS)
    targets = [Target(name, amount) for name in names]
    for directory in ("logs", "artifacts", *(f"corpus/{name}" for name in names)):
        (LONG / directory).mkdir(parents=True, exist_ok=True)
    try:
        while any(target.left > 0 for target in targets):
            for target in targets:
                if target.left > 0:
                    run_chunk(target, chunk, timed)
            write_summary(targets, limit)
    except SystemExit:
        write_summary(targets, limit)
        raise
