#pragma once

// The inputs and the oracle of the UTF-8 routine tests (vardel/utf8.hpp), shared
// by the GoogleTest suite (test_utf8.cpp) and the standalone check that also
// runs built for other CPUs under emulation (utf8_cross_check.cpp).
//
// The oracle is the definition: a decoder that tries every code point's
// encoding at each position, and the encoding of each code point written out
// bit by bit. Each family of inputs calls `check` with every input and what the
// definition makes of it, and stops at the first input `check` refuses.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "vardel/utf8.hpp"

namespace utf8_cases {

using Bytes = std::vector<std::uint8_t>;
using CodePoints = std::vector<std::uint32_t>;
using Vardel::utf8::Routine;

// The encoding of one code point, by the definition (surrogates included, as
// their three bytes): its length, the bytes in `out`.
inline std::size_t encode_into(std::uint32_t code_point, std::uint8_t (&out)[4]) {
    if (code_point < 0x80) {
        out[0] = static_cast<std::uint8_t>(code_point);
        return 1;
    }
    const std::size_t length = code_point < 0x800 ? 2 : code_point < 0x10000 ? 3 : 4;
    const std::uint8_t lead_marks[] = {0, 0, 0xC0, 0xE0, 0xF0};
    for (std::size_t i = length - 1; i > 0; --i) {
        out[i] = static_cast<std::uint8_t>(0x80 | (code_point & 0x3F));
        code_point >>= 6;
    }
    out[0] = static_cast<std::uint8_t>(lead_marks[length] | code_point);
    return length;
}

// Appends the encoding of `code_point` to `text`.
inline void append(Bytes& text, std::uint32_t code_point) {
    std::uint8_t bytes[4];
    text.insert(text.end(), bytes, bytes + encode_into(code_point, bytes));
}

inline bool is_surrogate(std::uint32_t code_point) { return code_point >= 0xD800 && code_point <= 0xDFFF; }

// A slow decoder written from the definition: try every code point's encoding
// at each position.
inline std::optional<CodePoints> reference_decode(const Bytes& bytes) {
    CodePoints out;
    std::size_t at = 0;
    while (at < bytes.size()) {
        bool matched = false;
        for (std::size_t length = 1; length <= 4 && !matched && at + length <= bytes.size(); ++length) {
            std::uint32_t code_point = 0;
            if (length == 1) {
                code_point = bytes[at];
            } else {
                code_point = bytes[at] & (0x7Fu >> length);
                for (std::size_t i = 1; i < length; ++i) {
                    code_point = code_point << 6 | (bytes[at + i] & 0x3Fu);
                }
            }
            std::uint8_t encoding[4];
            if (code_point <= 0x10FFFF && !is_surrogate(code_point) && encode_into(code_point, encoding) == length &&
                std::equal(encoding, encoding + length, bytes.begin() + static_cast<std::ptrdiff_t>(at))) {
                out.push_back(code_point);
                at += length;
                matched = true;
            }
        }
        if (!matched) {
            return std::nullopt;
        }
    }
    return out;
}

inline std::uint32_t bound_of(std::uint32_t code_point) {
    return code_point < 0x80 ? 0x7F : code_point < 0x100 ? 0xFF : code_point < 0x10000 ? 0xFFFF : 0x10FFFF;
}

inline std::vector<Routine> runnable() {
    std::vector<Routine> routines;
    for (const Routine routine : Vardel::utf8::ALL_ROUTINES) {
        if (Vardel::utf8::can_run(routine)) {
            routines.push_back(routine);
        }
    }
    return routines;
}

// What text decodes to: whether it is valid and, when it is, the width bound
// measured and the code points decoded; and whether decoding wrote outside its
// storage.
struct Decoded {
    bool valid = false;
    std::uint32_t max_code_point = 0;
    CodePoints code_points;
    bool wrote_outside = false;

    // What the definition says of valid text that holds `code_points`.
    static Decoded of(CodePoints code_points) {
        std::uint32_t widest = 0x7F;
        for (const std::uint32_t code_point : code_points) {
            widest = std::max(widest, bound_of(code_point));
        }
        return {true, widest, std::move(code_points), false};
    }

