#pragma once

// The output of the direct encoder: a byte writer that starts in an inline
// array and moves into a Python bytes object once it outgrows it, so that the
// finished encoding is handed over without a final copy.

#include <pybind11/pybind11.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "../byte_buffer.hpp"
#include "../msgpack/constants.hpp"
#include "cpython_versions.hpp"

namespace Vardel::PyTools {

// Output buffer for one encoding. Small encodings stay in an inline array and
// are copied once into their bytes object; larger ones move into a Python bytes
// object that is grown in place and handed over without a final copy. It offers
// the write operations of uint8Buffer.
class BytesWriter : public BigEndianWrites<BytesWriter> {
public:
    BytesWriter() = default;

    BytesWriter(const BytesWriter&) = delete;
    BytesWriter& operator=(const BytesWriter&) = delete;

    std::size_t size() const noexcept { return static_cast<std::size_t>(at_ - data_); }
    const std::uint8_t* data() const noexcept { return data_; }

    VARDEL_ALWAYS_INLINE void write_byte(std::uint8_t byte) {
        ensure(1);
        *at_++ = byte;
    }

    VARDEL_ALWAYS_INLINE void write_bytes(const std::uint8_t* bytes, std::size_t length) {
        ensure(length);
        copy_bytes(at_, bytes, length);
        at_ += length;
    }

    // The write operations over room already made (see reserved), without a
    // capacity test each. They write through a copy of the position, which the
    // compiler can keep in a register (a byte stored through the writer's own
    // position could alias it), and hand it back when they end.
    class Unchecked : public BigEndianWrites<Unchecked> {
    public:
        explicit Unchecked(BytesWriter& writer) noexcept : writer_(writer), at_(writer.at_) {}
        Unchecked(const Unchecked&) = delete;
        Unchecked& operator=(const Unchecked&) = delete;
        ~Unchecked() { writer_.at_ = at_; }

        VARDEL_ALWAYS_INLINE void write_byte(std::uint8_t byte) { *at_++ = byte; }
        VARDEL_ALWAYS_INLINE void write_bytes(const std::uint8_t* bytes, std::size_t length) {
            copy_bytes(at_, bytes, length);
            at_ += length;
        }
        // The next `length` bytes, for the caller to fill.
        VARDEL_ALWAYS_INLINE std::uint8_t* take(std::size_t length) {
            std::uint8_t* const first = at_;
            at_ += length;
            return first;
        }

    private:
        friend BigEndianWrites<Unchecked>;

        template <typename Unsigned>
        VARDEL_ALWAYS_INLINE void put_big_endian(Unsigned value) {
            at_ = store_big_endian(at_, value);
        }

        BytesWriter& writer_;
        std::uint8_t* at_;
    };

    // Makes room for `most` more bytes and returns writes that need no more
    // room, for at most that many bytes.
    VARDEL_ALWAYS_INLINE Unchecked reserved(std::size_t most) {
        ensure(most);
        return Unchecked(*this);
    }

    // Makes room for `most` more bytes and returns where they start, for the
    // caller to fill before it writes them (reserved).
    VARDEL_ALWAYS_INLINE std::uint8_t* room(std::size_t most) {
        ensure(most);
        return at_;
    }

    // The byte at `position` of what was written, to write over.
    std::uint8_t* written_at(std::size_t position) noexcept { return data_ + position; }

    // Drops what was written from `position` on.
    void truncate(std::size_t position) noexcept { at_ = data_ + position; }

    // The finished bytes object, holding exactly the written bytes.
    pybind11::bytes finish() && {
        const std::size_t size = this->size();
        if (!bytes_) {
            return pybind11::bytes(reinterpret_cast<const char*>(inline_.data()), size);
        }
        PyObject* object = bytes_.release().ptr();
        reset();
        if (!resize_bytes(&object, size)) {
            throw pybind11::error_already_set();
        }
        return pybind11::reinterpret_steal<pybind11::bytes>(object);
    }

private:
    static constexpr std::size_t INLINE_CAPACITY = 256;

    VARDEL_ALWAYS_INLINE void ensure(std::size_t more) {
        if (more > static_cast<std::size_t>(end_ - at_)) [[unlikely]] {
            grow(more);
        }
    }

    template <std::size_t N>
    VARDEL_ALWAYS_INLINE static void copy_fixed(std::uint8_t* to, const std::uint8_t* from) {
        std::uint8_t chunk[N];
        __builtin_memcpy(chunk, from, N);
        __builtin_memcpy(to, chunk, N);
    }

    // Short runs (most keys and strings) are copied inline, in two overlapping
    // fixed-size moves that stay inside both ranges.
    VARDEL_ALWAYS_INLINE static void copy_bytes(std::uint8_t* to, const std::uint8_t* from, std::size_t length) {
        if (length >= 8 && length <= 16) {
            copy_fixed<8>(to, from);
            copy_fixed<8>(to + length - 8, from + length - 8);
        } else if (length >= 4 && length < 8) {
            copy_fixed<4>(to, from);
            copy_fixed<4>(to + length - 4, from + length - 4);
        } else if (length > 16) {
            std::memcpy(to, from, length);
        } else {
            for (std::size_t i = 0; i < length; ++i) {
                to[i] = from[i];
            }
        }
    }

    void reset() noexcept {
        data_ = inline_.data();
        at_ = data_;
        end_ = data_ + inline_.size();
    }

    [[gnu::noinline, gnu::cold]] void grow(std::size_t more) {
        const std::size_t size = this->size();
        const std::size_t wanted = std::max(size + more, 2 * static_cast<std::size_t>(end_ - data_));
        PyObject* object = nullptr;
        if (!bytes_) {
            object = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(wanted));
            if (object == nullptr) {
                throw pybind11::error_already_set();
            }
            std::memcpy(PyBytes_AS_STRING(object), inline_.data(), size);
        } else {
            object = bytes_.release().ptr();
            if (!resize_bytes(&object, wanted)) {
                reset();
                throw pybind11::error_already_set();
            }
        }
        bytes_ = pybind11::reinterpret_steal<pybind11::object>(object);
        data_ = reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(object));
        at_ = data_ + size;
        end_ = data_ + wanted;
    }

    friend BigEndianWrites<BytesWriter>;

    template <typename Unsigned>
    VARDEL_ALWAYS_INLINE void put_big_endian(Unsigned value) {
        ensure(sizeof value);
        at_ = store_big_endian(at_, value);
    }

    std::array<std::uint8_t, INLINE_CAPACITY> inline_;
    pybind11::object bytes_;  // the bytes object once the inline array is outgrown
    std::uint8_t* data_ = inline_.data();
    std::uint8_t* at_ = data_;  // where the next byte goes
    std::uint8_t* end_ = data_ + INLINE_CAPACITY;
};

// The header of a container, built aside: at most 5 bytes.
struct HeaderBytes : BigEndianWrites<HeaderBytes> {
    std::uint8_t bytes[5];
    std::size_t size = 0;

    void write_byte(std::uint8_t byte) { bytes[size++] = byte; }

private:
    friend BigEndianWrites<HeaderBytes>;

    template <typename Unsigned>
    void put_big_endian(Unsigned value) {
        static_assert(sizeof value <= 4, "a container header holds at most a 32-bit count");
        size = static_cast<std::size_t>(store_big_endian(bytes + size, value) - bytes);
    }
};

}  // namespace Vardel::PyTools
