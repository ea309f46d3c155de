"""Writes the seed corpus of the MessagePack fuzz targets into tests/fuzz/corpus/,
and that of the UTF-8 target into tests/fuzz/corpus-utf8/.

The seeds are every hex test vector of tests/cpp/test_unpacker.cpp plus the
encodings listed below: forms and nestings those vectors do not cover, and the
inputs where decoding into Python objects differs from decoding into a value
tree (text that is not UTF-8, repeated keys, keys that are not text, errors met
late or deep). Each seed is one file named after the SHA-1 of its bytes, so
running this again writes the same files. Run it by hand after changing the
vectors:

    python tests/fuzz/make_corpus.py
"""

from __future__ import annotations

import hashlib
import re
import struct
from pathlib import Path

HERE = Path(__file__).resolve().parent
UNPACKER_TESTS = HERE.parent / "cpp" / "test_unpacker.cpp"
CORPUS = HERE / "corpus"
UTF8_CORPUS = HERE / "corpus-utf8"

# Text in the scripts users write, long enough for the block-wise UTF-8
# routines: runs of one width, and widths mixed.
SCRIPTS = [
    "Съешь же ещё этих мягких французских булок, да выпей чаю. ",
    "דג סקרן שט בים מאוכזב ולפתע מצא חברה. ",
    "نص حكيم له سر قاطع وذو شأن عظيم مكتوب على ثوب أخضر. ",
    "天地玄黄，宇宙洪荒。日月盈昃，辰宿列张。",
    "いろはにほへと ちりぬるを わかよたれそ つねならむ。",
    "키스의 고유조건은 입술끼리 만나야 하고 특별한 기술은 필요치 않다. ",
    "ऋषियों को सताने वाले दुष्ट राक्षसों के राजा रावण का सर्वनाश करने वाले। ",
    "😀🎉🚀🌍🔥💡📦🧭",
    "Voix ambiguë d'un cœur qui, au zéphyr, préfère les jattes de kiwis. ",
    "héllo wörld 中文 😀 naïve ",
]

# A C++ string literal made only of upper-case hex byte pairs separated by spaces.
HEX_LITERAL = re.compile(r'"((?:[0-9A-F]{2})(?: [0-9A-F]{2})*)"')


def fixstr(text: bytes) -> bytes:
    assert len(text) <= 31
    return bytes([0xA0 | len(text)]) + text


def extra_seeds() -> list[bytes]:
    seeds = [
        # Every length form of str and bin with a payload.
        b"\xda\x00\x03abc",
        b"\xdb\x00\x00\x00\x03abc",
        b"\xd9\x20" + b"x" * 32,
        b"\xc5\x01\x00" + bytes(range(256)),
        b"\xc6\x00\x00\x00\x02\x00\xff",
        # Every integer form at a boundary, and doubles.
        b"\xcd\xff\xff",
        b"\xce\xff\xff\xff\xff",
        b"\xcf\x00\x00\x00\x01\x00\x00\x00\x00",
        b"\xd1\x80\x00",
        b"\xd2\xff\xff\x7f\xff",
        b"\xd3\x7f\xff\xff\xff\xff\xff\xff\xff",
        b"\xcb" + struct.pack(">d", float("inf")),
        b"\xcb" + struct.pack(">d", 2.5e-308),
        # Wide container headers with content.
        b"\xdd\x00\x00\x00\x03\xc0\xc2\xc3",
        b"\xdf\x00\x00\x00\x01" + fixstr(b"k") + b"\x90",
        b"\xdc\x00\x10" + bytes(range(16)),
        b"\xde\x00\x10" + b"".join(fixstr(bytes([0x61 + i])) + bytes([i]) for i in range(16)),
        # Nested and mixed containers.
        b"\x93\x01\x92\xa1a\xc0\xc3",
        b"\x82\xa0\x80\xa1x\x91\xc0",
        b"\x92\x81\xa1a\x92\xc4\x01\x00\xcb\x3f\xf8\x00\x00\x00\x00\x00\x00\x90",
        b"\x81\xa1a\x81\xa1b\x81\xa1c\x91\x91\x91\xc0",
        # Repeated keys, adjacent and apart, in fixmap and map 16.
        b"\x82\xa1a\x01\xa1a\x02",
        b"\x84\xa1a\x01\xa1b\x02\xa1a\x03\xa1b\x04",
        b"\xde\x00\x03\xa0\x01\xa0\x02\xa0\x03",
        b"\x82\xa1k\x81\xa1k\x01\xa1k\x81\xa1k\x02",
        # Tags the decoder refuses, with plausible payloads behind them.
        b"\xc7\x02\x01\x00\x00",
        b"\xc8\x00\x01\x01\x00",
        b"\xc9\x00\x00\x00\x01\x01\x00",
        b"\xd5\x01\x00\x00",
        b"\xd6\x01\x00\x00\x00\x00",
        b"\xd7\x01" + bytes(8),
        b"\xd8\x01" + bytes(16),
        b"\x92\x01\xca\x3f\x80\x00\x00",
        # Nesting at the depth limit and one beyond it.
        b"\x91" * 1023 + b"\x90",
        b"\x91" * 1024 + b"\x90",
        b"\x81\xa0" * 511 + b"\x91" * 512 + b"\x80",
    ]
    return seeds + python_route_seeds()


