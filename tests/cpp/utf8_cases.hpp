#pragma once

// The inputs and the oracle of the UTF-8 routine tests (vardel/utf8.hpp), shared
// by the GoogleTest suite (test_utf8.cpp) and the standalone check that also
// runs built for other CPUs under emulation (utf8_cross_check.cpp).
//
// The oracle is the definition: a decoder that tries every code point's
// encoding at each position, and the encoding of each code point written out
// bit by bit. Each family of inputs calls `check` with every input and what the
// definition makes of it, and stops at the first input `check` refuses.

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "vardel/utf8.hpp"

namespace utf8_cases {

using Bytes = std::vector<std::uint8_t>;
using CodePoints = std::vector<std::uint32_t>;
using Vardel::utf8::Routine;

// The encoding of one code point, by the definition (surrogates included, as
// their three bytes): its length, the bytes in `out`.
inline std::size_t encode_into(std::uint32_t code_point, std::uint8_t (&out)[4]) {
    if (code_point < 0x80) {
        out[0] = static_cast<std::uint8_t>(code_point);
        return 1;
    }
    const std::size_t length = code_point < 0x800 ? 2 : code_point < 0x10000 ? 3 : 4;
    const std::uint8_t lead_marks[] = {0, 0, 0xC0, 0xE0, 0xF0};
    for (std::size_t i = length - 1; i > 0; --i) {
        out[i] = static_cast<std::uint8_t>(0x80 | (code_point & 0x3F));
        code_point >>= 6;
    }
    out[0] = static_cast<std::uint8_t>(lead_marks[length] | code_point);
    return length;
}

// Appends the encoding of `code_point` to `text`.
inline void append(Bytes& text, std::uint32_t code_point) {
    std::uint8_t bytes[4];
    text.insert(text.end(), bytes, bytes + encode_into(code_point, bytes));
}

inline bool is_surrogate(std::uint32_t code_point) { return code_point >= 0xD800 && code_point <= 0xDFFF; }

// A slow decoder written from the definition: try every code point's encoding
// at each position.
inline std::optional<CodePoints> reference_decode(const Bytes& bytes) {
    CodePoints out;
    std::size_t at = 0;
    while (at < bytes.size()) {
        bool matched = false;
        for (std::size_t length = 1; length <= 4 && !matched && at + length <= bytes.size(); ++length) {
            std::uint32_t code_point = 0;
            if (length == 1) {
                code_point = bytes[at];
            } else {
                code_point = bytes[at] & (0x7Fu >> length);
                for (std::size_t i = 1; i < length; ++i) {
                    code_point = code_point << 6 | (bytes[at + i] & 0x3Fu);
                }
            }
            std::uint8_t encoding[4];
            if (code_point <= 0x10FFFF && !is_surrogate(code_point) && encode_into(code_point, encoding) == length &&
                std::equal(encoding, encoding + length, bytes.begin() + static_cast<std::ptrdiff_t>(at))) {
                out.push_back(code_point);
                at += length;
                matched = true;
            }
        }
        if (!matched) {
            return std::nullopt;
        }
    }
    return out;
}

inline std::uint32_t bound_of(std::uint32_t code_point) {
    return code_point < 0x80 ? 0x7F : code_point < 0x100 ? 0xFF : code_point < 0x10000 ? 0xFFFF : 0x10FFFF;
}

inline std::vector<Routine> runnable() {
    std::vector<Routine> routines;
    for (const Routine routine : Vardel::utf8::ALL_ROUTINES) {
        if (Vardel::utf8::can_run(routine)) {
            routines.push_back(routine);
        }
    }
    return routines;
}

// What text decodes to: whether it is valid and, when it is, the width bound
// measured and the code points decoded; and whether decoding wrote outside its
// storage.
struct Decoded {
    bool valid = false;
    std::uint32_t max_code_point = 0;
    CodePoints code_points;
    bool wrote_outside = false;

    // What the definition says of valid text that holds `code_points`.
    static Decoded of(CodePoints code_points) {
        std::uint32_t widest = 0x7F;
        for (const std::uint32_t code_point : code_points) {
            widest = std::max(widest, bound_of(code_point));
        }
        return {true, widest, std::move(code_points), false};
    }

