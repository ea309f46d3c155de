#pragma once

// The aarch64 routine of utf8.hpp: the kernels (kernels.hpp) over 16-byte NEON
// vectors. NEON is part of every aarch64 CPU, so this set needs no target of its
// own and is always there to run (utf8::can_run).
//
// NEON has no instruction that gathers a bit from each byte, as x86's movemask
// does. The kernels need such bit masks only where a block's sequence starts
// choose the gathers of decoding; there V builds one by weighting each byte of a
// comparison with its bit and adding the weights up. Whether a block is ASCII,
// and the counts of bytes and words, come from across-vector reductions
// (maximum, sum) instead.

#include <arm_neon.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

#include "tables.hpp"

#define VARDEL_SIMD_INLINE [[gnu::always_inline]] inline

namespace Vardel::utf8::neon {

// The bit of each byte's position within its half of a vector, and of each
// 32-bit word's within the vector.
alignas(16) inline constexpr std::uint8_t BYTE_BITS[16] = {1, 2, 4, 8, 16, 32, 64, 128, 1, 2, 4, 8, 16, 32, 64, 128};
alignas(16) inline constexpr std::uint32_t WORD_BITS[4] = {1, 2, 4, 8};

struct V {
    using Vec = uint8x16_t;
    using Bits = std::uint32_t;  // a bit per byte, the first byte lowest
    using Select = uint8x16_t;   // a byte of ones where selected
    static constexpr std::size_t W = 16;
    static constexpr std::size_t LANES = 1;

    VARDEL_SIMD_INLINE static Vec load(const void* at) { return vld1q_u8(static_cast<const std::uint8_t*>(at)); }
    VARDEL_SIMD_INLINE static Vec load_lane(const void* at) { return load(at); }
    VARDEL_SIMD_INLINE static Vec splat(std::uint8_t byte) { return vdupq_n_u8(byte); }
    VARDEL_SIMD_INLINE static Vec zero() { return vdupq_n_u8(0); }
    VARDEL_SIMD_INLINE static void store(void* at, Vec v) { vst1q_u8(static_cast<std::uint8_t*>(at), v); }
    VARDEL_SIMD_INLINE static Vec splat32(std::uint32_t word) { return vreinterpretq_u8_u32(vdupq_n_u32(word)); }
    template <int N>
    VARDEL_SIMD_INLINE static Vec words_left(Vec v) {
        return vreinterpretq_u8_u32(vshlq_n_u32(vreinterpretq_u32_u8(v), N));
    }
    template <int N>
    VARDEL_SIMD_INLINE static Vec words_right(Vec v) {
        return vreinterpretq_u8_u32(vshrq_n_u32(vreinterpretq_u32_u8(v), N));
    }
    VARDEL_SIMD_INLINE static Vec both(Vec a, Vec b) { return vandq_u8(a, b); }
    VARDEL_SIMD_INLINE static Vec either(Vec a, Vec b) { return vorrq_u8(a, b); }
    VARDEL_SIMD_INLINE static Vec differ(Vec a, Vec b) { return veorq_u8(a, b); }
    // Shifts within each byte. The kernels mask off what a shift across a
    // byte's neighbours would bring in, so byte-wise shifts serve them.
    template <int N>
    VARDEL_SIMD_INLINE static Vec shift_left(Vec v) {
        return vshlq_n_u8(v, N);
    }
    template <int N>
    VARDEL_SIMD_INLINE static Vec shift_right(Vec v) {
        return vshrq_n_u8(v, N);
    }
    // Each index picks that byte of the table; an index of 0x80 or more picks a
    // zero. (The kernels' indexes are below 16, or 0x80.)
    VARDEL_SIMD_INLINE static Vec lookup(Vec table, Vec indexes) { return vqtbl1q_u8(table, indexes); }
    VARDEL_SIMD_INLINE static Vec subtract_saturated(Vec a, Vec b) { return vqsubq_u8(a, b); }
    VARDEL_SIMD_INLINE static Vec max(Vec a, Vec b) { return vmaxq_u8(a, b); }
    // The bytes of `in` moved N places on, the last N of `before` in front.
    template <int N>
    VARDEL_SIMD_INLINE static Vec previous(Vec in, Vec before) {
        return vextq_u8(before, in, 16 - N);
    }

