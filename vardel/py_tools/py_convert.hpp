#pragma once

// Conversions between Python objects and value trees. Both directions need the
// interpreter lock and recurse once per level of nesting, up to
// MAX_NESTING_DEPTH containers.

#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "../msgpack/constants.hpp"
#include "cpython_versions.hpp"
#include "py_traits.hpp"

// The conversions rely on the global interpreter lock, and read some objects
// straight from their storage; the free-threaded builds have neither.
#ifdef Py_GIL_DISABLED
#error "vardel's Python conversions do not support free-threaded CPython builds"
#endif

namespace Vardel::PyTools {

namespace detail {

namespace py = pybind11;

[[noreturn, gnu::cold, gnu::noinline]] inline void throw_pending_error() { throw py::error_already_set(); }

// A new reference, or the pending Python error thrown.
VARDEL_ALWAYS_INLINE PyObject* checked(PyObject* made) {
    if (made == nullptr) [[unlikely]] {
        throw_pending_error();
    }
    return made;
}

// Raises the cast failure that pybind11 raises when a Python object cannot be
// read as a C++ value, with pybind11's message. It is built here rather than by
// a second cast, which could run Python code (an int subclass's __index__) and
// even succeed. The str() of the object's type can run Python code of its
// metaclass, so the object is held meanwhile.
[[noreturn]] inline void throw_cast_error(const py::handle& obj) {
    PyErr_Clear();
    const py::object held = py::reinterpret_borrow<py::object>(obj);
    throw py::cast_error("Unable to cast Python instance of type " +
                         py::str(py::type::handle_of(held)).cast<std::string>() +
                         " to C++ type '?' (#define PYBIND11_DETAILED_ERROR_MESSAGES or compile "
                         "in debug mode for details)");
}

// After a call that failed with the error `expected` when the object cannot be
// read as a C++ value: clears that error and returns. Any other error (a
// MemoryError, say) is thrown as it is.
inline void clear_expected(PyObject* expected) {
    if (!PyErr_ExceptionMatches(expected)) {
        throw_pending_error();
    }
    PyErr_Clear();
}

// An int of up to 64 bits read straight from its storage: its magnitude, and
// whether it is negative. False when that is not known how, or the magnitude
// needs more than 64 bits.
// The int layout is that of the interpreter's own public header, with its
// macros for the tag's fields; the tests of ints at every digit's edges run on
// each version this is compiled for.
#if defined(VARDEL_KNOWN_STORAGE) && PYLONG_BITS_IN_DIGIT == 30
// CPython 3.12 to 3.15 keep an int as its sign and count of 30-bit digits in
// one tag, then the digits, least significant first. Up to three digits with a
// top digit below 16 hold at most 64 bits.
VARDEL_ALWAYS_INLINE bool int_magnitude(PyObject* obj, std::uint64_t& magnitude, bool& negative) noexcept {
    const auto* number = reinterpret_cast<const PyLongObject*>(obj);
    const std::uintptr_t tag = number->long_value.lv_tag;
    const std::uintptr_t digits = tag >> _PyLong_NON_SIZE_BITS;
    const digit* d = number->long_value.ob_digit;
    constexpr std::uintptr_t NEGATIVE = 2;
    negative = (tag & _PyLong_SIGN_MASK) == NEGATIVE;
    switch (digits) {
        case 0:
            magnitude = 0;
            return true;
        case 1:
            magnitude = d[0];
            return true;
        case 2:
            magnitude = std::uint64_t{d[1]} << PyLong_SHIFT | d[0];
            return true;
        case 3:
            magnitude = std::uint64_t{d[2]} << 2 * PyLong_SHIFT | std::uint64_t{d[1]} << PyLong_SHIFT | d[0];
            return d[2] < 16;
        default:
            return false;
    }
}
#else
VARDEL_ALWAYS_INLINE bool int_magnitude(PyObject*, std::uint64_t&, bool&) noexcept { return false; }
#endif

using IntValue = std::variant<std::int64_t, std::uint64_t>;

// The value of a Python int as read_int reads it, or nothing where read_int
// fails with the cast failure (which is left to the caller to raise).
template <bool AllowUnsigned>
std::optional<IntValue> int_value(PyObject* obj) {
    std::uint64_t magnitude = 0;
    bool negative = false;
    if (int_magnitude(obj, magnitude, negative)) {
        if (!negative) {
            if (magnitude <= static_cast<std::uint64_t>(INT64_MAX)) {
                return static_cast<std::int64_t>(magnitude);
            }
            if (AllowUnsigned) {
                return magnitude;
            }
        } else if (magnitude <= std::uint64_t{1} << 63) {
            return static_cast<std::int64_t>(0 - magnitude);
        }
    }
    int overflow = 0;
    const long long signed_value = PyLong_AsLongLongAndOverflow(obj, &overflow);
    if (overflow == 0) {
        if (signed_value == -1 && PyErr_Occurred()) {
            throw_pending_error();
        }
        return static_cast<std::int64_t>(signed_value);
    }
    if (AllowUnsigned && overflow > 0) {
        const unsigned long long unsigned_value = PyLong_AsUnsignedLongLong(obj);
        if (!(unsigned_value == static_cast<unsigned long long>(-1) && PyErr_Occurred())) {
            return static_cast<std::uint64_t>(unsigned_value);
        }
        clear_expected(PyExc_OverflowError);
    }
    return std::nullopt;
}

// Reads a Python int as a signed 64-bit value when it fits; otherwise, when
// `AllowUnsigned`, as an unsigned 64-bit value when that fits; otherwise fails
// with pybind11's cast failure.
template <bool AllowUnsigned>
IntValue read_int(const py::handle& obj) {
    if (const std::optional<IntValue> value = int_value<AllowUnsigned>(obj.ptr())) {
        return *value;
    }
    throw_cast_error(obj);
}

// The UTF-8 encoding of a str, as the interpreter caches it inside the object,
// in `utf8`; false for a str that has none (it holds a lone surrogate).
inline bool utf8_in(PyObject* text, std::string_view& utf8) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text, &size);
    if (data == nullptr) {
        clear_expected(PyExc_UnicodeEncodeError);
        return false;
    }
    utf8 = {data, static_cast<std::size_t>(size)};
    return true;
}

