#include <gtest/gtest.h>
#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <variant>
#include <vector>

#include "test_support.hpp"
#include "vardel/msgpack/decoder.hpp"
#include "vardel/msgpack/unpacker.hpp"

namespace Vardel {

// Reaches the Unpacker's decoders of container bodies.
struct UnpackerTestAccess {
    static MsgPackArray unpack_array(Unpacker& unpacker, std::size_t length) { return unpacker.unpack_array(length); }
    static MsgPackMap unpack_map(Unpacker& unpacker, std::size_t length) { return unpacker.unpack_map(length); }
};

}  // namespace Vardel

namespace {

using namespace test_support;
using Vardel::CheckSink;
using Vardel::Decoder;

// What a decode did: "ok, N bytes" or the exception's type and message.
template <typename Decode>
std::string outcome_of(Decode&& decode) {
    try {
        return "ok, " + std::to_string(decode()) + " bytes";
    } catch (const std::runtime_error& error) {
        return std::string("runtime_error: ") + error.what();
    } catch (const std::bad_variant_access& error) {
        return std::string("bad_variant_access: ") + error.what();
    }
}

std::string tree_outcome(const Bytes& input) {
    return outcome_of([&] {
        Vardel::Decoder decoder(input.data(), input.size());
        Vardel::TreeSink sink;
        decoder.value(sink);
        return static_cast<std::size_t>(decoder.position() - input.data());
    });
}

std::string check_outcome(const Bytes& input) {
    return outcome_of([&] {
        Decoder decoder(input.data(), input.size());
        CheckSink none;
        decoder.value(none);
        return static_cast<std::size_t>(decoder.position() - input.data());
    });
}

// A sink that builds nothing but keeps count of the elements that its open
// containers still wait for, the room a building sink would have set aside.
struct ReservingSink {
    static constexpr bool BUILDS = true;

    std::vector<std::size_t> waiting;  // per open container, innermost last
    std::size_t reserved = 0;
    std::size_t peak_reserved = 0;

    void element() {
        if (!waiting.empty()) {
            --waiting.back();
            --reserved;
        }
    }
    void open(std::size_t elements) {
        element();
        waiting.push_back(elements);
        reserved += elements;
        peak_reserved = std::max(peak_reserved, reserved);
    }
    void close() { waiting.pop_back(); }

