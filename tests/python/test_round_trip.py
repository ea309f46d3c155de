"""Property tests: decoding an encoding gives back the value, in memory and through files."""

import struct
from pathlib import Path
from typing import Any

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from brindle.message_pack import pack, pack_file, unpack, unpack_file
from objects import normalise, packable


@given(packable)
def test_unpack_inverts_pack(value: Any) -> None:
    assert unpack(pack(value)) == normalise(value)


@given(packable)
def test_pack_is_canonical_on_decoded_values(value: Any) -> None:
    encoded = pack(value)
    assert pack(unpack(encoded)) == encoded


@given(st.floats())
def test_float_bits_round_trip(value: float) -> None:
    bits = struct.pack(">d", value)
    encoded = pack(value)
    assert encoded == b"\xcb" + bits
    assert struct.pack(">d", unpack(encoded)) == bits


@given(packable, st.binary(max_size=8))
def test_trailing_bytes_are_ignored(value: Any, trailing: bytes) -> None:
    assert unpack(pack(value) + trailing) == normalise(value)


@pytest.fixture(scope="module")
def file_dir(tmp_path_factory: pytest.TempPathFactory) -> Path:
    return tmp_path_factory.mktemp("round_trip")


@settings(max_examples=25)
@given(value=packable)
def test_files_agree_with_memory(file_dir: Path, value: Any) -> None:
    target = file_dir / "value.bin"
    pack_file(value, str(target))
    assert target.read_bytes() == pack(value)
    assert unpack_file(str(target)) == unpack(pack(value))
