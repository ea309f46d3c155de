"""The inputs of the error-cost benchmark: malformed MessagePack and, where
there is one, a valid input of exactly the same size to compare with.

An input is a list of pieces, each a chunk of bytes repeated a number of times,
so that it can be written to a file a block at a time and never has to be held
whole by the process that writes it.
"""

from __future__ import annotations

import gzip
from dataclasses import dataclass
from functools import cache
from pathlib import Path

MI = 1 << 20
LIPSUM_DIR = Path(__file__).resolve().parent.parent / "tests" / "data" / "lipsum"
BLOCK = 1 << 20  # bytes written per write() call, about


@dataclass(frozen=True)
class Input:
    pieces: tuple[tuple[bytes, int], ...]  # (chunk, times), in order
    # What to call each chunk in place of its bytes ("" spells them out).
    labels: tuple[str, ...] = ()

    @property
    def size(self) -> int:
        return sum(len(chunk) * times for chunk, times in self.pieces)

    def spelled(self) -> str:
        """The bytes as markdown, e.g. ``dd ff ff ff ff`` + 16,777,216 × ``c0``."""
        parts = []
        labels = self.labels or ("",) * len(self.pieces)
        for (chunk, times), label in zip(self.pieces, labels, strict=True):
            code = label or f"`{chunk.hex(' ')}`"
            parts.append(code if times == 1 else f"{times:,} × {code}")
        return " + ".join(parts)

    def write(self, path: Path) -> None:
        with open(path, "wb") as f:
            for chunk, times in self.pieces:
                per_block = max(1, BLOCK // len(chunk))
                block = chunk * per_block
                full, rest = divmod(times, per_block)
                for _ in range(full):
                    f.write(block)
                f.write(chunk * rest)


@dataclass(frozen=True)
class Shape:
    name: str
    description: str  # what the malformed input is
    error: Input
    twin: Input | None  # a valid input of the same size
    twin_description: str = ""

    def __post_init__(self) -> None:
        if self.twin is not None and self.twin.size != self.error.size:
            raise ValueError(f"{self.name}: the valid twin differs in size")


def array32(count: int) -> bytes:
    return b"\xdd" + count.to_bytes(4, "big")


def str32(length: int) -> bytes:
    return b"\xdb" + length.to_bytes(4, "big")


def str_header(length: int) -> bytes:
    if length < 32:
        return bytes([0xA0 | length])
    if length < 256:
        return b"\xd9" + bytes([length])
    if length < 1 << 16:
        return b"\xda" + length.to_bytes(2, "big")
    return str32(length)


@cache
def lipsum(script: str) -> bytes:
    with gzip.open(LIPSUM_DIR / f"{script}-Lipsum.utf8.txt.gz", "rb") as f:
        return f.read()


def long_text(script: str, last: bytes) -> Input:
    """One str of about 16 MiB: the script's text over and over, then `last`."""
    text = lipsum(script)
    times = 16 * MI // len(text)
    pieces = ((str32(len(text) * times + len(last)), 1), (text, times), (last, 1))
    return Input(pieces, ("", f"the {script} text ({len(text):,} bytes)", ""))


def long_text_shape(script: str, width: int) -> Shape:
    return Shape(
        f"long_bad_{script.lower()}",
        f"one str of 16 MiB of {script} placeholder text ({width}-byte str), its last byte `ff`",
        long_text(script, b"\xff"),
        long_text(script, b"!"),
        "the same str ending in `!`",
    )


def lines_input(script: str, bad: bool) -> Input:
    """An array32 of the script's non-empty lines as strs, over and over to about
    16 MiB; with `bad`, the last byte of every line is `ff`."""
    lines = [line for line in lipsum(script).split(b"\n") if line]
    if bad:
        lines = [line[:-1] + b"\xff" for line in lines]
    chunk = b"".join(str_header(len(line)) + line for line in lines)
    times = 16 * MI // len(chunk)
    label = f"its {len(lines)} lines as strs ({len(chunk):,} bytes)"
    return Input(((array32(len(lines) * times), 1), (chunk, times)), ("", label))


# {"a": None} as a one-key map, and the same map with its key made invalid UTF-8.
ONE_KEY_MAP = b"\x81\xa1a\xc0"
ONE_KEY_MAP_BAD_KEY = b"\x81\xa1\xff\xc0"

SHAPES: tuple[Shape, ...] = (
    Shape(
        "cut_nil_array",
        "array32 of nils cut short: it claims 2^32 − 1 elements and holds 16 Mi",
        Input(((array32(2**32 - 1), 1), (b"\xc0", 16 * MI))),
        Input(((array32(16 * MI), 1), (b"\xc0", 16 * MI))),
        "the array32 of exactly its 16 Mi nils",
    ),
    Shape(
        "empty_strs_c1",
        "array32 of 16 Mi empty strings whose last element is the unknown tag `c1`",
        Input(((array32(16 * MI), 1), (b"\xa0", 16 * MI - 1), (b"\xc1", 1))),
        Input(((array32(16 * MI), 1), (b"\xa0", 16 * MI))),
        "the same array with an empty string for its last element",
    ),
    Shape(
        "bad_texts",
        "array32 of 8 Mi one-byte strings that are not UTF-8 (`a1 ff`)",
        Input(((array32(8 * MI), 1), (b"\xa1\xff", 8 * MI))),
        Input(((array32(8 * MI), 1), (b"\xa1a", 8 * MI))),
        'the same array of `"a"`s',
    ),
    Shape(
        "bad_keys",
        "array32 of 4 Mi one-key maps whose key is not UTF-8 (`81 a1 ff c0`)",
        Input(((array32(4 * MI), 1), (ONE_KEY_MAP_BAD_KEY, 4 * MI))),
        Input(((array32(4 * MI), 1), (ONE_KEY_MAP, 4 * MI))),
        'the same array of `{"a": None}`s',
    ),
    Shape(
        "bad_last_key",
        'array32 of 4 Mi one-key maps `{"a": None}`, the last key invalid UTF-8 (`a1 ff`)',
        Input(((array32(4 * MI), 1), (ONE_KEY_MAP, 4 * MI - 1), (ONE_KEY_MAP_BAD_KEY, 1))),
        Input(((array32(4 * MI), 1), (ONE_KEY_MAP, 4 * MI))),
        "the same array with a valid last key",
    ),
    long_text_shape("Latin", 1),
    long_text_shape("Russian", 2),
    long_text_shape("Chinese", 2),
    long_text_shape("Emoji", 4),
    Shape(
        "bad_russian_lines",
        "array32 of the non-empty lines of the Russian placeholder text, over and over, "
        "each str's last byte made `ff`",
        lines_input("Russian", bad=True),
        lines_input("Russian", bad=False),
        "the same lines unchanged",
    ),
)

# Adversarial inputs whose valid counterpart is a different size: reported
# on their own, with a same-size twin where one exists.
EXTRA_SHAPES: tuple[Shape, ...] = (
    Shape(
        "nested_maps",
        "1024 nested map16s, each claiming 43,691 entries, cut short after the innermost one",
        Input(((b"\xde\xaa\xab\xa0", 1023), (b"\xde\xaa\xab", 1), (b"\xa0\xc0", 43691))),
        None,
    ),
    Shape(
        "nested_arrays",
        "1024 nested array32s, each claiming 10^6 elements, cut short after the innermost one",
        Input(((array32(10**6), 1024), (b"\xc0", 10**6))),
        None,
    ),
    Shape(
        "deep_error",
        "1023 nested one-element arrays around the unknown tag `c1`",
        Input(((b"\x91", 1023), (b"\xc1", 1))),
        Input(((b"\x91", 1023), (b"\xc0", 1))),
        "the same nesting around nil",
    ),
)

ALL_SHAPES = SHAPES + EXTRA_SHAPES
SHAPE_NAMES = tuple(s.name for s in ALL_SHAPES)
