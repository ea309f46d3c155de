/*
 * Tests CollectionsPlover::OrderedMap, both as a string-to-int map and as Vardel's MsgPackMap.
 * Insertion through operator[] appends a new key at the end with a default value, and rewriting a
 * present key keeps its position. Keys compare as exact bytes, at() throws without inserting, and
 * a move empties the source while the target still finds every key. The static asserts fix the map
 * as move-only, which the move tests depend on.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "test_support.hpp"
#include "vardel/collections/maps.hpp"
#include "vardel/msgpack/constants.hpp"

namespace {

using namespace std::string_literals;
using test_support::i64;
using test_support::text;
using Vardel::MsgPackMap;

using IntMap = CollectionsPlover::OrderedMap<std::string, int>;
using Entries = std::vector<std::pair<std::string, int>>;

// The index points into the entry list, so copying would leave it pointing into
// the source; the map is move-only.
static_assert(!std::is_copy_constructible_v<IntMap>);
static_assert(!std::is_copy_assignable_v<IntMap>);
static_assert(std::is_nothrow_move_constructible_v<IntMap>);
static_assert(std::is_nothrow_move_assignable_v<IntMap>);
// MsgPackMap is held to the same rule, so a value tree that contains maps can only be moved, never
// copied.
static_assert(!std::is_copy_constructible_v<MsgPackMap>);

// Copies the entries in iteration order, so a whole expected order can be checked in one
// comparison.
Entries entries_of(const IntMap& map) {
    Entries out;
    for (const auto& [key, value] : map) out.emplace_back(key, value);
    return out;
}

TEST(OrderedMapInsertion, OfAnAbsentKeyAppendsADefaultValueAtTheEnd) {
    IntMap map;
    map["first"] = 7;
    // operator[] returns a reference to the appended value, which starts value-initialised at 0.
    int& added = map["second"];
    EXPECT_EQ(added, 0);
    EXPECT_EQ(entries_of(map), (Entries{{"first", 7}, {"second", 0}}));

    MsgPackMap values;
    values["x"] = i64(1);
    // A bare operator[] with no assignment still inserts; index 0 of the value's variant is the
    // nil alternative that the next check expects.
    values["y"];
    ASSERT_EQ(values.size(), 2u);
    EXPECT_EQ(values.at("y").data.index(), 0u) << "absent key should default to nil";
    // The last entry is "y", so a new key went to the end and not into any sorted place.
    EXPECT_EQ(std::prev(values.end())->first, "y");
}

TEST(OrderedMapInsertion, OfAPresentKeyKeepsSizeAndOrder) {
    IntMap map;
    map["a"] = 1;
    map["b"] = 2;
    // Reading a present key through operator[] must not add a second entry.
    EXPECT_EQ(map["a"], 1);
    EXPECT_EQ(entries_of(map), (Entries{{"a", 1}, {"b", 2}}));
}

TEST(OrderedMapInsertion, AssigningToARepeatedKeyReplacesItsValueInPlace) {
    IntMap map;
    map["b"] = 1;
    map["a"] = 2;
    // "b" stays first even though it was written last.
    map["b"] = 3;
    EXPECT_EQ(entries_of(map), (Entries{{"b", 3}, {"a", 2}}));

    MsgPackMap values;
    values["b"] = i64(1);
    values["a"] = i64(2);
    // A replacement may change the alternative, here from integer to string, without moving the
    // entry.
    values["b"] = text("three");
    ASSERT_EQ(values.size(), 2u);
    EXPECT_EQ(values.begin()->first, "b");
    EXPECT_EQ(std::get<std::string>(values.begin()->second.data), "three");
}

TEST(OrderedMapKeys, CompareAsExactBytes) {
    // The s suffix keeps the embedded zero bytes; built from a plain char pointer, "a\0b" would
    // stop at the zero and become "a".
    const std::string keys[] = {"a", "A", "", "a\0b"s, "a\0c"s, "\0"s, "a\0"s};
    IntMap map;
    for (int i = 0; i < static_cast<int>(std::size(keys)); ++i) map[keys[i]] = i;

    ASSERT_EQ(map.size(), std::size(keys));
    for (int i = 0; i < static_cast<int>(std::size(keys)); ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(map.contains(keys[i]));
        EXPECT_EQ(map.at(keys[i]), i);
    }
    EXPECT_FALSE(map.contains("b"));
    // A stored key with extra bytes on the end is still a different key.
    EXPECT_FALSE(map.contains("a\0b\0"s));
}

TEST(OrderedMapLookup, OfAMissingKeyThrowsOutOfRange) {
    IntMap map;
    map["present"] = 1;
    EXPECT_THROW(map.at("absent"), std::out_of_range);
    EXPECT_EQ(map.size(), 1u) << "at() must not insert";
}

class OrderedMapMove : public testing::Test {
protected:
    // The keys are unsorted and include the empty key, so the only order that passes is insertion
    // order.
    static constexpr const char* kKeys[] = {"delta", "alpha", "charlie", "bravo", ""};

    void SetUp() override {
        // This fills the map with delta=0, alpha=10, charlie=20, bravo=30 and ""=40.
        for (int i = 0; i < static_cast<int>(std::size(kKeys)); ++i) source_[kKeys[i]] = i * 10;
    }

    static Entries expected() {
        Entries out;
        for (int i = 0; i < static_cast<int>(std::size(kKeys)); ++i) {
            out.emplace_back(kKeys[i], i * 10);
        }
        return out;
    }

    // The moved-to map must hold every entry in order and find every key
    // through its index; the moved-from map must be empty and usable.
    void expect_transferred(IntMap& target) {
        EXPECT_EQ(entries_of(target), expected());
        for (int i = 0; i < static_cast<int>(std::size(kKeys)); ++i) {
            SCOPED_TRACE(kKeys[i]);
            EXPECT_TRUE(target.contains(kKeys[i]));
            EXPECT_EQ(target.at(kKeys[i]), i * 10);
        }
        // Writing after the move uses the target's index: alpha is replaced in place and echo is
        // appended, giving six entries.
        target["alpha"] = -1;
        target["echo"] = 50;
        EXPECT_EQ(target.size(), std::size(kKeys) + 1);
        EXPECT_EQ(target.at("alpha"), -1);

        EXPECT_EQ(source_.size(), 0u);
        EXPECT_TRUE(source_.empty());
        EXPECT_EQ(source_.begin(), source_.end());
        EXPECT_FALSE(source_.contains("alpha"));
        // The moved-from map accepts new entries and then holds only those.
        source_["alpha"] = 5;
        EXPECT_EQ(entries_of(source_), (Entries{{"alpha", 5}}));
    }

    IntMap source_;
};

TEST_F(OrderedMapMove, ConstructionTransfersAllEntriesAndEmptiesTheSource) {
    IntMap target(std::move(source_));
    expect_transferred(target);
}

TEST_F(OrderedMapMove, AssignmentReplacesTheTargetAndEmptiesTheSource) {
    IntMap target;
    // The target's old entry must be discarded, not merged with the moved entries.
    target["stale"] = 99;
    target = std::move(source_);
    EXPECT_FALSE(target.contains("stale"));
    expect_transferred(target);
}

TEST(OrderedMapMoveOfValues, KeepsNestedValuesReachable) {
    MsgPackMap inner;
    inner["k"] = text("v");
    MsgPackMap source;
    source["z"] = i64(1);
    // The braces wrap the moved map in a MsgPackValue.
    source["nested"] = {std::move(inner)};

    MsgPackMap target = std::move(source);
    EXPECT_EQ(source.size(), 0u);
    EXPECT_EQ(source.begin(), source.end());
    ASSERT_TRUE(target.contains("nested"));
    const auto& nested = std::get<MsgPackMap>(target.at("nested").data);
    EXPECT_EQ(std::get<std::string>(nested.at("k").data), "v");
    // "z" was inserted before "nested" and is still first after the move.
    EXPECT_EQ(target.begin()->first, "z");
}

}  // namespace
