// The constant-multiplier builders of CKKSContext: exact integers from real values and level
// scales, reduced modulo the rows of a basis with multi-word arithmetic so that every constant is
// exact whatever the size of the modulus.
#include <cmath>
#include <memory>
#include <vector>

#include "ostrel/ckks/core/ckks_context.h"
#include "ostrel/ckks/core/multiplier_2d.h"
#include "ostrel/params/wide_uint.h"

namespace ostrel::fhe {

namespace {

// Clearing the lowest set bit leaves 0 when there was just one: 8 & 7 = 0, but 9 & 8 = 8. These
// rows have no Montgomery form, since R = 2^62 shares a factor with them.
bool is_power_of_two(uint64_t q) { return (q & (q - 1)) == 0; }

// The Montgomery residues of the exact integer v over `count` moduli: (v R) mod q for odd q,
// v mod q for a power-of-two q.
std::unique_ptr<Multiplier2D> montgomery_residues(const WideUInt& v, uint64_t R, const uint64_t* moduli,
                                                  int32_t count) {
    // The product with R is taken once at full width and then reduced per row, so nothing wraps at
    // 64 bits.
    const WideUInt v_r = WideUInt::multiply(v, R);
    std::vector<uint64_t> constants(static_cast<size_t>(count));
    for (int32_t j = 0; j < count; ++j) constants[j] = WideUInt::mod(is_power_of_two(moduli[j]) ? v : v_r, moduli[j]);
    return std::make_unique<Multiplier2D>(std::move(constants));
}

}  // namespace

// Builds k as a per-row constant: k R mod q on odd rows through a 128-bit product, k itself on
// power-of-two rows. with_special only lengthens the row count; the same modulus list is read
// further.
std::unique_ptr<Multiplier2D> CKKSContext::integer_multiplier(uint64_t k, int32_t id, bool with_special) const {
    const int32_t n = parameters_.chain_count(id, with_special);
    const uint64_t* q = moduli(id, false);
    std::vector<uint64_t> constants(static_cast<size_t>(n));
    for (int32_t j = 0; j < n; ++j)
        constants[j] = is_power_of_two(q[j])
                           ? k
                           : static_cast<uint64_t>(static_cast<unsigned __int128>(k) * montgomery_radix_ % q[j]);
    return std::make_unique<Multiplier2D>(std::move(constants));
}

// The rows are those the text has now: a rescaled text already lies on the basis of level - 1. The
// constant is put at the rescaled scale of `level` in both cases, so the product's scale is the
// text's scale times that one.
std::unique_ptr<Multiplier2D> CKKSContext::scalar_multiplier(int32_t level, bool rescaled, double v) const {
    const int32_t t = parameters_.level_moduli_id(rescaled ? level - 1 : level);
    const int32_t n = parameters_.chain_count(t, false);
    std::vector<uint64_t> constants(static_cast<size_t>(n));
    scaled_value_to_rns(constants.data(), montgomery_radix_, moduli(t, false), n, v, rescaled_level_scale(level));
    return std::make_unique<Multiplier2D>(std::move(constants));
}

// Unlike a multiplier, an addend must carry exactly the text's own scale, or the sum would not
// decode to x + v. The scale therefore follows the rescaled flag, as the basis does, and NTT form
// moves on to the NTT counterpart of that basis.
std::unique_ptr<Multiplier2D> CKKSContext::scalar_addend(int32_t level, bool rescaled, bool ntt, double v) const {
    int32_t t = parameters_.level_moduli_id(rescaled ? level - 1 : level);
    if (ntt) t = parameters_.ntt_moduli_id(t);
    const int32_t n = parameters_.chain_count(t, false);
    const long double scale = rescaled ? rescaled_level_scale(level) : level_scale(level);
    std::vector<uint64_t> constants(static_cast<size_t>(n));
    // Coefficient form adds to coefficient 0 as a plain residue; NTT form adds to every value, which
    // is a Montgomery representative.
    if (ntt)
        scaled_value_to_rns(constants.data(), montgomery_radix_, moduli(t, false), n, v, scale);
    else
        rounded_value_to_rns(constants.data(), moduli(t, false), n, v, scale);
    return std::make_unique<Multiplier2D>(std::move(constants));
}

// 2^100 does not fit in 64 bits, so it is built as a wide integer and reduced on each row.
std::unique_ptr<Multiplier2D> CKKSContext::noise_scale_multiplier(int32_t id) const {
    return montgomery_residues(WideUInt::power_of_two(100), montgomery_radix_, moduli(id, false),
                               parameters_.chain_count(id, false));
}

// Takes a rescaled source text straight to the target's unrescaled scale: source scale times v is
// the target scale, up to the rounding of v. With scales 2^40 and 2^80, v is 2^40. The constants
// lie on the target basis, plus its special rows when extended.
std::unique_ptr<Multiplier2D> CKKSContext::level_down_multiplier(int32_t source_level, int32_t target_level,
                                                                 bool extended) const {
    const int32_t target_basis = parameters_.level_moduli_id(target_level);
    const long double v = roundl(level_scale(target_level) / rescaled_level_scale(source_level));
    return montgomery_residues(WideUInt::from_long_double(v), montgomery_radix_, moduli(target_basis, false),
                               parameters_.chain_count(target_basis, extended));
}

std::unique_ptr<Multiplier2D> CKKSContext::unrescaled_level_down_multiplier(int32_t source_level,
                                                                            int32_t target_level) const {
    // The multiplication happens one level above the target, on that level's basis. In both cases
    // source scale times v comes to level_scale(above) * rescaled_level_scale(above); a source
    // already at that level has a ratio of 1, so the ratio is left out.
    const int32_t above = target_level + 1;
    const int32_t step_basis = parameters_.level_moduli_id(above);
    const long double v = source_level == above
                              ? roundl(rescaled_level_scale(above))
                              : roundl(level_scale(above) / level_scale(source_level) * rescaled_level_scale(above));
    return montgomery_residues(WideUInt::from_long_double(v), montgomery_radix_, moduli(step_basis, false),
                               parameters_.chain_count(step_basis, false));
}

// ---- Compact level downs ----

namespace {

// E x V as an exact integer, E = 2^e (e >= 0).
WideUInt times_power_of_two(long double v, int32_t e) {
    // v is rounded before this integer multiplication, so the result is an exact multiple of 2^e.
    // The 64-bit shift needs e below 64.
    return WideUInt::multiply(WideUInt::from_long_double(v), uint64_t{1} << e);
}

}  // namespace

// The constant is E v, with v chosen so that source scale times E v is about target scale times p;
// dividing by p then leaves the target scale. For a scale ratio of 16, E = 8 and p = 101, v = 202
// and the constant is 1616 = 16 * 101. The source scale is the rescaled one here, while the flex
// builders below start from the unrescaled scale.
std::unique_ptr<Multiplier2D> CKKSContext::direct_level_down_multiplier(int32_t source_level, int32_t source_basis,
                                                                        int32_t target_level, int32_t target_basis,
                                                                        int32_t step_basis, bool extended) const {
    // The target basis must have at least as many flex bits as the source, because a negative
    // shift count is undefined.
    const int32_t shift = parameters_.flex_bit_length(target_basis) - parameters_.flex_bit_length(source_basis);
    const long double E = static_cast<long double>(uint64_t{1} << shift);
    const auto p = static_cast<long double>(parameters_.moduli_values(0).at(parameters_.step_prime_index(step_basis)));
    const long double v = roundl(level_scale(target_level) / (E * rescaled_level_scale(source_level)) * p);
    return montgomery_residues(times_power_of_two(v, shift), montgomery_radix_, moduli(step_basis, false),
                               parameters_.chain_count(step_basis, extended));
}

// No power of two changes here, so v alone carries the ratio times p. Rounding moves v by at most
// one half, which is small against p: a ratio of 1.5 with p = 101 gives 151.5, rounded to 152, and
// 152 / 101 is about 1.505.
std::unique_ptr<Multiplier2D> CKKSContext::flex_prime_multiplier(int32_t source_level, int32_t target_level,
                                                                 int32_t step_basis) const {
    const auto p = static_cast<long double>(parameters_.moduli_values(0).at(parameters_.step_prime_index(step_basis)));
    const long double v = roundl(level_scale(target_level) / level_scale(source_level) * p);
    return montgomery_residues(WideUInt::from_long_double(v), montgomery_radix_, moduli(step_basis, false),
                               parameters_.chain_count(step_basis, false));
}

std::unique_ptr<Multiplier2D> CKKSContext::flex_shift_multiplier(int32_t source_level, int32_t target_level,
                                                                 int32_t step_basis) const {
    // The difference runs from source to target, the reverse of the other builders, because here
    // flex bits are given up. The divisor to come is 2^shift instead of a prime: a ratio of 1.5
    // with shift 10 gives v = 1536, and 1536 / 1024 = 1.5.
    const int32_t shift = parameters_.flex_bit_length(parameters_.level_moduli_id(source_level)) -
                          parameters_.flex_bit_length(parameters_.level_moduli_id(target_level));
    const long double v =
        roundl(level_scale(target_level) / level_scale(source_level) * static_cast<long double>(uint64_t{1} << shift));
    return montgomery_residues(WideUInt::from_long_double(v), montgomery_radix_, moduli(step_basis, false),
                               parameters_.chain_count(step_basis, false));
}

// Same E v form as direct_level_down_multiplier, but from the unrescaled source scale and with
// both flex lengths taken from the levels' own bases. The target must have at least as many flex
// bits as the source.
std::unique_ptr<Multiplier2D> CKKSContext::flex_prime_shift_multiplier(int32_t source_level, int32_t target_level,
                                                                       int32_t step_basis) const {
    const int32_t shift = parameters_.flex_bit_length(parameters_.level_moduli_id(target_level)) -
                          parameters_.flex_bit_length(parameters_.level_moduli_id(source_level));
    const long double E = static_cast<long double>(uint64_t{1} << shift);
    const auto p = static_cast<long double>(parameters_.moduli_values(0).at(parameters_.step_prime_index(step_basis)));
    const long double v = roundl(level_scale(target_level) / (E * level_scale(source_level)) * p);
    return montgomery_residues(times_power_of_two(v, shift), montgomery_radix_, moduli(step_basis, false),
                               parameters_.chain_count(step_basis, false));
}

// Prepares a division by two primes, those in rows 1 and 2 of step_basis, so that basis needs at
// least three rows. For a ratio of 8, E = 4 and primes 5 and 7, v = 70 and the constant is 280 = 8
// * 35.
std::unique_ptr<Multiplier2D> CKKSContext::flex_two_primes_multiplier(int32_t source_level, int32_t target_level,
                                                                      int32_t step_basis) const {
    const int32_t shift = parameters_.flex_bit_length(parameters_.level_moduli_id(target_level)) -
                          parameters_.flex_bit_length(parameters_.level_moduli_id(source_level));
    const long double E = static_cast<long double>(uint64_t{1} << shift);
    const uint64_t* q = moduli(step_basis, false);
    // Each prime is converted before multiplying, since their product as 64-bit integers could
    // wrap.
    const long double v = roundl(level_scale(target_level) / (E * level_scale(source_level)) *
                                 static_cast<long double>(q[1]) * static_cast<long double>(q[2]));
    return montgomery_residues(times_power_of_two(v, shift), montgomery_radix_, q,
                               parameters_.chain_count(step_basis, false));
}

}  // namespace ostrel::fhe
