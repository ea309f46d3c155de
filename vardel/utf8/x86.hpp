/*
 * Defines one struct V per instruction set, each wrapping that set's intrinsics under the same
 * names and constants, and includes kernels.hpp in each namespace right after it so the same
 * kernel code is built once per width against its own V. x86_derived.hpp is included inside each V
 * after the primitives it builds on, and AVX2 alone adds avx2_units16.hpp. Each section sits
 * between a push and a pop of target options, so only the functions inside it get that instruction
 * set. The lanes helpers come before all three sets, and each from_lanes uses them to fill its
 * lanes from separate 16-byte table entries.
 */
#pragma once

// The x86-64 routines of utf8.hpp: one set of kernels (kernels.hpp), compiled
// three times, for SSE4.1, AVX2 and AVX-512BW, each in its own namespace with the
// vector operations of its width (struct V). Only the functions of a set carry
// its instruction set, so the rest of a program stays on baseline x86-64 and the
// caller picks a set the CPU has (utf8::can_run).
//
// The kernels work on 128-bit lanes where the order of elements matters, so the
// lane-wise steps below serve all three widths, and so do the operations that
// each V derives from its own (x86_derived.hpp).

// GCC 12's AVX-512 intrinsics start some results from an undefined vector,
// which its flow analysis then reports as uninitialised once inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

#include "tables.hpp"

// Marks every wrapper below, so each one is expanded at its call site inside a kernel instead of
// costing a function call per vector operation.
#define VARDEL_SIMD_INLINE [[gnu::always_inline]] inline

