"""Failures say where they happened in a note (PEP 678) under the traceback,
while the exception keeps its type, message, cause and context: for unpack the
offset in the input, for pack the path to the value and what the value was."""

from __future__ import annotations

import json
import threading
from collections.abc import Callable, Iterator
from pathlib import Path
from typing import Any

import pytest

from brindle.message_pack import pack, pack_file, unpack, unpack_file
from objects import nested_dicts, nested_lists
from wire import DEPTH_MESSAGE, cast_message, h

WRONG_KEY = "std::get: wrong index for variant"

# (input, exception type, message, note)
UNPACK_FAILURES = [
    ("", RuntimeError, "Buffer overflow reading byte", "the input is empty"),
    (
        "92 01",
        RuntimeError,
        "Buffer overflow reading byte",
        "the input ends at offset 2, where one more byte was due",
    ),
    (
        "92 01 cd 01",
        RuntimeError,
        "Buffer overflow reading uint16",
        "the input ends at offset 4, inside the 2-byte field that starts at offset 3",
    ),
    (
        "92 01 a5 6162",
        RuntimeError,
        "Buffer overflow reading string",
        "the input ends at offset 5, after 2 of the 5 bytes of text that start at offset 3",
    ),
    (
        "c5 0003 01",
        RuntimeError,
        "Buffer overflow reading bytes",
        "the input ends at offset 4, after 1 of the 3 bytes of binary data that start at offset 3",
    ),
    (
        "d6 01 00",
        RuntimeError,
        "Unknown tag: 0xD6",
        "byte 0xd6 at offset 0 starts an ext value, which this format does not use",
    ),
    (
        "91 ca 00000000",
        RuntimeError,
        "Unknown tag: 0xCA",
        "byte 0xca at offset 1 starts a float 32, which this format does not use",
    ),
    (
        "82 a161 01 a162 c1",
        RuntimeError,
        "Unknown tag: 0xC1",
        "byte 0xc1 at offset 6 is never used in MessagePack",
    ),
    ("82 a161 01 02 03", RuntimeError, WRONG_KEY, "the map key at offset 4 is an int, not a str"),
    ("81 c0 01", RuntimeError, WRONG_KEY, "the map key at offset 1 is nil, not a str"),
    ("81 91 01 02", RuntimeError, WRONG_KEY, "the map key at offset 1 is an array, not a str"),
    ("81 81 a161 01 02", RuntimeError, WRONG_KEY, "the map key at offset 1 is a map, not a str"),
    # An error inside a key that is not text is the one reported.
    (
        "81 91 c1 02",
        RuntimeError,
        "Unknown tag: 0xC1",
        "byte 0xc1 at offset 2 is never used in MessagePack",
    ),
    (
        "91" * 1024 + "90",
        RuntimeError,
        DEPTH_MESSAGE,
        "the array at offset 1024 nests deeper than 1024 containers",
    ),
    (
        "81 a0" * 1024 + "80",
        RuntimeError,
        DEPTH_MESSAGE,
        "the map at offset 2048 nests deeper than 1024 containers",
    ),
    (
        "92 a3 616263 a2 c328",
        UnicodeDecodeError,
        "'utf-8' codec can't decode byte 0xc3 in position 0: invalid continuation byte",
        "byte 0xc3 at offset 6, in the str whose text starts at offset 6, is not valid UTF-8",
    ),
    (
        "82 a161 01 a3 61ff61 02",
        UnicodeDecodeError,
        "'utf-8' codec can't decode byte 0xff in position 1: invalid start byte",
        "byte 0xff at offset 6, in the map key whose text starts at offset 5, is not valid UTF-8",
    ),
    # The first bad text in the order of conversion: the value that a repeated
    # key keeps, which stands after another bad text on the wire.
    (
        "83 a161 a1fe a162 a1fd a161 a1ff",
        UnicodeDecodeError,
        "'utf-8' codec can't decode byte 0xff in position 0: invalid start byte",
        "byte 0xff at offset 12, in the str whose text starts at offset 12, is not valid UTF-8",
    ),
]


