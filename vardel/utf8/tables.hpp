#pragma once

// Lookup tables of the block-wise UTF-8 routines, computed at compile time.
//
// Validation follows the lookup algorithm of John Keiser and Daniel Lemire,
// "Validating UTF-8 In Less Than One Instruction Per Byte", Software: Practice
// and Experience 51(5), 2021: three nibble-indexed tables classify each byte
// pair, and a check of continuation bytes two and three places back completes
// it.

#include <array>
#include <cstddef>
#include <cstdint>

namespace Vardel::utf8 {

// The number of set bits, for the masks every instruction set's kernels count.
[[gnu::always_inline]] inline std::size_t ones(std::uint64_t bits) {
    return static_cast<std::size_t>(__builtin_popcountll(bits));
}

}  // namespace Vardel::utf8

namespace Vardel::utf8::tables {

// Validation looks at each byte together with the one before it, through three
// 16-entry tables indexed by the high and low nibble of the byte before and the
// high nibble of the byte itself. Each table entry holds the errors its nibble
// allows; a byte whose three entries share a bit is in error, but for
// TWO_CONTINUATIONS, which marks a continuation byte after another and is an
// error only where no lead byte two or three places back expects it.
namespace error {
inline constexpr std::uint8_t TOO_SHORT = 1 << 0;       // a lead byte, then no continuation byte
inline constexpr std::uint8_t TOO_LONG = 1 << 1;        // ASCII, then a continuation byte
inline constexpr std::uint8_t OVERLONG_3 = 1 << 2;      // E0 followed by 80-9F
inline constexpr std::uint8_t TOO_LARGE = 1 << 3;       // F4 followed by 90-BF, or F5-FF
inline constexpr std::uint8_t SURROGATE = 1 << 4;       // ED followed by A0-BF
inline constexpr std::uint8_t OVERLONG_2 = 1 << 5;      // C0 or C1
inline constexpr std::uint8_t TOO_LARGE_1000 = 1 << 6;  // F5-FF followed by 80-8F
inline constexpr std::uint8_t OVERLONG_4 = 1 << 6;      // F0 followed by 80-8F
inline constexpr std::uint8_t TWO_CONTINUATIONS = 1 << 7;
inline constexpr std::uint8_t CARRY = TOO_SHORT | TOO_LONG | TWO_CONTINUATIONS;
}  // namespace error

// By the high nibble of the byte before.
alignas(16) inline constexpr std::uint8_t BEFORE_HIGH[16] = {
    error::TOO_LONG,
    error::TOO_LONG,
    error::TOO_LONG,
    error::TOO_LONG,  // 0x00-0x3F
    error::TOO_LONG,
    error::TOO_LONG,
    error::TOO_LONG,
    error::TOO_LONG,  // 0x40-0x7F
    error::TWO_CONTINUATIONS,
    error::TWO_CONTINUATIONS,  // 0x80-0x9F
    error::TWO_CONTINUATIONS,
    error::TWO_CONTINUATIONS,                                                         // 0xA0-0xBF
    error::TOO_SHORT | error::OVERLONG_2,                                             // 0xC0-0xCF
    error::TOO_SHORT,                                                                 // 0xD0-0xDF
    error::TOO_SHORT | error::OVERLONG_3 | error::SURROGATE,                          // 0xE0-0xEF
    error::TOO_SHORT | error::TOO_LARGE | error::TOO_LARGE_1000 | error::OVERLONG_4,  // 0xF0-0xFF
};

// By the low nibble of the byte before.
alignas(16) inline constexpr std::uint8_t BEFORE_LOW[16] = {
    error::CARRY | error::OVERLONG_3 | error::OVERLONG_2 | error::OVERLONG_4,  // _0
    error::CARRY | error::OVERLONG_2,                                          // _1
    error::CARRY,                                                              // _2
    error::CARRY,                                                              // _3
    error::CARRY | error::TOO_LARGE,                                           // _4
    error::CARRY | error::TOO_LARGE | error::TOO_LARGE_1000,                   // _5
    error::CARRY | error::TOO_LARGE | error::TOO_LARGE_1000,
    error::CARRY | error::TOO_LARGE | error::TOO_LARGE_1000,
    error::CARRY | error::TOO_LARGE | error::TOO_LARGE_1000,
    error::CARRY | error::TOO_LARGE | error::TOO_LARGE_1000,
    error::CARRY | error::TOO_LARGE | error::TOO_LARGE_1000,
    error::CARRY | error::TOO_LARGE | error::TOO_LARGE_1000,
    error::CARRY | error::TOO_LARGE | error::TOO_LARGE_1000,                     // _C
    error::CARRY | error::TOO_LARGE | error::TOO_LARGE_1000 | error::SURROGATE,  // _D
    error::CARRY | error::TOO_LARGE | error::TOO_LARGE_1000,
    error::CARRY | error::TOO_LARGE | error::TOO_LARGE_1000,
};

// By the high nibble of the byte itself.
alignas(16) inline constexpr std::uint8_t HIGH[16] = {
    error::TOO_SHORT,
    error::TOO_SHORT,
    error::TOO_SHORT,
    error::TOO_SHORT,  // 0x00-0x3F
    error::TOO_SHORT,
    error::TOO_SHORT,
    error::TOO_SHORT,
    error::TOO_SHORT,  // 0x40-0x7F
    error::TOO_LONG | error::OVERLONG_2 | error::TWO_CONTINUATIONS | error::OVERLONG_3 | error::TOO_LARGE_1000 |
        error::OVERLONG_4,                                                                                  // 0x80-0x8F
    error::TOO_LONG | error::OVERLONG_2 | error::TWO_CONTINUATIONS | error::OVERLONG_3 | error::TOO_LARGE,  // 0x90-0x9F
    error::TOO_LONG | error::OVERLONG_2 | error::TWO_CONTINUATIONS | error::SURROGATE | error::TOO_LARGE,   // 0xA0-0xAF
    error::TOO_LONG | error::OVERLONG_2 | error::TWO_CONTINUATIONS | error::SURROGATE | error::TOO_LARGE,   // 0xB0-0xBF
    error::TOO_SHORT,
    error::TOO_SHORT,
    error::TOO_SHORT,
    error::TOO_SHORT,  // 0xC0-0xFF
};

// The largest byte that each of a block's last three positions may hold for no
// sequence to run past the block, in the last three of 64 bytes; a block of W
// bytes reads the last W.
alignas(64) inline constexpr std::array<std::uint8_t, 64> INCOMPLETE_LIMITS = [] {
    std::array<std::uint8_t, 64> limits{};
    for (auto& limit : limits) {
        limit = 0xFF;
    }
    limits[61] = 0xF0 - 1;
    limits[62] = 0xE0 - 1;
    limits[63] = 0xC0 - 1;
    return limits;
}();

struct alignas(16) Shuffle {
    std::uint8_t bytes[16];
};

// Shuffles that gather the selected elements of a 16-byte vector to its front,
// in order, by an 8-bit selection (pairs: 8 elements of two bytes) or a 4-bit
// one (quads: 4 elements of four bytes). What follows the gathered elements is
// left undefined.
template <std::size_t ELEMENT_SIZE, std::size_t SELECTIONS>
constexpr std::array<Shuffle, SELECTIONS> make_gathers() {
    std::array<Shuffle, SELECTIONS> gathers{};
    constexpr std::size_t ELEMENTS = 16 / ELEMENT_SIZE;
    for (std::size_t selection = 0; selection < SELECTIONS; ++selection) {
        std::size_t to = 0;
        for (std::size_t element = 0; element < ELEMENTS; ++element) {
            if ((selection >> element & 1) != 0) {
                for (std::size_t byte = 0; byte < ELEMENT_SIZE; ++byte) {
                    gathers[selection].bytes[to++] = static_cast<std::uint8_t>(element * ELEMENT_SIZE + byte);
                }
            }
        }
        while (to < 16) {
            gathers[selection].bytes[to++] = 0x80;
        }
    }
    return gathers;
}

inline constexpr std::array<Shuffle, 256> GATHER_PAIRS = make_gathers<2, 256>();
inline constexpr std::array<Shuffle, 16> GATHER_QUADS = make_gathers<4, 16>();

// The same for the eight single bytes of a 64-bit half, as the eight bytes of a
// 64-bit shuffle.
inline constexpr std::array<std::uint64_t, 256> GATHER_BYTES = [] {
    std::array<std::uint64_t, 256> gathers{};
    for (std::size_t selection = 0; selection < 256; ++selection) {
        std::size_t to = 0;
        std::uint64_t shuffle = 0;
        for (std::size_t element = 0; element < 8; ++element) {
            if ((selection >> element & 1) != 0) {
                shuffle |= std::uint64_t{element} << (8 * to++);
            }
        }
        gathers[selection] = shuffle;
    }
    return gathers;
}();

// Encoding writes each of four code points as four bytes in a 32-bit word, its
// sequence first; a selection holds, two bits a word, how many more bytes than
// one each sequence has. ENCODED_SHUFFLES gathers the sequences to the front,
// ENCODED_LENGTHS says how many bytes they take together.
inline constexpr std::array<Shuffle, 256> ENCODED_SHUFFLES = [] {
    std::array<Shuffle, 256> shuffles{};
    for (std::size_t selection = 0; selection < 256; ++selection) {
        std::size_t to = 0;
        for (std::size_t word = 0; word < 4; ++word) {
            const std::size_t length = (selection >> (2 * word) & 3) + 1;
            for (std::size_t byte = 0; byte < length; ++byte) {
                shuffles[selection].bytes[to++] = static_cast<std::uint8_t>(4 * word + byte);
            }
        }
        while (to < 16) {
            shuffles[selection].bytes[to++] = 0x80;
        }
    }
    return shuffles;
}();

inline constexpr std::array<std::uint8_t, 256> ENCODED_LENGTHS = [] {
    std::array<std::uint8_t, 256> lengths{};
    for (std::size_t selection = 0; selection < 256; ++selection) {
        for (std::size_t word = 0; word < 4; ++word) {
            lengths[selection] = static_cast<std::uint8_t>(lengths[selection] + (selection >> (2 * word) & 3) + 1);
        }
    }
    return lengths;
}();

// The four bits of a nibble spread to every other bit: bit i to bit 2i.
inline constexpr std::array<std::uint8_t, 16> SPREAD = [] {
    std::array<std::uint8_t, 16> spread{};
    for (std::size_t nibble = 0; nibble < 16; ++nibble) {
        for (std::size_t bit = 0; bit < 4; ++bit) {
            spread[nibble] = static_cast<std::uint8_t>(spread[nibble] | (nibble >> bit & 1) << (2 * bit));
        }
    }
    return spread;
}();

}  // namespace Vardel::utf8::tables

