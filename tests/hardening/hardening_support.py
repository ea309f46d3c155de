"""Helpers shared by the hardening tests: black-box wire checks with msgpack, the
documented error texts, and a guarded subprocess runner."""

from __future__ import annotations

import json
import re
import subprocess
import sys
import textwrap
from typing import Any

import msgpack  # type: ignore[import-untyped]

from brindle.message_pack import pack

DEPTH_LIMIT = 1024
DEPTH_MESSAGE = "MessagePack nesting depth limit of 1024 exceeded"
CAST_PREFIX = "Unable to cast Python instance of type "

# Tags that unpack refuses: 0xC1 (never used), the ext family and float 32.
REFUSED_TAGS = (0xC1, 0xC7, 0xC8, 0xC9, 0xCA, 0xD4, 0xD5, 0xD6, 0xD7, 0xD8)

# Every RuntimeError text that unpack documents.
UNPACK_RUNTIME_ERROR = re.compile(
    r"Buffer overflow reading (byte|uint16|uint32|uint64|string|bytes)"
    r"|Unknown tag: 0x(C1|C7|C8|C9|CA|D4|D5|D6|D7|D8)"
    r"|std::get: wrong index for variant"
    r"|" + re.escape(DEPTH_MESSAGE)
)

GIB = 1 << 30


def cast_message_prefix(obj: object) -> str:
    """Start of the RuntimeError text for a value that cannot be cast."""
    return f"{CAST_PREFIX}{type(obj)}"


def read_one_wire_value(data: bytes, *, pairs: bool = False) -> Any:
    """Decodes `data` with msgpack as a black box and checks that it holds exactly
    one complete value and nothing after it. With `pairs`, maps come back as lists
    of (key, value) pairs, so that repeated keys stay visible."""
    options: dict[str, Any] = {"raw": False, "strict_map_key": False}
    if pairs:
        options["object_pairs_hook"] = list
    reader = msgpack.Unpacker(**options)
    reader.feed(data)
    value = reader.unpack()
    assert reader.tell() == len(data), f"{len(data) - reader.tell()} bytes after the value"
    return value


# Runs in the child before the test body: limits the address space, then defines
# `outcome`, which reports what a call returned or raised.
_CHILD_PRELUDE = """
import json, resource, sys
resource.setrlimit(resource.RLIMIT_AS, ({limit}, {limit}))

def outcome(call, describe=repr):
    try:
        result = call()
    except BaseException as error:
        return {{"raised": type(error).__name__, "message": str(error)[:300]}}
    return {{"returned": describe(result)}}
"""


def run_isolated(body: str, *, memory_limit: int = 2 * GIB, timeout: float = 60) -> Any:
    """Runs `body` in a fresh interpreter whose address space is capped at
    `memory_limit`; `body` defines main(), whose JSON-able result is returned.
    The timeout only keeps a hang from stalling the suite."""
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