// The UTF-8 encoding of a str, as the interpreter caches it inside the object.
inline std::string_view utf8_of(const py::handle& text) {
    std::string_view utf8;
    if (!utf8_in(text.ptr(), utf8)) {
        throw_cast_error(text);
    }
    return utf8;
}

// Whether the interpreter keeps the UTF-8 form of a str that is not compact
// ASCII (whose characters are their UTF-8) with it. Where the layout is not
// known, the answer is no: the str is then encoded from its characters, which
// leaves it as it was.
inline bool has_utf8(PyObject* text) noexcept {
#ifdef VARDEL_KNOWN_STORAGE
    return reinterpret_cast<PyCompactUnicodeObject*>(text)->utf8 != nullptr;
#else
    static_cast<void>(text);
    return false;
#endif
}

// The bytes of a dict key, in `bytes`: the UTF-8 of a str, the content of a
// bytes or bytearray. False for anything else, and for a str without UTF-8,
// which fail as pybind11's string cast does. The view lives as long as the key
// object is unchanged.
inline bool key_bytes_in(PyObject* key, std::string_view& bytes) {
    if (PyUnicode_Check(key)) {
        return utf8_in(key, bytes);
    }
    if (PyBytes_Check(key)) {
        bytes = {PyBytes_AS_STRING(key), static_cast<std::size_t>(PyBytes_GET_SIZE(key))};
        return true;
    }
    // PyByteArray_AsString rather than the macro, which on 3.12 to 3.14 refers
    // to a symbol that later versions do not have.
    if (PyByteArray_Check(key)) {
        bytes = {PyByteArray_AsString(key), static_cast<std::size_t>(PyByteArray_GET_SIZE(key))};
        return true;
    }
    return false;
}

