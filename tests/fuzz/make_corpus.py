"""Writes the seed corpus for fuzz_unpacker into tests/fuzz/corpus/.

The seeds are every hex test vector of tests/cpp/test_unpacker.cpp plus the
encodings listed below (forms and nestings those vectors do not cover). Each
seed is one file named after the SHA-1 of its bytes, so running this again
writes the same files. Run it by hand after changing the vectors:

    python tests/fuzz/make_corpus.py
"""

from __future__ import annotations

import hashlib
import re
import struct
from pathlib import Path

HERE = Path(__file__).resolve().parent
UNPACKER_TESTS = HERE.parent / "cpp" / "test_unpacker.cpp"
CORPUS = HERE / "corpus"

# A C++ string literal made only of upper-case hex byte pairs separated by spaces.
HEX_LITERAL = re.compile(r'"((?:[0-9A-F]{2})(?: [0-9A-F]{2})*)"')


def fixstr(text: bytes) -> bytes:
    assert len(text) <= 31
    return bytes([0xA0 | len(text)]) + text


def extra_seeds() -> list[bytes]:
    seeds = [
        # Every length form of str and bin with a payload.
        b"\xda\x00\x03abc",
        b"\xdb\x00\x00\x00\x03abc",
        b"\xd9\x20" + b"x" * 32,
        b"\xc5\x01\x00" + bytes(range(256)),
        b"\xc6\x00\x00\x00\x02\x00\xff",
        # Every integer form at a boundary, and doubles.
        b"\xcd\xff\xff",
        b"\xce\xff\xff\xff\xff",
        b"\xcf\x00\x00\x00\x01\x00\x00\x00\x00",
        b"\xd1\x80\x00",
        b"\xd2\xff\xff\x7f\xff",
        b"\xd3\x7f\xff\xff\xff\xff\xff\xff\xff",
        b"\xcb" + struct.pack(">d", float("inf")),
        b"\xcb" + struct.pack(">d", 2.5e-308),
        # Wide container headers with content.
        b"\xdd\x00\x00\x00\x03\xc0\xc2\xc3",
        b"\xdf\x00\x00\x00\x01" + fixstr(b"k") + b"\x90",
        b"\xdc\x00\x10" + bytes(range(16)),
        b"\xde\x00\x10" + b"".join(fixstr(bytes([0x61 + i])) + bytes([i]) for i in range(16)),
        # Nested and mixed containers.
        b"\x93\x01\x92\xa1a\xc0\xc3",
        b"\x82\xa0\x80\xa1x\x91\xc0",
        b"\x92\x81\xa1a\x92\xc4\x01\x00\xcb\x3f\xf8\x00\x00\x00\x00\x00\x00\x90",
        b"\x81\xa1a\x81\xa1b\x81\xa1c\x91\x91\x91\xc0",
        # Repeated keys, adjacent and apart, in fixmap and map 16.
        b"\x82\xa1a\x01\xa1a\x02",
        b"\x84\xa1a\x01\xa1b\x02\xa1a\x03\xa1b\x04",
        b"\xde\x00\x03\xa0\x01\xa0\x02\xa0\x03",
        b"\x82\xa1k\x81\xa1k\x01\xa1k\x81\xa1k\x02",
        # Tags the decoder refuses, with plausible payloads behind them.
        b"\xc7\x02\x01\x00\x00",
        b"\xc8\x00\x01\x01\x00",
        b"\xc9\x00\x00\x00\x01\x01\x00",
        b"\xd5\x01\x00\x00",
        b"\xd6\x01\x00\x00\x00\x00",
        b"\xd7\x01" + bytes(8),
        b"\xd8\x01" + bytes(16),
        b"\x92\x01\xca\x3f\x80\x00\x00",
        # Nesting at the depth limit and one beyond it.
        b"\x91" * 1023 + b"\x90",
        b"\x91" * 1024 + b"\x90",
        b"\x81\xa0" * 511 + b"\x91" * 512 + b"\x80",
    ]
    return seeds


def vectors_from_tests() -> list[bytes]:
    source = UNPACKER_TESTS.read_text()
    return [bytes.fromhex(match) for match in HEX_LITERAL.findall(source)]


def main() -> None:
    CORPUS.mkdir(exist_ok=True)
    seeds = {bytes(seed) for seed in vectors_from_tests() + extra_seeds()}
    for seed in sorted(seeds):
        name = hashlib.sha1(seed).hexdigest()
        (CORPUS / name).write_bytes(seed)
    print(f"{len(seeds)} seeds in {CORPUS}")


if __name__ == "__main__":
    main()
