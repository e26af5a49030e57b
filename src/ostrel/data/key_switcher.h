// The two work objects of key switching: KeySwitcher, the pair (k0, k1) that a switched polynomial
// becomes, and DecomposedUnitCiphertext, a ciphertext's polynomial cut into key-switching digits and
// extended to the key basis once, so that several keys can use it (hoisting).
#pragma once

#include <utility>

#include "ostrel/data/data.h"

namespace ostrel::fhe {

// Two polynomials k0, k1, built through the Data forms.
class KeySwitcher final : public Data {
public:
    static constexpr DataType data_type = DataType::KeySwitcher;

    template <class... Args>
    explicit KeySwitcher(const DataFields& fields, Args&&... args)
        : Data(data_type, fields, std::forward<Args>(args)...) {}
};

// One polynomial per key-switching digit, in NTT form over the key basis.
class DecomposedUnitCiphertext final : public Data {
public:
    static constexpr DataType data_type = DataType::DecomposedUnitCiphertext;

    template <class... Args>
    explicit DecomposedUnitCiphertext(const DataFields& fields, Args&&... args)
        : Data(data_type, fields, std::forward<Args>(args)...) {}
};

}  // namespace ostrel::fhe
