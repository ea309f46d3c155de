"""Running a piece of test code in a fresh interpreter whose address space is
capped, for inputs that could exhaust memory or the stack if the code regressed.

Tests that call `run_isolated` carry the `memory_capped` marker: a sanitized
interpreter cannot start under an address-space cap (AddressSanitizer reserves
terabytes of address space for its shadow memory), so those runs skip them."""

from __future__ import annotations

import json
import subprocess
import sys
import textwrap
from typing import Any

GIB = 1 << 30

# Runs in the child before the test body: limits the address space (unless the
# limit is None), then defines `outcome`, which reports what a call returned or
# raised.
_CHILD_PRELUDE = """
import json, resource, sys
if {limit} is not None:
    resource.setrlimit(resource.RLIMIT_AS, ({limit}, {limit}))

def outcome(call, describe=repr):
    try:
        result = call()
    except BaseException as error:
        return {{"raised": type(error).__name__, "message": str(error)[:300]}}
    return {{"returned": describe(result)}}
"""


def run_isolated(body: str, *, memory_limit: int | None = 2 * GIB, timeout: float = 60) -> Any:
    """Runs `body` in a fresh interpreter whose address space is capped at
    `memory_limit` (not at all for None, which a sanitized interpreter can run);
    `body` defines main(), whose JSON-able result is returned. The timeout only
    keeps a hang from stalling the suite."""
    source = (
        _CHILD_PRELUDE.format(limit=memory_limit)
        + textwrap.dedent(body)
        + "\nprint(json.dumps(main()))\n"
    )
    completed = subprocess.run(
        [sys.executable, "-c", source],
        capture_output=True,
        text=True,
        timeout=timeout,
        check=False,
    )
    assert completed.returncode == 0, (
        f"child exited with {completed.returncode}\n{completed.stderr[-3000:]}"
    )
    return json.loads(completed.stdout.strip().splitlines()[-1])
