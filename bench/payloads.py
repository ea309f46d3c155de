"""The benchmark payloads: Python objects built the same way on every run."""

from __future__ import annotations

import gzip
import json
import random
from collections.abc import Callable
from dataclasses import dataclass
from pathlib import Path
from typing import Any

DATA_DIR = Path(__file__).resolve().parent / "data"
MIB = 1024 * 1024
SEED = 20240611


@dataclass(frozen=True)
class Payload:
    name: str
    description: str
    build: Callable[[], Any]


def load_corpus(name: str) -> Any:
    """One of the JSON corpora shipped gzip-compressed in bench/data/."""
    with gzip.open(DATA_DIR / f"{name}.json.gz", "rb") as f:
        return json.load(f)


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
    alphabet = "éèàüöñçøåßłœ" "αβγδλπσω" "жщыюя" "日本語中文字漢의한국어" "😀🚀🎉🌍🐍✨" "  "
    chunk = "".join(rng.choices(alphabet, k=16 * 1024))
    encoded_chunk = len(chunk.encode())
    text = chunk * (MIB // encoded_chunk + 1)
    encoded = text.encode()[:MIB]
    return encoded.decode(errors="ignore")


PAYLOADS: tuple[Payload, ...] = (
    Payload("canada", "canada.json: GeoJSON, nested arrays of float pairs", lambda: load_corpus("canada")),
    Payload(
        "citm_catalog",
        "citm_catalog.json: many small maps, ints, short strings",
        lambda: load_corpus("citm_catalog"),
    ),
    Payload("twitter", "twitter.json: nested maps, non-ASCII strings, nulls", lambda: load_corpus("twitter")),
    Payload("small_record", "one map of 10 mixed fields", small_record),
    Payload("small_ints", "list of 10,000 ints in [-32, 128)", small_ints),
    Payload("floats", "list of 10,000 floats", floats),
    Payload("records", "list of 5,000 maps with the same 8 keys", records),
    Payload("bytes_4mib", "4 MiB of random bytes", bytes_4mib),
    Payload("ascii_4mib", "4 MiB of ASCII text", ascii_4mib),
    Payload("unicode_1mib", "1 MiB (UTF-8) of CJK, accented, Greek, Cyrillic text and emoji", unicode_1mib),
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