@pytest.mark.parametrize(
    ("data", "kind", "message", "note"),
    UNPACK_FAILURES,
    ids=[f"{row[1].__name__}-{row[0][:20]}" for row in UNPACK_FAILURES],
)
def test_unpack_failures_say_where(
    data: str, kind: type[Exception], message: str, note: str
) -> None:
    with pytest.raises(kind) as caught:
        unpack(h(data))
    assert type(caught.value) is kind
    assert str(caught.value) == message
    assert caught.value.__notes__ == [note]
    assert caught.value.__cause__ is None


# Every form of map key that is not a str, at the edges of each tag range, and
# what the note calls it.
NON_TEXT_KEYS = [
    *((key, "an int") for key in ("00", "7f", "e0", "ff", "cc ff", "cf" + "ff" * 8)),
    *((key, "an int") for key in ("d0 80", "d3 8000000000000000", "d3 0000000000000001")),
    ("c0", "nil"),
    ("c2", "a bool"),
    ("c3", "a bool"),
    ("cb 3ff0000000000000", "a float"),
    *((key, "bin") for key in ("c4 01 61", "c5 0001 61", "c6 00000001 61")),
    *((key, "an array") for key in ("90", "9f" + "c0" * 15, "dc 0000", "dd 00000000")),
    *((key, "a map") for key in ("80", "de 0000", "df 00000000")),
]


@pytest.mark.parametrize(("key", "kind"), NON_TEXT_KEYS, ids=[row[0][:5] for row in NON_TEXT_KEYS])
def test_unpack_names_the_kind_of_a_non_text_key(key: str, kind: str) -> None:
    with pytest.raises(RuntimeError) as caught:
        unpack(h(f"81 {key} 01"))
    assert str(caught.value) == WRONG_KEY
    assert caught.value.__notes__ == [f"the map key at offset 1 is {kind}, not a str"]


def test_unpack_file_failures_say_where(tmp_path: pytest.TempPathFactory) -> None:
    target = tmp_path / "cut.msgpack"  # type: ignore[operator]
    target.write_bytes(h("92 01 d6"))
    with pytest.raises(RuntimeError) as caught:
        unpack_file(str(target))
    assert str(caught.value) == "Unknown tag: 0xD6"
    assert caught.value.__notes__ == [
        "byte 0xd6 at offset 2 starts an ext value, which this format does not use"
    ]


def test_a_failure_keeps_the_context_it_was_raised_in() -> None:
    try:
        raise KeyError("handled")
    except KeyError as handled:
        with pytest.raises(RuntimeError) as caught:
            unpack(b"\xc1")
        assert caught.value.__context__ is handled
        assert caught.value.__cause__ is None
        assert not caught.value.__suppress_context__


def test_success_adds_nothing() -> None:
    assert unpack(h("81 a161 01")) == {"a": 1}


# --- pack -----------------------------------------------------------------------------


class YieldsThenFails(list[Any]):
    """A list subclass whose iteration fails after its first element."""

    def __iter__(self) -> Iterator[Any]:
        yield 1
        raise KeyError("gone")


class PacksItsElements(list[Any]):
    """A list subclass whose iteration packs its elements: a call of pack inside
    another."""

    def __iter__(self) -> Iterator[Any]:
        return iter([pack(element) for element in list.__iter__(self)])


def bounded_path(segment: str, count: int, bound: int = 240) -> str:
    """`count` equal segments as a note shows them: whole, or with the middle left
    out once they are longer than `bound` characters."""
    if len(segment) * count <= bound:
        return "$" + segment * count
    kept = bound // 2 // len(segment)
    return "$" + segment * kept + "..." + segment * kept


def in_lists(leaf: object, depth: int) -> list[Any]:
    """`leaf` as the only element of lists `depth` deep: at $[0][0]...[0]."""
    value: Any = leaf
    for _ in range(depth):
        value = [value]
    return value  # type: ignore[no-any-return]


