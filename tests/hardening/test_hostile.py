"""Hostile inputs: each must end in a documented error (or the right value) with
bounded time and memory.

The inputs that could blow up run in a child interpreter whose address space is
capped at 2 GiB and which is given 60 s; the cap and the timeout only keep a
regression from taking the whole suite down.
"""

from __future__ import annotations

from typing import Any

import pytest

from brindle.message_pack import pack, unpack
from isolated import GIB, run_isolated
from wire import DEPTH_LIMIT, DEPTH_MESSAGE, REFUSED_TAGS

# --- nesting bombs ------------------------------------------------------------------

# Each entry: (id, expression building the input in the child).
UNPACK_BOMBS = [
    ("fixarray", 'b"\\x91" * 10**6'),
    ("fixmap", 'b"\\x81\\xa0" * 10**6'),
    ("array16", 'b"\\xdc\\x00\\x01" * 10**6'),
    ("map32", 'b"\\xdf\\x00\\x00\\x00\\x01\\xa0" * 10**6'),
    ("array-and-map", 'b"\\x92\\xc0\\x81\\xa1k" * 10**6'),
    ("map-as-key", 'b"\\x81" * 10**6'),  # each map is the key of the one before
]


@pytest.mark.memory_capped
@pytest.mark.parametrize(
    "expression", [e for _, e in UNPACK_BOMBS], ids=[i for i, _ in UNPACK_BOMBS]
)
def test_unpack_nesting_bomb(expression: str) -> None:
    result = run_isolated(
        f"""
        from brindle.message_pack import unpack
        def main():
            return outcome(lambda: unpack({expression}))
        """
    )
    assert result == {"raised": "RuntimeError", "message": DEPTH_MESSAGE}


# Each entry: (id, innermost value, one more level around `v`), built iteratively.
PACK_BOMBS = [
    ("list", "[]", "[v]"),
    ("tuple", "()", "(v,)"),
    ("dict", "{}", "{'k': v}"),
    ("bytes-key-dict", "{}", "{b'k': v}"),
    ("list-subclass", "Sub()", "Sub([v])"),
    ("dict-in-list", "[]", "[{'k': v}]"),
]


@pytest.mark.memory_capped
@pytest.mark.parametrize(
    ("innermost", "wrap"), [(i, w) for _, i, w in PACK_BOMBS], ids=[n for n, _, _ in PACK_BOMBS]
)
def test_pack_nesting_bomb(innermost: str, wrap: str) -> None:
    result = run_isolated(
        f"""
        from brindle.message_pack import pack
        class Sub(list):
            pass
        def main():
            value = {innermost}
            for _ in range(10**6):
                value = (lambda v: {wrap})(value)
            return outcome(lambda: pack(value))
        """
    )
    assert result == {"raised": "RuntimeError", "message": DEPTH_MESSAGE}


class YieldsItself(list[Any]):
    def __iter__(self) -> Any:
        yield self


class DictSub(dict[Any, Any]):
    pass


def _self_referencing() -> dict[str, Any]:
    through_tuple: list[Any] = []
    through_tuple.append((through_tuple,))
    bytes_key: dict[Any, Any] = {}
    bytes_key[b"me"] = bytes_key
    dict_sub = DictSub()
    dict_sub["me"] = [dict_sub]
    via_subclass_value: dict[str, Any] = {}
    via_subclass_value["me"] = YieldsItself()
    return {
        "list-subclass-yields-itself": YieldsItself(),
        "list-through-tuple": through_tuple,
        "bytes-key-dict": bytes_key,
        "dict-subclass": dict_sub,
        "dict-holding-self-yielding-list": via_subclass_value,
    }


@pytest.mark.parametrize("name", _self_referencing())
def test_self_reference_is_refused(name: str) -> None:
    with pytest.raises(RuntimeError) as caught:
        pack(_self_referencing()[name])
    assert str(caught.value) == DEPTH_MESSAGE


@pytest.mark.parametrize(
    ("extra_levels", "outcome"),
    [(0, "Unknown tag: 0xC1"), (1, DEPTH_MESSAGE)],
    ids=["at-limit", "past-limit"],
)
def test_depth_is_checked_before_a_refused_tag(extra_levels: int, outcome: str) -> None:
    data = b"\x91" * (DEPTH_LIMIT + extra_levels) + b"\xc1"
    with pytest.raises(RuntimeError) as caught:
        unpack(data)
    assert str(caught.value) == outcome


# --- declared sizes far beyond the input --------------------------------------------

