// pack and unpack through the value tree, for differential tests.

#include <pybind11/pybind11.h>

#include <cstdint>

#include "vardel/msgpack/constants.hpp"
#include "vardel/msgpack/packer.hpp"
#include "vardel/msgpack/unpacker.hpp"
#include "vardel/py_tools/py_convert.hpp"

namespace py = pybind11;

namespace {

py::bytes pack(const py::object& obj) {
    Vardel::Packer packer;
    packer.pack(Vardel::PyTools::from_py<Vardel::MsgPackValue>(obj));
    return py::bytes(reinterpret_cast<const char*>(packer.data()), packer.size());
}

py::object unpack(const py::bytes& data) {
    char* buffer = nullptr;
    Py_ssize_t length = 0;
    if (PyBytes_AsStringAndSize(data.ptr(), &buffer, &length) != 0) {
        throw py::error_already_set();
    }
    Vardel::Unpacker unpacker(reinterpret_cast<const std::uint8_t*>(buffer),
                              static_cast<std::size_t>(length));
    return Vardel::PyTools::to_py(unpacker.unpack());
}

}  // namespace

PYBIND11_MODULE(vardel_reference, m) {
    m.doc() = "pack and unpack through the vardel value tree";
    m.def("pack", &pack);
    m.def("unpack", &unpack);
}
