// libFuzzer target for the UTF-8 routines (vardel/utf8.hpp). Every routine this
// CPU runs must make the same of any bytes as the scalar one: the same verdict,
// and for valid text the same count, width and code units, written into storage
// of exactly the size measured (so that AddressSanitizer sees a write past it).
// Text that decodes must encode back, by every routine, to the bytes it came
// from. The input read as 8-bit, 16-bit and 32-bit code units, surrogates and
// all, must be sized and encoded alike by every routine, in two passes and in
// one. The first error that locate_error finds through each routine is the one
// a walk from the start finds, it is found exactly in the text that measure
// refuses, and what comes before it is valid.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "vardel/utf8.hpp"
#include "vardel/utf8/errors.hpp"

namespace {

namespace utf8 = Vardel::utf8;

[[noreturn]] void fail(const char* what, utf8::Routine routine) {
    std::fprintf(stderr, "fuzz_utf8: %s (routine %s)\n", what, utf8::name_of(routine));
    std::abort();
}

std::vector<utf8::Routine> runnable() {
    std::vector<utf8::Routine> routines;
    for (const utf8::Routine routine : utf8::ALL_ROUTINES) {
        if (utf8::can_run(routine)) {
            routines.push_back(routine);
        }
    }
    return routines;
}

template <typename Unit>
void check_encoding(const Unit* units, std::size_t count, const std::vector<utf8::Routine>& routines) {
    const utf8::EncodedSize expected = utf8::scalar::encoded_size(units, count);
    std::vector<std::uint8_t> reference(expected.bytes);
    if (expected.valid) {
        utf8::scalar::encode(units, count, reference.data());
    }
    for (const utf8::Routine routine : routines) {
        const utf8::EncodedSize size = utf8::encoded_size(units, count, routine);
        if (size.bytes != expected.bytes || size.valid != expected.valid) {
            fail("encoded sizes differ", routine);
        }
        if (size.valid) {
            std::vector<std::uint8_t> bytes(size.bytes);
            utf8::encode(units, count, bytes.data(), bytes.size(), routine);
            if (bytes != reference) {
                fail("encodings differ", routine);
            }
        }
        // In one pass, into room for the longest encoding and no more.
        std::vector<std::uint8_t> room(utf8::encoding_bound<Unit>(count));
        const utf8::EncodedSize unsized = utf8::encode_unsized(units, count, room.data(), routine);
        if (unsized.valid != expected.valid ||
            (expected.valid &&
             (unsized.bytes != expected.bytes || !std::equal(reference.begin(), reference.end(), room.begin())))) {
            fail("encodings in one pass differ", routine);
        }
    }
}

template <typename Unit>
void check_decoding(const std::uint8_t* data, std::size_t size, std::size_t code_points,
                    const std::vector<utf8::Routine>& routines) {
    std::vector<Unit> reference(code_points);
    utf8::scalar::decode(data, size, reference.data());
    for (const utf8::Routine routine : routines) {
        std::vector<Unit> units(code_points);
        utf8::decode(data, size, units.data(), code_points, routine);
        if (units != reference) {
            fail("decoded units differ", routine);
        }
    }
    check_encoding(reference.data(), reference.size(), routines);
    std::vector<std::uint8_t> again(size);
    utf8::scalar::encode(reference.data(), reference.size(), again.data());
    if (size != 0 && std::memcmp(again.data(), data, size) != 0) {
        fail("decoded text does not encode back to its bytes", utf8::Routine::SCALAR);
    }
}

void check_located_error(const std::uint8_t* data, std::size_t size, bool valid,
                         const std::vector<utf8::Routine>& routines) {
    const std::optional<utf8::TextError> walked = utf8::detail::walk_to_error(data, size, 0);
    if (walked.has_value() == valid) {
        fail("the walk disagrees with measure", utf8::Routine::SCALAR);
    }
    if (walked && (walked->end <= walked->start || walked->end > size || walked->end - walked->start > 3 ||
                   !utf8::scalar::measure(data, walked->start).valid)) {
        fail("the error located is out of place", utf8::Routine::SCALAR);
    }
    for (utf8::Routine routine : routines) {
        if (utf8::locate_error(data, size, routine) != walked) {
            fail("located errors differ", routine);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::vector<utf8::Routine> routines = runnable();
    const utf8::Measure expected = utf8::scalar::measure(data, size);
    for (const utf8::Routine routine : routines) {
        const utf8::Measure measure = utf8::measure(data, size, routine);
        if (measure.valid != expected.valid ||
            (expected.valid &&
             (measure.code_points != expected.code_points || measure.max_code_point != expected.max_code_point))) {
            fail("measures differ", routine);
        }
    }
    check_located_error(data, size, expected.valid, routines);
    if (expected.valid) {
        if (expected.max_code_point <= 0xFF) {
            check_decoding<std::uint8_t>(data, size, expected.code_points, routines);
        } else if (expected.max_code_point <= 0xFFFF) {
            check_decoding<std::uint16_t>(data, size, expected.code_points, routines);
        } else {
            check_decoding<std::uint32_t>(data, size, expected.code_points, routines);
        }
    }
    check_encoding(data, size, routines);  // the bytes as characters of Latin-1
    if (size < 2) {
        return 0;
    }
    std::vector<std::uint16_t> pairs(size / 2);
    std::memcpy(pairs.data(), data, pairs.size() * 2);
    check_encoding(pairs.data(), pairs.size(), routines);
    std::vector<std::uint32_t> words(size / 4);
    if (!words.empty()) {
        std::memcpy(words.data(), data, words.size() * 4);
    }
    for (std::uint32_t& word : words) {
        word %= 0x110000;  // a str holds no code point past U+10FFFF
    }
    check_encoding(words.data(), words.size(), routines);
    return 0;
}
