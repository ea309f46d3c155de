#pragma once

// The CPython versions whose internals the Python conversions rely on: 3.12 to
// 3.15. On these, and only these, the conversions read ints, dicts and the
// UTF-8 kept with a str straight from their storage, and call two functions of
// the interpreter's own that its documentation does not list, both present with
// the same meaning in each of them:
// - _PyBytes_Resize, which grows or shrinks a bytes object that no one else
//   holds yet, in place where the allocator can;
// - _PyDict_NewPresized, which makes an empty dict with room for a number of
//   entries.
// Other versions take the public API for all of it (see new_presized_dict and
// resize_bytes below, and py_convert.hpp).

#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstring>

#if PY_VERSION_HEX >= 0x030C0000 && PY_VERSION_HEX < 0x03100000
#define VARDEL_KNOWN_STORAGE 1
#endif

namespace Vardel::PyTools {

// A new empty dict with room for `room` entries, or null with a Python error.
inline PyObject* new_presized_dict(Py_ssize_t room) {
#ifdef VARDEL_KNOWN_STORAGE
    return _PyDict_NewPresized(room);
#else
    static_cast<void>(room);
    return PyDict_New();
#endif
}

// Makes `*object`, a bytes object that only the caller holds, `size` bytes
// long, keeping what it holds up to that size. On failure `*object` is
// released and set to null, a Python error is set, and the result is false.
inline bool resize_bytes(PyObject** object, std::size_t size) {
#ifdef VARDEL_KNOWN_STORAGE
    return _PyBytes_Resize(object, static_cast<Py_ssize_t>(size)) == 0;
#else
    PyObject* resized = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size));
    if (resized != nullptr) {
        const auto kept = static_cast<std::size_t>(PyBytes_GET_SIZE(*object));
        std::memcpy(PyBytes_AS_STRING(resized), PyBytes_AS_STRING(*object), kept < size ? kept : size);
    }
    PyObject* const old = *object;
    *object = resized;
    Py_DECREF(old);
    return resized != nullptr;
#endif
}

}  // namespace Vardel::PyTools
