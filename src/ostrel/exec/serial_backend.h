// SerialBackend: the "cpu" executor of the CKKS engine core. Each loop applies one primitive at once
// on the calling thread by calling its row kernel once per row (or once for all rows), with the
// per-row constants read from host tables: element i of a constant table belongs to row i of the work.
#pragma once

#include <complex>
#include <cstdint>
#include <vector>

#include "ostrel/data/polynomial_base.h"
#include "ostrel/exec/limb_executor.h"
#include "ostrel/exec/step_executor.h"
#include "ostrel/exec/switching_constants.h"
#include "ostrel/kernels/row_args.h"
#include "ostrel/params/ckks_config.h"
#include "ostrel/params/wide_uint.h"

namespace ostrel::fhe {

// Digits [first_digit, end_digit) of row `row` of a switch.
struct SwitchingSpan {
    int32_t row = 0;
    int32_t first_digit = 0;
    int32_t end_digit = 0;
};

// The row steps of the fused key-switching loops (n = N, log_n = log N). The serial loops below run them
// row after row; the "parallel" jobs run one row per task, so both routes write the same words.
// Row p of inverse_ntt_exit.
void inverse_ntt_exit_row(const ResiduePolynomial* in, ResiduePolynomial* out, const SwitchingBasisConstants& basis,
                          int32_t p, int32_t n, int32_t log_n);
// Row p of switching_products, with its own scratch of 2n words (two digits' terms).
void switching_products_row(const SwitchingBasisConstants& basis, const SwitchingProducts& work, int32_t p,
                            int64_t* scratch, int32_t n, int32_t log_n);
// The terms of digits [first_digit, end_digit) of row p (and the addends with the last digit) into the rows
// acc0, acc1, the first of them overwriting. Every step adds into [0, 2q) exactly modulo 2q, so sums over
// parts of the digits, added the same way, give the words of the whole row. scratch holds 2n words.
void switching_products_digits(const SwitchingBasisConstants& basis, const SwitchingProducts& work,
                               const SwitchingSpan& span, RowPair acc, int64_t* scratch, int32_t n, int32_t log_n);
// The first part of divide_by_special_primes: the special rows of y, one after the other. It is
// exit_special_row for every special row, then subtract_special_rows.
void divide_special_rows(ResiduePolynomial* y, const uint64_t* const* inverses, const SwitchingBasisConstants& basis,
                         int32_t n, int32_t log_n);
// Special row e of y out of NTT and Montgomery form, into [0, q); the special rows do not depend on each
// other in this step.
void exit_special_row(ResiduePolynomial* y, const SwitchingBasisConstants& basis, int32_t e, int32_t n, int32_t log_n);
// Each special row reduced by the primes removed before it (the last row first): a chain over the rows,
// position by position, so any range of positions [begin, begin + count) can go apart.
void subtract_special_rows(ResiduePolynomial* y, const uint64_t* const* inverses, const SwitchingBasisConstants& basis,
                           int64_t begin, int64_t count);
// The operands of the division by the special primes: y (the level rows, then the special rows) divided
// into z, plus the addend when given (may be null); row_scratch holds N words.
struct SpecialDivision {
    const ResiduePolynomial* y = nullptr;
    ResiduePolynomial* z = nullptr;
    const uint64_t* const* inverses = nullptr;
    const ResiduePolynomial* addend = nullptr;
    int64_t* row_scratch = nullptr;
};
// Level row p of the division, once the special rows are done.
void divide_level_row(const SpecialDivision& division, const SwitchingBasisConstants& basis, int32_t p, int32_t n,
                      int32_t log_n);

// Row p of SerialBackend::encode_spread_rows, from its `support` residues modulo q[p] (`small`, which it
// overwrites): into Montgomery form, then spread and transformed into row p of out.
void encode_spread_row(int64_t* small, int32_t support, ResiduePolynomial* out, const RowConstants& rows, int32_t p,
                       int32_t n);
// Row p of SerialBackend::extend_digit_rows: the digit's row_count rows of v times row p's factors (at
// factors + p row_count), then the forward transform (twiddle row p), into row p of t.
void extend_digit_row(const DigitExtension& digit, const RowConstants& rows, int32_t p, int32_t n, int32_t log_n);
// Row p of SerialBackend::key_pair_dot: the inner products of the `digits` digits with the key pair, into row p
// of both accumulators.
void key_pair_dot_row(const KeyPairDot& work, const RowConstants& rows, int32_t p, int32_t n);

// One row of each operand of a tensor product (at position 0); b0 and b1 are not read for a square.
struct TensorRows {
    const int64_t* a0 = nullptr;
    const int64_t* a1 = nullptr;
    const int64_t* b0 = nullptr;
    const int64_t* b1 = nullptr;
    int64_t* r0 = nullptr;
    int64_t* r1 = nullptr;
    int64_t* r2 = nullptr;
};

// The tensor product of (a0, a1) by (b0, b1), texts in NTT and Montgomery form, over positions
// [begin, begin + count) of one row: r0 = a0 b0, r1 = a0 b1 + a1 b0 (into [0, q)), r2 = a1 b1; for a square
// (b ignored) r1 = a0 a1 + a0 a1. The words of mont_mult and mont_add_reduce_2q_to_q applied one after the
// other to whole rows, taken here a block at a time so that the operands are read once, from the first
// level of cache: the separate passes were five streams over every row.
void tensor_product_range(const TensorRows& rows, bool square, const RowModulus& mod, int64_t begin, int64_t count);

class SerialBackend;

// The "cpu" executor of the element-wise primitives (limb_executor.h): each job runs at once, row by row,
// on the calling thread; a pair of multiply-adds runs fused, reading the shared factor once. The encoding
// steps are the loops of its backend.
class SerialLimbExecutor final : public LimbExecutor {
public:
    SerialLimbExecutor(const SerialBackend& backend, int32_t coefficient_count, int32_t log_coefficient_count,
                       int32_t fft_length)
        : backend_(backend),
          coefficient_count_(coefficient_count),
          log_coefficient_count_(log_coefficient_count),
          fft_length_(fft_length) {}

