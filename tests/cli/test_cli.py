"""The brindle-msgpack command line, run as a subprocess."""

from __future__ import annotations

import base64
import gzip
import json
import os
import pty
import resource
import signal
import subprocess
import sys
import time
import tomllib
from collections.abc import Callable
from dataclasses import dataclass
from importlib.metadata import version
from pathlib import Path
from typing import Any

import pytest
from hypothesis import assume, given, settings
from hypothesis import strategies as st

import brindle
from brindle.message_pack import pack, unpack
from objects import packable

ROOT = Path(__file__).resolve().parents[2]
SAMPLE = ROOT / "examples" / "sample.json"
PREFIX = "brindle-msgpack: error: "
MIB = 1 << 20

# The three ways to start the command line; the console script sits beside the
# interpreter of the environment it was installed into.
MODULE = [sys.executable, "-m", "brindle.message_pack"]
ENTRY_POINTS = {
    "python -m brindle.message_pack": MODULE,
    "python -m brindle": [sys.executable, "-m", "brindle"],
    "brindle-msgpack": [str(Path(sys.executable).parent / "brindle-msgpack")],
}


def run_cli(
    *args: str | Path,
    stdin: bytes = b"",
    command: list[str] = MODULE,
    preexec_fn: Callable[[], None] | None = None,
    stdout: int = subprocess.PIPE,
) -> subprocess.CompletedProcess[bytes]:
    return subprocess.run(
        [*command, *map(str, args)],
        input=stdin,
        stdout=stdout,
        stderr=subprocess.PIPE,
        timeout=120,
        preexec_fn=preexec_fn,
    )


def nested_lists(depth: int) -> Any:
    value: Any = None
    for _ in range(depth):
        value = [value]
    return value


def marked(value: Any) -> Any:
    """The value as decode writes it in JSON, bytes as {"$bytes": ...}."""
    return json.loads(json.dumps(value, default=lambda b: {"$bytes": base64.b64encode(b).decode()}))


def test_sample_round_trips_through_files(tmp_path: Path) -> None:
    packed, decoded, repacked = tmp_path / "a.msgpack", tmp_path / "a.json", tmp_path / "b.msgpack"

    assert run_cli("encode", SAMPLE, "-o", packed).returncode == 0
    assert run_cli("decode", packed, "-o", decoded, "--indent", "2").returncode == 0
    assert run_cli("encode", decoded, "-o", repacked).returncode == 0

    assert json.loads(decoded.read_text("utf-8")) == json.loads(SAMPLE.read_text("utf-8"))
    assert repacked.read_bytes() == packed.read_bytes()


@pytest.mark.parametrize("dash", [(), ("-", "-o", "-")], ids=["default", "explicit-dash"])
def test_standard_streams(dash: tuple[str, ...]) -> None:
    text = SAMPLE.read_bytes()
    encoded = run_cli("encode", *dash, stdin=text)
    assert encoded.returncode == 0, encoded.stderr
    assert unpack(encoded.stdout) == unpack(run_cli("encode", SAMPLE).stdout)

    decoded = run_cli("decode", *dash, stdin=encoded.stdout)
    assert decoded.returncode == 0, decoded.stderr
    assert json.loads(decoded.stdout) == json.loads(text)


@pytest.mark.parametrize(
    ("json_text", "expected"),
    [
        ('{"$bytes": "AAH/"}', b"\x00\x01\xff"),
        ('{"$bytes": ""}', b""),
        ('[{"k": {"$bytes": "QQ=="}}]', [{"k": b"A"}]),
        # Anything but exactly one "$bytes" key with valid base64 stays a map.
        ('{"$bytes": "QQ"}', {"$bytes": "QQ"}),
        ('{"$bytes": "not base64!"}', {"$bytes": "not base64!"}),
        ('{"$bytes": "wä=="}', {"$bytes": "wä=="}),
        ('{"$bytes": 5}', {"$bytes": 5}),
        ('{"$bytes": "QQ==", "x": 1}', {"$bytes": "QQ==", "x": 1}),
    ],
)
def test_bytes_marker_on_encode(json_text: str, expected: object) -> None:
    result = run_cli("encode", stdin=json_text.encode())
    assert result.returncode == 0, result.stderr
    assert unpack(result.stdout) == expected


