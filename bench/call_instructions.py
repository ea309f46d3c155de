"""Instructions per call of the smallest packs and unpacks, counted by callgrind:
`python bench/call_instructions.py`.

A count of executed instructions does not depend on the machine's load, so it
compares libraries, builds and CPython versions on a busy machine where timings
swing. One child interpreter per library runs under ``valgrind
--tool=callgrind`` and makes, for each case, a warm-up batch of calls and then
a counted batch of ``--calls`` calls, the counted one between two calls of
``os.getppid``: callgrind starts a new part of its profile whenever the C
library's ``getppid`` is entered, so that part holds exactly the counted
batch, whatever the interpreter does at start and exit. The loop is that of
the timing benchmark (``libs.make_batch``); its own cost per call, a step of
the iterator shared by ``UNROLL`` calls, is counted the same way and taken off.

``--split`` also says where each call's instructions go: the library's own
extension module, the interpreter (its executable or libpython), the C library
and the dynamic loader (thread-local storage, lazy binding), from the counted
part's self costs. ``--profile DIR`` keeps the counted parts as
``DIR/LIBRARY-OPERATION-CASE.out`` for ``callgrind_annotate``.

Prints Markdown tables; publishes nothing. Needs valgrind on the PATH.
"""

from __future__ import annotations

import argparse
import os
import platform
import re
import shutil
import subprocess
import sys
import tempfile
from collections import defaultdict
from pathlib import Path

# The child: imports one library, then for each case runs a warm-up batch and a
# counted one with a marker call on each side. The batch is libs.make_batch's
# loop, written out here so that the child imports only the library measured.
CHILD = """
import os
import sys
from itertools import repeat

library, n, cases = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
ARGS = {
    "none": None,
    "str5": "hello",
    "list3": [1, 2, 3],
    "map1": {"a": 1},
    "nil": b"\\xc0",
    "empty": b"",
}
if library == "brindle":
    from brindle.message_pack import pack, unpack
elif library == "msgpack":
    from msgpack import packb as pack, unpackb as unpack
elif library == "ormsgpack":
    from ormsgpack import packb as pack, unpackb as unpack
elif library == "msgspec":
    from msgspec.msgpack import encode as pack, decode as unpack
else:
    pack = unpack = len

UNROLL = 10

def batch(f, arg, n):
    for _ in repeat(None, n // UNROLL):
        f(arg)
        f(arg)
        f(arg)
        f(arg)
        f(arg)
        f(arg)
        f(arg)
        f(arg)
        f(arg)
        f(arg)

def loop(f, arg, n):
    for _ in repeat(None, n // UNROLL):
        pass

marker = os.getppid
for case in cases:
    operation, name = case.split(":")
    run = loop if operation == "loop" else batch
    f = unpack if operation == "unpack" else pack
    run(f, ARGS[name], 1000)
    marker()
    run(f, ARGS[name], n)
    marker()
"""

# (row, operation, argument)
CALLS = (
    ("pack(None)", "pack", "none"),
    ('pack("hello")', "pack", "str5"),
    ("pack([1, 2, 3])", "pack", "list3"),
    ('pack({"a": 1})', "pack", "map1"),
    ('unpack(b"\\xc0")', "unpack", "nil"),
)
LIBRARIES = ("brindle", "msgpack", "ormsgpack", "msgspec")
# Where a call's instructions go, by the file name of the object they run in.
PLACES = ("module", "interpreter", "C library", "loader", "other")

TOTAL = re.compile(r"^(?:summary|totals):\s+(\d+)", re.MULTILINE)
# A cost line of a part counted by instruction only: position, then Ir.
COST = re.compile(r"^[0-9+*-]\S*\s+(\d+)")


def place_of(path: str) -> str:
    name = path.rsplit("/", 1)[-1]
    if re.match(r"(lib)?python3", name):
        return "interpreter"
    if name.startswith("libc.so"):
        return "C library"
    if name.startswith("ld-linux"):
        return "loader"
    if ".cpython-" in name:
        return "module"
    return "other"


