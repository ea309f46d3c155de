"""Containers changed by Python code that runs while pack is converting them.

A list or tuple subclass's __iter__ runs in the middle of pack; here it empties,
grows or rewrites the container it sits in. pack must not crash, and whatever it
returns must be one complete MessagePack value whose declared counts match the
elements written: msgpack (as a black box) reads exactly one value and nothing
after it, and unpack decodes it. For lists the expected content is known exactly:
pack walks a list as Python's own list iterator does, re-reading the length at
every step.
"""

from __future__ import annotations

from collections.abc import Callable, Iterator
from typing import Any

import msgpack  # type: ignore[import-untyped]
import pytest

from brindle.message_pack import pack, unpack
from wire import DEPTH_MESSAGE, cast_message_prefix, read_one_wire_value


class Hook(list[Any]):
    """A list subclass that runs `action` when iterated, then yields `yielded`."""

    def __init__(self, action: Callable[[], None], yielded: list[Any] | None = None) -> None:
        super().__init__()
        self.action = action
        self.yielded = ["hooked"] if yielded is None else yielded

    def __iter__(self) -> Iterator[Any]:
        self.action()
        return iter(self.yielded)


class PlainListSub(list[Any]):
    """A list subclass without overrides: packed through the iteration protocol."""


def walked(value: Any) -> Any:
    """The decoded form of `value`, found by iterating as pack does; the hooks run
    exactly as they run inside pack."""
    if isinstance(value, (list, tuple)):
        return [walked(item) for item in value]
    if isinstance(value, dict):
        return {key: walked(item) for key, item in value.items()}
    return value


def decode_checked(data: bytes) -> Any:
    """unpack's result, after checking that the bytes hold one complete value with
    consistent counts (msgpack, black box) and that both decoders agree."""
    wire = read_one_wire_value(data)
    value = unpack(data)
    assert pack(value) == pack(wire)
    return value


# --- lists --------------------------------------------------------------------------

ListBuilder = Callable[[], Any]


def _list_with_hook(
    size: int, at: int, action: Callable[[list[Any]], None], kind: type = list
) -> Any:
    parent = kind(range(size))
    parent[at] = Hook(lambda: action(parent))
    return parent


def _clear(items: list[Any]) -> None:
    items.clear()


def _grow_by(count: int) -> Callable[[list[Any]], None]:
    def grow(items: list[Any]) -> None:
        items.extend(f"new{i}" for i in range(count))

    return grow


def _refill(items: list[Any]) -> None:
    items[:] = ["r"] * 40


def _truncate_to(length: int) -> Callable[[list[Any]], None]:
    def truncate(items: list[Any]) -> None:
        del items[length:]

    return truncate


LIST_CASES: dict[str, ListBuilder] = {
    "cleared-early": lambda: _list_with_hook(5, 1, _clear),
    "cleared-at-last-element": lambda: _list_with_hook(5, 4, _clear),
    "array16-cleared-to-fixarray": lambda: _list_with_hook(20, 2, _clear),
    "array32-cleared-to-fixarray": lambda: _list_with_hook(70000, 3, _clear),
    "array16-truncated-to-array16": lambda: _list_with_hook(300, 10, _truncate_to(200)),
    "subclass-parent-cleared": lambda: _list_with_hook(20, 2, _clear, PlainListSub),
    "fixarray-grows-to-array16": lambda: _list_with_hook(3, 1, _grow_by(20)),
    "array16-grows-to-array32": lambda: _list_with_hook(65530, 65529, _grow_by(10)),
    "fixarray-grows-to-array32": lambda: _list_with_hook(10, 0, _grow_by(65530)),
    "subclass-parent-grows": lambda: _list_with_hook(3, 1, _grow_by(20), PlainListSub),
    "cleared-and-refilled": lambda: _list_with_hook(5, 0, _refill),
    "nested-with-siblings-after": lambda: [
        "before",
        _list_with_hook(14, 2, _grow_by(5)),
        {"after": _list_with_hook(20, 1, _clear)},
        ("tail", 1),
    ],
    "inside-tuple": lambda: (_list_with_hook(18, 0, _clear), _list_with_hook(2, 0, _grow_by(15))),
    "inside-dict-value": lambda: {"a": _list_with_hook(16, 15, _grow_by(1)), "b": "x" * 300},
}


@pytest.mark.parametrize("build", LIST_CASES.values(), ids=LIST_CASES.keys())
def test_list_changed_while_packed(build: ListBuilder) -> None:
    expected = walked(build())
    assert decode_checked(pack(build())) == expected


def test_hook_clears_an_enclosing_list_two_levels_up() -> None:
    def build() -> list[Any]:
        outer: list[Any] = list(range(20))
        outer[1] = [0, [Hook(outer.clear)], 2]
        return outer

    expected = walked(build())
    assert expected == [0, [0, [["hooked"]], 2]]
    assert decode_checked(pack(build())) == expected


def test_list_that_appends_itself_is_refused() -> None:
    parent: list[Any] = [1, 2]
    parent.insert(1, Hook(lambda: parent.append(parent)))
    with pytest.raises(RuntimeError) as caught:
        pack(parent)
    assert str(caught.value) == DEPTH_MESSAGE