    void add_mont_mult_add_pair(const PairProductOperands& operands, const LimbTables& tables, int32_t count) override;
    void add_mont_enter_add_pair(const PairSumOperands& operands, const LimbTables& tables, int32_t count) override;
    void add_rotate_polynomial_unsigned(const PolynomialInterface* in, PolynomialInterface* out, const int32_t* index,
                                        const int32_t* sign, const uint64_t* q, int32_t count) override;
    void add_bit_reversal_permute(PolynomialBaseInterface<double>* values) override;
    void add_fft(const PolynomialBaseInterface<double>* in, PolynomialBaseInterface<double>* out,
                 const std::complex<double>* table) override;
    void add_inverse_fft(const PolynomialBaseInterface<double>* in, PolynomialBaseInterface<double>* out,
                         const std::complex<double>* table) override;
    void add_normalize(const PolynomialBaseInterface<double>* in, PolynomialBaseInterface<double>* out) override;
    void add_apply_twister(const PolynomialBaseInterface<double>* in, PolynomialBaseInterface<double>* out,
                           double x) override;
    void add_apply_skewer(const PolynomialBaseInterface<double>* in, PolynomialBaseInterface<double>* out,
                          double x) override;
    void add_cast_double_to_int_with_scale(const PolynomialBaseInterface<double>* in, PolynomialInterface* out,
                                           long double scale) override;
    void add_apply_scale(const PolynomialInterface* in, PolynomialInterface* out, long double scale) override;
    void add_cast_int64_to_double(const PolynomialInterface* in, PolynomialBaseInterface<double>* out,
                                  int32_t count) override;

private:
    void run_limb_job(std::unique_ptr<Job>& job) override { job->run_here(coefficient_count_); }
    void run_ntt_job(std::unique_ptr<NTTJob>& job) override { job->run_here(coefficient_count_); }
    void run_intt_job(std::unique_ptr<INTTJob>& job) override { job->run_here(coefficient_count_); }
    int32_t limb_length() const override { return coefficient_count_; }
    int32_t log_limb_length() const override { return log_coefficient_count_; }
    int32_t fft_size() const override { return fft_length_; }

    const SerialBackend& backend_;
    int32_t coefficient_count_;
    int32_t log_coefficient_count_;
    int32_t fft_length_;
};

// The "cpu" executor of the other steps (step_executor.h): each runs its SerialBackend loop, or the
// sampler's draw, at once on the calling thread.
class SerialStepExecutor final : public StepExecutor {
public:
    explicit SerialStepExecutor(const SerialBackend& backend) : backend_(backend) {}

