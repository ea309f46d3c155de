#pragma once

// Encodes Python objects straight into MessagePack bytes, in one depth-first pass
// that converts every value exactly once. It writes exactly the bytes that
// converting with from_py and encoding the tree would write, and fails with the
// same exception for the same input: conversion errors as they are met, depth
// first, and the encoder's length errors only once the whole object has
// converted, as the tree route reports them.
//
// The output is written front to back. What can only be known later is fixed up
// afterwards, in one pass over the finished output (Rewrites):
// - a container whose length changed while it was written (Python code run by
//   a list subclass's iteration can change any container) gets its header
//   rewritten;
// - a dict whose keys are not all exact str can hold two keys with the same
//   bytes (the str "a" and the bytes b"a"). Such keys merge as the tree's map
//   merges them: the entry keeps the first key's position and takes the last
//   value. Every value is written where it is met, and the dict's entries are
//   then emitted in their final order, each with its last value; replaced
//   values are left out.
// Nesting is tracked on an explicit stack, so a deep object costs no native
// stack per level.

#include <pybind11/pybind11.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "../byte_buffer.hpp"
#include "../collections/hashing.hpp"
#include "../collections/small_stack.hpp"
#include "../msgpack/constants.hpp"
#include "../rewrites.hpp"
#include "../utf8.hpp"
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

    VARDEL_ALWAYS_INLINE void write_uint16(std::uint16_t value) { write_big_endian(value); }
    VARDEL_ALWAYS_INLINE void write_uint32(std::uint32_t value) { write_big_endian(value); }
    VARDEL_ALWAYS_INLINE void write_uint64(std::uint64_t value) { write_big_endian(value); }
    VARDEL_ALWAYS_INLINE void write_float64(double value) { write_big_endian(std::bit_cast<std::uint64_t>(value)); }

    // The write operations over room already made (see reserved), without a
    // capacity test each. They write through a copy of the position, which the
    // compiler can keep in a register (a byte stored through the writer's own
    // position could alias it), and hand it back when they end.
    class Unchecked {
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
        VARDEL_ALWAYS_INLINE void write_uint16(std::uint16_t value) { store(value); }
        VARDEL_ALWAYS_INLINE void write_uint32(std::uint32_t value) { store(value); }
        VARDEL_ALWAYS_INLINE void write_uint64(std::uint64_t value) { store(value); }
        VARDEL_ALWAYS_INLINE void write_float64(double value) { store(std::bit_cast<std::uint64_t>(value)); }
        // The next `length` bytes, for the caller to fill.
        VARDEL_ALWAYS_INLINE std::uint8_t* take(std::size_t length) {
            std::uint8_t* const first = at_;
            at_ += length;
            return first;
        }

    private:
        template <typename Unsigned>
        VARDEL_ALWAYS_INLINE void store(Unsigned value) {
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
        if (_PyBytes_Resize(&object, static_cast<Py_ssize_t>(size)) != 0) {
            throw pybind11::error_already_set();
        }
        return pybind11::reinterpret_steal<pybind11::bytes>(object);
    }

private:
    static constexpr std::size_t INLINE_CAPACITY = 512;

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
            if (_PyBytes_Resize(&object, static_cast<Py_ssize_t>(wanted)) != 0) {
                reset();
                throw pybind11::error_already_set();
            }
        }
        bytes_ = pybind11::reinterpret_steal<pybind11::object>(object);
        data_ = reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(object));
        at_ = data_ + size;
        end_ = data_ + wanted;
    }

    template <typename Unsigned>
    VARDEL_ALWAYS_INLINE void write_big_endian(Unsigned value) {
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
struct HeaderBytes {
    std::uint8_t bytes[5];
    std::size_t size = 0;

    void write_byte(std::uint8_t byte) { bytes[size++] = byte; }
    void write_uint16(std::uint16_t value) { write_big_endian(value); }
    void write_uint32(std::uint32_t value) { write_big_endian(value); }

private:
    template <typename Unsigned>
    void write_big_endian(Unsigned value) {
        size = static_cast<std::size_t>(store_big_endian(bytes + size, value) - bytes);
    }
};

// Walks a Python object depth first and appends its encoding to a BytesWriter.
class PyPacker {
public:
    // Text is encoded by `routine`, the fastest this CPU runs unless a test asks
    // for another.
    explicit PyPacker(BytesWriter& out, utf8::Routine routine = utf8::best_routine()) : out_(out), routine_(routine) {}
    PyPacker(const PyPacker&) = delete;
    PyPacker& operator=(const PyPacker&) = delete;
    ~PyPacker() {
        while (!frames_.empty()) {
            pop_frame();
        }
    }

    // Converts `obj` completely, then throws the first length error that the
    // final encoding would meet, if any.
    void pack(PyObject* obj) {
        if (element(obj)) {
            run();
        }
        if (!rare_) {
            return;
        }
        rare_->rewrites.seal();
        if (!rare_->deferred.empty()) {
            if (const char* message = first_deferred_error()) {
                throw std::runtime_error(message);
            }
        }
    }

    // The bytes object holding the finished encoding.
    pybind11::bytes finish() && {
        if (!rare_ || rare_->rewrites.empty()) {
            return std::move(out_).finish();
        }
        std::size_t size = 0;
        rare().rewrites.walk(out_.data(), out_.size(), [&size](const std::uint8_t*, std::size_t length, std::size_t) {
            size += length;
            return false;
        });
        PyObject* result = detail::checked(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size)));
        auto* to = reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(result));
        rare().rewrites.walk(out_.data(), out_.size(), [&to](const std::uint8_t* bytes, std::size_t length, std::size_t) {
            std::memcpy(to, bytes, length);
            to += length;
            return false;
        });
        return pybind11::reinterpret_steal<pybind11::bytes>(result);
    }