// --- lane-wise steps, SSE4.1 -------------------------------------------------------

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("sse4.1,popcnt"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("sse4.1,popcnt")
#endif

namespace Vardel::utf8::lanes {

// Unaligned 16-byte load, so table entries and input can be read at any address.
VARDEL_SIMD_INLINE __m128i load(const void* at) { return _mm_loadu_si128(static_cast<const __m128i*>(at)); }

// Writes exactly eight bytes of the lane to `at`, with no alignment needed: the low half when K is
// 0, otherwise the high half.
template <int K>
VARDEL_SIMD_INLINE void store_half(void* at, __m128i lane) {
    if constexpr (K == 0) {
        _mm_storel_epi64(static_cast<__m128i*>(at), lane);
    } else {
        // There is no integer store of the upper half, so the lane is viewed as two doubles and
        // the high one is stored; the bits are written unchanged.
        _mm_storeh_pd(static_cast<double*>(at), _mm_castsi128_pd(lane));
    }
}

// The largest of the 16 bytes of a lane.
VARDEL_SIMD_INLINE std::uint8_t widest_byte(__m128i lane) {
    // Spills the lane to an aligned buffer and scans it in scalar code. Because max starts at 0,
    // an all-zero lane gives 0, and a lane holding 0x41 and 0xE2 gives 0xE2.
    alignas(16) std::uint8_t bytes[16];
    _mm_store_si128(reinterpret_cast<__m128i*>(bytes), lane);
    std::uint8_t max = 0;
    for (const std::uint8_t byte : bytes) {
        max = byte > max ? byte : max;
    }
    return max;
}

}  // namespace Vardel::utf8::lanes

// --- SSE4.1: 16 bytes a step -----------------------------------------------------------

namespace Vardel::utf8::sse41 {

// Sixteen bytes a step in a single lane, so lane-wise and whole-vector operations are the same
// here. Bits is 32 bits wide, but only its low 16 are ever set.
struct V {
    using Vec = __m128i;
    using Bits = std::uint32_t;  // a bit per byte, the first byte lowest
    using Select = __m128i;      // a byte of ones where selected
    static constexpr std::size_t W = 16;
    static constexpr std::size_t LANES = 1;

    VARDEL_SIMD_INLINE static Vec load(const void* at) { return _mm_loadu_si128(static_cast<const __m128i*>(at)); }
    // With one lane, a lane load is just a full load; the wider sets copy the 16 bytes into every
    // lane.
    VARDEL_SIMD_INLINE static Vec load_lane(const void* at) { return load(at); }
    VARDEL_SIMD_INLINE static Vec splat(std::uint8_t byte) { return _mm_set1_epi8(static_cast<char>(byte)); }
    VARDEL_SIMD_INLINE static Vec zero() { return _mm_setzero_si128(); }
    VARDEL_SIMD_INLINE static void store(void* at, Vec v) { _mm_storeu_si128(static_cast<__m128i*>(at), v); }
    VARDEL_SIMD_INLINE static Vec splat32(std::uint32_t word) { return _mm_set1_epi32(static_cast<int>(word)); }
    // Shifts each 32-bit word, so bits never cross from one word into the next.
    template <int N>
    VARDEL_SIMD_INLINE static Vec words_left(Vec v) {
        return _mm_slli_epi32(v, N);
    }
    template <int N>
    VARDEL_SIMD_INLINE static Vec words_right(Vec v) {
        return _mm_srli_epi32(v, N);
    }
    VARDEL_SIMD_INLINE static Vec both(Vec a, Vec b) { return _mm_and_si128(a, b); }
    VARDEL_SIMD_INLINE static Vec either(Vec a, Vec b) { return _mm_or_si128(a, b); }
    VARDEL_SIMD_INLINE static Vec differ(Vec a, Vec b) { return _mm_xor_si128(a, b); }
    // Shifts 16-bit pairs, so bits move between the two bytes of a pair but never between pairs.
    template <int N>
    VARDEL_SIMD_INLINE static Vec shift_left(Vec v) {
        return _mm_slli_epi16(v, N);
    }
    // On the pair 0x3412 (bytes 0x12, 0x34), shift_right<4> gives 0x0341, so the low byte becomes
    // 0x41. Since lookup reads the low nibble and zeroes any byte with its high bit set, such
    // results must be masked to 0x0F before they are used as indices.
    template <int N>
    VARDEL_SIMD_INLINE static Vec shift_right(Vec v) {
        return _mm_srli_epi16(v, N);
    }
    // Each byte of `nibbles` picks the table byte at its low four bits, or zero when its own high
    // bit is set. The wider sets do this inside each 128-bit lane, so the table has to sit in
    // every lane.
    VARDEL_SIMD_INLINE static Vec lookup(Vec table, Vec nibbles) { return _mm_shuffle_epi8(table, nibbles); }
    // Unsigned and floored at zero: 0x05 minus 0x10 gives 0, not 0xF5.
    VARDEL_SIMD_INLINE static Vec subtract_saturated(Vec a, Vec b) { return _mm_subs_epu8(a, b); }
    VARDEL_SIMD_INLINE static Vec max(Vec a, Vec b) { return _mm_max_epu8(a, b); }
    // The bytes of `in` moved N places on, the last N of `before` in front.
    template <int N>
    VARDEL_SIMD_INLINE static Vec previous(Vec in, Vec before) {
        // Joins `before` and `in` and takes 16 bytes from offset 16 - N. For N = 1 the result is
        // before[15] followed by in[0] to in[14].
        return _mm_alignr_epi8(in, before, 16 - N);
    }
    // Bit i is the high bit of byte i, so a byte of ones, as compares give, sets its bit.
    VARDEL_SIMD_INLINE static Bits high_bits(Vec v) { return static_cast<Bits>(_mm_movemask_epi8(v)); }
    // The compare is signed, so bytes 0x80 to 0xFF count as negative. With than = 0 only 0x01 to
    // 0x7F are selected; with than = -65 (0xBF) everything except 0x80 to 0xBF is selected.
    VARDEL_SIMD_INLINE static Bits greater(Vec v, std::int8_t than) {
        return high_bits(_mm_cmpgt_epi8(v, _mm_set1_epi8(than)));
    }
    // Blends here read only the high bit of each select byte, so the vector itself serves as the
    // selection. AVX-512 has to turn it into a mask instead.
    VARDEL_SIMD_INLINE static Select high_set(Vec v) { return v; }
    // An unsigned "at least" built from max and equality. With least = 0xC0, byte 0xC5 gives max
    // 0xC5, which equals the byte, so it is selected; byte 0x41 gives 0xC0, which does not, so it
    // is not.
    VARDEL_SIMD_INLINE static Select at_least(Vec v, std::uint8_t least) {
        return _mm_cmpeq_epi8(_mm_max_epu8(v, splat(least)), v);
    }
    // Takes `selected` where a select byte has its high bit set, and `unselected` elsewhere.
    VARDEL_SIMD_INLINE static Vec blend(Select select, Vec unselected, Vec selected) {
        return _mm_blendv_epi8(unselected, selected, select);
    }
    // testz is 1 only when every bit is zero, so this is true as soon as any bit is set.
    VARDEL_SIMD_INLINE static bool any(Vec v) { return _mm_testz_si128(v, v) == 0; }
    // With one lane there is nothing to fold. On the wider sets, fold takes the byte-wise maximum
    // of the lanes, so widest_byte(fold(v)) is the largest byte of the whole vector.
    VARDEL_SIMD_INLINE static __m128i fold(Vec v) { return v; }
    // K can only name the single lane here, so it is ignored.
    template <int K>
    VARDEL_SIMD_INLINE static __m128i lane(Vec v) {
        return v;
    }
    // Alternates bytes from the low halves of a and b: a0, b0, a1, b1 and so on. Paired with a
    // zero b, this widens bytes into 16-bit units.
    VARDEL_SIMD_INLINE static Vec interleave_bytes_low(Vec a, Vec b) { return _mm_unpacklo_epi8(a, b); }
    VARDEL_SIMD_INLINE static Vec interleave_bytes_high(Vec a, Vec b) { return _mm_unpackhi_epi8(a, b); }
    VARDEL_SIMD_INLINE static Vec interleave_pairs_low(Vec a, Vec b) { return _mm_unpacklo_epi16(a, b); }
    VARDEL_SIMD_INLINE static Vec interleave_pairs_high(Vec a, Vec b) { return _mm_unpackhi_epi16(a, b); }
    // A vector of one 16-byte entry a lane.
    VARDEL_SIMD_INLINE static Vec from_lanes(const void* const* entries) { return lanes::load(entries[0]); }

    // `out` needs room for W units of the given size: 16, 32 or 64 bytes here.
    VARDEL_SIMD_INLINE static void widen(Vec v, std::uint8_t* out) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), v);
    }
    // Zero-extends each half to eight 16-bit units; the byte shift brings bytes 8 to 15 down to
    // where the conversion reads them.
    VARDEL_SIMD_INLINE static void widen(Vec v, std::uint16_t* out) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_cvtepu8_epi16(v));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 8), _mm_cvtepu8_epi16(_mm_srli_si128(v, 8)));
    }
    VARDEL_SIMD_INLINE static void widen(Vec v, std::uint32_t* out) {
        // The conversion takes only the low four bytes, so each pass shifts the vector down by
        // four bytes for the next quarter.
        for (int quarter = 0; quarter < 4; ++quarter) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * quarter), _mm_cvtepu8_epi32(v));
            v = _mm_srli_si128(v, 4);
        }
    }

    // --- code points in 32-bit words, for encoding: W / 4 a vector
    using WordSelect = __m128i;
    // Reads exactly four bytes. The memcpy keeps the load free of alignment and aliasing limits,
    // and the four bytes are zero-extended into four 32-bit words.
    VARDEL_SIMD_INLINE static Vec widen_units(const std::uint8_t* at) {
        std::int32_t four;
        std::memcpy(&four, at, sizeof four);
        return _mm_cvtepu8_epi32(_mm_cvtsi32_si128(four));
    }
    // Reads eight bytes, four units, and zero-extends each one to a word.
    VARDEL_SIMD_INLINE static Vec widen_units(const std::uint16_t* at) {
        return _mm_cvtepu16_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(at)));
    }
    VARDEL_SIMD_INLINE static Vec widen_units(const std::uint32_t* at) { return load(at); }
    // The compare is signed, so a word with its top bit set is never greater than a nonnegative
    // `than`.
    VARDEL_SIMD_INLINE static WordSelect words_greater(Vec v, std::uint32_t than) {
        return _mm_cmpgt_epi32(v, splat32(than));
    }
    VARDEL_SIMD_INLINE static WordSelect words_equal(Vec v, std::uint32_t to) {
        return _mm_cmpeq_epi32(v, splat32(to));
    }
    // A byte-wise blend is enough, because each word of a word selection is all ones or all zeros.
    VARDEL_SIMD_INLINE static Vec blend_words(WordSelect select, Vec unselected, Vec selected) {
        return _mm_blendv_epi8(unselected, selected, select);
    }
    // Takes the sign bit of each 32-bit word, which gives four bits with word 0 lowest.
    VARDEL_SIMD_INLINE static unsigned bits_of(WordSelect select) {
        return static_cast<unsigned>(_mm_movemask_ps(_mm_castsi128_ps(select)));
    }
    // Writes W units that are all ASCII as W bytes; false, writing nothing, when
    // they are not.
    VARDEL_SIMD_INLINE static bool narrow_ascii(const std::uint8_t* units, std::uint8_t* out) {
        const Vec v = load(units);
        // A byte with its high bit set is not ASCII.
        if (_mm_movemask_epi8(v) != 0) {
            return false;
        }
        store(out, v);
        return true;
    }
    VARDEL_SIMD_INLINE static bool narrow_ascii(const std::uint16_t* units, std::uint8_t* out) {
        const Vec a = load(units);
        const Vec b = load(units + 8);
        // Masking with 0xFF80 catches every unit at or above 0x80; for example, 0x00E9 leaves
        // 0x0080, so the call returns false and nothing is written.
        if (!_mm_testz_si128(_mm_or_si128(a, b), _mm_set1_epi16(static_cast<short>(0xFF80)))) {
            return false;
        }
        // Packing saturates, but every unit is at most 0x7F by now, so each byte equals its unit,
        // and a's units come before b's.
        store(out, _mm_packus_epi16(a, b));
        return true;
    }
    VARDEL_SIMD_INLINE static bool narrow_ascii(const std::uint32_t* units, std::uint8_t* out) {
        const Vec a = load(units);
        const Vec b = load(units + 4);
        const Vec c = load(units + 8);
        const Vec d = load(units + 12);
        // Four vectors of four words hold the 16 units; the mask catches any word at or above
        // 0x80.
        if (!_mm_testz_si128(_mm_or_si128(_mm_or_si128(a, b), _mm_or_si128(c, d)), splat32(0xFFFFFF80))) {
            return false;
        }
        // Packs words into 16-bit units, then into bytes. No step reaches beyond a single lane, so
        // the units keep their order.
        store(out, _mm_packus_epi16(_mm_packus_epi32(a, b), _mm_packus_epi32(c, d)));
        return true;
    }

