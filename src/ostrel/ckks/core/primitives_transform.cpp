// Number-theoretic transforms and ring automorphisms of residue rows.
#include "ostrel/ckks/core/ckks_engine_core.h"
#include "ostrel/ckks/core/row_checks.h"
#include "ostrel/kernels/dcheck.h"

namespace ostrel::fhe {

// Moves residue rows between coefficient and transform form and applies index maps to them. ntt
// and intt are bare transforms, while to_ntt_form and from_ntt_form add the Montgomery steps
// around them and an optional product or sum. Those two use one fused job when the moduli in range
// are all odd, and otherwise run the same work as separate passes through out.
void CKKSCorePrimitives::ntt(const ResiduePolynomial* in, ResiduePolynomial* out, int32_t id, int32_t first,
                             int32_t count, int32_t in_row, int32_t out_row) {
    OSTREL_DCHECK(basis_has_rows(parameters_, id, first, count));
    limbs().add_ntt(in, out, {id, first}, count, in_row, out_row);
}

void CKKSCorePrimitives::ntt(const ResiduePolynomial* in, ResiduePolynomial* out, int32_t id, int32_t count,
                             int32_t in_row, int32_t out_row) {
    ntt(in, out, id, 0, count, in_row, out_row);
}

void CKKSCorePrimitives::ntt(const ResiduePolynomial* in, ResiduePolynomial* out, int32_t id) {
    ntt(in, out, id, 0, parameters_.chain_count(id, false), 0, 0);
}

// The result still lacks the inverse degree factor and is not yet out of Montgomery form;
// mont_enter_exit supplies both.
void CKKSCorePrimitives::intt(const ResiduePolynomial* in, ResiduePolynomial* out, int32_t id, int32_t first,
                              int32_t count, int32_t in_row, int32_t out_row) {
    OSTREL_DCHECK(basis_has_rows(parameters_, id, first, count));
    limbs().add_intt(in, out, {id, first}, count, in_row, out_row);
}

void CKKSCorePrimitives::intt(const ResiduePolynomial* in, ResiduePolynomial* out, int32_t id, int32_t count,
                              int32_t in_row, int32_t out_row) {
    intt(in, out, id, 0, count, in_row, out_row);
}

void CKKSCorePrimitives::intt(const ResiduePolynomial* in, ResiduePolynomial* out, int32_t id) {
    intt(in, out, id, 0, parameters_.chain_count(id, false), 0, 0);
}

namespace {

// Rows with a power-of-two modulus have no Montgomery form: their form changes take other steps.
bool all_odd_moduli(const uint64_t* moduli, int32_t rows) {
    // Looks at the first rows moduli only, and zero rows count as all odd.
    for (int32_t i = 0; i < rows; ++i)
        if ((moduli[i] & 1) == 0) return false;
    return true;
}

}  // namespace

// factor may be null, which leaves just the transform. It must not be the same polynomial as out,
// because the separate passes overwrite out before factor is read.
void CKKSCorePrimitives::to_ntt_form(const ResiduePolynomial* in, const ResiduePolynomial* factor,
                                     ResiduePolynomial* out, int32_t id, int32_t rows) {
    if (all_odd_moduli(context_.moduli(id, false), rows)) {
        // Each row enters, transforms and takes the product while it is in cache.
        limbs().add_ntt_fused(in, factor, out, {id}, limbs().table_at(BasisTable::montgomery_squares, {id}), rows);
        return;
    }
    // to_montgomery goes through mont_enter, which gives leading even moduli their plain product.
    // It has to come before ntt, which then works in place on out.
    to_montgomery(in, out, id, 0, rows, 0, 0);
    ntt(out, out, id, 0, rows, 0, 0);
    if (factor != nullptr) mont_mult(out, factor, out, id, rows, 0, 0);
}

// The inverse path, with addend optional. addend must be distinct from out, since out is filled
// before the sum is taken.
void CKKSCorePrimitives::from_ntt_form(const ResiduePolynomial* in, const ResiduePolynomial* addend,
                                       ResiduePolynomial* out, int32_t id, int32_t rows) {
    if (all_odd_moduli(context_.moduli(id, false), rows)) {
        limbs().add_intt_fused(in, addend, out, {id}, limbs().table_at(BasisTable::inverse_degree_factors, {id}), rows);
        return;
    }
    intt(in, out, id, 0, rows, 0, 0);
    // Must follow intt and precede the sum: addend is added as it stands, so the transformed rows
    // need their scaling and their exit from Montgomery form first.
    mont_enter_exit(out, out, id, 0, rows, 0, 0);
    if (addend != nullptr) mont_add_reduce(addend, out, out, id, 0, rows, 0, 0, 0);
}

void CKKSCorePrimitives::rotate_polynomial(const ResiduePolynomial* in, ResiduePolynomial* out, const int32_t* index,
                                           const int32_t* sign, int32_t count) {
    limbs().add_rotate_polynomial(in, out, index, sign, count);
}

// Needs the basis, unlike rotate_polynomial, because changing the sign of an unsigned residue
// takes the modulus: under q = 17, minus 5 is stored as 12.
void CKKSCorePrimitives::rotate_polynomial_unsigned(const ResiduePolynomial* in, ResiduePolynomial* out,
                                                    const int32_t* index, const int32_t* sign, int32_t id,
                                                    int32_t count) {
    OSTREL_DCHECK(basis_has_rows(parameters_, id, 0, count));
    limbs().add_rotate_polynomial_unsigned(in, out, index, sign, {id}, count);
}

// Takes an index table but no signs, so values are moved without being changed and no modulus is
// needed.
void CKKSCorePrimitives::permute_polynomial(const ResiduePolynomial* in, ResiduePolynomial* out, const int32_t* index,
                                            int32_t count) {
    limbs().add_permute_polynomial(in, out, index, count);
}

}  // namespace ostrel::fhe
