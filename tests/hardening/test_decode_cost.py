"""A failing decode costs what a successful one does: inputs whose containers
declare more than the input can hold fail with their decode error in a few MiB,
also under a small address-space cap, and the full nesting depth decodes and
fails cleanly on a thread with a 256 KiB stack."""

from __future__ import annotations

import pytest

from isolated import GIB, run_isolated
from wire import DEPTH_MESSAGE

pytestmark = pytest.mark.memory_capped

# Each entry: (id, expression building the input in the child).
OVERSIZED = [
    # 1024 nested maps, each declaring 43,691 entries: 91 KB of input.
    (
        "presized-maps-at-every-level",
        'b"\\xde\\xaa\\xab\\xa0" * 1023 + b"\\xde\\xaa\\xab" + b"\\xa0\\xc0" * 43691',
    ),
    # 1024 nested arrays, each declaring a million elements: 1 MB of input.
    (
        "reservations-at-every-level",
        '(b"\\xdd" + (10**6).to_bytes(4, "big")) * 1024 + b"\\xc0" * 10**6',
    ),
    ("array32-cut-short", 'b"\\xdd\\xff\\xff\\xff\\xff" + b"\\xc0" * 10**6'),
]


@pytest.mark.parametrize("expression", [e for _, e in OVERSIZED], ids=[i for i, _ in OVERSIZED])
def test_oversized_declarations_fail_in_a_few_mib(expression: str) -> None:
    result = run_isolated(
        f"""
        import resource
        from brindle.message_pack import unpack
        def main():
            data = {expression}
            before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
            result = outcome(lambda: unpack(data))
            result["grew_kib"] = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before
            return result
        """,
        memory_limit=GIB // 2,
    )
    assert result["raised"] == "RuntimeError", result
    assert result["message"] == "Buffer overflow reading byte", result
    assert result["grew_kib"] < 8 * 1024, result


SMALL_STACK_CASES = [
    ("arrays-at-limit", 'b"\\x91" * 1023 + b"\\x90"', "returned"),
    ("maps-at-limit", 'b"\\x81\\xa0" * 1023 + b"\\x80"', "returned"),
    ("alternating-at-limit", 'b"\\x91\\x81\\xa0" * 511 + b"\\x91\\x90"', "returned"),
    ("arrays-failing-at-the-bottom", 'b"\\x91" * 1023 + b"\\xc1"', "Unknown tag: 0xC1"),
    ("maps-failing-at-the-bottom", 'b"\\x81\\xa0" * 1023 + b"\\xc1"', "Unknown tag: 0xC1"),
    ("bad-text-at-the-bottom", 'b"\\x81\\xa0" * 1023 + b"\\xa1\\xff"', "invalid start byte"),
    (
        "bad-key-under-deep-values",
        'b"\\x81\\xa1\\xff" + b"\\x91" * 1022 + b"\\x90"',
        "invalid start byte",
    ),
    ("past-the-limit", 'b"\\x81\\xa0" * 1024 + b"\\x80"', DEPTH_MESSAGE),
]


@pytest.mark.parametrize(
    ("expression", "expected"),
    [(e, x) for _, e, x in SMALL_STACK_CASES],
    ids=[i for i, _, _ in SMALL_STACK_CASES],
)
def test_full_depth_on_a_256_kib_thread_stack(expression: str, expected: str) -> None:
    result = run_isolated(
        f"""
        import threading
        from brindle.message_pack import unpack
        def main():
            results = []
            threading.stack_size(256 * 1024)
            worker = threading.Thread(
                target=lambda: results.append(outcome(lambda: unpack({expression}), describe=type))
            )
            worker.start()
            worker.join()
            return {{key: str(value) for key, value in results[0].items()}}
        """
    )
    if expected == "returned":
        assert "returned" in result, result
    else:
        assert expected in result.get("message", ""), result