# Byte strings that are not UTF-8: a lone continuation byte, a byte that never
# starts a sequence, a cut two-byte sequence, an overlong NUL, an encoded
# surrogate, a code point past U+10FFFF.
NOT_UTF8 = [b"\x80", b"\xff", b"\xc3", b"\xc0\x80", b"\xed\xa0\x80", b"\xf4\x90\x80\x80"]


def text(payload: bytes) -> bytes:
    """The shortest str encoding of `payload`."""
    if len(payload) <= 31:
        return fixstr(payload)
    if len(payload) <= 0xFF:
        return b"\xd9" + bytes([len(payload)]) + payload
    return b"\xda" + struct.pack(">H", len(payload)) + payload


def fixmap(*entries: bytes) -> bytes:
    assert len(entries) % 2 == 0 and len(entries) <= 30
    return bytes([0x80 | len(entries) // 2]) + b"".join(entries)


def python_route_seeds() -> list[bytes]:
    bad = b"\xff"
    long_bad = b"a" * 70 + b"\xc3"  # past the short ASCII path
    seeds = [text(payload) for payload in NOT_UTF8]
    seeds += [
        # Not UTF-8 in each str form, and after valid multi-byte text.
        b"\xd9\x02a\xff",
        b"\xda\x00\x02a\xff",
        b"\xdb\x00\x00\x00\x02a\xff",
        text(long_bad),
        text("é€😀".encode() + b"\xed\xbf\xbf"),
        # As a value, as a key, as both: the value is reported first.
        fixmap(fixstr(b"k"), fixstr(bad)),
        fixmap(fixstr(bad), b"\x01"),
        fixmap(fixstr(b"\xfe"), fixstr(bad)),
        fixmap(fixstr(b"k"), b"\x91" + fixstr(bad), fixstr(b"\xfe"), b"\x01"),
        b"\x92" + fixmap(fixstr(bad), b"\x01") + fixstr(b"\xfe"),
        # A later repeated key replaces the value that is not text, so the
        # decode succeeds; a key not repeated leaves it, so it fails.
        fixmap(fixstr(b"x"), fixstr(bad), fixstr(b"x"), b"\x00"),
        fixmap(fixstr(b"x"), fixstr(bad), fixstr(b"y"), b"\x00"),
        fixmap(fixstr(b"x"), b"\x91" + fixstr(bad), fixstr(b"x"), b"\x90"),
        fixmap(fixstr(b"x"), b"\x00", fixstr(b"x"), fixstr(bad)),
        # Repeated keys that are not text themselves.
        fixmap(fixstr(bad), b"\x01", fixstr(bad), b"\x02"),
        fixmap(fixstr(bad), fixstr(b"\xfe"), fixstr(bad), b"\x02"),
        # A wire error or a key that is not text wins over text met before it.
        b"\x92" + fixstr(bad) + b"\xc1",
        b"\x92" + fixstr(bad) + b"\xa3ab",
        b"\x92" + fixstr(bad) + fixmap(b"\x01", b"\x02"),
        fixmap(fixstr(bad), b"\x01", b"\xc0", b"\x02"),
        # Keys that are not text: every kind, a container holding a wire error
        # (that error is reported) and one holding text that is not UTF-8.
        fixmap(b"\xc0", b"\x01"),
        fixmap(b"\xc3", b"\x01"),
        fixmap(b"\xcb" + struct.pack(">d", 0.5), b"\x01"),
        fixmap(b"\xc4\x01k", b"\x01"),
        fixmap(b"\x91\x01", b"\x01"),
        fixmap(b"\x81\xa1k\x01", b"\x01"),
        fixmap(b"\x91\xc1", b"\x01"),
        fixmap(b"\x92\x01", b"\x01"),
        fixmap(b"\x81" + fixstr(bad) + b"\x01", b"\x01"),
        # Keys past the point where the key cache starts: one key repeated in
        # many maps, then keys that are not UTF-8 and that collide with it.
        b"\xdc\x00\x48"
        + fixmap(fixstr(b"key"), b"\x01") * 70
        + fixmap(fixstr(bad), b"\x01")
        + fixmap(fixstr(b"key"), fixstr(bad)),
        b"\xdc\x00\x46"
        + b"".join(fixmap(fixstr(b"k%02d" % (i % 40)), bytes([i])) for i in range(70)),
        # Maps big enough to be presized, with repeated keys.
        b"\x88" + b"".join(fixstr(bytes([0x61 + i % 5])) + bytes([i]) for i in range(8)),
        # Counts the rest of the input cannot hold, alone and nested.
        b"\xdd\xff\xff\xff\xff" + fixstr(bad),
        b"\xdf\xff\xff\xff\xff" + fixstr(b"k") + b"\x01",
        b"\xde\xaa\xab\xa0" * 4 + b"\xde\xaa\xab" + b"\xa0\xc0" * 8,
        (b"\xdd" + (1000).to_bytes(4, "big")) * 8 + b"\xc0" * 32,
        # Deep nesting: text that is not UTF-8, a key that is not text and a
        # wire error at the bottom, and the depth limit reached inside a key.
        b"\x91" * 1023 + fixstr(bad),
        b"\x81\xa1k" * 1023 + fixstr(bad),
        b"\x81\xa1k" * 1023 + b"\x81\x01\x01",
        b"\x91\x81\xa0" * 341 + b"\xc1",
        b"\x81\x91" * 600 + b"\x90",
    ]
    return seeds


def script_seeds() -> list[bytes]:
    """Long text in each script, as a value, as a key and as lines, whole and
    with one byte broken, for the decoder's block-wise UTF-8 routines."""
    seeds = []
    for script in SCRIPTS:
        payload = (script * (300 // len(script.encode()) + 1)).encode()[:300]
        broken = bytearray(payload)
        broken[len(broken) // 2] = 0xFF
        for body in (payload, bytes(broken)):
            seeds += [
                text(body),
                fixmap(text(body[:40]), text(body)),
                b"\x93" + text(body[:90]) * 3,
            ]
    return seeds


def utf8_seeds() -> list[bytes]:
    """Raw text for the UTF-8 target: each script at lengths around the block
    sizes, and the mixture cut short and broken."""
    seeds = []
    for script in SCRIPTS:
        encoded = (script * 8).encode()
        seeds += [encoded[:length] for length in (15, 33, 70, 200)]
    mixed = "".join(SCRIPTS).encode()
    seeds += [mixed, mixed[:-1], mixed[:101] + b"\xed\xa0\x80" + mixed[101:]]
    return seeds


def vectors_from_tests() -> list[bytes]:
    source = UNPACKER_TESTS.read_text()
    return [bytes.fromhex(match) for match in HEX_LITERAL.findall(source)]


def write(corpus: Path, seeds: set[bytes]) -> None:
    corpus.mkdir(exist_ok=True)
    for seed in sorted(seeds):
        name = hashlib.sha1(seed).hexdigest()
        (corpus / name).write_bytes(seed)
    print(f"{len(seeds)} seeds in {corpus}")


def main() -> None:
    write(CORPUS, {bytes(seed) for seed in vectors_from_tests() + extra_seeds() + script_seeds()})
    write(UTF8_CORPUS, set(utf8_seeds()))


if __name__ == "__main__":
    main()