inline std::string_view key_bytes_of(const py::handle& key) {
    std::string_view bytes;
    if (!key_bytes_in(key.ptr(), bytes)) {
        throw_cast_error(key);
    }
    return bytes;
}

[[noreturn, gnu::cold]] inline void throw_unsupported_type(const py::handle& obj) {
    const py::object held = py::reinterpret_borrow<py::object>(obj);
    throw py::type_error("Unsupported type: " + py::str(py::type::handle_of(held)).cast<std::string>());
}

}  // namespace detail

#ifdef VARDEL_KNOWN_STORAGE
// The storage of a dict in CPython 3.12 to 3.15, as their own headers lay it
// out (tests/python/test_dict_layout.py compares it with the internal header of
// the interpreter that runs the tests): a keys object whose entries follow its index table. Only combined tables
// are read this way; split tables (instance dicts) go through PyDict_Next.
#define VARDEL_DICT_LAYOUT 1
namespace dict_layout {
struct Keys {
    Py_ssize_t refcnt;
    std::uint8_t log2_size;
    std::uint8_t log2_index_bytes;
    std::uint8_t kind;
    std::uint32_t version;
    Py_ssize_t usable;
    Py_ssize_t nentries;
    // The index table, then the entries.
};
inline constexpr std::uint8_t GENERAL = 0;  // entries with hash, key and value; others without the hash
struct Entry {
    Py_hash_t hash;
    PyObject* key;
    PyObject* value;
};
struct UnicodeEntry {
    PyObject* key;
    PyObject* value;
};
}  // namespace dict_layout
#endif

// The next entry of a dict at or after `*position`, as PyDict_Next gives it
// (borrowed references, insertion order, deleted entries skipped), read
// straight from the dict's storage where its layout is known.
VARDEL_ALWAYS_INLINE bool next_entry(PyObject* dict, Py_ssize_t* position, PyObject** key, PyObject** value) {
#ifdef VARDEL_DICT_LAYOUT
    const auto* object = reinterpret_cast<const PyDictObject*>(dict);
    if (object->ma_values == nullptr) {
        const auto* keys = reinterpret_cast<const dict_layout::Keys*>(object->ma_keys);
        const char* entries = reinterpret_cast<const char*>(keys + 1) + (std::size_t{1} << keys->log2_index_bytes);
        const Py_ssize_t count = keys->nentries;
        Py_ssize_t at = *position;
        if (keys->kind != dict_layout::GENERAL) {
            const auto* entry = reinterpret_cast<const dict_layout::UnicodeEntry*>(entries);
            while (at < count && entry[at].value == nullptr) {
                ++at;
            }
            if (at >= count) {
                return false;
            }
            *key = entry[at].key;
            *value = entry[at].value;
        } else {
            const auto* entry = reinterpret_cast<const dict_layout::Entry*>(entries);
            while (at < count && entry[at].value == nullptr) {
                ++at;
            }
            if (at >= count) {
                return false;
            }
            *key = entry[at].key;
            *value = entry[at].value;
        }
        *position = at + 1;
        return true;
    }
#endif
    return PyDict_Next(dict, position, key, value) != 0;
}

// The elements of an exact list or tuple as they stand now: both keep them in
// one array of references, a list's growable and a tuple's inline.
struct SequenceItems {
    PyObject* const* at;
    Py_ssize_t size;
};

VARDEL_ALWAYS_INLINE SequenceItems list_items(PyObject* list) noexcept {
    return {reinterpret_cast<PyListObject*>(list)->ob_item, PyList_GET_SIZE(list)};
}

VARDEL_ALWAYS_INLINE SequenceItems tuple_items(PyObject* tuple) noexcept {
    return {reinterpret_cast<PyTupleObject*>(tuple)->ob_item, PyTuple_GET_SIZE(tuple)};
}

// What a Python object converts to. Lists and tuples of the exact built-in
// types are told apart from subclasses of either, which are read through their
// own iteration.
enum class PyKind : std::uint8_t { NONE, BOOL, INT, FLOAT, STR, BYTES, LIST, TUPLE, SEQUENCE, DICT, UNSUPPORTED };

