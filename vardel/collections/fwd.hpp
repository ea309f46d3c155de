#pragma once

#include <functional>
#include <memory>
#include <utility>

#include "policies.hpp"

namespace CollectionsPlover {

template <typename K, typename V, typename Policy, typename Hash = std::hash<K>, typename KeyEqual = std::equal_to<K>,
          typename Alloc = std::allocator<std::pair<const K, V>>>
class Map;

// Map that iterates in the order in which its keys were first inserted.
template <typename K, typename V, typename Hash = std::hash<K>, typename KeyEqual = std::equal_to<K>,
          typename Alloc = std::allocator<std::pair<const K, V>>>
using OrderedMap = Map<K, V, Ordered, Hash, KeyEqual, Alloc>;

}  // namespace CollectionsPlover
