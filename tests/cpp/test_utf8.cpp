#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <random>
#include <vector>

#include "vardel/utf8.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
using Vardel::utf8::Routine;

// The encoding of one code point, by the definition.
Bytes encode(std::uint32_t code_point) {
    if (code_point < 0x80) return {static_cast<std::uint8_t>(code_point)};
    if (code_point < 0x800) {
        return {static_cast<std::uint8_t>(0xC0 | code_point >> 6), static_cast<std::uint8_t>(0x80 | (code_point & 0x3F))};
    }
    if (code_point < 0x10000) {
        return {static_cast<std::uint8_t>(0xE0 | code_point >> 12),
                static_cast<std::uint8_t>(0x80 | (code_point >> 6 & 0x3F)),
                static_cast<std::uint8_t>(0x80 | (code_point & 0x3F))};
    }
    return {static_cast<std::uint8_t>(0xF0 | code_point >> 18), static_cast<std::uint8_t>(0x80 | (code_point >> 12 & 0x3F)),
            static_cast<std::uint8_t>(0x80 | (code_point >> 6 & 0x3F)), static_cast<std::uint8_t>(0x80 | (code_point & 0x3F))};
}

bool is_surrogate(std::uint32_t code_point) { return code_point >= 0xD800 && code_point <= 0xDFFF; }

// A slow decoder written from the definition: try every code point's encoding
// at each position.
std::optional<std::vector<std::uint32_t>> reference_decode(const Bytes& bytes) {
    std::vector<std::uint32_t> out;
    std::size_t at = 0;
    while (at < bytes.size()) {
        bool matched = false;
        for (std::size_t length = 1; length <= 4 && !matched && at + length <= bytes.size(); ++length) {
            std::uint32_t code_point = 0;
            if (length == 1) {
                code_point = bytes[at];
            } else {
                code_point = bytes[at] & (0x7Fu >> length);
                for (std::size_t i = 1; i < length; ++i) code_point = code_point << 6 | (bytes[at + i] & 0x3Fu);
            }
            if (code_point <= 0x10FFFF && !is_surrogate(code_point) && encode(code_point) == Bytes(bytes.begin() + at, bytes.begin() + at + length)) {
                out.push_back(code_point);
                at += length;
                matched = true;
            }
        }
        if (!matched) return std::nullopt;
    }
    return out;
}

std::uint32_t bound_of(std::uint32_t code_point) {
    return code_point < 0x80 ? 0x7F : code_point < 0x100 ? 0xFF : code_point < 0x10000 ? 0xFFFF : 0x10FFFF;
}

std::vector<Routine> runnable() {
    std::vector<Routine> routines;
    for (const Routine routine : Vardel::utf8::ALL_ROUTINES) {
        if (Vardel::utf8::can_run(routine)) routines.push_back(routine);
    }
    return routines;
}

template <typename Unit>
std::vector<std::uint32_t> decode_as(const Bytes& bytes, std::size_t code_points, Routine routine) {
    // The storage is exactly as large as the text needs, as a str's is, so that
    // writing past it is seen by the sanitizers.
    std::vector<Unit> units(code_points);
    Vardel::utf8::decode(bytes.data(), bytes.size(), units.data(), code_points, routine);
    return {units.begin(), units.end()};
}

// What `routine` makes of `bytes`: its code points, or nothing for invalid text.
// The measure must agree with the code points decoded.
std::optional<std::vector<std::uint32_t>> decode(const Bytes& bytes, Routine routine) {
    const Vardel::utf8::Measure measure = Vardel::utf8::measure(bytes.data(), bytes.size(), routine);
    if (!measure.valid) return std::nullopt;
    std::vector<std::uint32_t> out;
    if (measure.max_code_point <= 0xFF) {
        out = decode_as<std::uint8_t>(bytes, measure.code_points, routine);
    } else if (measure.max_code_point <= 0xFFFF) {
        out = decode_as<std::uint16_t>(bytes, measure.code_points, routine);
    } else {
        out = decode_as<std::uint32_t>(bytes, measure.code_points, routine);
    }
    std::uint32_t widest = 0x7F;
    for (const std::uint32_t code_point : out) widest = std::max(widest, bound_of(code_point));
    EXPECT_EQ(measure.max_code_point, widest) << Vardel::utf8::name_of(routine);
    return out;
}

