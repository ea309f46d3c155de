// Every UTF-8 routine this CPU runs (vardel/utf8.hpp), the scalar one first,
// against the definition on the inputs of test_utf8.cpp (utf8_cases.hpp), and
// so against each other, without GoogleTest, so that it builds for other CPUs
// with a cross compiler alone and runs under an emulator (the aarch64 preset
// runs it under qemu-aarch64 for the NEON routine). Decoding and encoding write
// between guards that must stay as they were, since no sanitizer watches the
// storage there. Then the texts named on the command line: each routine must
// measure and decode them as the scalar routine does, and encode them back to
// the same bytes.
//
//   utf8_cross_check [TEXT...]
//
// Prints a line per routine and family of inputs, with the first input that
// fails in a family, described; exits with 1 if any failed.

#include <chrono>
#include <cstdlib>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "utf8_cases.hpp"
#include "vardel/utf8.hpp"

namespace {

namespace utf8 = Vardel::utf8;
using utf8_cases::Bytes;
using utf8_cases::Decoded;
using utf8_cases::Encoded;

// Past the end of storage, a block-wise routine would write at most a block
// of 64 units at once.
constexpr std::size_t GUARD = 64;

int failures = 0;

void report(const std::string& what, utf8::Routine routine, std::size_t inputs, double seconds,
            const std::string& failure) {
    std::printf("%-7s %-36s %7zu inputs %6.2f s  %s\n", utf8::name_of(routine), what.c_str(), inputs, seconds,
                failure.empty() ? "ok" : "FAILED");
    if (!failure.empty()) {
        std::printf("    %s\n", failure.c_str());
        ++failures;
    }
    std::fflush(stdout);
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Runs a family of inputs through `check`, which returns how an input fails
// ("" when it passes), up to the first failure, and reports it.
template <typename Family, typename Check>
void run(const char* what, utf8::Routine routine, Family family, Check check) {
    const auto start = std::chrono::steady_clock::now();
    std::size_t inputs = 0;
    std::string failure;
    family([&](const auto& input, const auto& expected) {
        ++inputs;
        failure = check(input, expected);
        return failure.empty();
    });
    report(what, routine, inputs, seconds_since(start), failure);
}

// How what `routine` makes of an input differs from the definition's, "" when
// it does not. The scalar routine goes first and is held to the definition on
// the same inputs, so that every routine agreeing with the definition agrees
// with it as well.
std::string check_decoding(const Bytes& text, const Decoded& expected, utf8::Routine routine) {
    const std::string difference = utf8_cases::difference(utf8_cases::decode(text, routine, GUARD), expected);
    return difference.empty() ? "" : difference + " (" + utf8_cases::describe(text) + ")";
}

template <typename Unit>
std::string check_encoding(const std::vector<Unit>& units, const Encoded& expected, utf8::Routine routine) {
    const std::string difference = utf8_cases::difference(utf8_cases::encode_with(units, routine, GUARD), expected);
    return difference.empty() ? ""
                              : difference + " (" + std::to_string(units.size()) + " units of " +
                                    std::to_string(sizeof(Unit)) + " bytes)";
}

void check_families(utf8::Routine routine) {
    const auto decoding = [routine](const Bytes& text, const Decoded& expected) {
        return check_decoding(text, expected, routine);
    };
    run(
        "short text", routine, [](auto check) { return utf8_cases::short_texts(check); }, decoding);
    run(
        "every code point in long text", routine, [](auto check) { return utf8_cases::long_texts(check); }, decoding);
    run(
        "invalid sequences at every offset", routine,
        [](auto check) { return utf8_cases::misplaced_invalid_sequences(check); },
        [&](const Bytes& text, const Decoded& expected) -> std::string {
            // The inputs are invalid by the definition too: asked once, with
            // the scalar routine.
            if (routine == utf8::Routine::SCALAR && utf8_cases::reference_decode(text)) {
                return "the definition decodes " + utf8_cases::describe(text);
            }
            return decoding(text, expected);
        });
    run(
        "random bytes", routine, [](auto check) { return utf8_cases::random_bytes(check); }, decoding);
    run(
        "cut and mutated text", routine, [](auto check) { return utf8_cases::cut_and_mutated_texts(check); }, decoding);
    run(
        "encoding code units, surrogates too", routine, [](auto check) { return utf8_cases::unit_texts(check); },
        [routine](const auto& units, const Encoded& expected) { return check_encoding(units, expected, routine); });
    const auto start = std::chrono::steady_clock::now();
    const std::string fenced = utf8_cases::fenced_difference(routine);
    report("every pass at a page edge", routine, 1, seconds_since(start), fenced);
}

Bytes read_file(const char* path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        std::fprintf(stderr, "utf8_cross_check: cannot read %s\n", path);
        std::exit(2);
    }
    return Bytes(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// The text, which the scalar routine must find valid, measured and decoded by
// `routine` as by the scalar one, and encoded back to the same bytes from
// units of the width it needs, as a str holds them.
void check_text(const char* path, utf8::Routine routine) {
    const auto start = std::chrono::steady_clock::now();
    const Bytes text = read_file(path);
    const Decoded expected = utf8_cases::decode(text, utf8::Routine::SCALAR, GUARD);
    const auto failure = [&]() -> std::string {
        if (!expected.valid) {
            return "the scalar routine finds the text invalid";
        }
        const std::string decoding = utf8_cases::difference(utf8_cases::decode(text, routine, GUARD), expected);
        if (!decoding.empty()) {
            return "against the scalar routine: " + decoding;
        }
        const auto encoded = [&](auto unit) {
            using Unit = decltype(unit);
            const std::vector<Unit> units(expected.code_points.begin(), expected.code_points.end());
            return utf8_cases::encode_with(units, routine, GUARD);
        };
        const Encoded got = expected.max_code_point <= 0xFF     ? encoded(std::uint8_t{})
                            : expected.max_code_point <= 0xFFFF ? encoded(std::uint16_t{})
                                                                : encoded(std::uint32_t{});
        const std::string encoding = utf8_cases::difference(got, Encoded{text.size(), true, text, false});
        return encoding.empty() ? "" : "encoding back: " + encoding;
    };
    const std::string name(path);
    report(name.substr(name.find_last_of('/') + 1), routine, 1, seconds_since(start), failure());
}

}  // namespace

int main(int argc, char** argv) {
    const auto start = std::chrono::steady_clock::now();
    const std::vector<utf8::Routine> routines = utf8_cases::runnable();
    std::printf("UTF-8 routines this CPU runs:");
    for (const utf8::Routine routine : routines) {
        std::printf(" %s", utf8::name_of(routine));
    }
    std::printf("; the module picks %s\n", utf8::name_of(utf8::best_routine()));
    report("the routine chosen for each CPU and text", utf8::best_routine(), 1, 0,
           utf8_cases::routine_choice_difference());
    for (const utf8::Routine routine : routines) {
        check_families(routine);
        for (int arg = 1; arg < argc; ++arg) {
            check_text(argv[arg], routine);
        }
    }
    std::printf("%s in %.1f s\n", failures == 0 ? "all agree" : "FAILED", seconds_since(start));
    return failures == 0 ? 0 : 1;
}
