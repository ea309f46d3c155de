"""``python -m brindle``: the brindle-msgpack command line."""

from brindle.message_pack.cli import main

if __name__ == "__main__":
    raise SystemExit(main())
