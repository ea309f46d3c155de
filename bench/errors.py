"""What a failing ``unpack`` costs next to a successful one on an input of the same size.

Usually started through ``python3 scripts/dev.py bench-errors``. For every input of
bench/error_inputs.py and its valid twin, each repetition starts one fresh
interpreter per input (the two in shuffled order) that reads the input from a
file, makes one ``unpack`` call and reports the call's peak memory and time.
Prints a markdown report; a full run on a clean tree publishes it as
bench/results/errors.md, other runs keep it under build/bench/.

Run as ``python bench/errors.py --child FILE`` this file is that child.
"""

from __future__ import annotations

import argparse
import gc
import json
import math
import os
import random
import resource
import statistics
import subprocess
import sys
import tempfile
import time
from collections.abc import Sequence
from dataclasses import dataclass
from pathlib import Path

from error_inputs import EXTRA_SHAPES, SHAPE_NAMES, SHAPES, Input, Shape
from formatting import format_load, format_size, format_time, machine_info, markdown_table
from memory import read_status_kib, reset_peak_rss, trim_heap
from publish import RESULTS_DIR, UNPUBLISHED_DIR, publish_refusal, relative, tree_state

GENERATED = frozenset({"bench/results/errors.md"})
MEMORY_TARGET = 1.1
TIME_TARGET = 1.5
FULL_REPETITIONS = 7
QUICK_REPETITIONS = 2
ADDRESS_SPACE_GIB = 4
CHILD_TIMEOUT_S = 300
# Below this the peaks are a few pages and their ratio says nothing.
SMALLEST_COMPARED_MIB = 1.0


@dataclass(frozen=True)
class Measurement:
    outcome: str  # "ok", or the exception as "Type: message"
    peak_mib: float
    call_ns: float
    free_ns: float  # dropping the result afterwards; ~0 after an error

    @property
    def measured(self) -> bool:
        """False when the child died or timed out before reporting."""
        return not math.isnan(self.peak_mib)

    @property
    def total_ns(self) -> float:
        """The call and the release of what it built: an error releases that inside the call."""
        return self.call_ns + self.free_ns


def median_or_nan(values: list[float]) -> float:
    return statistics.median(values) if values else float("nan")


# --- the child: one call in a fresh interpreter --------------------------------


def measure_one_call(path: str) -> Measurement:
    from brindle.message_pack import unpack

    data = Path(path).read_bytes()
    unpack(b"\x92\xc0\x81\xa1a\xa0")  # warm-up
    gc.collect()
    trim_heap()
    reset_peak_rss()
    before_kib = read_status_kib("VmRSS")
    result: object = None
    caught: Exception | None = None
    start = time.perf_counter_ns()
    try:
        result = unpack(data)
    except Exception as exc:  # noqa: BLE001 - the failure is what is measured
        caught = exc
    called = time.perf_counter_ns()
    peak_kib = read_status_kib("VmHWM")
    freeing = time.perf_counter_ns()
    del result
    freed = time.perf_counter_ns()
    outcome = "ok"
    if caught is not None:
        outcome = f"{type(caught).__name__}: {caught}"
        caught.__traceback__ = None
    return Measurement(outcome, (peak_kib - before_kib) / 1024, called - start, freed - freeing)


def child_main(path: str, address_space: int) -> int:
    if address_space:
        resource.setrlimit(resource.RLIMIT_AS, (address_space, address_space))
    print(json.dumps(measure_one_call(path).__dict__))
    return 0


def run_child(path: Path, address_space: int) -> Measurement:
    command = [sys.executable, str(Path(__file__).resolve()), "--child", str(path)]
    command += ["--address-space", str(address_space)]
    try:
        proc = subprocess.run(
            command, capture_output=True, text=True, check=False, timeout=CHILD_TIMEOUT_S
        )
    except subprocess.TimeoutExpired:
        return Measurement(f"timed out after {CHILD_TIMEOUT_S} s", float("nan"), 0, 0)
    if proc.returncode != 0:
        last = (proc.stderr.strip().splitlines() or [f"exit status {proc.returncode}"])[-1]
        return Measurement(f"child failed: {last}", float("nan"), 0, 0)
    return Measurement(**json.loads(proc.stdout))


# --- the orchestrator ----------------------------------------------------------


