// Bootstrap support of the engine core: the key switch and the modulus raise of the modulus-raise step,
// and the scale constants of the bootstrap operations and of the bootstrap keys' matrices.
#include <cmath>
#include <memory>
#include <stdexcept>

#include "ostrel/ckks/core/ckks_engine_core.h"
#include "ostrel/data/key_data.h"
#include "ostrel/data/key_switcher.h"
#include "ostrel/data/polynomial.h"
#include "ostrel/data/unit_texts.h"

namespace ostrel::fhe {

namespace {

constexpr DataFlags without(DataFlags flags, DataFlags bits) { return flags_and(flags, flags_not(bits)); }

// 2^g, the number of times the slot vector repeats in the coefficients.
uint64_t slot_repeats(const CKKSParameters& parameters) {
    return uint64_t{1} << (parameters.log_coeff_count() - parameters.log_slot_count() - 1);
}

}  // namespace

std::unique_ptr<UnitCiphertext> CKKSCoreKeySwitching::switch_key(const UnitCiphertext& c, const KeySwitchingKey& key) {
    const int32_t text_basis = c.moduli_id();
    auto s = scratch(key_switch(view(c, 1), key, text_basis));
    auto r = scratch(new_unit_ciphertext(c.flags(), text_basis, 2));
    const int32_t rows = chain_count_of(c);
    mont_add_reduce(view(c, 0), view(*s, 0), view(*r, 0), text_basis, rows, 0, 0, 0);
    copy_rows(view(*s, 1), view(*r, 1), rows, 0, 0);
    return r.take();
}

std::unique_ptr<UnitCiphertext> CKKSCoreKeySwitching::raise_modulus(const UnitCiphertext& c) {
    const int32_t key_level_basis = level_moduli_id(parameters_.key_level());
    const int32_t base_basis = c.moduli_id();
    auto r = scratch(new_unit_ciphertext(without(c.flags(), data_flag::rescaled), key_level_basis, 2));
    for (int32_t i = 0; i < 2; ++i) {
        auto centred = scratch(new_basis_polynomial(key_level_basis));
        make_signed(view(c, i), centred.get(), base_basis);
        // A centred coefficient of the base prime can exceed a smaller prime of the key level many times
        // over, so each row takes a full reduction, not the one correction of a lazy residue.
        tile_reduce_signed(centred.get(), view(*r, i), key_level_basis);
    }
    return r.take();
}

int64_t CKKSCoreKeySwitching::slot_scale_multiplier() const {
    const double scale = static_cast<double>(context_.level_scale(parameters_.key_level()));
    const double value =
        scale / static_cast<double>(slot_repeats(parameters_)) / static_cast<double>(parameters_.base_prime());
    return static_cast<int64_t>(std::round(value));
}

double CKKSCoreKeySwitching::deferred_rescale_correction() const {
    if (!parameters_.deferred_rescale()) return 1.0;
    const int32_t level = parameters_.key_level();
    if (level < 1) throw std::invalid_argument("The deferred rescale correction needs a key level of at least 1.");
    long double a = static_cast<long double>(parameters_.base_prime()) * std::ldexp(1.0L, 90);
    a = a / 4398052147201.0L;
    const long double result =
        context_.level_scale(level - 1) / a / static_cast<long double>(slot_repeats(parameters_));
    return static_cast<double>(result);
}

double CKKSCoreKeySwitching::base_prime_scale_ratio() const {
    long double b = context_.rescaled_level_scale(0);
    if (parameters_.extended_bootstrap()) {
        b *= std::ldexp(1.0L, 28);
        if (!parameters_.deferred_rescale()) b *= std::ldexp(1.0L, 14);
    }
    return static_cast<double>(static_cast<long double>(parameters_.base_prime()) / b);
}

double CKKSCoreKeySwitching::mod_raise_scale_ratio() const {
    double x = base_prime_scale_ratio();
    if (parameters_.deferred_rescale()) x *= static_cast<double>(slot_scale_multiplier());
    return x;
}

int64_t CKKSCoreKeySwitching::lossy_bootstrap_multiplier() const {
    const double value = static_cast<double>(parameters_.base_prime()) / (parameters_.default_scale() * 4.0);
    return static_cast<int64_t>(std::round(value));
}

}  // namespace ostrel::fhe