    void add_copy_to_polynomial(const int64_t* values, ResiduePolynomial* polynomial, int32_t count) override;
    void add_uniform(ResiduePolynomial* out, RandomSampler& sampler, uint64_t bound, int64_t offset, int64_t count,
                     int32_t output_offset) override;
    void add_discrete_gaussian(Polynomial* out, RandomSampler& sampler, int64_t count) override;
    void add_sparse_ternary(const ResiduePolynomial* in, ResiduePolynomial* out, int32_t h) override;
    void add_pre_permute(const RealPolynomial* slots, RealPolynomial* out, const uint64_t* table,
                         int32_t slot_count) override;
    void add_pre_permute(const PolynomialBaseInterface<std::complex<double>>* slots, RealPolynomial* out,
                         const uint64_t* table, int32_t slot_count) override;
    void add_permute_after_ifft(const RealPolynomial* values, double* out, const uint64_t* table,
                                double factor) override;
    void add_permute_after_ifft(const RealPolynomial* values, std::complex<double>* out, const uint64_t* table,
                                double factor) override;
    void add_double_to_rns_with_scale(const RealPolynomial* in, ResiduePolynomial* out, const uint64_t* q,
                                      int32_t count, long double scale) override;
    void add_rns_to_double(ResiduePolynomial* rows, RealPolynomial* out, const DecodeConstants& constants,
                           int32_t count) override;
    void add_encode_spread_rows(const RealPolynomial* coefficients, SpreadSupport spread, long double scale,
                                ResiduePolynomial* out, const RowConstants& rows) override;
    void add_power_of_two_from_3_rns_chains(const ResiduePolynomial* in, ResiduePolynomial* out, const uint64_t* m,
                                            const uint64_t* q, const uint64_t* q_prime, const uint64_t* half,
                                            const uint64_t* c, const uint64_t* e, int32_t in_row,
                                            int32_t out_row) override;
    void add_power_of_two_from_2_rns_chains(const ResiduePolynomial* in, ResiduePolynomial* out, const uint64_t* m,
                                            const uint64_t* q, const uint64_t* q_prime, const uint64_t* half,
                                            const uint64_t* c, const uint64_t* e, int32_t in_row,
                                            int32_t out_row) override;
    void add_power_of_two_from_1_rns_chain(const ResiduePolynomial* in, ResiduePolynomial* out, const uint64_t* m,
                                           const uint64_t* q, const uint64_t* half, int32_t in_row,
                                           int32_t out_row) override;
    void add_inverse_ntt_exit(const ResiduePolynomial* in, ResiduePolynomial* out,
                              const SwitchingBasisConstants& basis) override;
    void add_switching_products(const SwitchingBasisConstants& basis, const SwitchingProducts& work) override;
    void add_divide_by_special_primes(ResiduePolynomial* y, ResiduePolynomial* z, const uint64_t* const* inverses,
                                      const ResiduePolynomial* addend, int64_t* row_scratch,
                                      const SwitchingBasisConstants& basis) override;
    void add_extend_digit_rows(const DigitExtension& digit, const RowConstants& rows) override;
    void add_key_pair_dot(const KeyPairDot& work, const RowConstants& rows) override;
    void add_tensor_product(const TensorOperands& operands, const RowConstants& rows) override;

private:
    bool tables_on_device() const override { return false; }
    const SerialBackend& backend_;
};

class SerialBackend {
public:
    // N = coefficient_count residues per row; fft_length = 2 x slot count values in the encoding vectors.
    SerialBackend(int32_t coefficient_count, int32_t log_coefficient_count, int32_t fft_length, int32_t log_fft_length);
    // Its executor refers back to it.
    SerialBackend(const SerialBackend&) = delete;
    SerialBackend& operator=(const SerialBackend&) = delete;

    int32_t coefficient_count() const { return coefficient_count_; }
    int32_t log_coefficient_count() const { return log_coefficient_count_; }
    int32_t fft_length() const { return fft_length_; }
    int32_t log_fft_length() const { return log_fft_length_; }
    // The element-wise primitives as described jobs run at once; the loops below of the same names call it.
    LimbExecutor& limbs() const { return limbs_; }
    // The other steps, run at once through the loops below.
    StepExecutor& steps() const { return steps_; }

