// Unit additions and copies of the engine core: sums of ciphertexts, plaintexts, light plaintexts
// and real constants, in place or into new texts, and clones.
#include <memory>

#include "ostrel/ckks/core/ckks_engine_core.h"
#include "ostrel/ckks/core/multiplier_2d.h"
#include "ostrel/data/polynomial.h"
#include "ostrel/data/unit_texts.h"

namespace ostrel::fhe {

namespace {

// A sum keeps the text's form and level bits, but its message is complex as soon as either operand's
// is: otherwise complex values added to a real text would decrypt as reals.
constexpr DataFlags with_complex_of(DataFlags text, DataFlags operand) {
    // The mask keeps only the operand's complex bit, so its form and level bits cannot leak into
    // the result: a real NTT text plus a complex operand comes out as NTT and complex, whatever
    // else the operand carries.
    return flags_or(text, flags_and(operand, data_flag::complex));
}

}  // namespace

// The basis, row count and polynomial count come from a alone, so b must share a's basis and have
// at least as many polynomials; a third polynomial in b would be ignored if a has two.
std::unique_ptr<UnitCiphertext> CKKSCoreTexts::add(const UnitCiphertext& a, const UnitCiphertext& b) {
    const int32_t id = a.moduli_id();
    const int32_t rows = chain_count_of(a);
    auto r = scratch(new_unit_ciphertext(flags_or(a.flags(), b.flags()), id, a.polynomial_count()));
    for (int32_t i = 0; i < a.polynomial_count(); ++i)
        mont_add_reduce(view(a, i), view(b, i), view(*r, i), id, rows, 0, 0, 0);
    // In compact NTT form the growth counts add up. ntt_text gives a fresh text a growth of 1, so
    // the sum of two fresh texts carries 2.
    if (parameters_.compact() && is_ntt(r->flags()) != 0)
        r->set_compact_growth(a.compact_growth() + b.compact_growth());
    return r.take();
}

// Here a is the three-polynomial operand: b contributes its first two polynomials, and the third
// is taken from a unchanged. Swapping the arguments is therefore not allowed when b has two
// polynomials.
std::unique_ptr<UnitCiphertext> CKKSCoreTexts::add_unrelinearized(const UnitCiphertext& a, const UnitCiphertext& b) {
    const int32_t id = a.moduli_id();
    const int32_t rows = parameters_.chain_count(id, false);
    auto r = scratch(new_unit_ciphertext(flags_or(a.flags(), b.flags()), id, 3));
    mont_add_reduce(view(a, 0), view(b, 0), view(*r, 0), id, rows, 0, 0, 0);
    mont_add_reduce(view(a, 1), view(b, 1), view(*r, 1), id, rows, 0, 0, 0);
    copy_rows(view(a, 2), view(*r, 2), chain_count_of(a), 0, 0);
    return r.take();
}

// Decryption adds polynomial 0 to the others multiplied by powers of the secret, so a plaintext is
// added to polynomial 0 and the rest are copied.
std::unique_ptr<UnitCiphertext> CKKSCoreTexts::add_plaintext(const UnitCiphertext& a, const UnitPlaintext& p) {
    const int32_t id = a.moduli_id();
    const int32_t rows = chain_count_of(a);
    auto r = scratch(new_unit_ciphertext(with_complex_of(a.flags(), p.flags()), id, a.polynomial_count()));
    mont_add_reduce(view(a, 0), view(p, 0), view(*r, 0), id, rows, 0, 0, 0);
    for (int32_t i = 1; i < a.polynomial_count(); ++i) copy_rows(view(a, i), view(*r, i), rows, 0, 0);
    if (parameters_.compact() && is_ntt(r->flags()) != 0)
        r->set_compact_growth(a.compact_growth() + p.compact_growth());
    return r.take();
}

std::unique_ptr<UnitCiphertext> CKKSCoreTexts::add_light_plaintext(const UnitCiphertext& a,
                                                                   const UnitLightPlaintext& l) {
    const int32_t id = a.moduli_id();
    const int32_t rows = chain_count_of(a);
    auto r = scratch(new_unit_ciphertext(with_complex_of(a.flags(), l.flags()), id, a.polynomial_count()));
    ResiduePolynomial* r0 = view(*r, 0);
    // The light text is expanded straight into r0, which then serves as both addend and
    // destination of the sum, so no temporary polynomial is needed. The expansion has to come
    // first.
    light_to_text_polynomial(a, l, r0);
    mont_add_reduce(view(a, 0), r0, r0, id, rows, 0, 0, 0);
    for (int32_t i = 1; i < a.polynomial_count(); ++i) copy_rows(view(a, i), view(*r, i), rows, 0, 0);
    return r.take();
}

std::unique_ptr<UnitCiphertext> CKKSCoreTexts::add_double_scalar(const UnitCiphertext& a, double value) {
    const int32_t id = a.moduli_id();
    const int32_t rows = chain_count_of(a);
    const bool ntt = is_ntt(a.flags()) != 0;
    // The constants are built for a's level, rescaled state and form, so that the addend has the
    // same scale and layout as the values it joins.
    auto m = scratch(context_.scalar_addend(a.level(), is_rescaled(a.flags()) != 0, ntt, value));
    // c points into m, so m has to stay alive until the additions below are done.
    const uint64_t* c = multiplier_values(*m);
    // The addend has one constant per row of the level basis; special-prime rows of an extended text
    // are copied unchanged rather than read past the constants.
    const int32_t added = m->count() < rows ? m->count() : rows;
    auto r = scratch(new_unit_ciphertext(a.flags(), id, a.polynomial_count()));
    ResiduePolynomial* a0 = view(a, 0);
    ResiduePolynomial* r0 = view(*r, 0);
    // In NTT form a constant polynomial is the same value at every point; in coefficient form it is
    // coefficient 0.
    if (ntt)
        add_scalar_tiled(a0, r0, c, added);
    else
        add_scalar(a0, r0, c, added);
    // With 5 rows and 4 constants, this copies 1 row starting at row 4 in both source and
    // destination.
    if (added < rows) copy_rows(a0, r0, rows - added, added, added);
    // The scalar addition leaves sums below 2q, for example 12 + 9 = 21 for q = 17, and this step
    // brings them back to 4. It covers the level rows and leaves out the special-prime rows, which
    // were merely copied.
    reduce_2q_to_q(r0, r0, id, 0, parameters_.chain_count(id, false), 0, 0);
    for (int32_t i = 1; i < a.polynomial_count(); ++i) copy_rows(view(a, i), view(*r, i), rows, 0, 0);
    return r.take();
}

// a0 is both input and output. The flags are updated afterwards, since a complex plaintext makes a
// formerly real ciphertext complex.
void CKKSCoreTexts::add_plaintext_in_place(UnitCiphertext& a, const UnitPlaintext& p) {
    ResiduePolynomial* a0 = view(a, 0);
    mont_add_reduce(a0, view(p, 0), a0, a.moduli_id(), chain_count_of(a), 0, 0, 0);
    a.set_flags(with_complex_of(a.flags(), p.flags()));
}

void CKKSCoreTexts::add_light_plaintext_in_place(UnitCiphertext& a, const UnitLightPlaintext& l) {
    // Unlike add_light_plaintext, the expansion needs its own polynomial, because a0 still holds
    // the other operand. It takes a's flags and basis, so both sides of the sum have the same form
    // and rows.
    auto t = scratch(new_unit_plaintext(a.flags(), a.moduli_id(), 1));
    ResiduePolynomial* t0 = view(*t, 0);
    light_to_text_polynomial(a, l, t0);
    ResiduePolynomial* a0 = view(a, 0);
    mont_add_reduce(a0, t0, a0, a.moduli_id(), chain_count_of(a), 0, 0, 0);
    a.set_flags(with_complex_of(a.flags(), l.flags()));
}

void CKKSCoreTexts::add_in_place(UnitCiphertext& a, const UnitCiphertext& b) {
    const int32_t id = a.moduli_id();
    const int32_t rows = chain_count_of(a);
    for (int32_t i = 0; i < a.polynomial_count(); ++i) {
        ResiduePolynomial* ai = view(a, i);
        mont_add_reduce(ai, view(b, i), ai, id, rows, 0, 0, 0);
    }
    // Only the complex bit is taken from b, whereas add joins both flag sets. The NTT bit of a is
    // unchanged, so the growth test below still sees a's original form.
    a.set_flags(with_complex_of(a.flags(), b.flags()));
    if (parameters_.compact() && is_ntt(a.flags()) != 0) a.set_compact_growth(a.compact_growth() + b.compact_growth());
}

std::unique_ptr<UnitCiphertext> CKKSCoreTexts::clone_ciphertext(const UnitCiphertext& a) {
    // The count follows the text's own flags, so special-prime rows of an extended text are cloned
    // as well.
    const int32_t rows = chain_count_of(a);
    auto r = scratch(new_unit_ciphertext(a.flags(), a.moduli_id(), a.polynomial_count()));
    for (int32_t i = 0; i < a.polynomial_count(); ++i) copy_rows(view(a, i), view(*r, i), rows, 0, 0);
    return r.take();
}

std::unique_ptr<UnitPlaintext> CKKSCoreTexts::clone_plaintext(const UnitPlaintext& p) {
    const int32_t rows = chain_count_of(p);
    auto r = scratch(new_unit_plaintext(p.flags(), p.moduli_id(), p.polynomial_count()));
    for (int32_t i = 0; i < p.polynomial_count(); ++i) copy_rows(view(p, i), view(*r, i), rows, 0, 0);
    return r.take();
}

std::unique_ptr<UnitLightPlaintext> CKKSCoreTexts::clone_light_plaintext(const UnitLightPlaintext& l) {
    auto r = scratch(new_unit_light_plaintext(l.flags(), l.moduli_id(), l.level()));
    // A light text has one row per polynomial whatever its level, so a single row is copied and no
    // chain count is consulted.
    for (int32_t i = 0; i < l.polynomial_count(); ++i) copy_rows(polynomial_of(l, i), polynomial_of(*r, i), 1, 0, 0);
    return r.take();
}

}  // namespace ostrel::fhe
