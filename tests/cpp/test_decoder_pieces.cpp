// Decoder::check_pieces: a value checked as its input arrives in pieces ends,
// or fails, where a check of the whole input does, whatever the pieces; and the
// decoder goes on from where it stopped instead of reading again.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "test_support.hpp"
#include "vardel/msgpack/decoder.hpp"

namespace {

using test_support::Bytes;
using test_support::from_hex;
using test_support::to_hex;

bool ends_input(const Vardel::DecodeError& error) {
    return error.code() != Vardel::DecodeFailure::UNKNOWN_TAG && error.code() != Vardel::DecodeFailure::TOO_DEEP;
}

// "end N", the failure's kind and offset, or "cut short" when the input ends
// inside the value, of a check of the whole input.
std::string whole(const Bytes& input) {
    Vardel::Decoder decoder(input.data(), input.size());
    Vardel::CheckSink none;
    try {
        decoder.value(none);
    } catch (const Vardel::DecodeError& error) {
        if (ends_input(error)) {
            return "cut short";
        }
        return "failed " + std::to_string(static_cast<int>(error.code())) + " at " + std::to_string(error.offset());
    } catch (const Vardel::NonTextKey& error) {
        return "key at " + std::to_string(error.offset());
    }
    return "end " + std::to_string(decoder.offset());
}

// The same, fed in pieces that end at `cuts`, each piece in a new copy of all
// the input so far (so at a new address); "cut short" when the last piece
// leaves the value incomplete.
std::string in_pieces(const Bytes& input, const std::vector<std::size_t>& cuts) {
    std::unique_ptr<Vardel::Decoder> decoder;
    for (std::size_t cut : cuts) {
        const Bytes so_far(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(cut));
        if (!decoder) {
            decoder = std::make_unique<Vardel::Decoder>(so_far.data(), so_far.size());
        }
        try {
            if (decoder->check_pieces(so_far.data(), so_far.size())) {
                return "end " + std::to_string(decoder->offset());
            }
        } catch (const Vardel::DecodeError& error) {
            return "failed " + std::to_string(static_cast<int>(error.code())) + " at " + std::to_string(error.offset());
        } catch (const Vardel::NonTextKey& error) {
            return "key at " + std::to_string(error.offset());
        }
    }
    return "cut short";
}

TEST(DecoderPieces, EndOrFailAsTheWholeInputDoes) {
    std::mt19937 random(20261217);
    const std::uint8_t favoured[] = {0x00, 0x01, 0x7F, 0x80, 0x81, 0x82, 0x8F, 0x90, 0x91, 0x92,
                                     0x9F, 0xA0, 0xA1, 0xA3, 0xBF, 0xC0, 0xC1, 0xC4, 0xCA, 0xCB,
                                     0xCC, 0xD9, 0xDA, 0xDC, 0xDD, 0xDE, 0xE0, 0xFF};
    for (int round = 0; round < 20000; ++round) {
        Bytes input(random() % 40);
        for (auto& byte : input) {
            byte = random() % 4 == 0 ? static_cast<std::uint8_t>(random()) : favoured[random() % std::size(favoured)];
        }
        const std::string expected = whole(input);
        // Pieces that end at random places, then at the end.
        std::vector<std::size_t> cuts;
        for (std::size_t at = 0; at < input.size(); at += 1 + random() % 6) {
            cuts.push_back(at);
        }
        cuts.push_back(input.size());
        SCOPED_TRACE(to_hex(input.data(), input.size()));
        ASSERT_EQ(in_pieces(input, cuts), expected);
    }
}

// Nesting to the limit and past it, keys that are containers included: the
// containers a piece leaves open are kept between calls, so depth counts as in
// one pass, whether the pieces are single bytes or cut containers' headers.
TEST(DecoderPieces, DepthCountsAcrossPieces) {
    auto deep = [](const Bytes& unit, std::size_t times, const Bytes& end) {
        Bytes input;
        for (std::size_t i = 0; i < times; ++i) {
            input.insert(input.end(), unit.begin(), unit.end());
        }
        input.insert(input.end(), end.begin(), end.end());
        return input;
    };
    const struct {
        Bytes input;
        std::string expected;
    } cases[] = {
        {deep({0x91}, 1023, {0x90}), "end 1024"},
        {deep({0x91}, 1024, {0x90}), "failed 7 at 1024"},
        {deep({0xDC, 0x00, 0x01}, 1024, {0xC0}), "end 3073"},
        {deep({0xDC, 0x00, 0x01}, 1025, {0xC0}), "failed 7 at 3072"},
        {deep({0x81, 0xA0}, 1023, {0x80}), "end 2047"},
        {deep({0x81, 0xA0}, 1024, {0x80}), "failed 7 at 2048"},
        {deep({0x81}, 1023, {0x80}), "key at 1023"},
        {deep({0x81}, 1024, {0x80}), "failed 7 at 1024"},
        {deep({0x81, 0x91}, 511, {0x90}), "key at 1021"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(to_hex(c.input.data(), std::min<std::size_t>(c.input.size(), 8)));
        ASSERT_EQ(whole(c.input), c.expected);
        for (std::size_t step : {std::size_t{1}, std::size_t{2}, std::size_t{700}}) {
            std::vector<std::size_t> cuts;
            for (std::size_t at = step; at < c.input.size(); at += step) {
                cuts.push_back(at);
            }
            cuts.push_back(c.input.size());
            EXPECT_EQ(in_pieces(c.input, cuts), c.expected) << "pieces of " << step;
        }
    }
}

// Once an element is passed, check_pieces does not read it again: bytes that
// would fail are never seen.
TEST(DecoderPieces, WhatIsPassedIsNotReadAgain) {
    Bytes input = from_hex("94 A3 61 62 63 01 02 03");
    Vardel::Decoder decoder(input.data(), 3);
    ASSERT_FALSE(decoder.check_pieces(input.data(), 3));  // inside the str
    ASSERT_FALSE(decoder.check_pieces(input.data(), 6));  // after the 01
    input[1] = 0xC1;
    input[5] = 0xC1;
    ASSERT_TRUE(decoder.check_pieces(input.data(), input.size()));
    EXPECT_EQ(decoder.offset(), input.size());
}

// A key that is not text is refused once complete, even when it arrives in
// pieces.
TEST(DecoderPieces, KeysThatAreNotTextAreRefusedOnceComplete) {
    const Bytes input = from_hex("81 92 01 A2 61 62 C0");
    Vardel::Decoder decoder(input.data(), 4);
    ASSERT_FALSE(decoder.check_pieces(input.data(), 4));
    try {
        decoder.check_pieces(input.data(), input.size());
        FAIL() << "a key that is not text passed";
    } catch (const Vardel::NonTextKey& error) {
        EXPECT_EQ(error.offset(), 1u);
    }
}

}  // namespace
