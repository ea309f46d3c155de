"""The shipped pack/unpack encode and decode directly; the vardel_reference
extension goes through the value tree. For every input both must return the same
bytes or objects, or raise the same exception type with the same message."""

from __future__ import annotations

import enum
import math
import struct
from collections.abc import Callable, Iterator
from typing import Any

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import vardel_reference as reference
from brindle.message_pack import pack, unpack

Outcome = tuple[Any, ...]


def outcome(function: Callable[[Any], Any], argument: Any) -> Outcome:
    try:
        result = function(argument)
    except Exception as error:  # noqa: BLE001 - the exception itself is the result
        return ("raised", type(error), str(error))
    if isinstance(result, bytes):
        return ("returned", result)
    # Decoded objects are compared through their encoding, which tells int from
    # float and bool and keeps NaN payloads and key order.
    return ("returned", reference.pack(result))


def assert_pack_agrees(obj: Any) -> None:
    shipped = outcome(pack, obj)
    refill(obj)
    assert shipped == outcome(reference.pack, obj)


def refill(obj: Any) -> None:
    """Makes every OneShot inside `obj` yield its elements again."""
    pending, seen = [obj], set()
    while pending:
        item = pending.pop()
        if id(item) in seen:
            continue
        seen.add(id(item))
        if isinstance(item, OneShot):
            item.spent = False
        if isinstance(item, list):
            pending.extend(list.__iter__(item))
        elif isinstance(item, tuple):
            pending.extend(tuple.__iter__(item))
        elif isinstance(item, dict):
            pending.extend(dict.values(item))


def assert_unpack_agrees(data: bytes) -> None:
    shipped = outcome(unpack, data)
    assert shipped == outcome(reference.unpack, data)
    # The same decoder built with counters: input that decodes never leaves the
    # direct route, neither for a value tree nor for a check-only pass.
    try:
        result, gave_up_building, tree_decodes = reference.direct_unpack(data)
    except Exception as error:  # noqa: BLE001 - the exception itself is the result
        assert shipped == ("raised", type(error), str(error))
        return
    assert shipped == outcome(lambda _: result, data)
    assert (gave_up_building, tree_decodes) == (0, 0)


# --- objects ----------------------------------------------------------------------


class IntSub(int):
    pass


class Colour(enum.IntEnum):
    RED = 1
    BIG = 2**63


class FloatSub(float):
    pass


class StrSub(str):
    pass


class BytesSub(bytes):
    pass


class ListSub(list[Any]):
    pass


class TupleSub(tuple[Any, ...]):
    pass


class DictSub(dict[Any, Any]):
    def keys(self) -> Any:  # never consulted: dicts are walked in storage order
        raise AssertionError("keys() called")


class YieldsOthers(list[Any]):
    """Iteration decides the elements, whatever the list holds."""

    def __iter__(self) -> Iterator[Any]:
        yield "replaced"
        yield from super().__iter__()
        yield 7


class OneShot(list[Any]):
    """Yields its elements on the first iteration only: a second conversion of
    the same value would find it empty."""

    spent = False

    def __iter__(self) -> Iterator[Any]:
        if self.spent:
            return iter([])
        self.spent = True
        return iter(list.copy(self))


class RaisesWhileIterating(tuple[Any, ...]):
    def __iter__(self) -> Iterator[Any]:
        yield 1
        raise LookupError("stopped iterating")


class HashesAlike(str):
    """A str key that never equals another, so a dict can hold it beside its twin."""

    def __hash__(self) -> int:
        return 1

    def __eq__(self, other: object) -> bool:
        return self is other


SCALARS = st.one_of(
    st.none(),
    st.booleans(),
    st.integers(min_value=-(2**63), max_value=2**64 - 1),
    st.integers(min_value=2**64, max_value=2**70) | st.integers(max_value=-(2**63) - 1, min_value=-(2**70)),
    st.floats(allow_nan=True),
    st.text(),
    st.text(alphabet=st.characters(codec=None, min_codepoint=0xD800, max_codepoint=0xDFFF), min_size=1, max_size=3),
    st.binary(),
    st.builds(IntSub, st.integers(min_value=-(2**63), max_value=2**64 - 1)),
    st.sampled_from(list(Colour)),
    st.builds(FloatSub, st.floats()),
    st.builds(StrSub, st.text()),
    st.builds(BytesSub, st.binary()),
    st.sampled_from([bytearray(b"x"), {1, 2}, frozenset(), 1j, object(), int, memoryview(b"m")]),
)

