// The operations of the kernels that each x86 V derives alike from its own bit
// masks (high_bits, greater, bits_of), its fold of the lanes into one and its
// lanes. No include guard and no includes: x86.hpp includes this inside the
// body of each V, so that these carry the instruction set of that V.

// Whether no byte has its high bit set.
VARDEL_SIMD_INLINE static bool ascii(Vec v) { return high_bits(v) == 0; }

// How many bytes have their high bit set; how many are greater than `than` as
// signed bytes; how many 32-bit words are selected.
VARDEL_SIMD_INLINE static std::size_t count_high(Vec v) { return ones(high_bits(v)); }
VARDEL_SIMD_INLINE static std::size_t count_greater(Vec v, std::int8_t than) { return ones(greater(v, than)); }
VARDEL_SIMD_INLINE static std::size_t count_words(WordSelect select) { return ones(bits_of(select)); }

// The largest byte.
VARDEL_SIMD_INLINE static std::uint8_t widest_byte(Vec v) { return lanes::widest_byte(fold(v)); }

// Writes the 16 bytes of lane K at `at`, or the half H of them (8 bytes).
template <int K>
VARDEL_SIMD_INLINE static void store_lane(void* at, Vec v) {
    _mm_storeu_si128(static_cast<__m128i*>(at), lane<K>(v));
}
template <int K, int H>
VARDEL_SIMD_INLINE static void store_half(void* at, Vec v) {
    lanes::store_half<H>(at, lane<K>(v));
}
