#pragma once

// Distinct strings that share one full 64-bit std::hash<std::string> value
// under libstdc++ on a 64-bit target.
//
// There std::hash<std::string> is std::_Hash_bytes(data, length, 0xc70f6907): a
// 64-bit multiply-and-mix hash. With m = 0xc6a4a7935bd1e995 and
// mix(v) = v ^ (v >> 47), it starts from h = seed ^ (length * m), folds each
// 8-byte little-endian block b as h = (h ^ mix(b * m) * m) * m, folds a short
// tail the same way without the inner mixing, and returns mix(mix(h) * m).
//
// Every step on a block is invertible: m is odd, so it has an inverse modulo
// 2^64, and mix undoes itself because 47 >= 32. For 16-byte keys the first
// block can therefore be anything, and the second block is solved so that the
// state after it is one fixed value; the finalisation then yields one hash.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace colliding_keys {

inline constexpr std::uint64_t kMul = 0xc6a4a7935bd1e995ull;
inline constexpr std::uint64_t kSeed = 0xc70f6907ull;
inline constexpr std::size_t kKeyLength = 16;

constexpr std::uint64_t mix(std::uint64_t v) { return v ^ (v >> 47); }

// Inverse of an odd number modulo 2^64 by Newton's iteration; each step doubles
// the number of correct low bits, starting from 3.
constexpr std::uint64_t inverse(std::uint64_t odd) {
    std::uint64_t x = odd;
    for (int i = 0; i < 5; ++i) x *= 2 - odd * x;
    return x;
}

inline constexpr std::uint64_t kMulInverse = inverse(kMul);
static_assert(kMul * kMulInverse == 1);

constexpr std::uint64_t scramble(std::uint64_t block) { return mix(block * kMul) * kMul; }
constexpr std::uint64_t unscramble(std::uint64_t value) { return mix(value * kMulInverse) * kMulInverse; }
static_assert(unscramble(scramble(0x0123456789abcdefull)) == 0x0123456789abcdefull);

inline std::uint64_t load_block(const char* p) {
    std::uint64_t block = 0;
    for (int i = 7; i >= 0; --i) block = block << 8 | static_cast<unsigned char>(p[i]);
    return block;
}

inline void store_block(char* p, std::uint64_t block) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<char>(block >> (8 * i));
}

// Writes the low 4 * `digits` bits of `value` as that many hex digits.
inline void write_hex(char* p, std::uint64_t value, int digits) {
    static constexpr char hex[] = "0123456789abcdef";
    for (int i = digits - 1; i >= 0; --i, value >>= 4) p[i] = hex[value & 0xF];
}

// `count` (at most 2^32) distinct 16-byte keys. Key i starts with i as 8 hex
// digits; its last 8 bytes steer the hash state to `target`, so different
// targets give families with different hashes.
inline std::vector<std::string> make(std::size_t count, std::uint64_t target = 0) {
    const std::uint64_t start = kSeed ^ (kKeyLength * kMul);
    std::vector<std::string> keys;
    keys.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        std::string key(kKeyLength, '\0');
        write_hex(key.data(), i, 8);
        const std::uint64_t after_first = (start ^ scramble(load_block(key.data()))) * kMul;
        store_block(key.data() + 8, unscramble(after_first ^ (target * kMulInverse)));
        keys.push_back(std::move(key));
    }
    return keys;
}

// Keys of the same length as the crafted ones, with nothing special about them.
inline std::vector<std::string> ordinary(std::size_t count) {
    std::vector<std::string> keys;
    keys.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        std::string key = "key-";
        key.resize(kKeyLength);
        write_hex(key.data() + 4, i, 12);
        keys.push_back(std::move(key));
    }
    return keys;
}

}  // namespace colliding_keys
