"""Fixtures of the hardening tests."""

from __future__ import annotations

from pathlib import Path

import pytest

from file_writer import build_shim


@pytest.fixture(scope="session")
def io_shim(tmp_path_factory: pytest.TempPathFactory) -> Path:
    """The LD_PRELOAD shim of tests/support/io_shim.c, built once per run."""
    return build_shim(tmp_path_factory.mktemp("io-shim"))
