#!/usr/bin/env bash
# The main job (python3 scripts/dev.py demo): sets up .venv, then a round trip of
# examples/sample.json through the command line. Exits non-zero when it fails.
exec python3 "$(dirname "$0")/dev.py" demo "$@"
