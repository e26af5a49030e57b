// Ciphertext arithmetic of the engine core: products, products by constants and light plaintexts,
// subtractions, and the conversion of a light plaintext into a text's basis.
#include <cmath>
#include <memory>
#include <vector>

#include "ostrel/ckks/core/ckks_engine_core.h"
#include "ostrel/ckks/core/multiplier_2d.h"
#include "ostrel/cuda/cuda_device.h"
#include "ostrel/data/polynomial.h"
#include "ostrel/data/unit_texts.h"

namespace ostrel::fhe {

namespace {

// Clears the given bits and leaves the rest as they were; the products below use it to drop the
// rescaled bit from the flags they merge.
constexpr DataFlags without(DataFlags flags, DataFlags bits) { return flags_and(flags, flags_not(bits)); }

// A difference keeps the text's form and level bits, but its message is complex as soon as either
// operand's is: otherwise complex values subtracted from a real text would decrypt as reals.
constexpr DataFlags with_complex_of(DataFlags text, DataFlags operand) {
    // Only the complex bit crosses over from the operand, so its other bits, such as light or
    // rescaled, do not reach the result even where they differ from the text's.
    return flags_or(text, flags_and(operand, data_flag::complex));
}

}  // namespace

const uint64_t* CKKSCorePrimitives::multiplier_values(Multiplier2D& multiplier) { return tables().values(multiplier); }

// Multiplies two texts of two polynomials into one of three, the usual (a0, a1) x (b0, b1) tensor
// product: a0*b0, then a0*b1 + a1*b0, then a1*b1. Basis and row count are read from `a` alone, so
// `b` has to stand in the same basis. A third polynomial in an operand would be left out, since
// just 0 and 1 are viewed.
std::unique_ptr<UnitCiphertext> CKKSCoreTexts::multiply(const UnitCiphertext& a, const UnitCiphertext& b) {
    const int32_t id = a.moduli_id();
    // With false, the count leaves out the special-prime rows, so the product covers the level's
    // own primes.
    const int32_t rows = parameters_.chain_count(id, false);
    // The scales of the operands multiply, so the rescaled bit is cleared even when both inputs
    // carry it; the other bits are the union of the two.
    auto r = scratch(new_unit_ciphertext(without(flags_or(a.flags(), b.flags()), data_flag::rescaled), id, 3));
    ResiduePolynomial* a0 = view(a, 0);
    ResiduePolynomial* a1 = view(a, 1);
    ResiduePolynomial* b0 = view(b, 0);
    ResiduePolynomial* b1 = view(b, 1);
    tensor_product({.a0 = a0, .a1 = a1, .b0 = b0, .b1 = b1, .r0 = view(*r, 0), .r1 = view(*r, 1), .r2 = view(*r, 2)},
                   id, rows);
    // Growth factors multiply along with the messages: operands with factors 2 and 3 give a
    // product with factor 6.
    if (parameters_.compact()) r->set_compact_growth(a.compact_growth() * b.compact_growth());
    return r.take();
}

// Takes the same path as multiply but leaves b0 and b1 of the argument record at their defaults,
// which is how tensor_product is told that there is one operand.
std::unique_ptr<UnitCiphertext> CKKSCoreTexts::square(const UnitCiphertext& a) {
    const int32_t id = a.moduli_id();
    const int32_t rows = parameters_.chain_count(id, false);
    auto r = scratch(new_unit_ciphertext(without(a.flags(), data_flag::rescaled), id, 3));
    ResiduePolynomial* a0 = view(a, 0);
    ResiduePolynomial* a1 = view(a, 1);
    tensor_product({.a0 = a0, .a1 = a1, .r0 = view(*r, 0), .r1 = view(*r, 1), .r2 = view(*r, 2)}, id, rows);
    if (parameters_.compact()) r->set_compact_growth(a.compact_growth() * a.compact_growth());
    return r.take();
}

// Multiplies each polynomial of the text by the plaintext's one polynomial, which scales the whole
// decryption sum c0 + c1*s + ... by p. It therefore works for two or three polynomials alike, and
// the result has as many as `c`. The plaintext must be in the basis and form of `c`.
std::unique_ptr<UnitCiphertext> CKKSCoreTexts::multiply_plaintext(const UnitCiphertext& c, const UnitPlaintext& p,
                                                                  bool keep_rescaled) {
    DataFlags flags = flags_or(c.flags(), p.flags());
    // With keep_rescaled set, the bit survives when either operand carries it, because the flags
    // were merged by union one line earlier.
    if (!keep_rescaled) flags = without(flags, data_flag::rescaled);
    const int32_t id = c.moduli_id();
    const int32_t rows = chain_count_of(c);
    auto r = scratch(new_unit_ciphertext(flags, id, c.polynomial_count()));
    ResiduePolynomial* p0 = view(p, 0);
    for (int32_t i = 0; i < c.polynomial_count(); ++i) mont_mult(view(c, i), p0, view(*r, i), id, rows, 0, 0);
    if (parameters_.compact()) r->set_compact_growth(c.compact_growth() * p.compact_growth());
    return r.take();
}

// Adds c * p onto `sum` without creating a text, for long sums of products. The closing reduction
// is left to reduce_sum, which can then run once after the last term instead of after each one.
void CKKSCoreTexts::multiply_plaintext_accumulate(UnitCiphertext& sum, const UnitCiphertext& c,
                                                  const UnitPlaintext& p) {
    // The words of one multiply-add per polynomial; a pair of polynomials reads the plaintext once.
    multiply_plaintext_add(sum, c, p);
    // The sum keeps its own form and level bits; a single complex factor in one of the terms is
    // enough to make it complex from then on.
    sum.set_flags(with_complex_of(sum.flags(), flags_or(c.flags(), p.flags())));
}

// Closing step of a run of multiply_plaintext_accumulate calls, done in place. One conditional
// subtraction is enough because the words lie below 2q: with q = 17, a word 20 becomes 3 and a
// word 5 stays. Words of 2q or more would not come out reduced.
void CKKSCoreTexts::reduce_sum(UnitCiphertext& sum) {
    const int32_t id = sum.moduli_id();
    const int32_t rows = chain_count_of(sum);
    for (int32_t i = 0; i < sum.polynomial_count(); ++i) reduce_2q_to_q(view(sum, i), view(sum, i), id, rows);
}

// Spreads the plaintext's integer coefficients over the prime rows, transforms them once, then
// multiplies each polynomial of `c` by the result. The text has to be in NTT form, since its basis
// id is taken as the NTT basis and the coefficient basis is derived from it.
std::unique_ptr<UnitCiphertext> CKKSCoreTexts::multiply_light_plaintext(const UnitCiphertext& c,
                                                                        const UnitLightPlaintext& l) {
    // The result is a full text, so the light bit goes too. The same flags serve the temporary and
    // the result, which gives both the special-prime rows when `c` has them.
    const DataFlags flags = without(flags_or(c.flags(), l.flags()), data_flag::rescaled | data_flag::light);
    const int32_t ntt_basis = c.moduli_id();
    const int32_t coefficient_basis = parameters_.intt_moduli_id(ntt_basis);
    auto t = scratch(new_unit_plaintext(flags, ntt_basis, 1));
    // The temporary's one polynomial is used twice, first for coefficients under the coefficient
    // basis and then for NTT values under the text's basis, so no second buffer is needed.
    ResiduePolynomial* coefficients = view_at(*t, 0, coefficient_basis);
    // A key-basis text (special primes included, as in the keyed matrix product) needs the integers in
    // its special-prime rows too.
    const bool extended = is_extended(flags) != 0;
    const int32_t rows_of_l = parameters_.chain_count(coefficient_basis, extended);
    // The single row of integers is written into each of the rows_of_l prime rows; the words are
    // not yet residues at this point.
    tile_unsigned(polynomial_of(l, 0), coefficients, coefficient_basis, 0, rows_of_l, 0, 0);
    // The light words reach far beyond [0, 2q) (up to 2^62 in magnitude); the product by 1 brings
    // them into it, where the transform takes its inputs.
    auto one = scratch(context_.integer_multiplier(1, coefficient_basis, extended));
    mont_enter(coefficients, coefficients, multiplier_values(*one), coefficient_basis, 0, rows_of_l, 0, 0);
    // Must follow the product by 1, and overwrites the coefficients: input and output are views of
    // the same polynomial.
    ntt_polynomial(coefficients, view(*t, 0), ntt_basis);
    const int32_t rows = chain_count_of(c);
    auto r = scratch(new_unit_ciphertext(flags, ntt_basis, c.polynomial_count()));
    ResiduePolynomial* t0 = view(*t, 0);
    for (int32_t i = 0; i < c.polynomial_count(); ++i) mont_mult(view(c, i), t0, view(*r, i), ntt_basis, rows, 0, 0);
    return r.take();
}

// Multiplies by a real constant and leaves the result in the basis of level - 1, so the level has
// to be at least 1. An unrescaled text is multiplied in its own basis and then rescaled, while a
// rescaled one is already there and needs the product alone.
std::unique_ptr<UnitCiphertext> CKKSCoreTexts::multiply_double_scalar(const UnitCiphertext& c, double value) {
    const int32_t level = c.level();
    const bool rescaled = is_rescaled(c.flags()) != 0;
    const int32_t text_basis = c.moduli_id();
    const int32_t rows = parameters_.chain_count(text_basis, false);
    // The constant is turned into one residue per prime; the level and the rescaled state are
    // passed along because they decide the scale at which it has to be encoded.
    auto m = scratch(context_.scalar_multiplier(level, rescaled, value));
    const uint64_t* w = multiplier_values(*m);
    // Both branches end in the same place: a text of level 5 gives an unrescaled text in the basis
    // of level 4, whichever form it came in.
    auto r = scratch(new_unit_ciphertext(without(c.flags(), data_flag::rescaled),
                                         parameters_.level_moduli_id(level - 1), c.polynomial_count()));
    for (int32_t i = 0; i < c.polynomial_count(); ++i) {
        if (rescaled) {
            // Already in the basis of level - 1: the product drops no prime, only the rescaled bit.
            ResiduePolynomial* ri = view(*r, i);
            mont_enter(view(c, i), ri, w, text_basis, 0, rows, 0, 0);
            reduce_2q_to_q(ri, ri, text_basis, 0, rows, 0, 0);
        } else {
            // The product still has the rows of the text's basis, more than the result holds, so
            // it needs a buffer of its own until the rescale.
            auto t = scratch(new_basis_polynomial(text_basis));
            mont_enter(view(c, i), t.get(), w, text_basis, 0, rows, 0, 0);
            reduce_2q_to_q(t.get(), t.get(), text_basis, 0, rows, 0, 0);
            // The scratch rows hold the level basis only, so the rescale reads those.
            rescale_polynomial(t.get(), view(*r, i), text_basis, false);
        }
    }
    return r.take();
}

// Computes values[0] * terms[0] + values[1] * terms[1] + ... and rescales the sums instead of the
// products: three unrescaled terms of two polynomials take two rescales, not six. Level, basis,
// rescaled state and polynomial count are read from the first term, so the others must match it.
// `terms` must not be empty, and `values` needs at least as many entries.
std::unique_ptr<UnitCiphertext> CKKSCoreTexts::multiply_double_scalars_and_add(
    const std::vector<const UnitCiphertext*>& terms, const std::vector<double>& values) {
    const UnitCiphertext& c = *terms.front();
    const int32_t level = c.level();
    const bool rescaled = is_rescaled(c.flags()) != 0;
    const int32_t text_basis = c.moduli_id();
    const int32_t rows = parameters_.chain_count(text_basis, false);
    const int32_t count = c.polynomial_count();
    DataFlags flags = c.flags();
    // Merged over the whole list, so that one complex term among real ones marks the sum as
    // complex.
    for (const UnitCiphertext* t : terms) flags = flags_or(flags, t->flags());
    auto r = scratch(
        new_unit_ciphertext(without(flags, data_flag::rescaled), parameters_.level_moduli_id(level - 1), count));
    // A rescaled text is already in the basis of level - 1: the sums are the result. Otherwise they
    // are taken in the text's basis and rescaled once each.
    using Sum = decltype(scratch(std::unique_ptr<Polynomial>()));
    // `sums` owns the intermediate buffers while `acc` holds bare pointers, into them or into the
    // result. It therefore has to live until the last loop has read them.
    std::vector<Sum> sums;
    std::vector<ResiduePolynomial*> acc;
    for (int32_t i = 0; i < count; ++i) {
        if (rescaled) {
            acc.push_back(view(*r, i));
        } else {
            sums.push_back(scratch(new_basis_polynomial(text_basis)));
            acc.push_back(sums.back().get());
        }
    }
    for (size_t k = 0; k < terms.size(); ++k) {
        auto m = scratch(context_.scalar_multiplier(level, rescaled, values[k]));
        const uint64_t* w = multiplier_values(*m);
        const UnitCiphertext& t = *terms[k];
        // The first term overwrites the accumulators instead of adding, so the fresh buffers need
        // no clearing.
        if (k == 0) {
            // Products in [0, 2q), the sums kept there until the end.
            for (int32_t i = 0; i < count; ++i)
                mont_enter(view(t, i), acc[static_cast<size_t>(i)], w, text_basis, 0, rows, 0, 0);
            continue;
        }
        int32_t i = 0;
        // Polynomials are taken two at a time: a count of 2 is one pair with nothing left, a count
        // of 3 is one pair and then polynomial 2 alone in the line after the loop.
        for (; i + 1 < count; i += 2)
            mont_enter_add_pair(view(t, i), view(t, i + 1), acc[static_cast<size_t>(i)],
                                acc[static_cast<size_t>(i) + 1], w, text_basis, rows);
        if (i < count) mont_enter_add(view(t, i), acc[static_cast<size_t>(i)], w, text_basis, rows);
    }
    for (int32_t i = 0; i < count; ++i) {
        ResiduePolynomial* sum = acc[static_cast<size_t>(i)];
        // One reduction from [0, 2q) to [0, q) for the finished sum, ahead of the rescale. For a
        // rescaled text it is the last step, as the accumulator is the result's own polynomial.
        reduce_2q_to_q(sum, sum, text_basis, 0, rows, 0, 0);
        if (!rescaled) rescale_polynomial(sum, view(*r, i), text_basis, false);
    }
    return r.take();
}

// Multiplies the message by a whole number and leaves scale, basis and flags as they are: k = 3
// triples the values at the same level. That is why it needs no rescale, unlike
// multiply_double_scalar.
std::unique_ptr<UnitCiphertext> CKKSCoreTexts::multiply_integer_scalar(const UnitCiphertext& c, uint64_t k) {
    const int32_t text_basis = c.moduli_id();
    auto m = scratch(context_.integer_multiplier(k, text_basis));
    const uint64_t* w = multiplier_values(*m);
    // The row count comes from the multiplier itself, so the kernels do not read past its entries.
    const int32_t rows = m->count();
    auto r = scratch(new_unit_ciphertext(c.flags(), text_basis, c.polynomial_count()));
    for (int32_t i = 0; i < c.polynomial_count(); ++i) {
        ResiduePolynomial* ri = view(*r, i);
        mont_enter(view(c, i), ri, w, text_basis, 0, rows, 0, 0);
        reduce_2q_to_q(ri, ri, text_basis, 0, rows, 0, 0);
    }
    return r.take();
}

// ---- Subtractions ----

namespace {

// -x over `rows` rows: NTT-form values may still be lazy, coefficient-form ones are reduced.
void negate_rows(CKKSEngineCore& core, const ResiduePolynomial* in, ResiduePolynomial* out, int32_t id, int32_t rows,
                 bool ntt) {
    if (ntt)
        core.reduce_negate_make_unsigned(in, out, id, rows);
    else
        core.negate_make_unsigned(in, out, id, rows);
}

}  // namespace

// Subtracts polynomial by polynomial. Basis, rows and polynomial count come from `a`, so `b` must
// share the basis and have at least as many polynomials. The flags are merged by union here,
// whereas the plaintext variants take over just the complex bit.
std::unique_ptr<UnitCiphertext> CKKSCoreTexts::subtract(const UnitCiphertext& a, const UnitCiphertext& b) {
    const int32_t id = a.moduli_id();
    const int32_t rows = chain_count_of(a);
    auto r = scratch(new_unit_ciphertext(flags_or(a.flags(), b.flags()), id, a.polynomial_count()));
    for (int32_t i = 0; i < a.polynomial_count(); ++i) mont_sub_reduce(view(a, i), view(b, i), view(*r, i), id, rows);
    return r.take();
}

// Handles a three-polynomial `a` minus a two-polynomial `b`. The missing third polynomial of `b`
// counts as zero, so the one of `a` is copied unchanged.
std::unique_ptr<UnitCiphertext> CKKSCoreTexts::subtract_unrelinearized(const UnitCiphertext& a,
                                                                       const UnitCiphertext& b) {
    const int32_t id = a.moduli_id();
    const int32_t rows = parameters_.chain_count(id, false);
    auto r = scratch(new_unit_ciphertext(flags_or(a.flags(), b.flags()), id, 3));
    mont_sub_reduce(view(a, 0), view(b, 0), view(*r, 0), id, rows);
    mont_sub_reduce(view(a, 1), view(b, 1), view(*r, 1), id, rows);
    copy_rows(view(a, 2), view(*r, 2), rows, 0, 0);
    return r.take();
}

// The mirror case, where `b` has the third polynomial. Basis and rows are therefore read from `b`,
// and the third result is 0 - b2, which needs a negation and not a copy.
std::unique_ptr<UnitCiphertext> CKKSCoreTexts::subtract_from_unrelinearized(const UnitCiphertext& a,
                                                                            const UnitCiphertext& b) {
    const int32_t id = b.moduli_id();
    const int32_t rows = parameters_.chain_count(id, false);
    auto r = scratch(new_unit_ciphertext(flags_or(a.flags(), b.flags()), id, 3));
    mont_sub_reduce(view(a, 0), view(b, 0), view(*r, 0), id, rows);
    mont_sub_reduce(view(a, 1), view(b, 1), view(*r, 1), id, rows);
    reduce_negate_make_unsigned(view(b, 2), view(*r, 2), id, rows);
    return r.take();
}

// A plaintext enters the decryption sum c0 + c1*s + ... without a power of s, so subtracting it
// changes polynomial 0 and the others are copied.
std::unique_ptr<UnitCiphertext> CKKSCoreTexts::subtract_plaintext(const UnitCiphertext& c, const UnitPlaintext& p) {
    const int32_t id = c.moduli_id();
    const int32_t rows = chain_count_of(c);
    auto r = scratch(new_unit_ciphertext(with_complex_of(c.flags(), p.flags()), id, c.polynomial_count()));
    mont_sub_reduce(view(c, 0), view(p, 0), view(*r, 0), id, rows);
    for (int32_t i = 1; i < c.polynomial_count(); ++i) copy_rows(view(c, i), view(*r, i), rows, 0, 0);
    return r.take();
}

// Computes p - c. The sign of the whole text flips, so polynomial 0 becomes p - c0 and the others
// are negated rather than copied: modulo 17, a residue 5 turns into 12.
std::unique_ptr<UnitCiphertext> CKKSCoreTexts::subtract_from_plaintext(const UnitPlaintext& p,
                                                                       const UnitCiphertext& c) {
    const int32_t id = c.moduli_id();
    const int32_t rows = chain_count_of(c);
    const bool ntt = is_ntt(c.flags()) != 0;
    auto r = scratch(new_unit_ciphertext(with_complex_of(c.flags(), p.flags()), id, c.polynomial_count()));
    mont_sub_reduce(view(p, 0), view(c, 0), view(*r, 0), id, rows);
    for (int32_t i = 1; i < c.polynomial_count(); ++i) negate_rows(*this, view(c, i), view(*r, i), id, rows, ntt);
    return r.take();
}

// Polynomial 0 of the result first holds the converted plaintext and is then overwritten by the
// difference, which saves a temporary.
std::unique_ptr<UnitCiphertext> CKKSCoreTexts::subtract_light_plaintext(const UnitCiphertext& c,
                                                                        const UnitLightPlaintext& l) {
    const int32_t id = c.moduli_id();
    const int32_t rows = chain_count_of(c);
    auto r = scratch(new_unit_ciphertext(with_complex_of(c.flags(), l.flags()), id, c.polynomial_count()));
    ResiduePolynomial* r0 = view(*r, 0);
    light_to_text_polynomial(c, l, r0);
    mont_sub_reduce(view(c, 0), r0, r0, id, rows);
    for (int32_t i = 1; i < c.polynomial_count(); ++i) copy_rows(view(c, i), view(*r, i), rows, 0, 0);
    return r.take();
}

std::unique_ptr<UnitCiphertext> CKKSCoreTexts::subtract_from_light_plaintext(const UnitLightPlaintext& l,
                                                                             const UnitCiphertext& c) {
    const int32_t id = c.moduli_id();
    const int32_t rows = chain_count_of(c);
    const bool ntt = is_ntt(c.flags()) != 0;
    auto r = scratch(new_unit_ciphertext(with_complex_of(c.flags(), l.flags()), id, c.polynomial_count()));
    ResiduePolynomial* r0 = view(*r, 0);
    light_to_text_polynomial(c, l, r0);
    // The operand order is swapped against subtract_light_plaintext, and the converted plaintext
    // is again overwritten by the result.
    mont_sub_reduce(r0, view(c, 0), r0, id, rows);
    for (int32_t i = 1; i < c.polynomial_count(); ++i) negate_rows(*this, view(c, i), view(*r, i), id, rows, ntt);
    return r.take();
}

// Writes the differences over `a`, which keeps its own form and level bits and takes over just the
// complex bit of `b`.
void CKKSCoreTexts::subtract_in_place(UnitCiphertext& a, const UnitCiphertext& b) {
    const int32_t id = a.moduli_id();
    const int32_t rows = chain_count_of(a);
    for (int32_t i = 0; i < a.polynomial_count(); ++i) {
        ResiduePolynomial* ai = view(a, i);
        mont_sub_reduce(ai, view(b, i), ai, id, rows);
    }
    a.set_flags(with_complex_of(a.flags(), b.flags()));
}

// The polynomials after the first stay as they are, so the in-place form touches polynomial 0 and
// the flags and copies nothing.
void CKKSCoreTexts::subtract_plaintext_in_place(UnitCiphertext& c, const UnitPlaintext& p) {
    ResiduePolynomial* c0 = view(c, 0);
    mont_sub_reduce(c0, view(p, 0), c0, c.moduli_id(), chain_count_of(c));
    c.set_flags(with_complex_of(c.flags(), p.flags()));
}

// Unlike subtract_plaintext_in_place it has to rewrite every polynomial, since the sign of the
// whole text changes.
void CKKSCoreTexts::subtract_from_plaintext_in_place(const UnitPlaintext& p, UnitCiphertext& c) {
    const int32_t id = c.moduli_id();
    const int32_t rows = chain_count_of(c);
    const bool ntt = is_ntt(c.flags()) != 0;
    ResiduePolynomial* c0 = view(c, 0);
    mont_sub_reduce(view(p, 0), c0, c0, id, rows);
    for (int32_t i = 1; i < c.polynomial_count(); ++i) {
        ResiduePolynomial* ci = view(c, i);
        negate_rows(*this, ci, ci, id, rows, ntt);
    }
    c.set_flags(with_complex_of(c.flags(), p.flags()));
}

void CKKSCoreTexts::subtract_light_plaintext_in_place(UnitCiphertext& c, const UnitLightPlaintext& l) {
    // Polynomial 0 of `c` is still an operand, so the converted plaintext needs its own buffer. It
    // is created with the flags and basis of `c`, whose layout light_to_text_polynomial writes.
    auto t = scratch(new_unit_plaintext(c.flags(), c.moduli_id(), 1));
    ResiduePolynomial* t0 = view(*t, 0);
    light_to_text_polynomial(c, l, t0);
    ResiduePolynomial* c0 = view(c, 0);
    mont_sub_reduce(c0, t0, c0, c.moduli_id(), chain_count_of(c));
    c.set_flags(with_complex_of(c.flags(), l.flags()));
}

// Combines the temporary of subtract_light_plaintext_in_place with the negation of the remaining
// polynomials: t0 - c0 goes into polynomial 0 and the rest change sign.
void CKKSCoreTexts::subtract_from_light_plaintext_in_place(const UnitLightPlaintext& l, UnitCiphertext& c) {
    const int32_t id = c.moduli_id();
    const int32_t rows = chain_count_of(c);
    const bool ntt = is_ntt(c.flags()) != 0;
    auto t = scratch(new_unit_plaintext(c.flags(), id, 1));
    ResiduePolynomial* t0 = view(*t, 0);
    light_to_text_polynomial(c, l, t0);
    ResiduePolynomial* c0 = view(c, 0);
    mont_sub_reduce(t0, c0, c0, id, rows);
    for (int32_t i = 1; i < c.polynomial_count(); ++i) {
        ResiduePolynomial* ci = view(c, i);
        negate_rows(*this, ci, ci, id, rows, ntt);
    }
    c.set_flags(with_complex_of(c.flags(), l.flags()));
}

// Writes the plaintext into `destination` in the basis, form and scale of `c`, so that the callers
// can subtract it from polynomial 0 directly. The integers are tiled over the prime rows,
// multiplied by the scale factor k, and then either transformed or reduced, depending on the form
// of `c`. Special-prime rows are not filled.
void CKKSCoreTexts::light_to_text_polynomial(const UnitCiphertext& c, const UnitLightPlaintext& l,
                                             ResiduePolynomial* destination) {
    const int32_t text_basis = c.moduli_id();
    const bool rescaled = is_rescaled(c.flags()) != 0;
    // A light plaintext holds values at the rescaled scale of its level; an unrescaled text needs them
    // at its unrescaled scale, a whole multiple (the dropped primes) up to the truncation.
    uint64_t k = 1;
    if (!rescaled) {
        const long double ratio = context_.level_scale(c.level()) / context_.rescaled_level_scale(c.level());
        // The cast drops the fraction: a ratio of 1000.4 gives k = 1000, a relative error of 0.04
        // percent that shrinks as the ratio grows. The ratio has to lie between 1 and 2^64 for k
        // to be meaningful.
        k = static_cast<uint64_t>(ratio);
    }
    if (is_ntt(c.flags()) != 0) {
        const int32_t coefficient_basis = parameters_.intt_moduli_id(text_basis);
        ResiduePolynomial* v = view_at(destination, coefficient_basis);
        const int32_t rows = parameters_.chain_count(coefficient_basis, false);
        tile_unsigned(polynomial_of(l, 0), v, coefficient_basis, 0, rows, 0, 0);
        // Also for k = 1: the product brings the words into [0, 2q), where the transform takes its
        // inputs.
        auto m = scratch(context_.integer_multiplier(k, coefficient_basis));
        mont_enter(v, v, multiplier_values(*m), coefficient_basis, 0, rows, 0, 0);
        const int32_t ntt_basis = parameters_.ntt_moduli_id(coefficient_basis);
        // Writes the NTT values over the coefficients, through a second view of the same
        // polynomial.
        ntt_polynomial(v, view_at(destination, ntt_basis), ntt_basis);
    } else {
        ResiduePolynomial* d = view_at(destination, text_basis);
        const int32_t rows = parameters_.chain_count(text_basis, false);
        tile_unsigned(polynomial_of(l, 0), d, text_basis, 0, rows, 0, 0);
        auto m = scratch(context_.integer_multiplier(k, text_basis));
        mont_enter(d, d, multiplier_values(*m), text_basis, 0, rows, 0, 0);
        // No transform follows in coefficient form, so the words are brought from [0, 2q) to [0,
        // q) here.
        reduce_2q_to_q(d, d, text_basis, 0, rows, 0, 0);
    }
}

}  // namespace ostrel::fhe
