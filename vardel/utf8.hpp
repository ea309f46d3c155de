#pragma once

// Strict UTF-8, both ways, between bytes and fixed-width code units (1, 2 or 4
// bytes each, as a Python str stores its characters). A valid sequence is the
// shortest encoding of a code point up to U+10FFFF that is not a surrogate
// (U+D800 to U+DFFF); anything else is invalid.
//
// Decoding takes two passes. `measure` validates the text and counts its code
// points and the width the widest needs; `decode` then writes the code units of
// text that `measure` found valid into storage of exactly that size. Encoding
// likewise: `encoded_size` counts the bytes (and finds surrogates, which have no
// encoding), `encode` writes them; or `encode_unsized` does both in one pass
// into room for the longest encoding.
//
// Each pass has routines for several instruction sets, chosen at run time from
// what the CPU offers (`best_routine`): a portable scalar one, on x86-64
// SSE4.1 (16 bytes a step), AVX2 (32) and AVX-512 (64), and on aarch64 NEON
// (16). They give the same results on every input; the tests run each against
// the others and against the interpreter's codec.

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace Vardel::utf8 {

// BEST stands for the fastest routine this CPU runs. Callers that pass it let
// the choice wait until a text is long enough to need a routine (`resolve`),
// so a call that meets no such text never makes it.
enum class Routine : std::uint8_t { SCALAR, SSE41, AVX2, AVX512, NEON, BEST };

inline constexpr Routine ALL_ROUTINES[] = {Routine::SCALAR, Routine::SSE41, Routine::AVX2, Routine::AVX512,
                                           Routine::NEON};

inline const char* name_of(Routine routine) noexcept {
    switch (routine) {
        case Routine::SSE41:
            return "sse4.1";
        case Routine::AVX2:
            return "avx2";
        case Routine::AVX512:
            return "avx512";
        case Routine::NEON:
            return "neon";
        case Routine::BEST:
            return "best";
        default:
            return "scalar";
    }
}

// What text holds: whether it is valid, its code points, and the narrowest of
// 0x7F, 0xFF, 0xFFFF and 0x10FFFF that is at least its widest code point. For
// invalid text the figures mean nothing.
struct Measure {
    std::size_t code_points = 0;
    std::uint32_t max_code_point = 0x7F;
    bool valid = true;
};

// The size of an encoding, and whether there is one: false when the code units
// hold a surrogate.
struct EncodedSize {
    std::size_t bytes = 0;
    bool valid = true;
};

// The most bytes the encoding of `count` units of this size can take.
template <typename Unit>
constexpr std::size_t encoding_bound(std::size_t count) noexcept {
    return count * (sizeof(Unit) == 1 ? 2 : sizeof(Unit) == 2 ? 3 : 4);
}

namespace detail {

inline std::uint64_t load64(const std::uint8_t* at) noexcept {
    std::uint64_t word;
    std::memcpy(&word, at, sizeof word);
    return word;
}

inline constexpr std::uint64_t HIGH_BITS = 0x8080808080808080ull;

// The narrowest width bound for text whose largest byte is `widest`: a lead byte
// of 0xF0 or more starts a code point past U+FFFF, one of 0xC4 or more a code
// point past U+00FF, and continuation bytes are all below 0xC4.
inline std::uint32_t bound_of_widest_byte(std::uint8_t widest) noexcept {
    if (widest >= 0xF0) {
        return 0x10FFFF;
    }
    if (widest >= 0xC4) {
        return 0xFFFF;
    }
    return widest >= 0x80 ? 0xFF : 0x7F;
}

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
// when it is invalid. Reads four bytes. Without branches on the kind of
// sequence: the length comes from a table, and overlong forms, surrogates and
// code points past U+10FFFF are told by the value decoded.
inline std::size_t decode_sequence(const std::uint8_t* at, std::uint32_t& code_point) noexcept {
    std::uint8_t four[4];
    std::memcpy(four, at, 4);
    const std::uint32_t length = SEQUENCE_LENGTH[four[0] >> 3];
    // The lead byte on top, the continuation bytes below it with their marker
    // flipped, so that a continuation byte's top two bits read as zero.
    const std::uint32_t word =
        (std::uint32_t{four[0]} << 24 | std::uint32_t{four[1]} << 16 | std::uint32_t{four[2]} << 8 | four[3]) ^
        0x00808080u;
    const std::uint32_t all =
        (word >> 24 & LEAD_PAYLOAD[length]) << 18 | (word >> 16 & 0x3F) << 12 | (word >> 8 & 0x3F) << 6 | (word & 0x3F);
    code_point = all >> (6 * (4 - length) % 32);
    const bool valid = length != 0 && (word & CONTINUATION_MASK[length]) == 0 && code_point >= SMALLEST[length] &&
                       code_point <= 0x10FFFF && (code_point & 0xFFFFF800u) != 0xD800;
    return valid ? length : 0;
}

#if defined(__SSE2__)
// Sixty-four bytes, loaded once: tested for ASCII, and copied from the same
// loads.
struct Block64 {
    explicit Block64(const std::uint8_t* bytes) noexcept {
        const auto* from = reinterpret_cast<const __m128i*>(bytes);
        for (int i = 0; i < 4; ++i) {
            parts[i] = _mm_loadu_si128(from + i);
        }
    }

    bool ascii() const noexcept {
        return _mm_movemask_epi8(_mm_or_si128(_mm_or_si128(parts[0], parts[1]), _mm_or_si128(parts[2], parts[3]))) == 0;
    }

    void store(std::uint8_t* out) const noexcept {
        auto* to = reinterpret_cast<__m128i*>(out);
        for (int i = 0; i < 4; ++i) {
            _mm_storeu_si128(to + i, parts[i]);
        }
    }

    __m128i parts[4];
};
#endif

// The first and the last word of `size` bytes, from sizeof(Word) to
// 2 * sizeof(Word) of them, loaded once (they overlap when the text is shorter
// than two words): tested for ASCII, and copied from the same loads.
template <typename Word>
struct Ends {
    Ends(const std::uint8_t* bytes, std::size_t size) noexcept : length(size) {
        std::memcpy(&front, bytes, sizeof(Word));
        std::memcpy(&back, bytes + size - sizeof(Word), sizeof(Word));
    }

    bool ascii() const noexcept { return ((front | back) & static_cast<Word>(HIGH_BITS)) == 0; }

    void store(std::uint8_t* out) const noexcept {
        std::memcpy(out, &front, sizeof(Word));
        std::memcpy(out + length - sizeof(Word), &back, sizeof(Word));
    }

    Word front;
    Word back;
    std::size_t length;
};

}  // namespace detail

// True when none of the `length` bytes has its high bit set: the text is ASCII.
// Reads eight bytes at a time (the last eight overlapping), and long text
// sixty-four at a time with SSE2.
inline bool is_ascii(const std::uint8_t* bytes, std::size_t length) noexcept {
    if (length < 8) {
        if (length >= 4) {
            return detail::Ends<std::uint32_t>(bytes, length).ascii();
        }
        std::uint8_t seen = 0;
        for (std::size_t i = 0; i < length; ++i) {
            seen |= bytes[i];
        }
        return seen < 0x80;
    }
    std::size_t at = 0;
#if defined(__SSE2__)
    for (; at + 64 <= length; at += 64) {
        if (!detail::Block64(bytes + at).ascii()) {
            return false;
        }
    }
    if (at == length) {
        return true;
    }
#endif
    std::uint64_t seen = 0;
    for (; at + 8 <= length; at += 8) {
        seen |= detail::load64(bytes + at);
    }
    seen |= detail::load64(bytes + length - 8);
    return (seen & detail::HIGH_BITS) == 0;
}

// Copies ASCII text to `out` while it lasts, sixty-four bytes a step, and
// returns how many bytes it copied: `length` when the whole text is ASCII,
// otherwise a multiple of 64 before the step that holds the first other byte.
inline std::size_t copy_ascii(const std::uint8_t* bytes, std::size_t length, std::uint8_t* out) noexcept {
    constexpr std::size_t STEP = 64;
    std::size_t at = 0;
#if defined(__SSE2__)
    // Each step is checked and copied from the same loads.
    for (; at + STEP <= length; at += STEP) {
        const detail::Block64 block(bytes + at);
        if (!block.ascii()) {
            return at;
        }
        block.store(out + at);
    }
#else
    for (; length - at >= STEP; at += STEP) {
        if (!is_ascii(bytes + at, STEP)) {
            return at;
        }
        std::memcpy(out + at, bytes + at, STEP);
    }
#endif
    if (!is_ascii(bytes + at, length - at)) {
        return at;
    }
    std::memcpy(out + at, bytes + at, length - at);
    return length;
}

namespace scalar {

inline Measure measure(const std::uint8_t* bytes, std::size_t length) noexcept {
    Measure result;
    std::uint8_t widest = 0;
    std::size_t at = 0;
    while (at < length) {
        if (bytes[at] < 0x80) {
            ++at;
            ++result.code_points;
            while (length - at >= 8 && (detail::load64(bytes + at) & detail::HIGH_BITS) == 0) {
                at += 8;
                result.code_points += 8;
            }
            continue;
        }
        // The last few bytes are read through a copy padded with bytes that are
        // no continuation bytes, so that a sequence cut short is invalid.
        std::uint8_t four[4] = {0, 0, 0, 0};
        const std::uint8_t* sequence_at = bytes + at;
        if (length - at < 4) {
            std::memcpy(four, sequence_at, length - at);
            sequence_at = four;
        }
        std::uint32_t code_point = 0;
        const std::size_t sequence = detail::decode_sequence(sequence_at, code_point);
        if (sequence == 0) {
            result.valid = false;
            return result;
        }
        widest = std::max(widest, bytes[at]);
        ++result.code_points;
        at += sequence;
    }
    result.max_code_point = detail::bound_of_widest_byte(widest);
    return result;
}

// Decodes valid text; `out` has room for its code points.
template <typename Unit>
void decode(const std::uint8_t* bytes, std::size_t length, Unit* out) noexcept {
    const std::uint8_t* at = bytes;
    const std::uint8_t* const end = bytes + length;
    while (at != end) {
        const std::uint32_t lead = *at;
        if (lead < 0x80) {
            *out++ = static_cast<Unit>(lead);
            ++at;
        } else if (lead < 0xE0) {
            *out++ = static_cast<Unit>((lead & 0x1F) << 6 | (at[1] & 0x3Fu));
            at += 2;
        } else if (lead < 0xF0) {
            *out++ = static_cast<Unit>((lead & 0x0F) << 12 | (at[1] & 0x3Fu) << 6 | (at[2] & 0x3Fu));
            at += 3;
        } else {
            *out++ =
                static_cast<Unit>((lead & 0x07) << 18 | (at[1] & 0x3Fu) << 12 | (at[2] & 0x3Fu) << 6 | (at[3] & 0x3Fu));
            at += 4;
        }
    }
}

template <typename Unit>
EncodedSize encoded_size(const Unit* units, std::size_t count) noexcept {
    EncodedSize result{count, true};
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint32_t unit = units[i];
        result.bytes += (unit >= 0x80) + (unit >= 0x800) + (unit >= 0x10000);
        result.valid &= (unit & 0xFFFFF800u) != 0xD800;
    }
    return result;
}

// Encodes code units into `out`, which has room for the longest encoding of
// that many (encoding_bound), and returns the size of their encoding and
// whether they have one; when they hold a surrogate, what was written means
// nothing.
template <typename Unit>
EncodedSize encode_unsized(const Unit* units, std::size_t count, std::uint8_t* out) noexcept {
    std::uint32_t surrogates = 0;
    std::uint8_t* const first = out;
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint32_t unit = units[i];
        if (unit < 0x80) {
            *out++ = static_cast<std::uint8_t>(unit);
        } else if (unit < 0x800) {
            *out++ = static_cast<std::uint8_t>(0xC0 | unit >> 6);
            *out++ = static_cast<std::uint8_t>(0x80 | (unit & 0x3F));
        } else if (unit < 0x10000) {
            surrogates |= (unit & 0xF800) == 0xD800;
            *out++ = static_cast<std::uint8_t>(0xE0 | unit >> 12);
            *out++ = static_cast<std::uint8_t>(0x80 | (unit >> 6 & 0x3F));
            *out++ = static_cast<std::uint8_t>(0x80 | (unit & 0x3F));
        } else {
            *out++ = static_cast<std::uint8_t>(0xF0 | unit >> 18);
            *out++ = static_cast<std::uint8_t>(0x80 | (unit >> 12 & 0x3F));
            *out++ = static_cast<std::uint8_t>(0x80 | (unit >> 6 & 0x3F));
            *out++ = static_cast<std::uint8_t>(0x80 | (unit & 0x3F));
        }
    }
    return {static_cast<std::size_t>(out - first), surrogates == 0};
}

