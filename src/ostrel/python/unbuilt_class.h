// UnbuiltClass<Position>: stands in for a class whose C++ type does not exist yet, so that the
// module keeps every class name in its registration order. It has no constructor and no
// members, and no method returns one, so Python never holds an instance.
#pragma once

namespace ostrel::fhe {

template <int Position>
struct UnbuiltClass {
    UnbuiltClass() = delete;
};

}  // namespace ostrel::fhe