    void nil() { element(); }
    void boolean(bool) { element(); }
    void signed_int(std::int64_t) { element(); }
    void unsigned_int(std::uint64_t) { element(); }
    void float64(double) { element(); }
    void text(const std::uint8_t*, std::size_t) { element(); }
    void binary(const std::uint8_t*, std::size_t) { element(); }
    void key(const std::uint8_t*, std::size_t) { element(); }
    void begin_array(std::size_t count) { open(count); }
    void begin_map(std::size_t count) { open(2 * count); }
    void end_array() { close(); }
    void end_map() { close(); }
};

Bytes repeat(const Bytes& unit, std::size_t times) {
    Bytes out;
    for (std::size_t i = 0; i < times; ++i) out.insert(out.end(), unit.begin(), unit.end());
    return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// Inputs on which building and checking must end alike: valid values, every
// kind of truncation, refused tags, bad keys (whose own errors come first) and
// counts the input cannot hold, at the top and nested.
const char* const EDGE_INPUTS[] = {
    "",
    "C0",
    "92 01 C3",
    "82 A1 62 01 A1 61 02",
    "83 A1 62 01 A1 61 02 A1 62 03",
    "DE 00 01 A0 81 A1 6B 92 C0 C2",
    "01 02",
    "91 05 C1",
    "C1",
    "91 C1",
    "81 A1 61 CA 00 00 00 00",
    "DC 00 05 01 02",
    "82 A1 61 01",
    "A5 61 62",
    "C5 00 03 01",
    "CD 01",
    "CB 00",
    "DD FF FF FF FF",
    "DF FF FF FF FF A1 61",
    "93 91 C0",
    "93 92 C0 C0 C1",
    "92 DD 00 00 00 02 C0",
    "81 01 02",
    "81 C0 01",
    "81 91 A1 61 02",
    "81 91 C1",
    "81 92 C0",
    "81 DC 00",
    "81 81 A1 61 C1",
    "82 A1 61 01 C4 01 61 02",
    "82 A1 61 DD FF FF FF FF C0",
};

TEST(Decoder, CheckingEndsAsBuildingATreeDoes) {
    for (const char* hex : EDGE_INPUTS) {
        SCOPED_TRACE(hex);
        const Bytes input = from_hex(hex);
        EXPECT_EQ(check_outcome(input), tree_outcome(input));
    }
}

// Random inputs drawn mostly from tag bytes and small lengths: whether the
// building sink is dropped part-way or not, both end alike.
TEST(Decoder, CheckingEndsAsBuildingATreeDoesOnRandomInput) {
    std::mt19937 random(20261216);
    const std::uint8_t favoured[] = {0x00, 0x01, 0x7F, 0x80, 0x81, 0x82, 0x8F, 0x90, 0x91, 0x92,
                                     0x9F, 0xA0, 0xA1, 0xBF, 0xC0, 0xC1, 0xC2, 0xC4, 0xCA, 0xCB,
                                     0xCC, 0xD9, 0xDA, 0xDB, 0xDC, 0xDD, 0xDE, 0xDF, 0xE0, 0xFF};
    for (int round = 0; round < 20000; ++round) {
        Bytes input(random() % 24);
        for (auto& byte : input) {
            byte = random() % 3 == 0 ? static_cast<std::uint8_t>(random()) : favoured[random() % std::size(favoured)];
        }
        SCOPED_TRACE(to_hex(input));
        ASSERT_EQ(check_outcome(input), tree_outcome(input));
    }
}

// A map key that is not text is decoded in full before it is refused, so an
// error inside it wins; the refusal carries std::get's message.
TEST(Decoder, NonTextKeysAreReadInFullBeforeTheyAreRefused) {
    struct Case {
        const char* hex;
        const char* outcome;
    };
    const Case cases[] = {
        {"81 01 02", "bad_variant_access: std::get: wrong index for variant"},
        {"81 91 C1", "runtime_error: Unknown tag: 0xC1"},
        {"81 92 C0", "runtime_error: Buffer overflow reading byte"},
        {"81 DC 00", "runtime_error: Buffer overflow reading uint16"},
        {"81 C4 05 00", "runtime_error: Buffer overflow reading bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hex);
        EXPECT_EQ(check_outcome(from_hex(c.hex)), c.outcome);
        EXPECT_EQ(tree_outcome(from_hex(c.hex)), c.outcome);
    }
    // A key nested past the depth limit fails on depth.
    const Bytes deep_key = concat({from_hex("81"), repeat({0x91}, 1023), from_hex("90 C0")});
    EXPECT_EQ(check_outcome(deep_key), "runtime_error: MessagePack nesting depth limit of 1024 exceeded");
}

// Where a failed decode leaves the position: at the start of what failed, the
// same whether the sink builds or only checks.
// Every failure says what failed and where: the error's code and offset, and
// the decoder's position after it, for every sink.
TEST(Decoder, FailuresArePlacedWhereTheFailingItemStarts) {
    using Vardel::DecodeFailure;
    static constexpr int KEY = -1;  // a NonTextKey
    struct Case {
        Bytes input;
        std::size_t offset;
        int code;
    };
    const auto code = [](DecodeFailure failure) { return static_cast<int>(failure); };
    const Case cases[] = {
        {from_hex(""), 0, code(DecodeFailure::END_IN_BYTE)},                    // the tag byte
        {from_hex("92 01"), 2, code(DecodeFailure::END_IN_BYTE)},               // an element's tag byte
        {from_hex("CC"), 1, code(DecodeFailure::END_IN_BYTE)},                  // a one-byte value
        {from_hex("92 CD 01"), 2, code(DecodeFailure::END_IN_UINT16)},          // a 16-bit value
        {from_hex("DB 00 00 00"), 1, code(DecodeFailure::END_IN_UINT32)},       // a 32-bit length
        {from_hex("91 CB 00"), 2, code(DecodeFailure::END_IN_UINT64)},          // a 64-bit value
        {from_hex("A5 61 62"), 1, code(DecodeFailure::END_IN_STRING)},          // a string's content
        {from_hex("92 C0 C5 00 03 01"), 5, code(DecodeFailure::END_IN_BYTES)},  // a bin's content
        {from_hex("C1"), 0, code(DecodeFailure::UNKNOWN_TAG)},                  // a refused tag byte
        {from_hex("93 C0 C0 CA 00 00 00 00"), 3, code(DecodeFailure::UNKNOWN_TAG)},
        {from_hex("82 A1 61 01 C0 01"), 4, KEY},                      // a key that is not text
        {from_hex("81 A1 6B 81 92 01 C2 01"), 4, KEY},                // a nested key that is not text
        {from_hex("81 81 81 C0 01 01 01"), 3, KEY},                   // keys in keys: the innermost
        {from_hex("81 92 C0"), 3, code(DecodeFailure::END_IN_BYTE)},  // an error inside a key wins
        {from_hex("81 91 C1"), 2, code(DecodeFailure::UNKNOWN_TAG)},
        {concat({repeat({0x91}, 1024), {0x90}}), 1024, code(DecodeFailure::TOO_DEEP)},  // the container too deep
        {concat({repeat({0x91}, 1024), from_hex("DC 00 01 C0")}), 1024, code(DecodeFailure::TOO_DEEP)},
        {concat({repeat({0x81, 0xA0}, 1024), from_hex("DF 00 00 00 01 C0")}), 2048, code(DecodeFailure::TOO_DEEP)},
        {concat({from_hex("81"), repeat({0x91}, 1023), from_hex("90 C0")}), 1024, code(DecodeFailure::TOO_DEEP)},
        {concat({repeat({0x81}, 1024), from_hex("C0")}), 1024, KEY},  // keys count toward the depth
        {concat({repeat({0x81}, 1025), from_hex("C0")}), 1024, code(DecodeFailure::TOO_DEEP)},
        {concat({from_hex("DD 00 00 10 00"), Bytes(10, 0xC0)}), 15, code(DecodeFailure::END_IN_BYTE)},  // doomed
    };
    // (offset, code) of the failure; the decoder's position must agree.
    auto failed_at = [](const Bytes& input, auto sink) -> std::pair<std::size_t, int> {
        Decoder decoder(input.data(), input.size());
        std::pair<std::size_t, int> failure{0, 0};
        try {
            decoder.value(sink);
            ADD_FAILURE() << "decoded";
        } catch (const Vardel::DecodeError& error) {
            failure = {error.offset(), static_cast<int>(error.code())};
        } catch (const Vardel::NonTextKey& error) {
            EXPECT_STREQ(error.what(), "std::get: wrong index for variant");
            failure = {error.offset(), KEY};
        }
        EXPECT_EQ(decoder.offset(), failure.first);
        return failure;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(to_hex(c.input).substr(0, 48));
        const std::pair<std::size_t, int> expected{c.offset, c.code};
        EXPECT_EQ(failed_at(c.input, CheckSink{}), expected);
        EXPECT_EQ(failed_at(c.input, Vardel::TreeSink{}), expected);
    }
}

struct Shape {
    const char* name;
    Bytes input;
    const char* outcome;
};

// Containers whose declared counts the input cannot hold, at every level.
std::vector<Shape> oversized_shapes() {
    const Bytes map16 = {0xDE, 0xAA, 0xAB};
    const Bytes array32 = {0xDD, 0x00, 0x0F, 0x42, 0x40};  // 1,000,000 elements
    return {
        {"presized maps at every level",
         concat({repeat(concat({map16, {0xA0}}), 1023), map16, repeat({0xA0, 0xC0}, 43691)}),
         "runtime_error: Buffer overflow reading byte"},
        {"reservations at every level", concat({repeat(array32, 1024), Bytes(1000000, 0xC0)}),
         "runtime_error: Buffer overflow reading byte"},
        {"array32 cut short", concat({{0xDD, 0xFF, 0xFF, 0xFF, 0xFF}, Bytes(100000, 0xC0)}),
         "runtime_error: Buffer overflow reading byte"},
        {"unknown tag after the shortfall", concat({{0x92, 0xDD, 0x00, 0x01, 0x00, 0x00}, Bytes(1000, 0xC0), {0xC1}}),
         "runtime_error: Unknown tag: 0xC1"},
    };
}

// What a building sink is asked to set aside for elements still to come stays
// within the input left, summed over every open container.
TEST(Decoder, ReservationsStayWithinTheInputOverTheWholeStack) {
    for (const Shape& shape : oversized_shapes()) {
        SCOPED_TRACE(shape.name);
        ReservingSink sink;
        const std::string outcome = outcome_of([&] {
            Decoder decoder(shape.input.data(), shape.input.size());
            decoder.value(sink);
            return std::size_t{0};
        });
        EXPECT_EQ(outcome, shape.outcome);
        EXPECT_LE(sink.peak_reserved, shape.input.size());
        EXPECT_EQ(tree_outcome(shape.input), shape.outcome);
    }
    // Valid input is never dropped: every declared element arrives.
    const Bytes valid = concat({from_hex("DD 00 01 00 00"), Bytes(65536, 0xC0)});
    ReservingSink sink;
    Decoder decoder(valid.data(), valid.size());
    decoder.value(sink);
    EXPECT_EQ(sink.peak_reserved, 65536u);
    EXPECT_EQ(sink.reserved, 0u);
}

// Runs `work` on a thread with a stack of `stack_size` bytes.
void on_small_stack(std::size_t stack_size, const std::function<void()>& work) {
    pthread_attr_t attributes;
    ASSERT_EQ(pthread_attr_init(&attributes), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attributes, stack_size), 0);
    pthread_t thread;
    auto run = [](void* argument) -> void* {
        (*static_cast<const std::function<void()>*>(argument))();
        return nullptr;
    };
    ASSERT_EQ(pthread_create(&thread, &attributes, run, const_cast<std::function<void()>*>(&work)), 0);
    ASSERT_EQ(pthread_join(thread, nullptr), 0);
    pthread_attr_destroy(&attributes);
}

// Nesting lives on the decoder's own stack: the full depth, and a failure at
// the bottom of it, need no native stack per level.
TEST(Decoder, FullDepthNeedsNoNativeStackPerLevel) {
    const Bytes arrays = concat({repeat({0x91}, 1023), {0x90}});
    const Bytes maps_failing = concat({repeat({0x81, 0xA0}, 1023), {0xC1}});
    const Bytes too_deep = concat({repeat({0x91}, 1024), {0x90}});
    std::string outcomes[3];
    on_small_stack(64 * 1024, [&] {
        outcomes[0] = check_outcome(arrays);
        outcomes[1] = check_outcome(maps_failing);
        outcomes[2] = check_outcome(too_deep);
    });
    EXPECT_EQ(outcomes[0], "ok, 1024 bytes");
    EXPECT_EQ(outcomes[1], "runtime_error: Unknown tag: 0xC1");
    EXPECT_EQ(outcomes[2], "runtime_error: MessagePack nesting depth limit of 1024 exceeded");
}

TEST(UnpackerBodies, DecodeTheElementsOfAHeaderReadBeforeAndAdvance) {
    const Bytes input = from_hex("01 C3 A1 61 02 C0");
    Vardel::Unpacker unpacker(input.data(), input.size());
    MsgPackArray array = Vardel::UnpackerTestAccess::unpack_array(unpacker, 2);
    EXPECT_TRUE(same_tree(array_of(i64(1), boolean(true)), MsgPackValue{std::move(array)}));
    MsgPackMap map = Vardel::UnpackerTestAccess::unpack_map(unpacker, 1);
    EXPECT_TRUE(same_tree(map_of(entry("a", i64(2))), MsgPackValue{std::move(map)}));
    EXPECT_TRUE(same_tree(nil(), unpacker.unpack()));

    const Bytes empty;
    Vardel::Unpacker nothing(empty.data(), empty.size());
    EXPECT_TRUE(Vardel::UnpackerTestAccess::unpack_array(nothing, 0).empty());
    EXPECT_EQ(runtime_error_message([&] { Vardel::UnpackerTestAccess::unpack_map(nothing, 1); }),
              "Buffer overflow reading byte");
}

}  // namespace
