// Encoding 16-bit units with AVX2, sixteen units a step, for the AVX2 V of
// x86.hpp. No include guard and no includes: x86.hpp includes this inside the
// body of that V, whose kernels (kernels.hpp) use these where they exist.
//
// Each unit's code point is classed by two compares (ASCII; below U+0800) and
// the classes, packed to a bit a unit, choose the shuffles. A step of units all
// below U+0800 writes each as a 16-bit word, its lead byte first, and one
// shuffle a lane keeps the bytes that belong; other steps write each unit as a
// 32-bit word of up to three bytes and shuffle four of them at a time, as the
// 16-bit path of Lemire and Muła, "Transcoding Billions of Unicode Characters
// per Second with SIMD Instructions", Software: Practice and Experience 52(2),
// 2022, does.

// Which units, as 16-bit words, have none of the bits of `mask` set: with
// 0xFF80 the ASCII ones, with 0xF800 those below U+0800.
VARDEL_SIMD_INLINE static Vec units16_clear(Vec u, std::uint16_t mask) {
    return _mm256_cmpeq_epi16(_mm256_and_si256(u, _mm256_set1_epi16(static_cast<short>(mask))), zero());
}

// Bits 0-7 of lane L's byte of the result, for its eight units: which are
// ASCII; bits 8-15: which are below U+0800 (16 L is added for lane L).
VARDEL_SIMD_INLINE static unsigned units16_kinds(Vec u) {
    return static_cast<unsigned>(
        _mm256_movemask_epi8(_mm256_packs_epi16(units16_clear(u, 0xFF80), units16_clear(u, 0xF800))));
}

// Which units hold a surrogate, none of which has an encoding.
VARDEL_SIMD_INLINE static Vec units16_surrogates(Vec u) {
    return _mm256_cmpeq_epi16(_mm256_and_si256(u, _mm256_set1_epi16(static_cast<short>(0xF800))),
                              _mm256_set1_epi16(static_cast<short>(0xD800)));
}

// The bytes past the first of the sequences of sixteen units, and whether any
// is a surrogate (added to `surrogates`).
VARDEL_SIMD_INLINE static std::size_t units16_extra(const std::uint16_t* units, Vec& surrogates) {
    const Vec u = load(units);
    surrogates = _mm256_or_si256(surrogates, units16_surrogates(u));
    // Each unit has a bit clear in the kinds for each byte past its first.
    return 32 - ones(units16_kinds(u));
}

// Sixteen units as 16-bit words: 16-bit units as they are, bytes widened.
VARDEL_SIMD_INLINE static Vec load_units16(const std::uint16_t* units) { return load(units); }
VARDEL_SIMD_INLINE static Vec load_units16(const std::uint8_t* units) {
    return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(units)));
}