@dataclass
class ShapeRuns:
    shape: Shape
    error: list[Measurement]
    success: list[Measurement]  # in step with ``error``; empty without a twin

    def median_peak(self, runs: list[Measurement]) -> float:
        return median_or_nan([m.peak_mib for m in runs if m.measured])

    def median_time(self, runs: list[Measurement]) -> float:
        return median_or_nan([m.total_ns for m in runs if m.measured])

    def measured_pairs(self) -> list[tuple[Measurement, Measurement]]:
        """(error, success) of each repetition in which both children reported."""
        if not self.success:
            return []
        pairs = zip(self.error, self.success, strict=True)
        return [(e, s) for e, s in pairs if e.measured and s.measured]

    def memory_ratio(self) -> float | None:
        pairs = self.measured_pairs()
        if not pairs or statistics.median(s.peak_mib for _, s in pairs) < SMALLEST_COMPARED_MIB:
            return None
        return statistics.median(e.peak_mib / max(s.peak_mib, 1 / 256) for e, s in pairs)

    def time_ratio(self) -> float | None:
        pairs = self.measured_pairs()
        if not pairs:
            return None
        return statistics.median(e.total_ns / s.total_ns for e, s in pairs)

    def surprises(self) -> list[str]:
        """Runs that did not end as they should: the malformed input must fail with a
        decode error (not MemoryError), its twin must decode."""
        found = [
            f"{self.shape.name}: malformed input gave {m.outcome!r}"
            for m in self.error
            if m.outcome == "ok" or m.outcome.startswith(("MemoryError", "child", "timed"))
        ]
        found += [
            f"{self.shape.name}: valid twin gave {m.outcome!r}"
            for m in self.success
            if m.outcome != "ok"
        ]
        return list(dict.fromkeys(found))


def measure_shapes(
    shapes: Sequence[Shape], repetitions: int, address_space: int, seed: int = 1
) -> list[ShapeRuns]:
    rng = random.Random(seed)
    runs = [ShapeRuns(shape, [], []) for shape in shapes]
    with tempfile.TemporaryDirectory(prefix="brindle-errors-") as tmp:
        files: dict[tuple[str, str], Path] = {}
        for shape in shapes:
            inputs: list[tuple[str, Input | None]] = [
                ("error", shape.error),
                ("success", shape.twin),
            ]
            for kind, data in inputs:
                if data is not None:
                    files[shape.name, kind] = Path(tmp) / f"{shape.name}.{kind}.msgpack"
                    data.write(files[shape.name, kind])
        for repetition in range(repetitions):
            for r in runs:
                kinds = ["error", "success"] if r.shape.twin is not None else ["error"]
                rng.shuffle(kinds)
                for kind in kinds:
                    log(f"   {r.shape.name} {kind} ({repetition + 1}/{repetitions})")
                    m = run_child(files[r.shape.name, kind], address_space)
                    (r.error if kind == "error" else r.success).append(m)
    return runs


def format_ns(ns: float) -> str:
    return "n/a" if math.isnan(ns) else format_time(ns)


def format_mib(mib: float) -> str:
    return "n/a" if math.isnan(mib) else f"{mib:,.1f} MiB"


def format_ratio(ratio: float | None, target: float) -> str:
    if ratio is None:
        return "–"
    return f"{ratio:.2f}" if ratio <= target else f"**{ratio:.2f}**"


def shorten(text: str, limit: int = 100) -> str:
    return text if len(text) <= limit else text[: limit - 1] + "…"


def pairs_table(runs: Sequence[ShapeRuns]) -> str:
    headers = [
        "input",
        "size",
        "peak: error",
        "peak: success",
        f"memory ratio (≤ {MEMORY_TARGET})",
        "time: error",
        "time: success",
        "of which freeing",
        f"time ratio (≤ {TIME_TARGET})",
        "targets",
    ]
    rows = []
    for r in runs:
        memory, timing = r.memory_ratio(), r.time_ratio()
        met = (
            memory is not None
            and timing is not None
            and memory <= MEMORY_TARGET
            and timing <= TIME_TARGET
            and not r.surprises()
        )
        rows.append(
            [
                r.shape.name,
                format_size(r.shape.error.size),
                format_mib(r.median_peak(r.error)),
                format_mib(r.median_peak(r.success)),
                format_ratio(memory, MEMORY_TARGET),
                format_ns(r.median_time(r.error)),
                format_ns(r.median_time(r.success)),
                format_ns(median_or_nan([m.free_ns for m in r.success if m.measured])),
                format_ratio(timing, TIME_TARGET),
                "met" if met else "**missed**",
            ]
        )
    return markdown_table(headers, rows)


def extras_table(runs: Sequence[ShapeRuns]) -> str:
    headers = ["input", "size", "peak", "time", "valid twin: peak", "time", "time ratio"]
    rows = []
    for r in runs:
        twin = ["–", "–"]
        if r.success:
            twin = [format_mib(r.median_peak(r.success)), format_ns(r.median_time(r.success))]
        timing = r.time_ratio()
        rows.append(
            [
                r.shape.name,
                format_size(r.shape.error.size),
                format_mib(r.median_peak(r.error)),
                format_ns(r.median_time(r.error)),
                *twin,
                "–" if timing is None else f"{timing:.2f}",
            ]
        )
    return markdown_table(headers, rows)


def input_notes(runs: Sequence[ShapeRuns]) -> list[str]:
    lines = []
    for r in runs:
        s = r.shape
        lines.append(f"- **{s.name}**: {s.description}: {s.error.spelled()}.")
        if s.twin is not None:
            lines.append(f"  Valid twin, {s.twin_description}: {s.twin.spelled()}.")
        outcomes = list(dict.fromkeys(m.outcome for m in r.error))
        lines.append(f"  Error seen: {'; '.join(f'`{shorten(o)}`' for o in outcomes)}.")
    return lines


