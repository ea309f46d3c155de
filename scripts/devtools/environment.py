"""The virtual environments: .venv with CPython 3.12, .venv-<version> for the
others, each with the requirements and brindle built and installed."""

from __future__ import annotations

import shutil
from pathlib import Path

from devtools.common import (
    PYTHON,
    REQUIREMENTS,
    ROOT,
    VENV,
    find_python,
    install_requirements,
    is_python,
    run,
)


def venv_of(version: str) -> Path:
    return VENV if version == PYTHON else ROOT / f".venv-{version}"


def setup(version: str = PYTHON) -> Path:
    """Makes the environment of CPython `version` (.venv for 3.12) with the
    requirements and brindle built and installed; returns its interpreter."""
    venv = venv_of(version)
    python = venv / "bin" / "python"
    suffix = "" if version == PYTHON else f" ({version})"
    if not (python.exists() and is_python(python, version)):
        shutil.rmtree(venv, ignore_errors=True)
        run(f"create {venv.name}", [find_python(version), "-m", "venv", venv], venv=venv)
        run(
            f"upgrade pip{suffix}",
            [python, "-m", "pip", "install", "-q", "--upgrade", "pip"],
            venv=venv,
        )
    # The tools in requirements-dev.txt, and what the tests need: the dependency
    # group "test" of pyproject.toml (pip 25.1 or later reads it).
    install_requirements(
        python,
        REQUIREMENTS,
        ["-r", "requirements-dev.txt", "--group", "test"],
        f"requirements{suffix}",
    )
    pip = [str(python), "-m", "pip", "install", "-q"]
    # Without build isolation and with a kept build directory, a second install
    # rebuilds only what changed.
    build_dir = "build/python" if version == PYTHON else f"build/python-{version}"
    settings = [f"build-dir={build_dir}", "cmake.define.VARDEL_WARNINGS_AS_ERRORS=ON"]
    build = [
        *pip,
        "--no-build-isolation",
        "--no-deps",
        *(f"--config-settings={s}" for s in settings),
    ]
    run(f"build and install brindle{suffix}", [*build, "."], venv=venv)
    return python