namespace detail {

[[gnu::noinline]] inline PyKind classify_subclass(PyObject* obj) noexcept {
    if (PyLong_Check(obj)) {
        return PyKind::INT;
    }
    if (PyFloat_Check(obj)) {
        return PyKind::FLOAT;
    }
    if (PyUnicode_Check(obj)) {
        return PyKind::STR;
    }
    if (PyBytes_Check(obj)) {
        return PyKind::BYTES;
    }
    if (PyList_Check(obj) || PyTuple_Check(obj)) {
        return PyKind::SEQUENCE;
    }
    if (PyDict_Check(obj)) {
        return PyKind::DICT;
    }
    return PyKind::UNSUPPORTED;
}

}  // namespace detail

// The one decision of which kind a Python object is, for every conversion.
// None, then exact bool (which is never an int here), then int, float, str,
// bytes, list or tuple and dict, subclasses included, in that order; anything
// else is unsupported. The exact built-in types are tested first, as the
// commonest, which decides nothing differently: each is one kind only.
VARDEL_ALWAYS_INLINE PyKind classify(PyObject* obj) noexcept {
    PyTypeObject* const type = Py_TYPE(obj);
    if (type == &PyUnicode_Type) {
        return PyKind::STR;
    }
    if (type == &PyLong_Type) {
        return PyKind::INT;
    }
    if (type == &PyFloat_Type) {
        return PyKind::FLOAT;
    }
    if (type == &PyDict_Type) {
        return PyKind::DICT;
    }
    if (type == &PyList_Type) {
        return PyKind::LIST;
    }
    if (obj == Py_None) {
        return PyKind::NONE;
    }
    if (type == &PyBool_Type) {
        return PyKind::BOOL;
    }
    if (type == &PyBytes_Type) {
        return PyKind::BYTES;
    }
    if (type == &PyTuple_Type) {
        return PyKind::TUPLE;
    }
    return detail::classify_subclass(obj);
}

namespace detail {

template <typename Value>
Value from_py(const py::handle& obj, std::size_t depth);

// Lists, tuples and their subclasses, through the iteration protocol so that a
// subclass's own __iter__ decides what is seen.
template <typename Value>
Value array_from_py(const py::handle& obj, std::size_t depth) {
    enter_container(depth);
    typename ValueTraits<Value>::array_type array;
    if (PyList_CheckExact(obj.ptr()) || PyTuple_CheckExact(obj.ptr())) {
        array.reserve(static_cast<std::size_t>(Py_SIZE(obj.ptr())));
    }
    py::object iterator = py::reinterpret_steal<py::object>(PyObject_GetIter(obj.ptr()));
    if (!iterator) {
        throw py::error_already_set();
    }
    while (true) {
        py::object item = py::reinterpret_steal<py::object>(PyIter_Next(iterator.ptr()));
        if (!item) {
            if (PyErr_Occurred()) {
                throw py::error_already_set();
            }
            break;
        }
        array.push_back(from_py<Value>(item, depth + 1));
    }
    return Value{std::move(array)};
}

// Dicts and their subclasses, walked in their own storage order. Each key and
// value is held by a new reference while it is converted, since converting a
// value can run Python code that changes the dict.
template <typename Value>
Value map_from_py(const py::handle& obj, std::size_t depth) {
    enter_container(depth);
    typename ValueTraits<Value>::map_type map;
    Py_ssize_t position = 0;
    PyObject* borrowed_key = nullptr;
    PyObject* borrowed_value = nullptr;
    while (PyDict_Next(obj.ptr(), &position, &borrowed_key, &borrowed_value)) {
        py::object key = py::reinterpret_borrow<py::object>(borrowed_key);
        py::object value = py::reinterpret_borrow<py::object>(borrowed_value);
        const std::string key_bytes(key_bytes_of(key));
        map[key_bytes] = from_py<Value>(value, depth + 1);
    }
    return Value{std::move(map)};
}

template <typename Value>
Value from_py(const py::handle& obj, std::size_t depth) {
    PyObject* const ptr = obj.ptr();
    switch (classify(ptr)) {
        case PyKind::NONE:
            return Value{nullptr};
        case PyKind::BOOL:
            return Value{ptr == Py_True};
        case PyKind::INT:
            return std::visit([](auto number) { return Value{number}; }, read_int<ValueTraits<Value>::has_uint64>(obj));
        case PyKind::FLOAT:
            return Value{PyFloat_AS_DOUBLE(ptr)};
        case PyKind::STR:
            return Value{std::string(utf8_of(obj))};
        case PyKind::BYTES: {
            const auto* first = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(ptr));
            return Value{std::vector<std::uint8_t>(first, first + PyBytes_GET_SIZE(ptr))};
        }
        case PyKind::LIST:
        case PyKind::TUPLE:
        case PyKind::SEQUENCE:
            return array_from_py<Value>(obj, depth);
        case PyKind::DICT:
            return map_from_py<Value>(obj, depth);
        case PyKind::UNSUPPORTED:
            break;
    }
    throw_unsupported_type(obj);
}

