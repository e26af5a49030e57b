// Rescale steps of the compact layouts: a rescale walks a list of steps, each dividing by one prime,
// dividing by a power of two or multiplying by one, between bases that may start with a power-of-two
// ("Flex") modulus. The factors of each step are the context's transition factors.
#include <memory>
#include <vector>

#include "ostrel/ckks/core/ckks_engine_core.h"
#include "ostrel/ckks/core/multiplier_2d.h"
#include "ostrel/ckks/core/row_range.h"
#include "ostrel/data/polynomial.h"

namespace ostrel::fhe {

namespace {

// The operands of a tiled difference: rows from in_row of x, less row tile_row of tile, into rows from
// out_row of y.
struct TiledDifference {
    const ResiduePolynomial* x = nullptr;
    const ResiduePolynomial* tile = nullptr;
    ResiduePolynomial* y = nullptr;
    int32_t in_row = 0;
    int32_t tile_row = 0;
    int32_t out_row = 0;
};

// A step's transition factors: the host table (the negated factors are formed from it) and the one the
// kernels read (the device copy in the GPU modes).
struct StepFactors {
    const uint64_t* host = nullptr;
    const uint64_t* executor = nullptr;
};

// y[out_row + i] = (x[in_row + i] - tile[tile_row] (tiled)) factors[rows.first + i] for the rows of the
// target basis in `rows`, all odd. The difference goes through two products so that any residue below
// 2^62 works, whatever the removed modulus is next to q.
void subtract_tiled_times(CKKSEngineCore& core, const TiledDifference& d, const StepFactors& factors,
                          int32_t target_basis, RowRange rows) {
    if (rows.count <= 0) return;
    const uint64_t* q = core.context().moduli(target_basis, false);
    std::vector<uint64_t> negated(static_cast<size_t>(rows.end()), 0);
    for (int32_t j = rows.first; j < rows.end(); ++j)
        negated[j] = factors.host[j] == 0 ? 0 : q[j] - factors.host[j];
    auto m = core.scratch(std::make_unique<Multiplier2D>(std::move(negated)));
    core.mont_enter(d.x, d.y, factors.executor, target_basis, rows.first, rows.count, d.in_row, d.out_row);
    core.mont_enter_tiled_add(d.tile, d.y, core.multiplier_values(*m), target_basis, rows.first, rows.count,
                              d.tile_row, d.out_row);
}

}  // namespace

int32_t CKKSCoreTexts::flex_level_down_kind(int32_t l) {
    if (l > 39) return 3;
    if (l >= 0) return 1;
    if (l >= -20) return 4;
    return 5;
}

void CKKSCoreTexts::rescale_compact(const ResiduePolynomial* x, ResiduePolynomial* y, int32_t source_id,
                                    bool extended) {
    const std::vector<int32_t> steps = parameters_.rescale_steps(source_id);
    const ResiduePolynomial* source = x;
    // The output of the step before, released once the next step has read it.
    auto held = scratch(std::unique_ptr<Polynomial>());
    for (size_t k = 0; k < steps.size(); ++k) {
        const int32_t step_source = steps[k];
        const int32_t step_target = parameters_.rescale_moduli_id(step_source);
        const bool last = k + 1 == steps.size();
        auto made = scratch(std::unique_ptr<Polynomial>());
        ResiduePolynomial* destination = y;
        if (!last) {
            made.reset(extended ? new_extended_polynomial(step_target) : new_basis_polynomial(step_target));
            destination = view_at(made.get(), step_target);
        }
        const int32_t power = parameters_.step_power_of_two(step_source);
        if (power < 0)
            rescale_divide_power_of_two(source, destination, step_source, step_target, extended);
        else if (power > 0)
            rescale_multiply_power_of_two(source, destination, step_source, step_target, extended);
        else
            rescale_drop_prime_flex(source, destination, step_source, step_target, extended);
        held.reset(made.take());
        source = destination;
    }
}

void CKKSCoreTexts::rescale_drop_prime_flex(const ResiduePolynomial* x, ResiduePolynomial* y, int32_t source_basis,
                                            int32_t target_basis, bool extended) {
    const int32_t rows = parameters_.chain_count(target_basis, extended);
    const int32_t flex = parameters_.flex_bit_length(target_basis);
    // The kernels read the device copy in the GPU modes; the negated factors are formed from the host table.
    const uint64_t* host_factors = context_.transition_factors(source_basis, target_basis, false);
    const uint64_t* factors = tables().transition_factors(source_basis, target_basis);
    auto rounder = scratch(new_integer_row());
    if (flex == 0) {
        // Row 0 of the source is the removed prime.
        get_rounder(x, rounder.get(), source_basis, 0);
        subtract_tiled_times(*this, {.x = x, .tile = x, .y = y, .in_row = 1, .tile_row = 0, .out_row = 0},
                             {.host = host_factors, .executor = factors}, target_basis,
                             RowRange{.first = 0, .count = rows});
    } else {
        // Row 0 of both is the power-of-two modulus; row 1 of the source is the removed prime.
        get_rounder(x, rounder.get(), source_basis, 1);
        power_of_two_subtract(x, x, y, target_basis, 1);
        power_of_two_enter(y, y, factors, target_basis, context_.coeff_count(), 0, 0);
        subtract_tiled_times(*this, {.x = x, .tile = x, .y = y, .in_row = 2, .tile_row = 1, .out_row = 1},
                             {.host = host_factors, .executor = factors}, target_basis,
                             RowRange{.first = 1, .count = rows - 1});
    }
    add_tiled(y, rounder.get(), y, target_basis, rows);
    reduce_2q_to_q(y, y, target_basis, 0, rows, 0, 0);
}

void CKKSCoreTexts::rescale_divide_power_of_two(const ResiduePolynomial* x, ResiduePolynomial* y, int32_t source_basis,
                                                int32_t target_basis, bool extended) {
    const int32_t source_rows = parameters_.chain_count(source_basis, extended);
    const int32_t target_rows = parameters_.chain_count(target_basis, extended);
    const int32_t shift = parameters_.flex_bit_length(source_basis) - parameters_.flex_bit_length(target_basis);
    // The kernels read the device copy in the GPU modes; the negated factors are formed from the host table.
    const uint64_t* host_factors = context_.transition_factors(source_basis, target_basis, false);
    const uint64_t* factors = tables().transition_factors(source_basis, target_basis);
    auto low = scratch(new_integer_row());
    auto rounder = scratch(new_integer_row());
    power_of_two_mask(x, low.get(), shift, 0, 0);
    if (source_rows == target_rows) {
        // The power-of-two modulus shrinks from 2^(k + shift) to 2^k.
        power_of_two_get_rounder(x, rounder.get(), shift);
        if (x->data() == y->data()) raise_floor();
        power_of_two_right_shift(x, y, shift);
        subtract_tiled_times(*this, {.x = x, .tile = low.get(), .y = y, .in_row = 1, .tile_row = 0, .out_row = 1},
                             {.host = host_factors, .executor = factors}, target_basis,
                             RowRange{.first = 1, .count = target_rows - 1});
    } else {
        // The power-of-two row goes away whole.
        get_rounder(x, rounder.get(), source_basis, 0);
        const int32_t dropped = source_rows - target_rows;
        subtract_tiled_times(*this, {.x = x, .tile = low.get(), .y = y, .in_row = dropped, .tile_row = 0, .out_row = 0},
                             {.host = host_factors, .executor = factors}, target_basis,
                             RowRange{.first = 0, .count = target_rows});
    }
    add_tiled(y, rounder.get(), y, target_basis, target_rows);
    reduce_2q_to_q(y, y, target_basis, 0, target_rows, 0, 0);
}

void CKKSCoreTexts::rescale_multiply_power_of_two(const ResiduePolynomial* x, ResiduePolynomial* y,
                                                  int32_t source_basis, int32_t target_basis, bool extended) {
    const int32_t source_rows = parameters_.chain_count(source_basis, extended);
    const int32_t target_rows = parameters_.chain_count(target_basis, extended);
    const int32_t shift = parameters_.flex_bit_length(target_basis) - parameters_.flex_bit_length(source_basis);
    const uint64_t* factors = tables().transition_factors(source_basis, target_basis);
    int32_t odd_row = 1;
    if (source_rows == target_rows) {
        power_of_two_left_shift(x, y, target_basis, shift);
    } else {
        // The target has a new power-of-two row 0 above x's rows.
        odd_row = 0;
    }
    // Into y's rows 1 .. before a new row 0 is written: x and y may share storage.
    if (target_rows > 1) {
        mont_enter(x, y, factors, target_basis, 1, target_rows - 1, odd_row, 1);
        reduce_2q_to_q(y, y, target_basis, 1, target_rows - 1, 1, 1);
    }
    if (source_rows != target_rows) zero_fill(y, 1, 0);
}

}  // namespace ostrel::fhe