    bool operator==(const Decoded&) const = default;
};

// What the definition makes of `bytes`.
inline Decoded reference(const Bytes& bytes) {
    std::optional<CodePoints> code_points = reference_decode(bytes);
    return code_points ? Decoded::of(std::move(*code_points)) : Decoded{};
}

// Calls `write(data)` on storage of `size` units between two guards of `guard`
// units each, which must stay as they were: with a guard, twice, over two
// different fills, so that any write into a guard changes one of them. Returns
// the `size` units written, and sets `wrote_outside` if a guard changed.
template <typename Unit, typename Write>
std::vector<Unit> guarded(std::size_t size, std::size_t guard, bool& wrote_outside, Write write) {
    const Unit fills[] = {static_cast<Unit>(0x5A5A5A5Au), static_cast<Unit>(0xA5A5A5A5u)};
    std::vector<Unit> storage;
    for (int run = 0; run < (guard == 0 ? 1 : 2); ++run) {
        storage.assign(size + 2 * guard, fills[run]);
        write(storage.data() + guard);
        for (std::size_t i = 0; i < guard; ++i) {
            wrote_outside |= storage[i] != fills[run] || storage[guard + size + i] != fills[run];
        }
    }
    return {storage.begin() + static_cast<std::ptrdiff_t>(guard),
            storage.begin() + static_cast<std::ptrdiff_t>(guard + size)};
}

// What `routine` makes of `bytes`: measured, then decoded into storage of
// exactly the units measured, in the narrowest units the width allows. A
// `guard` of 0 leaves the storage bare, for a build under AddressSanitizer.
inline Decoded decode(const Bytes& bytes, Routine routine, std::size_t guard = 0) {
    const Vardel::utf8::Measure measure = Vardel::utf8::measure(bytes.data(), bytes.size(), routine);
    if (!measure.valid) {
        return {};
    }
    Decoded result{true, measure.max_code_point, {}, false};
    const auto decode_as = [&](auto unit) {
        using Unit = decltype(unit);
        const std::vector<Unit> units = guarded<Unit>(measure.code_points, guard, result.wrote_outside, [&](Unit* out) {
            Vardel::utf8::decode(bytes.data(), bytes.size(), out, measure.code_points, routine);
        });
        result.code_points.assign(units.begin(), units.end());
    };
    if (measure.max_code_point <= 0xFF) {
        decode_as(std::uint8_t{});
    } else if (measure.max_code_point <= 0xFFFF) {
        decode_as(std::uint16_t{});
    } else {
        decode_as(std::uint32_t{});
    }
    return result;
}

// What code units encode to: the size counted and whether there is an
// encoding; when there is, its bytes, and whether encoding wrote outside them.
struct Encoded {
    std::size_t size = 0;
    bool valid = false;
    Bytes bytes;
    bool wrote_outside = false;
    bool one_pass_differs = false;  // encode_unsized made something else

