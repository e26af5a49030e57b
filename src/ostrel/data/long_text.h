// LongText<U>: the text a user holds, an ordered list of unit texts of one kind that it owns.
// It answers every data query from its first unit and moves between host and device as one
// object whose moves apply to every unit.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "ostrel/data/cuda_data.h"
#include "ostrel/data/text_interface.h"
#include "ostrel/data/unit_texts.h"

namespace ostrel::fhe {

// What differs between the four long-text kinds.
template <class U>
struct LongTextTraits;

template <>
struct LongTextTraits<UnitPlaintext> {
    static constexpr const char* type_name = "plaintext";
    static constexpr DataType data_type = DataType::Plaintext;  // of its serialized form
};
template <>
struct LongTextTraits<UnitLightPlaintext> {
    static constexpr const char* type_name = "light plaintext";
    static constexpr DataType data_type = DataType::LightPlaintext;
};
template <>
struct LongTextTraits<UnitCiphertext> {
    static constexpr const char* type_name = "ciphertext";
    static constexpr DataType data_type = DataType::Ciphertext;
};
template <>
struct LongTextTraits<UnitDecryptedShare> {
    static constexpr const char* type_name = "decrypted share";
    static constexpr DataType data_type = DataType::DecryptedShare;
};

template <class U>
class LongText final : public CudaData, public TextInterface {
public:
    static constexpr DataType data_type = LongTextTraits<U>::data_type;

    // Takes the units over (the caller's list stays a plain list). The list must be non-empty,
    // hold no null unit, and its units must all be in one location (and on one device);
    // otherwise std::invalid_argument and the units stay with the caller. Units on a device
    // put the long text on that device.
    explicit LongText(const std::vector<U*>& units);
    LongText(std::initializer_list<U*> units);
    LongText(const LongText&) = delete;
    LongText& operator=(const LongText&) = delete;
    // Deletes every unit in order. Never throws.
    ~LongText() override;

    DataFlags flags() const override { return units_[0]->flags(); }
    SchemePreset scheme_preset() const override { return units_[0]->scheme_preset(); }
    uint8_t log_slot_count() const override { return units_[0]->log_slot_count(); }
    uint8_t log_coeff_count() const override { return units_[0]->log_coeff_count(); }
    uint8_t special_prime_count() const override { return units_[0]->special_prime_count(); }
    uint16_t moduli_id() const override { return units_[0]->moduli_id(); }
    uint8_t level() const override { return units_[0]->level(); }
    int polynomial_count() const override { return units_[0]->polynomial_count(); }

    std::string type_name() const override { return LongTextTraits<U>::type_name; }
    int unit_count() const override { return static_cast<int>(units_.size()); }
    int extra_value() const override { return units_[0]->extra_value(); }

    // The unit at index i, in [0, unit_count); no bounds check.
    U* unit(int i) const { return units_[i]; }
    const std::vector<U*>& units() const { return units_; }

    // The units, in order.
    std::vector<CudaData*> children() override;

    // 104 + U's own charge, plus every unit's nbytes + 8.
    int64_t nbytes() const;
    // One container header (14 bytes) plus every unit's serialized size less its own header.
    int64_t serialized_nbytes() const;

private:
    void adopt(U* const* first, size_t count);

    std::vector<U*> units_;
};

using Plaintext = LongText<UnitPlaintext>;
using LightPlaintext = LongText<UnitLightPlaintext>;
using Ciphertext = LongText<UnitCiphertext>;
using DecryptedShare = LongText<UnitDecryptedShare>;

extern template class LongText<UnitPlaintext>;
extern template class LongText<UnitLightPlaintext>;
extern template class LongText<UnitCiphertext>;
extern template class LongText<UnitDecryptedShare>;

}  // namespace ostrel::fhe