    bool operator==(const Decoded&) const = default;
};

// What the definition makes of `bytes`.
inline Decoded reference(const Bytes& bytes) {
    std::optional<CodePoints> code_points = reference_decode(bytes);
    return code_points ? Decoded::of(std::move(*code_points)) : Decoded{};
}

// Calls `write(data)` on storage of `size` units between two guards of `guard`
// units each, which must stay as they were: with a guard, twice, over two
// different fills, so that any write into a guard changes one of them. Returns
// the `size` units written, and sets `wrote_outside` if a guard changed.
template <typename Unit, typename Write>
std::vector<Unit> guarded(std::size_t size, std::size_t guard, bool& wrote_outside, Write write) {
    const Unit fills[] = {static_cast<Unit>(0x5A5A5A5Au), static_cast<Unit>(0xA5A5A5A5u)};
    std::vector<Unit> storage;
    for (int run = 0; run < (guard == 0 ? 1 : 2); ++run) {
        storage.assign(size + 2 * guard, fills[run]);
        write(storage.data() + guard);
        for (std::size_t i = 0; i < guard; ++i) {
            wrote_outside |= storage[i] != fills[run] || storage[guard + size + i] != fills[run];
        }
    }
    return {storage.begin() + static_cast<std::ptrdiff_t>(guard),
            storage.begin() + static_cast<std::ptrdiff_t>(guard + size)};
}

// What `routine` makes of `bytes`: measured, then decoded into storage of
// exactly the units measured, in the narrowest units the width allows. A
// `guard` of 0 leaves the storage bare, for a build under AddressSanitizer.
inline Decoded decode(const Bytes& bytes, Routine routine, std::size_t guard = 0) {
    const Vardel::utf8::Measure measure = Vardel::utf8::measure(bytes.data(), bytes.size(), routine);
    if (!measure.valid) {
        return {};
    }
    Decoded result{true, measure.max_code_point, {}, false};
    const auto decode_as = [&](auto unit) {
        using Unit = decltype(unit);
        const std::vector<Unit> units =
            guarded<Unit>(measure.code_points, guard, result.wrote_outside, [&](Unit* out) {
                Vardel::utf8::decode(bytes.data(), bytes.size(), out, measure.code_points, routine);
            });
        result.code_points.assign(units.begin(), units.end());
    };
    if (measure.max_code_point <= 0xFF) {
        decode_as(std::uint8_t{});
    } else if (measure.max_code_point <= 0xFFFF) {
        decode_as(std::uint16_t{});
    } else {
        decode_as(std::uint32_t{});
    }
    return result;
}

// What code units encode to: the size counted and whether there is an
// encoding; when there is, its bytes, and whether encoding wrote outside them.
struct Encoded {
    std::size_t size = 0;
    bool valid = false;
    Bytes bytes;
    bool wrote_outside = false;

