#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "vardel/rewrites.hpp"

namespace {

using Vardel::Rewrites;

// Builds written bytes from a string and applies rewrites to them.
std::string assemble(const std::string& written, Rewrites& rewrites) {
    rewrites.seal();
    std::string out;
    const auto* data = reinterpret_cast<const std::uint8_t*>(written.data());
    rewrites.walk(data, written.size(), [&out](const std::uint8_t* bytes, std::size_t length) {
        out.append(reinterpret_cast<const char*>(bytes), length);
    });
    return out;
}

void add_text(Rewrites& rewrites, const char* text) {
    rewrites.add_bytes(reinterpret_cast<const std::uint8_t*>(text), std::char_traits<char>::length(text));
}

TEST(Rewrites, WithoutEditsTheWrittenBytesComeOutUnchanged) {
    Rewrites none;
    EXPECT_TRUE(none.empty());
    EXPECT_EQ(assemble("abcdef", none), "abcdef");
}

TEST(Rewrites, ReplaceRangesWithNewBytesOfAnyLength) {
    Rewrites rewrites;
    rewrites.begin(0, 1);  // a header that grows
    add_text(rewrites, "HHH");
    rewrites.begin(4, 7);  // one that shrinks
    add_text(rewrites, "h");
    rewrites.begin(8, 8);  // an insertion
    add_text(rewrites, "+");
    EXPECT_EQ(assemble("0123456789", rewrites), "HHH123h7+89");
}

// Edits inside a range that an outer edit re-emits apply there; edits inside
// ranges it leaves out do not, and ranges may come out in any order.
TEST(Rewrites, NestedEditsApplyInsideMovedRangesAndDropWithDroppedOnes) {
    // A map "M" of three entries whose third repeats the first key: the first
    // entry is to end with the third's value "V", and the third is to go.
    const std::string written = "M[k1:v1][k2:v2][k1:V]";
    Rewrites rewrites;
    rewrites.begin(5, 6);  // inside v1, which is dropped
    add_text(rewrites, "X");
    rewrites.begin(19, 20);  // inside V, which moves up
    add_text(rewrites, "W!");
    rewrites.begin(0, 21);  // the map: header, k1 with V, k2 with v2
    add_text(rewrites, "m");
    rewrites.add_range(1, 5);    // "[k1:"
    rewrites.add_range(19, 20);  // "V"
    rewrites.add_range(7, 15);   // "][k2:v2]"
    EXPECT_EQ(assemble(written, rewrites), "m[k1:W!][k2:v2]");
}

TEST(Rewrites, DeepNestingNeedsNoRecursion) {
    // 5000 nested brackets, each pair's opening one replaced.
    std::string written(5000, '(');
    written += std::string(5000, ')');
    Rewrites rewrites;
    for (std::size_t level = 0; level < 5000; ++level) {
        rewrites.begin(level, level + 1);
        add_text(rewrites, "<");
    }
    EXPECT_EQ(assemble(written, rewrites), std::string(5000, '<') + std::string(5000, ')'));
}

}  // namespace
