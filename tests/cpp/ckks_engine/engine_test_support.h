// Helpers of the engine suites: texts and keys with the headers the engine's factories would give
// them under a parameter set, built directly on the host (contents unset), and exact-message
// expectations.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "expect_error.h"
#include "ostrel/data/automorphism_key.h"
#include "ostrel/data/key_data.h"
#include "ostrel/data/long_text.h"
#include "ostrel/data/relinearization_key.h"
#include "ostrel/data/rotation_key.h"
#include "ostrel/params/ckks_parameters.h"
#include "ostrel/params/config_tiers.h"

namespace ostrel::fhe::test {

// Preset 6 at log N 13: levels -1 to 1, the top basis (moduli id 0, the one_more_level prime) at level 2.
inline CKKSConfig small_config() { return max_level_config(2, false); }

// The level basis whose level (read with the rescaled flag) is `level`.
inline uint16_t level_basis(const CKKSParameters& p, int level, bool rescaled) {
    for (int id = 0; id < 512; ++id) {
        try {
            if (p.moduli_type(id) == ModuliType::Level && p.level_of_moduli_id(id, rescaled) == level)
                return static_cast<uint16_t>(id);
        } catch (const std::out_of_range&) {}
    }
    throw std::logic_error("no basis at that level");
}

// The header of an object on basis `id` with flag word `flags`, as the engine's factories make it.
inline DataFields fields_on(const CKKSParameters& p, uint16_t id, DataFlags flags) {
    DataFields f;
    f.flags = flags;
    f.scheme_preset = p.scheme_preset();
    f.log_slot_count = static_cast<uint8_t>(p.log_slot_count());
    f.log_coeff_count = static_cast<uint8_t>(p.log_coeff_count());
    f.special_prime_count = static_cast<uint8_t>(p.special_prime_count());
    f.moduli_id = id;
    f.level = static_cast<uint8_t>(p.level_of_moduli_id(id, is_rescaled(flags)));
    f.row_count = static_cast<uint8_t>(p.row_count(id, is_extended(flags)));
    f.coeff_count = static_cast<int32_t>(p.coeff_count());
    return f;
}

inline DataFields text_fields(const CKKSParameters& p, int level, DataFlags flags = 0) {
    return fields_on(p, level_basis(p, level, is_rescaled(flags)), flags);
}

template <class Unit>
std::unique_ptr<Unit> make_unit(const CKKSParameters& p, int level, int polynomials = 2, DataFlags flags = 0) {
    return std::make_unique<Unit>(text_fields(p, level, flags), polynomials);
}

inline std::unique_ptr<Ciphertext> make_ciphertext(const CKKSParameters& p, int level, int polynomials = 2,
                                                   DataFlags flags = 0, int units = 1) {
    std::vector<UnitCiphertext*> list;
    for (int i = 0; i < units; ++i) list.push_back(make_unit<UnitCiphertext>(p, level, polynomials, flags).release());
    return std::make_unique<Ciphertext>(list);
}

// A switching key over the key basis of `level` (special primes included).
inline KeySwitchingKey* make_switching_key(const CKKSParameters& p, int level, DataFlags flags = 0) {
    const uint16_t id = static_cast<uint16_t>(p.key_moduli_id(level_basis(p, level, false)));
    return new KeySwitchingKey(fields_on(p, id, static_cast<DataFlags>(flags | data_flag::extended)), 2);
}

inline std::unique_ptr<FixedRotationKey> make_fixed_rotation_key(const CKKSParameters& p, int level, int delta,
                                                                 DataFlags flags = 0) {
    auto maps = automorphism_maps(static_cast<int>(p.coeff_count()), delta);
    return std::make_unique<FixedRotationKey>(make_switching_key(p, level, flags), maps.first.release(),
                                              maps.second.release(), delta);
}

inline std::unique_ptr<ConjugationKey> make_conjugation_key(const CKKSParameters& p, int level, DataFlags flags = 0) {
    auto maps = automorphism_maps(static_cast<int>(p.coeff_count()), -1);
    return std::make_unique<ConjugationKey>(make_switching_key(p, level, flags), maps.first.release(),
                                            maps.second.release());
}

inline std::unique_ptr<RelinearizationKey> make_relinearization_key(const CKKSParameters& p, int level,
                                                                    DataFlags flags = 0) {
    return std::make_unique<RelinearizationKey>(make_switching_key(p, level, flags));
}

inline std::unique_ptr<RotationKey> make_rotation_key(const CKKSParameters& p, int level, int key_count = 2) {
    std::vector<FixedRotationKey*> keys;
    for (int i = 0; i < key_count; ++i) keys.push_back(make_fixed_rotation_key(p, level, 1 << i).release());
    return std::make_unique<RotationKey>(std::move(keys));
}

template <class Key>
std::unique_ptr<Key> make_plain_key(const CKKSParameters& p, int level) {
    const uint16_t id = static_cast<uint16_t>(p.key_moduli_id(level_basis(p, level, false)));
    return std::make_unique<Key>(fields_on(p, id, data_flag::extended), 1);
}

// The engine suites' name for the exact-message check.
template <class Exception = std::runtime_error, class F>
void expect_message(F&& f, const std::string& message) {
    expect_error<Exception>(std::forward<F>(f), message);
}

}  // namespace ostrel::fhe::test
