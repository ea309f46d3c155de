"""The one entry point for working on this checkout. Standard library only, so
that any python3 runs it before .venv exists.

    python3 scripts/dev.py setup            .venv with CPython 3.12, the development
                                            requirements, and brindle built and
                                            installed into it
    python3 scripts/dev.py test             the quick loop: set-up, lint, the C++
                                            tests, pytest on 3.12, a fuzz smoke run
    python3 scripts/dev.py test --all       everything CI runs: the quick loop, the
                                            aarch64 check, the sanitized build and its
                                            pytest run, and with --also-python VERSION
                                            the Python suites on that CPython (for 3.14
                                            and 3.15 also under ASan + UBSan)
    python3 scripts/dev.py test --only STEP one step (setup, lint, cpp, pytest, fuzz,
                                            aarch64, asan, asan-pytest, python-3.13,
                                            asan-pytest-3.14, ...)
    python3 scripts/dev.py test --full      the slow tests and the fuzzers at full
                                            strength, and the optimised C++ tests
    python3 scripts/dev.py demo             the main job: a round trip of the sample
    python3 scripts/dev.py bench [ARGS]     the benchmark against the peers (bench/run.py)
    python3 scripts/dev.py bench-errors [ARGS]
                                            what a failing unpack costs (bench/errors.py)
    python3 scripts/dev.py fuzz [SECONDS] [ctest arguments]
                                            every fuzzer, SECONDS each (default 600)
    python3 scripts/dev.py fuzz-long LIMIT [CHUNK]
                                            a long campaign, LIMIT a duration (2h) or a
                                            count of executions (see devtools/fuzz_long.py)
    python3 scripts/dev.py hash-flooding    maps of colliding keys against ordinary ones
    python3 scripts/dev.py utf8-routines    GB/s of each UTF-8 routine this CPU runs
    python3 scripts/dev.py utf8-reference [--rounds N]
                                            those routines against simdutf, built and
                                            run in Debian sid (needs root)
    python3 scripts/dev.py debian-packages [--install]
                                            the Debian packages the builds need: which
                                            are missing, or install them (as root)
    python3 scripts/dev.py python-suites VERSION
                                            the Python suites on this machine's CPython
                                            VERSION alone, as --also-python runs them
                                            (3.14 and 3.15 inside Debian sid, where
                                            this machine has neither)
    python3 scripts/dev.py wheel [VERSION...]
                                            tested manylinux wheels and the sdist
                                            (scripts/build-wheel.sh)
    python3 scripts/dev.py sid make | run COMMAND... | host-python VERSION
                                            the Debian sid system that serves CPython
                                            3.14 and 3.15 (scripts/debian-sid.sh)
    python3 scripts/dev.py find-python VERSION
                                            the path of a CPython VERSION: on the PATH
                                            or under pyenv
    python3 scripts/dev.py asan-pytest [pytest arguments]
                                            pytest against the sanitized build
    python3 scripts/dev.py asan-python-suites VERSION
                                            the Python suites on this machine's CPython
                                            VERSION against modules built for it under
                                            ASan + UBSan (build/asan-VERSION), as
                                            --all runs them for 3.14 and 3.15 in sid

The builds are CMake presets (CMakePresets.json), the C++ tests and fuzzing
campaigns ctest tests, the Python tests plain pytest. This script orders them,
numbers and times them, and says what is running whenever a step has been quiet
for a while.
"""

from __future__ import annotations

import argparse
import os
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from devtools.common import (  # noqa: E402
    PYTHON,
    ROOT,
    SID_SCRIPT,
    check_debian_packages,
    find_python,
    install_requirements,
    summary,
    version_tuple,
)
from devtools.environment import setup  # noqa: E402
from devtools.fuzz_long import fuzz_long  # noqa: E402
from devtools.tasks import (  # noqa: E402
    bench,
    bench_program,
    demo,
    fuzz,
    utf8_reference,
    utf8_routines,
)
from devtools.testing import (  # noqa: E402
    asan_pytest,
    asan_python_suites,
    python_suites,
    test,
)

BENCH_SCRIPTS = {"bench": "run.py", "bench-errors": "errors.py"}
SHELL_SCRIPTS = {"wheel": "build-wheel.sh", "sid": SID_SCRIPT.name}