WIDE = "\u00e9\u20ac\U0001f600"
QUOTED = 'he said "hi"\n'
SURROGATES = "\udfff" * 30

# (id, value, exception type, message, note)
PACK_FAILURES: list[tuple[str, Any, type[Exception], str, str]] = [
    ("outermost", 2**64, RuntimeError, cast_message(0), "$: int 18446744073709551616"),
    (
        "nested",
        {"rows": [0, 1, 2, {"id": 2**64}]},
        RuntimeError,
        cast_message(0),
        '$["rows"][3]["id"]: int 18446744073709551616',
    ),
    (
        "below-int64",
        [-(2**63) - 1],
        RuntimeError,
        cast_message(0),
        "$[0]: int -9223372036854775809",
    ),
    ("wide-int", (0, 2**300), RuntimeError, cast_message(0), "$[1]: int of 301 bits"),
    # Up to 256 bits an int is shown by its digits; beyond, by its size.
    ("int-of-256-bits", [2**256 - 1], RuntimeError, cast_message(0), f"$[0]: int {2**256 - 1}"),
    ("int-of-257-bits", [2**256], RuntimeError, cast_message(0), "$[0]: int of 257 bits"),
    (
        "lone-surrogate",
        [1, (2, "a\ud800")],
        RuntimeError,
        cast_message(""),
        "$[1][1]: str 'a\\ud800'",
    ),
    (
        "long-bad-str",
        {"x": [SURROGATES]},
        RuntimeError,
        cast_message(""),
        f'$["x"][0]: str {SURROGATES[:24]!r}... (30 characters)',
    ),
    # Up to 24 characters a str is shown whole; beyond, cut, with its length.
    (
        "bad-str-of-24",
        ["\udfff" * 24],
        RuntimeError,
        cast_message(""),
        "$[0]: str " + repr("\udfff" * 24),
    ),
    (
        "bad-str-of-25",
        ["\udfff" * 25],
        RuntimeError,
        cast_message(""),
        "$[0]: str " + repr("\udfff" * 24) + "... (25 characters)",
    ),
    (
        "lone-surrogate-key",
        {"a": {"\ud800": 1}},
        RuntimeError,
        cast_message(""),
        "$[\"a\"]: a key of this dict: str '\\ud800'",
    ),
    (
        "unsupported-type",
        {"a": [set()]},
        TypeError,
        "Unsupported type: <class 'set'>",
        '$["a"][0]: set of length 0',
    ),
    (
        "unsupported-type-repr",
        [None, object],
        TypeError,
        "Unsupported type: <class 'type'>",
        "$[1]: type <class 'object'>",
    ),
    (
        "key-of-unsupported-type",
        {"a": [{None: 1}]},
        RuntimeError,
        cast_message(None),
        '$["a"][0]: a key of this dict: NoneType None',
    ),
    (
        "tuple-key",
        {(1, 2): 3},
        RuntimeError,
        cast_message(()),
        "$: a key of this dict: tuple of length 2",
    ),
    (
        "float-key-after-str-keys",
        {"a": {"b": 1, 1.5: 2}},
        RuntimeError,
        cast_message(1.5),
        '$["a"]: a key of this dict: float 1.5',
    ),
    # Keys are quoted as json.dumps quotes them; bytes keys as b"...".
    (
        "quoted-key",
        {QUOTED: {1}},
        TypeError,
        "Unsupported type: <class 'set'>",
        f"$[{json.dumps(QUOTED)}]: set of length 1",
    ),
    (
        "wide-key",
        {WIDE: [None, {2}]},
        TypeError,
        "Unsupported type: <class 'set'>",
        f"$[{json.dumps(WIDE)}][1]: set of length 1",
    ),
    # DEL is a control character: escaped, as json.dumps escapes it.
    (
        "key-with-del",
        {"a\x7fb": [{1}]},
        TypeError,
        "Unsupported type: <class 'set'>",
        '$["a\\u007fb"][0]: set of length 1',
    ),
    (
        "long-key",
        {"k" * 50: {1}},
        TypeError,
        "Unsupported type: <class 'set'>",
        '$["' + "k" * 40 + '"...]: set of length 1',
    ),
    (
        "bytes-key-with-space-and-del",
        {b"a b\x7f": {1}},
        TypeError,
        "Unsupported type: <class 'set'>",
        '$[b"a b\\x7f"]: set of length 1',
    ),
    (
        "bytes-key",
        {b'k\x00"': [1, set()]},
        TypeError,
        "Unsupported type: <class 'set'>",
        '$[b"k\\x00\\""][1]: set of length 0',
    ),
    # Keys that merge: the path names the key the value stands at in the dict.
    (
        "merging-bytes-key",
        {"a": 1, b"a": [2, {"x": 2**70}]},
        RuntimeError,
        cast_message(0),
        '$[b"a"][1]["x"]: int 1180591620717411303424',
    ),
    (
        "merging-str-key",
        {b"a": 1, "a": [set()]},
        TypeError,
        "Unsupported type: <class 'set'>",
        '$["a"][0]: set of length 0',
    ),
    (
        "iteration-fails",
        [0, YieldsThenFails([5, 6])],
        KeyError,
        "'gone'",
        "$[1]: YieldsThenFails of length 2",
    ),
    # A path of up to 240 characters is shown whole; a longer one without its
    # middle.
    (
        "path-of-240-characters",
        in_lists({1}, 80),
        TypeError,
        "Unsupported type: <class 'set'>",
        "$" + "[0]" * 80 + ": set of length 1",
    ),
    (
        "path-of-243-characters",
        in_lists({1}, 81),
        TypeError,
        "Unsupported type: <class 'set'>",
        "$" + "[0]" * 40 + "..." + "[0]" * 40 + ": set of length 1",
    ),
    (
        "lists-too-deep",
        nested_lists(1025),
        RuntimeError,
        DEPTH_MESSAGE,
        bounded_path("[0]", 1024) + ": list of length 0",
    ),
    (
        "dicts-too-deep",
        nested_dicts(1025),
        RuntimeError,
        DEPTH_MESSAGE,
        bounded_path('["k"]', 1024) + ": dict of length 0",
    ),
]


