#pragma once

#include "../msgpack/constants.hpp"

namespace Vardel::PyTools {

// What the Python conversions need to know about a value type.
template <typename Value>
struct ValueTraits;

template <>
struct ValueTraits<MsgPackValue> {
    using array_type = MsgPackArray;
    using map_type = MsgPackMap;
    static constexpr bool has_uint64 = true;
};

}  // namespace Vardel::PyTools
