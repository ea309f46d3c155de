"""Typed calls of the public API; checked with `mypy --strict tests/typing`."""

import os
import tempfile
from typing import Any

from brindle.message_pack import pack, pack_file, unpack, unpack_file
from brindle.message_pack._cpp import tallow_bindings


def round_trip(value: object) -> Any:
    encoded: bytes = pack(value)
    return unpack(encoded)


def through_file(value: object, directory: str) -> Any:
    text_path: str = os.path.join(directory, "nested", "value.bin")
    pack_file(value, text_path, touch=True)
    pack_file(obj=value, filepath=text_path)
    pack_file(value, os.fsencode(text_path), False)
    from_text: Any = unpack_file(text_path)
    from_bytes: Any = unpack_file(os.fsencode(text_path))
    assert from_text == from_bytes
    return from_text


def main() -> None:
    document: dict[str, object] = {"ids": [1, 2**64 - 1], "name": "x", "raw": b"\x00"}
    assert round_trip(document) == {"ids": [1, 2**64 - 1], "name": "x", "raw": b"\x00"}
    assert tallow_bindings.pack is pack
    with tempfile.TemporaryDirectory() as directory:
        decoded = through_file((1, None, 2.5), directory)
        assert decoded == [1, None, 2.5]


if __name__ == "__main__":
    main()
