/*
 * Carries out residue-row arithmetic, encoding transforms and key switching as plain loops over
 * rows. Most element-wise backend calls go to limbs_ with a job type naming the operation, while
 * the limb executor's encoding steps go the other way, through backend_, to the kernels. Key
 * switching is built from free functions that handle one row, so a serial loop or a separate task
 * can drive them. Their order matters: the products fill the accumulators, the special rows then
 * leave the NTT domain and are reduced among themselves, and the level rows are divided last
 * because they read those special rows.
 */
#include "ostrel/exec/serial_backend.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "ostrel/kernels/automorphism.h"
#include "ostrel/kernels/dcheck.h"
#include "ostrel/kernels/encoding_fft.h"
#include "ostrel/kernels/key_switch_kernels.h"
#include "ostrel/kernels/limb_kernels.h"
#include "ostrel/kernels/montgomery.h"
#include "ostrel/kernels/ntt.h"
#include "ostrel/kernels/power_of_two.h"
#include "ostrel/kernels/rns_conversion.h"
#include "ostrel/kernels/signed_residues.h"
#include "ostrel/kernels/sparse_ternary.h"
#include "ostrel/exec/rns_to_double.h"
#include "ostrel/params/modular.h"

namespace ostrel::fhe {

namespace {

// Constant tables hold unsigned words; the kernels take the signed residue words.
inline int64_t word(const uint64_t* table, int32_t i) { return static_cast<int64_t>(table[i]); }
// Views the table in place, without a copy. C++ lets a signed type alias its unsigned counterpart,
// and a word below 2^63 reads as the same number either way.
inline const int64_t* words(const uint64_t* table) { return reinterpret_cast<const int64_t*>(table); }

// Reads the doubles as interleaved (real, imaginary) pairs, a layout the standard guarantees for
// std::complex<double>. L complex values therefore take 2 L doubles, which is why the checks on
// complex operands below ask for twice fft_length_. The result is writable even though p is const,
// so constness does not protect an input passed through here.
inline std::complex<double>* complex_values(const RealPolynomial* p) {
    return reinterpret_cast<std::complex<double>*>(p->data());
}

// Preconditions of the loops, for OSTREL_DCHECK (evaluated once per call, never per word).
// Rows first .. first + count - 1 exist in p and hold at least n words each.
[[maybe_unused]] bool rows_in(const ResiduePolynomial* p, int32_t first, int32_t count, int64_t n) {
    // The sum is formed in 64 bits so that a large first plus count cannot wrap and pass the test.
    // A count of 0 passes for a polynomial that is not null, as long as first and n are in range.
    return p != nullptr && first >= 0 && count >= 0 && int64_t{first} + count <= p->row_count() && n >= 0 &&
           n <= p->coeff_count();
}

// A polynomial of doubles holds at least n values.
[[maybe_unused]] bool values_in(const RealPolynomial* p, int64_t n) {
    // Counts the doubles of all rows together, so a value array may run across row boundaries; it
    // need not fit in one row. The product is taken in 64 bits.
    return p != nullptr && p->data() != nullptr && n <= int64_t{p->row_count()} * p->coeff_count();
}

// Every per-row constant table is given when a row reads it.
template <class... Tables>
[[maybe_unused]] bool table_for(int32_t count, const Tables*... tables) {
    // The fold joins one null test per table with &&. With count 0 no row is read, so null tables
    // are accepted then.
    return count == 0 || ((tables != nullptr) && ...);
}

// The walk steps both indices by one and wraps them, so any side works without a division per value.
template <class T>
void extract_diagonals(const T* matrix, T* out, int32_t n, int32_t a) {
    // The matrix is side x side in row-major order, and out receives side vectors of side values
    // each. Vector i a + t holds one wrapped diagonal, the one whose column minus row is -(s + t)
    // modulo side, starting at row s. As i and t run, s + t takes side consecutive values, so each
    // diagonal appears exactly once. Since out is written while matrix is still being read, the
    // two must not overlap.
    const int64_t side = int64_t{n} * a;
    // The % operator keeps the sign of its left operand, so side is added before the second %.
    // With side 4, x = -2 gives -2, then 2, then 2.
    const auto wrap = [side](int64_t x) { return ((x % side) + side) % side; };
    for (int64_t i = 0; i < n; ++i) {
        // Shifts are centred: i = 0 starts at -(n / 2) a and i = n / 2 starts at 0. With n = 2 and
        // a = 2 the two starts are -2 and 0.
        const int64_t s = (i - n / 2) * a;
        for (int64_t t = 0; t < a; ++t) {
            T* vector = out + (i * a + t) * side;
            // For n = 2, a = 2, i = 0, t = 1 the walk starts at row 2, column 3 and reads (2,3),
            // (3,0), (0,1), (1,2). These go to vector 1, and column minus row is 1 modulo 4 in all
            // four.
            int64_t r = wrap(s);
            int64_t c = wrap(-t);
            for (int64_t k = 0; k < side; ++k) {
                vector[k] = matrix[r * side + c];
                if (++r == side) r = 0;
                if (++c == side) c = 0;
            }
        }
    }
}

}  // namespace

// limbs_ and steps_ receive *this while the backend is still under construction. Their
// constructors may keep the reference, but must not count on calling through it, since members are
// initialised in declaration order and the later ones do not exist yet.
SerialBackend::SerialBackend(int32_t coefficient_count, int32_t log_coefficient_count, int32_t fft_length,
                             int32_t log_fft_length)
    : coefficient_count_(coefficient_count),
      log_coefficient_count_(log_coefficient_count),
      fft_length_(fft_length),
      log_fft_length_(log_fft_length),
      limbs_(*this, coefficient_count, log_coefficient_count, fft_length),
      steps_(*this) {}

// ---- Per-row loops ----

void SerialBackend::mont_mult(const ResiduePolynomial* a, const ResiduePolynomial* b, ResiduePolynomial* out,
                              const uint64_t* q, const uint64_t* q_prime, int32_t count, int32_t a_row,
                              int32_t b_row) const {
    // The job type selects the operation; what follows are the operands, the per-row constant
    // tables, the row count and the start rows. A field that the braces do not name keeps its
    // default, so this call lets the caller move the start rows of a and b but not that of out.
    limbs_.add_element<MontMultJob>({a, b, out}, {.q = q, .q_prime = q_prime}, count, {.a = a_row, .b = b_row});
}

// Computes the three-part product of (a0, a1) and (b0, b1), or of (a0, a1) with itself when b0 is
// null. Rows are independent of one another; each takes its modulus constants from the same index
// i.
void SerialBackend::tensor_product(const TensorOperands& operands, const RowConstants& rows) const {
    // The names bind by position, so they must stay in the field order of TensorOperands. Swapping
    // two fields of the same type there would still compile and would mix up the operands here.
    const auto [a0, a1, b0, b1, r0, r1, r2] = operands;
    // Only b0 decides the case. A null b0 means squaring, and b1 is then not read; a b0 that is
    // given needs b1 as well.
    const bool square = b0 == nullptr;
    const int32_t count = rows.count;
    OSTREL_DCHECK(rows_in(a0, 0, count, coefficient_count_) && rows_in(a1, 0, count, coefficient_count_));
    OSTREL_DCHECK(square || (rows_in(b0, 0, count, coefficient_count_) && rows_in(b1, 0, count, coefficient_count_)));
    OSTREL_DCHECK(rows_in(r0, 0, count, coefficient_count_) && rows_in(r1, 0, count, coefficient_count_) &&
                  rows_in(r2, 0, count, coefficient_count_));
    OSTREL_DCHECK(table_for(count, rows.two_q, rows.q, rows.q_prime));
    for (int32_t i = 0; i < count; ++i) {
        // In the square case the b rows are passed as null rather than looked up, because
        // b0->row(i) would go through a null pointer.
        const TensorRows row{.a0 = a0->row(i),
                             .a1 = a1->row(i),
                             .b0 = square ? nullptr : b0->row(i),
                             .b1 = square ? nullptr : b1->row(i),
                             .r0 = r0->row(i),
                             .r1 = r1->row(i),
                             .r2 = r2->row(i)};
        const RowModulus mod{.two_q = word(rows.two_q, i), .q = word(rows.q, i), .q_prime = word(rows.q_prime, i)};
        // One call covers the whole row. The range form takes a start and a length so that a row
        // can also be handed out in pieces.
        tensor_product_range(row, square, mod, 0, coefficient_count_);
    }
}

void SerialBackend::mont_mult_reduce(const ResiduePolynomial* a, const ResiduePolynomial* b, ResiduePolynomial* out,
                                     const uint64_t* q, const uint64_t* q_prime, int32_t count) const {
    limbs_.add_element<MontMultReduce2QToQJob>({a, b, out}, {.q = q, .q_prime = q_prime}, count);
}

void SerialBackend::mont_mult_add(const ResiduePolynomial* a, const ResiduePolynomial* b, ResiduePolynomial* acc,
                                  const uint64_t* two_q, const uint64_t* q, const uint64_t* q_prime, int32_t count,
                                  int32_t a_row, int32_t b_row) const {
    // The accumulator goes in the output position and there is no other output operand, so the
    // sums are built in place and must hold valid words before the call.
    limbs_.add_element<MontMultAddJob>({a, b, acc}, {.two_q = two_q, .q = q, .q_prime = q_prime}, count,
                                       {.a = a_row, .b = b_row});
}

// Multiplies one polynomial t by two key polynomials and adds the products to two accumulators,
// row by row. Handling both halves in one kernel call lets a row of t serve both. Rows and tables
// start at index 0, as there is no start-row argument.
void SerialLimbExecutor::add_mont_mult_add_pair(const PairProductOperands& operands, const LimbTables& tables,
                                                int32_t count) {
    const auto [t, key0, key1, acc0, acc1] = operands;
    const uint64_t* two_q = tables.two_q;
    const uint64_t* q = tables.q;
    const uint64_t* q_prime = tables.q_prime;
    OSTREL_DCHECK(rows_in(t, 0, count, coefficient_count_) && rows_in(key0, 0, count, coefficient_count_) &&
                  rows_in(key1, 0, count, coefficient_count_));
    OSTREL_DCHECK(rows_in(acc0, 0, count, coefficient_count_) && rows_in(acc1, 0, count, coefficient_count_));
    OSTREL_DCHECK(table_for(count, two_q, q, q_prime));
    // The false is the argument that switching_products_digits sets to true for the first digit of
    // a span. Here it stays false on each row, because the products join sums that acc0 and acc1
    // already hold.
    for (int32_t i = 0; i < count; ++i)
        fhe::mont_mult_add_pair(
            t->row(i), {.k0 = key0->row(i), .k1 = key1->row(i)}, {.row0 = acc0->row(i), .row1 = acc1->row(i)}, false,
            {.two_q = word(two_q, i), .q = word(q, i), .q_prime = word(q_prime, i)}, coefficient_count_);
}

void SerialBackend::mont_mult_add_pair(const PairProductOperands& operands, const LimbTables& tables,
                                       int32_t count) const {
    // The loop itself lives in the limb executor, so a direct backend call and a step added to the
    // executor run the same code.
    limbs_.add_mont_mult_add_pair(operands, tables, count);
}

void SerialBackend::mont_enter(const ResiduePolynomial* in, ResiduePolynomial* out, const uint64_t* w,
                               const uint64_t* q, const uint64_t* q_prime, int32_t count, int32_t n, int32_t in_row,
                               int32_t out_row) const {
    // The constants w travel in the generic slot c of the tables. The trailing n limits the work
    // to the first n words of each row instead of the full coefficient count.
    limbs_.add_element<MontEnterJob>({.a = in, .out = out}, {.c = w, .q = q, .q_prime = q_prime}, count,
                                     {.a = in_row, .out = out_row}, n);
}

void SerialBackend::mont_enter_add(const ResiduePolynomial* in, ResiduePolynomial* acc, const uint64_t* w,
                                   const uint64_t* two_q, const uint64_t* q, const uint64_t* q_prime,
                                   int32_t count) const {
    limbs_.add_element<MontEnterAddJob>({.a = in, .out = acc}, {.c = w, .two_q = two_q, .q = q, .q_prime = q_prime},
                                        count);
}

// Scales two inputs by the same per-row constant w and adds each to its own accumulator. The
// constant comes from tables.c, so a caller that fills the other tables but leaves c null fails
// the check below whenever count is above 0.
void SerialLimbExecutor::add_mont_enter_add_pair(const PairSumOperands& operands, const LimbTables& tables,
                                                 int32_t count) {
    const auto [in0, in1, acc0, acc1] = operands;
    const uint64_t* w = tables.c;
    const uint64_t* two_q = tables.two_q;
    const uint64_t* q = tables.q;
    const uint64_t* q_prime = tables.q_prime;
    OSTREL_DCHECK(rows_in(in0, 0, count, coefficient_count_) && rows_in(in1, 0, count, coefficient_count_));
    OSTREL_DCHECK(rows_in(acc0, 0, count, coefficient_count_) && rows_in(acc1, 0, count, coefficient_count_));
    OSTREL_DCHECK(table_for(count, w, two_q, q, q_prime));
    for (int32_t i = 0; i < count; ++i)
        fhe::mont_enter_add_pair(in0->row(i), in1->row(i), {.row0 = acc0->row(i), .row1 = acc1->row(i)}, word(w, i),
                                 {.two_q = word(two_q, i), .q = word(q, i), .q_prime = word(q_prime, i)},
                                 coefficient_count_);
}

// The direction of the calls turns round here. From this step to add_cast_int64_to_double the
// executor calls the backend, which holds the loop, whereas for the element-wise steps the backend
// calls the executor. One operation must not forward in both directions, or the two would call
// each other without end.
void SerialLimbExecutor::add_bit_reversal_permute(PolynomialBaseInterface<double>* values) {
    backend_.bit_reversal_permute(values);
}

void SerialLimbExecutor::add_fft(const PolynomialBaseInterface<double>* in, PolynomialBaseInterface<double>* out,
                                 const std::complex<double>* table) {
    backend_.fft(in, out, table);
}

void SerialLimbExecutor::add_inverse_fft(const PolynomialBaseInterface<double>* in,
                                         PolynomialBaseInterface<double>* out, const std::complex<double>* table) {
    backend_.inverse_fft(in, out, table);
}

void SerialLimbExecutor::add_normalize(const PolynomialBaseInterface<double>* in,
                                       PolynomialBaseInterface<double>* out) {
    backend_.normalize(in, out);
}

void SerialLimbExecutor::add_apply_twister(const PolynomialBaseInterface<double>* in,
                                           PolynomialBaseInterface<double>* out, double x) {
    backend_.apply_twister(in, out, x);
}

void SerialLimbExecutor::add_apply_skewer(const PolynomialBaseInterface<double>* in,
                                          PolynomialBaseInterface<double>* out, double x) {
    backend_.apply_skewer(in, out, x);
}

void SerialLimbExecutor::add_cast_double_to_int_with_scale(const PolynomialBaseInterface<double>* in,
                                                           PolynomialInterface* out, long double scale) {
    backend_.cast_double_to_int_with_scale(in, out, scale);
}

void SerialLimbExecutor::add_apply_scale(const PolynomialInterface* in, PolynomialInterface* out, long double scale) {
    backend_.apply_scale(in, out, scale);
}

void SerialLimbExecutor::add_cast_int64_to_double(const PolynomialInterface* in, PolynomialBaseInterface<double>* out,
                                                  int32_t count) {
    backend_.cast_int64_to_double(in, out, count);
}

void SerialBackend::mont_enter_add_pair(const PairSumOperands& operands, const LimbTables& tables,
                                        int32_t count) const {
    // Counterpart of mont_mult_add_pair: the executor method above owns the loop, and this call
    // only passes the operands on.
    limbs_.add_mont_enter_add_pair(operands, tables, count);
}

void SerialBackend::mont_enter_tiled(const ResiduePolynomial* in, ResiduePolynomial* out, const uint64_t* r2,
                                     const uint64_t* q, const uint64_t* q_prime, int32_t count, int32_t in_row,
                                     int32_t out_row) const {
    // Same shape as mont_enter, but under another job type, with an r2 table in slot c and no word
    // count, so the width is left to the executor's default.
    limbs_.add_element<MontEnterTiledJob>({.a = in, .out = out}, {.c = r2, .q = q, .q_prime = q_prime}, count,
                                          {.a = in_row, .out = out_row});
}

void SerialBackend::mont_enter_tiled_add(const ResiduePolynomial* in, ResiduePolynomial* acc, const uint64_t* w,
                                         const uint64_t* two_q, const uint64_t* q, const uint64_t* q_prime,
                                         int32_t count, int32_t in_row, int32_t acc_row) const {
    limbs_.add_element<MontEnterTiledAddJob>({.a = in, .out = acc},
                                             {.c = w, .two_q = two_q, .q = q, .q_prime = q_prime}, count,
                                             {.a = in_row, .out = acc_row});
}

void SerialBackend::mont_enter_tiled_add_reduce(const ResiduePolynomial* in, ResiduePolynomial* acc, const uint64_t* w,
                                                const uint64_t* two_q, const uint64_t* q, const uint64_t* q_prime,
                                                int32_t count, int32_t in_row, int32_t acc_row) const {
    limbs_.add_element<MontEnterTiledAddReduce2QToQJob>({.a = in, .out = acc},
                                                        {.c = w, .two_q = two_q, .q = q, .q_prime = q_prime}, count,
                                                        {.a = in_row, .out = acc_row});
}

void SerialBackend::mont_enter_exit(const ResiduePolynomial* in, ResiduePolynomial* out, const uint64_t* f,
                                    const uint64_t* q, const uint64_t* q_prime, int32_t count, int32_t in_row,
                                    int32_t out_row) const {
    limbs_.add_element<MontEnterExitJob>({.a = in, .out = out}, {.c = f, .q = q, .q_prime = q_prime}, count,
                                         {.a = in_row, .out = out_row});
}

void SerialBackend::mont_sub_enter_reduce(const ResiduePolynomial* a, const ResiduePolynomial* b,
                                          ResiduePolynomial* out, const uint64_t* w, const uint64_t* two_q,
                                          const uint64_t* q, const uint64_t* q_prime, int32_t count, int32_t a_row,
                                          int32_t b_row, int32_t out_row) const {
    // The start rows are given by position as a, b, out, matching the operand order. All three can
    // differ, so a block of rows can be combined with rows stored elsewhere while the constant
    // tables keep their own indexing.
    limbs_.add_element<MontSubEnterReduce2QToQJob>({a, b, out}, {.c = w, .two_q = two_q, .q = q, .q_prime = q_prime},
                                                   count, {a_row, b_row, out_row});
}

void SerialBackend::mont_sub_tiled_enter(const ResiduePolynomial* a, const ResiduePolynomial* b, ResiduePolynomial* out,
                                         const uint64_t* w, const uint64_t* two_q, const uint64_t* q,
                                         const uint64_t* q_prime, int32_t count, int32_t a_row, int32_t b_row,
                                         int32_t out_row) const {
    limbs_.add_element<MontSubTiledEnterJob>({a, b, out}, {.c = w, .two_q = two_q, .q = q, .q_prime = q_prime}, count,
                                             {a_row, b_row, out_row});
}

void SerialBackend::mont_add(const ResiduePolynomial* a, const ResiduePolynomial* b, ResiduePolynomial* out,
                             const uint64_t* two_q, int32_t count) const {
    // The job is given two_q and no q, so it has nothing with which to finish in the canonical
    // range. A caller that needs words below q uses mont_add_reduce, which passes both tables.
    limbs_.add_element<MontAddJob>({a, b, out}, {.two_q = two_q}, count);
}

void SerialBackend::add_tiled(const ResiduePolynomial* a, const ResiduePolynomial* b, ResiduePolynomial* out,
                              const uint64_t* two_q, int32_t count) const {
    limbs_.add_element<AddTiledJob>({a, b, out}, {.two_q = two_q}, count);
}

void SerialBackend::sub_tiled(const ResiduePolynomial* a, const ResiduePolynomial* b, ResiduePolynomial* out,
                              const uint64_t* two_q, int32_t count, int32_t a_row, int32_t b_row,
                              int32_t out_row) const {
    limbs_.add_element<SubTiledJob>({a, b, out}, {.two_q = two_q}, count, {a_row, b_row, out_row});
}

void SerialBackend::mont_add_reduce(const ResiduePolynomial* a, const ResiduePolynomial* b, ResiduePolynomial* out,
                                    const uint64_t* two_q, const uint64_t* q, int32_t count, int32_t a_row,
                                    int32_t b_row, int32_t out_row) const {
    limbs_.add_element<MontAddReduce2QToQJob>({a, b, out}, {.two_q = two_q, .q = q}, count, {a_row, b_row, out_row});
}

void SerialBackend::mont_sub_reduce(const ResiduePolynomial* a, const ResiduePolynomial* b, ResiduePolynomial* out,
                                    const uint64_t* two_q, const uint64_t* q, int32_t count) const {
    limbs_.add_element<MontSubReduce2QToQJob>({a, b, out}, {.two_q = two_q, .q = q}, count);
}

void SerialBackend::reduce_2q_to_q(const ResiduePolynomial* in, ResiduePolynomial* out, const uint64_t* q,
                                   int32_t count, int32_t in_row, int32_t out_row) const {
    // Brings a word from [0, 2q) to [0, q). With q = 17, 20 becomes 3 and 5 stays 5. Both forms
    // stand for the same residue, but code that compares words or reads them under another modulus
    // needs the smaller one.
    limbs_.add_element<Reduce2QToQJob>({.a = in, .out = out}, {.q = q}, count, {.a = in_row, .out = out_row});
}

void SerialBackend::make_unsigned_reduce(const ResiduePolynomial* in, ResiduePolynomial* out, const uint64_t* q,
                                         int32_t count, int32_t n) const {
    // The empty braces leave the start rows at their defaults. They are written out because n
    // comes after them in the argument list.
    limbs_.add_element<MakeUnsignedReduce2QToQJob>({.a = in, .out = out}, {.q = q}, count, {}, n);
}

void SerialBackend::make_signed(const ResiduePolynomial* in, ResiduePolynomial* out, const uint64_t* q,
                                const uint64_t* half_q, int32_t count, int32_t n) const {
    limbs_.add_element<MakeSignedJob>({.a = in, .out = out}, {.q = q, .half_q = half_q}, count, {}, n);
}

void SerialBackend::negate_make_unsigned(const ResiduePolynomial* in, ResiduePolynomial* out, const uint64_t* q,
                                         int32_t count) const {
    limbs_.add_element<NegateMakeUnsignedJob>({.a = in, .out = out}, {.q = q}, count);
}

void SerialBackend::reduce_negate_make_unsigned(const ResiduePolynomial* in, ResiduePolynomial* out, const uint64_t* q,
                                                int32_t count) const {
    limbs_.add_element<Reduce2QToQNegateMakeUnsignedJob>({.a = in, .out = out}, {.q = q}, count);
}

void SerialBackend::tile_unsigned(const ResiduePolynomial* in, ResiduePolynomial* out, const uint64_t* q, int32_t count,
                                  int32_t in_row, int32_t out_row) const {
    limbs_.add_element<TileUnsignedJob>({.a = in, .out = out}, {.q = q}, count, {.a = in_row, .out = out_row});
}

void SerialBackend::tile_unsigned_reduce(const ResiduePolynomial* in, ResiduePolynomial* out, const uint64_t* q,
                                         int32_t count, int32_t n, int32_t in_row, int32_t out_row) const {
    limbs_.add_element<TileUnsignedReduce2QToQJob>({.a = in, .out = out}, {.q = q}, count,
                                                   {.a = in_row, .out = out_row}, n);
}

void SerialBackend::tile_reduce_signed(const ResiduePolynomial* in, ResiduePolynomial* out, const uint64_t* q,
                                       int32_t count, int32_t in_row, int32_t out_row) const {
    limbs_.add_element<TileReduceSignedJob>({.a = in, .out = out}, {.q = q}, count, {.a = in_row, .out = out_row});
}

void SerialBackend::concatenate_tile_unsigned(const ResiduePolynomial* high, const ResiduePolynomial* low,
                                              ResiduePolynomial* out, const uint64_t* q, int32_t count) const {
    // The high part is the first operand and the low part the second. Both have the same type, so
    // swapping them would compile and put the halves together the wrong way round.
    limbs_.add_element<ConcatenateTileUnsignedJob>({high, low, out}, {.q = q}, count);
}

void SerialBackend::add_scalar(const ResiduePolynomial* in, ResiduePolynomial* out, const uint64_t* c,
                               int32_t count) const {
    // The doubled name is no slip: executor steps carry the prefix add_, and this operation is
    // itself called add_scalar.
    limbs_.add_add_scalar(in, out, c, count);
}

void SerialBackend::add_scalar_tiled(const ResiduePolynomial* in, ResiduePolynomial* out, const uint64_t* c,
                                     int32_t count) const {
    limbs_.add_add_scalar_tiled(in, out, c, count);
}

void SerialBackend::ntt(const ResiduePolynomial* in, ResiduePolynomial* out, const uint64_t* twiddles,
                        const uint64_t* two_q, const uint64_t* q, const uint64_t* q_prime, int32_t count,
                        int32_t in_row, int32_t out_row) const {
    limbs_.add_ntt(in, out, twiddles, two_q, q, q_prime, count, in_row, out_row);
}

void SerialBackend::intt(const ResiduePolynomial* in, ResiduePolynomial* out, const uint64_t* twiddles,
                         const uint64_t* two_q, const uint64_t* q, const uint64_t* q_prime, int32_t count,
                         int32_t in_row, int32_t out_row) const {
    limbs_.add_intt(in, out, twiddles, two_q, q, q_prime, count, in_row, out_row);
}

void SerialBackend::rotate_polynomial(const ResiduePolynomial* in, ResiduePolynomial* out, const int32_t* index,
                                      const int32_t* sign, int32_t count) const {
    limbs_.add_rotate_polynomial(in, out, index, sign, count);
}

// Rotates each row by one shared permutation with signs. index and sign belong to the rotation and
// are the same for all rows; q changes from row to row.
void SerialLimbExecutor::add_rotate_polynomial_unsigned(const PolynomialInterface* in, PolynomialInterface* out,
                                                        const int32_t* index, const int32_t* sign, const uint64_t* q,
                                                        int32_t count) {
    OSTREL_DCHECK(rows_in(in, 0, count, coefficient_count_));
    OSTREL_DCHECK(rows_in(out, 0, count, coefficient_count_));
    OSTREL_DCHECK(table_for(count, index, sign, q));
    // Unlike rotate_polynomial, this form receives the modulus of each row, which it needs to
    // express a sign change as an unsigned residue.
    for (int32_t i = 0; i < count; ++i)
        fhe::rotate_polynomial_unsigned(in->row(i), out->row(i), index, sign, word(q, i), coefficient_count_);
}

void SerialBackend::rotate_polynomial_unsigned(const ResiduePolynomial* in, ResiduePolynomial* out,
                                               const int32_t* index, const int32_t* sign, const uint64_t* q,
                                               int32_t count) const {
    limbs_.add_rotate_polynomial_unsigned(in, out, index, sign, q, count);
}

void SerialBackend::permute_polynomial(const ResiduePolynomial* in, ResiduePolynomial* out, const int32_t* index,
                                       int32_t count) const {
    limbs_.add_permute_polynomial(in, out, index, count);
}

void SerialBackend::zero_fill(ResiduePolynomial* p, int32_t count, int32_t n, int32_t first_row) const {
    limbs_.add_zero_fill(p, count, n, first_row);
}

void SerialBackend::copy_rows(const ResiduePolynomial* in, ResiduePolynomial* out, int32_t count, int32_t in_row,
                              int32_t out_row) const {
    limbs_.add_copy(in, out, count, in_row, out_row);
}

// values holds the rows packed one behind another, coefficient_count_ words each, so row i starts
// at word i n. The words are copied as they are, with no reduction, and memcpy requires that the
// source does not overlap the polynomial's rows.
void SerialBackend::copy_to_polynomial(const int64_t* values, ResiduePolynomial* polynomial, int32_t count) const {
    OSTREL_DCHECK(rows_in(polynomial, 0, count, coefficient_count_));
    OSTREL_DCHECK(table_for(count, values));
    const size_t n = static_cast<size_t>(coefficient_count_);
    // n is a size_t, so i * n is computed in that type and cannot overflow the 32-bit row index.
    for (int32_t i = 0; i < count; ++i) std::memcpy(polynomial->row(i), values + i * n, n * sizeof(int64_t));
}

void SerialBackend::decompress_polynomial(const ResiduePolynomial* in, ResiduePolynomial* out, int32_t count) const {
    limbs_.add_decompress_polynomial(in, out, count);
}

void SerialBackend::compress_polynomial(const ResiduePolynomial* in, ResiduePolynomial* out, int32_t count) const {
    limbs_.add_compress_polynomial(in, out, count);
}

// Converts the first fft_length_ words of each row, not the full coefficient count. Integers up to
// 2^53 in magnitude convert exactly; larger ones are rounded to the nearest double under the
// default rounding mode.
void SerialBackend::cast_int64_to_double(const ResiduePolynomial* in, RealPolynomial* out, int32_t count) const {
    OSTREL_DCHECK(rows_in(in, 0, count, fft_length_));
    OSTREL_DCHECK(values_in(out, int64_t{count} * fft_length_));
    double* values = out->data();
    for (int32_t i = 0; i < count; ++i) {
        const int64_t* source = in->row(i);
        // The output rows are packed fft_length_ apart, whatever the row length of out is. Row 2
        // thus starts at double 2 fft_length_, and a reader has to use the same stride.
        double* target = values + static_cast<size_t>(i) * fft_length_;
        for (int32_t j = 0; j < fft_length_; ++j) target[j] = static_cast<double>(source[j]);
    }
}

// ---- Single-row loops ----

void SerialBackend::get_rounder(const ResiduePolynomial* in, ResiduePolynomial* out, int64_t half, int32_t row) const {
    limbs_.add_get_rounder(in, out, half, row);
}

void SerialBackend::power_of_two_enter(const ResiduePolynomial* in, ResiduePolynomial* out, const uint64_t* w,
                                       int64_t m, int32_t n, int32_t in_row, int32_t out_row) const {
    limbs_.add_power_of_two_enter(in, out, w, m, n, in_row, out_row);
}

void SerialBackend::power_of_two_enter_add(const ResiduePolynomial* in, ResiduePolynomial* acc, const uint64_t* w,
                                           int64_t m, int32_t in_row, int32_t acc_row) const {
    limbs_.add_power_of_two_enter_add(in, acc, w, m, in_row, acc_row);
}

void SerialBackend::power_of_two_subtract(const ResiduePolynomial* a, const ResiduePolynomial* b,
                                          ResiduePolynomial* out, int64_t m, int64_t two_m, int32_t b_row) const {
    limbs_.add_power_of_two_subtract(a, b, out, m, two_m, b_row);
}

void SerialBackend::power_of_two_subtract_enter(const ResiduePolynomial* a, const ResiduePolynomial* b,
                                                ResiduePolynomial* out, const uint64_t* w, int64_t m, int64_t two_m,
                                                int32_t a_row, int32_t b_row, int32_t out_row) const {
    limbs_.add_power_of_two_subtract_enter(a, b, out, w, m, two_m, a_row, b_row, out_row);
}

void SerialBackend::power_of_two_mask(const ResiduePolynomial* in, ResiduePolynomial* out, int32_t k, int32_t in_row,
                                      int32_t out_row) const {
    limbs_.add_power_of_two_mask(in, out, k, in_row, out_row);
}

void SerialBackend::power_of_two_get_rounder(const ResiduePolynomial* in, ResiduePolynomial* out, int32_t k) const {
    limbs_.add_power_of_two_get_rounder(in, out, k);
}

void SerialBackend::power_of_two_left_shift(const ResiduePolynomial* in, ResiduePolynomial* out, int32_t k, int32_t s,
                                            int32_t n) const {
    limbs_.add_power_of_two_left_shift(in, out, k, s, n);
}

void SerialBackend::power_of_two_right_shift(const ResiduePolynomial* in, ResiduePolynomial* out, int32_t s) const {
    limbs_.add_power_of_two_right_shift(in, out, s);
}

void SerialBackend::apply_scale(const ResiduePolynomial* in, ResiduePolynomial* out, long double scale) const {
    OSTREL_DCHECK(rows_in(in, 0, 1, coefficient_count_));
    OSTREL_DCHECK(rows_in(out, 0, 1, coefficient_count_));
    // The fhe:: prefix picks the kernel. Without it the name would resolve to this member
    // function, whose parameters are different. The same holds for the other kernel calls below
    // that share a name with a method. The arguments 0 and coefficient_count_ cover the whole of
    // row 0.
    fhe::apply_scale(in->row(0), out->row(0), 0, coefficient_count_, scale);
}

void SerialBackend::cast_double_to_int_with_scale(const RealPolynomial* in, ResiduePolynomial* out,
                                                  long double scale) const {
    OSTREL_DCHECK(values_in(in, fft_length_));
    OSTREL_DCHECK(rows_in(out, 0, 1, fft_length_));
    // Reads fft_length_ doubles and writes as many words to row 0. If out has longer rows, the
    // words past fft_length_ are outside the range given to the kernel.
    fhe::cast_double_to_int_with_scale(in->data(), out->row(0), 0, fft_length_, scale);
}

void SerialBackend::sparse_ternary(const ResiduePolynomial* in, ResiduePolynomial* out, int32_t h) const {
    // The input row must supply h + 1 words, one more than h itself. With h = 64 that means 65
    // words, while the output check covers a full row of coefficient_count_.
    OSTREL_DCHECK(rows_in(in, 0, 1, h + 1));
    OSTREL_DCHECK(rows_in(out, 0, 1, coefficient_count_));
    OSTREL_DCHECK(h >= 1 && h <= coefficient_count_);
    fhe::sparse_ternary_fill(in->row(0), out->row(0), h, coefficient_count_);
}

void SerialBackend::apply_skewer(const RealPolynomial* in, RealPolynomial* out, double x) const {
    OSTREL_DCHECK(values_in(in, fft_length_));
    // The input is fft_length_ plain doubles but the output is fft_length_ complex values, so out
    // needs twice the room. apply_twister has the opposite shape, with complex input and real
    // output.
    OSTREL_DCHECK(values_in(out, 2 * int64_t{fft_length_}));
    fhe::apply_skewer(in->data(), complex_values(out), fft_length_, 0, x);
}

void SerialBackend::fft(const RealPolynomial* in, RealPolynomial* out, const std::complex<double>* table) const {
    OSTREL_DCHECK(values_in(in, 2 * int64_t{fft_length_}));
    OSTREL_DCHECK(values_in(out, 2 * int64_t{fft_length_}));
    OSTREL_DCHECK(table != nullptr);
    // The kernel receives the table as its only hint of direction, so the caller has to pass the
    // forward table here and the inverse one in inverse_fft. A wrong table is not detected: the
    // check only rejects null.
    fhe::complex_fft(complex_values(in), complex_values(out), table, fft_length_);
}

void SerialBackend::inverse_fft(const RealPolynomial* in, RealPolynomial* out,
                                const std::complex<double>* table) const {
    OSTREL_DCHECK(values_in(in, 2 * int64_t{fft_length_}));
    OSTREL_DCHECK(values_in(out, 2 * int64_t{fft_length_}));
    OSTREL_DCHECK(table != nullptr);
    // This is the same kernel call as in fft, with nothing added for the inverse. Scaling by the
    // length is a separate step, normalize.
    fhe::complex_fft(complex_values(in), complex_values(out), table, fft_length_);
}

// ---- All-rows loops ----

void SerialBackend::double_to_rns_with_scale(const RealPolynomial* in, ResiduePolynomial* out, const uint64_t* q,
                                             int32_t count, long double scale) const {
    OSTREL_DCHECK(values_in(in, fft_length_));
    OSTREL_DCHECK(rows_in(out, 0, count, fft_length_));
    OSTREL_DCHECK(table_for(count, q));
    // row_slot(0) hands over the list of row pointers instead of one row, since the kernel
    // produces the residues of a value for all count moduli together.
    fhe::double_to_rns_with_scale_all_rows(in->data(), out->row_slot(0), words(q), count, 0, fft_length_, scale);
}

void SerialBackend::power_of_two_from_3_rns_chains(const ResiduePolynomial* in, ResiduePolynomial* out,
                                                   const uint64_t* m, const uint64_t* q, const uint64_t* q_prime,
                                                   const uint64_t* half, const uint64_t* c, const uint64_t* e,
                                                   int32_t in_row, int32_t out_row) const {
    // The three chains must lie in consecutive rows, in_row to in_row + 2, and they combine into
    // the single row out_row. in_row shifts the polynomial alone: the constant tables are passed
    // from their first entry, so they must already begin at the constants of these chains.
    OSTREL_DCHECK(rows_in(in, in_row, 3, coefficient_count_));
    OSTREL_DCHECK(rows_in(out, out_row, 1, coefficient_count_));
    fhe::power_of_two_from_3_rns_chains(in->row_slot(in_row), out->row(out_row), words(m), words(q), words(q_prime),
                                        words(half), words(c), words(e), 0, coefficient_count_);
}

void SerialBackend::power_of_two_from_2_rns_chains(const ResiduePolynomial* in, ResiduePolynomial* out,
                                                   const uint64_t* m, const uint64_t* q, const uint64_t* q_prime,
                                                   const uint64_t* half, const uint64_t* c, const uint64_t* e,
                                                   int32_t in_row, int32_t out_row) const {
    // Same rule as for three chains, with two input rows. The number of chains is fixed by the
    // function called, so it has to match the number of rows that still carry the value.
    OSTREL_DCHECK(rows_in(in, in_row, 2, coefficient_count_));
    OSTREL_DCHECK(rows_in(out, out_row, 1, coefficient_count_));
    fhe::power_of_two_from_2_rns_chains(in->row_slot(in_row), out->row(out_row), words(m), words(q), words(q_prime),
                                        words(half), words(c), words(e), 0, coefficient_count_);
}

void SerialBackend::power_of_two_from_1_rns_chain(const ResiduePolynomial* in, ResiduePolynomial* out,
                                                  const uint64_t* m, const uint64_t* q, const uint64_t* half,
                                                  int32_t in_row, int32_t out_row) const {
    OSTREL_DCHECK(rows_in(in, in_row, 1, coefficient_count_));
    OSTREL_DCHECK(rows_in(out, out_row, 1, coefficient_count_));
    // A single chain has nothing to be combined with, so the tables q_prime, c and e of the longer
    // forms are not needed.
    fhe::power_of_two_from_1_rns_chain(in->row_slot(in_row), out->row(out_row), words(m), words(q), words(half), 0,
                                       coefficient_count_);
}

void SerialBackend::rns_to_double(const ResiduePolynomial* in, RealPolynomial* out, const uint64_t* moduli,
                                  const WideUInt& product, const WideUInt& half_product,
                                  const std::vector<WideUInt>& factors, uint64_t constant, int32_t count) const {
    OSTREL_DCHECK(rows_in(in, 0, count, fft_length_));
    OSTREL_DCHECK(values_in(out, fft_length_));
    OSTREL_DCHECK(table_for(count, moduli));
    // At least one wide factor per row is required; a longer vector is accepted, since count and
    // not the vector's size is what the kernel is told.
    OSTREL_DCHECK(factors.size() >= static_cast<size_t>(count));
    fhe::rns_to_double(in->row_slot(0), out->data(), words(moduli), product, half_product, factors.data(), constant,
                       count, 0, fft_length_);
}

void SerialBackend::rns_to_double_with_power_of_two(const ResiduePolynomial* in, RealPolynomial* out,
                                                    const uint64_t* moduli, const WideUInt& product,
                                                    const std::vector<WideUInt>& factors, uint64_t constant,
                                                    int32_t count) const {
    OSTREL_DCHECK(rows_in(in, 0, count, fft_length_));
    OSTREL_DCHECK(values_in(out, fft_length_));
    OSTREL_DCHECK(table_for(count, moduli));
    // One factor fewer than rows is enough here: count = 3 needs two. The 1 is added to the size
    // instead of being taken from count, and count >= 1 rules out an empty input.
    OSTREL_DCHECK(count >= 1 && factors.size() + 1 >= static_cast<size_t>(count));
    fhe::rns_to_double_with_power_of_two(in->row_slot(0), out->data(), words(moduli), product, factors.data(), constant,
                                         count, 0, fft_length_);
}

// ---- Diagonal extraction ----

void SerialBackend::extract_double_diagonals(const double* matrix, double* out, int32_t n, int32_t a) const {
    extract_diagonals(matrix, out, n, a);
}

void SerialBackend::extract_complex_double_diagonals(const std::complex<double>* matrix, std::complex<double>* out,
                                                     int32_t n, int32_t a) const {
    extract_diagonals(matrix, out, n, a);
}

// The host forms of the value-array steps: every host executor runs them at once (step_executor.h).

RowConstants StepExecutor::rows_at(BasisRows at, int32_t count) const {
    // All tables are taken at the same position, so entry i of each refers to the same modulus.
    // The twiddles are the exception in stride: row i has its own run of n - 1 words, which the
    // row functions skip to themselves.
    return {.two_q = table_at(BasisTable::twice_moduli, at),
            .q = table_at(BasisTable::moduli, at),
            .q_prime = table_at(BasisTable::montgomery_constants, at),
            .montgomery_square = table_at(BasisTable::montgomery_squares, at),
            .twiddles = table_at(BasisTable::forward_twiddles, at),
            .count = count};
}

SwitchingBasisConstants StepExecutor::switching_basis_at(int32_t id, int32_t level_rows, int32_t special_rows) const {
    // Tables are taken from row 0 because the key-switching code indexes them by absolute row:
    // level rows are 0 to level_rows - 1, and the special rows follow directly behind them.
    const BasisRows at{id, 0};
    return {.q = table_at(BasisTable::moduli, at),
            .q_prime = table_at(BasisTable::montgomery_constants, at),
            .two_q = table_at(BasisTable::twice_moduli, at),
            .montgomery_square = table_at(BasisTable::montgomery_squares, at),
            .forward_twiddles = table_at(BasisTable::forward_twiddles, at),
            .inverse_twiddles = table_at(BasisTable::inverse_twiddles, at),
            .inverse_degree = table_at(BasisTable::inverse_degree_factors, at),
            .special_product = table_at(BasisTable::extension_products, at),
            .level_rows = level_rows,
            .special_rows = special_rows,
            .division_factors = table_at(BasisTable::division_factors, at),
            // Signed words behind an unsigned view of the same width: the source's one table type.
            .division_shifts = reinterpret_cast<const int64_t*>(table_at(BasisTable::division_shifts, at))};
}

void StepExecutor::add_fill_double(double* out, double value, int32_t count, int32_t first) {
    // first is an offset in elements, so the call writes out[first] to out[first + count - 1].
    // std::fill_n writes nothing for a count of 0 or less.
    std::fill_n(out + first, count, value);
}

void StepExecutor::add_fill_complex_double(std::complex<double>* out, std::complex<double> value, int32_t count,
                                           int32_t first) {
    std::fill_n(out + first, count, value);
}

void StepExecutor::add_extract_double_diagonals(const double* matrix, double* out, int32_t giants, int32_t babies) {
    // giants takes the place of n and babies that of a, so the matrix side is their product. With
    // giants = 4 and babies = 8 the matrix is 32 x 32 and out holds 32 vectors of 32 values.
    extract_diagonals(matrix, out, giants, babies);
}

void StepExecutor::add_extract_complex_double_diagonals(const std::complex<double>* matrix, std::complex<double>* out,
                                                        int32_t giants, int32_t babies) {
    extract_diagonals(matrix, out, giants, babies);
}

// ---- Row-fused key switching ----

// Every digit and every division runs the vector bodies of the fused kernels.
static_assert(max_digit_row_count <= max_vector_key_switch_terms);
static_assert(max_special_prime_count <= max_vector_key_switch_terms);

// The steps of the fused loops, one row at a time: the serial loops run them row after row, the tasks of
// the "parallel" jobs one row each, so both routes run the same words.

void inverse_ntt_exit_row(const ResiduePolynomial* in, ResiduePolynomial* out, const SwitchingBasisConstants& basis,
                          int32_t p, int32_t n, int32_t log_n) {
    // Takes row p of in out of the NTT domain and out of Montgomery form, writing to out. The
    // input row keeps its words unless in and out are the same polynomial.
    const int64_t q = word(basis.q, p), q_prime = word(basis.q_prime, p);
    int64_t* row = out->row(p);
    // The inverse twiddles are stored as n - 1 words per row, one row behind another. With n = 8,
    // row 2 starts at word 14.
    inverse_ntt(in->row(p), row, basis.inverse_twiddles + p * (int64_t{n} - 1), word(basis.two_q, p), q, q_prime, n,
                log_n);
    // One multiplication does two jobs: the factor inverse_degree[p] removes the n that an
    // unscaled inverse transform leaves behind, and the product's reduction drops the Montgomery
    // factor.
    leave_montgomery(row, row, basis.inverse_degree[p], q, q_prime, n);
}

// Forms r0 = a0 b0, r1 = a0 b1 + a1 b0 and r2 = a1 b1 on the words begin to begin + count - 1.
// Squaring needs three products instead of four, since both cross terms equal a0 a1. r0 must not
// share storage with an input, because the inputs are read again after r0 has been written.
void tensor_product_range(const TensorRows& rows, bool square, const RowModulus& mod, int64_t begin, int64_t count) {
    const auto [a0, a1, b0, b1, r0, r1, r2] = rows;
    const int64_t two_q = mod.two_q, q = mod.q, q_prime = mod.q_prime;
    // Eight blocks of 512 words (the operands, the results and the cross term) fill 32 KiB.
    constexpr int64_t block = 512;
    // Holds a1 b0 while r1 already holds a0 b1. It lives on the stack, so concurrent calls on
    // different ranges do not share it.
    alignas(64) int64_t cross[block];
    for (int64_t i = begin; i < begin + count; i += block) {
        // The last block may be short: a count of 1200 is handled as 512, 512 and 176 words.
        const int64_t m = std::min(block, begin + count - i);
        if (square) {
            fhe::mont_mult(a0 + i, a0 + i, r0 + i, q, q_prime, m);
            fhe::mont_mult(a0 + i, a1 + i, r1 + i, q, q_prime, m);
            // Doubles the cross term by adding r1 to itself, which replaces the second cross
            // product of the general case.
            fhe::mont_add_reduce_2q_to_q(r1 + i, r1 + i, r1 + i, two_q, q, m);
            fhe::mont_mult(a1 + i, a1 + i, r2 + i, q, q_prime, m);
        } else {
            fhe::mont_mult(a0 + i, b0 + i, r0 + i, q, q_prime, m);
            fhe::mont_mult(a0 + i, b1 + i, r1 + i, q, q_prime, m);
            fhe::mont_mult(a1 + i, b0 + i, cross, q, q_prime, m);
            fhe::mont_add_reduce_2q_to_q(r1 + i, cross, r1 + i, two_q, q, m);
            fhe::mont_mult(a1 + i, b1 + i, r2 + i, q, q_prime, m);
        }
    }
}

// Runs the full span of digits for row p straight into the row's accumulators. Because the span
// ends at digit_count, the addends are included too. The buffer t must hold 2 n words, as two
// digit terms can be alive at once.
void switching_products_row(const SwitchingBasisConstants& basis, const SwitchingProducts& work, int32_t p, int64_t* t,
                            int32_t n, int32_t log_n) {
    switching_products_digits(basis, work, {.row = p, .first_digit = 0, .end_digit = work.digit_count},
                              {.row0 = work.acc0->row(p), .row1 = work.acc1->row(p)}, t, n, log_n);
}

// Accumulates digits first_digit to end_digit - 1 of row p into acc. The first step of a span
// starts the accumulators afresh, so two spans of one row need separate accumulator pairs that are
// summed afterwards. A span must contain at least one digit: an empty one would leave acc unset.
void switching_products_digits(const SwitchingBasisConstants& basis, const SwitchingProducts& work,
                               const SwitchingSpan& span, RowPair acc, int64_t* t, int32_t n, int32_t log_n) {
    const auto [p, first_digit, end_digit] = span;
    int64_t* acc0 = acc.row0;
    int64_t* acc1 = acc.row1;
    const int64_t twiddle_stride = n - 1;
    // These lists are shared by the calls of digit_term and refilled on each one. They have a
    // fixed size and no heap fallback, so a digit may have at most max_digit_row_count rows here.
    const int64_t* terms[max_digit_row_count];
    uint64_t factors[max_digit_row_count];
    const int64_t q = word(basis.q, p), two_q = word(basis.two_q, p), q_prime = word(basis.q_prime, p);
    // Digit j's term of row p: the input's NTT row on the digit's own rows when known, otherwise X modulo
    // this row (on the digit's own rows, the input itself), transformed, in slot's half of t. Congruent
    // words suffice: the division brings every result to [0, q).
    const auto digit_term = [&](int32_t j, int32_t slot) -> const int64_t* {
        const SwitchingDigit& digit = work.digits[j];
        // The digit's own rows form a half-open range: first_row = 4 with row_count = 3 covers
        // rows 4, 5 and 6.
        const bool own = p >= digit.first_row && p < digit.first_row + digit.row_count;
        // The returned pointer leads into the input itself and not into t. It is const for that
        // reason, and no transform is spent on this row.
        if (own && work.input_ntt != nullptr) return work.input_ntt->row(p);
        int64_t* out = t + int64_t{slot} * n;
        int32_t terms_count = digit.row_count;
        // On its own row the residue is already known, so the sum shrinks to one term, the input
        // row, whose factor merely takes it into Montgomery form.
        if (own) {
            terms_count = 1;
            terms[0] = work.input->row(p);
        } else {
            // Elsewhere X is rebuilt from its mixed-radix digits, each weighted by a product of
            // earlier primes. For primes 3 and 5, X = 11 is 2 + 3 * 3, with digits 2 and 3 and
            // weights 1 and 3; modulo 7 the sum gives 4, which is 11 modulo 7.
            for (int32_t i = 0; i < terms_count; ++i) terms[i] = digit.radix->row(i);
        }
        // Term 0 has weight 1, so its factor is just the Montgomery square: the reduction takes
        // one Montgomery factor off and leaves the word in Montgomery form. basis_products is
        // therefore read from index 1 on.
        factors[0] = basis.montgomery_square[p];
        for (int32_t i = 1; i < terms_count; ++i) factors[i] = digit.basis_products[i][p];
        // The kernel is chosen by the number of terms: up to 5 go to the wide sum, which needs no
        // two_q, and longer ones to the tiled sum. An own row has one term and takes the first
        // route. extend_digit_row splits at the same number.
        if (terms_count <= 5)
            mont_dot_wide(terms, factors, terms_count, out, q, q_prime, n);
        else
            mont_dot_tiled({.in = terms, .c = factors, .count = terms_count}, out,
                           {.two_q = two_q, .q = q, .q_prime = q_prime}, n);
        // Transforms in place, so the slot holds NTT words when the pointer is returned and can be
        // multiplied with the key rows directly.
        forward_ntt(out, out, basis.forward_twiddles + p * twiddle_stride, two_q, q, q_prime, n, log_n);
        return out;
    };
    const auto key = [&](int32_t j) -> KeyPair {
        return {.k0 = work.digits[j].key0->row(p), .k1 = work.digits[j].key1->row(p)};
    };
    const RowModulus mod{.two_q = two_q, .q = q, .q_prime = q_prime};
    // The digits two at a time, in order, so the row's accumulators are read and written once per pair.
    int32_t j = first_digit;
    // Digits 0 to 4 run as (0, 1), (2, 3) and then 4 alone. Both terms of a pair must exist
    // together, hence slots 0 and 1; the next pair overwrites them, which is fine because their
    // products are already in the accumulators.
    for (; j + 1 < end_digit; j += 2) {
        const int64_t* ta = digit_term(j, 0);
        const int64_t* tb = digit_term(j + 1, 1);
        mont_mult_add_two_pairs({.t = ta, .k = key(j)}, {.t = tb, .k = key(j + 1)}, {.row0 = acc0, .row1 = acc1},
                                j == first_digit, mod, n);
    }
    // Takes the digit left over from an odd count. In a span of one digit the loop above does not
    // run, and j == first_digit is then true here, so the accumulators are still started properly.
    if (j < end_digit)
        mont_mult_add_pair(digit_term(j, 0), key(j), {.row0 = acc0, .row1 = acc1}, j == first_digit, mod, n);
    // The addends join only in the span that reaches the last digit. If a row is split into
    // several spans, they are thus counted once and not once per span.
    if (p >= basis.level_rows || end_digit != work.digit_count) return;
    // P x is zero modulo the special primes, so it joins the level rows only.
    const uint64_t factor = basis.special_product[p];
    // Either addend may be null on its own. With both present one kernel handles the pair;
    // otherwise the one that exists goes to its own accumulator, and with neither the row is
    // finished.
    if (work.ntt_addend0 && work.ntt_addend1) {
        mont_enter_add_pair(work.ntt_addend0->row(p), work.ntt_addend1->row(p), {.row0 = acc0, .row1 = acc1}, factor,
                            {.two_q = two_q, .q = q, .q_prime = q_prime}, n);
    } else {
        if (work.ntt_addend0)
            mont_enter_add(work.ntt_addend0->row(p), acc0, static_cast<int64_t>(factor), two_q, q, q_prime, n);
        if (work.ntt_addend1)
            mont_enter_add(work.ntt_addend1->row(p), acc1, static_cast<int64_t>(factor), two_q, q, q_prime, n);
    }
}

// Each special prime's row goes first through the steps of the whole-polynomial division, so the residues
// that the level rows subtract are the same words; a level row then takes all its steps in one pass
// (divide_row), which keeps every word in [0, 2q) and ends in [0, q), so it equals the other division's
// canonical result.
void divide_special_rows(ResiduePolynomial* y, const uint64_t* const* inverses, const SwitchingBasisConstants& basis,
                         int32_t n, int32_t log_n) {
    // Special rows: inverse NTT, exit, [0, q); then each is reduced by the primes removed before it.
    for (int32_t e = basis.level_rows; e < basis.level_rows + basis.special_rows; ++e)
        exit_special_row(y, basis, e, n, log_n);
    // This must wait until the loop has finished for all special rows: a subtraction needs both of
    // its rows as plain residues, outside the NTT domain.
    subtract_special_rows(y, inverses, basis, 0, n);
}

// Works in place on row e, which is an absolute row number starting at level_rows. The row's NTT
// form is lost, so the row may pass through here once per division.
void exit_special_row(ResiduePolynomial* y, const SwitchingBasisConstants& basis, int32_t e, int32_t n, int32_t log_n) {
    const int64_t q = word(basis.q, e), q_prime = word(basis.q_prime, e);
    int64_t* row = y->row(e);
    inverse_ntt(row, row, basis.inverse_twiddles + e * (int64_t{n} - 1), word(basis.two_q, e), q, q_prime, n, log_n);
    leave_montgomery(row, row, basis.inverse_degree[e], q, q_prime, n);
    // The words are about to be read under other moduli, where the choice of representative
    // matters. With q = 17, 20 and 3 are the same residue, but modulo 5 they are 0 and 3.
    fhe::reduce_2q_to_q(row, row, q, n);
}

// Removes the special primes from one another, last row first, on the columns begin to begin +
// count - 1. Columns do not interact, so separate ranges can be worked on independently, but
// within one range the steps over i have to stay in order.
void subtract_special_rows(ResiduePolynomial* y, const uint64_t* const* inverses, const SwitchingBasisConstants& basis,
                           int64_t begin, int64_t count) {
    const int32_t levels = basis.level_rows;
    const int32_t specials = basis.special_rows;
    for (int32_t i = 0; i < specials; ++i) {
        // With 3 level rows and 2 special rows, i = 0 removes row 4 and i = 1 removes row 3.
        // inverses[i] follows this removal order, not the row order.
        const int32_t e = levels + specials - 1 - i;
        // Replaces row j by (row j - row e) times the inverse of prime e. For the value 23 with
        // prime 5 removed and modulus 7: the residues are 3 and 2, the inverse of 5 is 3, and (2 -
        // 3) * 3 is 4 modulo 7, which equals (23 - 3) / 5. Level rows are not touched here.
        for (int32_t j = levels; j < e; ++j)
            mont_sub_enter(y->row(j) + begin, y->row(e) + begin, y->row(j) + begin, word(inverses[i], j),
                           word(basis.two_q, j), word(basis.q, j), word(basis.q_prime, j), count);
    }
}

// Divides level row p by all special primes in one pass and writes the result to z. The special
// rows of y must have been through divide_special_rows before; they are only read here, so level
// rows can be processed in any order.
void divide_level_row(const SpecialDivision& division, const SwitchingBasisConstants& basis, int32_t p, int32_t n,
                      int32_t log_n) {
    const auto [y, z, inverses, addend, row_scratch] = division;
    const int32_t levels = basis.level_rows;
    const int32_t specials = basis.special_rows;
    const int64_t* removed[max_special_prime_count];
    uint64_t row_inverses[max_special_prime_count];
    // Lists the special rows in the order of their removal, so that removed[i] and row_inverses[i]
    // belong to the same prime.
    for (int32_t i = 0; i < specials; ++i) removed[i] = y->row(levels + specials - 1 - i);
    const int64_t q = word(basis.q, p), q_prime = word(basis.q_prime, p);
    for (int32_t i = 0; i < specials; ++i) row_inverses[i] = inverses[i][p];
    // The transform goes to row_scratch, which needs n words, and leaves row p of y unchanged.
    // Callers that run rows at the same time need a scratch row each.
    inverse_ntt(y->row(p), row_scratch, basis.inverse_twiddles + p * (int64_t{n} - 1), word(basis.two_q, p), q, q_prime,
                n, log_n);
    // The inverse of n is handed to divide_row, so the scaling of the inverse transform is done in
    // the same pass as the division. n is reduced modulo q first, to give mod_inverse an argument
    // below the modulus.
    const auto n_inverse = static_cast<uint64_t>(mod_inverse(n % q, q));
    // The smallest multiple of q above 2^61. Being a multiple of q, it can be added without
    // changing a residue. On a small scale, with 16 in place of 2^61 and q = 5, it is 5 * (3 + 1)
    // = 20. For q below 2^61 the result stays under 2^62 and fits a signed word.
    const int64_t shift = q * ((int64_t{1} << 61) / q + 1);
    divide_row(row_scratch, z->row(p), addend ? addend->row(p) : nullptr,
               {.b = removed, .c = row_inverses, .count = specials, .f = n_inverse, .m = shift},
               {.q = q, .q_prime = q_prime}, n);
}

void SerialBackend::inverse_ntt_exit(const ResiduePolynomial* in, ResiduePolynomial* out,
                                     const SwitchingBasisConstants& basis) const {
    // Only level rows are converted; a special row is handled by exit_special_row as part of the
    // division.
    for (int32_t p = 0; p < basis.level_rows; ++p)
        inverse_ntt_exit_row(in, out, basis, p, coefficient_count_, log_coefficient_count_);
}

void SerialBackend::switching_products(const SwitchingBasisConstants& basis, const SwitchingProducts& work) const {
    const int32_t rows = basis.level_rows + basis.special_rows;
    // Level and special rows both receive products, since the division needs the special residues.
    // All rows reuse one scratch buffer of 2 n words, which works because they run one after
    // another.
    for (int32_t p = 0; p < rows; ++p)
        switching_products_row(basis, work, p, work.row_scratch, coefficient_count_, log_coefficient_count_);
}

void SerialBackend::divide_by_special_primes(ResiduePolynomial* y, ResiduePolynomial* z,
                                             const uint64_t* const* inverses, const ResiduePolynomial* addend,
                                             int64_t* row_scratch, const SwitchingBasisConstants& basis) const {
    // The special rows come first because each level row subtracts them. The step overwrites these
    // rows of y, so y cannot be divided a second time.
    divide_special_rows(y, inverses, basis, coefficient_count_, log_coefficient_count_);
    for (int32_t p = 0; p < basis.level_rows; ++p)
        divide_level_row({.y = y, .z = z, .inverses = inverses, .addend = addend, .row_scratch = row_scratch}, basis, p,
                         coefficient_count_, log_coefficient_count_);
}

// ---- Encoding steps and the row-wise fast paths of the core ----

void SerialBackend::bit_reversal_permute(RealPolynomial* values) const {
    fhe::bit_reversal_permute(complex_values(values), fft_length_);
}

void SerialBackend::normalize(const RealPolynomial* in, RealPolynomial* out) const {
    fhe::normalize(complex_values(in), complex_values(out), fft_length_);
}

void SerialBackend::apply_twister(const RealPolynomial* in, RealPolynomial* out, double x) const {
    // The input is read as complex pairs while the output is written as plain doubles, one per
    // position, so out needs half the room of the input.
    fhe::apply_twister(complex_values(in), out->data(), fft_length_, 0, x);
}

void SerialBackend::pre_permute(const double* slots, RealPolynomial* out, const uint64_t* slot_to_position,
                                int32_t count) const {
    // The range 0 to count runs over slots, and slot_to_position tells where in the transform
    // buffer a slot goes. The way back, permute_after_ifft, runs over positions instead.
    fhe::pre_permute(slots, complex_values(out), slot_to_position, 2 * int64_t{fft_length_}, 0, count);
}

void SerialBackend::pre_permute(const std::complex<double>* slots, RealPolynomial* out,
                                const uint64_t* slot_to_position, int32_t count) const {
    fhe::pre_permute_complex(slots, complex_values(out), slot_to_position, 2 * int64_t{fft_length_}, 0, count);
}

void SerialBackend::permute_after_ifft(const RealPolynomial* values, double* out, const uint64_t* position_to_slot,
                                       int32_t slot_count, double factor) const {
    // The range covers fft_length_ positions and not slot_count slots, because here the table
    // leads from a position to its slot. The caller's factor is applied in the same pass.
    fhe::permute_after_ifft_to_double(complex_values(values), out, position_to_slot, slot_count, 0, fft_length_,
                                      factor);
}

void SerialBackend::permute_after_ifft(const RealPolynomial* values, std::complex<double>* out,
                                       const uint64_t* position_to_slot, int32_t slot_count, double factor) const {
    fhe::permute_after_ifft_to_complex_double(complex_values(values), out, position_to_slot, slot_count, 0, fft_length_,
                                              factor);
}

// Turns support small residues into a full NTT row of n words. The words in small are overwritten
// with their Montgomery form, so they cannot be used again afterwards.
void encode_spread_row(int64_t* small, int32_t support, ResiduePolynomial* out, const RowConstants& rows, int32_t p,
                       int32_t n) {
    const auto qi = word(rows.q, p);
    const auto q_prime_i = word(rows.q_prime, p);
    fhe::mont_enter(small, small, word(rows.montgomery_square, p), qi, q_prime_i, support);
    // 2 q is computed from q, so rows.two_q is not read and may be absent. support must be a power
    // of two, since the count of trailing zeros serves as its logarithm: support = 8 gives 3.
    fhe::forward_ntt_spread(small, out->row(static_cast<size_t>(p)), rows.twiddles + int64_t{p} * (n - 1),
                            {.two_q = 2 * qi, .q = qi, .q_prime = q_prime_i},
                            std::countr_zero(static_cast<uint32_t>(support)), n);
}

void SerialBackend::encode_spread_rows(const double* values, int32_t support, long double scale, ResiduePolynomial* out,
                                       const RowConstants& rows) const {
    const int32_t count = rows.count;
    OSTREL_DCHECK(rows_in(out, 0, count, coefficient_count_));
    // One allocation holds the residues of all rows, support words per row; row i begins at word i
    // * support. It is temporary, and the result goes to out.
    std::vector<int64_t> small(static_cast<size_t>(support) * static_cast<size_t>(count));
    std::vector<int64_t*> row_list(static_cast<size_t>(count));
    for (int32_t i = 0; i < count; ++i) row_list[static_cast<size_t>(i)] = small.data() + int64_t{i} * support;
    // The conversion fills all rows at once. It must finish before the next loop, which changes
    // each short row in place and sends it through the transform under its own modulus.
    fhe::double_to_rns_with_scale_all_rows(values, row_list.data(), reinterpret_cast<const int64_t*>(rows.q), count, 0,
                                           support, scale);
    for (int32_t i = 0; i < count; ++i)
        encode_spread_row(row_list[static_cast<size_t>(i)], support, out, rows, i, coefficient_count_);
}

// Computes row p of t from all rows of v as a weighted sum under modulus p, then transforms it. v
// is read again for each p, so t must not share rows with it.
void extend_digit_row(const DigitExtension& digit, const RowConstants& rows, int32_t p, int32_t n, int32_t log_n) {
    const auto [v, row_count, t, factors] = digit;
    const int64_t* stack[max_digit_row_count];
    // Declared outside the branch so that the storage lives as long as terms points into it. Up to
    // max_digit_row_count rows the stack array is enough and nothing is allocated.
    std::vector<const int64_t*> heap;
    const int64_t** terms = stack;
    if (row_count > max_digit_row_count) {
        heap.resize(static_cast<size_t>(row_count));
        terms = heap.data();
    }
    for (int32_t j = 0; j < row_count; ++j) terms[j] = v->row(static_cast<size_t>(j));
    // The factors are grouped by target row: with row_count = 3, row 2 uses entries 6, 7 and 8. In
    // switching_products_digits the order is the reverse, source row first and target row second.
    const uint64_t* row_factors = factors + int64_t{p} * row_count;
    int64_t* row = t->row(static_cast<size_t>(p));
    const int64_t two_q = word(rows.two_q, p), q = word(rows.q, p), q_prime = word(rows.q_prime, p);
    if (row_count <= 5)
        fhe::mont_dot_wide(terms, row_factors, row_count, row, q, q_prime, n);
    else
        fhe::mont_dot_tiled({.in = terms, .c = row_factors, .count = row_count}, row,
                            {.two_q = two_q, .q = q, .q_prime = q_prime}, n);
    // The sum is transformed where it stands. The twiddle offset is computed in 64 bits and skips
    // n - 1 words per preceding row.
    fhe::forward_ntt(row, row, rows.twiddles + int64_t{p} * (n - 1), two_q, q, q_prime, n, log_n);
}

void key_pair_dot_row(const KeyPairDot& work, const RowConstants& rows, int32_t p, int32_t n) {
    const int32_t digits = work.digits;
    // Three row pointers per digit; a key of more digits than the stack holds takes them from the heap.
    constexpr int32_t kStackDigits = 32;
    const int64_t* stack[3 * kStackDigits];
    std::vector<const int64_t*> heap;
    const int64_t** row_list = stack;
    // As in extend_digit_row, the vector is declared before the branch so that row_list stays
    // valid until the kernel call.
    if (digits > kStackDigits) {
        heap.resize(3 * static_cast<size_t>(digits));
        row_list = heap.data();
    }
    const auto r = static_cast<size_t>(p);
    for (int32_t i = 0; i < digits; ++i) {
        // The list has three runs of equal length: terms, first key halves, second key halves. For
        // two digits it reads t0, t1, then the two key0 rows, then the two key1 rows, and the
        // kernel receives a pointer to the start of each run.
        row_list[i] = work.terms[i]->row(r);
        row_list[digits + i] = work.key0[i]->row(r);
        row_list[2 * digits + i] = work.key1[i]->row(r);
    }
    fhe::mont_dot_pair({.t = row_list, .k0 = row_list + digits, .k1 = row_list + 2 * digits, .count = digits},
                       {.row0 = work.acc0->row(r), .row1 = work.acc1->row(r)},
                       {.q = word(rows.q, p), .q_prime = word(rows.q_prime, p)}, n);
}

void SerialBackend::extend_digit_rows(const DigitExtension& digit, const RowConstants& rows) const {
    OSTREL_DCHECK(rows_in(digit.v, 0, digit.row_count, coefficient_count_));
    OSTREL_DCHECK(rows_in(digit.t, 0, rows.count, coefficient_count_));
    OSTREL_DCHECK(digit.row_count >= 1);
    // A row depends on v and on its own constants, not on the other rows of t, so the order of p
    // is free and the rows could be given to separate tasks.
    for (int32_t p = 0; p < rows.count; ++p)
        extend_digit_row(digit, rows, p, coefficient_count_, log_coefficient_count_);
}

void SerialBackend::key_pair_dot(const KeyPairDot& work, const RowConstants& rows) const {
    // Each p reads the same row of all terms and keys and writes that row of acc0 and acc1. No
    // check precedes the loop, so the caller has to make sure that these polynomials have at least
    // rows.count rows.
    for (int32_t p = 0; p < rows.count; ++p) key_pair_dot_row(work, rows, p, coefficient_count_);
}

}  // namespace ostrel::fhe
