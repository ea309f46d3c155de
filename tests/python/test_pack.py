"""Encoding Python objects: exact bytes, accepted subclasses and refused inputs."""

import ctypes
import math
import struct
import sys
from collections.abc import Iterator
from typing import Any

import msgpack  # type: ignore[import-untyped]
import pytest

from brindle.message_pack import pack, unpack
from objects import (
    BytesSub,
    Colour,
    DictSub,
    FailsAtStart,
    Flag,
    FloatSub,
    IntSub,
    KeyBytearray,
    ListSub,
    StrSub,
    Substitutes,
    TupleSub,
)
from wire import CAST_FAILURE_TAIL, h, str_header


@pytest.mark.parametrize(
    ("obj", "encoding"),
    [
        (None, "c0"),
        (True, "c3"),
        (False, "c2"),
        (0, "00"),
        (1, "01"),
        (127, "7f"),
        (128, "cc80"),
        (200, "ccc8"),
        (255, "ccff"),
        (256, "cd0100"),
        (65535, "cdffff"),
        (65536, "ce00010000"),
        (2**32 - 1, "ceffffffff"),
        (2**32, "cf0000000100000000"),
        (2**63 - 1, "cf7fffffffffffffff"),
        (2**63, "cf8000000000000000"),
        (2**64 - 1, "cfffffffffffffffff"),
        (-1, "ff"),
        (-32, "e0"),
        (-33, "d0df"),
        (-128, "d080"),
        (-129, "d1ff7f"),
        (-32768, "d18000"),
        (-32769, "d2ffff7fff"),
        (-(2**31), "d280000000"),
        (-(2**31) - 1, "d3ffffffff7fffffff"),
        (-(2**63), "d38000000000000000"),
        (1.5, "cb3ff8000000000000"),
        (0.0, "cb0000000000000000"),
        ("", "a0"),
        ("abc", "a3616263"),
        ("é", "a2c3a9"),
        (b"", "c400"),
        (b"\x00\xff", "c40200ff"),
        ([], "90"),
        ({}, "80"),
        ([1, [None]], "920191c0"),
        ((1, 2), "920102"),
        ({"b": 1, "a": 2}, "82a16201a16102"),
        ({"k": b"v"}, "81a16bc40176"),
    ],
)
def test_exact_encoding(obj: Any, encoding: str) -> None:
    assert pack(obj) == h(encoding)


def test_tuple_packs_like_list() -> None:
    assert pack((1, (2, "x"), ())) == pack([1, [2, "x"], []])


# Header forms at each length boundary: (kind, length, header).
@pytest.mark.parametrize(
    ("kind", "length", "header"),
    [
        ("str", 31, "bf"),
        ("str", 32, "d920"),
        ("str", 255, "d9ff"),
        ("str", 256, "da0100"),
        ("str", 65535, "daffff"),
        ("str", 65536, "db00010000"),
        ("bin", 255, "c4ff"),
        ("bin", 256, "c50100"),
        ("bin", 65535, "c5ffff"),
        ("bin", 65536, "c600010000"),
        ("array", 15, "9f"),
        ("array", 16, "dc0010"),
        ("array", 65535, "dcffff"),
        ("array", 65536, "dd00010000"),
        ("map", 15, "8f"),
        ("map", 16, "de0010"),
        ("map", 65536, "df00010000"),
    ],
)
def test_length_headers(kind: str, length: int, header: str) -> None:
    obj: Any
    if kind == "str":
        obj, body = "x" * length, b"x" * length
    elif kind == "bin":
        obj, body = b"\x01" * length, b"\x01" * length
    elif kind == "array":
        obj, body = [None] * length, b"\xc0" * length
    else:
        keys = [f"{i:05d}" for i in range(length)]
        obj = dict.fromkeys(keys, 0)
        body = b"".join(b"\xa5" + key.encode() + b"\x00" for key in keys)
    encoded = pack(obj)
    assert encoded == h(header) + body
    assert unpack(encoded) == (list(obj) if kind == "array" else obj)


def test_large_bytes_are_packed_whole() -> None:
    payload = bytes(range(256)) * 5000  # beyond 1 MiB
    assert pack(payload) == b"\xc6" + len(payload).to_bytes(4, "big") + payload


