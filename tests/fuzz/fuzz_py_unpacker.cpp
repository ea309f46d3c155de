// libFuzzer target for the decoding route the module ships,
// Vardel::PyTools::unpack_from_bytes, run inside an embedded CPython 3.12.
//
// Every input is decoded twice: by unpack_from_bytes, with text going through
// one of the UTF-8 routines the CPU runs, and through the value tree (Unpacker,
// then to_py, whose text goes through the interpreter's own decoder). Both must
// return equal objects (same types, ints by value, floats by bit pattern, dict
// keys in the same order) or fail with the same error: the same DecodeError
// (code, offset and message) or NonTextKey (offset and message), or the same
// Python exception type, str and arguments. Decoding may fail only with those
// or with UnicodeDecodeError.
//
// When it returns, the result must hold only None, bool, int, float, str, bytes,
// list and dict (str keys), each object with exactly the references the result
// holds to it. It is packed again by pack_to_bytes and by from_py with the tree
// encoder, which must write the same bytes, and those bytes must decode, by both
// routes, to an object equal to the first. Input that decodes must do so
// without the direct route ever giving up building.
//
// The interpreter allocates through malloc, so AddressSanitizer sees every
// object's memory. It is initialised once and never finalised; the fuzzer
// thread holds the interpreter lock throughout.

#include <Python.h>
#include <pybind11/pybind11.h>
#include <sanitizer/lsan_interface.h>

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <unordered_map>
#include <variant>
#include <vector>

// The decoder counts the decodes that left the direct route.
#define VARDEL_DEBUG_COUNTERS
#include "vardel/byte_buffer.hpp"
#include "vardel/msgpack/constants.hpp"
#include "vardel/msgpack/packer.hpp"
#include "vardel/msgpack/unpacker.hpp"
#include "vardel/py_tools/py_convert.hpp"
#include "vardel/py_tools/py_packer.hpp"
#include "vardel/py_tools/py_unpacker.hpp"
#include "vardel/utf8.hpp"

namespace py = pybind11;

namespace {

constexpr std::size_t LEAK_CHECK_INTERVAL = 20000;

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "fuzz_py_unpacker: %s\n", what.c_str());
    std::abort();
}

// What one decode did: the object it returned, or the error it raised.
struct Outcome {
    py::object value;   // set when the decode returned
    std::string error;  // otherwise: the exception's type and message
};

std::string type_name(PyObject* type) { return reinterpret_cast<PyTypeObject*>(type)->tp_name; }

// The str of a Python object; a failing str() ends the run.
std::string str_of(const py::handle& value) {
    PyObject* text = PyObject_Str(value.ptr());
    if (text == nullptr) {
        PyErr_Print();
        fail("str() failed");
    }
    const py::object owned = py::reinterpret_steal<py::object>(text);
    const char* utf8 = PyUnicode_AsUTF8(owned.ptr());
    if (utf8 == nullptr) {
        PyErr_Print();
        fail("a str is not UTF-8");
    }
    return utf8;
}

std::string repr_of(const py::handle& value) {
    PyObject* text = PyObject_Repr(value.ptr());
    if (text == nullptr) {
        PyErr_Print();
        fail("repr() failed");
    }
    const py::object owned = py::reinterpret_steal<py::object>(text);
    return str_of(owned);
}

