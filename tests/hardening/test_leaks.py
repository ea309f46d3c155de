"""Nothing leaks: memory stays flat over thousands of calls on every success and
error path (measured in child processes by leak_driver.py), and pack keeps no
reference to what it was given or what an iterator handed it."""

from __future__ import annotations

import gc
import json
import os
import shutil
import subprocess
import sys
import tempfile
import weakref
from collections.abc import Callable, Iterator
from pathlib import Path
from typing import Any

import pytest

from brindle.message_pack import pack, pack_file, unpack, unpack_file
from objects import FailsMidway
from strength import pick

DRIVER = Path(__file__).resolve().parent / "leak_driver.py"
# Calls per path, after the driver's warm-up of the same 2,000 calls at either
# strength. Any leak costs at least one heap chunk (32 bytes) or one interpreter
# block per call, so the default run grows by at least 64 KiB or 2,000 blocks,
# well past the thresholds below; the controls show it.
ITERATIONS = pick(2_000, 20_000)
PROCESSES = 2

MAX_RSS_GROWTH = 8 << 20  # bytes of resident memory
MAX_HEAP_GROWTH = 16 << 10  # bytes in use in the C heap
# Interpreter memory blocks. Paths that leak nothing still end a run up to ~150
# blocks higher now and then (free lists and caches that were not yet full), so
# the limit sits well above that; one leaked object per call is 2,000 or more.
MAX_BLOCK_GROWTH = 400


@pytest.fixture
def fast_dir(tmp_path: Path) -> Iterator[str]:
    """A directory on tmpfs when there is one: truncating and rewriting a file on
    a disk file system costs milliseconds, on tmpfs microseconds."""
    if os.path.isdir("/dev/shm") and os.access("/dev/shm", os.W_OK):
        path = tempfile.mkdtemp(prefix="brindle-leaks-", dir="/dev/shm")
        try:
            yield path
        finally:
            shutil.rmtree(path, ignore_errors=True)
    else:
        yield str(tmp_path)


def run_driver(work_dir: str) -> dict[str, dict[str, int]]:
    children = [
        subprocess.Popen(
            [sys.executable, str(DRIVER), work_dir, str(ITERATIONS), str(part), str(PROCESSES)],
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
        )
        for part in range(PROCESSES)
    ]
    results: dict[str, dict[str, int]] = {}
    for child in children:
        stdout, stderr = child.communicate(timeout=300)
        assert child.returncode == 0, stderr[-3000:]
        results.update(json.loads(stdout))
    return results


@pytest.mark.slow
@pytest.mark.heap_measured
def test_memory_stays_flat_on_every_path(fast_dir: str) -> None:
    results = run_driver(fast_dir)
    report = "\n".join(
        f"{name:40} x{r['iterations']:<6} rss {r['rss']:>9}  heap {r['heap']:>8}  blocks {r['blocks']:>6}"
        for name, r in results.items()
    )
    print(report)

    control_python = results.pop("control python leak")
    control_heap = results.pop("control heap leak")
    control_small = results.pop("control small heap leak")
    assert control_python["blocks"] >= control_python["iterations"], report
    assert control_heap["heap"] >= 64 * control_heap["iterations"], report
    # A leak of one object or of one smallest heap block per call shows at
    # this many calls.
    assert control_python["blocks"] >= MAX_BLOCK_GROWTH, report
    assert control_small["heap"] >= MAX_HEAP_GROWTH, report

    assert len(results) >= 30, report
    growing = {
        name: r
        for name, r in results.items()
        if r["rss"] >= MAX_RSS_GROWTH
        or r["heap"] >= MAX_HEAP_GROWTH
        or r["blocks"] >= MAX_BLOCK_GROWTH
    }
    assert not growing, report


# --- references held by pack -------------------------------------------------------


def _nested(depth: int) -> list[Any]:
    value: list[Any] = []
    for _ in range(depth - 1):
        value = [value]
    return value


