// Our UTF-8 routines (vardel/utf8.hpp) against a reference transcoder, the
// simdutf library, timed in one process: on each text, every contender runs a
// batch of calls in turn, round after round, the order reversed every other
// round, so that whatever else the machine does falls on all of them alike.
// Each contender's time is its best batch.
//
// Decode: ours is `measure` and then `decode` into code units of the text's
// width (1, 2 or 4 bytes, as a str stores it), what unpacking a text does. The
// reference converts with validation to Latin-1, UTF-16LE or UTF-32, sized by
// its length function first (a str's storage must be made at its exact size
// before it is written), and also alone, into room for the worst case.
//
// Encode: ours is `encode_unsized`, into room for the longest encoding, what
// packing a str does. The reference converts those units back to UTF-8 with
// validation, sized by its length function first, and also alone, into room
// for the worst case (the like of ours).
//
// Every output is checked byte for byte against the other contenders' and
// against the text. Figures are GB/s of UTF-8, and our speed over the
// reference's (its sized conversion). It asserts nothing: it is a yardstick
// (scripts/dev.py utf8-reference, which builds it inside Debian sid).
//
//   utf8_reference [--rounds=N] FILE...
//
// A text is named after its file, up to the first '.' or '-'.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <simdutf.h>

#include "vardel/utf8.hpp"

namespace {

namespace utf8 = Vardel::utf8;
using Clock = std::chrono::steady_clock;

// Bytes of UTF-8 a batch of calls goes through.
constexpr std::size_t BATCH_BYTES = 1'000'000;

// Keeps the compiler from dropping or merging calls whose output it sees
// no one read.
inline void clobber(const void* at) { asm volatile("" : : "r"(at) : "memory"); }

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "error: %s\n", what.c_str());
    std::exit(1);
}

// One contender: runs `calls` calls of its work.
struct Contender {
    std::string name;
    std::function<void(std::size_t)> batch;
    double best = 1e30;  // seconds a call
};

// Runs every contender's batch in turn, `rounds` times, alternating the order.
void race(std::vector<Contender>& contenders, std::size_t calls, int rounds) {
    for (Contender& contender : contenders) {
        contender.batch(1);  // warm
    }
    for (int round = 0; round < rounds; ++round) {
        for (std::size_t turn = 0; turn < contenders.size(); ++turn) {
            Contender& contender = contenders[round % 2 == 0 ? turn : contenders.size() - 1 - turn];
            const auto start = Clock::now();
            contender.batch(calls);
            const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
            contender.best = std::min(contender.best, seconds / static_cast<double>(calls));
        }
    }
}

// The reference's conversions for units of type Unit, by width.
template <typename Unit>
struct Reference;

template <>
struct Reference<std::uint8_t> {
    using Char = char;
    static constexpr const char* NAME = "latin1";
    static std::size_t decoded_length(const char* bytes, std::size_t length) {
        return simdutf::latin1_length_from_utf8(bytes, length);
    }
    static std::size_t decode(const char* bytes, std::size_t length, Char* out) {
        return simdutf::convert_utf8_to_latin1(bytes, length, out);
    }
    static std::size_t encoded_length(const Char* units, std::size_t count) {
        return simdutf::utf8_length_from_latin1(units, count);
    }
    static std::size_t encode(const Char* units, std::size_t count, char* out) {
        return simdutf::convert_latin1_to_utf8(units, count, out);
    }
};

template <>
struct Reference<std::uint16_t> {
    using Char = char16_t;
    static constexpr const char* NAME = "utf16le";
    static std::size_t decoded_length(const char* bytes, std::size_t length) {
        return simdutf::utf16_length_from_utf8(bytes, length);
    }
    static std::size_t decode(const char* bytes, std::size_t length, Char* out) {
        return simdutf::convert_utf8_to_utf16le(bytes, length, out);
    }
    static std::size_t encoded_length(const Char* units, std::size_t count) {
        return simdutf::utf8_length_from_utf16le(units, count);
    }
    static std::size_t encode(const Char* units, std::size_t count, char* out) {
        return simdutf::convert_utf16le_to_utf8(units, count, out);
    }
};

