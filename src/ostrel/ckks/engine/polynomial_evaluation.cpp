// Weighted sums of ciphertexts with integer or double weights, and the direct evaluation of a
// polynomial in power or Chebyshev form: the whole basis up to the degree, then its weighted sum
// with the coefficients. Integer products keep the level, double ones consume one.
#include <bit>
#include <cmath>
#include <compare>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "ostrel/ckks/core/ckks_engine_core.h"
#include "ostrel/ckks/engine/ckks_engine.h"
#include "ostrel/ckks/engine/operation_frame.h"
#include "ostrel/ckks/engine/operation_names.h"
#include "ostrel/ckks/engine/text_units.h"

namespace ostrel::fhe {

namespace {

using R = InputRequirement;

// An integer weight is zero only when all 64 bits are; a NaN double is not zero.
template <class W>
bool only_constant(const std::vector<W>& weights) {
    // The scan starts at index 1 because weights[0] is the constant term: {5, 0, 0} has only a
    // constant, {0, 0, 3} does not.
    for (size_t i = 1; i < weights.size(); ++i)
        if (weights[i] != W{0}) return false;
    return true;
}

// A NaN would multiply as zero and an infinity has no integer value: both are refused before any
// product is made.
template <class W>
bool all_finite(const std::vector<W>& weights) {
    // Integer weights have no NaN or infinity, so for them the scan is dropped at compile time and
    // the answer is true.
    if constexpr (std::is_floating_point_v<W>) {
        for (W w : weights)
            if (!std::isfinite(w)) return false;
    }
    return true;
}

// ceil(log2 d) for d >= 1.
int ceil_log2(uint64_t d) { return static_cast<int>(std::bit_width(d - 1)); }

// Shared by the unit and the long-text sums, with C as the text type and W as the weight type. The
// sums below index the basis without tests of their own, so they depend on these checks having run
// first.
template <class W, class C>
void check_weighted_sum(CKKSEngine& engine, std::string_view name, const std::vector<C*>& basis,
                        const std::vector<W>& weights) {
    constexpr bool doubles = std::is_floating_point_v<W>;
    // Two weights are the least that can hold a constant and one term of the basis.
    if (weights.size() < 2) fail(name, ": the input weight is too short.");
    if (!all_finite(weights)) fail(name, ": the input weights must be finite.");
    // A double product is rescaled and uses up a level, so the texts must have one to spare; an
    // integer product keeps its level and carries no such requirement.
    if constexpr (doubles)
        engine.check_requirements(
            name, basis,
            {R::two_or_three_polynomials_matching, R::same_multiparty_state, R::same_size, R::positive_level});
    else
        engine.check_requirements(name, basis,
                                  {R::two_or_three_polynomials_matching, R::same_multiparty_state, R::same_size});
    // This also guarantees that the sums below make at least one product, so their accumulator is
    // set by the time the constant is added to it.
    if (only_constant(weights)) fail(name, ": the input weights have only a constant weight.");
    // Weight i multiplies basis[i - 1], so n weights need n - 1 texts: 4 weights need 3. A longer
    // basis is accepted and its surplus texts are not read by the sum.
    if (basis.size() + 1 < weights.size()) fail(name, ": the size of basis is smaller than the degree of polynomial.");
    engine.move_operands_to_device(basis);
}

// Refuses an unusable input, coefficient list or key before the basis is built, since building it
// is where the ciphertext products are made.
template <class W, class C>
void check_polynomial(CKKSEngine& engine, std::string_view name, C* ciphertext, const std::vector<W>& coefficients,
                      RelinearizationKey* key) {
    constexpr bool doubles = std::is_floating_point_v<W>;
    engine.check_requirements(name, ciphertext, {R::two_polynomials, R::coefficient_form, R::not_rescaled});
    // This test must come before the target is computed: with a single coefficient the degree is
    // 0, and ceil_log2 would subtract 1 from an unsigned zero.
    if (coefficients.size() < 2) fail(name, ": the input coefficient is too short.");
    if (!all_finite(coefficients)) fail(name, ": the input coefficients must be finite.");
    if (only_constant(coefficients)) fail(name, ": the input coefficients have only a constant coefficient.");
    // The levels needed are ceil(log2 degree) for the products of the basis, plus one for the
    // rescaled double weights. Eight coefficients give degree 7, bit_width(6) = 3, so 3 levels
    // with integers and 4 with doubles; nine give degree 8, bit_width(7) = 3, the same. Degree 1
    // gives bit_width(0) = 0, as the input is its own basis.
    const int target = ceil_log2(coefficients.size() - 1) + (doubles ? 1 : 0);
    engine.check_input_reaches_level(name, ciphertext, target);
    engine.check_key_compatibility(name, key);
    engine.check_input_level_against_key(name, ciphertext, key, true);
    engine.move_operands_to_device({ciphertext, key});
}

// Double-weight terms of one level, basis and rescaled state: their products share a scale.
struct SameScale {
    int level;
    int moduli_id;
    bool rescaled;
    // The default comparison goes through the fields in their declared order, level first. That
    // makes the struct usable as a map key, and with std::greater the groups come out from the
    // highest level down; moving the fields would change that order.
    auto operator<=>(const SameScale&) const = default;
};

// The products of a group of terms with their double weights, summed: one product as the engine's
// scalar product makes it; more, under a flat layout, summed before their one rescale (the same
// level and scale as the sum of the single products, with one rounding instead of one per term).
UnitCiphertext* weighted_group(CKKSEngine& engine, const std::vector<UnitCiphertext*>& terms,
                               const std::vector<double>& weights) {
    // A lone term needs no grouping, so it returns before a frame is opened here.
    if (terms.size() == 1) return engine.multiply_unit(terms[0], weights[0]);
    OperationFrame frame(engine, op_name::multiply_unit_ciphertext_and_double_scalar);
    std::vector<const UnitCiphertext*> coefficient_form;
    coefficient_form.reserve(terms.size());
    // The terms are appended in the order of the weights, so that coefficient_form[k] still
    // belongs to weights[k] in the core call below.
    for (size_t k = 0; k < terms.size(); ++k) {
        engine.check_multiply_ciphertext_and_scalar(frame.name(), terms[k], weights[k]);
        coefficient_form.push_back(engine.leave_ntt_form(terms[k], true));
    }
    // All terms of a group share level, basis and rescaled state, so their products can be added
    // as they are and rescaled once. Mixing groups here would add values of different scales.
    auto sum = engine.core().multiply_double_scalars_and_add(coefficient_form, weights);
    frame.finish();
    return sum.release();
}

// The terms from the highest index down, each added into a new sum; then the constant. Double
// weights under a flat layout go level by level instead (the sum is exact modular arithmetic, so
// only the rescales' rounding depends on the grouping).
template <class W>
UnitCiphertext* weighted_sum_of_units(CKKSEngine& engine, const std::vector<UnitCiphertext*>& basis,
                                      const std::vector<W>& weights) {
    // Expects weights[0] to be the constant and weights[i] to belong to basis[i - 1]. The basis
    // stays the caller's; the returned sum is a new ciphertext that the caller owns.
    OperationFrame frame(engine, op_name::weighted_sum_unit_ciphertexts);
    engine.check_weighted_sum_inputs(frame.name(), basis, weights);
    std::unique_ptr<UnitCiphertext> acc;
    // Takes ownership of the product it is given. The first product becomes the accumulator
    // itself; a later one is added into a new ciphertext, and only then does reset free the old
    // sum, which add_unit still reads. The product is freed when the lambda returns.
    auto add = [&](UnitCiphertext* product) {
        std::unique_ptr<UnitCiphertext> p(product);
        if (acc)
            acc.reset(engine.add_unit(acc.get(), p.get()));
        else
            acc = std::move(p);
    };
    if constexpr (std::is_floating_point_v<W>) {
        if (!engine.parameters().compact()) {
            // The term pointers are borrowed from the basis, so the groups own no ciphertext.
            std::map<SameScale, std::pair<std::vector<UnitCiphertext*>, std::vector<double>>, std::greater<>> groups;
            // The index is unsigned, so the loop ends at 1: this leaves out the constant at 0 and
            // keeps the counter from wrapping round.
            for (size_t i = weights.size() - 1; i >= 1; --i) {
                // A zero weight costs no product. With weights {1, 0.5, 0, 0.25} the loop takes
                // basis[2] and then basis[0], and basis[1] is left alone.
                if (weights[i] == W{0}) continue;
                UnitCiphertext* term = basis[i - 1];
                // A new key starts an empty group. If basis[2] is at level 5 and basis[0] at level
                // 7, they land in two groups, and the level 7 group is summed first.
                auto& [terms, group_weights] =
                    groups[{term->level(), term->moduli_id(), is_rescaled(term->flags()) != 0}];
                terms.push_back(term);
                group_weights.push_back(weights[i]);
            }
            for (const auto& [scale, group] : groups) add(weighted_group(engine, group.first, group.second));
            // The accumulator cannot be null here, because the checks refused weights that hold
            // only a constant. The constant needs no ciphertext product, just a scalar addition,
            // which is skipped when it is zero.
            if (weights[0] != W{0}) acc.reset(engine.add_unit(acc.get(), static_cast<double>(weights[0])));
            return acc.release();
        }
    }
    // Integer weights, and double weights under a compact layout, get one product per non-zero
    // term, added as soon as it is made.
    for (size_t i = weights.size() - 1; i >= 1; --i) {
        if (weights[i] == W{0}) continue;
        add(engine.multiply_unit(basis[i - 1], weights[i]));
    }
    if (weights[0] != W{0}) acc.reset(engine.add_unit(acc.get(), static_cast<double>(weights[0])));
    return acc.release();
}

// Works across the texts: unit u of the result is the weighted sum of unit u of every text in the
// basis, so the unit version does all the arithmetic.
template <class W>
Ciphertext* weighted_sum_of_texts(CKKSEngine& engine, const std::vector<Ciphertext*>& basis,
                                  const std::vector<W>& weights) {
    OperationFrame frame(engine, op_name::weighted_sum_ciphertexts);
    engine.check_weighted_sum_inputs(frame.name(), basis, weights);
    UnitList<UnitCiphertext> units;
    engine.core().join_lanes();
    // The first text's unit count can stand for all of them because the checks required texts of
    // the same size.
    for (int u = 0; u < basis.front()->unit_count(); ++u) {
        std::vector<UnitCiphertext*> column;
        column.reserve(basis.size());
        // The column keeps the order of the basis, which is what ties each unit to its weight.
        for (Ciphertext* text : basis) column.push_back(text->unit(u));
        units.add(engine.weighted_sum_unit(column, weights));
        engine.core().next_lane();
    }
    frame.finish();
    return units.gather().release();
}

// Selects at compile time what coefficient i multiplies: the i-th power of the input, or the
// Chebyshev polynomial T_i. In both forms index 0 stands for 1, so coefficient 0 is a plain
// constant.
enum class Form { power, chebyshev };

// Builds the basis from degree 1 to the full degree and hands it to weighted_sum_unit.
// Coefficients {1, 0, 3} build two texts and skip the first: in power form the result is 3x^2 + 1,
// in Chebyshev form 3T_2 + 1 = 6x^2 - 2.
template <Form F, class W>
UnitCiphertext* evaluate_unit(CKKSEngine& engine, UnitCiphertext* ciphertext, const std::vector<W>& coefficients,
                              RelinearizationKey* key) {
    OperationFrame frame(
        engine, F == Form::power ? op_name::evaluate_polynomial_unit : op_name::evaluate_chebyshev_polynomial_unit);
    engine.check_polynomial_inputs(frame.name(), ciphertext, coefficients, key);
    // The degree follows from the length alone, so trailing zeros count: {1, 2, 0, 0} builds a
    // basis up to degree 3. The level check uses the same length, so the two agree.
    const int degree = static_cast<int>(coefficients.size() - 1);
    const std::vector<UnitCiphertext*> raw = F == Form::power
                                                 ? engine.make_power_basis_unit(ciphertext, degree, key)
                                                 : engine.make_chebyshev_basis_unit(ciphertext, degree, key);
    // Takes ownership of the basis, so that it is freed after the sum is made or if the sum
    // throws. The raw vector stays in use as a borrowed view of the same texts in the same order.
    std::vector<std::unique_ptr<UnitCiphertext>> basis(raw.begin(), raw.end());
    return engine.weighted_sum_unit(raw, coefficients);
}

// Evaluates each unit on its own through the unit methods, with the same coefficients and key for
// all of them.
template <Form F, class W>
Ciphertext* evaluate_text(CKKSEngine& engine, Ciphertext* ciphertext, const std::vector<W>& coefficients,
                          RelinearizationKey* key) {
    OperationFrame frame(engine,
                         F == Form::power ? op_name::evaluate_polynomial : op_name::evaluate_chebyshev_polynomial);
    // Checks the whole text up front, so a bad coefficient list or key is refused before the first
    // unit is evaluated.
    engine.check_polynomial_inputs(frame.name(), ciphertext, coefficients, key);
    auto values = on_lanes<UnitCiphertext>(engine.core(), *ciphertext, [&](UnitCiphertext* unit) {
        // The type of the coefficients picks the integer or the double overload.
        return F == Form::power ? engine.evaluate_polynomial_unit(unit, coefficients, key)
                                : engine.evaluate_chebyshev_polynomial_unit(unit, coefficients, key);
    });
    frame.finish();
    return values.release();
}

}  // namespace

// ---- Checks ----

void CKKSEngine::check_weighted_sum_inputs(std::string_view name, const std::vector<UnitCiphertext*>& basis,
                                           const std::vector<int64_t>& weights) {
    check_weighted_sum(*this, name, basis, weights);
}
void CKKSEngine::check_weighted_sum_inputs(std::string_view name, const std::vector<UnitCiphertext*>& basis,
                                           const std::vector<double>& weights) {
    check_weighted_sum(*this, name, basis, weights);
}
// The overloads for whole texts apply the same rules as those for units; the shared template
// deduces the text and weight types from the arguments.
void CKKSEngine::check_weighted_sum_inputs(std::string_view name, const std::vector<Ciphertext*>& basis,
                                           const std::vector<int64_t>& weights) {
    check_weighted_sum(*this, name, basis, weights);
}
void CKKSEngine::check_weighted_sum_inputs(std::string_view name, const std::vector<Ciphertext*>& basis,
                                           const std::vector<double>& weights) {
    check_weighted_sum(*this, name, basis, weights);
}

void CKKSEngine::check_polynomial_inputs(std::string_view name, UnitCiphertext* ciphertext,
                                         const std::vector<int64_t>& coefficients, RelinearizationKey* key) {
    check_polynomial(*this, name, ciphertext, coefficients, key);
}
void CKKSEngine::check_polynomial_inputs(std::string_view name, UnitCiphertext* ciphertext,
                                         const std::vector<double>& coefficients, RelinearizationKey* key) {
    check_polynomial(*this, name, ciphertext, coefficients, key);
}
void CKKSEngine::check_polynomial_inputs(std::string_view name, Ciphertext* ciphertext,
                                         const std::vector<int64_t>& coefficients, RelinearizationKey* key) {
    check_polynomial(*this, name, ciphertext, coefficients, key);
}
// Double coefficients raise the level that the input has to reach by one compared with the integer
// overload above.
void CKKSEngine::check_polynomial_inputs(std::string_view name, Ciphertext* ciphertext,
                                         const std::vector<double>& coefficients, RelinearizationKey* key) {
    check_polynomial(*this, name, ciphertext, coefficients, key);
}

// ---- Weighted sums ----

UnitCiphertext* CKKSEngine::weighted_sum_unit(const std::vector<UnitCiphertext*>& basis,
                                              const std::vector<int64_t>& weights) {
    return weighted_sum_of_units(*this, basis, weights);
}
UnitCiphertext* CKKSEngine::weighted_sum_unit(const std::vector<UnitCiphertext*>& basis,
                                              const std::vector<double>& weights) {
    return weighted_sum_of_units(*this, basis, weights);
}
// The texts in the basis must agree in size, since the sum is made unit by unit; the caller owns
// the result.
Ciphertext* CKKSEngine::weighted_sum(const std::vector<Ciphertext*>& basis, const std::vector<int64_t>& weights) {
    return weighted_sum_of_texts(*this, basis, weights);
}
Ciphertext* CKKSEngine::weighted_sum(const std::vector<Ciphertext*>& basis, const std::vector<double>& weights) {
    return weighted_sum_of_texts(*this, basis, weights);
}

// ---- Polynomials ----

UnitCiphertext* CKKSEngine::evaluate_polynomial_unit(UnitCiphertext* ciphertext,
                                                     const std::vector<int64_t>& coefficients,
                                                     RelinearizationKey* relinearization_key) {
    return evaluate_unit<Form::power>(*this, ciphertext, coefficients, relinearization_key);
}
UnitCiphertext* CKKSEngine::evaluate_polynomial_unit(UnitCiphertext* ciphertext,
                                                     const std::vector<double>& coefficients,
                                                     RelinearizationKey* relinearization_key) {
    return evaluate_unit<Form::power>(*this, ciphertext, coefficients, relinearization_key);
}
// The coefficients belong to T_0, T_1, T_2 and so on, not to powers: {0, 0, 1} gives 2x^2 - 1 here
// and x^2 in evaluate_polynomial_unit.
UnitCiphertext* CKKSEngine::evaluate_chebyshev_polynomial_unit(UnitCiphertext* ciphertext,
                                                               const std::vector<int64_t>& coefficients,
                                                               RelinearizationKey* relinearization_key) {
    return evaluate_unit<Form::chebyshev>(*this, ciphertext, coefficients, relinearization_key);
}
UnitCiphertext* CKKSEngine::evaluate_chebyshev_polynomial_unit(UnitCiphertext* ciphertext,
                                                               const std::vector<double>& coefficients,
                                                               RelinearizationKey* relinearization_key) {
    return evaluate_unit<Form::chebyshev>(*this, ciphertext, coefficients, relinearization_key);
}
Ciphertext* CKKSEngine::evaluate_polynomial(Ciphertext* ciphertext, const std::vector<int64_t>& coefficients,
                                            RelinearizationKey* relinearization_key) {
    return evaluate_text<Form::power>(*this, ciphertext, coefficients, relinearization_key);
}
Ciphertext* CKKSEngine::evaluate_polynomial(Ciphertext* ciphertext, const std::vector<double>& coefficients,
                                            RelinearizationKey* relinearization_key) {
    return evaluate_text<Form::power>(*this, ciphertext, coefficients, relinearization_key);
}
Ciphertext* CKKSEngine::evaluate_chebyshev_polynomial(Ciphertext* ciphertext, const std::vector<int64_t>& coefficients,
                                                      RelinearizationKey* relinearization_key) {
    return evaluate_text<Form::chebyshev>(*this, ciphertext, coefficients, relinearization_key);
}
Ciphertext* CKKSEngine::evaluate_chebyshev_polynomial(Ciphertext* ciphertext, const std::vector<double>& coefficients,
                                                      RelinearizationKey* relinearization_key) {
    return evaluate_text<Form::chebyshev>(*this, ciphertext, coefficients, relinearization_key);
}

}  // namespace ostrel::fhe
