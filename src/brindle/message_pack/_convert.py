"""JSON text to MessagePack bytes and back, for the command line.

JSON has no bytes type: a MessagePack bin value appears in JSON as
``{"$bytes": "<base64>"}``. Every failure is a ``ConversionError`` whose text
says what is wrong with the data and where, and ends with the module's own
message.
"""

from __future__ import annotations

import base64
import json
import math
from collections.abc import Iterator
from functools import partial
from typing import Any

from brindle.message_pack import pack
from brindle.message_pack._cpp._scan import NoJsonForm, json_lines, unpack_values
from brindle.message_pack._explain import signature_hint, text_hint, trailing_bytes
from brindle.message_pack._stream import CHUNK, Source, batches

BYTES_KEY = "$bytes"


class ConversionError(Exception):
    """Data that cannot be converted; the message is one line for the user."""


def _bytes_from_marker(obj: dict[str, Any]) -> bytes | None:
    """The bytes an object ``{"$bytes": "<base64>"}`` stands for, else None."""
    if len(obj) != 1 or not isinstance(text := obj.get(BYTES_KEY), str):
        return None
    try:
        return base64.b64decode(text, validate=True)
    except ValueError:  # binascii.Error, or text that is not ASCII
        return None


def reads_as_bytes(obj: dict[str, Any]) -> bool:
    """Whether encode would read the map ``obj`` back as bytes."""
    return _bytes_from_marker(obj) is not None


def _object_hook(obj: dict[str, Any]) -> object:
    data = _bytes_from_marker(obj)
    return obj if data is None else data


def _parse_float(text: str) -> float:
    value = float(text)
    if not math.isfinite(value):
        raise ConversionError(f"invalid JSON: number {text} is out of range for a 64-bit float")
    return value


def _reject_constant(name: str) -> object:
    raise ConversionError(f"invalid JSON: {name} is not a JSON value")


def describe(exc: BaseException) -> str:
    """An exception's own text, for the end of an error line."""
    return " ".join(str(exc).splitlines()) or type(exc).__name__


def explained(exc: BaseException) -> str:
    """The notes of an exception that say where it happened, then its own text."""
    notes = [" ".join(note.splitlines()) for note in getattr(exc, "__notes__", ())]
    return ": ".join([", ".join(notes), describe(exc)] if notes else [describe(exc)])


def _is_msgpack(data: bytes) -> bool:
    """Whether ``data`` is one MessagePack value that is not also JSON text."""
    if not data or data[0] < 0x80:  # JSON starts with ASCII; so do small ints
        return False
    try:
        _, count, end, _, error = unpack_values(data, 0, len(data), True, 0)
    except MemoryError:
        return False
    return error is None and count == 1 and end == len(data)


def _parse_json(text: bytes | str, line: int | None = None) -> object:
    where = "" if line is None else f" on line {line}"
    if line is None and isinstance(text, bytes) and _is_msgpack(text):
        raise ConversionError("this looks like MessagePack; did you mean `decode`?")
    try:
        return json.loads(
            text,
            object_hook=_object_hook,
            parse_float=_parse_float,
            parse_constant=_reject_constant,
        )
    except RecursionError:
        raise ConversionError(f"invalid JSON{where}: nested too deeply") from None
    except MemoryError:
        raise ConversionError("out of memory while reading JSON") from None
    except json.JSONDecodeError as exc:
        if line is None and exc.msg == "Extra data":
            raise ConversionError(
                f"invalid JSON: {exc} (several values? `encode --lines` reads one per line)"
            ) from None
        if line is None:
            raise ConversionError(f"invalid JSON: {exc}") from None
        raise ConversionError(f"invalid JSON{where}: {exc.msg} at column {exc.colno}") from None
    except ValueError as exc:  # UnicodeDecodeError, digit limits
        raise ConversionError(f"invalid JSON{where}: {describe(exc)}") from None