template <>
struct Reference<std::uint32_t> {
    using Char = char32_t;
    static constexpr const char* NAME = "utf32";
    static std::size_t decoded_length(const char* bytes, std::size_t length) {
        return simdutf::utf32_length_from_utf8(bytes, length);
    }
    static std::size_t decode(const char* bytes, std::size_t length, Char* out) {
        return simdutf::convert_utf8_to_utf32(bytes, length, out);
    }
    static std::size_t encoded_length(const Char* units, std::size_t count) {
        return simdutf::utf8_length_from_utf32(units, count);
    }
    static std::size_t encode(const Char* units, std::size_t count, char* out) {
        return simdutf::convert_utf32_to_utf8(units, count, out);
    }
};

std::vector<utf8::Routine> our_routines() {
    std::vector<utf8::Routine> routines;
    for (const utf8::Routine routine : utf8::ALL_ROUTINES) {
        if (utf8::can_run(routine)) {
            routines.push_back(routine);
        }
    }
    return routines;
}

// Seconds a call for one text in one direction: the reference sized, the
// reference alone, then each of our routines.
struct Row {
    std::string text;
    std::size_t bytes = 0;
    std::size_t unit = 0;
    std::vector<double> seconds;
};

struct Rows {
    Row decode;
    Row encode;
};

template <typename Unit>
Rows time_text(const std::string& name, const std::string& text, std::size_t code_points, int rounds) {
    using Ref = Reference<Unit>;
    using Char = typename Ref::Char;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const std::size_t length = text.size();
    const std::vector<utf8::Routine> routines = our_routines();
    const std::size_t calls = std::max<std::size_t>(1, BATCH_BYTES / (length + 1));

    // Decoded by the reference: the units every decode must give, and the
    // input of every encode.
    std::vector<Char> ref_units(length + 1);
    if (Ref::decoded_length(text.data(), length) != code_points ||
        Ref::decode(text.data(), length, ref_units.data()) != code_points) {
        fail(name + ": the reference does not decode it to " + std::to_string(code_points) + " " + Ref::NAME +
             " units");
    }
    ref_units.resize(code_points);
    std::vector<Unit> units(code_points);
    std::memcpy(units.data(), ref_units.data(), code_points * sizeof(Unit));

    Rows rows;
    rows.decode = {name, length, sizeof(Unit), {}};
    rows.encode = rows.decode;

    // Decode.
    {
        std::vector<Char> ref_out(length + 1);
        std::vector<std::vector<Unit>> our_out(routines.size(), std::vector<Unit>(code_points));
        std::vector<Contender> contenders;
        contenders.push_back({"reference", [&](std::size_t n) {
                                  for (std::size_t call = 0; call < n; ++call) {
                                      const std::size_t size = Ref::decoded_length(text.data(), length);
                                      clobber(&size);
                                      if (Ref::decode(text.data(), length, ref_out.data()) != size) std::abort();
                                      clobber(ref_out.data());
                                  }
                              }});
        contenders.push_back({"reference alone", [&](std::size_t n) {
                                  for (std::size_t call = 0; call < n; ++call) {
                                      if (Ref::decode(text.data(), length, ref_out.data()) == 0) std::abort();
                                      clobber(ref_out.data());
                                  }
                              }});
        for (std::size_t index = 0; index < routines.size(); ++index) {
            const utf8::Routine routine = routines[index];
            Unit* out = our_out[index].data();
            contenders.push_back({utf8::name_of(routine), [=](std::size_t n) {
                                      for (std::size_t call = 0; call < n; ++call) {
                                          const utf8::Measure measure = utf8::measure(bytes, length, routine);
                                          if (!measure.valid) std::abort();
                                          utf8::decode(bytes, length, out, measure.code_points, routine);
                                          clobber(out);
                                      }
                                  }});
        }
        race(contenders, calls, rounds);
        if (std::memcmp(ref_out.data(), units.data(), code_points * sizeof(Unit)) != 0) {
            fail(name + ": the reference decodes it otherwise on a second call");
        }
        for (std::size_t index = 0; index < routines.size(); ++index) {
            if (our_out[index] != units) {
                fail(name + ": " + utf8::name_of(routines[index]) + " decodes it otherwise than the reference");
            }
        }
        for (const Contender& contender : contenders) {
            rows.decode.seconds.push_back(contender.best);
        }
    }

    // Encode.
    {
        const std::size_t room = 4 * code_points + 1;  // the worst case, Latin-1 to UTF-32 alike
        std::vector<char> ref_out(room);
        std::vector<std::string> our_out(routines.size(), std::string(room, '\0'));
        std::vector<Contender> contenders;
        contenders.push_back({"reference", [&](std::size_t n) {
                                  for (std::size_t call = 0; call < n; ++call) {
                                      const std::size_t size = Ref::encoded_length(ref_units.data(), code_points);
                                      clobber(&size);
                                      if (Ref::encode(ref_units.data(), code_points, ref_out.data()) != size) {
                                          std::abort();
                                      }
                                      clobber(ref_out.data());
                                  }
                              }});
        contenders.push_back({"reference alone", [&](std::size_t n) {
                                  for (std::size_t call = 0; call < n; ++call) {
                                      if (Ref::encode(ref_units.data(), code_points, ref_out.data()) == 0) {
                                          std::abort();
                                      }
                                      clobber(ref_out.data());
                                  }
                              }});
        for (std::size_t index = 0; index < routines.size(); ++index) {
            const utf8::Routine routine = routines[index];
            auto* out = reinterpret_cast<std::uint8_t*>(our_out[index].data());
            const Unit* in = units.data();
            contenders.push_back({utf8::name_of(routine), [=](std::size_t n) {
                                      for (std::size_t call = 0; call < n; ++call) {
                                          const utf8::EncodedSize size =
                                              utf8::encode_unsized(in, code_points, out, routine);
                                          if (!size.valid) std::abort();
                                          clobber(out);
                                      }
                                  }});
        }
        race(contenders, calls, rounds);
        if (std::string(ref_out.data(), length) != text) {
            fail(name + ": the reference does not encode it back");
        }
        for (std::size_t index = 0; index < routines.size(); ++index) {
            if (our_out[index].compare(0, length, text) != 0 ||
                utf8::encode_unsized(units.data(), code_points, reinterpret_cast<std::uint8_t*>(our_out[index].data()),
                                     routines[index])
                        .bytes != length) {
                fail(name + ": " + utf8::name_of(routines[index]) + " does not encode it back");
            }
        }
        for (const Contender& contender : contenders) {
            rows.encode.seconds.push_back(contender.best);
        }
    }
    return rows;
}