namespace Vardel::utf8::tables {

// Encoding 16-bit units whose code points are all below U+0800: each unit is
// written as a 16-bit word, its lead byte first, and then, by an 8-bit
// selection of the units that are ASCII, TWO_BYTE_SHUFFLES keeps one byte of an
// ASCII unit's word and both of any other, in order. They take 16 bytes less
// one for each ASCII unit.
inline constexpr std::array<Shuffle, 256> TWO_BYTE_SHUFFLES = [] {
    std::array<Shuffle, 256> shuffles{};
    for (std::size_t ascii = 0; ascii < 256; ++ascii) {
        std::size_t to = 0;
        for (std::size_t unit = 0; unit < 8; ++unit) {
            shuffles[ascii].bytes[to++] = static_cast<std::uint8_t>(2 * unit);
            if ((ascii >> unit & 1) == 0) {
                shuffles[ascii].bytes[to++] = static_cast<std::uint8_t>(2 * unit + 1);
            }
        }
        while (to < 16) {
            shuffles[ascii].bytes[to++] = 0x80;
        }
    }
    return shuffles;
}();

// For four 16-bit units, by a nibble of the units that are ASCII and, above
// it, a nibble of those below U+0800: the ENCODED_SHUFFLES selection of their
// sequences.
inline constexpr std::array<std::uint8_t, 256> UNITS16_SELECTIONS = [] {
    std::array<std::uint8_t, 256> selections{};
    for (std::size_t kinds = 0; kinds < 256; ++kinds) {
        for (std::size_t unit = 0; unit < 4; ++unit) {
            const std::size_t more = ((kinds >> unit & 1) == 0) + ((kinds >> (4 + unit) & 1) == 0);
            selections[kinds] = static_cast<std::uint8_t>(selections[kinds] | more << (2 * unit));
        }
    }
    return selections;
}();

}  // namespace Vardel::utf8::tables
