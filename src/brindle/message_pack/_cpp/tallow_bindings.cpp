// The tallow_bindings extension module: MessagePack pack/unpack for Python,
// in memory and through files. Objects are encoded straight into the result and
// decoded straight from the input; both routes give the bytes, objects and
// errors of the value-tree pipeline (vardel/py_tools).

#include <pybind11/pybind11.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "file_io.hpp"
#include "vardel/py_tools/py_packer.hpp"
#include "vardel/py_tools/py_unpacker.hpp"

namespace py = pybind11;

namespace {

using Brindle::FileIo::FileDescriptor;
using Brindle::FileIo::has_embedded_nul;
using Brindle::FileIo::open_file;
using Brindle::FileIo::read_file;
using Brindle::FileIo::write_file;

py::bytes pack(const py::object& obj) { return Vardel::PyTools::pack_object(obj); }

// `data` is a bytes object (or subclass): the argument conversion checked it.
py::object unpack(const py::bytes& data) {
    return Vardel::PyTools::unpack_object(reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(data.ptr())),
                                          static_cast<std::size_t>(PyBytes_GET_SIZE(data.ptr())));
}

py::object unpack_file(const std::string& filepath) {
    const std::vector<std::uint8_t> content = read_file(filepath);
    return Vardel::PyTools::unpack_object(content.data(), content.size());
}

// With `touch`, the parent directories and an empty file are created first, and
// stay even when the object then fails to convert.
void pack_file(const py::object& obj, const std::string& filepath, bool touch) {
    if (touch && !has_embedded_nul(filepath)) {
        const std::filesystem::path parent = std::filesystem::path(filepath).parent_path();
        if (!parent.empty()) {
            std::filesystem::create_directories(parent);
        }
        // Only a missing file is created. Opening an existing one would gain
        // nothing, and for a pipe it would hand a waiting reader an early end.
        struct stat info {};
        if (::stat(filepath.c_str(), &info) != 0 && errno == ENOENT) {
            FileDescriptor created(open_file(filepath, O_WRONLY | O_CREAT | O_APPEND, 0666));
        }
    }
    const py::bytes encoded = Vardel::PyTools::pack_object(obj);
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
