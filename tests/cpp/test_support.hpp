/*
 * Lets tests write MessagePack bytes as hex, build expected value trees, and check the Vardel
 * packer and unpacker against them. Hex text goes through from_hex into a byte vector, a
 * uint8Buffer or an Unpacker, and packer output returns through to_hex for string comparison.
 * same_tree walks an expected and a decoded tree together and turns the first mismatch into a
 * gtest failure naming its path.
 */
#pragma once

// Shared helpers for the vardel tests: hex conversion, value builders, a
// packing/unpacking shorthand, exception-message capture and tree comparison.

#include <gtest/gtest.h>

#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "vardel/byte_buffer.hpp"
#include "vardel/msgpack/constants.hpp"
#include "vardel/msgpack/packer.hpp"
#include "vardel/msgpack/unpacker.hpp"

namespace test_support {

using Vardel::MsgPackArray;
using Vardel::MsgPackMap;
using Vardel::MsgPackValue;
using Bytes = std::vector<std::uint8_t>;

// Parses hex digits such as "CC 80" or "cc80"; spaces are ignored.
inline Bytes from_hex(std::string_view hex) {
    // Any character other than a hex digit, tabs and commas included, throws; only the space is
    // filtered out by the loop below.
    auto nibble = [](char c) -> std::uint8_t {
        if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
        if (c >= 'A' && c <= 'F') return static_cast<std::uint8_t>(c - 'A' + 10);
        if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
        throw std::invalid_argument("bad hex digit in test data");
    };
    Bytes out;
    std::uint8_t high = 0;
    bool have_high = false;  // a first digit waits for its second
    for (char c : hex) {
        if (c == ' ') continue;
        if (have_high) {
            // Joins the held digit with this one: for "CC" the first C sets high to 12, and the
            // second gives 12 << 4 | 12 = 0xCC.
            out.push_back(static_cast<std::uint8_t>(high << 4 | nibble(c)));
        } else {
            high = nibble(c);
        }
        have_high = !have_high;
    }
    // A trailing lone digit, as in "CC 8", would otherwise be dropped without notice.
    if (have_high) throw std::invalid_argument("odd number of hex digits in test data");
    return out;
}

// Formats bytes as upper-case pairs separated by single spaces ("CC 80").
inline std::string to_hex(const std::uint8_t* data, std::size_t size) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    for (std::size_t i = 0; i < size; ++i) {
        // The separator goes before every byte but the first, so there is no trailing space and
        // empty input gives an empty string.
        if (i != 0) out.push_back(' ');
        out.push_back(digits[data[i] >> 4]);
        out.push_back(digits[data[i] & 0x0F]);
    }
    return out;
}

inline std::string to_hex(const Bytes& bytes) { return to_hex(bytes.data(), bytes.size()); }

inline std::string to_hex(const Vardel::uint8Buffer& buf) { return to_hex(buf.data(), buf.size()); }

inline Vardel::uint8Buffer buffer_of(std::string_view hex) {
    const Bytes bytes = from_hex(hex);
    return Vardel::uint8Buffer(bytes.data(), bytes.size());
}

// --- value builders -----------------------------------------------------------

inline MsgPackValue nil() { return {nullptr}; }
inline MsgPackValue boolean(bool b) { return {b}; }
// The fixed parameter types decide the alternative: i64(5) and u64(5) hold the same number, yet
// first_difference reports them as different.
inline MsgPackValue i64(std::int64_t v) { return {v}; }
inline MsgPackValue u64(std::uint64_t v) { return {v}; }
inline MsgPackValue real(double v) { return {v}; }
inline MsgPackValue text(std::string s) { return {std::move(s)}; }
inline MsgPackValue binary(Bytes b) { return {std::move(b)}; }

template <typename... Values>
MsgPackValue array_of(Values&&... values) {
    MsgPackArray array;
    // Reserves exactly the argument count so the fold below appends without reallocating; with no
    // arguments it yields an empty array.
    array.reserve(sizeof...(values));
    (array.push_back(std::forward<Values>(values)), ...);
    return {std::move(array)};
}

using Entry = std::pair<std::string, MsgPackValue>;

inline Entry entry(std::string key, MsgPackValue value) { return {std::move(key), std::move(value)}; }

// Builds a map by operator[] in argument order.
template <typename... Entries>
MsgPackValue map_of(Entries&&... entries) {
    // A key given twice ends with the later value, because operator[] assigns onto the entry
    // already there. Each value is moved out of its argument.
    MsgPackMap map;
    ((map[entries.first] = std::move(entries.second)), ...);
    return {std::move(map)};
}

// --- packing and unpacking ----------------------------------------------------

inline std::string packed_hex(const MsgPackValue& value) {
    Vardel::Packer packer;
    packer.pack(value);
    return to_hex(packer.data(), packer.size());
}

inline MsgPackValue unpack_bytes(const Bytes& bytes) {
    // The Unpacker is given a pointer into the vector, which stays alive for the whole unpack
    // call.
    Vardel::Unpacker unpacker(bytes.data(), bytes.size());
    // Decodes a single value; bytes after it are left unread, which the trailing-bytes tests rely
    // on.
    return unpacker.unpack();
}

