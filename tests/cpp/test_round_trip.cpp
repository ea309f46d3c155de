#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "test_support.hpp"
#include "vardel/msgpack/constants.hpp"
#include "vardel/msgpack/packer.hpp"
#include "vardel/msgpack/unpacker.hpp"

namespace {

using namespace test_support;

Bytes pack_bytes(const MsgPackValue& value) {
    Vardel::Packer packer;
    packer.pack(value);
    return Bytes(packer.data(), packer.data() + packer.size());
}

// Non-negative integers are written in the uint forms whichever alternative
// holds them, and decoding chooses the alternative from the form: positive
// fixints come back signed, the uint 8..64 forms come back unsigned.
TEST(RoundTripIntegers, NonNegativeValuesComeBackAsTheirEncodingDictates) {
    struct Case {
        MsgPackValue original;
        const char* encoded_hex;
        MsgPackValue decoded;
    };
    const Case cases[] = {
        {u64(0), "00", i64(0)},
        {u64(5), "05", i64(5)},
        {u64(127), "7F", i64(127)},
        {u64(128), "CC 80", u64(128)},
        {i64(127), "7F", i64(127)},
        {i64(200), "CC C8", u64(200)},
        {i64(INT64_MAX), "CF 7F FF FF FF FF FF FF FF", u64(INT64_MAX)},
        {i64(-5), "FB", i64(-5)},
        {i64(INT64_MIN), "D3 80 00 00 00 00 00 00 00", i64(INT64_MIN)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.encoded_hex);
        EXPECT_EQ(packed_hex(c.original), c.encoded_hex);
        EXPECT_TRUE(same_tree(c.decoded, unpack_hex(c.encoded_hex)));
    }
}

// Random value trees built from a fixed seed. Integers are drawn only where
// they decode to the alternative they were generated as (signed: negative or
// 0..127; unsigned: above 127), so trees must come back identical.
class TreeGenerator {
public:
    explicit TreeGenerator(std::uint64_t seed) : rng_(seed) {}

    // A root is always a container; below it a third of the values are
    // containers until the depth runs out.
    MsgPackValue root(int depth_left) { return tree(depth_left, 7 + below(2)); }

    MsgPackValue tree(int depth_left) {
        if (depth_left > 0 && below(3) == 0) return tree(depth_left, 7 + below(2));
        return tree(depth_left, below(7));
    }

    const std::array<std::size_t, 9>& alternatives_seen() const { return seen_; }

private:
    MsgPackValue tree(int depth_left, std::size_t kind) {
        ++seen_[kind];
        switch (kind) {
            case 0:
                return nil();
            case 1:
                return boolean(below(2) == 1);
            case 2:
                return i64(signed_value());
            case 3:
                return u64(unsigned_value());
            case 4:
                return real(double_value());
            case 5:
                return text(random_string(payload_length()));
            case 6: {
                const std::string s = random_string(payload_length());
                return binary(Bytes(s.begin(), s.end()));
            }
            case 7: {
                MsgPackArray array;
                const std::size_t count = container_size();
                for (std::size_t i = 0; i < count; ++i) array.push_back(tree(depth_left - 1));
                return {std::move(array)};
            }
            default: {
                // operator[] keeps keys distinct; a repeated key replaces the value.
                MsgPackMap map;
                const std::size_t count = container_size();
                for (std::size_t i = 0; i < count; ++i) {
                    map[random_string(key_length())] = tree(depth_left - 1);
                }
                return {std::move(map)};
            }
        }
    }

    std::uint64_t below(std::uint64_t n) { return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(rng_); }

    template <typename T>
    T in_range(T lo, T hi) {
        switch (below(4)) {
            case 0:
                return lo;
            case 1:
                return hi;
            default:
                return std::uniform_int_distribution<T>(lo, hi)(rng_);
        }
    }

    // Ranges follow the encoder's form boundaries, so each form and both of
    // its edges are drawn.
    std::int64_t signed_value() {
        static constexpr std::int64_t ranges[][2] = {
            {0, 127},       {-32, -1},           {-128, -33},
            {-32768, -129}, {INT32_MIN, -32769}, {INT64_MIN, std::int64_t{INT32_MIN} - 1},
        };
        const auto& r = ranges[below(std::size(ranges))];
        return in_range(r[0], r[1]);
    }

    std::uint64_t unsigned_value() {
        static constexpr std::uint64_t ranges[][2] = {
            {128, 255},
            {256, 65535},
            {65536, 4294967295ull},
            {4294967296ull, UINT64_MAX},
        };
        const auto& r = ranges[below(std::size(ranges))];
        return in_range(r[0], r[1]);
    }

    double double_value() {
        static constexpr std::uint64_t notable_bits[] = {
            0x0000000000000000ull,  // 0.0
            0x8000000000000000ull,  // -0.0
            0x7FF0000000000000ull,  // +infinity
            0xFFF0000000000000ull,  // -infinity
            0x7FF8000000000000ull,  // quiet NaN
            0xFFF8000000000ABCull,  // negative NaN with payload
            0x0000000000000001ull,  // smallest subnormal
            0x7FEFFFFFFFFFFFFFull,  // largest finite
            0x3FF8000000000000ull,  // 1.5
        };
        if (below(2) == 0) {
            return std::bit_cast<double>(notable_bits[below(std::size(notable_bits))]);
        }
        return std::bit_cast<double>(rng_());
    }

    // Mostly short, with the str/bin header boundaries drawn regularly.
    std::size_t payload_length() {
        static constexpr std::size_t boundaries[] = {0, 1, 15, 31, 32, 33, 254, 255, 256, 1000, 65535, 65536};
        if (below(3) != 0) return below(9);
        const std::size_t length = boundaries[below(std::size(boundaries))];
        // Keep the 64 KiB payloads rare so a few hundred trees stay quick.
        return length >= 65535 && below(4) != 0 ? 3 : length;
    }

    std::size_t key_length() {
        static constexpr std::size_t lengths[] = {0, 1, 2, 3, 5, 8, 31, 32, 255, 256};
        return lengths[below(std::size(lengths))];
    }

    // Mostly small, sometimes at the fix/16-bit header boundary.
    std::size_t container_size() {
        switch (below(16)) {
            case 0:
                return 15;
            case 1:
                return 16;
            default:
                return below(5);
        }
    }

    // Any byte values, including zero bytes and sequences that are not UTF-8.
    std::string random_string(std::size_t length) {
        std::string s(length, '\0');
        for (auto& ch : s) ch = static_cast<char>(below(256));
        return s;
    }

    std::mt19937_64 rng_;
    std::array<std::size_t, 9> seen_{};
};

TEST(RoundTripTrees, RandomTreesDecodeToWhatWasPackedAndRepackIdentically) {
    constexpr int kTrees = 300;
    constexpr int kMaxDepth = 4;
    TreeGenerator generator(0x5EEDF00DCAFE1234ull);

    for (int i = 0; i < kTrees; ++i) {
        SCOPED_TRACE("tree " + std::to_string(i));
        const MsgPackValue original = generator.root(kMaxDepth);
        const Bytes encoded = pack_bytes(original);

        MsgPackValue decoded;
        ASSERT_NO_THROW(decoded = unpack_bytes(encoded));
        ASSERT_TRUE(same_tree(original, decoded));
        ASSERT_EQ(pack_bytes(decoded), encoded);
    }

    for (std::size_t kind = 0; kind < 9; ++kind) {
        EXPECT_GT(generator.alternatives_seen()[kind], 0u) << "no " << alternative_name(kind) << " value was generated";
    }
}

}  // namespace