// Encodes sixteen units, as load_units16 gives them, to `out` and returns the
// end of what it wrote; up to 16 bytes past that end may be written.
// Surrogates, whose bytes mean nothing, are added to `surrogates`.
VARDEL_SIMD_INLINE static std::uint8_t* encode_units16(Vec u, std::uint8_t* out, Vec& surrogates) {
    const unsigned kinds = units16_kinds(u);
    if (kinds == ~0u) {
        // All ASCII: packing works lane by lane, and the lanes hold eight each.
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out),
                         _mm_packus_epi16(_mm256_castsi256_si128(u), _mm256_extracti128_si256(u, 1)));
        return out + 16;
    }
    // 110aaaaa 10bbbbbb as a little-endian word, for units below U+0800.
    const Vec two =
        _mm256_or_si256(_mm256_or_si256(_mm256_set1_epi16(static_cast<short>(0x80C0)), _mm256_srli_epi16(u, 6)),
                        _mm256_and_si256(_mm256_slli_epi16(u, 8), _mm256_set1_epi16(0x3F00)));
    const Vec ascii = units16_clear(u, 0xFF80);
    if ((kinds & 0xFF00FF00u) == 0xFF00FF00u) {
        const Vec words = _mm256_blendv_epi8(two, u, ascii);
        const unsigned front = kinds & 0xFF;
        const unsigned back = kinds >> 16 & 0xFF;
        const void* shuffles[] = {tables::TWO_BYTE_SHUFFLES[front].bytes, tables::TWO_BYTE_SHUFFLES[back].bytes};
        const Vec gathered = _mm256_shuffle_epi8(words, from_lanes(shuffles));
        store_lane<0>(out, gathered);
        out += 16 - ones(front);
        store_lane<1>(out, gathered);
        return out + 16 - ones(back);
    }
    surrogates = _mm256_or_si256(surrogates, units16_surrogates(u));
    // 1110aaaa 10bbbbbb as a little-endian word, and the last byte, 10cccccc,
    // of a three-byte sequence.
    const Vec three =
        _mm256_or_si256(_mm256_or_si256(_mm256_set1_epi16(static_cast<short>(0x80E0)), _mm256_srli_epi16(u, 12)),
                        _mm256_and_si256(_mm256_slli_epi16(u, 2), _mm256_set1_epi16(0x3F00)));
    const Vec below_800 = units16_clear(u, 0xF800);
    const Vec leads = _mm256_blendv_epi8(three, _mm256_blendv_epi8(two, u, ascii), below_800);
    const Vec lasts = _mm256_or_si256(_mm256_and_si256(u, _mm256_set1_epi16(0x3F)), _mm256_set1_epi16(0x80));
    // Each unit's sequence in a 32-bit word: units 0-3 of each lane, then 4-7.
    const Vec front = _mm256_unpacklo_epi16(leads, lasts);
    const Vec back = _mm256_unpackhi_epi16(leads, lasts);
    if (kinds == 0) {
        // Three bytes each, as most of a text in Chinese or Japanese: twelve
        // bytes of each four units, by one shuffle.
        const Vec shuffle = load_lane(tables::ENCODED_SHUFFLES[0xAA].bytes);
        const Vec front_bytes = _mm256_shuffle_epi8(front, shuffle);
        const Vec back_bytes = _mm256_shuffle_epi8(back, shuffle);
        store_lane<0>(out, front_bytes);
        store_lane<0>(out + 12, back_bytes);
        store_lane<1>(out + 24, front_bytes);
        store_lane<1>(out + 36, back_bytes);
        return out + 48;
    }
    const auto selection = [kinds](unsigned lane, unsigned half) {
        const unsigned shift = 16 * lane + 4 * half;
        return tables::UNITS16_SELECTIONS[(kinds >> shift & 0xF) | (kinds >> (shift + 4) & 0xF0)];
    };
    const unsigned selections[4] = {selection(0, 0), selection(0, 1), selection(1, 0), selection(1, 1)};
    const void* front_shuffles[] = {tables::ENCODED_SHUFFLES[selections[0]].bytes,
                                    tables::ENCODED_SHUFFLES[selections[2]].bytes};
    const void* back_shuffles[] = {tables::ENCODED_SHUFFLES[selections[1]].bytes,
                                   tables::ENCODED_SHUFFLES[selections[3]].bytes};
    const Vec front_bytes = _mm256_shuffle_epi8(front, from_lanes(front_shuffles));
    const Vec back_bytes = _mm256_shuffle_epi8(back, from_lanes(back_shuffles));
    store_lane<0>(out, front_bytes);
    out += tables::ENCODED_LENGTHS[selections[0]];
    store_lane<0>(out, back_bytes);
    out += tables::ENCODED_LENGTHS[selections[1]];
    store_lane<1>(out, front_bytes);
    out += tables::ENCODED_LENGTHS[selections[2]];
    store_lane<1>(out, back_bytes);
    return out + tables::ENCODED_LENGTHS[selections[3]];
}
