#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "../byte_buffer.hpp"
#include "../collections/fwd.hpp"
#include "../collections/hashing.hpp"
#include "../collections/maps.hpp"

namespace Vardel {

struct MsgPackValue;

using MsgPackArray = std::vector<MsgPackValue>;
// Keys come from the input, so the index uses a keyed hash: no input can pile
// its keys into one bucket and make decoding a map quadratic.
using MsgPackMap = CollectionsPlover::OrderedMap<std::string, MsgPackValue, CollectionsPlover::KeyedStringHash>;

// One MessagePack value. The alternatives keep this order; code and tests refer
// to them by index: 0 nil, 1 bool, 2 signed, 3 unsigned, 4 double, 5 text (any
// bytes), 6 binary, 7 array, 8 map. A value owns everything below it and is
// moved, never copied.
struct MsgPackValue {
    std::variant<std::nullptr_t, bool, std::int64_t, std::uint64_t, double, std::string, std::vector<std::uint8_t>,
                 MsgPackArray, MsgPackMap>
        data;

    // Structural equality; doubles compare as numbers (NaN differs from itself).
    friend bool operator==(const MsgPackValue&, const MsgPackValue&) = default;
};

// Hot encoding paths are small; inlining them into the walkers matters.
#if defined(__GNUC__) || defined(__clang__)
#define VARDEL_ALWAYS_INLINE [[gnu::always_inline]] inline
#define VARDEL_ALWAYS_INLINE_LAMBDA __attribute__((always_inline))
#else
#define VARDEL_ALWAYS_INLINE inline
#define VARDEL_ALWAYS_INLINE_LAMBDA
#endif

// Deepest nesting of arrays and maps that the decoder and the Python conversions
// accept; the outermost container sits at depth 1.
inline constexpr std::size_t MAX_NESTING_DEPTH = 1024;

namespace detail {
// "MessagePack nesting depth limit of N exceeded", N being MAX_NESTING_DEPTH.
inline constexpr auto DEPTH_MESSAGE_TEXT = [] {
    constexpr std::string_view BEFORE = "MessagePack nesting depth limit of ";
    constexpr std::string_view AFTER = " exceeded";
    std::array<char, 64> text{};
    std::size_t at = 0;
    for (const char c : BEFORE) {
        text[at++] = c;
    }
    char digits[20] = {};
    std::size_t count = 0;
    for (std::size_t value = MAX_NESTING_DEPTH; value != 0; value /= 10) {
        digits[count++] = static_cast<char>('0' + value % 10);
    }
    while (count != 0) {
        text[at++] = digits[--count];
    }
    for (const char c : AFTER) {
        text[at++] = c;
    }
    return text;
}();
}  // namespace detail

// What nesting past the limit reports, encoding or decoding.
inline constexpr const char* DEPTH_MESSAGE = detail::DEPTH_MESSAGE_TEXT.data();

// Whether a container whose parent sits at `depth` (0 for the outermost) is
// within MAX_NESTING_DEPTH.
constexpr bool nesting_allowed(std::size_t depth) noexcept { return depth < MAX_NESTING_DEPTH; }

[[noreturn, gnu::cold, gnu::noinline]] inline void throw_too_deep() { throw std::runtime_error(DEPTH_MESSAGE); }

// Called on entering a container whose parent sits at `depth`; refuses a
// container deeper than MAX_NESTING_DEPTH.
inline void enter_container(std::size_t depth) {
    if (!nesting_allowed(depth)) [[unlikely]] {
        throw_too_deep();
    }
}

// First bytes of the wire forms.
namespace tag {
inline constexpr std::uint8_t NIL = 0xC0;
inline constexpr std::uint8_t FALSE = 0xC2;
inline constexpr std::uint8_t TRUE = 0xC3;
inline constexpr std::uint8_t UINT8 = 0xCC;
inline constexpr std::uint8_t UINT16 = 0xCD;
inline constexpr std::uint8_t UINT32 = 0xCE;
inline constexpr std::uint8_t UINT64 = 0xCF;
inline constexpr std::uint8_t INT8 = 0xD0;
inline constexpr std::uint8_t INT16 = 0xD1;
inline constexpr std::uint8_t INT32 = 0xD2;
inline constexpr std::uint8_t INT64 = 0xD3;
inline constexpr std::uint8_t FLOAT64 = 0xCB;
inline constexpr std::uint8_t STR8 = 0xD9;
inline constexpr std::uint8_t STR16 = 0xDA;
inline constexpr std::uint8_t STR32 = 0xDB;
inline constexpr std::uint8_t BIN8 = 0xC4;
inline constexpr std::uint8_t BIN16 = 0xC5;
inline constexpr std::uint8_t BIN32 = 0xC6;
inline constexpr std::uint8_t ARRAY16 = 0xDC;
inline constexpr std::uint8_t ARRAY32 = 0xDD;
inline constexpr std::uint8_t MAP16 = 0xDE;
inline constexpr std::uint8_t MAP32 = 0xDF;
inline constexpr std::uint8_t FIXMAP_MASK = 0xF0;
inline constexpr std::uint8_t FIXMAP_BASE = 0x80;
inline constexpr std::uint8_t FIXARRAY_MASK = 0xF0;
inline constexpr std::uint8_t FIXARRAY_BASE = 0x90;
inline constexpr std::uint8_t FIXSTR_MASK = 0xE0;
inline constexpr std::uint8_t FIXSTR_BASE = 0xA0;
inline constexpr std::uint8_t POS_FIXINT_MASK = 0x80;
inline constexpr std::uint8_t NEG_FIXINT_MASK = 0xE0;
inline constexpr std::uint8_t NEG_FIXINT_BASE = 0xE0;

// What a tag byte starts. Everything that classifies tags asks these.
constexpr bool is_pos_fixint(std::uint8_t byte) noexcept { return (byte & POS_FIXINT_MASK) == 0; }
constexpr bool is_neg_fixint(std::uint8_t byte) noexcept { return (byte & NEG_FIXINT_MASK) == NEG_FIXINT_BASE; }
constexpr bool is_fixstr(std::uint8_t byte) noexcept { return (byte & FIXSTR_MASK) == FIXSTR_BASE; }
constexpr bool is_fixarray(std::uint8_t byte) noexcept { return (byte & FIXARRAY_MASK) == FIXARRAY_BASE; }
constexpr bool is_fixmap(std::uint8_t byte) noexcept { return (byte & FIXMAP_MASK) == FIXMAP_BASE; }
constexpr bool is_int(std::uint8_t byte) noexcept {
    return is_pos_fixint(byte) || is_neg_fixint(byte) || (byte >= UINT8 && byte <= INT64);
}
constexpr bool is_text(std::uint8_t byte) noexcept { return is_fixstr(byte) || (byte >= STR8 && byte <= STR32); }
constexpr bool is_array(std::uint8_t byte) noexcept { return is_fixarray(byte) || byte == ARRAY16 || byte == ARRAY32; }
constexpr bool is_map(std::uint8_t byte) noexcept { return is_fixmap(byte) || byte == MAP16 || byte == MAP32; }
}  // namespace tag

// Encoding primitives: each appends one form (or one container header) to `buf`,
// always in the shortest form that holds the value, length or count. `buf` is a
// uint8Buffer, or any output with the same write_* operations.
namespace buffer {

// Starting capacity of every Packer's output buffer; not a limit.
inline constexpr std::size_t MAX_BUFFER_SIZE_ = 1048576;

// The forms whose length or count has a 32-bit field, the longest each can
// hold, and what an encoder reports for anything longer.
enum class Sized { STRING, BINARY, ARRAY, MAP };

inline constexpr std::uint64_t MAX_LENGTH_32 = 0xFFFFFFFFull;

constexpr bool fits_length(std::size_t length) noexcept { return length <= MAX_LENGTH_32; }

constexpr const char* too_long_message(Sized form) noexcept {
    switch (form) {
        case Sized::STRING:
            return "String too long for MessagePack";
        case Sized::BINARY:
            return "Binary data too long for MessagePack";
        case Sized::ARRAY:
            return "Array too long for MessagePack";
        case Sized::MAP:
            break;
    }
    return "Map too long for MessagePack";
}

// Throws the form's too-long error, before anything is appended, for a length
// or count that its field cannot hold.
VARDEL_ALWAYS_INLINE void check_length(Sized form, std::size_t length) {
    if (!fits_length(length)) [[unlikely]] {
        throw std::runtime_error(too_long_message(form));
    }
}

template <typename Buffer>
VARDEL_ALWAYS_INLINE void pack_nil(Buffer& buf) {
    buf.write_byte(tag::NIL);
}

template <typename Buffer>
VARDEL_ALWAYS_INLINE void pack_bool(Buffer& buf, bool value) {
    buf.write_byte(value ? tag::TRUE : tag::FALSE);
}

template <typename Buffer>
VARDEL_ALWAYS_INLINE void pack_uint(Buffer& buf, std::uint64_t value) {
    if (value <= 0x7F) {
        buf.write_byte(static_cast<std::uint8_t>(value));
    } else if (value <= 0xFF) {
        buf.write_byte(tag::UINT8);
        buf.write_byte(static_cast<std::uint8_t>(value));
    } else if (value <= 0xFFFF) {
        buf.write_byte(tag::UINT16);
        buf.write_uint16(static_cast<std::uint16_t>(value));
    } else if (value <= 0xFFFFFFFF) {
        buf.write_byte(tag::UINT32);
        buf.write_uint32(static_cast<std::uint32_t>(value));
    } else {
        buf.write_byte(tag::UINT64);
        buf.write_uint64(value);
    }
}

// Non-negative values take the unsigned forms, so both integer alternatives
// encode a non-negative number alike.
template <typename Buffer>
VARDEL_ALWAYS_INLINE void pack_int(Buffer& buf, std::int64_t value) {
    if (value >= 0) {
        pack_uint(buf, static_cast<std::uint64_t>(value));
    } else if (value >= -32) {
        buf.write_byte(static_cast<std::uint8_t>(value));
    } else if (value >= INT8_MIN) {
        buf.write_byte(tag::INT8);
        buf.write_byte(static_cast<std::uint8_t>(value));
    } else if (value >= INT16_MIN) {
        buf.write_byte(tag::INT16);
        buf.write_uint16(static_cast<std::uint16_t>(value));
    } else if (value >= INT32_MIN) {
        buf.write_byte(tag::INT32);
        buf.write_uint32(static_cast<std::uint32_t>(value));
    } else {
        buf.write_byte(tag::INT64);
        buf.write_uint64(static_cast<std::uint64_t>(value));
    }
}

template <typename Buffer>
VARDEL_ALWAYS_INLINE void pack_double(Buffer& buf, double value) {
    buf.write_byte(tag::FLOAT64);
    buf.write_float64(value);
}

// The 16-bit or 32-bit length field of a str, bin, array or map header, with its
// tag. The caller has checked that `length` fits.
template <typename Buffer>
VARDEL_ALWAYS_INLINE void pack_wide_length(Buffer& buf, std::size_t length, std::uint8_t tag16, std::uint8_t tag32) {
    if (length <= 0xFFFF) {
        buf.write_byte(tag16);
        buf.write_uint16(static_cast<std::uint16_t>(length));
    } else {
        buf.write_byte(tag32);
        buf.write_uint32(static_cast<std::uint32_t>(length));
    }
}

// The size of the header of a str of `length` bytes.
constexpr std::size_t string_header_size(std::size_t length) noexcept {
    return length <= 31 ? 1 : length <= 0xFF ? 2 : length <= 0xFFFF ? 3 : 5;
}

// The header of a str of `length` bytes, which the caller writes next.
template <typename Buffer>
VARDEL_ALWAYS_INLINE void pack_string_header(Buffer& buf, std::size_t length) {
    check_length(Sized::STRING, length);
    if (length <= 31) {
        buf.write_byte(static_cast<std::uint8_t>(tag::FIXSTR_BASE | length));
    } else if (length <= 0xFF) {
        buf.write_byte(tag::STR8);
        buf.write_byte(static_cast<std::uint8_t>(length));
    } else {
        pack_wide_length(buf, length, tag::STR16, tag::STR32);
    }
}

template <typename Buffer>
VARDEL_ALWAYS_INLINE void pack_string(Buffer& buf, const char* data, std::size_t length) {
    pack_string_header(buf, length);
    buf.write_bytes(reinterpret_cast<const std::uint8_t*>(data), length);
}

// Byte strings have no fixed form: the shortest is bin 8.
template <typename Buffer>
VARDEL_ALWAYS_INLINE void pack_binary(Buffer& buf, const std::uint8_t* data, std::size_t length) {
    check_length(Sized::BINARY, length);
    if (length <= 0xFF) {
        buf.write_byte(tag::BIN8);
        buf.write_byte(static_cast<std::uint8_t>(length));
    } else {
        pack_wide_length(buf, length, tag::BIN16, tag::BIN32);
    }
    buf.write_bytes(data, length);
}

template <typename Buffer>
VARDEL_ALWAYS_INLINE void pack_array_header(Buffer& buf, std::size_t count) {
    check_length(Sized::ARRAY, count);
    if (count <= 15) {
        buf.write_byte(static_cast<std::uint8_t>(tag::FIXARRAY_BASE | count));
    } else {
        pack_wide_length(buf, count, tag::ARRAY16, tag::ARRAY32);
    }
}

template <typename Buffer>
VARDEL_ALWAYS_INLINE void pack_map_header(Buffer& buf, std::size_t count) {
    check_length(Sized::MAP, count);
    if (count <= 15) {
        buf.write_byte(static_cast<std::uint8_t>(tag::FIXMAP_BASE | count));
    } else {
        pack_wide_length(buf, count, tag::MAP16, tag::MAP32);
    }
}

}  // namespace buffer
}  // namespace Vardel
