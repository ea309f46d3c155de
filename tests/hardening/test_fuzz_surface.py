"""Fuzzing pack and unpack at the Python surface.

unpack gets random and mutated bytes: it returns a value that msgpack (a black
box) reads alike and that survives a round trip, or raises RuntimeError with a
documented text, UnicodeDecodeError or MemoryError. pack gets generated objects,
subclasses and iterating containers included: its output is compared byte for
byte with msgpack's encoding of the value a small Python model predicts, and its
errors with the error the model predicts.
"""

from __future__ import annotations

import enum
from collections.abc import Iterator
from typing import Any

import msgpack  # type: ignore[import-untyped]
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from brindle.message_pack import pack, unpack
from hardening_support import (
    CAST_PREFIX,
    DEPTH_LIMIT,
    DEPTH_MESSAGE,
    UNPACK_RUNTIME_ERROR,
    cast_message_prefix,
)

INT_MIN = -(2**63)
UINT_MAX = 2**64 - 1

FUZZ = settings(max_examples=400, deadline=None, suppress_health_check=[HealthCheck.too_slow])


# --- unpack -----------------------------------------------------------------------


def _first_value_by_msgpack(data: bytes, *, raw: bool) -> Any:
    """The first value in `data` as msgpack reads it (any key type, maps as pair
    lists). Raises what msgpack raises."""
    reader = msgpack.Unpacker(raw=raw, strict_map_key=False, object_pairs_hook=list)
    reader.feed(data)
    return reader.unpack()


def check_unpack(data: bytes) -> None:
    """unpack's result or error on `data`, checked against msgpack.

    A decoded value must be what msgpack reads first in the same bytes. An error
    must be documented and, where msgpack can tell, justified: input that runs out
    early or nests too deep fails in msgpack too, and text that is not UTF-8 makes
    msgpack's text decoding fail while its raw decoding succeeds."""
    try:
        result = unpack(data)
    except RuntimeError as error:
        message = str(error)
        assert UNPACK_RUNTIME_ERROR.fullmatch(message), message
        if message.startswith("Buffer overflow"):
            try:
                _first_value_by_msgpack(data, raw=True)
            except (msgpack.OutOfData, ValueError):
                pass  # ValueError: msgpack refuses a declared length beyond its own limits
            else:
                raise AssertionError("msgpack reads a complete value: " + data.hex()) from error
        elif message == DEPTH_MESSAGE:
            try:
                _first_value_by_msgpack(data, raw=True)
            except msgpack.StackError:
                pass
            else:
                raise AssertionError("msgpack reads it within the depth limit: " + data.hex()) from error
        return
    except UnicodeDecodeError:
        _first_value_by_msgpack(data, raw=True)
        try:
            _first_value_by_msgpack(data, raw=False)
        except UnicodeDecodeError:
            return
        raise AssertionError("msgpack decodes every text of " + data.hex()) from None
    except MemoryError:
        return

    encoded = pack(result)
    assert pack(unpack(encoded)) == encoded
    # A text value that a later repeated key replaces is dropped before it is
    # ever decoded, so its invalid UTF-8 is not an error here, while msgpack
    # decodes every text as it reads it. Surrogate escapes let msgpack read such
    # input too; a bad text that survives into its result makes pack() fail.
    reader = msgpack.Unpacker(raw=False, strict_map_key=True, unicode_errors="surrogateescape")
    reader.feed(data)
    assert pack(reader.unpack()) == encoded, data.hex()


def _seed(value: Any) -> bytes:
    return pack(value)


# Valid encodings to mutate: every header width, multi-byte UTF-8, all integer
# forms, and maps with more than 64 keys (unpack caches keys after the 64th).
SEEDS: list[bytes] = [
    _seed([None, True, False, 0, 127, 128, 255, 256, 65535, 65536, 2**32, UINT_MAX, -1, -32, -33,
           -129, -32769, -(2**31) - 1, INT_MIN, 1.5, float("nan"), -0.0]),
    _seed({"text": "é" * 20, "t8": "ü" * 40, "t16": "x" * 300, "bin": b"\x00" * 20,
           "bin16": b"\xff" * 300, "nested": [[[]], {}, {"k": [1, {"j": None}]}]}),
    _seed([{"id": i, "name": f"item{i}", "tags": ["a", "b"][: i % 3]} for i in range(40)]),
    _seed({f"key{i:03d}": i * 3 for i in range(80)}),
    _seed(list(range(20)) + [{"m": {f"{c}": c for c in "abcdefghijklmnopq"}}]),
    _seed(["\u20ac\U0001f600" * 5, "a" * 31, "b" * 32, {"": ""}]),
]

INTERESTING_BYTES = st.sampled_from(
    [0x00, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC1, 0xC2, 0xC4, 0xC5, 0xC6, 0xC7,
     0xCA, 0xCB, 0xCC, 0xCF, 0xD0, 0xD3, 0xD4, 0xD8, 0xD9, 0xDA, 0xDB, 0xDC, 0xDD, 0xDE, 0xDF,
     0xE0, 0xFF]
)
ANY_BYTE = st.integers(min_value=0, max_value=255) | INTERESTING_BYTES


