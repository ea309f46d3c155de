"""pack_file in a child process, for the file tests that need one: a writer that
lacks root's capabilities (dropped with setpriv), an LD_PRELOAD shim that bends
a few system calls (io_shim.c), a redirected standard output, or an inherited
file descriptor."""

from __future__ import annotations

import json
import os
import shutil
import subprocess
import sys
from collections.abc import Sequence
from pathlib import Path
from typing import IO, Any

import pytest

SHIM_SOURCE = Path(__file__).with_name("io_shim.c")

# The name a replacement file has where it cannot be unnamed (see io_shim.c's
# BRINDLE_SHIM_NO_TMPFILE).
TEMPORARY_NAME = r"\.brindle-[0-9a-f]{16}\.tmp"

# Who writes: the setpriv arguments that leave the child only these
# capabilities, and the effective set the child must then report.
WRITERS: dict[str, tuple[list[str], int | None]] = {
    "root": ([], None),
    "no-caps": (["--bounding-set=-all", "--inh-caps=-all"], 0),
    "chown-only": (["--bounding-set=-all,+chown", "--inh-caps=-all"], 1 << 0),  # CAP_CHOWN
}


def build_shim(directory: Path) -> Path:
    """Compiles io_shim.c into `directory`; skips the test without a compiler."""
    compiler = shutil.which("cc") or shutil.which("gcc")
    if compiler is None:
        pytest.skip("The LD_PRELOAD shim needs a C compiler, and cc is missing.")
    library = directory / "libioshim.so"
    command = [compiler, "-shared", "-fPIC", "-O2", "-Wall", "-Werror", "-o", str(library)]
    subprocess.run([*command, str(SHIM_SOURCE), "-ldl"], check=True, capture_output=True)
    return library


def shim_env(library: Path, **settings: str) -> dict[str, str]:
    """The environment for a child with the shim loaded: read_cap="4096",
    no_tmpfile="1", stall_write="1048576", log="<path>" (io_shim.c says what
    they do)."""
    env = dict(os.environ)
    # After any sanitizer runtime already preloaded, which must come first.
    env["LD_PRELOAD"] = " ".join(filter(None, [env.get("LD_PRELOAD"), str(library)]))
    env.update({f"BRINDLE_SHIM_{name.upper()}": value for name, value in settings.items()})
    return env


def writer_command(writer: str, code: str) -> list[str]:
    """The command that runs `code` in a fresh interpreter as `writer`; skips
    the test where this process cannot start such a writer."""
    drop, _ = WRITERS[writer]
    command = [sys.executable, "-c", code]
    if os.geteuid() != 0:
        if writer != "no-caps":
            pytest.skip(f"A {writer} writer needs root.")
        return command  # already without capabilities
    if drop:
        setpriv = shutil.which("setpriv")
        if setpriv is None:
            pytest.skip("Dropping capabilities needs setpriv (from util-linux), which is missing.")
        command = [setpriv, *drop, "--", *command]
    return command


_CHILD = """
import json, os, sys
os.umask(0o022)
caps = next(int(line.split()[1], 16) for line in open("/proc/self/status")
            if line.startswith("CapEff:"))
from brindle.message_pack import pack_file
try:
    pack_file({obj}, {path!r}, touch={touch!r})
except BaseException as error:
    outcome = {{"raised": type(error).__name__, "message": str(error),
               "errno": getattr(error, "errno", None)}}
else:
    outcome = {{"returned": True}}
{after}
outcome["caps"] = caps
sys.stderr.write("\\n" + json.dumps(outcome) + "\\n")
"""


def run_pack_file(
    path: str,
    obj: str,
    *,
    writer: str = "root",
    touch: bool = False,
    stdout: IO[bytes] | None = None,
    pass_fds: Sequence[int] = (),
    env: dict[str, str] | None = None,
    after: str = "",
    timeout: float = 60,
) -> dict[str, Any]:
    """Runs pack_file(<obj>, path, touch) in a child as `writer`, with umask 022;
    `obj` is the source text of the object and `after` code run after the call.
    Returns what the call returned or raised: {"returned": True} or {"raised":
    type name, "message": ..., "errno": ...}."""
    code = _CHILD.format(obj=obj, path=path, touch=touch, after=after)
    completed = subprocess.run(
        writer_command(writer, code),
        stdout=stdout if stdout is not None else subprocess.DEVNULL,
        stderr=subprocess.PIPE,
        pass_fds=pass_fds,
        env=env,
        timeout=timeout,
        check=False,
    )
    report = completed.stderr.decode(errors="replace")
    assert completed.returncode == 0, f"the writer exited with {completed.returncode}\n{report}"
    outcome: dict[str, Any] = json.loads(report.strip().splitlines()[-1])
    expected_caps = WRITERS[writer][1]
    if expected_caps is not None:
        assert outcome["caps"] == expected_caps, f"{writer} writer has capabilities {outcome}"
    del outcome["caps"]
    return outcome