@pytest.mark.parametrize(
    "value",
    [b"", b"\x00\xff" * 300, {"blob": b"\x80", "text": "\x80"}, [b"a", "a", {"$bytes": 1}]],
)
@pytest.mark.parametrize("layout", [[], ["--compact"], ["--indent", "7"]])
def test_decode_then_encode_is_byte_exact(value: object, layout: list[str]) -> None:
    packed = pack(value)
    decoded = run_cli("decode", *layout, stdin=packed)
    assert decoded.returncode == 0, decoded.stderr
    assert run_cli("encode", stdin=decoded.stdout).stdout == packed


@pytest.mark.parametrize("layout", [[], ["--compact"]], ids=["indented", "compact"])
def test_decode_handles_the_deepest_accepted_nesting(layout: list[str]) -> None:
    result = run_cli("decode", *layout, stdin=pack(nested_lists(1024)))
    assert result.returncode == 0, result.stderr[-300:]
    assert json.loads(result.stdout) == nested_lists(1024)


@dataclass(frozen=True)
class Case:
    """A run of the command line: its arguments and input, and what it must give:
    the exit status, the start of standard output, and the last line of standard
    error (the only one, or after the usage for status 2)."""

    args: list[str]
    stdin: bytes
    status: int
    out: bytes = b""
    err: str = ""
    closed: int | None = None  # a standard stream the command starts without
    memory: int | None = None  # an address-space cap

    def run(self, tmp: Path) -> subprocess.CompletedProcess[bytes]:
        def start() -> None:
            if self.closed is not None:
                os.close(self.closed)
            if self.memory is not None:
                resource.setrlimit(resource.RLIMIT_AS, (self.memory, self.memory))

        args = [arg.replace("{tmp}", str(tmp)).replace("{root}", str(ROOT)) for arg in self.args]
        return run_cli(*args, stdin=self.stdin, preexec_fn=start)


CAST = "Unable to cast Python instance of type"
BAD = "invalid MessagePack: "
NOT_ONE = (
    "not one MessagePack value: {} the value that ends at offset {} "
    "(--stream decodes a sequence of values)"
)
NOT_MSGPACK = (
    "this does not look like MessagePack: {} the value that ends at offset {}, "
    "and they do not decode as MessagePack values either"
)
NO_JSON = "cannot write as JSON: "
IN_VALUE = "in value {} of the stream, which starts at offset {}"
LOOKS_JSON = "this looks like JSON; did you mean `encode`?"
RECORD = {"a": [1, b"\x01"]}


def c(
    args: str, stdin: bytes, status: int, out: bytes | str = b"", err: str = "", **kw: Any
) -> Case:
    out = out if isinstance(out, bytes) else f"{out}\n".encode() if out else b""
    return Case(args.split(), stdin, status, out, err, **kw)


