// The block-wise UTF-8 kernels, written once over the vector operations of a
// struct V: W bytes a block, in LANES lanes of 16. No include guard and no
// includes: x86.hpp includes this once per instruction set, inside that set's
// namespace and target region, after the set's V, and neon.hpp once for NEON.
// Everything particular to an instruction set, down to how a lane is stored,
// is an operation of V.

namespace kernel {

using Vec = V::Vec;
using Bits = V::Bits;
inline constexpr std::size_t W = V::W;

// The first `n` bits, for n from 1 to W.
VARDEL_SIMD_INLINE Bits first_bits(std::size_t n) { return n >= sizeof(Bits) * 8 ? ~Bits{0} : (Bits{1} << n) - 1; }

// --- validation and measuring ----------------------------------------------------

struct Checker {
    Vec error;
    Vec before;      // the block before, for the sequences that cross into this one
    Vec incomplete;  // non-zero where the block before ends inside a sequence
    Vec widest;
    std::size_t code_points;
    Vec before_high;
    Vec before_low;
    Vec high;
    Vec limits;

    VARDEL_SIMD_INLINE void start() {
        error = V::zero();
        before = V::zero();
        incomplete = V::zero();
        widest = V::zero();
        code_points = 0;
        before_high = V::load_lane(tables::BEFORE_HIGH);
        before_low = V::load_lane(tables::BEFORE_LOW);
        high = V::load_lane(tables::HIGH);
        limits = V::load(tables::INCOMPLETE_LIMITS.data() + (64 - W));
    }