class Utf8 : public testing::TestWithParam<Routine> {};

INSTANTIATE_TEST_SUITE_P(Routines, Utf8, testing::ValuesIn(runnable()),
                         [](const testing::TestParamInfo<Routine>& info) {
                             switch (info.param) {
                                 case Routine::SSE41: return std::string("Sse41");
                                 case Routine::AVX2: return std::string("Avx2");
                                 case Routine::AVX512: return std::string("Avx512");
                                 default: return std::string("Scalar");
                             }
                         });

// Short text, which goes through the copy that pads the end: every code point of
// up to three bytes; of four bytes, a sample and the last few (every code point
// goes through long text below).
TEST_P(Utf8, ShortTextDecodesAndIsMeasured) {
    std::vector<std::uint32_t> code_points;
    for (std::uint32_t code_point = 0; code_point < 0x10000; ++code_point) {
        if (!is_surrogate(code_point)) code_points.push_back(code_point);
    }
    for (std::uint32_t code_point = 0x10000; code_point <= 0x10FFFF; code_point += 61) code_points.push_back(code_point);
    for (std::uint32_t code_point = 0x10FFC0; code_point <= 0x10FFFF; ++code_point) code_points.push_back(code_point);
    for (const std::uint32_t code_point : code_points) {
        // Between ASCII neighbours.
        Bytes text = {'a'};
        const Bytes one = encode(code_point);
        for (int copies = 0; copies < 5; ++copies) text.insert(text.end(), one.begin(), one.end());
        text.push_back('z');
        const auto decoded = decode(text, GetParam());
        ASSERT_TRUE(decoded.has_value()) << code_point;
        ASSERT_EQ(*decoded, (std::vector<std::uint32_t>{'a', code_point, code_point, code_point, code_point, code_point, 'z'}));
    }
}

// Long text, where whole blocks are decoded in place: every code point once, in
// runs of each width, and a shuffled mixture.
TEST_P(Utf8, EveryCodePointDecodesInLongText) {
    std::vector<std::uint32_t> code_points;
    for (std::uint32_t code_point = 0; code_point <= 0x10FFFF; ++code_point) {
        if (!is_surrogate(code_point)) code_points.push_back(code_point);
    }
    // The mixture: a fifth of them, shuffled.
    std::vector<std::uint32_t> shuffled = code_points;
    std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(20261216));
    shuffled.resize(shuffled.size() / 5);
    for (const auto* order : {&code_points, &shuffled}) {
        for (const std::uint32_t width_bound : {0x7Fu, 0xFFu, 0xFFFFu, 0x10FFFFu}) {
            Bytes text;
            std::vector<std::uint32_t> expected;
            for (const std::uint32_t code_point : *order) {
                if (code_point > width_bound) continue;
                const Bytes one = encode(code_point);
                text.insert(text.end(), one.begin(), one.end());
                expected.push_back(code_point);
            }
            const auto decoded = decode(text, GetParam());
            ASSERT_TRUE(decoded.has_value()) << width_bound;
            ASSERT_TRUE(*decoded == expected) << width_bound;
        }
    }
}

