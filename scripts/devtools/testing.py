"""The test command: the quick loop, and with --all everything CI runs."""

from __future__ import annotations

import os
import shutil
import sys
import time
from collections.abc import Callable, Sequence
from dataclasses import dataclass
from functools import partial
from pathlib import Path

from devtools.common import (
    AARCH64_PACKAGES,
    AARCH64_TOOLS,
    ASAN_BUILD,
    FULL_FUZZ_SECONDS,
    PY,
    PYTEST_WORKERS,
    PYTHON,
    ROOT,
    SID_SCRIPT,
    SID_VERSIONS,
    SMOKE_FUZZ_SECONDS,
    check_debian_packages,
    installed_python,
    output_of,
    run,
    say,
    summary,
    timings,
)
from devtools.environment import setup, venv_of
from devtools.tasks import build_fuzzers


def asan_build_of(version: str) -> Path:
    """The sanitized build for CPython `version`: build/asan for .venv's 3.12,
    which the asan preset makes with the C++ tests and the fuzzers, and
    build/asan-<version> for the others, which has only the modules."""
    return ASAN_BUILD if version == PYTHON else ROOT / "build" / f"asan-{version}"


def asan_runtime(compiler: str) -> str:
    """The path of the AddressSanitizer runtime that `compiler` links against:
    clang's (named per architecture, or in newer clangs without the suffix in
    a directory per target) or GCC's."""
    if "clang" not in Path(compiler).name:
        return output_of(compiler, "-print-file-name=libasan.so")
    names = ("libclang_rt.asan-x86_64.so", "libclang_rt.asan.so")
    found = [output_of(compiler, f"-print-file-name={name}") for name in names]
    return next((path for path in found if Path(path).is_file()), found[0])


def sanitizer_env(build: Path, log_dir: Path) -> dict[str, str]:
    """The environment for pytest against the sanitized `build`: the sanitizer
    runtime preloaded, Python's own allocator off, and the sanitized modules
    first on the import path."""
    cache = (build / "CMakeCache.txt").read_text().splitlines()
    compiler = next(
        line.split("=", 1)[1] for line in cache if line.startswith("CMAKE_CXX_COMPILER:")
    )
    # libstdc++ is preloaded too, so that the runtime's exception interceptor
    # finds __cxa_throw when it starts: the interpreter does not load libstdc++.
    preload = [asan_runtime(compiler), output_of(compiler, "-print-file-name=libstdc++.so.6")]
    for library in preload:
        if not Path(library).is_file():
            sys.exit(f"error: {compiler} has no {Path(library).name}")
    python_dir = build / "python"
    env = dict(os.environ)
    env.update(
        LD_PRELOAD=" ".join(preload),
        # Reports go to log_dir, one file per process, so that an error in a
        # child process that a test starts is seen even if the test ignores it.
        ASAN_OPTIONS=f"detect_leaks=0:abort_on_error=1:halt_on_error=1:log_path={log_dir}/asan",
        UBSAN_OPTIONS="print_stacktrace=1:abort_on_error=1:halt_on_error=1",
        PYTHONMALLOC="malloc",
        PYTHONPATH=os.pathsep.join(filter(None, [str(python_dir), env.get("PYTHONPATH")])),
        BRINDLE_SANITIZED_DIR=str(python_dir),
    )
    return env


def asan_pytest(arguments: Sequence[str], version: str = PYTHON) -> None:
    """pytest with `arguments` on CPython `version` (its environment's
    interpreter) against the sanitized build for that version."""
    build = asan_build_of(version)
    log_dir = build / "pytest-logs"
    shutil.rmtree(log_dir, ignore_errors=True)
    log_dir.mkdir(parents=True)
    env = sanitizer_env(build, log_dir)
    venv = venv_of(version)
    on = "" if version == PYTHON else f" on {version}"
    try:
        run(
            f"pytest under ASan + UBSan{on}",
            [venv / "bin" / "python", "-m", "pytest", *arguments],
            env=env,
            venv=venv,
        )
    finally:
        reports = sorted(log_dir.iterdir())
        for report in reports:
            say(f"---- {report}\n{report.read_text(errors='replace')}")
    if reports:
        sys.exit("error: the sanitizers reported errors (above)")


