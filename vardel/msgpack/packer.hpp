#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "../byte_buffer.hpp"
#include "constants.hpp"

namespace Vardel {

// Encodes value trees into MessagePack bytes held in its own buffer.
class Packer {
public:
    Packer() { buffer_.reserve(buffer::MAX_BUFFER_SIZE_); }

    Packer(const Packer&) = delete;
    Packer& operator=(const Packer&) = delete;

    // Appends the encoding of `value` and of everything below it, depth first;
    // maps are written in their iteration (insertion) order.
    void pack(const MsgPackValue& value) {
        switch (value.data.index()) {
            case 0:
                buffer::pack_nil(buffer_);
                break;
            case 1:
                buffer::pack_bool(buffer_, *std::get_if<1>(&value.data));
                break;
            case 2:
                buffer::pack_int(buffer_, *std::get_if<2>(&value.data));
                break;
            case 3:
                buffer::pack_uint(buffer_, *std::get_if<3>(&value.data));
                break;
            case 4:
                buffer::pack_double(buffer_, *std::get_if<4>(&value.data));
                break;
            case 5:
                pack_string(*std::get_if<5>(&value.data));
                break;
            case 6: {
                const auto& bytes = *std::get_if<6>(&value.data);
                buffer::pack_binary(buffer_, bytes.data(), bytes.size());
                break;
            }
            case 7: {
                const auto& array = *std::get_if<7>(&value.data);
                buffer::pack_array_header(buffer_, array.size());
                for (const auto& element : array) {
                    pack(element);
                }
                break;
            }
            case 8: {
                const auto& map = *std::get_if<8>(&value.data);
                buffer::pack_map_header(buffer_, map.size());
                for (const auto& [key, item] : map) {
                    pack_string(key);
                    pack(item);
                }
                break;
            }
        }
    }

    void pack_string(const std::string& text) {
        buffer::pack_string(buffer_, text.data(), text.size());
    }

    const std::uint8_t* data() const noexcept { return buffer_.data(); }
    std::size_t size() const noexcept { return buffer_.size(); }
    const uint8Buffer& get_buffer() const noexcept { return buffer_; }

private:
    uint8Buffer buffer_;
};

}  // namespace Vardel
