"""Number formats, markdown tables and the machine description shared by the reports."""

from __future__ import annotations

import datetime
import os
import platform
from collections.abc import Sequence
from typing import TYPE_CHECKING

if TYPE_CHECKING:
    from timing import Spread, Timing


def format_time(ns: float) -> str:
    if ns < 1_000:
        return f"{ns:.0f} ns"
    if ns < 1_000_000:
        return f"{ns / 1_000:.3g} µs"
    if ns < 1_000_000_000:
        return f"{ns / 1_000_000:.3g} ms"
    return f"{ns / 1_000_000_000:.3g} s"


def format_size(n: int) -> str:
    if n < 1024:
        return f"{n} B"
    if n < 1024 * 1024:
        return f"{n / 1024:.1f} KiB"
    return f"{n / (1024 * 1024):.2f} MiB"


def format_ratio(ratio: Spread | None) -> str:
    if ratio is None:
        return "n/a"
    return f"{ratio.median:.2f}× ({ratio.q1:.2f}–{ratio.q3:.2f})"


def format_median_ratio(ratio: Spread | None) -> str:
    """The median alone, in bold when brindle is the slower one."""
    if ratio is None:
        return "n/a"
    text = f"{ratio.median:.2f}×"
    return f"**{text}**" if round(ratio.median, 2) < 1.0 else text


def format_spread(timing: Timing | None) -> str:
    return "–" if timing is None else f"±{timing.spread.relative_iqr * 50:.1f}%"


def format_load(load: tuple[float, float, float]) -> str:
    return ", ".join(f"{x:.2f}" for x in load)


def markdown_table(headers: Sequence[str], rows: Sequence[Sequence[str]]) -> str:
    lines = ["| " + " | ".join(headers) + " |", "|" + "|".join("---" for _ in headers) + "|"]
    lines += ["| " + " | ".join(row) + " |" for row in rows]
    return "\n".join(lines)


def cpu_model() -> str:
    try:
        with open("/proc/cpuinfo", encoding="utf-8") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown"


def today() -> str:
    return datetime.datetime.now(datetime.UTC).strftime("%Y-%m-%d")


def machine_info() -> list[tuple[str, str]]:
    return [
        ("date", datetime.datetime.now(datetime.UTC).strftime("%Y-%m-%d %H:%M UTC")),
        ("python", f"{platform.python_implementation()} {platform.python_version()}"),
        ("cpu", f"{cpu_model()} ({os.cpu_count()} logical cores)"),
        ("os", f"{platform.system()} {platform.release()} {platform.machine()}"),
    ]
