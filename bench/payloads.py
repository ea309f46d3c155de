"""The benchmark payloads: Python objects built the same way on every run."""

from __future__ import annotations

import gzip
import json
import random
from collections.abc import Callable
from dataclasses import dataclass
from pathlib import Path
from typing import Any

DATA_DIR = Path(__file__).resolve().parent.parent / "tests" / "data"
MIB = 1024 * 1024
SEED = 20240611


@dataclass(frozen=True)
class Payload:
    name: str
    label: str  # the row name in the README table
    description: str
    build: Callable[[], Any]


def load_corpus(name: str) -> Any:
    """One of the JSON corpora shipped gzip-compressed in tests/data/."""
    with gzip.open(DATA_DIR / f"{name}.json.gz", "rb") as f:
        return json.load(f)


def json_rpc_request() -> dict[str, Any]:
    return {"jsonrpc": "2.0", "method": "subtract", "params": [42, 23], "id": 1}


def event() -> dict[str, Any]:
    return {
        "type": "page_view",
        "ts": 1718093842123,
        "user_id": 48213,
        "session": "b3f1c2d4e5f60718",
        "page": {"path": "/pricing", "referrer": "https://example.org/", "title": "Pricing"},
        "tags": ["beta", "mobile"],
        "ok": True,
    }


def record_of_ints() -> dict[str, int]:
    """12 fields, ints of every width up to 64 bits, positive and negative."""
    return {
        "id": 48213,
        "created": 1718093842,
        "updated": 1718097442,
        "owner": 1024,
        "group": 7,
        "size": 4294967296,
        "count": 0,
        "flags": 255,
        "version": 3,
        "parent": -1,
        "balance": -250000,
        "checksum": 18446744073709551615,
    }


def small_record() -> dict[str, Any]:
    return {
        "id": 48213,
        "name": "brindle widget",
        "price": 19.95,
        "in_stock": True,
        "discontinued": False,
        "parent": None,
        "ratings": [5, 4, 4, 3, 5],
        "dimensions": {"w": 12, "h": 7.5, "unit": "cm"},
        "checksum": bytes(range(16)),
        "note": "naïve café",
    }


def small_ints() -> list[int]:
    rng = random.Random(SEED)
    return [rng.randrange(-32, 128) for _ in range(10_000)]


def wide_ints() -> list[int]:
    rng = random.Random(SEED)
    return [rng.randint(-(2**40), 2**40) for _ in range(10_000)]


def floats() -> list[float]:
    rng = random.Random(SEED)
    return [rng.uniform(-1e6, 1e6) for _ in range(10_000)]


def records() -> list[dict[str, Any]]:
    rng = random.Random(SEED)
    tags = ["red", "green", "blue", "admin", "beta", "staff"]
    return [
        {
            "id": i,
            "user": f"user{i:05d}",
            "email": f"user{i:05d}@example.org",
            "active": rng.random() < 0.8,
            "score": round(rng.uniform(0, 100), 3),
            "visits": rng.randrange(0, 100_000),
            "tags": rng.sample(tags, 2),
            "manager": None if i % 7 else i // 7,
        }
        for i in range(5_000)
    ]


def bytes_4mib() -> bytes:
    return random.Random(SEED).randbytes(4 * MIB)


def ascii_4mib() -> str:
    rng = random.Random(SEED)
    alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 .,;-\n"
    chunk = "".join(rng.choices(alphabet, k=64 * 1024))
    return chunk * 64


def unicode_1mib() -> str:
    """Mixed accented Latin, Greek, Cyrillic, CJK and emoji: 1 MiB once UTF-8 encoded."""
    rng = random.Random(SEED)
    alphabet = "éèàüöñçøåßłœαβγδλπσωжщыюя日本語中文字漢의한국어😀🚀🎉🌍🐍✨  "
    chunk = "".join(rng.choices(alphabet, k=16 * 1024))
    encoded_chunk = len(chunk.encode())
    text = chunk * (MIB // encoded_chunk + 1)
    encoded = text.encode()[:MIB]
    return encoded.decode(errors="ignore")


PAYLOADS: tuple[Payload, ...] = (
    # Small messages, packed and unpacked one at a time.
    Payload("none", "`None`", "None", lambda: None),
    Payload("str5", '`"hello"`', "a 5-character str", lambda: "hello"),
    Payload("list3", "`[1, 2, 3]`", "a list of 3 small ints", lambda: [1, 2, 3]),
    Payload("map1", '`{"a": 1}`', "a map of 1 key", lambda: {"a": 1}),
    Payload("jsonrpc", "JSON-RPC request", "a JSON-RPC request: 4 keys", json_rpc_request),
    Payload("event", "event (7 fields)", "an event: 7 fields, a nested map and a list", event),
    Payload("record12", "record of 12 ints", "a map of 12 int fields", record_of_ints),
    Payload("small_record", "small record", "one map of 10 mixed fields", small_record),
    # Larger generated payloads.
    Payload("small_ints", "10,000 small ints", "list of 10,000 ints in [-32, 128)", small_ints),
    Payload(
        "wide_ints", "10,000 ints over ±2^40", "list of 10,000 ints in [-2^40, 2^40]", wide_ints
    ),
    Payload("floats", "10,000 floats", "list of 10,000 floats", floats),
    Payload("records", "5,000 records", "list of 5,000 maps with the same 8 keys", records),
    # The JSON corpora.
    Payload(
        "canada",
        "canada",
        "canada.json: GeoJSON, nested arrays of float pairs",
        lambda: load_corpus("canada"),
    ),
    Payload(
        "citm_catalog",
        "citm_catalog",
        "citm_catalog.json: many small maps, ints, short strings",
        lambda: load_corpus("citm_catalog"),
    ),
    Payload(
        "twitter",
        "twitter",
        "twitter.json: nested maps, non-ASCII strings, nulls",
        lambda: load_corpus("twitter"),
    ),
    # Large strings and bytes.
    Payload("bytes_4mib", "4 MiB bytes", "4 MiB of random bytes", bytes_4mib),
    Payload("ascii_4mib", "4 MiB ASCII text", "4 MiB of ASCII text", ascii_4mib),
    Payload(
        "unicode_1mib",
        "1 MiB non-ASCII text",
        "1 MiB (UTF-8) of CJK, accented, Greek, Cyrillic text and emoji",
        unicode_1mib,
    ),
)

PAYLOAD_NAMES: tuple[str, ...] = tuple(p.name for p in PAYLOADS)

# Payloads whose peak memory is measured, and those compared with a plain copy.
MEMORY_PAYLOADS: tuple[str, ...] = ("bytes_4mib", "ascii_4mib", "unicode_1mib", "canada", "twitter")
COPY_BASELINE_PAYLOADS: tuple[str, ...] = ("bytes_4mib", "ascii_4mib", "unicode_1mib")


def payload_by_name(name: str) -> Payload:
    for payload in PAYLOADS:
        if payload.name == name:
            return payload
    raise KeyError(f"unknown payload {name!r}; choose from {', '.join(PAYLOAD_NAMES)}")
