"""The brindle-msgpack command line: JSON to MessagePack and back.

Run as ``brindle-msgpack``, ``python -m brindle`` or ``python -m brindle.message_pack``,
followed by ``encode`` or ``decode``; see ``--help``.
"""

from __future__ import annotations

import argparse
import os
import sys
from collections.abc import Iterator, Sequence
from typing import BinaryIO, NoReturn

import brindle
from brindle.message_pack._convert import (
    BYTES_KEY,
    ConversionError,
    json_lines_to_msgpack,
    json_to_msgpack,
    msgpack_stream_to_json,
    msgpack_to_json,
)
from brindle.message_pack._stream import Source

PROG = "brindle-msgpack"
STDIO = "-"
MAX_INDENT = 16
# jq's layout: values indented by 2, JSON Lines compact.
DEFAULT_INDENT = 2

_BYTES_HELP = f"""\
Bytes values (MessagePack bin) appear in JSON as {{"{BYTES_KEY}": "<base64>"}}.
encode turns every JSON object that is exactly {{"{BYTES_KEY}": "<valid base64>"}}
back into bytes, so decode followed by encode gives back the same MessagePack.
Any other object, including one whose "{BYTES_KEY}" value is not valid base64,
stays an ordinary map. decode refuses a map that would be mistaken for the
marker, and floats that JSON cannot hold (NaN, infinities)."""

_ENCODE_HELP = """\
Read one JSON value and write it as MessagePack; with --lines, read JSON Lines
(one value per line) and write their MessagePack values one after another.
MessagePack is binary: it is not written to a terminal unless --force is given."""

_DECODE_HELP = f"""\
Read one MessagePack value and write it as JSON (UTF-8), indented by
{DEFAULT_INDENT} spaces unless --indent or --compact says otherwise. Input that
holds anything after the value is refused; with --stream, the input is a
sequence of values, each written as one line of compact JSON (JSON Lines) as
soon as it is decoded. Input that looks like text is refused (--force decodes
it all the same). Errors give the offset (counted from 0) where the input goes
wrong."""


class CliError(Exception):
    """A failure reported as one line on stderr, with exit status 1."""


def _name(path: str) -> str:
    return "standard input" if path == STDIO else path


def _binary_stdin() -> BinaryIO:
    if sys.stdin is None:
        raise CliError("cannot read standard input: it is closed")
    return sys.stdin.buffer


def _binary_stdout() -> BinaryIO:
    if sys.stdout is None:
        raise CliError("cannot write standard output: it is closed")
    return sys.stdout.buffer


def _open_input(path: str) -> BinaryIO:
    if path == STDIO:
        return _binary_stdin()
    try:
        return open(path, "rb")
    except OSError as exc:
        raise CliError(f"cannot read {_name(path)}: {exc.strerror or exc}") from None


def _read_all(path: str) -> bytes:
    file = _open_input(path)
    try:
        return file.read()
    except OSError as exc:
        raise CliError(f"cannot read {_name(path)}: {exc.strerror or exc}") from None
    finally:
        if path != STDIO:
            file.close()


def _pieces(path: str, chunks: Iterator[bytes]) -> Iterator[bytes]:
    """``chunks``, with a failure to read the input reported as such."""
    while True:
        try:
            chunk = next(chunks, None)
        except OSError as exc:
            raise CliError(f"cannot read {_name(path)}: {exc.strerror or exc}") from None
        if chunk is None:
            return
        yield chunk


def _write_all(file: BinaryIO, data: bytes) -> None:
    # A buffered write can return a short count (a pipe whose reader has gone,
    # for one); what it did not take is lost unless it is offered again.
    view = memoryview(data)
    while view:
        view = view[file.write(view) :]
    file.flush()


def _open_output(path: str) -> BinaryIO:
    # Unbuffered: every write reaches the file before it returns, so that a
    # failed write leaves nothing behind in a buffer for the file object's
    # finalizer to try (and fail) again at exit. Writes come in large pieces.
    return open(path, "wb", buffering=0)


class _Output:
    """Standard output, or a file opened at the first write: a conversion that
    fails before it has anything to write leaves an existing file as it was."""

    def __init__(self, path: str) -> None:
        self._path = path
        self._file: BinaryIO | None = _binary_stdout() if path == STDIO else None

    def write(self, data: bytes) -> None:
        if self._path == STDIO:
            # BrokenPipeError and other stdout failures are handled in main().
            assert self._file is not None
            _write_all(self._file, data)
            return
        try:
            if self._file is None:
                self._file = _open_output(self._path)
            _write_all(self._file, data)
        except OSError as exc:
            raise CliError(f"cannot write {self._path}: {exc.strerror or exc}") from None

    def close(self) -> None:
        """Finishes the output; a file that got nothing is created empty."""
        if self._path == STDIO:
            return
        try:
            if self._file is None:
                self._file = _open_output(self._path)
            self._file.close()
        except OSError as exc:
            raise CliError(f"cannot write {self._path}: {exc.strerror or exc}") from None


