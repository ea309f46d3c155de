"""MessagePack values decoded one after another, and their JSON text."""

from collections.abc import Buffer, Callable
from typing import Any

MAX_NESTING_DEPTH: int

def unpack_values(
    data: Buffer, start: int, stop: int, last: bool, base: int
) -> tuple[list[Any], int, int, bool, BaseException | None]:
    """Decodes the values that start from start to before stop, a few hundred containers'
    worth: (values, count, end, cut, error)."""

def json_lines(
    data: Buffer,
    start: int,
    stop: int,
    last: bool,
    base: int,
    indent: int,
    reads_as_bytes: Callable[[dict[str, Any]], bool],
) -> tuple[bytes, int, int, bool, BaseException | None]:
    """unpack_values, with each value's JSON text and a newline in place of the values."""

class ValueScan:
    """Follows one value as its input arrives in pieces."""

    def __init__(self) -> None: ...
    def ready(self, data: Buffer, start: int) -> bool:
        """Whether the value at start is complete, or bound to fail whatever follows."""

class NoJsonForm(ValueError):
    """A decoded value that has no JSON form here."""
