#!/usr/bin/env bash
# The main job, from a fresh clone on a fresh machine: sets up .venv with the
# brindle package (scripts/setup.sh), then runs the JSON <-> MessagePack command
# line on examples/sample.json: encodes it, shows the size and the first bytes,
# decodes it back and checks the round trip. Exits non-zero when anything fails.
set -euo pipefail
cd "$(dirname "$0")/.."

# Building the module needs a C++20 compiler (g++ on this kind of machine).
bash scripts/setup.sh

py=.venv/bin/python
sample=examples/sample.json
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
packed=$work/sample.msgpack
decoded=$work/sample.decoded.json

cli() { "$py" -m brindle.message_pack "$@"; }

echo "==> encode $sample"
cli encode "$sample" -o "$packed"
"$py" - "$sample" "$packed" <<'PY'
import sys
from pathlib import Path

sample, packed = (Path(arg) for arg in sys.argv[1:])
data = packed.read_bytes()
print(f"{len(data)} bytes of MessagePack (the JSON file has {sample.stat().st_size})")
print("first 64 bytes:")
for offset in range(0, min(len(data), 64), 16):
    chunk = data[offset : offset + 16]
    text = "".join(chr(b) if 0x20 <= b < 0x7F else "." for b in chunk)
    print(f"  {offset:08x}  {chunk.hex(' '):<47}  |{text}|")
PY

echo "==> decode"
cli decode "$packed" -o "$decoded" --indent 2
cat "$decoded"

echo "==> check"
cli encode "$decoded" -o "$work/again.msgpack"
"$py" - "$sample" "$decoded" "$packed" "$work/again.msgpack" <<'PY'
import json
import sys
from pathlib import Path

sample, decoded, packed, again = (Path(arg) for arg in sys.argv[1:])
original = json.loads(sample.read_text("utf-8"))
round_tripped = json.loads(decoded.read_text("utf-8"))
# Dumping both tells 1 from 1.0 and keeps key order, which == on values would not.
if json.dumps(original) != json.dumps(round_tripped):
    sys.exit("round trip FAILED: the decoded JSON differs from the sample")
if packed.read_bytes() != again.read_bytes():
    sys.exit("round trip FAILED: encoding the decoded JSON gives different bytes")
print("round trip OK")
PY