# The output starts in a 256-byte inline buffer, then moves into a bytes object
# that doubles as it fills and is cut to size at the end: encodings just either
# side of each of those edges, written a byte or two at a time.
@pytest.mark.parametrize("count", [0, 252, 253, 254, 255, 256, 509, 510, 511, 1021, 4093, 70_000])
def test_outputs_across_the_buffer_edges(count: int) -> None:
    value = [i % 100 for i in range(count)]
    assert pack(value) == msgpack.packb(value)


def test_repeated_calls_return_distinct_equal_objects() -> None:
    obj = {"k": [1, 2, 3], "s": "text"}
    first, second = pack(obj), pack(obj)
    assert first == second
    assert first is not second


# --- floats keep their bits ----------------------------------------------------


@pytest.mark.parametrize(
    "bits",
    [
        "7ff8000000000000",  # quiet NaN
        "fff8000000000000",  # negative NaN
        "7ff8000000000001",  # NaN with a payload
        "7ff0000000000001",  # signalling NaN
        "7ff0000000000000",  # +inf
        "fff0000000000000",  # -inf
        "8000000000000000",  # -0.0
        "0000000000000001",  # smallest subnormal
        "7fefffffffffffff",  # largest finite
    ],
)
def test_float_bits_survive(bits: str) -> None:
    value = struct.unpack(">d", h(bits))[0]
    encoded = pack(value)
    assert encoded == b"\xcb" + h(bits)
    decoded = unpack(encoded)
    assert type(decoded) is float
    assert struct.pack(">d", decoded) == h(bits)


def test_float_nan_is_a_float() -> None:
    assert math.isnan(unpack(pack(math.nan)))


# --- subclasses ----------------------------------------------------------------


@pytest.mark.parametrize(
    ("obj", "plain"),
    [
        (Colour.RED, 1),
        (Colour.BIG, 300),
        (Colour.TOP, 2**64 - 1),
        (Flag.ON, -5),
        (StrSub("abc"), "abc"),
        (FloatSub(2.5), 2.5),
        (BytesSub(b"xy"), b"xy"),
        (IntSub(2**64 - 1), 2**64 - 1),
        (ListSub([1, "a"]), [1, "a"]),
        (TupleSub((1, "a")), [1, "a"]),
        (DictSub(b=1, a=2), {"b": 1, "a": 2}),
        ({"e": [Colour.BIG, StrSub("t")]}, {"e": [300, "t"]}),
    ],
    ids=repr,
)
def test_subclasses_pack_as_their_base(obj: Any, plain: Any) -> None:
    assert pack(obj) == pack(plain)


def test_list_subclass_iteration_decides_the_items() -> None:
    assert pack(Substitutes([1], ["other", 2])) == pack(["other", 2])
    assert pack({"k": Substitutes([], ["other", 2])}) == pack({"k": ["other", 2]})


def test_list_subclass_iteration_error_reaches_caller() -> None:
    error = ValueError("iteration refused")
    with pytest.raises(ValueError) as caught:
        pack([1, FailsAtStart([1], error)])
    assert caught.value is error


class ClearsOwner(list[Any]):
    """On iteration, empties the dict it sits in."""

    def __init__(self, owner: dict[str, Any]) -> None:
        super().__init__()
        self.owner = owner

    def __iter__(self) -> Iterator[Any]:
        self.owner.clear()
        return iter([1])


def test_dict_changed_while_packing_does_not_crash() -> None:
    owner: dict[str, Any] = {"a": 0, "b": 0, "c": 0}
    owner["b"] = ClearsOwner(owner)
    owner["c"] = "x" * 100
    decoded = unpack(pack(owner))
    assert isinstance(decoded, dict)
    assert set(decoded) <= {"a", "b", "c"}


# --- dict keys -----------------------------------------------------------------


@pytest.mark.parametrize("key", ["k", b"k", KeyBytearray(b"k")], ids=["str", "bytes", "bytearray"])
def test_text_and_byte_keys_pack_as_str(key: Any) -> None:
    assert pack({key: 1}) == h("81a16b01")


def test_equal_str_and_bytes_keys_merge() -> None:
    packed = pack({"a": 1, "z": 0, b"a": 2})
    assert packed == h("82a16102a17a00")
    assert list(unpack(packed).items()) == [("a", 2), ("z", 0)]