CASES: dict[str, Case] = {
    # Layout: indented by 2 by default, JSON Lines compact with --stream.
    "decode": c("decode", pack(RECORD), 0, "{"),
    "decode --compact": c("decode --compact", pack(RECORD), 0, '{"a":[1,{"$bytes":"AQ=="}]}'),
    "decode --indent 0": c("decode --indent 0", pack(RECORD), 0, '{"a":[1,{"$bytes":"AQ=="}]}'),
    "decode --indent 4": c("decode --indent 4", pack([1]), 0, b"[\n    1\n]\n"),
    "largest indent": c("decode --indent 16", pack([1]), 0, b"[\n" + b" " * 16 + b"1\n]\n"),
    "decode a printable byte": c("decode", b"5", 0, "53"),
    "stream": c("decode --stream", pack(RECORD) + pack(2), 0, b'{"a":[1,{"$bytes":"AQ=="}]}\n2\n'),
    "stream --indent": c("decode --stream --indent 2", pack({"a": 1}) * 2, 0, b'{\n  "a": 1\n}\n{'),
    "stream of nothing": c("decode --stream", b"", 0),
    # One value and nothing after it.
    "trailing bytes": c("decode", b"\x01\x02\x03", 1, err=NOT_ONE.format("2 more bytes follow", 1)),
    "trailing value": c(
        "decode", b"\xc0\xa1a\xc0", 1, err=NOT_ONE.format("3 more bytes follow", 1)
    ),
    "trailing byte": c(
        "decode", pack([1, 2]) + b"\x00", 1, err=NOT_ONE.format("1 more byte follows", 3)
    ),
    # Input that is not MessagePack, though its first byte starts a value.
    "junk after a value": c(
        "decode", b"\x05\xc1\x00", 1, err=NOT_MSGPACK.format("2 more bytes follow", 1)
    ),
    "ELF": c(
        "decode",
        b"\x7fELF\x02\x01\x01" + bytes(57),
        1,
        err="this looks like an ELF executable or library, not MessagePack",
    ),
    "gzip": c(
        "decode",
        gzip.compress(b"{}", mtime=0),
        1,
        err="this looks like gzip-compressed data, not MessagePack",
    ),
    "gzip as a stream": c(
        "decode --stream",
        gzip.compress(b"{}", mtime=0),
        1,
        err="this looks like gzip-compressed data, not MessagePack",
    ),
    # The module's errors, with the notes that say where.
    "empty": c("decode", b"", 1, err=f"{BAD}the input is empty: Buffer overflow reading byte"),
    "cut in an array": c(
        "decode",
        b"\x92\x01",
        1,
        err=f"{BAD}the input ends at offset 2, where one more byte was due: "
        "Buffer overflow reading byte",
    ),
    "cut in a uint16": c(
        "decode",
        b"\x92\xcd\x01",
        1,
        err=f"{BAD}the input ends at offset 3, inside the 2-byte field that starts at offset 2: "
        "Buffer overflow reading uint16",
    ),
    "cut in a length": c(
        "decode",
        b"\xdb\x00\x00\x00",
        1,
        err=f"{BAD}the input ends at offset 4, inside the 4-byte field that starts at offset 1: "
        "Buffer overflow reading uint32",
    ),
    "cut in a float": c(
        "decode",
        b"\x91\xcb\x00",
        1,
        err=f"{BAD}the input ends at offset 3, inside the 8-byte field that starts at offset 2: "
        "Buffer overflow reading uint64",
    ),
    "cut in a str": c(
        "decode",
        b"\xa3ab",
        1,
        err=f"{BAD}the input ends at offset 3, after 2 of the 3 bytes of text that start at "
        "offset 1: Buffer overflow reading string",
    ),
    "cut in a bin": c(
        "decode",
        b"\x92\xc0\xc5\x00\x03\x01",
        1,
        err=f"{BAD}the input ends at offset 6, after 1 of the 3 bytes of binary data that start "
        "at offset 5: Buffer overflow reading bytes",
    ),
    "0xc1": c(
        "decode",
        b"\x92\xc0\xc1",
        1,
        err=f"{BAD}byte 0xc1 at offset 2 is never used in MessagePack: Unknown tag: 0xC1",
    ),
    "float 32": c(
        "decode",
        b"\xca\x00\x00\x00\x00",
        1,
        err=f"{BAD}byte 0xca at offset 0 starts a float 32, which this format does not use: "
        "Unknown tag: 0xCA",
    ),
    "int key": c(
        "decode",
        b"\x82\xa1a\x01\x02\x03",
        1,
        err=f"{BAD}the map key at offset 4 is an int, not a str: std::get: wrong index for variant",
    ),
    "error in a key": c(
        "decode",
        b"\x81\x92\xc0",
        1,
        err=f"{BAD}the input ends at offset 3, where one more byte was due: "
        "Buffer overflow reading byte",
    ),
    "too deep": c(
        "decode",
        b"\x91" * 1025 + b"\xc0",
        1,
        err=f"{BAD}the array at offset 1024 nests deeper than 1024 containers: "
        "MessagePack nesting depth limit of 1024 exceeded",
    ),
    "bad text": c(
        "decode",
        b"\x92\xa1\xff\x81\xa2a\xfe\x01",
        1,
        err=f"{BAD}byte 0xff at offset 2, in the str whose text starts at offset 2, is not valid "
        "UTF-8: 'utf-8' codec can't decode byte 0xff in position 0: invalid start byte",
    ),
    "bad text at its end": c(
        "decode",
        b"\x81\xa1k\xa3ab\xe9",
        1,
        err=f"{BAD}byte 0xe9 at offset 6, in the str whose text starts at offset 4, is not valid "
        "UTF-8: 'utf-8' codec can't decode byte 0xe9 in position 2: unexpected end of data",
    ),
    "bad text a later key replaces": c(
        "decode",
        b"\x82\xa1a\xa1\xff\xa1a\x01",
        1,
        err=f"{BAD}byte 0xff at offset 4, in the str whose text starts at offset 4, is not valid "
        "UTF-8: 'utf-8' codec can't decode byte 0xff in position 0: invalid start byte",
    ),
    "bad key": c(
        "decode --stream",
        b"\xc0\x82\xa1\xff\x01\xa1\xff\x02",
        1,
        "null",
        f"{BAD}byte 0xff at offset 3, in the map key whose text starts at offset 3, is not valid "
        f"UTF-8, {IN_VALUE.format(2, 1)}: 'utf-8' codec can't decode byte 0xff in position 0: "
        "invalid start byte",
    ),
    "stream non-text key": c(
        "decode --stream",
        b"\x01\xc0\x81\xd3" + bytes(7) + b"\x01\x01",
        1,
        b"1\nnull\n",
        f"{BAD}the map key at offset 3 is an int, not a str, {IN_VALUE.format(3, 2)}: "
        "std::get: wrong index for variant",
    ),
    # Past the first read of the input (64 KiB), offsets still count from its start.
    "stream non-text key after 64 KiB": c(
        "decode --stream",
        bytes(70_000) + b"\x81\xc0\x01",
        1,
        b"0\n" * 70_000,
        f"{BAD}the map key at offset 70001 is nil, not a str, {IN_VALUE.format(70_001, 70_000)}: "
        "std::get: wrong index for variant",
    ),
    # With --stream, the values before a failure are written, then the failure.
    "stream cut in a str": c(
        "decode --stream",
        b"\x01\xa3ab",
        1,
        "1",
        f"{BAD}the input ends at offset 4, after 2 of the 3 bytes of text that start at offset 2, "
        f"{IN_VALUE.format(2, 1)}: Buffer overflow reading string",
    ),
    "stream cut in an array": c(
        "decode --stream",
        b"\x01\x02\x92\xc0",
        1,
        b"1\n2\n",
        f"{BAD}the input ends at offset 4, where one more byte was due, {IN_VALUE.format(3, 2)}: "
        "Buffer overflow reading byte",
    ),
    "stream 0xc1": c(
        "decode --stream",
        b"\x01\x02\xc1",
        1,
        b"1\n2\n",
        f"{BAD}byte 0xc1 at offset 2 is never used in MessagePack, {IN_VALUE.format(3, 2)}: "
        "Unknown tag: 0xC1",
    ),
    # Values that JSON cannot hold.
    "nan": c("decode", pack(float("nan")), 1, err=f"{NO_JSON}the float nan at $ has no JSON form"),
    "stream inf": c(
        "decode --stream",
        b"\xc0" + pack([{"x": float("inf")}]),
        1,
        "null",
        f'{NO_JSON}{IN_VALUE.format(2, 1)}: the float inf at $[0]["x"] has no JSON form',
    ),
    "marker lookalike": c(
        "decode",
        pack([{"$bytes": "QQ=="}]),
        1,
        err=f'{NO_JSON}the map {{"$bytes": ...}} at $[0] holds valid base64 text and would read '
        "back as bytes, so it has no JSON form here",
    ),
    # Input that is text, not MessagePack.
    "JSON": c("decode", b'{"a": 1}\n', 1, err=LOOKS_JSON),
    "stream of JSON": c("decode --stream", b'{"a": 1}\n', 1, err=LOOKS_JSON),
    "stream of JSON without a newline": c("decode --stream", b'{"a":1}', 1, err=LOOKS_JSON),
    "JSON Lines": c(
        "decode --stream",
        b'{"a": 1}\n{"b": 2}\n',
        1,
        err="this looks like JSON Lines; did you mean `encode --lines`?",
    ),
    "text": c("decode {root}/README.md", b"", 1, err="this looks like text, not MessagePack"),
    "text --force": c("decode --force", b"ab", 1, err=NOT_ONE.format("1 more byte follows", 1)),
    "stream text --force": c("decode --stream --force", b"ab", 0, b"97\n98\n"),
    # encode.
    "encode": c("encode", b'{"a": [1, {"$bytes": "AQ=="}]}', 0, pack(RECORD)),
    "encode --lines": c(
        "encode --lines", b'{"a": 1}\n\n [2] \r\n3', 0, pack({"a": 1}) + pack([2]) + pack(3)
    ),
    "encode --lines of nothing": c("encode --lines", b"", 0),
    "invalid JSON": c(
        "encode", b'{"a": }', 1, err="invalid JSON: Expecting value: line 1 column 7"
    ),
    "invalid JSON line": c(
        "encode --lines",
        b'1\n{"a": }\n',
        1,
        pack(1),
        "invalid JSON on line 2: Expecting value at column 7",
    ),
    "JSON that is not UTF-8": c("encode", b"\xff\xff\xff\xff", 1, err="invalid JSON: "),
    "MessagePack to encode": c(
        "encode", pack(RECORD), 1, err="this looks like MessagePack; did you mean `decode`?"
    ),
    "several JSON values": c(
        "encode",
        b'{"a": 1}\n{"b": 2}\n',
        1,
        err="invalid JSON: Extra data: line 2 column 1 (char 9) "
        "(several values? `encode --lines` reads one per line)",
    ),
    "JSON line that is not UTF-8": c(
        "encode --lines",
        b'1\n"\xff"\n',
        1,
        pack(1),
        "invalid JSON on line 2: 'utf-8' codec can't decode byte 0xff in position 1: invalid start byte",
    ),
    "NaN": c("encode", b"[NaN]", 1, err="invalid JSON: NaN is not a JSON value"),
    "-Infinity": c("encode", b"-Infinity", 1, err="invalid JSON: -Infinity is not a JSON value"),
    "1e400": c(
        "encode", b"1e400", 1, err="invalid JSON: number 1e400 is out of range for a 64-bit float"
    ),
    "nested too deeply for JSON": c(
        "encode", b"[" * 100_000 + b"]" * 100_000, 1, err="invalid JSON: nested too deeply"
    ),
    "int out of range": c(
        "encode",
        b'[1, {"a": [18446744073709551616]}]',
        1,
        err=f"cannot encode: $[1][\"a\"][0]: int 18446744073709551616: {CAST} <class 'int'>",
    ),
    "negative int out of range": c(
        "encode",
        b'{"x y": -9223372036854775809}',
        1,
        err=f"cannot encode: $[\"x y\"]: int -9223372036854775809: {CAST} <class 'int'>",
    ),
    "long int": c(
        "encode",
        b"1" * 100,
        1,
        err=f"cannot encode: $: int of 330 bits: {CAST} <class 'int'>",
    ),
    "int out of range on a line": c(
        "encode --lines",
        b"1\n18446744073709551616\n",
        1,
        pack(1),
        f"cannot encode line 2: $: int 18446744073709551616: {CAST} <class 'int'>",
    ),
    "lone surrogate": c(
        "encode",
        b'{"a": [true, "\\udc00"]}',
        1,
        err=f"cannot encode: $[\"a\"][1]: str '\\udc00': {CAST} <class 'str'>",
    ),
    "lone surrogate in a key": c(
        "encode",
        b'[{"ok": 1, "\\ud800": 2}]',
        1,
        err=f"cannot encode: $[0]: a key of this dict: str '\\ud800': {CAST} <class 'str'>",
    ),
    "too deep to encode": c(
        "encode",
        b"[" * 1025 + b"]" * 1025,
        1,
        err="cannot encode: $" + "[0]" * 40 + "..." + "[0]" * 40 + ": list of length 0: "
        "MessagePack nesting depth limit of 1024 exceeded",
    ),
    # Files and streams.
    "missing input": c(
        "encode {tmp}/missing.json",
        b"",
        1,
        err="cannot read {tmp}/missing.json: No such file or directory",
    ),
    "directory input": c("decode {tmp}", b"", 1, err="cannot read {tmp}: Is a directory"),
    "output in a missing directory": c(
        "encode -o {tmp}/no/such/dir/out",
        b"1",
        1,
        err="cannot write {tmp}/no/such/dir/out: No such file or directory",
    ),
    "full disk": c(
        "encode -o /dev/full", b"1", 1, err="cannot write /dev/full: No space left on device"
    ),
    "closed stdin": c("decode", b"", 1, err="cannot read standard input: it is closed", closed=0),
    "closed stdin, stream": c(
        "decode --stream", b"", 1, err="cannot read standard input: it is closed", closed=0
    ),
    "closed stdout": c(
        "decode", pack(1), 1, err="cannot write standard output: it is closed", closed=1
    ),
    "closed stdout, encode": c(
        "encode", b"1", 1, err="cannot write standard output: it is closed", closed=1
    ),
    # Memory runs out: said so, never "invalid".
    "out of memory decoding": c(
        "decode",
        b"\xdd" + (40_000_000).to_bytes(4, "big") + b"\xc0" * 40_000_000,
        1,
        err="out of memory while decoding",
        memory=200 * MIB,
    ),
    "out of memory reading JSON": c(
        "encode",
        b"[" + b"0," * 20_000_000 + b"0]",
        1,
        err="out of memory while reading JSON",
        memory=200 * MIB,
    ),
    # Wrong arguments: status 2.
    "absurd indent": c(
        "decode --indent 99999999999999999999",
        b"",
        2,
        err="argument --indent: expected an integer from 0 to 16, got '99999999999999999999'",
    ),
    "indent one past the largest": c(
        "decode --indent 17",
        b"",
        2,
        err="argument --indent: expected an integer from 0 to 16, got '17'",
    ),
    "indent not a number": c(
        "decode --indent two",
        b"",
        2,
        err="argument --indent: expected an integer from 0 to 16, got 'two'",
    ),
    "negative indent": c(
        "decode --indent -1", b"", 2, err="argument --indent: expected an integer from 0 to 16"
    ),
    "indent and compact": c(
        "decode --indent 2 --compact",
        b"",
        2,
        err="argument -c/--compact: not allowed with argument --indent",
    ),
    "no command": c("", b"", 2, err="the following arguments are required: COMMAND"),
    "unknown command": c(
        "frobnicate", b"", 2, err="argument COMMAND: invalid choice: 'frobnicate'"
    ),
    "unknown option": c("encode --bogus", b"", 2, err="unrecognized arguments: --bogus"),
    "lines for decode": c("decode --lines", b"", 2, err="unrecognized arguments: --lines"),
}

