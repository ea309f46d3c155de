// The _scan extension module, private to the package: where the MessagePack
// value at an offset ends, or where and why it fails to decode. The command line
// uses it to refuse bytes after a value, to split a stream of values and to
// point at the part of the input that is wrong. It reads with the same Decoder
// as tallow_bindings and builds nothing.

#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <tuple>

#include "vardel/byte_buffer.hpp"
#include "vardel/msgpack/decoder.hpp"

namespace py = pybind11;

namespace {

struct Input {
    const std::uint8_t* data;
    std::size_t size;
};

// The bytes of `data` from `start` on; ValueError when `start` is past the end.
Input input_from(const py::bytes& data, std::size_t start) {
    char* buffer = nullptr;
    Py_ssize_t length = 0;
    if (PyBytes_AsStringAndSize(data.ptr(), &buffer, &length) != 0) {
        throw py::error_already_set();
    }
    const auto size = static_cast<std::size_t>(length);
    if (start > size) {
        throw py::value_error("start is past the end of data");
    }
    return {reinterpret_cast<const std::uint8_t*>(buffer), size};
}

// The name of a failed decode's cause.
const char* failure_of(Vardel::DecodeFailure code) {
    switch (code) {
        case Vardel::DecodeFailure::END_IN_BYTE:
            return "short-byte";
        case Vardel::DecodeFailure::END_IN_UINT16:
            return "short-uint16";
        case Vardel::DecodeFailure::END_IN_UINT32:
            return "short-uint32";
        case Vardel::DecodeFailure::END_IN_UINT64:
            return "short-uint64";
        case Vardel::DecodeFailure::END_IN_STRING:
            return "short-string";
        case Vardel::DecodeFailure::END_IN_BYTES:
            return "short-bytes";
        case Vardel::DecodeFailure::UNKNOWN_TAG:
            return "unknown-tag";
        case Vardel::DecodeFailure::TOO_DEEP:
            return "too-deep";
    }
    return "other";
}

// Where the value at `start` ends, or where its decode failed and why:
// (end, "", "") or (offset, failure, the error's message). The failure is one of
// short-byte, short-uint16, short-uint32, short-uint64, short-string and
// short-bytes (the input ends inside that read), unknown-tag, key-not-text or
// too-deep.
std::tuple<std::size_t, std::string, std::string> scan(const py::bytes& data, std::size_t start) {
    const Input input = input_from(data, start);
    Vardel::Decoder decoder(input.data, input.size, start);
    Vardel::CheckSink none;
    try {
        decoder.value(none);
    } catch (const Vardel::DecodeError& error) {
        return {error.offset(), failure_of(error.code()), error.what()};
    } catch (const Vardel::NonTextKey& error) {
        return {error.offset(), "key-not-text", error.what()};
    }
    return {decoder.offset(), "", ""};
}

// Decodes every text value and map key as strict UTF-8, and remembers the first
// that is not: where its first bad byte is, and the codec's message.
class TextSink : public Vardel::CheckSink {
public:
    explicit TextSink(const std::uint8_t* base) noexcept : base_(base) {}

    void text(const std::uint8_t* data, std::size_t length) { check(data, length); }
    void key(const std::uint8_t* data, std::size_t length) { check(data, length); }

    py::object result() const { return found_; }

private:
    void check(const std::uint8_t* data, std::size_t length) {
        if (!found_.is_none()) {
            return;
        }
        PyObject* text = PyUnicode_DecodeUTF8(reinterpret_cast<const char*>(data),
                                              static_cast<Py_ssize_t>(length), "strict");
        if (text != nullptr) {
            Py_DECREF(text);
            return;
        }
        py::error_already_set error;
        if (!error.matches(PyExc_UnicodeDecodeError)) {
            throw error;
        }
        Py_ssize_t bad = 0;
        if (PyUnicodeDecodeError_GetStart(error.value().ptr(), &bad) != 0) {
            throw py::error_already_set();
        }
        const auto offset = static_cast<std::size_t>(data - base_) + static_cast<std::size_t>(bad);
        found_ = py::make_tuple(offset, py::str(error.value()));
    }

    const std::uint8_t* base_;
    py::object found_ = py::none();
};

// The first text value or map key, in input order, of the value at `start` that
// is not valid UTF-8: (offset of its first bad byte, the codec's message), or
// None. The value must decode (see scan).
py::object find_invalid_text(const py::bytes& data, std::size_t start) {
    const Input input = input_from(data, start);
    Vardel::Decoder decoder(input.data, input.size, start);
    TextSink sink(input.data);
    decoder.value(sink);
    return sink.result();
}

}  // namespace

PYBIND11_MODULE(_scan, m) {
    m.doc() = "Where a MessagePack value ends, or where and why it fails to decode.";
    m.attr("MAX_NESTING_DEPTH") = Vardel::MAX_NESTING_DEPTH;
    m.def("scan", &scan, "Where the value at start ends, or where and why its decode fails.");
    m.def("find_invalid_text", &find_invalid_text,
          "The first text in the value at start that is not valid UTF-8, or None.");
}
