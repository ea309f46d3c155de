#pragma once

// The parts of a note that says where in a Python object a conversion failed:
// the path from the outermost object to the value, as `$["rows"][3]["id"]`, and
// a short description of the value, as `int 18446744073709551616`. Both are
// bounded in length whatever the object, and both are made only once a call has
// failed. They call no Python code of the object's own, except the repr of an
// object of a type the conversions do not know. That repr may do anything: it
// may drop the last reference to the object, or to the containers around it,
// so everything it could free is either read before it runs or held.

#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace Vardel::PyTools::notes {

// A key shows at most this many characters (or bytes) in a path.
inline constexpr Py_ssize_t MAX_KEY_UNITS = 40;
// A path longer than this many characters keeps about as many at each end.
inline constexpr std::size_t MAX_PATH_CHARS = 240;
// A str or bytes value shows at most this many characters (or bytes).
inline constexpr Py_ssize_t MAX_SHOWN_UNITS = 24;
// The repr of another object is cut after this many characters.
inline constexpr std::size_t MAX_REPR_CHARS = 60;
// An int shows its digits up to this many bits, its size beyond.
inline constexpr long long MAX_SHOWN_BITS = 256;

namespace detail {

// Holds a new reference, or nothing; a failed call leaves no error behind.
class Owned {
public:
    explicit Owned(PyObject* object) noexcept : object_(object) {
        if (object_ == nullptr) {
            PyErr_Clear();
        }
    }
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    ~Owned() { Py_XDECREF(object_); }

    PyObject* get() const noexcept { return object_; }
    explicit operator bool() const noexcept { return object_ != nullptr; }

private:
    PyObject* object_;
};

// The UTF-8 of a str, or nothing.
inline std::string utf8(PyObject* text) {
    Py_ssize_t size = 0;
    const char* data = text != nullptr ? PyUnicode_AsUTF8AndSize(text, &size) : nullptr;
    if (data == nullptr) {
        PyErr_Clear();
        return {};
    }
    return {data, static_cast<std::size_t>(size)};
}

inline void append_hex(std::string& out, const char* pattern, unsigned value) {
    char text[16];
    std::snprintf(text, sizeof text, pattern, value);
    out += text;
}

}  // namespace detail

// A str as json.dumps quotes it (ASCII only), cut after MAX_KEY_UNITS characters:
// a cut string is closed and followed by `...`, outside the quotes.
inline void append_json_string(std::string& out, PyObject* text) {
    const Py_ssize_t length = PyUnicode_GET_LENGTH(text);
    const Py_ssize_t shown = length < MAX_KEY_UNITS ? length : MAX_KEY_UNITS;
    const int kind = PyUnicode_KIND(text);
    const void* data = PyUnicode_DATA(text);
    out += '"';
    for (Py_ssize_t i = 0; i < shown; ++i) {
        const Py_UCS4 c = PyUnicode_READ(kind, data, i);
        switch (c) {
            case '"':
                out += "\\\"";
                continue;
            case '\\':
                out += "\\\\";
                continue;
            case '\b':
                out += "\\b";
                continue;
            case '\f':
                out += "\\f";
                continue;
            case '\n':
                out += "\\n";
                continue;
            case '\r':
                out += "\\r";
                continue;
            case '\t':
                out += "\\t";
                continue;
            default:
                break;
        }
        if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
        } else if (c <= 0xFFFF) {
            detail::append_hex(out, "\\u%04x", c);
        } else {
            const Py_UCS4 above = c - 0x10000;
            detail::append_hex(out, "\\u%04x", 0xD800 + (above >> 10));
            detail::append_hex(out, "\\u%04x", 0xDC00 + (above & 0x3FF));
        }
    }
    out += '"';
    if (shown < length) {
        out += "...";
    }
}

// Bytes as `b"..."`, which no JSON string can be taken for: printable ASCII as
// it is, `"` and `\` escaped, tab, newline and carriage return by name, any
// other byte as \xhh; cut as append_json_string cuts.
inline void append_bytes_literal(std::string& out, const char* data, Py_ssize_t length) {
    const Py_ssize_t shown = length < MAX_KEY_UNITS ? length : MAX_KEY_UNITS;
    out += "b\"";
    for (Py_ssize_t i = 0; i < shown; ++i) {
        const auto byte = static_cast<unsigned char>(data[i]);
        if (byte == '"' || byte == '\\') {
            out += '\\';
            out += static_cast<char>(byte);
        } else if (byte == '\t') {
            out += "\\t";
        } else if (byte == '\n') {
            out += "\\n";
        } else if (byte == '\r') {
            out += "\\r";
        } else if (byte >= 0x20 && byte < 0x7F) {
            out += static_cast<char>(byte);
        } else {
            detail::append_hex(out, "\\x%02x", byte);
        }
    }
    out += '"';
    if (shown < length) {
        out += "...";
    }
}

// The path from the outermost object to a value: `$`, then `[3]` for an
// element of a list or tuple and `["key"]` for the value at a str key in a dict
// (`[b"key"]` for a bytes or bytearray key). A path too long to read is shown
// with its middle left out: `$[0][0]...[0][0]`.
class ObjectPath {
public:
    void index(Py_ssize_t index) { segments_.push_back('[' + std::to_string(index) + ']'); }

    // A null key is one no longer known: `[?]`.
    void key(PyObject* key) {
        std::string segment = "[";
        if (key == nullptr) {
            segment += '?';
        } else if (PyUnicode_Check(key)) {
            append_json_string(segment, key);
        } else if (PyBytes_Check(key)) {
            append_bytes_literal(segment, PyBytes_AS_STRING(key), PyBytes_GET_SIZE(key));
        } else if (PyByteArray_Check(key)) {
            append_bytes_literal(segment, PyByteArray_AsString(key), PyByteArray_GET_SIZE(key));
        } else {
            segment += '?';  // no key of another type is ever met on a path
        }
        segment += ']';
        segments_.push_back(std::move(segment));
    }

