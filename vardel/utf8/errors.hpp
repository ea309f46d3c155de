#pragma once

// Where text that is not UTF-8 goes wrong, told as the interpreter's strict
// UTF-8 decoder tells it: the first invalid sequence, from its start to the end
// of its longest part that could still begin a valid sequence, and why it is
// invalid.
//
// - "invalid start byte": a byte that starts no valid sequence (a continuation
//   byte, 0xC0, 0xC1, or 0xF5 and above); one byte long.
// - "invalid continuation byte": a lead byte and the continuation bytes after
//   it that are still valid, followed by a byte that cannot continue them (not
//   a continuation byte, or out of the range the lead byte allows in second
//   place: 0xA0-0xBF after 0xE0, 0x80-0x9F after 0xED, 0x90-0xBF after 0xF0,
//   0x80-0x8F after 0xF4). The offending byte is not part of it.
// - "unexpected end of data": a valid start of a sequence that the text ends
//   inside; it runs to the end of the text.
//
// Long text is searched with `measure` of the routine given, in blocks that
// shrink around the first one it refuses, and walked a sequence at a time
// only over the last few bytes.

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>

#include "../utf8.hpp"

namespace Vardel::utf8 {

enum class ErrorKind : std::uint8_t { INVALID_START_BYTE, INVALID_CONTINUATION_BYTE, UNEXPECTED_END };

// The reason the interpreter gives for each kind of error.
inline const char* reason_of(ErrorKind kind) noexcept {
    switch (kind) {
        case ErrorKind::INVALID_START_BYTE:
            return "invalid start byte";
        case ErrorKind::INVALID_CONTINUATION_BYTE:
            return "invalid continuation byte";
        default:
            return "unexpected end of data";
    }
}

// The first invalid sequence: bytes [start, end) of the text.
struct TextError {
    std::size_t start;
    std::size_t end;
    ErrorKind kind;

    friend bool operator==(const TextError&, const TextError&) = default;
};

namespace detail {

// The range the byte after a lead byte must lie in, and the length of the
// sequence the lead byte starts; a length of 0 for bytes that start none.
struct LeadRule {
    std::uint8_t low;
    std::uint8_t high;
    std::uint8_t length;
};

inline constexpr LeadRule lead_rule(std::uint8_t lead) noexcept {
    if (lead < 0x80) {
        return {0, 0, 1};
    }
    if (lead < 0xC2) {
        return {0, 0, 0};
    }
    if (lead < 0xE0) {
        return {0x80, 0xBF, 2};
    }
    if (lead < 0xF0) {
        return {static_cast<std::uint8_t>(lead == 0xE0 ? 0xA0 : 0x80),
                static_cast<std::uint8_t>(lead == 0xED ? 0x9F : 0xBF), 3};
    }
    if (lead < 0xF5) {
        return {static_cast<std::uint8_t>(lead == 0xF0 ? 0x90 : 0x80),
                static_cast<std::uint8_t>(lead == 0xF4 ? 0x8F : 0xBF), 4};
    }
    return {0, 0, 0};
}

// Walks the text a sequence at a time from `at`, which must be where a sequence
// starts, to the first invalid sequence; none when the rest is valid.
inline std::optional<TextError> walk_to_error(const std::uint8_t* bytes, std::size_t length, std::size_t at) noexcept {
    while (at < length) {
        const std::uint8_t lead = bytes[at];
        if (lead < 0x80) {
            ++at;
            continue;
        }
        const LeadRule rule = lead_rule(lead);
        if (rule.length == 0) {
            return TextError{at, at + 1, ErrorKind::INVALID_START_BYTE};
        }
        for (std::size_t k = 1; k < rule.length; ++k) {
            if (at + k == length) {
                return TextError{at, length, ErrorKind::UNEXPECTED_END};
            }
            const std::uint8_t byte = bytes[at + k];
            const bool fits = k == 1 ? byte >= rule.low && byte <= rule.high : (byte & 0xC0) == 0x80;
            if (!fits) {
                return TextError{at, at + k, ErrorKind::INVALID_CONTINUATION_BYTE};
            }
        }
        at += rule.length;
    }
    return std::nullopt;
}

// `end`, moved back over at most three continuation bytes, so that a block
// that ends there cuts no valid sequence in two.
inline std::size_t block_end(const std::uint8_t* bytes, std::size_t start, std::size_t end) noexcept {
    for (int back = 0; back < 3 && end > start + 1 && (bytes[end] & 0xC0) == 0x80; ++back) {
        --end;
    }
    return end;
}

}  // namespace detail

// The first invalid sequence in `length` bytes of text; none when the text is
// valid. `routine` measures blocks of long text (BEST is resolved in place).
inline std::optional<TextError> locate_error(const std::uint8_t* bytes, std::size_t length, Routine& routine) noexcept {
    // Blocks shrink to the next size inside the first block `measure` refuses;
    // the walk takes over at the last.
    constexpr std::size_t BLOCKS[] = {std::size_t{1} << 16, std::size_t{1} << 11, 64};
    // Everything before `at` is valid, and a sequence starts at `at`.
    std::size_t at = 0;
    std::size_t size_index = 0;
    while (size_index < std::size(BLOCKS)) {
        const std::size_t block = BLOCKS[size_index];
        if (length - at <= block) {
            ++size_index;
            continue;
        }
        const std::size_t end = detail::block_end(bytes, at, at + block);
        const Routine measure_routine = routine_for(end - at, SCALAR_MEASURE_BELOW, routine);
        if (measure(bytes + at, end - at, measure_routine).valid) {
            at = end;
        } else {
            ++size_index;
        }
    }
    return detail::walk_to_error(bytes, length, at);
}

}  // namespace Vardel::utf8
