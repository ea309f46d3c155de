// Writing and reading whole files for the tallow_bindings module: the POSIX
// work of file_core.hpp, with its outcomes raised as the module's exceptions
// (ValueError and OSError naming the path) and the signal handlers run
// whenever a system call waits.

#pragma once

#include <pybind11/pybind11.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "file_core.hpp"

namespace Brindle::FileIo {

namespace py = pybind11;

// The path as Python shows file names: its UTF-8 text, with undecodable bytes
// kept as surrogate escapes.
inline py::str path_to_str(const std::string& filepath) {
    PyObject* text = PyUnicode_DecodeFSDefaultAndSize(filepath.data(), static_cast<Py_ssize_t>(filepath.size()));
    if (text == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::str>(text);
}

[[noreturn]] inline void raise_with_path(PyObject* type, const char* prefix, const std::string& filepath) {
    py::str message = py::str(prefix) + path_to_str(filepath);
    PyErr_SetObject(type, message.ptr());
    throw py::error_already_set();
}

// OSError (or its errno subclass) for `error`, naming the file.
[[noreturn]] inline void raise_os_error(int error, const std::string& filepath) {
    py::str name = path_to_str(filepath);
    errno = error != 0 ? error : EIO;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, name.ptr());
    throw py::error_already_set();
}

// Runs the signal handlers that are due; false when one raised (KeyboardInterrupt
// for Ctrl-C), which then ends the call.
inline bool run_signal_handlers() { return PyErr_CheckSignals() == 0; }

// Raises a failed outcome: a failed open as ValueError `open_prefix` and the
// path, an interrupt as what the handler raised, anything else as OSError.
[[noreturn]] inline void raise_outcome(const Outcome& outcome, const char* open_prefix, const std::string& filepath) {
    switch (outcome.step) {
        case Step::OPEN:
            raise_with_path(PyExc_ValueError, open_prefix, filepath);
        case Step::SHRANK:
            raise_with_path(PyExc_RuntimeError, "File shrank while it was being read: ", filepath);
        case Step::INTERRUPTED:
            if (PyErr_Occurred() != nullptr) {
                throw py::error_already_set();
            }
            break;
        default:
            break;
    }
    raise_os_error(outcome.error, filepath);
}

// ::openat of `path` from the current directory, made again after a signal
// whose handlers raise nothing.
inline int open_file(const std::string& path, int flags, mode_t mode = 0) {
    const int fd = open_at(AT_FDCWD, path, flags, mode, run_signal_handlers);
    if (fd < 0 && errno == EINTR && PyErr_Occurred() != nullptr) {
        throw py::error_already_set();
    }
    return fd;
}

// Reads the whole file: ValueError "Cannot open file: " where it cannot be
// opened (or is a directory), OSError where a read fails.
inline std::vector<std::uint8_t> read_file(const std::string& filepath) {
    std::vector<std::uint8_t> content;
    const Outcome outcome = read_file(filepath, content, run_signal_handlers);
    if (!outcome.ok()) {
        raise_outcome(outcome, "Cannot open file: ", filepath);
    }
    return content;
}

// Replaces the file's content (see file_core.hpp): ValueError "Cannot open file
// for writing: " where the file cannot be opened for writing, OSError where the
// data does not reach it.
inline void write_file(const std::string& filepath, const std::uint8_t* data, std::size_t size) {
    const Outcome outcome = write_file(filepath, data, size, run_signal_handlers);
    if (!outcome.ok()) {
        raise_outcome(outcome, "Cannot open file for writing: ", filepath);
    }
}

}  // namespace Brindle::FileIo