# --- refused inputs -------------------------------------------------------------


# Ints are held as 30-bit digits: the edges of one, two and three digits, and of
# 64 bits, in both signs, against msgpack's encoding of the same values.
INT_EDGES = sorted(
    {
        sign * (2**bits + delta)
        for bits in (29, 30, 31, 59, 60, 61, 62, 63)
        for delta in (-1, 0, 1)
        for sign in (1, -1)
        if -(2**63) <= sign * (2**bits + delta) < 2**64
    }
    | {2**64 - 1, 2**64 - 2**60, 15 * 2**60, 16 * 2**60 - 1, -(2**63), -(2**63) + 1}
)


@pytest.mark.parametrize("value", INT_EDGES)
def test_ints_at_digit_edges(value: int) -> None:
    assert pack(value) == msgpack.packb(value)
    assert pack([IntSub(value)]) == msgpack.packb([value])


@pytest.mark.parametrize("value", [2**64, -(2**63) - 1, 2**200, 16 * 2**60 * 16, -(2**64)])
def test_int_out_of_range(value: int) -> None:
    for obj in (value, [value], {"k": value}):
        with pytest.raises(RuntimeError) as caught:
            pack(obj)
        assert str(caught.value).startswith("Unable to cast Python instance of type <class 'int'>")


class IndexesSmall(int):
    """An int whose __index__ disagrees with its value; only the value counts."""

    def __index__(self) -> int:
        raise AssertionError("__index__ must not be called")


def test_out_of_range_int_subclass_fails_without_running_its_code() -> None:
    with pytest.raises(RuntimeError) as caught:
        pack([IndexesSmall(2**64)])
    assert str(caught.value) == (
        f"Unable to cast Python instance of type {IndexesSmall!s}" + CAST_FAILURE_TAIL
    )


