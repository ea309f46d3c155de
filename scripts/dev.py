"""Set-up and the test command for this checkout. Standard library only, so that
any python3 runs it before .venv exists.

    python3 scripts/dev.py setup          .venv with CPython 3.12, the development
                                          requirements, and brindle built and
                                          installed into it
    python3 scripts/dev.py test [--full] [--also-python VERSION]...
                                          the whole test suite (see `test` below);
                                          --full (or BRINDLE_FULL=1) runs the slow
                                          tests and the fuzzers at full strength
                                          and adds the optimised C++ tests;
                                          --also-python 3.13 then runs the Python
                                          suites on CPython 3.13 too, in .venv-3.13
                                          (3.14 and 3.15, where this machine has
                                          neither, inside Debian sid: build/sid,
                                          made by scripts/debian-sid.sh)
    python3 scripts/dev.py python-suites VERSION
                                          the Python suites on this machine's
                                          CPython VERSION alone, as --also-python
                                          runs them
    python3 scripts/dev.py find-python VERSION
                                          prints the path of a CPython VERSION
                                          (such as 3.13): on the PATH or under pyenv
    python3 scripts/dev.py asan-pytest [pytest arguments]
                                          pytest against the sanitized build in
                                          build/asan (after `test`, or after
                                          cmake --workflow --preset asan)

The builds are CMake presets (CMakePresets.json), the C++ tests and fuzzing
campaigns ctest tests, the Python tests plain pytest. This script orders them,
times them, and says what is running whenever a step has been quiet for a while.
"""

from __future__ import annotations

import argparse
import hashlib
import os
import shlex
import shutil
import subprocess
import sys
import threading
import time
from collections.abc import Sequence
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
# The interpreter of .venv, of the sanitized build and of the fuzzers; others
# get .venv-<version> and build directories of their own (--also-python).
PYTHON = "3.12"
VENV = ROOT / ".venv"
PY = VENV / "bin" / "python"
ASAN_BUILD = ROOT / "build" / "asan"
# Debian packages the C++ builds need (CMake and Ninja come from PyPI); .ci/run
# installs them.
DEBIAN_PACKAGES = ROOT / ".ci" / "debian-packages.txt"
# Those of them that only the aarch64 step needs, and the programs it runs from
# them: without these the step is skipped, saying so.
AARCH64_PACKAGES = ("g++-aarch64-linux-gnu", "qemu-user")
AARCH64_TOOLS = (("aarch64-linux-gnu-g++",), ("qemu-aarch64", "qemu-aarch64-static"))
# The CPython versions that --also-python takes from Debian sid (inside
# build/sid, scripts/debian-sid.sh) where this machine has no interpreter of its
# own, and the package that makes that system.
SID_VERSIONS = ("3.14", "3.15")
SID_PACKAGES = ("debootstrap",)
SID_SCRIPT = ROOT / "scripts" / "debian-sid.sh"
REQUIREMENTS = ("requirements-dev.txt", "pyproject.toml")
QUIET_SECONDS = 20  # a step silent this long gets a line saying it is still running
FULL_FUZZ_SECONDS = "300"

timings: list[tuple[str, float]] = []


def say(text: str) -> None:
    print(text, flush=True)


def output_of(*command: str | Path) -> str:
    argv = [str(part) for part in command]
    return subprocess.run(argv, capture_output=True, text=True, check=True).stdout.strip()


