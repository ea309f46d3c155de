#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>

#include "../byte_buffer.hpp"
#include "constants.hpp"

namespace Vardel {

// Appends the encoding of `value` and of everything below it to `buf`, depth
// first; maps are written in their iteration (insertion) order.
template <typename Buffer>
void pack_value(Buffer& buf, const MsgPackValue& value) {
    switch (value.data.index()) {
        case 0:
            buffer::pack_nil(buf);
            break;
        case 1:
            buffer::pack_bool(buf, *std::get_if<1>(&value.data));
            break;
        case 2:
            buffer::pack_int(buf, *std::get_if<2>(&value.data));
            break;
        case 3:
            buffer::pack_uint(buf, *std::get_if<3>(&value.data));
            break;
        case 4:
            buffer::pack_double(buf, *std::get_if<4>(&value.data));
            break;
        case 5: {
            const auto& text = *std::get_if<5>(&value.data);
            buffer::pack_string(buf, text.data(), text.size());
            break;
        }
        case 6: {
            const auto& bytes = *std::get_if<6>(&value.data);
            buffer::pack_binary(buf, bytes.data(), bytes.size());
            break;
        }
        case 7: {
            const auto& array = *std::get_if<7>(&value.data);
            buffer::pack_array_header(buf, array.size());
            for (const auto& element : array) {
                pack_value(buf, element);
            }
            break;
        }
        case 8: {
            const auto& map = *std::get_if<8>(&value.data);
            buffer::pack_map_header(buf, map.size());
            for (const auto& [key, item] : map) {
                buffer::pack_string(buf, key.data(), key.size());
                pack_value(buf, item);
            }
            break;
        }
    }
}

// Encodes value trees into MessagePack bytes held in its own buffer.
class Packer {
public:
    Packer() { buffer_.reserve(buffer::MAX_BUFFER_SIZE_); }

    Packer(const Packer&) = delete;
    Packer& operator=(const Packer&) = delete;

    // Appends the encoding of `value`; a second call appends a second encoding.
    void pack(const MsgPackValue& value) { pack_value(buffer_, value); }

    void pack_string(const std::string& text) { buffer::pack_string(buffer_, text.data(), text.size()); }

    const std::uint8_t* data() const noexcept { return buffer_.data(); }
    std::size_t size() const noexcept { return buffer_.size(); }
    const uint8Buffer& get_buffer() const noexcept { return buffer_; }

private:
    uint8Buffer buffer_;
};

}  // namespace Vardel
