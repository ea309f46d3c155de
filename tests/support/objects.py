"""Python objects for pack: Hypothesis strategies and the hostile types they draw from.

`packable` gives plain values that survive a round trip and compare with ==.
`hostile_objects` adds what pack must refuse or see through: subclasses whose
conversions lie about their value, containers whose iteration substitutes,
fails or returns nonsense, keys that merge or collide, and values out of range.
The unit, differential and fuzz-surface tests all draw from here.
"""

from __future__ import annotations

import enum
from collections.abc import Iterator
from typing import Any, Self

from hypothesis import strategies as st

INT_MIN = -(2**63)
UINT_MAX = 2**64 - 1

# --- plain values ---------------------------------------------------------------------

scalars: st.SearchStrategy[Any] = st.one_of(
    st.none(),
    st.booleans(),
    st.integers(min_value=INT_MIN, max_value=UINT_MAX),
    st.floats(allow_nan=False),
    st.text(),
    st.binary(),
)


def nested_lists(depth: int) -> list[Any]:
    """Lists `depth` deep: the innermost is empty."""
    value: list[Any] = []
    for _ in range(depth - 1):
        value = [value]
    return value


def nested_dicts(depth: int) -> dict[str, Any]:
    """Dicts `depth` deep, each holding the next at the key "k"."""
    value: dict[str, Any] = {}
    for _ in range(depth - 1):
        value = {"k": value}
    return value


def _plain_containers(children: st.SearchStrategy[Any]) -> st.SearchStrategy[Any]:
    return st.one_of(
        st.lists(children, max_size=6),
        st.lists(children, max_size=6).map(tuple),
        st.dictionaries(st.text(max_size=8), children, max_size=6),
    )


# Nested None/bool/int/float/str/bytes/list/tuple/dict values with str keys,
# NaN excluded so that results compare with ==.
packable: st.SearchStrategy[Any] = st.recursive(scalars, _plain_containers, max_leaves=30)


def normalise(value: Any) -> Any:
    """The value as the decoder returns it: tuples become lists, at every level."""
    if isinstance(value, (list, tuple)):
        return [normalise(item) for item in value]
    if isinstance(value, dict):
        return {key: normalise(item) for key, item in value.items()}
    return value


# --- subclasses whose conversions disagree with their stored value --------------------


class IntSub(int):
    """pack must read the stored value, not these conversions."""

    def __int__(self) -> int:
        return 0

    def __index__(self) -> int:
        return 0

    def __float__(self) -> float:
        return 0.0


class Colour(enum.IntEnum):
    ZERO = 0
    RED = 1
    BIG = 300
    NEGATIVE = -5
    HIGH = 2**63
    TOP = UINT_MAX


class Flag(int, enum.Enum):
    ON = -5


class FloatSub(float):
    def __float__(self) -> float:
        return 0.0


class StrSub(str):
    def __str__(self) -> str:
        return "wrong"

    def encode(self, *args: Any, **kwargs: Any) -> bytes:
        return b"wrong"


class BytesSub(bytes):
    def __bytes__(self) -> bytes:
        return b"wrong"


class ListSub(list[Any]):
    pass


class TupleSub(tuple[Any, ...]):
    pass


class DictSub(dict[Any, Any]):
    """Dicts are walked in storage order: the views must never be consulted."""

    def items(self) -> Any:
        raise AssertionError("DictSub.items() consulted")

    def keys(self) -> Any:
        raise AssertionError("DictSub.keys() consulted")

    def values(self) -> Any:
        raise AssertionError("DictSub.values() consulted")


# --- dict keys ------------------------------------------------------------------------


class KeyBytearray(bytearray):
    """A hashable bytearray, so that it can be a dict key."""

    def __hash__(self) -> int:  # type: ignore[override]
        return hash(bytes(self))


class DistinctStr(str):
    """A str key equal only to itself, so that a dict holds it beside its twin."""

    def __hash__(self) -> int:
        return 1

    def __eq__(self, other: object) -> bool:
        return self is other


