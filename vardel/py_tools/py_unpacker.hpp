#pragma once

// Decodes MessagePack bytes straight into Python objects, reading the input in
// place. It accepts exactly the inputs that the Unpacker accepts and builds the
// objects that converting its tree with to_py builds. On any failure it gives up
// and decodes again through Unpacker and to_py, so the caller sees exactly their
// error (they decode everything before converting anything).

#include <pybind11/pybind11.h>

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "../msgpack/constants.hpp"
#include "../msgpack/unpacker.hpp"
#include "py_convert.hpp"

namespace Vardel::PyTools {

namespace detail {

// Thrown inside PyUnpacker when the input cannot be decoded; never escapes it.
struct DirectDecodeFailed {};

// Remembers recently made map keys, so that the keys repeated across the records
// of one input become one str object each (hashed once). Lives for one call.
class KeyCache {
public:
    static constexpr std::size_t MAX_KEY_LENGTH = 32;

    // A new reference to the str for `bytes`, or null when none is cached.
    PyObject* find(const std::uint8_t* bytes, std::size_t length, std::size_t slot) const {
        const Entry& entry = entries_[slot];
        if (entry.text && entry.length == length && std::memcmp(entry.bytes, bytes, length) == 0) {
            return pybind11::object(entry.text).release().ptr();
        }
        return nullptr;
    }

    void store(const std::uint8_t* bytes, std::size_t length, std::size_t slot, PyObject* text) {
        Entry& entry = entries_[slot];
        entry.text = pybind11::reinterpret_borrow<pybind11::object>(text);
        entry.length = static_cast<std::uint8_t>(length);
        std::memcpy(entry.bytes, bytes, length);
    }

    // Mixes the length with the first and last eight bytes (fewer for short keys).
    static std::size_t slot_of(const std::uint8_t* bytes, std::size_t length) {
        std::uint64_t front = 0;
        std::uint64_t back = 0;
        if (length >= 8) {
            std::memcpy(&front, bytes, 8);
            std::memcpy(&back, bytes + length - 8, 8);
        } else if (length >= 4) {
            std::uint32_t front32 = 0;
            std::uint32_t back32 = 0;
            std::memcpy(&front32, bytes, 4);
            std::memcpy(&back32, bytes + length - 4, 4);
            front = front32;
            back = back32;
        } else if (length > 0) {
            front = bytes[0] | std::uint64_t{bytes[length / 2]} << 8 | std::uint64_t{bytes[length - 1]} << 16;
        }
        const std::uint64_t mixed =
            (front * 0x9E3779B97F4A7C15ull) ^ (back * 0xC2B2AE3D27D4EB4Full) ^ (length * 0x165667B19E3779F9ull);
        return static_cast<std::size_t>(mixed >> 40) % SLOTS;
    }

private:
    static constexpr std::size_t SLOTS = 512;

    struct Entry {
        pybind11::object text;
        std::uint8_t length = 0;
        std::uint8_t bytes[MAX_KEY_LENGTH];
    };

    std::array<Entry, SLOTS> entries_{};
};

}  // namespace detail

class PyUnpacker {
public:
    PyUnpacker(const std::uint8_t* data, std::size_t size) : at_(data), end_(data + size) {}

    // The object encoded at the front of the input; bytes after it are ignored.
    // Throws detail::DirectDecodeFailed or a Python error on malformed input.
    pybind11::object unpack() { return decode(0); }

private:
    using object = pybind11::object;

    // Keys are cached only once an input has shown that it has many.
    static constexpr std::size_t KEYS_BEFORE_CACHING = 64;

    [[noreturn]] static void fail() { throw detail::DirectDecodeFailed{}; }

    static object steal(PyObject* ptr) {
        if (ptr == nullptr) {
            fail();
        }
        return pybind11::reinterpret_steal<object>(ptr);
    }

    std::size_t remaining() const noexcept { return static_cast<std::size_t>(end_ - at_); }

    const std::uint8_t* take(std::size_t n) {
        if (n > remaining()) {
            fail();
        }
        const std::uint8_t* first = at_;
        at_ += n;
        return first;
    }

