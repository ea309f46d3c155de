"""The text benchmark's tables: throughput and ratios per cell, and the UTF-8 form
that one pack leaves on a fresh str."""

from __future__ import annotations

from collections.abc import Sequence

from formatting import (
    format_median_ratio,
    format_ratio,
    format_size,
    format_spread,
    markdown_table,
)
from libs import LIBRARIES, OURS, PEERS
from texts import CELLS, REFERENCE, CellKind, TextResult


def format_gb_per_s(value: float | None) -> str:
    return "n/a" if value is None else f"{value:.2f}"


def format_growth(growth: int | None) -> str:
    if growth is None:
        return "n/a"
    return f"+{growth:,} B" if growth else "0"


def cell_table(results: Sequence[TextResult], kind: CellKind) -> str:
    headers = [
        "text",
        *(["strs"] if kind.key == "lines" else []),
        "UTF-8",
        f"{OURS} GB/s",
        "spread",
        f"{REFERENCE} GB/s",
        REFERENCE,
        *[p.name for p in PEERS],
    ]
    rows = []
    for r in results:
        cell = r.cells[kind.key]
        rows.append(
            [
                r.name,
                *([f"{cell.strs:,}"] if kind.key == "lines" else []),
                format_size(cell.utf8_bytes),
                format_gb_per_s(cell.gb_per_s(OURS)),
                format_spread(cell.timings.get(OURS)),
                format_gb_per_s(cell.gb_per_s(REFERENCE)),
                *[format_ratio(cell.ratio(c)) for c in (REFERENCE, *[p.name for p in PEERS])],
            ]
        )
    return markdown_table(headers, rows)


def attached_table(results: Sequence[TextResult]) -> str:
    headers = ["text", "UTF-8", *[lib.name for lib in LIBRARIES], f"{REFERENCE} `str.encode`"]
    rows = [
        [
            r.name,
            format_size(r.utf8_size),
            *[
                format_growth(r.attached.get(c))
                for c in (*[lib.name for lib in LIBRARIES], REFERENCE)
            ],
        ]
        for r in results
    ]
    return markdown_table(headers, rows)


def text_sections(results: Sequence[TextResult]) -> list[str]:
    """The text benchmark's part of bench/results/latest.md, as lines."""
    parts = [
        "## text in nine scripts",
        "",
        "Placeholder text in nine scripts (`tests/data/lipsum/`) and the 1 MiB random "
        "mixture of the unicode_1mib payload. Three cells per text: unpack of the whole "
        "text as one str; unpack of its lines (split on `\\n`) as a list of strs; pack of "
        "fresh strs, each call on its own str decoded from the text's bytes before the "
        "clock starts, so that none carries a UTF-8 form yet (there the loop walks a chunk "
        "of such strs, `for c in chunk: f(c)`, the same for every contender, and only the "
        "calls are timed). Throughput is in GB/s of the "
        f"UTF-8 bytes the strs hold. The {REFERENCE} columns time the interpreter's own "
        "decoder or encoder in the same rounds: its throughput, and its time over "
        f"{OURS}'s; the peer columns are as above.",
    ]
    for kind in CELLS:
        parts += [
            "",
            f"### {kind.title} ({REFERENCE}: {kind.reference})",
            "",
            cell_table(results, kind),
        ]
    parts += [
        "",
        "### UTF-8 form left on a fresh str by one pack",
        "",
        "How much `sys.getsizeof` of a fresh str grows through one call: the UTF-8 form "
        "(its size plus a terminating byte) stays attached to the str from then on. An "
        "ASCII str needs none.",
        "",
        attached_table(results),
    ]
    return parts


def text_readme_table(results: Sequence[TextResult]) -> str:
    headers = [
        "text",
        "UTF-8",
        *[f"{kind.short}: {p.name}" for kind in CELLS for p in PEERS],
    ]
    rows = [
        [
            r.label,
            format_size(r.utf8_size),
            *[
                format_median_ratio(r.cells[kind.key].ratio(p.name))
                for kind in CELLS
                for p in PEERS
            ],
        ]
        for r in results
    ]
    return markdown_table(headers, rows)