    // ---- Per-row loops: row i of the work, i < count. ----

    // out[i] = mont(a[a_row + i], b[b_row + i]).
    void mont_mult(const ResiduePolynomial* a, const ResiduePolynomial* b, ResiduePolynomial* out, const uint64_t* q,
                   const uint64_t* q_prime, int32_t count, int32_t a_row, int32_t b_row) const;
    // tensor_product_range over rows i < count of (a0, a1) and (b0, b1) (b ignored for a square).
    void tensor_product(const TensorOperands& operands, const RowConstants& rows) const;
    // out[i] = mont(a[i], b[i]) reduced to [0, q).
    void mont_mult_reduce(const ResiduePolynomial* a, const ResiduePolynomial* b, ResiduePolynomial* out,
                          const uint64_t* q, const uint64_t* q_prime, int32_t count) const;
    // acc[i] += mont(a[a_row + i], b[b_row + i]), kept in [0, 2q).
    void mont_mult_add(const ResiduePolynomial* a, const ResiduePolynomial* b, ResiduePolynomial* acc,
                       const uint64_t* two_q, const uint64_t* q, const uint64_t* q_prime, int32_t count, int32_t a_row,
                       int32_t b_row) const;
    // acc0[i] += mont(t[i], k0[i]) and acc1[i] += mont(t[i], k1[i]), kept in [0, 2q): one pass over the
    // shared factor for both polynomials of a text.
    void mont_mult_add_pair(const PairProductOperands& operands, const LimbTables& tables, int32_t count) const;
    // out[out_row + i] = mont(in[in_row + i], w[i]) over the first n words.
    void mont_enter(const ResiduePolynomial* in, ResiduePolynomial* out, const uint64_t* w, const uint64_t* q,
                    const uint64_t* q_prime, int32_t count, int32_t n, int32_t in_row, int32_t out_row) const;
    // acc[i] += mont(in[i], w[i]), kept in [0, 2q).
    void mont_enter_add(const ResiduePolynomial* in, ResiduePolynomial* acc, const uint64_t* w, const uint64_t* two_q,
                        const uint64_t* q, const uint64_t* q_prime, int32_t count) const;
    // acc0[i] += mont(in0[i], w[i]) and acc1[i] += mont(in1[i], w[i]), kept in [0, 2q): both polynomials
    // of a text times one constant per row in one pass.
    void mont_enter_add_pair(const PairSumOperands& operands, const LimbTables& tables, int32_t count) const;
    // out[out_row + i] = mont(in[in_row], r2[i]): one source row entered into every modulus.
    void mont_enter_tiled(const ResiduePolynomial* in, ResiduePolynomial* out, const uint64_t* r2, const uint64_t* q,
                          const uint64_t* q_prime, int32_t count, int32_t in_row, int32_t out_row) const;
    // acc[acc_row + i] += mont(in[in_row], w[i]), kept in [0, 2q).
    void mont_enter_tiled_add(const ResiduePolynomial* in, ResiduePolynomial* acc, const uint64_t* w,
                              const uint64_t* two_q, const uint64_t* q, const uint64_t* q_prime, int32_t count,
                              int32_t in_row, int32_t acc_row) const;
    // As mont_enter_tiled_add, the sum reduced to [0, q).
    void mont_enter_tiled_add_reduce(const ResiduePolynomial* in, ResiduePolynomial* acc, const uint64_t* w,
                                     const uint64_t* two_q, const uint64_t* q, const uint64_t* q_prime, int32_t count,
                                     int32_t in_row, int32_t acc_row) const;
    // out[out_row + i] = MontRed(mont(in[in_row + i], f[i])), in [0, q].
    void mont_enter_exit(const ResiduePolynomial* in, ResiduePolynomial* out, const uint64_t* f, const uint64_t* q,
                         const uint64_t* q_prime, int32_t count, int32_t in_row, int32_t out_row) const;
    // out[out_row + i] = mont(a[a_row + i] - b[b_row + i], w[i]) reduced to [0, q).
    void mont_sub_enter_reduce(const ResiduePolynomial* a, const ResiduePolynomial* b, ResiduePolynomial* out,
                               const uint64_t* w, const uint64_t* two_q, const uint64_t* q, const uint64_t* q_prime,
                               int32_t count, int32_t a_row, int32_t b_row, int32_t out_row) const;
    // out[out_row + i] = mont(a[a_row + i] - b[b_row], w[i]), in [0, 2q).
    void mont_sub_tiled_enter(const ResiduePolynomial* a, const ResiduePolynomial* b, ResiduePolynomial* out,
                              const uint64_t* w, const uint64_t* two_q, const uint64_t* q, const uint64_t* q_prime,
                              int32_t count, int32_t a_row, int32_t b_row, int32_t out_row) const;
    // out[i] = a[i] + b[i] mod 2q.
    void mont_add(const ResiduePolynomial* a, const ResiduePolynomial* b, ResiduePolynomial* out, const uint64_t* two_q,
                  int32_t count) const;
    // out[i] = a[i] + b[0] mod 2q.
    void add_tiled(const ResiduePolynomial* a, const ResiduePolynomial* b, ResiduePolynomial* out,
                   const uint64_t* two_q, int32_t count) const;
    // out[out_row + i] = a[a_row + i] - b[b_row] mod 2q.
    void sub_tiled(const ResiduePolynomial* a, const ResiduePolynomial* b, ResiduePolynomial* out,
                   const uint64_t* two_q, int32_t count, int32_t a_row, int32_t b_row, int32_t out_row) const;
    // out[out_row + i] = a[a_row + i] + b[b_row + i] reduced to [0, q).
    void mont_add_reduce(const ResiduePolynomial* a, const ResiduePolynomial* b, ResiduePolynomial* out,
                         const uint64_t* two_q, const uint64_t* q, int32_t count, int32_t a_row, int32_t b_row,
                         int32_t out_row) const;
    // out[i] = a[i] - b[i] reduced to [0, q).
    void mont_sub_reduce(const ResiduePolynomial* a, const ResiduePolynomial* b, ResiduePolynomial* out,
                         const uint64_t* two_q, const uint64_t* q, int32_t count) const;
    // out[out_row + i] = in[in_row + i] reduced from [0, 2q) to [0, q).
    void reduce_2q_to_q(const ResiduePolynomial* in, ResiduePolynomial* out, const uint64_t* q, int32_t count,
                        int32_t in_row, int32_t out_row) const;
    // out[i] = in[i] brought from (-q, 2q) to [0, q), over the first n words.
    void make_unsigned_reduce(const ResiduePolynomial* in, ResiduePolynomial* out, const uint64_t* q, int32_t count,
                              int32_t n) const;
    // out[i] = the centred representative of in[i] (values above q >> 1 become negative), first n words.
    void make_signed(const ResiduePolynomial* in, ResiduePolynomial* out, const uint64_t* q, const uint64_t* half_q,
                     int32_t count, int32_t n) const;
    // out[i] = q - in[i] (0 becomes q).
    void negate_make_unsigned(const ResiduePolynomial* in, ResiduePolynomial* out, const uint64_t* q,
                              int32_t count) const;
    // out[i] = q - (in[i] reduced to [0, q)).
    void reduce_negate_make_unsigned(const ResiduePolynomial* in, ResiduePolynomial* out, const uint64_t* q,
                                     int32_t count) const;
    // out[out_row + i] = in[in_row] made non-negative modulo q[i].
    void tile_unsigned(const ResiduePolynomial* in, ResiduePolynomial* out, const uint64_t* q, int32_t count,
                       int32_t in_row, int32_t out_row) const;
    // out[out_row + i] = in[in_row] brought from (-q, 2q) to [0, q) modulo q[i], first n words.
    void tile_unsigned_reduce(const ResiduePolynomial* in, ResiduePolynomial* out, const uint64_t* q, int32_t count,
                              int32_t n, int32_t in_row, int32_t out_row) const;
    // out[out_row + i] = in[in_row] modulo q[i] in [0, q), for signed words of any size (a value centred
    // modulo one prime, written modulo smaller ones).
    void tile_reduce_signed(const ResiduePolynomial* in, ResiduePolynomial* out, const uint64_t* q, int32_t count,
                            int32_t in_row, int32_t out_row) const;
    // out[i] = the 76-bit signed value (high[0], low[0]) as a residue modulo q[i].
    void concatenate_tile_unsigned(const ResiduePolynomial* high, const ResiduePolynomial* low, ResiduePolynomial* out,
                                   const uint64_t* q, int32_t count) const;
    // out[i] = in[i] with c[i] added to its first word (no reduction).
    void add_scalar(const ResiduePolynomial* in, ResiduePolynomial* out, const uint64_t* c, int32_t count) const;
    // out[i] = in[i] + c[i] on every word (no reduction).
    void add_scalar_tiled(const ResiduePolynomial* in, ResiduePolynomial* out, const uint64_t* c, int32_t count) const;
    // out[out_row + i] = forward NTT of in[in_row + i]; the twiddles of row i start at twiddles + i (N - 1).
    void ntt(const ResiduePolynomial* in, ResiduePolynomial* out, const uint64_t* twiddles, const uint64_t* two_q,
             const uint64_t* q, const uint64_t* q_prime, int32_t count, int32_t in_row, int32_t out_row) const;
    // out[out_row + i] = inverse NTT (without the N^-1 factor) of in[in_row + i].
    void intt(const ResiduePolynomial* in, ResiduePolynomial* out, const uint64_t* twiddles, const uint64_t* two_q,
              const uint64_t* q, const uint64_t* q_prime, int32_t count, int32_t in_row, int32_t out_row) const;
    // out[i][index[j]] = sign[j] x in[i][j].
    void rotate_polynomial(const ResiduePolynomial* in, ResiduePolynomial* out, const int32_t* index,
                           const int32_t* sign, int32_t count) const;
    // rotate_polynomial, then make_unsigned_reduce by row i's q[i], each row in one pass.
    void rotate_polynomial_unsigned(const ResiduePolynomial* in, ResiduePolynomial* out, const int32_t* index,
                                    const int32_t* sign, const uint64_t* q, int32_t count) const;
    // out[i][j] = in[i][index[j]].
    void permute_polynomial(const ResiduePolynomial* in, ResiduePolynomial* out, const int32_t* index,
                            int32_t count) const;
    // The first n words of rows first_row .. first_row + count - 1 set to 0.
    void zero_fill(ResiduePolynomial* p, int32_t count, int32_t n, int32_t first_row) const;
    // out[out_row + i] = in[in_row + i], N words each.
    void copy_rows(const ResiduePolynomial* in, ResiduePolynomial* out, int32_t count, int32_t in_row,
                   int32_t out_row) const;
    // Row i of the polynomial = values[i N .. i N + N - 1].
    void copy_to_polynomial(const int64_t* values, ResiduePolynomial* polynomial, int32_t count) const;
    // Spreads the first F words of in[i] to the multiples of N / F in out[i], zeros elsewhere.
    void decompress_polynomial(const ResiduePolynomial* in, ResiduePolynomial* out, int32_t count) const;
    // out[i][j] = in[i][j N / F] for j < F.
    void compress_polynomial(const ResiduePolynomial* in, ResiduePolynomial* out, int32_t count) const;
    // out value i F + j = in[i][j] as a double, j < F.
    void cast_int64_to_double(const ResiduePolynomial* in, RealPolynomial* out, int32_t count) const;

