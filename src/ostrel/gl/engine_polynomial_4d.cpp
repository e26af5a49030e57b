// MorvoEngine polynomial evaluation: the power basis by relinearized Hadamard products, the weighted
// sum of a basis by scalar products and sums, and the evaluation that combines them. Every partial
// result is owned by the member that made it, so a failure part way frees it.
#include <cmath>

#include "ostrel/gl/morvo_engine.h"

namespace ostrel::fhe {

namespace {

using R = InputRequirement4D;

// ceil(log2 n) for n >= 1; -1 for n < 1 (a target no input reaches).
int64_t ceil_log2(int64_t n) {
    if (n < 1) return -1;
    int64_t bits = 0;
    while ((int64_t{1} << bits) < n) ++bits;
    return bits;
}

bool has_variable_term(const std::vector<double>& values) {
    for (size_t i = 1; i < values.size(); ++i)
        if (!(values[i] == 0.0)) return true;  // a NaN counts as a term
    return false;
}

}  // namespace

std::vector<std::unique_ptr<Ciphertext4D>> MorvoEngine::make_power_basis(const Ciphertext4D& c, int32_t n,
                                                                         const TrioToDuoKey4D& key) {
    const std::string name = "Make Power Basis With Ciphertext";
    check_requirements(name, c, {R::two_polynomials, R::not_rescaled, R::coefficient_form, R::positive_level});
    check_input_reaches_level(name, ceil_log2(n), c.level());
    check_key_compatibility(name, key);
    check_input_level_against_key(name, c, key);
    move_operands_to_device({&c, &key});

    std::vector<std::unique_ptr<Ciphertext4D>> v(static_cast<size_t>(n) + 1);
    v[1] = clone(c);
    const Ciphertext4D* x = &c;
    for (int64_t k = 2; k <= n; k *= 2) {
        v[k] = hadamard_multiply(*x, *x, key);
        x = v[k].get();
    }
    for (int64_t k = 2; k <= n; ++k) {
        if (v[k]) continue;
        int64_t d = 1;
        while (2 * d < k) d *= 2;
        v[k] = hadamard_multiply(*v[d], *v[k - d], key);
    }
    v.erase(v.begin());
    return v;
}

std::unique_ptr<Ciphertext4D> MorvoEngine::weighted_sum(const std::vector<const Ciphertext4D*>& basis,
                                                        const std::vector<double>& weights) {
    const std::string name = "Weighted Sum With Ciphertexts";
    check_requirements(name, basis,
                       {R::two_polynomials, R::not_rescaled, R::coefficient_form, R::same_size, R::positive_level});
    if (basis.size() + 1 < weights.size())
        throw std::runtime_error(name + ": the size of basis is smaller than the degree of polynomial.");
    if (!has_variable_term(weights))
        throw std::runtime_error(name + ": the input weights have only a constant weight.");
    check_finite(name, weights);

    std::unique_ptr<Ciphertext4D> acc;
    for (size_t i = weights.size() - 1; i >= 1; --i) {
        if (weights[i] == 0.0) continue;
        auto term = multiply(*basis[i - 1], weights[i]);
        acc = acc ? add(*acc, *term) : std::move(term);
    }
    if (weights[0] == 0.0) return acc;
    const std::vector<double> constant(static_cast<size_t>(parameters_.slot_count()), weights[0]);
    return add(*acc, constant);
}

// The power basis needs ceil(log2 d) levels, and the weighted sum one more: its scalar products need
// every basis element above level 0.
std::unique_ptr<Ciphertext4D> MorvoEngine::evaluate_polynomial(const Ciphertext4D& c,
                                                               const std::vector<double>& coefficients,
                                                               const TrioToDuoKey4D& key) {
    const std::string name = "Evaluate Polynomial With Ciphertext";
    check_requirements(name, c, {R::two_polynomials, R::coefficient_form, R::not_rescaled});
    if (coefficients.size() < 2) throw std::runtime_error(name + ": the input coefficient is too short.");
    if (!has_variable_term(coefficients))
        throw std::runtime_error(name + ": the input coefficients have only a constant coefficient.");
    check_finite(name, coefficients);
    const auto degree = static_cast<int64_t>(coefficients.size()) - 1;
    check_input_reaches_level(name, ceil_log2(degree) + 1, c.level());
    check_key_compatibility(name, key);
    check_input_level_against_key(name, c, key);
    move_operands_to_device({&c, &key});

    const std::vector<std::unique_ptr<Ciphertext4D>> powers = make_power_basis(c, static_cast<int32_t>(degree), key);
    std::vector<const Ciphertext4D*> basis;
    basis.reserve(powers.size());
    for (const auto& p : powers) basis.push_back(p.get());
    return weighted_sum(basis, coefficients);
}

}  // namespace ostrel::fhe
