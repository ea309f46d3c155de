"""Set-up for the whole suite.

- `pytest --full` (or BRINDLE_FULL=1) runs the tests marked `slow` at full
  strength; by default they run a cheaper version that still catches the fault
  they are there for (see tests/support/strength.py).
- Under AddressSanitizer (the test command's sanitized step preloads its runtime
  into the interpreter) the tests marked `memory_capped` and `heap_measured` are
  skipped, PYTHONMALLOC must be malloc, and when BRINDLE_SANITIZED_DIR is set the
  modules under test must be the sanitized builds found there.
- The header of every run names the modules under test, and says when the
  differential tests will be skipped for want of vardel_reference.
- vardel_reference is imported from the build trees of the dev preset (see
  REFERENCE_DIRS below), so that bare `pytest` finds it without any set-up.
"""

from __future__ import annotations

import ctypes
import importlib
import os
import sys
from pathlib import Path

import pytest
from hypothesis import settings

settings.register_profile("brindle", max_examples=200, deadline=None)
settings.load_profile("brindle")

SANITIZED = hasattr(ctypes.CDLL(None), "__asan_init")

# Markers of tests that cannot run in a sanitized interpreter, and why.
UNFIT_UNDER_ASAN = {
    "memory_capped": "AddressSanitizer's shadow memory rules out an address-space cap.",
    "heap_measured": "AddressSanitizer's allocator replaces the heaps this test measures.",
}

EXTENSION = "brindle.message_pack._cpp.tallow_bindings"
REFERENCE = "vardel_reference"

# Where the dev preset builds vardel_reference: build/dev/python for .venv's
# CPython 3.12, build/dev-<version>/python for the others (scripts/dev.py test
# --also-python). Each file name carries its interpreter's ABI tag, so every
# interpreter imports its own build. They go last on the path: a build on
# PYTHONPATH, such as the sanitized one, comes first.
REFERENCE_DIRS = sorted((Path(__file__).resolve().parent.parent / "build").glob("dev*/python"))
sys.path.extend(str(path) for path in REFERENCE_DIRS if str(path) not in sys.path)


def pytest_addoption(parser: pytest.Parser) -> None:
    parser.addoption(
        "--full",
        action="store_true",
        help="run the tests marked slow at full strength (same as BRINDLE_FULL=1)",
    )


def pytest_configure(config: pytest.Config) -> None:
    if config.getoption("full"):
        os.environ["BRINDLE_FULL"] = "1"  # read by the tests and their child processes


def _module_file(name: str) -> str | None:
    try:
        module = importlib.import_module(name)
    except ImportError:
        return None
    return str(module.__file__)


def pytest_report_header(config: pytest.Config) -> list[str]:
    from strength import full

    reference = _module_file(REFERENCE)
    return [
        f"brindle extension: {_module_file(EXTENSION) or 'NOT IMPORTABLE'}",
        f"vardel_reference: {reference}"
        if reference
        else "vardel_reference: not built, so tests/differential is SKIPPED "
        "(build it with: cmake --workflow --preset dev)",
        "strength: full" if full() else "strength: default (slow tests reduced; --full for full)",
        "sanitizers: AddressSanitizer + UBSan loaded; memory_capped and heap_measured tests skip"
        if SANITIZED
        else "sanitizers: none",
    ]


def pytest_sessionstart(session: pytest.Session) -> None:
    expected_dir = os.environ.get("BRINDLE_SANITIZED_DIR")
    if not SANITIZED:
        if expected_dir:
            raise pytest.UsageError(
                "BRINDLE_SANITIZED_DIR is set, but no sanitizer runtime is loaded"
            )
        return
    if os.environ.get("PYTHONMALLOC") != "malloc":
        raise pytest.UsageError("under AddressSanitizer, PYTHONMALLOC=malloc must be set")
    if not expected_dir:
        return
    for name in (EXTENSION, REFERENCE):
        path = _module_file(name)
        if path is None and name == REFERENCE:
            continue
        if path is None or not Path(path).resolve().is_relative_to(Path(expected_dir).resolve()):
            raise pytest.UsageError(f"{name} is {path}, not the sanitized build in {expected_dir}")


def pytest_collection_modifyitems(config: pytest.Config, items: list[pytest.Item]) -> None:
    if not SANITIZED:
        return
    for item in items:
        for marker, reason in UNFIT_UNDER_ASAN.items():
            if item.get_closest_marker(marker):
                item.add_marker(pytest.mark.skip(reason=f"Marked {marker}: {reason}"))
                break
