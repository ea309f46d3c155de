"""Puts the benchmark reports of several CPython versions side by side:
`python bench/versions_table.py bench/results/cpython-3.12.md ...` prints, for
each table of the reports (pack, unpack, the text tables), every peer's median
ratio to brindle on each version, one column per version. The reports are those
bench/run.py writes; the ratios come from each report's own run."""

from __future__ import annotations

import re
import sys
from pathlib import Path

PEERS = ("msgpack", "ormsgpack", "msgspec")
PYTHON = re.compile(r"^- python: CPython (\S+)", re.MULTILINE)


def tables(report: str) -> dict[str, dict[str, dict[str, str]]]:
    """Per section title, per row name, per peer: the median ratio."""
    found: dict[str, dict[str, dict[str, str]]] = {}
    title = ""
    header: list[str] = []
    for line in report.splitlines():
        if line.startswith("#"):
            title, header = line.lstrip("# ").strip(), []
            continue
        if not line.startswith("|") or line.startswith("|---"):
            continue
        cells = [cell.strip() for cell in line.strip("|").split("|")]
        if not header:
            header = cells
            continue
        ratios = {peer: cells[header.index(peer)].split(" ")[0] for peer in PEERS if peer in header}
        if ratios:
            found.setdefault(title, {})[cells[0]] = ratios
    return found


def main(paths: list[str]) -> None:
    reports = [Path(path).read_text() for path in paths]
    versions = [match.group(1) if (match := PYTHON.search(r)) else "?" for r in reports]
    parsed = [tables(report) for report in reports]
    for title, rows in parsed[0].items():
        print(f"\n### {title}\n")
        columns = [f"{peer} {version}" for peer in PEERS for version in versions]
        print("| row | " + " | ".join(columns) + " |")
        print("|---" * (len(columns) + 1) + "|")
        for row in rows:
            cells = [
                parsed[i].get(title, {}).get(row, {}).get(peer, "–")
                for peer in PEERS
                for i in range(len(versions))
            ]
            print(f"| {row} | " + " | ".join(cells) + " |")


if __name__ == "__main__":
    main(sys.argv[1:])