MARKS = {
    "full disk": pytest.mark.skipif(
        not os.path.exists("/dev/full"), reason="This machine has no /dev/full."
    ),
    "out of memory decoding": pytest.mark.memory_capped,
    "out of memory reading JSON": pytest.mark.memory_capped,
}


@pytest.mark.parametrize("name", [pytest.param(name, marks=MARKS.get(name, ())) for name in CASES])
def test_cases(tmp_path: Path, name: str) -> None:
    case = CASES[name]
    result = case.run(tmp_path)
    stderr = result.stderr.decode("utf-8", "replace")
    lines = stderr.splitlines()
    assert result.returncode == case.status, stderr
    assert result.stdout.startswith(case.out), result.stdout[:200]
    if case.status == 0:
        assert stderr == ""
        return
    assert "Traceback" not in stderr
    if case.status == 2:
        assert lines[0].startswith("usage:"), stderr
    else:
        assert len(lines) == 1, stderr
    assert lines[-1].startswith(PREFIX + case.err.replace("{tmp}", str(tmp_path))), stderr


def run_on_a_terminal(*args: str, stdin: bytes) -> tuple[int, bytes, bytes]:
    """Runs the command line with a terminal as standard output: (status, what
    reached the terminal, standard error)."""
    leader, follower = pty.openpty()
    try:
        result = run_cli(*args, stdin=stdin, stdout=follower)
        os.close(follower)
        follower = -1
        shown = b""
        while True:
            try:
                piece = os.read(leader, 4096)
            except OSError:  # EIO: the terminal's other end has closed
                break
            if not piece:
                break
            shown += piece
        return result.returncode, shown, result.stderr
    finally:
        os.close(leader)
        if follower >= 0:
            os.close(follower)