Rows time_text(const std::string& name, const std::string& text, int rounds) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const utf8::Measure measure = utf8::measure(bytes, text.size(), utf8::Routine::SCALAR);
    if (!measure.valid || !simdutf::validate_utf8(text.data(), text.size())) {
        fail(name + ": not UTF-8");
    }
    if (measure.max_code_point <= 0xFF) {
        return time_text<std::uint8_t>(name, text, measure.code_points, rounds);
    }
    if (measure.max_code_point <= 0xFFFF) {
        return time_text<std::uint16_t>(name, text, measure.code_points, rounds);
    }
    return time_text<std::uint32_t>(name, text, measure.code_points, rounds);
}

std::string read_file(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        fail("cannot read " + path);
    }
    std::ostringstream content;
    content << file.rdbuf();
    return content.str();
}

std::string name_of_file(const std::string& path) {
    std::string name = path.substr(path.find_last_of('/') + 1);
    return name.substr(0, name.find_first_of(".-"));
}

// The start of `text`, `length` bytes or a little more, to the end of a sequence.
std::string cut(const std::string& text, std::size_t length) {
    std::size_t end = std::min(length, text.size());
    while (end < text.size() && (static_cast<std::uint8_t>(text[end]) & 0xC0) == 0x80) {
        ++end;
    }
    return text.substr(0, end);
}

