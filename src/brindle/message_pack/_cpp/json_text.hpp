#pragma once

// JSON text for decoded MessagePack values, as the command line writes it: the
// text json.dumps(value, ensure_ascii=False, allow_nan=False) gives, with the
// separators "," and ":" when compact, or "," and ": " with each element on a
// line of its own when indented. A bytes value is written as the object
// {"$bytes": "<base64>"}. The value is walked on a stack of its own, so its
// depth costs no native stack.
//
// Two values have no JSON form here, and fail with NoJsonForm, which gives the
// path to them ($["key"][3]): a float that is NaN or infinite, and a map
// {"$bytes": <text>} that the caller's `reads_as_bytes` says would read back
// as bytes.

#include <pybind11/pybind11.h>

#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "vardel/collections/small_stack.hpp"

namespace Brindle::Json {

inline constexpr std::string_view BYTES_KEY = "$bytes";

// A value with no JSON form here; Python sees it as _scan.NoJsonForm, a
// ValueError.
class NoJsonForm : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class Writer {
public:
    // `indent` spaces per level, or compact for 0. `reads_as_bytes` is called
    // with each map of one entry whose key is "$bytes", and must not change it.
    Writer(std::size_t indent, pybind11::handle reads_as_bytes) : indent_(indent), reads_as_bytes_(reads_as_bytes) {}
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    // Appends the JSON text of `value` and a newline. On failure, what was
    // appended for `value` is taken back.
    void line(PyObject* value) {
        const std::size_t before = text_.size();
        try {
            write(value);
            text_ += '\n';
        } catch (...) {
            text_.resize(before);
            open_.truncate(0);
            throw;
        }
    }

    const std::string& text() const noexcept { return text_; }

private:
    // A list or dict being written: the next list index, or the dict's
    // position for PyDict_Next and the key of the entry being written.
    struct Open {
        PyObject* container;  // borrowed: the value being written owns it
        Py_ssize_t next;
        PyObject* key;  // borrowed, for a dict
    };

    void write(PyObject* root) {
        value(root);
        while (!open_.empty()) {
            Open& open = open_.top();
            PyObject* item = nullptr;
            bool first = open.next == 0;
            if (PyList_CheckExact(open.container)) {
                if (open.next < PyList_GET_SIZE(open.container)) {
                    item = PyList_GET_ITEM(open.container, open.next++);
                }
            } else {
                PyObject* key = nullptr;
                if (PyDict_Next(open.container, &open.next, &key, &item)) {
                    open.key = key;
                }
            }
            if (item == nullptr) {
                const bool list = PyList_CheckExact(open.container);
                open_.pop();
                new_line();
                text_ += list ? ']' : '}';
                continue;
            }
            if (!first) {
                text_ += ',';
            }
            new_line();
            if (!PyList_CheckExact(open.container)) {
                string(open.key);
                text_ += ':';
                if (indent_ != 0) {
                    text_ += ' ';
                }
            }
            value(item);
        }
    }

    // Writes a scalar, or opens a container.
    void value(PyObject* item) {
        if (item == Py_None) {
            text_ += "null";
        } else if (item == Py_True) {
            text_ += "true";
        } else if (item == Py_False) {
            text_ += "false";
        } else if (PyLong_Check(item)) {
            integer(item);
        } else if (PyFloat_Check(item)) {
            floating(item);
        } else if (PyUnicode_Check(item)) {
            string(item);
        } else if (PyBytes_Check(item)) {
            bytes(item);
        } else if (PyList_CheckExact(item)) {
            if (PyList_GET_SIZE(item) == 0) {
                text_ += "[]";
                return;
            }
            text_ += '[';
            open_.push({item, 0, nullptr});
        } else if (PyDict_CheckExact(item)) {
            if (PyDict_GET_SIZE(item) == 0) {
                text_ += "{}";
                return;
            }
            if (PyDict_GET_SIZE(item) == 1) {
                refuse_marker_lookalike(item);
            }
            text_ += '{';
            open_.push({item, 0, nullptr});
        } else {
            throw pybind11::type_error("no JSON form for a value of type " + std::string(Py_TYPE(item)->tp_name) +
                                       " at " + path());
        }
    }

