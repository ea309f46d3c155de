"""MessagePack bytes for unpack: the documented error texts, black-box reads with
msgpack, and `unpack_inputs`, the one strategy that feeds random and mutated bytes
to the decoder."""

from __future__ import annotations

import re
from typing import Any

import msgpack  # type: ignore[import-untyped]
from hypothesis import strategies as st

from objects import INT_MIN, UINT_MAX

DEPTH_LIMIT = 1024
DEPTH_MESSAGE = "MessagePack nesting depth limit of 1024 exceeded"
CAST_PREFIX = "Unable to cast Python instance of type "
CAST_FAILURE_TAIL = " to C++ type '?' (#define PYBIND11_DETAILED_ERROR_MESSAGES or compile in debug mode for details)"

# Tags that unpack refuses: 0xC1 (never used), the ext family and float 32.
REFUSED_TAGS = (0xC1, 0xC7, 0xC8, 0xC9, 0xCA, 0xD4, 0xD5, 0xD6, 0xD7, 0xD8)

# Every RuntimeError text that unpack documents.
UNPACK_RUNTIME_ERROR = re.compile(
    r"Buffer overflow reading (byte|uint16|uint32|uint64|string|bytes)"
    r"|Unknown tag: 0x(C1|C7|C8|C9|CA|D4|D5|D6|D7|D8)"
    r"|std::get: wrong index for variant"
    r"|" + re.escape(DEPTH_MESSAGE)
)


def h(text: str) -> bytes:
    """Bytes from hex digits; spaces are ignored."""
    return bytes.fromhex(text)


def str_header(size: int) -> bytes:
    """The shortest header of a str of `size` bytes of UTF-8."""
    if size <= 31:
        return bytes([0xA0 | size])
    if size <= 0xFF:
        return bytes([0xD9, size])
    if size <= 0xFFFF:
        return b"\xda" + size.to_bytes(2, "big")
    return b"\xdb" + size.to_bytes(4, "big")


def cast_message_prefix(obj: object) -> str:
    """Start of the RuntimeError text for a value that cannot be cast."""
    return f"{CAST_PREFIX}{type(obj)}"


def cast_message(obj: object) -> str:
    """The whole RuntimeError text for a value that cannot be cast."""
    return cast_message_prefix(obj) + CAST_FAILURE_TAIL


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


def first_value_by_msgpack(data: bytes, *, raw: bool) -> Any:
    """The first value in `data` as msgpack reads it (any key type, maps as pair
    lists). Raises what msgpack raises."""
    reader = msgpack.Unpacker(raw=raw, strict_map_key=False, object_pairs_hook=list)
    reader.feed(data)
    return reader.unpack()


def _encode(value: Any) -> bytes:
    encoded: bytes = msgpack.packb(value, use_bin_type=True)
    return encoded


# Valid encodings to mutate: every header width, multi-byte UTF-8, all integer
# forms, nesting, and maps with more than 64 keys (unpack caches keys after the
# 64th). Written by msgpack, so that they do not depend on the code under test.
SEEDS: list[bytes] = [
    _encode(value)
    for value in [
        [None, True, False, 0, 127, 128, 255, 256, 65535, 65536, 2**32, UINT_MAX, -1, -32, -33,
         -129, -32769, -(2**31) - 1, INT_MIN, 1.5, float("nan"), -0.0],
        {"a": [1, -1, UINT_MAX, INT_MIN, 1.5, None, True, False, "text", b"\x00\xff"]},
        {"text": "é" * 20, "t8": "ü" * 40, "t16": "x" * 300, "bin": b"\x00" * 20,
         "bin16": b"\xff" * 300, "nested": [[[]], {}, {"k": [1, {"j": None}]}]},
        [{"id": i, "name": f"item{i}", "tags": ["a", "b"][: i % 3]} for i in range(40)],
        {f"k{i}": {"id": i, "name": "é" * (i % 40)} for i in range(80)},
        {f"key{i:03d}": i * 3 for i in range(80)},
        list(range(-40, 300, 7)),
        ["x" * 40, "y" * 300, b"z" * 300, [[[]]], {}],
        list(range(20)) + [{"m": {f"{c}": c for c in "abcdefghijklmnopq"}}],
        ["\u20ac\U0001f600" * 5, "a" * 31, "b" * 32, {"": ""}],
    ]
]  # fmt: skip

INTERESTING_BYTES = st.sampled_from(
    [0x00, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC1, 0xC2, 0xC4, 0xC5, 0xC6, 0xC7,
     0xCA, 0xCB, 0xCC, 0xCF, 0xD0, 0xD3, 0xD4, 0xD8, 0xD9, 0xDA, 0xDB, 0xDC, 0xDD, 0xDE, 0xDF,
     0xE0, 0xFF]
)  # fmt: skip
ANY_BYTE = st.integers(min_value=0, max_value=255) | INTERESTING_BYTES

MUTATIONS = ["flip", "replace", "truncate", "insert", "delete", "duplicate", "splice"]


@st.composite
def mutated_encodings(draw: st.DrawFn) -> bytes:
    """A valid encoding after one to four bit flips, byte replacements,
    truncations, insertions, deletions, duplications or splices with another."""
    data = bytearray(draw(st.sampled_from(SEEDS)))
    for _ in range(draw(st.integers(min_value=1, max_value=4))):
        operation = draw(st.sampled_from(MUTATIONS))
        at = draw(st.integers(min_value=0, max_value=len(data)))
        if operation == "flip" and at < len(data):
            data[at] ^= 1 << draw(st.integers(min_value=0, max_value=7))
        elif operation == "replace" and at < len(data):
            data[at] = draw(ANY_BYTE)
        elif operation == "truncate":
            del data[at:]
        elif operation == "insert":
            data[at:at] = bytes(draw(st.lists(ANY_BYTE, min_size=1, max_size=6)))
        elif operation == "delete":
            del data[at : at + draw(st.integers(min_value=1, max_value=8))]
        elif operation == "duplicate":
            end = draw(st.integers(min_value=at, max_value=min(len(data), at + 40)))
            data[end:end] = data[at:end]
        elif operation == "splice":
            other = draw(st.sampled_from(SEEDS))
            data = data[:at] + other[draw(st.integers(min_value=0, max_value=len(other))) :]
    return bytes(data)


def unpack_inputs() -> st.SearchStrategy[bytes]:
    """Inputs for unpack: short random byte strings (with the tag bytes drawn
    more often), and valid encodings after a few mutations."""
    return st.one_of(st.lists(ANY_BYTE, max_size=96).map(bytes), mutated_encodings())
