"""Memory running out at any point of a decode: every call ends in its right
result, in MemoryError, or in the error it raises with memory to spare, and
never crashes.

A child interpreter builds a long text, valid and with one bad byte at its end,
then forks once per call and margin: the fork caps its address space at what it
uses plus the margin and makes the call. The margins run from nothing to more
than the call needs, so that memory runs out at each allocation along the way,
the rebuilding of the decode error included.
"""

from __future__ import annotations

from pathlib import Path

import pytest

from isolated import run_isolated
from strength import pick

CALLS = ["unpack", "unpack_file", "iter_unpack"]


@pytest.mark.memory_capped
@pytest.mark.slow
@pytest.mark.parametrize("call", CALLS)
@pytest.mark.parametrize("valid", [True, False], ids=["valid", "invalid"])
def test_running_out_of_memory_at_every_margin(tmp_path: Path, call: str, valid: bool) -> None:
    megabytes = pick(8, 200)
    margins = pick(32, 160)
    result = run_isolated(
        f"""
        import os, resource, struct
        from brindle.message_pack import iter_unpack, unpack, unpack_file

        SIZE = {megabytes} << 20
        text = b"a" * (SIZE - 1) + ({valid} and b"b" or b"\\xff")
        data = b"\\xdb" + struct.pack(">I", SIZE) + text
        path = {str(tmp_path / "text.msgpack")!r}
        with open(path, "wb") as file:
            file.write(data)
        del text

        def run():
            if {call!r} == "unpack":
                return unpack(data)
            if {call!r} == "unpack_file":
                return unpack_file(path)
            with open(path, "rb") as file:
                return list(iter_unpack(file))[0]

        def used():
            with open("/proc/self/status") as status:
                for line in status:
                    if line.startswith("VmSize:"):
                        return int(line.split()[1]) * 1024

        expected = outcome(run)
        if "raised" in expected:
            try:
                run()
            except UnicodeDecodeError as error:
                notes = error.__notes__
        else:
            value = run()

        def classify():
            try:
                got = run()
            except MemoryError:
                return b"M"
            except UnicodeDecodeError as error:
                if "raised" in expected and str(error) == expected["message"]:
                    return b"E" if error.__notes__ == notes else b"N"
                return b"W"
            except BaseException:
                return b"W"
            return b"R" if "returned" in expected and got == value else b"W"

        def main():
            counts = {{}}
            base = used()
            for step in range({margins}):
                margin = step * 4 * SIZE // {margins}
                read, write = os.pipe()
                pid = os.fork()
                if pid == 0:
                    os.close(read)
                    limit = base + margin
                    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
                    os.write(write, classify())
                    os._exit(0)
                os.close(write)
                code = os.read(read, 1).decode() or "crash"
                os.close(read)
                _, status = os.waitpid(pid, 0)
                if status != 0:
                    code = f"status {{status}}"
                counts[code] = counts.get(code, 0) + 1
            return [expected.get("raised", "returned"), counts]
        """,
        memory_limit=None,
        timeout=600,
    )
    kind, counts = result
    assert kind == ("returned" if valid else "UnicodeDecodeError")
    right = "R" if valid else "E"
    # Every margin ends well; the larger ones in the right outcome.
    assert set(counts) <= {right, "M"}, counts
    assert counts.get(right, 0) > 0, counts
