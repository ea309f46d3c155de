"""What pack_file does to each kind of target: replaced by a new file (a new
inode, with the mode, owner and extended attributes of the old one), written in
place as a plain open-truncate-write would (the same inode), or refused with the
ValueError of a failed open (nothing changed). Never anything left beside it.

The writer is this process's user with all its capabilities ("root"), or a child
that keeps none of them ("no-caps") or only CAP_CHOWN ("chown-only"); rows that
need root, setpriv or a bind mount skip elsewhere with the reason."""

from __future__ import annotations

import dataclasses
import os
import stat
import struct
import subprocess
import threading
from collections.abc import Callable
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

import pytest

from brindle.message_pack import pack, unpack_file
from file_writer import run_pack_file, shim_env, writer_command
from strength import pick

NEW: Any = {"new": [1, 2, 3], "blob": b"\x00" * 200}
ENCODED = pack(NEW)
OLD = b"old content, not MessagePack"
OTHER_USER, OTHER_GROUP, THIRD_USER = 65534, 65534, 65533
PATH_MAX = os.pathconf("/", "PC_PATH_MAX")


@dataclass
class Setup:
    path: str  # what pack_file is given
    file: Path  # the file it leads to: bytes, inode, mode and owner are checked there
    watched: list[Path]  # directories that must gain no name (but a created target's)
    stdout: str | None = None  # "wb" or "ab": the writer's stdout is `file`, opened so
    fds: list[int] = field(default_factory=list)  # descriptors the writer inherits
    cleanup: list[Callable[[], object]] = field(default_factory=list)


def needs_root(why: str) -> None:
    if os.geteuid() != 0:
        pytest.skip(f"This test needs root: {why}.")


def regular(directory: Path, name: str = "target.bin", mode: int = 0o644) -> Setup:
    target = directory / name
    target.write_bytes(OLD)
    target.chmod(mode)
    return Setup(str(target), target, [directory])


def owned(setup: Setup, uid: int, gid: int) -> Setup:
    needs_root("the target belongs to another user")
    mode = setup.file.stat().st_mode
    os.chown(setup.file, uid, gid)
    setup.file.chmod(mode)  # the chown cleared setuid and setgid
    return setup


def near_path_max(directory: Path) -> Setup:
    # Directories of 200-byte names, then a file name that brings the path to
    # 6 bytes short of PATH_MAX (which counts the final NUL).
    deep = directory
    while len(str(deep)) + 1 + 200 + 1 + 20 < PATH_MAX:
        deep /= "d" * 200
    deep.mkdir(parents=True)
    name = "f" * (PATH_MAX - 6 - len(str(deep)) - 1)
    setup = regular(deep, name)
    assert PATH_MAX - 14 <= len(setup.path) + 1 <= PATH_MAX
    return setup


def absent(directory: Path) -> Setup:
    return Setup(str(directory / "new.bin"), directory / "new.bin", [directory])


def symlink(directory: Path, absolute: bool = False, dangling: bool = False) -> Setup:
    (directory / "links").mkdir()
    (directory / "files").mkdir()
    real = directory / "files" / "real.bin"
    if not dangling:
        real.write_bytes(OLD)
    link = directory / "links" / "link.bin"
    link.symlink_to(real if absolute else Path("..") / "files" / "real.bin")
    return Setup(str(link), real, [directory / "links", directory / "files"])


def hard_link(directory: Path) -> Setup:
    setup = regular(directory)
    os.link(setup.file, directory / "other-name.bin")
    return setup


def fifo(directory: Path) -> Setup:
    os.mkfifo(directory / "pipe")
    return Setup(str(directory / "pipe"), directory / "pipe", [directory])


def dev_null(directory: Path) -> Setup:
    return Setup("/dev/null", Path("/dev/null"), [directory])


def redirected_stdout(mode: str) -> Callable[[Path], Setup]:
    def make(directory: Path) -> Setup:
        log = directory / "log.txt"
        log.write_bytes(b"earlier lines\n")
        return Setup("/dev/stdout", log, [directory], stdout=mode)

    return make


def open_descriptor(form: str) -> Callable[[Path], Setup]:
    def make(directory: Path) -> Setup:
        setup = regular(directory)
        fd = os.open(setup.file, os.O_WRONLY | os.O_APPEND)
        path = form.format(fd=fd)
        if form.startswith("link"):
            (directory / "link").symlink_to(f"/dev/fd/{fd}")
            path = str(directory / "link")
        return Setup(path, setup.file, [directory], fds=[fd], cleanup=[lambda: os.close(fd)])

    return make