// Encodes code units that hold no surrogate; `out` has room for their encoding.
template <typename Unit>
void encode(const Unit* units, std::size_t count, std::uint8_t* out) noexcept {
    encode_unsized(units, count, out);
}

// The entry points under the names utf8::with_routine calls.
struct Kernels {
    static Measure measure(const std::uint8_t* bytes, std::size_t length) noexcept {
        return scalar::measure(bytes, length);
    }
    template <typename Unit>
    static EncodedSize encode_unsized(const Unit* units, std::size_t count, std::uint8_t* out) noexcept {
        return scalar::encode_unsized(units, count, out);
    }
    template <typename Unit>
    static void decode(const std::uint8_t* bytes, std::size_t length, Unit* out, std::size_t) noexcept {
        scalar::decode(bytes, length, out);
    }
    template <typename Unit>
    static EncodedSize encoded_size(const Unit* units, std::size_t count) noexcept {
        return scalar::encoded_size(units, count);
    }
    template <typename Unit>
    static void encode(const Unit* units, std::size_t count, std::uint8_t* out, std::size_t) noexcept {
        scalar::encode(units, count, out);
    }
};

}  // namespace scalar

}  // namespace Vardel::utf8

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define VARDEL_UTF8_X86 1
#include "utf8/x86.hpp"
#endif