    template <typename Unsigned>
    Unsigned read() {
        Unsigned value;
        std::memcpy(&value, take(sizeof value), sizeof value);
        return to_big_endian(value);
    }

    object decode(std::size_t depth) {
        const std::uint8_t tag_byte = read<std::uint8_t>();
        if (tag_byte <= 0x7F) {
            return steal(PyLong_FromLong(tag_byte));
        }
        if (tag_byte >= 0xE0) {
            return steal(PyLong_FromLong(static_cast<std::int8_t>(tag_byte)));
        }
        if ((tag_byte & tag::FIXSTR_MASK) == tag::FIXSTR_BASE) {
            return make_str(tag_byte & 0x1F);
        }
        if ((tag_byte & tag::FIXARRAY_MASK) == tag::FIXARRAY_BASE) {
            return make_list(tag_byte & 0x0F, depth);
        }
        if ((tag_byte & tag::FIXMAP_MASK) == tag::FIXMAP_BASE) {
            return make_dict(tag_byte & 0x0F, depth);
        }
        switch (tag_byte) {
            case tag::NIL:
                return pybind11::none();
            case tag::FALSE:
                return pybind11::bool_(false);
            case tag::TRUE:
                return pybind11::bool_(true);
            case tag::BIN8:
                return make_bytes(read<std::uint8_t>());
            case tag::BIN16:
                return make_bytes(read<std::uint16_t>());
            case tag::BIN32:
                return make_bytes(read<std::uint32_t>());
            case tag::FLOAT64:
                return steal(PyFloat_FromDouble(std::bit_cast<double>(read<std::uint64_t>())));
            case tag::UINT8:
                return steal(PyLong_FromLong(read<std::uint8_t>()));
            case tag::UINT16:
                return steal(PyLong_FromLong(read<std::uint16_t>()));
            case tag::UINT32:
                return steal(PyLong_FromUnsignedLongLong(read<std::uint32_t>()));
            case tag::UINT64:
                return steal(PyLong_FromUnsignedLongLong(read<std::uint64_t>()));
            case tag::INT8:
                return steal(PyLong_FromLong(static_cast<std::int8_t>(read<std::uint8_t>())));
            case tag::INT16:
                return steal(PyLong_FromLong(static_cast<std::int16_t>(read<std::uint16_t>())));
            case tag::INT32:
                return steal(PyLong_FromLongLong(static_cast<std::int32_t>(read<std::uint32_t>())));
            case tag::INT64:
                return steal(PyLong_FromLongLong(static_cast<std::int64_t>(read<std::uint64_t>())));
            case tag::STR8:
                return make_str(read<std::uint8_t>());
            case tag::STR16:
                return make_str(read<std::uint16_t>());
            case tag::STR32:
                return make_str(read<std::uint32_t>());
            case tag::ARRAY16:
                return make_list(read<std::uint16_t>(), depth);
            case tag::ARRAY32:
                return make_list(read<std::uint32_t>(), depth);
            case tag::MAP16:
                return make_dict(read<std::uint16_t>(), depth);
            case tag::MAP32:
                return make_dict(read<std::uint32_t>(), depth);
            default:
                fail();
        }
    }

    object make_str(std::size_t length) { return decode_text(take(length), length); }

    // Strict UTF-8 decoding; short ASCII text is copied straight into a new str.
    static object decode_text(const std::uint8_t* bytes, std::size_t length) {
        constexpr std::size_t SHORT_TEXT = 64;
        if (length <= SHORT_TEXT) {
            std::uint8_t high_bits = 0;
            for (std::size_t i = 0; i < length; ++i) {
                high_bits |= bytes[i];
            }
            if (high_bits < 0x80) {
                object text = steal(PyUnicode_New(static_cast<Py_ssize_t>(length), 127));
                std::memcpy(PyUnicode_DATA(text.ptr()), bytes, length);
                return text;
            }
        }
        return steal(PyUnicode_DecodeUTF8(reinterpret_cast<const char*>(bytes),
                                          static_cast<Py_ssize_t>(length), "strict"));
    }

