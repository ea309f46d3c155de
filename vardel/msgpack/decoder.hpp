#pragma once

// The one MessagePack reader. It reads the wire once, front to back, tests every
// read's bounds, refuses what the format subset leaves out, limits nesting, and
// hands what it reads to a sink that builds whatever its consumer wants: a value
// tree (Unpacker), Python objects (PyTools), or nothing at all (CheckSink).
//
// A sink offers these calls, made in wire order:
//   nil()  boolean(bool)  signed_int(int64_t)  unsigned_int(uint64_t)
//   float64(double)  text(const uint8_t*, size_t)  binary(const uint8_t*, size_t)
//   begin_array(size_t count)  end_array()  begin_map(size_t count)  end_map()
//   key(const uint8_t*, size_t)
// Each value call, and each end_*, completes one element of the innermost open
// container, or the whole value at the top. In a map, `key` comes before each
// value; keys are always text. The bytes passed to text, binary and key are the
// caller's input, valid for as long as that is. `static constexpr bool BUILDS`
// is false for a sink that keeps nothing.
//
// Nesting is tracked on one explicit stack, keys included: a map key that is
// not text is decoded on the same stack as any value (an error inside it is
// the one reported) and refused once it is complete. So neither a deep input
// nor a deep failure costs native stack. Before a container's count is handed
// to a sink that builds, the reader checks that the rest of the input can still
// hold it together with everything its enclosing containers still expect (each
// element takes at least one byte). When it cannot, or a key is not text, the
// decode is bound to fail, so the sink is dropped and the reader only looks for
// the error: nothing a sink sets aside for elements yet to come ever exceeds the
// input that is left.
//
// Every failure is a DecodeError, which says what failed and at which offset,
// except a map key that is not text: that fails with std::bad_variant_access
// and its message, as taking the text out of a value tree's key would, as a
// NonTextKey that also holds the key's offset.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>

#include "../byte_buffer.hpp"
#include "../collections/small_stack.hpp"
#include "constants.hpp"

namespace Vardel {

#ifdef VARDEL_DEBUG_COUNTERS
// Test builds count the decodes that dropped their sink as doomed, which valid
// input must never do.
namespace debug {
inline std::size_t gave_up_building = 0;
}  // namespace debug
#endif

// Keeps nothing: decoding into it only checks the input.
struct CheckSink {
    static constexpr bool BUILDS = false;

    void nil() noexcept {}
    void boolean(bool) noexcept {}
    void signed_int(std::int64_t) noexcept {}
    void unsigned_int(std::uint64_t) noexcept {}
    void float64(double) noexcept {}
    void text(const std::uint8_t*, std::size_t) noexcept {}
    void binary(const std::uint8_t*, std::size_t) noexcept {}
    void key(const std::uint8_t*, std::size_t) noexcept {}
    void begin_array(std::size_t) noexcept {}
    void end_array() noexcept {}
    void begin_map(std::size_t) noexcept {}
    void end_map() noexcept {}
};

// A map key that is not text: std::bad_variant_access with the standard
// library's message for std::get of the wrong alternative, and the offset of
// the key's first byte.
class NonTextKey : public std::bad_variant_access {
public:
    NonTextKey(std::size_t offset, const std::string& message) : offset_(offset), message_(message) {}