def _pack(obj: object, line: int | None = None) -> bytes:
    try:
        return pack(obj)
    except MemoryError:
        raise ConversionError("out of memory while encoding") from None
    except Exception as exc:
        # pack's note says where the value stands and what it was.
        where = "" if line is None else f" line {line}"
        raise ConversionError(f"cannot encode{where}: {explained(exc)}") from None


def json_to_msgpack(text: bytes) -> bytes:
    """MessagePack bytes for JSON text, with ``$bytes`` objects turned into bytes."""
    return _pack(_parse_json(text))


def _line_to_msgpack(line: bytes, number: int) -> bytes:
    try:
        text = line.decode("utf-8")
    except UnicodeDecodeError as exc:
        raise ConversionError(f"invalid JSON on line {number}: {describe(exc)}") from None
    return _pack(_parse_json(text, number), number)


def json_lines_to_msgpack(source: Source) -> Iterator[bytes]:
    """The MessagePack values of JSON Lines (one JSON value per line; blank lines
    are skipped), one after another: the values of the lines that each read
    completes, as soon as it is read. A line that fails comes after the values
    of the lines before it."""
    pending = bytearray()
    number = 0  # lines so far
    while not source.ended:
        source.read_into(pending, CHUNK)
        complete = len(pending) if source.ended else pending.rfind(b"\n") + 1
        lines = pending[:complete].split(b"\n")
        if complete and pending[complete - 1 : complete] == b"\n":
            lines.pop()  # after the last line break
        del pending[:complete]
        batch: list[bytes] = []
        try:
            for line in lines:
                number += 1
                if line.strip():
                    batch.append(_line_to_msgpack(bytes(line), number))
        except ConversionError:
            if batch:
                yield b"".join(batch)
            raise
        if batch:
            yield b"".join(batch)


def _decode_failure(exc: BaseException) -> ConversionError:
    if isinstance(exc, MemoryError):
        return ConversionError("out of memory while decoding")
    if isinstance(exc, NoJsonForm):
        return ConversionError(f"cannot write as JSON: {explained(exc)}")
    return ConversionError(f"invalid MessagePack: {explained(exc)}")


def _json_lines(indent: int) -> partial[Any]:
    return partial(json_lines, indent=indent, reads_as_bytes=reads_as_bytes)


def msgpack_to_json(data: bytes, indent: int, force: bool = False) -> bytes:
    """UTF-8 JSON text, ending in a newline, for data that holds one MessagePack
    value; compact for an ``indent`` of 0. Data that fails to decode and looks
    like text is refused as such, unless ``force``."""
    text, _, end, _, error = _json_lines(indent)(data, 0, 1, True, 0)
    if error is None and end == len(data):
        return bytes(text)
    hint = None if force else text_hint(data, complete=True) or signature_hint(data)
    if hint is not None:
        raise ConversionError(hint)
    if error is not None:
        raise _decode_failure(error)
    raise ConversionError(trailing_bytes(data, end, _values_to_the_end(data, end)))


def _values_to_the_end(data: bytes, start: int) -> bool:
    """Whether the bytes of ``data`` from ``start`` on decode as values, one
    after another."""
    at = start
    while at < len(data):
        _, count, at, _, error = unpack_values(data, at, len(data), True, 0)
        if error is not None or count == 0:
            return False
    return True


def msgpack_stream_to_json(source: Source, indent: int, force: bool = False) -> Iterator[bytes]:
    """JSON text for each of the MessagePack values of ``source``, one after
    another, each ending in a newline; a batch of them at a time, each batch as
    soon as it is decoded. A source whose first read looks like text is refused
    as such, unless ``force``."""
    head = bytearray()
    source.read_into(head, CHUNK)
    hint = None if force else text_hint(bytes(head), complete=source.ended)
    if hint is not None:
        raise ConversionError(hint)
    try:
        yield from batches(source, _json_lines(indent), head)
    except (RuntimeError, ValueError, MemoryError) as exc:
        # A file of a common kind may start with a few valid values.
        hint = None if force else signature_hint(bytes(head))
        raise (ConversionError(hint) if hint else _decode_failure(exc)) from None