KEYS = st.one_of(
    st.sampled_from(["a", "b", "é", ""]),
    st.text(max_size=40),
    st.sampled_from([b"a", b"b", b"\xff"]),
    st.builds(StrSub, st.sampled_from(["a", "b"])),
    st.builds(HashesAlike, st.sampled_from(["a", "b"])),
    st.sampled_from([1, 2.5, None, (1,)]),
)


def containers(children: st.SearchStrategy[Any]) -> st.SearchStrategy[Any]:
    return st.one_of(
        st.lists(children, max_size=6),
        st.lists(children, max_size=6).map(tuple),
        st.dictionaries(st.text(max_size=8), children, max_size=6),
        st.dictionaries(KEYS, children, max_size=6),
        st.lists(children, max_size=4).map(ListSub),
        st.lists(children, max_size=4).map(TupleSub),
        st.lists(children, max_size=4).map(YieldsOthers),
        st.lists(children, max_size=4).map(OneShot),
        st.lists(children, max_size=4).map(RaisesWhileIterating),
        st.dictionaries(st.text(max_size=4), children, max_size=4).map(DictSub),
    )


OBJECTS = st.recursive(SCALARS, containers, max_leaves=40)


@settings(max_examples=500)
@given(OBJECTS)
def test_pack_agrees_on_generated_objects(obj: Any) -> None:
    assert_pack_agrees(obj)


def nested_lists(depth: int) -> list[Any]:
    outer: list[Any] = []
    inner = outer
    for _ in range(depth - 1):
        inner.append([])
        inner = inner[0]
    return outer


def nested_dicts(depth: int) -> dict[str, Any]:
    outer: dict[str, Any] = {}
    inner = outer
    for _ in range(depth - 1):
        inner["k"] = {}
        inner = inner["k"]
    return outer


def self_containing_list() -> list[Any]:
    items: list[Any] = [1]
    items.append(items)
    return items


@pytest.mark.parametrize(
    "obj",
    [
        pytest.param({"a": 1, b"a": 2}, id="str-then-bytes-key-merge"),
        pytest.param({b"a": 1, "a": 2, "b": [1, {"a": 3, b"a": 4}]}, id="nested-merge"),
        pytest.param({HashesAlike("a"): 1, "a": 2}, id="equal-bytes-distinct-keys"),
        pytest.param({"big": b"x" * (1 << 20), "bad": {1, 2}}, id="late-conversion-error"),
        pytest.param([2**64, {1, 2}], id="first-error-wins"),
        pytest.param([{"k": "\ud800"}, 2**64], id="surrogate-before-overflow"),
        pytest.param(nested_lists(1024), id="lists-at-limit"),
        pytest.param(nested_lists(1025), id="lists-past-limit"),
        pytest.param(nested_dicts(1024), id="dicts-at-limit"),
        pytest.param(nested_dicts(1025), id="dicts-past-limit"),
        pytest.param(self_containing_list(), id="self-containing-list"),
        pytest.param([float("nan"), struct.unpack(">d", bytes.fromhex("7ff8000000000001"))[0], -0.0, math.inf], id="float-bits"),
        pytest.param(list(range(70000)), id="array32-count"),
        pytest.param({str(i): i for i in range(70000)}, id="map32-count"),
        pytest.param("é" * 40000, id="str32-non-ascii"),
    ],
)
def test_pack_agrees_on_traps(obj: Any) -> None:
    assert_pack_agrees(obj)


# --- bytes ------------------------------------------------------------------------

VALID_ENCODINGS = [
    reference.pack(obj)
    for obj in [
        {"a": [1, -1, 2**64 - 1, -(2**63), 1.5, None, True, False, "text", b"\x00\xff"]},
        {"k%d" % i: {"id": i, "name": "é" * (i % 40)} for i in range(80)},
        list(range(-40, 300, 7)),
        ["x" * 40, "y" * 300, b"z" * 300, [[[]]], {}],
    ]
]


