// Key switching of the engine core: exact digit extension (Garner's mixed radix), inner products with a
// switching key in NTT form over the key basis, division by the special-prime product, the hoisted
// decomposition, and the row-by-row form of "cpu" mode.
#include <memory>
#include <stdexcept>
#include <vector>

#include "ostrel/ckks/core/ckks_engine_core.h"
#include "ostrel/data/automorphism_key.h"
#include "ostrel/data/key_data.h"
#include "ostrel/data/key_switcher.h"
#include "ostrel/data/polynomial.h"
#include "ostrel/data/unit_texts.h"
#include "ostrel/kernels/key_switch_kernels.h"
#include "ostrel/kernels/limb_kernels.h"
#include "ostrel/kernels/montgomery.h"
#include "ostrel/kernels/ntt.h"
#include "ostrel/params/ckks_parameters.h"
#include "ostrel/params/modular.h"

namespace ostrel::fhe {

namespace {

// The host constants of the rows of one basis, for the row-by-row loops of "cpu" mode.
struct BasisRows {
    const uint64_t* q;
    const uint64_t* q_prime;
    const uint64_t* two_q;
    const uint64_t* r2;
    const uint64_t* forward;
    const uint64_t* inverse;
    int32_t n;
    int32_t log_n;

    BasisRows(const CKKSContext& context, int32_t id)
        : q(context.moduli(id, false)),
          q_prime(context.montgomery_constants(id, false)),
          two_q(context.twice_moduli(id, false)),
          r2(context.montgomery_squares(id, false)),
          forward(context.forward_twiddles(id, false)),
          inverse(context.inverse_twiddles(id, false)),
          n(context.coeff_count()),
          log_n(context.log_coeff_count()) {}

