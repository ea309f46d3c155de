#pragma once

// Encodes Python objects straight into MessagePack bytes, without building a
// value tree first. It writes exactly the bytes that converting with from_py and
// encoding the tree would write, and fails with the same exception for the same
// input: conversion errors as they are met, depth first, and the encoder's length
// errors only once the whole object has converted, as the tree route reports them.

#include <pybind11/pybind11.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "../byte_buffer.hpp"
#include "../msgpack/constants.hpp"
#include "../msgpack/packer.hpp"
#include "py_convert.hpp"

namespace Vardel::PyTools {

// Output buffer for one encoding. Small encodings stay in an inline array and
// are copied once into their bytes object; larger ones move into a Python bytes
// object that is grown in place and handed over without a final copy. It offers
// the write operations of uint8Buffer.
class BytesWriter {
public:
    BytesWriter() = default;

    BytesWriter(const BytesWriter&) = delete;
    BytesWriter& operator=(const BytesWriter&) = delete;

    std::size_t size() const noexcept { return size_; }
    const std::uint8_t* data() const noexcept { return data_; }

    VARDEL_ALWAYS_INLINE void write_byte(std::uint8_t byte) {
        ensure(1);
        data_[size_++] = byte;
    }

    VARDEL_ALWAYS_INLINE void write_bytes(const std::uint8_t* bytes, std::size_t length) {
        ensure(length);
        std::uint8_t* to = data_ + size_;
        // Short runs (most keys and strings) are copied inline, in two
        // overlapping fixed-size moves that stay inside both ranges.
        if (length >= 8 && length <= 16) {
            copy_fixed<8>(to, bytes);
            copy_fixed<8>(to + length - 8, bytes + length - 8);
        } else if (length >= 4 && length < 8) {
            copy_fixed<4>(to, bytes);
            copy_fixed<4>(to + length - 4, bytes + length - 4);
        } else if (length > 16) {
            std::memcpy(to, bytes, length);
        } else {
            for (std::size_t i = 0; i < length; ++i) {
                to[i] = bytes[i];
            }
        }
        size_ += length;
    }

    VARDEL_ALWAYS_INLINE void write_uint16(std::uint16_t value) { write_big_endian(value); }
    VARDEL_ALWAYS_INLINE void write_uint32(std::uint32_t value) { write_big_endian(value); }
    VARDEL_ALWAYS_INLINE void write_uint64(std::uint64_t value) { write_big_endian(value); }
    VARDEL_ALWAYS_INLINE void write_float64(double value) { write_big_endian(std::bit_cast<std::uint64_t>(value)); }

    // Drops everything written from `position` on.
    void truncate(std::size_t position) noexcept { size_ = std::min(size_, position); }

    // Replaces the `old_length` bytes at `position` with `length` new bytes.
    void splice(std::size_t position, std::size_t old_length, const std::uint8_t* bytes,
                std::size_t length) {
        if (length > old_length) {
            ensure(length - old_length);
        }
        std::uint8_t* at = data_ + position;
        std::memmove(at + length, at + old_length, size_ - position - old_length);
        std::memcpy(at, bytes, length);
        size_ = size_ - old_length + length;
    }

    // The finished bytes object, holding exactly the written bytes.
    pybind11::bytes finish() && {
        if (!bytes_) {
            return pybind11::bytes(reinterpret_cast<const char*>(inline_.data()), size_);
        }
        PyObject* object = bytes_.release().ptr();
        if (_PyBytes_Resize(&object, static_cast<Py_ssize_t>(size_)) != 0) {
            throw pybind11::error_already_set();
        }
        data_ = inline_.data();
        size_ = 0;
        capacity_ = inline_.size();
        return pybind11::reinterpret_steal<pybind11::bytes>(object);
    }

private:
    static constexpr std::size_t INLINE_CAPACITY = 512;

    VARDEL_ALWAYS_INLINE void ensure(std::size_t more) {
        if (more > capacity_ - size_) [[unlikely]] {
            grow(more);
        }
    }

    template <std::size_t N>
    VARDEL_ALWAYS_INLINE static void copy_fixed(std::uint8_t* to, const std::uint8_t* from) {
        std::uint8_t chunk[N];
        __builtin_memcpy(chunk, from, N);
        __builtin_memcpy(to, chunk, N);
    }

    [[gnu::noinline, gnu::cold]] void grow(std::size_t more) {
        const std::size_t wanted = std::max(size_ + more, 2 * capacity_);
        PyObject* object = nullptr;
        if (!bytes_) {
            object = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(wanted));
            if (object == nullptr) {
                throw pybind11::error_already_set();
            }
            std::memcpy(PyBytes_AS_STRING(object), inline_.data(), size_);
        } else {
            object = bytes_.release().ptr();
            if (_PyBytes_Resize(&object, static_cast<Py_ssize_t>(wanted)) != 0) {
                data_ = inline_.data();
                size_ = 0;
                capacity_ = inline_.size();
                throw pybind11::error_already_set();
            }
        }
        bytes_ = pybind11::reinterpret_steal<pybind11::object>(object);
        data_ = reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(object));
        capacity_ = wanted;
    }

    template <typename Unsigned>
    VARDEL_ALWAYS_INLINE void write_big_endian(Unsigned value) {
        ensure(sizeof value);
        value = to_big_endian(value);
        std::memcpy(data_ + size_, &value, sizeof value);
        size_ += sizeof value;
    }

    std::array<std::uint8_t, INLINE_CAPACITY> inline_;
    pybind11::object bytes_;  // the bytes object once the inline array is outgrown
    std::uint8_t* data_ = inline_.data();
    std::size_t size_ = 0;
    std::size_t capacity_ = INLINE_CAPACITY;
};

