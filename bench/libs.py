"""The libraries under comparison, each with the settings that make them produce
the same MessagePack bytes, and one timing loop per library and direction.

Every library's timing loop is made by ``make_batch`` from the same source: only
the function it calls differs, so the loop costs every library the same.
"""

from __future__ import annotations

from collections.abc import Callable
from dataclasses import dataclass
from importlib.metadata import version
from itertools import repeat
from time import perf_counter_ns
from typing import Any

import msgpack  # type: ignore[import-untyped]
import msgspec
import ormsgpack

from brindle.message_pack import pack as brindle_pack
from brindle.message_pack import unpack as brindle_unpack

OURS = "brindle"

Batch = Callable[[Any, int], None]
# A batch that reads the clock itself and returns the nanoseconds its calls took,
# leaving out the work it does between them.
TimedBatch = Callable[[Any, int], int]

# Calls per pass of the timing loop: unrolling spreads the loop's own cost
# (advancing the iterator) over this many calls.
UNROLL = 10


def make_batch(function: Callable[[Any], object]) -> Batch:
    """A loop that makes ``n`` calls ``function(arg)`` and drops each result.

    The function is bound to a local name first, so each call costs two local
    loads, the call and a pop, and every ``UNROLL`` calls one step of a
    ``repeat`` iterator.
    """

    def batch(arg: Any, n: int) -> None:
        f = function
        for _ in repeat(None, n // UNROLL):
            f(arg)
            f(arg)
            f(arg)
            f(arg)
            f(arg)
            f(arg)
            f(arg)
            f(arg)
            f(arg)
            f(arg)
        for _ in repeat(None, n % UNROLL):
            f(arg)

    return batch


def make_bare_batch(function: Callable[[], object]) -> Batch:
    """``make_batch`` for a function that takes no argument (``arg`` is ignored)."""

    def batch(arg: Any, n: int) -> None:
        f = function
        for _ in repeat(None, n // UNROLL):
            f()
            f()
            f()
            f()
            f()
            f()
            f()
            f()
            f()
            f()
        for _ in repeat(None, n % UNROLL):
            f()

    return batch


def make_fresh_batch(
    function: Callable[[Any], object], copies: Callable[[Any, int], list[Any]], chunk: int
) -> TimedBatch:
    """A batch of ``n`` calls ``function(c)``, each on its own fresh copy ``c`` of ``arg``.

    ``copies(arg, k)`` makes ``k`` copies at a time, ``chunk`` or fewer, before the
    clock starts; only the calls are timed, each costing a step of the list's
    iterator, a local store and load, the call and a pop. The copies are freed
    when the next chunk replaces them, outside the timed section.
    """

    def batch(arg: Any, n: int) -> int:
        f = function
        elapsed = 0
        left = n
        while left:
            fresh = copies(arg, min(chunk, left))
            start = perf_counter_ns()
            for c in fresh:
                f(c)
            elapsed += perf_counter_ns() - start
            left -= len(fresh)
        return elapsed

    return batch


def timed(batch: Batch) -> TimedBatch:
    """The batch, timed as a whole."""

    def run(arg: Any, n: int) -> int:
        start = perf_counter_ns()
        batch(arg, n)
        return perf_counter_ns() - start

    return run


def bind[R](batch: Callable[[Any, int], R], arg: Any) -> Callable[[Any, int], R]:
    """The batch with its own argument, so that contenders with different arguments
    can share one round-robin."""

    def bound(_: Any, n: int) -> R:
        return batch(arg, n)

    return bound


@dataclass(frozen=True)
class Library:
    name: str
    distribution: str
    pack: Callable[[Any], bytes]
    unpack: Callable[[bytes], Any]

    @property
    def version(self) -> str:
        return version(self.distribution)

    @property
    def pack_batch(self) -> Batch:
        return make_batch(self.pack)

    @property
    def unpack_batch(self) -> Batch:
        return make_batch(self.unpack)


def copy_batch(data: Any, n: int) -> None:
    """The baseline: one allocation and one memcpy of ``data`` per call."""
    for _ in repeat(None, n):
        bytes(memoryview(data))


# msgpack 1.x defaults (use_bin_type=True, raw=False) give the same bytes and
# objects; passing them explicitly would add keyword parsing to every call.
LIBRARIES: tuple[Library, ...] = (
    Library(OURS, "brindle-msgpack", brindle_pack, brindle_unpack),
    Library("msgpack", "msgpack", msgpack.packb, msgpack.unpackb),
    Library("ormsgpack", "ormsgpack", ormsgpack.packb, ormsgpack.unpackb),
    Library("msgspec", "msgspec", msgspec.msgpack.encode, msgspec.msgpack.decode),
)

PEERS: tuple[Library, ...] = LIBRARIES[1:]


def library_by_name(name: str) -> Library:
    for library in LIBRARIES:
        if library.name == name:
            return library
    raise KeyError(f"unknown library {name!r}")
