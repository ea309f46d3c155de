/*
 * Checks that Vardel::Packer and the Vardel::buffer functions write exact MessagePack bytes.
 * Tables pair each input with its expected encoding, given as spaced upper-case hex, and each row
 * is labelled with SCOPED_TRACE. The cases cover the integer forms at every boundary, nil and
 * booleans, doubles, str, bin, array and map headers chosen by length, nesting depth-first, and
 * maps written in insertion order. Further cases cover output larger than the buffer's initial
 * size, several pack calls adding to one buffer, and lengths too large for 32 bits, which must
 * throw before any byte is written.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "test_support.hpp"
#include "vardel/msgpack/constants.hpp"
#include "vardel/msgpack/packer.hpp"

namespace {

using namespace test_support;

struct SignedCase {
    std::int64_t value;
    const char* expected_hex;
};

// Each pair of rows sits on a form boundary. 127 fits a positive fixint (7F), but 128 needs uint8
// (CC 80). Non-negative signed values use the uint forms CC..CF. Going down, -32 is the lowest
// negative fixint (E0), and -33 already needs int8 (D0 DF).
TEST(PackerIntegers, SignedValuesTakeTheShortestForm) {
    const SignedCase cases[] = {
        {0, "00"},
        {127, "7F"},
        {128, "CC 80"},
        {200, "CC C8"},
        {255, "CC FF"},
        {256, "CD 01 00"},
        {65535, "CD FF FF"},
        {65536, "CE 00 01 00 00"},
        {4294967295, "CE FF FF FF FF"},
        {4294967296, "CF 00 00 00 01 00 00 00 00"},
        {INT64_MAX, "CF 7F FF FF FF FF FF FF FF"},
        {-1, "FF"},
        {-32, "E0"},
        {-33, "D0 DF"},
        {-128, "D0 80"},
        {-129, "D1 FF 7F"},
        {-32768, "D1 80 00"},
        {-32769, "D2 FF FF 7F FF"},
        {-2147483648LL, "D2 80 00 00 00"},
        {-2147483649LL, "D3 FF FF FF FF 7F FF FF FF"},
        {INT64_MIN, "D3 80 00 00 00 00 00 00 00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(packed_hex(i64(c.value)), c.expected_hex);
    }
}

struct UnsignedCase {
    std::uint64_t value;
    const char* expected_hex;
};

// Unsigned values take the same forms as non-negative signed ones, and only values above INT64_MAX
// reach the top half of uint64.
TEST(PackerIntegers, UnsignedValuesTakeTheShortestForm) {
    const UnsignedCase cases[] = {
        {0, "00"},
        {5, "05"},
        {127, "7F"},
        {128, "CC 80"},
        {200, "CC C8"},
        {256, "CD 01 00"},
        {65536, "CE 00 01 00 00"},
        {4294967296ull, "CF 00 00 00 01 00 00 00 00"},
        {UINT64_MAX, "CF FF FF FF FF FF FF FF FF"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(packed_hex(u64(c.value)), c.expected_hex);
    }
}

TEST(PackerScalars, NilAndBooleansAreSingleBytes) {
    EXPECT_EQ(packed_hex(nil()), "C0");
    EXPECT_EQ(packed_hex(boolean(true)), "C3");
    EXPECT_EQ(packed_hex(boolean(false)), "C2");
}

// Doubles are never narrowed to float32, even when the value is exact, as 1.5 is. The rows are
// given as bit patterns so that the sign of -0.0 and the payload of the quiet NaN (low byte 42)
// can be checked byte for byte.
TEST(PackerScalars, DoublesAlwaysUseTheNineByteForm) {
    struct Case {
        std::uint64_t bits;
        const char* expected_hex;
    };
    const Case cases[] = {
        {std::bit_cast<std::uint64_t>(1.5), "CB 3F F8 00 00 00 00 00 00"},
        {std::bit_cast<std::uint64_t>(-0.0), "CB 80 00 00 00 00 00 00 00"},
        {std::bit_cast<std::uint64_t>(1.0), "CB 3F F0 00 00 00 00 00 00"},
        {std::bit_cast<std::uint64_t>(0.0), "CB 00 00 00 00 00 00 00 00"},
        {0x7FF8000000000042ull, "CB 7F F8 00 00 00 00 00 42"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected_hex);
        EXPECT_EQ(packed_hex(real(std::bit_cast<double>(c.bits))), c.expected_hex);
    }
}

// Length tables for str and bin: the header is checked exactly, and the
// payload must follow it unchanged.
struct LengthCase {
    std::size_t length;
    const char* header_hex;
};

// Byte i is (i*7+1) mod 256, so bytes change from one position to the next and a shifted payload
// shows up. For example, i=0 gives 01, i=1 gives 08 and i=37 gives 04.
Bytes patterned_bytes(std::size_t length) {
    Bytes bytes(length);
    for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 1);
    return bytes;
}

// The header length comes from parsing the expected hex. The total size is checked first with
// ASSERT, so a short output stops this helper before std::equal reads past the end.
void expect_header_then_payload(const Vardel::Packer& packer, const std::string& header_hex, const Bytes& payload) {
    const std::size_t header_size = from_hex(header_hex).size();
    ASSERT_EQ(packer.size(), header_size + payload.size());
    EXPECT_EQ(to_hex(packer.data(), header_size), header_hex);
    EXPECT_TRUE(std::equal(payload.begin(), payload.end(), packer.data() + header_size)) << "payload differs";
}

// Lengths up to 31 use fixstr (A0 OR length). From 32 the str8 (D9), str16 (DA) and str32 (DB)
// headers follow, each at its boundary.
TEST(PackerText, HeaderDependsOnByteLength) {
    const LengthCase cases[] = {
        {0, "A0"},      {1, "A1"},         {31, "BF"},          {32, "D9 20"},
        {255, "D9 FF"}, {256, "DA 01 00"}, {65535, "DA FF FF"}, {65536, "DB 00 01 00 00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        const Bytes payload = patterned_bytes(c.length);
        Vardel::Packer packer;
        // The patterned bytes go into a std::string, so text is tested with arbitrary byte values,
        // not only letters.
        packer.pack(text(std::string(payload.begin(), payload.end())));
        expect_header_then_payload(packer, c.header_hex, payload);
    }
}

TEST(PackerText, WritesBytesVerbatim) {
    EXPECT_EQ(packed_hex(text("abc")), "A3 61 62 63");
    // Two two-byte UTF-8 characters ("éé") have a length of four.
    EXPECT_EQ(packed_hex(text("\xC3\xA9\xC3\xA9")), "A4 C3 A9 C3 A9");
    // The explicit length 3 keeps the zero byte, which must be written like any other byte.
    EXPECT_EQ(packed_hex(text(std::string("a\0b", 3))), "A3 61 00 62");
}

// bin has no fix form, so even an empty payload gets the two-byte C4 00.
TEST(PackerBinary, AlwaysHasALengthHeader) {
    const LengthCase cases[] = {
        {0, "C4 00"}, {1, "C4 01"}, {255, "C4 FF"}, {256, "C5 01 00"}, {65535, "C5 FF FF"}, {65536, "C6 00 01 00 00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        const Bytes payload = patterned_bytes(c.length);
        Vardel::Packer packer;
        packer.pack(binary(payload));
        expect_header_then_payload(packer, c.header_hex, payload);
    }
    EXPECT_EQ(packed_hex(binary({0x01})), "C4 01 01");
}

// Up to 15 elements use fixarray (9F for 15), then array16 (DC) and array32 (DD). Each nil element
// packs as C0, so the payload is length bytes of C0.
TEST(PackerArrays, HeaderDependsOnElementCount) {
    const LengthCase cases[] = {
        {0, "90"}, {1, "91"}, {15, "9F"}, {16, "DC 00 10"}, {65535, "DC FF FF"}, {65536, "DD 00 01 00 00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        MsgPackArray array;
        for (std::size_t i = 0; i < c.length; ++i) array.push_back(nil());
        Vardel::Packer packer;
        packer.pack({std::move(array)});
        expect_header_then_payload(packer, c.header_hex, Bytes(c.length, 0xC0));
    }
}

TEST(PackerArrays, WriteElementsDepthFirst) {
    // The outer array holds one element, an array that holds one empty array: 91, 91, then 90.
    EXPECT_EQ(packed_hex(array_of(array_of(array_of()))), "91 91 90");
    EXPECT_EQ(packed_hex(array_of(i64(1), array_of(text("a"), nil()), boolean(true))), "93 01 92 A1 61 C0 C3");
}

// Each key is the decimal form of i. At most five digits, it always fits fixstr, so its entry
// packs as A0 OR size, the key bytes, then C0 for nil. The body is built in ascending i, which
// differs from sorted key order once "10" exists, so this also checks insertion order.
TEST(PackerMaps, HeaderDependsOnEntryCount) {
    const LengthCase cases[] = {
        {0, "80"}, {1, "81"}, {15, "8F"}, {16, "DE 00 10"}, {65535, "DE FF FF"}, {65536, "DF 00 01 00 00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        MsgPackMap map;
        Bytes body;
        for (std::size_t i = 0; i < c.length; ++i) {
            const std::string key = std::to_string(i);
            map[key] = nil();
            body.push_back(static_cast<std::uint8_t>(0xA0 | key.size()));
            body.insert(body.end(), key.begin(), key.end());
            body.push_back(0xC0);
        }
        Vardel::Packer packer;
        packer.pack({std::move(map)});
        expect_header_then_payload(packer, c.header_hex, body);
    }
}

TEST(PackerMaps, WriteEntriesInInsertionOrder) {
    EXPECT_EQ(packed_hex(map_of(entry("a", i64(1)))), "81 A1 61 01");
    EXPECT_EQ(packed_hex(map_of(entry("b", i64(1)), entry("a", i64(2)))), "82 A1 62 01 A1 61 02");
    // An empty key packs as A0 and an empty map as 80.
    EXPECT_EQ(packed_hex(map_of(entry("", map_of()), entry("x", array_of(nil())))), "82 A0 80 A1 78 91 C0");
}

TEST(PackerOutput, LongerThanTheInitialCapacityComesOutWhole) {
    // The expected header C6 00 20 00 03 holds this length as a bin32 length, so the hex matches
    // only when MAX_BUFFER_SIZE_ is 0x100000, giving a length of 2 097 155.
    const std::size_t length = 2 * Vardel::buffer::MAX_BUFFER_SIZE_ + 3;
    const Bytes payload = patterned_bytes(length);
    Vardel::Packer packer;
    packer.pack(array_of(binary(payload), text("end")));
    const std::string header = "92 C6 00 20 00 03";
    // The output is a 6-byte header, the payload, and 4 bytes for "end" (A3 and three letters).
    ASSERT_EQ(packer.size(), from_hex(header).size() + length + 4);
    EXPECT_EQ(to_hex(packer.data(), 6), header);
    EXPECT_TRUE(std::equal(payload.begin(), payload.end(), packer.data() + 6));
    EXPECT_EQ(to_hex(packer.data() + 6 + length, 4), "A3 65 6E 64");
}

TEST(PackerOutput, AccumulatesSuccessivePackCalls) {
    Vardel::Packer packer;
    packer.pack(i64(1));
    packer.pack(text("a"));
    // pack_string adds a str header and the bytes to the same buffer that earlier pack calls wrote
    // to.
    packer.pack_string("bc");
    EXPECT_EQ(to_hex(packer.get_buffer()), "01 A1 61 A2 62 63");
}

// The limit is tested before anything is written or read, so any valid pointer
// may stand for an over-long payload.
TEST(PackerLimits, LengthsBeyond32BitsThrowAndAppendNothing) {
    static const char text_byte = 'x';
    static const std::uint8_t binary_byte = 0x00;
    struct Case {
        const char* name;
        std::function<void(Vardel::uint8Buffer&)> pack;
        const char* message;
    };
    // 2^32 is the smallest length that does not fit a 32-bit header.
    const std::size_t too_long = 4294967296ull;
    const Case cases[] = {
        {"string", [&](auto& b) { Vardel::buffer::pack_string(b, &text_byte, too_long); },
         "String too long for MessagePack"},
        {"binary", [&](auto& b) { Vardel::buffer::pack_binary(b, &binary_byte, too_long); },
         "Binary data too long for MessagePack"},
        {"array", [&](auto& b) { Vardel::buffer::pack_array_header(b, too_long); }, "Array too long for MessagePack"},
        {"map", [&](auto& b) { Vardel::buffer::pack_map_header(b, too_long); }, "Map too long for MessagePack"},
        {"array of SIZE_MAX", [&](auto& b) { Vardel::buffer::pack_array_header(b, SIZE_MAX); },
         "Array too long for MessagePack"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Vardel::uint8Buffer buf;
        // The AA byte marks the buffer's state before the call. Finding only AA afterwards shows
        // that a failed call added nothing.
        buf.write_byte(0xAA);
        EXPECT_EQ(runtime_error_message([&] { c.pack(buf); }), c.message);
        EXPECT_EQ(to_hex(buf), "AA");
    }
}

TEST(PackerLimits, CountsOfExactly32BitsStillGetAHeader) {
    Vardel::uint8Buffer buf;
    // 0xFFFFFFFF is the largest count that fits array32 (DD) and map32 (DF).
    Vardel::buffer::pack_array_header(buf, 4294967295ull);
    Vardel::buffer::pack_map_header(buf, 4294967295ull);
    EXPECT_EQ(to_hex(buf), "DD FF FF FF FF DF FF FF FF FF");
}

}  // namespace
