"""The private _scan module: where a value ends, and where and why a decode fails."""

from typing import Any

import pytest
from hypothesis import given
from hypothesis import strategies as st

from brindle.message_pack import pack, unpack
from brindle.message_pack._cpp._scan import find_invalid_text, scan
from objects import packable

SHORT_READS = {
    "short-byte",
    "short-uint16",
    "short-uint32",
    "short-uint64",
    "short-string",
    "short-bytes",
}


@given(st.lists(packable, max_size=5))
def test_scan_finds_every_boundary_of_a_concatenation(values: list[Any]) -> None:
    encodings = [pack(value) for value in values]
    data = b"".join(encodings)
    start = 0
    for encoding in encodings:
        assert scan(data, start) == (start + len(encoding), "", "")
        start += len(encoding)
    assert scan(data, start) == (len(data), "short-byte", "Buffer overflow reading byte")


@given(packable, st.data())
def test_every_cut_short_encoding_fails_on_a_read_past_the_cut(
    value: Any, data: st.DataObject
) -> None:
    encoding = pack(value)
    cut = data.draw(st.integers(min_value=0, max_value=len(encoding) - 1))
    offset, failure, message = scan(encoding[:cut], 0)
    assert failure in SHORT_READS
    assert offset <= cut
    with pytest.raises(RuntimeError) as raised:
        unpack(encoding[:cut])
    assert str(raised.value) == message


@given(st.binary(max_size=40), st.integers(min_value=0, max_value=4))
def test_scan_agrees_with_unpack(data: bytes, start: int) -> None:
    start = min(start, len(data))
    offset, failure, message = scan(data, start)
    try:
        unpack(data[start:])
    except RuntimeError as error:
        assert failure and str(error) == message
        return
    except UnicodeDecodeError:
        pass  # text is not checked by scan
    assert failure == "" and start < offset <= len(data)
    # The value ends where scan says: nothing after it is needed.
    try:
        assert unpack(data[start:offset]) == unpack(data[start:])
    except UnicodeDecodeError:
        pass


@pytest.mark.parametrize(
    ("hex_input", "offset", "failure"),
    [
        ("", 0, "short-byte"),
        ("92 01", 2, "short-byte"),
        ("92 cd 01", 2, "short-uint16"),
        ("db 00 00 00", 1, "short-uint32"),
        ("91 cb 00", 2, "short-uint64"),
        ("a5 61 62", 1, "short-string"),
        ("92 c0 c5 00 03 01", 5, "short-bytes"),
        ("93 c0 c0 ca 00 00 00 00", 3, "unknown-tag"),
        ("82 a1 61 01 c0 01", 4, "key-not-text"),
        ("81 91 c1", 2, "unknown-tag"),
        ("91" * 1024 + "dc 00 01 c0", 1024, "too-deep"),
    ],
)
def test_failures_are_placed_and_named(hex_input: str, offset: int, failure: str) -> None:
    data = bytes.fromhex(hex_input)
    assert scan(data, 0)[:2] == (offset, failure)
    assert scan(b"\xc0" + data, 1)[:2] == (offset + 1, failure)


@pytest.mark.parametrize(
    ("hex_input", "found"),
    [
        ("92 a1 61 81 a1 62 c0", None),
        ("92 a1 ff 81 a2 61 fe 01", (2, "invalid start byte")),
        ("81 a1 6b a3 61 62 e9", (6, "unexpected end of data")),
        ("81 a1 6b a3 e2 82 ac", None),  # "k": "€"
        ("81 a3 ed a0 80 01", (2, "invalid continuation byte")),  # a surrogate in a key
    ],
)
def test_find_invalid_text(hex_input: str, found: tuple[int, str] | None) -> None:
    result = find_invalid_text(bytes.fromhex(hex_input), 0)
    if found is None:
        assert result is None
    else:
        assert result is not None
        assert result[0] == found[0] and found[1] in result[1]


def test_start_past_the_end_is_refused() -> None:
    with pytest.raises(ValueError, match="start is past the end"):
        scan(b"\xc0", 2)
    with pytest.raises(ValueError, match="start is past the end"):
        find_invalid_text(b"", 1)
