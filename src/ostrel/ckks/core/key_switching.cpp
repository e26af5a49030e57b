// Key switching of the engine core: exact digit extension (Garner's mixed radix), inner products with a
// switching key in NTT form over the key basis, division by the special-prime product, and the hoisted
// decomposition. The flat layouts switch through the row-fused backend primitives (every row of the key
// basis takes all its steps while it is in cache); the compact layouts, whose bases carry power-of-two
// rows, through the whole-polynomial steps.
#include <algorithm>
#include <memory>
#include <stdexcept>
#include <vector>

#include "ostrel/ckks/core/ckks_engine_core.h"
#include "ostrel/data/automorphism_key.h"
#include "ostrel/data/key_data.h"
#include "ostrel/data/key_switcher.h"
#include "ostrel/data/polynomial.h"
#include "ostrel/data/unit_texts.h"
#include "ostrel/params/ckks_parameters.h"

namespace ostrel::fhe {

namespace {

// Whether coefficient basis `basis` is a compact basis that its NTT form lays out differently (a
// power-of-two row carried by extension primes): such bases take the compact paths below.
bool relaid(const CKKSParameters& parameters, int32_t basis) {
    return parameters.compact() && parameters.ntt_moduli_id(basis) != basis;
}

// The bases of a decomposition of a text at text_basis: its key basis (the mod-down basis's), that
// basis's NTT form (the digits' basis) and the NTT form of the full key basis (the keys' digit numbering).
struct DecompositionBases {
    int32_t key_basis;
    int32_t ntt_basis;
    int32_t full_key_ntt_basis;
};

DecompositionBases decomposition_bases(const CKKSParameters& parameters, int32_t text_basis) {
    const int32_t mod_down_basis = parameters.mod_down_moduli_id(text_basis);
    DecompositionBases bases{};
    bases.key_basis = parameters.key_moduli_id(mod_down_basis);
    bases.ntt_basis = parameters.ntt_moduli_id(bases.key_basis);
    bases.full_key_ntt_basis = parameters.ntt_moduli_id(parameters.full_key_moduli_id(mod_down_basis));
    return bases;
}

// Every digit of coefficient-form y extended exactly into its polynomial of d.
void extend_digits(CKKSEngineCore& core, const ResiduePolynomial* y, const std::vector<ModuliPartition>& digits,
                   const std::vector<CKKSPartitionParameters2D>& parameters, DecomposedUnitCiphertext& d,
                   int32_t ntt_basis) {
    std::vector<Scratch<Polynomial, CKKSEngineCore>> radix;
    std::vector<ResiduePolynomial*> radix_rows;
    radix.reserve(digits.size());
    radix_rows.reserve(digits.size());
    for (const ModuliPartition& digit : digits) {
        radix.push_back(core.scratch(core.new_integer_rows(digit.count)));
        radix_rows.push_back(radix.back().get());
    }
    core.mixed_radix_all_digits(y, radix_rows.data(), digits, parameters);
    for (size_t j = 0; j < digits.size(); ++j)
        core.extend_digit(radix_rows[j], core.view(d, static_cast<int32_t>(j)), digits[j], parameters.at(j), ntt_basis);
}

// The undivided sums of digit products with the key pairs, over `rows` rows of NTT basis `basis`.
struct KeyPairSums {
    ResiduePolynomial* acc0;
    ResiduePolynomial* acc1;
    int32_t basis;
    int32_t rows;
};

// acc = t x the digit's key pair (first digit), or acc + t x the pair reduced to [0, q).
void accumulate_key_pair(CKKSEngineCore& core, const ResiduePolynomial* t, const KeySwitchingKey& key,
                         const ModuliPartition& digit, const KeyPairSums& sums, bool first) {
    const ResiduePolynomial* k0 = core.view_at(key, key_part_index(digit, 0), sums.basis);
    const ResiduePolynomial* k1 = core.view_at(key, key_part_index(digit, 1), sums.basis);
    if (first) {
        core.mont_mult(t, k0, sums.acc0, sums.basis, sums.rows, 0, 0);
        core.mont_mult(t, k1, sums.acc1, sums.basis, sums.rows, 0, 0);
        return;
    }
    core.mont_mult_add(t, k0, sums.acc0, sums.basis, sums.rows, 0, 0);
    core.mont_mult_add(t, k1, sums.acc1, sums.basis, sums.rows, 0, 0);
    core.reduce_2q_to_q(sums.acc0, sums.acc0, sums.basis, 0, sums.rows, 0, 0);
    core.reduce_2q_to_q(sums.acc1, sums.acc1, sums.basis, 0, sums.rows, 0, 0);
}

// The whole-polynomial switch: extend(j, t) writes digit j in NTT form over ntt_basis into t; the sums of
// its products with the key are divided by P into a new KeySwitcher at switcher_basis.
template <class Extend>
std::unique_ptr<KeySwitcher> switch_digits(CKKSEngineCore& core, const KeySwitchingKey& key,
                                           const std::vector<ModuliPartition>& digits,
                                           const std::vector<const uint64_t*>& tables, int32_t switcher_basis,
                                           int32_t ntt_basis, Extend&& extend) {
    auto acc0 = core.scratch(core.new_extended_polynomial(ntt_basis));
    auto acc1 = core.scratch(core.new_extended_polynomial(ntt_basis));
    const KeyPairSums sums{core.view_at(acc0.get(), ntt_basis), core.view_at(acc1.get(), ntt_basis), ntt_basis,
                           core.parameters().chain_count(ntt_basis, true)};
    for (size_t j = 0; j < digits.size(); ++j) {
        auto t = core.scratch(core.new_extended_polynomial(ntt_basis));
        ResiduePolynomial* extended = core.view_at(t.get(), ntt_basis);
        extend(j, extended);
        accumulate_key_pair(core, extended, key, digits[j], sums, j == 0);
    }
    auto s = core.scratch(core.new_key_switcher(0, switcher_basis, 2));
    core.divide_by_special_primes(sums.acc0, core.view(*s, 0), tables, true);
    core.divide_by_special_primes(sums.acc1, core.view(*s, 1), tables, true);
    return s.take();
}

}  // namespace

SwitchingBasisConstants CKKSCoreKeySwitching::switching_constants(int32_t ntt_basis) const {
    return steps().switching_basis_at(ntt_basis, parameters_.chain_count(ntt_basis, false),
                                      parameters_.special_prime_count());
}

// ---- Digit extension ----

void CKKSCoreKeySwitching::mixed_radix_digits(const ResiduePolynomial* x, ResiduePolynomial* v,
                                              const ModuliPartition& digit,
                                              const CKKSPartitionParameters2D& parameters) {
    const int32_t row_count = digit.count;
    const int32_t digit_basis = digit.moduli_id;
    const uint64_t* moduli = context_.moduli(digit_basis, false);
    for (int32_t i = 0; i < row_count; ++i) copy_rows(x, v, 1, digit.first_index, i);
    // Every later row takes this copy of the first residue as a subtrahend in [0, 2q). Where the first
    // prime exceeds twice a later one (54-bit bootstrapping primes over a 40-bit prime in preset 21, over
    // the 29-bit bridge prime in presets 27 and 28), the copy is reduced modulo the later prime first, so
    // that every v_j still lies in [0, q_j).
    for (int32_t i = 1; i < row_count; ++i) {
        const uint64_t q = moduli[digit.indices[i]];
        if ((q & 1) != 0 && moduli[digit.first_index] / 2 >= q)
            reduce_modulo_rows(v, v, digit_basis, digit.indices[i], 1, i, i);
    }
    if (relaid(parameters_, digit_basis)) {
        // Row 0 of a compact basis is its power of two: its steps are taken modulo 2^k with plain constants.
        auto power_of_two = [moduli](int32_t row) { return (moduli[row] & 1) == 0; };
        for (int32_t j = 1; j < row_count; ++j) {
            const int32_t row = digit.indices[j];
            const uint64_t* inverse = tables().inverses(parameters, j - 1);
            // v_j = (x[row] - v_j) (q_0 ... q_(j-1))^-1 mod q_row
            if (power_of_two(row))
                power_of_two_subtract_enter(x, v, v, inverse, digit_basis, row, j, j);
            else
                mont_sub_enter_reduce(x, v, v, inverse, digit_basis, row, 1, row, j, j);
            if (j == row_count - 1) continue;
            raise_floor();
            // v_i += v_j (q_0 ... q_(j-1)) mod q_i for the digit positions after j
            const uint64_t* products = tables().next_products(parameters, j - 1);
            for (int32_t i = j + 1; i < row_count; ++i) {
                const int32_t later_row = digit.indices[i];
                const uint64_t* product = products + (i - j - 1);
                if (power_of_two(later_row))
                    power_of_two_enter_add(v, v, product, digit_basis, j, i);
                else
                    mont_enter_tiled_add_reduce(v, v, product, digit_basis, later_row, 1, j, i);
            }
        }
        return;
    }
    for (int32_t j = 1; j < row_count; ++j) {
        const int32_t row = digit.indices[j];
        mont_sub_enter_reduce(x, v, v, tables().inverses(parameters, j - 1), digit_basis, row, 1, row, j, j);
        if (j < row_count - 1) {
            raise_floor();
            const int32_t later = row_count - 1 - j;
            mont_enter_tiled_add_reduce(v, v, tables().next_products(parameters, j - 1), digit_basis,
                                        digit.indices[j + 1], later, j, j + 1);
        }
    }
}

void CKKSCoreKeySwitching::mixed_radix_all_digits(const ResiduePolynomial* x, ResiduePolynomial* const* v,
                                                  const std::vector<ModuliPartition>& digits,
                                                  const std::vector<CKKSPartitionParameters2D>& parameters) {
    bool flat = true;
    int32_t most_rows = 0;
    for (const ModuliPartition& digit : digits) {
        flat = flat && !relaid(parameters_, digit.moduli_id);
        most_rows = std::max(most_rows, digit.count);
    }
    if (!flat) {
        for (size_t k = 0; k < digits.size(); ++k) mixed_radix_digits(x, v[k], digits[k], parameters.at(k));
        return;
    }
    // Each digit takes the steps of mixed_radix_digits in their order; the digits share nothing but x,
    // which is only read, so their steps may interleave. A floor parts the two steps of one position for
    // all digits at once, instead of once per digit.
    for (size_t k = 0; k < digits.size(); ++k) {
        const ModuliPartition& digit = digits[k];
        const uint64_t* moduli = context_.moduli(digit.moduli_id, false);
        for (int32_t i = 0; i < digit.count; ++i) copy_rows(x, v[k], 1, digit.first_index, i);
        for (int32_t i = 1; i < digit.count; ++i) {
            const uint64_t q = moduli[digit.indices[i]];
            if ((q & 1) != 0 && moduli[digit.first_index] / 2 >= q)
                reduce_modulo_rows(v[k], v[k], digit.moduli_id, digit.indices[i], 1, i, i);
        }
    }
    for (int32_t j = 1; j < most_rows; ++j) {
        bool later = false;
        for (size_t k = 0; k < digits.size(); ++k) {
            const ModuliPartition& digit = digits[k];
            if (j >= digit.count) continue;
            const int32_t row = digit.indices[j];
            mont_sub_enter_reduce(x, v[k], v[k], tables().inverses(parameters.at(k), j - 1), digit.moduli_id, row, 1,
                                  row, j, j);
            later = later || j < digit.count - 1;
        }
        if (!later) continue;
        raise_floor();
        for (size_t k = 0; k < digits.size(); ++k) {
            const ModuliPartition& digit = digits[k];
            if (j >= digit.count - 1) continue;
            mont_enter_tiled_add_reduce(v[k], v[k], tables().next_products(parameters.at(k), j - 1), digit.moduli_id,
                                        digit.indices[j + 1], digit.count - 1 - j, j, j + 1);
        }
    }
}

void CKKSCoreKeySwitching::extend_digit(const ResiduePolynomial* v, ResiduePolynomial* t, const ModuliPartition& digit,
                                        const CKKSPartitionParameters2D& parameters, int32_t ntt_basis) {
    const int32_t rows = parameters_.chain_count(ntt_basis, true);
    const int32_t row_count = digit.count;
    const int32_t digit_basis = digit.moduli_id;
    if (relaid(parameters_, digit_basis) && digit_basis != ntt_basis) {
        // The digit's value X in the coefficient basis: modulo its power of two on row 0, in Montgomery
        // form on the ordinary rows; then into the layout of the NTT basis.
        ResiduePolynomial* w = view_at(t, digit_basis);
        const int32_t digit_basis_rows = parameters_.chain_count(digit_basis, true);
        power_of_two_mask(v, w, parameters_.flex_bit_length(digit_basis), 0, 0);
        for (int32_t j = 1; j < row_count; ++j)
            power_of_two_enter_add(v, w, tables().basis_products(parameters, j - 1), digit_basis, j, 0);
        mont_enter_tiled(v, w, digit_basis, 1, digit_basis_rows - 1, 0, 1);
        for (int32_t j = 1; j < row_count; ++j)
            mont_enter_tiled_add(v, w, tables().basis_products(parameters, j - 1), digit_basis, 1, digit_basis_rows - 1,
                                 j, 1);
        finish_compact_extension(w, t, ntt_basis);
        return;
    }
    if (steps().runs_host_steps() && !parameters_.compact()) {
        // On the host, each row takes its terms and its transform while it is in cache ("parallel": one row a
        // task). Up to five terms are summed exactly and reduced once (mont_dot_wide): the words may differ
        // from the tiled entry and sums below, but only congruent words are asked of a digit, as every use
        // multiplies it with a key and reduces the sums to [0, q).
        const uint64_t* r2 = context_.montgomery_squares(ntt_basis, false);
        std::vector<uint64_t> factors(static_cast<size_t>(rows) * static_cast<size_t>(row_count));
        for (int32_t p = 0; p < rows; ++p) {
            uint64_t* row_factors = factors.data() + int64_t{p} * row_count;
            row_factors[0] = r2[p];
            for (int32_t j = 1; j < row_count; ++j) row_factors[j] = parameters.basis_products(j - 1, false)[p];
        }
        steps().add_extend_digit_rows({.v = v, .row_count = row_count, .t = t, .factors = factors.data()}, {ntt_basis},
                                      rows);
        return;
    }
    mont_enter_tiled(v, t, ntt_basis, 0, rows, 0, 0);
    for (int32_t j = 1; j < row_count; ++j)
        mont_enter_tiled_add(v, t, tables().basis_products(parameters, j - 1), ntt_basis, 0, rows, j, 0);
    ntt(t, t, ntt_basis, 0, rows, 0, 0);
}

void CKKSCoreKeySwitching::finish_compact_extension(ResiduePolynomial* w, ResiduePolynomial* t, int32_t ntt_basis) {
    ResiduePolynomial* out = view_at(t, ntt_basis);
    scatter_ntt_rows(w, out, ntt_basis, w->data() != out->data());
    for (const FlexSegment& segment : parameters_.flex_segments(ntt_basis)) {
        if (segment.rows.empty()) continue;
        const int32_t first = segment.rows.front();
        to_montgomery(out, out, ntt_basis, first, static_cast<int32_t>(segment.rows.size()), first, first);
    }
    ntt(out, out, ntt_basis, 0, parameters_.chain_count(ntt_basis, true), 0, 0);
}

void CKKSCoreKeySwitching::lift_row(const ResiduePolynomial* x, int32_t row, ResiduePolynomial* t, int32_t ntt_basis) {
    const int32_t rows = parameters_.chain_count(ntt_basis, true);
    const int32_t coefficient_basis = parameters_.intt_moduli_id(ntt_basis);
    if (relaid(parameters_, coefficient_basis)) {
        // x[row] modulo the power of two on row 0, in Montgomery form on the ordinary rows.
        ResiduePolynomial* w = view_at(t, coefficient_basis);
        power_of_two_mask(x, w, parameters_.flex_bit_length(coefficient_basis), row, 0);
        mont_enter_tiled(x, w, coefficient_basis, 1, parameters_.chain_count(coefficient_basis, true) - 1, row, 1);
        finish_compact_extension(w, t, ntt_basis);
        return;
    }
    mont_enter_tiled(x, t, ntt_basis, 0, rows, row, 0);
    ntt(t, t, ntt_basis, 0, rows, 0, 0);
}

void CKKSCoreKeySwitching::lift_row_with_ntt_row(const ResiduePolynomial* x, const ResiduePolynomial* x_ntt,
                                                 int32_t row, ResiduePolynomial* t, int32_t ntt_basis) {
    const int32_t rows = parameters_.chain_count(ntt_basis, true);
    const int32_t after = row + 1;
    const int32_t after_count = rows - after;
    mont_enter_tiled(x, t, ntt_basis, 0, row, row, 0);
    mont_enter_tiled(x, t, ntt_basis, after, after_count, row, after);
    ntt(t, t, ntt_basis, 0, row, 0, 0);
    ntt(t, t, ntt_basis, after, after_count, after, after);
    copy_rows(x_ntt, t, 1, row, row);
}

// ---- Division by the special primes ----

void CKKSCoreKeySwitching::divide_by_special_primes(ResiduePolynomial* y, ResiduePolynomial* z,
                                                    const std::vector<const uint64_t*>& tables, bool in_place,
                                                    const ResiduePolynomial* addend) {
    // Compact polynomials are read through the rows of their own basis.
    y = view_at(y, y->moduli_id());
    z = view_at(z, z->moduli_id());
    const int32_t coefficient_basis = parameters_.intt_moduli_id(y->moduli_id());
    auto work = scratch(std::unique_ptr<Polynomial>());
    ResiduePolynomial* w;
    if (in_place) {
        w = view_at(y, coefficient_basis);
    } else {
        work.reset(new_extended_polynomial(coefficient_basis));
        w = view_at(work.get(), coefficient_basis);
    }
    if (!relaid(parameters_, coefficient_basis)) {
        // The flat layouts: the special rows are the work area, the level rows are read as they are.
        if (!in_place) copy_rows(y, w, parameters_.chain_count(coefficient_basis, true), 0, 0);
        auto row_scratch = scratch(new_polynomial(coefficient_basis, 1, 0, context_.coeff_count()));
        steps().add_divide_by_special_primes(w, z, tables.data(), addend, row_scratch->row(0),
                                             switching_constants(coefficient_basis));
        return;
    }
    if (addend != nullptr) throw std::logic_error("divide_by_special_primes: an addend needs a flat layout");
    // The power-of-two row is rebuilt by the inverse transform and divided modulo 2^k by P's primes.
    int32_t rows = parameters_.chain_count(coefficient_basis, true);
    const int32_t specials = parameters_.special_prime_count();
    intt_polynomial(y, w, coefficient_basis);
    reduce_2q_to_q(w, w, coefficient_basis, 1, rows - 1, 1, 1);
    for (int32_t i = 0; i < specials; ++i) {
        raise_floor();
        const int32_t removed_row = --rows;
        power_of_two_subtract_enter(w, w, w, tables[i], coefficient_basis, 0, removed_row, 0);
        mont_sub_tiled_enter(w, w, w, tables[i], coefficient_basis, 1, removed_row - 1, 1, removed_row, 1);
    }
    make_unsigned_reduce(w, z, coefficient_basis, rows);
}

// ---- Switching a polynomial ----

std::unique_ptr<KeySwitcher> CKKSCoreKeySwitching::create_key_switcher(
    const ResiduePolynomial* y, const KeySwitchingKey& key, const std::vector<ModuliPartition>& digits,
    const std::vector<CKKSPartitionParameters2D>& parameters, const std::vector<const uint64_t*>& tables,
    int32_t key_basis) {
    const int32_t ntt_basis = parameters_.ntt_moduli_id(key_basis);
    return switch_digits(*this, key, digits, tables, key_basis, ntt_basis, [&](size_t j, ResiduePolynomial* t) {
        const CKKSPartitionParameters2D& digit_parameters = parameters.at(j);
        auto v = scratch(new_integer_rows(digits[j].count));
        mixed_radix_digits(y, v.get(), digits[j], digit_parameters);
        extend_digit(v.get(), t, digits[j], digit_parameters, ntt_basis);
    });
}

std::unique_ptr<KeySwitcher> CKKSCoreKeySwitching::create_key_switcher_rows(const ResiduePolynomial* x,
                                                                            const KeySwitchingKey& key,
                                                                            const std::vector<ModuliPartition>& digits,
                                                                            const std::vector<const uint64_t*>& tables,
                                                                            int32_t key_basis) {
    const int32_t ntt_basis = parameters_.ntt_moduli_id(key_basis);
    return switch_digits(*this, key, digits, tables, key_basis, ntt_basis,
                         [&](size_t j, ResiduePolynomial* t) { lift_row(x, digits[j].first_index, t, ntt_basis); });
}

std::unique_ptr<KeySwitcher> CKKSCoreKeySwitching::create_key_switcher_single(
    const ResiduePolynomial* x_ntt, const ResiduePolynomial* x_intt, const KeySwitchingKey& key,
    const std::vector<ModuliPartition>& digits, int32_t basis, const std::vector<const uint64_t*>& tables,
    int32_t /*rows: those of basis*/) {
    if (is_parallel_)
        throw std::runtime_error(
            "Parallel processing is not supported for create_key_switcher_single(Polynomial *x_ntt, Polynomial "
            "*x_intt, ...)");
    return switch_digits(*this, key, digits, tables, basis, basis, [&](size_t j, ResiduePolynomial* t) {
        lift_row_with_ntt_row(x_intt, x_ntt, digits[j].first_index, t, basis);
    });
}

void CKKSCoreKeySwitching::switch_rows(const SwitchInput& input, const KeySwitchingKey& key, int32_t key_basis,
                                       const SwitchAddends& addends, ResiduePolynomial* z0, ResiduePolynomial* z1) {
    const int32_t ntt_basis = parameters_.ntt_moduli_id(key_basis);
    const std::vector<ModuliPartition>& digits = partition_cache_.partition_indices(key_basis, key.moduli_id());
    const std::vector<CKKSPartitionParameters2D>& parameters =
        *partition_cache_.partition_parameters(key_basis, key.moduli_id());
    const SwitchingBasisConstants basis = switching_constants(ntt_basis);

    // The coefficient form of an NTT-form input, with the words of intt_polynomial.
    const ResiduePolynomial* x = input.coefficients;
    auto coefficients = scratch(std::unique_ptr<Polynomial>());
    if (x == nullptr) {
        coefficients.reset(new_basis_polynomial(ntt_basis));
        steps().add_inverse_ntt_exit(input.ntt, coefficients.get(), basis);
        x = coefficients.get();
    }

    // The mixed-radix rows of every digit.
    std::vector<Scratch<Polynomial, CKKSEngineCore>> radix;
    radix.reserve(digits.size());
    std::vector<ResiduePolynomial*> radix_rows;
    radix_rows.reserve(digits.size());
    for (const ModuliPartition& digit : digits) {
        radix.push_back(scratch(new_integer_rows(digit.count)));
        radix_rows.push_back(radix.back().get());
    }
    mixed_radix_all_digits(x, radix_rows.data(), digits, parameters);
    std::vector<SwitchingDigit> switching_digits(digits.size());
    for (size_t j = 0; j < digits.size(); ++j) {
        const ModuliPartition& digit = digits[j];
        SwitchingDigit& d = switching_digits[j];
        d.radix = radix[j].get();
        for (int32_t i = 1; i < digit.count; ++i) d.basis_products[i] = tables().basis_products(parameters[j], i - 1);
        d.key0 = view_at(key, key_part_index(digit, 0), ntt_basis);
        d.key1 = view_at(key, key_part_index(digit, 1), ntt_basis);
        d.first_row = digit.first_index;
        d.row_count = digit.count;
    }

    auto acc0 = scratch(new_extended_polynomial(ntt_basis));
    auto acc1 = scratch(new_extended_polynomial(ntt_basis));
    // Two digits' terms for the products; the divisions use the first half.
    auto row_scratch = scratch(new_polynomial(ntt_basis, 1, 0, 2 * context_.coeff_count()));
    SwitchingProducts products{};
    products.input = x;
    products.input_ntt = input.ntt;
    products.digits = switching_digits.data();
    products.digit_count = static_cast<int32_t>(switching_digits.size());
    products.ntt_addend0 = addends.ntt0;
    products.ntt_addend1 = addends.ntt1;
    products.acc0 = view_at(acc0.get(), ntt_basis);
    products.acc1 = view_at(acc1.get(), ntt_basis);
    products.row_scratch = row_scratch->row(0);
    steps().add_switching_products(basis, products);
    // The digits are spent: their rows go back before the division takes its own.
    radix.clear();
    coefficients.reset();

    const std::vector<const uint64_t*> inverses = tables().mod_down_inverses(ntt_basis);
    steps().add_divide_by_special_primes(products.acc0, z0, inverses.data(), addends.coefficients0,
                                         products.row_scratch, basis);
    steps().add_divide_by_special_primes(products.acc1, z1, inverses.data(), nullptr, products.row_scratch, basis);
}

std::unique_ptr<KeySwitcher> CKKSCoreKeySwitching::key_switch(const ResiduePolynomial* x, const KeySwitchingKey& key,
                                                              int32_t text_basis) {
    const int32_t key_basis = parameters_.key_moduli_id(text_basis);
    ResiduePolynomial* y = view_at(const_cast<ResiduePolynomial*>(x), text_basis);
    auto raised = scratch(std::unique_ptr<Polynomial>());
    if (key_basis != text_basis) {
        raised.reset(new_basis_polynomial(key_basis));
        y = view_at(raised.get(), key_basis);
        mod_up_polynomial(view_at(const_cast<ResiduePolynomial*>(x), text_basis), y);
    }
    auto s = scratch(std::unique_ptr<KeySwitcher>());
    if (!parameters_.compact()) {
        s.reset(new_key_switcher(0, key_basis, 2));
        switch_rows(SwitchInput{y, nullptr}, key, key_basis, SwitchAddends{}, view(*s, 0), view(*s, 1));
    } else if (parameters_.special_prime_count() == 1) {
        s.reset(create_key_switcher_rows(y, key, partition_cache_.partition_indices(key_basis, key.moduli_id()),
                                         tables().mod_down_inverses(key_basis), key_basis));
    } else {
        s.reset(create_key_switcher(y, key, partition_cache_.partition_indices(key_basis, key.moduli_id()),
                                    *partition_cache_.partition_parameters(key_basis, key.moduli_id()),
                                    tables().mod_down_inverses(key_basis), key_basis));
    }
    if (key_basis == text_basis) return s.take();
    auto r = scratch(new_key_switcher(s->flags(), text_basis, 2));
    mod_down_polynomial(view(*s, 0), view(*r, 0));
    mod_down_polynomial(view(*s, 1), view(*r, 1));
    return r.take();
}

std::unique_ptr<KeySwitcher> CKKSCoreKeySwitching::key_switch_ntt(const ResiduePolynomial* x,
                                                                  const KeySwitchingKey& key, int32_t ntt_basis) {
    if (!parameters_.compact()) {
        auto s = scratch(new_key_switcher(0, ntt_basis, 2));
        switch_rows(SwitchInput{nullptr, view_at(const_cast<ResiduePolynomial*>(x), ntt_basis)}, key, ntt_basis,
                    SwitchAddends{}, view(*s, 0), view(*s, 1));
        return s.take();
    }
    const int32_t coefficient_basis = parameters_.intt_moduli_id(ntt_basis);
    auto x_c = scratch(new_basis_polynomial(coefficient_basis));
    intt_polynomial(x, x_c.get(), coefficient_basis);
    raise_floor();
    return key_switch(x_c.get(), key, coefficient_basis);
}

// ---- Hoisting ----

std::unique_ptr<DecomposedUnitCiphertext> CKKSCoreKeySwitching::decompose(const UnitCiphertext& x) {
    const int32_t text_basis = x.moduli_id();
    const DecompositionBases bases = decomposition_bases(parameters_, text_basis);
    const std::vector<ModuliPartition> digits =
        partition_cache_.partition_indices(bases.key_basis, bases.full_key_ntt_basis);
    auto d = scratch(new_decomposed_unit_ciphertext(flags_or(x.flags(), data_flag::ntt | data_flag::extended),
                                                    bases.ntt_basis, static_cast<int32_t>(digits.size())));
    ResiduePolynomial* y = view_at(x, 1, text_basis);
    auto raised = scratch(std::unique_ptr<Polynomial>());
    if (bases.key_basis != text_basis) {
        raised.reset(new_basis_polynomial(bases.key_basis));
        ResiduePolynomial* up = view_at(raised.get(), bases.key_basis);
        mod_up_polynomial(y, up);
        y = up;
    }
    extend_digits(*this, y, digits, *partition_cache_.partition_parameters(bases.key_basis, bases.full_key_ntt_basis),
                  *d, bases.ntt_basis);
    return d.take();
}

std::unique_ptr<DecomposedUnitCiphertext> CKKSCoreKeySwitching::decompose_ntt(const UnitCiphertext& x) {
    const DecompositionBases bases = decomposition_bases(parameters_, x.moduli_id());
    const std::vector<ModuliPartition> digits =
        partition_cache_.partition_indices(bases.key_basis, bases.full_key_ntt_basis);
    auto d = scratch(new_decomposed_unit_ciphertext(x.flags(), bases.ntt_basis, static_cast<int32_t>(digits.size())));
    auto y = scratch(new_basis_polynomial(bases.key_basis));
    ResiduePolynomial* divided = view_at(y.get(), bases.key_basis);
    divide_by_special_primes(view(x, 1), divided, tables().mod_down_inverses(bases.key_basis), false);
    extend_digits(*this, divided, digits,
                  *partition_cache_.partition_parameters(bases.key_basis, bases.full_key_ntt_basis), *d,
                  bases.ntt_basis);
    return d.take();
}

std::unique_ptr<KeySwitcher> CKKSCoreKeySwitching::key_inner_product(const DecomposedUnitCiphertext& decomposition,
                                                                     const KeySwitchingKey& key) {
    const int32_t ntt_basis = decomposition.moduli_id();
    auto s = scratch(new_key_switcher(decomposition.flags(), ntt_basis, 2));
    const KeyPairSums sums{view(*s, 0), view(*s, 1), ntt_basis,
                           parameters_.chain_count(ntt_basis, is_extended(decomposition.flags()) != 0)};
    const std::vector<ModuliPartition>& digits = partition_cache_.partition_indices(ntt_basis, key.moduli_id());
    if (steps().runs_host_steps() && !parameters_.compact() && digits.size() >= 2) {
        // One row at a time ("parallel": one row a task), each word's products with every digit summed exactly
        // and reduced once: the canonical words of the whole-polynomial steps.
        std::vector<const ResiduePolynomial*> terms, k0, k1;
        for (size_t i = 0; i < digits.size(); ++i) {
            terms.push_back(view(decomposition, static_cast<int32_t>(i)));
            k0.push_back(view_at(key, key_part_index(digits[i], 0), ntt_basis));
            k1.push_back(view_at(key, key_part_index(digits[i], 1), ntt_basis));
        }
        steps().add_key_pair_dot({.terms = terms.data(),
                                  .key0 = k0.data(),
                                  .key1 = k1.data(),
                                  .digits = static_cast<int32_t>(digits.size()),
                                  .acc0 = sums.acc0,
                                  .acc1 = sums.acc1},
                                 {ntt_basis}, sums.rows);
        return s.take();
    }
    for (size_t i = 0; i < digits.size(); ++i)
        accumulate_key_pair(*this, view(decomposition, static_cast<int32_t>(i)), key, digits[i], sums, i == 0);
    return s.take();
}

std::unique_ptr<KeySwitcher> CKKSCoreKeySwitching::key_switch_decomposed(const UnitCiphertext& x,
                                                                         const DecomposedUnitCiphertext& decomposition,
                                                                         const FixedRotationKey& key) {
    const int32_t text_basis = x.moduli_id();
    const int32_t key_basis = parameters_.key_moduli_id(text_basis);
    const int32_t ntt_basis = parameters_.ntt_moduli_id(key_basis);
    auto t = scratch(new_basis_polynomial(key_basis));
    // P x0 on the text's rows, raised to the key basis (it is 0 modulo the special primes).
    ResiduePolynomial* scaled = view_at(t.get(), text_basis);
    mont_enter(view(x, 0), scaled, limbs().table_at(BasisTable::extension_products, {text_basis}), text_basis, 0,
               parameters_.chain_count(text_basis, false), 0, 0);
    ResiduePolynomial* raised = mod_up_polynomial(scaled);
    auto s = scratch(key_inner_product(decomposition, *key.key()));
    ResiduePolynomial* k0 = view(*s, 0);
    mont_add_reduce(k0, ntt_polynomial(raised), k0, ntt_basis, parameters_.chain_count(ntt_basis, false), 0, 0, 0);
    return s.take();
}

}  // namespace ostrel::fhe
