// Test-only extension: pack and unpack through the value tree, for differential
// tests, and the shipped direct decoder built with the decoder's debug counter,
// which tells whether a decode ever gave up building.

#include <pybind11/pybind11.h>

#include <cstdint>
#include <optional>
#include <string>

#include "vardel/msgpack/constants.hpp"
#include "vardel/msgpack/decoder.hpp"
#include "vardel/msgpack/packer.hpp"
#include "vardel/msgpack/unpacker.hpp"
#include "vardel/py_tools/py_convert.hpp"
#include "vardel/py_tools/py_packer.hpp"
#include "vardel/py_tools/py_unpacker.hpp"
#include "vardel/utf8.hpp"
#include "vardel/utf8/errors.hpp"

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

// The str that the UTF-8 routine named makes of `data`, measured and decoded
// into storage of exactly the size measured, whatever its length. Raises what
// the interpreter's decoder raises for text the routine refuses.
py::object decode_utf8(const py::bytes& data, const std::string& routine_name) {
    const auto [bytes, size] = bytes_of(data);
    const Vardel::utf8::Routine routine = routine_named(routine_name);
    const Vardel::utf8::Measure measure = Vardel::utf8::measure(bytes, size, routine);
    if (!measure.valid) {
        PyObject* text =
            PyUnicode_DecodeUTF8(reinterpret_cast<const char*>(bytes), static_cast<Py_ssize_t>(size), "strict");
        if (text != nullptr) {
            Py_DECREF(text);
            throw py::value_error("the routine refused text the interpreter decodes");
        }
        throw py::error_already_set();
    }
    py::object text = py::reinterpret_steal<py::object>(
        PyUnicode_New(static_cast<Py_ssize_t>(measure.code_points), measure.max_code_point));
    if (!text) {
        throw py::error_already_set();
    }
    switch (PyUnicode_KIND(text.ptr())) {
        case PyUnicode_1BYTE_KIND:
            Vardel::utf8::decode(bytes, size, PyUnicode_1BYTE_DATA(text.ptr()), measure.code_points, routine);
            break;
        case PyUnicode_2BYTE_KIND:
            Vardel::utf8::decode(bytes, size, PyUnicode_2BYTE_DATA(text.ptr()), measure.code_points, routine);
            break;
        default:
            Vardel::utf8::decode(bytes, size, PyUnicode_4BYTE_DATA(text.ptr()), measure.code_points, routine);
            break;
    }
    return text;
}

// Where each text goes wrong, as utf8::locate_error finds it through the
// routine named: (start, end, reason), or None for valid text.
py::list locate_utf8_errors(const py::list& texts, const std::string& routine_name) {
    Vardel::utf8::Routine routine = routine_named(routine_name);
    py::list found;
    for (const py::handle text : texts) {
        const auto [bytes, size] = bytes_of(py::reinterpret_borrow<py::bytes>(text));
        const std::optional<Vardel::utf8::TextError> error = Vardel::utf8::locate_error(bytes, size, routine);
        if (error) {
            found.append(py::make_tuple(error->start, error->end, Vardel::utf8::reason_of(error->kind)));
        } else {
            found.append(py::none());
        }
    }
    return found;
}

// The shipped encoder, with text going through the UTF-8 routine named.
py::bytes direct_pack(const py::object& obj, const std::string& routine) {
    return Vardel::PyTools::pack_to_bytes(obj, routine_named(routine));
}

// The shipped decoder, and what the decode did: (result, whether it gave up
// building). Raises what it raises. Text goes through the UTF-8
// routine named.
py::tuple direct_unpack(const py::bytes& data, const std::string& routine) {
    const auto [bytes, size] = bytes_of(data);
    Vardel::debug::gave_up_building = 0;
    py::object result = Vardel::PyTools::unpack_from_bytes(bytes, size, routine_named(routine));
    return py::make_tuple(result, Vardel::debug::gave_up_building);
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
    m.def("locate_utf8_errors", &locate_utf8_errors, py::arg("texts"), py::arg("routine") = "");
}