def _indent(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        value = -1
    if not 0 <= value <= MAX_INDENT:
        raise argparse.ArgumentTypeError(
            f"expected an integer from 0 to {MAX_INDENT}, got {text!r}"
        )
    return value


class _Parser(argparse.ArgumentParser):
    """Reports wrong arguments, in a command too, with the one error prefix."""

    def error(self, message: str) -> NoReturn:
        if sys.stderr is not None:
            self.print_usage(sys.stderr)
        _error(message)
        raise SystemExit(2)


def _add_io_arguments(command: argparse.ArgumentParser, kind: str) -> None:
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
        description=_ENCODE_HELP,
        epilog=_BYTES_HELP,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    _add_io_arguments(encode, "JSON")
    encode.add_argument(
        "--lines",
        action="store_true",
        help="read JSON Lines: one JSON value per line (blank lines are skipped)",
    )
    encode.add_argument(
        "-f",
        "--force",
        action="store_true",
        help="write MessagePack to standard output even when it is a terminal",
    )
    decode = commands.add_parser(
        "decode",
        help="read MessagePack, write JSON",
        description=_DECODE_HELP,
        epilog=_BYTES_HELP,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    _add_io_arguments(decode, "MessagePack")
    decode.add_argument(
        "--stream",
        action="store_true",
        help="decode a sequence of values, one line of JSON each (JSON Lines)",
    )
    layout = decode.add_mutually_exclusive_group()
    layout.add_argument(
        "--indent",
        type=_indent,
        default=None,
        metavar="N",
        help=f"indent nested values by N spaces, 0 to {MAX_INDENT} (0: compact); "
        f"default {DEFAULT_INDENT}, or compact with --stream",
    )
    layout.add_argument(
        "-c",
        "--compact",
        action="store_true",
        help="write each value on one line, without spaces",
    )
    decode.add_argument(
        "-f",
        "--force",
        action="store_true",
        help="decode input even when it looks like text",
    )
    return parser


def _encode(args: argparse.Namespace) -> None:
    if args.output == STDIO and not args.force and _binary_stdout().isatty():
        raise CliError(
            "refusing to write MessagePack to a terminal; "
            "use -o FILE, redirect standard output, or --force"
        )
    output = _Output(args.output)
    if args.lines:
        file = _open_input(args.input)
        try:
            for chunk in _pieces(args.input, json_lines_to_msgpack(Source(file))):
                output.write(chunk)
        finally:
            if args.input != STDIO:
                file.close()
    else:
        output.write(json_to_msgpack(_read_all(args.input)))
    output.close()


def _decode(args: argparse.Namespace) -> None:
    if args.compact:
        indent = 0
    elif args.indent is not None:
        indent = args.indent
    else:
        indent = 0 if args.stream else DEFAULT_INDENT
    if not args.stream:
        data = _read_all(args.input)
        output = _Output(args.output)
        output.write(msgpack_to_json(data, indent, args.force))
        output.close()
        return
    file = _open_input(args.input)
    try:
        output = _Output(args.output)
        chunks = msgpack_stream_to_json(Source(file), indent, args.force)
        for chunk in _pieces(args.input, chunks):
            output.write(chunk)
        output.close()
    finally:
        if args.input != STDIO:
            file.close()


def run(args: argparse.Namespace) -> None:
    try:
        if args.command == "encode":
            _encode(args)
        else:
            _decode(args)
    except ConversionError as exc:
        raise CliError(str(exc)) from None


def _silence_stdout() -> None:
    """Points stdout at /dev/null so the flush at exit cannot fail again."""
    if sys.stdout is None:
        return
    devnull = os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, sys.stdout.fileno())
    os.close(devnull)


def _error(message: str) -> None:
    if sys.stderr is None:
        return
    try:
        print(f"{PROG}: error: {' '.join(message.splitlines())}", file=sys.stderr)
    except (OSError, MemoryError):
        pass


def main(argv: Sequence[str] | None = None) -> int:
    """Runs the command line; returns the exit status (2 for wrong arguments)."""
    args = build_parser().parse_args(argv)
    try:
        run(args)
    except CliError as exc:
        _error(str(exc))
        return 1
    except MemoryError:
        _error("out of memory")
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