#include "x86_derived.hpp"
};

#include "kernels.hpp"

}  // namespace Vardel::utf8::sse41

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

// --- AVX2: 32 bytes a step ---------------------------------------------------------------

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2,bmi,bmi2,popcnt"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2,bmi,bmi2,popcnt")
#endif

namespace Vardel::utf8::avx2 {

// Thirty-two bytes a step in two 128-bit lanes; Bits uses all 32 of its bits.
struct V {
    using Vec = __m256i;
    using Bits = std::uint32_t;
    using Select = __m256i;
    static constexpr std::size_t W = 32;
    static constexpr std::size_t LANES = 2;

    VARDEL_SIMD_INLINE static Vec load(const void* at) { return _mm256_loadu_si256(static_cast<const __m256i*>(at)); }
    // Copies the 16 bytes into both lanes, so a lookup table reaches the bytes of either lane.
    VARDEL_SIMD_INLINE static Vec load_lane(const void* at) {
        return _mm256_broadcastsi128_si256(_mm_loadu_si128(static_cast<const __m128i*>(at)));
    }
    VARDEL_SIMD_INLINE static Vec splat(std::uint8_t byte) { return _mm256_set1_epi8(static_cast<char>(byte)); }
    VARDEL_SIMD_INLINE static Vec zero() { return _mm256_setzero_si256(); }
    VARDEL_SIMD_INLINE static void store(void* at, Vec v) { _mm256_storeu_si256(static_cast<__m256i*>(at), v); }
    VARDEL_SIMD_INLINE static Vec splat32(std::uint32_t word) { return _mm256_set1_epi32(static_cast<int>(word)); }
    template <int N>
    VARDEL_SIMD_INLINE static Vec words_left(Vec v) {
        return _mm256_slli_epi32(v, N);
    }
    template <int N>
    VARDEL_SIMD_INLINE static Vec words_right(Vec v) {
        return _mm256_srli_epi32(v, N);
    }
    VARDEL_SIMD_INLINE static Vec both(Vec a, Vec b) { return _mm256_and_si256(a, b); }
    VARDEL_SIMD_INLINE static Vec either(Vec a, Vec b) { return _mm256_or_si256(a, b); }
    VARDEL_SIMD_INLINE static Vec differ(Vec a, Vec b) { return _mm256_xor_si256(a, b); }
    template <int N>
    VARDEL_SIMD_INLINE static Vec shift_left(Vec v) {
        return _mm256_slli_epi16(v, N);
    }
    template <int N>
    VARDEL_SIMD_INLINE static Vec shift_right(Vec v) {
        return _mm256_srli_epi16(v, N);
    }
    VARDEL_SIMD_INLINE static Vec lookup(Vec table, Vec nibbles) { return _mm256_shuffle_epi8(table, nibbles); }
    VARDEL_SIMD_INLINE static Vec subtract_saturated(Vec a, Vec b) { return _mm256_subs_epu8(a, b); }
    VARDEL_SIMD_INLINE static Vec max(Vec a, Vec b) { return _mm256_max_epu8(a, b); }
    template <int N>
    VARDEL_SIMD_INLINE static Vec previous(Vec in, Vec before) {
        // The lane alignr alone would draw only on the same lane. The permute with 0x21 first
        // builds a vector of before's high lane followed by in's low lane, which gives each lane
        // its true predecessor. For N = 1, byte 0 becomes before[31] and byte 16 becomes in[15].
        return _mm256_alignr_epi8(in, _mm256_permute2x128_si256(before, in, 0x21), 16 - N);
    }
    VARDEL_SIMD_INLINE static Bits high_bits(Vec v) { return static_cast<Bits>(_mm256_movemask_epi8(v)); }
    VARDEL_SIMD_INLINE static Bits greater(Vec v, std::int8_t than) {
        return high_bits(_mm256_cmpgt_epi8(v, _mm256_set1_epi8(than)));
    }
    VARDEL_SIMD_INLINE static Select high_set(Vec v) { return v; }
    VARDEL_SIMD_INLINE static Select at_least(Vec v, std::uint8_t least) {
        return _mm256_cmpeq_epi8(_mm256_max_epu8(v, splat(least)), v);
    }
    VARDEL_SIMD_INLINE static Vec blend(Select select, Vec unselected, Vec selected) {
        return _mm256_blendv_epi8(unselected, selected, select);
    }
    VARDEL_SIMD_INLINE static bool any(Vec v) { return _mm256_testz_si256(v, v) == 0; }
    VARDEL_SIMD_INLINE static __m128i fold(Vec v) {
        // Byte-wise maximum of the two lanes.
        return _mm_max_epu8(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    }
    template <int K>
    VARDEL_SIMD_INLINE static __m128i lane(Vec v) {
        if constexpr (K == 0) {
            return _mm256_castsi256_si128(v);
        } else {
            // K is 1 here, the upper lane.
            return _mm256_extracti128_si256(v, K);
        }
    }
    // These work within each lane: the low form takes bytes 0 to 7 and 16 to 23, so the results do
    // not come out in overall byte order.
    VARDEL_SIMD_INLINE static Vec interleave_bytes_low(Vec a, Vec b) { return _mm256_unpacklo_epi8(a, b); }
    VARDEL_SIMD_INLINE static Vec interleave_bytes_high(Vec a, Vec b) { return _mm256_unpackhi_epi8(a, b); }
    VARDEL_SIMD_INLINE static Vec interleave_pairs_low(Vec a, Vec b) { return _mm256_unpacklo_epi16(a, b); }
    VARDEL_SIMD_INLINE static Vec interleave_pairs_high(Vec a, Vec b) { return _mm256_unpackhi_epi16(a, b); }
    // Lane 0 comes from entries[0] and lane 1 from entries[1], so each lane can get a different
    // table entry.
    VARDEL_SIMD_INLINE static Vec from_lanes(const void* const* entries) {
        return _mm256_inserti128_si256(_mm256_castsi128_si256(lanes::load(entries[0])), lanes::load(entries[1]), 1);
    }

    VARDEL_SIMD_INLINE static void widen(Vec v, std::uint8_t* out) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), v);
    }
    // Conversion from a 128-bit half to 256 bits crosses lanes, so the 32 units come out in input
    // order.
    VARDEL_SIMD_INLINE static void widen(Vec v, std::uint16_t* out) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_cvtepu8_epi16(_mm256_castsi256_si128(v)));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 16), _mm256_cvtepu8_epi16(_mm256_extracti128_si256(v, 1)));
    }
    // Writes 32 words, 128 bytes, each conversion taking eight bytes of a half.
    VARDEL_SIMD_INLINE static void widen(Vec v, std::uint32_t* out) {
        const __m128i front = _mm256_castsi256_si128(v);
        const __m128i back = _mm256_extracti128_si256(v, 1);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_cvtepu8_epi32(front));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 8), _mm256_cvtepu8_epi32(_mm_srli_si128(front, 8)));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 16), _mm256_cvtepu8_epi32(back));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 24), _mm256_cvtepu8_epi32(_mm_srli_si128(back, 8)));
    }

    // --- code points in 32-bit words, for encoding: W / 4 a vector
    using WordSelect = __m256i;
    // Reads eight bytes into eight words.
    VARDEL_SIMD_INLINE static Vec widen_units(const std::uint8_t* at) {
        return _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(at)));
    }
    // Reads 16 bytes, eight units.
    VARDEL_SIMD_INLINE static Vec widen_units(const std::uint16_t* at) {
        return _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at)));
    }
    VARDEL_SIMD_INLINE static Vec widen_units(const std::uint32_t* at) { return load(at); }
    VARDEL_SIMD_INLINE static WordSelect words_greater(Vec v, std::uint32_t than) {
        return _mm256_cmpgt_epi32(v, splat32(than));
    }
    VARDEL_SIMD_INLINE static WordSelect words_equal(Vec v, std::uint32_t to) {
        return _mm256_cmpeq_epi32(v, splat32(to));
    }
    VARDEL_SIMD_INLINE static Vec blend_words(WordSelect select, Vec unselected, Vec selected) {
        return _mm256_blendv_epi8(unselected, selected, select);
    }
    VARDEL_SIMD_INLINE static unsigned bits_of(WordSelect select) {
        // Gives eight bits, one per word, with word 0 lowest.
        return static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(select)));
    }
    VARDEL_SIMD_INLINE static bool narrow_ascii(const std::uint8_t* units, std::uint8_t* out) {
        const Vec v = load(units);
        if (_mm256_movemask_epi8(v) != 0) {
            return false;
        }
        store(out, v);
        return true;
    }
    VARDEL_SIMD_INLINE static bool narrow_ascii(const std::uint16_t* units, std::uint8_t* out) {
        // Register a holds units 0 to 15 and b units 16 to 31. After packing, the 64-bit quarters
        // hold units 0 to 7, 16 to 23, 8 to 15 and 24 to 31, and the control 0xD8 picks quarters
        // 0, 2, 1, 3.
        const Vec a = load(units);
        const Vec b = load(units + 16);
        if (!_mm256_testz_si256(_mm256_or_si256(a, b), _mm256_set1_epi16(static_cast<short>(0xFF80)))) {
            return false;
        }
        // Packing works lane by lane; the permute puts the lanes' halves in order.
        store(out, _mm256_permute4x64_epi64(_mm256_packus_epi16(a, b), 0xD8));
        return true;
    }
    VARDEL_SIMD_INLINE static bool narrow_ascii(const std::uint32_t* units, std::uint8_t* out) {
        const Vec a = load(units);
        const Vec b = load(units + 8);
        const Vec c = load(units + 16);
        const Vec d = load(units + 24);
        if (!_mm256_testz_si256(_mm256_or_si256(_mm256_or_si256(a, b), _mm256_or_si256(c, d)), splat32(0xFFFFFF80))) {
            return false;
        }
        // Per lane, the two packs give four-byte groups in the order a, b, c, d. The 32-bit groups
        // hold a0-3, b0-3, c0-3, d0-3, a4-7, b4-7, c4-7, d4-7, and the index vector picks them
        // back into a0-7, b0-7, c0-7, d0-7.
        const Vec packed = _mm256_packus_epi16(_mm256_packus_epi32(a, b), _mm256_packus_epi32(c, d));
        store(out, _mm256_permutevar8x32_epi32(packed, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7)));
        return true;
    }