    bool operator==(const Encoded&) const = default;
};

template <typename Unit>
Encoded reference_encode(const std::vector<Unit>& units) {
    Encoded result{0, true, {}, false};
    for (const Unit unit : units) {
        append(result.bytes, unit);
        result.valid &= !is_surrogate(unit);
    }
    result.size = result.bytes.size();
    if (!result.valid) {
        result.bytes.clear();
    }
    return result;
}

// What `routine` makes of `units`: sized, then, when they have an encoding,
// encoded into storage of exactly that size (`guard` as for decode).
template <typename Unit>
Encoded encode_with(const std::vector<Unit>& units, Routine routine, std::size_t guard = 0) {
    const Vardel::utf8::EncodedSize size = Vardel::utf8::encoded_size(units.data(), units.size(), routine);
    Encoded result{size.bytes, size.valid, {}, false};
    if (size.valid) {
        result.bytes = guarded<std::uint8_t>(size.bytes, guard, result.wrote_outside, [&](std::uint8_t* out) {
            Vardel::utf8::encode(units.data(), units.size(), out, size.bytes, routine);
        });
    }
    // In one pass, into room for the longest encoding: the same bytes, or the
    // same refusal.
    Vardel::utf8::EncodedSize unsized;
    const Bytes room = guarded<std::uint8_t>(
        Vardel::utf8::encoding_bound<Unit>(units.size()), guard, result.wrote_outside,
        [&](std::uint8_t* out) { unsized = Vardel::utf8::encode_unsized(units.data(), units.size(), out, routine); });
    result.one_pass_differs = unsized.valid != size.valid ||
                              (size.valid && (unsized.bytes != size.bytes ||
                                              !std::equal(result.bytes.begin(), result.bytes.end(), room.begin())));
    return result;
}

// How `got` differs from `expected`, for a failure message: "" when it does not.
inline std::string difference(const Decoded& got, const Decoded& expected) {
    if (got == expected) {
        return "";
    }
    if (got.wrote_outside) {
        return "decoding wrote outside its storage";
    }
    if (got.valid != expected.valid) {
        return got.valid ? "valid, but the definition says invalid" : "invalid, but the definition says valid";
    }
    if (got.max_code_point != expected.max_code_point) {
        return "measured a width bound of " + std::to_string(got.max_code_point) + ", not " +
               std::to_string(expected.max_code_point);
    }
    if (got.code_points.size() != expected.code_points.size()) {
        return std::to_string(got.code_points.size()) + " code points, not " +
               std::to_string(expected.code_points.size());
    }
    const auto at = std::mismatch(got.code_points.begin(), got.code_points.end(), expected.code_points.begin());
    return "code point " + std::to_string(at.first - got.code_points.begin()) + " is " + std::to_string(*at.first) +
           ", not " + std::to_string(*at.second);
}

inline std::string difference(const Encoded& got, const Encoded& expected) {
    if (got == expected) {
        return "";
    }
    if (got.wrote_outside) {
        return "encoding wrote outside its storage";
    }
    if (got.one_pass_differs) {
        return "encoding in one pass differs from sizing and encoding";
    }
    if (got.size != expected.size || got.valid != expected.valid) {
        return "sized " + std::to_string(got.size) + (got.valid ? " valid" : " invalid") + ", not " +
               std::to_string(expected.size) + (expected.valid ? " valid" : " invalid");
    }
    const auto at = std::mismatch(got.bytes.begin(), got.bytes.end(), expected.bytes.begin());
    return "byte " + std::to_string(at.first - got.bytes.begin()) + " is " + std::to_string(*at.first) + ", not " +
           std::to_string(*at.second);
}

// The first bytes of `text` in hex, and its length, to name an input.
inline std::string describe(const Bytes& text) {
    std::string out = std::to_string(text.size()) + " bytes:";
    char hex[4];
    for (std::size_t i = 0; i < text.size() && i < 48; ++i) {
        std::snprintf(hex, sizeof hex, " %02X", text[i]);
        out += hex;
    }
    return out + (text.size() > 48 ? " ..." : "");
}

// --- the families of inputs -------------------------------------------------------

// Short text, which goes through the copy that pads the end: every code point of
// up to three bytes between ASCII neighbours, five times over; of four bytes, a
// sample and the last few (every code point goes through long text below).
template <typename Check>
bool short_texts(Check check) {
    CodePoints code_points;
    for (std::uint32_t code_point = 0; code_point < 0x10000; ++code_point) {
        if (!is_surrogate(code_point)) {
            code_points.push_back(code_point);
        }
    }
    for (std::uint32_t code_point = 0x10000; code_point <= 0x10FFFF; code_point += 61) {
        code_points.push_back(code_point);
    }
    for (std::uint32_t code_point = 0x10FFC0; code_point <= 0x10FFFF; ++code_point) {
        code_points.push_back(code_point);
    }
    for (const std::uint32_t code_point : code_points) {
        Bytes text = {'a'};
        for (int copies = 0; copies < 5; ++copies) {
            append(text, code_point);
        }
        text.push_back('z');
        if (!check(text, Decoded::of({'a', code_point, code_point, code_point, code_point, code_point, 'z'}))) {
            return false;
        }
    }
    return true;
}

// Long text, where whole blocks are decoded in place: every code point once, in
// runs of each width, and a shuffled mixture of a fifth of them.
template <typename Check>
bool long_texts(Check check) {
    CodePoints code_points;
    for (std::uint32_t code_point = 0; code_point <= 0x10FFFF; ++code_point) {
        if (!is_surrogate(code_point)) {
            code_points.push_back(code_point);
        }
    }
    CodePoints shuffled = code_points;
    std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(20261216));
    shuffled.resize(shuffled.size() / 5);
    for (const auto* order : {&code_points, &shuffled}) {
        for (const std::uint32_t width_bound : {0x7Fu, 0xFFu, 0xFFFFu, 0x10FFFFu}) {
            Bytes text;
            CodePoints expected;
            for (const std::uint32_t code_point : *order) {
                if (code_point > width_bound) {
                    continue;
                }
                append(text, code_point);
                expected.push_back(code_point);
            }
            if (!check(text, Decoded::of(std::move(expected)))) {
                return false;
            }
        }
    }
    return true;
}