HUGE_DECLARATIONS = [
    ("array32", "dd", "c0c0c0", "Buffer overflow reading byte"),
    ("map32", "df", "a0c0a0", "Buffer overflow reading byte"),
    ("str32", "db", "616263", "Buffer overflow reading string"),
    ("bin32", "c6", "010203", "Buffer overflow reading bytes"),
    ("nested-array32", "91dd", "c0", "Buffer overflow reading byte"),
    ("map32-in-map", "81a16bdf", "a0c0", "Buffer overflow reading byte"),
    ("str32-as-key", "81db", "6b", "Buffer overflow reading string"),
]


@pytest.mark.memory_capped
def test_declared_sizes_beyond_the_input() -> None:
    # All cases in one child: each must fail without allocating for the count.
    cases = [
        (prefix + "ffffffff" + tail, message) for _, prefix, tail, message in HUGE_DECLARATIONS
    ]
    cases += [
        (prefix + "ffff" + tail, message)
        for prefix, tail, message in [
            ("dc", "c0", "Buffer overflow reading byte"),
            ("de", "a0c0", "Buffer overflow reading byte"),
            ("da", "61", "Buffer overflow reading string"),
            ("c5", "61", "Buffer overflow reading bytes"),
        ]
    ]
    result = run_isolated(
        f"""
        from brindle.message_pack import unpack
        def main():
            return [outcome(lambda: unpack(bytes.fromhex(data))) for data, _ in {cases!r}]
        """
    )
    assert result == [{"raised": "RuntimeError", "message": message} for _, message in cases]


@pytest.mark.memory_capped
@pytest.mark.parametrize(
    ("prefix", "unit"),
    [("dd ffffffff", "c0"), ("df ffffffff", "a0c0"), ("dd 00400000", "90")],
    ids=["array32-of-nil", "map32-of-entries", "array32-of-empty-arrays"],
)
def test_huge_count_with_megabytes_of_content(prefix: str, unit: str) -> None:
    # The declared count is never reached: 4 MiB of content, then the input
    # ends. The whole content decodes before the error is known.
    result = run_isolated(
        f"""
        from brindle.message_pack import unpack
        def main():
            data = bytes.fromhex({prefix!r}) + bytes.fromhex({unit!r}) * ((4 << 20) // {len(unit) // 2} - 1)
            first = outcome(lambda: unpack(data))
            second = outcome(lambda: unpack(b"\\x92\\x01\\xa1a"))
            return [first, second]
        """
    )
    assert result[0] == {"raised": "RuntimeError", "message": "Buffer overflow reading byte"}
    assert result[1] == {"returned": "[1, 'a']"}


@pytest.mark.memory_capped
def test_running_out_of_memory_is_a_memory_error() -> None:
    # Under a 512 MiB cap: decoding a 16 Mi-element array that ends in a refused
    # tag, and encoding 1 GiB of output. Both must fail cleanly and leave the
    # module usable.
    result = run_isolated(
        """
        from brindle.message_pack import pack, unpack
        def main():
            count = 16 << 20
            data = b"\\xdd" + count.to_bytes(4, "big") + b"\\x90" * (count - 1) + b"\\xc1"
            chunk = b"x" * (1 << 20)
            return [
                outcome(lambda: unpack(data)),
                outcome(lambda: pack([chunk] * 1024)),
                outcome(lambda: len(pack([chunk] * 16))),  # array16 header + 16 bin32
                outcome(lambda: unpack(pack({"after": [1, 2]}))),
            ]
        """,
        memory_limit=GIB // 2,
    )
    assert result[0]["raised"] in ("MemoryError", "RuntimeError"), result[0]
    if result[0]["raised"] == "RuntimeError":
        assert result[0]["message"] == "Unknown tag: 0xC1"
    assert result[1]["raised"] == "MemoryError", result[1]
    assert result[2] == {"returned": str(3 + 16 * ((1 << 20) + 5))}
    assert result[3] == {"returned": "{'after': [1, 2]}"}


# --- repeated keys ------------------------------------------------------------------


@pytest.mark.memory_capped
@pytest.mark.parametrize("valid", [True, False], ids=["decodes", "ends-malformed"])
def test_million_repeated_keys(valid: bool) -> None:
    # A map32 announcing a million entries that all use the key "k"; the last
    # value wins. The malformed variant ends in a refused tag, so decoding runs
    # through all million entries before failing.
    result = run_isolated(
        f"""
        from brindle.message_pack import unpack
        def main():
            count = 10**6
            body = b"\\xa1k\\x01" * (count - 1) + (b"\\xa1k\\x02" if {valid} else b"\\xa1k\\xc1")
            data = b"\\xdf" + count.to_bytes(4, "big") + body
            return outcome(lambda: unpack(data))
        """
    )
    if valid:
        assert result == {"returned": "{'k': 2}"}
    else:
        assert result == {"raised": "RuntimeError", "message": "Unknown tag: 0xC1"}