// Runs one decode and records what it returned or raised. Decoding may raise
// only what malformed input raises; anything else ends the run.
template <typename Decode>
Outcome run(const char* route, Decode decode) {
    Outcome outcome;
    try {
        outcome.value = decode();
        if (!outcome.value) {
            fail(std::string(route) + " returned a null object");
        }
    } catch (py::error_already_set& error) {
        // The exception was taken out of the interpreter when it was thrown; it
        // is released with `error`.
        const std::string type = type_name(error.type().ptr());
        if (!error.matches(PyExc_UnicodeDecodeError)) {
            fail(std::string(route) + " raised Python " + type + ": " + str_of(error.value()));
        }
        // Its str names one byte and its position; the arguments also hold the
        // whole text, which tells apart two texts that fail alike.
        outcome.error = "Python " + type + ": " + str_of(error.value()) + " " + repr_of(error.value().attr("args"));
    } catch (const Vardel::DecodeError& error) {
        // Both routes place the failure alike.
        outcome.error = std::string("DecodeError ") + std::to_string(static_cast<int>(error.code())) + " at " +
                        std::to_string(error.offset()) + ": " + error.what();
    } catch (const Vardel::NonTextKey& error) {
        outcome.error = std::string("NonTextKey at ") + std::to_string(error.offset()) + ": " + error.what();
    } catch (const std::exception& error) {
        fail(std::string(route) + " threw " + typeid(error).name() + ": " + error.what());
    }
    if (PyErr_Occurred() != nullptr) {
        PyErr_Print();
        fail(std::string(route) + " left a Python error set");
    }
    return outcome;
}

// The UTF-8 routine an input is decoded with: each routine this CPU runs takes
// its share of the inputs, and an input always gets the same one, so that a
// finding replays.
Vardel::utf8::Routine routine_for(const std::uint8_t* data, std::size_t size) {
    static const std::vector<Vardel::utf8::Routine> routines = [] {
        std::vector<Vardel::utf8::Routine> runnable;
        for (const Vardel::utf8::Routine routine : Vardel::utf8::ALL_ROUTINES) {
            if (Vardel::utf8::can_run(routine)) {
                runnable.push_back(routine);
            }
        }
        return runnable;
    }();
    std::uint32_t hash = 2166136261u;
    for (std::size_t i = 0; i < size; ++i) {
        hash = (hash ^ data[i]) * 16777619u;
    }
    return routines[hash % routines.size()];
}

// Input that decodes must never be judged bound to fail.
Outcome decode_direct(const std::uint8_t* data, std::size_t size) {
    Vardel::debug::gave_up_building = 0;
    const Vardel::utf8::Routine routine = routine_for(data, size);
    Outcome outcome = run("unpack_from_bytes", [&] { return Vardel::PyTools::unpack_from_bytes(data, size, routine); });
    if (outcome.value && Vardel::debug::gave_up_building != 0) {
        fail("unpack_from_bytes gave up building on input that decodes");
    }
    return outcome;
}

Outcome decode_through_tree(const std::uint8_t* data, std::size_t size) {
    return run("Unpacker + to_py", [&] {
        Vardel::Unpacker unpacker(data, size);
        return Vardel::PyTools::to_py(unpacker.unpack());
    });
}

