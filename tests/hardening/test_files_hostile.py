"""pack_file and unpack_file against hostile file systems: full devices, places
nobody may write, directories, pipes, endless devices and files that shrink
while they are read."""

from __future__ import annotations

import errno
import os
import re
import subprocess
import sys
from pathlib import Path
from typing import Any

import pytest

from brindle.message_pack import pack, pack_file, unpack_file
from file_writer import run_pack_file, shim_env
from isolated import GIB, run_isolated

SAMPLE: Any = {"name": "brindle", "values": [1, -2, 2**64 - 1, 1.5, None], "raw": b"\x00"}

needs_dev_full = pytest.mark.skipif(
    not os.path.exists("/dev/full"), reason="This machine has no /dev/full."
)


# --- writing --------------------------------------------------------------------------


@needs_dev_full
@pytest.mark.parametrize("touch", [False, True], ids=["plain", "touch"])
@pytest.mark.parametrize(
    "obj",
    [b"x" * 10, ["y" * 1000] * 100, b"z" * (8 << 20)],
    ids=["inline-sized", "100k", "8MiB"],
)
@pytest.mark.parametrize("as_path", [str, os.fsencode], ids=["str-path", "bytes-path"])
def test_full_device_raises_enospc(obj: Any, touch: bool, as_path: Any) -> None:
    with pytest.raises(OSError) as caught:
        pack_file(obj, as_path("/dev/full"), touch=touch)
    assert caught.value.errno == errno.ENOSPC
    assert os.fsdecode(caught.value.filename) == "/dev/full"


@pytest.mark.skipif(not os.path.exists("/proc/version"), reason="This machine has no /proc.")
def test_write_refused_after_open_raises_oserror() -> None:
    # /proc/version opens for writing (for root) but refuses the data.
    if os.geteuid() != 0:
        with pytest.raises(ValueError):
            pack_file(1, "/proc/version")
        return
    with pytest.raises(OSError) as caught:
        pack_file(1, "/proc/version")
    assert caught.value.errno in (errno.EIO, errno.EACCES, errno.EPERM, errno.EINVAL)
    assert caught.value.filename == "/proc/version"


UNWRITABLE_FOR_EVERYONE = [
    p
    for p in ("/proc/brindle-hardening.bin", "/sys/brindle-hardening.bin")
    if os.path.isdir(os.path.dirname(p))
]


@pytest.mark.parametrize("touch", [False, True], ids=["plain", "touch"])
@pytest.mark.parametrize("path", UNWRITABLE_FOR_EVERYONE)
def test_file_system_that_refuses_new_files(path: str, touch: bool) -> None:
    # procfs and sysfs refuse new files even to root.
    with pytest.raises(ValueError) as caught:
        pack_file(SAMPLE, path, touch=touch)
    assert str(caught.value) == "Cannot open file for writing: " + path
    assert not os.path.exists(path)


@pytest.mark.skipif(not os.path.isdir("/proc/self"), reason="This machine has no /proc.")
def test_touch_cannot_create_parents_in_procfs() -> None:
    path = "/proc/self/brindle-missing/out.bin"
    with pytest.raises(RuntimeError) as caught:
        pack_file(SAMPLE, path, touch=True)
    assert str(caught.value).startswith("filesystem error: cannot create directories: ")


@pytest.mark.parametrize("touch", [False, True], ids=["plain", "touch"])
@pytest.mark.parametrize("form", ["directory", "trailing-slash"])
def test_directory_as_target(tmp_path: Path, touch: bool, form: str) -> None:
    if form == "directory":
        target = str(tmp_path)
    else:
        target = str(tmp_path / "absent") + "/"
    with pytest.raises(ValueError) as caught:
        pack_file(SAMPLE, target, touch=touch)
    assert str(caught.value) == "Cannot open file for writing: " + target
    assert not (tmp_path / "absent").exists() or touch


# --- reading special files ---------------------------------------------------------------


@pytest.mark.parametrize(
    "path",
    [p for p in ("/dev/null", "/proc/self/status") if os.path.exists(p)],
)
def test_files_that_read_as_empty(path: str) -> None:
    # /dev/null has no content; procfs files report a size of 0.
    with pytest.raises(RuntimeError) as caught:
        unpack_file(path)
    assert str(caught.value) == "Buffer overflow reading byte"


