#pragma once

// Encodes Python objects straight into MessagePack bytes, in one depth-first pass
// that converts every value exactly once. It writes exactly the bytes that
// converting with from_py and encoding the tree would write, and fails with the
// same exception for the same input: conversion errors as they are met, depth
// first, and the encoder's length errors only once the whole object has
// converted, as the tree route reports them.
//
// The output is written front to back and holds nothing but encoded values.
// What can only be settled later is kept beside it:
// - a container whose length changed while it was written (Python code run by
//   a list subclass's iteration can change any container) gets its header
//   replaced (Rewrites);
// - a dict whose keys are not all exact str can hold two keys with the same
//   bytes (the str "a" and the bytes b"a"). Such keys merge as the tree's map
//   merges them: the entry keeps the first key's position and takes the last
//   value. Every value is written where it is met; where each entry's key and
//   value were written is recorded (entries_), which keys each dict has met
//   (Merges), and once the dict is complete its entries are emitted in their
//   final order, each with its last value, replaced values left out (Rewrites);
// - an item too long for its length field writes nothing: its error waits in a
//   list kept in the order of the final encoding (Deferred), and is raised if
//   it is still there once everything has converted.
// The final encoding is assembled from the output and the rewrites in one pass.
//
// Nesting is tracked on an explicit stack of frames, so a deep object costs no
// native stack per level. The frames also say where the conversion stands, so
// a failure can say where in the object it happened (failure_note).

#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "../byte_buffer.hpp"
#include "../collections/hashing.hpp"
#include "../collections/small_stack.hpp"
#include "../msgpack/constants.hpp"
#include "../rewrites.hpp"
#include "../utf8.hpp"
#include "bytes_writer.hpp"
#include "object_notes.hpp"
#include "py_convert.hpp"
#include "py_errors.hpp"

namespace Vardel::PyTools {

namespace detail {

// How many runs of Python code that a pack started (the iteration of a list or
// tuple subclass) are going on now, in any thread. A pack called while one is
// going on (most often by that very code) keeps its encoder on the heap, so
// that pack called from __iter__ within pack costs little native stack per
// level; any other keeps it on the stack, which costs no allocation. Each call
// holds the interpreter lock except while such Python code lets other threads
// go on, and the module lives in one interpreter only, so the lock guards the
// count. A pack in another thread that meets one only pays for an allocation,
// and the count is back at 0 whenever no such code runs.
inline unsigned python_code_running = 0;

// Counts the Python code that runs during its lifetime.
class PythonCodeRuns {
public:
    PythonCodeRuns() noexcept { ++python_code_running; }
    ~PythonCodeRuns() { --python_code_running; }
    PythonCodeRuns(const PythonCodeRuns&) = delete;
    PythonCodeRuns& operator=(const PythonCodeRuns&) = delete;
};

}  // namespace detail

// Walks a Python object depth first and appends its encoding to a BytesWriter.
class PyPacker {
public:
    // Text is encoded by `routine`, the fastest this CPU runs unless a test asks
    // for another.
    explicit PyPacker(BytesWriter& out, utf8::Routine routine = utf8::Routine::BEST) : out_(out), routine_(routine) {}
    PyPacker(const PyPacker&) = delete;
    PyPacker& operator=(const PyPacker&) = delete;
    ~PyPacker() {
        while (!frames_.empty()) {
            pop_frame();
        }
    }

    // Converts `obj` completely, then throws the first length error that the
    // final encoding would meet, if any.
    void pack(PyObject* obj) {
        if (is_iterated(obj)) [[unlikely]] {
            pack_iterated(obj);
        } else {
            pack_walked(obj);
        }
    }

    // The bytes object holding the finished encoding.
    pybind11::bytes finish() && {
        if (!rare_ || rare_->rewrites.empty()) {
            return std::move(out_).finish();
        }
        return assemble();
    }

    // Once pack has thrown: where in the object the failure happened and what
    // the value there was (see note_for), or nothing when the failure was not
    // about one value (memory ran out, say).
    std::string failure_note() const { return rare_ ? rare_->note : std::string(); }

    // Once pack has thrown: what Python code run while the note was made raised
    // that is no Exception (KeyboardInterrupt, SystemExit), which must go on in
    // place of the failure; or nothing.
    pybind11::object take_interruption() noexcept { return std::move(interruption_); }

private:
    // A list or tuple subclass, read through its own iteration (PyKind::SEQUENCE).
    VARDEL_ALWAYS_INLINE static bool is_iterated(PyObject* obj) noexcept {
        PyTypeObject* const type = Py_TYPE(obj);
        return PyType_HasFeature(type, Py_TPFLAGS_LIST_SUBCLASS | Py_TPFLAGS_TUPLE_SUBCLASS) && type != &PyList_Type &&
               type != &PyTuple_Type;
    }

    // The object walked from the start, by element and run.
    [[gnu::noinline]] void pack_walked(PyObject* obj) {
        if (element(obj)) {
            run();
        }
        if (rare_) {
            settle();
        }
    }

    // An object read through its own iteration, whose Python code may call pack
    // again: started from a frame that holds little, so that pack called from
    // __iter__ within pack costs little native stack per level.
    [[gnu::noinline]] void pack_iterated(PyObject* obj) {
        open_iterator(obj);
        run();
        if (rare_) {
            settle();
        }
    }

    // Once everything has converted: throws the first length error, if any,
    // or makes the rewrites ready. Out of line, as rarely needed.
    [[gnu::noinline]] void settle() {
        if (!rare_->deferred.empty()) {
            const Deferred& first = rare_->deferred.front();
            rare_->note = first.note;
            throw std::runtime_error(first.message);
        }
        rare_->rewrites.seal();
    }

