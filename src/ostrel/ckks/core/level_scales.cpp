#include "ostrel/ckks/core/level_scales.h"

#include <cmath>

#include "ostrel/ckks/core/scale_enclosure.h"
#include "ostrel/params/prime_chain.h"

namespace ostrel::fhe {

namespace {

// Extended precision with every operation rounded.
struct RoundedArithmetic {
    using Number = long double;
    static Number of_double(double v) { return v; }
    static Number of(uint64_t v) { return static_cast<long double>(v); }
    static Number times(Number a, Number b) { return a * b; }
    static Number times(Number a, uint64_t k) { return a * static_cast<long double>(k); }
    static Number divided_by(Number a, uint64_t q) { return a / static_cast<long double>(q); }
    static Number times_power_of_two(Number a, int32_t k) { return std::ldexp(a, k); }
    static long double rounded(Number a) { return a; }
};

// Exact (enclosed) arithmetic, rounded once when an entry is written.
struct ExactArithmetic {
    using Number = ScaleEnclosure;
    static Number of_double(double v) { return ScaleEnclosure::of_double(v); }
    static Number of(uint64_t v) { return ScaleEnclosure::of(v); }
    static Number times(const Number& a, const Number& b) { return a.times(b); }
    static Number times(const Number& a, uint64_t k) { return a.times(k); }
    static Number divided_by(const Number& a, uint64_t q) { return a.divided_by(q); }
    static Number times_power_of_two(const Number& a, int32_t k) { return a.times_power_of_two(k); }
    static long double rounded(const Number& a) { return a.to_long_double(); }
};

template <class A>
typename A::Number apply_steps(typename A::Number p, const std::vector<ScaleStep>& steps) {
    for (const ScaleStep& s : steps) {
        p = s.prime != 0 ? A::divided_by(p, s.prime) : A::times_power_of_two(p, s.power_of_two);
    }
    return p;
}

// What the steps divide by, as a number: the product of the primes over the net power of two.
template <class A>
typename A::Number divisor_of(const std::vector<ScaleStep>& steps) {
    typename A::Number d = A::of(1);
    for (const ScaleStep& s : steps) {
        d = s.prime != 0 ? A::times(d, s.prime) : A::times_power_of_two(d, -s.power_of_two);
    }
    return d;
}

// Unrescaled scale of a level = square of the rescaled scale of the level above; rescaled scale
// = unrescaled scale divided by what the level's rescale drops.
template <class A>
LevelScaleTables evaluate(const LevelScalePlan& plan) {
    using Number = typename A::Number;
    LevelScaleTables t;
    const size_t count = plan.levels.size();
    t.rescaled.reserve(count);
    t.unrescaled.reserve(count);
    if (count == 0) return t;

    const Number s0 = A::of_double(plan.default_scale);
    Number p = A::times(s0, s0);
    size_t first = 0;
    if (plan.exact_top) {
        t.unrescaled.push_back(A::rounded(A::times(s0, divisor_of<A>(plan.levels[0]))));
        t.rescaled.push_back(A::rounded(s0));
        first = 1;
    }
    for (size_t i = first; i < count; ++i) {
        const auto index = static_cast<int32_t>(i);
        if (index == plan.scale_change_index) p = A::times_power_of_two(p, plan.scale_change_power);
        t.unrescaled.push_back(A::rounded(p));
        if (index == plan.prime_scale_index) {
            t.rescaled.push_back(A::rounded(divisor_of<A>(plan.levels[i])));
            continue;
        }
        p = apply_steps<A>(p, plan.levels[i]);
        t.rescaled.push_back(A::rounded(p));
        p = A::times(p, p);
    }
    return t;
}

bool is_power_of_two(uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }

}  // namespace

int32_t stored_level_scale_count(SchemePreset preset, int32_t log_coeff_count) {
    const int32_t i = log_coeff_count - 13;
    switch (preset) {
        case SchemePreset::P6: {
            constexpr int32_t counts[] = {3, 8, 18, 37, 78};
            return i >= 0 && i < 5 ? counts[i] : 0;
        }
        case SchemePreset::P8: {
            constexpr int32_t counts[] = {0, 2, 5, 13, 30};
            return i >= 0 && i < 5 ? counts[i] : 0;
        }
        case SchemePreset::P9: {
            constexpr int32_t counts[] = {3, 8, 18, 37};
            return i >= 0 && i < 4 ? counts[i] : 0;
        }
        case SchemePreset::P7:
            return 27;
        case SchemePreset::P21:
            return 30;
        case SchemePreset::P22:
            return 32;
        case SchemePreset::P23:
            return 26;
        case SchemePreset::P24:  // shares the pair of preset 28
        case SchemePreset::P28:
            return 29;
        case SchemePreset::P27:
            return 32;
        default:
            return 0;
    }
}

LevelScalePlan level_scale_plan(const CKKSParameters& parameters) {
    LevelScalePlan plan;
    plan.default_scale = parameters.default_scale();

    // The primes in row order; a compact basis may begin with a power-of-two modulus, which
    // rescaling handles by its power steps and never divides by.
    std::vector<uint64_t> primes;
    for (uint64_t q : parameters.moduli_values(0)) {
        if (!is_power_of_two(q)) primes.push_back(q);
    }
    size_t next = 0;
    auto next_prime = [&]() { return ScaleStep{primes.at(next++), 0}; };

    const int32_t top = parameters.computed_max_level();
    for (int32_t level = top; level >= 0; --level) {
        std::vector<ScaleStep> steps;
        if (parameters.compact()) {
            for (int32_t step : parameters.rescale_steps(parameters.level_moduli_id(level))) {
                const int32_t k = parameters.step_power_of_two(step);
                steps.push_back(k != 0 ? ScaleStep{0, k} : next_prime());
            }
        } else {
            steps.push_back(next_prime());
            if (parameters.multiparty()) steps.push_back(next_prime());
        }
        plan.levels.push_back(std::move(steps));
    }

    plan.exact_top = parameters.one_more_level();
    switch (parameters.scheme_preset()) {
        case SchemePreset::P21:
        case SchemePreset::P24:
            plan.scale_change_index = 15;
            plan.scale_change_power = -28;
            break;
        case SchemePreset::P22:
        case SchemePreset::P27:
        case SchemePreset::P28:
            plan.exact_top = true;
            plan.scale_change_index = 13;
            plan.scale_change_power = -28;
            plan.prime_scale_index = 13;
            break;
        default:
            break;
    }
    return plan;
}

LevelScaleTables exact_level_scales(const LevelScalePlan& plan) { return evaluate<ExactArithmetic>(plan); }

LevelScaleTables rounded_level_scales(const LevelScalePlan& plan) { return evaluate<RoundedArithmetic>(plan); }

LevelScaleTables level_scale_tables(const CKKSParameters& parameters) {
    const int32_t stored = stored_level_scale_count(parameters.scheme_preset(), parameters.log_coeff_count());
    const int32_t needed = parameters.computed_max_level() + 1;
    const LevelScalePlan plan = level_scale_plan(parameters);
    // The stored tables are the exact recurrence on the chain, so they are recomputed here. A
    // bootstrap preset whose stored tables are too short keeps its design, which the
    // extended-precision recurrence would lose.
    // A deep chain's primes were chosen to keep the recurrence rounded at every operation near the
    // default scale. Over 60 levels and more the exact recurrence parts from it (a difference
    // doubles at every level), so its tables are that rounded recurrence: each entry is still the
    // square of the entry above divided by the level's primes, to the last bit of the significand.
    if (deep_chain_primes(parameters.config(), parameters.build_chain_layout())) return rounded_level_scales(plan);
    if (stored > 0 && (stored >= needed || parameters.bootstrap())) return exact_level_scales(plan);
    return rounded_level_scales(plan);
}

}  // namespace ostrel::fhe