// Invalid sequences wherever they stand: at every offset across the first
// blocks of ASCII and of wider text, and as the very end. All are invalid.
template <typename Check>
bool misplaced_invalid_sequences(Check check) {
    const Bytes invalid[] = {
        {0x80},  // a lone continuation byte
        {0xBF},
        {0xC0, 0x80},  // overlong forms
        {0xC1, 0xBF},
        {0xE0, 0x80, 0x80},
        {0xE0, 0x9F, 0xBF},
        {0xF0, 0x80, 0x80, 0x80},
        {0xF0, 0x8F, 0xBF, 0xBF},
        {0xED, 0xA0, 0x80},  // surrogates
        {0xED, 0xB0, 0x80},
        {0xED, 0xBF, 0xBF},
        {0xF4, 0x90, 0x80, 0x80},  // past U+10FFFF
        {0xF5, 0x80, 0x80, 0x80},
        {0xF8, 0x88, 0x80, 0x80},
        {0xFF},
        {0xC3},  // cut short
        {0xE2, 0x82},
        {0xF0, 0x9F, 0x98},
        {0xC3, 0x41},  // a continuation byte missing
        {0xE2, 0x41, 0x82},
        {0xF0, 0x9F, 0x41, 0x80},
        {0xC3, 0xA9, 0xA9},  // one too many
        {0xF0, 0x9F, 0x98, 0x80, 0x80},
    };
    const Bytes fillers[] = {{'x'}, {0xC3, 0xA9}, {0xE4, 0xB8, 0xAD}, {0xF0, 0x9F, 0x98, 0x80}};
    for (const Bytes& filler : fillers) {
        for (const Bytes& bad : invalid) {
            for (std::size_t before = 0; before < 140; before += filler.size()) {
                for (const std::size_t after : {0u, 1u, 2u, 3u, 70u, 200u}) {
                    Bytes text;
                    for (std::size_t i = 0; i < before; i += filler.size()) {
                        text.insert(text.end(), filler.begin(), filler.end());
                    }
                    text.insert(text.end(), bad.begin(), bad.end());
                    for (std::size_t i = 0; i < after; i += filler.size()) {
                        text.insert(text.end(), filler.begin(), filler.end());
                    }
                    if (!check(text, Decoded{})) {
                        return false;
                    }
                }
            }
        }
    }
    return true;
}

// Random bytes, up to 11 of them, mostly drawn from the lead and continuation
// bytes that matter.
template <typename Check>
bool random_bytes(Check check) {
    std::mt19937 random(20261216);
    const std::uint8_t favoured[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC2,
                                     0xDF, 0xE0, 0xE1, 0xED, 0xEF, 0xF0, 0xF1, 0xF4, 0xF5, 0xFF};
    for (int round = 0; round < 100000; ++round) {
        Bytes text(random() % 12);
        for (auto& byte : text) {
            byte = random() % 4 == 0 ? static_cast<std::uint8_t>(random()) : favoured[random() % std::size(favoured)];
        }
        if (!check(text, reference(text))) {
            return false;
        }
    }
    return true;
}

