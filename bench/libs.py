"""The libraries under comparison, each with the settings that make them produce
the same MessagePack bytes, and one timing loop per library and direction.

Each batch function calls the library ``n`` times on the same argument, spelled
as a plain call to the library function so that no wrapper adds overhead.
"""

from __future__ import annotations

from collections.abc import Callable
from dataclasses import dataclass
from importlib.metadata import version
from itertools import repeat
from typing import Any

import msgpack  # type: ignore[import-untyped]
import msgspec
import ormsgpack

from brindle.message_pack import pack as brindle_pack
from brindle.message_pack import unpack as brindle_unpack

OURS = "brindle"

Batch = Callable[[Any, int], None]


@dataclass(frozen=True)
class Library:
    name: str
    distribution: str
    pack: Callable[[Any], bytes]
    unpack: Callable[[bytes], Any]
    pack_batch: Batch
    unpack_batch: Batch

    @property
    def version(self) -> str:
        return version(self.distribution)


def _brindle_pack_batch(obj: Any, n: int) -> None:
    for _ in repeat(None, n):
        brindle_pack(obj)


def _brindle_unpack_batch(data: Any, n: int) -> None:
    for _ in repeat(None, n):
        brindle_unpack(data)


def _msgpack_pack(obj: Any) -> bytes:
    result: bytes = msgpack.packb(obj, use_bin_type=True)
    return result


def _msgpack_unpack(data: bytes) -> Any:
    return msgpack.unpackb(data, raw=False, strict_map_key=False)


def _msgpack_pack_batch(obj: Any, n: int) -> None:
    packb = msgpack.packb
    for _ in repeat(None, n):
        packb(obj, use_bin_type=True)


def _msgpack_unpack_batch(data: Any, n: int) -> None:
    unpackb = msgpack.unpackb
    for _ in repeat(None, n):
        unpackb(data, raw=False, strict_map_key=False)


def _ormsgpack_pack_batch(obj: Any, n: int) -> None:
    packb = ormsgpack.packb
    for _ in repeat(None, n):
        packb(obj)


def _ormsgpack_unpack_batch(data: Any, n: int) -> None:
    unpackb = ormsgpack.unpackb
    for _ in repeat(None, n):
        unpackb(data)


def _msgspec_pack_batch(obj: Any, n: int) -> None:
    encode = msgspec.msgpack.encode
    for _ in repeat(None, n):
        encode(obj)


def _msgspec_unpack_batch(data: Any, n: int) -> None:
    decode = msgspec.msgpack.decode
    for _ in repeat(None, n):
        decode(data)


def copy_batch(data: Any, n: int) -> None:
    """The baseline: one allocation and one memcpy of ``data`` per call."""
    for _ in repeat(None, n):
        bytes(memoryview(data))


LIBRARIES: tuple[Library, ...] = (
    Library(OURS, "brindle", brindle_pack, brindle_unpack, _brindle_pack_batch, _brindle_unpack_batch),
    Library(
        "msgpack", "msgpack", _msgpack_pack, _msgpack_unpack, _msgpack_pack_batch, _msgpack_unpack_batch
    ),
    Library(
        "ormsgpack",
        "ormsgpack",
        ormsgpack.packb,
        ormsgpack.unpackb,
        _ormsgpack_pack_batch,
        _ormsgpack_unpack_batch,
    ),
    Library(
        "msgspec",
        "msgspec",
        msgspec.msgpack.encode,
        msgspec.msgpack.decode,
        _msgspec_pack_batch,
        _msgspec_unpack_batch,
    ),
)

PEERS: tuple[Library, ...] = LIBRARIES[1:]


def library_by_name(name: str) -> Library:
    for library in LIBRARIES:
        if library.name == name:
            return library
    raise KeyError(f"unknown library {name!r}")
