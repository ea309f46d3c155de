"""Markdown tables, machine information and the ratio chart."""

from __future__ import annotations

import datetime
import os
import platform
import subprocess
from collections.abc import Sequence
from dataclasses import dataclass, field
from pathlib import Path

from libs import LIBRARIES, OURS, PEERS
from memory import DIRECTIONS, MemoryResult
from timing import Timing


ALL_EQUAL = (
    f"Every peer packed every payload to the same bytes as {OURS}, and every library unpacked "
    f"{OURS}'s bytes to an object equal to the input."
)


@dataclass
class PayloadResult:
    name: str
    description: str
    packed_size: int
    pack: dict[str, Timing | None] = field(default_factory=dict)
    unpack: dict[str, Timing | None] = field(default_factory=dict)
    copy: Timing | None = None

    def timings(self, direction: str) -> dict[str, Timing | None]:
        return self.pack if direction == "pack" else self.unpack

    def ratio(self, direction: str, peer: str) -> float | None:
        """Peer time divided by ours: above 1 means brindle is faster."""
        timings = self.timings(direction)
        ours, theirs = timings.get(OURS), timings.get(peer)
        if ours is None or theirs is None:
            return None
        return theirs.median_ns / ours.median_ns


@dataclass(frozen=True)
class RunInfo:
    mode: str
    rounds: int
    target_ms: float
    duration_s: float
    load_at_start: tuple[float, float, float]


def format_time(ns: float) -> str:
    if ns < 1_000:
        return f"{ns:.0f} ns"
    if ns < 1_000_000:
        return f"{ns / 1_000:.3g} µs"
    return f"{ns / 1_000_000:.3g} ms"


def format_size(n: int) -> str:
    if n < 1024:
        return f"{n} B"
    if n < 1024 * 1024:
        return f"{n / 1024:.1f} KiB"
    return f"{n / (1024 * 1024):.2f} MiB"


def format_ratio(ratio: float | None) -> str:
    return "n/a" if ratio is None else f"{ratio:.2f}×"


def format_load(load: tuple[float, float, float]) -> str:
    return ", ".join(f"{x:.2f}" for x in load)


def format_spread(spread: float | None) -> str:
    return "–" if spread is None else f"±{spread * 50:.1f}%"


def markdown_table(headers: Sequence[str], rows: Sequence[Sequence[str]]) -> str:
    lines = ["| " + " | ".join(headers) + " |", "|" + "|".join("---" for _ in headers) + "|"]
    lines += ["| " + " | ".join(row) + " |" for row in rows]
    return "\n".join(lines)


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
                format_spread(None if ours is None else ours.spread),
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


def cpu_model() -> str:
    try:
        with open("/proc/cpuinfo", encoding="utf-8") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown"


def git_revision() -> str:
    try:
        proc = subprocess.run(
            ["git", "describe", "--always", "--dirty"],
            capture_output=True,
            text=True,
            check=True,
            cwd=Path(__file__).resolve().parent,
        )
    except (OSError, subprocess.CalledProcessError):
        return "unknown"
    return proc.stdout.strip()


def machine_info() -> list[tuple[str, str]]:
    versions = ", ".join(f"{lib.name} {lib.version}" for lib in LIBRARIES)
    return [
        ("date", datetime.datetime.now(datetime.UTC).strftime("%Y-%m-%d %H:%M UTC")),
        ("python", f"{platform.python_implementation()} {platform.python_version()}"),
        ("cpu", f"{cpu_model()} ({os.cpu_count()} logical cores)"),
        ("os", f"{platform.system()} {platform.release()} {platform.machine()}"),
        ("libraries", versions),
        ("brindle revision", git_revision()),
    ]


def render_markdown(
    results: Sequence[PayloadResult],
    memory: Sequence[MemoryResult],
    notes: Sequence[str],
    run: RunInfo,
) -> str:
    peers = ", ".join(p.name for p in PEERS)
    parts = [
        f"# MessagePack benchmark: {OURS} vs {peers}",
        "",
        *[f"- {key}: {value}" for key, value in machine_info()],
        f"- run: {run.mode}, {run.rounds} rounds of ~{run.target_ms:g} ms batches per library, "
        f"{run.duration_s:.0f} s in all",
        f"- load average (1, 5, 15 min): {format_load(run.load_at_start)} at the start, "
        f"{format_load(os.getloadavg())} at the end",
        "",
        f"Time per call is {OURS}'s median; spread is half the interquartile range of its batches. "
        f"The peer columns are the peer's median time divided by {OURS}'s: above 1.00× "
        f"{OURS} is faster. Every library unpacks the bytes that {OURS} packed.",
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
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    names = [r.name for r in results]
    width = 0.8 / len(PEERS)
    fig, axes = plt.subplots(2, 1, figsize=(12, 8.5), sharex=True)
    for ax, direction in zip(axes, DIRECTIONS, strict=True):
        shown: list[float] = []
        for i, peer in enumerate(PEERS):
            offset = (i - (len(PEERS) - 1) / 2) * width
            points = [
                (j + offset, ratio)
                for j, r in enumerate(results)
                if (ratio := r.ratio(direction, peer.name)) is not None
            ]
            xs, ys = [x for x, _ in points], [y for _, y in points]
            bars = ax.bar(xs, ys, width, label=peer.name if direction == "pack" else None)
            ax.bar_label(bars, labels=[f"{y:.2f}" for y in ys], fontsize=7, rotation=90, padding=2)
            shown += ys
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
