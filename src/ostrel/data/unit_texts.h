// The four unit texts, each one block of the message space held as polynomials: plaintext,
// light plaintext, ciphertext and one party's decrypted share. Constructed through the Data
// forms (given polynomials, fresh host, fresh device by id or through a CudaDevice), or rebuilt
// from a stored item.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "ostrel/data/data.h"
#include "ostrel/data/raw_data.h"
#include "ostrel/data/text_interface.h"

namespace ostrel::fhe {

namespace detail {

// What every unit text shares: one unit of its data type, adding own_nbytes to the Data value.
template <DataType Type, int64_t OwnNbytes>
class UnitText : public Data, public TextInterface {
public:
    static constexpr DataType data_type = Type;
    static constexpr int64_t own_nbytes = OwnNbytes;  // added to the Data value by nbytes

    template <class... Args>
    explicit UnitText(const DataFields& fields, Args&&... args)
        : Data(data_type, fields, std::forward<Args>(args)...) {}

    int unit_count() const override { return 1; }
    int extra_value() const override { return 0; }
    int64_t nbytes() const override { return Data::nbytes() + own_nbytes; }
};

// A unit text that carries the growth counter under compact presets; it travels as the item's one
// extra int.
template <DataType Type, int64_t OwnNbytes>
class GrowingUnitText : public UnitText<Type, OwnNbytes> {
public:
    using UnitText<Type, OwnNbytes>::UnitText;

    int extra_value() const override { return compact_growth_; }
    int64_t serialized_nbytes() const override { return Data::serialized_nbytes() + 4; }

    int32_t compact_growth() const { return compact_growth_; }
    void set_compact_growth(int32_t value) { compact_growth_ = value; }

private:
    int32_t compact_growth_ = 0;
};

}  // namespace detail

class UnitPlaintext final : public detail::GrowingUnitText<DataType::UnitPlaintext, 16> {
public:
    using GrowingUnitText::GrowingUnitText;

    // Takes the item's polynomials over (the item's list is emptied). "Extra size mismatch"
    // unless the item has exactly one extra int; "Unsupported Data Version" for a version other
    // than 3 to 6; either way the polynomials are deleted.
    static std::unique_ptr<UnitPlaintext> from_raw_data(RawData& raw);

    std::string type_name() const override { return "unit plaintext"; }
};

class UnitLightPlaintext final : public detail::UnitText<DataType::UnitLightPlaintext, 8> {
public:
    using UnitText::UnitText;

    // Takes the item's polynomials over; version and extra ints are not examined.
    static std::unique_ptr<UnitLightPlaintext> from_raw_data(RawData& raw);

    std::string type_name() const override { return "unit light plaintext"; }
};

class UnitCiphertext final : public detail::GrowingUnitText<DataType::UnitCiphertext, 16> {
public:
    using GrowingUnitText::GrowingUnitText;

    // As UnitPlaintext::from_raw_data.
    static std::unique_ptr<UnitCiphertext> from_raw_data(RawData& raw);

    std::string type_name() const override { return "unit ciphertext"; }
};

class UnitDecryptedShare final : public detail::UnitText<DataType::UnitDecryptedShare, 8> {
public:
    using UnitText::UnitText;

    // Takes the item's polynomials over; version and extra ints are not examined.
    static std::unique_ptr<UnitDecryptedShare> from_raw_data(RawData& raw);

    std::string type_name() const override { return "decrypted share"; }
};

}  // namespace ostrel::fhe