@st.composite
def mutated_encodings(draw: st.DrawFn) -> bytes:
    """A valid encoding after one to four bit flips, byte replacements,
    truncations, insertions, deletions, duplications or splices with another."""
    data = bytearray(draw(st.sampled_from(SEEDS)))
    for _ in range(draw(st.integers(min_value=1, max_value=4))):
        operation = draw(
            st.sampled_from(["flip", "replace", "truncate", "insert", "delete", "duplicate", "splice"])
        )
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


@FUZZ
@given(st.lists(ANY_BYTE, max_size=96).map(bytes))
def test_unpack_random_bytes(data: bytes) -> None:
    check_unpack(data)


@FUZZ
@given(mutated_encodings())
def test_unpack_mutated_encodings(data: bytes) -> None:
    check_unpack(data)


@pytest.mark.parametrize("seed", SEEDS, ids=range(len(SEEDS)))
def test_every_strict_prefix_of_an_encoding_fails_cleanly(seed: bytes) -> None:
    for cut in range(len(seed)):
        try:
            unpack(seed[:cut])
        except RuntimeError as error:
            assert str(error).startswith("Buffer overflow reading "), (cut, str(error))
        else:
            raise AssertionError(f"a {cut}-byte prefix of {seed.hex()} decoded")


# --- pack: the objects ------------------------------------------------------------


class IntSub(int):
    """Conversions that disagree with the stored value: pack must read the value."""

    def __int__(self) -> int:
        return 0

    def __index__(self) -> int:
        return 0

    def __float__(self) -> float:
        return 0.0


class Colour(enum.IntEnum):
    ZERO = 0
    NEGATIVE = -5
    HIGH = 2**63
    TOP = UINT_MAX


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
    """Storage order decides; the overridden views would give nothing."""

    def items(self) -> Any:
        return iter(())

    def keys(self) -> Any:
        return iter(())

    def values(self) -> Any:
        return iter(())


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

    def __new__(cls, stored: list[Any], yielded: list[Any]) -> TupleSubstitutes:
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


class TupleFailsAtStart(tuple[Any, ...]):
    error: BaseException

    def __new__(cls, stored: list[Any], error: BaseException) -> TupleFailsAtStart:
        self = super().__new__(cls, stored)
        self.error = error
        return self

    def __iter__(self) -> Iterator[Any]:
        raise self.error

    def __repr__(self) -> str:
        return f"TupleFailsAtStart({tuple.__repr__(self)}, {self.error!r})"


class NotAnIterator(list[Any]):
    def __iter__(self) -> Any:
        return 5


# --- pack: the model --------------------------------------------------------------


class Refusal(Exception):
    """The error pack is predicted to raise."""

    def __init__(self, kind: type[BaseException], message: str, instance: BaseException | None = None):
        super().__init__(kind, message)
        self.kind = kind
        self.message = message
        self.instance = instance

    @classmethod
    def of(cls, error: BaseException) -> Refusal:
        return cls(type(error), str(error), error)


def _text_of(obj: str) -> str:
    text = str.__str__(obj)
    try:
        str.encode(text, "utf-8")
    except UnicodeEncodeError:
        raise Refusal(RuntimeError, cast_message_prefix(obj)) from None
    return text


def _expected_key(key: Any) -> str:
    if isinstance(key, str):
        return _text_of(key)
    if isinstance(key, (bytes, bytearray)):
        # Invalid UTF-8 stays visible as surrogate escapes; msgpack writes them back.
        return bytes(memoryview(key)).decode("utf-8", "surrogateescape")
    raise Refusal(RuntimeError, cast_message_prefix(key))


def expected_value(obj: Any, depth: int = 0) -> Any:
    """What `obj` decodes to after pack, or the Refusal pack raises for it: values
    by their stored content, containers through iteration (dicts in storage
    order), equal keys merged at the first position with the last value."""
    if obj is None or type(obj) is bool:
        return obj
    if isinstance(obj, int):
        number = int.__int__(obj)
        if not INT_MIN <= number <= UINT_MAX:
            raise Refusal(RuntimeError, cast_message_prefix(obj))
        return number
    if isinstance(obj, float):
        return float.__float__(obj)
    if isinstance(obj, str):
        return _text_of(obj)
    if isinstance(obj, bytes):
        return bytes.__bytes__(obj)
    if isinstance(obj, (list, tuple)):
        if depth >= DEPTH_LIMIT:
            raise Refusal(RuntimeError, DEPTH_MESSAGE)
        items = []
        try:
            iterator = iter(obj)
        except BaseException as error:
            raise Refusal.of(error) from None
        while True:
            try:
                item = next(iterator)
            except StopIteration:
                break
            except BaseException as error:
                raise Refusal.of(error) from None
            items.append(expected_value(item, depth + 1))
        return items
    if isinstance(obj, dict):
        if depth >= DEPTH_LIMIT:
            raise Refusal(RuntimeError, DEPTH_MESSAGE)
        result: dict[str, Any] = {}
        for key, value in list(dict.items(obj)):
            name = _expected_key(key)
            result[name] = expected_value(value, depth + 1)
        return result
    raise Refusal(TypeError, f"Unsupported type: {type(obj)}")


