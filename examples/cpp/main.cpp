// Encodes a small record with vardel, prints the MessagePack bytes, decodes them
// and checks that the decoded record encodes to the same bytes again.

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "vardel/msgpack/constants.hpp"
#include "vardel/msgpack/packer.hpp"
#include "vardel/msgpack/unpacker.hpp"

namespace {

using Vardel::MsgPackArray;
using Vardel::MsgPackMap;
using Vardel::MsgPackValue;

// Builds one map that holds an integer, text, a float, an array, binary bytes and nil, so a single
// record runs through each of these branches of the packer and the unpacker.
MsgPackValue make_record() {
    MsgPackArray tags;
    tags.push_back(MsgPackValue{std::string("fast")});
    tags.push_back(MsgPackValue{std::string("small")});

    MsgPackMap record;  // keeps insertion order
    record["id"] = MsgPackValue{std::int64_t{7}};
    record["name"] = MsgPackValue{std::string("sensor-\xc3\xa9")};
    record["ratio"] = MsgPackValue{0.25};
    record["tags"] = MsgPackValue{std::move(tags)};
    record["raw"] = MsgPackValue{std::vector<std::uint8_t>{0x00, 0xff}};
    record["missing"] = MsgPackValue{nullptr};
    return MsgPackValue{std::move(record)};
}

// Copies the packer's bytes into a vector, so the result stays valid after the packer is destroyed
// on return.
std::vector<std::uint8_t> encode(const MsgPackValue& value) {
    Vardel::Packer packer;
    packer.pack(value);
    return {packer.data(), packer.data() + packer.size()};
}

}  // namespace

int main() {
    const std::vector<std::uint8_t> bytes = encode(make_record());
    std::printf("%zu bytes:", bytes.size());
    for (const std::uint8_t byte : bytes) {
        std::printf(" %02x", byte);
    }
    std::printf("\n");

    // The unpacker reads straight from the vector `bytes`, which must outlive it.
    Vardel::Unpacker unpacker(bytes.data(), bytes.size());
    const MsgPackValue decoded = unpacker.unpack();
    // std::get throws if the decoded top value is not a map, and at() throws if a key is missing.
    const auto& record = std::get<MsgPackMap>(decoded.data);
    std::printf("name: %s, tags: %zu\n", std::get<std::string>(record.at("name").data).c_str(),
                std::get<MsgPackArray>(record.at("tags").data).size());

    // Encodes the decoded record again; the bytes match only if decoding kept every value and the
    // order of the keys.
    if (encode(decoded) != bytes) {
        std::printf("round trip FAILED\n");
        return 1;
    }
    std::printf("round trip OK\n");
    return 0;
}
