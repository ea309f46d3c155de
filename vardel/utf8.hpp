#pragma once

// Strict UTF-8 into fixed-width code units. A valid sequence is the shortest
// encoding of a code point up to U+10FFFF that is not a surrogate (U+D800 to
// U+DFFF); anything else is invalid.
//
// Decoding takes two passes. The first only measures, sixteen bytes at a time
// where SSE2 is available: for valid text, the code points are the bytes that
// are not continuation bytes, and the widest lead byte bounds the widest code
// point. The second decodes into storage of that size and width, validating
// every sequence as it goes.

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace Vardel::utf8 {

// What valid text holds: its code points, and the narrowest of 0x7F, 0xFF,
// 0xFFFF and 0x10FFFF that is at least its widest code point. For invalid text
// the figures mean nothing.
struct Measure {
    std::size_t code_points = 0;
    std::uint32_t max_code_point = 0x7F;
};

inline Measure measure(const std::uint8_t* bytes, std::size_t length) noexcept {
    std::size_t continuations = 0;
    std::uint8_t widest = 0;
    std::size_t at = 0;
#if defined(__SSE2__)
    const __m128i top_bits = _mm_set1_epi8(static_cast<char>(0xC0));
    const __m128i continuation = _mm_set1_epi8(static_cast<char>(0x80));
    __m128i widest_block = _mm_setzero_si128();
    while (at + 16 <= length) {
        // Per-lane counts of continuation bytes, summed up before a lane can
        // pass 255.
        __m128i counts = _mm_setzero_si128();
        for (int block_count = 0; block_count < 255 && at + 16 <= length; ++block_count, at += 16) {
            const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + at));
            widest_block = _mm_max_epu8(widest_block, block);
            counts = _mm_sub_epi8(counts, _mm_cmpeq_epi8(_mm_and_si128(block, top_bits), continuation));
        }
        const __m128i sums = _mm_sad_epu8(counts, _mm_setzero_si128());
        continuations += static_cast<std::size_t>(_mm_cvtsi128_si32(sums)) +
                         static_cast<std::size_t>(_mm_cvtsi128_si32(_mm_srli_si128(sums, 8)));
    }
    std::uint8_t lanes[16];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes), widest_block);
    for (const std::uint8_t lane : lanes) {
        widest = lane > widest ? lane : widest;
    }
#endif
    for (; at < length; ++at) {
        const std::uint8_t byte = bytes[at];
        widest = byte > widest ? byte : widest;
        continuations += (byte & 0xC0) == 0x80 ? 1 : 0;
    }
    Measure result;
    result.code_points = length - continuations;
    if (widest >= 0xF0) {
        result.max_code_point = 0x10FFFF;
    } else if (widest >= 0xC4) {
        result.max_code_point = 0xFFFF;
    } else if (widest >= 0x80) {
        result.max_code_point = 0xFF;
    }
    return result;
}

namespace detail {

}  // namespace detail

// Copies `length` bytes of ASCII to `out` in one pass, sixteen at a time where
// SSE2 is available; returns false, with `out` holding a part, at the first
// byte of 0x80 or more.
inline bool copy_ascii(const std::uint8_t* bytes, std::size_t length, std::uint8_t* out) noexcept {
    std::size_t at = 0;
#if defined(__SSE2__)
    for (; at + 64 <= length; at += 64) {
        const auto* from = reinterpret_cast<const __m128i*>(bytes + at);
        const __m128i a = _mm_loadu_si128(from);
        const __m128i b = _mm_loadu_si128(from + 1);
        const __m128i c = _mm_loadu_si128(from + 2);
        const __m128i d = _mm_loadu_si128(from + 3);
        if (_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(a, b), _mm_or_si128(c, d))) != 0) {
            return false;
        }
        auto* to = reinterpret_cast<__m128i*>(out + at);
        _mm_storeu_si128(to, a);
        _mm_storeu_si128(to + 1, b);
        _mm_storeu_si128(to + 2, c);
        _mm_storeu_si128(to + 3, d);
    }
#endif
    std::uint8_t seen = 0;
    for (; at < length; ++at) {
        seen |= bytes[at];
        out[at] = bytes[at];
    }
    return seen < 0x80;
}

