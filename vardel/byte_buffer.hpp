#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace Vardel {

// A growable byte store with one read cursor. Writes append big-endian at the
// end; reads consume from `pos_` and test the remaining length first, so a read
// that fails leaves the buffer and `pos_` exactly as they were.
// `value` with its bytes in big-endian order in memory, for copying to or from
// a MessagePack field in one move.
template <typename Unsigned>
Unsigned to_big_endian(Unsigned value) noexcept {
    if constexpr (std::endian::native == std::endian::little) {
        if constexpr (sizeof value == 2) {
            return __builtin_bswap16(value);
        } else if constexpr (sizeof value == 4) {
            return __builtin_bswap32(value);
        } else if constexpr (sizeof value == 8) {
            return __builtin_bswap64(value);
        }
    }
    return value;
}

template <typename T>
struct ByteBuffer {
    std::vector<T> buf_;
    std::size_t pos_ = 0;

    ByteBuffer() = default;
    ByteBuffer(const T* buf, std::size_t buf_len) : buf_(buf, buf + buf_len) {}

    const T* data() const noexcept { return buf_.data(); }
    std::size_t size() const noexcept { return buf_.size(); }
    void reserve(std::size_t size) { buf_.reserve(size); }

    void clear() noexcept {
        buf_.clear();
        pos_ = 0;
    }
    void reset_pos() noexcept { pos_ = 0; }

    // --- writing -------------------------------------------------------------

    void write_byte(T byte) { buf_.push_back(byte); }

    void write_bytes(const T* data, std::size_t len) { buf_.insert(buf_.end(), data, data + len); }

    void write_uint16(std::uint16_t value) {
        const T bytes[2] = {static_cast<T>(value >> 8), static_cast<T>(value)};
        write_bytes(bytes, 2);
    }

    void write_uint32(std::uint32_t value) {
        const T bytes[4] = {static_cast<T>(value >> 24), static_cast<T>(value >> 16),
                            static_cast<T>(value >> 8), static_cast<T>(value)};
        write_bytes(bytes, 4);
    }

    void write_uint64(std::uint64_t value) {
        const T bytes[8] = {static_cast<T>(value >> 56), static_cast<T>(value >> 48),
                            static_cast<T>(value >> 40), static_cast<T>(value >> 32),
                            static_cast<T>(value >> 24), static_cast<T>(value >> 16),
                            static_cast<T>(value >> 8), static_cast<T>(value)};
        write_bytes(bytes, 8);
    }

    void write_float64(double value) { write_uint64(std::bit_cast<std::uint64_t>(value)); }

    // --- reading -------------------------------------------------------------

    // True when `n` more bytes can be read. Written so that no `n` can overflow.
    bool within_bounds(std::size_t n) const noexcept { return n <= buf_.size() - pos_; }

    void tick(std::size_t n) noexcept { pos_ += n; }

    T eat() {
        require(1, "Buffer overflow reading byte");
        return buf_[pos_++];
    }

    std::uint16_t read_uint16() {
        require(2, "Buffer overflow reading uint16");
        return static_cast<std::uint16_t>(read_big_endian(2));
    }

    std::uint32_t read_uint32() {
        require(4, "Buffer overflow reading uint32");
        return static_cast<std::uint32_t>(read_big_endian(4));
    }

    std::uint64_t read_uint64() {
        require(8, "Buffer overflow reading uint64");
        return read_big_endian(8);
    }

    double read_float64() { return std::bit_cast<double>(read_uint64()); }

    std::string read_string(std::size_t length) {
        require(length, "Buffer overflow reading string");
        const auto* first = reinterpret_cast<const char*>(buf_.data() + pos_);
        std::string result(first, length);
        tick(length);
        return result;
    }

    std::vector<T> read_bytes(std::size_t length) {
        require(length, "Buffer overflow reading bytes");
        const T* first = buf_.data() + pos_;
        std::vector<T> result(first, first + length);
        tick(length);
        return result;
    }

private:
    void require(std::size_t n, const char* message) const {
        if (!within_bounds(n)) {
            throw std::runtime_error(message);
        }
    }

    // Reads `n` bytes (bounds already tested) as a big-endian unsigned number.
    std::uint64_t read_big_endian(std::size_t n) noexcept {
        std::uint64_t value = 0;
        for (std::size_t i = 0; i < n; ++i) {
            value = (value << 8) | static_cast<std::uint8_t>(buf_[pos_ + i]);
        }
        tick(n);
        return value;
    }
};

using uint8Buffer = ByteBuffer<std::uint8_t>;

}  // namespace Vardel
