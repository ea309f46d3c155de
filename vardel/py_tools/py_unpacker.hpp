#pragma once

// Decodes MessagePack bytes straight into Python objects, reading the input in
// place through the Decoder. It builds the objects, and reports the errors, that
// decoding into a value tree and converting the tree with to_py would:
//
// - The tree route decodes the whole input before it converts anything, so a
//   wire error wins over any text that is not valid UTF-8. Here such text is
//   left as a placeholder and decoding goes on: as a value, the Ellipsis, and as
//   a map key, its text with the bytes that are not UTF-8 as lone surrogates
//   (neither is ever decoded otherwise). A placeholder costs what a good text
//   does, so bad text costs no more than good text.
// - Once the input has decoded, the first placeholder that survived, in the
//   order to_py converts (elements in order; in a map, each value before its
//   key), is reported with the error decoding its text raises. Its place in the
//   input is found again by walking the input along the placeholder's path. A
//   value that a later repeated key replaced is gone from its dict, and so is
//   never reported, as the tree route never converts it.
//
// The command line refuses any text that is not UTF-8, replaced or not: with
// TextErrors::ALL the first one in the input is reported at once.

#include <pybind11/pybind11.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include "../msgpack/decoder.hpp"
#include "../utf8.hpp"
#include "../utf8/errors.hpp"
#include "py_convert.hpp"
#include "py_errors.hpp"

namespace Vardel::PyTools {

namespace detail {

// Remembers recently made map keys, so that the keys repeated across the records
// of one input become one str object each (hashed once). Lives for one call.
class KeyCache {
public:
    static constexpr std::size_t MAX_KEY_LENGTH = 32;

    // A new reference to the str for `bytes`, or null when none is cached.
    PyObject* find(const std::uint8_t* bytes, std::size_t length, std::size_t slot) const {
        const Entry& entry = entries_[slot];
        if (entry.text && entry.length == length && std::memcmp(entry.bytes, bytes, length) == 0) {
            return pybind11::object(entry.text).release().ptr();
        }
        return nullptr;
    }

    void store(const std::uint8_t* bytes, std::size_t length, std::size_t slot, PyObject* text) {
        Entry& entry = entries_[slot];
        entry.text = pybind11::reinterpret_borrow<pybind11::object>(text);
        entry.length = static_cast<std::uint8_t>(length);
        std::memcpy(entry.bytes, bytes, length);
    }

    // Mixes the length with the first and last eight bytes (fewer for short keys).
    static std::size_t slot_of(const std::uint8_t* bytes, std::size_t length) {
        std::uint64_t front = 0;
        std::uint64_t back = 0;
        if (length >= 8) {
            std::memcpy(&front, bytes, 8);
            std::memcpy(&back, bytes + length - 8, 8);
        } else if (length >= 4) {
            std::uint32_t front32 = 0;
            std::uint32_t back32 = 0;
            std::memcpy(&front32, bytes, 4);
            std::memcpy(&back32, bytes + length - 4, 4);
            front = front32;
            back = back32;
        } else if (length > 0) {
            front = bytes[0] | std::uint64_t{bytes[length / 2]} << 8 | std::uint64_t{bytes[length - 1]} << 16;
        }
        const std::uint64_t mixed =
            (front * 0x9E3779B97F4A7C15ull) ^ (back * 0xC2B2AE3D27D4EB4Full) ^ (length * 0x165667B19E3779F9ull);
        return static_cast<std::size_t>(mixed >> 40) % SLOTS;
    }

private:
    static constexpr std::size_t SLOTS = 512;

    struct Entry {
        pybind11::object text;
        std::uint8_t length = 0;
        std::uint8_t bytes[MAX_KEY_LENGTH];
    };

