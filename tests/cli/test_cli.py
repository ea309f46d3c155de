"""The brindle-msgpack command line, run as a subprocess."""

from __future__ import annotations

import base64
import json
import os
import subprocess
import sys
import tomllib
from importlib.metadata import version
from pathlib import Path
from typing import Any

import pytest

import brindle
from brindle.message_pack import pack, unpack

ROOT = Path(__file__).resolve().parents[2]
SAMPLE = ROOT / "examples" / "sample.json"
PREFIX = "brindle-msgpack: error: "

# The three ways to start the command line; the console script sits beside the
# interpreter of the environment it was installed into.
MODULE = [sys.executable, "-m", "brindle.message_pack"]
ENTRY_POINTS = {
    "python -m brindle.message_pack": MODULE,
    "python -m brindle": [sys.executable, "-m", "brindle"],
    "brindle-msgpack": [str(Path(sys.executable).parent / "brindle-msgpack")],
}


def run_cli(
    *args: str | Path, stdin: bytes = b"", command: list[str] = MODULE
) -> subprocess.CompletedProcess[bytes]:
    return subprocess.run(
        [*command, *map(str, args)],
        input=stdin,
        capture_output=True,
        timeout=120,
    )


def nested_lists(depth: int) -> Any:
    value: Any = None
    for _ in range(depth):
        value = [value]
    return value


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
def test_decode_then_encode_is_byte_exact(value: object) -> None:
    packed = pack(value)
    decoded = run_cli("decode", stdin=packed)
    assert decoded.returncode == 0, decoded.stderr
    assert run_cli("encode", stdin=decoded.stdout).stdout == packed


@pytest.mark.parametrize("indent", [[], ["--indent", "2"]], ids=["compact", "indented"])
def test_decode_handles_the_deepest_accepted_nesting(indent: list[str]) -> None:
    result = run_cli("decode", *indent, stdin=pack(nested_lists(1024)))
    assert result.returncode == 0, result.stderr[-300:]
    assert json.loads(result.stdout) == nested_lists(1024)


ERRORS: list[Any] = [
    # (args, stdin, text the message must contain)
    (["decode", str(ROOT / "README.md")], b"", "more bytes follow the value that ends at byte 1"),
    (["encode"], b'{"a": }', "invalid JSON: Expecting value"),
    (["encode"], b"\xff\xff\xff\xff", "invalid JSON"),
    (["encode"], b"18446744073709551616", "Unable to cast Python instance of type <class 'int'>"),
    (["encode"], b"-9223372036854775809", "Unable to cast Python instance of type <class 'int'>"),
    (["encode"], b'"\\ud800"', "Unable to cast Python instance of type <class 'str'>"),
    (["encode"], b"[NaN]", "NaN"),
    (["encode"], b"-Infinity", "Infinity"),
    (["encode"], b"1e400", "1e400"),
    (["encode"], b"[" * 1025 + b"]" * 1025, "nesting depth limit of 1024 exceeded"),
    (["encode"], b"[" * 100_000 + b"]" * 100_000, "nested too deeply"),
    (["decode"], pack(float("nan")), "not JSON compliant"),
    (["decode"], pack([{"$bytes": "QQ=="}]), "would read back as bytes"),
    (["encode", "{tmp}/missing.json"], b"", "No such file or directory"),
    (["decode", "{tmp}"], b"", "Is a directory"),
    (["encode", "-o", "{tmp}/no/such/dir/out"], b"1", "No such file or directory"),
    pytest.param(
        ["encode", "-o", "/dev/full"],
        b"1",
        "No space left on device",
        marks=pytest.mark.skipif(not os.path.exists("/dev/full"), reason="no /dev/full"),
    ),
]


CAST = "Unable to cast Python instance of type"
TOO_SHORT = "invalid MessagePack: the input ends at byte"
NOT_ONE = (
    "not one MessagePack value: {} the value that ends at byte {} "
    "(--stream decodes a sequence of values)"
)

