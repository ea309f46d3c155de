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

// Stores `value` at `at` in big-endian order and returns the end of what it
// stored.
template <typename Unsigned>
inline std::uint8_t* store_big_endian(std::uint8_t* at, Unsigned value) noexcept {
    value = to_big_endian(value);
    std::memcpy(at, &value, sizeof value);
    return at + sizeof value;
}

// The fixed-width writes of a MessagePack writer, each one call of the
// writer's `put_big_endian(Unsigned)`, which stores the value's bytes in
// big-endian order at the end of what it has written.
template <typename Writer>
struct BigEndianWrites {
    [[gnu::always_inline]] void write_uint16(std::uint16_t value) { self().put_big_endian(value); }
    [[gnu::always_inline]] void write_uint32(std::uint32_t value) { self().put_big_endian(value); }
    [[gnu::always_inline]] void write_uint64(std::uint64_t value) { self().put_big_endian(value); }
    [[gnu::always_inline]] void write_float64(double value) {
        self().put_big_endian(std::bit_cast<std::uint64_t>(value));
    }

private:
    Writer& self() noexcept { return static_cast<Writer&>(*this); }
};

// Why a decode failed: the input ended inside a read (of a byte, a 16-, 32- or
// 64-bit field, a str's or a bin's content), a tag byte the format leaves out,
// or containers nested past the limit.
enum class DecodeFailure : std::uint8_t {
    END_IN_BYTE,
    END_IN_UINT16,
    END_IN_UINT32,
    END_IN_UINT64,
    END_IN_STRING,
    END_IN_BYTES,
    UNKNOWN_TAG,
    TOO_DEEP,
};

// What a read reports when fewer bytes remain than it needs. The message names
// the read, not a position or a count.
namespace overflow {
inline constexpr const char* BYTE = "Buffer overflow reading byte";
inline constexpr const char* UINT16 = "Buffer overflow reading uint16";
inline constexpr const char* UINT32 = "Buffer overflow reading uint32";
inline constexpr const char* UINT64 = "Buffer overflow reading uint64";
inline constexpr const char* STRING = "Buffer overflow reading string";
inline constexpr const char* BYTES = "Buffer overflow reading bytes";

constexpr const char* message(DecodeFailure failure) noexcept {
    switch (failure) {
        case DecodeFailure::END_IN_UINT16:
            return UINT16;
        case DecodeFailure::END_IN_UINT32:
            return UINT32;
        case DecodeFailure::END_IN_UINT64:
            return UINT64;
        case DecodeFailure::END_IN_STRING:
            return STRING;
        case DecodeFailure::END_IN_BYTES:
            return BYTES;
        default:
            return BYTE;
    }
}
}  // namespace overflow

// The one error of decoding: the failure's kind and message, and where it
// happened, as a byte offset from the start of the input. For a read that ran
// out of input, the offset is where the read starts and `wanted` how many
// bytes it needed; for a refused tag, the tag byte's offset; for nesting too
// deep, the offset of the container's header.
class DecodeError : public std::runtime_error {
public:
    DecodeError(DecodeFailure code, std::size_t offset, std::size_t wanted, const char* message)
        : std::runtime_error(message), code_(code), offset_(offset), wanted_(wanted) {}

    DecodeFailure code() const noexcept { return code_; }
    std::size_t offset() const noexcept { return offset_; }
    std::size_t wanted() const noexcept { return wanted_; }

private:
    DecodeFailure code_;
    std::size_t offset_;
    std::size_t wanted_;
};

// A read cursor over bytes that someone else owns. Every read tests the
// remaining length first; a read that fails throws a DecodeError, placed by
// its offset from `begin`, and leaves the cursor where it was.
template <typename T>
class ByteReader {
public:
    ByteReader(const T* data, std::size_t size) noexcept : begin_(data), at_(data), end_(data + size) {}
    // A cursor at `at` between `begin` and `end`.
    ByteReader(const T* begin, const T* at, const T* end) noexcept : begin_(begin), at_(at), end_(end) {}

    const T* begin() const noexcept { return begin_; }
    const T* position() const noexcept { return at_; }
    std::size_t offset() const noexcept { return static_cast<std::size_t>(at_ - begin_); }
    std::size_t remaining() const noexcept { return static_cast<std::size_t>(end_ - at_); }

