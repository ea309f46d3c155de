"""Every UTF-8 routine the CPU runs (the scalar one, SSE4.1, AVX2, AVX-512, NEON) against
the interpreter's own codec: the same str, or the same UnicodeDecodeError, for
random and mutated text of every length across the block sizes, every lead byte
with every kind of follower, and every truncation. Then the shipped decoder
through each routine against the one the module picks."""

from __future__ import annotations

import itertools
import random
from typing import Any

import pytest

from brindle.message_pack import pack, unpack
from strength import pick

reference = pytest.importorskip(
    "vardel_reference",
    reason="The reference module vardel_reference is not built; cmake --workflow --preset dev builds it.",
)

ROUTINES, BEST = reference.utf8_routines()

# Characters of each encoded length, from the scripts users write in.
SAMPLES = [
    "a",
    " ",
    "\n",
    "é",
    "ÿ",
    "Ā",
    "ж",
    "א",
    "ع",
    "\u07ff",
    "\u0800",
    "क",
    "中",
    "語",
    "한",
    "\ud7ff",
    "\ue000",
    "\ufffd",
    "\uffff",
    "\U00010000",
    "😀",
    "\U0010ffff",
]


def by_cpython(data: bytes) -> tuple[Any, ...]:
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError as error:
        return ("raised", type(error), str(error), error.args)
    return ("str", text)


def by_routine(data: bytes, routine: str) -> tuple[Any, ...]:
    try:
        text = reference.decode_utf8(data, routine)
    except UnicodeDecodeError as error:
        return ("raised", type(error), str(error), error.args)
    assert type(text) is str
    return ("str", text)


def random_text(chance: random.Random, length: int) -> bytes:
    """Valid UTF-8 of at least `length` bytes from the samples, often in runs of
    one script, cut to `length` (which may cut the last character short)."""
    parts: list[str] = []
    size = 0
    while size < length:
        sample = chance.choice(SAMPLES)
        run = sample * chance.choice((1, 1, 3, 17))
        parts.append(run)
        size += len(run.encode())
    return "".join(parts).encode()[:length]


@pytest.mark.slow
@pytest.mark.parametrize("routine", ROUTINES)
def test_random_and_mutated_text_of_every_length(routine: str) -> None:
    chance = random.Random(f"text {routine}")
    for length in range(0, pick(300, 520)):
        for _ in range(pick(4, 12)):
            data = random_text(chance, length)
            assert by_routine(data, routine) == by_cpython(data), data
            if data:
                mutated = bytearray(data)
                for _ in range(chance.choice((1, 1, 2, 5))):
                    mutated[chance.randrange(len(mutated))] = chance.randrange(256)
                assert by_routine(bytes(mutated), routine) == by_cpython(bytes(mutated)), mutated


# What may follow a lead byte: the edges of the continuation range and of the
# ranges the second byte of E0, ED, F0 and F4 is limited to, and bytes that are
# no continuation bytes.
FOLLOWERS = (0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0x00, 0x41, 0x7F, 0xC0, 0xC2, 0xE0, 0xF0, 0xFF)


@pytest.mark.slow
@pytest.mark.parametrize("routine", ROUTINES)
def test_every_lead_byte_with_every_follower_and_truncation(routine: str) -> None:
    # Each sequence at the start, in the middle of a block of ASCII or of wider
    # text, and at the very end (which cuts longer sequences short) after text
    # that ends at or around a block's end.
    contexts = [(b"", b""), ("ж".encode() * 21, "中".encode() * 7), (b"z" * 63, b"")]
    contexts += [
        (b"x" * 13, b"y" * 50),
        (b"z" * 15, b""),
        (b"z" * 31, b""),
        (b"z" * 64, b""),
        (b"z" * 100, b""),
    ]
    contexts = contexts[: pick(3, len(contexts))]
    for lead in range(256):
        # As many bytes as the longest sequence the lead byte could start.
        length = 1 + (lead >= 0xC0) + (lead >= 0xE0) + (lead >= 0xF0)
        for second in FOLLOWERS:
            for rest in itertools.product((0x80, 0xBF, 0x41), repeat=max(0, length - 2)):
                sequence = bytes([lead, second, *rest])
                for cut in range(1, len(sequence) + 1):
                    for before, after in contexts:
                        data = before + sequence[:cut] + after
                        assert by_routine(data, routine) == by_cpython(data), data


@pytest.mark.parametrize("routine", ROUTINES)
def test_shipped_decoder_through_each_routine(routine: str) -> None:
    # Values and keys, short and long, valid and not, in one script and mixed.
    chance = random.Random(f"shipped {routine}")
    for _ in range(pick(300, 2000)):
        texts = [random_text(chance, chance.randrange(0, 256)) for _ in range(6)]
        if chance.random() < 0.3:
            bad = bytearray(texts[2] or b"?")
            bad[chance.randrange(len(bad))] = chance.choice((0x80, 0xC0, 0xED, 0xF5, 0xFF))
            texts[2] = bytes(bad)
        data = b"\x92" + b"".join(pack_raw_str(text) for text in texts[:2])
        data += b"\x82" + b"".join(pack_raw_str(text) for text in texts[2:])
        try:
            expected: Any = unpack(data)
        except UnicodeDecodeError as error:
            with pytest.raises(UnicodeDecodeError) as caught:
                reference.direct_unpack(data, routine)
            assert caught.value.args == error.args
            continue
        result, gave_up_building = reference.direct_unpack(data, routine)
        assert pack(result) == pack(expected)
        assert gave_up_building == 0


def pack_raw_str(text: bytes) -> bytes:
    """A str header for `text`, whatever its bytes."""
    if len(text) <= 31:
        return bytes([0xA0 | len(text)]) + text
    return b"\xd9" + bytes([len(text)]) + text


def test_the_module_picks_a_routine_the_cpu_runs() -> None:
    assert "scalar" in ROUTINES
    assert BEST in ROUTINES


def fresh(text: str) -> str:
    """A copy of `text` that carries no UTF-8 form yet."""
    return "".join(list(text))


def pack_outcome(function: Any, obj: Any) -> tuple[Any, ...]:
    try:
        return ("returned", function(obj))
    except Exception as error:  # noqa: BLE001 - the exception itself is the result
        return ("raised", type(error), str(error))


@pytest.mark.slow
@pytest.mark.parametrize("routine", ROUTINES)
def test_packing_text_through_each_routine(routine: str) -> None:
    # Strs of every width and length across the block sizes, some holding a lone
    # surrogate (which has no UTF-8), as values and as keys: the shipped encoder
    # writes what the interpreter's encoder does, or fails as converting fails.
    chance = random.Random(f"pack {routine}")
    samples = [*SAMPLES, "\ud800", "\udfff"]
    for length in range(0, pick(300, 520)):
        for _ in range(pick(2, 6)):
            chars = [
                chance.choice(SAMPLES[: chance.choice((5, 10, 20, len(SAMPLES)))])
                for _ in range(length)
            ]
            if length and chance.random() < 0.1:
                chars[chance.randrange(length)] = chance.choice(samples[-2:])
            text = "".join(chars)
            for obj in (text, {text: 1}, [text, {"k": text}]):
                shipped = pack_outcome(lambda o: reference.direct_pack(o, routine), obj)
                assert shipped == pack_outcome(reference.pack, obj), text