def test_encode_writes_binary_to_a_terminal_only_when_forced(tmp_path: Path) -> None:
    status, shown, stderr = run_on_a_terminal("encode", stdin=b"[1, 2]")
    assert (status, shown) == (1, b"")
    assert stderr.decode() == (
        f"{PREFIX}refusing to write MessagePack to a terminal; "
        "use -o FILE, redirect standard output, or --force\n"
    )
    status, shown, _ = run_on_a_terminal("encode", "--force", stdin=b"[1, 2]")
    assert status == 0 and shown.replace(b"\r\n", b"\n") == pack([1, 2])
    target = tmp_path / "out.msgpack"
    status, shown, _ = run_on_a_terminal("encode", "-o", str(target), stdin=b"[1, 2]")
    assert (status, shown, target.read_bytes()) == (0, b"", pack([1, 2]))
    # JSON is text: decode writes to a terminal.
    status, shown, _ = run_on_a_terminal("decode", "--compact", stdin=pack([1, 2]))
    assert (status, shown) == (0, b"[1,2]\r\n")


@settings(max_examples=25)
@given(st.lists(packable, max_size=6))
def test_encode_lines_and_decode_stream_are_inverses(values: list[Any]) -> None:
    stream = b"".join(pack(value) for value in values)
    lines = run_cli("decode", "--stream", "--force", stdin=stream)
    # Infinities, and maps that read as the bytes marker, have no JSON form.
    assume(b"cannot write as JSON" not in lines.stderr)
    assert lines.returncode == 0, lines.stderr
    assert [json.loads(line) for line in lines.stdout.splitlines()] == marked(values)
    again = run_cli("encode", "--lines", stdin=lines.stdout)
    assert (again.returncode, again.stdout) == (0, stream)


