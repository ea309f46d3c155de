"""iter_unpack: the values of a stream, one after another, from bytes or a file."""

from __future__ import annotations

import contextlib
import io
from collections.abc import Callable
from pathlib import Path
from typing import Any

import pytest
from hypothesis import given
from hypothesis import strategies as st

from brindle.message_pack import _stream, iter_unpack, pack, unpack
from brindle.message_pack._cpp._scan import unpack_values
from isolated import GIB, run_isolated
from objects import normalise, packable
from wire import DEPTH_MESSAGE, unpack_inputs

WRONG_KEY = "std::get: wrong index for variant"


class Pieces:
    """A file whose every read returns the next piece, however much is asked for."""

    def __init__(self, data: bytes, sizes: list[int]) -> None:
        self.data = data
        self.sizes = sizes or [1]
        self.at = 0
        self.reads = 0

    def _next(self, asked: int) -> bytes:
        size = min(asked, self.sizes[self.reads % len(self.sizes)])
        self.reads += 1
        piece = self.data[self.at : self.at + size]
        self.at += len(piece)
        return piece

    def read(self, size: int = -1) -> bytes:
        return self._next(size)


class PiecesInto(Pieces):
    """Pieces through readinto only."""

    read = None  # type: ignore[assignment]

    def readinto(self, buffer: memoryview) -> int:
        piece = self._next(len(buffer))
        buffer[: len(piece)] = piece
        return len(piece)


def sources(data: bytes, sizes: list[int]) -> dict[str, Callable[[], object]]:
    return {
        "bytes": lambda: data,
        "bytearray": lambda: bytearray(data),
        "memoryview": lambda: memoryview(data),
        "BytesIO": lambda: io.BytesIO(data),
        "pieces": lambda: Pieces(data, sizes),
        "pieces-into": lambda: PiecesInto(data, sizes),
    }


def outcome(source: object) -> tuple[list[Any], tuple[Any, ...] | None]:
    """The values iter_unpack yields, and the type, message and notes of what it
    raises after them, if anything."""
    values: list[Any] = []
    try:
        for value in iter_unpack(source):  # type: ignore[arg-type]
            values.append(value)
    except Exception as error:
        return values, (type(error), str(error), getattr(error, "__notes__", None))
    return values, None


sizes = st.lists(st.integers(min_value=1, max_value=70_000), min_size=1, max_size=5)


@given(st.lists(packable, max_size=8), sizes)
def test_every_source_gives_the_values_unpack_gives(values: list[Any], sizes: list[int]) -> None:
    data = b"".join(pack(value) for value in values)
    for name, source in sources(data, sizes).items():
        assert outcome(source()) == ([normalise(v) for v in values], None), name


@given(st.lists(packable, max_size=3), unpack_inputs(), sizes)
def test_a_file_in_pieces_fails_as_bytes_in_memory_do(
    values: list[Any], tail: bytes, sizes: list[int]
) -> None:
    data = b"".join(pack(value) for value in values) + tail
    expected = repr(outcome(data))
    for name, source in sources(data, sizes).items():
        assert repr(outcome(source())) == expected, name
    # The value that fails raises what unpack raises for the bytes from its start.
    yielded, failure = outcome(data)
    if failure is not None:
        notes = failure[2]
        start = int(notes[-1].rsplit(" ", 1)[1])
        assert (
            notes[-1]
            == f"in value {len(yielded) + 1} of the stream, which starts at offset {start}"
        )
        with pytest.raises(Exception) as raised:
            unpack(data[start:])
        assert (type(raised.value), str(raised.value)) == failure[:2]


# (stream, the values before the failure, exception type, message, notes)
FAILURES = [
    (
        pack(1) + pack("x") + b"\x92\x01",
        [1, "x"],
        RuntimeError,
        "Buffer overflow reading byte",
        "the input ends at offset 5, where one more byte was due",
        3,
    ),
    (
        pack(1) + b"\xdb\x00\x10\x00\x00" + b"x" * 100,
        [1],
        RuntimeError,
        "Buffer overflow reading string",
        "the input ends at offset 106, after 100 of the 1048576 bytes of text that start at offset 6",
        1,
    ),
    (
        pack(1) + b"\xc1" + pack(2),
        [1],
        RuntimeError,
        "Unknown tag: 0xC1",
        "byte 0xc1 at offset 1 is never used in MessagePack",
        1,
    ),
    (
        pack([1]) + b"\x81\x01\x02",
        [[1]],
        RuntimeError,
        WRONG_KEY,
        "the map key at offset 3 is an int, not a str",
        2,
    ),
    (
        b"\x01" + b"\x91\xa1\xff",
        [1],
        UnicodeDecodeError,
        "'utf-8' codec can't decode byte 0xff in position 0: invalid start byte",
        "byte 0xff at offset 3, in the str whose text starts at offset 3, is not valid UTF-8",
        1,
    ),
    (
        pack({"a": 1}) + b"\x91" * 1025,
        [{"a": 1}],
        RuntimeError,
        DEPTH_MESSAGE,
        "the array at offset 1028 nests deeper than 1024 containers",
        4,
    ),
]