def run(
    step: str,
    command: Sequence[str | Path],
    env: dict[str, str] | None = None,
    venv: Path = VENV,
) -> None:
    """Runs `command` as the step `step`, passing its output through as it comes,
    with `venv`'s bin first on the PATH; exits when it fails."""
    argv = [str(part) for part in command]
    say(f"==> {step}: {shlex.join(argv)}")
    start = last_output = time.monotonic()
    lock = threading.Lock()
    done = threading.Event()

    def heartbeat() -> None:
        nonlocal last_output
        while not done.wait(2):
            with lock:
                now = time.monotonic()
                if now - last_output >= QUIET_SECONDS:
                    say(f"    ... {step}: still running, {now - start:.0f} s so far")
                    last_output = now

    child_env = dict(os.environ if env is None else env, PYTHONUNBUFFERED="1")
    child_env["PATH"] = f"{venv / 'bin'}{os.pathsep}{child_env.get('PATH', '')}"
    process = subprocess.Popen(
        argv, cwd=ROOT, env=child_env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT
    )
    assert process.stdout is not None
    watcher = threading.Thread(target=heartbeat, daemon=True)
    watcher.start()
    while chunk := os.read(process.stdout.fileno(), 65536):
        with lock:
            sys.stdout.buffer.write(chunk)
            sys.stdout.flush()
            last_output = time.monotonic()
    status = process.wait()
    done.set()
    watcher.join()
    elapsed = time.monotonic() - start
    timings.append((step, elapsed))
    if status != 0:
        say(f"<== {step}: FAILED (status {status}) after {elapsed:.0f} s")
        summary()
        sys.exit(1)
    say(f"<== {step}: ok in {elapsed:.0f} s")


def summary() -> None:
    say("\nstep times:")
    for step, seconds in timings:
        say(f"  {seconds:6.0f} s  {step}")
    say(f"  {sum(seconds for _, seconds in timings):6.0f} s  in all")


# --- set-up ----------------------------------------------------------------------------


def venv_of(version: str) -> Path:
    return VENV if version == PYTHON else ROOT / f".venv-{version}"


def is_python(python: str | Path, version: str, *, base: bool = False) -> bool:
    """Whether `python` runs CPython `version` (such as "3.12"), not a
    free-threaded build, which brindle does not support; with `base`, outside
    any virtual environment."""
    checks = [
        "sys.implementation.name == 'cpython'",
        f"sys.version_info[:2] == {version_tuple(version)}",
        "not sysconfig.get_config_var('Py_GIL_DISABLED')",
    ]
    if base:
        checks.append("sys.prefix == sys.base_prefix")
    probe = [str(python), "-c", f"import sys, sysconfig; assert {' and '.join(checks)}"]
    return subprocess.run(probe, capture_output=True, check=False).returncode == 0


def version_tuple(version: str) -> tuple[int, int]:
    major, minor = version.split(".")
    return int(major), int(minor)


def installed_python(version: str) -> str | None:
    """This machine's CPython `version` outside any virtual environment, if it
    has one: on the PATH, in /usr/bin or /usr/local/bin, or under pyenv."""
    name = f"python{version}"
    candidates = [shutil.which(name), f"/usr/bin/{name}", f"/usr/local/bin/{name}"]
    if pyenv := shutil.which("pyenv"):
        versions = Path(output_of(pyenv, "root")) / "versions"
        candidates += sorted(str(path) for path in versions.glob(f"{version}*/bin/{name}"))
    for candidate in candidates:
        if candidate and Path(candidate).is_file() and is_python(candidate, version, base=True):
            return candidate
    return None


def find_python(version: str) -> str:
    if python := installed_python(version):
        return python
    sys.exit(f"error: no CPython {version} found (python{version} on the PATH, or under pyenv)")


def check_debian_packages() -> None:
    if shutil.which("dpkg-query") is None:
        return  # not Debian: CMake says what it cannot find
    missing = []
    for package in DEBIAN_PACKAGES.read_text().split():
        if package in AARCH64_PACKAGES or package in SID_PACKAGES:
            continue
        query = ["dpkg-query", "-W", "-f=${Status}", package]
        status = subprocess.run(query, capture_output=True, text=True, check=False).stdout
        if "install ok installed" not in status:
            missing.append(package)
    if missing:
        sys.exit(f"error: missing Debian packages; run: sudo apt-get install {' '.join(missing)}")