    VARDEL_SIMD_INLINE void check(Vec in) {
        if (V::ascii(in)) {
            // ASCII: valid unless the block before ended inside a sequence.
            error = V::either(error, incomplete);
            incomplete = V::zero();
            before = in;
            code_points += W;
            return;
        }
        const Vec nibble = V::splat(0x0F);
        const Vec one_back = V::template previous<1>(in, before);
        const Vec special =
            V::both(V::both(V::lookup(before_high, V::both(V::template shift_right<4>(one_back), nibble)),
                            V::lookup(before_low, V::both(one_back, nibble))),
                    V::lookup(high, V::both(V::template shift_right<4>(in), nibble)));
        // Continuation bytes that a lead byte two or three places back calls for
        // have the top bit of `special` set, and only they may.
        const Vec third = V::subtract_saturated(V::template previous<2>(in, before), V::splat(0xE0 - 0x80));
        const Vec fourth = V::subtract_saturated(V::template previous<3>(in, before), V::splat(0xF0 - 0x80));
        const Vec called_for = V::both(V::either(third, fourth), V::splat(0x80));
        error = V::either(error, V::differ(called_for, special));
        incomplete = V::subtract_saturated(in, limits);
        widest = V::max(widest, in);
        code_points += V::count_greater(in, -65);  // the bytes that are no continuation bytes
        before = in;
    }
};

inline Measure measure(const std::uint8_t* bytes, std::size_t length) noexcept {
    Checker checker;
    checker.start();
    std::size_t at = 0;
    for (; length - at >= W; at += W) {
        checker.check(V::load(bytes + at));
    }
    if (at != length) {
        // The end, padded with bytes that are no continuation bytes.
        alignas(64) std::uint8_t last[W] = {};
        std::memcpy(last, bytes + at, length - at);
        checker.check(V::load(last));
        checker.code_points -= W - (length - at);
    }
    Measure result;
    result.valid = !V::any(V::either(checker.error, checker.incomplete));
    result.code_points = checker.code_points;
    result.max_code_point = detail::bound_of_widest_byte(V::widest_byte(checker.widest));
    return result;
}

// --- decoding ----------------------------------------------------------------------

// The low byte of the code point of a sequence whose last two bytes are x, y.
VARDEL_SIMD_INLINE Vec low_byte(Vec x, Vec y) {
    return V::either(V::both(V::template shift_left<6>(x), V::splat(0xC0)), V::both(y, V::splat(0x3F)));
}

// The next byte up of the code point of a sequence whose last three bytes are
// x, y and one more.
VARDEL_SIMD_INLINE Vec next_byte(Vec x, Vec y) {
    return V::either(V::both(V::template shift_left<4>(x), V::splat(0xF0)),
                     V::both(V::template shift_right<2>(y), V::splat(0x0F)));
}

// The 8 selection bits of positions 8 * group to 8 * group + 7.
VARDEL_SIMD_INLINE unsigned group_of(Bits selection, std::size_t group) {
    return static_cast<unsigned>(selection >> (8 * group)) & 0xFF;
}

// Writes the units of the selected positions, in order, at `out`, and moves
// `out` past them. Each lane's units are gathered to the front of their part of
// the lane by one shuffle, and each part is stored whole: up to W units past
// `out` may be written.
template <std::size_t... K>
VARDEL_SIMD_INLINE void emit(std::index_sequence<K...>, Vec low, Bits selection, std::uint8_t*& out) {
    // A lane's 16 one-byte units as two halves of 8.
    alignas(64) std::uint64_t shuffles[2 * V::LANES];
    ((shuffles[2 * K] = tables::GATHER_BYTES[group_of(selection, 2 * K)],
      shuffles[2 * K + 1] = tables::GATHER_BYTES[group_of(selection, 2 * K + 1)] + 0x0808080808080808ull),
     ...);
    const Vec gathered = V::lookup(low, V::load(shuffles));
    ((V::template store_half<K, 0>(out, gathered), out += ones(group_of(selection, 2 * K)),
      V::template store_half<K, 1>(out, gathered), out += ones(group_of(selection, 2 * K + 1))),
     ...);
}

template <std::size_t... K>
VARDEL_SIMD_INLINE void emit(std::index_sequence<K...>, Vec low, Vec high, Bits selection, std::uint16_t*& out) {
    // A lane's 16 two-byte units as two vectors of 8.
    const void* front_shuffles[] = {tables::GATHER_PAIRS[group_of(selection, 2 * K)].bytes...};
    const void* back_shuffles[] = {tables::GATHER_PAIRS[group_of(selection, 2 * K + 1)].bytes...};
    const Vec front = V::lookup(V::interleave_bytes_low(low, high), V::from_lanes(front_shuffles));
    const Vec back = V::lookup(V::interleave_bytes_high(low, high), V::from_lanes(back_shuffles));
    ((V::template store_lane<K>(out, front), out += ones(group_of(selection, 2 * K)),
      V::template store_lane<K>(out, back), out += ones(group_of(selection, 2 * K + 1))),
     ...);
}

template <std::size_t... K>
VARDEL_SIMD_INLINE void emit(std::index_sequence<K...>, Vec low, Vec middle, Vec top, Bits selection,
                             std::uint32_t*& out) {
    // A lane's 16 four-byte units as four vectors of 4.
    const Vec front = V::interleave_bytes_low(low, middle);
    const Vec back = V::interleave_bytes_high(low, middle);
    const Vec top_front = V::interleave_bytes_low(top, V::zero());
    const Vec top_back = V::interleave_bytes_high(top, V::zero());
    const auto nibble = [selection](std::size_t quad) { return static_cast<unsigned>(selection >> (4 * quad)) & 0xF; };
    const void* shuffles[4][V::LANES] = {{tables::GATHER_QUADS[nibble(4 * K)].bytes...},
                                         {tables::GATHER_QUADS[nibble(4 * K + 1)].bytes...},
                                         {tables::GATHER_QUADS[nibble(4 * K + 2)].bytes...},
                                         {tables::GATHER_QUADS[nibble(4 * K + 3)].bytes...}};
    const Vec quads[4] = {V::lookup(V::interleave_pairs_low(front, top_front), V::from_lanes(shuffles[0])),
                          V::lookup(V::interleave_pairs_high(front, top_front), V::from_lanes(shuffles[1])),
                          V::lookup(V::interleave_pairs_low(back, top_back), V::from_lanes(shuffles[2])),
                          V::lookup(V::interleave_pairs_high(back, top_back), V::from_lanes(shuffles[3]))};
    ((V::template store_lane<K>(out, quads[0]), out += ones(nibble(4 * K)), V::template store_lane<K>(out, quads[1]),
      out += ones(nibble(4 * K + 1)), V::template store_lane<K>(out, quads[2]), out += ones(nibble(4 * K + 2)),
      V::template store_lane<K>(out, quads[3]), out += ones(nibble(4 * K + 3))),
     ...);
}

// Decodes the sequences that start in the W bytes at `in` into `out` and moves
// `out` past them. Reads three bytes past the block (the rest of a sequence
// that starts in it) and writes up to W units. Returns the positions that start
// a sequence.
template <typename Unit>
VARDEL_SIMD_INLINE Bits decode_block(const std::uint8_t* in, Unit*& out) {
    const Vec b0 = V::load(in);
    if (V::ascii(b0)) {
        V::widen(b0, out);
        out += W;
        return ~Bits{0};
    }
    const Bits starts = V::greater(b0, -65);  // no continuation byte
    if constexpr (sizeof(Unit) == 4) {
        // Only four-byte sequences start here: in valid text they follow each
        // other, W / 4 of them from the first start, and each fills a 32-bit
        // word, 11110aaa 10bbbbbb 10cccccc 10dddddd read little-endian.
        if (starts != 0 && (V::greater(b0, -17) & V::high_bits(b0)) == starts) {
            const Vec words = V::load(in + __builtin_ctzll(starts));
            const Vec code_points = V::either(V::either(V::template words_left<18>(V::both(words, V::splat32(0x07))),
                                                        V::template words_left<4>(V::both(words, V::splat32(0x3F00)))),
                                              V::either(V::both(V::template words_right<10>(words), V::splat32(0xFC0)),
                                                        V::both(V::template words_right<24>(words), V::splat32(0x3F))));
            V::store(out, code_points);
            out += W / 4;
            return starts;
        }
    }
    const Vec b1 = V::load(in + 1);
    // Every position is decoded as if it started a sequence; the positions of
    // continuation bytes are then left out. A two-byte sequence: 110aaaaa
    // 10bbbbbb; three: 1110aaaa 10bbbbbb 10cccccc; four: 11110aaa 10bbbbbb
    // 10cccccc 10dddddd.
    Vec low = V::blend(V::high_set(b0), b0, low_byte(b0, b1));
    Vec middle = V::zero();
    Vec top = V::zero();
    if constexpr (sizeof(Unit) >= 2) {
        const Vec b2 = V::load(in + 2);
        const auto three = V::at_least(b0, 0xE0);
        low = V::blend(three, low, low_byte(b1, b2));
        middle = V::blend(V::high_set(b0), middle, V::both(V::template shift_right<2>(b0), V::splat(0x07)));
        middle = V::blend(three, middle, next_byte(b0, b1));
        if constexpr (sizeof(Unit) == 4) {
            const Vec b3 = V::load(in + 3);
            const auto four = V::at_least(b0, 0xF0);
            low = V::blend(four, low, low_byte(b2, b3));
            middle = V::blend(four, middle, next_byte(b1, b2));
            top = V::blend(four, top,
                           V::either(V::both(V::template shift_left<2>(b0), V::splat(0x1C)),
                                     V::both(V::template shift_right<4>(b1), V::splat(0x03))));
        }
    }
    if constexpr (sizeof(Unit) == 1) {
        emit(std::make_index_sequence<V::LANES>{}, low, starts, out);
    } else if constexpr (sizeof(Unit) == 2) {
        emit(std::make_index_sequence<V::LANES>{}, low, middle, starts, out);
    } else {
        emit(std::make_index_sequence<V::LANES>{}, low, middle, top, starts, out);
    }
    return starts;
}

template <typename Unit>
void decode(const std::uint8_t* bytes, std::size_t length, Unit* out, std::size_t code_points) noexcept {
    const std::uint8_t* in = bytes;
    const std::uint8_t* const end = bytes + length;
    Unit* const out_end = out + code_points;
    // Whole blocks, while the input holds the three bytes read past a block and
    // the output the units a block may write.
    while (static_cast<std::size_t>(end - in) >= W + 3 && static_cast<std::size_t>(out_end - out) >= W) {
        decode_block(in, out);
        in += W;
    }
    // The rest through copies, at once: the input padded with zeros, decoded a
    // block at a time into units of its own, of which those that came from the
    // input are copied out. Either fewer than W + 3 bytes are left, or fewer
    // than W units, which take fewer than 4 W bytes; the units of the input
    // and of the last block's padding, and the W a block may write past them,
    // fit in 4 W.
    if (in != end) {
        const auto left = static_cast<std::size_t>(end - in);
        alignas(64) std::uint8_t padded[5 * W] = {};
        std::memcpy(padded, in, left);
        alignas(64) Unit units[4 * W];
        std::size_t produced = 0;
        for (std::size_t at = 0; at < left; at += W) {
            Unit* unit = units + produced;
            const std::size_t take = left - at < W ? left - at : W;
            produced += ones(decode_block(padded + at, unit) & first_bits(take));
        }
        std::memcpy(out, units, produced * sizeof(Unit));
    }
}

// --- encoding ----------------------------------------------------------------------

// Whether a V has steps of its own for 16-bit units (avx2_units16.hpp).
template <typename Ops>
concept Units16 = requires(const std::uint16_t* units, std::uint8_t* out, typename Ops::Vec found) {
    Ops::encode_units16(Ops::load_units16(units), out, found);
    Ops::units16_extra(units, found);
};
inline constexpr bool HAS_UNITS16 = Units16<V>;

// V, named so that a call through it waits for the instantiation of the
// template that makes it, and so names only what that V has.
template <typename Unit>
struct OpsFor {
    using Ops = V;
};

template <typename Unit>
EncodedSize encoded_size(const Unit* units, std::size_t count) noexcept {
    std::size_t at = 0;
    std::size_t extra = 0;  // bytes past the first of each code point
    unsigned surrogates = 0;
    if constexpr (sizeof(Unit) == 2 && HAS_UNITS16) {
        using Ops = typename OpsFor<Unit>::Ops;
        Vec found = V::zero();
        for (; count - at >= 16; at += 16) {
            extra += Ops::units16_extra(units + at, found);
        }
        surrogates = V::any(found);
    } else if constexpr (sizeof(Unit) == 1) {
        for (; count - at >= W; at += W) {
            extra += V::count_high(V::load(units + at));
        }
    } else {
        for (; count - at >= W / 4; at += W / 4) {
            const Vec words = V::widen_units(units + at);
            extra += V::count_words(V::words_greater(words, 0x7F)) + V::count_words(V::words_greater(words, 0x7FF));
            if constexpr (sizeof(Unit) == 4) {
                extra += V::count_words(V::words_greater(words, 0xFFFF));
            }
            surrogates |= V::bits_of(V::words_equal(V::both(words, V::splat32(0xFFFFF800)), 0xD800));
        }
    }
    const EncodedSize rest = scalar::encoded_size(units + at, count - at);
    return {at + extra + rest.bytes, surrogates == 0 && rest.valid};
}

// Each code point of W / 4 as its encoding in a 32-bit word, lead byte lowest.
VARDEL_SIMD_INLINE Vec two_byte(Vec u) {
    return V::either(V::either(V::splat32(0x80C0), V::template words_right<6>(u)),
                     V::template words_left<8>(V::both(u, V::splat32(0x3F))));
}

VARDEL_SIMD_INLINE Vec three_byte(Vec u) {
    return V::either(V::either(V::splat32(0x8080E0), V::template words_right<12>(u)),
                     V::either(V::template words_left<2>(V::both(u, V::splat32(0xFC0))),
                               V::template words_left<16>(V::both(u, V::splat32(0x3F)))));
}

VARDEL_SIMD_INLINE Vec four_byte(Vec u) {
    return V::either(V::either(V::either(V::splat32(0x808080F0), V::template words_right<18>(u)),
                               V::template words_right<4>(V::both(u, V::splat32(0x3F000)))),
                     V::either(V::template words_left<10>(V::both(u, V::splat32(0xFC0))),
                               V::template words_left<24>(V::both(u, V::splat32(0x3F)))));
}

// Per lane, which of its four sequences are longer than one byte: the index of
// its shuffle and length.
VARDEL_SIMD_INLINE unsigned encoded_selection(unsigned two, unsigned three, unsigned four, std::size_t lane) {
    return static_cast<unsigned>(tables::SPREAD[two >> (4 * lane) & 0xF]) + tables::SPREAD[three >> (4 * lane) & 0xF] +
           tables::SPREAD[four >> (4 * lane) & 0xF];
}

template <std::size_t... K>
VARDEL_SIMD_INLINE std::uint8_t* emit_encoded(std::index_sequence<K...>, Vec sequences, unsigned two, unsigned three,
                                              unsigned four, std::uint8_t* out) {
    const unsigned selections[] = {encoded_selection(two, three, four, K)...};
    const void* shuffles[] = {tables::ENCODED_SHUFFLES[selections[K]].bytes...};
    const Vec gathered = V::lookup(sequences, V::from_lanes(shuffles));
    ((V::template store_lane<K>(out, gathered), out += tables::ENCODED_LENGTHS[selections[K]]), ...);
    return out;
}

// Encodes W / 4 code units at `units` to `out` and returns the end of what it
// wrote; up to 16 bytes past that end may be written.
template <typename Unit>
VARDEL_SIMD_INLINE std::uint8_t* encode_step(const Unit* units, std::uint8_t* out, unsigned& surrogates) {
    const Vec u = V::widen_units(units);
    if constexpr (sizeof(Unit) > 1) {
        surrogates |= V::bits_of(V::words_equal(V::both(u, V::splat32(0xFFFFF800)), 0xD800));
    }
    const auto two = V::words_greater(u, 0x7F);
    const auto three = V::words_greater(u, 0x7FF);
    Vec sequences = V::blend_words(two, u, two_byte(u));
    sequences = V::blend_words(three, sequences, three_byte(u));
    unsigned four_bits = 0;
    if constexpr (sizeof(Unit) == 4) {
        const auto four = V::words_greater(u, 0xFFFF);
        sequences = V::blend_words(four, sequences, four_byte(u));
        four_bits = V::bits_of(four);
    }
    return emit_encoded(std::make_index_sequence<V::LANES>{}, sequences, V::bits_of(two), V::bits_of(three), four_bits,
                        out);
}

// Encodes units of one or two bytes sixteen at a time, by the steps of a V that
// has them, into `out`, which has room for `room` bytes, at least their
// encoding. Returns the size of the encoding, and whether the units hold no
// surrogate; when they do, what was written means nothing.
template <typename Unit>
EncodedSize encode_units16(const Unit* units, std::size_t count, std::uint8_t* out, std::size_t room) noexcept {
    using Ops = typename OpsFor<Unit>::Ops;
    const Unit* at = units;
    const Unit* const end = units + count;
    std::uint8_t* const first = out;
    std::uint8_t* const out_end = out + room;
    Vec surrogates = V::zero();
    // While the output has room for the longest encoding of two steps and the
    // 16 bytes a step may write past its end.
    while (static_cast<std::size_t>(end - at) >= 32 && static_cast<std::size_t>(out_end - out) >= 3 * 32 + 16) {
        // Bytes as they are while they are ASCII, 32 a time; else two steps.
        if (sizeof(Unit) == 1 && V::W >= 32 && V::narrow_ascii(at, out)) {
            out += V::W;
            at += V::W;
            continue;
        }
        out = Ops::encode_units16(Ops::load_units16(at), out, surrogates);
        out = Ops::encode_units16(Ops::load_units16(at + 16), out, surrogates);
        at += 32;
    }
    if (static_cast<std::size_t>(end - at) >= 16 && static_cast<std::size_t>(out_end - out) >= 3 * 16 + 16) {
        out = Ops::encode_units16(Ops::load_units16(at), out, surrogates);
        at += 16;
    }
    // The rest a step at a time through copies, the units padded with zeros,
    // which take a byte each at the end.
    while (at != end) {
        const auto left = static_cast<std::size_t>(end - at);
        const std::size_t take = left < 16 ? left : 16;
        alignas(32) Unit padded[32] = {};
        std::memcpy(padded, at, take * sizeof(Unit));
        alignas(32) std::uint8_t bytes[3 * 16 + 16];
        const auto written =
            static_cast<std::size_t>(Ops::encode_units16(Ops::load_units16(padded), bytes, surrogates) - bytes) -
            (16 - take);
        std::memcpy(out, bytes, written);
        out += written;
        at += take;
    }
    return {static_cast<std::size_t>(out - first), !V::any(surrogates)};
}

// Encodes code units into `out`, which has room for `room` bytes, at least
// their encoding, W / 4 units a step, each as a 32-bit word. Returns the size
// of the encoding, and whether the units hold no surrogate; when they do, what
// was written means nothing.
template <typename Unit>
EncodedSize encode_words(const Unit* units, std::size_t count, std::uint8_t* out, std::size_t room) noexcept {
    constexpr std::size_t STEP = W / 4;
    const Unit* at = units;
    const Unit* const end = units + count;
    std::uint8_t* const first = out;
    std::uint8_t* const out_end = out + room;
    unsigned surrogates = 0;
    // W units a round: as W bytes when they are ASCII, else in four steps.
    while (static_cast<std::size_t>(end - at) >= W &&
           static_cast<std::size_t>(out_end - out) >= encoding_bound<Unit>(W) + 16) {
        if (V::narrow_ascii(at, out)) {
            out += W;
        } else {
            for (std::size_t step = 0; step < 4; ++step) {
                out = encode_step(at + step * STEP, out, surrogates);
            }
        }
        at += W;
    }
    // The rest a step at a time through copies, the units padded with zeros,
    // which take a byte each at the end.
    while (at != end) {
        const auto left = static_cast<std::size_t>(end - at);
        const std::size_t take = left < STEP ? left : STEP;
        alignas(64) Unit padded[STEP] = {};
        std::memcpy(padded, at, take * sizeof(Unit));
        alignas(64) std::uint8_t bytes[4 * STEP + 16];
        const auto written = static_cast<std::size_t>(encode_step(padded, bytes, surrogates) - bytes) - (STEP - take);
        std::memcpy(out, bytes, written);
        out += written;
        at += take;
    }
    return {static_cast<std::size_t>(out - first), surrogates == 0};
}

// Encodes code units into `out`, which has room for `room` bytes, at least
// their encoding, by the steps for 16-bit words where V has them, else by those
// for 32-bit words; the size of the encoding, and whether there is one.
template <typename Unit>
EncodedSize encode(const Unit* units, std::size_t count, std::uint8_t* out, std::size_t room) noexcept {
    if constexpr (sizeof(Unit) <= 2 && HAS_UNITS16) {
        return encode_units16(units, count, out, room);
    } else {
        return encode_words(units, count, out, room);
    }
}

}  // namespace kernel

// The entry points of this set, under the names utf8::with_routine calls.
struct Kernels {
    static Measure measure(const std::uint8_t* bytes, std::size_t length) noexcept {
        return kernel::measure(bytes, length);
    }
    template <typename Unit>
    static void decode(const std::uint8_t* bytes, std::size_t length, Unit* out, std::size_t code_points) noexcept {
        kernel::decode(bytes, length, out, code_points);
    }
    template <typename Unit>
    static EncodedSize encoded_size(const Unit* units, std::size_t count) noexcept {
        return kernel::encoded_size(units, count);
    }
    template <typename Unit>
    static void encode(const Unit* units, std::size_t count, std::uint8_t* out, std::size_t size) noexcept {
        kernel::encode(units, count, out, size);
    }
    template <typename Unit>
    static EncodedSize encode_unsized(const Unit* units, std::size_t count, std::uint8_t* out) noexcept {
        return kernel::encode(units, count, out, encoding_bound<Unit>(count));
    }
};