# Errors that say what is wrong with the data and where (offsets count from 0),
# then the module's own message after a colon.
EXPLAINED: list[Any] = [
    # (args, stdin, the start of the message after the prefix: all of it for decode)
    (["decode"], b"\x01\x02\x03", NOT_ONE.format("2 more bytes follow", 1)),
    (["decode"], b"\xc0\xa1a\xc0", NOT_ONE.format("3 more bytes follow", 1)),
    (["decode"], pack([1, 2]) + b"\x00", NOT_ONE.format("1 more byte follows", 3)),
    (["decode"], b"", "invalid MessagePack: the input is empty: Buffer overflow reading byte"),
    (
        ["decode"],
        b"\x92\x01",
        f"{TOO_SHORT} 2, before the value at byte 0 is complete: Buffer overflow reading byte",
    ),
    (
        ["decode"],
        b"\x92\xcd\x01",
        f"{TOO_SHORT} 3, inside a 2-byte number or length at byte 2: Buffer overflow reading uint16",
    ),
    (
        ["decode"],
        b"\xdb\x00\x00\x00",
        f"{TOO_SHORT} 4, inside a 4-byte number or length at byte 1: Buffer overflow reading uint32",
    ),
    (
        ["decode"],
        b"\x91\xcb\x00",
        f"{TOO_SHORT} 3, inside an 8-byte number at byte 2: Buffer overflow reading uint64",
    ),
    (
        ["decode"],
        b"\xa3ab",
        f"{TOO_SHORT} 3, inside the content of a string at byte 1: Buffer overflow reading string",
    ),
    (
        ["decode"],
        b"\x92\xc0\xc5\x00\x03\x01",
        f"{TOO_SHORT} 6, inside the content of binary data at byte 5: "
        "Buffer overflow reading bytes",
    ),
    (
        ["decode"],
        b"\x92\xc0\xc1",
        "invalid MessagePack: unknown type byte 0xC1 at byte 2 (float 32, the ext types and 0xC1 "
        "are not accepted): Unknown tag: 0xC1",
    ),
    (
        ["decode"],
        b"\xca\x00\x00\x00\x00",
        "invalid MessagePack: unknown type byte 0xCA at byte 0 (float 32, the ext types and 0xC1 "
        "are not accepted): Unknown tag: 0xCA",
    ),
    (
        ["decode"],
        b"\x82\xa1a\x01\x02\x03",
        "invalid MessagePack: the map key at byte 4 is not a string: "
        "std::get: wrong index for variant",
    ),
    (
        ["decode"],
        b"\x81\x92\xc0",  # an error inside a key wins
        f"{TOO_SHORT} 3, before the value at byte 0 is complete: Buffer overflow reading byte",
    ),
    (
        ["decode"],
        b"\x91" * 1025 + b"\xc0",
        "invalid MessagePack: the array or map at byte 1024 nests deeper than 1024 levels: "
        "MessagePack nesting depth limit of 1024 exceeded",
    ),
    (
        ["decode"],
        b"\x92\xa1\xff\x81\xa2a\xfe\x01",
        "invalid MessagePack: the string at byte 2 is not valid UTF-8: "
        "'utf-8' codec can't decode byte 0xff in position 0: invalid start byte",
    ),
    (
        ["decode"],
        b"\x81\xa1k\xa3ab\xe9",
        "invalid MessagePack: the string at byte 6 is not valid UTF-8: "
        "'utf-8' codec can't decode byte 0xe9 in position 2: unexpected end of data",
    ),
    # With --stream, a value cut short at the end, or any bad value, fails all.
    (
        ["decode", "--stream"],
        b"\x01\xa3ab",
        f"{TOO_SHORT} 4, inside the content of a string at byte 2: Buffer overflow reading string",
    ),
    (
        ["decode", "--stream"],
        b"\x01\x02\x92\xc0",
        f"{TOO_SHORT} 4, before the value at byte 2 is complete: Buffer overflow reading byte",
    ),
    (
        ["decode", "--stream"],
        b"\x01\x02\xc1",
        "invalid MessagePack: unknown type byte 0xC1 at byte 2 (float 32, the ext types and 0xC1 "
        "are not accepted): Unknown tag: 0xC1",
    ),
    (
        ["decode", "--stream"],
        b"\xc0" + pack(float("inf")),
        "cannot write as JSON in the value at byte 1: Out of range float values are not JSON "
        "compliant",
    ),
    (
        ["encode"],
        b'[1, {"a": [18446744073709551616]}]',
        f"cannot encode: the integer 18446744073709551616 at $[1].a[0] is outside "
        f"-2**63 to 2**64-1: {CAST} <class 'int'>",
    ),
    (
        ["encode"],
        b'{"x y": -9223372036854775809}',
        f'cannot encode: the integer -9223372036854775809 at $["x y"] is outside '
        f"-2**63 to 2**64-1: {CAST} <class 'int'>",
    ),
    (
        ["encode"],
        b"1" * 100,
        f"cannot encode: the integer of 100 digits at $ is outside -2**63 to 2**64-1: "
        f"{CAST} <class 'int'>",
    ),
    (
        ["encode"],
        b'{"a": [true, "\\udc00"]}',
        f"cannot encode: the string at $.a[1] holds a lone surrogate, which has no UTF-8 form: "
        f"{CAST} <class 'str'>",
    ),
    (
        ["encode"],
        b'[{"ok": 1, "\\ud800": 2}]',
        f"cannot encode: a key of the object at $[0] holds a lone surrogate, which has no UTF-8 "
        f"form: {CAST} <class 'str'>",
    ),
    (
        ["encode"],
        b"[" * 1025 + b"]" * 1025,
        "cannot encode: arrays and objects nest deeper than 1024 levels: "
        "MessagePack nesting depth limit of 1024 exceeded",
    ),
]


