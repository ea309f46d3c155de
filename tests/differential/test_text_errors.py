"""Where text that is not UTF-8 goes wrong, as our own search finds it
(utf8::locate_error through each UTF-8 routine the CPU runs), against the
interpreter's decoder: the same start, end and reason for every sequence of one
to four bytes in several surroundings, and for cut and mutated text of every
length across the blocks the search goes by."""

from __future__ import annotations

import itertools
import random
from collections.abc import Iterable

import pytest

from strength import full, pick

reference = pytest.importorskip(
    "vardel_reference",
    reason="The reference module vardel_reference is not built; cmake --workflow --preset dev builds it.",
)

ROUTINES, BEST = reference.utf8_routines()

Located = tuple[int, int, str] | None


def by_cpython(text: bytes) -> Located:
    try:
        text.decode("utf-8")
    except UnicodeDecodeError as error:
        return (error.start, error.end, error.reason)
    return None


def compare(texts: Iterable[bytes], routine: str) -> None:
    """Compares a batch of texts at a time, so that long ones never pile up."""
    for batch in itertools.batched(texts, 20_000):
        got = reference.locate_utf8_errors(list(batch), routine)
        expected = [by_cpython(text) for text in batch]
        if got != expected:
            wrong = next(i for i, (g, e) in enumerate(zip(got, expected, strict=True)) if g != e)
            pytest.fail(
                f"{batch[wrong]!r} by {routine}: {got[wrong]}, the interpreter says {expected[wrong]}"
            )


def sequences(longest: int, last_bytes: Iterable[int] = range(256)) -> list[bytes]:
    """Every string of one to `longest` bytes that the interpreter does not settle
    before its last byte: each byte alone, then each string it reports as a start
    cut short by the end of data, followed by every byte (only `last_bytes` at the
    last length). Any other string only adds bytes after an error or after a whole
    character, which the surroundings stand for."""
    last_bytes = list(last_bytes)
    found = [bytes([byte]) for byte in range(256)]
    cut_short = [s for s in found if by_cpython(s) == (0, len(s), "unexpected end of data")]
    for length in range(2, longest + 1):
        followers = last_bytes if length == longest else range(256)
        longer = [start + bytes([byte]) for start in cut_short for byte in followers]
        found += longer
        cut_short = [s for s in longer if by_cpython(s) == (0, len(s), "unexpected end of data")]
    return found


# Short text is walked a sequence at a time; long text is searched by blocks first.
SHORT_BEFORE = [b"", b"a", "é".encode(), "中".encode(), "😀".encode()]
SHORT_AFTER = [b"", b"a", b"\x80", "é".encode(), b"\xf0"]
LONG_BEFORE = [b"x" * 100, "ж".encode() * 40, b"x" * 2047, "中".encode() * 700]
# The edges of the continuation range and of the ranges the second byte after E0,
# ED, F0 and F4 is held to, and bytes that continue nothing.
FOLLOWERS = (0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC2, 0xE0, 0xF0, 0xFF)


@pytest.mark.slow
def test_every_sequence_of_up_to_three_bytes_in_short_text() -> None:
    # Three-byte sequences in every surrounding only in a full run; by default
    # alone, and after ASCII before a stray continuation byte.
    contexts = [(before, after) for before in SHORT_BEFORE for after in SHORT_AFTER]
    few = [(b"", b""), (b"a", b"\x80")]
    found = sequences(3)
    short = [s for s in found if len(s) < 3]
    compare((before + s + after for s in short for before, after in contexts), BEST)
    for before, after in contexts if full() else few:
        compare((before + s + after for s in found if len(s) == 3), BEST)


@pytest.mark.slow
def test_every_sequence_of_four_bytes_in_short_text() -> None:
    found = [s for s in sequences(4, range(256) if full() else FOLLOWERS) if len(s) == 4]
    afters = SHORT_AFTER if full() else [b"", b"a"]
    for after in afters:
        compare((s + after for s in found), BEST)


@pytest.mark.slow
@pytest.mark.parametrize("routine", ROUTINES)
def test_every_sequence_in_long_text(routine: str) -> None:
    # Four-byte sequences are walked alike wherever they stand (above).
    found = sequences(3, range(256) if full() else FOLLOWERS)
    for before in LONG_BEFORE[: pick(2, len(LONG_BEFORE))]:
        for after in (b"", "é".encode() * 30):
            compare((before + s + after for s in found), routine)


SAMPLES = ["a", " ", "é", "ж", "ع", "\u07ff", "\u0800", "क", "中", "\ufffd", "\U00010000", "😀"]


def random_text(chance: random.Random, length: int) -> bytes:
    """Valid UTF-8 in runs of one character, cut to `length` bytes."""
    parts: list[bytes] = []
    size = 0
    while size < length:
        run = chance.choice(SAMPLES).encode() * chance.choice((1, 3, 17, 200))
        parts.append(run)
        size += len(run)
    return b"".join(parts)[:length]


@pytest.mark.parametrize("routine", ROUTINES)
def test_cut_and_mutated_text_of_every_length(routine: str) -> None:
    chance = random.Random(f"errors {routine}")
    lengths = [
        *range(pick(300, 700)),
        *(chance.randrange(700, 140_000) for _ in range(pick(40, 400))),
    ]
    texts = []
    for length in lengths:
        text = bytearray(random_text(chance, length))
        if text:
            for _ in range(chance.choice((0, 1, 1, 2, 5))):
                text[chance.randrange(len(text))] = chance.randrange(256)
        texts.append(bytes(text))
    compare(texts, routine)


@pytest.mark.parametrize("routine", ROUTINES)
def test_an_error_next_to_every_block_edge(routine: str) -> None:
    # The search measures 64 KiB blocks, then 2 KiB, then 64 bytes inside the
    # first it refuses; each bad form in each place around those edges.
    bad_forms = [
        b"\xff",
        b"\x80",
        b"\xc3A",
        b"\xe2\x82A",
        b"\xed\xa0\x80",
        b"\xf0\x9f\x98",
        b"\xf4\x90\x80",
    ]
    for base in (b"x" * 70_000, random_text(random.Random(7), 70_000)):
        for edge in (64, 2048, 4096, 65536):
            texts = []
            for at in range(edge - 5, edge + 5):
                for bad in bad_forms:
                    texts.append(base[:at] + bad + base[at + len(bad) :])
                    texts.append(base[:at] + bad[:2])
            compare(texts, routine)
