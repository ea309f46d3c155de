"""Every shape of nesting to the limit decodes or fails cleanly on a thread with a
256 KiB stack, through every entry point that decodes: each runs in a child
interpreter, so that a stack overflow fails the test instead of the suite. Keys
that are maps or arrays nest on the decoder's one stack like any value."""

from __future__ import annotations

import ctypes

import pytest

from isolated import run_isolated
from wire import DEPTH_MESSAGE

SANITIZED = hasattr(ctypes.CDLL(None), "__asan_init")

WRONG_KEY = "std::get: wrong index for variant"
UNKNOWN = "Unknown tag: 0xC1"
NOT_UTF8 = "invalid start byte"

# (id, expression building the input in the child, what unpack gives: "returned"
# or a part of the error's message). Text is not checked by the scan, so where
# unpack fails on text, the scan finds the value complete.
SHAPES = [
    ("arrays-at-limit", 'b"\\x91" * 1023 + b"\\x90"', "returned"),
    ("text-keys-at-limit", 'b"\\x81\\xa0" * 1023 + b"\\x80"', "returned"),
    ("alternating-at-limit", 'b"\\x91\\x81\\xa0" * 511 + b"\\x91\\x90"', "returned"),
    ("arrays-failing-at-the-bottom", 'b"\\x91" * 1023 + b"\\xc1"', UNKNOWN),
    ("text-keys-failing-at-the-bottom", 'b"\\x81\\xa0" * 1023 + b"\\xc1"', UNKNOWN),
    ("bad-text-at-the-bottom", 'b"\\x81\\xa0" * 1023 + b"\\xa1\\xff"', NOT_UTF8),
    ("bad-key-over-deep-values", 'b"\\x81\\xa1\\xff" + b"\\x91" * 1022 + b"\\x90"', NOT_UTF8),
    ("text-keys-past-the-limit", 'b"\\x81\\xa0" * 1024 + b"\\x80"', DEPTH_MESSAGE),
    ("maps-as-keys-at-limit", 'b"\\x81" * 1023 + b"\\x80"', WRONG_KEY),
    ("maps-as-keys-shallow", 'b"\\x81" * 278 + b"\\xc0"', WRONG_KEY),
    ("maps-as-keys-failing-at-the-bottom", 'b"\\x81" * 1023 + b"\\xc1"', UNKNOWN),
    ("maps-as-keys-past-the-limit", 'b"\\x81" * 1024 + b"\\x80"', DEPTH_MESSAGE),
    ("arrays-as-keys-at-limit", 'b"\\x81\\x91" * 511 + b"\\x90"', WRONG_KEY),
    ("arrays-as-keys-past-the-limit", 'b"\\x81\\x91" * 600 + b"\\xc1"', DEPTH_MESSAGE),
    ("keys-and-values-alternating", 'b"\\x81\\xa0\\x81" * 600', DEPTH_MESSAGE),
    ("bad-text-in-a-deep-key", 'b"\\x81" * 1000 + b"\\xa1\\xff\\x01"', WRONG_KEY),
]

# Each entry point as the child calls it: (id, imports, call of `data`).
ENTRY_POINTS = {
    "unpack": ("from brindle.message_pack import unpack", "unpack(data)"),
    "Unpacker": ("import vardel_reference", "vardel_reference.unpack(data)"),
    "scan": ("from brindle.message_pack._cpp import _scan", "_scan.scan(data, 0)"),
}


def expected_for(entry: str, expected: str) -> str:
    if entry == "scan" and expected == NOT_UTF8:
        return "returned"
    return expected


@pytest.mark.parametrize("entry", ENTRY_POINTS)
@pytest.mark.parametrize(
    ("expression", "expected"), [(e, x) for _, e, x in SHAPES], ids=[i for i, _, _ in SHAPES]
)
def test_nesting_on_a_256_kib_thread_stack(entry: str, expression: str, expected: str) -> None:
    imports, call = ENTRY_POINTS[entry]
    if entry == "Unpacker":
        if SANITIZED:
            # The value tree is converted to Python objects and destroyed by
            # recursion, a level a call, and AddressSanitizer's frames take a few
            # times the stack of a plain build's (which needs under 128 KiB here).
            pytest.skip(
                "the tree route recurses per level, and AddressSanitizer's frames are larger"
            )
        reference = pytest.importorskip("vardel_reference", reason="vardel_reference is not built")
        imports = f"import sys; sys.path.insert(0, {str(reference.__file__).rsplit('/', 1)[0]!r}); {imports}"
    result = run_isolated(
        f"""
        import threading
        {imports}
        def main():
            data = {expression}
            results = []
            threading.stack_size(256 * 1024)
            worker = threading.Thread(target=lambda: results.append(outcome(lambda: {call})))
            worker.start()
            worker.join()
            return results[0]
        """,
        memory_limit=None,
    )
    expected = expected_for(entry, expected)
    if entry == "scan":
        # (end or offset, failure, message): the failure is empty when the
        # value is complete.
        end, failure, message = eval(result["returned"])  # noqa: S307 - our own repr
        assert (failure == "") == (expected == "returned"), result
        assert expected == "returned" or expected in message, result
    elif expected == "returned":
        assert "returned" in result, result
    else:
        assert expected in result.get("message", ""), result
