"""The commands besides set-up and tests: the demo, the benchmarks, the fuzzing
campaigns and the C++ measurements."""

from __future__ import annotations

import gzip
import json
import os
import subprocess
import sys
import tempfile
from collections.abc import Sequence
from pathlib import Path

from devtools.common import PY, ROOT, install_requirements, run, say
from devtools.environment import setup

BENCH_REQUIREMENTS = ("requirements-bench.txt",)


def demo() -> None:
    """The main job: encodes examples/sample.json with the command line, shows
    the size and the first bytes, decodes it back and checks the round trip."""
    python = setup()
    sample = ROOT / "examples" / "sample.json"

    def cli(*args: str | Path) -> None:
        subprocess.run([python, "-m", "brindle.message_pack", *map(str, args)], check=True)

    with tempfile.TemporaryDirectory() as work:
        packed, decoded, again = (
            Path(work) / name for name in ("s.msgpack", "s.json", "a.msgpack")
        )
        say(f"==> encode {sample.relative_to(ROOT)}")
        cli("encode", sample, "-o", packed)
        data = packed.read_bytes()
        say(f"{len(data)} bytes of MessagePack (the JSON file has {sample.stat().st_size})")
        say("first 64 bytes:")
        for offset in range(0, min(len(data), 64), 16):
            chunk = data[offset : offset + 16]
            text = "".join(chr(b) if 0x20 <= b < 0x7F else "." for b in chunk)
            say(f"  {offset:08x}  {chunk.hex(' '):<47}  |{text}|")
        say("==> decode")
        cli("decode", packed, "-o", decoded, "--indent", "2")
        say(decoded.read_text("utf-8").rstrip("\n"))
        say("==> check")
        cli("encode", decoded, "-o", again)
        original = json.loads(sample.read_text("utf-8"))
        round_tripped = json.loads(decoded.read_text("utf-8"))
        # Dumping both tells 1 from 1.0 and keeps key order, which == would not.
        if json.dumps(original) != json.dumps(round_tripped):
            sys.exit("round trip FAILED: the decoded JSON differs from the sample")
        if data != again.read_bytes():
            sys.exit("round trip FAILED: encoding the decoded JSON gives different bytes")
    say("round trip OK")


def bench(script: str, arguments: Sequence[str]) -> None:
    """bench/<script> on brindle built from this work tree; the commit it was
    built from goes with it, so that only results of a build of HEAD publish."""
    python = setup()
    install_requirements(
        python, BENCH_REQUIREMENTS, ["-r", *BENCH_REQUIREMENTS], "benchmark requirements"
    )
    try:
        head = subprocess.run(
            ["git", "rev-parse", "HEAD"], cwd=ROOT, capture_output=True, text=True, check=True
        ).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        head = "unknown"
    env = dict(os.environ, BRINDLE_BENCH_BUILT_FROM=head)
    run(f"bench/{script}", [PY, f"bench/{script}", *arguments], env=env)


def build_fuzzers(build_preset: str = "fuzz") -> None:
    """The fuzzers of a build preset on the asan configuration (build/asan)."""
    run("configure the asan preset", ["cmake", "--preset", "asan", "--log-level=WARNING"])
    run(
        f"build the fuzzers ({build_preset} preset)", ["cmake", "--build", "--preset", build_preset]
    )


def fuzz(seconds: int, ctest_arguments: Sequence[str]) -> None:
    """Every fuzzer for `seconds`, each campaign from the seed corpus afresh."""
    setup()
    build_fuzzers()
    env = dict(os.environ, VARDEL_FUZZ_SECONDS=str(seconds))
    run("fuzz", ["ctest", "--preset", "fuzz", *ctest_arguments], env=env)


def bench_program(name: str, arguments: Sequence[str] = ()) -> None:
    """A C++ benchmark of the bench preset, built and run; it reports, nothing
    is asserted."""
    setup()
    run("configure the bench preset", ["cmake", "--preset", "bench", "--log-level=WARNING"])
    run("build the C++ benchmarks", ["cmake", "--build", "--preset", "bench"])
    run(name, [ROOT / "build" / "bench" / name, *arguments])


def utf8_routines() -> None:
    """GB/s of each UTF-8 routine this CPU runs, on the texts in nine scripts."""
    with tempfile.TemporaryDirectory() as texts:
        files = []
        for packed in sorted((ROOT / "tests" / "data" / "lipsum").glob("*.utf8.txt.gz")):
            text = Path(texts) / packed.name.removesuffix(".gz")
            text.write_bytes(gzip.decompress(packed.read_bytes()))
            files.append(str(text))
        bench_program("utf8_routines", files)
