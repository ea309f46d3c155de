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

from devtools.common import PY, ROOT, SID_SCRIPT, install_requirements, run, say
from devtools.environment import setup

BENCH_REQUIREMENTS = ("requirements-bench.txt",)
# What utf8-reference installs into build/sid when it is missing there: the
# reference transcoder, headers and shared library.
REFERENCE_PACKAGES = ("libsimdutf-dev",)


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


def benchmark_texts(directory: Path) -> list[Path]:
    """The lipsum texts, one a script, and the strs of twitter.json (keys and
    values) concatenated by the width of their code units (twitter_1, _2, _4),
    written as UTF-8 files into `directory`."""
    directory.mkdir(parents=True, exist_ok=True)
    files = []
    for packed in sorted((ROOT / "tests" / "data" / "lipsum").glob("*.utf8.txt.gz")):
        text = directory / (packed.name.split("-")[0] + ".txt")
        text.write_bytes(gzip.decompress(packed.read_bytes()))
        files.append(text)
    strs: dict[int, list[str]] = {1: [], 2: [], 4: []}

    def collect(value: object) -> None:
        if isinstance(value, str):
            widest = max(map(ord, value), default=0)
            strs[1 if widest <= 0xFF else 2 if widest <= 0xFFFF else 4].append(value)
        elif isinstance(value, dict):
            for key, item in value.items():
                collect(key)
                collect(item)
        elif isinstance(value, list):
            for item in value:
                collect(item)

    collect(json.loads(gzip.decompress((ROOT / "tests" / "data" / "twitter.json.gz").read_bytes())))
    for width, found in strs.items():
        text = directory / f"twitter_{width}.txt"
        text.write_text("".join(found), encoding="utf-8")
        files.append(text)
    return files


def utf8_reference(arguments: Sequence[str]) -> None:
    """Our UTF-8 routines against the simdutf library (bench/utf8_reference.cpp),
    built and run inside Debian sid (build/sid, made by scripts/debian-sid.sh
    the first time) with sid's g++, which compiles both. Needs root. The
    library is installed there when it is missing; the system's own package
    list stays as it is."""
    if os.geteuid() != 0:
        sys.exit(
            "error: utf8-reference builds and runs inside Debian sid (build/sid): it needs root"
        )

    def in_sid(step: str, *command: str | Path) -> None:
        run(step, ["bash", SID_SCRIPT, "run", *map(str, command)])

    work = ROOT / "build" / "utf8-reference"
    program = work / "utf8_reference"
    packages = " ".join(REFERENCE_PACKAGES)
    in_sid(
        f"install {packages} in Debian sid when missing",
        "sh",
        "-c",
        f"if ! status=$(dpkg-query -W -f '${{db:Status-Status}}\\n' {packages} 2>/dev/null)"
        " || printf '%s\\n' \"$status\" | grep -qvx installed; then"
        # The mirror may serve a frozen snapshot whose dates have passed.
        " apt-get -q -o Acquire::Check-Valid-Until=false -o Acquire::Check-Date=false update"
        f" && apt-get install -y -q --no-install-recommends {packages}; fi",
    )
    files = benchmark_texts(work / "texts")
    in_sid(
        "build bench/utf8_reference.cpp with sid's g++",
        "g++",
        "-std=c++20",
        "-O3",
        "-DNDEBUG",
        "-Wall",
        "-Wextra",
        "-Werror",
        "-I",
        ROOT,
        "bench/utf8_reference.cpp",
        "-o",
        program,
        "-lsimdutf",
    )
    in_sid("utf8_reference", program, *arguments, *files)