// Valid text of every length up to 400 bytes, which may cut its last sequence
// short, and the same with one byte changed.
template <typename Check>
bool cut_and_mutated_texts(Check check) {
    std::mt19937 random(20261216);
    const std::uint32_t samples[] = {'a',    ' ',    0xE9,   0xFF,   0x100,  0x416,   0x5D0,   0x7FF,   0x800,
                                     0x4E2D, 0xD7FF, 0xE000, 0xFFFD, 0xFFFF, 0x10000, 0x1F600, 0x10FFFF};
    for (std::size_t length = 0; length <= 400; ++length) {
        for (int trial = 0; trial < 6; ++trial) {
            Bytes text;
            while (text.size() < length) {
                append(text, samples[random() % std::size(samples)]);
            }
            text.resize(length);
            if (!check(text, reference(text))) {
                return false;
            }
            if (!text.empty()) {
                text[random() % text.size()] = static_cast<std::uint8_t>(random());
                if (!check(text, reference(text))) {
                    return false;
                }
            }
        }
    }
    return true;
}

// Code units of each width, of every length up to 400 units, for encoding: runs
// of characters of the scripts users write in (long runs of ASCII among them),
// and in a tenth of the wider ones a lone surrogate somewhere, which has no
// encoding. `check` takes the units and what the definition makes of them.
template <typename Check>
bool unit_texts(Check check) {
    std::mt19937 random(20261216);
    const std::uint32_t samples[] = {'a',    ' ',    '\n',   0x7F,    0x80,    0xE9,    0xFF,   0x100,
                                     0x416,  0x5D0,  0x7FF,  0x800,   0x915,   0xD55C,  0x4E2D, 0xD7FF,
                                     0xE000, 0xFFFD, 0xFFFF, 0x10000, 0x1F600, 0x10FFFF};
    const auto family = [&](auto unit) {
        using Unit = decltype(unit);
        const std::uint32_t largest = sizeof(Unit) == 1 ? 0xFF : sizeof(Unit) == 2 ? 0xFFFF : 0x10FFFF;
        std::vector<std::uint32_t> fitting;
        for (const std::uint32_t sample : samples) {
            if (sample <= largest) {
                fitting.push_back(sample);
            }
        }
        for (std::size_t length = 0; length <= 400; ++length) {
            for (int trial = 0; trial < 4; ++trial) {
                std::vector<Unit> units;
                while (units.size() < length) {
                    const std::uint32_t pick = fitting[random() % fitting.size()];
                    const std::size_t run = pick < 0x80 && random() % 4 == 0 ? 70 : std::size_t{1} << (random() % 5);
                    units.insert(units.end(), std::min(run, length - units.size()), static_cast<Unit>(pick));
                }
                if (sizeof(Unit) > 1 && length != 0 && random() % 10 == 0) {
                    units[random() % length] = static_cast<Unit>(0xD800 + random() % 0x800);
                }
                if (!check(units, reference_encode(units))) {
                    return false;
                }
            }
        }
        return true;
    };
    return family(std::uint8_t{}) && family(std::uint16_t{}) && family(std::uint32_t{});
}

// --- which routine is chosen ----------------------------------------------------