    // The final encoding, from the output and the rewrites: kept out of line,
    // since its walk keeps a stack of its own on the native stack.
    [[gnu::noinline]] pybind11::bytes assemble() const {
        std::size_t size = 0;
        rare_->rewrites.walk(out_.data(), out_.size(),
                             [&size](const std::uint8_t*, std::size_t length) { size += length; });
        PyObject* result = detail::checked(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size)));
        auto* to = reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(result));
        rare_->rewrites.walk(out_.data(), out_.size(), [&to](const std::uint8_t* bytes, std::size_t length) {
            std::memcpy(to, bytes, length);
            to += length;
        });
        return pybind11::reinterpret_steal<pybind11::bytes>(result);
    }

    using Sized = buffer::Sized;

    // --- frames ---------------------------------------------------------------

    // The header of an open container.
    struct Header {
        std::size_t at;         // where it was written
        std::size_t announced;  // the count it announced
        // When that count did not fit a header: the index of its error among
        // the deferred ones (which no later error moves while it is open).
        std::size_t error;
        std::uint8_t size;  // its length in bytes; 0 when the count did not fit it
    };

    // An exact list or tuple, read by index (see items_of).
    struct SequenceFrame {
        PyObject* container;  // owned
        Py_ssize_t next;      // the element after the one being converted
        Header header;
    };

    // A list or tuple subclass, read through its own iteration.
    struct IteratorFrame {
        PyObject* container;  // owned
        PyObject* iterator;   // owned; null until the iteration has started
        std::size_t count;    // elements met, the one being converted included
        Header header;
    };

    // The keys a dict has met since its keys could merge, and what merging did.
    struct Merges {
        std::unordered_map<std::string, std::size_t, CollectionsPlover::KeyedStringHash> first;  // key bytes -> entry
        std::vector<std::size_t> value_of;  // per entry: the entry whose value it ends with
        std::vector<bool> dropped;          // per entry: merged into an earlier one
        std::size_t dropped_count = 0;
    };

    // A dict (or subclass), read from its storage; its entries are recorded
    // from entries_at on in entries_.
    struct DictFrame {
        PyObject* container;  // owned
        // The key of the entry being converted, which stands just before
        // `position`: borrowed, and named in a note only while the dict still
        // holds it there (see key_of).
        PyObject* key;
        // A value whose key is written, converted before the next entry: borrowed,
        // from a dict that no Python code has run on since it was read.
        PyObject* pending;
        Merges* merges;       // how its keys merge, once they can (a key that is not an exact str)
        Py_ssize_t position;  // where its iteration goes on
        std::size_t entries_at;
        Header header;
    };

    using Frame = std::variant<SequenceFrame, IteratorFrame, DictFrame>;

    // Where an entry of an open dict was written: its key, whose text of
    // `key_length` bytes ends where the value starts, then its value. A key too
    // long for a str was not written.
    struct EntryAt {
        std::size_t key;
        std::size_t key_length;
        std::size_t value;
    };

    // A length error waiting for the conversion to end: where its item would
    // have been written, and where it lies: in the key or the value of the last
    // of the first `entries` of entries_ (in no entry when 0). When a dict
    // completes, the errors of its entries come to lie in the entry its parent
    // is writing.
    struct Deferred {
        const char* message;
        std::string note;
        std::size_t position;
        std::size_t entries;
        bool in_key;
    };

    // What only unusual input needs, made when first needed.
    struct Rare {
        std::vector<std::unique_ptr<Merges>> merges;  // one per open dict whose keys can merge
        std::vector<Deferred> deferred;               // in the order of the final encoding
        Rewrites rewrites;
        std::string note;  // where the call failed, once it has
    };

    Rare& rare() {
        if (!rare_) {
            rare_ = std::make_unique<Rare>();
        }
        return *rare_;
    }

    // Where the item being converted stands, for the note of an error it causes.
    // Sixteen bytes, so that it travels in registers, also to the functions
    // out of line.
    struct Place {
        enum class Kind : std::uint8_t {
            CURRENT,      // it is the top frame's current item, or the outermost object
            CURRENT_KEY,  // it is the key of the top dict frame's current entry
            ELEMENT,      // element `index` of the list or tuple written without a frame
            VALUE,        // the value at `key` in the dict written without a frame
            KEY,          // a key of the dict written without a frame
        };
        Kind kind;
        union {
            Py_ssize_t index;  // ELEMENT
            PyObject* key;     // VALUE
        };

        static constexpr Place current() noexcept { return {Kind::CURRENT, {0}}; }
        static constexpr Place current_key() noexcept { return {Kind::CURRENT_KEY, {0}}; }
        static constexpr Place element(Py_ssize_t index) noexcept { return {Kind::ELEMENT, {index}}; }
        static Place value_at(PyObject* key) noexcept {
            Place place{Kind::VALUE, {0}};
            place.key = key;
            return place;
        }
        static constexpr Place leaf_key() noexcept { return {Kind::KEY, {0}}; }

        bool is_key() const noexcept { return kind == Kind::CURRENT_KEY || kind == Kind::KEY; }
    };

    // --- the walk ---------------------------------------------------------------

    // Writes `obj` whole and returns false when it needs no frame: a scalar, or
    // an exact list, tuple or dict that holds no container (with exact str keys,
    // for a dict). Otherwise it leaves a frame on the stack for what is left and
    // returns true. `obj` is borrowed: nothing here runs Python code before a
    // frame holds its own reference.
    VARDEL_ALWAYS_INLINE bool element(PyObject* obj) {
        switch (classify(obj)) {
            case PyKind::LIST:
                return leaf_sequence(obj, list_items(obj));
            case PyKind::TUPLE:
                return leaf_sequence(obj, tuple_items(obj));
            case PyKind::DICT:
                return leaf_dict(obj);
            case PyKind::SEQUENCE:
                open_iterator(obj);
                return true;
            default:
                scalar(obj, Place::current());
                return false;
        }
    }

    // Writes `obj` and returns true when it is no container; returns false, and
    // writes nothing, for a container.
    VARDEL_ALWAYS_INLINE bool scalar(PyObject* obj, Place place) {
        PyTypeObject* const type = Py_TYPE(obj);
        if (type == &PyUnicode_Type) {
            pack_text(obj, place);
            return true;
        }
        if (type == &PyLong_Type) {
            pack_int(obj, place);
            return true;
        }
        if (type == &PyFloat_Type) {
            pack_double(PyFloat_AS_DOUBLE(obj));
            return true;
        }
        switch (classify(obj)) {
            case PyKind::STR:
                pack_text(obj, place);
                return true;
            case PyKind::INT:
                pack_int(obj, place);
                return true;
            case PyKind::FLOAT:
                pack_double(PyFloat_AS_DOUBLE(obj));
                return true;
            case PyKind::NONE:
                out_.write_byte(tag::NIL);
                return true;
            case PyKind::BOOL:
                out_.write_byte(obj == Py_True ? tag::TRUE : tag::FALSE);
                return true;
            case PyKind::BYTES:
                pack_bytes(obj, place);
                return true;
            case PyKind::LIST:
            case PyKind::TUPLE:
            case PyKind::SEQUENCE:
            case PyKind::DICT:
                return false;
            case PyKind::UNSUPPORTED:
                break;
        }
        refuse_unsupported(obj, place);
    }

    // Containers are written on the spot while their elements are scalars:
    // writing a scalar runs no Python code, so the container cannot change
    // meanwhile and needs no frame. At the first element that is a container,
    // the container gets its frame, at that element, and run() carries on.

    bool leaf_sequence(PyObject* sequence, SequenceItems items) {
        const auto count = static_cast<std::size_t>(items.size);
        if (!buffer::fits_length(count)) [[unlikely]] {
            push_sequence(sequence, 0, open_frame_header(sequence, Sized::ARRAY, count));
            return true;
        }
        const std::size_t header_at = open_header(sequence, Sized::ARRAY, count);
        for (Py_ssize_t i = 0; i < items.size; ++i) {
            if (!scalar(items.at[i], Place::element(i))) {
                push_sequence(sequence, i, written_header(header_at, Sized::ARRAY, count));
                return true;
            }
        }
        return false;
    }

    // Out of line, so that the loop over scalars keeps a small frame.
    [[gnu::noinline]] void push_sequence(PyObject* sequence, Py_ssize_t next, const Header& header) {
        push(SequenceFrame{.container = sequence, .next = next, .header = header});
    }

    bool leaf_dict(PyObject* dict) {
        const auto length = static_cast<std::size_t>(PyDict_GET_SIZE(dict));
        const std::size_t entries_at = entries_.size();
        if (!buffer::fits_length(length)) [[unlikely]] {
            push(DictFrame{.container = dict,
                           .key = nullptr,
                           .pending = nullptr,
                           .merges = nullptr,
                           .position = 0,
                           .entries_at = entries_at,
                           .header = open_frame_header(dict, Sized::MAP, length)});
            return true;
        }
        const std::size_t header_at = open_header(dict, Sized::MAP, length);
        // Where each entry is written is kept, in case a later key or value
        // gives the dict a frame after all, which needs them.
        entries_.reserve(entries_at + length);
        Py_ssize_t position = 0;
        PyObject* key = nullptr;
        PyObject* value = nullptr;
        while (true) {
            const Py_ssize_t entry_at = position;
            if (!next_entry(dict, &position, &key, &value)) {
                break;
            }
            if (!Py_IS_TYPE(key, &PyUnicode_Type)) [[unlikely]] {
                // Keys that can merge are written by the frame, from this one on.
                push(DictFrame{.container = dict,
                               .key = nullptr,
                               .pending = nullptr,
                               .merges = nullptr,
                               .position = entry_at,
                               .entries_at = entries_at,
                               .header = written_header(header_at, Sized::MAP, length)});
                return true;
            }
            const std::size_t key_at = out_.size();
            const std::size_t key_length = pack_text(key, Place::leaf_key());
            entries_.push_reserved({key_at, key_length, out_.size()});
            if (!scalar(value, Place::value_at(key))) {
                push(DictFrame{.container = dict,
                               .key = key,
                               .pending = value,
                               .merges = nullptr,
                               .position = position,
                               .entries_at = entries_at,
                               .header = written_header(header_at, Sized::MAP, length)});
                return true;
            }
        }
        entries_.truncate(entries_at);
        if (rare_) {
            settle_deferred(entries_at);
        }
        return false;
    }

    // Runs until every open container is complete.
    [[gnu::noinline]] void run() {
        while (!frames_.empty()) {
            Frame& frame = frames_.top();
            bool opened = false;
            if (auto* sequence = std::get_if<SequenceFrame>(&frame)) {
                opened = step(*sequence);
            } else if (auto* dict = std::get_if<DictFrame>(&frame)) {
                opened = step(*dict);
            } else {
                opened = step(std::get<IteratorFrame>(frame));
            }
            if (!opened) {
                close_top();
            }
        }
    }

    // Each step writes elements until one opens a container (true; the frame
    // may then be gone) or the container is done (false).

    bool step(SequenceFrame& frame) {
        return Py_IS_TYPE(frame.container, &PyList_Type) ? step_items<list_items>(frame)
                                                         : step_items<tuple_items>(frame);
    }

    template <SequenceItems (*items_of)(PyObject*) noexcept>
    bool step_items(SequenceFrame& frame) {
        // Python code run while an element converts may change a list; its
        // elements and length are read again at every step, as the list's own
        // iterator does.
        while (true) {
            const SequenceItems items = items_of(frame.container);
            if (frame.next >= items.size) {
                return false;
            }
            if (element(items.at[frame.next++])) {
                return true;
            }
        }
    }

    // The calls that run Python code, which may call pack again: each out of
    // line, so that what stays on the native stack meanwhile is small.
    [[gnu::noinline]] static PyObject* next_item(PyObject* iterator) {
        const detail::PythonCodeRuns runs;
        return PyIter_Next(iterator);
    }

    [[gnu::noinline]] static PyObject* iterator_of(PyObject* sequence) {
        const detail::PythonCodeRuns runs;
        return PyObject_GetIter(sequence);
    }

    // List and tuple subclasses go through the iteration protocol, which may run
    // Python code and yield any number of elements.
    bool step(IteratorFrame& frame) {
        while (true) {
            const auto item = pybind11::reinterpret_steal<pybind11::object>(next_item(frame.iterator));
            if (!item) {
                if (PyErr_Occurred()) {
                    fail_iteration();
                }
                return false;
            }
            ++frame.count;
            if (element(item.ptr())) {
                return true;
            }
        }
    }

    bool step(DictFrame& frame) {
        if (PyObject* value = std::exchange(frame.pending, nullptr)) {
            if (element(value)) {
                return true;
            }
        }
        PyObject* key = nullptr;
        PyObject* value = nullptr;
        while (next_entry(frame.container, &frame.position, &key, &value)) {
            frame.key = key;
            const std::size_t key_at = out_.size();
            std::size_t key_length = 0;
            if (Py_IS_TYPE(key, &PyUnicode_Type)) {
                key_length = pack_text(key, Place::current_key());
            } else {
                key_length = pack_key(key);
                if (frame.merges == nullptr) {
                    start_merging(frame);  // exact str keys are distinct, and so are their bytes
                }
            }
            entries_.push({key_at, key_length, out_.size()});
            if (frame.merges != nullptr) {
                merge(*frame.merges, entries_.size() - 1 - frame.entries_at, entries_.top());
            }
            if (element(value)) {
                return true;
            }
        }
        return false;
    }

    // List and tuple subclasses always have a frame: their iteration runs
    // Python code from the start.
    // Its frame is pushed out of line, and the iteration started from a frame
    // that holds little (see iterator_of).
    [[gnu::noinline]] void open_iterator(PyObject* sequence) {
        push_iterator(sequence);
        PyObject* const iterator = iterator_of(sequence);
        if (iterator == nullptr) {
            fail_iteration();
        }
        std::get<IteratorFrame>(frames_.top()).iterator = iterator;
    }

    [[gnu::noinline]] void push_iterator(PyObject* sequence) {
        const Header header = open_frame_header(sequence, Sized::ARRAY, static_cast<std::size_t>(Py_SIZE(sequence)));
        push(IteratorFrame{.container = sequence, .iterator = nullptr, .count = 0, .header = header});
    }

    // Checks the depth of a new container, writes its header for `count`,
    // which fits one, and returns where.
    VARDEL_ALWAYS_INLINE std::size_t open_header(PyObject* container, Sized form, std::size_t count) {
        if (!nesting_allowed(frames_.size())) [[unlikely]] {
            refuse_too_deep(container);
        }
        const std::size_t at = out_.size();
        write_header(out_, form, count);
        return at;
    }

    // The header of a container that has a frame from the start: written as
    // open_header writes it, or, for a count too large for one, left out with
    // its error deferred.
    Header open_frame_header(PyObject* container, Sized form, std::size_t count) {
        if (buffer::fits_length(count)) {
            return written_header(open_header(container, form, count), form, count);
        }
        if (!nesting_allowed(frames_.size())) [[unlikely]] {
            refuse_too_deep(container);
        }
        defer(form, container, Place::current());
        return {.at = out_.size(), .announced = count, .error = rare_->deferred.size() - 1, .size = 0};
    }

    // The header written at `at` for `count` elements or entries, which is as
    // long as writing it again makes it.
    static Header written_header(std::size_t at, Sized form, std::size_t count) {
        HeaderBytes bytes;
        write_header(bytes, form, count);
        return {.at = at, .announced = count, .error = 0, .size = static_cast<std::uint8_t>(bytes.size)};
    }

    template <typename Buffer>
    VARDEL_ALWAYS_INLINE static void write_header(Buffer& to, Sized form, std::size_t count) {
        if (form == Sized::ARRAY) {
            buffer::pack_array_header(to, count);
        } else {
            buffer::pack_map_header(to, count);
        }
    }

    // Gives an open container a frame, which holds its own reference to it.
    template <typename Kind>
    void push(const Kind& frame) {
        frames_.push(Frame{frame});
        Py_INCREF(frame.container);
    }

    void pop_frame() noexcept {
        Frame& frame = frames_.top();
        PyObject* references[2] = {nullptr, nullptr};
        if (auto* sequence = std::get_if<SequenceFrame>(&frame)) {
            references[0] = sequence->container;
        } else if (auto* iteration = std::get_if<IteratorFrame>(&frame)) {
            references[0] = iteration->container;
            references[1] = iteration->iterator;
        } else {
            DictFrame& dict = std::get<DictFrame>(frame);
            entries_.truncate(dict.entries_at);
            if (dict.merges != nullptr) {
                rare_->merges.pop_back();
            }
            references[0] = dict.container;
        }
        frames_.pop();
        // Last, since letting them go may run Python code.
        Py_XDECREF(references[1]);
        Py_DECREF(references[0]);
    }

    // A container is complete: its header must announce what it holds.
    void close_top() {
        Frame& frame = frames_.top();
        if (auto* sequence = std::get_if<SequenceFrame>(&frame)) {
            close_array(sequence->header, static_cast<std::size_t>(sequence->next), sequence->container);
        } else if (auto* iteration = std::get_if<IteratorFrame>(&frame)) {
            close_array(iteration->header, iteration->count, iteration->container);
        } else {
            close_dict(std::get<DictFrame>(frame));
        }
        pop_frame();
    }

    void close_array(const Header& header, std::size_t count, PyObject* container) {
        if (count != header.announced) {
            correct_header(Sized::ARRAY, header, count, container, entries_.size());
        }
    }

    void close_dict(const DictFrame& frame) {
        const std::size_t count = entries_.size() - frame.entries_at;
        if (frame.merges != nullptr && frame.merges->dropped_count != 0) {
            rewrite_merged_dict(frame, count);
        } else if (count != frame.header.announced) {
            correct_header(Sized::MAP, frame.header, count, frame.container, frame.entries_at);
        }
        if (rare_) {
            settle_deferred(frame.entries_at);
        }
    }

    // --- scalars --------------------------------------------------------------

    // The longest form of a number: a tag and eight bytes; the longest header
    // of a str or bin: a tag and a 32-bit length.
    static constexpr std::size_t MAX_NUMBER_FORM = 9;
    static constexpr std::size_t MAX_LENGTH_HEADER = 5;

    VARDEL_ALWAYS_INLINE void pack_double(double value) {
        auto out = out_.reserved(MAX_NUMBER_FORM);
        buffer::pack_double(out, value);
    }

    VARDEL_ALWAYS_INLINE void pack_int(PyObject* obj, Place place) {
        std::uint64_t magnitude = 0;
        bool negative = false;
        if (detail::int_magnitude(obj, magnitude, negative)) {
            // Non-negative values take the unsigned forms whichever alternative
            // holds them; negative ones fit 64 bits down to -2**63.
            if (!negative) {
                auto out = out_.reserved(MAX_NUMBER_FORM);
                return buffer::pack_uint(out, magnitude);
            }
            if (magnitude <= std::uint64_t{1} << 63) {
                auto out = out_.reserved(MAX_NUMBER_FORM);
                return buffer::pack_int(out, static_cast<std::int64_t>(0 - magnitude));
            }
        }
        pack_wide_int(obj, place);
    }

    [[gnu::noinline]] void pack_wide_int(PyObject* obj, Place place) {
        std::optional<detail::IntValue> value;
        try {
            value = detail::int_value<true>(obj);
        } catch (...) {
            record_failure(obj, place);
            throw;
        }
        if (!value) {
            refuse_cast(obj, place);
        }
        const detail::IntValue number = *value;
        auto out = out_.reserved(MAX_NUMBER_FORM);
        if (const auto* signed_value = std::get_if<std::int64_t>(&number)) {
            buffer::pack_int(out, *signed_value);
        } else {
            buffer::pack_uint(out, std::get<std::uint64_t>(number));
        }
    }

    VARDEL_ALWAYS_INLINE static std::string_view text_of(PyObject* obj) {
        if (PyUnicode_IS_COMPACT_ASCII(obj)) {  // its characters are its UTF-8
            return {static_cast<const char*>(PyUnicode_DATA(obj)), static_cast<std::size_t>(PyUnicode_GET_LENGTH(obj))};
        }
        return detail::utf8_of(obj);
    }

    // Writes a str and returns the length of its UTF-8. A str is copied when
    // its UTF-8 is at hand: ASCII, or a UTF-8 form that the interpreter already
    // keeps with it. Otherwise its characters are encoded straight into the
    // output, and the str gains no UTF-8 form of its own.
    VARDEL_ALWAYS_INLINE std::size_t pack_text(PyObject* obj, Place place) {
        if (PyUnicode_IS_COMPACT_ASCII(obj) || detail::has_utf8(obj)) [[likely]] {
            return write_string(text_of(obj), obj, place);
        }
        return encode_text(obj, place);
    }

    [[gnu::noinline]] std::size_t encode_text(PyObject* obj, Place place) {
        const void* data = PyUnicode_DATA(obj);
        const auto length = static_cast<std::size_t>(PyUnicode_GET_LENGTH(obj));
        switch (PyUnicode_KIND(obj)) {
            case PyUnicode_1BYTE_KIND:
                return encode_units(obj, static_cast<const Py_UCS1*>(data), length, place);
            case PyUnicode_2BYTE_KIND:
                return encode_units(obj, static_cast<const Py_UCS2*>(data), length, place);
            default:
                return encode_units(obj, static_cast<const Py_UCS4*>(data), length, place);
        }
    }

    // Text of up to this many characters is encoded in one pass into room for
    // its longest encoding; longer text in one pass a part of this size at a
    // time, behind a str 32 header, whose size is its certain one.
    static constexpr std::size_t ONE_PASS_PART = std::size_t{1} << 16;

    template <typename Unit>
    std::size_t encode_units(PyObject* obj, const Unit* units, std::size_t length, Place place) {
        const utf8::Routine routine = utf8::routine_for(length, utf8::SCALAR_ENCODE_BELOW, routine_);
        if (length <= ONE_PASS_PART) [[likely]] {
            // The header's size follows from the longest encoding; where the
            // encoding turns out shorter than its class, the text moves back.
            const std::size_t bound = utf8::encoding_bound<Unit>(length);
            const std::size_t guessed = buffer::string_header_size(bound);
            std::uint8_t* const room = out_.room(guessed + bound);
            const utf8::EncodedSize size = utf8::encode_unsized(units, length, room + guessed, routine);
            if (!size.valid) {
                refuse_cast(obj, place);  // a surrogate, which UTF-8 cannot hold
            }
            const std::size_t header = buffer::string_header_size(size.bytes);
            if (header != guessed) {
                std::memmove(room + header, room + guessed, size.bytes);
            }
            auto out = out_.reserved(header + size.bytes);
            buffer::pack_string_header(out, size.bytes);
            out.take(size.bytes);
            return size.bytes;
        }
        if (utf8::encoding_bound<Unit>(length) <= buffer::MAX_LENGTH_32) {
            return encode_long_units(obj, units, length, place, routine);
        }
        const utf8::EncodedSize size = utf8::encoded_size(units, length, routine);
        if (!size.valid) {
            refuse_cast(obj, place);  // a surrogate, which UTF-8 cannot hold
        }
        if (!buffer::fits_length(size.bytes)) [[unlikely]] {
            defer(Sized::STRING, obj, place);
            return size.bytes;
        }
        auto out = out_.reserved(MAX_LENGTH_HEADER + size.bytes);
        buffer::pack_string_header(out, size.bytes);
        utf8::encode(units, length, out.take(size.bytes), size.bytes, routine);
        return size.bytes;
    }

    template <typename Unit>
    [[gnu::noinline]] std::size_t encode_long_units(PyObject* obj, const Unit* units, std::size_t length, Place place,
                                                    utf8::Routine routine) {
        const std::size_t header_at = out_.size();
        out_.reserved(5).take(5);  // str 32, its length written last
        std::size_t total = 0;
        for (std::size_t at = 0; at < length; at += ONE_PASS_PART) {
            const std::size_t part = std::min(ONE_PASS_PART, length - at);
            std::uint8_t* const room = out_.room(utf8::encoding_bound<Unit>(part));
            const utf8::EncodedSize size = utf8::encode_unsized(units + at, part, room, routine);
            if (!size.valid) {
                out_.truncate(header_at);
                refuse_cast(obj, place);  // a surrogate, which UTF-8 cannot hold
            }
            out_.reserved(size.bytes).take(size.bytes);
            total += size.bytes;
        }
        HeaderBytes header;
        buffer::pack_string_header(header, total);  // a str 32: the text is longer than 65,535 bytes
        std::memcpy(out_.written_at(header_at), header.bytes, header.size);
        return total;
    }

    // Writes `text`, the UTF-8 of `obj`, and returns its length.
    VARDEL_ALWAYS_INLINE std::size_t write_string(std::string_view text, PyObject* obj, Place place) {
        if (!buffer::fits_length(text.size())) [[unlikely]] {
            defer(Sized::STRING, obj, place);
            return text.size();
        }
        auto out = out_.reserved(MAX_LENGTH_HEADER + text.size());
        buffer::pack_string(out, text.data(), text.size());
        return text.size();
    }

    VARDEL_ALWAYS_INLINE void pack_bytes(PyObject* obj, Place place) {
        const auto length = static_cast<std::size_t>(PyBytes_GET_SIZE(obj));
        if (!buffer::fits_length(length)) [[unlikely]] {
            return defer(Sized::BINARY, obj, place);
        }
        buffer::pack_binary(out_, reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(obj)), length);
    }

    // --- keys that can merge --------------------------------------------------

    // Writes the key of a dict frame's current entry that is not an exact str,
    // as the tree's map keys it: the UTF-8 of a str subclass, the bytes of a
    // bytes or bytearray, written as text. Returns the length of that text.
    [[gnu::noinline]] std::size_t pack_key(PyObject* key) {
        std::string_view bytes;
        bool converted = false;
        try {
            converted = detail::key_bytes_in(key, bytes);
        } catch (...) {
            record_failure(key, Place::current_key());
            throw;
        }
        if (!converted) {
            refuse_cast(key, Place::current_key());
        }
        return write_string(bytes, key, Place::current_key());
    }

    // From the current entry on, every key is looked up among the dict's
    // earlier keys, which are registered first (exact str keys, all distinct).
    void start_merging(DictFrame& frame) {
        Rare& rare = this->rare();
        rare.merges.push_back(std::make_unique<Merges>());
        frame.merges = rare.merges.back().get();
        for (std::size_t at = frame.entries_at; at < entries_.size(); ++at) {
            merge(*frame.merges, at - frame.entries_at, entries_[at]);
        }
    }

    // Registers the dict's entry `entry`, written at `at`: a key already met
    // keeps its first entry, which ends with this entry's value, and this entry
    // is dropped. A key too long to write is left out: the call fails on it
    // anyway, before anything that merging it could move.
    void merge(Merges& merges, std::size_t entry, const EntryAt& at) {
        merges.value_of.push_back(entry);
        merges.dropped.push_back(false);
        if (!buffer::fits_length(at.key_length)) {
            return;
        }
        const std::string_view key(reinterpret_cast<const char*>(out_.data() + at.value - at.key_length),
                                   at.key_length);
        const auto [found, inserted] = merges.first.emplace(std::string(key), entry);
        if (!inserted) {
            merges.value_of[found->second] = entry;
            merges.dropped[entry] = true;
            ++merges.dropped_count;
        }
    }

    // Emits a dict whose keys merged: its header for the entries that remain,
    // then each remaining entry's key with the value it ended with.
    void rewrite_merged_dict(const DictFrame& frame, std::size_t count) {
        const Merges& merges = *frame.merges;
        const std::size_t end = out_.size();
        const auto entry = [&](std::size_t index) -> const EntryAt& { return entries_[frame.entries_at + index]; };
        const auto value_end = [&](std::size_t index) { return index + 1 < count ? entry(index + 1).key : end; };
        rare().rewrites.begin(frame.header.at, end);
        add_header(Sized::MAP, frame.header, count - merges.dropped_count, frame.container, frame.entries_at);
        for (std::size_t index = 0; index < count; ++index) {
            if (merges.dropped[index]) {
                continue;
            }
            const std::size_t value = merges.value_of[index];
            rare_->rewrites.add_range(entry(index).key, entry(index).value);
            rare_->rewrites.add_range(entry(value).value, value_end(value));
        }
        order_merged_deferred(frame, count);
    }

    // --- headers and length errors --------------------------------------------

    // Length errors wait until the whole object has converted: conversion
    // errors come first, as the tree route reports them.
    [[gnu::cold, gnu::noinline]] void defer(Sized form, PyObject* obj, Place place) {
        // A key is recorded in entries_ once it is written, with its value.
        Rare& rare = this->rare();
        rare.deferred.push_back({buffer::too_long_message(form), note_for(obj, place, frames_.size()), out_.size(),
                                 entries_.size() + (place.is_key() ? 1 : 0), place.is_key()});
    }

    // Replaces the header of the top frame's container, which ends up with
    // `count` elements or entries instead of those it announced.
    void correct_header(Sized form, const Header& header, std::size_t count, PyObject* container, std::size_t entries) {
        rare().rewrites.begin(header.at, header.at + header.size);
        add_header(form, header, count, container, entries);
    }

    // Adds to the rewrite being built the header of the top frame's container
    // for `count` elements or entries: none when the count does not fit one,
    // whose error then stands first among the container's. `entries` tells
    // which entry the container lies in, as Deferred::entries does.
    void add_header(Sized form, const Header& header, std::size_t count, PyObject* container, std::size_t entries) {
        std::vector<Deferred>& deferred = rare().deferred;
        if (!buffer::fits_length(count)) {
            if (buffer::fits_length(header.announced)) {
                // The container's own errors are the last, and the only ones
                // written after its header, which was written.
                auto first = deferred.end();
                while (first != deferred.begin() && (first - 1)->position > header.at) {
                    --first;
                }
                deferred.insert(
                    first, {buffer::too_long_message(form), note_for(container, Place::current(), frames_.size() - 1),
                            header.at, entries, false});
            }
            return;
        }
        if (!buffer::fits_length(header.announced)) {
            deferred.erase(deferred.begin() + static_cast<std::ptrdiff_t>(header.error));
        }
        HeaderBytes bytes;
        write_header(bytes, form, count);
        rare_->rewrites.add_bytes(bytes.bytes, bytes.size);
    }

    // The errors of a dict whose keys merged, put in the order of its final
    // entries: each remaining entry's key, then the value it ended with.
    // Errors in a replaced value are dropped.
    void order_merged_deferred(const DictFrame& frame, std::size_t count) {
        std::vector<Deferred>& deferred = rare().deferred;
        std::size_t first = deferred.size();
        while (first > 0 && deferred[first - 1].entries > frame.entries_at) {
            --first;
        }
        if (first == deferred.size()) {
            return;
        }
        std::vector<Deferred> own(std::make_move_iterator(deferred.begin() + static_cast<std::ptrdiff_t>(first)),
                                  std::make_move_iterator(deferred.end()));
        deferred.resize(first);
        const auto take = [&](std::size_t index, bool in_key) {
            for (Deferred& error : own) {
                if (error.entries - 1 - frame.entries_at == index && error.in_key == in_key) {
                    deferred.push_back(std::move(error));
                }
            }
        };
        for (std::size_t index = 0; index < count; ++index) {
            if (!frame.merges->dropped[index]) {
                take(index, true);
                take(frame.merges->value_of[index], false);
            }
        }
    }

    // A dict whose entries start at `entries_at` in entries_ is complete: the
    // errors of its entries now lie in the entry its parent is writing.
    void settle_deferred(std::size_t entries_at) noexcept {
        std::vector<Deferred>& deferred = rare_->deferred;
        for (auto error = deferred.rbegin(); error != deferred.rend() && error->entries > entries_at; ++error) {
            error->entries = entries_at;
            error->in_key = false;
        }
    }

    // --- failures -------------------------------------------------------------

    // What a note says: the path to the item at `place`, given the first
    // `frames` frames, then what the item is, `$["rows"][3]["id"]: int
    // 18446744073709551616`; for a key, the path to its dict, `$["rows"][3]: a
    // key of this dict: tuple (1, 2)`.
    std::string note_for(PyObject* item, Place place, std::size_t frames) const {
        notes::ObjectPath path;
        if (place.kind == Place::Kind::CURRENT_KEY) {
            --frames;  // the top frame's current segment is that key
        }
        for (std::size_t depth = 0; depth < frames; ++depth) {
            const Frame& frame = frames_[depth];
            if (const auto* sequence = std::get_if<SequenceFrame>(&frame)) {
                path.index(sequence->next - 1);
            } else if (const auto* iteration = std::get_if<IteratorFrame>(&frame)) {
                path.index(static_cast<Py_ssize_t>(iteration->count) - 1);
            } else {
                path.key(key_of(std::get<DictFrame>(frame)));
            }
        }
        if (place.kind == Place::Kind::ELEMENT) {
            path.index(place.index);
        } else if (place.kind == Place::Kind::VALUE) {
            path.key(place.key);
        }
        return path.str() + (place.is_key() ? ": a key of this dict: " : ": ") + notes::describe(item);
    }

    // The key of a dict frame's current entry, if the dict still holds it where
    // it was read; null when Python code run meanwhile has removed it (and may
    // have let it go).
    static PyObject* key_of(const DictFrame& frame) noexcept {
        Py_ssize_t at = frame.position - 1;
        PyObject* key = nullptr;
        PyObject* value = nullptr;
        if (frame.key == nullptr || at < 0 || !next_entry(frame.container, &at, &key, &value) || at != frame.position ||
            key != frame.key) {
            return nullptr;
        }
        return key;
    }

    // Keeps the note of a failure about to be thrown, before any Python code
    // runs for it: `item` may be borrowed from a container that such code
    // frees. Making the note leaves any Python error as it was, and a failure to
    // make it leaves no note. What the item's repr raises that is no Exception
    // is kept aside (take_interruption).
    void record_failure(PyObject* item, Place place) noexcept {
        const pybind11::error_scope pending;
        {
            // A pack called by the repr keeps its encoder on the heap.
            const detail::PythonCodeRuns runs;
            try {
                rare().note = note_for(item, place, frames_.size());
            } catch (...) {
                // out of memory: no note
            }
        }
        if (PyErr_Occurred() != nullptr) {
            interruption_ = pybind11::reinterpret_steal<pybind11::object>(PyErr_GetRaisedException());
        }
    }

    // Each refusal holds the refused object from the start: its note and its
    // message both run Python code (its repr, the str() of its type).

    [[noreturn, gnu::cold, gnu::noinline]] void refuse_unsupported(PyObject* obj, Place place) {
        const auto held = pybind11::reinterpret_borrow<pybind11::object>(obj);
        record_failure(held.ptr(), place);
        detail::throw_unsupported_type(held);
    }

    [[noreturn, gnu::cold, gnu::noinline]] void refuse_cast(PyObject* obj, Place place) {
        const auto held = pybind11::reinterpret_borrow<pybind11::object>(obj);
        record_failure(held.ptr(), place);
        detail::throw_cast_error(held);
    }

    [[noreturn, gnu::cold, gnu::noinline]] void refuse_too_deep(PyObject* container) {
        const auto held = pybind11::reinterpret_borrow<pybind11::object>(container);
        record_failure(held.ptr(), Place::current());
        throw_too_deep();
    }

    // The iteration of the top frame's container raised. The frame goes, so
    // that the note names the container as its parent's current item.
    [[noreturn, gnu::cold, gnu::noinline]] void fail_iteration() {
        pybind11::error_already_set error;
        const auto container =
            pybind11::reinterpret_borrow<pybind11::object>(std::get<IteratorFrame>(frames_.top()).container);
        pop_frame();
        record_failure(container.ptr(), Place::current());
        throw error;
    }

    BytesWriter& out_;
    utf8::Routine routine_;
    CollectionsPlover::SmallStack<Frame, 4> frames_;
    CollectionsPlover::SmallStack<EntryAt, 16> entries_;  // the entries of every open dict
    std::unique_ptr<Rare> rare_;
    pybind11::object interruption_;  // see take_interruption
};

