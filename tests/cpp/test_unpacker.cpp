/*
 * Checks the Vardel Unpacker against hand-written MessagePack bytes, each case pairing hex input
 * with an expected value tree or an expected error message. Trees are compared with same_tree, so
 * the variant alternative matters as much as the value, and errors are caught with
 * runtime_error_message and compared as exact text. Cases cover integer, scalar, string, binary
 * and container forms, non-text map keys, refused tags, trailing bytes, truncation, huge declared
 * counts and the nesting-depth limit.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <variant>
#include <vector>

#include "test_support.hpp"
#include "vardel/msgpack/constants.hpp"
#include "vardel/msgpack/unpacker.hpp"

namespace {

using namespace test_support;

struct DecodeCase {
    const char* input_hex;
    MsgPackValue expected;
};

// ASSERT_NO_THROW returns only from this helper, so a throwing case is reported and the caller's
// loop goes on to the next case.
void expect_decodes(const DecodeCase& c) {
    SCOPED_TRACE(c.input_hex);
    MsgPackValue actual;
    ASSERT_NO_THROW(actual = unpack_hex(c.input_hex));
    EXPECT_TRUE(same_tree(c.expected, actual));
}

// Positive and negative fixints and the int forms decode as signed; the uint
// forms decode as unsigned, whatever their value.
TEST(UnpackerIntegers, DecodeToTheAlternativeOfTheirForm) {
    // The fixed signed forms read as two's complement: "D0 FF" gives -1 and "D1 FF FE" gives -2,
    // while "CC FF" stays unsigned 255.
    const DecodeCase cases[] = {
        {"00", i64(0)},
        {"7F", i64(127)},
        {"E0", i64(-32)},
        {"FF", i64(-1)},
        {"CC 05", u64(5)},
        {"CC FF", u64(255)},
        {"CD 01 00", u64(256)},
        {"CE 00 01 00 00", u64(65536)},
        {"CF FF FF FF FF FF FF FF FF", u64(UINT64_MAX)},
        {"D0 FF", i64(-1)},
        {"D0 7F", i64(127)},
        {"D1 FF FE", i64(-2)},
        {"D2 80 00 00 00", i64(-2147483648LL)},
        {"D3 FF FF FF FF FF FF FF FF", i64(-1)},
        {"D3 80 00 00 00 00 00 00 00", i64(INT64_MIN)},
    };
    for (const auto& c : cases) expect_decodes(c);
}

TEST(UnpackerScalars, DecodeNilBooleansAndDoubles) {
    // The last two cases rely on same_tree's bit comparison: -0.0 must keep its sign bit and the
    // NaN its exact payload.
    const DecodeCase cases[] = {
        {"C0", nil()},
        {"C2", boolean(false)},
        {"C3", boolean(true)},
        {"CB 3F F0 00 00 00 00 00 00", real(1.0)},
        {"CB 80 00 00 00 00 00 00 00", real(-0.0)},
        {"CB 7F F8 00 00 00 00 00 42", real(std::bit_cast<double>(0x7FF8000000000042ull))},
    };
    for (const auto& c : cases) expect_decodes(c);
}

TEST(UnpackerStrings, DecodeTextAndBinaryPayloads) {
    // Every header form must accept a zero length. "A3 61 00 FF" shows text bytes pass through
    // unchanged, NUL and 0xFF included; the length-taking std::string constructor keeps the NUL in
    // the expected value.
    const DecodeCase cases[] = {
        {"A0", text("")},
        {"D9 00", text("")},
        {"DA 00 00", text("")},
        {"DB 00 00 00 00", text("")},
        {"A3 61 62 63", text("abc")},
        {"D9 03 61 62 63", text("abc")},
        {"A3 61 00 FF", text(std::string("a\0\xFF", 3))},
        {"C4 00", binary({})},
        {"C4 02 00 FF", binary({0x00, 0xFF})},
        {"C5 00 01 7F", binary({0x7F})},
        {"C6 00 00 00 01 80", binary({0x80})},
    };
    for (const auto& c : cases) expect_decodes(c);
}

TEST(UnpackerContainers, DecodeArraysAndMapsOfEveryHeaderForm) {
    // "82 A1 62 01 A1 61 02" lists b before a, and same_tree compares entries in iteration order,
    // so the expected map is built in that order too.
    const DecodeCase cases[] = {
        {"90", array_of()},
        {"DC 00 00", array_of()},
        {"DD 00 00 00 00", array_of()},
        {"80", map_of()},
        {"DE 00 00", map_of()},
        {"DF 00 00 00 00", map_of()},
        {"92 01 C3", array_of(i64(1), boolean(true))},
        {"DC 00 02 01 C3", array_of(i64(1), boolean(true))},
        {"91 91 90", array_of(array_of(array_of()))},
        {"82 A1 62 01 A1 61 02", map_of(entry("b", i64(1)), entry("a", i64(2)))},
        {"DE 00 01 A0 81 A1 6B 92 C0 C2", map_of(entry("", map_of(entry("k", array_of(nil(), boolean(false))))))},
    };
    for (const auto& c : cases) expect_decodes(c);
}

TEST(UnpackerContainers, RepeatedMapKeyKeepsItsFirstPositionAndLastValue) {
    // The input holds b:1, a:2, b:3; the expected map is built as b:3 then a:2 and compared in
    // iteration order.
    expect_decodes({"83 A1 62 01 A1 61 02 A1 62 03", map_of(entry("b", i64(3)), entry("a", i64(2)))});
}

TEST(UnpackerContainers, MapKeysThatAreNotTextThrowBadVariantAccess) {
    // Keys are an integer, nil, an array, and lastly a binary after a valid text key; the error is
    // std::bad_variant_access, which runtime_error_message does not catch, hence EXPECT_THROW.
    const char* inputs[] = {"81 01 02", "81 C0 01", "81 91 A1 61 02", "82 A1 61 01 C4 01 61 02"};
    for (const char* input : inputs) {
        SCOPED_TRACE(input);
        EXPECT_THROW(unpack_hex(input), std::bad_variant_access);
    }
}

TEST(UnpackerTags, RefusedFirstBytesNameTheTag) {
    struct Case {
        const char* input_hex;
        const char* message;
    };
    // Refused tags are named the same way whether they are the first byte, an array element or a
    // map value.
    const Case cases[] = {
        {"C1", "Unknown tag: 0xC1"},          {"CA 00 00 00 00", "Unknown tag: 0xCA"},
        {"C7 01 01 00", "Unknown tag: 0xC7"}, {"D4 01 00", "Unknown tag: 0xD4"},
        {"91 C1", "Unknown tag: 0xC1"},       {"81 A1 61 CA 00 00 00 00", "Unknown tag: 0xCA"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input_hex);
        EXPECT_EQ(runtime_error_message([&] { unpack_hex(c.input_hex); }), c.message);
    }

    // Each tag fills all 16 bytes, so whatever length or payload it might be taken to declare is
    // present and no truncation error can come first.
    for (std::uint8_t tag : {0xC1, 0xC7, 0xC8, 0xC9, 0xCA, 0xD4, 0xD5, 0xD6, 0xD7, 0xD8}) {
        char expected[32];
        // Two upper-case hex digits, e.g. 0xC7 gives "Unknown tag: 0xC7".
        std::snprintf(expected, sizeof expected, "Unknown tag: 0x%02X", static_cast<unsigned>(tag));
        SCOPED_TRACE(expected);
        const Bytes input(16, tag);
        EXPECT_EQ(runtime_error_message([&] { unpack_bytes(input); }), expected);
    }
}

TEST(UnpackerInput, BytesAfterTheFirstValueAreIgnored) {
    expect_decodes({"01 02", i64(1)});
    expect_decodes({"C0 C0", nil()});
    // The trailing C1 would be refused if read, so passing shows decoding stops after the array's
    // single element.
    expect_decodes({"91 05 C1", array_of(i64(5))});
}

TEST(UnpackerInput, TruncatedInputNamesTheReadThatFailed) {
    struct Case {
        const char* input_hex;
        const char* message;
    };
    // The message names the read that ran out: "byte" for a tag or one-byte field ("CC", "C4"),
    // "string" and "bytes" for payloads, and uint16/32/64 for wider fields, the double body of "CB
    // 00" included.
    const Case cases[] = {
        {"", "Buffer overflow reading byte"},
        {"DC 00 05 01 02", "Buffer overflow reading byte"},
        {"82 A1 61 01", "Buffer overflow reading byte"},
        {"81 A1 61", "Buffer overflow reading byte"},
        {"CC", "Buffer overflow reading byte"},
        {"C4", "Buffer overflow reading byte"},
        {"A5 61 62", "Buffer overflow reading string"},
        {"D9 03 61", "Buffer overflow reading string"},
        {"C5 00 03 01", "Buffer overflow reading bytes"},
        {"CD 01", "Buffer overflow reading uint16"},
        {"C5 00", "Buffer overflow reading uint16"},
        {"DE 00", "Buffer overflow reading uint16"},
        {"CE 00 00 00", "Buffer overflow reading uint32"},
        {"DD 00 00 00", "Buffer overflow reading uint32"},
        {"CB 00", "Buffer overflow reading uint64"},
        {"D3 FF FF FF FF FF FF FF", "Buffer overflow reading uint64"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input_hex);
        EXPECT_EQ(runtime_error_message([&] { unpack_hex(c.input_hex); }), c.message);
    }
}

// A huge declared count with nothing behind it must fail on the first missing
// element, without reserving room for the declared count first (a reservation
// of billions of elements would abort under AddressSanitizer).
TEST(UnpackerInput, HugeDeclaredCountsFailOnTheMissingElement) {
    const char* inputs[] = {"DD FF FF FF FF", "DF FF FF FF FF",    "DD FF FF FF FF C0 C0",
                            "DC FF FF 01",    "DB FF FF FF FF 61", "C6 FF FF FF FF 01"};
    // Paired with inputs by index. The third input decodes two nils before failing on the third
    // element; the str and bin inputs fail on their payload.
    const char* messages[] = {"Buffer overflow reading byte",   "Buffer overflow reading byte",
                              "Buffer overflow reading byte",   "Buffer overflow reading byte",
                              "Buffer overflow reading string", "Buffer overflow reading bytes"};
    for (std::size_t i = 0; i < std::size(inputs); ++i) {
        SCOPED_TRACE(inputs[i]);
        EXPECT_EQ(runtime_error_message([&] { unpack_hex(inputs[i]); }), messages[i]);
    }
}

// Nesting builders: `levels` containers, each holding the next, with an empty
// container innermost. A map holds its child under the empty key.
enum class Shape { arrays, maps, alternating };

// Writes levels - 1 single-entry headers (0x91, or 0x81 followed by the empty key 0xA0), then one
// empty container. Alternating puts maps at even levels: nested(alternating, 3) gives 91 81 A0 90,
// depth 3.
Bytes nested(Shape shape, std::size_t levels) {
    Bytes out;
    for (std::size_t level = 1; level < levels; ++level) {
        const bool map = shape == Shape::maps || (shape == Shape::alternating && level % 2 == 0);
        if (map) {
            out.push_back(0x81);
            out.push_back(0xA0);
        } else {
            out.push_back(0x91);
        }
    }
    // The innermost container is level `levels`, so it follows the same parity rule; levels 0
    // still writes one container.
    const bool innermost_map = shape == Shape::maps || (shape == Shape::alternating && levels % 2 == 0);
    out.push_back(innermost_map ? 0x80 : 0x90);
    return out;
}

// Follows only the first element or entry, which is all nested builds; an empty container counts 1
// and a scalar 0, so nested(shape, n) yields n for n of 1 or more.
std::size_t depth_of(const MsgPackValue& value) {
    if (const auto* array = std::get_if<MsgPackArray>(&value.data)) {
        return 1 + (array->empty() ? 0 : depth_of(array->front()));
    }
    if (const auto* map = std::get_if<MsgPackMap>(&value.data)) {
        return 1 + (map->empty() ? 0 : depth_of(map->begin()->second));
    }
    return 0;
}

class UnpackerNesting : public testing::TestWithParam<Shape> {};

TEST_P(UnpackerNesting, UpToTheDepthLimitDecodes) {
    const std::size_t limit = Vardel::MAX_NESTING_DEPTH;
    // Pinned because the other test searches the error message for the text "1024".
    ASSERT_EQ(limit, 1024u);
    const MsgPackValue value = unpack_bytes(nested(GetParam(), limit));
    EXPECT_EQ(depth_of(value), limit);
}

TEST_P(UnpackerNesting, BeyondTheDepthLimitThrowsNamingTheLimit) {
    const Bytes input = nested(GetParam(), Vardel::MAX_NESTING_DEPTH + 1);
    const std::string message = runtime_error_message([&] { unpack_bytes(input); });
    // Only substrings are checked, so the wording may change as long as it mentions depth and the
    // limit.
    EXPECT_NE(message.find("depth"), std::string::npos) << message;
    EXPECT_NE(message.find("1024"), std::string::npos) << message;
}

// The name generator gives readable suffixes such as
// Shapes/UnpackerNesting.UpToTheDepthLimitDecodes/Maps.
INSTANTIATE_TEST_SUITE_P(Shapes, UnpackerNesting, testing::Values(Shape::arrays, Shape::maps, Shape::alternating),
                         [](const testing::TestParamInfo<Shape>& info) {
                             switch (info.param) {
                                 case Shape::arrays:
                                     return "Arrays";
                                 case Shape::maps:
                                     return "Maps";
                                 default:
                                     return "Alternating";
                             }
                         });

}  // namespace
