"""Times the interpreter calls that could replace what the module reads from an
object's storage or calls privately, against what it does now, on the CPython
that runs this script: `python bench/capi_calls.py`. Builds bench/capi_calls.c
with cc into build/bench/; prints medians over interleaved rounds, and each
method's ratio to the first (the module's own). Nothing is published."""

from __future__ import annotations

import importlib.util
import random
import statistics
import subprocess
import sys
import sysconfig
from collections.abc import Callable, Sequence
from pathlib import Path
from types import ModuleType
from typing import Any

ROOT = Path(__file__).resolve().parents[1]
ROUNDS = 15


def build() -> ModuleType:
    out = ROOT / "build" / "bench"
    out.mkdir(parents=True, exist_ok=True)
    target = out / f"capi_calls{sysconfig.get_config_var('EXT_SUFFIX')}"
    include = sysconfig.get_paths()["include"]
    source = Path(__file__).with_suffix(".c")
    subprocess.run(
        ["cc", "-O2", "-shared", "-fPIC", f"-I{include}", str(source), "-o", str(target)],
        check=True,
    )
    spec = importlib.util.spec_from_file_location("capi_calls", target)
    assert spec is not None and spec.loader is not None
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def table(
    name: str, timer: Callable[..., float], data: Any, methods: Sequence[tuple[int, str]], reps: int
) -> None:
    times: dict[str, list[float]] = {label: [] for _, label in methods}
    for _ in range(ROUNDS):
        for method, label in methods:
            times[label].append(timer(data, method, reps))
    base = statistics.median(times[methods[0][1]])
    cells = [
        f"{label} {statistics.median(t):.2f} ns ({statistics.median(t) / base:.2f}x)"
        for label, t in times.items()
    ]
    print(f"| {name} | " + " | ".join(cells) + " |")


def main() -> None:
    calls = build()
    version = sys.version_info[:2]
    rnd = random.Random(7)
    print(
        f"CPython {sys.version.split()[0]}: ns per int, str, bytes or dict, median of {ROUNDS} rounds\n"
    )
    int_methods = [(0, "storage"), (1, "PyUnstable_Long compact, else the public call")]
    if version >= (3, 13):
        int_methods.append((2, "PyLong_AsNativeBytes"))
    int_methods.append((4, "PyLong_AsLongLongAndOverflow"))
    if version >= (3, 14):
        int_methods.append((3, "PyLong_Export"))
    for name, low, high in (
        ("ints [-32, 128)", -32, 128),
        ("ints ±2^40", -(2**40), 2**40),
        ("ints [2^60, 2^64)", 2**60, 2**64),
    ):
        values = [rnd.randrange(low, high) for _ in range(10_000)]
        table(name, calls.ints, values, int_methods, 50)
    bytes_methods = [(0, "_PyBytes_Resize")]
    if version >= (3, 15):
        bytes_methods.append((1, "PyBytesWriter"))
    for size in (300, 5_000, 600_000):
        table(f"bytes of {size}", calls.grow, size, bytes_methods, 200 if size < 100_000 else 20)
    for count in (6, 12, 100):
        keys = [f"key{i}" for i in range(count)]
        table(
            f"dict of {count}",
            calls.dicts,
            keys,
            [(0, "_PyDict_NewPresized"), (1, "PyDict_New")],
            2000,
        )
    if version >= (3, 14):
        for length in (8, 40):
            texts = [bytes(rnd.choice(b"abcdefgh") for _ in range(length)) for _ in range(1000)]
            table(
                f"ASCII str of {length}",
                calls.texts,
                texts,
                [(0, "PyUnicode_New and copy"), (1, "PyUnicodeWriter")],
                20,
            )


if __name__ == "__main__":
    main()
