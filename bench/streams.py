"""Streams of values: brindle's iter_unpack against msgpack's Unpacker, and the
command line's ``decode --stream`` against the same values as one array.

The streams are 100,000 small records, and the three JSON corpora split into
values. Each is read in two cells, from bytes in memory (``iter_unpack(data)``
against an ``Unpacker`` fed the bytes) and from a file object (both given an
``io.BytesIO`` of the bytes, each reading it in chunks of its own default size).
A contender's call consumes the whole stream in a ``for`` loop that does nothing
else, the same for both, as a program reading a stream would.
ormsgpack and msgspec have no streaming reader.

The command-line cell runs ``brindle-msgpack decode --stream`` on a stream of
values, and ``brindle-msgpack decode --compact`` on the same values packed as one
array, each a fresh process writing to /dev/null, in interleaved rounds.
"""

from __future__ import annotations

import io
import subprocess
import sys
import tempfile
import time
from collections.abc import Callable, Sequence
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

import msgpack  # type: ignore[import-untyped]
from formatting import (
    format_median_ratio,
    format_ratio,
    format_size,
    format_spread,
    format_time,
    markdown_table,
)
from libs import OURS, bind, make_batch, timed
from payloads import SEED, load_corpus
from timing import Spread, Timing, TimingConfig, ratio_spread, ratio_to_ours, time_timed_round_robin

from brindle.message_pack import iter_unpack

PEER = "msgpack"
MIN_VALUES = 100  # a corpus is split at the first container with this many elements


@dataclass(frozen=True)
class Stream:
    name: str
    label: str  # the row name in the README table
    description: str
    build: Callable[[], list[Any]]  # the values, in stream order


def small_records(count: int) -> list[dict[str, Any]]:
    return [
        {
            "id": i,
            "user": f"user{i:06d}",
            "active": i % 5 != 0,
            "score": (i * 7919 % 10_000) / 100,
            "tags": ["a", "b"][: i % 3],
            "parent": None if i % 7 else i // 7,
        }
        for i in range(count)
    ]


def split_into_values(obj: Any) -> list[Any]:
    """The elements (a map's values) of the first container met, going down
    through the largest element of each, that has at least MIN_VALUES of them."""
    while True:
        items = list(obj.values()) if isinstance(obj, dict) else list(obj)
        if len(items) >= MIN_VALUES:
            return items
        containers = [item for item in items if isinstance(item, (dict, list))]
        if not containers:
            return items
        obj = max(containers, key=lambda item: len(msgpack.packb(item)))


def corpus_values(name: str) -> Callable[[], list[Any]]:
    return lambda: split_into_values(load_corpus(name))


STREAMS: tuple[Stream, ...] = (
    Stream(
        "records_100k",
        "100,000 small records",
        "100,000 maps of 6 fields (ints, a str, a bool, a float, a short list, nil)",
        lambda: small_records(100_000),
    ),
    Stream("canada_values", "canada, split", "canada.json's polygons", corpus_values("canada")),
    Stream(
        "citm_values",
        "citm_catalog, split",
        "citm_catalog.json's performances",
        corpus_values("citm_catalog"),
    ),
    Stream("twitter_values", "twitter, split", "twitter.json's statuses", corpus_values("twitter")),
)

STREAM_NAMES: tuple[str, ...] = tuple(s.name for s in STREAMS)


def _drain(iterator: Any) -> None:
    for _ in iterator:
        pass


def _ours_bytes(data: bytes) -> None:
    _drain(iter_unpack(data))


def _ours_file(data: bytes) -> None:
    _drain(iter_unpack(io.BytesIO(data)))


def _peer_bytes(data: bytes) -> None:
    unpacker = msgpack.Unpacker()
    unpacker.feed(data)
    _drain(unpacker)


def _peer_file(data: bytes) -> None:
    _drain(msgpack.Unpacker(io.BytesIO(data)))


@dataclass(frozen=True)
class CellKind:
    key: str
    title: str
    contenders: dict[str, Callable[[bytes], None]]


CELLS: tuple[CellKind, ...] = (
    CellKind("bytes", "from bytes", {OURS: _ours_bytes, PEER: _peer_bytes}),
    CellKind("file", "from a file object", {OURS: _ours_file, PEER: _peer_file}),
)


@dataclass
class StreamResult:
    name: str
    label: str
    description: str
    values: int
    size: int
    cells: dict[str, dict[str, Timing]] = field(default_factory=dict)

    def ratio(self, cell: str) -> Spread | None:
        timings: dict[str, Timing | None] = {**self.cells.get(cell, {})}
        return ratio_to_ours(timings, PEER)


def check_stream(stream: Stream, values: list[Any], data: bytes, notes: list[str]) -> None:
    """Notes a reader that reads other values than those packed."""
    reads = {
        f"{OURS} from bytes": lambda: list(iter_unpack(data)),
        f"{OURS} from a file object": lambda: list(iter_unpack(io.BytesIO(data))),
        f"{PEER} from a file object": lambda: list(msgpack.Unpacker(io.BytesIO(data))),
    }
    for name, read in reads.items():
        if read() != values:
            notes.append(f"stream {stream.name}: {name} reads other values than were packed")


