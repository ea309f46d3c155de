/*
 * Tests for Vardel::uint8Buffer, where writes append big-endian integers, exact double bits and
 * raw bytes, and reads consume from a position pos_ that moves only when a read succeeds. Most
 * tests are tables: each case has a name for SCOPED_TRACE, a lambda that runs one operation, and
 * the expected hex text or error message. The cases are compared through the test_support helpers
 * to_hex, buffer_of and runtime_error_message. The read tests inspect pos_ directly to show that a
 * failed read consumes nothing.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "test_support.hpp"
#include "vardel/byte_buffer.hpp"

namespace {

using test_support::buffer_of;
using test_support::Bytes;
using test_support::runtime_error_message;
using test_support::to_hex;
using Vardel::uint8Buffer;

// Each lambda runs on a new, empty buffer, so expected_hex is the buffer's whole content and not
// just a tail.
struct WriteCase {
    const char* name;
    std::function<void(uint8Buffer&)> write;
    const char* expected_hex;
};

// Big-endian means the most significant byte comes first: 258 is 0x0102, so it is stored as 01 02,
// and 2^56+2 puts 01 in the first of its eight bytes and 02 in the last.
TEST(ByteBufferWrites, AppendIntegersBigEndian) {
    const WriteCase cases[] = {
        {"byte", [](uint8Buffer& b) { b.write_byte(0xAB); }, "AB"},
        {"uint16 258", [](uint8Buffer& b) { b.write_uint16(258); }, "01 02"},
        {"uint16 max", [](uint8Buffer& b) { b.write_uint16(0xFFFF); }, "FF FF"},
        {"uint32 1", [](uint8Buffer& b) { b.write_uint32(1); }, "00 00 00 01"},
        {"uint32 0x01020304", [](uint8Buffer& b) { b.write_uint32(0x01020304); }, "01 02 03 04"},
        {"uint64 2^56+2", [](uint8Buffer& b) { b.write_uint64((1ull << 56) + 2); }, "01 00 00 00 00 00 00 02"},
        {"uint64 max", [](uint8Buffer& b) { b.write_uint64(UINT64_MAX); }, "FF FF FF FF FF FF FF FF"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        uint8Buffer buf;
        c.write(buf);
        EXPECT_EQ(to_hex(buf), c.expected_hex);
    }
}

// Writes of different widths append in call order with nothing between them: 1 + 2 + 2 + 4 gives
// the nine bytes expected.
TEST(ByteBufferWrites, AppendAfterExistingContent) {
    uint8Buffer buf;
    buf.write_byte(0x11);
    buf.write_uint16(0x2233);
    const std::uint8_t tail[] = {0x44, 0x55};
    buf.write_bytes(tail, 2);
    buf.write_uint32(0x66778899);
    EXPECT_EQ(to_hex(buf), "11 22 33 44 55 66 77 88 99");
}

// Doubles are given by their bit patterns so that signed zeros, infinities and
// NaN payloads are checked exactly in both directions.
struct DoubleBitsCase {
    const char* name;
    std::uint64_t bits;
    const char* expected_hex;
};

// The write test and the read test share this table, so each bit pattern goes through
// write_float64 and read_float64.
const DoubleBitsCase kDoubleBits[] = {
    {"1.0", 0x3FF0000000000000ull, "3F F0 00 00 00 00 00 00"},
    {"-2.5", 0xC004000000000000ull, "C0 04 00 00 00 00 00 00"},
    {"-0.0", 0x8000000000000000ull, "80 00 00 00 00 00 00 00"},
    {"+infinity", 0x7FF0000000000000ull, "7F F0 00 00 00 00 00 00"},
    {"-infinity", 0xFFF0000000000000ull, "FF F0 00 00 00 00 00 00"},
    {"quiet NaN with payload", 0x7FF8000000000123ull, "7F F8 00 00 00 00 01 23"},
    {"negative NaN with payload", 0xFFF80000DEADBEEFull, "FF F8 00 00 DE AD BE EF"},
    {"smallest subnormal", 0x0000000000000001ull, "00 00 00 00 00 00 00 01"},
};

TEST(ByteBufferWrites, StoreDoublesAsTheirExactBits) {
    for (const auto& c : kDoubleBits) {
        SCOPED_TRACE(c.name);
        uint8Buffer buf;
        buf.write_float64(std::bit_cast<double>(c.bits));
        EXPECT_EQ(to_hex(buf), c.expected_hex);
    }
}

TEST(ByteBufferReads, ReturnDoublesWithTheirExactBits) {
    for (const auto& c : kDoubleBits) {
        SCOPED_TRACE(c.name);
        auto buf = buffer_of(c.expected_hex);
        // The result is compared as bits because a NaN never equals itself and -0.0 equals 0.0
        // when compared as doubles.
        EXPECT_EQ(std::bit_cast<std::uint64_t>(buf.read_float64()), c.bits);
    }
}

TEST(ByteBufferReads, DecodeIntegersBigEndian) {
    // The fields sit back to back: FF FE is 65534, 80 00 00 00 is 2^31 = 2147483648, the next
    // eight bytes are 2^56 + 2, and the last byte is left for eat.
    auto buf = buffer_of("FF FE  80 00 00 00  01 00 00 00 00 00 00 02  7F");
    EXPECT_EQ(buf.read_uint16(), 65534u);
    EXPECT_EQ(buf.read_uint32(), 2147483648u);
    EXPECT_EQ(buf.read_uint64(), (1ull << 56) + 2);
    EXPECT_EQ(buf.eat(), 0x7F);
}

TEST(ByteBufferReads, ReturnStringsAndBytesVerbatim) {
    auto buf = buffer_of("61 00 62  FF 00 80");
    // The expected string is built with an explicit length of 3 so that the embedded NUL stays in
    // it; read_string must return all three bytes.
    EXPECT_EQ(buf.read_string(3), std::string("a\0b", 3));
    EXPECT_EQ(buf.read_bytes(3), (Bytes{0xFF, 0x00, 0x80}));
}

// consumed_first bytes are eaten before the failing read, so the read can start in the middle of
// the buffer; afterwards pos_ must still equal consumed_first.
struct OverflowCase {
    const char* name;
    const char* input_hex;
    std::size_t consumed_first;
    std::function<void(uint8Buffer&)> read;
    const char* message;
};

// Every read tests the remaining length before consuming anything, so a failed
// read reports its own message and leaves the position where it was.
TEST(ByteBufferReads, ThatRunPastTheEndThrowTheirMessageAndKeepThePosition) {
    // The float64 case expects the uint64 message, so read_float64 fails with the error of the
    // uint64 read.
    const OverflowCase cases[] = {
        {"byte from empty", "", 0, [](uint8Buffer& b) { b.eat(); }, "Buffer overflow reading byte"},
        {"byte after the end", "01", 1, [](uint8Buffer& b) { b.eat(); }, "Buffer overflow reading byte"},
        {"uint16 from 1 byte", "01", 0, [](uint8Buffer& b) { b.read_uint16(); }, "Buffer overflow reading uint16"},
        {"uint32 from 3 bytes", "01 02 03", 0, [](uint8Buffer& b) { b.read_uint32(); },
         "Buffer overflow reading uint32"},
        {"uint64 from 7 bytes", "01 02 03 04 05 06 07", 0, [](uint8Buffer& b) { b.read_uint64(); },
         "Buffer overflow reading uint64"},
        {"float64 from 7 bytes", "01 02 03 04 05 06 07", 0, [](uint8Buffer& b) { b.read_float64(); },
         "Buffer overflow reading uint64"},
        {"string of 3 from 2 bytes", "61 62", 0, [](uint8Buffer& b) { b.read_string(3); },
         "Buffer overflow reading string"},
        {"bytes of 3 from 2 bytes", "01 02", 0, [](uint8Buffer& b) { b.read_bytes(3); },
         "Buffer overflow reading bytes"},
        // With the position past the start, a length near SIZE_MAX must not
        // wrap the bounds test around.
        {"string of SIZE_MAX", "61 62", 1, [](uint8Buffer& b) { b.read_string(SIZE_MAX); },
         "Buffer overflow reading string"},
        {"bytes of SIZE_MAX", "01 02", 1, [](uint8Buffer& b) { b.read_bytes(SIZE_MAX); },
         "Buffer overflow reading bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto buf = buffer_of(c.input_hex);
        for (std::size_t i = 0; i < c.consumed_first; ++i) buf.eat();
        EXPECT_EQ(runtime_error_message([&] { c.read(buf); }), c.message);
        EXPECT_EQ(buf.pos_, c.consumed_first);
    }
}

TEST(ByteBufferReads, ContinueNormallyAfterAFailedRead) {
    auto buf = buffer_of("AA  01 02 03 04 05 06 07");
    EXPECT_EQ(buf.eat(), 0xAA);
    // Seven bytes remain: the uint64 read fails without consuming any of them.
    EXPECT_EQ(runtime_error_message([&] { buf.read_uint64(); }), "Buffer overflow reading uint64");
    EXPECT_EQ(buf.pos_, 1u);
    // After the failed read, the seven bytes that were kept are read as 4 + 2 + 1, with the values
    // they would have had without the failure.
    EXPECT_EQ(buf.read_uint32(), 0x01020304u);
    EXPECT_EQ(buf.read_uint16(), 0x0506u);
    EXPECT_EQ(buf.eat(), 0x07);
}

struct ExactEndCase {
    const char* name;
    const char* input_hex;
    std::function<void(uint8Buffer&)> read;
};

// A read that ends exactly at size() must succeed, and the eat that follows must then fail, which
// shows the position really reached the end.
TEST(ByteBufferReads, ThatEndExactlyAtTheEndSucceedAndLeaveNothingToEat) {
    const ExactEndCase cases[] = {
        {"byte", "01", [](uint8Buffer& b) { b.eat(); }},
        {"uint16", "01 02", [](uint8Buffer& b) { b.read_uint16(); }},
        {"uint32", "01 02 03 04", [](uint8Buffer& b) { b.read_uint32(); }},
        {"uint64", "01 02 03 04 05 06 07 08", [](uint8Buffer& b) { b.read_uint64(); }},
        {"string", "61 62 63", [](uint8Buffer& b) { b.read_string(3); }},
        {"bytes", "01 02 03", [](uint8Buffer& b) { b.read_bytes(3); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto buf = buffer_of(c.input_hex);
        EXPECT_NO_THROW(c.read(buf));
        EXPECT_EQ(buf.pos_, buf.size());
        EXPECT_EQ(runtime_error_message([&] { buf.eat(); }), "Buffer overflow reading byte");
    }
}

// A zero-length read succeeds on an empty buffer and on one already read to its end, and it leaves
// pos_ unchanged.
TEST(ByteBufferReads, OfZeroLengthGiveEmptyResultsEvenWithNothingLeft) {
    uint8Buffer empty;
    EXPECT_EQ(empty.read_string(0), "");
    EXPECT_TRUE(empty.read_bytes(0).empty());

    auto consumed = buffer_of("01");
    consumed.eat();
    EXPECT_EQ(consumed.read_string(0), "");
    EXPECT_TRUE(consumed.read_bytes(0).empty());
    EXPECT_EQ(consumed.pos_, 1u);
}

// Changing the source array after construction does not change the buffer, so the constructor
// keeps its own copy of the bytes.
TEST(ByteBufferConstruction, FromAPointerCopiesTheSource) {
    std::uint8_t source[] = {0x01, 0x02, 0x03};
    uint8Buffer buf(source, sizeof source);
    source[0] = 0xEE;
    source[2] = 0xFF;
    EXPECT_EQ(to_hex(buf), "01 02 03");
    EXPECT_EQ(buf.eat(), 0x01);
}

// The payload is written in two pieces of two bytes and read back as a string of two and bytes of
// two. This shows that reads are not tied to how the writes were split.
TEST(ByteBufferRoundTrip, ReadsBackEverythingThatWasWritten) {
    uint8Buffer buf;
    buf.write_byte(0x9A);
    buf.write_uint16(0xBEEF);
    buf.write_uint32(0xCAFEF00D);
    buf.write_uint64(0x0123456789ABCDEFull);
    buf.write_float64(-1234.5e-300);
    const std::uint8_t payload[] = {'h', 'i', 0x00, 0xFF};
    buf.write_bytes(payload, 2);
    buf.write_bytes(payload + 2, 2);

    EXPECT_EQ(buf.eat(), 0x9A);
    EXPECT_EQ(buf.read_uint16(), 0xBEEF);
    EXPECT_EQ(buf.read_uint32(), 0xCAFEF00Du);
    EXPECT_EQ(buf.read_uint64(), 0x0123456789ABCDEFull);
    EXPECT_EQ(buf.read_float64(), -1234.5e-300);
    EXPECT_EQ(buf.read_string(2), "hi");
    EXPECT_EQ(buf.read_bytes(2), (Bytes{0x00, 0xFF}));
    // Every byte written is consumed, so nothing is left over after the reads.
    EXPECT_EQ(buf.pos_, buf.size());
}

}  // namespace
