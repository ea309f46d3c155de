#pragma once

// Decodes MessagePack bytes straight into Python objects, reading the input in
// place through the Decoder. It builds the objects, and reports the errors, that
// decoding into a value tree and converting the tree with to_py would:
//
// - The tree route decodes the whole input before it converts anything, so a
//   wire error wins over any text that is not valid UTF-8. Here such text is
//   kept aside as a placeholder (a 1-tuple holding its bytes for a value, its
//   bytes for a map key, neither of which decoding ever makes otherwise) and
//   decoding goes on.
// - Once the input has decoded, the first placeholder that survived, in the
//   order to_py converts (elements in order; in a map, each value before its
//   key), is reported with the error decoding its text raises. A value that a
//   later repeated key replaced is gone from its dict, and so is never
//   reported, as the tree route never converts it.

#include <pybind11/pybind11.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "../msgpack/decoder.hpp"
#include "../utf8.hpp"
#include "py_convert.hpp"

namespace Vardel::PyTools {

namespace detail {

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

// Strict UTF-8 decoding, straight into the storage of a new str of the right
// width. The empty str and one-character strs up to U+00FF are the
// interpreter's shared objects (their hashes are already known), as its own
// decoder gives them. Returns null, with the decoding error pending, for text
// that is not UTF-8: the interpreter's decoder then reports it.
inline PyObject* decode_text(const std::uint8_t* bytes, std::size_t length, utf8::Routine routine) {
    constexpr std::size_t SHORT_TEXT = 64;
    std::size_t ascii = 0;  // the length of a prefix known to be ASCII
    if (length <= 1) {
        if (length == 0) {
            return PyUnicode_New(0, 0);
        }
        if (bytes[0] < 0x80) {
            return PyUnicode_FromOrdinal(bytes[0]);
        }
    } else if (length <= SHORT_TEXT) {
        if (utf8::is_ascii(bytes, length)) {
            PyObject* text = checked(PyUnicode_New(static_cast<Py_ssize_t>(length), 127));
            std::memcpy(PyUnicode_DATA(text), bytes, length);
            return text;
        }
    } else if (utf8::is_ascii(bytes, SHORT_TEXT)) {
        // Long text that starts with ASCII is taken for ASCII, and copied and
        // checked in one pass.
        PyObject* text = checked(PyUnicode_New(static_cast<Py_ssize_t>(length), 127));
        ascii = utf8::copy_ascii(bytes, length, PyUnicode_1BYTE_DATA(text));
        if (ascii == length) {
            return text;
        }
        Py_DECREF(text);
    }
    utf8::Measure measure = utf8::measure(bytes + ascii, length - ascii, routine);
    if (!measure.valid) {
        return PyUnicode_DecodeUTF8(reinterpret_cast<const char*>(bytes), static_cast<Py_ssize_t>(length), "strict");
    }
    measure.code_points += ascii;
    if (measure.code_points == 1 && measure.max_code_point <= 0xFF) {
        Py_UCS1 only = 0;
        utf8::decode(bytes, length, &only, 1, routine);
        return PyUnicode_FromOrdinal(only);
    }
    PyObject* text = checked(PyUnicode_New(static_cast<Py_ssize_t>(measure.code_points), measure.max_code_point));
    switch (PyUnicode_KIND(text)) {
        case PyUnicode_1BYTE_KIND:
            utf8::decode(bytes, length, PyUnicode_1BYTE_DATA(text), measure.code_points, routine);
            break;
        case PyUnicode_2BYTE_KIND:
            utf8::decode(bytes, length, PyUnicode_2BYTE_DATA(text), measure.code_points, routine);
            break;
        default:
            utf8::decode(bytes, length, PyUnicode_4BYTE_DATA(text), measure.code_points, routine);
            break;
    }
    return text;
}

}  // namespace detail

// Builds Python objects from what the Decoder reads. Every container goes into
// its parent as soon as its header is read and is filled in place, so the root
// owns everything made so far and dropping it frees a failed decode at once.
class PySink {
public:
    static constexpr bool BUILDS = true;

