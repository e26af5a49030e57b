// Rescale and level changes of the engine core: division by the top prime(s) with rounding, level
// downs by a constant that keeps the encoded values at the target level's scale, the level change
// of light plaintexts, and the mod up / mod down steps between a level basis and its key basis.
#include <memory>
#include <stdexcept>
#include <vector>

#include "ostrel/ckks/core/ckks_engine_core.h"
#include "ostrel/ckks/core/multiplier_2d.h"
#include "ostrel/ckks/core/row_range.h"
#include "ostrel/ckks/core/text_factory.h"
#include "ostrel/data/polynomial.h"
#include "ostrel/data/unit_texts.h"

namespace ostrel::fhe {

namespace {

constexpr DataFlags without(DataFlags flags, DataFlags bits) { return flags_and(flags, flags_not(bits)); }

// Rescales every polynomial of x into a new text of the basis of level l - 1 with `flags`.
template <class Text>
std::unique_ptr<Text> rescale_text(CKKSEngineCore& core, const Text& x, DataFlags flags) {
    const int32_t target = core.parameters().level_moduli_id(x.level() - 1);
    auto r = core.scratch(new_text<Text>(core, flags, target, x.polynomial_count()));
    const bool extended = is_extended(r->flags()) != 0;
    for (int32_t i = 0; i < x.polynomial_count(); ++i)
        core.rescale_polynomial(core.view(x, i), core.view(*r, i), x.moduli_id(), extended);
    return r.take();
}

// Direct level down of a rescaled coefficient-form text of level b to level a (the target basis), for
// compact layouts whose target carries a wider power of two than x's basis: x is multiplied in the step
// basis (the target's rows and one prime p above them) by V = E x round(U(a) / (E x S(b)) x p), which
// the wider power of two determines from x's narrower residue, and p is divided away.
template <class Text>
void level_down_direct(CKKSEngineCore& core, const Text& x, Text& r, int32_t target_level) {
    const CKKSParameters& parameters = core.parameters();
    const int32_t source_basis = x.moduli_id();
    const int32_t target_basis = r.moduli_id();
    const int32_t step_basis = parameters.level_down_moduli_id(source_basis, target_basis);
    const bool extended = is_extended(x.flags()) != 0;
    auto m = core.scratch(core.context().direct_level_down_multiplier(x.level(), source_basis, target_level,
                                                                      target_basis, step_basis, extended));
    const uint64_t* w = core.multiplier_values(*m);
    // Without a power of two in x, its multiple of E is 0 modulo the power of two of the step basis.
    const int32_t first = parameters.flex_bit_length(source_basis) == 0 ? 1 : 0;
    const RowRange work{.first = first, .count = parameters.chain_count(step_basis, extended) - first};
    for (int32_t i = 0; i < x.polynomial_count(); ++i) {
        auto t =
            core.scratch(extended ? core.new_extended_polynomial(step_basis) : core.new_basis_polynomial(step_basis));
        ResiduePolynomial* tv = core.view_at(t.get(), step_basis);
        if (work.first == 1) core.zero_fill(tv, 1, 0);
        core.mont_enter(core.view_at(x, i, step_basis), tv, w, step_basis, work.first, work.count, work.first,
                        work.first);
        core.reduce_2q_to_q(tv, tv, step_basis, work.first, work.count, work.first, work.first);
        core.rescale_drop_prime_flex(tv, core.view(r, i), step_basis, target_basis, extended);
    }
}

// Level down of a rescaled text: the rows of the target basis are a tail of x's rows, so no prime is
// divided away; the values are multiplied by round(U(a) / S(b)).
template <class Text>
std::unique_ptr<Text> level_down_text(CKKSEngineCore& core, const Text& x, int32_t target_level) {
    const CKKSParameters& parameters = core.parameters();
    const int32_t source_level = x.level();
    int32_t target_basis = parameters.level_moduli_id(target_level);
    if (is_ntt(x.flags()) != 0) target_basis = parameters.ntt_moduli_id(target_basis);
    auto r =
        core.scratch(new_text<Text>(core, without(x.flags(), data_flag::rescaled), target_basis, x.polynomial_count()));
    if (parameters.level_down_kind(source_level, target_level) == 3) {
        level_down_direct(core, x, *r, target_level);
        return r.take();
    }
    const bool extended = is_extended(x.flags()) != 0;
    auto m = core.scratch(core.context().level_down_multiplier(source_level, target_level, extended));
    const uint64_t* w = core.multiplier_values(*m);
    const int32_t rows = core.chain_count_of(*r);
    for (int32_t i = 0; i < x.polynomial_count(); ++i) {
        ResiduePolynomial* ri = core.view(*r, i);
        core.mont_enter(core.view_at(x, i, target_basis), ri, w, target_basis, 0, rows, 0, 0);
        core.reduce_2q_to_q(ri, ri, target_basis, 0, rows, 0, 0);
    }
    return r.take();
}

// Level down of an unrescaled coefficient-form text to the target level under compact layouts led by a
// power of two: one multiplication in the first step basis, then the steps into the target basis. The
// multiplier and the steps follow the difference of the power-of-two exponents of the two bases.
template <class Text>
void level_down_unrescaled_flex(CKKSEngineCore& core, const Text& x, Text& r, int32_t target_level) {
    const CKKSParameters& parameters = core.parameters();
    const CKKSContext& context = core.context();
    const int32_t source_level = x.level();
    const int32_t target_basis = r.moduli_id();
    const std::vector<int32_t> steps =
        parameters.level_down_steps(parameters.level_moduli_id(source_level), target_basis);
    const int32_t step_basis = steps.front();
    const int32_t rows = parameters.chain_count(step_basis, false);
    const int32_t kind = CKKSEngineCore::flex_level_down_kind(parameters.flex_bit_length(x.moduli_id()) -
                                                              parameters.flex_bit_length(target_basis));
    auto m = core.scratch([&] {
        switch (kind) {
            case 1:
                return context.flex_prime_multiplier(source_level, target_level, step_basis);
            case 3:
                return context.flex_shift_multiplier(source_level, target_level, step_basis);
            case 4:
                return context.flex_prime_shift_multiplier(source_level, target_level, step_basis);
            default:
                return context.flex_two_primes_multiplier(source_level, target_level, step_basis);
        }
    }());
    const uint64_t* w = core.multiplier_values(*m);
    for (int32_t i = 0; i < x.polynomial_count(); ++i) {
        auto t = core.scratch(core.new_basis_polynomial(step_basis));
        ResiduePolynomial* tv = core.view_at(t.get(), step_basis);
        core.mont_enter(core.view_at(x, i, step_basis), tv, w, step_basis, 0, rows, 0, 0);
        // Row 0, a power-of-two row, is already below its modulus.
        core.reduce_2q_to_q(tv, tv, step_basis, 1, rows - 1, 1, 1);
        core.raise_floor();
        ResiduePolynomial* ri = core.view(r, i);
        if (kind == 3) {
            core.rescale_divide_power_of_two(tv, ri, step_basis, target_basis, false);
        } else if (kind == 5) {
            const int32_t second_step_basis = steps.at(1);
            ResiduePolynomial* tu = core.view_at(t.get(), second_step_basis);
            core.rescale_drop_prime_flex(tv, tu, step_basis, second_step_basis, false);
            core.rescale_drop_prime_flex(tu, ri, second_step_basis, target_basis, false);
        } else {
            core.rescale_drop_prime_flex(tv, ri, step_basis, target_basis, false);
        }
    }
}

// Level down of an unrescaled coefficient-form text of level b to level a: multiplied in the basis of
// level a + 1, then rescaled into the basis of level a.
template <class Text>
std::unique_ptr<Text> level_down_unrescaled_text(CKKSEngineCore& core, const Text& x, int32_t target_level) {
    const CKKSParameters& parameters = core.parameters();
    const int32_t source_level = x.level();
    auto r =
        core.scratch(new_text<Text>(core, x.flags(), parameters.level_moduli_id(target_level), x.polynomial_count()));
    if (parameters.compact() && parameters.is_flex(0)) {
        level_down_unrescaled_flex(core, x, *r, target_level);
        return r.take();
    }
    // The top basis of a one-more-level chain carries its wide extra prime: a longer level down goes
    // through the level below it first.
    auto intermediate = core.scratch(std::unique_ptr<Text>());
    const Text* source = &x;
    int32_t multiplied_level = source_level;
    if (parameters.one_more_level() && x.moduli_id() == 0 && target_level + 1 < source_level) {
        intermediate.reset(level_down_unrescaled_text(core, x, source_level - 1));
        source = intermediate.get();
        multiplied_level = source_level - 1;
    }
    auto m = core.scratch(core.context().unrescaled_level_down_multiplier(multiplied_level, target_level));
    const uint64_t* w = core.multiplier_values(*m);
    const int32_t step_basis = parameters.level_moduli_id(target_level + 1);
    const int32_t rows = parameters.chain_count(step_basis, false);
    // Every polynomial's step row is made before any is released: a release raises the floor, which kept
    // each later polynomial's steps out of the stages the earlier ones had opened ("parallel" mode ran
    // two stages per polynomial instead of two in all).
    std::vector<Scratch<Polynomial, CKKSEngineCore>> steps;
    steps.reserve(static_cast<size_t>(x.polynomial_count()));
    for (int32_t i = 0; i < x.polynomial_count(); ++i) {
        steps.push_back(core.scratch(core.new_basis_polynomial(step_basis)));
        Polynomial* t = steps.back().get();
        core.mont_enter(core.view_at(*source, i, step_basis), t, w, step_basis, 0, rows, 0, 0);
        core.reduce_2q_to_q(t, t, step_basis, 0, rows, 0, 0);
        core.rescale_polynomial(t, core.view(*r, i), step_basis, false);
    }
    return r.take();
}

}  // namespace

std::unique_ptr<UnitCiphertext> CKKSCoreTexts::rescale(const UnitCiphertext& c) {
    if (is_ntt(c.flags()) == 0) return rescale_text(*this, c, flags_or(c.flags(), data_flag::rescaled));
    auto coefficients = scratch(intt_ciphertext(c));
    auto rescaled = scratch(rescale_text(*this, *coefficients, flags_or(coefficients->flags(), data_flag::rescaled)));
    auto r = ntt_ciphertext(*rescaled);
    return r;
}

std::unique_ptr<UnitPlaintext> CKKSCoreTexts::rescale_plaintext(const UnitPlaintext& p) {
    return rescale_text(*this, p, flags_or(p.flags(), data_flag::rescaled));
}

std::unique_ptr<UnitCiphertext> CKKSCoreTexts::rescale_multiplied(const UnitCiphertext& c) {
    return rescale_text(*this, c, without(c.flags(), data_flag::multiplied));
}

void CKKSCoreTexts::rescale_polynomial(const ResiduePolynomial* x, ResiduePolynomial* y, int32_t source_id,
                                       bool extended) {
    if (parameters_.compact())
        rescale_compact(x, y, source_id, extended);
    else if (parameters_.multiparty())
        rescale_drop_two_primes(x, y, source_id, extended);
    else
        rescale_drop_prime(x, y, source_id, extended);
}

void CKKSCoreTexts::rescale_drop_prime(const ResiduePolynomial* x, ResiduePolynomial* y, int32_t source_id,
                                       bool extended) {
    const int32_t target_basis = parameters_.rescale_moduli_id(source_id);
    const int32_t rows = parameters_.chain_count(target_basis, extended);
    // x_0 - x_(j+1) stays within one lazy step of q_j only while the removed prime is at most 2 q_j;
    // a wider removed prime (the extra top prime of a one-more-level chain) goes through the product
    // instead, which reduces any 60-bit residue.
    const uint64_t removed = context_.moduli(source_id, false)[0];
    const uint64_t* q = context_.moduli(target_basis, false);
    bool narrow = true;
    for (int32_t j = 0; j < rows && narrow; ++j) narrow = removed <= 2 * q[j];
    // Every step of the rescale (the difference or the products, the rounding, the reductions) fused per word.
    rescale_rows(x, y, source_id, target_basis, rows, narrow);
}

void CKKSCoreTexts::rescale_drop_two_primes(const ResiduePolynomial* x, ResiduePolynomial* y, int32_t source_id,
                                            bool extended) {
    const int32_t middle_basis = parameters_.rescale_moduli_id(source_id);
    auto z = scratch(extended ? new_extended_polynomial(middle_basis) : new_basis_polynomial(middle_basis));
    rescale_drop_prime(x, z.get(), source_id, extended);
    rescale_drop_prime(z.get(), y, middle_basis, extended);
}

std::unique_ptr<UnitCiphertext> CKKSCoreTexts::level_down(const UnitCiphertext& x, int32_t target_level) {
    return level_down_text(*this, x, target_level);
}

std::unique_ptr<UnitPlaintext> CKKSCoreTexts::level_down_plaintext(const UnitPlaintext& x, int32_t target_level) {
    return level_down_text(*this, x, target_level);
}

std::unique_ptr<UnitCiphertext> CKKSCoreTexts::level_down_unrescaled(const UnitCiphertext& x, int32_t target_level) {
    return level_down_unrescaled_text(*this, x, target_level);
}

std::unique_ptr<UnitPlaintext> CKKSCoreTexts::level_down_unrescaled_plaintext(const UnitPlaintext& x,
                                                                              int32_t target_level) {
    return level_down_unrescaled_text(*this, x, target_level);
}

std::unique_ptr<UnitLightPlaintext> CKKSCoreTexts::change_level_light_plaintext(const UnitLightPlaintext& l,
                                                                                int32_t target_level) {
    auto r = scratch(new_unit_light_plaintext(l.flags(), parameters_.level_moduli_id(target_level - 1), target_level));
    const long double ratio = context_.rescaled_level_scale(target_level) / context_.rescaled_level_scale(l.level());
    apply_scale(polynomial_of(l, 0), polynomial_of(*r, 0), ratio);
    return r.take();
}

// ---- Mod up and mod down ----

namespace {

// y := x in basis `to`. A compact key basis widens the power-of-two modulus of its level basis: mod
// up multiplies by the power of two between them, mod down divides by it. Otherwise (every flat
// layout) the bases coincide, so this is a copy, or nothing when x and y share their storage.
void change_basis(CKKSEngineCore& core, ResiduePolynomial* x, ResiduePolynomial* y, int32_t to, bool up) {
    const int32_t from = x->moduli_id();
    if (from != to) {
        if (!core.parameters().compact())
            throw std::logic_error("A change between a level basis and its key basis needs a compact layout.");
        const bool extended = is_extended(y->flags()) != 0;
        if (up)
            core.rescale_multiply_power_of_two(x, y, from, to, extended);
        else
            core.rescale_divide_power_of_two(x, y, from, to, extended);
        return;
    }
    if (x->data() != y->data()) core.copy_rows(x, y, core.chain_count_of(y), 0, 0);
}

std::unique_ptr<UnitCiphertext> change_text_basis(CKKSEngineCore& core, const UnitCiphertext& x, int32_t to, bool up) {
    auto r = core.scratch(core.new_unit_ciphertext(x.flags(), to, x.polynomial_count()));
    for (int32_t i = 0; i < x.polynomial_count(); ++i) change_basis(core, core.view(x, i), core.view(*r, i), to, up);
    return r.take();
}

}  // namespace

void CKKSCoreTexts::mod_up_polynomial(ResiduePolynomial* x, ResiduePolynomial* y) {
    change_basis(*this, x, y, parameters_.key_moduli_id(x->moduli_id()), true);
}

ResiduePolynomial* CKKSCoreTexts::mod_up_polynomial(ResiduePolynomial* x) {
    ResiduePolynomial* y = view_at(x, parameters_.key_moduli_id(x->moduli_id()));
    mod_up_polynomial(x, y);
    return y;
}

void CKKSCoreTexts::mod_down_polynomial(ResiduePolynomial* x, ResiduePolynomial* y) {
    change_basis(*this, x, y, parameters_.mod_down_moduli_id(x->moduli_id()), false);
}

ResiduePolynomial* CKKSCoreTexts::mod_down_polynomial(ResiduePolynomial* x) {
    ResiduePolynomial* y = view_at(x, parameters_.mod_down_moduli_id(x->moduli_id()));
    mod_down_polynomial(x, y);
    return y;
}

std::unique_ptr<UnitCiphertext> CKKSCoreTexts::mod_up(const UnitCiphertext& x) {
    return change_text_basis(*this, x, parameters_.key_moduli_id(x.moduli_id()), true);
}

std::unique_ptr<UnitCiphertext> CKKSCoreTexts::mod_down(const UnitCiphertext& x) {
    return change_text_basis(*this, x, parameters_.mod_down_moduli_id(x.moduli_id()), false);
}

}  // namespace ostrel::fhe