# --- containers whose iteration decides, fails or misbehaves ---------------------------


class IterationAbort(BaseException):
    """Not an Exception: must still reach the caller unchanged."""


class Substitutes(list[Any]):
    """Iterates over `yielded`, whatever the list stores."""

    def __init__(self, stored: list[Any], yielded: list[Any]) -> None:
        super().__init__(stored)
        self.yielded = yielded

    def __iter__(self) -> Iterator[Any]:
        return iter(self.yielded)

    def __repr__(self) -> str:
        return f"Substitutes(stored={list.__repr__(self)}, yielded={self.yielded!r})"


class TupleSubstitutes(tuple[Any, ...]):
    yielded: list[Any]

    def __new__(cls, stored: list[Any], yielded: list[Any]) -> Self:
        self = super().__new__(cls, stored)
        self.yielded = yielded
        return self

    def __iter__(self) -> Iterator[Any]:
        yield from self.yielded

    def __repr__(self) -> str:
        return f"TupleSubstitutes(stored={tuple.__repr__(self)}, yielded={self.yielded!r})"


class _FailingIterator:
    def __init__(self, yielded: list[Any], error: BaseException) -> None:
        self.remaining = iter(yielded)
        self.error = error

    def __iter__(self) -> _FailingIterator:
        return self

    def __next__(self) -> Any:
        for item in self.remaining:
            return item
        raise self.error


class FailsMidway(list[Any]):
    """Yields `yielded`, then raises `error`."""

    def __init__(self, yielded: list[Any], error: BaseException) -> None:
        super().__init__(yielded)
        self.yielded = yielded
        self.error = error

    def __iter__(self) -> Iterator[Any]:
        return _FailingIterator(self.yielded, self.error)

    def __repr__(self) -> str:
        return f"FailsMidway({self.yielded!r}, {self.error!r})"


class _TupleWithError(tuple[Any, ...]):
    """A tuple of `stored` that carries the `error` its iteration raises."""

    error: BaseException

    def __new__(cls, stored: list[Any], error: BaseException) -> Self:
        self = super().__new__(cls, stored)
        self.error = error
        return self


class TupleFailsMidway(_TupleWithError):
    """Yields its items, then raises `error`."""

    def __iter__(self) -> Iterator[Any]:
        return _FailingIterator(list(tuple.__iter__(self)), self.error)

    def __repr__(self) -> str:
        return f"TupleFailsMidway({tuple.__repr__(self)}, {self.error!r})"


class FailsAtStart(list[Any]):
    """Raises `error` from __iter__ itself."""

    def __init__(self, stored: list[Any], error: BaseException) -> None:
        super().__init__(stored)
        self.error = error

    def __iter__(self) -> Iterator[Any]:
        raise self.error

    def __repr__(self) -> str:
        return f"FailsAtStart({list.__repr__(self)}, {self.error!r})"


class TupleFailsAtStart(_TupleWithError):
    """Raises `error` from __iter__ itself."""

    def __iter__(self) -> Iterator[Any]:
        raise self.error

    def __repr__(self) -> str:
        return f"TupleFailsAtStart({tuple.__repr__(self)}, {self.error!r})"


class NotAnIterator(list[Any]):
    def __iter__(self) -> Any:
        return 5


class OneShot(list[Any]):
    """Yields its elements on the first iteration only, and counts iterations: a
    second conversion of the same value would find it empty."""

    def __init__(self, items: list[Any]) -> None:
        super().__init__(items)
        self.iterations = 0

    def __iter__(self) -> Iterator[Any]:
        self.iterations += 1
        return iter(list.copy(self) if self.iterations == 1 else [])


def refill(obj: Any) -> None:
    """Makes every OneShot reachable from `obj` yield its elements again."""
    pending, seen = [obj], set()
    while pending:
        item = pending.pop()
        if id(item) in seen:
            continue
        seen.add(id(item))
        if isinstance(item, OneShot):
            item.iterations = 0
        if isinstance(item, list):
            pending.extend(list.__iter__(item))
        elif isinstance(item, tuple):
            pending.extend(tuple.__iter__(item))
        elif isinstance(item, dict):
            pending.extend(dict.values(item))
        pending.extend(getattr(item, "yielded", ()))