def assert_one_line_error(result: subprocess.CompletedProcess[bytes]) -> str:
    """The error message of a run that failed as a conversion failure does."""
    stderr = result.stderr.decode("utf-8", "replace")
    assert result.returncode == 1
    assert result.stdout == b""
    assert stderr.startswith(PREFIX) and stderr.count("\n") == 1, stderr
    assert "Traceback" not in stderr
    return stderr[len(PREFIX) :]


@pytest.mark.parametrize(("args", "stdin", "message"), ERRORS)
def test_errors_are_one_line_with_status_1(
    tmp_path: Path, args: list[str], stdin: bytes, message: str
) -> None:
    result = run_cli(*(arg.format(tmp=tmp_path) for arg in args), stdin=stdin)
    assert message in assert_one_line_error(result)


@pytest.mark.parametrize(("args", "stdin", "message"), EXPLAINED)
def test_errors_explain_the_data(args: list[str], stdin: bytes, message: str) -> None:
    assert assert_one_line_error(run_cli(*args, stdin=stdin)).startswith(message)


@pytest.mark.parametrize(
    "values",
    [[], [None], [1, "two", [3.5, {"k": b"\x00\xff"}], {}], [[{"a": 1}] * 3] * 50],
    ids=["empty", "one", "mixed", "many"],
)
def test_stream_writes_one_json_line_per_value(values: list[Any]) -> None:
    result = run_cli("decode", "--stream", stdin=b"".join(pack(value) for value in values))
    assert result.returncode == 0, result.stderr
    lines = result.stdout.decode("utf-8").splitlines()
    marked = json.dumps(values, default=lambda b: {"$bytes": base64.b64encode(b).decode()})
    assert [json.loads(line) for line in lines] == json.loads(marked)


def test_failed_conversion_leaves_output_file_alone(tmp_path: Path) -> None:
    target = tmp_path / "out.msgpack"
    target.write_bytes(b"keep me")
    assert run_cli("encode", "-o", target, stdin=b"[1, ").returncode == 1
    assert target.read_bytes() == b"keep me"


@pytest.mark.parametrize(
    "args", [[], ["frobnicate"], ["decode", "--indent", "-1"], ["encode", "--bogus"]]
)
def test_usage_errors_keep_status_2(args: list[str]) -> None:
    result = run_cli(*args)
    assert result.returncode == 2
    assert b"usage:" in result.stderr and b"Traceback" not in result.stderr
    assert result.stderr.decode().splitlines()[-1].startswith(PREFIX)


def test_stream_and_indent_exclude_each_other() -> None:
    result = run_cli("decode", "--stream", "--indent", "2", stdin=b"\xc0")
    assert result.returncode == 2
    assert result.stderr.decode().splitlines()[-1] == (
        f"{PREFIX}argument --indent: not allowed with argument --stream"
    )


def test_version_is_the_one_in_pyproject() -> None:
    project = tomllib.loads((ROOT / "pyproject.toml").read_text("utf-8"))["project"]
    assert brindle.__version__ == version("brindle-msgpack") == project["version"]


@pytest.mark.parametrize("name", ENTRY_POINTS)
def test_entry_points_work_alike(name: str) -> None:
    command = ENTRY_POINTS[name]
    shown = run_cli("--version", command=command)
    assert (shown.returncode, shown.stdout) == (0, f"brindle {brindle.__version__}\n".encode())

    converted = run_cli("decode", stdin=pack({"a": [1, b"\x01"]}), command=command)
    assert (converted.returncode, converted.stdout) == (0, b'{"a": [1, {"$bytes": "AQ=="}]}\n')

    failed = run_cli("decode", stdin=b"\x01\x02\x03", command=command)
    assert assert_one_line_error(failed) == NOT_ONE.format("2 more bytes follow", 1) + "\n"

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
        [sys.executable, "-m", "brindle.message_pack", "decode"],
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