// The choice of routine, stated: which routine a CPU that runs a given set of
// routines gets, and which routine texts of each length get in each pass. A
// change here is a decision, to be made by changing this table too. Returns
// how the choice differs from the table, "" when it does not.
inline std::string routine_choice_difference() {
    namespace utf8 = Vardel::utf8;
    struct Cpu {
        std::vector<Routine> runs;  // besides the scalar routine
        Routine chosen;
    };
    const Cpu cpus[] = {
        {{}, Routine::SCALAR},
        {{Routine::SSE41}, Routine::SSE41},
        {{Routine::SSE41, Routine::AVX2}, Routine::AVX2},
        {{Routine::SSE41, Routine::AVX2, Routine::AVX512}, Routine::AVX2},  // AVX-512 is not chosen
        {{Routine::NEON}, Routine::NEON},
    };
    std::string difference;
    for (const Cpu& cpu : cpus) {
        const Routine chosen = utf8::choose_routine(
            [&](Routine routine) { return std::find(cpu.runs.begin(), cpu.runs.end(), routine) != cpu.runs.end(); });
        if (chosen != cpu.chosen) {
            difference += std::string(" a CPU that runs ") + std::to_string(cpu.runs.size()) +
                          " routines besides the scalar one gets " + utf8::name_of(chosen) + ", not " +
                          utf8::name_of(cpu.chosen) + ";";
        }
    }
    struct Text {
        const char* pass;
        std::size_t scalar_below;
        std::size_t length;
        bool scalar;  // the scalar routine, else the one the CPU gets
    };
    const Text texts[] = {
        {"measuring", utf8::SCALAR_MEASURE_BELOW, 15, true}, {"measuring", utf8::SCALAR_MEASURE_BELOW, 16, false},
        {"decoding", utf8::SCALAR_DECODE_BELOW, 63, true},   {"decoding", utf8::SCALAR_DECODE_BELOW, 64, false},
        {"encoding", utf8::SCALAR_ENCODE_BELOW, 31, true},   {"encoding", utf8::SCALAR_ENCODE_BELOW, 32, false},
    };
    for (const Text& text : texts) {
        Routine routine = Routine::BEST;
        const Routine chosen = utf8::routine_for(text.length, text.scalar_below, routine);
        const Routine expected = text.scalar ? Routine::SCALAR : utf8::best_routine();
        if (chosen != expected) {
            difference += std::string(" ") + text.pass + " " + std::to_string(text.length) + " goes by " +
                          utf8::name_of(chosen) + ", not " + utf8::name_of(expected) + ";";
        }
    }
    return difference;
}

// --- text at the edge of readable memory -----------------------------------------