def check_pack_failure(
    call: Callable[[], object], kind: type[Exception], message: str, note: str
) -> None:
    with pytest.raises(kind) as caught:
        call()
    assert type(caught.value) is kind
    assert str(caught.value) == message
    assert caught.value.__notes__ == [note]
    assert caught.value.__cause__ is None
    assert caught.value.__context__ is None


@pytest.mark.parametrize(
    ("value", "kind", "message", "note"),
    [row[1:] for row in PACK_FAILURES],
    ids=[row[0] for row in PACK_FAILURES],
)
def test_pack_failures_say_where(
    value: Any, kind: type[Exception], message: str, note: str
) -> None:
    check_pack_failure(lambda: pack(value), kind, message, note)


# A bytes object one byte longer than a bin 32 length can say: its zero pages are
# never touched, so it costs address space, not memory.
TOO_LONG = 2**32
TOO_LONG_NOTE = f"bytes {bytes(24)!r}... ({TOO_LONG} bytes)"

BINARY_TOO_LONG = "Binary data too long for MessagePack"
STRING_TOO_LONG = "String too long for MessagePack"

# Length errors wait until everything has converted, and keep where they were met.
# (id, value built around the long bytes, message, note)
LENGTH_FAILURES: list[tuple[str, Callable[[bytes], object], str, str]] = [
    ("in-a-tuple", lambda big: (big,), BINARY_TOO_LONG, f"$[0]: {TOO_LONG_NOTE}"),
    ("nested", lambda big: [0, {"k": big}], BINARY_TOO_LONG, f'$[1]["k"]: {TOO_LONG_NOTE}'),
    (
        "moved-up-by-a-merge",
        lambda big: {"a": 1, "z": [], b"a": big},
        BINARY_TOO_LONG,
        f'$[b"a"]: {TOO_LONG_NOTE}',
    ),
    (
        "after-a-deep-value",
        lambda big: [nested_lists(1000), big],
        BINARY_TOO_LONG,
        f"$[1]: {TOO_LONG_NOTE}",
    ),
    # Keys that merge put their dict's entries in order again, the errors with
    # them: a long key's error comes before its value's, as on the wire.
    (
        "key-before-value-after-a-merge",
        lambda big: {"a": 1, b"a": 2, big: big},
        STRING_TOO_LONG,
        f"$: a key of this dict: {TOO_LONG_NOTE}",
    ),
]


