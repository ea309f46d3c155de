#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "tests/support/colliding_keys.hpp"
#include "test_support.hpp"
#include "vardel/collections/hashing.hpp"
#include "vardel/msgpack/constants.hpp"
#include "vardel/msgpack/packer.hpp"

namespace {

using namespace std::string_literals;
using CollectionsPlover::KeyedStringHash;
using CollectionsPlover::siphash;
using CollectionsPlover::SipKey;

// The key 00 01 ... 0F read as two little-endian words.
constexpr SipKey kCountingKey{0x0706050403020100ull, 0x0f0e0d0c0b0a0908ull};

// The worked example of the SipHash paper: SipHash-2-4 under the key 00..0F of
// the 15-byte message 00..0E. It runs the word loop once and the tail with 7
// bytes, so it checks the rounds, the constants, the byte order of the loads
// and the length byte.
TEST(SipHash, TwoFourMatchesThePublishedExample) {
    std::vector<std::uint8_t> message(15);
    for (std::size_t i = 0; i < message.size(); ++i) message[i] = static_cast<std::uint8_t>(i);
    EXPECT_EQ((siphash<2, 4>(kCountingKey, message.data(), message.size())), 0xa129ca6149be45e5ull);
}

// Inputs that a careless loader or tail handling would confuse: the empty
// string, every length across two word boundaries, trailing zero bytes that only
// the length tells apart, and inputs equal except in their last byte.
std::vector<std::string> tricky_inputs() {
    std::vector<std::string> inputs = {""s,
                                       "\0"s,
                                       "\0\0"s,
                                       "a"s,
                                       "a\0"s,
                                       "b"s,
                                       "ab"s,
                                       "ba"s,
                                       "abc\0"s,
                                       "abc\0\0\0\0\0"s,
                                       std::string(1000, 'x'),
                                       std::string(1000, 'x') + "y",
                                       std::string(1001, 'x')};
    std::string counting;
    for (int length = 1; length <= 17; ++length) {
        counting.push_back(static_cast<char>(length));
        inputs.push_back(counting);
    }
    return inputs;
}

TEST(SipHash, DistinctInputsGiveDistinctHashes) {
    const std::vector<std::string> inputs = tricky_inputs();
    for (const SipKey& key : {kCountingKey, SipKey{0, 0}, CollectionsPlover::process_sip_key()}) {
        std::set<std::uint64_t> hashes;
        for (const std::string& input : inputs) {
            hashes.insert(siphash<1, 3>(key, input.data(), input.size()));
        }
        EXPECT_EQ(hashes.size(), inputs.size());
    }
}

TEST(SipHash, EveryInputBitAffectsTheHash) {
    const std::string base = "0123456789abcdefghijklm";  // two words and a 7-byte tail
    std::set<std::uint64_t> hashes = {siphash<1, 3>(kCountingKey, base.data(), base.size())};
    for (std::size_t bit = 0; bit < 8 * base.size(); ++bit) {
        std::string flipped = base;
        flipped[bit / 8] = static_cast<char>(flipped[bit / 8] ^ (1 << (bit % 8)));
        hashes.insert(siphash<1, 3>(kCountingKey, flipped.data(), flipped.size()));
    }
    EXPECT_EQ(hashes.size(), 1 + 8 * base.size());
}

TEST(SipHash, EveryKeyBitAffectsTheHash) {
    const std::string input = "key bits";
    std::set<std::uint64_t> hashes = {siphash<1, 3>(kCountingKey, input.data(), input.size())};
    for (int bit = 0; bit < 128; ++bit) {
        SipKey key = kCountingKey;
        (bit < 64 ? key.k0 : key.k1) ^= std::uint64_t{1} << (bit % 64);
        hashes.insert(siphash<1, 3>(key, input.data(), input.size()));
    }
    EXPECT_EQ(hashes.size(), 129u);
}

TEST(KeyedStringHash, IsStableWithinTheProcessAndKeyedByIt) {
    const KeyedStringHash hash;
    const SipKey& key = CollectionsPlover::process_sip_key();
    EXPECT_EQ(&key, &CollectionsPlover::process_sip_key());
    for (const std::string& input : tricky_inputs()) {
        EXPECT_EQ(hash(input), hash(std::string(input)));
        EXPECT_EQ(hash(input), (siphash<1, 3>(key, input.data(), input.size())));
    }
}

TEST(KeyedStringHash, KeysAreDrawnAfresh) {
    const SipKey a = CollectionsPlover::random_sip_key();
    const SipKey b = CollectionsPlover::random_sip_key();
    EXPECT_FALSE(a.k0 == b.k0 && a.k1 == b.k1);
}

class CraftedKeys : public testing::Test {
protected:
    const std::vector<std::string> keys = colliding_keys::make(4096);
};

TEST_F(CraftedKeys, SpreadUnderTheKeyedHash) {
#if defined(__GLIBCXX__) && SIZE_MAX == UINT64_MAX
    // Without this the test below would prove nothing.
    std::set<std::size_t> std_hashes;
    for (const auto& key : keys) std_hashes.insert(std::hash<std::string>{}(key));
    ASSERT_EQ(std_hashes.size(), 1u) << "the crafted keys should collide under std::hash";
#endif
    const std::set<std::string> distinct(keys.begin(), keys.end());
    ASSERT_EQ(distinct.size(), keys.size());

    std::set<std::size_t> hashes;
    for (const auto& key : keys) hashes.insert(KeyedStringHash{}(key));
    EXPECT_EQ(hashes.size(), keys.size());
}

TEST_F(CraftedKeys, DecodeIntoAMapInTheirOrder) {
    Vardel::uint8Buffer encoded;
    Vardel::buffer::pack_map_header(encoded, keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i) {
        Vardel::buffer::pack_string(encoded, keys[i].data(), keys[i].size());
        Vardel::buffer::pack_uint(encoded, i);
    }
    Vardel::Unpacker unpacker(encoded.data(), encoded.size());
    const Vardel::MsgPackValue value = unpacker.unpack();
    const auto& map = std::get<Vardel::MsgPackMap>(value.data);
    ASSERT_EQ(map.size(), keys.size());
    std::size_t i = 0;
    for (const auto& [key, item] : map) {
        ASSERT_EQ(key, keys[i]);
        ASSERT_EQ(&map.at(key), &item);
        ++i;
    }
}

}  // namespace