def test_many_distinct_keys_then_repeats_past_the_key_cache() -> None:
    # 200 distinct short keys, each written three times: the decoder's key cache
    # (used after the 64th key) must not confuse them.
    names = [f"key{i}" for i in range(200)]
    body = b"".join(
        pack(name) + pack(round_ * 1000 + i) for round_ in range(3) for i, name in enumerate(names)
    )
    data = b"\xde" + (600).to_bytes(2, "big") + body
    assert unpack(data) == {name: 2000 + i for i, name in enumerate(names)}


# --- invalid UTF-8 ------------------------------------------------------------------

INVALID_SEQUENCES = {
    "ff": b"\xff",
    "lone-continuation": b"\x80",
    "truncated-2-byte": b"\xc3",
    "truncated-3-byte": b"\xe2\x82",
    "truncated-4-byte": b"\xf0\x9f\x98",
    "overlong-slash": b"\xc0\xaf",
    "overlong-3-byte": b"\xe0\x80\x80",
    "encoded-surrogate": b"\xed\xa0\x80",
    "low-surrogate": b"\xed\xb0\x80",
    "beyond-u10ffff": b"\xf4\x90\x80\x80",
}


def pack_raw_str(text: bytes) -> bytes:
    """A str header for `text`, whatever its bytes."""
    if len(text) <= 31:
        return bytes([0xA0 | len(text)]) + text
    if len(text) <= 0xFF:
        return b"\xd9" + bytes([len(text)]) + text
    return b"\xda" + len(text).to_bytes(2, "big") + text


def _as_value(text: bytes) -> bytes:
    return b"\x92\x01" + pack_raw_str(text)


def _as_key(text: bytes) -> bytes:
    return b"\x82\xa1a\x01" + pack_raw_str(text) + b"\xc0"


def _as_key_after_many(text: bytes) -> bytes:
    # Past the 64th key the decoder looks keys up in its cache first.
    keys = b"".join(pack(f"k{i}") + b"\x00" for i in range(70))
    return b"\xde" + (71).to_bytes(2, "big") + keys + pack_raw_str(text) + b"\x00"


def _as_nested_value(text: bytes) -> bytes:
    return b"\x81\xa1k\x91\x81\xa1j" + pack_raw_str(text)


# Each context wraps the raw text bytes into a complete input.
CONTEXTS = {
    "value": _as_value,
    "key": _as_key,
    "key-after-64-keys": _as_key_after_many,
    "nested-value": _as_nested_value,
}


@pytest.mark.parametrize("context", CONTEXTS)
@pytest.mark.parametrize("sequence", INVALID_SEQUENCES.values(), ids=INVALID_SEQUENCES.keys())
def test_invalid_utf8_at_every_position(context: str, sequence: bytes) -> None:
    wrap = CONTEXTS[context]
    # Valid text of 12, 40 and 300 bytes (fixstr, str8, str16 once extended),
    # ASCII or two-byte characters; the sequence goes in at every character
    # boundary.
    for filler in (b"x" * 12, "\u00e9".encode() * 20, b"y" * 300):
        step = 2 if filler[0] >= 0x80 else 1
        for position in range(0, len(filler) + 1, step):
            text = filler[:position] + sequence + filler[position:]
            with pytest.raises(UnicodeDecodeError) as caught:
                unpack(wrap(text))
            # The error names the same bytes and place as Python's own decoder.
            with pytest.raises(UnicodeDecodeError) as reference:
                text.decode("utf-8")
            got, want = caught.value, reference.value
            assert (got.object, got.start, got.end, got.reason) == (
                want.object,
                want.start,
                want.end,
                want.reason,
            ), (len(filler), position)


# --- refused tags -------------------------------------------------------------------


def _refused_tag_inputs(tag: int) -> list[bytes]:
    payload = bytes([tag]) + b"\x01" * 17  # enough bytes for the longest refused form
    inputs = []
    for depth in (0, 1, 2, 7, 100, DEPTH_LIMIT - 1):
        inputs += [
            b"\x91" * depth + payload,
            b"\x93\x01\xa1x" * depth + payload,
            b"\x81\xa1k" * depth + payload,
            b"\x82\xa1a\x01\xa1b" * depth + payload,
            b"\x81\xa1k" * depth + b"\x81" + payload,  # as a map key
            (b"\xdc\x00\x02\xc0" + b"\x81\xa1k") * (depth // 2) + payload,
        ]
    return inputs


@pytest.mark.parametrize("tag", REFUSED_TAGS, ids=[f"{t:02X}" for t in REFUSED_TAGS])
def test_refused_tag_anywhere(tag: int) -> None:
    for data in _refused_tag_inputs(tag):
        with pytest.raises(RuntimeError) as caught:
            unpack(data)
        assert str(caught.value) == f"Unknown tag: 0x{tag:02X}", data[:40].hex()
