"""The cost of a bare call: the smallest unpack and pack of every library beside
calls that do next to nothing, all timed by the same loop in one interleaved run.

``len(b"")`` is the floor: a C function of the interpreter's own, called
through the same loop. A pybind11 function that takes no argument and returns
None adds pybind11's dispatch to that; matplotlib's ``_c_internal_utils`` has
one on Linux (``Win32_GetForegroundWindow``), so it is used when matplotlib is
installed. Its pybind11 version is whatever matplotlib was built with.
"""

from __future__ import annotations

from collections.abc import Callable
from dataclasses import dataclass
from typing import Any

from libs import LIBRARIES, Batch, bind, make_bare_batch, make_batch
from timing import Timing, TimingConfig, time_round_robin

# Row names, as markdown.
FLOOR = '`len(b"")`'


@dataclass(frozen=True)
class BareCall:
    name: str
    batch: Batch
    arg: Any


def pybind11_no_op() -> Callable[[], object] | None:
    """A pybind11-bound function that takes nothing and returns None, if one is installed."""
    try:
        from matplotlib import _c_internal_utils
    except ImportError:
        return None
    function: Callable[[], object] | None = getattr(
        _c_internal_utils, "Win32_GetForegroundWindow", None
    )
    if function is None:
        return None
    try:
        return function if function() is None else None
    except Exception:  # noqa: BLE001 - any failure just drops the row
        return None


def bare_calls() -> list[BareCall]:
    calls = [BareCall(FLOOR, make_batch(len), b"")]
    no_op = pybind11_no_op()
    if no_op is not None:
        calls.append(BareCall("pybind11 no-op (matplotlib)", make_bare_batch(no_op), None))
    for lib in LIBRARIES:
        calls.append(BareCall(f'{lib.name} `unpack(b"\\xc0")`', lib.unpack_batch, b"\xc0"))
        calls.append(BareCall(f"{lib.name} `pack(None)`", lib.pack_batch, None))
    return calls


def time_bare_calls(config: TimingConfig) -> dict[str, Timing]:
    calls = bare_calls()
    return time_round_robin({c.name: bind(c.batch, c.arg) for c in calls}, None, config)
