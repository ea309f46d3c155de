"""Text as users have it: placeholder text in nine scripts, and the random mixture.

Each text is measured in three cells: unpack of the whole text as one str,
unpack of its lines (split on newlines) as a list of strs, and pack of fresh
strs, which carry no UTF-8 form yet. CPython's own decoder and encoder are timed
in the same rounds as a reference: ``bytes.decode`` of the text,
``list(map(bytes.decode, lines))`` of the lines, ``str.encode`` of fresh strs.

A str made by decoding bytes has no UTF-8 form until something asks for one
(``PyUnicode_AsUTF8AndSize`` then attaches it to the str for its lifetime), so
a str that has been packed once packs again at memcpy speed. The pack cell
therefore gives every call its own fresh copy, made by decoding the text's
bytes before the clock starts (``libs.make_fresh_batch``). Every copy is
checked to have the size (``sys.getsizeof``) of a str without a UTF-8 form, and
the run records how much one pack makes a fresh str grow, which shows that the
copies had none.
"""

from __future__ import annotations

import gzip
import sys
from collections.abc import Callable
from dataclasses import dataclass, field
from functools import partial
from itertools import repeat
from typing import Any

from checks import check_pack, usable
from libs import LIBRARIES, TimedBatch, bind, make_batch, make_fresh_batch, timed
from payloads import DATA_DIR, MIB, unicode_1mib
from timing import Spread, Timing, TimingConfig, ratio_to_ours, time_timed_round_robin

LIPSUM_DIR = DATA_DIR / "lipsum"
SCRIPTS = (
    "Arabic",
    "Chinese",
    "Emoji",
    "Hebrew",
    "Hindi",
    "Japanese",
    "Korean",
    "Latin",
    "Russian",
)

# CPython's decoder and encoder, timed beside the libraries.
REFERENCE = "CPython"

# The pack cell makes its fresh strs about this many UTF-8 bytes at a time.
FRESH_CHUNK_BYTES = MIB


@dataclass(frozen=True)
class Text:
    name: str
    label: str  # the row name in the README table
    load: Callable[[], str]


@dataclass(frozen=True)
class CellKind:
    key: str
    title: str
    short: str  # the column prefix in the README table
    reference: str  # what the CPython column times, as markdown


CELLS: tuple[CellKind, ...] = (
    CellKind("str", "unpack: one str", "unpack str", "`bytes.decode`"),
    CellKind(
        "lines",
        "unpack: lines as a list of strs",
        "unpack lines",
        "`list(map(bytes.decode, lines))`",
    ),
    CellKind("fresh", "pack: fresh strs", "pack fresh", "`str.encode` on fresh strs"),
)


def lipsum(script: str) -> str:
    with gzip.open(LIPSUM_DIR / f"{script}-Lipsum.utf8.txt.gz", "rb") as f:
        return f.read().decode("utf-8")


TEXTS: tuple[Text, ...] = (
    *(Text(script.lower(), script, partial(lipsum, script)) for script in SCRIPTS),
    Text("unicode_1mib", "1 MiB random mixture", unicode_1mib),
)

TEXT_NAMES: tuple[str, ...] = tuple(t.name for t in TEXTS)


@dataclass
class TextCell:
    strs: int
    utf8_bytes: int  # UTF-8 bytes of the strs' contents
    timings: dict[str, Timing | None]

    def ratio(self, contender: str) -> Spread | None:
        """The contender's time over ours per round: above 1 means brindle is faster."""
        return ratio_to_ours(self.timings, contender)

    def gb_per_s(self, contender: str) -> float | None:
        timing = self.timings.get(contender)
        return None if timing is None else self.utf8_bytes / timing.median_ns


@dataclass
class TextResult:
    name: str
    label: str
    utf8_size: int
    ascii: bool
    cells: dict[str, TextCell] = field(default_factory=dict)
    # How many bytes one pack adds to a fresh str (sys.getsizeof), per contender.
    attached: dict[str, int] = field(default_factory=dict)


