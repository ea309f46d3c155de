"""Checks made before timing: every library must give brindle's bytes and the input back.

A library that rejects a payload gets no timing for it (its cell shows n/a); a
difference in bytes or objects is noted in the report, and the cell is timed
anyway.
"""

from __future__ import annotations

from typing import Any

from libs import LIBRARIES, OURS, Library


def first_difference(a: bytes, b: bytes) -> int:
    for i, (x, y) in enumerate(zip(a, b, strict=False)):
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
        notes.append(
            f"{payload}: {library.name} cannot unpack it ({type(exc).__name__}: {exc}); n/a"
        )
        return False
    if unpacked != obj:
        notes.append(
            f"{payload}: {library.name} unpacks to an object unequal to the input (still timed)"
        )
    return True


def usable(direction: str, obj: Any, ours: bytes, payload: str, notes: list[str]) -> list[Library]:
    check = check_pack if direction == "pack" else check_unpack
    return [lib for lib in LIBRARIES if check(lib, obj, ours, payload, notes)]
