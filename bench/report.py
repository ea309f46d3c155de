"""Markdown tables, machine information, the README block and the ratio chart."""

from __future__ import annotations

import os
import platform
import textwrap
from collections.abc import Sequence
from dataclasses import dataclass, field
from pathlib import Path

import formatting
from bare_calls import FLOOR
from formatting import (
    cpu_model,
    format_load,
    format_median_ratio,
    format_ratio,
    format_size,
    format_spread,
    format_time,
    markdown_table,
    today,
)
from libs import LIBRARIES, OURS, PEERS, UNROLL
from memory import DIRECTIONS, MemoryResult
from publish import TreeState
from streams import CommandLineResult, StreamResult, stream_readme_table, stream_sections
from text_report import text_readme_table, text_sections
from texts import TextResult
from timing import Spread, Timing, ratio_to_ours

ALL_EQUAL = (
    f"Every peer packed every payload to the same bytes as {OURS}, and every library unpacked "
    f"{OURS}'s bytes to an object equal to the input."
)


@dataclass
class PayloadResult:
    name: str
    label: str
    description: str
    packed_size: int
    pack: dict[str, Timing | None] = field(default_factory=dict)
    unpack: dict[str, Timing | None] = field(default_factory=dict)
    copy: Timing | None = None

    def timings(self, direction: str) -> dict[str, Timing | None]:
        return self.pack if direction == "pack" else self.unpack

    def ratio(self, direction: str, peer: str) -> Spread | None:
        """Peer time over ours per round: above 1 means brindle is faster."""
        return ratio_to_ours(self.timings(direction), peer)


@dataclass(frozen=True)
class RunInfo:
    mode: str
    rounds: int
    target_ms: float
    gc_enabled: bool
    duration_s: float
    load_at_start: tuple[float, float, float]
    tree: TreeState

    @property
    def gc(self) -> str:
        return "on" if self.gc_enabled else "off"


def speed_table(results: Sequence[PayloadResult], direction: str) -> str:
    headers = ["payload", "packed size", f"{OURS} per call", "spread", *[p.name for p in PEERS]]
    rows = []
    for r in results:
        ours = r.timings(direction).get(OURS)
        rows.append(
            [
                r.name,
                format_size(r.packed_size),
                "n/a" if ours is None else format_time(ours.median_ns),
                format_spread(ours),
                *[format_ratio(r.ratio(direction, p.name)) for p in PEERS],
            ]
        )
    return markdown_table(headers, rows)


def copy_table(results: Sequence[PayloadResult]) -> str:
    headers = ["payload", "packed size", "copy", "pack", "pack / copy", "unpack", "unpack / copy"]
    rows = []
    for r in results:
        if r.copy is None:
            continue
        copy_ns = r.copy.median_ns
        row = [r.name, format_size(r.packed_size), format_time(copy_ns)]
        for direction in DIRECTIONS:
            ours = r.timings(direction).get(OURS)
            if ours is None:
                row += ["n/a", "n/a"]
            else:
                row += [format_time(ours.median_ns), f"{ours.median_ns / copy_ns:.2f}×"]
        rows.append(row)
    return markdown_table(headers, rows)


def bare_call_table(bare: dict[str, Timing]) -> str:
    floor = bare[FLOOR].median_ns
    headers = ["call", "per call", "spread", f"above {FLOOR}"]
    rows = [
        [
            name,
            format_time(t.median_ns),
            format_spread(t),
            "–" if name == FLOOR else format_time(t.median_ns - floor),
        ]
        for name, t in bare.items()
    ]
    return markdown_table(headers, rows)


def memory_table(memory: Sequence[MemoryResult]) -> str:
    headers = ["payload", "direction", *[lib.name for lib in LIBRARIES]]
    cells = {(m.payload, m.direction, m.library): m for m in memory}
    keys = list(dict.fromkeys((m.payload, m.direction) for m in memory))
    rows = []
    for payload, direction in keys:
        row = [payload, direction]
        for lib in LIBRARIES:
            m = cells.get((payload, direction, lib.name))
            row.append("" if m is None else "n/a" if m.peak_mib is None else f"{m.peak_mib:.1f}")
        rows.append(row)
    return markdown_table(headers, rows)