#include "x86_derived.hpp"
#include "avx2_units16.hpp"
};

#include "kernels.hpp"

}  // namespace Vardel::utf8::avx2

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

// --- AVX-512BW: 64 bytes a step ----------------------------------------------------------

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx512f,avx512bw,avx512vl,avx2,bmi,bmi2,popcnt"))), \
                             apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx512f,avx512bw,avx512vl,avx2,bmi,bmi2,popcnt")
#endif

namespace Vardel::utf8::avx512 {

// Sixty-four bytes a step in four lanes. Bits and Select are 64-bit masks with one bit per byte,
// not byte vectors.
struct V {
    using Vec = __m512i;
    using Bits = std::uint64_t;
    using Select = __mmask64;
    static constexpr std::size_t W = 64;
    static constexpr std::size_t LANES = 4;

    VARDEL_SIMD_INLINE static Vec load(const void* at) { return _mm512_loadu_si512(at); }
    // Copies the 16 bytes into all four lanes.
    VARDEL_SIMD_INLINE static Vec load_lane(const void* at) {
        return _mm512_broadcast_i32x4(_mm_loadu_si128(static_cast<const __m128i*>(at)));
    }
    VARDEL_SIMD_INLINE static Vec splat(std::uint8_t byte) { return _mm512_set1_epi8(static_cast<char>(byte)); }
    VARDEL_SIMD_INLINE static Vec zero() { return _mm512_setzero_si512(); }
    VARDEL_SIMD_INLINE static void store(void* at, Vec v) { _mm512_storeu_si512(at, v); }
    VARDEL_SIMD_INLINE static Vec splat32(std::uint32_t word) { return _mm512_set1_epi32(static_cast<int>(word)); }
    template <int N>
    VARDEL_SIMD_INLINE static Vec words_left(Vec v) {
        return _mm512_slli_epi32(v, N);
    }
    template <int N>
    VARDEL_SIMD_INLINE static Vec words_right(Vec v) {
        return _mm512_srli_epi32(v, N);
    }
    VARDEL_SIMD_INLINE static Vec both(Vec a, Vec b) { return _mm512_and_si512(a, b); }
    VARDEL_SIMD_INLINE static Vec either(Vec a, Vec b) { return _mm512_or_si512(a, b); }
    VARDEL_SIMD_INLINE static Vec differ(Vec a, Vec b) { return _mm512_xor_si512(a, b); }
    template <int N>
    VARDEL_SIMD_INLINE static Vec shift_left(Vec v) {
        return _mm512_slli_epi16(v, N);
    }
    template <int N>
    VARDEL_SIMD_INLINE static Vec shift_right(Vec v) {
        return _mm512_srli_epi16(v, N);
    }
    VARDEL_SIMD_INLINE static Vec lookup(Vec table, Vec nibbles) { return _mm512_shuffle_epi8(table, nibbles); }
    VARDEL_SIMD_INLINE static Vec subtract_saturated(Vec a, Vec b) { return _mm512_subs_epu8(a, b); }
    VARDEL_SIMD_INLINE static Vec max(Vec a, Vec b) { return _mm512_max_epu8(a, b); }
    template <int N>
    VARDEL_SIMD_INLINE static Vec previous(Vec in, Vec before) {
        // The 64-bit alignr by 6 gives before's last lane followed by in's first three, which is
        // each lane's predecessor. The per-lane alignr then shifts by N bytes, so for N = 1, byte
        // 0 is before[63] and byte 16 is in[15].
        return _mm512_alignr_epi8(in, _mm512_alignr_epi64(in, before, 6), 16 - N);
    }
    VARDEL_SIMD_INLINE static Bits high_bits(Vec v) { return _mm512_movepi8_mask(v); }
    VARDEL_SIMD_INLINE static Bits greater(Vec v, std::int8_t than) {
        return _mm512_cmpgt_epi8_mask(v, _mm512_set1_epi8(than));
    }
    // The mask blend needs a mask, so the high bit of each byte is turned into one.
    VARDEL_SIMD_INLINE static Select high_set(Vec v) { return _mm512_movepi8_mask(v); }
    VARDEL_SIMD_INLINE static Select at_least(Vec v, std::uint8_t least) {
        // A direct unsigned compare into a mask.
        return _mm512_cmpge_epu8_mask(v, splat(least));
    }
    VARDEL_SIMD_INLINE static Vec blend(Select select, Vec unselected, Vec selected) {
        return _mm512_mask_blend_epi8(select, unselected, selected);
    }
    // Nonzero when any 64-bit element has a bit set.
    VARDEL_SIMD_INLINE static bool any(Vec v) { return _mm512_test_epi64_mask(v, v) != 0; }
    VARDEL_SIMD_INLINE static __m128i fold(Vec v) {
        // Takes the byte-wise maximum of the 256-bit halves, then of the 128-bit halves of that
        // result.
        const __m256i half = _mm256_max_epu8(_mm512_castsi512_si256(v), _mm512_extracti64x4_epi64(v, 1));
        return _mm_max_epu8(_mm256_castsi256_si128(half), _mm256_extracti128_si256(half, 1));
    }
    template <int K>
    VARDEL_SIMD_INLINE static __m128i lane(Vec v) {
        if constexpr (K == 0) {
            return _mm512_castsi512_si128(v);
        } else {
            // K picks one of lanes 1 to 3.
            return _mm512_extracti32x4_epi32(v, K);
        }
    }
    VARDEL_SIMD_INLINE static Vec interleave_bytes_low(Vec a, Vec b) { return _mm512_unpacklo_epi8(a, b); }
    VARDEL_SIMD_INLINE static Vec interleave_bytes_high(Vec a, Vec b) { return _mm512_unpackhi_epi8(a, b); }
    VARDEL_SIMD_INLINE static Vec interleave_pairs_low(Vec a, Vec b) { return _mm512_unpacklo_epi16(a, b); }
    VARDEL_SIMD_INLINE static Vec interleave_pairs_high(Vec a, Vec b) { return _mm512_unpackhi_epi16(a, b); }
    // Lanes 0 to 3 take entries[0] to entries[3] in order.
    VARDEL_SIMD_INLINE static Vec from_lanes(const void* const* entries) {
        const __m256i front =
            _mm256_inserti128_si256(_mm256_castsi128_si256(lanes::load(entries[0])), lanes::load(entries[1]), 1);
        const __m256i back =
            _mm256_inserti128_si256(_mm256_castsi128_si256(lanes::load(entries[2])), lanes::load(entries[3]), 1);
        return _mm512_inserti64x4(_mm512_castsi256_si512(front), back, 1);
    }