    // ---- Single-row loops (row 0 unless given). ----

    // out[0][j] = 1 when in[row][j] > half (unsigned), else 0.
    void get_rounder(const ResiduePolynomial* in, ResiduePolynomial* out, int64_t half, int32_t row) const;
    // out[out_row] = (in[in_row] x w[0]) mod m over n words, m a power of two.
    void power_of_two_enter(const ResiduePolynomial* in, ResiduePolynomial* out, const uint64_t* w, int64_t m,
                            int32_t n, int32_t in_row, int32_t out_row) const;
    // acc[acc_row] = (acc[acc_row] + in[in_row] x w[0]) mod m.
    void power_of_two_enter_add(const ResiduePolynomial* in, ResiduePolynomial* acc, const uint64_t* w, int64_t m,
                                int32_t in_row, int32_t acc_row) const;
    // out[0] = (a[0] - b[b_row]) mod m; two_m is the addend that keeps the difference non-negative.
    void power_of_two_subtract(const ResiduePolynomial* a, const ResiduePolynomial* b, ResiduePolynomial* out,
                               int64_t m, int64_t two_m, int32_t b_row) const;
    // out[out_row] = ((a[a_row] - b[b_row]) x w[0]) mod m.
    void power_of_two_subtract_enter(const ResiduePolynomial* a, const ResiduePolynomial* b, ResiduePolynomial* out,
                                     const uint64_t* w, int64_t m, int64_t two_m, int32_t a_row, int32_t b_row,
                                     int32_t out_row) const;
    // out[out_row] = in[in_row] & (2^k - 1).
    void power_of_two_mask(const ResiduePolynomial* in, ResiduePolynomial* out, int32_t k, int32_t in_row,
                           int32_t out_row) const;
    // out[0][j] = bit k - 1 of in[0][j].
    void power_of_two_get_rounder(const ResiduePolynomial* in, ResiduePolynomial* out, int32_t k) const;
    // out[0] = (in[0] & (2^(k - s) - 1)) << s over n words; requires 0 <= s < k <= 63.
    void power_of_two_left_shift(const ResiduePolynomial* in, ResiduePolynomial* out, int32_t k, int32_t s,
                                 int32_t n) const;
    // out[0] = in[0] >> s (arithmetic).
    void power_of_two_right_shift(const ResiduePolynomial* in, ResiduePolynomial* out, int32_t s) const;
    // out[0][j] = trunc(scale x in[0][j]) in extended precision, j < N.
    void apply_scale(const ResiduePolynomial* in, ResiduePolynomial* out, long double scale) const;
    // out[0][j] = trunc(scale x in value j) in extended precision, j < F.
    void cast_double_to_int_with_scale(const RealPolynomial* in, ResiduePolynomial* out, long double scale) const;
    // out[0] = the sparse ternary row of weight h placed by the h + 1 random positions in in[0].
    void sparse_ternary(const ResiduePolynomial* in, ResiduePolynomial* out, int32_t h) const;
    // out complex value k = in value k x e^(2ikx), k < F.
    void apply_skewer(const RealPolynomial* in, RealPolynomial* out, double x) const;
    // Complex FFT of F values (bit-reversed in, natural out) with a root table of F entries.
    void fft(const RealPolynomial* in, RealPolynomial* out, const std::complex<double>* table) const;
    // The other encoding steps over fft_length complex values (the kernels of the same names).
    void bit_reversal_permute(RealPolynomial* values) const;
    void normalize(const RealPolynomial* in, RealPolynomial* out) const;
    void apply_twister(const RealPolynomial* in, RealPolynomial* out, double x) const;
    // Slots [0, count) into the transform's input of 2 x fft_length doubles.
    void pre_permute(const double* slots, RealPolynomial* out, const uint64_t* slot_to_position, int32_t count) const;
    void pre_permute(const std::complex<double>* slots, RealPolynomial* out, const uint64_t* slot_to_position,
                     int32_t count) const;
    // The transform's output into slot_count slots, times factor.
    void permute_after_ifft(const RealPolynomial* values, double* out, const uint64_t* position_to_slot,
                            int32_t slot_count, double factor) const;
    void permute_after_ifft(const RealPolynomial* values, std::complex<double>* out, const uint64_t* position_to_slot,
                            int32_t slot_count, double factor) const;
    // A plaintext whose only nonzero coefficients sit at multiples of N / support, given as their `support`
    // values: rows i < count of out become the NTT of round(scale x value) modulo q[i], entered into
    // Montgomery form with r2[i], from twiddle row i of `twiddles` (N - 1 values a row).
    void encode_spread_rows(const double* values, int32_t support, long double scale, ResiduePolynomial* out,
                            const RowConstants& rows) const;
    // The digit extension of one key-switching digit into rows 0 .. count - 1 of t, row by row: the
    // digit's row_count rows of v times factors (row p's at factors + p row_count) summed exactly and
    // reduced once when row_count <= 5 (mont_dot_wide), else term by term; then the forward transform.
    void extend_digit_rows(const DigitExtension& digit, const RowConstants& rows) const;
    // The inner products of digits with a key pair, row by row (mont_dot_pair): acc_c[p] = sum_i t_i[p] kc_i[p]
    // over `digits` digits, canonical, for rows p < count.
    void key_pair_dot(const KeyPairDot& work, const RowConstants& rows) const;
    void inverse_fft(const RealPolynomial* in, RealPolynomial* out, const std::complex<double>* table) const;