    int64_t mod(int32_t p) const { return static_cast<int64_t>(q[p]); }
    int64_t montgomery(int32_t p) const { return static_cast<int64_t>(q_prime[p]); }
    int64_t twice(int32_t p) const { return static_cast<int64_t>(two_q[p]); }
    const uint64_t* forward_of(int32_t p) const { return forward + static_cast<int64_t>(n - 1) * p; }
    const uint64_t* inverse_of(int32_t p) const { return inverse + static_cast<int64_t>(n - 1) * p; }
};

// The level rows of the division, row by row. Each special prime's row goes first through the same
// kernels as the whole-polynomial division, so the residues that the level rows subtract are the same
// words; a level row then takes all its steps in one pass (divide_row), which keeps every word in
// [0, 2q) and ends in [0, q), so it equals the other division's canonical result.
void divide_rows(const CKKSContext& context, const BasisRows& basis, int32_t levels, int32_t specials,
                 ResiduePolynomial* y, ResiduePolynomial* z, const std::vector<const uint64_t*>& tables,
                 const ResiduePolynomial* addend, int64_t* scratch) {
    const int32_t n = basis.n;
    const uint64_t* exit_factors = context.inverse_degree_factors(y->moduli_id(), false);
    // Special rows: inverse NTT, exit, [0, q); then each is reduced by the primes removed before it.
    for (int32_t e = levels; e < levels + specials; ++e) {
        int64_t* row = y->row(e);
        inverse_ntt(row, row, basis.inverse_of(e), basis.twice(e), basis.mod(e), basis.montgomery(e), n, basis.log_n);
        leave_montgomery(row, row, exit_factors[e], basis.mod(e), basis.montgomery(e), n);
        reduce_2q_to_q(row, row, basis.mod(e), n);
    }
    for (int32_t i = 0; i < specials; ++i) {
        const int32_t e = levels + specials - 1 - i;
        for (int32_t j = levels; j < e; ++j)
            mont_sub_enter(y->row(j), y->row(e), y->row(j), static_cast<int64_t>(tables[i][j]), basis.twice(j),
                           basis.mod(j), basis.montgomery(j), n);
    }
    const int64_t* removed[64];
    uint64_t inverses[64];
    for (int32_t i = 0; i < specials; ++i) removed[i] = y->row(levels + specials - 1 - i);
    for (int32_t p = 0; p < levels; ++p) {
        const int64_t q = basis.mod(p);
        for (int32_t i = 0; i < specials; ++i) inverses[i] = tables[i][p];
        inverse_ntt(y->row(p), scratch, basis.inverse_of(p), basis.twice(p), q, basis.montgomery(p), n, basis.log_n);
        const auto n_inverse = static_cast<uint64_t>(mod_inverse(n % q, q));
        const int64_t shift = q * ((int64_t{1} << 61) / q + 1);
        divide_row(scratch, z->row(p), removed, inverses, specials, addend ? addend->row(p) : nullptr, n_inverse,
                   shift, q, basis.montgomery(p), n);
    }
}

// Whether basis `a` is a compact coefficient basis that its NTT form lays out differently (a power-of-two
// row carried by extension primes): such bases take the compact paths below.
bool relaid(const CKKSParameters& parameters, int32_t a) {
    return parameters.compact() && parameters.ntt_moduli_id(a) != a;
}

}  // namespace

// The fused row kernels assume the flat layout's rows; compact presets take the whole-polynomial steps.
bool CKKSEngineCore::fused_switching() const { return fused_rows() && !parameters_.compact(); }

// ---- Digit extension ----

void CKKSEngineCore::mixed_radix_digits(const ResiduePolynomial* x, ResiduePolynomial* v, const ModuliPartition& digit,
                                        const CKKSPartitionParameters2D& parameters) {
    const int32_t d = digit.count;
    const int32_t a = digit.moduli_id;
    for (int32_t i = 0; i < d; ++i) copy_rows(x, v, 1, digit.first_index, i);
    if (relaid(parameters_, a)) {
        // Row 0 of a compact basis is its power of two: its steps are taken modulo 2^k with plain constants.
        const uint64_t* moduli = context_.moduli(a, false);
        auto power_of_two = [moduli](int32_t row) { return (moduli[row] & 1) == 0; };
        for (int32_t j = 1; j < d; ++j) {
            const int32_t e = digit.indices[j];
            const uint64_t* inverse = parameters.inverses(j - 1, is_gpu_);
            if (power_of_two(e)) power_of_two_subtract_enter(x, v, v, inverse, a, e, j, j);
            else mont_sub_enter_reduce(x, v, v, inverse, a, e, 1, e, j, j);
            if (j == d - 1) continue;
            raise_floor();
            const uint64_t* products = parameters.next_products(j - 1, is_gpu_);
            for (int32_t i = j + 1; i < d; ++i) {
                const int32_t row = digit.indices[i];
                if (power_of_two(row)) power_of_two_enter_add(v, v, products + (i - j - 1), a, j, i);
                else mont_enter_tiled_add_reduce(v, v, products + (i - j - 1), a, row, 1, j, i);
            }
        }
        return;
    }
    for (int32_t j = 1; j < d; ++j) {
        const int32_t e = digit.indices[j];
        mont_sub_enter_reduce(x, v, v, parameters.inverses(j - 1, is_gpu_), a, e, 1, e, j, j);
        if (j < d - 1) {
            raise_floor();
            mont_enter_tiled_add_reduce(v, v, parameters.next_products(j - 1, is_gpu_), a, digit.indices[j + 1],
                                        d - 1 - j, j, j + 1);
        }
    }
}

void CKKSEngineCore::extend_digit(const ResiduePolynomial* v, ResiduePolynomial* t, const ModuliPartition& digit,
                                  const CKKSPartitionParameters2D& parameters, int32_t c) {
    const int32_t n = parameters_.chain_count(c, true);
    const int32_t d = digit.count;
    const int32_t a = digit.moduli_id;
    if (relaid(parameters_, a) && a != c) {
        // The digit's value X in the coefficient basis a: modulo its power of two on row 0, in Montgomery
        // form on the ordinary rows; then into the layout of c.
        ResiduePolynomial* w = view_at(t, a);
        const int32_t rows = parameters_.chain_count(a, true);
        power_of_two_mask(v, w, parameters_.flex_bit_length(a), 0, 0);
        for (int32_t j = 1; j < d; ++j) power_of_two_enter_add(v, w, parameters.basis_products(j - 1, is_gpu_), a, j, 0);
        mont_enter_tiled(v, w, a, 1, rows - 1, 0, 1);
        for (int32_t j = 1; j < d; ++j)
            mont_enter_tiled_add(v, w, parameters.basis_products(j - 1, is_gpu_), a, 1, rows - 1, j, 1);
        finish_compact_extension(w, t, c);
        return;
    }
    if (fused_switching()) {
        // Row by row, the extension and its transform while the row is in cache; the dot kernel gives the
        // words of the entry and the lazy sums below.
        const BasisRows basis(context_, c);
        const int64_t* rows[64];
        uint64_t factors[64];
        for (int32_t i = 0; i < d; ++i) rows[i] = v->row(i);
        for (int32_t p = 0; p < n; ++p) {
            factors[0] = basis.r2[p];
            for (int32_t i = 1; i < d; ++i) factors[i] = parameters.basis_products(i - 1, false)[p];
            int64_t* out = t->row(p);
            mont_dot_tiled(rows, factors, d, out, basis.twice(p), basis.mod(p), basis.montgomery(p), basis.n);
            forward_ntt(out, out, basis.forward_of(p), basis.twice(p), basis.mod(p), basis.montgomery(p), basis.n,
                        basis.log_n);
        }
        return;
    }
    mont_enter_tiled(v, t, c, 0, n, 0, 0);
    for (int32_t j = 1; j < d; ++j) mont_enter_tiled_add(v, t, parameters.basis_products(j - 1, is_gpu_), c, 0, n, j, 0);
    ntt(t, t, c, 0, n, 0, 0);
}

void CKKSEngineCore::finish_compact_extension(ResiduePolynomial* w, ResiduePolynomial* t, int32_t c) {
    ResiduePolynomial* out = view_at(t, c);
    scatter_ntt_rows(w, out, c, w->data() != out->data());
    for (const FlexSegment& segment : parameters_.flex_segments(c)) {
        if (segment.rows.empty()) continue;
        const int32_t first = segment.rows.front();
        to_montgomery(out, out, c, first, static_cast<int32_t>(segment.rows.size()), first, first);
    }
    ntt(out, out, c, 0, parameters_.chain_count(c, true), 0, 0);
}

void CKKSEngineCore::lift_row(const ResiduePolynomial* x, int32_t row, ResiduePolynomial* t, int32_t c) {
    const int32_t n = parameters_.chain_count(c, true);
    const int32_t a = parameters_.intt_moduli_id(c);
    if (relaid(parameters_, a)) {
        // x[row] modulo the power of two on row 0, in Montgomery form on the ordinary rows.
        ResiduePolynomial* w = view_at(t, a);
        power_of_two_mask(x, w, parameters_.flex_bit_length(a), row, 0);
        mont_enter_tiled(x, w, a, 1, parameters_.chain_count(a, true) - 1, row, 1);
        finish_compact_extension(w, t, c);
        return;
    }
    mont_enter_tiled(x, t, c, 0, n, row, 0);
    ntt(t, t, c, 0, n, 0, 0);
}

void CKKSEngineCore::lift_row_with_ntt_row(const ResiduePolynomial* x, const ResiduePolynomial* x_ntt, int32_t row,
                                           ResiduePolynomial* t, int32_t c) {
    const int32_t n = parameters_.chain_count(c, true);
    mont_enter_tiled(x, t, c, 0, row, row, 0);
    mont_enter_tiled(x, t, c, row + 1, n - row - 1, row, row + 1);
    ntt(t, t, c, 0, row, 0, 0);
    ntt(t, t, c, row + 1, n - row - 1, row + 1, row + 1);
    copy_rows(x_ntt, t, 1, row, row);
}

// ---- Division by the special primes ----

void CKKSEngineCore::divide_by_special_primes(ResiduePolynomial* y, ResiduePolynomial* z,
                                              const std::vector<const uint64_t*>& tables, bool in_place) {
    // Compact polynomials are read through the rows of their own basis.
    y = view_at(y, y->moduli_id());
    z = view_at(z, z->moduli_id());
    const int32_t c = parameters_.intt_moduli_id(y->moduli_id());
    const int32_t specials = parameters_.special_prime_count();
    auto work = scratch(std::unique_ptr<Polynomial>());
    ResiduePolynomial* w;
    if (in_place) {
        w = view_at(y, c);
    } else {
        work.reset(new_extended_polynomial(c));
        w = view_at(work.get(), c);
        if (fused_switching()) copy_rows(y, w, parameters_.chain_count(c, true), 0, 0);
    }
    int32_t e = parameters_.chain_count(c, true);
    if (relaid(parameters_, c)) {
        // The power-of-two row is rebuilt by the inverse transform and divided modulo 2^k by P's primes.
        intt_polynomial(y, w, c);
        reduce_2q_to_q(w, w, c, 1, e - 1, 1, 1);
        for (int32_t i = 0; i < specials; ++i) {
            raise_floor();
            --e;
            power_of_two_subtract_enter(w, w, w, tables[i], c, 0, e, 0);
            mont_sub_tiled_enter(w, w, w, tables[i], c, 1, e - 1, 1, e, 1);
        }
        make_unsigned_reduce(w, z, c, e);
        return;
    }
    if (fused_switching()) {
        const BasisRows basis(context_, c);
        auto row_scratch = scratch(new_polynomial(c, 1, 0, context_.coeff_count()));
        divide_rows(context_, basis, e - specials, specials, w, z, tables, nullptr, row_scratch->row(0));
        return;
    }
    intt(y, w, c, 0, e, 0, 0);
    mont_enter_exit(w, w, c, 0, e, 0, 0);
    reduce_2q_to_q(w, w, c, 0, e, 0, 0);
    for (int32_t i = 0; i < specials; ++i) {
        raise_floor();
        --e;
        mont_sub_tiled_enter(w, w, w, tables[i], c, 0, e, 0, e, 0);
    }
    make_unsigned_reduce(w, z, c, e);
}

// ---- Switching a polynomial ----

void CKKSEngineCore::multiply_key_pair(const ResiduePolynomial* t, const ResiduePolynomial* k0,
                                       const ResiduePolynomial* k1, ResiduePolynomial* acc0, ResiduePolynomial* acc1,
                                       int32_t c, int32_t n, bool first) {
    if (fused_switching()) {
        const BasisRows basis(context_, c);
        for (int32_t p = 0; p < n; ++p)
            mont_mult_add_pair(t->row(p), k0->row(p), k1->row(p), acc0->row(p), acc1->row(p), first, basis.twice(p),
                               basis.mod(p), basis.montgomery(p), basis.n);
        return;
    }
    if (first) {
        mont_mult(t, k0, acc0, c, n, 0, 0);
        mont_mult(t, k1, acc1, c, n, 0, 0);
    } else {
        mont_mult_add(t, k0, acc0, c, n, 0, 0);
        mont_mult_add(t, k1, acc1, c, n, 0, 0);
    }
}

std::unique_ptr<KeySwitcher> CKKSEngineCore::create_key_switcher(
    const ResiduePolynomial* y, const KeySwitchingKey& key, const std::vector<ModuliPartition>& digits,
    const std::vector<CKKSPartitionParameters2D>& parameters, const std::vector<const uint64_t*>& tables, int32_t b) {
    const int32_t c = parameters_.ntt_moduli_id(b);
    const int32_t n = parameters_.chain_count(c, true);
    auto acc0_owner = scratch(new_extended_polynomial(c));
    auto acc1_owner = scratch(new_extended_polynomial(c));
    ResiduePolynomial* acc0 = view_at(acc0_owner.get(), c);
    ResiduePolynomial* acc1 = view_at(acc1_owner.get(), c);
    for (size_t j = 0; j < digits.size(); ++j) {
        const ModuliPartition& digit = digits[j];
        const CKKSPartitionParameters2D& digit_parameters = parameters.at(j);
        auto v = scratch(new_integer_rows(digit.count));
        auto t = scratch(new_extended_polynomial(c));
        mixed_radix_digits(y, v.get(), digit, digit_parameters);
        extend_digit(v.get(), view_at(t.get(), c), digit, digit_parameters, c);
        const ResiduePolynomial* k0 = view_at(key, key_part_index(digit, 0), c);
        const ResiduePolynomial* k1 = view_at(key, key_part_index(digit, 1), c);
        multiply_key_pair(view_at(t.get(), c), k0, k1, acc0, acc1, c, n, j == 0);
        if (j > 0) {
            reduce_2q_to_q(acc0, acc0, c, 0, n, 0, 0);
            reduce_2q_to_q(acc1, acc1, c, 0, n, 0, 0);
        }
    }
    auto s = scratch(new_key_switcher(0, b, 2));
    divide_by_special_primes(acc0, view(*s, 0), tables, true);
    divide_by_special_primes(acc1, view(*s, 1), tables, true);
    return s.take();
}

std::unique_ptr<KeySwitcher> CKKSEngineCore::create_key_switcher_rows(const ResiduePolynomial* x,
                                                                      const KeySwitchingKey& key,
                                                                      const std::vector<ModuliPartition>& digits,
                                                                      const std::vector<const uint64_t*>& tables,
                                                                      int32_t b) {
    const int32_t c = parameters_.ntt_moduli_id(b);
    const int32_t n = parameters_.chain_count(c, true);
    auto acc0_owner = scratch(new_extended_polynomial(c));
    auto acc1_owner = scratch(new_extended_polynomial(c));
    ResiduePolynomial* acc0 = view_at(acc0_owner.get(), c);
    ResiduePolynomial* acc1 = view_at(acc1_owner.get(), c);
    for (size_t j = 0; j < digits.size(); ++j) {
        const ModuliPartition& digit = digits[j];
        auto w = scratch(new_extended_polynomial(c));
        lift_row(x, digit.first_index, view_at(w.get(), c), c);
        multiply_key_pair(view_at(w.get(), c), view_at(key, key_part_index(digit, 0), c), view_at(key, key_part_index(digit, 1), c),
                          acc0, acc1, c, n, j == 0);
        if (j > 0) {
            reduce_2q_to_q(acc0, acc0, c, 0, n, 0, 0);
            reduce_2q_to_q(acc1, acc1, c, 0, n, 0, 0);
        }
    }
    auto s = scratch(new_key_switcher(0, b, 2));
    divide_by_special_primes(acc0, view(*s, 0), tables, true);
    divide_by_special_primes(acc1, view(*s, 1), tables, true);
    return s.take();
}

std::unique_ptr<KeySwitcher> CKKSEngineCore::create_key_switcher_single(const ResiduePolynomial* x_ntt,
                                                                        const ResiduePolynomial* x_intt,
                                                                        const KeySwitchingKey& key,
                                                                        const std::vector<ModuliPartition>& digits,
                                                                        int32_t a,
                                                                        const std::vector<const uint64_t*>& tables,
                                                                        int32_t n) {
    if (is_parallel_)
        throw std::runtime_error(
            "Parallel processing is not supported for create_key_switcher_single(Polynomial *x_ntt, Polynomial "
            "*x_intt, ...)");
    auto acc0_owner = scratch(new_extended_polynomial(a));
    auto acc1_owner = scratch(new_extended_polynomial(a));
    ResiduePolynomial* acc0 = view_at(acc0_owner.get(), a);
    ResiduePolynomial* acc1 = view_at(acc1_owner.get(), a);
    auto w = scratch(new_extended_polynomial(a));
    for (size_t j = 0; j < digits.size(); ++j) {
        const ModuliPartition& digit = digits[j];
        lift_row_with_ntt_row(x_intt, x_ntt, digit.first_index, w.get(), a);
        multiply_key_pair(w.get(), view_at(key, key_part_index(digit, 0), a), view_at(key, key_part_index(digit, 1), a),
                          acc0, acc1, a, n, j == 0);
        if (j > 0) {
            reduce_2q_to_q(acc0, acc0, a, 0, n, 0, 0);
            reduce_2q_to_q(acc1, acc1, a, 0, n, 0, 0);
        }
    }
    auto s = scratch(new_key_switcher(0, a, 2));
    divide_by_special_primes(acc0, view(*s, 0), tables, true);
    divide_by_special_primes(acc1, view(*s, 1), tables, true);
    return s.take();
}

std::unique_ptr<KeySwitcher> CKKSEngineCore::key_switch(const ResiduePolynomial* x, const KeySwitchingKey& key,
                                                        int32_t a) {
    const int32_t b = parameters_.key_moduli_id(a);
    ResiduePolynomial* y = view_at(const_cast<ResiduePolynomial*>(x), a);
    auto raised = scratch(std::unique_ptr<Polynomial>());
    if (b != a) {
        raised.reset(new_basis_polynomial(b));
        y = view_at(raised.get(), b);
        mod_up_polynomial(view_at(const_cast<ResiduePolynomial*>(x), a), y);
    }
    auto s = scratch(std::unique_ptr<KeySwitcher>());
    if (fused_switching()) {
        s.reset(new_key_switcher(0, b, 2));
        switch_rows(y, nullptr, key, b, nullptr, nullptr, nullptr, view(*s, 0), view(*s, 1));
    } else if (parameters_.special_prime_count() == 1) {
        s.reset(create_key_switcher_rows(y, key, partition_cache_.partition_indices(b, key.moduli_id()),
                                         context_.mod_down_inverses(b, is_gpu_), b));
    } else {
        s.reset(create_key_switcher(y, key, partition_cache_.partition_indices(b, key.moduli_id()),
                                    *partition_cache_.partition_parameters(b, key.moduli_id()),
                                    context_.mod_down_inverses(b, is_gpu_), b));
    }
    if (b == a) return s.take();
    auto r = scratch(new_key_switcher(s->flags(), a, 2));
    mod_down_polynomial(view(*s, 0), view(*r, 0));
    mod_down_polynomial(view(*s, 1), view(*r, 1));
    return r.take();
}

std::unique_ptr<KeySwitcher> CKKSEngineCore::key_switch_ntt(const ResiduePolynomial* x, const KeySwitchingKey& key,
                                                            int32_t a) {
    const bool flat = !parameters_.compact();
    if (fused_switching()) {
        auto s = scratch(new_key_switcher(0, a, 2));
        switch_rows(nullptr, view_at(const_cast<ResiduePolynomial*>(x), a), key, a, nullptr, nullptr, nullptr,
                    view(*s, 0), view(*s, 1));
        return s.take();
    }
    if (parameters_.special_prime_count() == 1 && flat) {
        auto x_c = scratch(new_basis_polynomial(a));
        intt_polynomial(x, x_c.get(), a);
        raise_floor();
        const std::vector<ModuliPartition>& digits = partition_cache_.partition_indices(a, key.moduli_id());
        const std::vector<const uint64_t*> tables = context_.mod_down_inverses(a, is_gpu_);
        return is_parallel_ ? create_key_switcher_rows(x_c.get(), key, digits, tables, a)
                            : create_key_switcher_single(x, x_c.get(), key, digits, a, tables,
                                                         parameters_.chain_count(a, true));
    }
    const int32_t b = parameters_.intt_moduli_id(a);
    auto x_c = scratch(new_basis_polynomial(b));
    intt_polynomial(x, x_c.get(), b);
    raise_floor();
    return key_switch(x_c.get(), key, b);
}

// ---- Row by row ("cpu" mode) ----

void CKKSEngineCore::switch_rows(const ResiduePolynomial* x, const ResiduePolynomial* x_ntt, const KeySwitchingKey& key,
                                 int32_t b, const ResiduePolynomial* ntt_addend0, const ResiduePolynomial* ntt_addend1,
                                 const ResiduePolynomial* addend0, ResiduePolynomial* z0, ResiduePolynomial* z1) {
    const int32_t c = parameters_.ntt_moduli_id(b);
    const int32_t levels = parameters_.chain_count(c, false);
    const int32_t specials = parameters_.special_prime_count();
    const int32_t n = levels + specials;
    const std::vector<ModuliPartition>& digits = partition_cache_.partition_indices(b, key.moduli_id());
    const std::vector<CKKSPartitionParameters2D>& parameters =
        *partition_cache_.partition_parameters(b, key.moduli_id());
    const BasisRows basis(context_, c);

    // The coefficient form of an NTT-form input, with the words of intt_polynomial.
    auto coefficients = scratch(std::unique_ptr<Polynomial>());
    if (x == nullptr) {
        coefficients.reset(new_basis_polynomial(c));
        const uint64_t* exit_factors = context_.inverse_degree_factors(c, false);
        for (int32_t p = 0; p < levels; ++p) {
            int64_t* row = coefficients->row(p);
            inverse_ntt(x_ntt->row(p), row, basis.inverse_of(p), basis.twice(p), basis.mod(p), basis.montgomery(p),
                        basis.n, basis.log_n);
            leave_montgomery(row, row, exit_factors[p], basis.mod(p), basis.montgomery(p), basis.n);
        }
        x = coefficients.get();
    }

    // The mixed-radix digits of every digit, and which digit holds each level row.
    std::vector<Scratch<Polynomial, CKKSEngineCore>> radix;
    radix.reserve(digits.size());
    std::vector<int32_t> owner(n, -1);
    for (size_t j = 0; j < digits.size(); ++j) {
        radix.push_back(scratch(new_integer_rows(digits[j].count)));
        mixed_radix_digits(x, radix[j].get(), digits[j], parameters.at(j));
        for (int32_t row : digits[j].indices) owner[row] = static_cast<int32_t>(j);
    }
    std::vector<const ResiduePolynomial*> k0(digits.size());
    std::vector<const ResiduePolynomial*> k1(digits.size());
    for (size_t j = 0; j < digits.size(); ++j) {
        k0[j] = view_at(key, key_part_index(digits[j], 0), c);
        k1[j] = view_at(key, key_part_index(digits[j], 1), c);
    }

    auto acc0_owner = scratch(new_extended_polynomial(c));
    auto acc1_owner = scratch(new_extended_polynomial(c));
    ResiduePolynomial* acc0 = view_at(acc0_owner.get(), c);
    ResiduePolynomial* acc1 = view_at(acc1_owner.get(), c);
    auto row_scratch = scratch(new_polynomial(c, 1, 0, basis.n));
    int64_t* t = row_scratch->row(0);
    const uint64_t* extension = context_.extension_products(c, false);
    const int64_t* rows[64];
    uint64_t factors[64];
    // Every digit's term of row p, one after the other while the row's accumulators are in cache. A digit's
    // own rows hold the input itself, whose transform is known or taken once.
    for (int32_t p = 0; p < n; ++p) {
        const int64_t q = basis.mod(p), two_q = basis.twice(p), q_prime = basis.montgomery(p);
        for (size_t j = 0; j < digits.size(); ++j) {
            const bool own = owner[p] == static_cast<int32_t>(j);
            const bool first = j == 0;
            if (own && x_ntt != nullptr) {
                mont_mult_add_pair(x_ntt->row(p), k0[j]->row(p), k1[j]->row(p), acc0->row(p), acc1->row(p), first,
                                   two_q, q, q_prime, basis.n);
                continue;
            }
            // The digit's value X modulo this row (on its own rows, the input itself), transformed and
            // multiplied with the key's pair. Congruent words suffice: the division brings every result to
            // [0, q).
            int32_t d = digits[j].count;
            if (own) {
                d = 1;
                rows[0] = x->row(p);
            } else {
                for (int32_t i = 0; i < d; ++i) rows[i] = radix[j]->row(i);
            }
            factors[0] = basis.r2[p];
            for (int32_t i = 1; i < d; ++i) factors[i] = parameters[j].basis_products(i - 1, false)[p];
            if (d <= 5) mont_dot_wide(rows, factors, d, t, q, q_prime, basis.n);
            else mont_dot_tiled(rows, factors, d, t, two_q, q, q_prime, basis.n);
            forward_ntt(t, t, basis.forward_of(p), two_q, q, q_prime, basis.n, basis.log_n);
            mont_mult_add_pair(t, k0[j]->row(p), k1[j]->row(p), acc0->row(p), acc1->row(p), first, two_q, q, q_prime,
                               basis.n);
        }
        if (p < levels) {
            // P x is zero modulo the special primes, so it joins the level rows only.
            const auto factor = static_cast<int64_t>(extension[p]);
            if (ntt_addend0 && ntt_addend1) {
                mont_enter_add_pair(ntt_addend0->row(p), ntt_addend1->row(p), acc0->row(p), acc1->row(p), extension[p],
                                    two_q, q, q_prime, basis.n);
            } else {
                if (ntt_addend0) mont_enter_add(ntt_addend0->row(p), acc0->row(p), factor, two_q, q, q_prime, basis.n);
                if (ntt_addend1) mont_enter_add(ntt_addend1->row(p), acc1->row(p), factor, two_q, q, q_prime, basis.n);
            }
        }
    }
    
    const std::vector<const uint64_t*> tables = context_.mod_down_inverses(c, false);
    divide_rows(context_, basis, levels, specials, acc0, z0, tables, addend0, t);
    divide_rows(context_, basis, levels, specials, acc1, z1, tables, nullptr, t);
}

// ---- Hoisting ----

std::unique_ptr<DecomposedUnitCiphertext> CKKSEngineCore::decompose(const UnitCiphertext& x) {
    const int32_t m = x.moduli_id();
    const int32_t c = parameters_.mod_down_moduli_id(m);
    const int32_t b = parameters_.key_moduli_id(c);
    const int32_t e = parameters_.ntt_moduli_id(b);
    const int32_t f = parameters_.ntt_moduli_id(parameters_.full_key_moduli_id(c));
    const std::vector<ModuliPartition> digits = partition_cache_.partition_indices(b, f);
    const std::vector<CKKSPartitionParameters2D>& parameters = *partition_cache_.partition_parameters(b, f);
    auto d = scratch(new_decomposed_unit_ciphertext(flags_or(x.flags(), data_flag::ntt | data_flag::extended), e,
                                                    static_cast<int32_t>(digits.size())));
    ResiduePolynomial* y = view_at(x, 1, m);
    auto raised = scratch(std::unique_ptr<Polynomial>());
    if (b != m) {
        raised.reset(new_basis_polynomial(b));
        ResiduePolynomial* up = view_at(raised.get(), b);
        mod_up_polynomial(y, up);
        y = up;
    }
    for (size_t j = 0; j < digits.size(); ++j) {
        auto v = scratch(new_integer_rows(digits[j].count));
        mixed_radix_digits(y, v.get(), digits[j], parameters.at(j));
        extend_digit(v.get(), view(*d, static_cast<int32_t>(j)), digits[j], parameters.at(j), e);
    }
    return d.take();
}

std::unique_ptr<DecomposedUnitCiphertext> CKKSEngineCore::decompose_ntt(const UnitCiphertext& x) {
    const int32_t c = parameters_.mod_down_moduli_id(x.moduli_id());
    const int32_t b = parameters_.key_moduli_id(c);
    const int32_t e = parameters_.ntt_moduli_id(b);
    const int32_t f = parameters_.ntt_moduli_id(parameters_.full_key_moduli_id(c));
    const std::vector<ModuliPartition> digits = partition_cache_.partition_indices(b, f);
    const std::vector<CKKSPartitionParameters2D>& parameters = *partition_cache_.partition_parameters(b, f);
    auto d = scratch(new_decomposed_unit_ciphertext(x.flags(), e, static_cast<int32_t>(digits.size())));
    auto y = scratch(new_basis_polynomial(b));
    divide_by_special_primes(view(x, 1), view_at(y.get(), b), context_.mod_down_inverses(b, is_gpu_), false);
    for (size_t j = 0; j < digits.size(); ++j) {
        auto v = scratch(new_integer_rows(digits[j].count));
        mixed_radix_digits(view_at(y.get(), b), v.get(), digits[j], parameters.at(j));
        extend_digit(v.get(), view(*d, static_cast<int32_t>(j)), digits[j], parameters.at(j), e);
    }
    return d.take();
}

std::unique_ptr<KeySwitcher> CKKSEngineCore::key_inner_product(const DecomposedUnitCiphertext& decomposition,
                                                               const KeySwitchingKey& key) {
    const int32_t a = decomposition.moduli_id();
    auto s = scratch(new_key_switcher(decomposition.flags(), a, 2));
    const int32_t n = parameters_.chain_count(a, is_extended(decomposition.flags()) != 0);
    const std::vector<ModuliPartition>& digits = partition_cache_.partition_indices(a, key.moduli_id());
    ResiduePolynomial* s0 = view(*s, 0);
    ResiduePolynomial* s1 = view(*s, 1);
    for (size_t i = 0; i < digits.size(); ++i) {
        multiply_key_pair(view(decomposition, static_cast<int32_t>(i)), view_at(key, key_part_index(digits[i], 0), a),
                          view_at(key, key_part_index(digits[i], 1), a), s0, s1, a, n, i == 0);
        if (i > 0) {
            reduce_2q_to_q(s0, s0, a, 0, n, 0, 0);
            reduce_2q_to_q(s1, s1, a, 0, n, 0, 0);
        }
    }
    return s.take();
}

std::unique_ptr<KeySwitcher> CKKSEngineCore::key_switch_decomposed(const UnitCiphertext& x,
                                                                   const DecomposedUnitCiphertext& decomposition,
                                                                   const FixedRotationKey& key) {
    const int32_t a = x.moduli_id();
    const int32_t b = parameters_.key_moduli_id(a);
    const int32_t c = parameters_.ntt_moduli_id(b);
    auto t = scratch(new_basis_polynomial(b));
    ResiduePolynomial* scaled = view_at(t.get(), a);
    mont_enter(view(x, 0), scaled, context_.extension_products(a, is_gpu_), a, 0, parameters_.chain_count(a, false),
               0, 0);
    ResiduePolynomial* raised = mod_up_polynomial(scaled);
    auto s = scratch(key_inner_product(decomposition, *key.key()));
    ResiduePolynomial* k0 = view(*s, 0);
    mont_add_reduce(k0, ntt_polynomial(raised), k0, c, parameters_.chain_count(c, false), 0, 0, 0);
    return s.take();
}

}  // namespace ostrel::fhe
