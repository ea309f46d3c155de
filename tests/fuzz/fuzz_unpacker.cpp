// libFuzzer target for Vardel::Unpacker.
//
// Every input is decoded. Decoding may fail only with std::runtime_error or
// std::bad_variant_access (a map key that is not text); any other exception
// aborts. When it decodes, the tree is re-encoded with Vardel::Packer and the
// result must decode again to an equal tree, encode again to the same bytes,
// and fail to decode when its last byte is cut off.

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <variant>
#include <vector>

#include "vardel/msgpack/constants.hpp"
#include "vardel/msgpack/packer.hpp"
#include "vardel/msgpack/unpacker.hpp"

namespace {

using Vardel::MsgPackArray;
using Vardel::MsgPackMap;
using Vardel::MsgPackValue;
using Bytes = std::vector<std::uint8_t>;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "fuzz_unpacker: %s\n", what);
    std::abort();
}

// An integer of either alternative as (is negative, two's-complement bits); a
// non-negative number is the same pair whichever alternative holds it.
struct Integer {
    bool negative;
    std::uint64_t bits;
    bool operator==(const Integer&) const = default;
};

bool as_integer(const MsgPackValue& value, Integer& out) {
    if (const auto* s = std::get_if<std::int64_t>(&value.data)) {
        out = {*s < 0, static_cast<std::uint64_t>(*s)};
        return true;
    }
    if (const auto* u = std::get_if<std::uint64_t>(&value.data)) {
        out = {false, *u};
        return true;
    }
    return false;
}

// Equality that matches integers by value across the signed and unsigned
// alternatives and doubles by bit pattern; map entries compare in order.
bool same(const MsgPackValue& a, const MsgPackValue& b) {
    Integer ia{};
    Integer ib{};
    const bool a_int = as_integer(a, ia);
    const bool b_int = as_integer(b, ib);
    if (a_int || b_int) {
        return a_int && b_int && ia == ib;
    }
    if (a.data.index() != b.data.index()) {
        return false;
    }
    if (const auto* da = std::get_if<double>(&a.data)) {
        return std::bit_cast<std::uint64_t>(*da) == std::bit_cast<std::uint64_t>(*std::get_if<double>(&b.data));
    }
    if (const auto* xa = std::get_if<MsgPackArray>(&a.data)) {
        const auto& xb = *std::get_if<MsgPackArray>(&b.data);
        if (xa->size() != xb.size()) {
            return false;
        }
        for (std::size_t i = 0; i < xa->size(); ++i) {
            if (!same((*xa)[i], xb[i])) {
                return false;
            }
        }
        return true;
    }
    if (const auto* ma = std::get_if<MsgPackMap>(&a.data)) {
        const auto& mb = *std::get_if<MsgPackMap>(&b.data);
        if (ma->size() != mb.size()) {
            return false;
        }
        for (auto ea = ma->begin(), eb = mb.begin(); ea != ma->end(); ++ea, ++eb) {
            if (ea->first != eb->first || !same(ea->second, eb->second)) {
                return false;
            }
        }
        return true;
    }
    return a == b;  // nil, bool, text, binary
}

// Every entry of every map must be reachable through the map's index and must
// be the entry the index finds.
void check_indexes(const MsgPackValue& value) {
    if (const auto* array = std::get_if<MsgPackArray>(&value.data)) {
        for (const auto& element : *array) {
            check_indexes(element);
        }
    } else if (const auto* map = std::get_if<MsgPackMap>(&value.data)) {
        for (const auto& [key, item] : *map) {
            if (!map->contains(key) || &map->at(key) != &item) {
                fail("map index does not lead to its entry");
            }
            check_indexes(item);
        }
    }
}

MsgPackValue decode(const Bytes& bytes) {
    Vardel::Unpacker unpacker(bytes.data(), bytes.size());
    return unpacker.unpack();
}

// One Packer encodes both trees, one after the other (its reserve is 1 MiB, so
// a Packer per encoding would dominate the run time).
void check_round_trip(const MsgPackValue& first) {
    check_indexes(first);
    Vardel::Packer packer;
    packer.pack(first);
    const Bytes encoded(packer.data(), packer.data() + packer.size());
    const MsgPackValue second = decode(encoded);
    if (!same(first, second)) {
        fail("re-encoded tree decodes to a different tree");
    }
    packer.pack(second);
    if (packer.size() != 2 * encoded.size() ||
        !std::equal(encoded.begin(), encoded.end(), packer.data() + encoded.size())) {
        fail("second re-encoding differs from the first");
    }
    const Bytes truncated(encoded.begin(), encoded.end() - 1);
    try {
        decode(truncated);
    } catch (const std::runtime_error&) {
        return;
    }
    fail("an encoding without its last byte decodes");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    MsgPackValue first;
    try {
        Vardel::Unpacker unpacker(data, size);
        first = unpacker.unpack();
    } catch (const std::runtime_error&) {
        return 0;
    } catch (const std::bad_variant_access&) {
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "fuzz_unpacker: decoding threw %s: %s\n", typeid(error).name(), error.what());
        std::abort();
    }

    try {
        check_round_trip(first);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "fuzz_unpacker: round trip threw %s: %s\n", typeid(error).name(), error.what());
        std::abort();
    }
    return 0;
}
