// Test-only extension: pack and unpack through the value tree, for differential
// tests, and the shipped direct decoder built with the decoder's debug counters,
// which tell whether a decode ever left the direct route.

#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>

#include "vardel/msgpack/constants.hpp"
#include "vardel/msgpack/decoder.hpp"
#include "vardel/msgpack/packer.hpp"
#include "vardel/msgpack/unpacker.hpp"
#include "vardel/py_tools/py_convert.hpp"
#include "vardel/py_tools/py_packer.hpp"
#include "vardel/py_tools/py_unpacker.hpp"
#include "vardel/utf8.hpp"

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

// The UTF-8 routine named `name` ("" for the one the module picks), refused
// when this CPU cannot run it.
Vardel::utf8::Routine routine_named(const std::string& name) {
    if (name.empty()) {
        return Vardel::utf8::best_routine();
    }
    for (const Vardel::utf8::Routine routine : Vardel::utf8::ALL_ROUTINES) {
        if (name == Vardel::utf8::name_of(routine)) {
            if (!Vardel::utf8::can_run(routine)) {
                throw py::value_error("this CPU cannot run the UTF-8 routine " + name);
            }
            return routine;
        }
    }
    throw py::value_error("no UTF-8 routine is named " + name);
}

// The names of the UTF-8 routines this CPU runs, and the one the module picks.
py::tuple utf8_routines() {
    py::list names;
    for (const Vardel::utf8::Routine routine : Vardel::utf8::ALL_ROUTINES) {
        if (Vardel::utf8::can_run(routine)) {
            names.append(Vardel::utf8::name_of(routine));
        }
    }
    return py::make_tuple(names, Vardel::utf8::name_of(Vardel::utf8::best_routine()));
}

// The str the module's decoder makes of `data`, through the routine named.
// Raises what it raises for text that is not UTF-8.
py::object decode_utf8(const py::bytes& data, const std::string& routine) {
    const auto [bytes, size] = bytes_of(data);
    PyObject* text = Vardel::PyTools::detail::decode_text(bytes, size, routine_named(routine));
    if (text == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(text);
}

// The shipped encoder, with text going through the UTF-8 routine named.
py::bytes direct_pack(const py::object& obj, const std::string& routine) {
    return Vardel::PyTools::pack_to_bytes(obj, routine_named(routine));
}

// The shipped decoder, and what the decode did: (result, gave up building,
// decoded into a tree). Raises what it raises. Text goes through the UTF-8
// routine named.
py::tuple direct_unpack(const py::bytes& data, const std::string& routine) {
    const auto [bytes, size] = bytes_of(data);
    Vardel::debug::gave_up_building = 0;
    Vardel::debug::tree_decodes = 0;
    py::object result = Vardel::PyTools::unpack_from_bytes(bytes, size, routine_named(routine));
    return py::make_tuple(result, Vardel::debug::gave_up_building, Vardel::debug::tree_decodes);
}

}  // namespace

PYBIND11_MODULE(vardel_reference, m) {
    m.doc() = "pack and unpack through the vardel value tree";
    m.def("pack", &pack);
    m.def("unpack", &unpack);
    m.def("direct_unpack", &direct_unpack, py::arg("data"), py::arg("routine") = "");
    m.def("direct_pack", &direct_pack, py::arg("obj"), py::arg("routine") = "");
    m.def("utf8_routines", &utf8_routines);
    m.def("decode_utf8", &decode_utf8, py::arg("data"), py::arg("routine") = "");
}