def test_pack_leaves_reference_counts_unchanged(tmp_path: Path) -> None:
    text = "non-ASCII text é" * 8
    big = int("9" * 30) % 2**64
    blob = b"\x00\xff" * 300
    real = float("1.25")
    inner_list: list[Any] = [text, big, [blob]]
    inner_dict: dict[str, Any] = {"t": text, "b": blob, "r": real}
    container: list[Any] = [text, big, blob, real, inner_list, inner_dict, (text, blob)]
    mapping: dict[Any, Any] = {
        "text": text,
        "big": big,
        "blob": blob,
        "list": container,
        text: real,
    }
    tree_mapping: dict[Any, Any] = {b"bytes": container, "text": inner_dict, text: big}
    watched = [text, big, blob, real, inner_list, inner_dict, container, mapping, tree_mapping]
    target = str(tmp_path / "out.bin")

    calls: list[tuple[str, Callable[[], Any], type[BaseException] | None]] = [
        ("list", lambda: pack(container), None),
        ("dict", lambda: pack(mapping), None),
        ("tree dict", lambda: pack(tree_mapping), None),
        ("unsupported", lambda: pack([container, mapping, {1}]), TypeError),
        ("int range", lambda: pack({"m": mapping, "x": 2**64}), RuntimeError),
        ("surrogate", lambda: pack([container, "\ud800"]), RuntimeError),
        ("key type", lambda: pack({"m": mapping, 1.5: text}), RuntimeError),
        ("tree failure", lambda: pack({b"k": container, "s": {1}}), TypeError),
        ("iterator", lambda: pack([mapping, FailsMidway(["one"], ValueError("stop"))]), ValueError),
        ("depth", lambda: pack([container, mapping, _nested(1100)]), RuntimeError),
        ("file", lambda: pack_file(mapping, target), None),
        ("full device", lambda: pack_file(mapping, "/dev/full"), OSError),
    ]
    before = [sys.getrefcount(obj) for obj in watched]
    for name, call, error in calls:
        if error is None:
            call()
        else:
            with pytest.raises(error):
                call()
        assert [sys.getrefcount(obj) for obj in watched] == before, name


def test_unpack_leaves_reference_counts_unchanged(tmp_path: Path) -> None:
    good = pack({"k": [1, "é", b"x"] * 50})
    bad = good[:-3] + b"\xc1"  # the final b"x" (c4 01 78) becomes a refused tag
    short = good[:-1]
    bad_text = b"\x92\x01\xa2\xc3\x28"
    path = str(tmp_path / "data.bin")
    Path(path).write_bytes(good)
    watched = [good, bad, short, bad_text, path]
    before = [sys.getrefcount(obj) for obj in watched]
    unpack(good)
    with pytest.raises(RuntimeError):
        unpack(bad)
    with pytest.raises(RuntimeError):
        unpack(short)
    with pytest.raises(UnicodeDecodeError):
        unpack(bad_text)
    unpack_file(path)
    assert [sys.getrefcount(obj) for obj in watched] == before


class Tracked(float):
    """A float that can be watched through a weak reference."""


class TrackedIterator:
    def __init__(self, count: int, error: type[BaseException] | None) -> None:
        self.count = count
        self.error = error
        self.made: list[weakref.ref[Tracked]] = []

    def __iter__(self) -> TrackedIterator:
        return self

    def __next__(self) -> Tracked:
        if len(self.made) == self.count:
            if self.error is not None:
                raise self.error("halt")
            raise StopIteration
        item = Tracked(len(self.made))
        self.made.append(weakref.ref(item))
        return item


class YieldsTracked(list[Any]):
    """Each iteration makes a new iterator that makes new items."""

    def __init__(self, length: int, error: type[BaseException] | None = None) -> None:
        super().__init__()
        self.length = length
        self.error = error
        self.iterators: list[weakref.ref[TrackedIterator]] = []
        self.items: list[weakref.ref[Tracked]] = []

    def __iter__(self) -> Iterator[Any]:
        iterator = TrackedIterator(self.length, self.error)
        self.iterators.append(weakref.ref(iterator))
        self.items = iterator.made
        return iterator


@pytest.mark.parametrize(
    ("make", "error"),
    [
        (lambda t: [t], None),
        (lambda t: {"k": t, "after": 1}, None),
        (lambda t: {b"tree": t}, None),
        (lambda t: [t, {1}], TypeError),
        (lambda t: {b"tree": t, "x": 2**64}, RuntimeError),
    ],
    ids=["in-list", "in-dict", "in-tree-dict", "later-failure", "later-failure-in-tree"],
)
@pytest.mark.parametrize("iterator_error", [None, LookupError], ids=["ends", "raises"])
def test_pack_releases_iterators_and_yielded_items(
    make: Callable[[Any], Any],
    error: type[BaseException] | None,
    iterator_error: type[BaseException] | None,
) -> None:
    source = YieldsTracked(40, iterator_error)
    obj = make(source)
    expected_error = iterator_error or error
    if expected_error is None:
        assert unpack(pack(obj)) is not None
    else:
        try:
            pack(obj)
        except expected_error:
            pass  # the exception and its traceback go out of scope here
        else:
            raise AssertionError(f"pack did not raise {expected_error.__name__}")
    # A missing decref cannot be undone by a collection; this only clears cycles
    # made by tracebacks.
    gc.collect()
    assert source.iterators, "the iterator was never made"
    assert all(ref() is None for ref in source.iterators), "an iterator is still alive"
    assert source.items and all(ref() is None for ref in source.items), (
        "a yielded item is still alive"
    )