    VARDEL_SIMD_INLINE static void widen(Vec v, std::uint8_t* out) { _mm512_storeu_si512(out, v); }
    VARDEL_SIMD_INLINE static void widen(Vec v, std::uint16_t* out) {
        // Each half of 32 bytes becomes 32 units, 64 bytes of output.
        _mm512_storeu_si512(out, _mm512_cvtepu8_epi16(_mm512_castsi512_si256(v)));
        _mm512_storeu_si512(out + 32, _mm512_cvtepu8_epi16(_mm512_extracti64x4_epi64(v, 1)));
    }
    VARDEL_SIMD_INLINE static void widen(Vec v, std::uint32_t* out) {
        // Each lane's 16 bytes become 16 words, so `out` needs 256 bytes.
        _mm512_storeu_si512(out, _mm512_cvtepu8_epi32(_mm512_extracti32x4_epi32(v, 0)));
        _mm512_storeu_si512(out + 16, _mm512_cvtepu8_epi32(_mm512_extracti32x4_epi32(v, 1)));
        _mm512_storeu_si512(out + 32, _mm512_cvtepu8_epi32(_mm512_extracti32x4_epi32(v, 2)));
        _mm512_storeu_si512(out + 48, _mm512_cvtepu8_epi32(_mm512_extracti32x4_epi32(v, 3)));
    }

