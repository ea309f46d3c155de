"""Set-up for the hardening tests: the helper module's path."""

import sys
from pathlib import Path

# Test modules load with --import-mode=importlib, so hardening_support.py beside
# them is importable only through an explicit path entry.
sys.path.insert(0, str(Path(__file__).resolve().parent))
