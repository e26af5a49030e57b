// Small keys and texts for the serialization suites (log N 3), filled with distinct words, and a
// comparison of two data objects field by field and word by word.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "data/data_test_support.h"
#include "ostrel/data/automorphism_key.h"
#include "ostrel/data/long_text.h"
#include "ostrel/data/relinearization_key.h"
#include "ostrel/data/rotation_key.h"
#include "serialization/serialization_test_support.h"

namespace ostrel::fhe::test {

constexpr uint8_t obj_log_n = 3;
constexpr int32_t obj_n = 8;

inline DataFields obj_fields(uint8_t rows, uint8_t level, DataFlags flags = data_flag::ntt, uint16_t moduli_id = 3) {
    return DataFields{.flags = flags,
                      .scheme_preset = SchemePreset::P6,
                      .log_slot_count = 2,
                      .log_coeff_count = obj_log_n,
                      .special_prime_count = 1,
                      .moduli_id = moduli_id,
                      .level = level,
                      .row_count = rows,
                      .coeff_count = obj_n};
}

// Fills every host polynomial of d with golden_word(seed, ...).
inline void fill_golden(const Data& d, uint64_t seed) {
    for (size_t p = 0; p < d.host_polynomials().size(); ++p)
        for (size_t r = 0; r < d.row_count(); ++r)
            for (int32_t i = 0; i < d.coeff_count(); ++i)
                d.host_polynomials()[p]->row(r)[i] = golden_word(seed, p, r, i);
}

// A host object of `polys` polynomials with `fields`, filled from `seed`.
template <class T>
std::unique_ptr<T> filled(const DataFields& fields, int polys, uint64_t seed) {
    auto object = std::make_unique<T>(fields, polys);
    fill_golden(*object, seed);
    return object;
}

inline std::unique_ptr<FixedRotationKey> fixed_rotation_key(int delta, uint8_t level, uint64_t seed) {
    auto key = filled<KeySwitchingKey>(obj_fields(3, level, data_flag::ntt | data_flag::extended), 4, seed);
    auto [index, sign] = automorphism_maps(obj_n, delta);
    auto fixed = std::make_unique<FixedRotationKey>(key.get(), index.get(), sign.get(), delta);
    key.release();
    index.release();
    sign.release();
    return fixed;
}

inline std::unique_ptr<UnitCiphertext> ciphertext_unit(int polys, int32_t growth, uint64_t seed, uint8_t level = 2) {
    auto unit = filled<UnitCiphertext>(obj_fields(3, level), polys, seed);
    unit->set_compact_growth(growth);
    return unit;
}

inline std::unique_ptr<UnitPlaintext> plaintext_unit(int32_t growth, uint64_t seed, uint8_t level = 2) {
    auto unit = filled<UnitPlaintext>(obj_fields(3, level), 1, seed);
    unit->set_compact_growth(growth);
    return unit;
}

// Same kind, fields, polynomial count and words.
inline void expect_same_data(const Data& a, const Data& b) {
    EXPECT_EQ(a.type(), b.type());
    EXPECT_EQ(a.fields(), b.fields());
    EXPECT_EQ(a.polynomial_count(), b.polynomial_count());
    EXPECT_EQ(words(a), words(b));
}

}  // namespace ostrel::fhe::test
