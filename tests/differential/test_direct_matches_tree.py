"""The shipped pack/unpack encode and decode directly; the vardel_reference
extension goes through the value tree. For every input both must return the same
bytes or objects, or raise the same exception type with the same message."""

from __future__ import annotations

import math
import struct
from collections.abc import Callable
from typing import Any

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from brindle.message_pack import pack, unpack
from objects import DistinctStr, hostile_objects, refill
from strength import pick
from wire import SEEDS, unpack_inputs

reference = pytest.importorskip(
    "vardel_reference",
    reason="The reference module vardel_reference is not built; cmake --workflow --preset dev builds it.",
)

Outcome = tuple[Any, ...]


def outcome(function: Callable[[Any], Any], argument: Any) -> Outcome:
    try:
        result = function(argument)
    except BaseException as error:  # noqa: BLE001 - iteration may raise anything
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


def assert_unpack_agrees(data: bytes) -> None:
    shipped = outcome(unpack, data)
    assert shipped == outcome(reference.unpack, data)
    # The same decoder built with counters: input that decodes never leaves the
    # direct route, neither for a value tree nor for a check-only pass.
    try:
        result, gave_up_building = reference.direct_unpack(data)
    except Exception as error:  # noqa: BLE001 - the exception itself is the result
        assert shipped == ("raised", type(error), str(error))
        return
    assert shipped == outcome(lambda _: result, data)
    assert gave_up_building == 0


# --- objects ----------------------------------------------------------------------


@pytest.mark.slow
@settings(max_examples=pick(150, 500))
@given(hostile_objects(max_leaves=40, one_shot=True))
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
        pytest.param({DistinctStr("a"): 1, "a": 2}, id="equal-bytes-distinct-keys"),
        pytest.param({"big": b"x" * (1 << 20), "bad": {1, 2}}, id="late-conversion-error"),
        pytest.param([2**64, {1, 2}], id="first-error-wins"),
        pytest.param([{"k": "\ud800"}, 2**64], id="surrogate-before-overflow"),
        pytest.param(nested_lists(1024), id="lists-at-limit"),
        pytest.param(nested_lists(1025), id="lists-past-limit"),
        pytest.param(nested_dicts(1024), id="dicts-at-limit"),
        pytest.param(nested_dicts(1025), id="dicts-past-limit"),
        pytest.param(self_containing_list(), id="self-containing-list"),
        pytest.param(
            [
                float("nan"),
                struct.unpack(">d", bytes.fromhex("7ff8000000000001"))[0],
                -0.0,
                math.inf,
            ],
            id="float-bits",
        ),
        pytest.param(list(range(70000)), id="array32-count"),
        pytest.param({str(i): i for i in range(70000)}, id="map32-count"),
        pytest.param("é" * 40000, id="str32-non-ascii"),
    ],
)
def test_pack_agrees_on_traps(obj: Any) -> None:
    assert_pack_agrees(obj)


# --- bytes ------------------------------------------------------------------------

WIRE_VALUES = st.recursive(
    st.none()
    | st.booleans()
    | st.integers(min_value=-(2**63), max_value=2**64 - 1)
    | st.floats(allow_nan=False)
    | st.text()
    | st.binary(),
    lambda children: (
        st.lists(children, max_size=20)
        | st.dictionaries(st.text(max_size=8), children, max_size=20)
    ),
    max_leaves=60,
)


@pytest.mark.slow
@settings(max_examples=pick(100, 300))
@given(WIRE_VALUES)
def test_unpack_agrees_on_generated_encodings(value: Any) -> None:
    assert_unpack_agrees(reference.pack(value))


@pytest.mark.slow
@settings(max_examples=pick(300, 1300))
@given(st.one_of(unpack_inputs(), st.sampled_from(SEEDS)))
def test_unpack_agrees_on_random_and_mutated_bytes(data: bytes) -> None:
    assert_unpack_agrees(data)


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