def bind_mounted(directory: Path) -> Setup:
    needs_root("mounts a file")
    source = regular(directory, "source.bin")
    mount_point = directory / "mounted.bin"
    mount_point.write_bytes(b"")
    mounted = subprocess.run(
        ["mount", "--bind", str(source.file), str(mount_point)], capture_output=True, check=False
    )
    if mounted.returncode != 0:
        pytest.skip(
            f"A bind mount cannot be made here: {mounted.stderr.decode(errors='replace').strip()}."
        )
    umount = ["umount", str(mount_point)]
    return Setup(
        str(mount_point),
        source.file,
        [directory],
        cleanup=[lambda: subprocess.run(umount, check=False)],
    )


def sticky_directory(directory: Path) -> Setup:
    # Like /tmp: world-writable and sticky, owned by one user, the file by
    # another, and writable by all.
    needs_root("the directory and the file belong to other users")
    shared = directory / "shared"
    shared.mkdir()
    os.chown(shared, OTHER_USER, OTHER_GROUP)
    shared.chmod(0o1777)
    return owned(regular(shared, mode=0o666), THIRD_USER, THIRD_USER)


def read_only_directory(existing: bool) -> Callable[[Path], Setup]:
    def make(directory: Path) -> Setup:
        locked = directory / "locked"
        locked.mkdir()
        setup = regular(locked) if existing else absent(locked)
        locked.chmod(0o555)
        setup.cleanup.append(lambda: locked.chmod(0o755))
        return setup

    return make


# --- extended attributes and POSIX ACLs ------------------------------------------------

ACL_ACCESS, ACL_DEFAULT = "system.posix_acl_access", "system.posix_acl_default"


def posix_acl(user: int, permissions: int) -> bytes:
    """The xattr form of the ACL user::rw-, user:<user>:<permissions>, group::r--,
    mask::<permissions | r>, other::---."""
    undefined = 0xFFFFFFFF
    entries = [
        (0x01, 6, undefined),  # user::
        (0x02, permissions, user),  # user:<user>:
        (0x04, 4, undefined),  # group::
        (0x10, permissions | 4, undefined),  # mask::
        (0x20, 0, undefined),  # other::
    ]
    return struct.pack("<I", 2) + b"".join(struct.pack("<HHI", *entry) for entry in entries)


def set_attribute(path: Path, name: str, value: bytes) -> None:
    try:
        os.setxattr(path, name, value)
    except OSError as error:
        pytest.skip(f"The file system here refuses {name}: {error}.")


def with_attributes(directory: Path) -> Setup:
    setup = regular(directory, mode=0o640)
    set_attribute(setup.file, "user.origin", b"brindle test")
    set_attribute(setup.file, ACL_ACCESS, posix_acl(OTHER_USER, 6))
    return setup


def under_default_acl(directory: Path) -> Setup:
    # A new file here inherits an ACL; the target has none, so neither may the
    # file that replaces it.
    inheriting = directory / "inheriting"
    inheriting.mkdir()
    set_attribute(inheriting, ACL_DEFAULT, posix_acl(OTHER_USER, 6))
    setup = regular(inheriting)
    os.removexattr(setup.file, ACL_ACCESS)
    setup.file.chmod(0o644)
    return setup


# --- the table -------------------------------------------------------------------------


@dataclass(frozen=True)
class Row:
    id: str
    make: Callable[[Path], Setup]
    outcome: str  # "replaced", "created", "in place" or "refused"
    writer: str = "root"
    touch: bool = False
    # The bytes the file ends with, from the encoding; None: not readable.
    expect: Callable[[bytes], bytes | None] = lambda encoded: encoded
    # Whether the call makes a new file beside the target (or tries to); those
    # rows run again where the new file cannot be unnamed.
    new_file: bool = True
    # What the file holds before the call, when not what `make` puts there.
    old: bytes | None = None


