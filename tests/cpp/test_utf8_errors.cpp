// utf8::locate_error against an oracle written from the definition of the
// maximal invalid subpart: at the first position where no valid sequence
// starts, the error covers the longest run of bytes there that begins some
// valid encoding (at least one byte). The interpreter's own decoder is held to
// the same answers by tests/differential/test_text_errors.py.

#include <gtest/gtest.h>

#include <algorithm>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "utf8_cases.hpp"
#include "vardel/utf8/errors.hpp"

namespace {

using utf8_cases::Bytes;
using Vardel::utf8::ErrorKind;
using Vardel::utf8::Routine;
using Vardel::utf8::TextError;

// Every start of a valid encoding, proper or whole, from the encodings of
// all code points.
class Encodings {
public:
    Encodings() {
        for (std::uint32_t code_point = 0; code_point <= 0x10FFFF; ++code_point) {
            if (utf8_cases::is_surrogate(code_point)) {
                continue;
            }
            std::uint8_t bytes[4];
            const std::size_t length = utf8_cases::encode_into(code_point, bytes);
            for (std::size_t k = 1; k < length; ++k) {
                proper_.set(key(bytes, k));
            }
            if (length < 4) {
                whole_short_.set(key(bytes, length));
            } else {
                whole_long_.push_back(key(bytes, 4));
            }
        }
        std::sort(whole_long_.begin(), whole_long_.end());
    }

    // Whether the `k` bytes at `at` start a valid encoding but are not one.
    bool proper(const std::uint8_t* at, std::size_t k) const { return k < 4 && proper_.test(key(at, k)); }

    // Whether the `k` bytes at `at` are the whole encoding of a code point.
    bool whole(const std::uint8_t* at, std::size_t k) const {
        return k < 4 ? whole_short_.test(key(at, k))
                     : std::binary_search(whole_long_.begin(), whole_long_.end(), key(at, 4));
    }

    // What the definition says of `text`.
    std::optional<TextError> locate(const Bytes& text) const {
        const std::size_t n = text.size();
        std::size_t i = 0;
        while (i < n) {
            std::size_t step = 0;
            std::size_t prefix = 0;
            for (std::size_t k = 1; k <= 4 && i + k <= n; ++k) {
                if (whole(&text[i], k)) {
                    step = k;
                    break;
                }
                if (proper(&text[i], k)) {
                    prefix = k;
                }
            }
            if (step != 0) {
                i += step;
                continue;
            }
            if (prefix == 0) {
                return TextError{i, i + 1, ErrorKind::INVALID_START_BYTE};
            }
            if (i + prefix == n) {
                return TextError{i, n, ErrorKind::UNEXPECTED_END};
            }
            return TextError{i, i + prefix, ErrorKind::INVALID_CONTINUATION_BYTE};
        }
        return std::nullopt;
    }

private:
    // Up to three bytes as one number, the length in the top bits; four as
    // they stand.
    static std::uint32_t key(const std::uint8_t* at, std::size_t k) {
        std::uint32_t value = 0;
        for (std::size_t i = 0; i < k; ++i) {
            value = value << 8 | at[i];
        }
        return k < 4 ? value | static_cast<std::uint32_t>(k) << 24 : value;
    }

