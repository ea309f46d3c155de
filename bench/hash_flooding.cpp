// Times decoding a MessagePack map of N keys into Vardel::MsgPackMap, for keys
// crafted to share one std::hash<std::string> value and for ordinary keys of
// the same length, and the same insertions into an OrderedMap indexed by
// std::hash<std::string>. Prints the best of several runs per size and the
// growth from the previous size (about 2 per doubling is linear, about 4 is
// quadratic), and the exponent k of time ~ N^k over the whole range.
// Build and run: python3 scripts/dev.py hash-flooding

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "tests/support/colliding_keys.hpp"
#include "vardel/collections/maps.hpp"
#include "vardel/msgpack/constants.hpp"
#include "vardel/msgpack/unpacker.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kSizes[] = {1000, 2000, 4000, 8000, 16000};

// Best time in milliseconds over at least 3 runs and at least 0.3 s in total.
template <typename Action>
double best_ms(Action&& action) {
    double best = 1e300;
    double total = 0;
    for (int run = 0; run < 3 || total < 300; ++run) {
        const auto start = Clock::now();
        action();
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        best = std::min(best, ms);
        total += ms;
    }
    return best;
}

// {"key": nil, ...} in map 16 or map 32 form.
Vardel::uint8Buffer encode_map(const std::vector<std::string>& keys) {
    Vardel::uint8Buffer buf;
    Vardel::buffer::pack_map_header(buf, keys.size());
    for (const auto& key : keys) {
        Vardel::buffer::pack_string(buf, key.data(), key.size());
        Vardel::buffer::pack_nil(buf);
    }
    return buf;
}

double decode_ms(const std::vector<std::string>& keys) {
    const Vardel::uint8Buffer encoded = encode_map(keys);
    return best_ms([&] {
        Vardel::Unpacker unpacker(encoded.data(), encoded.size());
        const Vardel::MsgPackValue value = unpacker.unpack();
        if (std::get<Vardel::MsgPackMap>(value.data).size() != keys.size()) {
            std::fprintf(stderr, "decoded map lost keys\n");
            std::exit(1);
        }
    });
}

double std_hash_insert_ms(const std::vector<std::string>& keys) {
    return best_ms([&] {
        CollectionsPlover::OrderedMap<std::string, int, std::hash<std::string>> map;
        for (const auto& key : keys) map[key] = 1;
    });
}

struct Row {
    std::size_t n;
    double ordinary;
    double crafted;
};

void print_table(const char* title, const std::vector<Row>& rows) {
    std::printf("\n%s\n\n", title);
    std::printf("|      N | ordinary ms | crafted ms | crafted/ordinary | growth ordinary | growth crafted |\n");
    std::printf("|-------:|------------:|-----------:|-----------------:|----------------:|---------------:|\n");
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Row& r = rows[i];
        std::printf("| %6zu | %11.3f | %10.3f | %16.1f |", r.n, r.ordinary, r.crafted, r.crafted / r.ordinary);
        if (i == 0) {
            std::printf("               - |              - |\n");
        } else {
            std::printf(" %15.2f | %14.2f |\n", r.ordinary / rows[i - 1].ordinary, r.crafted / rows[i - 1].crafted);
        }
    }
    const Row& first = rows.front();
    const Row& last = rows.back();
    const double size_ratio = std::log(static_cast<double>(last.n) / static_cast<double>(first.n));
    std::printf("\nexponent k in time ~ N^k from N = %zu to %zu: ordinary %.2f, crafted %.2f\n", first.n, last.n,
                std::log(last.ordinary / first.ordinary) / size_ratio,
                std::log(last.crafted / first.crafted) / size_ratio);
}

}  // namespace

int main() {
    const std::size_t largest = kSizes[std::size(kSizes) - 1];
    const std::vector<std::string> crafted = colliding_keys::make(largest);
    const std::vector<std::string> ordinary = colliding_keys::ordinary(largest);

    std::set<std::size_t> hashes;
    for (const auto& key : crafted) hashes.insert(std::hash<std::string>{}(key));
    const std::set<std::string> distinct(crafted.begin(), crafted.end());
    std::printf("%zu crafted keys of %zu bytes: %zu distinct, %zu distinct std::hash values\n", crafted.size(),
                colliding_keys::kKeyLength, distinct.size(), hashes.size());

    std::vector<Row> decode_rows;
    std::vector<Row> insert_rows;
    for (std::size_t n : kSizes) {
        const std::vector<std::string> c(crafted.begin(), crafted.begin() + n);
        const std::vector<std::string> o(ordinary.begin(), ordinary.begin() + n);
        decode_rows.push_back({n, decode_ms(o), decode_ms(c)});
        insert_rows.push_back({n, std_hash_insert_ms(o), std_hash_insert_ms(c)});
    }
    print_table("Decoding a map of N keys into Vardel::MsgPackMap (Unpacker::unpack)", decode_rows);
    print_table("Inserting N keys into OrderedMap<std::string, int, std::hash<std::string>>", insert_rows);
    return 0;
}
