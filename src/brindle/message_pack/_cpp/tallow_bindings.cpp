// The tallow_bindings extension module: MessagePack pack/unpack for Python,
// in memory and through files. Objects are encoded straight into the result and
// decoded straight from the input; both routes give the bytes, objects and
// errors of the value-tree pipeline (vardel/py_tools).

#include <pybind11/pybind11.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "vardel/py_tools/py_packer.hpp"
#include "vardel/py_tools/py_unpacker.hpp"

namespace py = pybind11;

namespace {

// Owns a POSIX file descriptor.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) noexcept : fd_(fd) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }

    int get() const noexcept { return fd_; }

    // Closes now and reports whether the close succeeded (errno tells why not).
    bool close() noexcept {
        const int fd = fd_;
        fd_ = -1;
        return ::close(fd) == 0;
    }

private:
    int fd_;
};

// The path as Python shows file names: its UTF-8 text, with undecodable bytes
// kept as surrogate escapes.
py::str path_to_str(const std::string& filepath) {
    PyObject* text = PyUnicode_DecodeFSDefaultAndSize(filepath.data(),
                                                      static_cast<Py_ssize_t>(filepath.size()));
    if (text == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::str>(text);
}

[[noreturn]] void raise_with_path(PyObject* type, const char* prefix, const std::string& filepath) {
    py::str message = py::str(prefix) + path_to_str(filepath);
    PyErr_SetObject(type, message.ptr());
    throw py::error_already_set();
}

// OSError (or its errno subclass) for the current errno, naming the file.
[[noreturn]] void raise_os_error(const std::string& filepath) {
    if (errno == 0) {
        errno = EIO;
    }
    py::str name = path_to_str(filepath);
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, name.ptr());
    throw py::error_already_set();
}

// A path with a NUL byte would silently name a shorter path at the system call.
bool has_embedded_nul(const std::string& filepath) {
    return filepath.find('\0') != std::string::npos;
}

py::bytes pack(const py::object& obj) { return Vardel::PyTools::pack_to_bytes(obj); }

py::object unpack(const py::bytes& data) {
    char* buffer = nullptr;
    Py_ssize_t length = 0;
    if (PyBytes_AsStringAndSize(data.ptr(), &buffer, &length) != 0) {
        throw py::error_already_set();
    }
    return Vardel::PyTools::unpack_from_bytes(reinterpret_cast<const std::uint8_t*>(buffer),
                                              static_cast<std::size_t>(length));
}

// Reads the whole file. A regular file must deliver the size it had when it was
// opened; pipes and devices are read to their end.
std::vector<std::uint8_t> read_file(const std::string& filepath) {
    if (has_embedded_nul(filepath)) {
        raise_with_path(PyExc_ValueError, "Cannot open file: ", filepath);
    }
    FileDescriptor file(::open(filepath.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat info {};
    if (file.get() < 0 || ::fstat(file.get(), &info) != 0 || S_ISDIR(info.st_mode)) {
        raise_with_path(PyExc_ValueError, "Cannot open file: ", filepath);
    }

    const bool regular = S_ISREG(info.st_mode);
    std::vector<std::uint8_t> content(regular ? static_cast<std::size_t>(info.st_size) : 0);
    std::size_t filled = 0;
    while (true) {
        if (filled == content.size()) {
            if (regular) {
                break;
            }
            content.resize(std::max<std::size_t>(65536, content.size() * 2));
        }
        const ssize_t got = ::read(file.get(), content.data() + filled, content.size() - filled);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            raise_os_error(filepath);
        }
        if (got == 0) {
            break;
        }
        filled += static_cast<std::size_t>(got);
    }
    if (regular && filled != content.size()) {
        raise_with_path(PyExc_RuntimeError, "File shrank while it was being read: ", filepath);
    }
    content.resize(filled);
    return content;
}

// Replaces the file's content with `size` bytes at `data`. Fails with ValueError
// when the file cannot be opened, and with OSError when the data does not reach it.
void write_file(const std::string& filepath, const std::uint8_t* data, std::size_t size) {
    if (has_embedded_nul(filepath)) {
        raise_with_path(PyExc_ValueError, "Cannot open file for writing: ", filepath);
    }
    FileDescriptor file(::open(filepath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (file.get() < 0) {
        raise_with_path(PyExc_ValueError, "Cannot open file for writing: ", filepath);
    }
    constexpr std::size_t MAX_WRITE_CHUNK = std::size_t{1} << 30;
    while (size > 0) {
        const ssize_t written = ::write(file.get(), data, std::min(size, MAX_WRITE_CHUNK));
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            raise_os_error(filepath);
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    if (!file.close()) {
        raise_os_error(filepath);
    }
}

py::object unpack_file(const std::string& filepath) {
    const std::vector<std::uint8_t> content = read_file(filepath);
    return Vardel::PyTools::unpack_from_bytes(content.data(), content.size());
}

// With `touch`, the parent directories and an empty file are created first, and
// stay even when the object then fails to convert.
void pack_file(const py::object& obj, const std::string& filepath, bool touch) {
    if (touch && !has_embedded_nul(filepath)) {
        const std::filesystem::path parent = std::filesystem::path(filepath).parent_path();
        if (!parent.empty()) {
            std::filesystem::create_directories(parent);
        }
        FileDescriptor created(::open(filepath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666));
    }
    const py::bytes encoded = Vardel::PyTools::pack_to_bytes(obj);
    write_file(filepath, reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(encoded.ptr())),
               static_cast<std::size_t>(PyBytes_GET_SIZE(encoded.ptr())));
}

}  // namespace

PYBIND11_MODULE(tallow_bindings, m) {
    m.doc() = "Fast MessagePack packer and unpacker implemented in C++";
    m.def("pack", &pack, "Pack a Python object into MessagePack bytes.");
    m.def("unpack", &unpack, "Unpack MessagePack data from bytes.");
    m.def("unpack_file", &unpack_file, "Unpack MessagePack data from a file.");
    m.def("pack_file", &pack_file, py::arg("obj"), py::arg("filepath"), py::arg("touch") = false,
          "Pack a Python object and write to a file.");
}