def setup(version: str = PYTHON) -> Path:
    """Makes the environment of CPython `version` (.venv for 3.12) with the
    requirements and brindle built and installed; returns its interpreter."""
    venv = venv_of(version)
    python = venv / "bin" / "python"
    suffix = "" if version == PYTHON else f" ({version})"
    if not (python.exists() and is_python(python, version)):
        shutil.rmtree(venv, ignore_errors=True)
        run(f"create {venv.name}", [find_python(version), "-m", "venv", venv], venv=venv)
    # The tools in requirements-dev.txt, and what the tests need: the dependency
    # group "test" of pyproject.toml (pip 25.1 or later reads it).
    stamp = venv / ".requirements.sha256"
    digest = hashlib.sha256(
        b"".join((ROOT / name).read_bytes() for name in REQUIREMENTS)
    ).hexdigest()
    pip = [str(python), "-m", "pip", "install", "-q"]
    if not stamp.exists() or stamp.read_text() != digest:
        run(f"upgrade pip{suffix}", [*pip, "--upgrade", "pip"], venv=venv)
        run(
            f"install requirements{suffix}",
            [*pip, "-r", "requirements-dev.txt", "--group", "test"],
            venv=venv,
        )
        stamp.write_text(digest)
    site = Path(
        output_of(python, "-c", "import sysconfig; print(sysconfig.get_paths()['purelib'])")
    )
    # Earlier set-ups installed the package under the distribution name
    # "brindle", which owns the same files: removed first, not after.
    if any(site.glob("brindle-*.dist-info")):
        run(
            f"uninstall the old distribution brindle{suffix}",
            [python, "-m", "pip", "uninstall", "-q", "-y", "brindle"],
            venv=venv,
        )
    # Earlier set-ups also put build/dev/python on the path with this file;
    # tests/conftest.py finds vardel_reference there now.
    (site / "brindle-dev.pth").unlink(missing_ok=True)
    # Without build isolation and with a kept build directory, a second install
    # rebuilds only what changed.
    build_dir = "build/python" if version == PYTHON else f"build/python-{version}"
    settings = [f"build-dir={build_dir}", "cmake.define.VARDEL_WARNINGS_AS_ERRORS=ON"]
    build = [
        *pip,
        "--no-build-isolation",
        "--no-deps",
        *(f"--config-settings={s}" for s in settings),
    ]
    run(f"build and install brindle{suffix}", [*build, "."], venv=venv)
    return python


# --- the sanitized pytest run ----------------------------------------------------------


def sanitizer_env(log_dir: Path) -> dict[str, str]:
    """The environment for pytest against build/asan: the sanitizer runtime
    preloaded, Python's own allocator off, and the sanitized modules first on
    the import path."""
    cache = (ASAN_BUILD / "CMakeCache.txt").read_text().splitlines()
    compiler = next(
        line.split("=", 1)[1] for line in cache if line.startswith("CMAKE_CXX_COMPILER:")
    )
    runtime = "libclang_rt.asan-x86_64.so" if "clang" in Path(compiler).name else "libasan.so"
    # libstdc++ is preloaded too, so that the runtime's exception interceptor
    # finds __cxa_throw when it starts: the interpreter does not load libstdc++.
    preload = [
        output_of(compiler, f"-print-file-name={name}") for name in (runtime, "libstdc++.so.6")
    ]
    for library in preload:
        if not Path(library).is_file():
            sys.exit(f"error: {compiler} has no {Path(library).name}")
    python_dir = ASAN_BUILD / "python"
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


def asan_pytest(arguments: Sequence[str]) -> None:
    log_dir = ASAN_BUILD / "pytest-logs"
    shutil.rmtree(log_dir, ignore_errors=True)
    log_dir.mkdir(parents=True)
    env = sanitizer_env(log_dir)
    try:
        run("pytest under ASan + UBSan", [PY, "-m", "pytest", *arguments], env=env)
    finally:
        reports = sorted(log_dir.iterdir())
        for report in reports:
            say(f"---- {report}\n{report.read_text(errors='replace')}")
    if reports:
        sys.exit("error: the sanitizers reported errors (above)")


# --- the test command ------------------------------------------------------------------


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