    bool operator==(const Encoded&) const = default;
};

template <typename Unit>
Encoded reference_encode(const std::vector<Unit>& units) {
    Encoded result{0, true, {}, false};
    for (const Unit unit : units) {
        append(result.bytes, unit);
        result.valid &= !is_surrogate(unit);
    }
    result.size = result.bytes.size();
    if (!result.valid) {
        result.bytes.clear();
    }
    return result;
}

// What `routine` makes of `units`: sized, then, when they have an encoding,
// encoded into storage of exactly that size (`guard` as for decode).
template <typename Unit>
Encoded encode_with(const std::vector<Unit>& units, Routine routine, std::size_t guard = 0) {
    const Vardel::utf8::EncodedSize size = Vardel::utf8::encoded_size(units.data(), units.size(), routine);
    Encoded result{size.bytes, size.valid, {}, false};
    if (size.valid) {
        result.bytes = guarded<std::uint8_t>(size.bytes, guard, result.wrote_outside, [&](std::uint8_t* out) {
            Vardel::utf8::encode(units.data(), units.size(), out, size.bytes, routine);
        });
    }
    return result;
}

// How `got` differs from `expected`, for a failure message: "" when it does not.
inline std::string difference(const Decoded& got, const Decoded& expected) {
    if (got == expected) {
        return "";
    }
    if (got.wrote_outside) {
        return "decoding wrote outside its storage";
    }
    if (got.valid != expected.valid) {
        return got.valid ? "valid, but the definition says invalid" : "invalid, but the definition says valid";
    }
    if (got.max_code_point != expected.max_code_point) {
        return "measured a width bound of " + std::to_string(got.max_code_point) + ", not " +
               std::to_string(expected.max_code_point);
    }
    if (got.code_points.size() != expected.code_points.size()) {
        return std::to_string(got.code_points.size()) + " code points, not " +
               std::to_string(expected.code_points.size());
    }
    const auto at = std::mismatch(got.code_points.begin(), got.code_points.end(), expected.code_points.begin());
    return "code point " + std::to_string(at.first - got.code_points.begin()) + " is " + std::to_string(*at.first) +
           ", not " + std::to_string(*at.second);
}

inline std::string difference(const Encoded& got, const Encoded& expected) {
    if (got == expected) {
        return "";
    }
    if (got.wrote_outside) {
        return "encoding wrote outside its storage";
    }
    if (got.size != expected.size || got.valid != expected.valid) {
        return "sized " + std::to_string(got.size) + (got.valid ? " valid" : " invalid") + ", not " +
               std::to_string(expected.size) + (expected.valid ? " valid" : " invalid");
    }
    const auto at = std::mismatch(got.bytes.begin(), got.bytes.end(), expected.bytes.begin());
    return "byte " + std::to_string(at.first - got.bytes.begin()) + " is " + std::to_string(*at.first) + ", not " +
           std::to_string(*at.second);
}

// The first bytes of `text` in hex, and its length, to name an input.
inline std::string describe(const Bytes& text) {
    std::string out = std::to_string(text.size()) + " bytes:";
    char hex[4];
    for (std::size_t i = 0; i < text.size() && i < 48; ++i) {
        std::snprintf(hex, sizeof hex, " %02X", text[i]);
        out += hex;
    }
    return out + (text.size() > 48 ? " ..." : "");
}

// --- the families of inputs -------------------------------------------------------

// Short text, which goes through the copy that pads the end: every code point of
// up to three bytes between ASCII neighbours, five times over; of four bytes, a
// sample and the last few (every code point goes through long text below).
template <typename Check>
bool short_texts(Check check) {
    CodePoints code_points;
    for (std::uint32_t code_point = 0; code_point < 0x10000; ++code_point) {
        if (!is_surrogate(code_point)) {
            code_points.push_back(code_point);
        }
    }
    for (std::uint32_t code_point = 0x10000; code_point <= 0x10FFFF; code_point += 61) {
        code_points.push_back(code_point);
    }
    for (std::uint32_t code_point = 0x10FFC0; code_point <= 0x10FFFF; ++code_point) {
        code_points.push_back(code_point);
    }
    for (const std::uint32_t code_point : code_points) {
        Bytes text = {'a'};
        for (int copies = 0; copies < 5; ++copies) {
            append(text, code_point);
        }
        text.push_back('z');
        if (!check(text, Decoded::of({'a', code_point, code_point, code_point, code_point, code_point, 'z'}))) {
            return false;
        }
    }
    return true;
}

// Long text, where whole blocks are decoded in place: every code point once, in
// runs of each width, and a shuffled mixture of a fifth of them.
template <typename Check>
bool long_texts(Check check) {
    CodePoints code_points;
    for (std::uint32_t code_point = 0; code_point <= 0x10FFFF; ++code_point) {
        if (!is_surrogate(code_point)) {
            code_points.push_back(code_point);
        }
    }
    CodePoints shuffled = code_points;
    std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(20261216));
    shuffled.resize(shuffled.size() / 5);
    for (const auto* order : {&code_points, &shuffled}) {
        for (const std::uint32_t width_bound : {0x7Fu, 0xFFu, 0xFFFFu, 0x10FFFFu}) {
            Bytes text;
            CodePoints expected;
            for (const std::uint32_t code_point : *order) {
                if (code_point > width_bound) {
                    continue;
                }
                append(text, code_point);
                expected.push_back(code_point);
            }
            if (!check(text, Decoded::of(std::move(expected)))) {
                return false;
            }
        }
    }
    return true;
}

// Invalid sequences wherever they stand: at every offset across the first
// blocks of ASCII and of wider text, and as the very end. All are invalid.
template <typename Check>
bool misplaced_invalid_sequences(Check check) {
    const Bytes invalid[] = {
        {0x80},  // a lone continuation byte
        {0xBF},
        {0xC0, 0x80},  // overlong forms
        {0xC1, 0xBF},
        {0xE0, 0x80, 0x80},
        {0xE0, 0x9F, 0xBF},
        {0xF0, 0x80, 0x80, 0x80},
        {0xF0, 0x8F, 0xBF, 0xBF},
        {0xED, 0xA0, 0x80},  // surrogates
        {0xED, 0xB0, 0x80},
        {0xED, 0xBF, 0xBF},
        {0xF4, 0x90, 0x80, 0x80},  // past U+10FFFF
        {0xF5, 0x80, 0x80, 0x80},
        {0xF8, 0x88, 0x80, 0x80},
        {0xFF},
        {0xC3},  // cut short
        {0xE2, 0x82},
        {0xF0, 0x9F, 0x98},
        {0xC3, 0x41},  // a continuation byte missing
        {0xE2, 0x41, 0x82},
        {0xF0, 0x9F, 0x41, 0x80},
        {0xC3, 0xA9, 0xA9},  // one too many
        {0xF0, 0x9F, 0x98, 0x80, 0x80},
    };
    const Bytes fillers[] = {{'x'}, {0xC3, 0xA9}, {0xE4, 0xB8, 0xAD}, {0xF0, 0x9F, 0x98, 0x80}};
    for (const Bytes& filler : fillers) {
        for (const Bytes& bad : invalid) {
            for (std::size_t before = 0; before < 140; before += filler.size()) {
                for (const std::size_t after : {0u, 1u, 2u, 3u, 70u, 200u}) {
                    Bytes text;
                    for (std::size_t i = 0; i < before; i += filler.size()) {
                        text.insert(text.end(), filler.begin(), filler.end());
                    }
                    text.insert(text.end(), bad.begin(), bad.end());
                    for (std::size_t i = 0; i < after; i += filler.size()) {
                        text.insert(text.end(), filler.begin(), filler.end());
                    }
                    if (!check(text, Decoded{})) {
                        return false;
                    }
                }
            }
        }
    }
    return true;
}