def test_stream_writes_each_value_as_it_arrives() -> None:
    with subprocess.Popen(
        [*MODULE, "decode", "--stream"],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
    ) as process:
        assert process.stdin is not None and process.stdout is not None
        for value in [{"a": 1}, "x" * 100_000, [None]]:
            encoding = pack(value)
            # Written in two parts; the line comes once the second is in.
            process.stdin.write(encoding[:-1])
            process.stdin.flush()
            process.stdin.write(encoding[-1:])
            process.stdin.flush()
            assert json.loads(process.stdout.readline()) == value
        process.stdin.close()
        assert process.stdout.read() == b""
        assert process.wait(timeout=120) == 0


def test_failed_conversion_leaves_output_file_alone(tmp_path: Path) -> None:
    target = tmp_path / "out.msgpack"
    target.write_bytes(b"keep me")
    assert run_cli("encode", "-o", target, stdin=b"[1, ").returncode == 1
    assert run_cli("decode", "--stream", "-o", target, stdin=b"\xc1").returncode == 1
    assert run_cli("encode", "--lines", "-o", target, stdin=b"[1, \n").returncode == 1
    assert target.read_bytes() == b"keep me"
    # An empty stream makes an empty file.
    assert run_cli("decode", "--stream", "-o", target, stdin=b"").returncode == 0
    assert target.read_bytes() == b""


