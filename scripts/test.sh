#!/usr/bin/env bash
# The test command: python3 scripts/dev.py test (see there, and the README).
exec python3 "$(dirname "$0")/dev.py" test "$@"
