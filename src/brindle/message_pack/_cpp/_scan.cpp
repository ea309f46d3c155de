// The _scan extension module, private to the package: MessagePack values decoded
// one after another from a buffer, for iter_unpack and the command line. Each
// value is decoded once, by the decoder of tallow_bindings, which also says where
// it ends. A value cut short by the end of the buffer is left for when more input
// has come, and ValueScan follows such a value as its input arrives, so that
// nothing is read again and again. The command line's JSON text is written here
// too, straight from each decoded value.

#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "json_text.hpp"
#include "vardel/byte_buffer.hpp"
#include "vardel/msgpack/decoder.hpp"
#include "vardel/py_tools/py_errors.hpp"
#include "vardel/py_tools/py_unpacker.hpp"

namespace py = pybind11;

namespace {

// The bytes of an object that has the buffer protocol (bytes, bytearray,
// memoryview), held for as long as this lives.
class Input {
public:
    explicit Input(const py::object& data) {
        if (PyObject_GetBuffer(data.ptr(), &view_, PyBUF_SIMPLE) != 0) {
            throw py::error_already_set();
        }
    }
    ~Input() { PyBuffer_Release(&view_); }
    Input(const Input&) = delete;
    Input& operator=(const Input&) = delete;

    const std::uint8_t* data() const noexcept { return static_cast<const std::uint8_t*>(view_.buf); }
    std::size_t size() const noexcept { return static_cast<std::size_t>(view_.len); }

    // Fails unless `start` <= `stop` and `start` <= the size.
    void check(std::size_t start, std::size_t stop) const {
        if (start > stop || start > size()) {
            throw py::value_error("start must lie within data, and stop not before it");
        }
    }

private:
    Py_buffer view_{};
};

// A value that the end of the input cut short, where more input may follow.
struct CutShort {};

bool ends_input(Vardel::DecodeFailure code) noexcept {
    return code != Vardel::DecodeFailure::UNKNOWN_TAG && code != Vardel::DecodeFailure::TOO_DEEP;
}

// A PySink that counts the containers it makes.
class CountingSink : public Vardel::PyTools::PySink {
public:
    using PySink::PySink;

    void begin_array(std::size_t count) {
        ++containers_;
        PySink::begin_array(count);
    }
    void begin_map(std::size_t count) {
        ++containers_;
        PySink::begin_map(count);
    }
    std::size_t containers() const noexcept { return containers_; }

private:
    std::size_t containers_ = 0;
};

// What a batch does with each value: keep it in a list, or write its JSON text.
// A list takes values while they hold fewer containers than the new objects
// that set off a garbage collection (700 on CPython 3.12), counting on the next
// value to hold as many as the largest so far. Values handed on one by one and
// dropped then never start a collection.
class Values {
public:
    static constexpr std::size_t MOST_CONTAINERS = 600;

    void add(py::object value, std::size_t containers) {
        if (PyList_Append(values_.ptr(), value.ptr()) != 0) {
            throw py::error_already_set();
        }
        ++containers;  // the value counts as one, for values without any
        containers_ += containers;
        largest_ = std::max(largest_, containers);
    }
    bool full() const noexcept { return containers_ + largest_ > MOST_CONTAINERS; }
    py::object result() { return std::move(values_); }

private:
    py::list values_;
    std::size_t containers_ = 0;
    std::size_t largest_ = 0;
};

class JsonLines {
public:
    static constexpr std::size_t MOST_TEXT = std::size_t{1} << 20;