    // Keys of one to three bytes are below 4 << 24.
    static constexpr std::size_t PREFIX_BITS = std::size_t{4} << 24;
    std::bitset<PREFIX_BITS> proper_;
    std::bitset<PREFIX_BITS> whole_short_;
    std::vector<std::uint32_t> whole_long_;
};

const Encodings& encodings() {
    static const auto made = std::make_unique<Encodings>();
    return *made;
}

std::string describe(const std::optional<TextError>& error) {
    if (!error) {
        return "valid";
    }
    std::ostringstream text;
    text << '[' << error->start << ", " << error->end << ") " << Vardel::utf8::reason_of(error->kind);
    return text.str();
}

std::optional<TextError> located(const Bytes& text, Routine routine) {
    return Vardel::utf8::locate_error(text.data(), text.size(), routine);
}

// Whether `routine` locates the error of `text` where the definition does.
bool agrees(const Bytes& text, Routine routine) {
    const std::optional<TextError> expected = encodings().locate(text);
    const std::optional<TextError> got = located(text, routine);
    if (got == expected) {
        return true;
    }
    ADD_FAILURE() << utf8_cases::describe(text) << " by " << Vardel::utf8::name_of(routine) << ": " << describe(got)
                  << ", not " << describe(expected);
    return false;
}

// Every string of one to four bytes that the definition does not settle before
// its last byte: all of one byte, and each proper start of an encoding followed
// by every byte. Other strings only add bytes after an error, or after a whole
// sequence, which the surroundings below stand for.
std::vector<Bytes> short_sequences(std::size_t longest) {
    std::vector<Bytes> all;
    std::vector<Bytes> open;
    for (int byte = 0; byte < 256; ++byte) {
        all.push_back({static_cast<std::uint8_t>(byte)});
        if (encodings().proper(all.back().data(), 1)) {
            open.push_back(all.back());
        }
    }
    for (std::size_t length = 2; length <= longest; ++length) {
        std::vector<Bytes> next;
        for (const Bytes& start : open) {
            for (int byte = 0; byte < 256; ++byte) {
                Bytes sequence(start);
                sequence.push_back(static_cast<std::uint8_t>(byte));
                all.push_back(sequence);
                if (encodings().proper(sequence.data(), length)) {
                    next.push_back(sequence);
                }
            }
        }
        open = std::move(next);
    }
    return all;
}

Bytes of(std::initializer_list<std::uint32_t> code_points) {
    Bytes text;
    for (const std::uint32_t code_point : code_points) {
        utf8_cases::append(text, code_point);
    }
    return text;
}

TEST(Utf8Errors, TheOracleSaysWhatTheInterpreterSays) {
    // Answers of CPython's bytes.decode, as (bytes, start, end, reason).
    struct Case {
        Bytes text;
        TextError error;
    };
    const Case cases[] = {
        {{0x80}, {0, 1, ErrorKind::INVALID_START_BYTE}},
        {{0xC1, 0x80}, {0, 1, ErrorKind::INVALID_START_BYTE}},
        {{0xC2}, {0, 1, ErrorKind::UNEXPECTED_END}},
        {{0xC2, 0x61}, {0, 1, ErrorKind::INVALID_CONTINUATION_BYTE}},
        {{0xE0, 0x80}, {0, 1, ErrorKind::INVALID_CONTINUATION_BYTE}},
        {{0xE0, 0xA0}, {0, 2, ErrorKind::UNEXPECTED_END}},
        {{0xE0, 0xA0, 0x61}, {0, 2, ErrorKind::INVALID_CONTINUATION_BYTE}},
        {{0xED, 0xA0, 0x80}, {0, 1, ErrorKind::INVALID_CONTINUATION_BYTE}},
        {{0xF0, 0x90, 0x80}, {0, 3, ErrorKind::UNEXPECTED_END}},
        {{0xF4, 0x90}, {0, 1, ErrorKind::INVALID_CONTINUATION_BYTE}},
        {{0xF5}, {0, 1, ErrorKind::INVALID_START_BYTE}},
        {{0x61, 0xE2, 0x82}, {1, 3, ErrorKind::UNEXPECTED_END}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(describe(encodings().locate(c.text)), describe(c.error)) << utf8_cases::describe(c.text);
    }
}

// Short text is walked whatever the routine: every sequence of up to two bytes
// between neighbours of each width, of three between ASCII and lone bytes, and
// of four alone (what may follow them is a sequence of its own, as the shorter
// ones show).
TEST(Utf8Errors, EveryShortSequenceInEverySurrounding) {
    const Bytes befores[] = {{}, of({'a'}), of({0xE9}), of({0x4E2D}), of({0x1F600})};
    const Bytes afters[] = {{}, of({'a'}), {0x80}, of({0xE9}), {0xF0}};
    Bytes text;
    for (const Bytes& sequence : short_sequences(4)) {
        for (const Bytes& before : befores) {
            for (const Bytes& after : afters) {
                // Longer sequences between fewer neighbours.
                const bool plain = before.size() < 2 && after.size() < 2;
                if ((sequence.size() == 3 && !plain) || (sequence.size() == 4 && !(before.empty() && after.empty()))) {
                    continue;
                }
                text.assign(before.begin(), before.end());
                text.insert(text.end(), sequence.begin(), sequence.end());
                text.insert(text.end(), after.begin(), after.end());
                if (!agrees(text, Routine::SCALAR)) {
                    return;
                }
            }
        }
    }
}

class Utf8ErrorsLong : public testing::TestWithParam<Routine> {};

INSTANTIATE_TEST_SUITE_P(Routines, Utf8ErrorsLong, testing::ValuesIn(utf8_cases::runnable()),
                         [](const testing::TestParamInfo<Routine>& info) {
                             std::string name = Vardel::utf8::name_of(info.param);
                             name.erase(std::remove(name.begin(), name.end(), '.'), name.end());
                             return name;
                         });

// Valid text of about `size` bytes in which each run of code points has one
// width, the widths drawn at random.
Bytes mixed_text(std::mt19937& random, std::size_t size) {
    const std::uint32_t samples[] = {'a', ' ', 0xE9, 0x436, 0x5D0, 0x4E2D, 0xD55C, 0xFFFD, 0x1F600, 0x10FFFF};
    Bytes text;
    while (text.size() < size) {
        const std::uint32_t code_point = samples[random() % std::size(samples)];
        const std::size_t run = 1 + random() % 40;
        for (std::size_t i = 0; i < run; ++i) {
            utf8_cases::append(text, code_point);
        }
    }
    return text;
}

// Bad forms put into long text next to where the search changes block size and
// where its blocks end, before and after valid text, in ASCII and in wider
// text: the whole error is found, not one inside a block that looks invalid
// only because it was cut there.
TEST_P(Utf8ErrorsLong, AnErrorNearEveryBlockEdge) {
    const Bytes bad_forms[] = {{0xFF},
                               {0x80},
                               {0xC3, 0x41},
                               {0xE2, 0x82, 0x41},
                               {0xED, 0xA0, 0x80},
                               {0xF0, 0x9F, 0x98},
                               {0xF4, 0x90, 0x80, 0x80},
                               {0xC0, 0x80}};
    std::mt19937 random(20261218);
    const Bytes wide = mixed_text(random, 70'000);
    const Bytes ascii(70'000, 'x');
    const std::size_t edges[] = {0, 64, 128, 2048, 4096, 65536};
    for (const Bytes* base : {&ascii, &wide}) {
        for (const std::size_t edge : edges) {
            for (std::size_t at = edge > 6 ? edge - 6 : 0; at < edge + 6; ++at) {
                for (const Bytes& bad : bad_forms) {
                    Bytes text(*base);
                    std::copy(bad.begin(), bad.end(), text.begin() + static_cast<std::ptrdiff_t>(at));
                    if (!agrees(text, GetParam())) {
                        return;
                    }
                    // The same text ending inside the bad form.
                    text.resize(at + 1);
                    if (!agrees(text, GetParam())) {
                        return;
                    }
                }
            }
        }
        // Valid text, and valid text cut short inside its last character.
        EXPECT_TRUE(agrees(*base, GetParam()));
        for (std::size_t cut = 1; cut < 4; ++cut) {
            EXPECT_TRUE(agrees(Bytes(base->begin(), base->end() - static_cast<std::ptrdiff_t>(cut)), GetParam()));
        }
    }
}

TEST_P(Utf8ErrorsLong, MutatedTextOfEveryLengthAcrossTheBlocks) {
    std::mt19937 random(20261218);
    for (int round = 0; round < 2150; ++round) {
        const std::size_t size = round < 2000 ? random() % 300 : random() % 140'000;
        Bytes text = mixed_text(random, size);
        text.resize(std::min(text.size(), size));
        if (!text.empty()) {
            for (unsigned mutations = random() % 3; mutations > 0; --mutations) {
                text[random() % text.size()] = static_cast<std::uint8_t>(random());
            }
        }
        if (!agrees(text, GetParam())) {
            return;
        }
    }
}

}  // namespace