@dataclass(frozen=True)
class FreshSource:
    """The UTF-8 bytes that fresh strs are decoded from, and the size of such a str."""

    utf8: bytes
    size: int

    @classmethod
    def of(cls, utf8: bytes) -> FreshSource:
        return cls(utf8, sys.getsizeof(utf8.decode("utf-8")))

    def copy(self) -> str:
        return self.utf8.decode("utf-8")


def fresh_copies(source: FreshSource, k: int) -> list[str]:
    """``k`` new strs decoded from the text's bytes, none of them with a UTF-8 form."""
    copies = [source.utf8.decode("utf-8") for _ in repeat(None, k)]
    if any(sys.getsizeof(c) != source.size for c in copies):
        raise RuntimeError("a freshly decoded str is not of the size of a str without UTF-8 form")
    return copies


def decode_lines(lines: list[bytes]) -> list[str]:
    return list(map(bytes.decode, lines))


def growth_after(function: Callable[[str], object], source: FreshSource) -> int:
    """How many bytes one call adds to a fresh str."""
    text = source.copy()
    before = sys.getsizeof(text)
    function(text)
    return sys.getsizeof(text) - before


def unpack_cell(
    label: str,
    obj: Any,
    reference: Callable[[Any], object],
    reference_arg: Any,
    config: TimingConfig,
    notes: list[str],
) -> dict[str, Timing | None]:
    ours = LIBRARIES[0].pack(obj)
    batches: dict[str, TimedBatch] = {
        lib.name: bind(timed(lib.unpack_batch), ours)
        for lib in usable("unpack", obj, ours, label, notes)
    }
    batches[REFERENCE] = bind(timed(make_batch(reference)), reference_arg)
    timings: dict[str, Timing | None] = {**time_timed_round_robin(batches, None, config)}
    return timings


def fresh_pack_cell(
    label: str, source: FreshSource, config: TimingConfig, notes: list[str]
) -> dict[str, Timing | None]:
    """Pack timings on fresh strs; each library's output is checked on a fresh str too."""
    ours = LIBRARIES[0].pack(source.copy())
    chunk = max(1, FRESH_CHUNK_BYTES // max(1, len(source.utf8)))
    batches: dict[str, TimedBatch] = {
        lib.name: make_fresh_batch(lib.pack, fresh_copies, chunk)
        for lib in LIBRARIES
        if check_pack(lib, source.copy(), ours, label, notes)
    }
    batches[REFERENCE] = make_fresh_batch(str.encode, fresh_copies, chunk)
    timings: dict[str, Timing | None] = {**time_timed_round_robin(batches, source, config)}
    return timings


def check_fresh(result: TextResult, notes: list[str]) -> None:
    """Notes when no contender showed that a fresh str carries no UTF-8 form."""
    if result.ascii:
        return  # an ASCII str's UTF-8 form is its own storage
    attached = result.utf8_size + 1
    if attached not in result.attached.values():
        notes.append(
            f"text {result.name}: no pack grew a fresh str by its UTF-8 size "
            f"({attached} bytes), so nothing shows that the fresh strs carried no UTF-8 form"
        )


def bench_text(text: Text, config: TimingConfig, notes: list[str]) -> TextResult:
    content = text.load()
    utf8 = content.encode("utf-8")
    lines = content.split("\n")
    line_bytes = [line.encode("utf-8") for line in lines]
    source = FreshSource.of(utf8)
    label = f"text {text.name}"
    result = TextResult(text.name, text.label, len(utf8), content.isascii())
    result.cells["str"] = TextCell(
        1, len(utf8), unpack_cell(label, content, bytes.decode, utf8, config, notes)
    )
    result.cells["lines"] = TextCell(
        len(lines),
        sum(map(len, line_bytes)),
        unpack_cell(f"{label} (lines)", lines, decode_lines, line_bytes, config, notes),
    )
    result.cells["fresh"] = TextCell(
        1, len(utf8), fresh_pack_cell(f"{label} (fresh str)", source, config, notes)
    )
    packed = result.cells["fresh"].timings
    result.attached = {
        lib.name: growth_after(lib.pack, source) for lib in LIBRARIES if packed.get(lib.name)
    }
    result.attached[REFERENCE] = growth_after(str.encode, source)
    check_fresh(result, notes)
    return result