// The MessagePack encoding of `obj` as a new bytes object.
inline pybind11::bytes pack_to_bytes(const pybind11::handle& obj, utf8::Routine routine = utf8::Routine::BEST) {
    BytesWriter out;
    PyPacker packer(out, routine);
    packer.pack(obj.ptr());
    return std::move(packer).finish();
}

namespace detail {

// An encoder and its output.
struct Encoding {
    Encoding() : packer(out) {}
    BytesWriter out;
    PyPacker packer;
};

// Called while the failure of `packer` is handled: raises it with its note.
// Out of line, so that a call that succeeds keeps no room for the note.
[[noreturn, gnu::cold, gnu::noinline]] inline void raise_failure(PyPacker& packer) {
    raise_with_note(packer.failure_note(), packer.take_interruption());
}

inline pybind11::bytes encode(Encoding& encoding, const pybind11::handle& obj) {
    try {
        encoding.packer.pack(obj.ptr());
    } catch (...) {
        raise_failure(encoding.packer);
    }
    return std::move(encoding.packer).finish();
}

// Each kept out of line, so that the one taken reserves only its own stack.
[[gnu::noinline]] inline pybind11::bytes encode_on_stack(const pybind11::handle& obj) {
    Encoding encoding;
    return encode(encoding, obj);
}

[[gnu::noinline]] inline pybind11::bytes encode_on_heap(const pybind11::handle& obj) {
    const auto encoding = std::make_unique<Encoding>();
    return encode(*encoding, obj);
}

}  // namespace detail

// pack_to_bytes, with a failure raised as the Python exception pybind11 makes
// of it and a note that says where in `obj` it happened and what the value
// there was. A call made inside another (from Python code that the outer one
// runs) adds its own note, with the path from the object it was given, and the
// outer call adds one in turn.
inline pybind11::bytes pack_object(const pybind11::handle& obj) {
    return detail::python_code_running == 0 ? detail::encode_on_stack(obj) : detail::encode_on_heap(obj);
}

}  // namespace Vardel::PyTools
