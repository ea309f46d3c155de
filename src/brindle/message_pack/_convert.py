"""JSON text to MessagePack bytes and back, for the command line.

JSON has no bytes type: a MessagePack bin value appears in JSON as
``{"$bytes": "<base64>"}``. Every failure is a ``ConversionError`` whose text
says what is wrong with the data and ends with the module's own message.
"""

from __future__ import annotations

import base64
import json
import math
from typing import Any

from brindle.message_pack import pack, unpack
from brindle.message_pack._cpp._scan import find_invalid_text, scan
from brindle.message_pack._explain import decode_failure, encode_failure, trailing_bytes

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


def _to_json_value(obj: object) -> object:
    if isinstance(obj, bytes):
        return {BYTES_KEY: base64.b64encode(obj).decode("ascii")}
    raise TypeError(f"Object of type {type(obj).__name__} is not JSON serializable")


def _check_no_lookalike(obj: object, where: str) -> None:
    """Refuses maps that encode would read back as bytes (walks without recursion)."""
    pending = [obj]
    while pending:
        item = pending.pop()
        if isinstance(item, dict):
            if _bytes_from_marker(item) is not None:
                raise ConversionError(
                    f'map {{"{BYTES_KEY}": ...}}{where} holds valid base64 text and would '
                    "read back as bytes; it has no JSON form here"
                )
            pending.extend(item.values())
        elif isinstance(item, list):
            pending.extend(item)


def describe(exc: BaseException) -> str:
    """An exception's own text, for the end of an error line."""
    if isinstance(exc, MemoryError):
        return "out of memory"
    return " ".join(str(exc).splitlines()) or type(exc).__name__


def json_to_msgpack(text: bytes) -> bytes:
    """MessagePack bytes for JSON text, with ``$bytes`` objects turned into bytes."""
    try:
        obj = json.loads(
            text,
            object_hook=_object_hook,
            parse_float=_parse_float,
            parse_constant=_reject_constant,
        )
    except RecursionError:
        raise ConversionError("invalid JSON: nested too deeply") from None
    except ValueError as exc:  # JSONDecodeError, UnicodeDecodeError, digit limits
        raise ConversionError(f"invalid JSON: {exc}") from None
    try:
        return pack(obj)
    except Exception as exc:
        found = None if isinstance(exc, MemoryError) else encode_failure(obj)
        what = f"{found}: {describe(exc)}" if found else describe(exc)
        raise ConversionError(f"cannot encode: {what}") from None


def _decode_at(data: bytes, start: int) -> tuple[object, int]:
    """The value that starts at ``start``, and the offset where it ends."""
    end, failure, message = scan(data, start)
    if failure:
        why = decode_failure(data, start, end, failure)
        raise ConversionError(f"invalid MessagePack: {why}: {message}")
    try:
        return unpack(data if start == 0 and end == len(data) else data[start:end]), end
    except UnicodeDecodeError as exc:
        found = find_invalid_text(data, start)
        if found is None:
            raise ConversionError(f"invalid MessagePack: {describe(exc)}") from None
        offset, message = found
        raise ConversionError(
            f"invalid MessagePack: the string at byte {offset} is not valid UTF-8: {message}"
        ) from None
    except Exception as exc:
        raise ConversionError(f"invalid MessagePack: {describe(exc)}") from None


def _to_json(obj: object, indent: int | None, start: int | None = None) -> bytes:
    """JSON text for a decoded value; ``start`` places a value of a stream."""
    where = "" if start is None else f" in the value at byte {start}"
    _check_no_lookalike(obj, where)
    try:
        text = json.dumps(
            obj, ensure_ascii=False, allow_nan=False, indent=indent, default=_to_json_value
        )
    except ValueError as exc:
        raise ConversionError(f"cannot write as JSON{where}: {exc}") from None
    return (text + "\n").encode("utf-8")


def msgpack_to_json(data: bytes, indent: int | None = None) -> bytes:
    """UTF-8 JSON text, ending in a newline, for data that holds one MessagePack value."""
    obj, end = _decode_at(data, 0)
    if end != len(data):
        raise ConversionError(trailing_bytes(data, end))
    return _to_json(obj, indent)


def msgpack_stream_to_json_lines(data: bytes) -> bytes:
    """One line of JSON per value for data that holds MessagePack values one after
    another (none at all for empty data)."""
    lines = []
    start = 0
    while start < len(data):
        obj, end = _decode_at(data, start)
        lines.append(_to_json(obj, None, start))
        start = end
    return b"".join(lines)
