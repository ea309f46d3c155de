"""The private _scan module: values decoded one after another, values that arrive
in pieces, and the JSON text of decoded values."""

from __future__ import annotations

import base64
import json
from itertools import accumulate
from typing import Any

import pytest
from hypothesis import given
from hypothesis import strategies as st

from brindle.message_pack import pack, unpack
from brindle.message_pack._convert import reads_as_bytes
from brindle.message_pack._cpp._scan import NoJsonForm, ValueScan, json_lines, unpack_values
from objects import normalise, packable
from wire import h, unpack_inputs


def outcome(call: Any) -> tuple[Any, ...]:
    """What a call returns, or the type, message and notes of what it raises."""
    try:
        return ("returned", call())
    except Exception as error:
        return (type(error), str(error), getattr(error, "__notes__", None))


def first_value(
    data: bytes, start: int = 0, *, last: bool = True, base: int = 0
) -> tuple[Any, ...]:
    """unpack_values for the one value at `start`, its error raised."""
    values, count, end, cut, error = unpack_values(data, start, start + 1, last, base)
    if error is not None:
        raise error
    return values, count, end, cut


@given(st.lists(packable, max_size=6), st.integers(min_value=1, max_value=40))
def test_values_come_back_with_where_the_last_ends(values: list[Any], stop: int) -> None:
    encodings = [pack(value) for value in values]
    data = b"".join(encodings)
    assert unpack_values(data, 0, len(data), True, 0) == (
        [normalise(v) for v in values],
        len(values),
        len(data),
        False,
        None,
    )
    # The values that start before `stop`, each read to its end.
    ends = [sum(map(len, encodings[: i + 1])) for i in range(len(encodings))]
    starting = [i for i, end in enumerate(ends) if end - len(encodings[i]) < stop]
    got, count, end, cut, error = unpack_values(data, 0, min(stop, len(data)), True, 0)
    assert (count, cut, error) == (len(starting), False, None)
    assert got == [normalise(values[i]) for i in starting]
    assert end == (ends[starting[-1]] if starting else 0)


@given(packable, st.data())
def test_a_value_cut_short_waits_unless_it_is_the_last(value: Any, data: st.DataObject) -> None:
    encoding = b"\xc0" + pack(value)
    cut = data.draw(st.integers(min_value=1, max_value=len(encoding) - 1))
    piece = encoding[:cut]
    # A stop past the end asks for the value that starts there.
    assert unpack_values(piece, 0, cut + 1, False, 0) == ([None], 1, 1, True, None)
    # As the last piece, it fails as unpack fails, the offsets counted from the start.
    assert outcome(lambda: first_value(piece, 1)) == outcome(lambda: first_value(piece[1:], base=1))
    assert outcome(lambda: first_value(piece[1:])) == outcome(lambda: unpack(piece[1:]))


@given(unpack_inputs(), st.integers(min_value=0, max_value=4))
def test_errors_and_their_notes_are_those_of_unpack(data: bytes, start: int) -> None:
    start = min(start, len(data))
    # A value at an offset says what unpack says of it, offsets counted from the
    # start of data, whether data starts there or `base` says where it did.
    here = outcome(lambda: first_value(data, start))
    alone = outcome(lambda: first_value(data[start:]))
    if here[0] == "returned":
        values, count, end, cut = here[1]
        assert repr(alone) == repr(("returned", (values, count, end - start, cut)))
    else:
        assert here == outcome(lambda: first_value(data[start:], base=start))
    unpacked = outcome(lambda: unpack(data[start:]))
    if alone[0] == "returned":
        values, count, end, cut = alone[1]
        assert repr(unpacked) == repr(("returned", values[0])) and (count, cut) == (1, False)
        # The value ends where it says: nothing after it is needed.
        assert repr(outcome(lambda: unpack(data[start : start + end]))) == repr(unpacked)
    else:
        assert alone == unpacked


