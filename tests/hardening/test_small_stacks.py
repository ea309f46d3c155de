"""Every shape of nesting to the limit decodes or fails cleanly on a thread with a
256 KiB stack, through every entry point that decodes, and every shape of Python
object packs or fails cleanly there: each runs in a child interpreter, so that a
stack overflow fails the test instead of the suite. Keys that are maps or arrays
nest on the decoder's one stack like any value; the encoder's dicts whose keys
merge, and list subclasses read through their iteration, on the encoder's."""

from __future__ import annotations

import ctypes
import textwrap

import pytest

from brindle.message_pack import unpack
from isolated import run_isolated
from wire import DEPTH_MESSAGE

SANITIZED = hasattr(ctypes.CDLL(None), "__asan_init")

WRONG_KEY = "std::get: wrong index for variant"
UNKNOWN = "Unknown tag: 0xC1"
NOT_UTF8 = "invalid start byte"
UNSUPPORTED = "Unsupported type: <class 'set'>"
CAST = "Unable to cast Python instance of type "

# (id, expression building the input in the child, what unpack gives: "returned"
# or a part of the error's message).
SHAPES = [
    ("arrays-at-limit", 'b"\\x91" * 1023 + b"\\x90"', "returned"),
    ("text-keys-at-limit", 'b"\\x81\\xa0" * 1023 + b"\\x80"', "returned"),
    ("alternating-at-limit", 'b"\\x91\\x81\\xa0" * 511 + b"\\x91\\x90"', "returned"),
    ("bytes-at-the-bottom", 'b"\\x81\\xa0" * 1023 + b"\\xc4\\x01\\x00"', "returned"),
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

# Helpers of the child, for the entry points that need more than a call.
CHILD_HELPERS = """
import contextlib, io, os, tempfile

def scan_values(data):
    from brindle.message_pack._cpp._scan import unpack_values
    values, count, end, cut, error = unpack_values(data, 0, 1, True, 0)
    if error is not None:
        raise error
    return values

def scan_ready(data):
    from brindle.message_pack._cpp._scan import ValueScan
    scan = ValueScan()
    # In pieces, then whole: complete, or bound to fail, either way ready.
    for cut in range(0, len(data), 700):
        scan.ready(data[:cut], 0)
    if not scan.ready(data, 0):
        raise AssertionError("not ready")
    return "ready"

def in_pieces(data):
    from brindle.message_pack import iter_unpack
    class Pieces:
        at = 0
        def read(self, size):
            self.at += 700
            return data[self.at - 700 : self.at]
    return list(iter_unpack(Pieces()))

def command_line(data, *options):
    from brindle.message_pack import cli
    with tempfile.TemporaryDirectory() as work:
        path = os.path.join(work, "input")
        with open(path, "wb") as file:
            file.write(data)
        error = io.StringIO()
        with contextlib.redirect_stderr(error):
            status = cli.main(["decode", path, "-o", os.path.join(work, "output"), *options])
        if status != 0:
            raise RuntimeError(f"status {status}: {error.getvalue()}")
        with open(os.path.join(work, "output"), "rb") as file:
            return len(file.read())
"""

# Each entry point as the child calls it: (imports, call of `data`).
ENTRY_POINTS = {
    "unpack": ("from brindle.message_pack import unpack", "unpack(data)"),
    "Unpacker": ("import vardel_reference", "vardel_reference.unpack(data)"),
    "_scan.unpack_values": ("", "scan_values(data)"),
    "_scan.ValueScan": ("", "scan_ready(data)"),
    "iter_unpack": ("from brindle.message_pack import iter_unpack", "list(iter_unpack(data))"),
    "iter_unpack-in-pieces": ("", "in_pieces(data)"),
    "command line": ("", "command_line(data)"),
    "command line --stream": ("", 'command_line(data, "--stream", "--indent", "1")'),
}


def expected_for(entry: str, expected: str) -> str:
    if entry == "_scan.ValueScan":
        return "returned"
    return expected


@pytest.mark.parametrize("entry", ENTRY_POINTS)
def test_nesting_on_a_256_kib_thread_stack(entry: str) -> None:
    # One child per entry point runs every shape, each on a thread of its own,
    # and says on stderr which shape it starts, so that a crash names it.
    imports, call = ENTRY_POINTS[entry]
    if entry == "Unpacker":
        if SANITIZED:
            # The value tree is converted to Python objects and destroyed by
            # recursion, a level a call, and AddressSanitizer's frames take a few
            # times the stack of a plain build's (which needs under 128 KiB here).
            pytest.skip(
                "The tree route recurses once per level, and AddressSanitizer's frames are "
                "too large for this stack."
            )
        reference = pytest.importorskip(
            "vardel_reference", reason="The reference module vardel_reference is not built."
        )
        imports = f"import sys; sys.path.insert(0, {str(reference.__file__).rsplit('/', 1)[0]!r}); {imports}"
    shapes = "[" + ", ".join(f"({i!r}, {e})" for i, e, _ in SHAPES) + "]"
    body = CHILD_HELPERS + textwrap.dedent(
        f"""
        import sys, threading
        {imports}
        def main():
            threading.stack_size(256 * 1024)
            results = {{}}
            for name, data in {shapes}:
                print("shape", name, file=sys.stderr, flush=True)
                worker = threading.Thread(
                    target=lambda: results.__setitem__(name, outcome(lambda: {call}))
                )
                worker.start()
                worker.join()
            return results
        """
    )
    results = run_isolated(body, memory_limit=None, timeout=300)
    wrong = {}
    for name, _, expected in SHAPES:
        result = results[name]
        expected = expected_for(entry, expected)
        if expected == "returned":
            if "returned" not in result:
                wrong[name] = result
        elif expected not in result.get("message", ""):
            wrong[name] = (expected, result)
    assert not wrong, wrong


# (id, innermost container, one more level around `v` at level `i`, what packing
# 1024 levels gives: "returned" or a part of the error's message). 1025 levels
# fail on the depth limit before anything at the bottom converts.
PACK_SHAPES = [
    ("lists", "[]", "[v]", "returned"),
    ("tuples", "()", "(v,)", "returned"),
    ("list-subclass", "Sub()", "Sub([v])", "returned"),
    ("str-keys", "{}", "{'k': v}", "returned"),
    ("bytes-keys", "{}", "{b'k': v}", "returned"),
    ("enum-keys", "{}", "{Key.K: v}", "returned"),
    ("merging-keys", "{}", "{'k': 0, b'k': v}", "returned"),
    ("dict-subclass", "DictSub()", "DictSub(k=v)", "returned"),
    ("mixed", "[]", "[(v,), Sub([v]), {'k': v}, {b'k': v, 'k': 0}][i % 4]", "returned"),
    ("lists-failing-at-the-bottom", "[{1}]", "[v]", UNSUPPORTED),
    ("merging-keys-failing-at-the-bottom", "{'k': 0, b'k': 2**64}", "{'k': 0, b'k': v}", CAST),
    ("bad-key-at-the-bottom", "{(1,): 0}", "{b'k': v}", CAST),
    ("iteration-failing-at-the-bottom", "Failing()", "Sub([v])", "gone"),
]


@pytest.mark.parametrize(
    ("innermost", "wrap", "expected"),
    [(i, w, x) for _, i, w, x in PACK_SHAPES],
    ids=[n for n, _, _, _ in PACK_SHAPES],
)
def test_packing_on_a_256_kib_thread_stack(innermost: str, wrap: str, expected: str) -> None:
    result = run_isolated(
        f"""
        import enum, threading
        from brindle.message_pack import pack, unpack
        class Sub(list):
            pass
        class Failing(list):
            def __iter__(self):
                raise KeyError("gone")
        class DictSub(dict):
            pass
        class Key(enum.StrEnum):
            K = "k"
        def nest(levels):
            value = {innermost}
            for i in range(levels - 1):
                value = (lambda v: {wrap})(value)
            return value
        def main():
            at_limit, past_limit = nest(1024), nest(1025)
            # On the main thread's full-size stack, then on the small one.
            on_main = outcome(lambda: pack(at_limit), describe=bytes.hex)
            results = [on_main]
            def work():
                results.append(outcome(lambda: pack(at_limit), describe=bytes.hex))
                results.append(outcome(lambda: pack(past_limit)))
            threading.stack_size(256 * 1024)
            worker = threading.Thread(target=work)
            worker.start()
            worker.join()
            return results
        """,
        memory_limit=None,
    )
    on_main, at_limit, past_limit = result
    assert at_limit == on_main
    if expected == "returned":
        assert unpack(bytes.fromhex(at_limit["returned"])) is not None
    else:
        assert expected in at_limit.get("message", ""), at_limit
    assert past_limit == {"raised": "RuntimeError", "message": DEPTH_MESSAGE}


def test_pack_reentered_from_iteration_costs_little_stack_per_level() -> None:
    """A list subclass whose __iter__ packs the next level makes every level a new
    call of pack, with native frames of its own: a 256 KiB thread holds 100 of
    them, and on the main thread Python's recursion limit stops them cleanly."""
    if SANITIZED:
        pytest.skip("AddressSanitizer's frames are a few times larger than this budget allows.")
    result = run_isolated(
        """
        import threading
        from brindle.message_pack import pack
        class Repacks(list):
            def __iter__(self):
                return iter([pack(self.inner)])
        def nest(levels):
            value = Repacks()
            value.inner = 1
            for _ in range(levels - 1):
                outer = Repacks()
                outer.inner = value
                value = outer
            return value
        def main():
            results = []
            def work():
                results.append(outcome(lambda: pack(nest(100)), describe=bytes.hex))
            threading.stack_size(256 * 1024)
            worker = threading.Thread(target=work)
            worker.start()
            worker.join()
            results.append(outcome(lambda: pack(nest(100)), describe=bytes.hex))
            results.append(outcome(lambda: pack(nest(5000))))
            return results
        """,
        memory_limit=None,
    )
    on_small_stack, on_main, too_deep = result
    assert "returned" in on_small_stack, on_small_stack
    assert on_small_stack == on_main
    assert too_deep["raised"] == "RecursionError", too_deep
