#pragma once

#include <cstddef>
#include <list>
#include <memory>
#include <stdexcept>
#include <unordered_map>
#include <utility>

#include "fwd.hpp"
#include "policies.hpp"

namespace CollectionsPlover {

namespace detail {

// Storage chosen by a policy. Only ordered storage is provided.
template <bool Ordered, typename K, typename V, typename Hash, typename KeyEqual, typename Alloc>
struct MapStorage;

template <typename K, typename V, typename Hash, typename KeyEqual, typename Alloc>
struct MapStorage<true, K, V, Hash, KeyEqual, Alloc> {
    using Entry = std::pair<const K, V>;
    using EntryAlloc = typename std::allocator_traits<Alloc>::template rebind_alloc<Entry>;
    using Data = std::list<Entry, EntryAlloc>;
    using Position = typename Data::iterator;
    using IndexAlloc = typename std::allocator_traits<Alloc>::template rebind_alloc<std::pair<const K, Position>>;
    using Index = std::unordered_map<K, Position, Hash, KeyEqual, IndexAlloc>;
};

}  // namespace detail

// Hash map whose iteration order is fixed by its policy. Under `Ordered`, entries
// sit in a doubly linked list in insertion order, and `index_` maps every key to
// its entry's list node. List nodes never move, so the index stays valid while
// entries are added and when the map is moved.
template <typename K, typename V, typename Policy, typename Hash, typename KeyEqual, typename Alloc>
class Map {
    static_assert(Policy::ordered, "only ordered maps are provided");
    using Storage = detail::MapStorage<Policy::ordered, K, V, Hash, KeyEqual, Alloc>;

public:
    using key_type = K;
    using mapped_type = V;
    using Entry = typename Storage::Entry;
    using value_type = Entry;
    using size_type = std::size_t;
    using iterator = typename Storage::Data::iterator;
    using const_iterator = typename Storage::Data::const_iterator;

    Map() = default;
    ~Map() = default;

    // Entries are owned by value and the index points into them, so a map is
    // moved, never copied.
    Map(const Map&) = delete;
    Map& operator=(const Map&) = delete;

    Map(Map&& other) noexcept : data_(std::move(other.data_)), index_(std::move(other.index_)) {
        other.data_.clear();
        other.index_.clear();
    }

    Map& operator=(Map&& other) noexcept {
        if (this != &other) {
            data_ = std::move(other.data_);
            index_ = std::move(other.index_);
            other.data_.clear();
            other.index_.clear();
        }
        return *this;
    }

    size_type size() const noexcept { return data_.size(); }
    bool empty() const noexcept { return data_.empty(); }

    bool contains(const K& key) const { return index_.find(key) != index_.end(); }

    // Find-or-append: a present key keeps its position; an absent key gets a new
    // entry, holding a default value, at the end.
    V& operator[](const K& key) requires(!Policy::immutable) {
        if (auto found = index_.find(key); found != index_.end()) {
            return found->second->second;
        }
        data_.emplace_back(key, V{});
        auto last = std::prev(data_.end());
        try {
            index_.emplace(key, last);
        } catch (...) {
            data_.pop_back();
            throw;
        }
        return last->second;
    }

    const V& at(const K& key) const {
        auto found = index_.find(key);
        if (found == index_.end()) {
            throw std::out_of_range("CollectionsPlover::Map::at: key not found");
        }
        return found->second->second;
    }

    iterator begin() noexcept { return data_.begin(); }
    iterator end() noexcept { return data_.end(); }
    const_iterator begin() const noexcept { return data_.begin(); }
    const_iterator end() const noexcept { return data_.end(); }
    const_iterator cbegin() const noexcept { return data_.cbegin(); }
    const_iterator cend() const noexcept { return data_.cend(); }

    // Equal when both hold the same entries in the same order.
    friend bool operator==(const Map& a, const Map& b) { return a.data_ == b.data_; }

private:
    typename Storage::Data data_;
    typename Storage::Index index_;
};

}  // namespace CollectionsPlover