def self_costs_by_place(part: Path) -> dict[str, int]:
    """The instructions of a callgrind part, by the place of the code that ran
    them. A cost line that follows a ``calls=`` line is that call's inclusive
    cost, counted where the callee runs, so it is skipped."""
    objects: dict[str, str] = {}  # compressed object names: "(3)" -> path
    current = "other"
    after_call = False
    costs: dict[str, int] = defaultdict(int)
    for line in part.read_text().splitlines():
        if line.startswith(("ob=", "cob=")):
            spec = line.split("=", 1)[1]
            match = re.match(r"(\(\d+\))\s*(.*)", spec)
            if match:
                ident, path = match.groups()
                if path:
                    objects[ident] = path
                path = objects.get(ident, path)
            else:
                path = spec
            if line.startswith("ob="):
                current = place_of(path)
        elif line.startswith("calls="):
            after_call = True
        elif cost := COST.match(line):
            if after_call:
                after_call = False
            else:
                costs[current] += int(cost.group(1))
    return costs


def counted_batches(library: str, cases: list[str], n: int, keep: Path) -> list[Path]:
    """Runs each case's counted batch of `n` calls in a child interpreter that
    imports `library`; returns copies, in `keep`, of the parts that hold them."""
    with tempfile.TemporaryDirectory() as scratch:
        out = Path(scratch) / "callgrind.out"
        subprocess.run(
            [
                "valgrind",
                "--tool=callgrind",
                "--dump-before=getppid",
                f"--callgrind-out-file={out}",
                sys.executable,
                "-c",
                CHILD,
                library,
                str(n),
                *cases,
            ],
            check=True,
            capture_output=True,
            env={**os.environ, "PYTHONHASHSEED": "0"},
        )
        # Each part in a file of its own: callgrind.out.1, .2, ..., and the
        # last, written at exit, in callgrind.out itself. Before that last
        # part, each case's counted batch and its warm-up, the last case last.
        parts = sorted(
            Path(scratch).glob("callgrind.out.*"), key=lambda p: int(p.name.rsplit(".", 1)[1])
        )
        parts.append(out)
        counted = parts[-2::-2][: len(cases)][::-1]
        if len(counted) != len(cases):
            raise RuntimeError(f"{len(parts)} profile parts for {len(cases)} cases")
        kept = []
        for case, part in zip(cases, counted, strict=True):
            name = f"{library}-{case.replace(':', '-')}.out"
            kept.append(Path(shutil.copy(part, keep / name)))
        return kept


def total(part: Path) -> int:
    match = TOTAL.search(part.read_text())
    if match is None:
        raise RuntimeError(f"no total in {part}")
    return int(match.group(1))


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--calls", type=int, default=20_000, help="calls per counted batch")
    parser.add_argument("--libraries", nargs="+", default=list(LIBRARIES), choices=LIBRARIES)
    parser.add_argument("--split", action="store_true", help="also where the instructions go")
    parser.add_argument("--profile", type=Path, help="keep the counted parts in this directory")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as scratch:
        keep = args.profile or Path(scratch)
        keep.mkdir(parents=True, exist_ok=True)
        report(args.libraries, args.calls, args.split, keep)


def report(libraries: list[str], n: int, split: bool, keep: Path) -> None:
    loop_part, floor_part = counted_batches("len", ["loop:none", "pack:empty"], n, keep)
    loop = total(loop_part) / n
    floor = total(floor_part) / n - loop
    cases = [f"{operation}:{name}" for _, operation, name in CALLS]
    parts = {lib: counted_batches(lib, cases, n, keep) for lib in libraries}

    print(
        f"CPython {platform.python_version()}: instructions per call, net of the loop's "
        f'{loop:.0f}; `len(b"")` costs {floor:.0f}\n'
    )
    print("| call | " + " | ".join(libraries) + " |")
    print("|---|" + "---|" * len(libraries))
    for i, (row, _, _) in enumerate(CALLS):
        cells = [f"{total(parts[lib][i]) / n - loop:.0f}" for lib in libraries]
        print(f"| `{row}` | " + " | ".join(cells) + " |")
    if split:
        print("\nWhere they go, loop included: " + " / ".join(PLACES) + "\n")
        print("| call | " + " | ".join(libraries) + " |")
        print("|---|" + "---|" * len(libraries))
        for i, (row, _, _) in enumerate(CALLS):
            cells = []
            for lib in libraries:
                costs = self_costs_by_place(parts[lib][i])
                cells.append(" / ".join(f"{costs.get(place, 0) / n:.0f}" for place in PLACES))
            print(f"| `{row}` | " + " | ".join(cells) + " |")


if __name__ == "__main__":
    main()