    // ---- All-rows loops (one kernel call over the row-pointer list). ----

    // out[i][j] = trunc(scale x in value j) as a residue modulo q[i], i < count, j < F.
    void double_to_rns_with_scale(const RealPolynomial* in, ResiduePolynomial* out, const uint64_t* q, int32_t count,
                                  long double scale) const;
    // out[out_row] = the residue modulo the power of two m rebuilt from rows in_row .. in_row + 2 of in.
    void power_of_two_from_3_rns_chains(const ResiduePolynomial* in, ResiduePolynomial* out, const uint64_t* m,
                                        const uint64_t* q, const uint64_t* q_prime, const uint64_t* half,
                                        const uint64_t* c, const uint64_t* e, int32_t in_row, int32_t out_row) const;
    // The same from rows in_row and in_row + 1.
    void power_of_two_from_2_rns_chains(const ResiduePolynomial* in, ResiduePolynomial* out, const uint64_t* m,
                                        const uint64_t* q, const uint64_t* q_prime, const uint64_t* half,
                                        const uint64_t* c, const uint64_t* e, int32_t in_row, int32_t out_row) const;
    // The same from the single row in_row (the centred residue masked to m).
    void power_of_two_from_1_rns_chain(const ResiduePolynomial* in, ResiduePolynomial* out, const uint64_t* m,
                                       const uint64_t* q, const uint64_t* half, int32_t in_row, int32_t out_row) const;
    // out value j = the centred CRT value of rows 0 .. count - 1 of in at position j, j < F.
    void rns_to_double(const ResiduePolynomial* in, RealPolynomial* out, const uint64_t* moduli,
                       const WideUInt& product, const WideUInt& half_product, const std::vector<WideUInt>& factors,
                       uint64_t constant, int32_t count) const;
    // The same for a basis whose row 0 has a power-of-two modulus.
    void rns_to_double_with_power_of_two(const ResiduePolynomial* in, RealPolynomial* out, const uint64_t* moduli,
                                         const WideUInt& product, const std::vector<WideUInt>& factors,
                                         uint64_t constant, int32_t count) const;