    std::array<Entry, SLOTS> entries_{};
};

// Strict UTF-8 decoding, straight into the storage of a new str of the right
// width. The empty str and one-character strs up to U+00FF are the
// interpreter's shared objects (their hashes are already known), as its own
// decoder gives them. Returns null, with no error set, for text that is not
// UTF-8; throws when a str cannot be made. `routine` is the caller's, resolved
// in place the first time a text needs it.
inline PyObject* decode_text(const std::uint8_t* bytes, std::size_t length, utf8::Routine& routine) {
    // ASCII text up to this length is tested whole, longer text by its start.
    constexpr std::size_t SHORT_TEXT = 64;
    std::size_t ascii = 0;  // the length of a prefix known to be ASCII
    if (length <= 1) {
        if (length == 0) {
            return checked(PyUnicode_New(0, 0));
        }
        if (bytes[0] < 0x80) {
            return checked(PyUnicode_FromOrdinal(bytes[0]));
        }
        return nullptr;  // a lone byte of 0x80 or more is never UTF-8
    } else if (length <= SHORT_TEXT) {
        if (utf8::is_ascii(bytes, length)) {
            PyObject* text = checked(PyUnicode_New(static_cast<Py_ssize_t>(length), 127));
            std::memcpy(PyUnicode_DATA(text), bytes, length);
            return text;
        }
    } else if (utf8::is_ascii(bytes, SHORT_TEXT) && utf8::is_ascii(bytes + length - 8, 8)) {
        // Long text that starts with ASCII, and ends with eight bytes of it, is
        // taken for ASCII, and copied and checked in one pass. Text that ends
        // otherwise is measured first, so that text which then turns out not to
        // be UTF-8 (often cut short, so bad at its end) costs no copy made in
        // vain.
        PyObject* text = checked(PyUnicode_New(static_cast<Py_ssize_t>(length), 127));
        ascii = utf8::copy_ascii(bytes, length, PyUnicode_1BYTE_DATA(text));
        if (ascii == length) {
            return text;
        }
        Py_DECREF(text);
    }
    const utf8::Routine measure_routine = utf8::routine_for(length, utf8::SCALAR_MEASURE_BELOW, routine);
    const utf8::Routine decode_routine = utf8::routine_for(length, utf8::SCALAR_DECODE_BELOW, routine);
    utf8::Measure measure = utf8::measure(bytes + ascii, length - ascii, measure_routine);
    if (!measure.valid) {
        return nullptr;
    }
    measure.code_points += ascii;
    if (measure.code_points == 1 && measure.max_code_point <= 0xFF) {
        Py_UCS1 only = 0;
        utf8::decode(bytes, length, &only, 1, decode_routine);
        return checked(PyUnicode_FromOrdinal(only));
    }
    PyObject* text = checked(PyUnicode_New(static_cast<Py_ssize_t>(measure.code_points), measure.max_code_point));
    switch (PyUnicode_KIND(text)) {
        case PyUnicode_1BYTE_KIND:
            utf8::decode(bytes, length, PyUnicode_1BYTE_DATA(text), measure.code_points, decode_routine);
            break;
        case PyUnicode_2BYTE_KIND:
            utf8::decode(bytes, length, PyUnicode_2BYTE_DATA(text), measure.code_points, decode_routine);
            break;
        default:
            utf8::decode(bytes, length, PyUnicode_4BYTE_DATA(text), measure.code_points, decode_routine);
            break;
    }
    return text;
}

// Text of sizeof(Word) to 2 * sizeof(Word) bytes as a new str when it is
// ASCII, else null.
template <typename Word>
VARDEL_ALWAYS_INLINE PyObject* short_ascii_text(const std::uint8_t* bytes, std::size_t length) {
    const utf8::detail::Ends<Word> ends(bytes, length);
    if (!ends.ascii()) {
        return nullptr;
    }
    PyObject* text = checked(PyUnicode_New(static_cast<Py_ssize_t>(length), 127));
    ends.store(static_cast<std::uint8_t*>(PyUnicode_DATA(text)));
    return text;
}

// decode_text, with ASCII text of 4 to 16 bytes (the usual map key) and a lone
// ASCII character made in the decoder's loop rather than through a call.
VARDEL_ALWAYS_INLINE PyObject* decode_text_inline(const std::uint8_t* bytes, std::size_t length,
                                                  utf8::Routine& routine) {
    if (length - 4 <= 12) {
        PyObject* text = length >= 8 ? short_ascii_text<std::uint64_t>(bytes, length)
                                     : short_ascii_text<std::uint32_t>(bytes, length);
        if (text != nullptr) {
            return text;
        }
    } else if (length == 1 && bytes[0] < 0x80) {
        return checked(PyUnicode_FromOrdinal(bytes[0]));
    }
    return decode_text(bytes, length, routine);
}

}  // namespace detail

// Where text that is not UTF-8 is reported: the first that to_py would convert
// (AS_CONVERTED, the module's functions), or the first in the input, replaced
// or not (ALL, the command line).
enum class TextErrors { AS_CONVERTED, ALL };

namespace detail {

// How many entries to make room for in the dict of a map that declares
// `count`: no more than maps of that count have ended up holding so far in this
// input, as repeated keys leave a map smaller than it declares. A count of up
// to 64 seen for the first time gets room for all of it; a larger one, none.
// So repeated keys cannot make presized room cost more than a few maps' worth,
// while maps of the same shape, such as an array of records, are presized.
class PresizeHints {
public:
    PresizeHints() noexcept { small_.fill(UNSEEN); }

