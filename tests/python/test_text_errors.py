"""Text that is not UTF-8 fails with the UnicodeDecodeError that the interpreter's own
decoder raises for the same bytes: the same type, message and attributes (encoding,
object, start, end, reason), with our note placing it in the input, through unpack
(as a value and as a map key), unpack_file and iter_unpack."""

from __future__ import annotations

import gzip
import io
import random
from collections.abc import Callable
from pathlib import Path
from typing import Any

import pytest

from brindle.message_pack import iter_unpack, unpack, unpack_file
from strength import pick
from wire import str_header

LIPSUM = Path(__file__).resolve().parent.parent / "data" / "lipsum"


def lipsum(script: str) -> bytes:
    with gzip.open(LIPSUM / f"{script}-Lipsum.utf8.txt.gz", "rb") as f:
        return f.read()


def cpython_error(text: bytes) -> UnicodeDecodeError:
    try:
        text.decode("utf-8")
    except UnicodeDecodeError as error:
        return error
    raise AssertionError(f"{text[:40]!r} is valid UTF-8")


def described(error: BaseException) -> tuple[Any, ...]:
    assert isinstance(error, UnicodeDecodeError)
    attributes = (error.encoding, error.object, error.start, error.end, error.reason)
    return (type(error), str(error), error.args, attributes, error.__cause__)


def expected_note(text: bytes, offset: int, key: bool) -> str:
    start = cpython_error(text).start
    return (
        f"byte 0x{text[start]:02x} at offset {offset + start}, in the "
        f"{'map key' if key else 'str'} whose text starts at offset {offset}, is not valid UTF-8"
    )


def framed(text: bytes, key: bool) -> tuple[bytes, int]:
    """A message holding `text` after a valid str, as a value or as a key; and the
    offset where `text` starts."""
    head = b"\x82\xa2ok\xa3\xc3\xa9a"
    header = str_header(len(text))
    if key:
        return head + header + text + b"\xc0", len(head) + len(header)
    return head + b"\xa1k" + header + text, len(head) + 2 + len(header)


def check(text: bytes, raised: Callable[[bytes], BaseException], key: bool) -> None:
    data, offset = framed(text, key)
    error = raised(data)
    assert described(error) == described(cpython_error(text)), text[:60]
    assert error.__notes__[0] == expected_note(text, offset, key)


def by_unpack(data: bytes) -> BaseException:
    with pytest.raises(UnicodeDecodeError) as caught:
        unpack(data)
    assert caught.value.__notes__ is not None and len(caught.value.__notes__) == 1
    return caught.value


# Bad text as people meet it: each kind of error, at the start, in the middle and
# at the end, after ASCII and after wider text.
BAD_TEXTS = [
    b"\xff",
    b"\x80",
    b"\xc0\xaf",
    b"\xc2",
    b"abc\xc3(",
    b"\xe2\x82",
    b"\xe2\x82(",
    b"caf\xc3\xa9 \xe0\x80\xaf",
    b"\xed\xa0\x80",
    b"\xed\x9f",
    b"\xf0\x9f\x98",
    b"\xf0\x9f\x98\x80\xf0\x80\x80\x80",
    b"\xf4\x90\x80\x80",
    b"\xf5\x80\x80\x80",
    b"\xf8\x88\x80\x80\x80",
    "жжж".encode() + b"\xd0",
    "中文".encode() + b"\xe4\xb8",
    "😀".encode() * 20 + b"\xf0\x9f\x98",
    b"x" * 100 + b"\xa9",
    "é".encode() * 1000 + b"\xff" + b"y" * 100,
]


@pytest.mark.parametrize("key", [False, True], ids=["value", "key"])
@pytest.mark.parametrize("text", BAD_TEXTS, ids=[repr(t[-12:]) for t in BAD_TEXTS])
def test_unpack_raises_what_the_interpreter_raises(text: bytes, key: bool) -> None:
    check(text, by_unpack, key)


