"""The nesting limit of 1024 containers, in both directions, and self-reference."""

from typing import Any

import pytest

from brindle.message_pack import pack, unpack
from objects import nested_dicts, nested_lists

LIMIT = 1024
DEPTH_ERROR = r"depth.*1024|1024.*depth"


def measured_depth(value: Any) -> int:
    """Container nesting depth, walked without recursion."""
    depth = 0
    while isinstance(value, (list, dict)):
        depth += 1
        children = list(value.values()) if isinstance(value, dict) else value
        if not children:
            break
        assert len(children) == 1
        value = children[0]
    return depth


@pytest.mark.parametrize(
    ("build", "header", "innermost"),
    [(nested_lists, b"\x91", b"\x90"), (nested_dicts, b"\x81\xa1k", b"\x80")],
    ids=["lists", "dicts"],
)
def test_deepest_accepted_nesting(build: Any, header: bytes, innermost: bytes) -> None:
    encoded = pack(build(LIMIT))
    assert encoded == header * (LIMIT - 1) + innermost
    assert measured_depth(unpack(encoded)) == LIMIT


@pytest.mark.parametrize("build", [nested_lists, nested_dicts], ids=["lists", "dicts"])
def test_one_level_too_deep_to_pack(build: Any) -> None:
    with pytest.raises(RuntimeError, match=DEPTH_ERROR):
        pack(build(LIMIT + 1))
    with pytest.raises(RuntimeError, match=DEPTH_ERROR):
        pack([1, {"k": build(LIMIT)}])


def test_self_containing_list() -> None:
    value: list[Any] = [1]
    value.append(value)
    with pytest.raises(RuntimeError, match=DEPTH_ERROR):
        pack(value)


def test_self_containing_dict() -> None:
    value: dict[str, Any] = {"a": 1}
    value["self"] = value
    with pytest.raises(RuntimeError, match=DEPTH_ERROR):
        pack(value)


def test_mutually_containing_list_and_dict() -> None:
    outer: list[Any] = []
    inner: dict[str, Any] = {"back": outer}
    outer.append(inner)
    with pytest.raises(RuntimeError, match=DEPTH_ERROR):
        pack(outer)


@pytest.mark.parametrize(
    "data",
    [
        b"\x91" * LIMIT + b"\x90",
        b"\x81\xa1k" * LIMIT + b"\x80",
        b"\x91\x81\xa1k" * (LIMIT // 2) + b"\x90",
        b"\xdc\x00\x01" * LIMIT + b"\x90",
    ],
    ids=["arrays", "maps", "mixed", "array16"],
)
def test_one_level_too_deep_to_unpack(data: bytes) -> None:
    with pytest.raises(RuntimeError, match=DEPTH_ERROR):
        unpack(data)


def test_deep_but_wide_input_is_fine() -> None:
    wide = [nested_lists(LIMIT - 1) for _ in range(3)]
    assert pack(unpack(pack(wide))) == pack(wide)
