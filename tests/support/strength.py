"""How hard the `slow` tests work: a cheaper default that still catches the
faults they are there for, or full strength with `pytest --full` (or
BRINDLE_FULL=1 in the environment, which --full sets for child processes too)."""

from __future__ import annotations

import os


def full() -> bool:
    return os.environ.get("BRINDLE_FULL", "") not in ("", "0")


def pick(default: int, full_strength: int) -> int:
    """`default` normally, `full_strength` in a full run."""
    return full_strength if full() else default
