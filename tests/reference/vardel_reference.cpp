// Test-only extension: pack and unpack through the value tree, for differential
// tests, and the shipped direct decoder built with the decoder's debug counters,
// which tell whether a decode ever left the direct route.

#include <pybind11/pybind11.h>

#include <cstdint>

#include "vardel/msgpack/constants.hpp"
#include "vardel/msgpack/decoder.hpp"
#include "vardel/msgpack/packer.hpp"
#include "vardel/msgpack/unpacker.hpp"
#include "vardel/py_tools/py_convert.hpp"
#include "vardel/py_tools/py_unpacker.hpp"

#ifndef VARDEL_DEBUG_COUNTERS
#error "the reference extension is built with VARDEL_DEBUG_COUNTERS"
#endif

namespace py = pybind11;

namespace {

std::pair<const std::uint8_t*, std::size_t> bytes_of(const py::bytes& data) {
    char* buffer = nullptr;
    Py_ssize_t length = 0;
    if (PyBytes_AsStringAndSize(data.ptr(), &buffer, &length) != 0) {
        throw py::error_already_set();
    }
    return {reinterpret_cast<const std::uint8_t*>(buffer), static_cast<std::size_t>(length)};
}

py::bytes pack(const py::object& obj) {
    Vardel::Packer packer;
    packer.pack(Vardel::PyTools::from_py<Vardel::MsgPackValue>(obj));
    return py::bytes(reinterpret_cast<const char*>(packer.data()), packer.size());
}

py::object unpack(const py::bytes& data) {
    const auto [bytes, size] = bytes_of(data);
    Vardel::Unpacker unpacker(bytes, size);
    return Vardel::PyTools::to_py(unpacker.unpack());
}

// The shipped decoder, and what the decode did: (result, gave up building,
// decoded into a tree). Raises what it raises.
py::tuple direct_unpack(const py::bytes& data) {
    const auto [bytes, size] = bytes_of(data);
    Vardel::debug::gave_up_building = 0;
    Vardel::debug::tree_decodes = 0;
    py::object result = Vardel::PyTools::unpack_from_bytes(bytes, size);
    return py::make_tuple(result, Vardel::debug::gave_up_building, Vardel::debug::tree_decodes);
}

}  // namespace

PYBIND11_MODULE(vardel_reference, m) {
    m.doc() = "pack and unpack through the vardel value tree";
    m.def("pack", &pack);
    m.def("unpack", &unpack);
    m.def("direct_unpack", &direct_unpack);
}