# --- hostile strategies ---------------------------------------------------------------

errors: st.SearchStrategy[BaseException] = st.builds(
    lambda kind, text: kind(text),
    st.sampled_from([ValueError, LookupError, IterationAbort, KeyboardInterrupt]),
    st.text(max_size=4),
)

valid_scalars: st.SearchStrategy[Any] = st.one_of(
    st.none(),
    st.booleans(),
    st.integers(min_value=INT_MIN, max_value=UINT_MAX),
    st.floats(),  # NaN included
    st.text(max_size=40),
    st.binary(max_size=40),
    st.builds(IntSub, st.integers(min_value=INT_MIN, max_value=UINT_MAX)),
    st.sampled_from(list(Colour)),
    st.sampled_from(list(Flag)),
    st.builds(FloatSub, st.floats()),
    st.builds(StrSub, st.text(max_size=10)),
    st.builds(BytesSub, st.binary(max_size=10)),
)

refused_scalars: st.SearchStrategy[Any] = st.one_of(
    st.integers(min_value=UINT_MAX + 1, max_value=2**70),
    st.integers(min_value=-(2**70), max_value=INT_MIN - 1),
    st.sampled_from([2**100, -(2**100)]),
    st.builds(IntSub, st.sampled_from([UINT_MAX + 1, INT_MIN - 1])),
    st.text(
        alphabet=st.characters(codec=None, min_codepoint=0xD800, max_codepoint=0xDFFF),
        min_size=1,
        max_size=3,
    ),
    st.sampled_from(["a\udfffb", StrSub("\udc80")]),
    st.sampled_from(
        [bytearray(b"x"), memoryview(b"m"), {1}, frozenset(), 1j, object(), int, range(2)]
    ),
)

keys: st.SearchStrategy[Any] = st.one_of(
    st.sampled_from(["a", "b", "é", ""]),
    st.text(max_size=40),
    st.sampled_from([b"a", b"b", "é".encode(), b"\xff", b"a\x80"]),
    st.builds(StrSub, st.sampled_from(["a", "b"])),
    st.builds(BytesSub, st.sampled_from([b"a", b"c"])),
    st.builds(KeyBytearray, st.sampled_from([b"a", b"d"])),
    st.builds(DistinctStr, st.sampled_from(["a", "b"])),
    st.sampled_from([1, 2.5, None, True, ("t",), "\ud800"]),
)


def _hostile_containers(
    children: st.SearchStrategy[Any], *, one_shot: bool
) -> st.SearchStrategy[Any]:
    small = st.lists(children, max_size=5)
    return st.one_of(
        small,
        small.map(tuple),
        small.map(ListSub),
        small.map(TupleSub),
        st.dictionaries(st.text(max_size=6), children, max_size=5),
        st.dictionaries(keys, children, max_size=5),
        st.dictionaries(keys, children, max_size=4).map(DictSub),
        st.builds(Substitutes, small, small),
        st.builds(TupleSubstitutes, small, small),
        st.builds(FailsMidway, small, errors),
        st.builds(TupleFailsMidway, small, errors),
        st.builds(FailsAtStart, small, errors),
        st.builds(TupleFailsAtStart, small, errors),
        small.map(NotAnIterator),
        *([small.map(OneShot)] if one_shot else []),
    )


def hostile_objects(max_leaves: int = 25, *, one_shot: bool = False) -> st.SearchStrategy[Any]:
    """Nested objects of every kind above; a quarter of the scalars are refused.
    With `one_shot`, OneShot lists too: call `refill` before converting again."""
    scalar = st.one_of(valid_scalars, valid_scalars, valid_scalars, refused_scalars)
    return st.recursive(
        scalar,
        lambda children: _hostile_containers(children, one_shot=one_shot),
        max_leaves=max_leaves,
    )
