"""pack converts every value exactly once, whatever its dict keys (its native
stack per level of nesting: tests/hardening/test_small_stacks.py).

A list subclass whose __iter__ hands out a one-shot iterator shows a second
conversion: the second pass finds it empty. Keys that are not exact str (bytes,
str subclasses such as StrEnum members) can merge with another key of the same
bytes; the merge keeps the first key's position and the last value.
"""

from __future__ import annotations

import enum
from typing import Any

import pytest

from brindle.message_pack import pack, unpack
from isolated import run_isolated
from objects import DistinctStr, OneShot, StrSub


class Key(enum.StrEnum):
    B = "b"
    A = "a"


@pytest.mark.parametrize(
    ("key", "text"),
    [(b"b", "b"), (Key.B, "b"), (StrSub("b"), "b"), ("b", "b")],
    ids=["bytes", "str-enum", "str-subclass", "str"],
)
def test_values_before_a_key_of_any_kind_convert_once(key: Any, text: str) -> None:
    shot = OneShot([1, 2, 3])
    assert unpack(pack({"a": shot, key: 0})) == {"a": [1, 2, 3], text: 0}
    assert shot.iterations == 1


@pytest.mark.parametrize(
    ("build", "expected"),
    [
        (lambda a, b: {"a": a, b"a": b}, {"a": [2]}),
        (lambda a, b: {b"a": a, Key.A: b, "z": 0}, {"a": [2], "z": 0}),
        (lambda a, b: {"x": 0, Key.A: a, "y": 1, b"a": b}, {"x": 0, "a": [2], "y": 1}),
        (lambda a, b: {"a": a, b"a": 5, DistinctStr("a"): b}, {"a": [2]}),
    ],
    ids=["str-then-bytes", "bytes-then-enum", "between-other-keys", "three-twins"],
)
def test_merged_keys_keep_the_first_position_and_the_last_value(build: Any, expected: Any) -> None:
    first, last = OneShot([1]), OneShot([2])
    data = pack(build(first, last))
    assert unpack(data) == expected
    assert list(unpack(data)) == list(expected)
    assert (first.iterations, last.iterations) == (1, 1)


@pytest.mark.parametrize("depth", [1, 10, 300])
def test_nested_dicts_with_bytes_keys_iterate_each_value_once(depth: int) -> None:
    leaf = OneShot(list(range(5)))
    value: Any = leaf
    expected: Any = list(range(5))
    for level in range(depth):
        value = {"s": level, b"k": value, b"s": -level}
        expected = {"s": -level, "k": expected}
    assert unpack(pack(value)) == expected
    assert leaf.iterations == 1


@pytest.mark.memory_capped
def test_a_bytes_key_costs_no_more_memory_than_a_str_key() -> None:
    def peak_growth(key: str) -> dict[str, int]:
        return dict(
            run_isolated(
                f"""
                import resource
                from brindle.message_pack import pack
                def main():
                    value = {{{key}: [0] * 10**7}}
                    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
                    size = len(pack(value))
                    return {{"kib": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before, "size": size}}
                """
            )
        )

    with_str, with_bytes = peak_growth("'key'"), peak_growth("b'key'")
    assert with_str["size"] == with_bytes["size"]
    # Each holds the 10 MB encoding at most once, give or take the allocator.
    assert with_bytes["kib"] <= with_str["kib"] * 1.2 + 4096, (with_str, with_bytes)


# --- length errors --------------------------------------------------------------------

# A bytes object one byte longer than a bin 32 length can say. Its zero pages are
# never touched, so it costs address space, not memory.
TOO_LONG = 2**32


@pytest.mark.parametrize(
    ("build", "outcome"),
    [
        (lambda big: big, (RuntimeError, "Binary data too long for MessagePack")),
        # Conversion errors come first, wherever they are.
        (lambda big: [big, {1}], (TypeError, "Unsupported type: <class 'set'>")),
        # A value that a merging key replaces is never encoded...
        (lambda big: {"a": big, b"a": 1}, b"\x81\xa1a\x01"),
        # ...and one that replaces another is, at the first key's place.
        (
            lambda big: {"a": 1, "z": [], b"a": big},
            (RuntimeError, "Binary data too long for MessagePack"),
        ),
        (lambda big: {"a": 1, "z": [big]}, (RuntimeError, "Binary data too long for MessagePack")),
    ],
    ids=["alone", "after-conversion-error", "replaced", "moved-up", "nested"],
)
def test_length_errors_come_after_conversion_and_only_for_what_is_encoded(
    build: Any, outcome: Any
) -> None:
    value = build(bytes(TOO_LONG))
    if isinstance(outcome, bytes):
        assert pack(value) == outcome
        return
    with pytest.raises(outcome[0]) as caught:
        pack(value)
    assert str(caught.value) == outcome[1]


@pytest.mark.slow
def test_a_key_too_long_fails_even_beside_an_empty_key() -> None:
    # Hashing the 4 GiB key takes a few seconds.
    with pytest.raises(RuntimeError) as caught:
        pack({"": 1, bytes(TOO_LONG): 2})
    assert str(caught.value) == "String too long for MessagePack"
