#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "../byte_buffer.hpp"
#include "constants.hpp"
#include "decoder.hpp"

namespace Vardel {

// Builds a value tree from what the Decoder reads. Containers are made in their
// parent's storage as soon as their header is read and filled in place: array
// storage is reserved for the declared count (which the Decoder has checked
// against the input left), map entries are list nodes that never move.
class TreeSink {
public:
    static constexpr bool BUILDS = true;

    void nil() { place(MsgPackValue{}); }
    void boolean(bool value) { place(MsgPackValue{value}); }
    void signed_int(std::int64_t value) { place(MsgPackValue{value}); }
    void unsigned_int(std::uint64_t value) { place(MsgPackValue{value}); }
    void float64(double value) { place(MsgPackValue{value}); }

    void text(const std::uint8_t* data, std::size_t length) {
        place(MsgPackValue{std::string(reinterpret_cast<const char*>(data), length)});
    }

    void binary(const std::uint8_t* data, std::size_t length) {
        place(MsgPackValue{std::vector<std::uint8_t>(data, data + length)});
    }

    void key(const std::uint8_t* data, std::size_t length) { key_.assign(reinterpret_cast<const char*>(data), length); }

    void begin_array(std::size_t count) {
        MsgPackValue& array = place(MsgPackValue{MsgPackArray{}});
        std::get<MsgPackArray>(array.data).reserve(count);
        open_.push_back(&array);
    }

    void begin_map(std::size_t) { open_.push_back(&place(MsgPackValue{MsgPackMap{}})); }

    void end_array() { open_.pop_back(); }
    void end_map() { open_.pop_back(); }

    MsgPackValue take() { return std::move(root_); }

private:
    // Stores a complete value where the next one belongs, and returns it there.
    MsgPackValue& place(MsgPackValue&& value) {
        if (open_.empty()) {
            root_ = std::move(value);
            return root_;
        }
        MsgPackValue& parent = *open_.back();
        if (auto* array = std::get_if<MsgPackArray>(&parent.data)) {
            return array->emplace_back(std::move(value));
        }
        // map[key] = value: a repeated key keeps its first position and takes
        // the last value.
        MsgPackValue& slot = std::get<MsgPackMap>(parent.data)[key_];
        slot = std::move(value);
        return slot;
    }

    MsgPackValue root_;
    std::vector<MsgPackValue*> open_;  // containers being filled, innermost last
    std::string key_;                  // the key of the map value that comes next
};

// Decodes one MessagePack value from its own copy of the input. Accepts nil,
// booleans, every integer form, float 64, str, bin, array and map; refuses
// float 32, the ext family and 0xC1. Map keys must be text.
class Unpacker {
public:
    Unpacker(const std::uint8_t* buf, std::size_t buf_len) : buf_(buf, buf_len) {}

    // Decodes the value at the read position. Bytes after it are left unread.
    MsgPackValue unpack() { return unpack_one(); }

private:
    friend struct UnpackerTestAccess;

    // Decodes the value at the read position and moves it past the value.
    MsgPackValue unpack_one() {
        Decoder decoder(buf_.data(), buf_.size(), buf_.pos_);
        TreeSink sink;
        decoder.value(sink);
        buf_.tick(decoder.offset() - buf_.pos_);
        return sink.take();
    }

    // `length` values decoded one after another as the elements of an array,
    // whose storage is reserved first: at most an element per byte left, as
    // each takes one at least.
    MsgPackArray unpack_array(std::size_t length) {
        MsgPackArray array;
        array.reserve(std::min(length, buf_.size() - buf_.pos_));
        for (std::size_t i = 0; i < length; ++i) {
            array.push_back(unpack_one());
        }
        return array;
    }

    // `length` key/value pairs decoded one after another as the entries of a
    // map; a key that is not text fails as std::get does.
    MsgPackMap unpack_map(std::size_t length) {
        MsgPackMap map;
        for (std::size_t i = 0; i < length; ++i) {
            MsgPackValue key = unpack_one();
            std::string text = std::get<std::string>(std::move(key.data));
            map[text] = unpack_one();
        }
        return map;
    }

    uint8Buffer buf_;
};

}  // namespace Vardel