// Each refused wherever it stands: at every offset across the first blocks of
// ASCII and of wider text, and as the very end.
TEST_P(Utf8, InvalidSequencesAreRefusedWhereverTheyStand) {
    const Bytes invalid[] = {
        {0x80},                    // a lone continuation byte
        {0xBF},
        {0xC0, 0x80},              // overlong forms
        {0xC1, 0xBF},
        {0xE0, 0x80, 0x80},
        {0xE0, 0x9F, 0xBF},
        {0xF0, 0x80, 0x80, 0x80},
        {0xF0, 0x8F, 0xBF, 0xBF},
        {0xED, 0xA0, 0x80},        // surrogates
        {0xED, 0xB0, 0x80},
        {0xED, 0xBF, 0xBF},
        {0xF4, 0x90, 0x80, 0x80},  // past U+10FFFF
        {0xF5, 0x80, 0x80, 0x80},
        {0xF8, 0x88, 0x80, 0x80},
        {0xFF},
        {0xC3},                    // cut short
        {0xE2, 0x82},
        {0xF0, 0x9F, 0x98},
        {0xC3, 0x41},              // a continuation byte missing
        {0xE2, 0x41, 0x82},
        {0xF0, 0x9F, 0x41, 0x80},
        {0xC3, 0xA9, 0xA9},        // one too many
        {0xF0, 0x9F, 0x98, 0x80, 0x80},
    };
    const Bytes fillers[] = {{'x'}, {0xC3, 0xA9}, {0xE4, 0xB8, 0xAD}, {0xF0, 0x9F, 0x98, 0x80}};
    for (const Bytes& filler : fillers) {
        for (const Bytes& bad : invalid) {
            for (std::size_t before = 0; before < 140; before += filler.size()) {
                for (const std::size_t after : {0u, 1u, 2u, 3u, 70u, 200u}) {
                    Bytes text;
                    for (std::size_t i = 0; i < before; i += filler.size()) text.insert(text.end(), filler.begin(), filler.end());
                    text.insert(text.end(), bad.begin(), bad.end());
                    for (std::size_t i = 0; i < after; i += filler.size()) text.insert(text.end(), filler.begin(), filler.end());
                    if (before == 0) ASSERT_FALSE(reference_decode(text).has_value());
                    ASSERT_FALSE(decode(text, GetParam()).has_value())
                        << "before " << before << ", after " << after << ", filler of " << filler.size();
                }
            }
        }
    }
}

// Random bytes, mostly drawn from the lead and continuation bytes that matter,
// and valid text of every length up to a few hundred bytes with one byte
// changed: decoding agrees with the definition on validity and on every code
// point.
TEST_P(Utf8, RandomAndMutatedTextDecodesAsTheDefinitionSays) {
    std::mt19937 random(20261216);
    const std::uint8_t favoured[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC2,
                                     0xDF, 0xE0, 0xE1, 0xED, 0xEF, 0xF0, 0xF1, 0xF4, 0xF5, 0xFF};
    int valid = 0;
    for (int round = 0; round < 100000; ++round) {
        Bytes text(random() % 12);
        for (auto& byte : text) {
            byte = random() % 4 == 0 ? static_cast<std::uint8_t>(random()) : favoured[random() % std::size(favoured)];
        }
        const auto expected = reference_decode(text);
        valid += expected.has_value() ? 1 : 0;
        ASSERT_EQ(decode(text, GetParam()), expected);
    }
    EXPECT_GT(valid, 2500);
    const std::uint32_t samples[] = {'a', ' ', 0xE9, 0xFF, 0x100, 0x416, 0x5D0, 0x7FF, 0x800, 0x4E2D, 0xD7FF, 0xE000,
                                     0xFFFD, 0xFFFF, 0x10000, 0x1F600, 0x10FFFF};
    for (std::size_t length = 0; length <= 400; ++length) {
        for (int trial = 0; trial < 6; ++trial) {
            Bytes text;
            while (text.size() < length) {
                const Bytes one = encode(samples[random() % std::size(samples)]);
                text.insert(text.end(), one.begin(), one.end());
            }
            text.resize(length);  // may cut the last sequence short
            ASSERT_EQ(decode(text, GetParam()), reference_decode(text)) << length;
            if (!text.empty()) {
                text[random() % text.size()] = static_cast<std::uint8_t>(random());
                ASSERT_EQ(decode(text, GetParam()), reference_decode(text)) << length;
            }
        }
    }
}

}  // namespace
