// Throughput of each UTF-8 routine this CPU runs (vardel/utf8.hpp), on the
// benchmark's texts: measuring (validation), decoding into a str's storage, and
// encoding back, in GB/s of UTF-8, the best of many rounds. Also the same for
// short texts, where a routine's fixed cost shows. It chooses nothing and
// asserts nothing: it is what the choice of routines is made on
// (scripts/dev.py utf8-routines).
//
//   utf8_routines FILE...

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "vardel/utf8.hpp"

namespace {

namespace utf8 = Vardel::utf8;
using Clock = std::chrono::steady_clock;

// The number of rounds per figure; each figure comes from the fastest round.
constexpr int ROUNDS = 25;

// The best time of one call of `work`, in seconds.
template <typename Work>
double best_time(std::size_t calls_per_round, Work work) {
    double best = 1e30;
    for (int round = 0; round < ROUNDS; ++round) {
        const auto start = Clock::now();
        for (std::size_t call = 0; call < calls_per_round; ++call) {
            work();
        }
        // A round's per-call time is its time divided by calls_per_round; taking the minimum over
        // rounds leaves out rounds slowed by other work on the machine.
        best = std::min(
            best, std::chrono::duration<double>(Clock::now() - start).count() / static_cast<double>(calls_per_round));
    }
    return best;
}

// Seconds per call of each operation, for one routine on one text.
struct Times {
    double measure;
    double decode;
    double encode;
};

template <typename Unit>
Times time_routine(const std::string& text, std::size_t code_points, utf8::Routine routine, std::size_t calls) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    // units holds code_points units of the width a str would use, and encoded has exactly the
    // text's byte count, which encode fills back.
    std::vector<Unit> units(code_points);
    std::vector<std::uint8_t> encoded(text.size());
    // volatile, so each measure result is stored and the call cannot be dropped.
    volatile std::size_t sink = 0;
    Times times{};
    times.measure = best_time(calls, [&] { sink = sink + utf8::measure(bytes, text.size(), routine).code_points; });
    // Decode must be timed before encode, because encode reads the units that decode leaves
    // behind.
    times.decode = best_time(calls, [&] { utf8::decode(bytes, text.size(), units.data(), code_points, routine); });
    times.encode = best_time(calls, [&] {
        // encode gets the exact byte count that encoded_size gives for the same units.
        const utf8::EncodedSize size = utf8::encoded_size(units.data(), units.size(), routine);
        utf8::encode(units.data(), units.size(), encoded.data(), size.bytes, routine);
    });
    // Checked once, after timing; a mismatch is only reported on stderr, and the times are still
    // returned.
    if (std::string(encoded.begin(), encoded.end()) != text) {
        std::fprintf(stderr, "%s: the text did not come back\n", utf8::name_of(routine));
    }
    return times;
}

Times time_text(const std::string& text, utf8::Routine routine, std::size_t calls) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    // The scalar routine finds the widest code point, which picks the unit width as a str stores
    // it: up to 0xFF one byte, up to 0xFFFF two, and four otherwise. Validity is not checked here.
    const utf8::Measure measure = utf8::measure(bytes, text.size(), utf8::Routine::SCALAR);
    if (measure.max_code_point <= 0xFF) {
        return time_routine<std::uint8_t>(text, measure.code_points, routine, calls);
    }
    if (measure.max_code_point <= 0xFFFF) {
        return time_routine<std::uint16_t>(text, measure.code_points, routine, calls);
    }
    return time_routine<std::uint32_t>(text, measure.code_points, routine, calls);
}

std::string read_file(const char* path) {
    // An unreadable file is not detected and reads as an empty string.
    std::ifstream file(path, std::ios::binary);
    std::ostringstream content;
    content << file.rdbuf();
    return content.str();
}

std::string name_of_file(const char* path) {
    std::string name(path);
    name = name.substr(name.find_last_of('/') + 1);
    // Keeps the name up to its first '-': "texts/ascii-en.txt" gives "ascii", and a name without a
    // '-' stays whole.
    return name.substr(0, name.find('-'));
}

void report(const std::string& name, const std::string& text, std::size_t calls) {
    std::printf("| %s | %zu |", name.c_str(), text.size());
    // Cells follow ALL_ROUTINES order and skip the routines this CPU cannot run, matching main's
    // header.
    for (const utf8::Routine routine : utf8::ALL_ROUTINES) {
        if (!utf8::can_run(routine)) {
            continue;
        }
        const Times times = time_text(text, routine, calls);
        const auto rate = [&](double seconds) { return static_cast<double>(text.size()) / seconds / 1e9; };
        std::printf(" %.2f / %.2f / %.2f |", rate(times.measure), rate(times.decode), rate(times.encode));
    }
    std::printf("\n");
    // Flushed after each row, so results show while later texts are still being timed.
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    std::printf("GB/s of UTF-8: measure / decode / encode, the best of %d rounds; the module picks %s\n\n", ROUNDS,
                utf8::name_of(utf8::best_routine()));
    std::printf("| text | bytes |");
    for (const utf8::Routine routine : utf8::ALL_ROUTINES) {
        if (utf8::can_run(routine)) {
            std::printf(" %s |", utf8::name_of(routine));
        }
    }
    std::printf("\n|---|---|");
    for (const utf8::Routine routine : utf8::ALL_ROUTINES) {
        if (utf8::can_run(routine)) {
            std::printf("---|");
        }
    }
    std::printf("\n");
    for (int arg = 1; arg < argc; ++arg) {
        const std::string text = read_file(argv[arg]);
        // About 4 MB of UTF-8 per round: a 1,000,000-byte text gets 3 calls, and a text of 4 MB or
        // more gets 1.
        report(name_of_file(argv[arg]), text, std::max<std::size_t>(1, 4'000'000 / (text.size() + 1)));
        // A line of it near each short length.
        for (const std::size_t length : {8u, 24u, 64u, 200u}) {
            std::size_t end = std::min(length, text.size());
            // Moves the cut past continuation bytes (10xxxxxx) so no multi-byte sequence is split;
            // if byte 8 continues a character that begins at byte 7, the line ends at 9 bytes.
            while (end < text.size() && (static_cast<std::uint8_t>(text[end]) & 0xC0) == 0x80) {
                ++end;
            }
            // Short lines get a fixed 200,000 calls per round, and the label shows the true length
            // after the cut.
            report(name_of_file(argv[arg]) + " (" + std::to_string(end) + " bytes)", text.substr(0, end), 200'000);
        }
    }
}
