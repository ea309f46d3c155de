#pragma once

// Keyed string hashing for the index of CollectionsPlover maps.
//
// std::hash<std::string> is a fixed function, so whoever supplies the keys can
// compute many distinct keys with one hash value, and every insertion into a
// hash index holding them then compares against all the others. SipHash with a
// key drawn at random once per process leaves no such choice: without the key,
// which keys collide cannot be predicted. SipHash is Jean-Philippe Aumasson and
// Daniel J. Bernstein's, "SipHash: a fast short-input PRF", INDOCRYPT 2012.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <random>
#include <string_view>

namespace CollectionsPlover {

// The 128-bit SipHash key as two 64-bit words, each read little-endian from
// bytes 0-7 and 8-15 of the key.
struct SipKey {
    std::uint64_t k0;
    std::uint64_t k1;
};

namespace detail {

inline std::uint64_t load_le64(const unsigned char* p) noexcept {
    std::uint64_t value = 0;
    for (int i = 7; i >= 0; --i) {
        value = value << 8 | p[i];
    }
    return value;
}

struct SipState {
    std::uint64_t v0, v1, v2, v3;

    void round() noexcept {
        v0 += v1;
        v1 = std::rotl(v1, 13);
        v1 ^= v0;
        v0 = std::rotl(v0, 32);
        v2 += v3;
        v3 = std::rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = std::rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = std::rotl(v1, 17);
        v1 ^= v2;
        v2 = std::rotl(v2, 32);
    }
};

}  // namespace detail

// SipHash-c-d of `length` bytes at `data`: `CompressionRounds` rounds per
// 8-byte message word, `FinalizationRounds` rounds at the end.
template <int CompressionRounds, int FinalizationRounds>
std::uint64_t siphash(const SipKey& key, const void* data, std::size_t length) noexcept {
    detail::SipState s{key.k0 ^ 0x736f6d6570736575ull, key.k1 ^ 0x646f72616e646f6dull, key.k0 ^ 0x6c7967656e657261ull,
                       key.k1 ^ 0x7465646279746573ull};
    auto absorb = [&s](std::uint64_t word) {
        s.v3 ^= word;
        for (int i = 0; i < CompressionRounds; ++i) s.round();
        s.v0 ^= word;
    };

    const auto* bytes = static_cast<const unsigned char*>(data);
    const std::size_t whole = length & ~std::size_t{7};
    for (std::size_t offset = 0; offset < whole; offset += 8) {
        absorb(detail::load_le64(bytes + offset));
    }
    // Last word: the remaining 0-7 bytes little-endian, the length's low byte on top.
    std::uint64_t last = static_cast<std::uint64_t>(length & 0xFF) << 56;
    for (std::size_t i = length - whole; i > 0; --i) {
        last |= static_cast<std::uint64_t>(bytes[whole + i - 1]) << (8 * (i - 1));
    }
    absorb(last);

    s.v2 ^= 0xFF;
    for (int i = 0; i < FinalizationRounds; ++i) s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

inline SipKey random_sip_key() {
    std::random_device device;
    auto word = [&device] {
        const std::uint64_t high = device();
        return high << 32 | device();
    };
    const std::uint64_t k0 = word();
    return {k0, word()};
}

// This process's key, drawn on first use.
inline const SipKey& process_sip_key() {
    static const SipKey key = random_sip_key();
    return key;
}

// Hash for string keys: SipHash-1-3 under the process key. Equal strings hash
// alike within one process; hash values differ from one process to the next.
//
// Not noexcept: the first call draws the key from std::random_device, which
// throws when no entropy source is available. (libstdc++'s unordered containers
// also store the hash code of each element beside it for a hash that may throw,
// so rehashing and bucket scans do not compute SipHash again.)
struct KeyedStringHash {
    std::size_t operator()(std::string_view text) const {
        return static_cast<std::size_t>(siphash<1, 3>(process_sip_key(), text.data(), text.size()));
    }
};

}  // namespace CollectionsPlover
