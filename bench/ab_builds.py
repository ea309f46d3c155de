"""Two builds of tallow_bindings, side by side in one process.

    python bench/ab_builds.py BEFORE.so AFTER.so [PAYLOAD ...] [--rounds N] [--op pack|unpack]

Loads both extension modules under names of their own, checks that they pack
every payload to the same bytes, then times them in alternation: each round
times one build, then the other, in an order that flips every round, so that
the machine's drift and its neighbours' load fall on both. It prints, per
payload and operation, the median of the per-round ratios (AFTER's time over
BEFORE's) and their interquartile range. A ratio above 1 means AFTER is
slower; on a shared machine, read a median within its range around 1 as no
change. The payloads are those of the benchmark (bench/payloads.py); all of
them by default.
"""

from __future__ import annotations

import argparse
import importlib.util
import statistics
import time
from collections.abc import Callable
from pathlib import Path
from types import ModuleType
from typing import Any

from payloads import PAYLOAD_NAMES, payload_by_name

CALLS_PER_ROUND = 30_000  # bytes of encoding, spread over the calls of one round


def load(path: Path, tag: str) -> ModuleType:
    spec = importlib.util.spec_from_file_location(f"{tag}.tallow_bindings", path)
    if spec is None or spec.loader is None:
        raise SystemExit(f"{path}: not an extension module")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def per_call(function: Callable[[Any], object], argument: Any, calls: int) -> float:
    start = time.perf_counter_ns()
    for _ in range(calls):
        function(argument)
    return (time.perf_counter_ns() - start) / calls


def compare(
    before: Callable[[Any], object],
    after: Callable[[Any], object],
    argument: Any,
    size: int,
    rounds: int,
) -> list[float]:
    calls = min(10_000, max(1, CALLS_PER_ROUND // max(1, size)))
    for _ in range(3):  # warm both
        per_call(before, argument, calls)
        per_call(after, argument, calls)
    ratios = []
    for round_ in range(rounds):
        if round_ % 2:
            old = per_call(before, argument, calls)
            new = per_call(after, argument, calls)
        else:
            new = per_call(after, argument, calls)
            old = per_call(before, argument, calls)
        ratios.append(new / old)
    return sorted(ratios)


def main() -> None:
    parser = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter
    )
    parser.add_argument("before", type=Path)
    parser.add_argument("after", type=Path)
    parser.add_argument(
        "payloads", nargs="*", metavar="PAYLOAD", help=f"any of: {' '.join(PAYLOAD_NAMES)}"
    )
    parser.add_argument("--rounds", type=int, default=41)
    parser.add_argument("--op", choices=("pack", "unpack"), action="append")
    args = parser.parse_args()
    unknown = sorted(set(args.payloads) - set(PAYLOAD_NAMES))
    if unknown:
        parser.error(f"no such payload: {' '.join(unknown)}")
    old, new = load(args.before, "before"), load(args.after, "after")
    operations = args.op or ["pack", "unpack"]
    print(f"{'payload':14} {'op':6} {'after/before':>12}  interquartile range")
    for name in args.payloads or PAYLOAD_NAMES:
        obj = payload_by_name(name).build()
        encoded = old.pack(obj)
        if new.pack(obj) != encoded:
            raise SystemExit(f"{name}: the two builds pack it to different bytes")
        for operation in operations:
            argument = obj if operation == "pack" else encoded
            ratios = compare(
                getattr(old, operation),
                getattr(new, operation),
                argument,
                len(encoded),
                args.rounds,
            )
            quarter = len(ratios) // 4
            print(
                f"{name:14} {operation:6} {statistics.median(ratios):12.3f}  "
                f"[{ratios[quarter]:.3f}, {ratios[-1 - quarter]:.3f}]",
                flush=True,
            )


if __name__ == "__main__":
    main()
