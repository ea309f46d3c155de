#!/usr/bin/env bash
# Set-up: .venv with CPython 3.12 and brindle installed (python3 scripts/dev.py setup).
exec python3 "$(dirname "$0")/dev.py" setup "$@"