// Walks a Python object depth first and appends its encoding to a BytesWriter.
class PyPacker {
public:
    explicit PyPacker(BytesWriter& out) : out_(out) {}

    // Appends the encoding of `obj`. Throws what the tree route would throw.
    void pack(const pybind11::handle& obj) {
        pack(obj.ptr(), 0);
        if (deferred_error_) {
            throw std::runtime_error(*deferred_error_);
        }
    }

private:
    enum class Container { Array, Map };

    void pack(PyObject* obj, std::size_t depth) {
        PyTypeObject* const type = Py_TYPE(obj);
        // Exact types first: the common case costs one comparison each.
        if (type == &PyUnicode_Type) {
            return pack_text(obj);
        }
        if (type == &PyLong_Type) {
            return pack_int(obj);
        }
        if (type == &PyFloat_Type) {
            return buffer::pack_double(out_, PyFloat_AS_DOUBLE(obj));
        }
        if (type == &PyDict_Type) {
            return pack_dict(obj, depth);
        }
        if (type == &PyList_Type) {
            return pack_list(obj, depth);
        }
        if (obj == Py_None) {
            return buffer::pack_nil(out_);
        }
        if (type == &PyBool_Type) {
            return buffer::pack_bool(out_, obj == Py_True);
        }
        if (type == &PyBytes_Type) {
            return pack_bytes(obj);
        }
        if (type == &PyTuple_Type) {
            return pack_tuple(obj, depth);
        }
        // Subclasses, tested in the order of the tree conversion.
        if (PyLong_Check(obj)) {
            return pack_int(obj);
        }
        if (PyFloat_Check(obj)) {
            return buffer::pack_double(out_, PyFloat_AS_DOUBLE(obj));
        }
        if (PyUnicode_Check(obj)) {
            return pack_text(obj);
        }
        if (PyBytes_Check(obj)) {
            return pack_bytes(obj);
        }
        if (PyList_Check(obj) || PyTuple_Check(obj)) {
            return pack_iterable(obj, depth);
        }
        if (PyDict_Check(obj)) {
            return pack_dict(obj, depth);
        }
        detail::throw_unsupported_type(obj);
    }

    // Packs an element or value borrowed from a list or dict. Converting an
    // object of another type than these can run Python code that changes the
    // container, so the object is held meanwhile.
    void pack_held(PyObject* obj, std::size_t depth) {
        PyTypeObject* const type = Py_TYPE(obj);
        // The commonest elements are written here, without the full dispatch.
        if (type == &PyFloat_Type) {
            return buffer::pack_double(out_, PyFloat_AS_DOUBLE(obj));
        }
        if (type == &PyUnicode_Type) {
            return pack_text(obj);
        }
        if (type == &PyLong_Type) {
            return pack_int(obj);
        }
        if (type == &PyBool_Type || obj == Py_None) {
            return pack(obj, depth);
        }
        const auto held = pybind11::reinterpret_borrow<pybind11::object>(obj);
        pack(held.ptr(), depth);
    }