// Random bytes, up to 11 of them, mostly drawn from the lead and continuation
// bytes that matter.
template <typename Check>
bool random_bytes(Check check) {
    std::mt19937 random(20261216);
    const std::uint8_t favoured[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC2,
                                     0xDF, 0xE0, 0xE1, 0xED, 0xEF, 0xF0, 0xF1, 0xF4, 0xF5, 0xFF};
    for (int round = 0; round < 100000; ++round) {
        Bytes text(random() % 12);
        for (auto& byte : text) {
            byte = random() % 4 == 0 ? static_cast<std::uint8_t>(random()) : favoured[random() % std::size(favoured)];
        }
        if (!check(text, reference(text))) {
            return false;
        }
    }
    return true;
}

// Valid text of every length up to 400 bytes, which may cut its last sequence
// short, and the same with one byte changed.
template <typename Check>
bool cut_and_mutated_texts(Check check) {
    std::mt19937 random(20261216);
    const std::uint32_t samples[] = {'a',    ' ',    0xE9,   0xFF,   0x100,  0x416,   0x5D0,   0x7FF,   0x800,
                                     0x4E2D, 0xD7FF, 0xE000, 0xFFFD, 0xFFFF, 0x10000, 0x1F600, 0x10FFFF};
    for (std::size_t length = 0; length <= 400; ++length) {
        for (int trial = 0; trial < 6; ++trial) {
            Bytes text;
            while (text.size() < length) {
                append(text, samples[random() % std::size(samples)]);
            }
            text.resize(length);
            if (!check(text, reference(text))) {
                return false;
            }
            if (!text.empty()) {
                text[random() % text.size()] = static_cast<std::uint8_t>(random());
                if (!check(text, reference(text))) {
                    return false;
                }
            }
        }
    }
    return true;
}

// Code units of each width, of every length up to 400 units, for encoding: runs
// of characters of the scripts users write in (long runs of ASCII among them),
// and in a tenth of the wider ones a lone surrogate somewhere, which has no
// encoding. `check` takes the units and what the definition makes of them.
template <typename Check>
bool unit_texts(Check check) {
    std::mt19937 random(20261216);
    const std::uint32_t samples[] = {'a',   ' ',   '\n',   0xE9,   0xFF,   0x100,  0x416,  0x5D0,   0x7FF,   0x800,
                                     0x915, 0xD55C, 0x4E2D, 0xD7FF, 0xE000, 0xFFFD, 0xFFFF, 0x10000, 0x1F600, 0x10FFFF};
    const auto family = [&](auto unit) {
        using Unit = decltype(unit);
        const std::uint32_t largest = sizeof(Unit) == 1 ? 0xFF : sizeof(Unit) == 2 ? 0xFFFF : 0x10FFFF;
        std::vector<std::uint32_t> fitting;
        for (const std::uint32_t sample : samples) {
            if (sample <= largest) {
                fitting.push_back(sample);
            }
        }
        for (std::size_t length = 0; length <= 400; ++length) {
            for (int trial = 0; trial < 4; ++trial) {
                std::vector<Unit> units;
                while (units.size() < length) {
                    const std::uint32_t pick = fitting[random() % fitting.size()];
                    const std::size_t run = pick < 0x80 && random() % 4 == 0 ? 70 : std::size_t{1} << (random() % 5);
                    units.insert(units.end(), std::min(run, length - units.size()), static_cast<Unit>(pick));
                }
                if (sizeof(Unit) > 1 && length != 0 && random() % 10 == 0) {
                    units[random() % length] = static_cast<Unit>(0xD800 + random() % 0x800);
                }
                if (!check(units, reference_encode(units))) {
                    return false;
                }
            }
        }
        return true;
    };
    return family(std::uint8_t{}) && family(std::uint16_t{}) && family(std::uint32_t{});
}

}  // namespace utf8_cases