def machine_info() -> list[tuple[str, str]]:
    versions = ", ".join(f"{lib.name} {lib.version}" for lib in LIBRARIES)
    return [*formatting.machine_info(), ("libraries", versions)]


def method_text(run: RunInfo) -> str:
    return (
        f"Each cell runs {run.rounds} rounds; in a round every library makes one batch of calls "
        f"(about {run.target_ms:g} ms), back to back, in a freshly shuffled order. The peer "
        f"columns give the peer's time over {OURS}'s, taken within each round: the median "
        f"over rounds, then the interquartile range in brackets. Above 1.00× {OURS} is "
        f"faster. {OURS}'s own time per call is its median, with half its interquartile range "
        f"as spread. Every library's loop is the same code (the function bound to a local "
        f"name, {UNROLL} calls per loop step), freeing each result is part of the call, and "
        f"the garbage collector is {run.gc}. Every library unpacks the bytes that {OURS} packed."
    )


def render_markdown(
    results: Sequence[PayloadResult],
    texts: Sequence[TextResult],
    streams: tuple[Sequence[StreamResult], Sequence[CommandLineResult]],
    memory: Sequence[MemoryResult],
    bare: dict[str, Timing] | None,
    notes: Sequence[str],
    run: RunInfo,
) -> str:
    peers = ", ".join(p.name for p in PEERS)
    parts = [
        f"# MessagePack benchmark: {OURS} vs {peers}",
        "",
        f"- {OURS} commit: {run.tree.describe()}",
        *[f"- {key}: {value}" for key, value in machine_info()],
        f"- run: {run.mode}, {run.rounds} rounds of ~{run.target_ms:g} ms batches per library, "
        f"garbage collector {run.gc}, {run.duration_s:.0f} s in all",
        f"- load average (1, 5, 15 min): {format_load(run.load_at_start)} at the start, "
        f"{format_load(os.getloadavg())} at the end",
        "",
        method_text(run),
    ]
    if results:
        parts += [
            "",
            "## pack",
            "",
            speed_table(results, "pack"),
            "",
            "## unpack",
            "",
            speed_table(results, "unpack"),
        ]
    if any(r.copy is not None for r in results):
        parts += [
            "",
            "## against a plain copy",
            "",
            f"`copy` is one allocation and memcpy of the packed bytes (`bytes(memoryview(b))`); "
            f"the other columns are {OURS}'s time and its multiple of the copy.",
            "",
            copy_table(results),
        ]
    if texts:
        parts += ["", *text_sections(texts)]
    if any(streams):
        parts += ["", *stream_sections(*streams)]
    if bare:
        parts += [
            "",
            "## the cost of a bare call",
            "",
            f"The smallest unpack and pack of each library beside {FLOOR} (a C function "
            "of the interpreter's) and, when matplotlib is installed, a pybind11 function "
            "that takes nothing and returns None; all in one interleaved run through the "
            "same loop.",
            "",
            bare_call_table(bare),
        ]
    if memory:
        parts += [
            "",
            "## peak memory of one call (MiB)",
            "",
            "Peak RSS above the RSS just before the call, in a fresh process per cell; "
            "it includes the result object.",
            "",
            memory_table(memory),
        ]
    parts += ["", "## checks", "", *[f"- {note}" for note in notes or [ALL_EQUAL]]]
    return "\n".join(parts) + "\n"