def asan_python_suites(version: str, arguments: Sequence[str] = ()) -> None:
    """The Python suites on this machine's CPython `version` against modules
    built for it under ASan + UBSan: .venv-<version> made as for the plain
    suites (the tools and the tests' requirements), the asan preset's modules
    and vardel_reference (not its C++ tests and fuzzers, which do not depend on
    the interpreter and run under 3.12) in build/asan-<version>, then pytest
    on both cores (pytest-xdist, as the plain suites run) with `arguments`."""
    python = setup(version)
    venv = venv_of(version)
    build = asan_build_of(version)
    run(
        f"configure the sanitized modules for {version}",
        [
            "cmake",
            "--preset",
            "asan",
            "-B",
            build,
            f"-DPython_EXECUTABLE={python}",
            "-DVARDEL_BUILD_TESTS=OFF",
            "-DVARDEL_BUILD_FUZZERS=OFF",
            "--log-level=WARNING",
        ],
        venv=venv,
    )
    run(f"build the sanitized modules for {version}", ["cmake", "--build", build], venv=venv)
    asan_pytest([*PYTEST_WORKERS, *arguments], version)


@dataclass(frozen=True)
class Step:
    key: str  # the name --only takes
    title: str
    action: Callable[[], object]


def clang_format() -> str:
    """clang-format 14, whose layout .clang-format describes (later versions lay
    some constructs out differently), or else the newest on the PATH."""
    names = [f"clang-format-{n}" for n in range(14, 30)] + ["clang-format"]
    for name in names:
        if found := shutil.which(name):
            return found
    sys.exit("error: no clang-format on the PATH; run: sudo apt-get install clang-format-14")


def lint() -> None:
    run("ruff check", [PY, "-m", "ruff", "check", "."])
    run("ruff format --check", [PY, "-m", "ruff", "format", "--check", "."])
    run("mypy", [PY, "-m", "mypy"])  # files and strictness: pyproject.toml
    sources = output_of("git", "-C", ROOT, "ls-files", "*.cpp", "*.hpp", "*.h", "*.c").split()
    run("clang-format --dry-run", [clang_format(), "--dry-run", "-Werror", *sources])


def test_aarch64() -> None:
    """The UTF-8 check built for aarch64 by the cross compiler and run under
    qemu-aarch64, which tests the NEON routine; skipped, saying why, where the
    cross compiler or the emulator is missing."""
    missing = [names[0] for names in AARCH64_TOOLS if not any(shutil.which(n) for n in names)]
    if missing:
        step = f"aarch64 preset: skipped, no {' and no '.join(missing)} on the PATH"
        say(f"--- {step} (Debian: apt-get install {' '.join(AARCH64_PACKAGES)})")
        timings.append((step, 0.0))
        return
    run(
        "aarch64 preset: the UTF-8 check under qemu-aarch64",
        ["cmake", "--workflow", "--preset", "aarch64"],
    )


def fuzz_smoke() -> None:
    """Two of the fuzzers, the ones that need no embedded interpreter, for a few
    seconds each: their build is the sanitized build's, so --all reuses it."""
    build_fuzzers("fuzz-smoke")
    env = dict(os.environ)
    env.setdefault("VARDEL_FUZZ_SECONDS", SMOKE_FUZZ_SECONDS)
    run("fuzz", ["ctest", "--preset", "fuzz-smoke"], env=env)


def python_suites(version: str) -> None:
    """The Python suites on this machine's CPython `version`: brindle built and
    installed into .venv-<version>, vardel_reference built for it by the dev
    preset in build/dev-<version> (without the C++ tests, the UTF-8 check and
    the installed-package test, which do not depend on the interpreter), then
    pytest; the tools (CMake, Ninja) are those of .venv-<version>."""
    python = setup(version)
    venv = venv_of(version)
    build = f"build/dev-{version}"
    configure = ["cmake", "--preset", "dev", "-B", build, f"-DPython_EXECUTABLE={python}"]
    run(
        f"vardel_reference for {version}",
        [
            *configure,
            "-DVARDEL_TEST_INSTALL=OFF",
            "-DVARDEL_BUILD_TESTS=OFF",
            "-DVARDEL_BUILD_UTF8_CHECK=OFF",
            "--log-level=WARNING",
        ],
        venv=venv,
    )
    run(f"build vardel_reference for {version}", ["cmake", "--build", build], venv=venv)
    run(f"pytest on {version}", [python, "-m", "pytest", *PYTEST_WORKERS], venv=venv)


def in_sid(version: str) -> bool:
    """Whether the steps on CPython `version` run inside build/sid: for the
    versions Debian sid has, where this machine has no interpreter of its own."""
    return version in SID_VERSIONS and installed_python(version) is None