    const char* what() const noexcept override { return message_.what(); }
    std::size_t offset() const noexcept { return offset_; }

private:
    std::size_t offset_;
    std::runtime_error message_;  // holds the text; copying it cannot throw
};

namespace detail {

[[noreturn, gnu::cold, gnu::noinline]] inline void throw_unknown_tag(std::uint8_t tag_byte, std::size_t offset) {
    char message[64];
    std::snprintf(message, sizeof message, "Unknown tag: 0x%02X", static_cast<unsigned>(tag_byte));
    throw DecodeError(DecodeFailure::UNKNOWN_TAG, offset, 1, message);
}

// The message of taking the text out of a value that holds another alternative.
inline std::string wrong_alternative_message() {
    std::variant<std::monostate, std::string> key;
    try {
        static_cast<void>(std::get<std::string>(key));
    } catch (const std::bad_variant_access& error) {
        return error.what();
    }
    return std::bad_variant_access().what();
}

[[noreturn, gnu::cold, gnu::noinline]] inline void throw_non_text_key(std::size_t offset) {
    throw NonTextKey(offset, wrong_alternative_message());
}

}  // namespace detail

// The length of the text whose tag byte was just read from `reader`, after its
// length field.
VARDEL_ALWAYS_INLINE std::size_t read_text_length(ByteReader<std::uint8_t>& reader, std::uint8_t tag_byte) {
    if (tag::is_fixstr(tag_byte)) {
        return tag_byte & 0x1F;
    }
    if (tag_byte == tag::STR8) {
        return reader.eat();
    }
    if (tag_byte == tag::STR16) {
        return reader.read_uint16();
    }
    return reader.read_uint32();
}

// An array's or a map's header: its count, whether it is a map, and its size
// in bytes, tag byte included.
struct ContainerHeader {
    std::size_t count;
    bool map;
    std::size_t size;
};

// The header of a fixarray or a fixmap: its count is in its tag byte.
VARDEL_ALWAYS_INLINE ContainerHeader fix_container_header(std::uint8_t tag_byte) noexcept {
    return {std::size_t{tag_byte & 0x0Fu}, tag_byte < tag::FIXARRAY_BASE, 1};
}

// The header of an array 16 or 32 or a map 16 or 32 whose tag byte was just
// read from `reader`, after its count field.
VARDEL_ALWAYS_INLINE ContainerHeader read_sized_container_header(ByteReader<std::uint8_t>& reader,
                                                                 std::uint8_t tag_byte) {
    const bool map = tag_byte >= tag::MAP16;
    if ((tag_byte & 1) == 0) {
        return {std::size_t{reader.read_uint16()}, map, 3};
    }
    return {std::size_t{reader.read_uint32()}, map, 5};
}

// The header of any array or map whose tag byte was just read from `reader`.
inline ContainerHeader read_container_header(ByteReader<std::uint8_t>& reader, std::uint8_t tag_byte) {
    if (tag::is_fixarray(tag_byte) || tag::is_fixmap(tag_byte)) {
        return fix_container_header(tag_byte);
    }
    return read_sized_container_header(reader, tag_byte);
}

class Decoder {
public:
    // Reads from `size` bytes at `data`, which must outlive the decoder,
    // starting `start` bytes in. Offsets count from `data`.
    Decoder(const std::uint8_t* data, std::size_t size, std::size_t start = 0) noexcept
        : reader_(data, data + start, data + size), resume_at_(start) {}

    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;

    // Decodes the one value at the read position into `sink`.
    template <typename Sink>
    void value(Sink& sink) {
        if (!run(sink)) {
            expect_failure();
        }
    }

    // How far the decoder has read: after a decode, where the value ends.
    const std::uint8_t* position() const noexcept { return reader_.position(); }
    std::size_t offset() const noexcept { return reader_.offset(); }

    // Checks, building nothing, a value whose input arrives in pieces. Each call
    // passes the input so far, `size` bytes at `data`: the bytes of the earlier
    // calls at the same offsets (maybe moved elsewhere), then more. Returns true
    // once the value is complete, with offset() where it ends. Returns false when
    // the input ends inside it, keeping its place at the start of the element
    // that was cut short: the next call goes on from there, so each piece is read
    // about once. Any other failure throws, as value() does.
    bool check_pieces(const std::uint8_t* data, std::size_t size) {
        reader_ = ByteReader<std::uint8_t>(data, data + resume_at_, data + size);
        if (refused_key_at_ != NO_KEY) {
            refused_key_ = data + refused_key_at_;
        }
        PieceSink none;
        try {
            run(none);
        } catch (const DecodeError& error) {
            if (error.code() == DecodeFailure::UNKNOWN_TAG || error.code() == DecodeFailure::TOO_DEEP) {
                throw;
            }
            // Offsets, not pointers, outlast the input's move.
            resume_at_ = static_cast<std::size_t>(element_ - data);
            refused_key_at_ = refused_key_ != nullptr ? static_cast<std::size_t>(refused_key_ - data) : NO_KEY;
            return false;
        }
        return true;
    }

private:
    // A CheckSink whose decoder marks where each element starts.
    struct PieceSink : CheckSink {
        static constexpr bool MARKS_ELEMENTS = true;
    };
    template <typename Sink>
    static constexpr bool marks_elements = requires {
        Sink::MARKS_ELEMENTS;
    };
    static constexpr std::size_t NO_KEY = static_cast<std::size_t>(-1);

