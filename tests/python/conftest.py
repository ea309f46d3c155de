"""Shared test set-up: a bounded Hypothesis profile and the helper modules' path."""

import sys
from pathlib import Path

from hypothesis import settings

# Test modules load with --import-mode=importlib, so the helper module beside them
# (values.py) is importable only through an explicit path entry.
sys.path.insert(0, str(Path(__file__).resolve().parent))

settings.register_profile("brindle", max_examples=200, deadline=None)
settings.load_profile("brindle")