    // --- code points in 32-bit words, for encoding: W / 4 a vector
    using WordSelect = __mmask16;
    // Reads 16 bytes into 16 words.
    VARDEL_SIMD_INLINE static Vec widen_units(const std::uint8_t* at) {
        return _mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at)));
    }
    // Reads 32 bytes, 16 units.
    VARDEL_SIMD_INLINE static Vec widen_units(const std::uint16_t* at) {
        return _mm512_cvtepu16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(at)));
    }
    VARDEL_SIMD_INLINE static Vec widen_units(const std::uint32_t* at) { return load(at); }
    VARDEL_SIMD_INLINE static WordSelect words_greater(Vec v, std::uint32_t than) {
        return _mm512_cmpgt_epi32_mask(v, splat32(than));
    }
    VARDEL_SIMD_INLINE static WordSelect words_equal(Vec v, std::uint32_t to) {
        return _mm512_cmpeq_epi32_mask(v, splat32(to));
    }
    VARDEL_SIMD_INLINE static Vec blend_words(WordSelect select, Vec unselected, Vec selected) {
        return _mm512_mask_blend_epi32(select, unselected, selected);
    }
    // The compare mask already has one bit per word, 16 bits in all.
    VARDEL_SIMD_INLINE static unsigned bits_of(WordSelect select) { return select; }
    VARDEL_SIMD_INLINE static bool narrow_ascii(const std::uint8_t* units, std::uint8_t* out) {
        const Vec v = load(units);
        if (_mm512_movepi8_mask(v) != 0) {
            return false;
        }
        store(out, v);
        return true;
    }
    VARDEL_SIMD_INLINE static bool narrow_ascii(const std::uint16_t* units, std::uint8_t* out) {
        const Vec a = load(units);
        const Vec b = load(units + 32);
        // The mask test is nonzero for any unit at or above 0x80.
        if (_mm512_test_epi16_mask(_mm512_or_si512(a, b), _mm512_set1_epi16(static_cast<short>(0xFF80))) != 0) {
            return false;
        }
        // Narrowing truncates each unit to its low byte, which is exact once all units are at most
        // 0x7F, and it keeps the units in order, so unlike AVX2 nothing needs reordering.
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm512_cvtepi16_epi8(a));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32), _mm512_cvtepi16_epi8(b));
        return true;
    }
    VARDEL_SIMD_INLINE static bool narrow_ascii(const std::uint32_t* units, std::uint8_t* out) {
        const Vec a = load(units);
        const Vec b = load(units + 16);
        const Vec c = load(units + 32);
        const Vec d = load(units + 48);
        if (_mm512_test_epi32_mask(_mm512_or_si512(_mm512_or_si512(a, b), _mm512_or_si512(c, d)),
                                   splat32(0xFFFFFF80)) != 0) {
            return false;
        }
        // Each conversion truncates 16 words into 16 bytes, again exact for ASCII.
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm512_cvtepi32_epi8(a));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), _mm512_cvtepi32_epi8(b));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 32), _mm512_cvtepi32_epi8(c));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 48), _mm512_cvtepi32_epi8(d));
        return true;
    }

#include "x86_derived.hpp"
};

#include "kernels.hpp"

}  // namespace Vardel::utf8::avx512

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
