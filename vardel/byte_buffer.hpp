#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace Vardel {

// `value` with its bytes in big-endian order in memory, for copying to or from
// a MessagePack field in one move.
template <typename Unsigned>
constexpr Unsigned to_big_endian(Unsigned value) noexcept {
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

// What a read reports when fewer bytes remain than it needs. The message names
// the read, not a position or a count.
namespace overflow {
inline constexpr const char* BYTE = "Buffer overflow reading byte";
inline constexpr const char* UINT16 = "Buffer overflow reading uint16";
inline constexpr const char* UINT32 = "Buffer overflow reading uint32";
inline constexpr const char* UINT64 = "Buffer overflow reading uint64";
inline constexpr const char* STRING = "Buffer overflow reading string";
inline constexpr const char* BYTES = "Buffer overflow reading bytes";

[[noreturn, gnu::cold, gnu::noinline]] inline void fail(const char* message) {
    throw std::runtime_error(message);
}
}  // namespace overflow

// A read cursor over bytes that someone else owns. Every read tests the
// remaining length first; a read that fails throws its overflow message and
// leaves the cursor where it was.
template <typename T>
class ByteReader {
public:
    ByteReader(const T* data, std::size_t size) noexcept : at_(data), end_(data + size) {}

    const T* position() const noexcept { return at_; }
    std::size_t remaining() const noexcept { return static_cast<std::size_t>(end_ - at_); }

    // True when `n` more elements can be read. No `n` can overflow the test.
    bool within_bounds(std::size_t n) const noexcept { return n <= remaining(); }

    // Steps back over the last `n` elements read.
    void unread(std::size_t n) noexcept { at_ -= n; }

    T eat() {
        if (at_ == end_) [[unlikely]] {
            overflow::fail(overflow::BYTE);
        }
        return *at_++;
    }

    std::uint16_t read_uint16() { return read_big_endian<std::uint16_t>(overflow::UINT16); }
    std::uint32_t read_uint32() { return read_big_endian<std::uint32_t>(overflow::UINT32); }
    std::uint64_t read_uint64() { return read_big_endian<std::uint64_t>(overflow::UINT64); }
    double read_float64() { return std::bit_cast<double>(read_uint64()); }

    // The next `length` elements, read in place; `message` when fewer remain.
    const T* take(std::size_t length, const char* message) {
        if (!within_bounds(length)) [[unlikely]] {
            overflow::fail(message);
        }
        const T* first = at_;
        at_ += length;
        return first;
    }

private:
    template <typename Unsigned>
    Unsigned read_big_endian(const char* message) {
        Unsigned value;
        std::memcpy(&value, take(sizeof value, message), sizeof value);
        return to_big_endian(value);
    }

    const T* at_;
    const T* end_;
};

// A growable byte store with one read cursor. Writes append big-endian at the
// end; reads consume from `pos_` and test the remaining length first, so a read
// that fails leaves the buffer and `pos_` exactly as they were.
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

    void write_uint16(std::uint16_t value) { write_big_endian(value); }
    void write_uint32(std::uint32_t value) { write_big_endian(value); }
    void write_uint64(std::uint64_t value) { write_big_endian(value); }
    void write_float64(double value) { write_uint64(std::bit_cast<std::uint64_t>(value)); }

    // --- reading -------------------------------------------------------------

    // True when `n` more bytes can be read. Written so that no `n` can overflow.
    bool within_bounds(std::size_t n) const noexcept { return n <= buf_.size() - pos_; }

    void tick(std::size_t n) noexcept { pos_ += n; }

    // The unread bytes, for reads that go through a ByteReader; `pos_` is
    // advanced by what such a read consumed (see `tick`).
    ByteReader<T> reader() const noexcept { return {buf_.data() + pos_, buf_.size() - pos_}; }

    T eat() { return read([](ByteReader<T>& r) { return r.eat(); }); }
    std::uint16_t read_uint16() { return read([](ByteReader<T>& r) { return r.read_uint16(); }); }
    std::uint32_t read_uint32() { return read([](ByteReader<T>& r) { return r.read_uint32(); }); }
    std::uint64_t read_uint64() { return read([](ByteReader<T>& r) { return r.read_uint64(); }); }
    double read_float64() { return std::bit_cast<double>(read_uint64()); }

    std::string read_string(std::size_t length) {
        const auto* first = reinterpret_cast<const char*>(
            read([length](ByteReader<T>& r) { return r.take(length, overflow::STRING); }));
        return std::string(first, length);
    }

    std::vector<T> read_bytes(std::size_t length) {
        const T* first = read([length](ByteReader<T>& r) { return r.take(length, overflow::BYTES); });
        return std::vector<T>(first, first + length);
    }

private:
    // Runs one read on a reader over the unread bytes and advances `pos_` by
    // what it consumed; a read that throws consumes nothing.
    template <typename Read>
    auto read(Read read_one) {
        ByteReader<T> r = reader();
        const T* start = r.position();
        auto result = read_one(r);
        tick(static_cast<std::size_t>(r.position() - start));
        return result;
    }

    // Fills a local array with the value's big-endian bytes and appends it.
    template <typename Unsigned>
    void write_big_endian(Unsigned value) {
        T bytes[sizeof value];
        value = to_big_endian(value);
        std::memcpy(bytes, &value, sizeof value);
        write_bytes(bytes, sizeof value);
    }
};

using uint8Buffer = ByteBuffer<std::uint8_t>;

}  // namespace Vardel