def generated_bad_texts(seed: str, count: int) -> list[bytes]:
    """Placeholder text in several scripts, of lengths across the blocks its search
    goes by (64 bytes, 2 KiB, 64 KiB), cut anywhere and with a few bytes changed."""
    chance = random.Random(seed)
    sources = [lipsum(script) for script in ("Latin", "Russian", "Chinese", "Emoji", "Hindi")]
    texts = []
    while len(texts) < count:
        source = chance.choice(sources)
        length = chance.choice((chance.randrange(1, 200), chance.randrange(1, 5000)))
        if chance.random() < 0.1:
            length = chance.randrange(60_000, 70_000)
        start = chance.randrange(len(source) - length) if length < len(source) else 0
        text = bytearray((source * 2)[start : start + length])
        for _ in range(chance.choice((0, 1, 1, 2))):
            text[chance.randrange(len(text))] = chance.choice(
                (chance.randrange(256), 0x80, 0xBF, 0xC0, 0xE0, 0xED, 0xF0, 0xF4, 0xFF)
            )
        try:
            bytes(text).decode("utf-8")
        except UnicodeDecodeError:
            texts.append(bytes(text))
    return texts


def test_generated_bad_text_through_unpack() -> None:
    for number, text in enumerate(generated_bad_texts("unpack", pick(300, 3000))):
        check(text, by_unpack, key=number % 2 == 1)


def test_generated_bad_text_through_unpack_file(tmp_path: Path) -> None:
    target = tmp_path / "bad.msgpack"

    def by_unpack_file(data: bytes) -> BaseException:
        target.write_bytes(data)
        with pytest.raises(UnicodeDecodeError) as caught:
            unpack_file(str(target))
        return caught.value

    texts = BAD_TEXTS + generated_bad_texts("unpack_file", pick(60, 600))
    for number, text in enumerate(texts):
        check(text, by_unpack_file, key=number % 2 == 1)


@pytest.mark.parametrize("source", ["bytes", "BytesIO"])
def test_generated_bad_text_through_iter_unpack(source: str) -> None:
    before = b"\x93\x01\xa1a\xc0"  # a first value that decodes

    def by_iter_unpack(data: bytes) -> BaseException:
        stream = before + data
        values: list[Any] = []
        with pytest.raises(UnicodeDecodeError) as caught:
            values.extend(iter_unpack(stream if source == "bytes" else io.BytesIO(stream)))
        assert values == [[1, "a", None]]
        notes = caught.value.__notes__
        assert notes[1:] == [f"in value 2 of the stream, which starts at offset {len(before)}"]
        # The offsets of the first note count from the start of the stream.
        caught.value.__notes__ = [shifted(notes[0], -len(before))]
        return caught.value

    texts = BAD_TEXTS + generated_bad_texts(f"iter_unpack {source}", pick(60, 600))
    for number, text in enumerate(texts):
        check(text, by_iter_unpack, key=number % 2 == 1)


def shifted(note: str, by: int) -> str:
    """`note` with each offset it gives moved by `by`."""
    words = note.split(" ")
    for i, word in enumerate(words[:-1]):
        if word == "offset":
            number = words[i + 1].rstrip(",")
            words[i + 1] = str(int(number) + by) + words[i + 1][len(number) :]
    return " ".join(words)


def test_the_error_is_raised_in_the_context_of_the_one_being_handled() -> None:
    try:
        raise KeyError("handled")
    except KeyError as handled:
        with pytest.raises(UnicodeDecodeError) as caught:
            unpack(b"\xa2\xe2\x82")
        with pytest.raises(UnicodeDecodeError) as by_cpython:
            b"\xe2\x82".decode("utf-8")
        assert caught.value.__context__ is handled is by_cpython.value.__context__
        assert caught.value.__cause__ is None
        assert not caught.value.__suppress_context__