    std::size_t room_for(std::size_t count) const noexcept {
        if (count <= SMALL) {
            return small_[count] == UNSEEN ? count : small_[count];
        }
        if (large_) {
            const Hint& hint = (*large_)[count % LARGE_SLOTS];
            if (hint.count == count) {
                return hint.size;
            }
        }
        return 0;
    }

    void ended(std::size_t count, std::size_t size) {
        if (count <= SMALL) {
            small_[count] = static_cast<std::uint8_t>(std::min<std::size_t>(small_[count], size));
            return;
        }
        if (!large_) {
            large_ = std::make_unique<std::array<Hint, LARGE_SLOTS>>();
        }
        Hint& hint = (*large_)[count % LARGE_SLOTS];
        hint.size = hint.count == count ? std::min(hint.size, size) : size;
        hint.count = count;
    }

private:
    static constexpr std::size_t SMALL = 64;
    static constexpr std::uint8_t UNSEEN = 0xFF;
    static constexpr std::size_t LARGE_SLOTS = 32;
    struct Hint {
        std::size_t count = 0;
        std::size_t size = 0;
    };

    std::array<std::uint8_t, SMALL + 1> small_;
    std::unique_ptr<std::array<Hint, LARGE_SLOTS>> large_;
};

// Whether a str holds a surrogate, which only a placeholder does.
inline bool holds_surrogate(PyObject* text) noexcept {
    const Py_ssize_t length = PyUnicode_GET_LENGTH(text);
    const int kind = PyUnicode_KIND(text);
    if (kind == PyUnicode_1BYTE_KIND) {
        return false;
    }
    const void* data = PyUnicode_DATA(text);
    for (Py_ssize_t i = 0; i < length; ++i) {
        const Py_UCS4 unit = PyUnicode_READ(kind, data, i);
        if (unit >= 0xD800 && unit <= 0xDFFF) {
            return true;
        }
    }
    return false;
}

// A step of the path from the root to a placeholder: the container, and the
// index of a list's element or the key of a dict's entry.
struct PathStep {
    PyObject* container;  // borrowed
    Py_ssize_t index;
    PyObject* key;  // borrowed
};

// Reads what the Decoder has already read once, to find a placeholder's text
// again.
class Rereader {
public:
    Rereader(const std::uint8_t* data, std::size_t size) noexcept : data_(data), size_(size) {}

    // The offset where the value at `at` ends.
    std::size_t skip(std::size_t at) const {
        Decoder decoder(data_, size_, at);
        CheckSink none;
        decoder.value(none);
        return decoder.offset();
    }

    // The count of the array or map whose header is at `at`, whether it is a
    // map, and where its content starts.
    struct Container {
        std::size_t count;
        bool map;
        std::size_t content;
    };
    Container container(std::size_t at) const {
        ByteReader<std::uint8_t> reader = after_tag(at);
        const ContainerHeader header = read_container_header(reader, data_[at]);
        return {header.count, header.map, at + header.size};
    }

