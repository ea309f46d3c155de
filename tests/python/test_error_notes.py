"""Failures say where they happened in a note (PEP 678) under the traceback,
while the exception keeps its type, message, cause and context."""

from __future__ import annotations

import pytest

from brindle.message_pack import unpack, unpack_file
from wire import DEPTH_MESSAGE, h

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
