#pragma once

// Policies select how a CollectionsPlover::Map stores its entries.

namespace CollectionsPlover {

// Placeholder for a map that keeps no index beside its entries.
struct EmptyIndex {};

// Mutable map that remembers insertion order: entries live in a list,
// with a hash index of their positions beside it.
struct Ordered {
    static constexpr bool immutable = false;
    static constexpr bool ordered = true;
};

}  // namespace CollectionsPlover
