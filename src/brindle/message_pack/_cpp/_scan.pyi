"""Where a MessagePack value ends, or where and why it fails to decode."""

def scan(data: bytes, start: int, /) -> tuple[int, str, str]:
    """Where the value at start ends, or where and why its decode fails."""

def find_invalid_text(data: bytes, start: int, /) -> tuple[int, str] | None:
    """The first text in the value at start that is not valid UTF-8, or None."""