    // The content of the str whose header is at `at`: where it starts, and its
    // length.
    std::pair<std::size_t, std::size_t> text(std::size_t at) const {
        ByteReader<std::uint8_t> reader = after_tag(at);
        const std::size_t length = read_text_length(reader, data_[at]);
        return {reader.offset(), length};
    }

    // The offset of the header of the text `path` leads to: the value at its
    // end, or with `key`, the key of the last step's entry.
    std::size_t find(std::size_t start, const PathStep* path, std::size_t steps, bool key) const {
        std::size_t at = start;
        for (std::size_t step = 0; step < steps; ++step) {
            const Container container = this->container(at);
            at = container.content;
            if (!container.map) {
                for (Py_ssize_t element = 0; element < path[step].index; ++element) {
                    at = skip(at);
                }
                continue;
            }
            const std::string wanted = bytes_of_key(path[step].key);
            const bool last = step + 1 == steps;
            std::size_t value = 0;  // a repeated key's value is its last
            for (std::size_t entry = 0; entry < container.count; ++entry) {
                const auto [content, length] = text(at);
                const bool match = std::string_view(reinterpret_cast<const char*>(data_ + content), length) == wanted;
                if (match && last && key) {
                    return at;
                }
                at = content + length;
                if (match) {
                    value = at;
                }
                at = skip(at);
            }
            at = value;
        }
        return at;
    }

private:
    // A reader just after the tag byte at `at`.
    ByteReader<std::uint8_t> after_tag(std::size_t at) const noexcept { return {data_, data_ + at + 1, data_ + size_}; }

    // A key's bytes as the input holds them: those of a placeholder come back
    // through the error handler that made it.
    static std::string bytes_of_key(PyObject* key) {
        const pybind11::bytes bytes =
            pybind11::reinterpret_steal<pybind11::bytes>(PyUnicode_AsEncodedString(key, "utf-8", "surrogateescape"));
        if (!bytes) {
            throw pybind11::error_already_set();
        }
        return bytes;
    }

    const std::uint8_t* data_;
    std::size_t size_;
};

// Raises the error that decoding the `length` bytes of text at `text` raises,
// with a note that places it in the input that starts at `base`, counting
// offsets from `base_offset` bytes before that. The error is the interpreter's
// own UnicodeDecodeError, made from where and why the text goes wrong, and
// raised as its decoder raises it.
[[noreturn]] inline void raise_bad_text(const std::uint8_t* base, const std::uint8_t* text, std::size_t length,
                                        bool key, std::size_t base_offset, utf8::Routine& routine) {
    const std::optional<utf8::TextError> found = utf8::locate_error(text, length, routine);
    if (!found) {
        throw std::logic_error("MessagePack decoder: text judged not UTF-8 decoded");
    }
    const auto offset = base_offset + static_cast<std::size_t>(text - base);
    const std::string note =
        detail::format("byte 0x%02x at offset %zu, in the %s whose text starts at offset %zu, is not valid UTF-8",
                       text[found->start], offset + found->start, key ? "map key" : "str", offset);
    const pybind11::object error = pybind11::reinterpret_steal<pybind11::object>(PyUnicodeDecodeError_Create(
        "utf-8", reinterpret_cast<const char*>(text), static_cast<Py_ssize_t>(length),
        static_cast<Py_ssize_t>(found->start), static_cast<Py_ssize_t>(found->end), utf8::reason_of(found->kind)));
    if (!error) {
        throw_pending_error();
    }
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
    add_note(note);
    throw pybind11::error_already_set();
}

}  // namespace detail

// Builds Python objects from what the Decoder reads. Every container goes into
// its parent as soon as its header is read and is filled in place, so the root
// owns everything made so far and dropping it frees a failed decode at once.
class PySink {
public:
    static constexpr bool BUILDS = true;

