"""Interleaved batch timing.

For one payload and direction every library gets its own batch size, chosen so
that a batch takes about ``target_ns``. Then, round after round, each library
runs one batch, in a freshly shuffled order each round, with the garbage
collector off. The result per library is the median batch time per call.
"""

from __future__ import annotations

import gc
import random
import statistics
from collections.abc import Mapping
from dataclasses import dataclass
from time import perf_counter_ns
from typing import Any

from libs import Batch

MAX_BATCH = 10_000_000


@dataclass(frozen=True)
class TimingConfig:
    rounds: int
    target_ns: int
    seed: int = 1


@dataclass(frozen=True)
class Timing:
    calls_per_batch: int
    per_call_ns: list[float]

    @property
    def median_ns(self) -> float:
        return statistics.median(self.per_call_ns)

    @property
    def spread(self) -> float | None:
        """Interquartile range relative to the median (None with under 4 samples)."""
        if len(self.per_call_ns) < 4:
            return None
        q1, _, q3 = statistics.quantiles(self.per_call_ns, n=4)
        return (q3 - q1) / self.median_ns


def time_batch(batch: Batch, arg: Any, n: int) -> int:
    """Nanoseconds that ``n`` calls take, with the garbage collector off."""
    gc_was_enabled = gc.isenabled()
    gc.disable()
    try:
        start = perf_counter_ns()
        batch(arg, n)
        return perf_counter_ns() - start
    finally:
        if gc_was_enabled:
            gc.enable()


def calibrate(batch: Batch, arg: Any, target_ns: int) -> int:
    """A number of calls that takes about ``target_ns``."""
    time_batch(batch, arg, 1)  # warm-up
    n = 1
    while True:
        elapsed = max(time_batch(batch, arg, n), 1)
        if elapsed >= target_ns // 5 or n >= MAX_BATCH:
            return max(1, min(MAX_BATCH, round(n * target_ns / elapsed)))
        n = min(MAX_BATCH, n * min(100, max(2, (target_ns // 5) // elapsed + 1)))


def time_round_robin(
    batches: Mapping[str, Batch], arg: Any, config: TimingConfig
) -> dict[str, Timing]:
    """Times every batch function on ``arg``, interleaved round by round."""
    sizes = {name: calibrate(batch, arg, config.target_ns) for name, batch in batches.items()}
    samples: dict[str, list[float]] = {name: [] for name in batches}
    order = list(batches)
    rng = random.Random(config.seed)
    gc.collect()
    for _ in range(config.rounds):
        rng.shuffle(order)
        for name in order:
            elapsed = time_batch(batches[name], arg, sizes[name])
            samples[name].append(elapsed / sizes[name])
    return {name: Timing(sizes[name], samples[name]) for name in batches}
