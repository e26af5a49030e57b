// DataInterface: the read-only view of a data object that engines, input checks and serializers
// use. Objects are never destroyed through it.
#pragma once

#include <cstdint>

#include "ostrel/data/data_flags.h"
#include "ostrel/params/scheme_preset.h"

namespace ostrel::fhe {

class DataInterface {
public:
    virtual DataFlags flags() const = 0;
    virtual SchemePreset scheme_preset() const = 0;
    virtual uint8_t log_slot_count() const = 0;
    virtual uint8_t log_coeff_count() const = 0;
    virtual uint8_t special_prime_count() const = 0;
    virtual uint16_t moduli_id() const = 0;
    virtual uint8_t level() const = 0;
    virtual int polynomial_count() const = 0;

protected:
    ~DataInterface() = default;
};

}  // namespace ostrel::fhe