#if defined(__aarch64__) && defined(__ARM_NEON) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ && \
    (defined(__GNUC__) || defined(__clang__))
#define VARDEL_UTF8_NEON 1
#include "utf8/neon.hpp"
#endif

namespace Vardel::utf8 {

// Whether this CPU (and its operating system) can run `routine`.
inline bool can_run(Routine routine) noexcept {
    switch (routine) {
        case Routine::SCALAR:
        case Routine::BEST:
            return true;
#if defined(VARDEL_UTF8_X86)
        case Routine::SSE41:
            return __builtin_cpu_supports("sse4.1") && __builtin_cpu_supports("popcnt");
        case Routine::AVX2:
            return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("popcnt");
        case Routine::AVX512:
            return __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl") &&
                   __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("popcnt");
#endif
#if defined(VARDEL_UTF8_NEON)
        case Routine::NEON:
            return true;
#endif
        default:
            return false;
    }
}

// The routine chosen on a CPU that runs the routines for which `runs` is true:
// AVX2, else SSE4.1, else NEON, else the scalar one. AVX-512 is never chosen:
// on the machines measured it decodes most text slower than AVX2, and short
// text slower still (bench/README.md).
template <typename Runs>
Routine choose_routine(Runs runs) noexcept {
    for (const Routine routine : {Routine::AVX2, Routine::SSE41, Routine::NEON}) {
        if (runs(routine)) {
            return routine;
        }
    }
    return Routine::SCALAR;
}

// The fastest routine this CPU runs.
inline Routine best_routine() noexcept {
    return choose_routine([](Routine routine) { return can_run(routine); });
}

// `routine`, where BEST is replaced, for the rest of the caller's work, by the
// routine it stands for.
inline Routine resolve(Routine& routine) noexcept {
    if (routine == Routine::BEST) {
        routine = best_routine();
    }
    return routine;
}

// Text shorter than these goes a sequence at a time, by the scalar routine,
// whatever the CPU runs: measuring, decoding and encoding are faster so than
// through the padded blocks of the others (scripts/dev.py utf8-routines).
inline constexpr std::size_t SCALAR_MEASURE_BELOW = 16;  // bytes
inline constexpr std::size_t SCALAR_DECODE_BELOW = 64;   // bytes
inline constexpr std::size_t SCALAR_ENCODE_BELOW = 32;   // code units

// The routine for a text of `length` bytes or units in a pass whose short text
// goes by the scalar routine below `scalar_below`; otherwise `routine`, BEST
// resolved in place.
inline Routine routine_for(std::size_t length, std::size_t scalar_below, Routine& routine) noexcept {
    return length < scalar_below ? Routine::SCALAR : resolve(routine);
}

// Calls `call` with the Kernels of `routine`, which must be one this CPU runs.
template <typename Call>
decltype(auto) with_routine(Routine routine, Call&& call) {
    switch (resolve(routine)) {
#if defined(VARDEL_UTF8_X86)
        case Routine::SSE41:
            return call(sse41::Kernels{});
        case Routine::AVX2:
            return call(avx2::Kernels{});
        case Routine::AVX512:
            return call(avx512::Kernels{});
#endif
#if defined(VARDEL_UTF8_NEON)
        case Routine::NEON:
            return call(neon::Kernels{});
#endif
        default:
            return call(scalar::Kernels{});
    }
}

// Validates `length` bytes and measures them.
inline Measure measure(const std::uint8_t* bytes, std::size_t length, Routine routine) noexcept {
    return with_routine(routine, [&](auto kernels) { return decltype(kernels)::measure(bytes, length); });
}

// Decodes text that `measure` found valid into `out`, which has room for
// exactly its code points, in units at least as wide as its widest.
template <typename Unit>
void decode(const std::uint8_t* bytes, std::size_t length, Unit* out, std::size_t code_points,
            Routine routine) noexcept {
    with_routine(routine, [&](auto kernels) { decltype(kernels)::decode(bytes, length, out, code_points); });
}

// The size of the encoding of `count` code units, and whether they have one.
template <typename Unit>
EncodedSize encoded_size(const Unit* units, std::size_t count, Routine routine) noexcept {
    return with_routine(routine, [&](auto kernels) { return decltype(kernels)::encoded_size(units, count); });
}

// Encodes `count` code units into `out`, which has room for
// encoding_bound(count) bytes, in one pass, and returns the size of the encoding
// and whether there is one: false when the units hold a surrogate, and then
// what was written means nothing.
template <typename Unit>
EncodedSize encode_unsized(const Unit* units, std::size_t count, std::uint8_t* out, Routine routine) noexcept {
    return with_routine(routine, [&](auto kernels) { return decltype(kernels)::encode_unsized(units, count, out); });
}

// Encodes code units that `encoded_size` found valid into `out`, which has room
// for exactly the `size` bytes it counted.
template <typename Unit>
void encode(const Unit* units, std::size_t count, std::uint8_t* out, std::size_t size, Routine routine) noexcept {
    with_routine(routine, [&](auto kernels) { decltype(kernels)::encode(units, count, out, size); });
}

}  // namespace Vardel::utf8
