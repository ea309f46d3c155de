"""Byte-for-byte agreement with the msgpack package, on generated data and JSON corpora."""

import gzip
import json
from pathlib import Path
from typing import Any

import msgpack
import pytest
from hypothesis import given

from brindle.message_pack import pack, unpack
from objects import packable

DATA_DIR = Path(__file__).resolve().parent.parent / "data"
CORPORA = ["canada", "citm_catalog", "twitter"]


def reference_pack(value: Any) -> bytes:
    packed: bytes = msgpack.packb(value, use_bin_type=True)
    return packed


def reference_unpack(data: bytes) -> Any:
    return msgpack.unpackb(data, raw=False, strict_map_key=True)


@given(packable)
def test_pack_matches_msgpack(value: Any) -> None:
    assert pack(value) == reference_pack(value)


@given(packable)
def test_unpack_matches_msgpack(value: Any) -> None:
    encoded = reference_pack(value)
    assert unpack(encoded) == reference_unpack(encoded)


@pytest.fixture(scope="module", params=CORPORA)
def corpus(request: pytest.FixtureRequest) -> Any:
    with gzip.open(DATA_DIR / f"{request.param}.json.gz", "rt", encoding="utf-8") as handle:
        return json.load(handle)


def test_corpus_pack_matches_msgpack(corpus: Any) -> None:
    assert pack(corpus) == reference_pack(corpus)


def test_corpus_unpack_matches_msgpack(corpus: Any) -> None:
    encoded = reference_pack(corpus)
    decoded = unpack(encoded)
    assert decoded == reference_unpack(encoded)
    assert decoded == corpus
