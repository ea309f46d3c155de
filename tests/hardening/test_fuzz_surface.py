"""Fuzzing pack and unpack at the Python surface.

unpack gets random and mutated bytes: it returns a value that msgpack (a black
box) reads alike and that survives a round trip, or raises RuntimeError with a
documented text or UnicodeDecodeError. pack gets generated objects,
subclasses and iterating containers included: its output is compared byte for
byte with msgpack's encoding of the value a small Python model predicts, and its
errors with the error the model predicts.
"""

from __future__ import annotations

from typing import Any

import msgpack  # type: ignore[import-untyped]
import pytest
from hypothesis import HealthCheck, given, settings

from brindle.message_pack import pack, unpack
from objects import INT_MIN, UINT_MAX, hostile_objects
from strength import pick
from wire import (
    CAST_PREFIX,
    DEPTH_LIMIT,
    DEPTH_MESSAGE,
    SEEDS,
    UNPACK_RUNTIME_ERROR,
    cast_message_prefix,
    first_value_by_msgpack,
    unpack_inputs,
)


def fuzz(full_examples: int) -> Any:
    return settings(
        max_examples=pick(full_examples // 4, full_examples),
        deadline=None,
        suppress_health_check=[HealthCheck.too_slow],
    )


# --- unpack -----------------------------------------------------------------------


def check_unpack(data: bytes) -> None:
    """unpack's result or error on `data`, checked against msgpack.

    A decoded value must be what msgpack reads first in the same bytes. An error
    must be documented and, where msgpack can tell, justified: input that runs out
    early or nests too deep fails in msgpack too, and text that is not UTF-8 makes
    msgpack's text decoding fail while its raw decoding succeeds."""
    try:
        result = unpack(data)
    except RuntimeError as error:
        message = str(error)
        assert UNPACK_RUNTIME_ERROR.fullmatch(message), message
        if message.startswith("Buffer overflow"):
            try:
                first_value_by_msgpack(data, raw=True)
            except (msgpack.OutOfData, ValueError):
                pass  # ValueError: msgpack refuses a declared length beyond its own limits
            else:
                raise AssertionError("msgpack reads a complete value: " + data.hex()) from error
        elif message == DEPTH_MESSAGE:
            try:
                first_value_by_msgpack(data, raw=True)
            except msgpack.StackError:
                pass
            else:
                raise AssertionError(
                    "msgpack reads it within the depth limit: " + data.hex()
                ) from error
        return
    except UnicodeDecodeError:
        first_value_by_msgpack(data, raw=True)
        try:
            first_value_by_msgpack(data, raw=False)
        except UnicodeDecodeError:
            return
        raise AssertionError("msgpack decodes every text of " + data.hex()) from None

    encoded = pack(result)
    assert pack(unpack(encoded)) == encoded
    # A text value that a later repeated key replaces is dropped before it is
    # ever decoded, so its invalid UTF-8 is not an error here, while msgpack
    # decodes every text as it reads it. Surrogate escapes let msgpack read such
    # input too; a bad text that survives into its result makes pack() fail.
    reader = msgpack.Unpacker(raw=False, strict_map_key=True, unicode_errors="surrogateescape")
    reader.feed(data)
    assert pack(reader.unpack()) == encoded, data.hex()


@pytest.mark.slow
@fuzz(800)
@given(unpack_inputs())
def test_unpack_fails_cleanly_or_agrees_with_msgpack(data: bytes) -> None:
    check_unpack(data)


@pytest.mark.parametrize("seed", SEEDS, ids=range(len(SEEDS)))
def test_every_strict_prefix_of_an_encoding_fails_cleanly(seed: bytes) -> None:
    for cut in range(len(seed)):
        try:
            unpack(seed[:cut])
        except RuntimeError as error:
            assert str(error).startswith("Buffer overflow reading "), (cut, str(error))
        else:
            raise AssertionError(f"a {cut}-byte prefix of {seed.hex()} decoded")


# --- pack: the model --------------------------------------------------------------


class Refusal(Exception):
    """The error pack is predicted to raise."""

    def __init__(
        self, kind: type[BaseException], message: str, instance: BaseException | None = None
    ):
        super().__init__(kind, message)
        self.kind = kind
        self.message = message
        self.instance = instance

    @classmethod
    def of(cls, error: BaseException) -> Refusal:
        return cls(type(error), str(error), error)


def _text_of(obj: str) -> str:
    text = str.__str__(obj)
    try:
        str.encode(text, "utf-8")
    except UnicodeEncodeError:
        raise Refusal(RuntimeError, cast_message_prefix(obj)) from None
    return text


def _expected_key(key: Any) -> str:
    if isinstance(key, str):
        return _text_of(key)
    if isinstance(key, (bytes, bytearray)):
        # Invalid UTF-8 stays visible as surrogate escapes; msgpack writes them back.
        return bytes(memoryview(key)).decode("utf-8", "surrogateescape")
    raise Refusal(RuntimeError, cast_message_prefix(key))


def expected_value(obj: Any, depth: int = 0) -> Any:
    """What `obj` decodes to after pack, or the Refusal pack raises for it: values
    by their stored content, containers through iteration (dicts in storage
    order), equal keys merged at the first position with the last value."""
    if obj is None or type(obj) is bool:
        return obj
    if isinstance(obj, int):
        number = int.__int__(obj)
        if not INT_MIN <= number <= UINT_MAX:
            raise Refusal(RuntimeError, cast_message_prefix(obj))
        return number
    if isinstance(obj, float):
        return float.__float__(obj)
    if isinstance(obj, str):
        return _text_of(obj)
    if isinstance(obj, bytes):
        return bytes.__bytes__(obj)
    if isinstance(obj, (list, tuple)):
        if depth >= DEPTH_LIMIT:
            raise Refusal(RuntimeError, DEPTH_MESSAGE)
        items = []
        try:
            iterator = iter(obj)
        except BaseException as error:
            raise Refusal.of(error) from None
        while True:
            try:
                item = next(iterator)
            except StopIteration:
                break
            except BaseException as error:
                raise Refusal.of(error) from None
            items.append(expected_value(item, depth + 1))
        return items
    if isinstance(obj, dict):
        if depth >= DEPTH_LIMIT:
            raise Refusal(RuntimeError, DEPTH_MESSAGE)
        result: dict[str, Any] = {}
        for key, value in list(dict.items(obj)):
            name = _expected_key(key)
            result[name] = expected_value(value, depth + 1)
        return result
    raise Refusal(TypeError, f"Unsupported type: {type(obj)}")


def _has_escaped_text(value: Any) -> bool:
    """Whether a map key holds bytes that are not UTF-8 (kept as surrogates)."""
    if isinstance(value, list):
        return any(_has_escaped_text(item) for item in value)
    if isinstance(value, dict):
        return any(
            any(0xDC80 <= ord(c) <= 0xDCFF for c in key) or _has_escaped_text(item)
            for key, item in value.items()
        )
    return False


@pytest.mark.slow
@fuzz(400)
@given(hostile_objects())
def test_pack_matches_the_model(obj: Any) -> None:
    try:
        expected = expected_value(obj)
    except Refusal as refusal:
        try:
            pack(obj)
        except BaseException as error:  # noqa: BLE001 - the error is what is checked
            assert type(error) is refusal.kind, (error, refusal)
            if refusal.instance is not None and not isinstance(error, TypeError):
                assert error is refusal.instance
            elif refusal.kind is RuntimeError and refusal.message.startswith(CAST_PREFIX):
                assert str(error).startswith(refusal.message), (str(error), refusal.message)
            else:
                assert str(error) == refusal.message
        else:
            raise AssertionError(f"pack returned instead of raising {refusal.kind.__name__}")
        return

    encoded = pack(obj)
    assert encoded == msgpack.packb(expected, use_bin_type=True, unicode_errors="surrogateescape")
    if _has_escaped_text(expected):
        try:
            unpack(encoded)
        except UnicodeDecodeError:
            return
        raise AssertionError("a key that is not UTF-8 decoded")
    assert pack(unpack(encoded)) == encoded


@pytest.mark.slow
@fuzz(200)
@given(hostile_objects())
def test_pack_is_repeatable(obj: Any) -> None:
    # The generated iterators are deterministic: a second call sees the same
    # object and must give the same bytes or the same kind of error.
    def attempt() -> Any:
        try:
            return pack(obj)
        except BaseException as error:  # noqa: BLE001
            return type(error)

    assert attempt() == attempt()