void print_table(const char* title, const std::vector<Row>& rows, const std::vector<utf8::Routine>& routines) {
    const utf8::Routine best = utf8::best_routine();
    // Our columns: the default routine first.
    std::vector<std::size_t> order;  // indices into routines
    for (std::size_t index = 0; index < routines.size(); ++index) {
        if (routines[index] == best)
            order.insert(order.begin(), index);
        else
            order.push_back(index);
    }
    std::printf("\n### %s\n\n| text | bytes | unit | reference | reference alone |", title);
    for (const std::size_t index : order) {
        std::printf(" %s%s |", utf8::name_of(routines[index]), routines[index] == best ? " (default)" : "");
    }
    for (const std::size_t index : order) {
        std::printf(" %s ÷ ref |", utf8::name_of(routines[index]));
    }
    std::printf(" %s ÷ ref alone |\n|---|--:|--:|--:|--:|", utf8::name_of(best));
    for (std::size_t column = 0; column < 2 * order.size() + 1; ++column) {
        std::printf("--:|");
    }
    std::printf("\n");
    for (const Row& row : rows) {
        const auto rate = [&](double seconds) { return static_cast<double>(row.bytes) / seconds / 1e9; };
        std::printf("| %s | %zu | %zu | %.2f | %.2f |", row.text.c_str(), row.bytes, row.unit, rate(row.seconds[0]),
                    rate(row.seconds[1]));
        for (const std::size_t index : order) {
            std::printf(" %.2f |", rate(row.seconds[2 + index]));
        }
        for (const std::size_t index : order) {
            std::printf(" %.2f |", row.seconds[0] / row.seconds[2 + index]);
        }
        std::printf(" %.2f |\n", row.seconds[1] / row.seconds[2 + order.front()]);
    }
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 40;
    std::vector<std::string> files;
    for (int arg = 1; arg < argc; ++arg) {
        const std::string argument = argv[arg];
        if (argument.rfind("--rounds=", 0) == 0) {
            rounds = std::max(1, std::atoi(argument.c_str() + 9));
        } else {
            files.push_back(argument);
        }
    }
    if (files.empty()) {
        std::fprintf(stderr, "usage: utf8_reference [--rounds=N] FILE...\n");
        return 2;
    }
    const std::vector<utf8::Routine> routines = our_routines();
    const simdutf::implementation* reference = simdutf::get_active_implementation();
    std::printf("Reference: simdutf %s, its %s kernels (%s). Ours: %s by default (`best_routine()`).\n",
                SIMDUTF_VERSION, std::string(reference->name()).c_str(), std::string(reference->description()).c_str(),
                utf8::name_of(utf8::best_routine()));
    std::printf("Compiler: g++ %s. Each figure: the best of %d rounds, the contenders interleaved.\n", __VERSION__,
                rounds);
    std::printf(
        "GB/s of UTF-8; `unit`: the bytes of a code unit (1: Latin-1, 2: UTF-16, 4: UTF-32); `reference`: sized by "
        "its length function, then converted, with validation; `reference alone`: converted into room for the worst "
        "case; ours decode with `measure` and `decode`, and encode in one pass into room for the longest encoding "
        "(`encode_unsized`); `X ÷ ref`: our routine X's speed over the reference's.\n");
    std::fflush(stdout);
    std::vector<Row> decode_rows;
    std::vector<Row> encode_rows;
    for (const std::string& file : files) {
        const std::string text = read_file(file);
        const std::string name = name_of_file(file);
        std::vector<std::pair<std::string, std::string>> texts = {{name, text}};
        // The start of it, as a line of about each length.
        for (const std::size_t length : {8u, 24u, 64u, 200u}) {
            const std::string line = cut(text, length);
            texts.emplace_back(name + " (" + std::to_string(line.size()) + " bytes)", line);
        }
        for (const auto& [label, piece] : texts) {
            const Rows rows = time_text(label, piece, rounds);
            decode_rows.push_back(rows.decode);
            encode_rows.push_back(rows.encode);
        }
    }
    print_table("Decode: UTF-8 to code units", decode_rows, routines);
    print_table("Encode: code units to UTF-8", encode_rows, routines);
}
