"""Peak memory of one pack or unpack call, measured in a fresh process.

Run as ``python bench/memory.py LIBRARY pack PAYLOAD`` or ``python
bench/memory.py LIBRARY unpack FILE`` this file is the probe. It builds the
payload (for pack) or reads the packed bytes from FILE (for unpack, so that no
freed memory of a built payload is lying around for the call to reuse unseen),
warms the library up on a tiny object, returns freed heap memory to the system,
resets the kernel's peak-RSS mark (writing 5 to /proc/self/clear_refs), notes
VmRSS, makes the one call, and prints as JSON how far VmHWM (the peak RSS) rose
above that. The result object is still alive at that point, so the figure
includes it. Linux only.
"""

from __future__ import annotations

import ctypes
import ctypes.util
import gc
import json
import subprocess
import sys
from dataclasses import dataclass
from pathlib import Path
from typing import Any

DIRECTIONS = ("pack", "unpack")
WARM_UP_OBJECT: Any = {"k": [1, -2, 3.5, None, True, "é", b"\x00"], "m": {"n": "text" * 10}}


@dataclass(frozen=True)
class MemoryResult:
    library: str
    direction: str
    payload: str
    peak_mib: float | None
    error: str | None = None


def read_status_kib(field: str) -> int:
    with open("/proc/self/status", encoding="ascii") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(f"{field} not in /proc/self/status")


def reset_peak_rss() -> None:
    with open("/proc/self/clear_refs", "w", encoding="ascii") as f:
        f.write("5")


def trim_heap() -> None:
    """Gives freed malloc memory back to the system, so the call cannot reuse it unseen."""
    name = ctypes.util.find_library("c")
    if name is not None:
        ctypes.CDLL(name).malloc_trim(0)


def call_argument(direction: str, source: str) -> Any:
    """The payload object to pack, or the packed bytes (read from a file) to unpack."""
    if direction == "pack":
        from payloads import payload_by_name

        return payload_by_name(source).build()
    return Path(source).read_bytes()


def measure_call(library_name: str, direction: str, source: str) -> float:
    from libs import library_by_name

    library = library_by_name(library_name)
    arg = call_argument(direction, source)
    call = library.pack if direction == "pack" else library.unpack
    library.unpack(library.pack(WARM_UP_OBJECT))
    gc.collect()
    gc.disable()
    trim_heap()
    reset_peak_rss()
    before = read_status_kib("VmRSS")
    result = call(arg)
    peak = read_status_kib("VmHWM")
    del result
    return (peak - before) / 1024


def probe_main(argv: list[str]) -> int:
    library_name, direction, source = argv
    print(json.dumps({"peak_mib": measure_call(library_name, direction, source)}))
    return 0


def run_probe(library: str, direction: str, payload: str, packed_file: Path) -> MemoryResult:
    """Runs the probe in a fresh interpreter; an error there becomes ``error``."""
    source = payload if direction == "pack" else str(packed_file)
    proc = subprocess.run(
        [sys.executable, str(Path(__file__).resolve()), library, direction, source],
        capture_output=True,
        text=True,
        check=False,
    )
    if proc.returncode != 0:
        last_line = (proc.stderr.strip().splitlines() or [f"exit status {proc.returncode}"])[-1]
        return MemoryResult(library, direction, payload, None, last_line)
    peak = float(json.loads(proc.stdout)["peak_mib"])
    return MemoryResult(library, direction, payload, peak)


if __name__ == "__main__":
    raise SystemExit(probe_main(sys.argv[1:]))
