"""pack_file replaces a regular file whole: a full disk, a failed write or a
writer killed part-way leaves the old content and nothing beside it, whatever
the length of the name (test_file_targets.py has each kind of target, and what
a reader sees meanwhile). Ctrl-C ends a read or write that waits on a pipe."""

from __future__ import annotations

import errno
import os
import re
import signal
import stat
import subprocess
import sys
import textwrap
import threading
import time
from collections.abc import Iterator
from pathlib import Path
from typing import Any

import pytest

from brindle.message_pack import pack, pack_file, unpack_file
from file_writer import TEMPORARY_NAME, run_pack_file, shim_env
from isolated import run_isolated


def leftovers(directory: Path, *keep: Path) -> list[str]:
    return sorted(p.name for p in directory.iterdir() if p not in keep)


@pytest.fixture
def small_tmpfs(tmp_path: Path) -> Iterator[Path]:
    """A 1 MiB tmpfs, mounted for the test when the sandbox allows it."""
    mount_point = tmp_path / "small"
    mount_point.mkdir()
    mounted = subprocess.run(
        ["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", str(mount_point)],
        capture_output=True,
        check=False,
    )
    if mounted.returncode != 0:
        pytest.skip(
            f"A tmpfs cannot be mounted here: {mounted.stderr.decode(errors='replace').strip()}."
        )
    try:
        yield mount_point
    finally:
        subprocess.run(["umount", str(mount_point)], check=False)


# Where O_TMPFILE is refused (io_shim.c stands in for such a file system), the
# new file has a name from the start.
KINDS_OF_NEW_FILE = {"unnamed": {}, "named": {"no_tmpfile": "1"}}


@pytest.mark.parametrize("touch", [False, True], ids=["plain", "touch"])
@pytest.mark.parametrize("kind", KINDS_OF_NEW_FILE)
@pytest.mark.parametrize("name_length", [1, 241, 250, 255])
def test_a_full_disk_keeps_the_old_file(
    small_tmpfs: Path, io_shim: Path, name_length: int, kind: str, touch: bool
) -> None:
    target = small_tmpfs / ("n" * name_length)
    old = {"old": b"o" * 600_000}
    pack_file(old, str(target))
    env = shim_env(io_shim, **KINDS_OF_NEW_FILE[kind])
    outcome = run_pack_file(str(target), "{'new': b'n' * 700_000}", touch=touch, env=env)
    assert outcome == {
        "raised": "OSError",
        "message": f"[Errno {errno.ENOSPC}] No space left on device: {str(target)!r}",
        "errno": errno.ENOSPC,
    }
    assert unpack_file(str(target)) == old
    assert leftovers(small_tmpfs, target) == []


@pytest.mark.parametrize("kind", KINDS_OF_NEW_FILE)
def test_a_writer_killed_while_writing(tmp_path: Path, io_shim: Path, kind: str) -> None:
    """SIGKILL in the middle of the write leaves the old file. An unnamed new
    file vanishes with the process; a named one stays behind, and nothing
    removes it."""
    target = tmp_path / "data.bin"
    pack_file("old", str(target))
    env = shim_env(io_shim, stall_write=str(1 << 20), **KINDS_OF_NEW_FILE[kind])
    code = (
        f"from brindle.message_pack import pack_file; pack_file(b'x' * (20 << 20), {str(target)!r})"
    )
    writer = subprocess.Popen([sys.executable, "-c", code], stderr=subprocess.PIPE, env=env)
    try:
        assert writer.stderr is not None
        assert writer.stderr.readline() == b"stalled\n"
    finally:
        writer.kill()
        writer.communicate(timeout=30)
    assert unpack_file(str(target)) == "old"
    left = leftovers(tmp_path, target)
    if kind == "unnamed":
        assert left == []
    else:
        assert len(left) == 1 and re.fullmatch(TEMPORARY_NAME, left[0]), left
        assert 0 < (tmp_path / left[0]).stat().st_size < 20 << 20  # cut short


def logged_calls(tmp_path: Path, io_shim: Path, kind: str, existing: bool) -> list[list[str]]:
    """pack_file over a file (or where there is none) in a child whose calls
    io_shim.c logs: each as its name and arguments."""
    directory = tmp_path / "files"
    directory.mkdir()
    target = directory / "data.bin"
    if existing:
        pack_file("old", str(target))
    log = tmp_path / "calls.log"
    env = shim_env(io_shim, log=str(log), **KINDS_OF_NEW_FILE[kind])
    outcome = run_pack_file(str(target), "{'new': b'n' * 300_000}", env=env)
    assert outcome == {"returned": True}
    assert unpack_file(str(target)) == {"new": b"n" * 300_000}
    assert leftovers(directory, target) == []
    calls = [line.split(" ", 2) for line in log.read_text().splitlines()]
    renames = [call for call in calls if call[0] == "rename"]
    assert [name for _, _, name in renames] == [target.name]
    assert int(renames[0][1]) == target.stat().st_ino
    return calls


