"""MessagePack values read one after another from bytes or from a binary file.

Bytes in memory are decoded in place, a batch of values per call into the
module. A file is read a chunk at a time into a buffer that holds only what has
not been decoded yet: the values that are complete are decoded at once, and a
value that the end of the buffer cuts short stays there, followed by
``ValueScan`` as more of it arrives, until it is complete. So memory stays
within the largest value and a chunk, each value is decoded once, and a large
value arriving in small reads is not read again with every read.
"""

from __future__ import annotations

import io
from collections.abc import Buffer, Callable, Iterator
from typing import Any, Protocol

from brindle.message_pack._cpp._scan import ValueScan, unpack_values

CHUNK = 64 * 1024  # bytes asked of a file per read
BATCH = 64 * 1024  # bytes of values in memory decoded per call

# Decodes the values of data[start:stop] (see _scan.unpack_values): (what it
# made of them, how many, where the last ends, whether the value there is cut
# short, the exception of one that failed or None).
Decode = Callable[[Buffer, int, int, bool, int], tuple[Any, int, int, bool, BaseException | None]]

_BYTES_LIKE = (bytes, bytearray, memoryview)


class _Readable(Protocol):
    def read(self, size: int = ..., /) -> bytes: ...


class _ReadableInto(Protocol):
    def readinto(self, buffer: Buffer, /) -> int | None: ...


class Source:
    """A binary file, read a piece at a time: with ``read1`` or ``readinto1``
    where it has them, so that a read returns what has arrived instead of
    waiting for a whole chunk, else with ``read`` or ``readinto``."""

    def __init__(self, file: object) -> None:
        if isinstance(file, io.TextIOBase):
            raise TypeError("the file is open in text mode; MessagePack needs a binary file")
        self._read: Callable[[int], Any] | None = None
        self._readinto: Callable[[Any], Any] | None = None
        for name in ("read1", "read"):
            method = getattr(file, name, None)
            if callable(method):
                self._read = method
                self._method = f"{type(file).__name__}.{name}()"
                break
        else:
            for name in ("readinto1", "readinto"):
                method = getattr(file, name, None)
                if callable(method):
                    self._readinto = method
                    self._method = f"{type(file).__name__}.{name}()"
                    break
            else:
                raise TypeError(
                    "expected bytes, bytearray, memoryview or a binary file (with read or "
                    f"readinto), not {type(file).__name__}"
                )
        self._scratch = bytearray()
        self.ended = False

    def read_into(self, buffer: bytearray, size: int) -> int:
        """Appends up to ``size`` bytes to ``buffer``; returns how many (0 at the end).

        The first read that returns nothing ends the file. A read that claims
        fewer than none or more than ``size`` bytes is refused with OSError, as
        ``io`` refuses a raw file's.
        """
        if self.ended:
            return 0
        if self._read is not None:
            piece = self._read(size)
            if piece is None:
                raise BlockingIOError("the file is non-blocking and has no data ready")
            if not isinstance(piece, _BYTES_LIKE):
                raise TypeError(f"the file's read returned {type(piece).__name__}, not bytes")
            with memoryview(piece) as view:
                length = view.nbytes
                if length > size:
                    raise OSError(
                        f"{self._method} returned {length} bytes "
                        f"(should have been between 0 and {size})"
                    )
                buffer += view
        else:
            assert self._readinto is not None
            if len(self._scratch) != size:
                self._scratch = bytearray(size)
            with memoryview(self._scratch) as view:
                returned = self._readinto(view)
                if returned is None:
                    raise BlockingIOError("the file is non-blocking and has no data ready")
                if not isinstance(returned, int):
                    raise TypeError(f"{self._method} returned {type(returned).__name__}, not int")
                length = returned
                if not 0 <= length <= size:
                    raise OSError(
                        f"{self._method} returned invalid length {length} "
                        f"(should have been between 0 and {size})"
                    )
                buffer += view[:length]
        self.ended = length == 0
        return length


def _located(error: BaseException, index: int, offset: int) -> BaseException:
    """``error`` with a note saying which value of the stream failed, and where."""
    error.add_note(f"in value {index + 1} of the stream, which starts at offset {offset}")
    return error


def _from_memory(data: memoryview, decode: Decode) -> Iterator[Any]:
    with data:
        size = len(data)
        start = 0
        index = 0
        while start < size:
            out, count, end, _, error = decode(data, start, min(start + BATCH, size), True, 0)
            if count:
                yield out
            if error is not None:
                raise _located(error, index + count, end)
            index += count
            start = end


def _from_file(source: Source, decode: Decode, head: Buffer) -> Iterator[Any]:
    buffer = bytearray(head)
    start = 0  # where in the buffer the next value starts
    base = 0  # the offset of buffer[0] in the stream
    index = 0  # how many values came before the next
    scan: ValueScan | None = None  # follows the next value while it is cut short
    while True:
        ended = source.ended
        if start < len(buffer) and (ended or scan is None or scan.ready(buffer, start)):
            out, count, end, cut, error = decode(buffer, start, len(buffer), ended, base)
            if count:
                yield out
            if error is not None:
                raise _located(error, index + count, base + end)
            index += count
            start = end
            scan = ValueScan() if cut else None
            continue
        if ended:
            return
        if start:
            del buffer[:start]
            base += start
            start = 0
        source.read_into(buffer, CHUNK)


def batches(source: object, decode: Decode, head: Buffer = b"") -> Iterator[Any]:
    """What ``decode`` makes of the values of ``source``, a batch at a time.

    ``source`` is bytes, a bytearray, a memoryview or a binary file (a ``Source``
    or a file object); ``head``, the first bytes of a ``Source`` already read.
    A value that fails raises its error, with a note that says which value of
    the stream it is and at which offset it starts, after the batch of the
    values before it.
    """
    if isinstance(source, _BYTES_LIKE):
        return _from_memory(memoryview(source).cast("B"), decode)
    return _from_file(source if isinstance(source, Source) else Source(source), decode, head)


def _values(batches: Iterator[list[Any]]) -> Iterator[Any]:
    for values in batches:
        yield from values


def iter_unpack(source: Buffer | _Readable | _ReadableInto) -> Iterator[Any]:
    """The MessagePack values of ``source``, one after another, each as soon as it
    is complete.

    ``source`` is ``bytes``, ``bytearray``, ``memoryview`` or a binary file
    object (anything with ``read`` or ``readinto``), read a chunk at a time: only
    the value being decoded and one chunk are held, never the whole stream. A
    value is decoded as ``unpack`` decodes it. A value cut short by the end of
    the stream, or bytes that start no valid value, raise what ``unpack`` raises
    for them, the note's offsets counted from the start of the stream, with one
    more note that says which value of the stream it is and where it starts.
    """
    return _values(batches(source, unpack_values))
