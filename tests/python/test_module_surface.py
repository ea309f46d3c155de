"""The extension module's names, docstrings, argument handling and import guard."""

import glob
import re
import shutil
import subprocess
import sys
from collections.abc import Callable
from pathlib import Path
from typing import Any

import pytest

import brindle.message_pack as message_pack
from brindle.message_pack._cpp import tallow_bindings

FUNCTION_DOCS = {
    "pack": "Pack a Python object into MessagePack bytes.",
    "unpack": "Unpack MessagePack data from bytes.",
    "unpack_file": "Unpack MessagePack data from a file.",
    "pack_file": "Pack a Python object and write to a file.",
}


def test_module_docstring() -> None:
    assert tallow_bindings.__doc__ == "Fast MessagePack packer and unpacker implemented in C++"


def test_functions_are_defined_in_order() -> None:
    defined = [name for name in vars(tallow_bindings) if name in FUNCTION_DOCS]
    assert defined == ["pack", "unpack", "unpack_file", "pack_file"]


@pytest.mark.parametrize("name", list(FUNCTION_DOCS))
def test_function_docstring(name: str) -> None:
    doc = getattr(tallow_bindings, name).__doc__
    assert doc is not None
    assert doc.rstrip("\n").endswith(FUNCTION_DOCS[name])


def test_pack_file_signature_shows_names_and_default() -> None:
    doc = tallow_bindings.pack_file.__doc__
    assert doc is not None
    assert re.search(r"pack_file\(obj\b[^,]*, filepath\b[^,]*, touch: bool = False\)", doc)


@pytest.mark.parametrize("name", list(FUNCTION_DOCS))
def test_package_reexports_the_same_objects(name: str) -> None:
    assert getattr(message_pack, name) is getattr(tallow_bindings, name)
    assert name in message_pack.__all__


# --- argument acceptance -----------------------------------------------------


@pytest.mark.parametrize(
    ("call", "kwargs"),
    [
        (tallow_bindings.pack, {"obj": 1}),
        (tallow_bindings.unpack, {"data": b"\xc0"}),
        (tallow_bindings.unpack_file, {"filepath": "x.bin"}),
    ],
    ids=["pack", "unpack", "unpack_file"],
)
def test_single_argument_functions_refuse_keywords(
    call: Callable[..., Any], kwargs: dict[str, Any]
) -> None:
    with pytest.raises(TypeError):
        call(**kwargs)


def test_pack_file_takes_every_argument_by_keyword(tmp_path: Path) -> None:
    target = tmp_path / "sub" / "kw.bin"
    tallow_bindings.pack_file(obj=[1, "a"], filepath=str(target), touch=True)
    assert target.read_bytes() == tallow_bindings.pack([1, "a"])


class BytesSubclass(bytes):
    pass


def test_unpack_accepts_bytes_subclass() -> None:
    assert tallow_bindings.unpack(BytesSubclass(b"\x92\x01\xa1a")) == [1, "a"]


@pytest.mark.parametrize(
    "data",
    [bytearray(b"\xc0"), memoryview(b"\xc0"), "\xc0", None],
    ids=["bytearray", "memoryview", "str", "None"],
)
def test_unpack_refuses_non_bytes(data: Any) -> None:
    with pytest.raises(TypeError):
        tallow_bindings.unpack(data)


@pytest.mark.parametrize(
    "as_path",
    [str, lambda p: str(p).encode(), lambda p: bytearray(str(p).encode())],
    ids=["str", "bytes", "bytearray"],
)
def test_filepath_accepts_str_and_byte_strings(
    tmp_path: Path, as_path: Callable[[Path], Any]
) -> None:
    target = tmp_path / "p.bin"
    tallow_bindings.pack_file({"k": 1}, as_path(target))
    assert tallow_bindings.unpack_file(as_path(target)) == {"k": 1}


@pytest.mark.parametrize("filepath", [Path("p.bin"), None], ids=["Path", "None"])
def test_filepath_refuses_other_types(
    tmp_path: Path, monkeypatch: pytest.MonkeyPatch, filepath: Any
) -> None:
    monkeypatch.chdir(tmp_path)
    with pytest.raises(TypeError):
        tallow_bindings.pack_file(1, filepath)
    with pytest.raises(TypeError):
        tallow_bindings.unpack_file(filepath)
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize(
    ("touch", "creates_parents"),
    [(True, True), (False, False), (None, False), (0, False), (2, True), (0.0, False), (0.5, True)],
)
def test_touch_follows_truthiness(tmp_path: Path, touch: Any, creates_parents: bool) -> None:
    target = tmp_path / "new_dir" / "t.bin"
    if creates_parents:
        tallow_bindings.pack_file(7, str(target), touch)
        assert target.read_bytes() == b"\x07"
    else:
        with pytest.raises(ValueError):
            tallow_bindings.pack_file(7, str(target), touch)
        assert not target.parent.exists()


@pytest.mark.parametrize("touch", ["yes", "", [1], {}], ids=["str", "empty-str", "list", "dict"])
def test_touch_refuses_non_numbers(tmp_path: Path, touch: Any) -> None:
    target = tmp_path / "t.bin"
    with pytest.raises(TypeError):
        tallow_bindings.pack_file(7, str(target), touch)
    assert not target.exists()


# --- import guard --------------------------------------------------------------


COMPILED_FOR = f"{sys.version_info.major}.{sys.version_info.minor}"


def _other_interpreters() -> list[str]:
    """CPython 3.10 and later, under pyenv or on the PATH; the running version
    among them is passed over by the test."""
    pattern = Path.home() / ".pyenv" / "versions" / "3.1[0-9]*" / "bin" / "python3.1[0-9]"
    found = sorted(glob.glob(str(pattern)))
    for minor in range(10, 20):
        path = shutil.which(f"python3.{minor}")
        if path:
            found.append(path)
    return found


# Imports the extension through a plain ".so" name, which every CPython accepts.
_IMPORT_EXTENSION = """
import sys
sys.path.insert(0, sys.argv[1])
print(sys.version)
try:
    import tallow_bindings
except ImportError as error:
    print(error)
else:
    print("imported")
"""


def test_import_is_refused_by_other_python_version(tmp_path: Path) -> None:
    extension = tallow_bindings.__file__
    assert extension is not None
    linked = tmp_path / "tallow_bindings.so"
    linked.symlink_to(extension)
    checked: list[str] = []
    refused_by_loader: list[str] = []
    for interpreter in _other_interpreters():
        result = subprocess.run(
            [interpreter, "-I", "-c", _IMPORT_EXTENSION, str(tmp_path)],
            capture_output=True,
            text=True,
            timeout=60,
            check=False,
        )
        if result.returncode != 0 or not result.stdout:
            continue  # not a runnable interpreter (for example a pyenv shim without that version)
        version, _, message = result.stdout.partition("\n")
        message = message.strip()
        if version.startswith(f"{COMPILED_FOR}."):
            continue
        if "undefined symbol" in message:
            # An older interpreter that lacks a function the module calls: its
            # dynamic loader refuses the module before the module's check runs.
            assert message.startswith(f"{linked}: undefined symbol: ")
            refused_by_loader.append(version.split()[0])
            continue
        assert message == (
            f"Python version mismatch: module was compiled for Python {COMPILED_FOR}, but the "
            f"interpreter version is incompatible: {version}."
        )
        checked.append(version.split()[0])
    if not checked:
        refused = ", ".join(sorted(set(refused_by_loader)))
        pytest.skip(
            "No other CPython of 3.10 or later on this machine got as far as the module's "
            "version check"
            + (f"; the loader refused the module for {refused}." if refused else ".")
        )
