"""Command line for brindle.message_pack: JSON to MessagePack and back.

Run as ``python -m brindle.message_pack encode|decode ...``; see ``--help``.
"""

from __future__ import annotations

import argparse
import base64
import json
import math
import os
import sys
from collections.abc import Sequence
from typing import Any, BinaryIO

from brindle.message_pack import pack, unpack

PROG = "brindle.message_pack"
BYTES_KEY = "$bytes"
STDIO = "-"

# Decoding puts up to 1024 nested containers in front of the JSON encoder, whose
# pure-Python form (used with --indent) takes a few frames per level.
_RECURSION_LIMIT = 5000

_BYTES_HELP = f"""\
Bytes values (MessagePack bin) appear in JSON as {{"{BYTES_KEY}": "<base64>"}}.
encode turns every JSON object that is exactly {{"{BYTES_KEY}": "<valid base64>"}}
back into bytes, so decode followed by encode gives back the same MessagePack.
Any other object, including one whose "{BYTES_KEY}" value is not valid base64,
stays an ordinary map. decode refuses a map that would be mistaken for the
marker, and floats that JSON cannot hold (NaN, infinities)."""


class CliError(Exception):
    """A failure reported as one line on stderr, with exit status 1."""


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
        raise CliError(f"invalid JSON: number {text} is out of range for a 64-bit float")
    return value


def _reject_constant(name: str) -> object:
    raise CliError(f"invalid JSON: {name} is not a JSON value")


def _to_json_value(obj: object) -> object:
    if isinstance(obj, bytes):
        return {BYTES_KEY: base64.b64encode(obj).decode("ascii")}
    raise TypeError(f"Object of type {type(obj).__name__} is not JSON serializable")


def _check_no_lookalike(obj: object) -> None:
    """Refuses maps that encode would read back as bytes (walks without recursion)."""
    pending = [obj]
    while pending:
        item = pending.pop()
        if isinstance(item, dict):
            if _bytes_from_marker(item) is not None:
                raise CliError(
                    f'map {{"{BYTES_KEY}": ...}} holds valid base64 text and would read '
                    "back as bytes; it has no JSON form here"
                )
            pending.extend(item.values())
        elif isinstance(item, list):
            pending.extend(item)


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
        raise CliError("invalid JSON: nested too deeply") from None
    except ValueError as exc:  # JSONDecodeError, UnicodeDecodeError, digit limits
        raise CliError(f"invalid JSON: {exc}") from None
    try:
        return pack(obj)
    except Exception as exc:
        raise CliError(f"cannot encode: {_describe(exc)}") from None


def msgpack_to_json(data: bytes, indent: int | None = None) -> bytes:
    """UTF-8 JSON text, ending in a newline, for the first MessagePack value in data."""
    try:
        obj = unpack(data)
    except Exception as exc:
        raise CliError(f"invalid MessagePack: {_describe(exc)}") from None
    _check_no_lookalike(obj)
    try:
        text = json.dumps(
            obj, ensure_ascii=False, allow_nan=False, indent=indent, default=_to_json_value
        )
    except ValueError as exc:
        raise CliError(f"cannot write as JSON: {exc}") from None
    return (text + "\n").encode("utf-8")


def _describe(exc: BaseException) -> str:
    if isinstance(exc, MemoryError):
        return "out of memory"
    return str(exc) or type(exc).__name__


def _read(path: str) -> bytes:
    try:
        if path == STDIO:
            return sys.stdin.buffer.read()
        with open(path, "rb") as file:
            return file.read()
    except OSError as exc:
        raise CliError(f"cannot read {_name(path)}: {exc.strerror or exc}") from None


def _write_all(file: BinaryIO, data: bytes) -> None:
    # A buffered write can return a short count (a pipe whose reader has gone,
    # for one); what it did not take is lost unless it is offered again.
    view = memoryview(data)
    while view:
        view = view[file.write(view) :]
    file.flush()


def _write(path: str, data: bytes) -> None:
    if path == STDIO:
        # BrokenPipeError and other stdout failures are handled in main().
        _write_all(sys.stdout.buffer, data)
        return
    try:
        with open(path, "wb") as file:
            _write_all(file, data)
    except OSError as exc:
        raise CliError(f"cannot write {_name(path)}: {exc.strerror or exc}") from None


def _name(path: str) -> str:
    return "standard input" if path == STDIO else path


def _non_negative(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        value = -1
    if value < 0:
        raise argparse.ArgumentTypeError(f"expected a non-negative integer, got {text!r}")
    return value


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog=f"python -m {PROG}",
        description="Convert between JSON and MessagePack.",
        epilog=_BYTES_HELP,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")
    encode = commands.add_parser(
        "encode",
        help="read JSON, write MessagePack",
        description="Read one JSON value and write it as MessagePack.",
        epilog=_BYTES_HELP,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    decode = commands.add_parser(
        "decode",
        help="read MessagePack, write JSON",
        description="Read one MessagePack value and write it as JSON (UTF-8). "
        "Bytes after the first value are ignored.",
        epilog=_BYTES_HELP,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    for command, kind in ((encode, "JSON"), (decode, "MessagePack")):
        command.add_argument(
            "input", nargs="?", default=STDIO, metavar="INPUT",
            help=f"{kind} file to read, or - for standard input (default)",
        )
        command.add_argument(
            "-o", "--output", default=STDIO, metavar="OUTPUT",
            help="file to write, or - for standard output (default)",
        )
    decode.add_argument(
        "--indent", type=_non_negative, default=None, metavar="N",
        help="indent nested values by N spaces (default: everything on one line)",
    )
    return parser


def run(args: argparse.Namespace) -> None:
    data = _read(args.input)
    if args.command == "encode":
        result = json_to_msgpack(data)
    else:
        result = msgpack_to_json(data, args.indent)
    _write(args.output, result)


def _silence_stdout() -> None:
    """Points stdout at /dev/null so the flush at exit cannot fail again."""
    devnull = os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, sys.stdout.fileno())
    os.close(devnull)


def main(argv: Sequence[str] | None = None) -> int:
    args = build_parser().parse_args(argv)
    sys.setrecursionlimit(max(sys.getrecursionlimit(), _RECURSION_LIMIT))
    try:
        run(args)
    except CliError as exc:
        message = " ".join(str(exc).splitlines())
        print(f"{PROG}: error: {message}", file=sys.stderr)
        return 1
    except BrokenPipeError:
        _silence_stdout()
        return 1
    except OSError as exc:  # only standard output gets here
        _silence_stdout()
        print(f"{PROG}: error: cannot write standard output: {exc.strerror or exc}",
              file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        return 130
    return 0
