"""Interleaved batch timing.

For one cell (a payload and a direction) every contender gets its own batch
size, chosen so that a batch takes about ``target_ns``. Then, round after
round, each contender runs one batch, in a freshly shuffled order each round.
All of a round's batches run back to back, so a ratio taken within a round
compares contenders under the same machine load; the figures reported are the
median and quartiles of those per-round ratios.

A contender is either a plain batch, timed as a whole, or a batch that times
its own calls and leaves out what it does between them (``TimedBatch``).

The garbage collector stays as the caller set it up: on, as in a user's
program, unless the run asks for it to be off.
"""

from __future__ import annotations

import gc
import random
import statistics
from collections.abc import Mapping, Sequence
from dataclasses import dataclass
from typing import Any

from libs import OURS, Batch, TimedBatch, timed

MAX_BATCH = 10_000_000


@dataclass(frozen=True)
class TimingConfig:
    rounds: int
    target_ns: int
    gc_enabled: bool = True
    seed: int = 1


@dataclass(frozen=True)
class Spread:
    """Median and quartiles of a sample."""

    median: float
    q1: float
    q3: float

    @classmethod
    def of(cls, values: Sequence[float]) -> Spread:
        median = statistics.median(values)
        if len(values) < 4:
            return cls(median, min(values), max(values))
        q1, _, q3 = statistics.quantiles(values, n=4)
        return cls(median, q1, q3)

    @property
    def relative_iqr(self) -> float:
        return (self.q3 - self.q1) / self.median


@dataclass(frozen=True)
class Timing:
    calls_per_batch: int
    per_call_ns: list[float]  # one entry per round, in round order

    @property
    def median_ns(self) -> float:
        return statistics.median(self.per_call_ns)

    @property
    def spread(self) -> Spread:
        return Spread.of(self.per_call_ns)


def ratio_spread(theirs: Timing, ours: Timing) -> Spread:
    """Their time over ours, taken within each round, then summarised."""
    return Spread.of([t / o for t, o in zip(theirs.per_call_ns, ours.per_call_ns, strict=True)])


def ratio_to_ours(timings: Mapping[str, Timing | None], contender: str) -> Spread | None:
    """The contender's time over brindle's per round, or None when either is missing."""
    ours, theirs = timings.get(OURS), timings.get(contender)
    if ours is None or theirs is None:
        return None
    return ratio_spread(theirs, ours)


def calibrate(batch: TimedBatch, arg: Any, target_ns: int) -> int:
    """A number of calls that takes about ``target_ns``."""
    batch(arg, 1)  # warm-up
    n = 1
    while True:
        elapsed = max(batch(arg, n), 1)
        if elapsed >= target_ns // 5 or n >= MAX_BATCH:
            return max(1, min(MAX_BATCH, round(n * target_ns / elapsed)))
        n = min(MAX_BATCH, n * min(100, max(2, (target_ns // 5) // elapsed + 1)))


def time_round_robin(
    batches: Mapping[str, Batch], arg: Any, config: TimingConfig
) -> dict[str, Timing]:
    """Times every batch function on ``arg``, interleaved round by round."""
    return time_timed_round_robin({name: timed(b) for name, b in batches.items()}, arg, config)


def time_timed_round_robin(
    batches: Mapping[str, TimedBatch], arg: Any, config: TimingConfig
) -> dict[str, Timing]:
    """``time_round_robin`` for batches that time their own calls."""
    gc_was_enabled = gc.isenabled()
    gc.collect()
    if config.gc_enabled:
        gc.enable()
    else:
        gc.disable()
    try:
        sizes = {name: calibrate(batch, arg, config.target_ns) for name, batch in batches.items()}
        samples: dict[str, list[float]] = {name: [] for name in batches}
        order = list(batches)
        rng = random.Random(config.seed)
        for _ in range(config.rounds):
            rng.shuffle(order)
            for name in order:
                elapsed = batches[name](arg, sizes[name])
                samples[name].append(elapsed / sizes[name])
    finally:
        if gc_was_enabled:
            gc.enable()
        else:
            gc.disable()
    return {name: Timing(sizes[name], samples[name]) for name in batches}
