#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>

#include "../byte_buffer.hpp"
#include "constants.hpp"

namespace Vardel {

// Decodes one MessagePack value from its own copy of the input. Accepts nil,
// booleans, every integer form, float 64, str, bin, array and map; refuses
// float 32, the ext family and 0xC1. Map keys must be text.
class Unpacker {
public:
    Unpacker(const std::uint8_t* buf, std::size_t buf_len) : buf_(buf, buf_len) {}

    // Decodes the value at the read position. Bytes after it are left unread.
    MsgPackValue unpack() { return unpack_one(0); }

private:
    // `depth` counts the containers that enclose the value being decoded.
    MsgPackValue unpack_one(std::size_t depth) {
        const std::uint8_t tag_byte = buf_.eat();

        if ((tag_byte & tag::POS_FIXINT_MASK) == 0) {
            return {std::int64_t{tag_byte}};
        }
        if ((tag_byte & tag::NEG_FIXINT_MASK) == tag::NEG_FIXINT_BASE) {
            return {std::int64_t{static_cast<std::int8_t>(tag_byte)}};
        }
        if ((tag_byte & tag::FIXSTR_MASK) == tag::FIXSTR_BASE) {
            return {buf_.read_string(tag_byte & 0x1F)};
        }
        if ((tag_byte & tag::FIXARRAY_MASK) == tag::FIXARRAY_BASE) {
            return {unpack_array(tag_byte & 0x0F, depth)};
        }
        if ((tag_byte & tag::FIXMAP_MASK) == tag::FIXMAP_BASE) {
            return {unpack_map(tag_byte & 0x0F, depth)};
        }

        switch (tag_byte) {
            case tag::NIL:
                return {};
            case tag::FALSE:
                return {false};
            case tag::TRUE:
                return {true};
            case tag::BIN8:
                return {buf_.read_bytes(buf_.eat())};
            case tag::BIN16:
                return {buf_.read_bytes(buf_.read_uint16())};
            case tag::BIN32:
                return {buf_.read_bytes(buf_.read_uint32())};
            case tag::FLOAT64:
                return {buf_.read_float64()};
            case tag::UINT8:
                return {std::uint64_t{buf_.eat()}};
            case tag::UINT16:
                return {std::uint64_t{buf_.read_uint16()}};
            case tag::UINT32:
                return {std::uint64_t{buf_.read_uint32()}};
            case tag::UINT64:
                return {std::uint64_t{buf_.read_uint64()}};
            case tag::INT8:
                return {std::int64_t{static_cast<std::int8_t>(buf_.eat())}};
            case tag::INT16:
                return {std::int64_t{static_cast<std::int16_t>(buf_.read_uint16())}};
            case tag::INT32:
                return {std::int64_t{static_cast<std::int32_t>(buf_.read_uint32())}};
            case tag::INT64:
                return {static_cast<std::int64_t>(buf_.read_uint64())};
            case tag::STR8:
                return {buf_.read_string(buf_.eat())};
            case tag::STR16:
                return {buf_.read_string(buf_.read_uint16())};
            case tag::STR32:
                return {buf_.read_string(buf_.read_uint32())};
            case tag::ARRAY16:
                return {unpack_array(buf_.read_uint16(), depth)};
            case tag::ARRAY32:
                return {unpack_array(buf_.read_uint32(), depth)};
            case tag::MAP16:
                return {unpack_map(buf_.read_uint16(), depth)};
            case tag::MAP32:
                return {unpack_map(buf_.read_uint32(), depth)};
            default: {
                char message[64];
                std::snprintf(message, sizeof message, "Unknown tag: 0x%02X",
                              static_cast<unsigned>(tag_byte));
                throw std::runtime_error(message);
            }
        }
    }

    // `depth` is that of the enclosing container (0 at the top).
    MsgPackArray unpack_array(std::size_t length, std::size_t depth) {
        enter_container(depth);
        MsgPackArray arr;
        if (length == 0) {
            return arr;
        }
        // Every element takes at least one byte, so a count beyond the remaining
        // input cannot be satisfied; reserving for it would only waste memory.
        arr.reserve(std::min(length, buf_.size() - buf_.pos_));
        for (std::size_t i = 0; i < length; ++i) {
            arr.push_back(unpack_one(depth + 1));
        }
        return arr;
    }

    MsgPackMap unpack_map(std::size_t length, std::size_t depth) {
        enter_container(depth);
        MsgPackMap map;
        for (std::size_t i = 0; i < length; ++i) {
            MsgPackValue key = unpack_one(depth + 1);
            // Throws std::bad_variant_access for a key that is not text.
            std::string text = std::get<std::string>(std::move(key.data));
            map[text] = unpack_one(depth + 1);
        }
        return map;
    }

    uint8Buffer buf_;
};

}  // namespace Vardel
