"""Runs every success and error path of pack, unpack, pack_file and unpack_file
many times and reports, per path, how much memory stayed in use.

Usage: python leak_driver.py WORK_DIR ITERATIONS PART PARTS

Runs the paths whose index modulo PARTS is PART, so that the caller can spread
them over several processes. The "control" paths leak on purpose (a Python
object, a C heap block, the smallest C heap block per call) and show that the
measurements see a leak.

Every path is first called WARM_UP_CALLS times, whatever ITERATIONS is: the
interpreter's free lists and caches fill up over the first thousand or so calls,
and growth that stops there is no leak. Paths that fail at the nesting limit run
a tenth as often: each of those calls unwinds more than a thousand nested C++
frames and costs milliseconds.

Prints one JSON object: path name -> {"rss": bytes, "heap": bytes, "blocks": n},
the growth between the end of the warm-up and the end of the run of resident
memory (/proc/self/statm), of memory in use in the C heap (glibc mallinfo2,
which sees allocations made by C++ code) and of the interpreter's allocated
memory blocks (which see leaked Python objects).
"""

from __future__ import annotations

import ctypes
import gc
import json
import os
import sys
from collections.abc import Callable, Iterator
from typing import Any

from brindle.message_pack import pack, pack_file, unpack, unpack_file

PAGE_SIZE = os.sysconf("SC_PAGE_SIZE")


class _MallInfo2(ctypes.Structure):
    _fields_ = [
        (name, ctypes.c_size_t)
        for name in (
            "arena",
            "ordblks",
            "smblks",
            "hblks",
            "hblkhd",
            "usmblks",
            "fsmblks",
            "uordblks",
            "fordblks",
            "keepcost",
        )
    ]


_libc = ctypes.CDLL(None)
_mallinfo2 = _libc.mallinfo2
_mallinfo2.restype = _MallInfo2


def resident_bytes() -> int:
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * PAGE_SIZE


def heap_in_use() -> int:
    info = _mallinfo2()
    return int(info.uordblks + info.hblkhd)


def expect(error_type: type[BaseException], call: Callable[[], Any]) -> Callable[[], None]:
    def run() -> None:
        try:
            call()
        except error_type:
            return
        raise AssertionError(f"expected {error_type.__name__} from {call}")

    return run


def nested_lists(depth: int) -> list[Any]:
    value: list[Any] = []
    for _ in range(depth - 1):
        value = [value]
    return value


class FailingIteration(list[Any]):
    def __iter__(self) -> Iterator[Any]:
        yield "first"
        raise ValueError("stop")


_kept: list[bytes] = []
_libc.malloc.restype = ctypes.c_void_p
_libc.malloc.argtypes = [ctypes.c_size_t]


