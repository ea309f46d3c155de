"""Decoding MessagePack bytes: every accepted form, refused tags and truncated input."""

import gc
from collections.abc import Iterator
from typing import Any

import msgpack  # type: ignore[import-untyped]
import pytest

from brindle.message_pack import pack, unpack
from wire import h


@pytest.mark.parametrize(
    ("data", "expected"),
    [
        ("c0", None),
        ("c0c3", None),  # bytes after the first value are ignored
        ("0101", 1),
        ("c2", False),
        ("c3", True),
        ("00", 0),
        ("7f", 127),
        ("ff", -1),
        ("e0", -32),
        ("cc00", 0),
        ("ccff", 255),
        ("cdffff", 65535),
        ("ceffffffff", 2**32 - 1),
        ("cfffffffffffffffff", 2**64 - 1),
        ("cf0000000000000001", 1),
        ("d080", -128),
        ("d07f", 127),
        ("d18000", -32768),
        ("d280000000", -(2**31)),
        ("d38000000000000000", -(2**63)),
        ("d3ffffffffffffffff", -1),
        ("d37fffffffffffffff", 2**63 - 1),
        ("cbbff8000000000000", -1.5),
        ("a0", ""),
        ("a3616263", "abc"),
        ("d903616263", "abc"),
        ("da0003616263", "abc"),
        ("db00000003616263", "abc"),
        ("a2c3a9", "é"),
        ("c400", b""),
        ("c40200ff", b"\x00\xff"),
        ("c5000161", b"a"),
        ("c60000000161", b"a"),
        ("90", []),
        ("dc0000", []),
        ("dd00000002c0c3", [None, True]),
        ("80", {}),
        ("de0001a16101", {"a": 1}),
        ("df00000001a16101", {"a": 1}),
        ("92 91c0 81a16b90", [[None], {"k": []}]),
        ("81 a0 c0", {"": None}),
    ],
)
def test_decodes(data: str, expected: Any) -> None:
    result = unpack(h(data))
    assert result == expected
    assert type(result) is type(expected)


@pytest.mark.parametrize(
    "data", ["cc05", "cd0005", "ce00000005", "cf0000000000000005", "d005", "05"]
)
def test_integer_forms_decode_to_plain_int(data: str) -> None:
    result = unpack(h(data))
    assert type(result) is int and result == 5


def test_map_keys_keep_wire_order() -> None:
    result = unpack(h("83a16201a16102a16303"))
    assert list(result.items()) == [("b", 1), ("a", 2), ("c", 3)]


# Dicts of more than 5 entries are made with room for them: sizes either side
# of that, and of the interpreter's own table sizes.
@pytest.mark.parametrize("size", [5, 6, 7, 10, 11, 21, 22, 43, 44, 1000, 70_000])
def test_maps_of_every_size_keep_wire_order(size: int) -> None:
    items = [(f"k{(i * 7919) % size}", i) for i in range(size)]
    result = unpack(msgpack.packb(dict(items)))
    assert list(result.items()) == items


def test_repeated_wire_keys_keep_first_position_and_last_value() -> None:
    result = unpack(h("84a16101a16202a16103a16304"))
    assert list(result.items()) == [("a", 3), ("b", 2), ("c", 4)]


# The text's end is where its header says: a sequence cut short there is
# invalid whatever bytes follow it in the input (here a container's header, or a
# short str's, which look like continuation bytes).
@pytest.mark.parametrize(
    "data", ["a1ff", "a2c328", "81a1ff01", "91a1ff", "92a3f09f9890", "92a3f09f98a0", "92a2e282a0"]
)
def test_invalid_utf8_text(data: str) -> None:
    with pytest.raises(UnicodeDecodeError):
        unpack(h(data))


def test_invalid_text_replaced_by_a_repeated_key_is_never_decoded() -> None:
    # The map keeps only the last value of a repeated key, and text is decoded
    # after the whole map is read; the replaced value's bytes are not looked at.
    assert unpack(h("82 a161 a1ff a161 01")) == {"a": 1}
    with pytest.raises(UnicodeDecodeError):
        unpack(h("82 a161 01 a161 a1ff"))


