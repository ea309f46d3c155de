"""What is wrong with the data, in the terms of someone converting files.

The module's errors say where they happened in their notes; the command line
shows those. What is left here is what only the command line knows about: bytes
after the one value it reads, input that is not MessagePack at all, and for now
the place in a JSON value that cannot be encoded.
"""

from __future__ import annotations

import codecs
import json

from brindle.message_pack._cpp._scan import MAX_NESTING_DEPTH

INT_MIN = -(2**63)
INT_MAX = 2**64 - 1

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


# A path from the root of a JSON value: None for the root, else (parent, step).
_Path = tuple["_Path", "int | str"] | None


def _render(path: _Path) -> str:
    steps: list[int | str] = []
    while path is not None:
        path, step = path
        steps.append(step)
    text = "$"
    for step in reversed(steps):
        if isinstance(step, int):
            text += f"[{step}]"
        elif step.isidentifier() and step.isascii():
            text += f".{step}"
        else:
            text += f"[{json.dumps(step)}]"
    return text


def _has_utf8(text: str) -> bool:
    try:
        text.encode("utf-8")
    except UnicodeEncodeError:
        return False
    return True


def _number(value: int) -> str:
    digits = str(value)
    return digits if len(digits) <= 40 else f"of {len(digits.lstrip('-'))} digits"


def encode_failure(obj: object) -> str | None:
    """The first part of a JSON value, in the order pack converts it, that has no
    MessagePack form here, described with its JSON path; None if none is found."""
    # (item, its path, its depth, whether it is a key of the object at the path)
    pending: list[tuple[object, _Path, int, bool]] = [(obj, None, 0, False)]
    while pending:
        item, path, depth, is_key = pending.pop()
        if isinstance(item, bool):
            continue
        if isinstance(item, int):
            if not INT_MIN <= item <= INT_MAX:
                return (
                    f"the integer {_number(item)} at {_render(path)} is outside -2**63 to 2**64-1"
                )
        elif isinstance(item, str):
            if not _has_utf8(item):
                where = (
                    f"a key of the object at {_render(path)}"
                    if is_key
                    else (f"the string at {_render(path)}")
                )
                return f"{where} holds a lone surrogate, which has no UTF-8 form"
        elif isinstance(item, (list, dict)):
            if depth == MAX_NESTING_DEPTH:
                return f"arrays and objects nest deeper than {MAX_NESTING_DEPTH} levels"
            children: list[tuple[object, _Path, int, bool]] = []
            if isinstance(item, list):
                for index, value in enumerate(item):
                    children.append((value, (path, index), depth + 1, False))
            else:
                for key, value in item.items():
                    children.append((key, path, depth, True))
                    children.append((value, (path, key), depth + 1, False))
            pending.extend(reversed(children))
    return None