    // Decodes from the input that starts at `base`; notes count offsets from
    // `base_offset` bytes before it.
    PySink(const std::uint8_t* base, utf8::Routine routine, TextErrors text_errors,
           std::size_t base_offset = 0) noexcept
        : base_(base), base_offset_(base_offset), routine_(routine), text_errors_(text_errors) {}
    PySink(const PySink&) = delete;
    PySink& operator=(const PySink&) = delete;
    ~PySink() { Py_XDECREF(key_); }

    // The scalars are taken inline in the decoder's loop.
    VARDEL_ALWAYS_INLINE void nil() { add(Py_NewRef(Py_None)); }
    VARDEL_ALWAYS_INLINE void boolean(bool value) { add(Py_NewRef(value ? Py_True : Py_False)); }
    VARDEL_ALWAYS_INLINE void signed_int(std::int64_t value) { add(detail::checked(PyLong_FromLongLong(value))); }
    VARDEL_ALWAYS_INLINE void unsigned_int(std::uint64_t value) {
        add(detail::checked(PyLong_FromUnsignedLongLong(value)));
    }
    VARDEL_ALWAYS_INLINE void float64(double value) { add(detail::checked(PyFloat_FromDouble(value))); }

    void text(const std::uint8_t* data, std::size_t length) {
        PyObject* text = detail::decode_text_inline(data, length, routine_);
        add(text != nullptr ? text : bad_value(data, length));
    }

    void binary(const std::uint8_t* data, std::size_t length) {
        add(detail::checked(
            PyBytes_FromStringAndSize(reinterpret_cast<const char*>(data), static_cast<Py_ssize_t>(length))));
    }

    void key(const std::uint8_t* data, std::size_t length) { key_ = make_key(data, length); }

    void begin_array(std::size_t count) {
        PyObject* list = detail::checked(PyList_New(static_cast<Py_ssize_t>(count)));
        enter(list, 0, count);
    }

    // A dict of up to 5 entries needs no room made.
    void begin_map(std::size_t count) {
        const std::size_t room = count > 5 ? presize_hints_.room_for(count) : 0;
        PyObject* dict = detail::checked(room > 5 ? new_presized_dict(static_cast<Py_ssize_t>(room)) : PyDict_New());
        enter(dict, IN_DICT, count);
    }

    void end_array() noexcept { leave(); }
    void end_map() {
        if (declared_ > 5) {
            presize_hints_.ended(declared_, static_cast<std::size_t>(PyDict_GET_SIZE(current_)));
        }
        leave();
    }

    // The decoded object, or the error of the first text that to_py would fail
    // on; the value was decoded from offset `start` of `size` bytes.
    pybind11::object finish(std::size_t size, std::size_t start) {
        if (bad_texts_ != 0) {
            report_bad_text(size, start);
        }
        return std::move(root_);
    }

private:
    // A container being filled: the one values now go to lives in current_ and
    // index_, those around it on open_.
    struct Open {
        PyObject* container;   // borrowed: its parent, or root_, owns it
        Py_ssize_t index;      // next list slot, IN_DICT or AT_ROOT
        std::size_t declared;  // the count its header declares
    };
    static constexpr Py_ssize_t IN_DICT = -1;
    static constexpr Py_ssize_t AT_ROOT = -2;

    // Keys are cached only once an input has shown that it has many.
    static constexpr std::size_t KEYS_BEFORE_CACHING = 64;

    // Stores a new reference where the next value belongs.
    VARDEL_ALWAYS_INLINE void add(PyObject* value) {
        if (index_ >= 0) {
            PyList_SET_ITEM(current_, index_++, value);
        } else if (index_ == IN_DICT) {
            add_to_dict(value);
        } else {
            root_ = pybind11::reinterpret_steal<pybind11::object>(value);
        }
    }

    void add_to_dict(PyObject* value) {
        const int status = PyDict_SetItem(current_, key_, value);
        Py_DECREF(value);
        Py_CLEAR(key_);
        if (status != 0) {
            throw pybind11::error_already_set();
        }
    }