// A page the process may read and write, between two it may not touch: text
// placed against either edge makes any read or write past that end a fault, in
// the plain build too.
class Fence {
public:
    Fence() : page_(static_cast<std::size_t>(::sysconf(_SC_PAGESIZE))) {
        void* map = ::mmap(nullptr, 3 * page_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (map == MAP_FAILED) {
            std::abort();
        }
        base_ = static_cast<std::uint8_t*>(map);
        if (::mprotect(base_ + page_, page_, PROT_READ | PROT_WRITE) != 0) {
            std::abort();
        }
    }
    Fence(const Fence&) = delete;
    Fence& operator=(const Fence&) = delete;
    ~Fence() { ::munmap(base_, 3 * page_); }

    std::size_t capacity() const { return page_; }

    // Room for `count` units that ends where the page after begins (`at_end`),
    // or starts where the page before ends.
    template <typename T>
    T* room(std::size_t count, bool at_end) const {
        return reinterpret_cast<T*>(at_end ? base_ + 2 * page_ - count * sizeof(T) : base_ + page_);
    }

    template <typename T>
    T* copy(const std::vector<T>& units, bool at_end) const {
        T* at = room<T>(units.size(), at_end);
        if (!units.empty()) {
            std::memcpy(at, units.data(), units.size() * sizeof(T));
        }
        return at;
    }

private:
    std::size_t page_;
    std::uint8_t* base_;
};

namespace detail {

// What is being run, and on which text, for the report of a fault: made before
// each call, since the signal handler can only write them out.
inline char fenced_call[128];
inline char fenced_text[160];

extern "C" inline void report_fault(int) {
    static const char PREFIX[] = "\nFAULT: a UTF-8 routine touched memory outside its text or storage: ";
    if (::write(2, PREFIX, sizeof PREFIX - 1) < 0 || ::write(2, fenced_call, std::strlen(fenced_call)) < 0 ||
        ::write(2, ", ", 2) < 0 || ::write(2, fenced_text, std::strlen(fenced_text)) < 0 || ::write(2, "\n", 1) < 0) {
        // nothing more to say
    }
    ::_exit(1);
}

// Reports a fault while it lives, and ends the process on it.
class FaultReport {
public:
    FaultReport() {
        struct sigaction action {};
        action.sa_handler = report_fault;
        sigemptyset(&action.sa_mask);
        ::sigaction(SIGSEGV, &action, &old_segv_);
        ::sigaction(SIGBUS, &action, &old_bus_);
    }
    FaultReport(const FaultReport&) = delete;
    FaultReport& operator=(const FaultReport&) = delete;
    ~FaultReport() {
        ::sigaction(SIGSEGV, &old_segv_, nullptr);
        ::sigaction(SIGBUS, &old_bus_, nullptr);
    }

private:
    struct sigaction old_segv_ {};
    struct sigaction old_bus_ {};
};

// The texts of the fenced check: for every length up to 300 bytes, ASCII,
// ASCII with one other byte at its end or inside it, and text of each width and
// of mixed widths, cut to the length (which may cut the last sequence short).
template <typename Each>
void fenced_texts(Each each) {
    std::mt19937 random(20261218);
    const std::uint32_t mixed[] = {'a', 0xE9, 0x416, 0x4E2D, 0xFFFD, 0x1F600, 0x10FFFF};
    for (std::size_t length = 0; length <= 300; ++length) {
        std::vector<Bytes> texts;
        Bytes ascii(length);
        for (std::size_t i = 0; i < length; ++i) {
            ascii[i] = static_cast<std::uint8_t>('a' + i % 26);
        }
        texts.push_back(ascii);
        if (length > 0) {
            for (const std::size_t at : {length - 1, length * 7 / 11}) {
                for (const std::uint8_t other : {std::uint8_t{0x80}, std::uint8_t{0xC3}, std::uint8_t{0xFF}}) {
                    texts.push_back(ascii);
                    texts.back()[at] = other;
                }
            }
        }
        for (const std::uint32_t code_point : {0xE9u, 0x4E2Du, 0x1F600u}) {
            Bytes text;
            while (text.size() < length) {
                append(text, code_point);
            }
            text.resize(length);
            texts.push_back(text);
        }
        Bytes text = ascii;  // ASCII, then a two-byte character as the end
        if (length >= 2) {
            text[length - 2] = 0xC3;
            text[length - 1] = 0xA9;
        }
        texts.push_back(text);
        text.clear();
        while (text.size() < length) {
            append(text, mixed[random() % std::size(mixed)]);
        }
        text.resize(length);
        texts.push_back(text);
        for (const Bytes& each_text : texts) {
            each(each_text);
        }
    }
}

}  // namespace detail

// Every pass of `routine` over texts of every length up to 300 bytes (see
// fenced_texts), each placed so that it ends right before a page the process
// may not touch, and so that it starts right after one, and its output
// likewise: is_ascii and copy_ascii, measure, decode into units of every width
// that holds the text, and encoded_size and encode back from units of every
// width, all against the definition. A read or write past either end of the
// text or of the storage ends the process with a report of what it was doing.
// Returns how the first input that fails does, "" when none does.
inline std::string fenced_difference(Routine routine) {
    namespace utf8 = Vardel::utf8;
    const Fence input;
    const Fence output;
    const detail::FaultReport fault_report;
    std::string failure;
    const auto doing = [&](const char* what, const Bytes&, bool in_end, bool out_end) {
        std::snprintf(detail::fenced_call, sizeof detail::fenced_call, "%s, routine %s, input %s, output %s", what,
                      utf8::name_of(routine), in_end ? "ending at a fence" : "starting at a fence",
                      out_end ? "ending at a fence" : "starting at a fence");
    };
    const auto fail = [&](const std::string& how) {
        if (failure.empty()) {
            failure = std::string(detail::fenced_call) + ", " + detail::fenced_text + ": " + how;
        }
    };
    detail::fenced_texts([&](const Bytes& text) {
        if (!failure.empty()) {
            return;
        }
        std::snprintf(detail::fenced_text, sizeof detail::fenced_text, "%s", describe(text).c_str());
        const Decoded expected = reference(text);
        const auto first_other = static_cast<std::size_t>(
            std::find_if(text.begin(), text.end(), [](std::uint8_t byte) { return byte >= 0x80; }) - text.begin());
        for (const bool in_end : {true, false}) {
            const std::uint8_t* bytes = input.copy(text, in_end);
            doing("is_ascii", text, in_end, in_end);
            if (utf8::is_ascii(bytes, text.size()) != (first_other == text.size())) {
                fail("is_ascii is wrong");
            }
            for (const bool out_end : {true, false}) {
                doing("copy_ascii", text, in_end, out_end);
                std::uint8_t* out = output.room<std::uint8_t>(text.size(), out_end);
                const std::size_t copied = utf8::copy_ascii(bytes, text.size(), out);
                const std::size_t expected_copied = first_other == text.size() ? text.size() : first_other / 64 * 64;
                if (copied != expected_copied || !std::equal(out, out + copied, text.begin())) {
                    fail("copied " + std::to_string(copied) + " bytes, not " + std::to_string(expected_copied));
                }
                doing("measure", text, in_end, out_end);
                const utf8::Measure measure = utf8::measure(bytes, text.size(), routine);
                if (measure.valid != expected.valid ||
                    (measure.valid && (measure.code_points != expected.code_points.size() ||
                                       measure.max_code_point != expected.max_code_point))) {
                    fail("measured otherwise than the definition");
                    return;
                }
                if (!expected.valid) {
                    continue;
                }
                const auto decode_as = [&](auto unit) {
                    using Unit = decltype(unit);
                    if (expected.max_code_point > static_cast<Unit>(~Unit{0})) {
                        return;
                    }
                    doing(sizeof(Unit) == 1   ? "decode to 1-byte units"
                          : sizeof(Unit) == 2 ? "decode to 2-byte units"
                                              : "decode to 4-byte units",
                          text, in_end, out_end);
                    Unit* units = output.room<Unit>(measure.code_points, out_end);
                    utf8::decode(bytes, text.size(), units, measure.code_points, routine);
                    if (!std::equal(units, units + measure.code_points, expected.code_points.begin())) {
                        fail("decoded otherwise than the definition");
                    }
                };
                decode_as(std::uint8_t{});
                decode_as(std::uint16_t{});
                decode_as(std::uint32_t{});
                const auto encode_from = [&](auto unit) {
                    using Unit = decltype(unit);
                    if (expected.max_code_point > static_cast<Unit>(~Unit{0})) {
                        return;
                    }
                    doing(sizeof(Unit) == 1   ? "encode from 1-byte units"
                          : sizeof(Unit) == 2 ? "encode from 2-byte units"
                                              : "encode from 4-byte units",
                          text, in_end, out_end);
                    const std::vector<Unit> code_units(expected.code_points.begin(), expected.code_points.end());
                    const Unit* units = input.copy(code_units, in_end);
                    const utf8::EncodedSize size = utf8::encoded_size(units, code_units.size(), routine);
                    if (!size.valid || size.bytes != text.size()) {
                        fail("sized " + std::to_string(size.bytes) + " bytes, not " + std::to_string(text.size()));
                        return;
                    }
                    std::uint8_t* encoded = output.room<std::uint8_t>(size.bytes, out_end);
                    utf8::encode(units, code_units.size(), encoded, size.bytes, routine);
                    if (!std::equal(encoded, encoded + size.bytes, text.begin())) {
                        fail("encoded otherwise than the definition");
                    }
                    doing(sizeof(Unit) == 1   ? "encode 1-byte units in one pass"
                          : sizeof(Unit) == 2 ? "encode 2-byte units in one pass"
                                              : "encode 4-byte units in one pass",
                          text, in_end, out_end);
                    const std::size_t bound = utf8::encoding_bound<Unit>(code_units.size());
                    std::uint8_t* room = output.room<std::uint8_t>(bound, out_end);
                    const utf8::EncodedSize unsized = utf8::encode_unsized(units, code_units.size(), room, routine);
                    if (!unsized.valid || unsized.bytes != text.size() ||
                        !std::equal(room, room + unsized.bytes, text.begin())) {
                        fail("encoded in one pass otherwise than the definition");
                    }
                    bytes = input.copy(text, in_end);  // the text again, for the next width
                };
                encode_from(std::uint8_t{});
                encode_from(std::uint16_t{});
                encode_from(std::uint32_t{});
            }
        }
    });
    return failure;
}

}  // namespace utf8_cases