// Equality that tells the types apart (True from 1, 1 from 1.0, str from
// bytes), compares floats by bit pattern and dict entries in order. Only the
// types a decode produces are allowed; any other ends the run.
bool same(PyObject* a, PyObject* b) {
    if (Py_TYPE(a) != Py_TYPE(b)) {
        return false;
    }
    if (a == Py_None || PyBool_Check(a)) {
        return a == b;
    }
    if (PyLong_CheckExact(a)) {
        const int equal = PyObject_RichCompareBool(a, b, Py_EQ);
        if (equal < 0) {
            PyErr_Print();
            fail("comparing two ints failed");
        }
        return equal == 1;
    }
    if (PyFloat_CheckExact(a)) {
        return std::bit_cast<std::uint64_t>(PyFloat_AS_DOUBLE(a)) == std::bit_cast<std::uint64_t>(PyFloat_AS_DOUBLE(b));
    }
    if (PyUnicode_CheckExact(a)) {
        const int order = PyUnicode_Compare(a, b);
        if (order == -1 && PyErr_Occurred() != nullptr) {
            PyErr_Print();
            fail("comparing two strs failed");
        }
        return order == 0;
    }
    if (PyBytes_CheckExact(a)) {
        return PyBytes_GET_SIZE(a) == PyBytes_GET_SIZE(b) &&
               std::memcmp(PyBytes_AS_STRING(a), PyBytes_AS_STRING(b), static_cast<std::size_t>(PyBytes_GET_SIZE(a))) ==
                   0;
    }
    if (PyList_CheckExact(a)) {
        if (PyList_GET_SIZE(a) != PyList_GET_SIZE(b)) {
            return false;
        }
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(a); ++i) {
            if (!same(PyList_GET_ITEM(a, i), PyList_GET_ITEM(b, i))) {
                return false;
            }
        }
        return true;
    }
    if (PyDict_CheckExact(a)) {
        if (PyDict_GET_SIZE(a) != PyDict_GET_SIZE(b)) {
            return false;
        }
        Py_ssize_t position_a = 0;
        Py_ssize_t position_b = 0;
        PyObject* key_a = nullptr;
        PyObject* key_b = nullptr;
        PyObject* value_a = nullptr;
        PyObject* value_b = nullptr;
        while (PyDict_Next(a, &position_a, &key_a, &value_a)) {
            if (!PyDict_Next(b, &position_b, &key_b, &value_b)) {
                fail("a dict has fewer entries than its size");
            }
            if (!PyUnicode_CheckExact(key_a) || !PyUnicode_CheckExact(key_b)) {
                fail("a decoded dict has a key of type " + std::string(Py_TYPE(key_a)->tp_name) + " or " +
                     Py_TYPE(key_b)->tp_name);
            }
            if (!same(key_a, key_b) || !same(value_a, value_b)) {
                return false;
            }
        }
        return true;
    }
    fail(std::string("a decode returned an object of type ") + Py_TYPE(a)->tp_name);
}

// Counts the references that `obj` and everything below it hold to each
// object, `obj` itself counted once for its holder. A key shared by several
// dicts is walked once.
void count_references(PyObject* obj, std::unordered_map<PyObject*, Py_ssize_t>& counts) {
    if (++counts[obj] > 1) {
        return;
    }
    if (PyList_CheckExact(obj)) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(obj); ++i) {
            PyObject* item = PyList_GET_ITEM(obj, i);
            if (item == nullptr) {
                fail("a decoded list has an empty slot");
            }
            count_references(item, counts);
        }
    } else if (PyDict_CheckExact(obj)) {
        Py_ssize_t position = 0;
        PyObject* key = nullptr;
        PyObject* value = nullptr;
        while (PyDict_Next(obj, &position, &key, &value)) {
            count_references(key, counts);
            count_references(value, counts);
        }
    }
}

// A decoded object is new and held only by its one holder, so every object in
// it that is not immortal (None, the bools, small ints, the empty and one-byte
// strs and bytes) must have exactly as many references as the result holds to
// it: one more is a leak, one fewer a use after free to come.
void check_reference_counts(const char* route, const py::object& result) {
    std::unordered_map<PyObject*, Py_ssize_t> counts;
    count_references(result.ptr(), counts);
    for (const auto& [obj, count] : counts) {
        if (!_Py_IsImmortal(obj) && Py_REFCNT(obj) != count) {
            fail(std::string(route) + " returned a " + Py_TYPE(obj)->tp_name + " with " +
                 std::to_string(Py_REFCNT(obj)) + " references where the result holds " + std::to_string(count));
        }
    }
}

std::string hex(const std::uint8_t* data, std::size_t size) {
    std::string text;
    char byte[4];
    for (std::size_t i = 0; i < size; ++i) {
        std::snprintf(byte, sizeof byte, "%02X ", static_cast<unsigned>(data[i]));
        text += byte;
    }
    return text;
}

// Decodes `data` by both routes, which must agree; returns the object, or
// nothing when both raised the same error.
std::optional<py::object> decode_both(const std::uint8_t* data, std::size_t size) {
    Outcome direct = decode_direct(data, size);
    Outcome tree = decode_through_tree(data, size);
    if (direct.value && tree.value) {
        if (!same(direct.value.ptr(), tree.value.ptr())) {
            fail("the routes return different objects");
        }
    } else if (direct.value || tree.value) {
        fail("only one route returned; the other raised " + (direct.value ? tree.error : direct.error));
    } else if (direct.error != tree.error) {
        fail("the routes raised different errors:\n  unpack_from_bytes: " + direct.error +
             "\n  Unpacker + to_py:  " + tree.error);
    } else {
        return std::nullopt;
    }
    check_reference_counts("unpack_from_bytes", direct.value);
    check_reference_counts("Unpacker + to_py", tree.value);
    return std::move(direct.value);
}