namespace detail {

// The length of the sequence a lead byte starts, by its top five bits: 1 for
// ASCII, 0 for a continuation byte or a lead byte no valid sequence has.
inline constexpr std::uint8_t SEQUENCE_LENGTH[32] = {
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,  // 0x00-0x7F
    0, 0, 0, 0, 0, 0, 0, 0,                          // 0x80-0xBF
    2, 2, 2, 2,                                      // 0xC0-0xDF
    3, 3,                                            // 0xE0-0xEF
    4, 0,                                            // 0xF0-0xF7, 0xF8-0xFF
};

// Per sequence length: the bits of the lead byte that carry the code point,
// the bits of the four bytes read that must be zero once the continuation
// bytes' marker is flipped, and the smallest code point of that length.
inline constexpr std::uint32_t LEAD_PAYLOAD[5] = {0, 0x7F, 0x1F, 0x0F, 0x07};
inline constexpr std::uint32_t CONTINUATION_MASK[5] = {0, 0, 0x00C00000, 0x00C0C000, 0x00C0C0C0};
inline constexpr std::uint32_t SMALLEST[5] = {1, 0, 0x80, 0x800, 0x10000};

// Decodes the sequence at `at` into `code_point` and returns its length, or 0
// when it is invalid. Reads four bytes, so at least four must remain. Without
// branches on the kind of sequence: the length comes from a table, and
// overlong forms, surrogates and code points past U+10FFFF are told by the
// value decoded.
inline std::size_t decode_sequence(const std::uint8_t* at, std::uint32_t& code_point) noexcept {
    std::uint8_t four[4];
    std::memcpy(four, at, 4);
    const std::uint32_t length = SEQUENCE_LENGTH[four[0] >> 3];
    // The lead byte on top, the continuation bytes below it with their marker
    // flipped, so that a continuation byte's top two bits read as zero.
    const std::uint32_t word = (std::uint32_t{four[0]} << 24 | std::uint32_t{four[1]} << 16 |
                                std::uint32_t{four[2]} << 8 | four[3]) ^
                               0x00808080u;
    const std::uint32_t all = (word >> 24 & LEAD_PAYLOAD[length]) << 18 | (word >> 16 & 0x3F) << 12 |
                              (word >> 8 & 0x3F) << 6 | (word & 0x3F);
    code_point = all >> (6 * (4 - length) % 32);
    const bool valid = length != 0 && (word & CONTINUATION_MASK[length]) == 0 && code_point >= SMALLEST[length] &&
                       code_point <= 0x10FFFF && (code_point & 0xFFFFF800u) != 0xD800;
    return valid ? length : 0;
}

}  // namespace detail

// Decodes `length` bytes into `out`, which has room for the code points that
// measure() counted and units wide enough for the widest. Returns false when
// the text is not valid UTF-8 (or does not hold `code_points` code points);
// `out` then holds a part of it. Every unit written comes from a byte that is
// not a continuation byte, so no more than `code_points` are ever written.
template <typename Unit>
bool decode(const std::uint8_t* bytes, std::size_t length, Unit* out, std::size_t code_points) noexcept {
    const std::uint8_t* at = bytes;
    const std::uint8_t* const end = bytes + length;
    Unit* const first = out;
    // Sequences are read four bytes at a time while four remain; the last
    // few bytes are read through a padded copy.
    while (end - at >= 4) {
        const std::uint8_t lead = *at;
        if (lead < 0x80) {
            *out++ = lead;
            ++at;
            // A run of ASCII goes eight bytes at a time while it lasts.
            std::uint64_t word;
            while (end - at >= 8 && *at < 0x80 &&
                   (std::memcpy(&word, at, sizeof word), (word & 0x8080808080808080ull) == 0)) {
                for (int i = 0; i < 8; ++i) {
                    out[i] = at[i];
                }
                out += 8;
                at += 8;
            }
            continue;
        }
        std::uint32_t code_point = 0;
        const std::size_t sequence = detail::decode_sequence(at, code_point);
        if (sequence == 0) {
            return false;
        }
        *out++ = static_cast<Unit>(code_point);
        at += sequence;
    }
    // The tail: padded with bytes that are no continuation bytes, so a
    // sequence cut short by the end is invalid.
    std::uint8_t tail[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    const auto left = static_cast<std::size_t>(end - at);
    if (left != 0) {
        std::memcpy(tail, at, left);
    }
    for (std::size_t i = 0; i < left;) {
        if (tail[i] < 0x80) {
            *out++ = tail[i++];
            continue;
        }
        std::uint32_t code_point = 0;
        const std::size_t sequence = detail::decode_sequence(tail + i, code_point);
        if (sequence == 0 || i + sequence > left) {
            return false;
        }
        *out++ = static_cast<Unit>(code_point);
        i += sequence;
    }
    return static_cast<std::size_t>(out - first) == code_points;
}

}  // namespace Vardel::utf8