    explicit PySink(utf8::Routine routine = utf8::best_routine()) noexcept : routine_(routine) {}
    PySink(const PySink&) = delete;
    PySink& operator=(const PySink&) = delete;
    ~PySink() { Py_XDECREF(key_); }

    void nil() { add(Py_NewRef(Py_None)); }
    void boolean(bool value) { add(Py_NewRef(value ? Py_True : Py_False)); }
    void signed_int(std::int64_t value) { add(detail::checked(PyLong_FromLongLong(value))); }
    void unsigned_int(std::uint64_t value) {
        add(detail::checked(PyLong_FromUnsignedLongLong(value)));
    }
    void float64(double value) { add(detail::checked(PyFloat_FromDouble(value))); }

    void text(const std::uint8_t* data, std::size_t length) {
        PyObject* text = detail::decode_text(data, length, routine_);
        add(text != nullptr ? text : bad_text(data, length, /*as_key=*/false));
    }

    void binary(const std::uint8_t* data, std::size_t length) {
        add(detail::checked(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(data),
                                                      static_cast<Py_ssize_t>(length))));
    }

    void key(const std::uint8_t* data, std::size_t length) { key_ = make_key(data, length); }

    void begin_array(std::size_t count) {
        PyObject* list = detail::checked(PyList_New(static_cast<Py_ssize_t>(count)));
        enter(list, 0);
    }

    void begin_map(std::size_t count) {
        PyObject* dict = detail::checked(
            count > 5 ? _PyDict_NewPresized(static_cast<Py_ssize_t>(count)) : PyDict_New());
        enter(dict, IN_DICT);
    }

    void end_array() noexcept { leave(); }
    void end_map() noexcept { leave(); }

    // The decoded object, or the error of the first text that to_py would fail on.
    pybind11::object finish() {
        if (bad_texts_ != 0) {
            if (PyObject* bad = first_bad_text(root_.ptr())) {
                raise_bad_text(bad);
            }
        }
        return std::move(root_);
    }

private:
    // A container being filled: the one values now go to lives in current_ and
    // index_, those around it on open_.
    struct Open {
        PyObject* container;  // borrowed: its parent, or root_, owns it
        Py_ssize_t index;     // next list slot, IN_DICT or AT_ROOT
    };
    static constexpr Py_ssize_t IN_DICT = -1;
    static constexpr Py_ssize_t AT_ROOT = -2;

    // Keys are cached only once an input has shown that it has many.
    static constexpr std::size_t KEYS_BEFORE_CACHING = 64;

    // Stores a new reference where the next value belongs.
    VARDEL_ALWAYS_INLINE void add(PyObject* value) {
        if (index_ >= 0) {
            PyList_SET_ITEM(current_, index_++, value);
        } else if (index_ == IN_DICT) {
            add_to_dict(value);
        } else {
            root_ = pybind11::reinterpret_steal<pybind11::object>(value);
        }
    }

    void add_to_dict(PyObject* value) {
        const int status = PyDict_SetItem(current_, key_, value);
        Py_DECREF(value);
        Py_CLEAR(key_);
        if (status != 0) {
            throw pybind11::error_already_set();
        }
    }

    // Puts a new container where the next value belongs and fills it from now on.
    void enter(PyObject* container, Py_ssize_t index) {
        add(container);
        open_.push({current_, index_});
        current_ = container;
        index_ = index;
    }

    void leave() noexcept {
        const Open& outer = open_.top();
        current_ = outer.container;
        index_ = outer.index;
        open_.pop();
    }

    PyObject* make_key(const std::uint8_t* bytes, std::size_t length) {
        if (length > detail::KeyCache::MAX_KEY_LENGTH || ++keys_seen_ <= KEYS_BEFORE_CACHING) {
            PyObject* text = detail::decode_text(bytes, length, routine_);
            return text != nullptr ? text : bad_text(bytes, length, /*as_key=*/true);
        }
        if (!key_cache_) {
            key_cache_ = std::make_unique<detail::KeyCache>();
        }
        const std::size_t slot = detail::KeyCache::slot_of(bytes, length);
        if (PyObject* cached = key_cache_->find(bytes, length, slot)) {
            return cached;
        }
        PyObject* text = detail::decode_text(bytes, length, routine_);
        if (text == nullptr) {
            return bad_text(bytes, length, /*as_key=*/true);
        }
        key_cache_->store(bytes, length, slot, text);
        return text;
    }