    object make_bytes(std::size_t length) {
        const auto* first = reinterpret_cast<const char*>(take(length));
        return steal(PyBytes_FromStringAndSize(first, static_cast<Py_ssize_t>(length)));
    }

    object make_list(std::size_t length, std::size_t depth) {
        enter_container(depth);
        // Every element takes at least one byte of input.
        if (length > remaining()) {
            fail();
        }
        object list = steal(PyList_New(static_cast<Py_ssize_t>(length)));
        for (std::size_t i = 0; i < length; ++i) {
            PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i), decode(depth + 1).release().ptr());
        }
        return list;
    }

    object make_dict(std::size_t length, std::size_t depth) {
        enter_container(depth);
        // Every entry takes at least two bytes of input.
        if (length > remaining() / 2) {
            fail();
        }
        object dict = steal(length > 5 ? _PyDict_NewPresized(static_cast<Py_ssize_t>(length))
                                       : PyDict_New());
        for (std::size_t i = 0; i < length; ++i) {
            const object key = make_key();
            const object value = decode(depth + 1);
            if (PyDict_SetItem(dict.ptr(), key.ptr(), value.ptr()) != 0) {
                fail();
            }
        }
        return dict;
    }

    // Map keys must be text; anything else leaves the decoding to the Unpacker,
    // which reports it.
    object make_key() {
        const std::uint8_t tag_byte = read<std::uint8_t>();
        std::size_t length = 0;
        if ((tag_byte & tag::FIXSTR_MASK) == tag::FIXSTR_BASE) {
            length = tag_byte & 0x1F;
        } else if (tag_byte == tag::STR8) {
            length = read<std::uint8_t>();
        } else if (tag_byte == tag::STR16) {
            length = read<std::uint16_t>();
        } else if (tag_byte == tag::STR32) {
            length = read<std::uint32_t>();
        } else {
            fail();
        }
        if (length > detail::KeyCache::MAX_KEY_LENGTH || ++keys_seen_ <= KEYS_BEFORE_CACHING) {
            return make_str(length);
        }
        if (!key_cache_) {
            key_cache_ = std::make_unique<detail::KeyCache>();
        }
        const std::uint8_t* bytes = take(length);
        const std::size_t slot = detail::KeyCache::slot_of(bytes, length);
        if (PyObject* cached = key_cache_->find(bytes, length, slot)) {
            return pybind11::reinterpret_steal<object>(cached);
        }
        object text = decode_text(bytes, length);
        key_cache_->store(bytes, length, slot, text.ptr());
        return text;
    }

    const std::uint8_t* at_;
    const std::uint8_t* end_;
    std::size_t keys_seen_ = 0;
    std::unique_ptr<detail::KeyCache> key_cache_;
};

namespace detail {

// Keeps the cyclic garbage collector from running while a decode creates its
// containers: none of them can be garbage yet, and a large input would set off
// one collection after another. Small inputs cannot create enough objects to
// start a collection, so they skip the pause.
class CollectorPause {
public:
    explicit CollectorPause(bool wanted) noexcept : was_enabled_(wanted && PyGC_Disable() != 0) {}
    ~CollectorPause() {
        if (was_enabled_) {
            PyGC_Enable();
        }
    }
    CollectorPause(const CollectorPause&) = delete;
    CollectorPause& operator=(const CollectorPause&) = delete;

private:
    bool was_enabled_;
};

}  // namespace detail

// The object encoded at the front of `data`, decoded in place; malformed input
// is reported exactly as Unpacker and to_py report it.
inline pybind11::object unpack_from_bytes(const std::uint8_t* data, std::size_t size) {
    const detail::CollectorPause collector_pause(size > 4096);
    try {
        return PyUnpacker(data, size).unpack();
    } catch (const detail::DirectDecodeFailed&) {
    } catch (const pybind11::error_already_set&) {
    } catch (const std::runtime_error&) {
    }
    PyErr_Clear();
    Unpacker unpacker(data, size);
    return to_py(unpacker.unpack());
}

}  // namespace Vardel::PyTools
