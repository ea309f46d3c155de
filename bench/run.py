"""Benchmarks brindle.message_pack against msgpack, ormsgpack and msgspec.

Usually started through ``python3 scripts/dev.py bench``, which builds brindle from
the work tree and installs requirements-bench.txt first. Prints the tables as
markdown: the payloads, then the text benchmark (bench/texts.py), then the
streams (bench/streams.py). A full run on a clean tree publishes them:
bench/results/latest.md, bench/results/latest.png and the benchmark block of
docs/performance.md. Other runs (--quick, --only, --text, --streams, --no-publish) keep their
copy under build/bench/.
"""

from __future__ import annotations

import argparse
import os
import sys
import tempfile
import time
from collections.abc import Sequence
from pathlib import Path

from bare_calls import time_bare_calls
from checks import usable
from libs import LIBRARIES, Batch, Library, copy_batch
from memory import DIRECTIONS, MemoryResult, run_probe
from payloads import COPY_BASELINE_PAYLOADS, MEMORY_PAYLOADS, PAYLOAD_NAMES, PAYLOADS, Payload
from publish import (
    RESULTS_DIR,
    UNPUBLISHED_DIR,
    TreeState,
    publish_refusal,
    relative,
    replace_readme_block,
    tree_state,
)
from report import PayloadResult, RunInfo, plot_ratios, readme_block, render_markdown
from streams import (
    COMMAND_LINE_CASES,
    STREAM_NAMES,
    STREAMS,
    CommandLineResult,
    Stream,
    StreamResult,
    bench_command_line,
    bench_stream,
)
from texts import TEXT_NAMES, TEXTS, Text, TextResult, bench_text
from timing import Timing, TimingConfig, time_round_robin

FULL = TimingConfig(rounds=30, target_ns=30_000_000)
QUICK = TimingConfig(rounds=3, target_ns=10_000_000)
# Rounds of the command-line cell, whose runs are whole processes.
COMMAND_LINE_ROUNDS = {"full": 10, "quick": 2}

# What a published run writes, relative to the repository.
GENERATED = frozenset({"bench/results/latest.md", "bench/results/latest.png"})


def parse_args(argv: Sequence[str]) -> argparse.Namespace:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0] if __doc__ else None)
    parser.add_argument(
        "--quick", action="store_true", help="few short rounds: a smoke run (never published)"
    )
    parser.add_argument(
        "--only",
        action="append",
        choices=sorted({*PAYLOAD_NAMES, *TEXT_NAMES, *STREAM_NAMES, "command_line"}),
        metavar="PAYLOAD",
        help="run only this payload, text or stream, repeatable (never published): "
        f"{', '.join(PAYLOAD_NAMES)}; texts: {', '.join(TEXT_NAMES)}; streams: "
        f"{', '.join(STREAM_NAMES)}, command_line",
    )
    parser.add_argument(
        "--text",
        action="store_true",
        help="run only the text benchmark (never published)",
    )
    parser.add_argument(
        "--streams",
        action="store_true",
        help="run only the stream benchmark, the command line's included (never published)",
    )
    parser.add_argument("--no-memory", action="store_true", help="skip the peak-memory probes")
    parser.add_argument("--gc-off", action="store_true", help="time with the garbage collector off")
    parser.add_argument(
        "--no-publish",
        action="store_true",
        help="print the results and write them under build/bench/ only; allowed on a dirty tree",
    )
    return parser.parse_args(argv)


def log(message: str) -> None:
    print(message, file=sys.stderr, flush=True)


def batches_for(direction: str, libraries: Sequence[Library]) -> dict[str, Batch]:
    return {
        lib.name: lib.pack_batch if direction == "pack" else lib.unpack_batch for lib in libraries
    }


def bench_payload(payload: Payload, config: TimingConfig, notes: list[str]) -> PayloadResult:
    obj = payload.build()
    ours = LIBRARIES[0].pack(obj)
    result = PayloadResult(payload.name, payload.label, payload.description, len(ours))
    for direction in DIRECTIONS:
        libraries = usable(direction, obj, ours, payload.name, notes)
        arg = obj if direction == "pack" else ours
        timings = time_round_robin(batches_for(direction, libraries), arg, config)
        result.timings(direction).update({lib.name: timings.get(lib.name) for lib in LIBRARIES})
    if payload.name in COPY_BASELINE_PAYLOADS:
        result.copy = time_round_robin({"copy": copy_batch}, ours, config)["copy"]
    return result


def measure_memory(payloads: Sequence[Payload], notes: list[str]) -> list[MemoryResult]:
    results = []
    with tempfile.TemporaryDirectory(prefix="brindle-bench-") as tmp:
        for payload in payloads:
            packed_file = Path(tmp) / f"{payload.name}.msgpack"
            packed_file.write_bytes(LIBRARIES[0].pack(payload.build()))
            for direction in DIRECTIONS:
                for lib in LIBRARIES:
                    log(f"   memory: {payload.name} {direction} {lib.name}")
                    m = run_probe(lib.name, direction, payload.name, packed_file)
                    if m.error is not None:
                        notes.append(
                            f"{payload.name}: {lib.name} {direction} memory probe failed: {m.error}"
                        )
                    results.append(m)
    return results