@pytest.mark.parametrize(
    ("data", "before", "kind", "message", "note", "start"),
    FAILURES,
    ids=[row[3][:24] for row in FAILURES],
)
@pytest.mark.parametrize("source", ["bytes", "pieces", "BytesIO"])
def test_failures_say_which_value_and_where(
    source: str,
    data: bytes,
    before: list[Any],
    kind: type[Exception],
    message: str,
    note: str,
    start: int,
) -> None:
    index = len(before) + 1
    assert outcome(sources(data, [1, 7])[source]()) == (
        before,
        (kind, message, [note, f"in value {index} of the stream, which starts at offset {start}"]),
    )


def test_text_a_later_key_replaces_is_dropped_as_unpack_drops_it() -> None:
    data = b"\x82\xa1a\xa1\xff\xa1a\x01"
    assert list(iter_unpack(data)) == [unpack(data)] == [{"a": 1}]


def test_an_empty_stream_has_no_values() -> None:
    for source in sources(b"", [1]).values():
        assert outcome(source()) == ([], None)


def test_each_value_comes_as_soon_as_it_is_complete() -> None:
    big = "é" * 100_000
    data = pack(1) + pack(big) + pack([2, 3])
    # The second value arrives in many pieces; the last of them also holds the
    # whole third value.
    sizes = [1, 1000, 1000] + [10_000] * 19 + [len(data)]
    source = Pieces(data, sizes)
    values = iter_unpack(source)
    assert next(values) == 1 and source.reads == 1
    assert next(values) == big and source.at == len(data)
    reads = source.reads
    assert next(values) == [2, 3] and source.reads == reads
    assert list(values) == []


def test_a_large_value_in_small_reads_is_decoded_once(monkeypatch: pytest.MonkeyPatch) -> None:
    offered: list[int] = []

    def counting(data: Any, start: int, stop: int, last: bool, base: int) -> Any:
        offered.append(len(data) - start)  # the bytes the decoder may read
        return unpack_values(data, start, stop, last, base)

    monkeypatch.setattr(_stream, "unpack_values", counting)
    value = [{"n": i} for i in range(100_000)]
    data = pack(value)
    assert list(iter_unpack(Pieces(data, [100]))) == [value]
    # Cut short once, in the first piece; then decoded once, when complete.
    assert len(offered) == 2 and sum(offered) == len(data) + 100


@pytest.mark.parametrize(
    ("source", "message"),
    [
        ("text", "expected bytes, bytearray, memoryview or a binary file"),
        (42, "expected bytes, bytearray, memoryview or a binary file"),
        (io.StringIO("text"), "open in text mode"),
    ],
)
def test_sources_that_are_not_binary_are_refused_at_once(source: object, message: str) -> None:
    with pytest.raises(TypeError, match=message):
        iter_unpack(source)  # type: ignore[arg-type]


def test_files_on_disk(tmp_path: Path) -> None:
    values = [{"id": i, "blob": bytes(i % 256) * 50} for i in range(3000)]
    path = tmp_path / "values.msgpack"
    path.write_bytes(b"".join(pack(value) for value in values))
    for buffering in (0, -1):
        with open(path, "rb", buffering=buffering) as file:
            assert list(iter_unpack(file)) == values


