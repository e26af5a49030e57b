// The key-switched operations on ciphertexts: relinearization, conjugation and rotation (plain and
// hoisted from one decomposition), the division of an undivided switch, and the moves into and out of
// the key basis that let a sum of hoisted rotations be divided by P once.
#include <memory>
#include <stdexcept>

#include "ostrel/ckks/core/ckks_engine_core.h"
#include "ostrel/data/automorphism_key.h"
#include "ostrel/data/key_switcher.h"
#include "ostrel/data/permutation_parameters_2d.h"
#include "ostrel/data/polynomial.h"
#include "ostrel/data/relinearization_key.h"
#include "ostrel/data/unit_texts.h"

namespace ostrel::fhe {

namespace {

// Takes one polynomial of a ciphertext from one secret to another and rebuilds a two-polynomial
// result around it. Where the layout is flat, relinearize() and the rotations pass the other
// polynomials to the division as addends. Rotations apply the automorphism after the switch,
// conjugate() before it. For a sum of rotations the order is scale_up_to_key_basis(), then
// rotate_ntt_decomposed() for the terms, then reduce_from_key_basis(). Working texts sit in
// scratch holders, and results leave them through take().
constexpr DataFlags without(DataFlags flags, DataFlags bits) { return flags_and(flags, flags_not(bits)); }

}  // namespace

// Needs three polynomials in NTT form and returns two as coefficients. The key leads from the
// square of the secret to the secret itself, so the two switched polynomials of c2 add directly
// onto c0 and c1.
std::unique_ptr<UnitCiphertext> CKKSCoreKeySwitching::relinearize(const UnitCiphertext& x,
                                                                  const RelinearizationKey& key) {
    const int32_t ntt_basis = x.moduli_id();
    const int32_t coefficient_basis = parameters_.intt_moduli_id(ntt_basis);
    auto r = scratch(new_unit_ciphertext(without(x.flags(), data_flag::ntt), coefficient_basis, 2));
    ResiduePolynomial* r0 = view(*r, 0);
    ResiduePolynomial* r1 = view(*r, 1);
    if (!parameters_.compact()) {
        // c0 and c1 join the switch of c2 as P c0 and P c1 before its division, which saves their inverse
        // transforms and gives the same canonical words as adding them afterwards.
        SwitchAddends addends;
        addends.ntt0 = view(x, 0);
        addends.ntt1 = view(x, 1);
        // SwitchInput tells the two forms apart by slot: coefficients go first, NTT values second,
        // and the other slot is null. c2 is in NTT form here, whereas rotate() fills the first
        // slot.
        switch_rows(SwitchInput{nullptr, view(x, 2)}, *key.key(), ntt_basis, addends, r0, r1);
        return r.take();
    }
    intt_polynomial(view(x, 0), r0, coefficient_basis);
    intt_polynomial(view(x, 1), r1, coefficient_basis);
    auto s = scratch(key_switch_ntt(view(x, 2), *key.key(), ntt_basis));
    const int32_t rows = chain_count_of(*r);
    mont_add_reduce(r0, view(*s, 0), r0, coefficient_basis, rows, 0, 0, 0);
    mont_add_reduce(r1, view(*s, 1), r1, coefficient_basis, rows, 0, 0, 0);
    // c0 and c1 left NTT form through the extension rows, which the coefficient basis leaves out.
    clear_rows_outside_basis(*r);
    return r.take();
}

// The automorphism runs first and leaves c1 tied to the conjugated secret. The key, made from that
// secret to the plain one, then brings it back, so the two steps can't trade places.
std::unique_ptr<UnitCiphertext> CKKSCoreKeySwitching::conjugate(const UnitCiphertext& x, const ConjugationKey& key) {
    auto y = scratch(automorphism(x, *key.index_map(), *key.sign_map()));
    const int32_t text_basis = x.moduli_id();
    auto s = scratch(key_switch(view(*y, 1), *key.key(), text_basis));
    const int32_t rows = chain_count_of(*y);
    ResiduePolynomial* y0 = view(*y, 0);
    mont_add_reduce(view(*s, 0), y0, y0, text_basis, rows, 0, 0, 0);
    // The second switched polynomial replaces the old c1 instead of adding to it, since the switch
    // has already consumed that one.
    copy_rows(view(*s, 1), view(*y, 1), rows, 0, 0);
    return y.take();
}

std::unique_ptr<UnitCiphertext> CKKSCoreKeySwitching::rotate(const UnitCiphertext& x, const FixedRotationKey& key) {
    if (!parameters_.compact()) {
        // x0 joins k0 after the division: the same canonical words as P x0 before it.
        const int32_t text_basis = x.moduli_id();
        auto z = scratch(new_unit_ciphertext(x.flags(), text_basis, 2));
        SwitchAddends addends;
        addends.coefficients0 = view(x, 0);
        switch_rows(SwitchInput{view(x, 1), nullptr}, *key.key(), text_basis, addends, view(*z, 0), view(*z, 1));
        // Permuting comes last because the key leads to the secret rotated the opposite way;
        // rotating the switched pair turns that secret into the plain one.
        return automorphism(*z, *key.index_map(), *key.sign_map());
    }
    return rotate_decomposed(x, *scratch(decompose(x)), key);
}

std::unique_ptr<UnitCiphertext> CKKSCoreKeySwitching::rotate_from_ntt(const UnitCiphertext& x,
                                                                      const FixedRotationKey& key) {
    if (parameters_.compact()) throw std::logic_error("rotate_from_ntt: the input needs a flat layout");
    const int32_t text_basis = parameters_.intt_moduli_id(x.moduli_id());
    auto z = scratch(new_unit_ciphertext(without(x.flags(), data_flag::ntt), text_basis, 2));
    SwitchAddends addends;
    addends.ntt0 = view(x, 0);
    switch_rows(SwitchInput{nullptr, view(x, 1)}, *key.key(), text_basis, addends, view(*z, 0), view(*z, 1));
    return automorphism(*z, *key.index_map(), *key.sign_map());
}

// The decomposition supplies the part to be switched, but x0 is still read from x, so x must be
// the ciphertext it came from. Both are only read, which lets one decomposition serve several
// keys.
std::unique_ptr<UnitCiphertext> CKKSCoreKeySwitching::rotate_decomposed(const UnitCiphertext& x,
                                                                        const DecomposedUnitCiphertext& decomposition,
                                                                        const FixedRotationKey& key) {
    const int32_t text_basis = x.moduli_id();
    // The shortcut holds only when the text basis is its own key basis. Otherwise the division
    // ends in the key basis and a further drop is due, which mod_down_switched() makes.
    if (!parameters_.compact() && parameters_.key_moduli_id(text_basis) == text_basis) {
        // x0 joins k0 in the division, as in rotate(): the words of P x0 added before it, without its
        // transform over the key basis.
        auto k = scratch(key_inner_product(decomposition, *key.key()));
        auto z = scratch(new_unit_ciphertext(x.flags(), text_basis, 2));
        const std::vector<const uint64_t*> inverses = tables().mod_down_inverses(text_basis);
        divide_by_special_primes(view(*k, 0), view(*z, 0), inverses, true, view(x, 0));
        divide_by_special_primes(view(*k, 1), view(*z, 1), inverses, true);
        return automorphism(*z, *key.index_map(), *key.sign_map());
    }
    auto k = scratch(key_switch_decomposed(x, decomposition, key));
    auto z = scratch(mod_down_switched(x, *k));
    return automorphism(*z, *key.index_map(), *key.sign_map());
}

std::unique_ptr<UnitCiphertext> CKKSCoreKeySwitching::mod_down_switched(const UnitCiphertext& x, KeySwitcher& k) {
    const int32_t text_basis = x.moduli_id();
    const int32_t key_basis = parameters_.key_moduli_id(text_basis);
    auto z = scratch(new_unit_ciphertext(x.flags(), text_basis, 2));
    const std::vector<const uint64_t*> inverses = tables().mod_down_inverses(key_basis);
    for (int32_t i = 0; i < 2; ++i) {
        // zi is the storage of polynomial i of z, seen under the key basis. The division fills it
        // first, and if the text basis differs, the second drop works within that same storage.
        ResiduePolynomial* zi = view_at(*z, i, key_basis);
        divide_by_special_primes(view(k, i), zi, inverses, true);
        if (text_basis != key_basis) mod_down_polynomial(zi, view(*z, i));
    }
    return z.take();
}

// Stays in NTT form and leaves the result undivided, so c0 must already carry the factor P, as
// scale_up_to_key_basis() gives it. c1 isn't read: its share comes through the decomposition.
std::unique_ptr<UnitCiphertext> CKKSCoreKeySwitching::rotate_ntt_decomposed(
    const UnitCiphertext& c, const DecomposedUnitCiphertext& decomposition, const FixedRotationKey& key,
    PermutationParameters2D& table) {
    auto k = scratch(key_inner_product(decomposition, *key.key()));
    const int32_t id = c.moduli_id();
    const int32_t rows = chain_count_of(c);
    ResiduePolynomial* k0 = view(*k, 0);
    mont_add(view(c, 0), k0, k0, id, rows);
    auto r = scratch(new_unit_ciphertext(c.flags(), id, 2));
    for (int32_t i = 0; i < 2; ++i) permute_polynomial(view(*k, i), view(*r, i), tables().indices(table), rows);
    // The sum above isn't reduced, so the growth count rises by one: a freshly scaled c with
    // growth 1 gives a result with growth 2.
    if (parameters_.compact()) r->set_compact_growth(c.compact_growth() + 1);
    return r.take();
}

std::unique_ptr<UnitCiphertext> CKKSCoreKeySwitching::scale_up_to_key_basis(const UnitCiphertext& x) {
    const int32_t text_basis = x.moduli_id();
    const int32_t ntt_basis = parameters_.ntt_moduli_id(text_basis);
    const DataFlags flags = flags_or(x.flags(), data_flag::ntt | data_flag::extended);
    auto r = scratch(new_unit_ciphertext(flags, ntt_basis, x.polynomial_count()));
    const uint64_t* factors = limbs().table_at(BasisTable::extension_products, {text_basis});
    const int32_t rows = chain_count_of(x);
    const int32_t specials = parameters_.special_prime_count();
    for (int32_t i = 0; i < x.polynomial_count(); ++i) {
        ResiduePolynomial* y = view_at(*r, i, text_basis);
        mont_enter(view(x, i), y, factors, text_basis, 0, rows, 0, 0);
        // A multiple of P is zero modulo each special prime, so the special rows need no
        // computing.
        zero_fill(y, specials, rows);
        ntt_polynomial(y, view(*r, i), ntt_basis);
    }
    raise_floor();
    if (parameters_.compact()) r->set_compact_growth(1);
    // The products by P were formed in the power-of-two row, which the NTT basis leaves out.
    clear_rows_outside_basis(*r);
    return r.take();
}

// Takes a finished sum back out of the key basis: each polynomial is divided by P once, however
// many rotations were added, and both flags set by scale_up_to_key_basis() are cleared.
std::unique_ptr<UnitCiphertext> CKKSCoreKeySwitching::reduce_from_key_basis(const UnitCiphertext& x) {
    const int32_t ntt_basis = x.moduli_id();
    const int32_t coefficient_basis = parameters_.intt_moduli_id(ntt_basis);
    const DataFlags flags = without(x.flags(), data_flag::ntt | data_flag::extended);
    auto r = scratch(new_unit_ciphertext(flags, coefficient_basis, x.polynomial_count()));
    const std::vector<const uint64_t*> inverses = tables().mod_down_inverses(coefficient_basis);
    for (int32_t i = 0; i < x.polynomial_count(); ++i)
        divide_by_special_primes(view(x, i), view(*r, i), inverses, false);
    return r.take();
}

}  // namespace ostrel::fhe