    std::string str() const {
        std::size_t total = 0;
        for (const std::string& segment : segments_) {
            total += segment.size();
        }
        std::string path = "$";
        if (total <= MAX_PATH_CHARS) {
            for (const std::string& segment : segments_) {
                path += segment;
            }
            return path;
        }
        // Whole segments from each end, up to half the bound each.
        std::size_t head = 0;
        for (std::size_t used = 0; head < segments_.size() && used + segments_[head].size() <= MAX_PATH_CHARS / 2;
             ++head) {
            used += segments_[head].size();
        }
        std::size_t tail = segments_.size();
        for (std::size_t used = 0; tail > head && used + segments_[tail - 1].size() <= MAX_PATH_CHARS / 2; --tail) {
            used += segments_[tail - 1].size();
        }
        for (std::size_t i = 0; i < head; ++i) {
            path += segments_[i];
        }
        path += "...";
        for (std::size_t i = tail; i < segments_.size(); ++i) {
            path += segments_[i];
        }
        return path;
    }

private:
    std::vector<std::string> segments_;
};

// What a value is, in a few words: its type's name and a short form of it.
// - str, bytes, bytearray: the repr of their first MAX_SHOWN_UNITS characters or
//   bytes, and their length when they are longer: `str 'abc'`,
//   `bytes b'\x00\x00'... (4294967296 bytes)`;
// - int: its digits, or its size in bits when it has more than MAX_SHOWN_BITS;
// - list, tuple, dict, set, frozenset: their length, `list of length 3`;
// - anything else: its repr, cut after MAX_REPR_CHARS characters, or the name
//   alone if the repr fails.
// Subclasses are shown by their own type's name and read as their base type,
// without calling methods of theirs.
//
// A repr that raises an Exception leaves the name alone. One that raises any
// other BaseException (KeyboardInterrupt, SystemExit) leaves it set, for the
// caller to raise once the note is made: an interrupt is never swallowed.
inline std::string describe(PyObject* borrowed) {
    const detail::Owned held(Py_NewRef(borrowed));
    PyObject* const object = held.get();
    std::string text = detail::utf8(detail::Owned(PyType_GetName(Py_TYPE(object))).get());
    const auto with_length = [&text](Py_ssize_t length, const char* unit) {
        text += "... (" + std::to_string(length) + unit + ")";
    };
    if (PyUnicode_Check(object)) {
        const Py_ssize_t length = PyUnicode_GET_LENGTH(object);
        const detail::Owned shown(PyUnicode_Substring(object, 0, length < MAX_SHOWN_UNITS ? length : MAX_SHOWN_UNITS));
        text += ' ' + detail::utf8(detail::Owned(shown ? PyObject_Repr(shown.get()) : nullptr).get());
        if (length > MAX_SHOWN_UNITS) {
            with_length(length, " characters");
        }
        return text;
    }
    if (PyBytes_Check(object) || PyByteArray_Check(object)) {
        const bool bytes = PyBytes_Check(object);
        const char* data = bytes ? PyBytes_AS_STRING(object) : PyByteArray_AsString(object);
        const Py_ssize_t length = bytes ? PyBytes_GET_SIZE(object) : PyByteArray_GET_SIZE(object);
        const detail::Owned shown(PyBytes_FromStringAndSize(data, length < MAX_SHOWN_UNITS ? length : MAX_SHOWN_UNITS));
        text += ' ' + detail::utf8(detail::Owned(shown ? PyObject_Repr(shown.get()) : nullptr).get());
        if (length > MAX_SHOWN_UNITS) {
            with_length(length, " bytes");
        }
        return text;
    }
    if (PyLong_Check(object)) {
        const detail::Owned bits(
            PyObject_CallMethod(reinterpret_cast<PyObject*>(&PyLong_Type), "bit_length", "O", object));
        const long long count = bits ? PyLong_AsLongLong(bits.get()) : -1;
        PyErr_Clear();
        if (count < 0) {
            return text;
        }
        if (count <= MAX_SHOWN_BITS) {
            return text + ' ' + detail::utf8(detail::Owned(PyLong_Type.tp_repr(object)).get());
        }
        return text + " of " + std::to_string(count) + " bits";
    }
    Py_ssize_t length = -1;
    if (PyList_Check(object) || PyTuple_Check(object)) {
        length = Py_SIZE(object);
    } else if (PyDict_Check(object)) {
        length = PyDict_GET_SIZE(object);
    } else if (PyAnySet_Check(object)) {
        length = PySet_GET_SIZE(object);
    }
    if (length >= 0) {
        return text + " of length " + std::to_string(length);
    }
    PyObject* const made = PyObject_Repr(object);
    if (made == nullptr && !PyErr_ExceptionMatches(PyExc_Exception)) {
        return text;
    }
    std::string repr = detail::utf8(detail::Owned(made).get());
    if (repr.empty()) {
        return text;
    }
    // Characters are counted by the bytes that start them, so that no UTF-8
    // sequence is cut.
    std::size_t characters = 0;
    for (std::size_t at = 0; at < repr.size(); ++at) {
        if ((static_cast<unsigned char>(repr[at]) & 0xC0) != 0x80 && characters++ == MAX_REPR_CHARS) {
            repr.resize(at);
            repr += "...";
            break;
        }
    }
    return text + ' ' + repr;
}

}  // namespace Vardel::PyTools::notes