@pytest.mark.parametrize("existing", [True, False], ids=["over-a-file", "new-file"])
@pytest.mark.parametrize("kind", KINDS_OF_NEW_FILE)
def test_the_content_reaches_the_disk_before_the_rename(
    tmp_path: Path, io_shim: Path, kind: str, existing: bool
) -> None:
    """After the last write to the new file, fsync (or fdatasync) of it, then
    the rename: a crash leaves the old file or the whole new one."""
    calls = logged_calls(tmp_path, io_shim, kind, existing)
    inode = next(call[1] for call in calls if call[0] == "rename")
    steps: list[str] = []
    for call in calls:
        if call[0] in ("write", "fsync", "fdatasync", "rename") and call[1] == inode:
            if not steps or steps[-1] != call[0]:
                steps.append(call[0])
    assert steps[-3:] in (["write", "fsync", "rename"], ["write", "fdatasync", "rename"]), steps


@pytest.mark.parametrize("existing", [True, False], ids=["over-a-file", "new-file"])
def test_a_named_new_file_is_created_exclusively(
    tmp_path: Path, io_shim: Path, existing: bool
) -> None:
    """Where O_TMPFILE is refused, the new file's name is opened with O_CREAT |
    O_EXCL: never a file someone else made, nor a link they planted."""
    calls = logged_calls(tmp_path, io_shim, "named", existing)
    named = [
        int(call[1], 16)
        for call in calls
        if call[0] == "open" and re.fullmatch(TEMPORARY_NAME, call[-1])
    ]
    assert named, calls
    exclusive = os.O_CREAT | os.O_EXCL
    assert [flags & exclusive for flags in named] == [exclusive] * len(named)


@pytest.mark.memory_capped
def test_a_failed_write_keeps_the_old_file_and_leaves_nothing(tmp_path: Path) -> None:
    # A file-size limit makes the write fail part-way, without special mounts.
    target = tmp_path / "data.bin"
    target.write_bytes(pack("old" * 100))
    result = run_isolated(
        f"""
        import resource, signal
        from brindle.message_pack import pack_file
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (4096, 4096))
        def main():
            return outcome(lambda: pack_file(b"n" * 100_000, {str(target)!r}))
        """
    )
    assert result["raised"] == "OSError" or result["raised"].endswith("Error"), result
    assert "File too large" in result["message"], result
    assert unpack_file(str(target)) == "old" * 100
    assert leftovers(tmp_path, target) == []


def test_permission_bits_are_kept_and_new_files_follow_the_umask(tmp_path: Path) -> None:
    kept = tmp_path / "kept.bin"
    kept.write_bytes(b"")
    kept.chmod(0o640)
    pack_file([1], str(kept))
    assert stat.S_IMODE(kept.stat().st_mode) == 0o640

    fresh = tmp_path / "fresh.bin"
    umask = os.umask(0o027)
    try:
        pack_file([1], str(fresh))
    finally:
        os.umask(umask)
    assert stat.S_IMODE(fresh.stat().st_mode) == 0o640
    assert leftovers(tmp_path, kept, fresh) == []


def test_touch_on_a_pipe_does_not_end_a_waiting_readers_input(tmp_path: Path) -> None:
    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)
    received: list[bytes] = []
    reader = threading.Thread(target=lambda: received.append(Path(fifo).read_bytes()))
    reader.start()
    time.sleep(0.2)  # the reader waits in open
    pack_file([1, 2, 3], str(fifo), touch=True)
    reader.join(timeout=10)
    assert received == [pack([1, 2, 3])]


# --- Ctrl-C ------------------------------------------------------------------------------

# Each case: what the child does with the pipe, and what the parent does with it
# meanwhile: nothing (the child waits in open), or open it and never read or write
# (the child waits in read or write).
INTERRUPTED = [
    ("read-waiting-for-a-writer", "unpack_file(PIPE)", None),
    ("read-from-a-stalled-writer", "unpack_file(PIPE)", os.O_RDWR),
    ("write-waiting-for-a-reader", "pack_file(b'x' * 10, PIPE)", None),
    (
        "write-to-a-reader-that-never-reads",
        "pack_file(b'x' * (1 << 20), PIPE)",
        os.O_RDONLY | os.O_NONBLOCK,
    ),
]


@pytest.mark.parametrize(
    ("call", "parent_opens"),
    [(c, p) for _, c, p in INTERRUPTED],
    ids=[i for i, _, _ in INTERRUPTED],
)
def test_ctrl_c_ends_a_call_waiting_on_a_pipe(tmp_path: Path, call: str, parent_opens: Any) -> None:
    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)
    held = os.open(fifo, parent_opens) if parent_opens is not None else None
    child = subprocess.Popen(
        [
            sys.executable,
            "-c",
            textwrap.dedent(
                f"""
                import signal
                from brindle.message_pack import pack_file, unpack_file
                # A shell starts background jobs with SIGINT ignored, and an
                # interpreter started so keeps it ignored.
                signal.signal(signal.SIGINT, signal.default_int_handler)
                PIPE = {str(fifo)!r}
                print("ready", flush=True)
                try:
                    {call}
                except KeyboardInterrupt:
                    print("KeyboardInterrupt")
                except BaseException as error:
                    print(type(error).__name__, error)
                else:
                    print("returned")
                """
            ),
        ],
        stdout=subprocess.PIPE,
        text=True,
    )
    try:
        assert child.stdout is not None
        assert child.stdout.readline() == "ready\n"
        time.sleep(0.5)  # into the blocking call
        child.send_signal(signal.SIGINT)
        output, _ = child.communicate(timeout=10)
    finally:
        child.kill()
        if held is not None:
            os.close(held)
    assert output.strip() == "KeyboardInterrupt"
    assert leftovers(tmp_path, fifo) == []