@pytest.mark.memory_capped
@pytest.mark.parametrize("device", [d for d in ("/dev/zero", "/dev/full") if os.path.exists(d)])
def test_endless_device_runs_out_of_memory_cleanly(device: str) -> None:
    # A device is read to its end; these have none, so reading must stop with
    # MemoryError at the address-space cap, and the module stays usable.
    result = run_isolated(
        f"""
        from brindle.message_pack import pack, unpack, unpack_file
        def main():
            return [outcome(lambda: unpack_file({device!r})), outcome(lambda: unpack(pack([1])))]
        """,
        memory_limit=GIB,
    )
    assert result[0]["raised"] == "MemoryError", result
    assert result[1] == {"returned": "[1]"}


def _fifo_writer(fifo: Path, data: bytes) -> subprocess.Popen[bytes]:
    """A separate process that writes `data` into the FIFO in small pieces. A
    thread could not: unpack_file holds the interpreter lock while it reads."""
    script = (
        "import sys, time\n"
        "data = sys.stdin.buffer.read()\n"
        f"with open({str(fifo)!r}, 'wb', buffering=0) as out:\n"
        "    for i in range(0, len(data), 7000):\n"
        "        out.write(data[i:i + 7000])\n"
        "        time.sleep(0.0005)\n"
    )
    writer = subprocess.Popen([sys.executable, "-c", script], stdin=subprocess.PIPE)
    assert writer.stdin is not None
    writer.stdin.write(data)
    writer.stdin.close()
    return writer


@pytest.mark.parametrize("complete", [True, False], ids=["complete", "cut-short"])
def test_fifo_is_read_to_its_end(tmp_path: Path, complete: bool) -> None:
    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)
    obj = {"rows": [[i, f"row{i}", b"\x00" * 50] for i in range(2000)]}
    data = pack(obj) if complete else pack(obj)[:-1000]
    writer = _fifo_writer(fifo, data)
    try:
        if complete:
            assert unpack_file(str(fifo)) == obj
        else:
            with pytest.raises(RuntimeError) as caught:
                unpack_file(str(fifo))
            assert str(caught.value).startswith("Buffer overflow reading ")
    finally:
        assert writer.wait(timeout=60) == 0


# --- reads that return less than asked ---------------------------------------------------

_SHORT_READS = """
import os, sys
from brindle.message_pack import unpack, unpack_file

def outcome(call):
    try:
        return repr(call())
    except Exception as error:
        return f"{type(error).__name__}: {error}"

paths = sys.argv[1:]
probe = os.open(paths[-1], os.O_RDONLY)
assert len(os.read(probe, 1 << 20)) == 4096, "the shim does not cap reads"
for path in paths:
    with open(path, "rb") as file:
        expected = outcome(lambda: unpack(file.read()))
    assert outcome(lambda: unpack_file(path)) == expected, (path, expected)
print(len(paths))
"""


def test_regular_files_that_take_many_reads(tmp_path: Path, io_shim: Path) -> None:
    """Every read() of a child is capped at 4 KiB (io_shim.c), as Linux caps one
    read at about 2 GiB: unpack_file must still read regular files to their end,
    and agree with unpack of what Python reads."""
    contents = {
        "empty": b"",
        "one-byte": pack(1),
        **{f"{size}-bytes": pack(b"x" * (size - 3)) for size in (4095, 4096, 4097, 8192)},
        "two-values": pack([1, 2]) + pack("next"),
        "cut-short": pack([b"y" * 10_000])[:-1],
        "1MiB-of-rows": pack({"rows": [[i, f"row{i}", b"\x00" * 50] for i in range(17_000)]}),
    }
    paths = []
    for name, content in contents.items():
        (tmp_path / name).write_bytes(content)
        paths.append(str(tmp_path / name))
    assert len(contents["1MiB-of-rows"]) > 1 << 20
    checked = subprocess.run(
        [sys.executable, "-c", _SHORT_READS, *paths],
        env=shim_env(io_shim, read_cap="4096"),
        capture_output=True,
        text=True,
        timeout=120,
        check=False,
    )
    assert checked.returncode == 0, checked.stderr
    assert checked.stdout.split() == [str(len(paths))]


# --- writes that take less than given ----------------------------------------------------


@pytest.mark.parametrize("target", ["new-file", "hard-linked-file"])
def test_writes_that_take_less_than_given(tmp_path: Path, io_shim: Path, target: str) -> None:
    """Every write() of a child to a regular file takes at most 4 KiB
    (io_shim.c): pack_file goes on from where each stopped, through a new file
    and in place alike, and the file holds the encoding exactly."""
    path = tmp_path / "out.bin"
    if target == "hard-linked-file":
        path.write_bytes(b"old")
        os.link(path, tmp_path / "other-name.bin")
    obj = {"rows": [[i, f"row{i}"] for i in range(5000)]}
    outcome = run_pack_file(str(path), repr(obj), env=shim_env(io_shim, write_cap="4096"))
    assert outcome == {"returned": True}
    assert path.read_bytes() == pack(obj)


