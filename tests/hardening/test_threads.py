"""Eight threads packing and unpacking their own data at once get exactly the
results a single thread gets."""

from __future__ import annotations

import sys
import threading
from collections.abc import Iterator
from pathlib import Path
from typing import Any

import pytest

from brindle.message_pack import pack, pack_file, unpack, unpack_file

THREADS = 8
ROUNDS = 300


class Yields(list[Any]):
    """Runs Python code in the middle of pack, where a thread switch can happen."""

    def __iter__(self) -> Iterator[Any]:
        for item in super().__iter__():  # noqa: UP028 - Python code runs between items
            yield item


def payload(index: int) -> Any:
    rows = [
        {"id": j, "name": f"t{index}-row{j}", "ratio": j / 7, "blob": bytes([index]) * (j % 9)}
        for j in range(40 + 10 * index)
    ]
    return {
        "thread": index,
        "rows": rows,  # more than 64 keys in all: unpack's key cache is in use
        "iterated": Yields([index, "é" * index, [None, True]]),
        b"bytes-key": {"merged": index, b"merged": -index},  # converted through the tree
        "big": 2**64 - 1 - index,
        "text": "ü" * (100 * index),
    }


def invalid_input(index: int) -> bytes:
    return pack([index] * 20)[:-1] + b"\xc1"


@pytest.fixture(autouse=True)
def frequent_switches() -> Iterator[None]:
    previous = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    yield
    sys.setswitchinterval(previous)


def test_threads_get_single_threaded_results(tmp_path: Path) -> None:
    expected = []
    for index in range(THREADS):
        encoded = pack(payload(index))
        expected.append((encoded, pack(unpack(encoded))))

    barrier = threading.Barrier(THREADS)
    failures: list[str] = []

    def work(index: int) -> None:
        encoded, re_encoded = expected[index]
        obj = payload(index)
        path = str(tmp_path / f"thread{index}.bin")
        bad = invalid_input(index)
        barrier.wait()
        try:
            for round_ in range(ROUNDS):
                if pack(obj) != encoded:
                    failures.append(f"thread {index} round {round_}: pack differs")
                if pack(unpack(encoded)) != re_encoded:
                    failures.append(f"thread {index} round {round_}: unpack differs")
                try:
                    unpack(bad)
                except RuntimeError as error:
                    if str(error) != "Unknown tag: 0xC1":
                        failures.append(f"thread {index}: wrong error {error}")
                else:
                    failures.append(f"thread {index}: invalid input decoded")
                if round_ % 20 == 0:
                    pack_file(obj, path)
                    if pack(unpack_file(path)) != re_encoded:
                        failures.append(f"thread {index} round {round_}: file differs")
        except BaseException as error:  # noqa: BLE001 - reported below
            failures.append(f"thread {index}: {type(error).__name__}: {error}")

    threads = [threading.Thread(target=work, args=(i,)) for i in range(THREADS)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=120)
    assert not any(thread.is_alive() for thread in threads)
    assert not failures, failures[:10]