WIRE_VALUES = st.recursive(
    st.none()
    | st.booleans()
    | st.integers(min_value=-(2**63), max_value=2**64 - 1)
    | st.floats(allow_nan=False)
    | st.text()
    | st.binary(),
    lambda children: st.lists(children, max_size=20) | st.dictionaries(st.text(max_size=8), children, max_size=20),
    max_leaves=60,
)


@settings(max_examples=300)
@given(WIRE_VALUES)
def test_unpack_agrees_on_generated_encodings(value: Any) -> None:
    assert_unpack_agrees(reference.pack(value))


@settings(max_examples=500)
@given(st.binary(max_size=64))
def test_unpack_agrees_on_random_bytes(data: bytes) -> None:
    assert_unpack_agrees(data)


@settings(max_examples=800)
@given(
    st.sampled_from(VALID_ENCODINGS),
    st.lists(st.tuples(st.integers(min_value=0), st.integers(min_value=0, max_value=255)), max_size=4),
    st.integers(min_value=0),
)
def test_unpack_agrees_on_mutated_encodings(
    encoding: bytes, changes: list[tuple[int, int]], cut: int
) -> None:
    data = bytearray(encoding)
    for position, value in changes:
        data[position % len(data)] = value
    assert_unpack_agrees(bytes(data[: len(data) - cut % (len(data) + 1)]))


@pytest.mark.parametrize(
    "data",
    [
        pytest.param(b"\x92\xa1\xff\xc1", id="bad-utf8-then-unknown-tag"),
        pytest.param(b"\x92\xa1\xff\xa5ab", id="bad-utf8-then-truncated-string"),
        pytest.param(b"\x82\xa1\xff\x01\x01\x02", id="bad-utf8-key-then-int-key"),
        pytest.param(b"\x81\xa1\xfe\x91\x92\xc0\xa1\xff", id="bad-value-below-bad-key"),
        pytest.param(b"\x82\xa1\xfe\x01\xa1a\xa1\xff", id="bad-key-before-later-bad-value"),
        pytest.param(b"\x83\xa1\xff\x01\xa1a\xa1\xfe\xa1\xff\x02", id="repeated-bad-key"),
        pytest.param(b"\x82\xa1a\x81\xa1\xfe\xa1\xff\xa1a\x01", id="replaced-bad-map"),
        pytest.param(b"\x92\xa1\xff\x81\x01\x02", id="bad-utf8-then-int-key"),
        pytest.param(b"\xde\xaa\xab\xa0" * 3 + b"\xa0\xc0" * 10, id="oversized-nested-maps"),
        pytest.param(b"\x83\xa1b\x01\xa1a\x02\xa1b\x03", id="repeated-key"),
        pytest.param(b"\x81\x91\xa1a\x02", id="array-key"),
        pytest.param(b"\xdd\xff\xff\xff\xff", id="huge-declared-count"),
        pytest.param(b"\xdf\xff\xff\xff\xff\xa1a", id="huge-declared-map"),
        pytest.param(b"\x91" * 1023 + b"\x90", id="depth-at-limit"),
        pytest.param(b"\x91" * 1024 + b"\x90", id="depth-past-limit"),
        pytest.param(b"\x81\xa0" * 1024 + b"\xc0", id="map-depth-past-limit"),
        pytest.param(b"\xcf\xff\xff\xff\xff\xff\xff\xff\xff", id="uint64-max"),
        pytest.param(b"\xd3\x80\x00\x00\x00\x00\x00\x00\x00", id="int64-min"),
        pytest.param(b"\xed\xa0\x80", id="trailing-junk-after-fixint"),
        pytest.param(b"\xa3\xed\xa0\x80", id="encoded-surrogate"),
        pytest.param(b"\xc1", id="never-used"),
        pytest.param(b"\xca\x00\x00\x00\x00", id="float32"),
        pytest.param(b"", id="empty"),
    ],
)
def test_unpack_agrees_on_traps(data: bytes) -> None:
    assert_unpack_agrees(data)