@pytest.mark.parametrize(
    ("data", "note"),
    [
        ("c0 92 01", "the input ends at offset 3, where one more byte was due"),
        ("c0 cd 01", "the input ends at offset 3, inside the 2-byte field that starts at offset 2"),
        (
            "c0 a5 6162",
            "the input ends at offset 4, after 2 of the 5 bytes of text that start at offset 2",
        ),
        (
            "c0 91 d6 01 00",
            "byte 0xd6 at offset 2 starts an ext value, which this format does not use",
        ),
        ("c0 81 c0 01", "the map key at offset 2 is nil, not a str"),
        ("c0" + "91" * 1024 + "90", "the array at offset 1025 nests deeper than 1024 containers"),
        (
            "c0 81 a161 a1ff",
            "byte 0xff at offset 5, in the str whose text starts at offset 5, is not valid UTF-8",
        ),
    ],
)
def test_notes_count_offsets_from_base(data: str, note: str) -> None:
    *_, error = unpack_values(h(data), 1, 2, True, 0)
    assert error is not None and error.__notes__ == [note]
    *_, error = unpack_values(h(data)[1:], 0, 1, True, 1)
    assert error is not None and error.__notes__ == [note]


@pytest.mark.parametrize(
    ("value", "count"), [({"a": [1]}, 200), (1, 600), ([[0]] * 200, 2), ([[0]] * 600, 1)]
)
def test_a_batch_holds_a_few_hundred_containers(value: Any, count: int) -> None:
    # So that a batch of values handed on and dropped one by one never sets off
    # a garbage collection (each value counts as one more).
    data = pack(value) * 1000
    values, got, end, cut, error = unpack_values(data, 0, len(data), True, 0)
    assert (got, end, cut, error) == (count, count * len(pack(value)), False, None)
    # JSON text keeps no object: a batch of it is only bounded in size.
    ones = pack(1) * 1000
    assert json_lines(ones, 0, len(ones), True, 0, 0, bool)[1] == 1000


def test_a_failure_comes_with_the_values_before_it() -> None:
    values, count, end, cut, error = unpack_values(h("01 02 c1 03"), 0, 4, True, 0)
    assert (values, count, end, cut) == ([1, 2], 2, 2, False)
    assert isinstance(error, RuntimeError) and str(error) == "Unknown tag: 0xC1"


@pytest.mark.parametrize("function", ["unpack_values", "json_lines"])
def test_start_must_lie_within_data(function: str) -> None:
    call = {
        "unpack_values": lambda start, stop: unpack_values(b"\xc0", start, stop, True, 0),
        "json_lines": lambda start, stop: json_lines(b"\xc0", start, stop, True, 0, 0, bool),
    }[function]
    for start, stop in [(2, 3), (1, 0)]:
        with pytest.raises(ValueError, match="start must lie within data"):
            call(start, stop)
    # A stop past the end asks for a value there, which the end cuts short.
    assert call(1, 2)[4].__notes__ == ["the input ends at offset 1, where one more byte was due"]


# --- values in pieces ------------------------------------------------------------------


def pieces(data: bytes, cuts: list[int]) -> list[int]:
    return sorted({min(cut, len(data)) for cut in cuts} | {len(data)})


@given(unpack_inputs(), st.lists(st.integers(min_value=0, max_value=4000), max_size=8))
def test_value_scan_is_ready_when_a_decode_would_not_be_cut_short(
    data: bytes, cuts: list[int]
) -> None:
    # Fed ever longer prefixes, each in a new object (so at a new address) and
    # with a byte dropped in front, ValueScan is ready exactly when a decode of
    # the prefix is no longer cut short: the value is complete, or fails anyway.
    scan = ValueScan()
    for cut in pieces(data, cuts):
        ready = scan.ready(bytes([cut % 256]) + data[:cut], 1)
        assert ready == (not unpack_values(data[:cut], 0, 1, False, 0)[3]), cut
        if ready:
            break


