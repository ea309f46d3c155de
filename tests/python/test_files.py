"""pack_file and unpack_file: content, truncation, touch, and failures."""

import errno
import os
from pathlib import Path
from typing import Any

import pytest

from brindle.message_pack import pack, pack_file, unpack, unpack_file

SAMPLE: Any = {"name": "brindle", "values": [1, -2, 2**64 - 1, 1.5, None, True], "raw": b"\x00"}


@pytest.mark.parametrize(
    "obj", [SAMPLE, None, [], "x" * 70000, (1, (2,))], ids=["map", "nil", "empty", "str32", "tuple"]
)
def test_file_holds_the_packed_bytes(tmp_path: Path, obj: Any) -> None:
    target = tmp_path / "out.bin"
    pack_file(obj, str(target))
    assert target.read_bytes() == pack(obj)
    assert unpack_file(str(target)) == unpack(pack(obj))


def test_bytes_paths(tmp_path: Path) -> None:
    target = os.fsencode(tmp_path / "bytes-path.bin")
    pack_file(SAMPLE, target)
    assert unpack_file(target) == SAMPLE


def test_existing_longer_file_is_truncated(tmp_path: Path) -> None:
    target = tmp_path / "out.bin"
    target.write_bytes(b"\xff" * 1000)
    pack_file(1, str(target))
    assert target.read_bytes() == b"\x01"


def test_unpack_file_reads_the_first_value(tmp_path: Path) -> None:
    target = tmp_path / "two.bin"
    target.write_bytes(pack({"first": 1}) + pack([2]))
    assert unpack_file(str(target)) == {"first": 1}


@pytest.mark.parametrize("existing", [None, b"keep me"], ids=["absent", "present"])
def test_unsupported_object_leaves_file_alone(tmp_path: Path, existing: bytes | None) -> None:
    target = tmp_path / "out.bin"
    if existing is not None:
        target.write_bytes(existing)
    with pytest.raises(TypeError) as caught:
        pack_file([1, {2}], str(target))
    assert str(caught.value) == "Unsupported type: <class 'set'>"
    if existing is None:
        assert not target.exists()
    else:
        assert target.read_bytes() == existing


@pytest.mark.parametrize("existing", [None, b"keep me"], ids=["absent", "present"])
def test_touch_creates_before_a_failed_conversion(tmp_path: Path, existing: bytes | None) -> None:
    target = tmp_path / "a" / "b" / "out.bin"
    if existing is not None:
        target.parent.mkdir(parents=True)
        target.write_bytes(existing)
    with pytest.raises(TypeError):
        pack_file({1j}, str(target), touch=True)
    assert target.read_bytes() == (existing if existing is not None else b"")


def test_touch_creates_parent_directories(tmp_path: Path) -> None:
    target = tmp_path / "d1" / "d2" / "out.bin"
    pack_file(SAMPLE, str(target), touch=True)
    assert target.read_bytes() == pack(SAMPLE)


def test_touch_with_bare_file_name(tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.chdir(tmp_path)
    pack_file([1, 2], "out.bin", touch=True)
    assert (tmp_path / "out.bin").read_bytes() == b"\x92\x01\x02"
    assert unpack_file("out.bin") == [1, 2]


def test_missing_parent_without_touch(tmp_path: Path) -> None:
    target = str(tmp_path / "d1" / "d2" / "out.bin")
    with pytest.raises(ValueError) as caught:
        pack_file(1, target)
    assert str(caught.value) == "Cannot open file for writing: " + target
    assert not (tmp_path / "d1").exists()


@pytest.mark.parametrize("touch", [False, True], ids=["plain", "touch"])
def test_empty_path(touch: bool) -> None:
    with pytest.raises(ValueError) as caught:
        pack_file([1], "", touch=touch)
    assert str(caught.value) == "Cannot open file for writing: "
    with pytest.raises(ValueError) as caught:
        unpack_file("")
    assert str(caught.value) == "Cannot open file: "


def test_touch_through_a_regular_file_fails(tmp_path: Path) -> None:
    blocker = tmp_path / "blocker"
    blocker.write_bytes(b"data")
    with pytest.raises(RuntimeError):
        pack_file(1, str(blocker / "sub" / "out.bin"), touch=True)
    assert blocker.read_bytes() == b"data"


def test_pack_file_onto_a_directory(tmp_path: Path) -> None:
    with pytest.raises(ValueError) as caught:
        pack_file(1, str(tmp_path))
    assert str(caught.value) == "Cannot open file for writing: " + str(tmp_path)


@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="This machine has no /dev/full.")
def test_write_failure_raises_oserror() -> None:
    with pytest.raises(OSError) as caught:
        pack_file(b"x" * 100, "/dev/full")
    assert caught.value.errno == errno.ENOSPC
    assert caught.value.filename == "/dev/full"


@pytest.mark.parametrize("kind", ["missing", "directory"])
def test_unpack_file_cannot_open(tmp_path: Path, kind: str) -> None:
    target = str(tmp_path / "missing.bin") if kind == "missing" else str(tmp_path)
    with pytest.raises(ValueError) as caught:
        unpack_file(target)
    assert str(caught.value) == "Cannot open file: " + target


def test_unpack_file_of_empty_file(tmp_path: Path) -> None:
    target = tmp_path / "empty.bin"
    target.write_bytes(b"")
    with pytest.raises(RuntimeError) as caught:
        unpack_file(str(target))
    assert str(caught.value) == "Buffer overflow reading byte"


@pytest.mark.parametrize("touch", [False, True])
def test_embedded_nul_in_path(tmp_path: Path, monkeypatch: pytest.MonkeyPatch, touch: bool) -> None:
    monkeypatch.chdir(tmp_path)
    (tmp_path / "a").write_bytes(b"\xc3")
    with pytest.raises(ValueError):
        pack_file(1, "a\0b", touch=touch)
    with pytest.raises(ValueError):
        pack_file(1, b"a\0b", touch=touch)
    with pytest.raises(ValueError):
        unpack_file("a\0b")
    assert sorted(p.name for p in tmp_path.iterdir()) == ["a"]
    assert (tmp_path / "a").read_bytes() == b"\xc3"