    struct Frame {
        std::size_t items;  // elements still to come; a map entry is two (key, value)
        std::size_t outer;  // elements the enclosing containers expect after this one
        bool map;
    };

    enum class Opened { ENTERED, EMPTY, DOOMED };

    // Runs the rest of a doomed decode without building anything: it ends in
    // the decode's error.
    [[noreturn]] void expect_failure() {
#ifdef VARDEL_DEBUG_COUNTERS
        ++debug::gave_up_building;
#endif
        CheckSink none;
        run(none);
        throw std::logic_error("MessagePack decoder: input judged bound to fail decoded completely");
    }

    // Whether the map at the top of the stack waits for a key that is not text
    // to be complete.
    bool key_refused_here() const noexcept { return refused_key_ != nullptr && frames_.size() == refused_key_depth_; }

    // Decodes until the stack is empty again with the value complete.
    // Returns false, with nothing more handed to the sink, when the decode is
    // bound to fail: the input cannot hold what a container declares, or a key
    // is not text.
    template <typename Sink>
    bool run(Sink& sink) {
        for (;;) {
            if constexpr (marks_elements<Sink>) {
                element_ = reader_.position();
            }
            if (!frames_.empty()) {
                Frame& frame = frames_.top();
                // A sink that builds stops at a key that is not text, so
                // only the others ever wait for one.
                if (frame.map && frame.items % 2 == 0 && (Sink::BUILDS || !key_refused_here())) {
                    if (read_key(sink)) [[likely]] {
                        --frame.items;
                        if constexpr (marks_elements<Sink>) {
                            element_ = reader_.position();
                        }
                    } else if constexpr (Sink::BUILDS) {
                        return false;
                    }
                }
            }
            const std::uint8_t tag_byte = reader_.eat();
            if (tag::is_pos_fixint(tag_byte)) {
                sink.signed_int(tag_byte);
            } else if (tag::is_neg_fixint(tag_byte)) {
                sink.signed_int(static_cast<std::int8_t>(tag_byte));
            } else if (tag::is_fixstr(tag_byte)) {
                read_text(sink, tag_byte);
            } else if (tag::is_fixarray(tag_byte) || tag::is_fixmap(tag_byte)) {
                const ContainerHeader header = fix_container_header(tag_byte);
                const Opened opened = open(sink, header.map, header.count, header.size);
                if (opened == Opened::DOOMED) {
                    return false;
                }
                if (opened == Opened::ENTERED) {
                    continue;
                }
            } else {
                switch (tag_byte) {
                    case tag::NIL:
                        sink.nil();
                        break;
                    case tag::FALSE:
                        sink.boolean(false);
                        break;
                    case tag::TRUE:
                        sink.boolean(true);
                        break;
                    case tag::BIN8:
                        read_binary(sink, reader_.eat());
                        break;
                    case tag::BIN16:
                        read_binary(sink, reader_.read_uint16());
                        break;
                    case tag::BIN32:
                        read_binary(sink, reader_.read_uint32());
                        break;
                    case tag::FLOAT64:
                        sink.float64(reader_.read_float64());
                        break;
                    case tag::UINT8:
                        sink.unsigned_int(reader_.eat());
                        break;
                    case tag::UINT16:
                        sink.unsigned_int(reader_.read_uint16());
                        break;
                    case tag::UINT32:
                        sink.unsigned_int(reader_.read_uint32());
                        break;
                    case tag::UINT64:
                        sink.unsigned_int(reader_.read_uint64());
                        break;
                    case tag::INT8:
                        sink.signed_int(static_cast<std::int8_t>(reader_.eat()));
                        break;
                    case tag::INT16:
                        sink.signed_int(static_cast<std::int16_t>(reader_.read_uint16()));
                        break;
                    case tag::INT32:
                        sink.signed_int(static_cast<std::int32_t>(reader_.read_uint32()));
                        break;
                    case tag::INT64:
                        sink.signed_int(static_cast<std::int64_t>(reader_.read_uint64()));
                        break;
                    case tag::STR8:
                    case tag::STR16:
                    case tag::STR32:
                        read_text(sink, tag_byte);
                        break;
                    case tag::ARRAY16:
                    case tag::ARRAY32:
                    case tag::MAP16:
                    case tag::MAP32: {
                        const ContainerHeader header = read_sized_container_header(reader_, tag_byte);
                        const Opened opened = open(sink, header.map, header.count, header.size);
                        if (opened == Opened::DOOMED) {
                            return false;
                        }
                        if (opened == Opened::ENTERED) {
                            continue;
                        }
                        break;
                    }
                    default:
                        reader_.unread(1);
                        detail::throw_unknown_tag(tag_byte, reader_.offset());
                }
            }
            // One element is complete; close every container it completes.
            for (;;) {
                if (frames_.empty()) {
                    return true;
                }
                if constexpr (!Sink::BUILDS) {
                    // The element is a key that is not text, now complete.
                    if (key_refused_here()) [[unlikely]] {
                        refuse_key();
                    }
                }
                Frame& frame = frames_.top();
                if (--frame.items != 0) {
                    break;
                }
                const bool map = frame.map;
                frames_.pop();
                if (map) {
                    sink.end_map();
                } else {
                    sink.end_array();
                }
            }
        }
    }