def test_version_is_the_one_in_pyproject() -> None:
    project = tomllib.loads((ROOT / "pyproject.toml").read_text("utf-8"))["project"]
    assert brindle.__version__ == version("brindle-msgpack") == project["version"]


@pytest.mark.parametrize("name", ENTRY_POINTS)
def test_entry_points_work_alike(name: str) -> None:
    command = ENTRY_POINTS[name]
    shown = run_cli("--version", command=command)
    assert (shown.returncode, shown.stdout) == (0, f"brindle {brindle.__version__}\n".encode())

    converted = run_cli("decode", "--compact", stdin=pack(RECORD), command=command)
    assert (converted.returncode, converted.stdout) == (0, b'{"a":[1,{"$bytes":"AQ=="}]}\n')

    failed = run_cli("decode", stdin=b"\x01\x02\x03", command=command)
    assert failed.returncode == 1
    assert failed.stderr.decode() == PREFIX + NOT_ONE.format("2 more bytes follow", 1) + "\n"

    wrong = run_cli("frobnicate", command=command)
    assert wrong.returncode == 2
    assert wrong.stderr.decode().splitlines()[-1].startswith(PREFIX + "argument COMMAND")


@pytest.mark.parametrize("args", [[], ["encode"], ["decode"]])
def test_help_documents_the_bytes_marker(args: list[str]) -> None:
    result = run_cli(*args, "--help")
    assert result.returncode == 0
    assert b'{"$bytes": "<base64>"}' in result.stdout


