// Power and Chebyshev bases of a ciphertext: x^1 .. x^m by squarings and products of powers of two,
// T_k for any ascending index list through the fewest intermediate terms, and the baby-step /
// giant-step Chebyshev bases of the bootstraps. Every product, sum and difference is a unit
// operation of the engine with its own frame; the terms are owned here until they are returned.
#include <bit>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "ostrel/ckks/core/ckks_engine_core.h"
#include "ostrel/ckks/engine/ckks_engine.h"
#include "ostrel/ckks/engine/memory_check.h"
#include "ostrel/ckks/engine/operation_frame.h"
#include "ostrel/ckks/engine/operation_names.h"
#include "ostrel/ckks/engine/text_units.h"

namespace ostrel::fhe {

namespace {

using R = InputRequirement;
using Terms = std::vector<std::unique_ptr<UnitCiphertext>>;

// ceil(log2 m) for m >= 1; -1 (a level no check accepts) for m <= 0. Clamped to int.
int ceil_log2(int64_t m) {
    if (m <= 0) return -1;
    return static_cast<int>(std::bit_width(static_cast<uint64_t>(m - 1)));
}

int clamp_level(int64_t level) {
    return level > std::numeric_limits<int>::max() ? std::numeric_limits<int>::max() : static_cast<int>(level);
}

int bit_floor(int n) { return static_cast<int>(std::bit_floor(static_cast<unsigned>(n))); }

bool is_power_of_two(int n) { return n > 0 && (n & (n - 1)) == 0; }

const UnitCiphertext& first_unit(const UnitCiphertext* unit) { return *unit; }
const UnitCiphertext& first_unit(const Ciphertext* text) { return *text->unit(0); }

template <class C>
void check_basis(CKKSEngine& engine, std::string_view name, C* ciphertext, int max_power, RelinearizationKey* key) {
    engine.check_requirements(name, ciphertext, {R::two_polynomials, R::coefficient_form, R::not_rescaled});
    engine.check_input_reaches_level(name, ciphertext, ceil_log2(max_power));
    engine.check_key_compatibility(name, key);
    engine.check_input_level_against_key(name, ciphertext, key, true);
    // max_power terms of the ciphertext's units, each two polynomials of at least one prime row (the
    // terms lose levels as their degree grows).
    check_results_fit_memory(name, max_power, "terms",
                             polynomial_bytes(*ciphertext) / first_unit(ciphertext).row_count());
    engine.move_operands_to_device({ciphertext, key});
}

std::vector<UnitCiphertext*> release_all(Terms& terms) {
    std::vector<UnitCiphertext*> raw;
    raw.reserve(terms.size());
    for (auto& term : terms) raw.push_back(term.get());
    for (auto& term : terms) term.release();
    return raw;
}

// Per position k, a new ciphertext of the k-th term of every unit, in unit order. `per_unit[u]`
// holds unit u's terms; they move into the results.
std::vector<Ciphertext*> gather_terms(std::vector<Terms>& per_unit, size_t count) {
    std::vector<std::unique_ptr<Ciphertext>> results;
    results.reserve(count);
    for (size_t k = 0; k < count; ++k) {
        UnitList<UnitCiphertext> units;
        for (Terms& terms : per_unit) units.add(std::move(terms[k]));
        results.push_back(units.gather());
    }
    std::vector<Ciphertext*> raw;
    raw.reserve(count);
    for (auto& result : results) raw.push_back(result.release());
    return raw;
}

// Takes over raw unit results (a list the engine returned) so that they are freed on every path.
Terms own(const std::vector<UnitCiphertext*>& raw) {
    Terms terms;
    terms.reserve(raw.size());
    for (UnitCiphertext* unit : raw) terms.emplace_back(unit);
    return terms;
}

}  // namespace

std::vector<bool> chebyshev_index_closure(const std::vector<int>& indices) {
    if (indices.empty()) return {};
    const int top = indices.back();
    std::vector<bool> needed(static_cast<size_t>(top) + 1, false);
    for (int k : indices) needed[static_cast<size_t>(k)] = true;
    for (int n = top; n > 1; --n) {
        if (!needed[static_cast<size_t>(n)]) continue;
        if (is_power_of_two(n)) {
            needed[static_cast<size_t>(n / 2)] = true;
        } else {
            const int b = bit_floor(n);
            needed[static_cast<size_t>(b)] = true;
            needed[static_cast<size_t>(n - b)] = true;
            needed[static_cast<size_t>(2 * b - n)] = true;
        }
    }
    return needed;
}

// ---- Checks ----

void CKKSEngine::check_basis_inputs(std::string_view name, UnitCiphertext* ciphertext, int max_power,
                                    RelinearizationKey* relinearization_key) {
    check_basis(*this, name, ciphertext, max_power, relinearization_key);
}

void CKKSEngine::check_basis_inputs(std::string_view name, Ciphertext* ciphertext, int max_power,
                                    RelinearizationKey* relinearization_key) {
    check_basis(*this, name, ciphertext, max_power, relinearization_key);
}

void CKKSEngine::check_odd_baby_giant_basis_inputs(std::string_view name, UnitCiphertext* ciphertext,
                                                   int max_odd_degree, int giant_depth,
                                                   RelinearizationKey* relinearization_key) {
    check_requirements(name, ciphertext, {R::two_polynomials, R::coefficient_form, R::not_rescaled});
    if (max_odd_degree % 2 == 0) fail(name, ": the given max odd baby degree is not odd.");
    if (giant_depth <= 0) fail(name, ": the given giant depth must be greater than zero.");
    const int64_t target = max_odd_degree < 1 ? -1 : int64_t{giant_depth} - 1 + ceil_log2(int64_t{max_odd_degree} + 1);
    check_input_reaches_level(name, ciphertext, clamp_level(target));
    check_key_compatibility(name, relinearization_key);
    check_input_level_against_key(name, ciphertext, relinearization_key, true);
    move_operands_to_device({ciphertext, relinearization_key});
}

// ---- Power basis ----

std::vector<UnitCiphertext*> CKKSEngine::make_power_basis_unit(UnitCiphertext* ciphertext, int max_power,
                                                               RelinearizationKey* relinearization_key) {
    OperationFrame frame(*this, op_name::make_power_basis_unit);
    check_basis_inputs(frame.name(), ciphertext, max_power, relinearization_key);
    const auto m = static_cast<size_t>(max_power);
    Terms p(m + 1);
    p[1].reset(clone_unit(ciphertext));
    for (size_t k = 2; k <= m; k *= 2)
        p[k].reset(square_unit_then_relinearize(k == 2 ? ciphertext : p[k / 2].get(), relinearization_key));
    for (size_t k = 3; k <= m; ++k) {
        if (p[k]) continue;
        const size_t b = std::bit_floor(k);
        p[k].reset(multiply_unit_then_relinearize(p[b].get(), p[k - b].get(), relinearization_key));
    }
    p.erase(p.begin());
    return release_all(p);
}

std::vector<Ciphertext*> CKKSEngine::make_power_basis(Ciphertext* ciphertext, int max_power,
                                                      RelinearizationKey* relinearization_key) {
    OperationFrame frame(*this, op_name::make_power_basis);
    check_basis_inputs(frame.name(), ciphertext, max_power, relinearization_key);
    std::vector<Terms> per_unit;
    core().join_lanes();
    for (UnitCiphertext* unit : ciphertext->units()) {
        per_unit.push_back(own(make_power_basis_unit(unit, max_power, relinearization_key)));
        core().next_lane();
    }
    frame.end();
    std::vector<Ciphertext*> result = gather_terms(per_unit, static_cast<size_t>(max_power));
    frame.release();
    return result;
}

// ---- Chebyshev terms and bases ----

std::vector<UnitCiphertext*> CKKSEngine::chebyshev_terms_unit(UnitCiphertext* ciphertext,
                                                              const std::vector<int>& indices,
                                                              RelinearizationKey* relinearization_key, bool align) {
    if (indices.empty()) return {};
    const std::vector<bool> needed = chebyshev_index_closure(indices);
    const int top = indices.back();
    Terms t(static_cast<size_t>(top) + 1);
    auto at = [&](int k) -> std::unique_ptr<UnitCiphertext>& { return t[static_cast<size_t>(k)]; };
    // T_b of the current power of two b, rescaled and in NTT form as every product prepares its
    // factors: each product and the square that take T_b use this one copy instead of preparing
    // their own (the same words).
    std::unique_ptr<UnitCiphertext> prepared;
    int prepared_index = 0;
    // Terms already brought down to the level where a later product takes them, by index and level
    // (see below).
    std::map<std::pair<int, int>, std::unique_ptr<UnitCiphertext>> lowered;
    auto factor = [&](int k) {
        if (prepared_index != k) {
            // Listed, not deleted here: in the parallel and GPU modes the staged NTT still reads it.
            UnitCiphertext* rescaled = rescale_core(at(k).get(), true);
            prepared.reset(enter_ntt_form(rescaled, false));
            prepared_index = k;
        }
        return prepared.get();
    };
    // Every needed j <= limit goes down to the level of T_i.
    auto align_to = [&](int i, int limit) {
        const int level = at(i)->level();
        for (int j = 1; j <= limit; ++j) {
            if (!needed[static_cast<size_t>(j)] || at(j)->level() <= level) continue;
            at(j).reset(level_down_unit(at(j).get(), level));
            if (j == prepared_index) prepared_index = 0;
        }
    };
    at(1).reset(clone_unit(ciphertext));
    for (int i = 2; i <= top; ++i) {
        if (!needed[static_cast<size_t>(i)]) continue;
        std::unique_ptr<UnitCiphertext> s;
        if (is_power_of_two(i)) {
            s.reset(square_unit_then_relinearize(factor(i / 2), relinearization_key));
            add_unit_inplace(s.get(), s.get());
            at(i).reset(add_unit(s.get(), -1.0));
            if (align) align_to(i, i / 2);
        } else {
            const int b = bit_floor(i);
            const int j = i - b;
            auto kept = lowered.find({j, at(b)->level()});
            s.reset(multiply_unit_then_relinearize(factor(b), kept != lowered.end() ? kept->second.get() : at(j).get(),
                                                   relinearization_key));
            if (kept != lowered.end()) lowered.erase(kept);
            add_unit_inplace(s.get(), s.get());
            // T_(2b-i) goes down to the level of the product: the product of the next power of two
            // takes it as a factor at that very level, so without alignment the lowered copy is kept
            // for it rather than made a second time.
            const int k = 2 * b - i;
            UnitCiphertext* subtrahend = at(k).get();
            std::unique_ptr<UnitCiphertext> low;
            if (!align && subtrahend->level() > s->level()) {
                low.reset(level_down_unit(subtrahend, s->level()));
                subtrahend = low.get();
            }
            at(i).reset(subtract_unit(s.get(), subtrahend));
            if (low && 2 * b + k <= top && needed[static_cast<size_t>(2 * b + k)])
                lowered[{k, s->level()}] = std::move(low);
        }
    }
    if (align && !is_power_of_two(top)) align_to(top, bit_floor(top));
    Terms result;
    result.reserve(indices.size());
    for (int k : indices) result.push_back(std::move(at(k)));
    return release_all(result);
}

std::vector<Ciphertext*> CKKSEngine::chebyshev_terms(Ciphertext* ciphertext, const std::vector<int>& indices,
                                                     RelinearizationKey* relinearization_key, bool align) {
    std::vector<Terms> per_unit;
    core().join_lanes();
    for (UnitCiphertext* unit : ciphertext->units()) {
        per_unit.push_back(own(chebyshev_terms_unit(unit, std::vector<int>(indices), relinearization_key, align)));
        core().next_lane();
    }
    core().finish_operation();
    std::vector<Ciphertext*> result = gather_terms(per_unit, indices.size());
    release_temporaries();
    return result;
}

namespace {

std::vector<int> one_to(int m) {
    std::vector<int> indices(static_cast<size_t>(m));
    for (int k = 1; k <= m; ++k) indices[static_cast<size_t>(k - 1)] = k;
    return indices;
}

}  // namespace

std::vector<UnitCiphertext*> CKKSEngine::make_chebyshev_basis_unit(UnitCiphertext* ciphertext, int max_power,
                                                                   RelinearizationKey* relinearization_key) {
    OperationFrame frame(*this, op_name::make_chebyshev_basis_unit);
    check_basis_inputs(frame.name(), ciphertext, max_power, relinearization_key);
    return chebyshev_terms_unit(ciphertext, one_to(max_power), relinearization_key, false);
}

std::vector<Ciphertext*> CKKSEngine::make_chebyshev_basis(Ciphertext* ciphertext, int max_power,
                                                          RelinearizationKey* relinearization_key) {
    OperationFrame frame(*this, op_name::make_chebyshev_basis);
    check_basis_inputs(frame.name(), ciphertext, max_power, relinearization_key);
    return chebyshev_terms(ciphertext, one_to(max_power), relinearization_key, false);
}

// ---- Baby-step / giant-step bases ----

BabyGiantChebyshevBasis CKKSEngine::make_baby_giant_chebyshev_basis_unit(UnitCiphertext* ciphertext, int baby_degree,
                                                                         RelinearizationKey* relinearization_key) {
    // Its callers always ask for at least T_1; anything less has no T_d to build the giants from.
    if (baby_degree < 1)
        throw std::runtime_error(
            "CKKSEngine::make_baby_giant_chebyshev_basis_unit: the given baby degree must be greater than zero.");
    BabyGiantChebyshevBasis basis;
    basis.babies = own(chebyshev_terms_unit(ciphertext, one_to(baby_degree), relinearization_key, true));
    UnitCiphertext* t_d = basis.babies.back().get();
    // T_2k = 2 T_k^2 - 1
    auto doubled = [&](UnitCiphertext* t_k) {
        const std::unique_ptr<UnitCiphertext> s(square_unit_then_relinearize(t_k, relinearization_key));
        add_unit_inplace(s.get(), s.get());
        return std::unique_ptr<UnitCiphertext>(add_unit(s.get(), -1.0));
    };
    basis.giants.push_back(doubled(t_d));
    basis.giants.push_back(doubled(basis.giants[0].get()));
    UnitCiphertext* t_2d = basis.giants[0].get();
    UnitCiphertext* t_4d = basis.giants[1].get();
    // T_3d = 2 T_2d T_d - T_d, then T_7d = 2 T_4d T_3d - T_d, the last left with three polynomials.
    std::unique_ptr<UnitCiphertext> t_3d;
    {
        const std::unique_ptr<UnitCiphertext> u(multiply_unit_then_relinearize(t_2d, t_d, relinearization_key));
        add_unit_inplace(u.get(), u.get());
        t_3d.reset(subtract_unit(u.get(), t_d));
    }
    const std::unique_ptr<UnitCiphertext> v(multiply_unit(t_3d.get(), t_4d));
    add_unit_inplace(v.get(), v.get());
    basis.top_term.reset(subtract_unit(v.get(), t_d));
    return basis;
}

OddBabyGiantChebyshevBasis CKKSEngine::make_odd_baby_giant_chebyshev_basis_unit(
    UnitCiphertext* ciphertext, int max_odd_degree, int giant_depth, RelinearizationKey* relinearization_key) {
    OperationFrame frame(*this, op_name::make_odd_baby_giant_chebyshev_basis_unit);
    check_odd_baby_giant_basis_inputs(frame.name(), ciphertext, max_odd_degree, giant_depth, relinearization_key);
    std::vector<int> indices;
    for (int k = 1; k <= max_odd_degree; k += 2) indices.push_back(k);
    indices.push_back(max_odd_degree + 1);
    OddBabyGiantChebyshevBasis basis;
    basis.babies = own(chebyshev_terms_unit(ciphertext, indices, relinearization_key, false));
    basis.giants.push_back(std::move(basis.babies.back()));
    basis.babies.pop_back();
    for (int j = 1; j < giant_depth; ++j) {
        const std::unique_ptr<UnitCiphertext> s(
            square_unit_then_relinearize(basis.giants.back().get(), relinearization_key));
        add_unit_inplace(s.get(), s.get());
        basis.giants.emplace_back(subtract_unit(s.get(), 1.0));
    }
    return basis;
}

}  // namespace ostrel::fhe