    // The placeholder for text that is not UTF-8, with the decoding error
    // cleared; any other error (out of memory) is thrown.
    PyObject* bad_text(const std::uint8_t* bytes, std::size_t length, bool as_key) {
        if (!PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) {
            throw pybind11::error_already_set();
        }
        PyErr_Clear();
        ++bad_texts_;
        PyObject* raw = detail::checked(PyBytes_FromStringAndSize(
            reinterpret_cast<const char*>(bytes), static_cast<Py_ssize_t>(length)));
        if (as_key) {
            return raw;
        }
        PyObject* value = PyTuple_Pack(1, raw);
        Py_DECREF(raw);
        return detail::checked(value);
    }

    // The first placeholder in to_py's order of conversion: the elements of a
    // list in order; the entries of a dict in order, each value (and all below
    // it) before its key. Null when none survived.
    static PyObject* first_bad_text(PyObject* root) {
        struct Visit {
            PyObject* container;
            Py_ssize_t position;
            PyObject* key;  // the key of the entry being visited, checked after its value
        };
        const auto bad_value = [](PyObject* value) { return PyTuple_CheckExact(value); };
        const auto nested = [](PyObject* value) {
            return PyList_CheckExact(value) || PyDict_CheckExact(value);
        };
        const auto bad_key = [](PyObject* key) { return key != nullptr && PyBytes_CheckExact(key); };
        if (bad_value(root)) {
            return root;
        }
        if (!nested(root)) {
            return nullptr;
        }
        CollectionsPlover::SmallStack<Visit, 32> visits;
        visits.push({root, 0, nullptr});
        while (!visits.empty()) {
            Visit& visit = visits.top();
            PyObject* value = nullptr;
            if (PyList_CheckExact(visit.container)) {
                if (visit.position < PyList_GET_SIZE(visit.container)) {
                    value = PyList_GET_ITEM(visit.container, visit.position++);
                }
            } else if (!PyDict_Next(visit.container, &visit.position, &visit.key, &value)) {
                value = nullptr;
            }
            if (value == nullptr) {
                visits.pop();
                if (!visits.empty() && bad_key(visits.top().key)) {
                    return visits.top().key;
                }
                continue;
            }
            if (bad_value(value)) {
                return value;
            }
            if (nested(value)) {
                visits.push({value, 0, nullptr});
            } else if (bad_key(visit.key)) {
                return visit.key;
            }
        }
        return nullptr;
    }

    // Raises the error that decoding the placeholder's text raises.
    [[noreturn]] static void raise_bad_text(PyObject* placeholder) {
        PyObject* raw = PyTuple_CheckExact(placeholder) ? PyTuple_GET_ITEM(placeholder, 0) : placeholder;
        PyObject* text = PyUnicode_DecodeUTF8(PyBytes_AS_STRING(raw), PyBytes_GET_SIZE(raw), "strict");
        Py_XDECREF(text);
        throw pybind11::error_already_set();
    }

    pybind11::object root_;
    PyObject* current_ = nullptr;
    Py_ssize_t index_ = AT_ROOT;
    CollectionsPlover::SmallStack<Open, 32> open_;
    PyObject* key_ = nullptr;  // owned: the key of the dict value that comes next
    std::size_t bad_texts_ = 0;
    std::size_t keys_seen_ = 0;
    std::unique_ptr<detail::KeyCache> key_cache_;
    utf8::Routine routine_;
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

// The object encoded at the front of `data`, decoded in place; bytes after it
// are ignored. Fails with the error that Unpacker and to_py report.
// Text is decoded by `routine`, the fastest this CPU runs unless a test asks for
// another.
inline pybind11::object unpack_from_bytes(const std::uint8_t* data, std::size_t size,
                                          utf8::Routine routine = utf8::best_routine()) {
    const detail::CollectorPause collector_pause(size > 4096);
    PySink sink(routine);
    Decoder(data, size).value(sink);
    return sink.finish();
}

}  // namespace Vardel::PyTools