// The tree encoder's output for `obj`: from_py, then the encoding Packer::pack
// writes, into one buffer reused across inputs (a Packer reserves 1 MiB on
// construction, which would dominate the run time).
const Vardel::uint8Buffer& pack_through_tree(const py::object& obj) {
    static Vardel::uint8Buffer buffer;
    buffer.clear();
    Vardel::pack_value(buffer, Vardel::PyTools::from_py<Vardel::MsgPackValue>(obj));
    return buffer;
}

void check_repacking(const py::object& first) {
    py::bytes direct;
    try {
        direct = Vardel::PyTools::pack_to_bytes(first);
    } catch (const std::exception& error) {
        fail(std::string("pack_to_bytes failed on a decoded object: ") + error.what());
    }
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(direct.ptr()));
    const auto size = static_cast<std::size_t>(PyBytes_GET_SIZE(direct.ptr()));
    try {
        const Vardel::uint8Buffer& tree = pack_through_tree(first);
        if (tree.size() != size || std::memcmp(tree.data(), bytes, size) != 0) {
            fail("pack_to_bytes and from_py + Packer write different bytes:\n  " + hex(bytes, size) + "\n  " +
                 hex(tree.data(), tree.size()));
        }
    } catch (const std::exception& error) {
        fail(std::string("from_py + Packer failed on a decoded object: ") + error.what());
    }
    const std::optional<py::object> second = decode_both(bytes, size);
    if (!second) {
        fail("the re-encoding of a decoded object fails to decode: " + hex(bytes, size));
    }
    if (!same(first.ptr(), second->ptr())) {
        fail("the re-encoding decodes to a different object: " + hex(bytes, size));
    }
}

[[noreturn]] void fail_status(const PyStatus& status) {
    fail(std::string("starting the interpreter failed: ") + (status.err_msg != nullptr ? status.err_msg : "?"));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Objects are allocated by malloc, where AddressSanitizer sees them, and the
    // interpreter leaves the signals to libFuzzer.
    PyPreConfig preconfig;
    PyPreConfig_InitIsolatedConfig(&preconfig);
    preconfig.allocator = PYMEM_ALLOCATOR_MALLOC;
    PyStatus status = Py_PreInitialize(&preconfig);
    if (PyStatus_Exception(status)) {
        fail_status(status);
    }
    PyConfig config;
    PyConfig_InitIsolatedConfig(&config);
    config.install_signal_handlers = 0;
    config.site_import = 0;
    status = Py_InitializeFromConfig(&config);
    PyConfig_Clear(&config);
    if (PyStatus_Exception(status)) {
        fail_status(status);
    }
    // pymalloc counts its blocks; with the malloc allocator there are none.
    const long blocks = py::module_::import("sys").attr("getallocatedblocks")().cast<long>();
    if (blocks != 0) {
        fail("the interpreter does not allocate through malloc");
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    {
        const std::optional<py::object> first = decode_both(data, size);
        if (first) {
            check_repacking(*first);
        }
    }
    // libFuzzer's own leak check (-detect_leaks=1) runs after every input that
    // made more allocations than it freed, which the interpreter's free lists
    // make almost every input, and costs ten times the run time. It is off, and
    // LeakSanitizer looks for unreachable memory here every so many inputs
    // instead; its report names where the leaked memory was allocated.
    static std::size_t inputs = 0;
    if (++inputs % LEAK_CHECK_INTERVAL == 0 && __lsan_do_recoverable_leak_check() != 0) {
        fail("memory leaked while running the last " + std::to_string(LEAK_CHECK_INTERVAL) + " inputs (report above)");
    }
    return 0;
}
