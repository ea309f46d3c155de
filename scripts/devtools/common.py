"""What every command of scripts/dev.py shares: the paths, running and timing
a command, the requirements stamps, finding a CPython, the Debian packages."""

from __future__ import annotations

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

ROOT = Path(__file__).resolve().parent.parent.parent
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
SMOKE_FUZZ_SECONDS = "10"  # each of the quick loop's two fuzzers
# pytest on both cores (pytest-xdist); BRINDLE_PYTEST_WORKERS=0 runs it in one process.
PYTEST_WORKERS = ("-n", os.environ.get("BRINDLE_PYTEST_WORKERS", "2"))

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


def install_requirements(
    python: Path, files: Sequence[str], install: Sequence[str], what: str
) -> None:
    """Runs `pip install` with `install` in `python`'s environment unless the
    requirement files `files` are unchanged since it last did; a stamp beside
    the interpreter's environment records their digest."""
    digest = hashlib.sha256(b"".join((ROOT / name).read_bytes() for name in files)).hexdigest()
    stamp = python.parent.parent / f".{Path(files[0]).stem}.sha256"
    if stamp.exists() and stamp.read_text() == digest:
        return
    run(
        f"install {what}",
        [python, "-m", "pip", "install", "-q", *install],
        venv=python.parent.parent,
    )
    stamp.write_text(digest)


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


def check_debian_packages(install: bool = False) -> None:
    """Exits naming the Debian packages of .ci/debian-packages.txt that are
    missing (the aarch64 step's own aside: without them it is skipped); with
    `install`, installs every missing one instead (as root, as CI runs)."""
    if shutil.which("dpkg-query") is None:
        return  # not Debian: CMake says what it cannot find
    missing = []
    for package in DEBIAN_PACKAGES.read_text().split():
        if (package in AARCH64_PACKAGES or package in SID_PACKAGES) and not install:
            continue
        query = ["dpkg-query", "-W", "-f=${Status}", package]
        status = subprocess.run(query, capture_output=True, text=True, check=False).stdout
        if "install ok installed" not in status:
            missing.append(package)
    if not missing:
        return
    if not install:
        sys.exit(f"error: missing Debian packages; run: sudo apt-get install {' '.join(missing)}")
    run("apt-get update", ["apt-get", "update", "-qq"])
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    run("apt-get install", ["apt-get", "install", "-y", "-qq", *missing], env=env)
