#pragma once

// Errors that say where they happened. A failure of the module's functions
// reaches Python as the exception pybind11's translation makes of it, with its
// type, message, cause and context unchanged; these helpers add a note (PEP 678,
// shown under the traceback) that says where in the input, or in the object, it
// happened. Notes are made only once a call has failed.

#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "../byte_buffer.hpp"
#include "../msgpack/constants.hpp"
#include "../msgpack/decoder.hpp"

namespace Vardel::PyTools {

// Adds `note` to the exception that is set, if one is. A failure to add it
// leaves the exception as it was; unless the failure is no Exception (a
// KeyboardInterrupt in an add_note of the exception's own), which then goes on
// in its place, with the exception as its context. No call is made while an
// error is set.
inline void add_note(const std::string& note) {
    if (PyErr_Occurred() == nullptr) {
        return;
    }
    PyObject* const error = PyErr_GetRaisedException();
    PyObject* const name = PyUnicode_FromString("add_note");
    PyObject* const text =
        name != nullptr ? PyUnicode_FromStringAndSize(note.data(), static_cast<Py_ssize_t>(note.size())) : nullptr;
    PyObject* const result = text != nullptr ? PyObject_CallMethodObjArgs(error, name, text, nullptr) : nullptr;
    Py_XDECREF(result);
    Py_XDECREF(text);
    Py_XDECREF(name);
    if (result == nullptr && !PyErr_ExceptionMatches(PyExc_Exception)) {
        PyObject* const interruption = PyErr_GetRaisedException();
        PyException_SetContext(interruption, error);
        PyErr_SetRaisedException(interruption);
        return;
    }
    // Out of memory, say: the exception goes on without the note.
    PyErr_Clear();
    PyErr_SetRaisedException(error);
}

// Sets the exception being handled, which must be the current one of a catch
// block, as the Python exception pybind11 translates it to.
inline void restore_as_python_error() {
    try {
        throw;
    } catch (pybind11::error_already_set& error) {
        error.restore();
    } catch (...) {
        pybind11::detail::try_translate_exceptions();
    }
}

// Raises the exception being handled, which must be the current one of a catch
// block, as the Python exception pybind11 translates it to, with `note` added
// when it is not empty. An `interruption`, something that is no Exception
// raised while the note was made (KeyboardInterrupt), is raised instead, with
// that exception as its context.
[[noreturn]] inline void raise_with_note(const std::string& note, pybind11::object interruption = {}) {
    restore_as_python_error();
    if (!note.empty()) {
        add_note(note);
    }
    if (interruption) {
        PyException_SetContext(interruption.ptr(), PyErr_GetRaisedException());
        PyErr_SetRaisedException(interruption.release().ptr());
    }
    throw pybind11::error_already_set();
}

namespace detail {

inline std::string format(const char* pattern, auto... values) {
    char text[256];
    std::snprintf(text, sizeof text, pattern, values...);
    return text;
}

// What the value whose first byte is `tag_byte` is, for a sentence.
inline const char* kind_of(std::uint8_t tag_byte) noexcept {
    if (tag::is_int(tag_byte)) {
        return "an int";
    }
    if (tag::is_text(tag_byte)) {
        return "a str";
    }
    if (tag::is_array(tag_byte)) {
        return "an array";
    }
    if (tag::is_map(tag_byte)) {
        return "a map";
    }
    switch (tag_byte) {
        case tag::NIL:
            return "nil";
        case tag::FALSE:
        case tag::TRUE:
            return "a bool";
        case tag::FLOAT64:
            return "a float";
        case tag::BIN8:
        case tag::BIN16:
        case tag::BIN32:
            return "bin";
        default:
            return "a value of a refused type";
    }
}

}  // namespace detail

// Where a decode of `size` bytes at `data` failed, and what stood there. The
// offsets the note gives count from `base` bytes before `data`: a piece of a
// longer input says where in that input it failed.
inline std::string decode_failure_note(const DecodeError& error, const std::uint8_t* data, std::size_t size,
                                       std::size_t base = 0) {
    const std::size_t at = error.offset();
    switch (error.code()) {
        case DecodeFailure::END_IN_BYTE:
            if (base + size == 0) {
                return "the input is empty";
            }
            return detail::format("the input ends at offset %zu, where one more byte was due", base + at);
        case DecodeFailure::END_IN_UINT16:
        case DecodeFailure::END_IN_UINT32:
        case DecodeFailure::END_IN_UINT64:
            return detail::format("the input ends at offset %zu, inside the %zu-byte field that starts at offset %zu",
                                  base + size, error.wanted(), base + at);
        case DecodeFailure::END_IN_STRING:
        case DecodeFailure::END_IN_BYTES:
            return detail::format(
                "the input ends at offset %zu, after %zu of the %zu bytes of %s that start at offset %zu", base + size,
                size - at, error.wanted(), error.code() == DecodeFailure::END_IN_STRING ? "text" : "binary data",
                base + at);
        case DecodeFailure::UNKNOWN_TAG: {
            const std::uint8_t byte = data[at];
            if (byte == 0xC1) {
                return detail::format("byte 0xc1 at offset %zu is never used in MessagePack", base + at);
            }
            return detail::format("byte 0x%02x at offset %zu starts %s, which this format does not use", byte,
                                  base + at, byte == 0xCA ? "a float 32" : "an ext value");
        }
        case DecodeFailure::TOO_DEEP: {
            return detail::format("the %s at offset %zu nests deeper than %zu containers",
                                  tag::is_map(data[at]) ? "map" : "array", base + at, MAX_NESTING_DEPTH);
        }
    }
    return {};
}

inline std::string non_text_key_note(const NonTextKey& error, const std::uint8_t* data, std::size_t base = 0) {
    return detail::format("the map key at offset %zu is %s, not a str", base + error.offset(),
                          detail::kind_of(data[error.offset()]));
}

// Runs `decode` over `size` bytes at `data` and returns what it returns. A
// failure of the wire is raised with a note that says where it happened and
// what stood there (offsets from `base` bytes before `data`); other failures
// pass as they are (a text that is not UTF-8 comes with its note already).
template <typename Decode>
VARDEL_ALWAYS_INLINE pybind11::object with_decode_notes(const std::uint8_t* data, std::size_t size, Decode decode,
                                                        std::size_t base = 0) {
    try {
        return decode();
    } catch (const DecodeError& error) {
        raise_with_note(decode_failure_note(error, data, size, base));
    } catch (const NonTextKey& error) {
        raise_with_note(non_text_key_note(error, data, base));
    }
}

}  // namespace Vardel::PyTools