def python_version(text: str) -> str:
    """A CPython version on the command line: MAJOR.MINOR."""
    try:
        major, minor = version_tuple(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a version such as 3.13: {text!r}") from None
    return f"{major}.{minor}"


def other_python(text: str) -> str:
    """A CPython version for --also-python: later than .venv's own."""
    version = python_version(text)
    if version_tuple(version) <= version_tuple(PYTHON):
        raise argparse.ArgumentTypeError(f"{version}: give a version later than {PYTHON}")
    return version


def main() -> None:
    parser = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter
    )
    commands = parser.add_subparsers(dest="command", required=True)
    setup_parser = commands.add_parser("setup", help="create .venv and install brindle into it")
    setup_parser.add_argument(
        "--with",
        dest="extra",
        action="append",
        default=[],
        metavar="FILE",
        help="also install the requirements in FILE (when it changed)",
    )
    test_parser = commands.add_parser("test", help="the test command")
    test_parser.add_argument(
        "--all", action="store_true", help="everything CI runs, not only the quick loop"
    )
    test_parser.add_argument("--only", metavar="STEP", help="run this one step")
    test_parser.add_argument(
        "--full", action="store_true", help="full strength (or BRINDLE_FULL=1)"
    )
    test_parser.add_argument(
        "--also-python",
        action="append",
        default=[],
        metavar="VERSION",
        type=other_python,
        help="with --all, the Python suites on this CPython too, such as 3.13 (repeatable)",
    )
    commands.add_parser("demo", help="the main job: a round trip of the sample")
    for name in ("bench", "bench-errors"):
        commands.add_parser(name, help=f"bench/{BENCH_SCRIPTS[name]}", add_help=False)
    commands.add_parser("fuzz", help="every fuzzer for SECONDS", add_help=False)
    fuzz_long_parser = commands.add_parser("fuzz-long", help="a long fuzzing campaign")
    fuzz_long_parser.add_argument("limit", metavar="LIMIT")
    fuzz_long_parser.add_argument("chunk", metavar="CHUNK", type=int, nargs="?", default=600)
    commands.add_parser("hash-flooding", help="maps of colliding keys against ordinary ones")
    commands.add_parser("utf8-routines", help="GB/s of each UTF-8 routine this CPU runs")
    reference_parser = commands.add_parser(
        "utf8-reference", help="the UTF-8 routines against simdutf, in Debian sid"
    )
    reference_parser.add_argument(
        "--rounds", type=int, default=40, help="rounds of batches per text (default 40)"
    )
    debian_parser = commands.add_parser("debian-packages", help="the Debian packages needed")
    debian_parser.add_argument("--install", action="store_true", help="install what is missing")
    suites_parser = commands.add_parser(
        "python-suites", help="the Python suites on this machine's CPython VERSION"
    )
    suites_parser.add_argument("version", metavar="VERSION", type=other_python)
    commands.add_parser("wheel", help="tested wheels and the sdist", add_help=False)
    commands.add_parser("sid", help="the Debian sid system for 3.14 and 3.15", add_help=False)
    find_parser = commands.add_parser("find-python", help="print the path of a CPython VERSION")
    find_parser.add_argument("version", metavar="VERSION", type=python_version)
    commands.add_parser("asan-pytest", help="pytest against the sanitized build", add_help=False)
    asan_suites_parser = commands.add_parser(
        "asan-python-suites",
        help="the Python suites on this machine's CPython VERSION, under ASan + UBSan",
    )
    asan_suites_parser.add_argument("version", metavar="VERSION", type=other_python)
    args, rest = parser.parse_known_args()
    if args.command == "asan-pytest":
        asan_pytest(rest)
    elif args.command in BENCH_SCRIPTS:
        bench(BENCH_SCRIPTS[args.command], rest)
    elif args.command in SHELL_SCRIPTS:
        script = ROOT / "scripts" / SHELL_SCRIPTS[args.command]
        os.execvp("bash", ["bash", str(script), *rest])
    elif args.command == "fuzz":
        seconds = rest.pop(0) if rest and rest[0].isdigit() else "600"
        fuzz(int(seconds), rest)
    elif rest:
        parser.error(f"unrecognized arguments: {' '.join(rest)}")
    elif args.command == "setup":
        python = setup()
        for extra in args.extra:
            install_requirements(python, [extra], ["-r", extra], extra)
    elif args.command == "demo":
        demo()
    elif args.command == "fuzz-long":
        try:
            fuzz_long(args.limit, args.chunk)
        except ValueError as error:
            parser.error(str(error))
    elif args.command == "hash-flooding":
        bench_program("hash_flooding")
    elif args.command == "utf8-routines":
        utf8_routines()
    elif args.command == "utf8-reference":
        utf8_reference([f"--rounds={args.rounds}"])
    elif args.command == "debian-packages":
        check_debian_packages(install=args.install)
    elif args.command == "find-python":
        print(find_python(args.version))
    elif args.command == "python-suites":
        python_suites(args.version)
        summary()
    elif args.command == "asan-python-suites":
        asan_python_suites(args.version)
        summary()
    else:
        full = args.full or os.environ.get("BRINDLE_FULL", "") not in ("", "0")
        if args.also_python and not args.all:
            parser.error("--also-python goes with --all")
        test(args.all, full, args.also_python, args.only)


if __name__ == "__main__":
    main()