def python_suites(version: str) -> None:
    """The Python suites on this machine's CPython `version`: brindle built and
    installed into .venv-<version>, vardel_reference built for it by the dev
    preset in build/dev-<version> (without the installed-package test, which
    does not depend on the interpreter), then pytest; the tools (CMake, Ninja)
    are those of .venv-<version>."""
    python = setup(version)
    venv = venv_of(version)
    build = f"build/dev-{version}"
    configure = ["cmake", "--preset", "dev", "-B", build, f"-DPython_EXECUTABLE={python}"]
    run(
        f"vardel_reference for {version}",
        [*configure, "-DVARDEL_TEST_INSTALL=OFF", "--log-level=WARNING"],
        venv=venv,
    )
    run(f"build vardel_reference for {version}", ["cmake", "--build", build], venv=venv)
    run(f"pytest on {version}", [python, "-m", "pytest"], venv=venv)


def test_other_python(version: str) -> None:
    """The Python suites on another CPython: this machine's own if it has one,
    else, for the versions Debian sid has, inside build/sid, which
    scripts/debian-sid.sh makes the first time (it needs root and debootstrap)."""
    if installed_python(version) or version not in SID_VERSIONS:
        python_suites(version)
        return
    say(f"--- no CPython {version} here: the Python suites on {version} run in Debian sid")
    if os.geteuid() != 0:
        sys.exit(f"error: running them in Debian sid (build/sid) needs root; or install {version}")
    run(
        f"Python suites on {version} in Debian sid",
        ["bash", SID_SCRIPT, "run", f"python{version}", "scripts/dev.py", "python-suites", version],
    )


def test(full: bool, also: Sequence[str] = ()) -> None:
    """Set-up, lint and typing, then the plain builds and pytest, then one
    sanitized build that serves the C++ tests, the fuzzers and pytest again;
    then the Python suites on each interpreter in `also`."""
    check_debian_packages()
    if full:
        os.environ["BRINDLE_FULL"] = "1"  # pytest's slow tests
        os.environ.setdefault("VARDEL_FUZZ_SECONDS", FULL_FUZZ_SECONDS)  # each fuzzer
    setup()
    run("ruff check", [PY, "-m", "ruff", "check", "."])
    run("ruff format --check", [PY, "-m", "ruff", "format", "--check", "."])
    run("mypy", [PY, "-m", "mypy"])  # files and strictness: pyproject.toml
    run(
        "dev preset: vardel_reference, installed-package test, UTF-8 check",
        ["cmake", "--workflow", "--preset", "dev"],
    )
    test_aarch64()
    run("pytest", [PY, "-m", "pytest"])
    if full:
        run("default preset: optimised C++ tests", ["cmake", "--workflow", "--preset", "default"])
    run("asan preset: build, C++ tests, fuzzing", ["cmake", "--workflow", "--preset", "asan"])
    asan_pytest([])
    for version in also:
        test_other_python(version)
    summary()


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
    commands.add_parser("setup", help="create .venv and install brindle into it")
    test_parser = commands.add_parser("test", help="the test command")
    test_parser.add_argument(
        "--full", action="store_true", help="full strength (or BRINDLE_FULL=1)"
    )
    test_parser.add_argument(
        "--also-python",
        action="append",
        default=[],
        metavar="VERSION",
        type=other_python,
        help="then run the Python suites on this CPython too, such as 3.13 (repeatable)",
    )
    suites_parser = commands.add_parser(
        "python-suites", help="the Python suites on this machine's CPython VERSION"
    )
    suites_parser.add_argument("version", metavar="VERSION", type=other_python)
    find_parser = commands.add_parser("find-python", help="print the path of a CPython VERSION")
    find_parser.add_argument("version", metavar="VERSION", type=python_version)
    commands.add_parser("asan-pytest", help="pytest against the sanitized build", add_help=False)
    args, rest = parser.parse_known_args()
    if args.command == "asan-pytest":
        asan_pytest(rest)
        return
    if rest:
        parser.error(f"unrecognized arguments: {' '.join(rest)}")
    if args.command == "setup":
        setup()
    elif args.command == "find-python":
        print(find_python(args.version))
    elif args.command == "python-suites":
        python_suites(args.version)
        summary()
    else:
        full = args.full or os.environ.get("BRINDLE_FULL", "") not in ("", "0")
        test(full, args.also_python)


if __name__ == "__main__":
    main()