    // ---- Row-fused key switching (flat layouts): each row of the basis takes all its steps while it is in
    // cache. ----

    // out[i] = in[i] (NTT form) back in coefficient form out of Montgomery form, in [0, q], for the level
    // rows of the basis: the words of ntt followed by mont_enter_exit, each row in one pass.
    void inverse_ntt_exit(const ResiduePolynomial* in, ResiduePolynomial* out,
                          const SwitchingBasisConstants& basis) const;
    // The inner products of `work` over the basis rows (see SwitchingProducts).
    void switching_products(const SwitchingBasisConstants& basis, const SwitchingProducts& work) const;
    // z (level rows, coefficient form, [0, q)) = Y / P rounded down, Y the integer of the NTT-form y over
    // the basis, plus `addend` (coefficient form, [0, q), may be null): the special primes go the last
    // first, each residue subtracted as it stands. inverses[i] = the mod-down inverses of the i-th prime
    // removed. y's special rows are the work area; row_scratch holds N words.
    void divide_by_special_primes(ResiduePolynomial* y, ResiduePolynomial* z, const uint64_t* const* inverses,
                                  const ResiduePolynomial* addend, int64_t* row_scratch,
                                  const SwitchingBasisConstants& basis) const;

    // ---- Diagonal extraction of a row-major square matrix of side M = n a (a power of two). ----

    // out vector (i a + t), element k = matrix[((s_i + k) mod M) M + (k - t) mod M], s_i = (i - n / 2) a.
    void extract_double_diagonals(const double* matrix, double* out, int32_t n, int32_t a) const;
    void extract_complex_double_diagonals(const std::complex<double>* matrix, std::complex<double>* out, int32_t n,
                                          int32_t a) const;

private:
    int32_t coefficient_count_;
    int32_t log_coefficient_count_;
    int32_t fft_length_;
    int32_t log_fft_length_;
    // Running a job at once changes nothing of the backend's own.
    mutable SerialLimbExecutor limbs_;
    mutable SerialStepExecutor steps_;
};

}  // namespace ostrel::fhe