def build_paths(work_dir: str) -> dict[str, Callable[[], Any]]:
    small = {"id": 7, "name": "é", "tags": ["a", "b"], "blob": b"\x00\x01", "x": 1.5, "n": None}
    large = {
        f"key{i}": [i, -i, 2**63 + i, f"text{i}" * 3, b"\xff" * 20, {"nested": i / 3}]
        for i in range(100)
    }
    small_bytes = pack(small)
    large_bytes = pack(large)
    too_deep = nested_lists(1025)
    big_then_bad = [b"x" * 4000, "y" * 3000, {"k": {1, 2}}]
    late_failure = pack([*range(2000), None])[:-1] + b"\xc1"
    many_keys_bad_utf8 = (
        b"\xde\x00\x48" + b"".join(pack(f"k{i}") + b"\x00" for i in range(71)) + b"\xa2\xc3\x28\x00"
    )
    target = os.path.join(work_dir, "out.bin")
    touched = os.path.join(work_dir, "sub", "touched.bin")
    missing_parent = os.path.join(work_dir, "no", "such", "dir", "out.bin")
    empty = os.path.join(work_dir, "empty.bin")
    with open(empty, "wb"):
        pass
    source = os.path.join(work_dir, "source.bin")
    with open(source, "wb") as handle:
        handle.write(large_bytes)

    return {
        # pack
        "pack ok small": lambda: pack(small),
        "pack ok large": lambda: pack(large),
        "pack ok merged keys": lambda: pack({"a": [1], "b": 2, b"a": "x"}),
        "pack TypeError": expect(TypeError, lambda: pack([1, "x", {1, 2}])),
        "pack TypeError after large output": expect(TypeError, lambda: pack(big_then_bad)),
        "pack RuntimeError int cast": expect(RuntimeError, lambda: pack({"a": [1, 2**64]})),
        "pack RuntimeError surrogate": expect(RuntimeError, lambda: pack(["a", "\ud800"])),
        "pack RuntimeError key type": expect(RuntimeError, lambda: pack({"a": 1, 1.5: 2})),
        "pack RuntimeError depth": expect(RuntimeError, lambda: pack(too_deep)),
        "pack iterator error": expect(ValueError, lambda: pack([1, FailingIteration()])),
        # unpack
        "unpack ok small": lambda: unpack(small_bytes),
        "unpack ok large": lambda: unpack(large_bytes),
        "unpack overflow byte": expect(RuntimeError, lambda: unpack(b"\x92\xc0")),
        "unpack overflow uint16": expect(RuntimeError, lambda: unpack(b"\xcd\x01")),
        "unpack overflow uint32": expect(RuntimeError, lambda: unpack(b"\x91\xce\x01")),
        "unpack overflow uint64": expect(RuntimeError, lambda: unpack(b"\xcb\x3f\xf8")),
        "unpack overflow string": expect(RuntimeError, lambda: unpack(b"\x81\xa1k\xa5ab")),
        "unpack overflow bytes": expect(RuntimeError, lambda: unpack(b"\xc4\x05ab")),
        "unpack unknown tag": expect(RuntimeError, lambda: unpack(b"\x92\x01\xc1")),
        "unpack late failure": expect(RuntimeError, lambda: unpack(late_failure)),
        "unpack non-str key": expect(RuntimeError, lambda: unpack(b"\x82\xa1a\x01\x02\x03")),
        "unpack depth": expect(RuntimeError, lambda: unpack(b"\x91" * 1025 + b"\x90")),
        "unpack UnicodeDecodeError value": expect(
            UnicodeDecodeError, lambda: unpack(b"\x92\x01\xa2\xc3\x28")
        ),
        "unpack UnicodeDecodeError cached key": expect(
            UnicodeDecodeError, lambda: unpack(many_keys_bad_utf8)
        ),
        "unpack TypeError argument": expect(TypeError, lambda: unpack(bytearray(b"\xc0"))),  # type: ignore[arg-type]
        # pack_file
        "pack_file ok": lambda: pack_file(small, target),
        "pack_file ok touch": lambda: pack_file(large, touched, touch=True),
        "pack_file ValueError": expect(ValueError, lambda: pack_file(small, missing_parent)),
        "pack_file OSError": expect(OSError, lambda: pack_file(large, "/dev/full")),
        "pack_file TypeError": expect(TypeError, lambda: pack_file({1j}, target)),
        # unpack_file
        "unpack_file ok": lambda: unpack_file(source),
        "unpack_file missing": expect(ValueError, lambda: unpack_file(missing_parent)),
        "unpack_file empty": expect(RuntimeError, lambda: unpack_file(empty)),
        "unpack_file directory": expect(ValueError, lambda: unpack_file(work_dir)),
        # controls
        "control python leak": lambda: _kept.append(bytes(100)),
        "control heap leak": lambda: _libc.malloc(64),
        "control small heap leak": lambda: _libc.malloc(1),
    }


WARM_UP_CALLS = 2000


def measure(call: Callable[[], Any], iterations: int, warm_up: int) -> dict[str, int]:
    for _ in range(warm_up):
        call()
    gc.collect()
    rss, heap, blocks = resident_bytes(), heap_in_use(), sys.getallocatedblocks()
    for _ in range(iterations):
        call()
    gc.collect()
    return {
        "rss": resident_bytes() - rss,
        "heap": heap_in_use() - heap,
        "blocks": sys.getallocatedblocks() - blocks,
    }


def main() -> None:
    work_dir, iterations, part, parts = (
        sys.argv[1],
        int(sys.argv[2]),
        int(sys.argv[3]),
        int(sys.argv[4]),
    )
    paths = build_paths(work_dir)
    results = {}
    for name in list(paths)[part::parts]:
        share = 10 if name.endswith(" depth") else 1
        count = iterations // share
        results[name] = measure(paths[name], count, WARM_UP_CALLS // share) | {"iterations": count}
    print(json.dumps(results))


if __name__ == "__main__":
    main()