    // Puts a new container where the next value belongs and fills it from now on.
    void enter(PyObject* container, Py_ssize_t index, std::size_t declared) {
        add(container);
        open_.push({current_, index_, declared_});
        current_ = container;
        index_ = index;
        declared_ = declared;
    }

    void leave() noexcept {
        const Open& outer = open_.top();
        current_ = outer.container;
        index_ = outer.index;
        declared_ = outer.declared;
        open_.pop();
    }

    PyObject* make_key(const std::uint8_t* bytes, std::size_t length) {
        if (length > detail::KeyCache::MAX_KEY_LENGTH || ++keys_seen_ <= KEYS_BEFORE_CACHING) {
            PyObject* text = detail::decode_text_inline(bytes, length, routine_);
            return text != nullptr ? text : bad_key(bytes, length);
        }
        if (!key_cache_) {
            key_cache_ = std::make_unique<detail::KeyCache>();
        }
        const std::size_t slot = detail::KeyCache::slot_of(bytes, length);
        if (PyObject* cached = key_cache_->find(bytes, length, slot)) {
            return cached;
        }
        PyObject* text = detail::decode_text_inline(bytes, length, routine_);
        if (text == nullptr) {
            text = bad_key(bytes, length);
        }
        key_cache_->store(bytes, length, slot, text);
        return text;
    }

    // The placeholder of a text value that is not UTF-8.
    PyObject* bad_value(const std::uint8_t* bytes, std::size_t length) {
        ++bad_texts_;
        if (text_errors_ == TextErrors::ALL) {
            detail::raise_bad_text(base_, bytes, length, false, base_offset_, routine_);
        }
        return Py_NewRef(Py_Ellipsis);
    }

    // The placeholder of a map key that is not UTF-8: its text with each byte
    // that is not UTF-8 as a lone surrogate (as the surrogateescape error
    // handler makes it), which no strict decoding makes. A repeated key stays
    // the same key, and the dict keeps the layout of str keys.
    PyObject* bad_key(const std::uint8_t* bytes, std::size_t length) {
        ++bad_texts_;
        if (text_errors_ == TextErrors::ALL) {
            detail::raise_bad_text(base_, bytes, length, true, base_offset_, routine_);
        }
        return detail::checked(PyUnicode_DecodeUTF8(reinterpret_cast<const char*>(bytes),
                                                    static_cast<Py_ssize_t>(length), "surrogateescape"));
    }

    // Raises the error of the first placeholder in to_py's order of conversion,
    // if one survived: the elements of a list in order; the entries of a dict in
    // order, each value (and all below it) before its key.
    void report_bad_text(std::size_t size, std::size_t start) {
        struct Visit {
            PyObject* container;
            Py_ssize_t position;
            PyObject* key;  // the key of the entry being visited, checked after its value
        };
        const auto bad_value = [](PyObject* value) { return value == Py_Ellipsis; };
        const auto nested = [](PyObject* value) { return PyList_CheckExact(value) || PyDict_CheckExact(value); };
        const auto bad_key = [](PyObject* key) { return key != nullptr && detail::holds_surrogate(key); };
        CollectionsPlover::SmallStack<Visit, 32> visits;
        bool key = false;
        if (bad_value(root_.ptr())) {
            return raise_at(visits, false, size, start);
        }
        if (!nested(root_.ptr())) {
            return;
        }
        visits.push({root_.ptr(), 0, nullptr});
        while (!visits.empty()) {
            Visit& visit = visits.top();
            PyObject* value = nullptr;
            if (PyList_CheckExact(visit.container)) {
                if (visit.position < PyList_GET_SIZE(visit.container)) {
                    value = PyList_GET_ITEM(visit.container, visit.position++);
                }
            } else if (!PyDict_Next(visit.container, &visit.position, &visit.key, &value)) {
                value = nullptr;
            }
            if (value == nullptr) {
                visits.pop();
                if (!visits.empty() && bad_key(visits.top().key)) {
                    key = true;
                    break;
                }
                continue;
            }
            if (bad_value(value)) {
                break;
            }
            if (nested(value)) {
                visits.push({value, 0, nullptr});
            } else if (bad_key(visit.key)) {
                key = true;
                break;
            }
        }
        if (!visits.empty()) {
            raise_at(visits, key, size, start);
        }
    }