def _has_escaped_text(value: Any) -> bool:
    """Whether a map key holds bytes that are not UTF-8 (kept as surrogates)."""
    if isinstance(value, list):
        return any(_has_escaped_text(item) for item in value)
    if isinstance(value, dict):
        return any(
            any(0xDC80 <= ord(c) <= 0xDCFF for c in key) or _has_escaped_text(item)
            for key, item in value.items()
        )
    return False


# --- pack: the strategies ---------------------------------------------------------

ERRORS = st.builds(
    lambda kind, text: kind(text),
    st.sampled_from([ValueError, LookupError, IterationAbort, KeyboardInterrupt]),
    st.text(max_size=4),
)

VALID_SCALARS = st.one_of(
    st.none(),
    st.booleans(),
    st.integers(min_value=INT_MIN, max_value=UINT_MAX),
    st.floats(),
    st.text(max_size=40),
    st.binary(max_size=40),
    st.builds(IntSub, st.integers(min_value=INT_MIN, max_value=UINT_MAX)),
    st.sampled_from(list(Colour)),
    st.builds(FloatSub, st.floats()),
    st.builds(StrSub, st.text(max_size=10)),
    st.builds(BytesSub, st.binary(max_size=10)),
)

REFUSED_SCALARS = st.one_of(
    st.sampled_from([INT_MIN - 1, UINT_MAX + 1, 2**100, -(2**100)]),
    st.builds(IntSub, st.sampled_from([UINT_MAX + 1, INT_MIN - 1])),
    st.sampled_from(["\ud800", "a\udfffb", StrSub("\udc80")]),
    st.sampled_from([bytearray(b"x"), memoryview(b"m"), {1}, frozenset(), 1j, object(), int, range(2)]),
)

SCALARS = st.one_of(VALID_SCALARS, VALID_SCALARS, VALID_SCALARS, REFUSED_SCALARS)

KEYS = st.one_of(
    st.sampled_from(["a", "b", "é", ""]),
    st.text(max_size=12),
    st.sampled_from([b"a", b"b", "é".encode(), b"\xff", b"a\x80"]),
    st.builds(StrSub, st.sampled_from(["a", "b"])),
    st.builds(BytesSub, st.sampled_from([b"a", b"c"])),
    st.builds(KeyBytearray, st.sampled_from([b"a", b"d"])),
    st.builds(DistinctStr, st.sampled_from(["a", "b"])),
    st.sampled_from([1, 2.5, None, True, ("t",), "\ud800"]),
)


def _containers(children: st.SearchStrategy[Any]) -> st.SearchStrategy[Any]:
    small = st.lists(children, max_size=5)
    return st.one_of(
        small,
        small.map(tuple),
        small.map(ListSub),
        small.map(TupleSub),
        st.dictionaries(st.text(max_size=6), children, max_size=5),
        st.dictionaries(KEYS, children, max_size=5),
        st.dictionaries(KEYS, children, max_size=4).map(DictSub),
        st.builds(Substitutes, small, small),
        st.builds(TupleSubstitutes, small, small),
        st.builds(FailsMidway, small, ERRORS),
        st.builds(TupleFailsAtStart, small, ERRORS),
        small.map(NotAnIterator),
    )


OBJECTS = st.recursive(SCALARS, _containers, max_leaves=25)


@FUZZ
@given(OBJECTS)
def test_pack_matches_the_model(obj: Any) -> None:
    try:
        expected = expected_value(obj)
    except Refusal as refusal:
        try:
            pack(obj)
        except BaseException as error:  # noqa: BLE001 - the error is what is checked
            assert type(error) is refusal.kind, (error, refusal)
            if refusal.instance is not None and not isinstance(error, TypeError):
                assert error is refusal.instance
            elif refusal.kind is RuntimeError and refusal.message.startswith(CAST_PREFIX):
                assert str(error).startswith(refusal.message), (str(error), refusal.message)
            else:
                assert str(error) == refusal.message
        else:
            raise AssertionError(f"pack returned instead of raising {refusal.kind.__name__}")
        return

    encoded = pack(obj)
    assert encoded == msgpack.packb(expected, use_bin_type=True, unicode_errors="surrogateescape")
    if _has_escaped_text(expected):
        try:
            unpack(encoded)
        except UnicodeDecodeError:
            return
        raise AssertionError("a key that is not UTF-8 decoded")
    assert pack(unpack(encoded)) == encoded


@settings(max_examples=200, deadline=None)
@given(OBJECTS)
def test_pack_is_repeatable(obj: Any) -> None:
    # The generated iterators are deterministic: a second call sees the same
    # object and must give the same bytes or the same kind of error.
    def attempt() -> Any:
        try:
            return pack(obj)
        except BaseException as error:  # noqa: BLE001
            return type(error)

    assert attempt() == attempt()