    // A container header of `header_size` bytes was read. Empty containers are
    // complete at once; a count the input cannot hold dooms the decode, with the
    // frame pushed for the check that follows.
    template <typename Sink>
    Opened open(Sink& sink, bool map, std::size_t count, std::size_t header_size) {
        if (!nesting_allowed(frames_.size())) [[unlikely]] {
            too_deep(header_size);
        }
        if (count == 0) {
            if (map) {
                sink.begin_map(0);
                sink.end_map();
            } else {
                sink.begin_array(0);
                sink.end_array();
            }
            return Opened::EMPTY;
        }
        const std::size_t items = map ? 2 * count : count;
        const std::size_t outer = frames_.empty() ? 0 : frames_.top().outer + frames_.top().items - 1;
        frames_.push({items, outer, map});
        if constexpr (Sink::BUILDS) {
            if (outer + items > reader_.remaining()) {
                return Opened::DOOMED;
            }
        }
        if (map) {
            sink.begin_map(count);
        } else {
            sink.begin_array(count);
        }
        return Opened::ENTERED;
    }

    // Fails a container nested past the limit, the failure placed at its header.
    [[noreturn, gnu::cold, gnu::noinline]] void too_deep(std::size_t header_size) {
        reader_.unread(header_size);
        throw DecodeError(DecodeFailure::TOO_DEEP, reader_.offset(), 0, DEPTH_MESSAGE);
    }

    // Fails the key that is not text, now decoded in full, at its first byte.
    [[noreturn, gnu::cold, gnu::noinline]] void refuse_key() {
        reader_.rewind(refused_key_);
        detail::throw_non_text_key(reader_.offset());
    }

    // The payload of a text whose tag byte has been read.
    VARDEL_ALWAYS_INLINE std::pair<const std::uint8_t*, std::size_t> read_text_payload(std::uint8_t tag_byte) {
        const std::size_t length = read_text_length(reader_, tag_byte);
        return {reader_.take(length, DecodeFailure::END_IN_STRING), length};
    }

    template <typename Sink>
    void read_text(Sink& sink, std::uint8_t tag_byte) {
        const auto [data, length] = read_text_payload(tag_byte);
        sink.text(data, length);
    }

    template <typename Sink>
    void read_binary(Sink& sink, std::size_t length) {
        sink.binary(reader_.take(length, DecodeFailure::END_IN_BYTES), length);
    }

    // A map key: text goes to the sink, and true is returned. Anything else is
    // left to be decoded next as a value of its own, then refused: false.
    template <typename Sink>
    bool read_key(Sink& sink) {
        const std::uint8_t tag_byte = reader_.eat();
        if (tag::is_text(tag_byte)) [[likely]] {
            const auto [data, length] = read_text_payload(tag_byte);
            sink.key(data, length);
            return true;
        }
        reader_.unread(1);
        // A key inside this one fails before this one is complete, so only the
        // innermost is ever waited for.
        refused_key_ = reader_.position();
        refused_key_depth_ = frames_.size();
        return false;
    }

    ByteReader<std::uint8_t> reader_;
    CollectionsPlover::SmallStack<Frame, 32> frames_;
    const std::uint8_t* refused_key_ = nullptr;  // where a key that is not text starts
    std::size_t refused_key_depth_ = 0;          // the depth of its map
    // For check_pieces: where the element being read starts, and between calls,
    // where to go on and where a key that is not text starts.
    const std::uint8_t* element_ = nullptr;
    std::size_t resume_at_ = 0;
    std::size_t refused_key_at_ = NO_KEY;
};

}  // namespace Vardel