private:
    using Sized = buffer::Sized;

    enum class FrameKind : std::uint8_t { LIST, TUPLE, ITERATOR, DICT };

    struct Frame {
        PyObject* container;    // owned
        PyObject* iterator;     // owned; ITERATOR only
        Py_ssize_t position;    // next index, or the dict's iteration position
        std::size_t header_at;  // where its header was written
        std::size_t announced;  // the length its header announced
        std::size_t count;      // elements or entries met so far
        std::size_t entries_at;  // DICT: its first entry in entries_
        std::size_t merge;      // DICT: 1 + its index in Rare::merges once keys can merge, else 0
        FrameKind kind;
    };

    // Where a dict entry's key and value were written.
    struct EntryAt {
        std::size_t key;
        std::size_t value;
    };

    // The keys of a dict whose keys can merge, and what merging did.
    struct Merges {
        std::unordered_map<std::string, std::size_t, CollectionsPlover::KeyedStringHash> first;  // key bytes -> entry
        std::vector<std::size_t> value_of;  // per entry: the entry whose value it ends with
        std::vector<bool> dropped;          // per entry: merged into an earlier one
        std::size_t dropped_count = 0;
    };

    // Marks where an item too long for its length field would have gone.
    static constexpr std::uint8_t TOO_LONG_MARK = 0xC1;

    // Writes `obj` whole and returns false when it needs no frame: a scalar, or
    // an exact list, tuple or dict that holds no container (with exact str keys,
    // for a dict). Otherwise it leaves a frame on the stack for what is left and
    // returns true. `obj` is borrowed: nothing here runs Python code before a
    // frame holds its own reference.
    VARDEL_ALWAYS_INLINE bool element(PyObject* obj) {
        switch (classify(obj)) {
            case PyKind::LIST:
                return leaf_list(obj);
            case PyKind::TUPLE:
                return leaf_tuple(obj);
            case PyKind::DICT:
                return leaf_dict(obj);
            case PyKind::SEQUENCE:
                open_iterator(obj);
                return true;
            default:
                scalar(obj);
                return false;
        }
    }

    // Writes `obj` and returns true when it is no container; returns false, and
    // writes nothing, for a container.
    VARDEL_ALWAYS_INLINE bool scalar(PyObject* obj) {
        PyTypeObject* const type = Py_TYPE(obj);
        if (type == &PyUnicode_Type) {
            pack_text(obj);
            return true;
        }
        if (type == &PyLong_Type) {
            pack_int(obj);
            return true;
        }
        if (type == &PyFloat_Type) {
            pack_double(PyFloat_AS_DOUBLE(obj));
            return true;
        }
        switch (classify(obj)) {
            case PyKind::STR:
                pack_text(obj);
                return true;
            case PyKind::INT:
                pack_int(obj);
                return true;
            case PyKind::FLOAT:
                pack_double(PyFloat_AS_DOUBLE(obj));
                return true;
            case PyKind::NONE:
                out_.write_byte(tag::NIL);
                return true;
            case PyKind::BOOL:
                out_.write_byte(obj == Py_True ? tag::TRUE : tag::FALSE);
                return true;
            case PyKind::BYTES:
                pack_bytes(obj);
                return true;
            case PyKind::LIST:
            case PyKind::TUPLE:
            case PyKind::SEQUENCE:
            case PyKind::DICT:
                return false;
            case PyKind::UNSUPPORTED:
                break;
        }
        detail::throw_unsupported_type(obj);
    }

    // Containers are written on the spot while their elements are scalars:
    // writing a scalar runs no Python code, so the container cannot change
    // meanwhile and needs no frame. At the first element that is a container,
    // the container gets its frame, at that element, and run() carries on.

    bool leaf_list(PyObject* list) {
        const Py_ssize_t length = PyList_GET_SIZE(list);
        const std::size_t header_at = open_header(Sized::ARRAY, static_cast<std::size_t>(length));
        for (Py_ssize_t i = 0; i < length; ++i) {
            if (!scalar(PyList_GET_ITEM(list, i))) {
                push(list, FrameKind::LIST, header_at, static_cast<std::size_t>(length), i);
                return true;
            }
        }
        return false;
    }

    bool leaf_tuple(PyObject* tuple) {
        const Py_ssize_t length = PyTuple_GET_SIZE(tuple);
        const std::size_t header_at = open_header(Sized::ARRAY, static_cast<std::size_t>(length));
        for (Py_ssize_t i = 0; i < length; ++i) {
            if (!scalar(PyTuple_GET_ITEM(tuple, i))) {
                push(tuple, FrameKind::TUPLE, header_at, static_cast<std::size_t>(length), i);
                return true;
            }
        }
        return false;
    }

    bool leaf_dict(PyObject* dict) {
        const auto length = static_cast<std::size_t>(PyDict_GET_SIZE(dict));
        const std::size_t header_at = open_header(Sized::MAP, length);
        const std::size_t entries_at = entries_.size();
        // Where each entry is written is kept, in case a later key or value
        // gives the dict a frame after all, which needs them.
        entries_.reserve(entries_at + length);
        Py_ssize_t position = 0;
        PyObject* key = nullptr;
        PyObject* value = nullptr;
        while (true) {
            const Py_ssize_t entry_at = position;
            if (!next_entry(dict, &position, &key, &value)) {
                break;
            }
            const std::size_t key_at = out_.size();
            if (Py_IS_TYPE(key, &PyUnicode_Type)) {
                pack_text(key);
                const std::size_t value_at = out_.size();
                if (scalar(value)) {
                    entries_.push_reserved({key_at, value_at});
                    continue;
                }
                // The entry is written again by its frame, value and all.
                out_.truncate(key_at);
                forget_deferred_from(key_at);
            }
            push(dict, FrameKind::DICT, header_at, length, entry_at, entries_.size() - entries_at, entries_at);
            return true;
        }
        entries_.truncate(entries_at);
        return false;
    }

    // Runs until every open container is complete.
    void run() {
        while (!frames_.empty()) {
            Frame& frame = frames_.top();
            bool opened = false;
            switch (frame.kind) {
                case FrameKind::LIST:
                    opened = run_list(frame);
                    break;
                case FrameKind::TUPLE:
                    opened = run_tuple(frame);
                    break;
                case FrameKind::ITERATOR:
                    opened = run_iterator(frame);
                    break;
                case FrameKind::DICT:
                    opened = run_dict(frame);
                    break;
            }
            if (!opened) {
                close_top();
            }
        }
    }

    // Each run_* writes elements until one opens a container (true; `frame` may
    // then be gone) or the container is done (false).

    // An exact list or tuple's frame counts its elements by its position.

    bool run_list(Frame& frame) {
        PyObject* const list = frame.container;
        // Python code run while an element converts may change the list; its
        // length is read again at every step, as the list's own iterator does.
        while (frame.position < PyList_GET_SIZE(list)) {
            if (element(PyList_GET_ITEM(list, frame.position++))) {
                return true;
            }
        }
        return false;
    }

    bool run_tuple(Frame& frame) {
        PyObject* const tuple = frame.container;
        while (frame.position < PyTuple_GET_SIZE(tuple)) {
            if (element(PyTuple_GET_ITEM(tuple, frame.position++))) {
                return true;
            }
        }
        return false;
    }

    // List and tuple subclasses go through the iteration protocol, which may run
    // Python code and yield any number of elements.
    bool run_iterator(Frame& frame) {
        while (true) {
            const auto item = pybind11::reinterpret_steal<pybind11::object>(PyIter_Next(frame.iterator));
            if (!item) {
                if (PyErr_Occurred()) {
                    throw pybind11::error_already_set();
                }
                return false;
            }
            ++frame.count;
            if (element(item.ptr())) {
                return true;
            }
        }
    }

    bool run_dict(Frame& frame) {
        PyObject* key = nullptr;
        PyObject* value = nullptr;
        while (next_entry(frame.container, &frame.position, &key, &value)) {
            const std::size_t key_at = out_.size();
            if (Py_IS_TYPE(key, &PyUnicode_Type) && frame.merge == 0) {
                pack_text(key);  // exact str keys are distinct, and so are their bytes
            } else {
                pack_key(frame, key);
            }
            entries_.push({key_at, out_.size()});
            ++frame.count;
            if (frame.merge != 0) {
                merge_last_entry(frame);
            }
            if (element(value)) {
                return true;
            }
        }
        return false;
    }

    // Checks the depth of a new container, writes its header and returns where.
    std::size_t open_header(Sized form, std::size_t length) {
        enter_container(frames_.size());
        const std::size_t header_at = out_.size();
        write_header(form, length);
        return header_at;
    }

    // Gives a container whose header is written a frame that carries on at
    // `position`.
    // `position` and `count` are where it is and what it has met; a dict's
    // entries so far are recorded from `entries_at` on.
    void push(PyObject* container, FrameKind kind, std::size_t header_at, std::size_t announced,
              Py_ssize_t position, std::size_t count = 0, std::size_t entries_at = 0) {
        frames_.push({container, nullptr, position, header_at, announced, count, entries_at, 0, kind});
        Py_INCREF(container);
    }

    // List and tuple subclasses always have a frame: their iteration runs
    // Python code from the start.
    void open_iterator(PyObject* sequence) {
        const auto length = static_cast<std::size_t>(Py_SIZE(sequence));
        push(sequence, FrameKind::ITERATOR, open_header(Sized::ARRAY, length), length, 0);
        PyObject* iterator = PyObject_GetIter(sequence);
        if (iterator == nullptr) {
            throw pybind11::error_already_set();
        }
        frames_.top().iterator = iterator;
    }

    void pop_frame() noexcept {
        Frame& frame = frames_.top();
        Py_XDECREF(frame.iterator);
        Py_DECREF(frame.container);
        if (frame.kind == FrameKind::DICT) {
            entries_.truncate(frame.entries_at);
            if (frame.merge != 0) {
                rare_->merges.pop_back();
            }
        }
        frames_.pop();
    }

    // A container is complete: its header must announce what it holds.
    void close_top() {
        Frame& frame = frames_.top();
        if (frame.kind == FrameKind::LIST || frame.kind == FrameKind::TUPLE) {
            frame.count = static_cast<std::size_t>(frame.position);
        }
        if (frame.kind != FrameKind::DICT) {
            correct_header(Sized::ARRAY, frame);
        } else if (frame.merge != 0 && rare_->merges.back()->dropped_count != 0) {
            rewrite_merged_dict(frame);
        } else {
            correct_header(Sized::MAP, frame);
        }
        pop_frame();
    }

    // --- scalars --------------------------------------------------------------

    // The longest form of a number: a tag and eight bytes; the longest header
    // of a str or bin: a tag and a 32-bit length.
    static constexpr std::size_t MAX_NUMBER_FORM = 9;
    static constexpr std::size_t MAX_LENGTH_HEADER = 5;

    VARDEL_ALWAYS_INLINE void pack_double(double value) {
        auto out = out_.reserved(MAX_NUMBER_FORM);
        buffer::pack_double(out, value);
    }

    VARDEL_ALWAYS_INLINE void pack_int(PyObject* obj) {
        std::uint64_t magnitude = 0;
        bool negative = false;
        if (detail::int_magnitude(obj, magnitude, negative)) {
            // Non-negative values take the unsigned forms whichever alternative
            // holds them; negative ones fit 64 bits down to -2**63.
            if (!negative) {
                auto out = out_.reserved(MAX_NUMBER_FORM);
                return buffer::pack_uint(out, magnitude);
            }
            if (magnitude <= std::uint64_t{1} << 63) {
                auto out = out_.reserved(MAX_NUMBER_FORM);
                return buffer::pack_int(out, static_cast<std::int64_t>(0 - magnitude));
            }
        }
        pack_wide_int(obj);
    }

    [[gnu::noinline]] void pack_wide_int(PyObject* obj) {
        const auto number = detail::read_int<true>(obj);
        auto out = out_.reserved(MAX_NUMBER_FORM);
        if (const auto* signed_value = std::get_if<std::int64_t>(&number)) {
            buffer::pack_int(out, *signed_value);
        } else {
            buffer::pack_uint(out, std::get<std::uint64_t>(number));
        }
    }

    VARDEL_ALWAYS_INLINE static std::string_view text_of(PyObject* obj) {
        if (PyUnicode_IS_COMPACT_ASCII(obj)) {  // its characters are its UTF-8
            return {static_cast<const char*>(PyUnicode_DATA(obj)), static_cast<std::size_t>(PyUnicode_GET_LENGTH(obj))};
        }
        return detail::utf8_of(obj);
    }

    // A str is copied when its UTF-8 is at hand: ASCII, or a UTF-8 form that the
    // interpreter already keeps with it. Otherwise its characters are encoded
    // straight into the output, and the str gains no UTF-8 form of its own.
    VARDEL_ALWAYS_INLINE void pack_text(PyObject* obj) {
        if (PyUnicode_IS_COMPACT_ASCII(obj) || detail::has_utf8(obj)) [[likely]] {
            return write_string(text_of(obj));
        }
        encode_text(obj);
    }

    [[gnu::noinline]] void encode_text(PyObject* obj) {
        const void* data = PyUnicode_DATA(obj);
        const auto length = static_cast<std::size_t>(PyUnicode_GET_LENGTH(obj));
        switch (PyUnicode_KIND(obj)) {
            case PyUnicode_1BYTE_KIND:
                return encode_units(obj, static_cast<const Py_UCS1*>(data), length);
            case PyUnicode_2BYTE_KIND:
                return encode_units(obj, static_cast<const Py_UCS2*>(data), length);
            default:
                return encode_units(obj, static_cast<const Py_UCS4*>(data), length);
        }
    }

    // A short str goes faster a character at a time than through padded
    // blocks (scripts/utf8_routines.sh).
    static constexpr std::size_t SHORT_TEXT = 32;

    template <typename Unit>
    void encode_units(PyObject* obj, const Unit* units, std::size_t length) {
        const utf8::Routine routine = length < SHORT_TEXT ? utf8::Routine::SCALAR : routine_;
        const utf8::EncodedSize size = utf8::encoded_size(units, length, routine);
        if (!size.valid) {
            detail::throw_cast_error(obj);  // a surrogate, which UTF-8 cannot hold
        }
        if (!buffer::fits_length(size.bytes)) [[unlikely]] {
            return defer(Sized::STRING);
        }
        auto out = out_.reserved(MAX_LENGTH_HEADER + size.bytes);
        buffer::pack_string_header(out, size.bytes);
        utf8::encode(units, length, out.take(size.bytes), size.bytes, routine);
    }

    VARDEL_ALWAYS_INLINE void write_string(std::string_view text) {
        if (!buffer::fits_length(text.size())) [[unlikely]] {
            return defer(Sized::STRING);
        }
        auto out = out_.reserved(MAX_LENGTH_HEADER + text.size());
        buffer::pack_string(out, text.data(), text.size());
    }

    void pack_bytes(PyObject* obj) {
        const auto length = static_cast<std::size_t>(PyBytes_GET_SIZE(obj));
        if (!buffer::fits_length(length)) [[unlikely]] {
            return defer(Sized::BINARY);
        }
        buffer::pack_binary(out_, reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(obj)), length);
    }

    void write_header(Sized form, std::size_t count) {
        if (!buffer::fits_length(count)) [[unlikely]] {
            return defer(form);
        }
        if (form == Sized::ARRAY) {
            buffer::pack_array_header(out_, count);
        } else {
            buffer::pack_map_header(out_, count);
        }
    }

    // --- keys that can merge ----------------------------------------------------

    // A key that is not an exact str (or any key once the dict's keys can
    // merge): its bytes as the tree's map keys it, written as text.
    void pack_key(Frame& frame, PyObject* key) {
        if (Py_IS_TYPE(key, &PyUnicode_Type)) {
            pack_text(key);
        } else {
            write_string(detail::key_bytes_of(key));
        }
        if (frame.merge == 0) {
            start_merging(frame);
        }
    }

    // The bytes of the key written at `entry`. A key too long to write is left
    // out of merging: the call fails on it anyway, before anything that
    // merging it could move.
    bool key_written_at(const EntryAt& entry) const { return out_.data()[entry.key] != TOO_LONG_MARK; }

    std::string_view key_bytes_at(const EntryAt& entry) const {
        const std::uint8_t first = out_.data()[entry.key];
        std::size_t header = 1;
        if (first == tag::STR8) {
            header = 2;
        } else if (first == tag::STR16) {
            header = 3;
        } else if (first == tag::STR32) {
            header = 5;
        }
        return {reinterpret_cast<const char*>(out_.data() + entry.key + header), entry.value - entry.key - header};
    }

    // From this key on, every key is looked up among the dict's earlier keys.
    void start_merging(Frame& frame) {
        rare().merges.push_back(std::make_unique<Merges>());
        frame.merge = rare().merges.size();
        Merges& merges = *rare().merges.back();
        for (std::size_t entry = 0; entry < frame.count; ++entry) {
            const EntryAt& at = entries_[frame.entries_at + entry];
            if (key_written_at(at)) {
                merges.first.emplace(std::string(key_bytes_at(at)), entry);
            }
            merges.value_of.push_back(entry);
            merges.dropped.push_back(false);
        }
    }

    // The entry just written: a key already met keeps its first entry, which
    // ends with this entry's value; this entry is dropped.
    void merge_last_entry(Frame& frame) {
        Merges& merges = *rare().merges[frame.merge - 1];
        const std::size_t entry = frame.count - 1;
        merges.value_of.push_back(entry);
        merges.dropped.push_back(false);
        const EntryAt& at = entries_[frame.entries_at + entry];
        if (!key_written_at(at)) {
            return;
        }
        const auto [found, inserted] = merges.first.emplace(std::string(key_bytes_at(at)), entry);
        if (!inserted) {
            merges.value_of[found->second] = entry;
            merges.dropped[entry] = true;
            ++merges.dropped_count;
        }
    }

    // Emits a dict whose keys merged: its header for the entries that remain,
    // then each remaining entry's key with the value it ended with.
    void rewrite_merged_dict(const Frame& frame) {
        const Merges& merges = *rare().merges.back();
        const std::size_t end = out_.size();
        const auto value_end = [&](std::size_t entry) {
            return entry + 1 < frame.count ? entries_[frame.entries_at + entry + 1].key : end;
        };
        rare().rewrites.begin(frame.header_at, end);
        add_header(Sized::MAP, frame, frame.count - merges.dropped_count);
        for (std::size_t entry = 0; entry < frame.count; ++entry) {
            if (merges.dropped[entry]) {
                continue;
            }
            const EntryAt& at = entries_[frame.entries_at + entry];
            const std::size_t value = merges.value_of[entry];
            rare().rewrites.add_range(at.key, at.value);
            rare().rewrites.add_range(entries_[frame.entries_at + value].value, value_end(value));
        }
    }

    // --- headers and length errors ----------------------------------------------

    // Length errors wait until the whole object has converted: conversion
    // errors come first, as the tree route reports them.
    void defer(Sized form) {
        rare().deferred.push_back({out_.size(), buffer::too_long_message(form)});
        out_.write_byte(TOO_LONG_MARK);
    }

    std::size_t header_length_at(std::size_t at) const {
        const std::uint8_t first = out_.data()[at];
        if (first == tag::ARRAY16 || first == tag::MAP16) {
            return 3;
        }
        if (first == tag::ARRAY32 || first == tag::MAP32) {
            return 5;
        }
        return 1;  // a fixed form, or the too-long mark
    }

    // Adds the header of a container that ends up with `count` elements or
    // entries to the rewrite being built.
    void add_header(Sized form, const Frame& frame, std::size_t count) {
        if (!buffer::fits_length(count)) {
            // The written header carries (or now gets) the length error.
            if (buffer::fits_length(frame.announced)) {
                rare().deferred.push_back({frame.header_at, buffer::too_long_message(form)});
            }
            rare().rewrites.add_range(frame.header_at, frame.header_at + header_length_at(frame.header_at));
            return;
        }
        if (!buffer::fits_length(frame.announced)) {
            forget_deferred_at(frame.header_at);
        }
        HeaderBytes header;
        if (form == Sized::ARRAY) {
            buffer::pack_array_header(header, count);
        } else {
            buffer::pack_map_header(header, count);
        }
        rare().rewrites.add_bytes(header.bytes, header.size);
    }

    // Rewrites a container's header when Python code changed how many elements
    // or entries it had while they were written.
    void correct_header(Sized form, const Frame& frame) {
        if (frame.count == frame.announced) {
            return;
        }
        rare().rewrites.begin(frame.header_at, frame.header_at + header_length_at(frame.header_at));
        add_header(form, frame, frame.count);
    }

    void forget_deferred_from(std::size_t position) {
        if (!rare_) {
            return;
        }
        while (!rare_->deferred.empty() && rare_->deferred.back().position >= position) {
            rare_->deferred.pop_back();
        }
    }

    void forget_deferred_at(std::size_t position) {
        std::erase_if(rare().deferred, [position](const Deferred& d) { return d.position == position; });
    }

    // The first length error in the order of the final encoding, or null: one
    // whose mark was left out with a replaced value never happened.
    const char* first_deferred_error() {
        std::sort(rare().deferred.begin(), rare().deferred.end(),
                  [](const Deferred& a, const Deferred& b) { return a.position < b.position; });
        const char* first = nullptr;
        rare().rewrites.walk(out_.data(), out_.size(), [&](const std::uint8_t*, std::size_t length, std::size_t at) {
            if (at == Rewrites::NEW) {
                return false;
            }
            const auto hit = std::lower_bound(rare().deferred.begin(), rare().deferred.end(), at,
                                              [](const Deferred& d, std::size_t p) { return d.position < p; });
            if (hit != rare().deferred.end() && hit->position < at + length) {
                first = hit->message;
                return true;
            }
            return false;
        });
        return first;
    }

    struct Deferred {
        std::size_t position;  // of its mark in the written bytes
        const char* message;
    };

    // What only unusual input needs, made when first needed.
    struct Rare {
        std::vector<std::unique_ptr<Merges>> merges;  // one per open dict whose keys can merge
        std::vector<Deferred> deferred;
        Rewrites rewrites;
    };

    Rare& rare() {
        if (!rare_) {
            rare_ = std::make_unique<Rare>();
        }
        return *rare_;
    }

    BytesWriter& out_;
    utf8::Routine routine_;
    CollectionsPlover::SmallStack<Frame, 16> frames_;
    CollectionsPlover::SmallStack<EntryAt, 64> entries_;  // the entries of every open dict
    std::unique_ptr<Rare> rare_;
};

// The MessagePack encoding of `obj` as a new bytes object.
inline pybind11::bytes pack_to_bytes(const pybind11::handle& obj, utf8::Routine routine = utf8::best_routine()) {
    BytesWriter out;
    PyPacker packer(out, routine);
    packer.pack(obj.ptr());
    return std::move(packer).finish();
}

}  // namespace Vardel::PyTools