    VARDEL_ALWAYS_INLINE void pack_int(PyObject* obj) {
        if (PyLong_CheckExact(obj) && PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(obj))) {
            return buffer::pack_int(
                out_, static_cast<std::int64_t>(
                          PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject*>(obj))));
        }
        const auto number = detail::read_int<true>(obj);
        if (const auto* signed_value = std::get_if<std::int64_t>(&number)) {
            buffer::pack_int(out_, *signed_value);
        } else {
            buffer::pack_uint(out_, std::get<std::uint64_t>(number));
        }
    }

    VARDEL_ALWAYS_INLINE void pack_text(PyObject* obj) {
        if (PyUnicode_IS_COMPACT_ASCII(obj)) {  // its characters are its UTF-8
            return write_string({static_cast<const char*>(PyUnicode_DATA(obj)),
                                 static_cast<std::size_t>(PyUnicode_GET_LENGTH(obj))});
        }
        write_string(detail::utf8_of(obj));
    }

    VARDEL_ALWAYS_INLINE void write_string(std::string_view text) {
        if (text.size() > buffer::MAX_LENGTH_32) {
            return defer("String too long for MessagePack");
        }
        buffer::pack_string(out_, text.data(), text.size());
    }

    void pack_bytes(PyObject* obj) {
        const auto length = static_cast<std::size_t>(PyBytes_GET_SIZE(obj));
        if (length > buffer::MAX_LENGTH_32) {
            return defer("Binary data too long for MessagePack");
        }
        buffer::pack_binary(out_, reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(obj)), length);
    }

    void pack_list(PyObject* list, std::size_t depth) {
        enter_container(depth);
        const auto announced = static_cast<std::size_t>(PyList_GET_SIZE(list));
        const std::size_t header_at = out_.size();
        write_header(Container::Array, announced);
        // Python code run while an element converts may change the list; the
        // length is read again at every step, as the list's own iterator does.
        std::size_t count = 0;
        for (; static_cast<Py_ssize_t>(count) < PyList_GET_SIZE(list); ++count) {
            pack_held(PyList_GET_ITEM(list, count), depth + 1);
        }
        correct_header(Container::Array, header_at, announced, count);
    }

    void pack_tuple(PyObject* tuple, std::size_t depth) {
        enter_container(depth);
        const auto length = static_cast<std::size_t>(PyTuple_GET_SIZE(tuple));
        write_header(Container::Array, length);
        for (std::size_t i = 0; i < length; ++i) {
            pack(PyTuple_GET_ITEM(tuple, i), depth + 1);
        }
    }

    // List and tuple subclasses go through the iteration protocol, which may run
    // Python code and yield any number of elements.
    void pack_iterable(PyObject* obj, std::size_t depth) {
        enter_container(depth);
        const auto announced = static_cast<std::size_t>(Py_SIZE(obj));
        const std::size_t header_at = out_.size();
        write_header(Container::Array, announced);
        auto iterator = pybind11::reinterpret_steal<pybind11::object>(PyObject_GetIter(obj));
        if (!iterator) {
            throw pybind11::error_already_set();
        }
        std::size_t count = 0;
        while (true) {
            auto item = pybind11::reinterpret_steal<pybind11::object>(PyIter_Next(iterator.ptr()));
            if (!item) {
                if (PyErr_Occurred()) {
                    throw pybind11::error_already_set();
                }
                break;
            }
            pack(item.ptr(), depth + 1);
            ++count;
        }
        correct_header(Container::Array, header_at, announced, count);
    }

    // Dicts are written in one pass while their keys are exact str: such keys
    // are distinct, so are their bytes. A key of another type can give the same
    // bytes as an earlier one and merge with it; then what was written of the
    // dict is dropped and the dict converts again through the tree route's map,
    // which settles that. (Values converted before that key convert twice; only
    // the __iter__ of a list or tuple subclass among them can tell.)
    void pack_dict(PyObject* dict, std::size_t depth) {
        enter_container(depth);
        const auto announced = static_cast<std::size_t>(PyDict_GET_SIZE(dict));
        const std::size_t header_at = out_.size();
        write_header(Container::Map, announced);
        Py_ssize_t position = 0;
        PyObject* borrowed_key = nullptr;
        PyObject* borrowed_value = nullptr;
        std::size_t count = 0;
        while (PyDict_Next(dict, &position, &borrowed_key, &borrowed_value)) {
            if (!PyUnicode_CheckExact(borrowed_key)) {
                out_.truncate(header_at);
                return pack_through_tree(dict, depth);
            }
            pack_text(borrowed_key);
            pack_held(borrowed_value, depth + 1);
            ++count;
        }
        correct_header(Container::Map, header_at, announced, count);
    }

    void pack_through_tree(PyObject* dict, std::size_t depth) {
        const MsgPackValue tree = detail::map_from_py<MsgPackValue>(dict, depth);
        try {
            pack_value(out_, tree);
        } catch (const std::runtime_error& error) {
            defer(error.what());
        }
    }

    void write_header(Container kind, std::size_t count) {
        if (count > buffer::MAX_LENGTH_32) {
            return defer(kind == Container::Array ? "Array too long for MessagePack"
                                                  : "Map too long for MessagePack");
        }
        if (kind == Container::Array) {
            buffer::pack_array_header(out_, count);
        } else {
            buffer::pack_map_header(out_, count);
        }
    }

    // Rewrites a container's header when Python code changed how many elements
    // or entries it had while they were written.
    void correct_header(Container kind, std::size_t header_at, std::size_t announced, std::size_t count) {
        if (count == announced || deferred_error_) {
            return;
        }
        uint8Buffer old_header;
        uint8Buffer new_header;
        if (kind == Container::Array) {
            buffer::pack_array_header(old_header, announced);
            buffer::pack_array_header(new_header, count);
        } else {
            buffer::pack_map_header(old_header, announced);
            buffer::pack_map_header(new_header, count);
        }
        out_.splice(header_at, old_header.size(), new_header.data(), new_header.size());
    }

    void defer(const char* message) {
        if (!deferred_error_) {
            deferred_error_ = message;
        }
    }

    BytesWriter& out_;
    // The first length error met; reported once the whole object has converted.
    std::optional<std::string> deferred_error_;
};

// The MessagePack encoding of `obj` as a new bytes object.
inline pybind11::bytes pack_to_bytes(const pybind11::handle& obj) {
    BytesWriter out;
    PyPacker(out).pack(obj);
    return std::move(out).finish();
}

}  // namespace Vardel::PyTools
