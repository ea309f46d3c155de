"""``python -m brindle.message_pack``: the JSON <-> MessagePack command line."""

from brindle.message_pack.cli import main

if __name__ == "__main__":
    raise SystemExit(main())