def readme_block(
    results: Sequence[PayloadResult],
    texts: Sequence[TextResult],
    streams: tuple[Sequence[StreamResult], Sequence[CommandLineResult]],
    run: RunInfo,
) -> str:
    """The README's tables: median ratios only, the slower cells in bold."""
    headers = [
        "payload",
        *[f"pack: {p.name}" for p in PEERS],
        *[f"unpack: {p.name}" for p in PEERS],
    ]
    rows = [
        [
            r.label,
            *[format_median_ratio(r.ratio(d, p.name)) for d in DIRECTIONS for p in PEERS],
        ]
        for r in results
    ]
    intro = (
        f"Run of {today()} on commit `{run.tree.short_commit}` ({cpu_model()}, "
        f"{os.cpu_count()} logical cores, Python {platform.python_version()}, garbage "
        f"collector {run.gc}): the peer's time over {OURS}'s, the median of {run.rounds} "
        f"interleaved rounds. Above 1.00× {OURS} is faster; **bold**: {OURS} is slower. "
        "Spreads and absolute times are in `bench/results/latest.md`."
    )
    text_intro = (
        "Text in nine scripts and the random mixture, measured the same way: unpack of the "
        "whole text as one str, unpack of its lines as a list of strs, and pack of fresh strs "
        "(no UTF-8 form attached yet). Throughput in GB/s and CPython's own decoder and "
        "encoder are in `bench/results/latest.md`."
    )
    stream_intro = (
        "Streams of values, measured the same way: `iter_unpack` against msgpack's "
        "`Unpacker` (msgpack's time over brindle's), reading 100,000 small records and the "
        "corpora split into values from bytes and from a file object; then the command "
        "line's `decode --stream` on a million small values, as a multiple of the time of "
        "`decode` on the same values as one array."
    )
    return "\n".join(
        [
            textwrap.fill(intro, width=79, break_on_hyphens=False),
            "",
            markdown_table(headers, rows),
            "",
            "![pack and unpack time ratios](bench/results/latest.png)",
            "",
            textwrap.fill(text_intro, width=79, break_on_hyphens=False),
            "",
            text_readme_table(texts),
            "",
            textwrap.fill(stream_intro, width=79, break_on_hyphens=False),
            "",
            stream_readme_table(*streams),
        ]
    )


def ratio_ticks(ratios: Sequence[float]) -> list[float]:
    """Powers of two covering the ratios (and 1), for a log-scale axis."""
    low = min([*ratios, 1.0])
    high = max([*ratios, 1.0])
    ticks = [1.0]
    while ticks[0] > low:
        ticks.insert(0, ticks[0] / 2)
    while ticks[-1] < high:
        ticks.append(ticks[-1] * 2)
    return ticks


def plot_ratios(results: Sequence[PayloadResult], path: Path) -> None:
    """Bars at the median ratios, whiskers from the first to the third quartile."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    names = [r.name for r in results]
    width = 0.8 / len(PEERS)
    fig, axes = plt.subplots(2, 1, figsize=(max(12, 0.8 * len(names)), 9), sharex=True)
    for ax, direction in zip(axes, DIRECTIONS, strict=True):
        shown: list[float] = []
        for i, peer in enumerate(PEERS):
            offset = (i - (len(PEERS) - 1) / 2) * width
            points = [
                (j + offset, ratio)
                for j, r in enumerate(results)
                if (ratio := r.ratio(direction, peer.name)) is not None
            ]
            xs = [x for x, _ in points]
            medians = [s.median for _, s in points]
            whiskers = [
                [s.median - s.q1 for _, s in points],
                [s.q3 - s.median for _, s in points],
            ]
            bars = ax.bar(
                xs,
                medians,
                width,
                yerr=whiskers,
                error_kw={"elinewidth": 0.8, "capsize": 1.5},
                label=peer.name if direction == "pack" else None,
            )
            ax.bar_label(
                bars, labels=[f"{y:.2f}" for y in medians], fontsize=6, rotation=90, padding=3
            )
            shown += [s.q1 for _, s in points] + [s.q3 for _, s in points]
        ticks = ratio_ticks(shown)
        ax.axhline(1.0, color="black", linewidth=1)
        ax.set_yscale("log", base=2)
        ax.set_ylim(ticks[0] / 1.2, ticks[-1] * 1.6)
        ax.set_yticks(ticks, [f"{t:g}" for t in ticks])
        ax.minorticks_off()
        ax.set_ylabel(f"peer time / {OURS} time")
        ax.set_title(f"{direction}: above 1 means {OURS} is faster")
        ax.grid(axis="y", alpha=0.3)
    axes[-1].set_xticks(range(len(names)), names, rotation=30, ha="right")
    fig.legend(loc="upper center", ncol=len(PEERS), frameon=False)
    fig.tight_layout(rect=(0, 0, 1, 0.96))
    fig.savefig(path, dpi=110)
    plt.close(fig)