# --- a file that shrinks while it is read ---------------------------------------------------

# Empties the file and writes it back, over and over. It only ever empties it:
# cutting a file to a length inside a page-cache page makes the kernel zero the
# rest of that page (or large folio) while a concurrent read() may be copying it,
# so a reader can get bytes the file never held; no reader can detect that.
_SHRINKER = """
import os, sys, time
path = sys.argv[1]
data = open(path, "rb").read()
print("ready", flush=True)
while True:
    fd = os.open(path, os.O_WRONLY)
    os.ftruncate(fd, 0)
    os.close(fd)
    with open(path, "r+b") as out:
        out.write(data)
    time.sleep(0.003)
"""

SHRANK = "File shrank while it was being read: "


@pytest.mark.parametrize("end", [1, 5000, 100_000])
def test_a_file_cut_after_its_size_was_taken(tmp_path: Path, io_shim: Path, end: int) -> None:
    """The reads stop short of the size the file had when it was opened (the
    shim's READ_END stands in for a writer that cut it meanwhile): the call
    says so, rather than decoding what it got."""
    target = tmp_path / "cut.bin"
    target.write_bytes(pack([b"x" * 4096] * 30))
    code = (
        "import os, sys\n"
        "from brindle.message_pack import unpack_file\n"
        f"os.environ['BRINDLE_SHIM_READ_END'] = '{end}'\n"
        "try:\n"
        f"    unpack_file({str(target)!r})\n"
        "except RuntimeError as error:\n"
        "    print(error)\n"
    )
    checked = subprocess.run(
        [sys.executable, "-c", code],
        env=shim_env(io_shim),
        capture_output=True,
        text=True,
        timeout=60,
        check=False,
    )
    assert checked.returncode == 0, checked.stderr
    assert checked.stdout == SHRANK + str(target) + "\n"


def test_file_shrinking_during_the_read(tmp_path: Path) -> None:
    """Another process keeps emptying the file and writing it back. The file only
    ever holds a prefix of one encoding, so each read must give exactly that
    object or a documented error: the shrink itself, or input that ends early (a
    snapshot taken while the file was short)."""
    target = tmp_path / "shrinking.bin"
    obj = [b"x" * 4096] * 4096  # 16 MiB: long enough for a cut to land mid-read
    target.write_bytes(pack(obj))
    path = str(target)
    shrinker = subprocess.Popen(
        [sys.executable, "-c", _SHRINKER, path], stdout=subprocess.PIPE, text=True
    )
    outcomes: dict[str, int] = {}
    try:
        assert shrinker.stdout is not None and shrinker.stdout.readline() == "ready\n"
        # Failed reads of the short file take microseconds, full reads
        # milliseconds: bound both.
        for _ in range(20_000):
            try:
                result = unpack_file(path)
            except RuntimeError as error:
                message = str(error)
                # Any cut of the encoding ends early somewhere: in a tag, a
                # length or the content.
                assert message == SHRANK + path or re.fullmatch(
                    "Buffer overflow reading (byte|uint16|bytes)", message
                ), message
                outcomes[message] = outcomes.get(message, 0) + 1
            else:
                assert len(result) == len(obj) and all(item == obj[0] for item in result)
                outcomes["decoded"] = outcomes.get("decoded", 0) + 1
            if (SHRANK + path in outcomes and "decoded" in outcomes) or outcomes.get(
                "decoded", 0
            ) >= 300:
                break
    finally:
        shrinker.kill()
        shrinker.communicate()
    if SHRANK + path not in outcomes:
        pytest.skip(f"The file was never cut while a read was under way ({outcomes}).")


@pytest.mark.parametrize("links", [40, 41])
def test_a_chain_of_links_as_long_as_an_open_follows(tmp_path: Path, links: int) -> None:
    """pack_file follows a chain of symbolic links as far as the kernel's open
    would (40 links) and writes through it; one link more is refused as that
    open refuses it, and nothing changes."""
    target = tmp_path / "file.bin"
    target.write_bytes(b"old")
    previous = target.name
    for link in range(1, links + 1):
        (tmp_path / f"link{link}").symlink_to(previous)
        previous = f"link{link}"
    path = str(tmp_path / previous)
    if links <= 40:
        pack_file([links], path)
        assert unpack_file(str(target)) == [links]
        assert os.path.islink(path)
        return
    with pytest.raises(OSError) as opened:
        open(path, "rb").close()
    assert opened.value.errno == errno.ELOOP
    with pytest.raises(ValueError) as caught:
        pack_file([links], path)
    assert str(caught.value) == "Cannot open file for writing: " + path
    assert target.read_bytes() == b"old"
