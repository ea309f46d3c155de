"""What is wrong with the data, in the terms of someone converting files.

The module's errors say where they happened in their notes; the command line
shows those. What is left here is what only the command line knows about: bytes
after the one value it reads, and input that is not MessagePack at all.
"""

from __future__ import annotations

import codecs
import json

# Whitespace that text has besides printable characters.
_LAYOUT = str.maketrans("", "", "\t\n\r")


def trailing_bytes(data: bytes, end: int) -> str:
    """Why input with bytes after its first value is refused."""
    rest = len(data) - end
    follow = "1 more byte follows" if rest == 1 else f"{rest} more bytes follow"
    return (
        f"not one MessagePack value: {follow} the value that ends at offset {end} "
        "(--stream decodes a sequence of values)"
    )


def looks_like_text(head: bytes, complete: bool) -> bool:
    """Whether the first bytes of an input, or all of it when ``complete``, read as
    text: at least two bytes, the first of them ASCII, all of them UTF-8 that holds
    only printable characters, tabs and line breaks. (A MessagePack value rarely
    does: most values start with a byte of 0x80 or more, and those that do not
    are single-byte integers.)"""
    if len(head) < 2 or not (head[0] in b"\t\n\r" or 0x20 <= head[0] < 0x7F):
        return False
    try:
        text = codecs.getincrementaldecoder("utf-8")().decode(head, final=complete)
    except UnicodeDecodeError:
        return False
    return text.translate(_LAYOUT).isprintable()


def _is_json(text: bytes) -> bool:
    try:
        json.loads(text)
    except (ValueError, RecursionError):
        return False
    return True


def text_hint(head: bytes, complete: bool) -> str | None:
    """What the input seems to be instead of MessagePack, when its first bytes
    (all of it when ``complete``) read as text; None otherwise."""
    if not looks_like_text(head, complete):
        return None
    if complete and _is_json(head):
        return "this looks like JSON; did you mean `encode`?"
    lines = [line for line in head.splitlines() if line.strip()]
    if len(lines) > 1 and _is_json(lines[0]):
        return "this looks like JSON Lines; did you mean `encode --lines`?"
    if not complete and head.lstrip()[:1] in (b"{", b"["):
        return "this looks like JSON; did you mean `encode`?"
    return "this looks like text, not MessagePack"
