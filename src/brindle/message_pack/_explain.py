"""What is wrong with the data, in the terms of someone converting files.

The module's own messages name the read or the C++ cast that failed; these texts
name the place in the input and the rule it breaks. The command line shows both.
"""

from __future__ import annotations

import json

MAX_DEPTH = 1024
INT_MIN = -(2**63)
INT_MAX = 2**64 - 1

# The parts of a value that a decode can stop inside, by the scan's failure name.
_READS = {
    "short-uint16": "a 2-byte number or length",
    "short-uint32": "a 4-byte number or length",
    "short-uint64": "an 8-byte number",
    "short-string": "the content of a string",
    "short-bytes": "the content of binary data",
}


def decode_failure(data: bytes, start: int, offset: int, failure: str) -> str:
    """Why the value that starts at ``start`` fails to decode at ``offset``.

    ``failure`` is the name the scan gives the cause; offsets count from 0.
    """
    if failure == "short-byte":
        if len(data) == 0:
            return "the input is empty"
        return f"the input ends at byte {len(data)}, before the value at byte {start} is complete"
    if failure in _READS:
        return f"the input ends at byte {len(data)}, inside {_READS[failure]} at byte {offset}"
    if failure == "unknown-tag":
        return (
            f"unknown type byte 0x{data[offset]:02X} at byte {offset} "
            "(float 32, the ext types and 0xC1 are not accepted)"
        )
    if failure == "key-not-text":
        return f"the map key at byte {offset} is not a string"
    if failure == "too-deep":
        return f"the array or map at byte {offset} nests deeper than {MAX_DEPTH} levels"
    return f"the value at byte {start} cannot be decoded"


def trailing_bytes(data: bytes, end: int) -> str:
    """Why input with bytes after its first value is refused."""
    rest = len(data) - end
    follow = "1 more byte follows" if rest == 1 else f"{rest} more bytes follow"
    return (
        f"not one MessagePack value: {follow} the value that ends at byte {end} "
        "(--stream decodes a sequence of values)"
    )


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
            if depth == MAX_DEPTH:
                return f"arrays and objects nest deeper than {MAX_DEPTH} levels"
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