def run_in_sid(step: str, command: str, version: str) -> None:
    """`scripts/dev.py command version` inside build/sid, with sid's CPython
    `version`; scripts/debian-sid.sh makes that system the first time (it needs
    root and debootstrap)."""
    if os.geteuid() != 0:
        sys.exit(f"error: {step} in Debian sid (build/sid) needs root; or install {version}")
    run(
        f"{step} in Debian sid",
        ["bash", SID_SCRIPT, "run", f"python{version}", "scripts/dev.py", command, version],
    )


def test_other_python(version: str) -> None:
    """The Python suites on another CPython: this machine's own if it has one,
    else, for the versions Debian sid has, inside build/sid."""
    if not in_sid(version):
        python_suites(version)
        return
    say(f"--- no CPython {version} here: the Python suites on {version} run in Debian sid")
    run_in_sid(f"Python suites on {version}", "python-suites", version)


def test_other_python_sanitized(version: str) -> None:
    """The Python suites on another CPython against modules built for it under
    ASan + UBSan, with sid's clang where they run inside build/sid."""
    if not in_sid(version):
        asan_python_suites(version)
        return
    say(f"--- no CPython {version} here: its sanitized Python suites run in Debian sid")
    run_in_sid(f"sanitized Python suites on {version}", "asan-python-suites", version)


def steps_of(every: bool, full: bool, also: Sequence[str]) -> list[Step]:
    """The steps of the test command: the quick loop, or with `every` all that
    CI runs."""
    steps = [
        Step("setup", "set-up: .venv, the requirements, brindle built and installed", setup),
        Step("lint", "lint: ruff, mypy and clang-format", lint),
        Step(
            "cpp",
            "dev preset: C++ tests, vardel_reference, installed-package test, UTF-8 check",
            lambda: run("dev preset", ["cmake", "--workflow", "--preset", "dev"]),
        ),
        Step(
            "pytest", "pytest on 3.12", lambda: run("pytest", [PY, "-m", "pytest", *PYTEST_WORKERS])
        ),
    ]
    if full:
        steps.append(
            Step(
                "optimised",
                "default preset: the C++ tests built as released",
                lambda: run("default preset", ["cmake", "--workflow", "--preset", "default"]),
            )
        )
    if not every:
        steps.append(Step("fuzz", "fuzz smoke: two fuzzers briefly", fuzz_smoke))
        return steps
    steps += [
        Step("aarch64", "aarch64 preset: the NEON routine under qemu", test_aarch64),
        Step(
            "asan",
            "asan preset: C++ tests, every fuzzer, the modules, sanitized",
            lambda: run("asan preset", ["cmake", "--workflow", "--preset", "asan"]),
        ),
        Step("asan-pytest", "pytest against the sanitized build", lambda: asan_pytest([])),
    ]
    for version in also:
        steps.append(
            Step(
                f"python-{version}",
                f"the Python suites on CPython {version}",
                partial(test_other_python, version),
            )
        )
        # The versions Debian sid serves get the sanitized run too, as 3.12
        # does: their interpreters changed the most under the module.
        if version in SID_VERSIONS:
            steps.append(
                Step(
                    f"asan-pytest-{version}",
                    f"pytest on CPython {version} against modules built for it under ASan + UBSan",
                    partial(test_other_python_sanitized, version),
                )
            )
    return steps


def test(every: bool, full: bool, also: Sequence[str] = (), only: str | None = None) -> None:
    """Runs the steps of the test command in order, each numbered and timed;
    with `only`, that one step (after the set-up, when .venv is missing)."""
    check_debian_packages()
    if full:
        os.environ["BRINDLE_FULL"] = "1"  # pytest's slow tests
        os.environ.setdefault("VARDEL_FUZZ_SECONDS", FULL_FUZZ_SECONDS)  # each fuzzer
    steps = steps_of(every, full, also)
    if only is not None:
        # Any step of either loop: the quick loop's fuzz smoke run as well.
        steps = list({step.key: step for step in steps_of(True, full, also) + steps}.values())
        chosen = [step for step in steps if step.key == only]
        if not chosen:
            keys = ", ".join(step.key for step in steps)
            sys.exit(f"error: no step {only!r}; the steps are: {keys}")
        if only != "setup" and not PY.exists():
            chosen.insert(0, steps[0])
        steps = chosen
    started = time.monotonic()
    for number, step in enumerate(steps, 1):
        say(f"\n=== step {number} of {len(steps)}: {step.title}")
        begun = time.monotonic()
        step.action()
        say(
            f"=== step {number} of {len(steps)} done in {time.monotonic() - begun:.0f} s "
            f"({time.monotonic() - started:.0f} s so far)"
        )
    summary()