    // True when `n` more elements can be read. No `n` can overflow the test.
    bool within_bounds(std::size_t n) const noexcept { return n <= remaining(); }

    // Steps back over the last `n` elements read.
    void unread(std::size_t n) noexcept { at_ -= n; }
    // Moves back to `at`, at or before the position.
    void rewind(const T* at) noexcept { at_ = at; }

    T eat() {
        if (at_ == end_) [[unlikely]] {
            fail(DecodeFailure::END_IN_BYTE, 1);
        }
        return *at_++;
    }

    std::uint16_t read_uint16() { return read_big_endian<std::uint16_t>(DecodeFailure::END_IN_UINT16); }
    std::uint32_t read_uint32() { return read_big_endian<std::uint32_t>(DecodeFailure::END_IN_UINT32); }
    std::uint64_t read_uint64() { return read_big_endian<std::uint64_t>(DecodeFailure::END_IN_UINT64); }
    double read_float64() { return std::bit_cast<double>(read_uint64()); }

    // The next `length` elements, read in place; fails as `failure` when fewer
    // remain.
    const T* take(std::size_t length, DecodeFailure failure) {
        if (!within_bounds(length)) [[unlikely]] {
            fail(failure, length);
        }
        const T* first = at_;
        at_ += length;
        return first;
    }

private:
    template <typename Unsigned>
    Unsigned read_big_endian(DecodeFailure failure) {
        Unsigned value;
        std::memcpy(&value, take(sizeof value, failure), sizeof value);
        return to_big_endian(value);
    }

    [[noreturn, gnu::cold, gnu::noinline]] void fail(DecodeFailure failure, std::size_t wanted) const {
        throw DecodeError(failure, offset(), wanted, overflow::message(failure));
    }

    const T* begin_;
    const T* at_;
    const T* end_;
};

// A growable byte store with one read cursor. Writes append big-endian at the
// end; reads consume from `pos_` and test the remaining length first, so a read
// that fails leaves the buffer and `pos_` exactly as they were.
template <typename T>
struct ByteBuffer : BigEndianWrites<ByteBuffer<T>> {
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

    // --- writing -------------------------------------------------------------

    void write_byte(T byte) { buf_.push_back(byte); }

    void write_bytes(const T* data, std::size_t len) { buf_.insert(buf_.end(), data, data + len); }

    // --- reading -------------------------------------------------------------

    // True when `n` more bytes can be read. Written so that no `n` can overflow.
    bool within_bounds(std::size_t n) const noexcept { return n <= buf_.size() - pos_; }

    void tick(std::size_t n) noexcept { pos_ += n; }

    // The unread bytes, for reads that go through a ByteReader; `pos_` is
    // advanced by what such a read consumed (see `tick`).
    ByteReader<T> reader() const noexcept { return {buf_.data(), buf_.data() + pos_, buf_.data() + buf_.size()}; }

    T eat() {
        return read([](ByteReader<T>& r) { return r.eat(); });
    }
    std::uint16_t read_uint16() {
        return read([](ByteReader<T>& r) { return r.read_uint16(); });
    }
    std::uint32_t read_uint32() {
        return read([](ByteReader<T>& r) { return r.read_uint32(); });
    }
    std::uint64_t read_uint64() {
        return read([](ByteReader<T>& r) { return r.read_uint64(); });
    }
    double read_float64() { return std::bit_cast<double>(read_uint64()); }

    std::string read_string(std::size_t length) {
        const auto* first = reinterpret_cast<const char*>(
            read([length](ByteReader<T>& r) { return r.take(length, DecodeFailure::END_IN_STRING); }));
        return std::string(first, length);
    }

    std::vector<T> read_bytes(std::size_t length) {
        const T* first = read([length](ByteReader<T>& r) { return r.take(length, DecodeFailure::END_IN_BYTES); });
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

    friend BigEndianWrites<ByteBuffer>;

    // Fills a local array with the value's big-endian bytes and appends it.
    template <typename Unsigned>
    void put_big_endian(Unsigned value) {
        std::uint8_t bytes[sizeof value];
        store_big_endian(bytes, value);
        write_bytes(reinterpret_cast<const T*>(bytes), sizeof value);
    }
};

using uint8Buffer = ByteBuffer<std::uint8_t>;

}  // namespace Vardel