# Text that is not ASCII is encoded into room for its longest encoding, its
# header sized by that bound and moved when the encoding is shorter; long text
# in parts of 65536 characters. Each case lands on an edge of a header's class,
# in UTF-8 bytes or in characters, for each width of str storage.
@pytest.mark.parametrize(
    "char", ["é", "ж", "中", "😀"], ids=["latin-1", "2-byte", "3-byte", "4-byte"]
)
@pytest.mark.parametrize(
    ("size", "units"),
    [
        (31, 0),
        (32, 0),
        (255, 0),
        (256, 0),
        (65535, 0),
        (65536, 0),
        (0, 65536),
        (0, 65537),
        (0, 131073),
    ],
)
def test_text_headers_at_every_edge(char: str, size: int, units: int) -> None:
    width = len(char.encode())
    text = char * (size // width) + "a" * (size % width) if size else char * units
    encoded = text.encode()
    assert pack(text) == str_header(len(encoded)) + encoded
    assert pack([text, text[1:]]) == b"\x92" + pack(text) + pack(text[1:])


@pytest.mark.parametrize("at", [0, 1000, 65535, 65536, 69999])
@pytest.mark.parametrize("char", ["é", "中"], ids=["latin-1", "3-byte"])
def test_lone_surrogate_anywhere_in_long_text_is_refused(char: str, at: int) -> None:
    text = char * at + "\udc80" + char * (69999 - at)
    for obj in (text, ["ok", text], {"k": text}):
        with pytest.raises(RuntimeError) as caught:
            pack(obj)
        assert str(caught.value).startswith("Unable to cast Python instance of type <class 'str'>")
    assert unpack(pack(["ok", text.replace("\udc80", char)])) == ["ok", char * 70000]


@pytest.mark.parametrize(
    "obj",
    ["\ud800", ["ok", "a\udfffb"], {"\ud800": 1}, {"k": {"\udc80": None}}],
    ids=["value", "nested-value", "key", "nested-key"],
)
def test_lone_surrogate_is_refused(obj: Any) -> None:
    with pytest.raises(RuntimeError) as caught:
        pack(obj)
    assert str(caught.value).startswith("Unable to cast Python instance of type <class 'str'>")


@pytest.mark.parametrize("key", [1, 1.5, None, ("t",), True], ids=repr)
def test_non_text_key_is_refused(key: Any) -> None:
    with pytest.raises(RuntimeError) as caught:
        pack({"ok": 1, key: 2})
    assert str(caught.value).startswith("Unable to cast Python instance of type ")


def _generator() -> Iterator[int]:
    yield 1


@pytest.mark.parametrize(
    "value",
    [bytearray(b"x"), {1, 2}, frozenset(), 1j, _generator(), int, object(), memoryview(b"")],
    ids=lambda v: type(v).__name__,
)
def test_unsupported_type(value: Any) -> None:
    expected = "Unsupported type: " + str(type(value))
    for obj in (value, [1, value], (value,), {"k": value}, {"k": [{"j": value}]}):
        with pytest.raises(TypeError) as caught:
            pack(obj)
        assert str(caught.value) == expected


# --- dict storage -----------------------------------------------------------------------


class Instance:
    """Its __dict__ shares keys with other instances' (a split table)."""

    def __init__(self) -> None:
        self.first = 1
        self.second = [2]


def _with_holes() -> dict[str, Any]:
    d = {f"k{i}": i for i in range(40)}
    for i in range(0, 40, 3):
        del d[f"k{i}"]
    return d


def _shrunk_after_growth() -> dict[str, Any]:
    d = {f"k{i}": [i] for i in range(200)}
    for i in range(195):
        del d[f"k{i}"]
    return d


def _reinserted() -> dict[str, Any]:
    d = {"a": 1, "b": 2, "c": 3}
    del d["a"]
    d["a"] = [4]
    return d


def _mixed_key_kinds() -> dict[Any, Any]:
    d: dict[Any, Any] = {"a": 1, b"b": 2, "c": {"d": 3}}
    del d["a"]
    return d


# Dicts are read in insertion order straight from their storage, whatever its
# shape: deleted entries, str-only and mixed keys, tables shared by instances.
@pytest.mark.parametrize(
    ("build", "items"),
    [
        (_with_holes, [(f"k{i}", i) for i in range(40) if i % 3]),
        (_shrunk_after_growth, [(f"k{i}", [i]) for i in range(195, 200)]),
        (_reinserted, [("b", 2), ("c", 3), ("a", [4])]),
        (_mixed_key_kinds, [("b", 2), ("c", {"d": 3})]),
        (lambda: Instance().__dict__, [("first", 1), ("second", [2])]),
        (dict, []),
    ],
    ids=["holes", "shrunk", "reinserted", "mixed-keys", "instance-dict", "empty"],
)
def test_dicts_are_written_in_insertion_order(build: Any, items: list[tuple[str, Any]]) -> None:
    value = build()
    plain = dict(items)
    assert pack(value) == msgpack.packb(plain)
    assert list(unpack(pack(value)).items()) == items
    assert pack({"outer": value, "list": [value]}) == msgpack.packb(
        {"outer": plain, "list": [plain]}
    )


# A str whose UTF-8 the interpreter does not keep is encoded straight into the
# output: the caller's str gains no UTF-8 copy, as value or as key, and the bytes
# are those of the str's UTF-8. One whose UTF-8 is already kept is copied.
@pytest.mark.parametrize("sample", ["é" * 300, "中文" * 200, "😀a" * 150, "ж", "a" * 40 + "€"])
def test_packing_text_leaves_no_utf8_copy_behind(sample: str) -> None:
    text = "".join(list(sample))  # a new str, with no UTF-8 kept
    size = sys.getsizeof(text)
    expected = msgpack.packb(sample)
    assert pack(text) == expected
    assert pack({text: [text]}) == msgpack.packb({sample: [sample]})
    assert sys.getsizeof(text) == size


@pytest.mark.parametrize("sample", ["é" * 300, "中文" * 200, "😀a" * 150, "ж", "a" * 40 + "€"])
def test_packing_text_whose_utf8_is_kept(sample: str) -> None:
    text = "".join(list(sample))
    size = sys.getsizeof(text)
    as_utf8 = ctypes.pythonapi.PyUnicode_AsUTF8
    as_utf8.argtypes, as_utf8.restype = [ctypes.py_object], ctypes.c_char_p
    assert as_utf8(text) == sample.encode()
    assert sys.getsizeof(text) > size  # the interpreter keeps it now
    assert pack(text) == msgpack.packb(sample)
    assert pack({text: [text]}) == msgpack.packb({sample: [sample]})