def bench_stream(stream: Stream, config: TimingConfig, notes: list[str]) -> StreamResult:
    values = stream.build()
    data = b"".join(msgpack.packb(value) for value in values)
    check_stream(stream, values, data, notes)
    result = StreamResult(stream.name, stream.label, stream.description, len(values), len(data))
    for kind in CELLS:
        batches = {
            name: bind(timed(make_batch(read)), data) for name, read in kind.contenders.items()
        }
        result.cells[kind.key] = time_timed_round_robin(batches, None, config)
    return result


# --- the command line ------------------------------------------------------------------


@dataclass(frozen=True)
class CommandLineCase:
    name: str
    label: str
    build: Callable[[], list[Any]]


COMMAND_LINE_CASES: tuple[CommandLineCase, ...] = (
    CommandLineCase("ones_1m", "1,000,000 one-byte ints", lambda: [SEED % 100] * 1_000_000),
    CommandLineCase(
        "maps_1m",
        "1,000,000 small maps",
        lambda: [{"id": i, "ok": i % 2 == 0} for i in range(1_000_000)],
    ),
)


@dataclass
class CommandLineResult:
    name: str
    label: str
    size: int
    stream: Timing
    array: Timing

    @property
    def ratio(self) -> Spread:
        """The stream's time over the array's, per round."""
        return ratio_spread(self.stream, self.array)


def _run_decode(arguments: Sequence[str]) -> int:
    command = [sys.executable, "-m", "brindle.message_pack", "decode", *arguments]
    start = time.perf_counter_ns()
    subprocess.run(command, stdout=subprocess.DEVNULL, check=True)
    return time.perf_counter_ns() - start


def bench_command_line(case: CommandLineCase, rounds: int) -> CommandLineResult:
    values = case.build()
    with tempfile.TemporaryDirectory(prefix="brindle-bench-") as tmp:
        stream = Path(tmp) / "stream.msgpack"
        array = Path(tmp) / "array.msgpack"
        stream.write_bytes(b"".join(msgpack.packb(value) for value in values))
        array.write_bytes(msgpack.packb(values))
        runs = {
            "stream": ["--stream", str(stream)],
            "array": ["--compact", str(array)],
        }
        samples: dict[str, list[float]] = {name: [] for name in runs}
        for index in range(rounds + 1):
            for name in runs if index % 2 else reversed(list(runs)):
                elapsed = _run_decode(runs[name])
                if index:  # the first round warms the page cache
                    samples[name].append(elapsed)
        size = stream.stat().st_size
    return CommandLineResult(
        case.name, case.label, size, Timing(1, samples["stream"]), Timing(1, samples["array"])
    )


# --- reports ---------------------------------------------------------------------------


def stream_sections(
    results: Sequence[StreamResult], command_lines: Sequence[CommandLineResult]
) -> list[str]:
    """The streams' part of bench/results/latest.md, as lines."""
    parts = [
        "## streams: iter_unpack against msgpack's Unpacker",
        "",
        f"Each stream is read whole per call, {OURS}'s `iter_unpack` against `msgpack."
        "Unpacker`, from the bytes in memory (the Unpacker fed them) and from an `io.BytesIO` "
        "of them; a `for` loop that does nothing else consumes both. The ratio is msgpack's time "
        f"over {OURS}'s, per round; above 1.00× {OURS} is faster.",
    ]
    for kind in CELLS:
        rows = []
        for r in results:
            ours = r.cells[kind.key].get(OURS)
            rows.append(
                [
                    r.name,
                    f"{r.values:,}",
                    format_size(r.size),
                    "n/a" if ours is None else format_time(ours.median_ns),
                    format_spread(ours),
                    format_ratio(r.ratio(kind.key)),
                ]
            )
        headers = ["stream", "values", "size", f"{OURS} per stream", "spread", PEER]
        parts += ["", f"### {kind.title}", "", markdown_table(headers, rows)]
    if command_lines:
        rows = [
            [
                r.label,
                format_size(r.size),
                format_time(r.stream.median_ns),
                format_time(r.array.median_ns),
                format_ratio(r.ratio),
            ]
            for r in command_lines
        ]
        parts += [
            "",
            "### the command line: `decode --stream` against one array",
            "",
            "Whole runs of `brindle-msgpack decode` (a fresh process, output to /dev/null): "
            "`--stream` on the values one after another, `--compact` on the same values as "
            "one array, interleaved; the ratio is the stream's time over the array's, per "
            "round (below 1.50× is the aim).",
            "",
            markdown_table(
                ["values", "stream size", "--stream", "one array", "stream / array"], rows
            ),
        ]
    return parts


def stream_readme_table(
    results: Sequence[StreamResult], command_lines: Sequence[CommandLineResult]
) -> str:
    """The README's tables: iter_unpack against msgpack, then the command line."""
    headers = ["stream", *[f"iter_unpack {kind.title}: {PEER}" for kind in CELLS]]
    rows = [[r.label, *[format_median_ratio(r.ratio(kind.key)) for kind in CELLS]] for r in results]
    tables = [markdown_table(headers, rows)] if results else []
    if command_lines:
        headers = ["values", "`decode --stream` over one array"]
        rows = [[r.label, f"{r.ratio.median:.2f}×"] for r in command_lines]
        tables.append(markdown_table(headers, rows))
    return "\n\n".join(tables)