template <typename Value>
py::object to_py(const Value& value, std::size_t depth);

template <typename Value>
py::object array_to_py(const typename ValueTraits<Value>::array_type& array, std::size_t depth) {
    enter_container(depth);
    py::list list(array.size());
    for (std::size_t i = 0; i < array.size(); ++i) {
        py::object item = to_py(array[i], depth + 1);
        PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i), item.release().ptr());
    }
    return list;
}

template <typename Value>
py::object map_to_py(const typename ValueTraits<Value>::map_type& map, std::size_t depth) {
    enter_container(depth);
    py::dict dict;
    for (const auto& [key, item] : map) {
        py::object value = to_py(item, depth + 1);
        py::str key_object(key.data(), key.size());
        if (PyObject_SetItem(dict.ptr(), key_object.ptr(), value.ptr()) != 0) {
            throw py::error_already_set();
        }
    }
    return dict;
}

template <typename Value>
py::object to_py(const Value& value, std::size_t depth) {
    return std::visit(
        [depth](const auto& held) -> py::object {
            using Held = std::decay_t<decltype(held)>;
            if constexpr (std::is_same_v<Held, std::nullptr_t>) {
                return py::none();
            } else if constexpr (std::is_same_v<Held, bool>) {
                return py::bool_(held);
            } else if constexpr (std::is_same_v<Held, std::int64_t> || std::is_same_v<Held, std::uint64_t>) {
                return py::int_(held);
            } else if constexpr (std::is_same_v<Held, double>) {
                return py::float_(held);
            } else if constexpr (std::is_same_v<Held, std::string>) {
                return py::str(held.data(), held.size());
            } else if constexpr (std::is_same_v<Held, std::vector<std::uint8_t>>) {
                return py::bytes(reinterpret_cast<const char*>(held.data()), held.size());
            } else if constexpr (std::is_same_v<Held, typename ValueTraits<Value>::array_type>) {
                return array_to_py<Value>(held, depth);
            } else {
                static_assert(std::is_same_v<Held, typename ValueTraits<Value>::map_type>);
                return map_to_py<Value>(held, depth);
            }
        },
        value.data);
}

}  // namespace detail

// Converts a Python object and everything inside it into a value tree. Accepts
// None, bool, int (-2**63 to 2**64 - 1), float, str, bytes, list, tuple and dict
// (str, bytes or bytearray keys), subclasses included.
template <typename Value>
static Value from_py(const pybind11::object& obj) {
    return detail::from_py<Value>(obj, 0);
}

// Builds new Python objects from a value tree: lists for arrays, dicts with str
// keys for maps, strict UTF-8 for text.
template <typename Value>
static pybind11::object to_py(const Value& value) {
    return detail::to_py(value, 0);
}

}  // namespace Vardel::PyTools
