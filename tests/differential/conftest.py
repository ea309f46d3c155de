"""The tree-route reference extension, built by scripts/test.sh into build/reference."""

import sys
from pathlib import Path

REFERENCE_BUILD = Path(__file__).resolve().parents[2] / "build" / "reference"
sys.path.insert(0, str(REFERENCE_BUILD))
