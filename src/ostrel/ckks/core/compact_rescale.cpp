// Rescale steps of the compact layouts: a rescale walks a list of steps, each dividing by one prime,
// dividing by a power of two or multiplying by one, between bases that may start with a power-of-two
// ("Flex") modulus. The factors of each step are the context's transition factors.
#include <memory>
#include <vector>

#include "ostrel/ckks/core/ckks_engine_core.h"
#include "ostrel/ckks/core/multiplier_2d.h"
#include "ostrel/data/polynomial.h"

namespace ostrel::fhe {

namespace {

// y[out_row + i] = (x[in_row + i] - x[tile_row] (tiled)) c_(first + i) over `count` rows of basis t,
// rows first .. of t all odd. The difference goes through two products so that any residue below
// 2^62 works, whatever the removed modulus is next to q.
void subtract_tiled_times(CKKSEngineCore& core, const ResiduePolynomial* x, const ResiduePolynomial* tile,
                          ResiduePolynomial* y, const uint64_t* c, int32_t t, int32_t first, int32_t count,
                          int32_t in_row, int32_t tile_row, int32_t out_row) {
    if (count <= 0) return;
    const uint64_t* q = core.context().moduli(t, false);
    std::vector<uint64_t> negated(static_cast<size_t>(first + count), 0);
    for (int32_t j = first; j < first + count; ++j) negated[j] = c[j] == 0 ? 0 : q[j] - c[j];
    auto m = core.scratch(std::make_unique<Multiplier2D>(std::move(negated)));
    core.mont_enter(x, y, c, t, first, count, in_row, out_row);
    core.mont_enter_tiled_add(tile, y, core.multiplier_values(*m), t, first, count, tile_row, out_row);
}

}  // namespace

int32_t CKKSEngineCore::flex_level_down_kind(int32_t l) {
    if (l > 39) return 3;
    if (l >= 0) return 1;
    if (l >= -20) return 4;
    return 5;
}

void CKKSEngineCore::rescale_compact(const ResiduePolynomial* x, ResiduePolynomial* y, int32_t source_id,
                                     bool extended) {
    const std::vector<int32_t> steps = parameters_.rescale_steps(source_id);
    const ResiduePolynomial* source = x;
    // The output of the step before, released once the next step has read it.
    auto held = scratch(std::unique_ptr<Polynomial>());
    for (size_t k = 0; k < steps.size(); ++k) {
        const int32_t u = steps[k];
        const int32_t v = parameters_.rescale_moduli_id(u);
        const bool last = k + 1 == steps.size();
        auto made = scratch(std::unique_ptr<Polynomial>());
        ResiduePolynomial* destination = y;
        if (!last) {
            made.reset(extended ? new_extended_polynomial(v) : new_basis_polynomial(v));
            destination = view_at(made.get(), v);
        }
        const int32_t power = parameters_.step_power_of_two(u);
        if (power < 0)
            rescale_divide_power_of_two(source, destination, u, v, extended);
        else if (power > 0)
            rescale_multiply_power_of_two(source, destination, u, v, extended);
        else
            rescale_drop_prime_flex(source, destination, u, v, extended);
        held.reset(made.take());

        source = destination;
    }
}

void CKKSEngineCore::rescale_drop_prime_flex(const ResiduePolynomial* x, ResiduePolynomial* y, int32_t s, int32_t t,
                                             bool extended) {
    const int32_t n = parameters_.chain_count(t, extended);
    const int32_t flex = parameters_.flex_bit_length(t);
    const uint64_t* c = context_.transition_factors(s, t, false);
    auto rounder = scratch(new_integer_row());
    if (flex == 0) {
        // Row 0 of s is the removed prime.
        get_rounder(x, rounder.get(), s, 0);
        subtract_tiled_times(*this, x, x, y, c, t, 0, n, 1, 0, 0);
    } else {
        // Row 0 of both is the power-of-two modulus; row 1 of s is the removed prime.
        get_rounder(x, rounder.get(), s, 1);
        power_of_two_subtract(x, x, y, t, 1);
        power_of_two_enter(y, y, c, t, context_.coeff_count(), 0, 0);
        subtract_tiled_times(*this, x, x, y, c, t, 1, n - 1, 2, 1, 1);
    }
    add_tiled(y, rounder.get(), y, t, n);
    reduce_2q_to_q(y, y, t, 0, n, 0, 0);
}

void CKKSEngineCore::rescale_divide_power_of_two(const ResiduePolynomial* x, ResiduePolynomial* y, int32_t s,
                                                 int32_t t, bool extended) {
    const int32_t ns = parameters_.chain_count(s, extended);
    const int32_t nt = parameters_.chain_count(t, extended);
    const int32_t e = parameters_.flex_bit_length(s) - parameters_.flex_bit_length(t);
    const uint64_t* c = context_.transition_factors(s, t, false);
    auto low = scratch(new_integer_row());
    auto rounder = scratch(new_integer_row());
    power_of_two_mask(x, low.get(), e, 0, 0);
    if (ns == nt) {
        // The power-of-two modulus shrinks from 2^(k + e) to 2^k.
        power_of_two_get_rounder(x, rounder.get(), e);
        if (x->data() == y->data()) raise_floor();
        power_of_two_right_shift(x, y, e);
        subtract_tiled_times(*this, x, low.get(), y, c, t, 1, nt - 1, 1, 0, 1);
    } else {
        // The power-of-two row goes away whole.
        get_rounder(x, rounder.get(), s, 0);
        subtract_tiled_times(*this, x, low.get(), y, c, t, 0, nt, ns - nt, 0, 0);
    }
    add_tiled(y, rounder.get(), y, t, nt);
    reduce_2q_to_q(y, y, t, 0, nt, 0, 0);
}

void CKKSEngineCore::rescale_multiply_power_of_two(const ResiduePolynomial* x, ResiduePolynomial* y, int32_t s,
                                                   int32_t t, bool extended) {
    const int32_t ns = parameters_.chain_count(s, extended);
    const int32_t nt = parameters_.chain_count(t, extended);
    const int32_t h = parameters_.flex_bit_length(t) - parameters_.flex_bit_length(s);
    const uint64_t* c = context_.transition_factors(s, t, false);
    int32_t odd_row = 1;
    if (ns == nt) {
        power_of_two_left_shift(x, y, t, h);
    } else {
        // t has a new power-of-two row 0 above x's rows.
        odd_row = 0;
    }
    // Into y's rows 1 .. before a new row 0 is written: x and y may share storage.
    if (nt > 1) {
        mont_enter(x, y, c, t, 1, nt - 1, odd_row, 1);
        reduce_2q_to_q(y, y, t, 1, nt - 1, 1, 1);
    }
    if (ns != nt) zero_fill(y, 1, 0);
}

}  // namespace ostrel::fhe