    JsonLines(std::size_t indent, py::handle reads_as_bytes) : writer_(indent, reads_as_bytes) {}
    void add(const py::object& value, std::size_t) { writer_.line(value.ptr()); }
    bool full() const noexcept { return writer_.text().size() >= MOST_TEXT; }
    py::object result() { return py::bytes(writer_.text()); }

private:
    Brindle::Json::Writer writer_;
};

// Decodes the values that start at `start` and before `stop` in `data`, each
// read as far as it needs, to the end of `data` (a `stop` past the end asks
// for a value there, which the end cuts short), until `output` is full. Returns
// (what `output` made of them, how many there were, where the last of them
// ends, whether the value there is cut short by the end of `data`, the
// exception of a value that failed otherwise or None). Only when `last` is
// false is a value cut short rather than failed. `base` is the offset of
// data[0] in the whole input, which the notes of errors count from.
template <typename Output>
py::tuple decode_values(const py::object& data, std::size_t start, std::size_t stop, bool last, std::size_t base,
                        Vardel::PyTools::TextErrors text_errors, Output& output) {
    const Input input(data);
    input.check(start, stop);
    const Vardel::utf8::Routine routine = Vardel::utf8::best_routine();
    // None of the objects of a batch can be garbage while it is decoded.
    const Vardel::PyTools::detail::CollectorPause collector_pause(true);
    std::size_t at = start;
    std::size_t count = 0;
    bool cut = false;
    py::object failure = py::none();
    while (at < stop && !output.full()) {
        try {
            std::size_t end = at;
            std::size_t containers = 0;
            py::object value = Vardel::PyTools::with_decode_notes(
                input.data(), input.size(),
                [&] {
                    CountingSink sink(input.data(), routine, text_errors, base);
                    Vardel::Decoder decoder(input.data(), input.size(), at);
                    try {
                        decoder.value(sink);
                    } catch (const Vardel::DecodeError& error) {
                        if (!last && ends_input(error.code())) {
                            throw CutShort{};
                        }
                        throw;
                    }
                    end = decoder.offset();
                    containers = sink.containers();
                    return sink.finish(input.size(), at);
                },
                base);
            output.add(value, containers);
            at = end;
            ++count;
        } catch (const CutShort&) {
            cut = true;
            break;
        } catch (...) {
            // The Python exception this turns into, returned with what came before.
            Vardel::PyTools::restore_as_python_error();
            failure = py::error_already_set().value();
            break;
        }
    }
    return py::make_tuple(output.result(), count, at, cut, failure);
}

py::tuple unpack_values(const py::object& data, std::size_t start, std::size_t stop, bool last, std::size_t base) {
    Values values;
    return decode_values(data, start, stop, last, base, Vardel::PyTools::TextErrors::AS_CONVERTED, values);
}

py::tuple json_lines(const py::object& data, std::size_t start, std::size_t stop, bool last, std::size_t base,
                     std::size_t indent, const py::object& reads_as_bytes) {
    JsonLines lines(indent, reads_as_bytes);
    return decode_values(data, start, stop, last, base, Vardel::PyTools::TextErrors::ALL, lines);
}

// Follows one value as its input arrives in pieces, reading each piece about
// once, to say when it is complete.
class ValueScan {
public:
    // Whether the value at `start` of `data` is complete, or bound to fail
    // whatever follows: either way, decoding it now gives its outcome. The
    // value must start at the same place of the input in every call: data may
    // have dropped what came before it, so `start` may change.
    bool ready(const py::object& data, std::size_t start) {
        if (done_) {
            return true;
        }
        const Input input(data);
        input.check(start, input.size());
        const std::uint8_t* value = input.data() + start;
        const std::size_t size = input.size() - start;
        if (!decoder_) {
            decoder_ = std::make_unique<Vardel::Decoder>(value, size);
        }
        try {
            done_ = decoder_->check_pieces(value, size);
        } catch (const Vardel::DecodeError&) {
            done_ = true;
        } catch (const Vardel::NonTextKey&) {
            done_ = true;
        }
        return done_;
    }

private:
    std::unique_ptr<Vardel::Decoder> decoder_;
    bool done_ = false;
};

}  // namespace

PYBIND11_MODULE(_scan, m) {
    m.doc() = "MessagePack values decoded one after another, and their JSON text.";
    m.attr("MAX_NESTING_DEPTH") = Vardel::MAX_NESTING_DEPTH;
    py::register_exception<Brindle::Json::NoJsonForm>(m, "NoJsonForm", PyExc_ValueError);
    m.def("unpack_values", &unpack_values, py::arg("data"), py::arg("start"), py::arg("stop"), py::arg("last"),
          py::arg("base"),
          "Decodes the values that start from start to before stop, a few hundred containers' worth: "
          "(values, count, end, cut, error).");
    m.def("json_lines", &json_lines, py::arg("data"), py::arg("start"), py::arg("stop"), py::arg("last"),
          py::arg("base"), py::arg("indent"), py::arg("reads_as_bytes"),
          "unpack_values, with each value's JSON text and a newline in place of the values.");
    py::class_<ValueScan>(m, "ValueScan", "Follows one value as its input arrives in pieces.")
        .def(py::init<>())
        .def("ready", &ValueScan::ready, py::arg("data"), py::arg("start"),
             "Whether the value at start is complete, or bound to fail whatever follows.");
}
