#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <random>
#include <vector>

#include "vardel/utf8.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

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

std::optional<std::vector<std::uint32_t>> decode(const Bytes& bytes) {
    const Vardel::utf8::Measure measure = Vardel::utf8::measure(bytes.data(), bytes.size());
    std::vector<std::uint32_t> out(measure.code_points);
    if (!Vardel::utf8::decode(bytes.data(), bytes.size(), out.data(), out.size())) return std::nullopt;
    return out;
}

std::uint32_t bound_of(std::uint32_t code_point) {
    return code_point < 0x80 ? 0x7F : code_point < 0x100 ? 0xFF : code_point < 0x10000 ? 0xFFFF : 0x10FFFF;
}

TEST(Utf8, EveryCodePointDecodesAndIsMeasured) {
    for (std::uint32_t code_point = 0; code_point <= 0x10FFFF; ++code_point) {
        if (is_surrogate(code_point)) continue;
        // Between ASCII neighbours, and long enough for the block-wise paths.
        Bytes text = {'a'};
        const Bytes one = encode(code_point);
        for (int copies = 0; copies < 5; ++copies) text.insert(text.end(), one.begin(), one.end());
        text.push_back('z');
        const Vardel::utf8::Measure measure = Vardel::utf8::measure(text.data(), text.size());
        ASSERT_EQ(measure.code_points, 7u) << code_point;
        ASSERT_EQ(measure.max_code_point, std::max<std::uint32_t>(bound_of(code_point), 0x7F)) << code_point;
        std::vector<std::uint32_t> out(7);
        ASSERT_TRUE(Vardel::utf8::decode(text.data(), text.size(), out.data(), out.size())) << code_point;
        ASSERT_EQ(out, (std::vector<std::uint32_t>{'a', code_point, code_point, code_point, code_point, code_point, 'z'}));
    }
}

// Each refused at the front, in the middle and at the very end of longer text,
// so that both the four-byte reads and the tail meet it.
TEST(Utf8, InvalidSequencesAreRefusedWhereverTheyStand) {
    const Bytes invalid[] = {
        {0x80},                    // a lone continuation byte
        {0xBF},
        {0xC0, 0x80},              // overlong forms
        {0xC1, 0xBF},
        {0xE0, 0x9F, 0xBF},
        {0xF0, 0x8F, 0xBF, 0xBF},
        {0xED, 0xA0, 0x80},        // surrogates
        {0xED, 0xBF, 0xBF},
        {0xF4, 0x90, 0x80, 0x80},  // past U+10FFFF
        {0xF5, 0x80, 0x80, 0x80},
        {0xFF},
        {0xC3},                    // cut short
        {0xE2, 0x82},
        {0xF0, 0x9F, 0x98},
        {0xC3, 0x41},              // a continuation byte missing
        {0xE2, 0x41, 0x82},
        {0xF0, 0x9F, 0x41, 0x80},
    };
    for (const Bytes& bad : invalid) {
        for (const std::size_t before : {0u, 3u, 20u}) {
            for (const std::size_t after : {0u, 2u, 20u}) {
                Bytes text(before, 'x');
                text.insert(text.end(), bad.begin(), bad.end());
                text.insert(text.end(), after, 'y');
                SCOPED_TRACE(testing::Message() << "bytes before " << before << ", after " << after);
                ASSERT_FALSE(reference_decode(text).has_value());
                EXPECT_FALSE(decode(text).has_value());
            }
        }
    }
}

// Random bytes, mostly drawn from the lead and continuation bytes that matter:
// decoding agrees with the definition on validity and on every code point.
TEST(Utf8, RandomBytesDecodeAsTheDefinitionSays) {
    std::mt19937 random(20261216);
    const std::uint8_t favoured[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC2,
                                     0xDF, 0xE0, 0xE1, 0xED, 0xEF, 0xF0, 0xF1, 0xF4, 0xF5, 0xFF};
    int valid = 0;
    for (int round = 0; round < 200000; ++round) {
        Bytes text(random() % 12);
        for (auto& byte : text) {
            byte = random() % 4 == 0 ? static_cast<std::uint8_t>(random()) : favoured[random() % std::size(favoured)];
        }
        const auto expected = reference_decode(text);
        valid += expected.has_value() ? 1 : 0;
        ASSERT_EQ(decode(text), expected);
    }
    EXPECT_GT(valid, 5000);
}

}  // namespace