# A stream of 2 GiB, made as it is read: values of 1 MiB and small records,
# under an address-space cap of 256 MiB.
STREAM_UNDER_A_CAP = """
import contextlib
import io
from brindle.message_pack import iter_unpack, pack

BLOB = b"\\x07" * (1 << 20)
UNIT = pack(BLOB) + b"".join(pack({"i": i, "s": "é" * i}) for i in range(10))
UNITS = (2 << 30) // len(UNIT) + 1

class Stream(io.RawIOBase):
    def __init__(self):
        self.sent = 0
    def readable(self):
        return True
    def readinto(self, buffer):
        at = self.sent % len(UNIT)
        size = min(len(buffer), UNITS * len(UNIT) - self.sent, len(UNIT) - at)
        buffer[:size] = UNIT[at : at + size]
        self.sent += size
        return size

def main():
    blobs = records = 0
    for value in iter_unpack(Stream()):
        if isinstance(value, bytes):
            assert value == BLOB
            blobs += 1
        else:
            assert value == {"i": records % 10, "s": "é" * (records % 10)}
            records += 1
    return [blobs, records, UNITS]
"""


@pytest.mark.memory_capped
def test_a_stream_far_larger_than_the_memory_cap() -> None:
    blobs, records, units = run_isolated(STREAM_UNDER_A_CAP, memory_limit=GIB // 4, timeout=300)
    assert (blobs, records) == (units, units * 10)


class Misbehaving:
    """A file whose every read hands out the next of `pieces` (the last one
    again once they run out), and whose readinto claims `claimed` for each,
    whatever it wrote (the length of the piece when None)."""

    def __init__(self, pieces: list[Any], claimed: Any = None, method: str = "readinto") -> None:
        self.pieces = pieces
        self.claimed = claimed
        self.calls = 0
        setattr(self, method, getattr(self, f"_{method}"))

    def _next(self) -> Any:
        self.calls += 1
        return self.pieces[min(self.calls, len(self.pieces)) - 1]

    def _readinto(self, buffer: memoryview) -> Any:
        piece = self._next()
        buffer[: len(piece)] = piece
        return len(piece) if self.claimed is None else self.claimed

    def _read(self, size: int) -> Any:
        return self._next()

    _read1 = _read


def invalid_length(method: str, length: int) -> str:
    return f"Misbehaving.{method}() returned invalid length {length} (should have been between 0 and 65536)"


# (id, source, values yielded, (type, message) of the error after them, reads made)
MISBEHAVING = [
    ("always--1", Misbehaving([b""], -1), [], (OSError, invalid_length("readinto", -1)), 1),
    (
        "4-bytes-as--1",
        Misbehaving([b"\x01" * 4], -1),
        [],
        (OSError, invalid_length("readinto", -1)),
        1,
    ),
    (
        "4-bytes-as-10**9",
        Misbehaving([b"\x01" * 4], 10**9),
        [],
        (OSError, invalid_length("readinto", 10**9)),
        1,
    ),
    (
        "one-more-than-asked",
        Misbehaving([b"\x01" * 4], 65537),
        [],
        (OSError, invalid_length("readinto", 65537)),
        1,
    ),
    (
        "a-length-that-is-no-int",
        Misbehaving([b"\x01"], "1"),
        [],
        (TypeError, "Misbehaving.readinto() returned str, not int"),
        1,
    ),
    (
        "read-more-than-asked",
        Misbehaving([b"\x01" * 65537], method="read"),
        [],
        (OSError, "Misbehaving.read() returned 65537 bytes (should have been between 0 and 65536)"),
        1,
    ),
    (
        "read1-more-than-asked",
        Misbehaving([b"\x01" * 70000], method="read1"),
        [],
        (
            OSError,
            "Misbehaving.read1() returned 70000 bytes (should have been between 0 and 65536)",
        ),
        1,
    ),
    # The first read that returns nothing is the end, whatever would follow.
    ("readinto-nothing-forever", Misbehaving([b""]), [], None, 1),
    ("read-nothing-forever", Misbehaving([b""], method="read"), [], None, 1),
    ("data-then-nothing-then-data", Misbehaving([b"\x01\x02", b"", b"\x03"]), [1, 2], None, 2),
]


@pytest.mark.parametrize(
    ("source", "values", "error", "reads"),
    [row[1:] for row in MISBEHAVING],
    ids=[row[0] for row in MISBEHAVING],
)
def test_misbehaving_sources(
    source: Misbehaving, values: list[Any], error: tuple[type[Exception], str] | None, reads: int
) -> None:
    got = []
    with pytest.raises(Exception) if error else contextlib.nullcontext() as caught:
        for value in iter_unpack(source):  # type: ignore[arg-type]
            got.append(value)
            assert len(got) <= len(values)
    assert got == values
    if error:
        assert caught is not None
        assert type(caught.value) is error[0]
        assert str(caught.value) == error[1]
    assert source.calls == reads