ROWS: list[Row] = [
    *(
        Row(f"name-of-{n}-bytes", lambda d, n=n: regular(d, "n" * n), "replaced")
        for n in (1, 241, 250, 255)
    ),
    Row("path-6-bytes-short-of-PATH_MAX", near_path_max, "replaced"),
    Row("new-file", absent, "created"),
    Row("relative-symlink", symlink, "replaced"),
    Row("absolute-symlink", lambda d: symlink(d, absolute=True), "replaced"),
    Row("dangling-symlink", lambda d: symlink(d, absolute=True, dangling=True), "created"),
    Row("hard-link", hard_link, "in place", new_file=False),
    Row("fifo", fifo, "in place", new_file=False),
    Row("dev-null", dev_null, "in place", expect=lambda _: None, new_file=False),
    # A plain open of /dev/stdout truncates the log and writes from its start;
    # what the process writes to its stdout later lands in the same file: at
    # stdout's own offset (0) for ">", at the end for ">>".
    Row(
        "dev-stdout-to-a-file-with->",
        redirected_stdout("wb"),
        "in place",
        expect=lambda encoded: b"later\n" + encoded[6:],
        new_file=False,
    ),
    Row(
        "dev-stdout-to-a-file-with->>",
        redirected_stdout("ab"),
        "in place",
        expect=lambda encoded: encoded + b"later\n",
        new_file=False,
    ),
    Row("proc-self-fd-N", open_descriptor("/proc/self/fd/{fd}"), "in place", new_file=False),
    Row("dev-fd-N", open_descriptor("/dev/fd/{fd}"), "in place", new_file=False),
    Row("symlink-to-dev-fd-N", open_descriptor("link"), "in place", new_file=False),
    Row("read-only-file", lambda d: regular(d, mode=0o444), "replaced"),
    Row("read-only-file", lambda d: regular(d, mode=0o444), "refused", "no-caps", new_file=False),
    Row("bind-mounted-file", bind_mounted, "in place"),
    Row("sticky-directory", sticky_directory, "replaced"),
    Row("sticky-directory", sticky_directory, "in place", writer="no-caps"),
    Row("sticky-directory", sticky_directory, "in place", writer="chown-only"),
    Row(
        "setuid-setgid-file",
        lambda d: owned(regular(d, mode=0o6755), OTHER_USER, OTHER_GROUP),
        "replaced",
    ),
    Row(
        "setuid-setgid-file",
        lambda d: regular(d, mode=0o6755),
        "replaced",
        writer="no-caps",
    ),
    Row(
        "another-users-group-writable-file",
        lambda d: owned(regular(d, mode=0o664), OTHER_USER, os.getegid()),
        "in place",
        writer="no-caps",
    ),
    Row("read-only-directory-existing-file", read_only_directory(True), "in place", "no-caps"),
    Row("read-only-directory-new-file", read_only_directory(False), "refused", "no-caps"),
    Row("read-only-directory-new-file", read_only_directory(False), "refused", "no-caps", True),
    Row("xattrs-and-acl", with_attributes, "replaced"),
    Row("no-acl-under-a-default-acl", under_default_acl, "replaced"),
]

# Written in place over content longer than the new: nothing of the old may
# remain after the new bytes.
LONGER = OLD * 20
assert len(LONGER) > len(ENCODED) + len(b"later\n")
IN_PLACE_OVER_LONGER = (
    "hard-link",
    "dev-stdout-to-a-file-with->>",
    "proc-self-fd-N",
    "dev-fd-N",
    "symlink-to-dev-fd-N",
    "bind-mounted-file",
    "sticky-directory",
    "another-users-group-writable-file",
    "read-only-directory-existing-file",
)
ROWS += [
    dataclasses.replace(row, id=f"{row.id}-over-longer-content", old=LONGER)
    for row in ROWS
    if row.outcome == "in place" and row.id in IN_PLACE_OVER_LONGER
]


def row_id(row: Row) -> str:
    return f"{row.id}-{row.writer}" + ("-touch" if row.touch else "")


# Each row with an unnamed new file (O_TMPFILE), and again, where it makes one,
# with O_TMPFILE refused (io_shim.c), so that the new file has a name from the
# start: a file system without unnamed files.
CASES = [
    *(pytest.param(row, "unnamed", id=row_id(row)) for row in ROWS),
    *(pytest.param(row, "named", id=row_id(row) + "-named") for row in ROWS if row.new_file),
]


@dataclass(frozen=True)
class Snapshot:
    inode: int
    mode: int
    owner: tuple[int, int]
    content: bytes | None
    attributes: dict[str, bytes]