def test_closed_stdout_is_quiet() -> None:
    big = pack(["x" * 1000] * 2000)  # far more than a pipe holds
    with subprocess.Popen(
        [sys.executable, "-m", "brindle.message_pack", "decode", "--compact"],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
    ) as process:
        assert process.stdin is not None and process.stdout is not None
        assert process.stderr is not None
        process.stdin.write(big)
        process.stdin.close()
        assert process.stdout.read(10) == b'["xxxxxxxx'
        process.stdout.close()
        stderr = process.stderr.read()
        assert process.wait(timeout=120) == 1
    assert stderr == b""


@pytest.mark.parametrize("command", ["decode", "decode --stream", "encode --lines"])
def test_ctrl_c_exits_with_130_and_no_traceback(command: str) -> None:
    """Ctrl-C while the command waits for input ends it as a shell expects of
    an interrupted program: status 128 + SIGINT, nothing on standard error."""
    child = subprocess.Popen(
        [*MODULE, *command.split()],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        # A shell starts background jobs with SIGINT ignored, and an
        # interpreter started so keeps it ignored.
        preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL),
    )
    try:
        maps = Path(f"/proc/{child.pid}/maps")
        deadline = time.monotonic() + 60
        while "tallow_bindings" not in maps.read_text() and time.monotonic() < deadline:
            time.sleep(0.05)
        time.sleep(0.5)  # into the read of standard input
        child.send_signal(signal.SIGINT)
        _, stderr = child.communicate(timeout=30)
    finally:
        child.kill()
        child.communicate()
    assert (child.returncode, stderr) == (128 + signal.SIGINT, b"")