# Short ASCII text is tested a word at a time, from two words that overlap; a
# byte of 0x80 or more must be seen wherever it stands, in a value or a key.
def test_short_text_with_a_non_ascii_byte_anywhere() -> None:
    def outcome(data: bytes) -> tuple[Any, ...]:
        try:
            return ("str", data.decode())
        except UnicodeDecodeError as error:
            return ("raised", error.args)

    def unpacked(encoded: bytes, wrap: bytes, end: bytes) -> tuple[Any, ...]:
        try:
            result = unpack(wrap + encoded + end)
        except UnicodeDecodeError as error:
            return ("raised", error.args)
        value = next(iter(result))
        assert type(value) is str
        return ("str", value)

    for length in range(1, 21):
        for at in range(length):
            for odd in (b"\xff", b"\x80", b"\xc3\xa9"):
                text = (b"a" * at + odd + b"b" * length)[:length]
                encoded = bytes([0xA0 | len(text)]) + text
                expected = outcome(text)
                assert unpacked(encoded, b"\x91", b"") == expected, text
                assert unpacked(encoded, b"\x81", b"\xc0") == expected, text


# One-character strs up to U+00FF and the empty str are the interpreter's own
# shared objects, as its decoder gives them; so are keys, before and after the
# decoder starts caching them.
@pytest.mark.parametrize("char", ["", "a", "\x7f", "\x80", "é", "\xff"])
def test_one_character_strs_are_the_interpreters_own(char: str) -> None:
    shared = char.encode().decode()
    encoded = pack(char)
    assert unpack(encoded) is shared
    assert unpack(b"\x93" + encoded * 3)[2] is shared
    for keys in (1, 100):
        others = b"".join(pack(f"k{i}") + b"\xc0" for i in range(keys - 1))
        (key,) = [
            k
            for k in unpack(b"\xde" + keys.to_bytes(2, "big") + others + encoded + b"\xc0")
            if k == char
        ]
        assert key is shared


def utf8_error(byte: int) -> tuple[type[Exception], str]:
    return (
        UnicodeDecodeError,
        f"'utf-8' codec can't decode byte 0x{byte:02x} in position 0: invalid start byte",
    )


WRONG_KEY = (RuntimeError, "std::get: wrong index for variant")


# The whole input is decoded before any text is: an error of the wire (an unknown
# tag, a cut, a key that is not text) wins over text met earlier that is not
# UTF-8. Among such texts the first one reported is the first converted: elements
# in order, and in a map each value, with everything below it, before its key.
@pytest.mark.parametrize(
    ("data", "error"),
    [
        ("92 a1ff c1", (RuntimeError, "Unknown tag: 0xC1")),
        ("92 a1ff 91", (RuntimeError, "Buffer overflow reading byte")),
        ("92 81a1ff01 810102", WRONG_KEY),
        ("91 81 a1ff 91 9190", utf8_error(0xFF)),
        ("81 a1fe a1ff", utf8_error(0xFF)),
        ("81 a1fe 91 92 c0 a1ff", utf8_error(0xFF)),
        ("82 a1fe 01 a161 a1ff", utf8_error(0xFE)),
        ("92 91 a1ff a1fe", utf8_error(0xFF)),
        ("83 a1ff 01 a161 a1fe a1ff 02", utf8_error(0xFF)),
        ("82 a161 a1ff a1fe 01", utf8_error(0xFF)),
    ],
)
def test_errors_come_in_decoding_then_conversion_order(
    data: str, error: tuple[type[Exception], str]
) -> None:
    with pytest.raises(error[0]) as caught:
        unpack(h(data))
    assert type(caught.value) is error[0]
    assert str(caught.value) == error[1]


@pytest.mark.parametrize(
    ("data", "expected"),
    [
        ("82 a161 91a1ff a161 01", {"a": 1}),
        ("82 a161 81a1fea1ff a161 01", {"a": 1}),
        ("92 82 a162 a1ff a162 c0 01", [{"b": None}, 1]),
    ],
)
def test_replaced_values_are_never_converted(data: str, expected: Any) -> None:
    assert unpack(h(data)) == expected


