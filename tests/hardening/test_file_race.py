"""pack_file against a name that changes under it: another process renames, in
a loop, a symbolic link to a setuid file of another owner and a regular file of
root over the target. Whatever pack_file meets there, the file it puts at the
target's name takes its owner and mode from the file it opened at that name,
never from the file the link leads to; and a path that always names a writable
file never gives an error.

Bounded in time (a few seconds by default, a minute with --full); the counts
are printed (pytest -s)."""

from __future__ import annotations

import os
import shutil
import stat
import subprocess
import sys
import tempfile
import time
from collections.abc import Iterator
from pathlib import Path

import pytest

from brindle.message_pack import pack_file
from strength import pick

OTHER_USER = 65534

# The racer: swaps a link to the victim and a regular file of root over the
# target until `stop` exists, and counts what it finds at the target before each
# swap that no correct pack_file can leave there.
RACER = """
import os, stat, sys
directory, victim, stop = sys.argv[1:4]
target = os.path.join(directory, "target")
link, regular = os.path.join(directory, "link.tmp"), os.path.join(directory, "regular.tmp")
swaps = bad = 0

def check():
    global bad
    try:
        info = os.lstat(target)
    except FileNotFoundError:
        return
    if stat.S_ISREG(info.st_mode) and (info.st_uid != 0 or info.st_mode & 0o7000):
        bad += 1

while not os.path.exists(stop):
    for _ in range(50):
        os.symlink(victim, link)
        check()
        os.rename(link, target)
        with open(regular, "wb") as file:
            file.write(b"racer")
        os.chmod(regular, 0o644)
        check()
        os.rename(regular, target)
        swaps += 2
print(swaps, bad)
"""


def bad_at(path: Path) -> bool:
    """Whether the file at `path` (not followed) is a regular file that took
    another owner, or setuid or setgid, which only the victim has."""
    try:
        info = path.lstat()
    except FileNotFoundError:
        return False
    return stat.S_ISREG(info.st_mode) and (
        info.st_uid != 0 or info.st_mode & (stat.S_ISUID | stat.S_ISGID) != 0
    )


@pytest.fixture
def race_directory(tmp_path: Path) -> Iterator[Path]:
    """A directory on tmpfs where there is one, whose fsync costs nothing, so
    that the calls are many; else tmp_path."""
    if not os.path.isdir("/dev/shm") or not os.access("/dev/shm", os.W_OK):
        yield tmp_path
        return
    directory = Path(tempfile.mkdtemp(dir="/dev/shm", prefix="brindle-race-"))
    try:
        yield directory
    finally:
        shutil.rmtree(directory)


@pytest.mark.slow
def test_a_racing_renamer(race_directory: Path) -> None:
    if os.geteuid() != 0:
        pytest.skip("This test needs root: the victim belongs to another user.")
    tmp_path = race_directory
    victim = tmp_path / "victim"
    victim.write_bytes(b"victim")
    os.chown(victim, OTHER_USER, OTHER_USER)
    victim.chmod(0o4755)
    target = tmp_path / "target"
    target.write_bytes(b"start")
    stop = tmp_path / "stop"
    racer = subprocess.Popen(
        [sys.executable, "-c", RACER, str(tmp_path), str(victim), str(stop)],
        stdout=subprocess.PIPE,
        text=True,
    )
    calls = errors = bad = 0
    failures: list[str] = []
    deadline = time.monotonic() + pick(8, 60)
    try:
        while time.monotonic() < deadline:
            try:
                pack_file({"call": calls}, str(target))
            except Exception as error:  # every error is spurious here
                errors += 1
                if len(failures) < 5:
                    failures.append(repr(error))
            calls += 1
            bad += bad_at(target)
    finally:
        stop.touch()
        out, _ = racer.communicate(timeout=60)
    swaps, racer_bad = map(int, out.split())
    victim_info = victim.stat()
    print(
        f"\n{calls} pack_file calls, {swaps} swaps by the racer; "
        f"{bad + racer_bad} bad outcomes, {errors} errors"
    )
    assert calls > 1000
    assert (bad, racer_bad, errors, failures) == (0, 0, 0, [])
    # The victim, replaced through the link or not, keeps its own owner and mode.
    assert (victim_info.st_uid, stat.S_IMODE(victim_info.st_mode)) == (OTHER_USER, 0o4755)
    assert not [p.name for p in tmp_path.iterdir() if p.name.startswith(".brindle-")]
