// Additive, reduction, sign and scalar primitives of the CKKS engine core, and the row fill.
#include "ostrel/ckks/core/ckks_engine_core.h"
#include "ostrel/ckks/core/row_checks.h"
#include "ostrel/kernels/dcheck.h"

namespace ostrel::fhe {

// Hands each row-wise operation on residue polynomials to the limb executor as one job, made of
// the polynomial pointers, a place in a basis and a row count. Where a basis id is given, it tells
// the job whose moduli apply, written {id} to start at basis row 0 or {id, first} to start later.
// Shorter overloads fill in row 0, the chain length of the basis or the full coefficient count and
// forward to a longer one, so the row check sits in the longest form. Polynomial sizes are not
// checked here, so callers must pass buffers that cover the rows they name.
void CKKSCorePrimitives::mont_add(const ResiduePolynomial* a, const ResiduePolynomial* b, ResiduePolynomial* out,
                                  int32_t id, int32_t count) {
    OSTREL_DCHECK(basis_has_rows(parameters_, id, 0, count));
    limbs().add_mont_add(a, b, out, {id}, count);
}

void CKKSCorePrimitives::add_tiled(const ResiduePolynomial* a, const ResiduePolynomial* b, ResiduePolynomial* out,
                                   int32_t id, int32_t count) {
    OSTREL_DCHECK(basis_has_rows(parameters_, id, 0, count));
    limbs().add_add_tiled(a, b, out, {id}, count);
}

// The basis range and the data rows are separate: first picks the moduli, while a_row, b_row and
// out_row say where each polynomial's rows begin. With first = 2, count = 3 and a_row = 0, rows 0
// to 2 of a are worked on under moduli 2 to 4.
void CKKSCorePrimitives::sub_tiled(const ResiduePolynomial* a, const ResiduePolynomial* b, ResiduePolynomial* out,
                                   int32_t id, int32_t first, int32_t count, int32_t a_row, int32_t b_row,
                                   int32_t out_row) {
    OSTREL_DCHECK(basis_has_rows(parameters_, id, first, count));
    limbs().add_sub_tiled(a, b, out, {id, first}, count, a_row, b_row, out_row);
}

void CKKSCorePrimitives::mont_add_reduce(const ResiduePolynomial* a, const ResiduePolynomial* b, ResiduePolynomial* out,
                                         int32_t id, int32_t first, int32_t count, int32_t a_row, int32_t b_row,
                                         int32_t out_row) {
    OSTREL_DCHECK(basis_has_rows(parameters_, id, first, count));
    limbs().add_mont_add_reduce(a, b, out, {id, first}, count, a_row, b_row, out_row);
}

// Fixes the start of the basis range at row 0 but keeps the three data offsets free, for operands
// stored away from the top of their polynomials.
void CKKSCorePrimitives::mont_add_reduce(const ResiduePolynomial* a, const ResiduePolynomial* b, ResiduePolynomial* out,
                                         int32_t id, int32_t count, int32_t a_row, int32_t b_row, int32_t out_row) {
    mont_add_reduce(a, b, out, id, 0, count, a_row, b_row, out_row);
}

// Covers the whole basis: the row count comes from the chain length of id, and all three
// polynomials are used from row 0.
void CKKSCorePrimitives::mont_add_reduce(const ResiduePolynomial* a, const ResiduePolynomial* b, ResiduePolynomial* out,
                                         int32_t id) {
    mont_add_reduce(a, b, out, id, 0, parameters_.chain_count(id, false), 0, 0, 0);
}

// There are no row offsets in this form, so a, b and out must hold their rows from the top, lined
// up with basis row 0.
void CKKSCorePrimitives::mont_sub_reduce(const ResiduePolynomial* a, const ResiduePolynomial* b, ResiduePolynomial* out,
                                         int32_t id, int32_t count) {
    OSTREL_DCHECK(basis_has_rows(parameters_, id, 0, count));
    limbs().add_mont_sub_reduce(a, b, out, {id}, count);
}

void CKKSCorePrimitives::mont_sub_reduce(const ResiduePolynomial* a, const ResiduePolynomial* b, ResiduePolynomial* out,
                                         int32_t id) {
    mont_sub_reduce(a, b, out, id, parameters_.chain_count(id, false));
}

// The input and output rows may differ, so a range can be moved while it is reduced. With first =
// 1, count = 2, in_row = 1 and out_row = 0, input rows 1 and 2 go to output rows 0 and 1, still
// under moduli 1 and 2.
void CKKSCorePrimitives::reduce_2q_to_q(const ResiduePolynomial* in, ResiduePolynomial* out, int32_t id, int32_t first,
                                        int32_t count, int32_t in_row, int32_t out_row) {
    OSTREL_DCHECK(basis_has_rows(parameters_, id, first, count));
    limbs().add_reduce_2q_to_q(in, out, {id, first}, count, in_row, out_row);
}

void CKKSCorePrimitives::reduce_2q_to_q(const ResiduePolynomial* in, ResiduePolynomial* out, int32_t id,
                                        int32_t count) {
    reduce_2q_to_q(in, out, id, 0, count, 0, 0);
}

void CKKSCorePrimitives::reduce_2q_to_q(const ResiduePolynomial* in, ResiduePolynomial* out, int32_t id) {
    reduce_2q_to_q(in, out, id, 0, parameters_.chain_count(id, false), 0, 0);
}

// n is the number of coefficients handled in each row; the shorter overloads pass the full
// coefficient count of the context.
void CKKSCorePrimitives::make_unsigned_reduce(const ResiduePolynomial* in, ResiduePolynomial* out, int32_t id,
                                              int32_t count, int32_t n) {
    OSTREL_DCHECK(basis_has_rows(parameters_, id, 0, count));
    limbs().add_make_unsigned_reduce(in, out, {id}, count, n);
}

void CKKSCorePrimitives::make_unsigned_reduce(const ResiduePolynomial* in, ResiduePolynomial* out, int32_t id,
                                              int32_t count) {
    make_unsigned_reduce(in, out, id, count, context_.coeff_count());
}

void CKKSCorePrimitives::make_unsigned_reduce(const ResiduePolynomial* in, ResiduePolynomial* out, int32_t id) {
    make_unsigned_reduce(in, out, id, parameters_.chain_count(id, false), context_.coeff_count());
}

// The last argument is a coefficient count, whereas the form of make_unsigned_reduce with the same
// parameter types takes a row count there. Both are int32_t, so mixing them up compiles without
// complaint. The rows here are those of the whole chain.
void CKKSCorePrimitives::make_signed(const ResiduePolynomial* in, ResiduePolynomial* out, int32_t id, int32_t n) {
    OSTREL_DCHECK(basis_has_rows(parameters_, id, 0, parameters_.chain_count(id, false)));
    limbs().add_make_signed(in, out, {id}, parameters_.chain_count(id, false), n);
}

void CKKSCorePrimitives::make_signed(const ResiduePolynomial* in, ResiduePolynomial* out, int32_t id) {
    make_signed(in, out, id, context_.coeff_count());
}

void CKKSCorePrimitives::negate_make_unsigned(const ResiduePolynomial* in, ResiduePolynomial* out, int32_t id,
                                              int32_t count) {
    OSTREL_DCHECK(basis_has_rows(parameters_, id, 0, count));
    limbs().add_negate_make_unsigned(in, out, {id}, count);
}

void CKKSCorePrimitives::negate_make_unsigned(const ResiduePolynomial* in, ResiduePolynomial* out, int32_t id) {
    negate_make_unsigned(in, out, id, parameters_.chain_count(id, false));
}

void CKKSCorePrimitives::reduce_negate_make_unsigned(const ResiduePolynomial* in, ResiduePolynomial* out, int32_t id,
                                                     int32_t count) {
    OSTREL_DCHECK(basis_has_rows(parameters_, id, 0, count));
    limbs().add_reduce_negate_make_unsigned(in, out, {id}, count);
}

void CKKSCorePrimitives::reduce_negate_make_unsigned(const ResiduePolynomial* in, ResiduePolynomial* out, int32_t id) {
    reduce_negate_make_unsigned(in, out, id, parameters_.chain_count(id, false));
}

// One row number serves twice: it selects the half modulus in the basis and is also passed to the
// job, so the data must sit at the same index as its modulus.
void CKKSCorePrimitives::get_rounder(const ResiduePolynomial* in, ResiduePolynomial* out, int32_t id, int32_t row) {
    OSTREL_DCHECK(basis_has_rows(parameters_, id, row, 1));
    // A single value, so always read from the host table.
    const auto half = static_cast<int64_t>(*context_.half_moduli(id, false, row));
    limbs().add_get_rounder(in, out, half, row);
}

// Drops one modulus from a polynomial. The input follows the source basis, with the row to remove
// at index 0, so it needs count + 1 rows, while the output follows the target basis. With count =
// 3, output rows 0, 1 and 2 come from input rows 1, 2 and 3, each combined with input row 0. The
// narrow flag picks the job type; the tables, rows and count are the same either way.
void CKKSCorePrimitives::rescale_rows(const ResiduePolynomial* in, ResiduePolynomial* out, int32_t source_id,
                                      int32_t target_id, int32_t count, bool narrow) {
    OSTREL_DCHECK(basis_has_rows(parameters_, target_id, 0, count));
    // A single value, so always read from the host table.
    const auto half = static_cast<int64_t>(*context_.half_moduli(source_id, false, 0));
    // The two tables belong to different bases: the inverses go with the kept rows of the target,
    // the threshold with the removed row 0 of the source. Swapping the ids would pair the rows
    // with the wrong constants.
    const LimbTables removed{.c = tables().rescale_inverses(target_id), .threshold = half};
    // Both inputs are the text: the kept row i + 1 and the removed row 0.
    if (narrow)
        limbs().add_element<RescaleNarrowRowsJob>({.a = in, .b = in, .out = out}, {target_id}, removed, count,
                                                  {.a = 1, .b = 0});
    else
        limbs().add_element<RescaleWideRowsJob>({.a = in, .b = in, .out = out}, {target_id}, removed, count,
                                                {.a = 1, .b = 0});
}

// The row count is the chain length of id and cannot be narrowed by the caller, so high, low and
// out have to suit the whole basis.
void CKKSCorePrimitives::concatenate_tile_unsigned(const ResiduePolynomial* high, const ResiduePolynomial* low,
                                                   ResiduePolynomial* out, int32_t id) {
    limbs().add_concatenate_tile_unsigned(high, low, out, {id}, parameters_.chain_count(id, false));
}

// No basis is named, so the job receives no moduli and no row check is made. The caller has to
// supply a table c that fits count and deal with any reduction that the sums need.
void CKKSCorePrimitives::add_scalar(const ResiduePolynomial* in, ResiduePolynomial* out, const uint64_t* c,
                                    int32_t count) {
    limbs().add_add_scalar(in, out, c, count);
}

void CKKSCorePrimitives::add_scalar_tiled(const ResiduePolynomial* in, ResiduePolynomial* out, const uint64_t* c,
                                          int32_t count) {
    limbs().add_add_scalar_tiled(in, out, c, count);
}

// Needs no modulus, since zero is the same residue in every row. A smaller n limits the fill to
// that many coefficients per row, which the power-of-two left shift relies on when it clears a
// short row.
void CKKSCorePrimitives::zero_fill(ResiduePolynomial* p, int32_t count, int32_t n, int32_t first_row) {
    limbs().add_zero_fill(p, count, n, first_row);
}

// The third argument is the first row here but the coefficient count in the four-argument form, so
// adding or dropping an argument changes what it means.
void CKKSCorePrimitives::zero_fill(ResiduePolynomial* p, int32_t count, int32_t first_row) {
    zero_fill(p, count, context_.coeff_count(), first_row);
}

}  // namespace ostrel::fhe