# --- dicts --------------------------------------------------------------------------


def _dict_with_hook(
    size: int, at: int, action: Callable[[dict[Any, Any]], None], *, bytes_key: bool
) -> dict[Any, Any]:
    """`size` entries "k0".. with a hook as the value of "k<at>". With `bytes_key`
    the first key is bytes, which makes pack convert the dict through its tree."""
    parent: dict[Any, Any] = {}
    for i in range(size):
        parent[b"k0" if bytes_key and i == 0 else f"k{i}"] = i
    parent[f"k{at}"] = Hook(lambda: action(parent))
    return parent


def _add_keys(parent: dict[Any, Any]) -> None:
    parent[b"k1"] = "bytes twin of k1"
    parent["k2"] = "replaced"
    for i in range(40):  # enough to make the dict resize
        parent[f"added{i}"] = i


def _clear_and_refill(parent: dict[Any, Any]) -> None:
    parent.clear()
    for i in range(30):
        parent[f"fresh{i}"] = i


def _drop_later(parent: dict[Any, Any]) -> None:
    for key in [k for k in parent if k not in ("k0", "k1", "k2", b"k0")]:
        del parent[key]


DICT_ACTIONS: dict[str, Callable[[dict[Any, Any]], None]] = {
    "cleared": lambda parent: parent.clear(),
    "keys-added": _add_keys,
    "cleared-and-refilled": _clear_and_refill,
    "later-keys-deleted": _drop_later,
}


@pytest.mark.parametrize("bytes_key", [False, True], ids=["str-keys", "bytes-key"])
@pytest.mark.parametrize("size", [4, 20], ids=["fixmap", "map16"])
@pytest.mark.parametrize("action_name", DICT_ACTIONS)
def test_dict_changed_while_packed(action_name: str, size: int, bytes_key: bool) -> None:
    action = DICT_ACTIONS[action_name]
    parent = _dict_with_hook(size, 2, action, bytes_key=bytes_key)
    seen: dict[str, list[Any]] = {}
    for key, value in parent.items():
        seen.setdefault(key.decode() if isinstance(key, bytes) else key, []).append(value)
    data = pack(parent)
    for key, value in parent.items():  # the state after the hook ran
        seen.setdefault(key.decode() if isinstance(key, bytes) else key, []).append(value)

    pairs = read_one_wire_value(data, pairs=True)
    decoded = decode_checked(data)
    assert list(decoded) == list(dict(pairs))
    # Every written entry is one the dict held at some point, with one of the
    # values that key had (the hook's entry may show what it yielded, or, when
    # the dict was converted again after the hook ran, the key's later value).
    for key, value in pairs:
        assert key in seen, key
        assert value == ["hooked"] or any(
            walked(v) == value for v in seen[key] if not isinstance(v, Hook)
        ), (key, value)
    assert [key for key, _ in pairs][:3] == ["k0", "k1", "k2"]


def test_dict_emptied_from_a_nested_value() -> None:
    parent: dict[str, Any] = {"a": 1, "b": None, "c": 3, "d": 4}
    parent["b"] = [1, {"x": [Hook(parent.clear)]}, 2]
    decoded = decode_checked(pack(parent))
    assert decoded == {"a": 1, "b": [1, {"x": [["hooked"]]}, 2]}


def test_bytes_key_added_beside_its_str_twin() -> None:
    # The added key names an entry already written: both reach the wire, and
    # decoding keeps the first position with the last value.
    parent: dict[Any, Any] = {"a": 1, "b": None}
    parent["b"] = Hook(lambda: parent.__setitem__(b"a", "twin"))
    data = pack(parent)
    pairs = read_one_wire_value(data, pairs=True)
    assert [key for key, _ in pairs].count("a") in (1, 2)
    assert decode_checked(data) == {"a": "twin", "b": ["hooked"]}


def test_int_key_added_while_packed_is_refused() -> None:
    parent: dict[Any, Any] = {"a": 1, "b": None}
    parent["b"] = Hook(lambda: parent.__setitem__(7, "int key"))
    with pytest.raises(RuntimeError) as caught:
        pack(parent)
    assert str(caught.value).startswith(cast_message_prefix(7))


def test_dict_value_replaced_while_packed_is_written_as_replaced() -> None:
    parent: dict[str, Any] = {"a": None, "b": "old"}
    parent["a"] = Hook(lambda: parent.__setitem__("b", ["new", 1]))
    assert decode_checked(pack(parent)) == {"a": ["hooked"], "b": ["new", 1]}


# --- iterators that yield containers they change afterwards -------------------------


class YieldsThenMutates(list[Any]):
    """Yields a list, and empties it once the next item is requested."""

    def __iter__(self) -> Iterator[Any]:
        inner = list(range(30))
        yield inner
        inner.clear()
        yield inner


def test_container_changed_after_it_was_yielded() -> None:
    data = pack(YieldsThenMutates())
    assert decode_checked(data) == [list(range(30)), []]
    assert msgpack.unpackb(data) == [list(range(30)), []]
