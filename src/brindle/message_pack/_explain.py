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


# The first bytes of common files that are not MessagePack, and what they are.
# Each also starts a MessagePack value (a small int, mostly), so without this a
# file of one of these kinds reads as a value followed by junk.
_SIGNATURES = (
    (b"\x7fELF", "an ELF executable or library"),
    (b"\x1f\x8b", "gzip-compressed data"),
    (b"PK\x03\x04", "a zip archive"),
    (b"\x89PNG\r\n\x1a\n", "a PNG image"),
    (b"\xff\xd8\xff", "a JPEG image"),
    (b"BZh", "bzip2-compressed data"),
    (b"\xfd7zXZ\x00", "xz-compressed data"),
    (b"\x28\xb5\x2f\xfd", "zstd-compressed data"),
    (b"%PDF-", "a PDF document"),
    (b"SQLite format 3\x00", "an SQLite database"),
)


def signature_hint(head: bytes) -> str | None:
    """What the input is instead of MessagePack, when its first bytes are the
    signature of a common kind of file; None otherwise."""
    for signature, kind in _SIGNATURES:
        if head.startswith(signature):
            return f"this looks like {kind}, not MessagePack"
    return None


def trailing_bytes(data: bytes, end: int, more_values: bool) -> str:
    """Why input with bytes after its first value is refused; ``more_values``
    says whether those bytes decode as MessagePack values in turn."""
    rest = len(data) - end
    follow = "1 more byte follows" if rest == 1 else f"{rest} more bytes follow"
    if more_values:
        return (
            f"not one MessagePack value: {follow} the value that ends at offset {end} "
            "(--stream decodes a sequence of values)"
        )
    return (
        f"this does not look like MessagePack: {follow} the value that ends at "
        f"offset {end}, and they do not decode as MessagePack values either"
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
