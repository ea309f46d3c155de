"""The brindle-msgpack command line: JSON to MessagePack and back.

Run as ``brindle-msgpack``, ``python -m brindle`` or ``python -m brindle.message_pack``,
followed by ``encode`` or ``decode``; see ``--help``.
"""

from __future__ import annotations

import argparse
import os
import sys
from collections.abc import Sequence
from typing import BinaryIO, NoReturn

import brindle
from brindle.message_pack._convert import (
    BYTES_KEY,
    ConversionError,
    json_to_msgpack,
    msgpack_stream_to_json_lines,
    msgpack_to_json,
)

PROG = "brindle-msgpack"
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

_DECODE_HELP = """\
Read one MessagePack value and write it as JSON (UTF-8). Input that holds
anything after the value is refused; with --stream, the input is a sequence of
values, each written as one line of JSON. Errors name the byte (counted from 0)
where the input goes wrong."""


class CliError(Exception):
    """A failure reported as one line on stderr, with exit status 1."""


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


class _Parser(argparse.ArgumentParser):
    """Reports wrong arguments, in a command too, with the one error prefix."""

    def error(self, message: str) -> NoReturn:
        self.print_usage(sys.stderr)
        _error(message)
        raise SystemExit(2)


def build_parser() -> argparse.ArgumentParser:
    parser = _Parser(
        prog=PROG,
        description="Convert between JSON and MessagePack.",
        epilog=_BYTES_HELP,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    parser.add_argument("--version", action="version", version=f"brindle {brindle.__version__}")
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
        description=_DECODE_HELP,
        epilog=_BYTES_HELP,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    for command, kind in ((encode, "JSON"), (decode, "MessagePack")):
        command.add_argument(
            "input",
            nargs="?",
            default=STDIO,
            metavar="INPUT",
            help=f"{kind} file to read, or - for standard input (default)",
        )
        command.add_argument(
            "-o",
            "--output",
            default=STDIO,
            metavar="OUTPUT",
            help="file to write, or - for standard output (default)",
        )
    layout = decode.add_mutually_exclusive_group()
    layout.add_argument(
        "--indent",
        type=_non_negative,
        default=None,
        metavar="N",
        help="indent nested values by N spaces (default: everything on one line)",
    )
    layout.add_argument(
        "--stream",
        action="store_true",
        help="decode a sequence of values, one line of JSON each (JSON Lines)",
    )
    return parser


def run(args: argparse.Namespace) -> None:
    data = _read(args.input)
    try:
        if args.command == "encode":
            result = json_to_msgpack(data)
        elif args.stream:
            result = msgpack_stream_to_json_lines(data)
        else:
            result = msgpack_to_json(data, args.indent)
    except ConversionError as exc:
        raise CliError(str(exc)) from None
    _write(args.output, result)


def _silence_stdout() -> None:
    """Points stdout at /dev/null so the flush at exit cannot fail again."""
    devnull = os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, sys.stdout.fileno())
    os.close(devnull)


def _error(message: str) -> None:
    print(f"{PROG}: error: {' '.join(message.splitlines())}", file=sys.stderr)


def main(argv: Sequence[str] | None = None) -> int:
    """Runs the command line; returns the exit status (2 for wrong arguments)."""
    args = build_parser().parse_args(argv)
    sys.setrecursionlimit(max(sys.getrecursionlimit(), _RECURSION_LIMIT))
    try:
        run(args)
    except CliError as exc:
        _error(str(exc))
        return 1
    except BrokenPipeError:
        _silence_stdout()
        return 1
    except OSError as exc:  # only standard output gets here
        _silence_stdout()
        _error(f"cannot write standard output: {exc.strerror or exc}")
        return 1
    except KeyboardInterrupt:
        return 130
    return 0