@pytest.mark.parametrize("data", ["810102", "81c40161 01", "81c0c0", "8190c0"])
def test_non_text_map_key(data: str) -> None:
    with pytest.raises(RuntimeError) as caught:
        unpack(h(data))
    assert str(caught.value) == "std::get: wrong index for variant"


@pytest.mark.parametrize(
    ("data", "tag"),
    [
        ("c1", "C1"),
        ("ca00000000", "CA"),
        ("c70101 00", "C7"),
        ("c8000101 00", "C8"),
        ("c900000001 01 00", "C9"),
        ("d40100", "D4"),
        ("d5010000", "D5"),
        ("d801" + "00" * 16, "D8"),
        ("91c1", "C1"),
        ("81a16bca00000000", "CA"),
    ],
)
def test_refused_tags(data: str, tag: str) -> None:
    with pytest.raises(RuntimeError) as caught:
        unpack(h(data))
    assert str(caught.value) == f"Unknown tag: 0x{tag}"


@pytest.mark.parametrize(
    ("data", "message"),
    [
        ("", "Buffer overflow reading byte"),
        ("cc", "Buffer overflow reading byte"),
        ("d0", "Buffer overflow reading byte"),
        ("92c0", "Buffer overflow reading byte"),
        ("81a16b", "Buffer overflow reading byte"),
        ("d9", "Buffer overflow reading byte"),
        ("c4", "Buffer overflow reading byte"),
        ("a261", "Buffer overflow reading string"),
        ("d90561", "Buffer overflow reading string"),
        ("dbffffffff", "Buffer overflow reading string"),
        ("c40261", "Buffer overflow reading bytes"),
        ("c6ffffffff", "Buffer overflow reading bytes"),
        ("cd01", "Buffer overflow reading uint16"),
        ("da00", "Buffer overflow reading uint16"),
        ("dc00", "Buffer overflow reading uint16"),
        ("ce010203", "Buffer overflow reading uint32"),
        ("dd000000", "Buffer overflow reading uint32"),
        ("cf01020304050607", "Buffer overflow reading uint64"),
        ("d3", "Buffer overflow reading uint64"),
        ("cb3ff8", "Buffer overflow reading uint64"),
        # Huge announced counts fail at the first missing element, without
        # allocating for the count first.
        ("ddffffffff", "Buffer overflow reading byte"),
        ("dfffffffff", "Buffer overflow reading byte"),
        ("ddffffffffc0c0", "Buffer overflow reading byte"),
    ],
)
def test_truncated_input(data: str, message: str) -> None:
    with pytest.raises(RuntimeError) as caught:
        unpack(h(data))
    assert str(caught.value) == message


def test_results_are_new_mutable_objects() -> None:
    data = h("92 90 80")
    first, second = unpack(data), unpack(data)
    assert first == second == [[], {}]
    first[0].append(1)
    assert second == [[], {}]


@pytest.fixture(params=[True, False], ids=["gc-enabled", "gc-disabled"])
def collector_state(request: pytest.FixtureRequest) -> Iterator[bool]:
    was_enabled = gc.isenabled()
    (gc.enable if request.param else gc.disable)()
    yield bool(request.param)
    (gc.enable if was_enabled else gc.disable)()


@pytest.mark.parametrize(
    "data",
    [
        bytes([0xDC, 0x27, 0x10]) + b"\x80" * 10000,  # large enough to pause the collector
        bytes([0xDC, 0x27, 0x10]) + b"\x80" * 9999 + b"\xc1",  # the same, failing at the end
        h("80"),
    ],
    ids=["large", "large-failing", "small"],
)
def test_unpack_leaves_the_collector_as_it_was(collector_state: bool, data: bytes) -> None:
    try:
        unpack(data)
    except RuntimeError:
        pass
    assert gc.isenabled() is collector_state