inline MsgPackValue unpack_hex(std::string_view hex) { return unpack_bytes(from_hex(hex)); }

// Runs `action` and returns the message of the std::runtime_error it throws, or
// a marker when it returns normally. Other exception types propagate, so a
// test expecting a runtime_error fails on them.
template <typename Action>
std::string runtime_error_message(Action&& action) {
    try {
        action();
    } catch (const std::runtime_error& error) {
        // Subclasses of std::runtime_error are caught too; std::bad_variant_access derives from
        // std::exception instead, so it escapes to the caller.
        return error.what();
    }
    return "<no exception>";
}

// --- tree comparison ----------------------------------------------------------

inline const char* alternative_name(std::size_t index) {
    // Listed in variant index order, which describe and first_difference use to name alternatives.
    static constexpr const char* names[] = {"nil",  "bool",   "signed", "unsigned", "double",
                                            "text", "binary", "array",  "map"};
    // An index past the nine names, such as variant_npos from a valueless variant, gives "?"
    // instead of reading out of bounds.
    return index < 9 ? names[index] : "?";
}

// Builds the one-line summary used in failure messages; text and binary report only their length,
// so differing contents print alike.
inline std::string describe(const MsgPackValue& value) {
    const auto& d = value.data;
    std::string out = alternative_name(d.index());
    switch (d.index()) {
        case 1:
            out += std::get<1>(d) ? " true" : " false";
            break;
        case 2:
            out += " " + std::to_string(std::get<2>(d));
            break;
        case 3:
            out += " " + std::to_string(std::get<3>(d));
            break;
        case 4:
            // Raw bits printed as a decimal integer keep -0.0 and NaN payloads visible: -0.0
            // prints as "double bits 9223372036854775808".
            out += " bits " + std::to_string(std::bit_cast<std::uint64_t>(std::get<4>(d)));
            break;
        case 5:
            out += " of length " + std::to_string(std::get<5>(d).size());
            break;
        case 6:
            out += " of length " + std::to_string(std::get<6>(d).size());
            break;
        case 7:
            out += " of " + std::to_string(std::get<7>(d).size()) + " elements";
            break;
        case 8:
            out += " of " + std::to_string(std::get<8>(d).size()) + " entries";
            break;
        default:
            break;
    }
    return out;
}

// Describes the first difference between two trees, or nothing when they are
// equal. Alternatives must match exactly (a signed 5 differs from an unsigned
// 5), doubles compare by bit pattern so NaNs and signed zeros are checked
// exactly, and map entries compare in iteration order.
inline std::optional<std::string> first_difference(const MsgPackValue& expected, const MsgPackValue& actual,
                                                   const std::string& path) {
    const auto& e = expected.data;
    const auto& a = actual.data;
    auto differ = [&] { return path + ": expected " + describe(expected) + ", got " + describe(actual); };
    // Checked before the switch, so each std::get below sees the alternative it asks for and
    // cannot throw.
    if (e.index() != a.index()) return differ();
    switch (e.index()) {
        case 4:
            // Bit comparison makes 0.0 and -0.0 differ and lets a NaN equal a NaN with the same
            // payload, which operator== on doubles would not.
            if (std::bit_cast<std::uint64_t>(std::get<4>(e)) != std::bit_cast<std::uint64_t>(std::get<4>(a))) {
                return differ();
            }
            return std::nullopt;
        case 7: {
            const auto& ea = std::get<7>(e);
            const auto& aa = std::get<7>(a);
            if (ea.size() != aa.size()) return differ();
            for (std::size_t i = 0; i < ea.size(); ++i) {
                // The path grows per level, e.g. root[1][0] for the first element of the second
                // element.
                if (auto d = first_difference(ea[i], aa[i], path + "[" + std::to_string(i) + "]")) {
                    return d;
                }
            }
            return std::nullopt;
        }
        case 8: {
            const auto& em = std::get<8>(e);
            const auto& am = std::get<8>(a);
            if (em.size() != am.size()) return differ();
            auto ei = em.begin();
            auto ai = am.begin();
            // Walks both maps in step; equal sizes were just checked, so ai reaches end together
            // with ei.
            for (std::size_t i = 0; ei != em.end(); ++ei, ++ai, ++i) {
                const std::string where = path + "{entry " + std::to_string(i) + "}";
                if (ei->first != ai->first) {
                    // Only the key lengths are printed, so two keys of equal length that differ
                    // get the same message.
                    return where + ": key differs (expected length " + std::to_string(ei->first.size()) +
                           ", got length " + std::to_string(ai->first.size()) + ")";
                }
                if (auto d = first_difference(ei->second, ai->second, where)) return d;
            }
            return std::nullopt;
        }
        default:
            // The remaining alternatives (nil, bool, the integers, text and binary) fall back to
            // MsgPackValue's own equality.
            if (!(expected == actual)) return differ();
            return std::nullopt;
    }
}

// Returning an AssertionResult lets EXPECT_TRUE(same_tree(...)) print the path message, which
// starts at "root".
inline testing::AssertionResult same_tree(const MsgPackValue& expected, const MsgPackValue& actual) {
    if (auto d = first_difference(expected, actual, "root")) {
        return testing::AssertionFailure() << *d;
    }
    return testing::AssertionSuccess();
}

}  // namespace test_support
