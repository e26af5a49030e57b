// Montgomery primitives of the CKKS engine core: products, form changes and the fused subtract/enter steps.
// Each resolves its per-row constants from the context and runs on the executor of the core's mode.
#include "ostrel/ckks/core/ckks_engine_core.h"
#include "ostrel/ckks/core/row_checks.h"
#include "ostrel/kernels/dcheck.h"

namespace ostrel::fhe {

// Multiplies residue rows by another polynomial or by one constant per row, under the Montgomery
// constants of a basis range. Entering the form is a product with the montgomery_squares table,
// and leaving it after an inverse transform is a product with inverse_degree_factors, so many
// methods differ mainly in the table they pass. Two conventions exist for the caller's table w:
// some methods index it by basis row and others from the start of the range. Of the methods here,
// mont_enter is the one that sorts out rows with even moduli; elsewhere the range must have odd
// ones.
void CKKSCorePrimitives::mont_mult(const ResiduePolynomial* a, const ResiduePolynomial* b, ResiduePolynomial* out,
                                   int32_t id, int32_t count, int32_t a_row, int32_t b_row) {
    OSTREL_DCHECK(basis_has_rows(parameters_, id, 0, count));
    limbs().add_mont_mult(a, b, out, {id}, count, a_row, b_row);
}

void CKKSCorePrimitives::mont_mult(const ResiduePolynomial* a, const ResiduePolynomial* b, ResiduePolynomial* out,
                                   int32_t id) {
    mont_mult(a, b, out, id, parameters_.chain_count(id, false), 0, 0);
}

// Runs on the steps() executor rather than limbs(), with the operands bundled in one struct and
// the rows taken from basis row 0.
void CKKSCorePrimitives::tensor_product(const TensorOperands& operands, int32_t id, int32_t count) {
    OSTREL_DCHECK(basis_has_rows(parameters_, id, 0, count));
    // b0 null: the square of (a0, a1).
    steps().add_tensor_product(operands, {id}, count);
}

// Works on the full chain with no offsets, so a, b and out must all be laid out from row 0.
void CKKSCorePrimitives::mont_mult_reduce(const ResiduePolynomial* a, const ResiduePolynomial* b,
                                          ResiduePolynomial* out, int32_t id) {
    const int32_t count = parameters_.chain_count(id, false);
    limbs().add_mont_mult_reduce(a, b, out, {id}, count);
}

// acc is both read and written, so it must hold a valid starting value, such as zeros, before the
// first call. The offsets apply to a and b; acc has none.
void CKKSCorePrimitives::mont_mult_add(const ResiduePolynomial* a, const ResiduePolynomial* b, ResiduePolynomial* acc,
                                       int32_t id, int32_t count, int32_t a_row, int32_t b_row) {
    OSTREL_DCHECK(basis_has_rows(parameters_, id, 0, count));
    limbs().add_mont_mult_add(a, b, acc, {id}, count, a_row, b_row);
}

// w is indexed by basis row, so the caller passes the table for the whole basis even when first is
// above 0. Even moduli are expected only as a leading run: the walk ends at the first odd modulus,
// and the rows after it are all handled as Montgomery rows.
void CKKSCorePrimitives::mont_enter(const ResiduePolynomial* in, ResiduePolynomial* out, const uint64_t* w, int32_t id,
                                    int32_t first, int32_t count, int32_t n, int32_t in_row, int32_t out_row) {
    OSTREL_DCHECK(basis_has_rows(parameters_, id, first, count));
    // The leading rows of a compact basis may have power-of-two moduli, which have no Montgomery form:
    // they take the plain product with w[0]. The walk stops at the end of the range even if every row
    // is such a row.
    const uint64_t* host_moduli = context_.moduli(id, false);
    const int32_t end = first + count;
    int32_t l = first;
    // The moduli are read here on the host, whatever mode the rows run in. w is passed without an
    // offset because the power-of-two product uses w[0].
    for (; l < end && (host_moduli[l] & 1) == 0; ++l)
        power_of_two_enter(in, out, w, id, n, in_row + (l - first), out_row + (l - first));
    // Everything that follows must move on by the rows already done. With first = 0, count = 3,
    // in_row = 4, out_row = 0 and one even modulus, row 4 has gone to row 0, and the Montgomery
    // job gets w + 1, basis row 1, count 2, input row 5 and output row 1. If the whole range was
    // even, the job is still added, with a count of 0.
    const int32_t skipped = l - first;
    limbs().add_mont_enter(in, out, w + l, {id, l}, count - skipped, n, in_row + skipped, out_row + skipped);
}

void CKKSCorePrimitives::mont_enter(const ResiduePolynomial* in, ResiduePolynomial* out, const uint64_t* w, int32_t id,
                                    int32_t first, int32_t count, int32_t in_row, int32_t out_row) {
    mont_enter(in, out, w, id, first, count, context_.coeff_count(), in_row, out_row);
}

// in_row moves only the reading position; the output starts at row 0 and the range is the whole
// chain.
void CKKSCorePrimitives::mont_enter(const ResiduePolynomial* in, ResiduePolynomial* out, const uint64_t* w, int32_t id,
                                    int32_t in_row) {
    mont_enter(in, out, w, id, 0, parameters_.chain_count(id, false), context_.coeff_count(), in_row, 0);
}

// Multiplying by R^2 mod q and reducing once leaves x R mod q, which is the Montgomery form of x.
void CKKSCorePrimitives::to_montgomery(const ResiduePolynomial* in, ResiduePolynomial* out, int32_t id, int32_t first,
                                       int32_t count, int32_t in_row, int32_t out_row) {
    // The table is taken at {id}, not {id, first}, because mont_enter advances w by the basis row
    // itself. Starting it at first would apply the offset twice.
    mont_enter(in, out, limbs().table_at(BasisTable::montgomery_squares, {id}), id, first, count,
               context_.coeff_count(), in_row, out_row);
}

void CKKSCorePrimitives::to_montgomery(const ResiduePolynomial* in, ResiduePolynomial* out, int32_t id, int32_t count) {
    to_montgomery(in, out, id, 0, count, 0, 0);
}

void CKKSCorePrimitives::to_montgomery(const ResiduePolynomial* in, ResiduePolynomial* out, int32_t id) {
    to_montgomery(in, out, id, 0, parameters_.chain_count(id, false), 0, 0);
}

void CKKSCorePrimitives::mont_enter_tiled(const ResiduePolynomial* in, ResiduePolynomial* out, int32_t id,
                                          int32_t first, int32_t count, int32_t in_row, int32_t out_row) {
    OSTREL_DCHECK(basis_has_rows(parameters_, id, first, count));
    // Here the table starts at {id, first}, since it goes to the job as it is and nothing advances
    // it later. This form also has no detour for even moduli, so to_montgomery is the one to use
    // when the range may begin with such rows.
    const uint64_t* r2 = limbs().table_at(BasisTable::montgomery_squares, {id, first});
    limbs().add_mont_enter_tiled(in, out, r2, {id, first}, count, in_row, out_row);
}

void CKKSCorePrimitives::mont_enter_tiled(const ResiduePolynomial* in, ResiduePolynomial* out, int32_t id,
                                          int32_t count, int32_t in_row, int32_t out_row) {
    mont_enter_tiled(in, out, id, 0, count, in_row, out_row);
}

// Adds into acc, so acc must be set before the first call. w[i] goes with basis row i.
void CKKSCorePrimitives::mont_enter_add(const ResiduePolynomial* in, ResiduePolynomial* acc, const uint64_t* w,
                                        int32_t id, int32_t count) {
    OSTREL_DCHECK(basis_has_rows(parameters_, id, 0, count));
    limbs().add_mont_enter_add(in, acc, w, {id}, count);
}

// One table w and one row range serve both input and accumulator pairs, so the two inputs must
// share the same layout.
void CKKSCorePrimitives::mont_enter_add_pair(const ResiduePolynomial* in0, const ResiduePolynomial* in1,
                                             ResiduePolynomial* acc0, ResiduePolynomial* acc1, const uint64_t* w,
                                             int32_t id, int32_t count) {
    OSTREL_DCHECK(basis_has_rows(parameters_, id, 0, count));
    limbs().add_mont_enter_add_pair({.in0 = in0, .in1 = in1, .acc0 = acc0, .acc1 = acc1}, w, {id}, count);
}

void CKKSCorePrimitives::mont_enter_tiled_add(const ResiduePolynomial* in, ResiduePolynomial* acc, const uint64_t* w,
                                              int32_t id, int32_t first, int32_t count, int32_t in_row,
                                              int32_t acc_row) {
    OSTREL_DCHECK(basis_has_rows(parameters_, id, first, count));
    // w is the table of the whole basis and is advanced to match the range: with first = 2, the
    // first row handled uses w[2]. The reducing form below does not do this, so the two cannot be
    // exchanged without adjusting w.
    limbs().add_mont_enter_tiled_add(in, acc, w + first, {id, first}, count, in_row, acc_row);
}

void CKKSCorePrimitives::mont_enter_tiled_add(const ResiduePolynomial* in, ResiduePolynomial* acc, const uint64_t* w,
                                              int32_t id, int32_t count, int32_t in_row, int32_t acc_row) {
    mont_enter_tiled_add(in, acc, w, id, 0, count, in_row, acc_row);
}

void CKKSCorePrimitives::mont_enter_tiled_add_reduce(const ResiduePolynomial* in, ResiduePolynomial* acc,
                                                     const uint64_t* w, int32_t id, int32_t first, int32_t count,
                                                     int32_t in_row, int32_t acc_row) {
    OSTREL_DCHECK(basis_has_rows(parameters_, id, first, count));
    // Unlike the lazy form, the caller's table is read from its start: w[i] goes with the constants of
    // row first + i.
    limbs().add_mont_enter_tiled_add_reduce(in, acc, w, {id, first}, count, in_row, acc_row);
}

// The factors carry the inverse of the transform length, so this one product both scales the
// result of intt and takes it out of Montgomery form. from_ntt_form runs it straight after intt
// for that reason.
void CKKSCorePrimitives::mont_enter_exit(const ResiduePolynomial* in, ResiduePolynomial* out, int32_t id, int32_t first,
                                         int32_t count, int32_t in_row, int32_t out_row) {
    OSTREL_DCHECK(basis_has_rows(parameters_, id, first, count));
    const uint64_t* factors = limbs().table_at(BasisTable::inverse_degree_factors, {id, first});
    limbs().add_mont_enter_exit(in, out, factors, {id, first}, count, in_row, out_row);
}

void CKKSCorePrimitives::mont_enter_exit(const ResiduePolynomial* in, ResiduePolynomial* out, int32_t id,
                                         int32_t count) {
    mont_enter_exit(in, out, id, 0, count, 0, 0);
}

void CKKSCorePrimitives::mont_enter_exit(const ResiduePolynomial* in, ResiduePolynomial* out, int32_t id) {
    mont_enter_exit(in, out, id, 0, parameters_.chain_count(id, false), 0, 0);
}

void CKKSCorePrimitives::reduce_modulo_rows(const ResiduePolynomial* in, ResiduePolynomial* out, int32_t id,
                                            int32_t first, int32_t count, int32_t in_row, int32_t out_row) {
    OSTREL_DCHECK(basis_has_rows(parameters_, id, first, count));
    // MontRed(mont(x, R^2 mod q)) = x mod q: the product stays below q 2^62 for x < 2^62.
    const uint64_t* r2 = limbs().table_at(BasisTable::montgomery_squares, {id, first});
    // This is the job of mont_enter_exit with a different table, so no degree factor is applied. A
    // small example with q = 7, R = 16 and x = 10: R^2 mod q is 4, entering gives 10 * 16 mod 7 =
    // 6, and leaving gives 3, which is 10 mod 7.
    limbs().add_mont_enter_exit(in, out, r2, {id, first}, count, in_row, out_row);
}

void CKKSCorePrimitives::mont_sub_enter_reduce(const ResiduePolynomial* a, const ResiduePolynomial* b,
                                               ResiduePolynomial* out, const uint64_t* w, int32_t id, int32_t first,
                                               int32_t count, int32_t a_row, int32_t b_row, int32_t out_row) {
    OSTREL_DCHECK(basis_has_rows(parameters_, id, first, count));
    // w[i] with the constants of row first + i, as in mont_enter_tiled_add_reduce.
    limbs().add_mont_sub_enter_reduce(a, b, out, w, {id, first}, count, a_row, b_row, out_row);
}

// In contrast to mont_sub_enter_reduce, w is indexed by basis row: with first = 3, this method
// begins at w[3] where the other begins at w[0].
void CKKSCorePrimitives::mont_sub_tiled_enter(const ResiduePolynomial* a, const ResiduePolynomial* b,
                                              ResiduePolynomial* out, const uint64_t* w, int32_t id, int32_t first,
                                              int32_t count, int32_t a_row, int32_t b_row, int32_t out_row) {
    OSTREL_DCHECK(basis_has_rows(parameters_, id, first, count));
    limbs().add_mont_sub_tiled_enter(a, b, out, w + first, {id, first}, count, a_row, b_row, out_row);
}

}  // namespace ostrel::fhe
