"""The ``python -m brindle.message_pack`` command line, run as a subprocess."""

from __future__ import annotations

import json
import os
import subprocess
import sys
from pathlib import Path
from typing import Any

import pytest

from brindle.message_pack import pack, unpack

SAMPLE = Path(__file__).resolve().parents[2] / "examples" / "sample.json"
PREFIX = "brindle.message_pack: error: "


def run_cli(*args: str | Path, stdin: bytes = b"") -> subprocess.CompletedProcess[bytes]:
    return subprocess.run(
        [sys.executable, "-m", "brindle.message_pack", *map(str, args)],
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
    (["decode"], b"", "Buffer overflow reading byte"),
    (["decode"], b"\xc1", "Unknown tag: 0xC1"),
    (["decode"], b"\xca\x00\x00\x00\x00", "Unknown tag: 0xCA"),
    (["decode"], b"\xa3ab", "Buffer overflow reading string"),
    (["decode"], b"\xa1\xff", "can't decode byte 0xff"),
    (["decode"], b"\x81\x01\x02", "std::get: wrong index for variant"),
    (["decode"], b"\x91" * 1025 + b"\xc0", "nesting depth limit of 1024 exceeded"),
    (["decode"], pack(float("nan")), "not JSON compliant"),
    (["decode"], pack([{"$bytes": "QQ=="}]), "would read back as bytes"),
    (["encode", "{tmp}/missing.json"], b"", "No such file or directory"),
    (["decode", "{tmp}"], b"", "Is a directory"),
    (["encode", "-o", "{tmp}/no/such/dir/out"], b"1", "No such file or directory"),
    pytest.param(
        ["encode", "-o", "/dev/full"], b"1", "No space left on device",
        marks=pytest.mark.skipif(not os.path.exists("/dev/full"), reason="no /dev/full"),
    ),
]


@pytest.mark.parametrize(("args", "stdin", "message"), ERRORS)
def test_errors_are_one_line_with_status_1(
    tmp_path: Path, args: list[str], stdin: bytes, message: str
) -> None:
    result = run_cli(*(arg.format(tmp=tmp_path) for arg in args), stdin=stdin)
    stderr = result.stderr.decode("utf-8", "replace")

    assert result.returncode == 1
    assert result.stdout == b""
    assert stderr.startswith(PREFIX) and stderr.count("\n") == 1, stderr
    assert message in stderr
    assert "Traceback" not in stderr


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


@pytest.mark.parametrize("args", [[], ["encode"], ["decode"]])
def test_help_documents_the_bytes_marker(args: list[str]) -> None:
    result = run_cli(*args, "--help")
    assert result.returncode == 0
    assert b'{"$bytes": "<base64>"}' in result.stdout


def test_closed_stdout_is_quiet() -> None:
    big = pack(["x" * 1000] * 2000)  # far more than a pipe holds
    with subprocess.Popen(
        [sys.executable, "-m", "brindle.message_pack", "decode"],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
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