@pytest.mark.parametrize("cut", [1, 4, 5, 100, 1234, 2999])
@pytest.mark.parametrize("shape", ["array", "array-in-a-map"])
def test_value_scan_reads_what_it_has_passed_once(shape: str, cut: int) -> None:
    # Once ValueScan has passed an element, it never reads it again: a later call
    # in which those bytes start a string of 4 GiB (cut short if read) still
    # finds the value complete.
    items = [i * 997 for i in range(1000)]  # ints of 1 to 5 bytes
    data = pack(items if shape == "array" else {"key": items})
    ends = list(accumulate(len(pack(item)) for item in items))
    header = len(data) - ends[-1]
    passed = header + max((end for end in ends if header + end <= cut), default=0)
    scan = ValueScan()
    assert not scan.ready(data[:cut], 0)
    if passed >= 5:
        clobbered = b"\xdb\xff\xff\xff\xff" + bytes(passed - 5) + data[passed:]
        assert not ValueScan().ready(clobbered, 0)
        assert scan.ready(clobbered, 0)
    assert scan.ready(data, 0)


# --- JSON text -------------------------------------------------------------------------


def marked(value: Any) -> Any:
    """The value with bytes as the command line writes them in JSON."""
    if isinstance(value, bytes):
        return {"$bytes": base64.b64encode(value).decode()}
    if isinstance(value, list):
        return [marked(item) for item in value]
    if isinstance(value, dict):
        return {key: marked(item) for key, item in value.items()}
    return value


def has_no_json_form(value: Any) -> bool:
    if isinstance(value, float):
        return value != value or value in (float("inf"), float("-inf"))
    if isinstance(value, list):
        return any(map(has_no_json_form, value))
    if isinstance(value, dict):
        return reads_as_bytes(value) or any(map(has_no_json_form, value.values()))
    return False


@given(packable, st.sampled_from([0, 1, 2, 4]))
def test_json_text_is_that_of_json_dumps(value: Any, indent: int) -> None:
    decoded = unpack(pack(value))
    text, count, end, cut, error = json_lines(pack(value), 0, 1, True, 0, indent, reads_as_bytes)
    if has_no_json_form(decoded):
        assert isinstance(error, NoJsonForm) and text == b""
        return
    assert (count, end, cut, error) == (1, len(pack(value)), False, None)
    layout: dict[str, Any] = {"indent": indent} if indent else {"separators": (",", ":")}
    expected = json.dumps(marked(decoded), ensure_ascii=False, allow_nan=False, **layout)
    assert text == (expected + "\n").encode("utf-8")


@pytest.mark.parametrize(
    ("value", "message"),
    [
        (float("nan"), "the float nan at $ has no JSON form"),
        ([1, {"a b": [0.5, float("-inf")]}], 'the float -inf at $[1]["a b"][1] has no JSON form'),
        (
            {"é\n": {"$bytes": "QQ=="}},
            'the map {"$bytes": ...} at $["é\\n"] holds valid base64 text',
        ),
    ],
)
def test_values_without_a_json_form_are_placed_by_their_path(value: Any, message: str) -> None:
    data = pack(None) + pack(value) + pack(None)
    text, count, end, cut, error = json_lines(data, 0, len(data), True, 0, 2, reads_as_bytes)
    assert (text, count, end, cut) == (b"null\n", 1, 1, False)
    assert isinstance(error, NoJsonForm) and str(error).startswith(message)


def test_json_lines_refuse_text_that_is_not_utf8_even_when_replaced() -> None:
    data = h("82 a161 a1ff a161 01")
    assert unpack(data) == {"a": 1}
    *_, error = json_lines(data, 0, 1, True, 0, 0, reads_as_bytes)
    assert isinstance(error, UnicodeDecodeError)
    assert error.__notes__ == [
        "byte 0xff at offset 4, in the str whose text starts at offset 4, is not valid UTF-8"
    ]
