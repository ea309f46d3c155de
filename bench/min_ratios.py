"""The peers' time over brindle's for every payload, from each library's fastest
batch: `python bench/min_ratios.py`. On a machine that other work loads, a batch
is only ever slowed down, so the fastest of many short batches, taken in
interleaved rounds, is the steadiest estimate of each library's own cost; the
ratios of those fastest batches can be compared across CPython versions when
the medians of bench/run.py cannot. Prints a Markdown table; publishes nothing."""

from __future__ import annotations

import random
import sys
import time
from typing import Any

from libs import LIBRARIES, OURS, PEERS, Batch
from payloads import PAYLOADS

ROUNDS = 40
BATCH_SECONDS = 0.002


def calls_per_batch(batch: Batch, arg: Any) -> int:
    n = 1
    while True:
        start = time.perf_counter()
        batch(arg, n)
        if time.perf_counter() - start >= BATCH_SECONDS or n >= 1 << 20:
            return n
        n *= 2


def fastest(batches: dict[str, Batch], arg: Any) -> dict[str, float]:
    sizes = {name: calls_per_batch(batch, arg) for name, batch in batches.items()}
    best = {name: float("inf") for name in batches}
    order = list(batches)
    for _ in range(ROUNDS):
        random.shuffle(order)
        for name in order:
            start = time.perf_counter_ns()
            batches[name](arg, sizes[name])
            best[name] = min(best[name], (time.perf_counter_ns() - start) / sizes[name])
    return best


def main() -> None:
    ours = next(library for library in LIBRARIES if library.name == OURS)
    print(f"CPython {sys.version.split()[0]}: peer's fastest batch over brindle's\n")
    header = " | ".join(f"{op} {peer.name}" for op in ("pack", "unpack") for peer in PEERS)
    print(f"| payload | {header} |")
    print("|---" * (2 * len(PEERS) + 1) + "|")
    for payload in PAYLOADS:
        value = payload.build()
        packed = ours.pack(value)
        cells = []
        for op, arg in (("pack", value), ("unpack", packed)):
            batches = {
                library.name: library.pack_batch if op == "pack" else library.unpack_batch
                for library in LIBRARIES
            }
            best = fastest(batches, arg)
            cells += [f"{best[peer.name] / best[OURS]:.2f}×" for peer in PEERS]
        print(f"| {payload.name} | " + " | ".join(cells) + " |", flush=True)


if __name__ == "__main__":
    main()
