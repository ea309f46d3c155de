"""Benchmarks brindle.message_pack against msgpack, ormsgpack and msgspec.

Usually started through ``bash scripts/bench.sh`` (which builds brindle and
installs requirements-bench.txt first). Prints the tables as markdown and writes
bench/results/latest.md and bench/results/latest.png.
"""

from __future__ import annotations

import argparse
import os
import sys
import tempfile
import time
from collections.abc import Sequence
from pathlib import Path
from typing import Any

from libs import LIBRARIES, OURS, Batch, Library, copy_batch
from memory import DIRECTIONS, MemoryResult, run_probe
from payloads import COPY_BASELINE_PAYLOADS, MEMORY_PAYLOADS, PAYLOAD_NAMES, PAYLOADS, Payload
from report import PayloadResult, RunInfo, plot_ratios, render_markdown
from timing import TimingConfig, time_round_robin

RESULTS_DIR = Path(__file__).resolve().parent / "results"
FULL = TimingConfig(rounds=30, target_ns=30_000_000)
QUICK = TimingConfig(rounds=3, target_ns=10_000_000)


def parse_args(argv: Sequence[str]) -> argparse.Namespace:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0] if __doc__ else None)
    parser.add_argument("--quick", action="store_true", help="few short rounds: a smoke run")
    parser.add_argument(
        "--only",
        action="append",
        choices=PAYLOAD_NAMES,
        metavar="PAYLOAD",
        help=f"run only this payload (repeatable): {', '.join(PAYLOAD_NAMES)}",
    )
    parser.add_argument("--no-memory", action="store_true", help="skip the peak-memory probes")
    return parser.parse_args(argv)


def log(message: str) -> None:
    print(message, file=sys.stderr, flush=True)


def first_difference(a: bytes, b: bytes) -> int:
    for i, (x, y) in enumerate(zip(a, b)):
        if x != y:
            return i
    return min(len(a), len(b))


def check_pack(library: Library, obj: Any, ours: bytes, payload: str, notes: list[str]) -> bool:
    """Whether the library can pack ``obj``; notes any byte difference from ours."""
    try:
        packed = library.pack(obj)
    except Exception as exc:  # noqa: BLE001 - any rejection makes the cell n/a
        notes.append(f"{payload}: {library.name} cannot pack it ({type(exc).__name__}: {exc}); n/a")
        return False
    if packed != ours:
        notes.append(
            f"{payload}: {library.name} packs {len(packed)} bytes, {OURS} {len(ours)}; "
            f"first difference at offset {first_difference(packed, ours)} (still timed)"
        )
    return True


def check_unpack(library: Library, obj: Any, data: bytes, payload: str, notes: list[str]) -> bool:
    """Whether the library can unpack ``data``; notes a result unequal to ``obj``."""
    try:
        unpacked = library.unpack(data)
    except Exception as exc:  # noqa: BLE001 - any rejection makes the cell n/a
        notes.append(f"{payload}: {library.name} cannot unpack it ({type(exc).__name__}: {exc}); n/a")
        return False
    if unpacked != obj:
        notes.append(f"{payload}: {library.name} unpacks to an object unequal to the input (still timed)")
    return True


def usable(
    direction: str, obj: Any, ours: bytes, payload: str, notes: list[str]
) -> list[Library]:
    check = check_pack if direction == "pack" else check_unpack
    return [lib for lib in LIBRARIES if check(lib, obj, ours, payload, notes)]


def batches_for(direction: str, libraries: Sequence[Library]) -> dict[str, Batch]:
    return {lib.name: lib.pack_batch if direction == "pack" else lib.unpack_batch for lib in libraries}


def bench_payload(payload: Payload, config: TimingConfig, notes: list[str]) -> PayloadResult:
    obj = payload.build()
    ours = LIBRARIES[0].pack(obj)
    result = PayloadResult(payload.name, payload.description, len(ours))
    for direction in DIRECTIONS:
        libraries = usable(direction, obj, ours, payload.name, notes)
        arg = obj if direction == "pack" else ours
        timings = time_round_robin(batches_for(direction, libraries), arg, config)
        result.timings(direction).update({lib.name: timings.get(lib.name) for lib in LIBRARIES})
    if payload.name in COPY_BASELINE_PAYLOADS:
        result.copy = time_round_robin({"copy": copy_batch}, ours, config)["copy"]
    return result


def measure_memory(payloads: Sequence[Payload], notes: list[str]) -> list[MemoryResult]:
    results = []
    with tempfile.TemporaryDirectory(prefix="brindle-bench-") as tmp:
        for payload in payloads:
            packed_file = Path(tmp) / f"{payload.name}.msgpack"
            packed_file.write_bytes(LIBRARIES[0].pack(payload.build()))
            for direction in DIRECTIONS:
                for lib in LIBRARIES:
                    log(f"   memory: {payload.name} {direction} {lib.name}")
                    m = run_probe(lib.name, direction, payload.name, packed_file)
                    if m.error is not None:
                        notes.append(f"{payload.name}: {lib.name} {direction} memory probe failed: {m.error}")
                    results.append(m)
    return results


def selected_payloads(only: Sequence[str] | None) -> list[Payload]:
    return [p for p in PAYLOADS if not only or p.name in only]


def write_outputs(markdown: str, results: Sequence[PayloadResult]) -> None:
    RESULTS_DIR.mkdir(parents=True, exist_ok=True)
    (RESULTS_DIR / "latest.md").write_text(markdown, encoding="utf-8")
    plot_ratios(results, RESULTS_DIR / "latest.png")
    log(f"==> wrote {RESULTS_DIR / 'latest.md'} and {RESULTS_DIR / 'latest.png'}")


def main(argv: Sequence[str]) -> int:
    args = parse_args(argv)
    config = QUICK if args.quick else FULL
    started = time.monotonic()
    load_at_start = os.getloadavg()
    notes: list[str] = []
    payloads = selected_payloads(args.only)
    results = []
    for payload in payloads:
        log(f"==> {payload.name}: {payload.description}")
        results.append(bench_payload(payload, config, notes))
    memory: list[MemoryResult] = []
    if not args.no_memory:
        log("==> peak memory, one fresh process per cell")
        memory = measure_memory([p for p in payloads if p.name in MEMORY_PAYLOADS], notes)
    run = RunInfo(
        mode="quick" if args.quick else "full",
        rounds=config.rounds,
        target_ms=config.target_ns / 1e6,
        duration_s=time.monotonic() - started,
        load_at_start=load_at_start,
    )
    markdown = render_markdown(results, memory, notes, run)
    print(markdown)
    write_outputs(markdown, results)
    return 0


if __name__ == "__main__":
    raise SystemExit(main(sys.argv[1:]))