def selected_payloads(args: argparse.Namespace) -> list[Payload]:
    if args.text or args.streams:
        return []
    return [p for p in PAYLOADS if not args.only or p.name in args.only]


def selected_texts(args: argparse.Namespace) -> list[Text]:
    if args.streams:
        return []
    return [t for t in TEXTS if not args.only or t.name in args.only]


def selected_streams(args: argparse.Namespace) -> list[Stream]:
    if args.text:
        return []
    return [s for s in STREAMS if not args.only or s.name in args.only]


def command_line_wanted(args: argparse.Namespace) -> bool:
    return not args.text and (not args.only or "command_line" in args.only)


def write_outputs(directory: Path, markdown: str, results: Sequence[PayloadResult]) -> None:
    directory.mkdir(parents=True, exist_ok=True)
    written = [directory / "latest.md"]
    written[0].write_text(markdown, encoding="utf-8")
    if results:
        plot_ratios(results, directory / "latest.png")
        written.append(directory / "latest.png")
    log(f"==> wrote {' and '.join(relative(path) for path in written)}")


def publish(
    markdown: str,
    results: Sequence[PayloadResult],
    texts: Sequence[TextResult],
    streams: tuple[Sequence[StreamResult], Sequence[CommandLineResult]],
    run: RunInfo,
    before: TreeState,
) -> bool:
    """Writes the published results, unless the tree changed during the run."""
    after = tree_state(GENERATED)
    refusal = publish_refusal(after)
    if refusal is None and after.commit != before.commit:
        refusal = f"HEAD moved from {before.short_commit} to {after.short_commit} during the run"
    if refusal is not None:
        log(f"error: not publishing: {refusal}")
        write_outputs(UNPUBLISHED_DIR, markdown, results)
        return False
    write_outputs(RESULTS_DIR, markdown, results)
    replace_readme_block(readme_block(results, texts, streams, run))
    log("==> rewrote the benchmark block in docs/performance.md; commit it with bench/results/")
    return True


def main(argv: Sequence[str]) -> int:
    args = parse_args(argv)
    config = QUICK if args.quick else FULL
    if args.gc_off:
        config = TimingConfig(config.rounds, config.target_ns, gc_enabled=False)
    publishing = not (args.quick or args.only or args.text or args.streams or args.no_publish)
    tree = tree_state(GENERATED)
    if publishing and (refusal := publish_refusal(tree)) is not None:
        log(f"error: a full run publishes its results, but {refusal}")
        log("Commit your changes and run python3 scripts/dev.py bench, or add --no-publish.")
        return 2
    started = time.monotonic()
    load_at_start = os.getloadavg()
    notes: list[str] = []
    payloads = selected_payloads(args)
    results = []
    for payload in payloads:
        log(f"==> {payload.name}: {payload.description}")
        results.append(bench_payload(payload, config, notes))
    texts = []
    for text in selected_texts(args):
        log(f"==> text {text.name}: one str, its lines, fresh strs")
        texts.append(bench_text(text, config, notes))
    streams = []
    for stream in selected_streams(args):
        log(f"==> stream {stream.name}: {stream.description}")
        streams.append(bench_stream(stream, config, notes))
    command_lines: list[CommandLineResult] = []
    if command_line_wanted(args):
        for case in COMMAND_LINE_CASES:
            log(f"==> command line: decode --stream of {case.label}, and as one array")
            rounds = COMMAND_LINE_ROUNDS["quick" if args.quick else "full"]
            command_lines.append(bench_command_line(case, rounds))
    bare: dict[str, Timing] = {}
    if payloads:
        log("==> the cost of a bare call")
        bare = time_bare_calls(config)
    memory: list[MemoryResult] = []
    if payloads and not args.no_memory:
        log("==> peak memory, one fresh process per cell")
        memory = measure_memory([p for p in payloads if p.name in MEMORY_PAYLOADS], notes)
    run = RunInfo(
        mode="quick" if args.quick else "full",
        rounds=config.rounds,
        target_ms=config.target_ns / 1e6,
        gc_enabled=config.gc_enabled,
        duration_s=time.monotonic() - started,
        load_at_start=load_at_start,
        tree=tree,
    )
    markdown = render_markdown(results, texts, (streams, command_lines), memory, bare, notes, run)
    print(markdown)
    if not publishing:
        write_outputs(UNPUBLISHED_DIR, markdown, results)
        log("==> not published (--quick, --only, --text, --streams or --no-publish)")
        return 0
    return 0 if publish(markdown, results, texts, (streams, command_lines), run, tree) else 1


if __name__ == "__main__":
    raise SystemExit(main(sys.argv[1:]))
