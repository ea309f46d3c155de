"""A failing decode costs what a successful one does: inputs whose containers
declare more than the input can hold fail with their decode error in a few MiB,
also under a small address-space cap. (The full nesting depth on small stacks:
test_small_stacks.py.)"""

from __future__ import annotations

import pytest

from isolated import GIB, run_isolated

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