def render(
    main: Sequence[ShapeRuns],
    extras: Sequence[ShapeRuns],
    repetitions: int,
    address_space: int,
    commit: str,
    load_at_start: tuple[float, float, float],
    duration_s: float,
) -> str:
    limit = f"{address_space >> 30} GiB" if address_space else "none"
    parts = [
        "# unpack: errors at the cost of success",
        "",
        f"- brindle commit: {commit}",
        *[f"- {key}: {value}" for key, value in machine_info()],
        f"- run: {repetitions} repetitions, one fresh process per call, address-space "
        f"limit {limit}, garbage collector on, {duration_s:.0f} s in all",
        f"- load average (1, 5, 15 min): {format_load(load_at_start)} at the start, "
        f"{format_load(os.getloadavg())} at the end",
        "",
        "Each figure is the median over repetitions; each ratio is the median of the "
        "per-repetition ratios (error over success, the two run back to back in shuffled "
        "order). Peak is how far the peak RSS rose above the RSS just before the call, "
        "with the successful call's result still alive. Time is the call, plus, after a "
        "success, dropping the result: a failing call frees what it built before it "
        "raises, so both figures include the freeing.",
        "",
    ]
    if main:
        parts += [
            "## The malformed inputs against valid inputs of the same size",
            "",
            pairs_table(main),
            "",
        ]
    if extras:
        parts += [
            "## Adversarial inputs",
            "",
            "These have no valid twin of their shape and size, except the deep error.",
            "",
            extras_table(extras),
            "",
        ]
    parts += [
        "## Inputs",
        "",
        *input_notes([*main, *extras]),
    ]
    surprises = [line for r in [*main, *extras] for line in r.surprises()]
    parts += ["", "## Checks", ""]
    parts += [f"- {line}" for line in surprises] or [
        "- Every malformed input failed with a decode error, and every valid twin decoded."
    ]
    return "\n".join(parts) + "\n"


def log(message: str) -> None:
    print(message, file=sys.stderr, flush=True)


def parse_args(argv: Sequence[str]) -> argparse.Namespace:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0] if __doc__ else None)
    parser.add_argument("--quick", action="store_true", help=f"{QUICK_REPETITIONS} repetitions")
    parser.add_argument("--repetitions", type=int, help=f"default {FULL_REPETITIONS}")
    parser.add_argument(
        "--only", action="append", choices=SHAPE_NAMES, metavar="INPUT", help="repeatable"
    )
    parser.add_argument(
        "--address-space",
        type=int,
        default=ADDRESS_SPACE_GIB << 30,
        help=f"RLIMIT_AS of each child in bytes, 0 for none (default {ADDRESS_SPACE_GIB} GiB)",
    )
    parser.add_argument(
        "--no-publish", action="store_true", help="write under build/bench/ only; any tree"
    )
    parser.add_argument("--child", metavar="FILE", help=argparse.SUPPRESS)
    return parser.parse_args(argv)


def main(argv: Sequence[str]) -> int:
    args = parse_args(argv)
    if args.child:
        return child_main(args.child, args.address_space)
    repetitions = args.repetitions or (QUICK_REPETITIONS if args.quick else FULL_REPETITIONS)
    publishing = not (args.quick or args.only or args.no_publish)
    tree = tree_state(GENERATED)
    if publishing and (refusal := publish_refusal(tree)) is not None:
        log(f"error: a full run publishes its results, but {refusal}")
        log("Commit your changes and run python3 scripts/dev.py bench-errors, or add --no-publish.")
        return 2
    started, load_at_start = time.monotonic(), os.getloadavg()
    chosen = [s for s in (*SHAPES, *EXTRA_SHAPES) if not args.only or s.name in args.only]
    runs = measure_shapes(chosen, repetitions, args.address_space)
    main_runs = [r for r in runs if r.shape in SHAPES]
    extra_runs = [r for r in runs if r.shape in EXTRA_SHAPES]
    markdown = render(
        main_runs,
        extra_runs,
        repetitions,
        args.address_space,
        tree.describe(),
        load_at_start,
        time.monotonic() - started,
    )
    print(markdown)
    directory = UNPUBLISHED_DIR
    if publishing:
        after = tree_state(GENERATED)
        refusal = publish_refusal(after)
        if refusal is None and after.commit != tree.commit:
            refusal = f"HEAD moved from {tree.short_commit} to {after.short_commit}"
        if refusal is None:
            directory = RESULTS_DIR
        else:
            log(f"error: not publishing: {refusal}")
    directory.mkdir(parents=True, exist_ok=True)
    (directory / "errors.md").write_text(markdown, encoding="utf-8")
    log(f"==> wrote {relative(directory / 'errors.md')}")
    return 0 if directory == RESULTS_DIR or not publishing else 1


if __name__ == "__main__":
    raise SystemExit(main(sys.argv[1:]))