    // --- bit masks, counts and reductions
    // The bits of a selection, a bit per byte: each half's weighted bytes are
    // added up pairwise into one byte.
    VARDEL_SIMD_INLINE static Bits bits(Select select) {
        Vec sums = vandq_u8(select, vld1q_u8(BYTE_BITS));
        sums = vpaddq_u8(sums, sums);
        sums = vpaddq_u8(sums, sums);
        sums = vpaddq_u8(sums, sums);
        return vgetq_lane_u16(vreinterpretq_u16_u8(sums), 0);
    }
    VARDEL_SIMD_INLINE static Select greater_bytes(Vec v, std::int8_t than) {
        return vcgtq_s8(vreinterpretq_s8_u8(v), vdupq_n_s8(than));
    }
    VARDEL_SIMD_INLINE static Bits high_bits(Vec v) { return bits(high_set(v)); }
    VARDEL_SIMD_INLINE static Bits greater(Vec v, std::int8_t than) { return bits(greater_bytes(v, than)); }
    VARDEL_SIMD_INLINE static bool ascii(Vec v) { return vmaxvq_u8(v) < 0x80; }
    // How many bytes have their high bit set; how many are greater than `than`
    // as signed bytes.
    VARDEL_SIMD_INLINE static std::size_t count_high(Vec v) { return vaddvq_u8(vshrq_n_u8(v, 7)); }
    VARDEL_SIMD_INLINE static std::size_t count_greater(Vec v, std::int8_t than) {
        return vaddvq_u8(vshrq_n_u8(greater_bytes(v, than), 7));
    }
    VARDEL_SIMD_INLINE static bool any(Vec v) { return vmaxvq_u32(vreinterpretq_u32_u8(v)) != 0; }
    VARDEL_SIMD_INLINE static std::uint8_t widest_byte(Vec v) { return vmaxvq_u8(v); }

    VARDEL_SIMD_INLINE static Select high_set(Vec v) { return vcltzq_s8(vreinterpretq_s8_u8(v)); }
    VARDEL_SIMD_INLINE static Select at_least(Vec v, std::uint8_t least) { return vcgeq_u8(v, vdupq_n_u8(least)); }
    VARDEL_SIMD_INLINE static Vec blend(Select select, Vec unselected, Vec selected) {
        return vbslq_u8(select, selected, unselected);
    }

    // --- interleaving, gathers and stores
    VARDEL_SIMD_INLINE static Vec interleave_bytes_low(Vec a, Vec b) { return vzip1q_u8(a, b); }
    VARDEL_SIMD_INLINE static Vec interleave_bytes_high(Vec a, Vec b) { return vzip2q_u8(a, b); }
    VARDEL_SIMD_INLINE static Vec interleave_pairs_low(Vec a, Vec b) {
        return vreinterpretq_u8_u16(vzip1q_u16(vreinterpretq_u16_u8(a), vreinterpretq_u16_u8(b)));
    }
    VARDEL_SIMD_INLINE static Vec interleave_pairs_high(Vec a, Vec b) {
        return vreinterpretq_u8_u16(vzip2q_u16(vreinterpretq_u16_u8(a), vreinterpretq_u16_u8(b)));
    }
    // A vector of one 16-byte entry a lane.
    VARDEL_SIMD_INLINE static Vec from_lanes(const void* const* entries) { return load(entries[0]); }
    // Writes the 16 bytes of lane K at `at`, or the half H of them (8 bytes).
    template <int K>
    VARDEL_SIMD_INLINE static void store_lane(void* at, Vec v) {
        store(at, v);
    }
    template <int K, int H>
    VARDEL_SIMD_INLINE static void store_half(void* at, Vec v) {
        vst1_u8(static_cast<std::uint8_t*>(at), H == 0 ? vget_low_u8(v) : vget_high_u8(v));
    }