    void integer(PyObject* item) {
        char digits[24];
        int overflow = 0;
        const long long value = PyLong_AsLongLongAndOverflow(item, &overflow);
        if (overflow == 0 && !(value == -1 && PyErr_Occurred() != nullptr)) {
            text_.append(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
            return;
        }
        if (overflow == 0) {
            throw pybind11::error_already_set();  // not an overflow: the error goes on
        }
        if (overflow > 0) {
            const unsigned long long large = PyLong_AsUnsignedLongLong(item);
            if (!(large == static_cast<unsigned long long>(-1) && PyErr_Occurred() != nullptr)) {
                text_.append(digits, std::to_chars(digits, digits + sizeof digits, large).ptr);
                return;
            }
            if (!PyErr_ExceptionMatches(PyExc_OverflowError)) {
                throw pybind11::error_already_set();
            }
            PyErr_Clear();
        }
        append_str(pybind11::str(item));  // beyond 64 bits: never decoded, but written as Python would
    }

    // Python's repr of a float, which json.dumps writes.
    void floating(PyObject* item) {
        const double value = PyFloat_AS_DOUBLE(item);
        char* repr = PyOS_double_to_string(value, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
        if (repr == nullptr) {
            throw pybind11::error_already_set();
        }
        const std::string text(repr);
        PyMem_Free(repr);
        if (!std::isfinite(value)) {
            throw NoJsonForm("the float " + text + " at " + path() + " has no JSON form");
        }
        text_ += text;
    }

    void append_str(const pybind11::str& text) {
        Py_ssize_t length = 0;
        const char* utf8 = PyUnicode_AsUTF8AndSize(text.ptr(), &length);
        if (utf8 == nullptr) {
            throw pybind11::error_already_set();
        }
        text_.append(utf8, static_cast<std::size_t>(length));
    }

    // A JSON string: the text's UTF-8, with quotes, backslashes and control
    // characters escaped as json.dumps escapes them.
    void string(PyObject* item) {
        Py_ssize_t length = 0;
        const char* utf8 = PyUnicode_AsUTF8AndSize(item, &length);
        if (utf8 == nullptr) {
            throw pybind11::error_already_set();
        }
        quote(std::string_view(utf8, static_cast<std::size_t>(length)));
    }

    void quote(std::string_view text) {
        static constexpr char HEX[] = "0123456789abcdef";
        text_ += '"';
        std::size_t run = 0;  // the start of the bytes not yet appended
        for (std::size_t i = 0; i < text.size(); ++i) {
            const auto byte = static_cast<unsigned char>(text[i]);
            if (byte >= 0x20 && byte != '"' && byte != '\\') {
                continue;
            }
            text_.append(text.data() + run, i - run);
            run = i + 1;
            switch (byte) {
                case '"':
                    text_ += "\\\"";
                    break;
                case '\\':
                    text_ += "\\\\";
                    break;
                case '\b':
                    text_ += "\\b";
                    break;
                case '\f':
                    text_ += "\\f";
                    break;
                case '\n':
                    text_ += "\\n";
                    break;
                case '\r':
                    text_ += "\\r";
                    break;
                case '\t':
                    text_ += "\\t";
                    break;
                default:
                    text_ += "\\u00";
                    text_ += HEX[byte >> 4];
                    text_ += HEX[byte & 0x0F];
            }
        }
        text_.append(text.data() + run, text.size() - run);
        text_ += '"';
    }

    // {"$bytes": "<base64>"}, laid out as a map of one entry.
    void bytes(PyObject* item) {
        static constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        const auto* data = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(item));
        const auto size = static_cast<std::size_t>(PyBytes_GET_SIZE(item));
        text_ += '{';
        ++extra_depth_;
        new_line();
        quote(BYTES_KEY);
        text_ += indent_ != 0 ? ": \"" : ":\"";
        std::size_t i = 0;
        for (; i + 3 <= size; i += 3) {
            const std::uint32_t group = std::uint32_t{data[i]} << 16 | std::uint32_t{data[i + 1]} << 8 | data[i + 2];
            const char quad[4] = {ALPHABET[group >> 18], ALPHABET[(group >> 12) & 63], ALPHABET[(group >> 6) & 63],
                                  ALPHABET[group & 63]};
            text_.append(quad, 4);
        }
        if (size - i == 1) {
            const std::uint32_t group = std::uint32_t{data[i]} << 16;
            const char quad[4] = {ALPHABET[group >> 18], ALPHABET[(group >> 12) & 63], '=', '='};
            text_.append(quad, 4);
        } else if (size - i == 2) {
            const std::uint32_t group = std::uint32_t{data[i]} << 16 | std::uint32_t{data[i + 1]} << 8;
            const char quad[4] = {ALPHABET[group >> 18], ALPHABET[(group >> 12) & 63], ALPHABET[(group >> 6) & 63],
                                  '='};
            text_.append(quad, 4);
        }
        text_ += '"';
        --extra_depth_;
        new_line();
        text_ += '}';
    }

    // A map {"$bytes": <text>} that would read back as bytes has no JSON form.
    void refuse_marker_lookalike(PyObject* dict) {
        Py_ssize_t position = 0;
        PyObject* key = nullptr;
        PyObject* item = nullptr;
        PyDict_Next(dict, &position, &key, &item);
        Py_ssize_t length = 0;
        const char* utf8 = PyUnicode_AsUTF8AndSize(key, &length);
        if (utf8 == nullptr) {
            throw pybind11::error_already_set();
        }
        if (std::string_view(utf8, static_cast<std::size_t>(length)) != BYTES_KEY || !PyUnicode_Check(item)) {
            return;
        }
        const pybind11::object verdict = reads_as_bytes_(pybind11::handle(dict));
        if (verdict.cast<bool>()) {
            throw NoJsonForm("the map {\"$bytes\": ...} at " + path() +
                             " holds valid base64 text and would read back as bytes, "
                             "so it has no JSON form here");
        }
    }

    // A line break and the indentation of the current depth, when indenting.
    void new_line() {
        if (indent_ != 0) {
            text_ += '\n';
            text_.append((open_.size() + extra_depth_) * indent_, ' ');
        }
    }

    // The path from the root to the value being written: $, then [index] for
    // a list element and ["key"] for a dict entry.
    std::string path() {
        const std::size_t before = text_.size();
        text_ += '$';
        for (std::size_t i = 0; i < open_.size(); ++i) {
            const Open& open = open_[i];
            if (PyList_CheckExact(open.container)) {
                text_ += '[';
                char digits[24];
                text_.append(digits, std::to_chars(digits, digits + sizeof digits, open.next - 1).ptr);
                text_ += ']';
            } else {
                text_ += '[';
                string(open.key);
                text_ += ']';
            }
        }
        std::string path = text_.substr(before);
        text_.resize(before);
        return path;
    }

    std::size_t indent_;
    pybind11::handle reads_as_bytes_;
    std::string text_;
    CollectionsPlover::SmallStack<Open, 32> open_;
    std::size_t extra_depth_ = 0;  // 1 while writing the inside of a bytes value
};

}  // namespace Brindle::Json
