#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "utf8_cases.hpp"
#include "vardel/utf8.hpp"

namespace {

using utf8_cases::Bytes;
using utf8_cases::Decoded;
using utf8_cases::Encoded;
using Vardel::utf8::Routine;

class Utf8 : public testing::TestWithParam<Routine> {
protected:
    // Checks what the routine makes of `text` against `expected`; false when it
    // differs, to stop the family. Storage is exactly as large as the text
    // needs, as a str's is, so that writing past it is seen by the sanitizers.
    bool decodes_as(const Bytes& text, const Decoded& expected) const {
        const std::string difference = utf8_cases::difference(utf8_cases::decode(text, GetParam()), expected);
        EXPECT_EQ(difference, "") << utf8_cases::describe(text);
        return difference.empty();
    }
};

INSTANTIATE_TEST_SUITE_P(Routines, Utf8, testing::ValuesIn(utf8_cases::runnable()),
                         [](const testing::TestParamInfo<Routine>& info) {
                             switch (info.param) {
                                 case Routine::SSE41:
                                     return std::string("Sse41");
                                 case Routine::AVX2:
                                     return std::string("Avx2");
                                 case Routine::AVX512:
                                     return std::string("Avx512");
                                 case Routine::NEON:
                                     return std::string("Neon");
                                 default:
                                     return std::string("Scalar");
                             }
                         });

TEST_P(Utf8, ShortTextDecodesAndIsMeasured) {
    utf8_cases::short_texts([&](const Bytes& text, const Decoded& expected) { return decodes_as(text, expected); });
}

TEST_P(Utf8, EveryCodePointDecodesInLongText) {
    utf8_cases::long_texts([&](const Bytes& text, const Decoded& expected) { return decodes_as(text, expected); });
}

TEST_P(Utf8, InvalidSequencesAreRefusedWhereverTheyStand) {
    utf8_cases::misplaced_invalid_sequences([&](const Bytes& text, const Decoded& expected) {
        // The definition is slow: hold it to the short texts only, the bad form at
        // their start.
        if (text.size() <= 16) {
            EXPECT_FALSE(utf8_cases::reference_decode(text).has_value()) << utf8_cases::describe(text);
        }
        return !HasFailure() && decodes_as(text, expected);
    });
}

// Decoding agrees with the definition on validity, on the width and on every
// code point.
TEST_P(Utf8, RandomBytesDecodeAsTheDefinitionSays) {
    int valid = 0;
    utf8_cases::random_bytes([&](const Bytes& text, const Decoded& expected) {
        valid += expected.valid ? 1 : 0;
        return decodes_as(text, expected);
    });
    EXPECT_GT(valid, 2500);
}

TEST_P(Utf8, CutAndMutatedTextDecodesAsTheDefinitionSays) {
    utf8_cases::cut_and_mutated_texts(
        [&](const Bytes& text, const Decoded& expected) { return decodes_as(text, expected); });
}

// The size of each width's code units in UTF-8, whether they have an encoding,
// and the bytes written into storage of exactly that size, against the
// definition.
TEST_P(Utf8, CodeUnitsEncodeAsTheDefinitionSays) {
    utf8_cases::unit_texts([&](const auto& units, const Encoded& expected) {
        const std::string difference = utf8_cases::difference(utf8_cases::encode_with(units, GetParam()), expected);
        EXPECT_EQ(difference, "") << units.size() << " units of " << sizeof(units[0]) << " bytes";
        return difference.empty();
    });
}

// At the edges of memory it may not touch, each pass reads and writes only
// its text and its storage, and agrees with the definition.
TEST_P(Utf8, EveryPassKeepsWithinTextAndStorageAtAPageEdge) {
    EXPECT_EQ(utf8_cases::fenced_difference(GetParam()), "");
}

TEST(Utf8Choice, TheRoutineChosenForEachCpuAndText) { EXPECT_EQ(utf8_cases::routine_choice_difference(), ""); }

}  // namespace