    VARDEL_SIMD_INLINE static void widen(Vec v, std::uint8_t* out) { store(out, v); }
    VARDEL_SIMD_INLINE static void widen(Vec v, std::uint16_t* out) {
        vst1q_u16(out, vmovl_u8(vget_low_u8(v)));
        vst1q_u16(out + 8, vmovl_high_u8(v));
    }
    VARDEL_SIMD_INLINE static void widen(Vec v, std::uint32_t* out) {
        const uint16x8_t front = vmovl_u8(vget_low_u8(v));
        const uint16x8_t back = vmovl_high_u8(v);
        vst1q_u32(out, vmovl_u16(vget_low_u16(front)));
        vst1q_u32(out + 4, vmovl_high_u16(front));
        vst1q_u32(out + 8, vmovl_u16(vget_low_u16(back)));
        vst1q_u32(out + 12, vmovl_high_u16(back));
    }

    // --- code points in 32-bit words, for encoding: W / 4 a vector
    using WordSelect = uint32x4_t;
    VARDEL_SIMD_INLINE static Vec widen_units(const std::uint8_t* at) {
        std::uint32_t four;
        std::memcpy(&four, at, sizeof four);
        return vreinterpretq_u8_u32(vmovl_u16(vget_low_u16(vmovl_u8(vcreate_u8(four)))));
    }
    VARDEL_SIMD_INLINE static Vec widen_units(const std::uint16_t* at) {
        return vreinterpretq_u8_u32(vmovl_u16(vld1_u16(at)));
    }
    VARDEL_SIMD_INLINE static Vec widen_units(const std::uint32_t* at) { return load(at); }
    VARDEL_SIMD_INLINE static WordSelect words_greater(Vec v, std::uint32_t than) {
        return vcgtq_u32(vreinterpretq_u32_u8(v), vdupq_n_u32(than));
    }
    VARDEL_SIMD_INLINE static WordSelect words_equal(Vec v, std::uint32_t to) {
        return vceqq_u32(vreinterpretq_u32_u8(v), vdupq_n_u32(to));
    }
    VARDEL_SIMD_INLINE static Vec blend_words(WordSelect select, Vec unselected, Vec selected) {
        return vbslq_u8(vreinterpretq_u8_u32(select), selected, unselected);
    }
    VARDEL_SIMD_INLINE static unsigned bits_of(WordSelect select) {
        return vaddvq_u32(vandq_u32(select, vld1q_u32(WORD_BITS)));
    }
    VARDEL_SIMD_INLINE static std::size_t count_words(WordSelect select) { return vaddvq_u32(vshrq_n_u32(select, 31)); }
    // Writes W units that are all ASCII as W bytes; false, writing nothing, when
    // they are not. Narrowing keeps the low byte of each unit (little-endian:
    // the even bytes of a pair, every fourth byte of a word).
    VARDEL_SIMD_INLINE static bool narrow_ascii(const std::uint8_t* units, std::uint8_t* out) {
        const Vec v = load(units);
        if (!ascii(v)) {
            return false;
        }
        store(out, v);
        return true;
    }
    VARDEL_SIMD_INLINE static bool narrow_ascii(const std::uint16_t* units, std::uint8_t* out) {
        const uint16x8_t a = vld1q_u16(units);
        const uint16x8_t b = vld1q_u16(units + 8);
        if (vmaxvq_u16(vorrq_u16(a, b)) >= 0x80) {
            return false;
        }
        store(out, vuzp1q_u8(vreinterpretq_u8_u16(a), vreinterpretq_u8_u16(b)));
        return true;
    }
    VARDEL_SIMD_INLINE static bool narrow_ascii(const std::uint32_t* units, std::uint8_t* out) {
        const uint32x4_t a = vld1q_u32(units);
        const uint32x4_t b = vld1q_u32(units + 4);
        const uint32x4_t c = vld1q_u32(units + 8);
        const uint32x4_t d = vld1q_u32(units + 12);
        if (vmaxvq_u32(vorrq_u32(vorrq_u32(a, b), vorrq_u32(c, d))) >= 0x80) {
            return false;
        }
        const uint16x8_t front = vuzp1q_u16(vreinterpretq_u16_u32(a), vreinterpretq_u16_u32(b));
        const uint16x8_t back = vuzp1q_u16(vreinterpretq_u16_u32(c), vreinterpretq_u16_u32(d));
        store(out, vuzp1q_u8(vreinterpretq_u8_u16(front), vreinterpretq_u8_u16(back)));
        return true;
    }
};

#include "kernels.hpp"

}  // namespace Vardel::utf8::neon