@pytest.fixture(scope="module")
def too_long() -> bytes:
    return bytes(TOO_LONG)


@pytest.mark.parametrize(
    ("build", "message", "note"),
    [row[1:] for row in LENGTH_FAILURES],
    ids=[row[0] for row in LENGTH_FAILURES],
)
def test_pack_length_failures_say_where(
    too_long: bytes, build: Callable[[bytes], object], message: str, note: str
) -> None:
    value = build(too_long)
    check_pack_failure(lambda: pack(value), RuntimeError, message, note)


def test_pack_file_failures_say_where(tmp_path: Path) -> None:
    target = tmp_path / "out.msgpack"
    check_pack_failure(
        lambda: pack_file({"a": [1, {2}]}, str(target)),
        TypeError,
        "Unsupported type: <class 'set'>",
        '$["a"][1]: set of length 1',
    )
    assert not target.exists()


class RaisesWithCause(list[Any]):
    def __iter__(self) -> Iterator[Any]:
        try:
            raise KeyError("inner")
        except KeyError as inner:
            raise ValueError("outer") from inner


def test_pack_failures_keep_their_cause_and_context() -> None:
    with pytest.raises(ValueError) as caught:
        pack({"a": RaisesWithCause()})
    assert str(caught.value) == "outer"
    assert isinstance(caught.value.__cause__, KeyError)
    assert caught.value.__context__ is caught.value.__cause__
    assert caught.value.__notes__ == ['$["a"]: RaisesWithCause of length 0']
    try:
        raise KeyError("handled")
    except KeyError as handled:
        with pytest.raises(TypeError) as raised:
            pack([{1}])
        assert raised.value.__context__ is handled
        assert raised.value.__cause__ is None
        assert not raised.value.__suppress_context__
        assert raised.value.__notes__ == ["$[0]: set of length 1"]


def test_pack_inside_pack_adds_its_own_note() -> None:
    """The inner call notes the path from its own object, then the outer call
    the path to the list whose iteration failed."""
    with pytest.raises(TypeError) as caught:
        pack({"a": PacksItsElements([1, {"b": {2}}])})
    assert str(caught.value) == "Unsupported type: <class 'set'>"
    assert caught.value.__notes__ == [
        '$["b"]: set of length 1',
        '$["a"]: PacksItsElements of length 2',
    ]
    assert caught.value.__cause__ is None
    assert caught.value.__context__ is None
    assert pack([PacksItsElements([1])]) == h("91 91 c40101")


def test_pack_in_a_thread_while_another_pack_runs_python_code() -> None:
    """A thread that packs while another thread's pack runs Python code makes an
    outermost call of its own, note included."""
    started, release = threading.Event(), threading.Event()

    class Waits(list[Any]):
        def __iter__(self) -> Iterator[Any]:
            started.set()
            release.wait(timeout=60)
            return iter([1])

    results: list[bytes] = []
    worker = threading.Thread(target=lambda: results.append(pack([Waits()])))
    worker.start()
    try:
        assert started.wait(timeout=60)
        with pytest.raises(TypeError) as caught:
            pack({"x": {1}})
        assert caught.value.__notes__ == ['$["x"]: set of length 1']
        assert pack({"a": [1]}) == h("81 a161 9101")
    finally:
        release.set()
        worker.join()
    assert results == [h("91 9101")]


def test_pack_success_adds_nothing() -> None:
    assert pack({"a": [1]}) == h("81 a161 9101")