def snapshot(file: Path) -> Snapshot | None:
    try:
        info = os.stat(file)
    except FileNotFoundError:
        return None
    regular = stat.S_ISREG(info.st_mode)
    return Snapshot(
        info.st_ino,
        info.st_mode,
        (info.st_uid, info.st_gid),
        file.read_bytes() if regular else None,
        {name: os.getxattr(file, name) for name in os.listxattr(file)} if regular else {},
    )


def names(directories: list[Path]) -> dict[Path, set[str]]:
    return {directory: set(os.listdir(directory)) for directory in directories}


def write(row: Row, setup: Setup, env: dict[str, str] | None) -> dict[str, Any]:
    """Runs the writer; a FIFO gets a reader, whose bytes then count as its content."""
    received: list[bytes] = []
    reader = None
    if setup.file.is_fifo():
        reader = threading.Thread(target=lambda: received.append(setup.file.read_bytes()))
        reader.start()
    stdout = open(setup.file, setup.stdout) if setup.stdout else None
    try:
        return run_pack_file(
            setup.path,
            repr(NEW),
            writer=row.writer,
            touch=row.touch,
            stdout=stdout,
            pass_fds=setup.fds,
            env=env,
            after="os.write(1, b'later\\n')" if stdout else "",
        )
    finally:
        if stdout:
            stdout.close()
        if reader is not None:
            reader.join(timeout=30)
            assert received == [ENCODED]


@pytest.mark.parametrize(("row", "kind"), CASES)
def test_target(tmp_path: Path, io_shim: Path, row: Row, kind: str) -> None:
    writer_command(row.writer, "")  # skips here if this process cannot start the writer
    env = shim_env(io_shim, no_tmpfile="1") if kind == "named" else None
    setup = row.make(tmp_path)
    if row.old is not None:
        with open(setup.file, "r+b") as file:  # the same inode, owner and mode
            file.write(row.old)
    try:
        link_before = os.path.islink(setup.path)
        before, listed = snapshot(setup.file), names(setup.watched)
        outcome = write(row, setup, env)
        after, listed_after = snapshot(setup.file), names(setup.watched)
        assert os.path.islink(setup.path) == link_before
    finally:
        for undo in setup.cleanup:
            undo()

    if row.outcome == "refused":
        message = "Cannot open file for writing: " + setup.path
        assert outcome == {"raised": "ValueError", "message": message, "errno": None}
        assert after == before
        assert listed_after == listed
        return
    assert outcome == {"returned": True}
    if row.outcome == "created":
        assert before is None and after is not None
        assert (stat.S_IMODE(after.mode), after.content) == (0o644, ENCODED)
        listed[setup.file.parent].add(setup.file.name)
        assert listed_after == listed
        return
    assert before is not None and after is not None
    if row.outcome == "replaced":
        assert after.inode != before.inode
    else:
        assert after.inode == before.inode
    assert after.content == row.expect(ENCODED) or not stat.S_ISREG(after.mode)
    assert (after.mode, after.owner, after.attributes) == (
        before.mode,
        before.owner,
        before.attributes,
    )
    assert listed_after == listed


# --- what a reader sees meanwhile ------------------------------------------------------

REPLACED = [row for row in ROWS if row.outcome == "replaced" and row.writer == "root"]

_ALTERNATING_WRITER = """
from brindle.message_pack import pack_file
versions = [{{"version": n, "payload": [n] * 50_000}} for n in range(2)]
for round in range({rounds}):
    pack_file(versions[round % 2], {path!r})
"""


@pytest.mark.slow
@pytest.mark.parametrize("row", REPLACED, ids=row_id)
def test_a_reader_sees_the_old_file_or_the_new_one(tmp_path: Path, row: Row) -> None:
    """Another process replaces the file over and over with one of two versions;
    every read meanwhile gives one of them, never an empty or half-written
    file (in place, most reads of a file this size fail)."""
    writer_command(row.writer, "")
    setup = row.make(tmp_path)
    versions = [{"version": n, "payload": [n] * 50_000} for n in range(2)]
    listed = names(setup.watched)
    try:
        setup.file.write_bytes(pack(versions[1]))
        code = _ALTERNATING_WRITER.format(rounds=pick(20, 200), path=setup.path)
        writer = subprocess.Popen(writer_command(row.writer, code))
        reads = 0
        try:
            while writer.poll() is None:
                assert unpack_file(setup.path) in versions
                reads += 1
        finally:
            writer.wait(timeout=120)
        assert writer.returncode == 0
    finally:
        for undo in setup.cleanup:
            undo()
    assert reads > 0
    assert names(setup.watched) == listed