    // Raises the error of the placeholder the visits lead to.
    template <typename Visits>
    [[noreturn]] void raise_at(Visits& visits, bool key, std::size_t size, std::size_t start) {
        std::vector<detail::PathStep> path;
        for (std::size_t i = 0; i < visits.size(); ++i) {
            const auto& visit = visits[i];
            path.push_back({visit.container, visit.position - 1, visit.key});
        }
        const detail::Rereader input(base_, size);
        const std::size_t header = input.find(start, path.data(), path.size(), key);
        const auto [content, length] = input.text(header);
        detail::raise_bad_text(base_, base_ + content, length, key, base_offset_, routine_);
    }

    pybind11::object root_;
    PyObject* current_ = nullptr;
    Py_ssize_t index_ = AT_ROOT;
    std::size_t declared_ = 0;
    CollectionsPlover::SmallStack<Open, 32> open_;
    PyObject* key_ = nullptr;  // owned: the key of the dict value that comes next
    std::size_t bad_texts_ = 0;
    std::size_t keys_seen_ = 0;
    std::unique_ptr<detail::KeyCache> key_cache_;
    detail::PresizeHints presize_hints_;
    const std::uint8_t* base_;
    std::size_t base_offset_;
    utf8::Routine routine_;
    TextErrors text_errors_;
};

namespace detail {

// Keeps the cyclic garbage collector from running while a decode creates its
// containers: none of them can be garbage yet, and a large input would set off
// one collection after another. Small inputs cannot create enough objects to
// start a collection, so they skip the pause.
class CollectorPause {
public:
    explicit CollectorPause(bool wanted) noexcept : was_enabled_(wanted && PyGC_Disable() != 0) {}
    ~CollectorPause() {
        if (was_enabled_) {
            PyGC_Enable();
        }
    }
    CollectorPause(const CollectorPause&) = delete;
    CollectorPause& operator=(const CollectorPause&) = delete;

private:
    bool was_enabled_;
};

}  // namespace detail

// The object encoded at offset `start` of the `size` bytes at `data`, decoded
// in place, and the offset where its encoding ends; bytes after it are
// ignored. Fails with the error that Unpacker and to_py report (with
// TextErrors::ALL, text that is not UTF-8 fails wherever it stands). Text is
// decoded by `routine`, the fastest this CPU runs unless a test asks for
// another. The note of a text that is not UTF-8 counts offsets from
// `base_offset` bytes before `data`, for data that is a piece of a longer input.
VARDEL_ALWAYS_INLINE std::pair<pybind11::object, std::size_t> unpack_at(
    const std::uint8_t* data, std::size_t size, std::size_t start, TextErrors text_errors = TextErrors::AS_CONVERTED,
    utf8::Routine routine = utf8::Routine::BEST, std::size_t base_offset = 0) {
    const detail::CollectorPause collector_pause(size - start > 4096);
    PySink sink(data, routine, text_errors, base_offset);
    Decoder decoder(data, size, start);
    decoder.value(sink);
    return {sink.finish(size, start), decoder.offset()};
}

// The object encoded at the front of `data`.
VARDEL_ALWAYS_INLINE pybind11::object unpack_from_bytes(const std::uint8_t* data, std::size_t size,
                                                        utf8::Routine routine = utf8::Routine::BEST) {
    return unpack_at(data, size, 0, TextErrors::AS_CONVERTED, routine).first;
}

// The object encoded at the front of `data`, for the module's functions: a
// failure of the wire is raised with a note that says where it happened.
inline pybind11::object unpack_object(const std::uint8_t* data, std::size_t size) {
    return with_decode_notes(data, size, [&]() VARDEL_ALWAYS_INLINE_LAMBDA { return unpack_from_bytes(data, size); });
}

}  // namespace Vardel::PyTools
