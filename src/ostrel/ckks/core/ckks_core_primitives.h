// CKKSCorePrimitives: the residue-row primitives of the CKKS core (ckks_engine_core.h), each handed to
// the executor of the engine's mode, and the views through which every body reaches rows. It sits above
// the factories because some primitives work through temporaries of their own.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "ostrel/ckks/core/ckks_core_factories.h"

namespace ostrel::fhe {

class Data;
class PolynomialView;

class CKKSCorePrimitives : public CKKSCoreFactories {
public:
    // Each primitive resolves its per-row constants from the context (the device copies in the GPU modes)
    // and hands the work to the executor of the mode; "cpu" mode runs the SerialBackend loop at once.
    // Row i of the work (i < count) reads rows a_row + i, b_row + i, in_row + i and writes row
    // out_row + i (acc_row + i), unless a row is tiled (one source row for every row of the work).
    // Constants come from moduli id `id`, starting at its row `first` where the primitive has one,
    // else at row 0. A count left out is the chain count of `id` without the special primes.

    // out[i] = mont(a[a_row + i], b[b_row + i]).
    void mont_mult(const ResiduePolynomial* a, const ResiduePolynomial* b, ResiduePolynomial* out, int32_t id,
                   int32_t count, int32_t a_row, int32_t b_row);
    void mont_mult(const ResiduePolynomial* a, const ResiduePolynomial* b, ResiduePolynomial* out, int32_t id);
    // The tensor product of (a0, a1) by (b0, b1) over rows i < count: r0 = a0 b0, r1 = a0 b1 + a1 b0 reduced
    // to [0, q), r2 = a1 b1 (b0, b1 null: the square of (a0, a1), r1 = a0 a1 + a0 a1). Off the device one
    // pass over the operands; on it, the separate products and sum, with the same words.
    void tensor_product(const TensorOperands& operands, int32_t id, int32_t count);
    // out[i] = mont(a[i], b[i]) reduced to [0, q), over the chain count.
    void mont_mult_reduce(const ResiduePolynomial* a, const ResiduePolynomial* b, ResiduePolynomial* out, int32_t id);
    // acc[i] += mont(a[a_row + i], b[b_row + i]), in [0, 2q).
    void mont_mult_add(const ResiduePolynomial* a, const ResiduePolynomial* b, ResiduePolynomial* acc, int32_t id,
                       int32_t count, int32_t a_row, int32_t b_row);
    // out[out_row + i] = mont(in[in_row + i], w[first + i]) over n words. Leading power-of-two rows of a
    // compact basis are multiplied by w[0] modulo their power of two instead.
    void mont_enter(const ResiduePolynomial* in, ResiduePolynomial* out, const uint64_t* w, int32_t id, int32_t first,
                    int32_t count, int32_t n, int32_t in_row, int32_t out_row);
    void mont_enter(const ResiduePolynomial* in, ResiduePolynomial* out, const uint64_t* w, int32_t id, int32_t first,
                    int32_t count, int32_t in_row, int32_t out_row);
    void mont_enter(const ResiduePolynomial* in, ResiduePolynomial* out, const uint64_t* w, int32_t id, int32_t in_row);
    // Into Montgomery form: mont_enter with w = R^2 mod q of `id`.
    void to_montgomery(const ResiduePolynomial* in, ResiduePolynomial* out, int32_t id, int32_t first, int32_t count,
                       int32_t in_row, int32_t out_row);
    void to_montgomery(const ResiduePolynomial* in, ResiduePolynomial* out, int32_t id, int32_t count);
    void to_montgomery(const ResiduePolynomial* in, ResiduePolynomial* out, int32_t id);
    // out[out_row + i] = mont(in[in_row], R^2 mod q_(first + i)).
    void mont_enter_tiled(const ResiduePolynomial* in, ResiduePolynomial* out, int32_t id, int32_t first, int32_t count,
                          int32_t in_row, int32_t out_row);
    void mont_enter_tiled(const ResiduePolynomial* in, ResiduePolynomial* out, int32_t id, int32_t count,
                          int32_t in_row, int32_t out_row);
    // acc[i] += mont(in[i], w[i]) over rows 0 .. count - 1 of `id` (odd moduli only), in [0, 2q).
    void mont_enter_add(const ResiduePolynomial* in, ResiduePolynomial* acc, const uint64_t* w, int32_t id,
                        int32_t count);
    // mont_enter_add of two polynomials by the same constants: one pass over both on one core.
    void mont_enter_add_pair(const ResiduePolynomial* in0, const ResiduePolynomial* in1, ResiduePolynomial* acc0,
                             ResiduePolynomial* acc1, const uint64_t* w, int32_t id, int32_t count);
    // acc[acc_row + i] += mont(in[in_row], w[first + i]), in [0, 2q).
    void mont_enter_tiled_add(const ResiduePolynomial* in, ResiduePolynomial* acc, const uint64_t* w, int32_t id,
                              int32_t first, int32_t count, int32_t in_row, int32_t acc_row);
    void mont_enter_tiled_add(const ResiduePolynomial* in, ResiduePolynomial* acc, const uint64_t* w, int32_t id,
                              int32_t count, int32_t in_row, int32_t acc_row);
    // acc[acc_row + i] += mont(in[in_row], w[i]) reduced to [0, q); constants from row first + i.
    void mont_enter_tiled_add_reduce(const ResiduePolynomial* in, ResiduePolynomial* acc, const uint64_t* w, int32_t id,
                                     int32_t first, int32_t count, int32_t in_row, int32_t acc_row);
    // out[out_row + i] = in[in_row + i] x N^-1 out of Montgomery form, in [0, q].
    void mont_enter_exit(const ResiduePolynomial* in, ResiduePolynomial* out, int32_t id, int32_t first, int32_t count,
                         int32_t in_row, int32_t out_row);
    void mont_enter_exit(const ResiduePolynomial* in, ResiduePolynomial* out, int32_t id, int32_t count);
    void mont_enter_exit(const ResiduePolynomial* in, ResiduePolynomial* out, int32_t id);
    // out[out_row + i] = in[in_row + i] mod q of row first + i, in [0, q], for words in [0, 2^62): a
    // residue of a larger prime brought below a smaller one (the Montgomery exit with factor R^2).
    void reduce_modulo_rows(const ResiduePolynomial* in, ResiduePolynomial* out, int32_t id, int32_t first,
                            int32_t count, int32_t in_row, int32_t out_row);
    // out[out_row + i] = mont(a[a_row + i] - b[b_row + i], w[i]) reduced to [0, q); constants from first + i.
    void mont_sub_enter_reduce(const ResiduePolynomial* a, const ResiduePolynomial* b, ResiduePolynomial* out,
                               const uint64_t* w, int32_t id, int32_t first, int32_t count, int32_t a_row,
                               int32_t b_row, int32_t out_row);
    // out[out_row + i] = mont(a[a_row + i] - b[b_row], w[first + i]).
    void mont_sub_tiled_enter(const ResiduePolynomial* a, const ResiduePolynomial* b, ResiduePolynomial* out,
                              const uint64_t* w, int32_t id, int32_t first, int32_t count, int32_t a_row, int32_t b_row,
                              int32_t out_row);
    // out[i] = a[i] + b[i] mod 2q.
    void mont_add(const ResiduePolynomial* a, const ResiduePolynomial* b, ResiduePolynomial* out, int32_t id,
                  int32_t count);
    // out[i] = a[i] + b[0] mod 2q.
    void add_tiled(const ResiduePolynomial* a, const ResiduePolynomial* b, ResiduePolynomial* out, int32_t id,
                   int32_t count);
    // out[out_row + i] = a[a_row + i] - b[b_row] mod 2q_(first + i).
    void sub_tiled(const ResiduePolynomial* a, const ResiduePolynomial* b, ResiduePolynomial* out, int32_t id,
                   int32_t first, int32_t count, int32_t a_row, int32_t b_row, int32_t out_row);
    // out[out_row + i] = a[a_row + i] + b[b_row + i] reduced to [0, q).
    void mont_add_reduce(const ResiduePolynomial* a, const ResiduePolynomial* b, ResiduePolynomial* out, int32_t id,
                         int32_t first, int32_t count, int32_t a_row, int32_t b_row, int32_t out_row);
    void mont_add_reduce(const ResiduePolynomial* a, const ResiduePolynomial* b, ResiduePolynomial* out, int32_t id,
                         int32_t count, int32_t a_row, int32_t b_row, int32_t out_row);
    void mont_add_reduce(const ResiduePolynomial* a, const ResiduePolynomial* b, ResiduePolynomial* out, int32_t id);
    // out[i] = a[i] - b[i] reduced to [0, q).
    void mont_sub_reduce(const ResiduePolynomial* a, const ResiduePolynomial* b, ResiduePolynomial* out, int32_t id,
                         int32_t count);
    void mont_sub_reduce(const ResiduePolynomial* a, const ResiduePolynomial* b, ResiduePolynomial* out, int32_t id);
    // out[out_row + i] = in[in_row + i] reduced from [0, 2q) to [0, q).
    void reduce_2q_to_q(const ResiduePolynomial* in, ResiduePolynomial* out, int32_t id, int32_t first, int32_t count,
                        int32_t in_row, int32_t out_row);
    void reduce_2q_to_q(const ResiduePolynomial* in, ResiduePolynomial* out, int32_t id, int32_t count);
    void reduce_2q_to_q(const ResiduePolynomial* in, ResiduePolynomial* out, int32_t id);
    // out[i] = in[i] brought from (-q, 2q) to [0, q) over n words.
    void make_unsigned_reduce(const ResiduePolynomial* in, ResiduePolynomial* out, int32_t id, int32_t count,
                              int32_t n);
    void make_unsigned_reduce(const ResiduePolynomial* in, ResiduePolynomial* out, int32_t id, int32_t count);
    void make_unsigned_reduce(const ResiduePolynomial* in, ResiduePolynomial* out, int32_t id);
    // out[i] = the centred representative of in[i] over n words, for the chain count.
    void make_signed(const ResiduePolynomial* in, ResiduePolynomial* out, int32_t id, int32_t n);
    void make_signed(const ResiduePolynomial* in, ResiduePolynomial* out, int32_t id);
    // out[i] = q - in[i] (0 becomes q).
    void negate_make_unsigned(const ResiduePolynomial* in, ResiduePolynomial* out, int32_t id, int32_t count);
    void negate_make_unsigned(const ResiduePolynomial* in, ResiduePolynomial* out, int32_t id);
    // out[i] = q - (in[i] reduced to [0, q)).
    void reduce_negate_make_unsigned(const ResiduePolynomial* in, ResiduePolynomial* out, int32_t id, int32_t count);
    void reduce_negate_make_unsigned(const ResiduePolynomial* in, ResiduePolynomial* out, int32_t id);
    // out[0][j] = 1 when in[row][j] is above half the modulus of that row of `id`, else 0.
    void get_rounder(const ResiduePolynomial* in, ResiduePolynomial* out, int32_t id, int32_t row);
    // out[i] = in[i + 1] rescaled by the removed prime of row 0 of `source_id` into `target_id`, over count
    // rows, its steps fused (RescaleNarrowRowsJob for a removed prime of at most 2 q_i, else RescaleWideRowsJob).
    void rescale_rows(const ResiduePolynomial* in, ResiduePolynomial* out, int32_t source_id, int32_t target_id,
                      int32_t count, bool narrow);
    // out[i] = the signed value (high[0], low[0]) as a residue modulo q_i, over the chain count.
    void concatenate_tile_unsigned(const ResiduePolynomial* high, const ResiduePolynomial* low, ResiduePolynomial* out,
                                   int32_t id);
    // out[i] = in[i] with c[i] added to word 0; the tiled form adds c[i] to every word (no reduction).
    void add_scalar(const ResiduePolynomial* in, ResiduePolynomial* out, const uint64_t* c, int32_t count);
    void add_scalar_tiled(const ResiduePolynomial* in, ResiduePolynomial* out, const uint64_t* c, int32_t count);
    // The first n words of rows first_row .. first_row + count - 1 set to 0.
    void zero_fill(ResiduePolynomial* p, int32_t count, int32_t n, int32_t first_row);
    void zero_fill(ResiduePolynomial* p, int32_t count, int32_t first_row);

    // Power-of-two rows (compact bases): m is the host modulus of the named row of `id`.
    // out[out_row] = (in[in_row] x w[0]) mod m, m the modulus at row out_row.
    void power_of_two_enter(const ResiduePolynomial* in, ResiduePolynomial* out, const uint64_t* w, int32_t id,
                            int32_t n, int32_t in_row, int32_t out_row);
    void power_of_two_enter(const ResiduePolynomial* in, ResiduePolynomial* out, const uint64_t* w, int32_t id);
    // acc[acc_row] = (acc[acc_row] + in[in_row] x w[0]) mod m, m of row 0.
    void power_of_two_enter_add(const ResiduePolynomial* in, ResiduePolynomial* acc, const uint64_t* w, int32_t id,
                                int32_t in_row, int32_t acc_row);
    // out[0] = (a[0] - b[b_row]) mod m, m of row 0.
    void power_of_two_subtract(const ResiduePolynomial* a, const ResiduePolynomial* b, ResiduePolynomial* out,
                               int32_t id, int32_t b_row);
    // out[out_row] = ((a[a_row] - b[b_row]) x w[0]) mod m, m of row 0.
    void power_of_two_subtract_enter(const ResiduePolynomial* a, const ResiduePolynomial* b, ResiduePolynomial* out,
                                     const uint64_t* w, int32_t id, int32_t a_row, int32_t b_row, int32_t out_row);
    // out[out_row] = in[in_row] & (2^k - 1).
    void power_of_two_mask(const ResiduePolynomial* in, ResiduePolynomial* out, int32_t k, int32_t in_row,
                           int32_t out_row);
    // out[0][j] = bit k - 1 of in[0][j].
    void power_of_two_get_rounder(const ResiduePolynomial* in, ResiduePolynomial* out, int32_t k);
    // out[0] = the k-bit values of in[0] shifted left by s and cut to k bits (k = the power-of-two exponent
    // of `id`); a zero row when s >= k.
    void power_of_two_left_shift(const ResiduePolynomial* in, ResiduePolynomial* out, int32_t id, int32_t s, int32_t n);
    void power_of_two_left_shift(const ResiduePolynomial* in, ResiduePolynomial* out, int32_t id, int32_t s);
    // out[0] = in[0] >> s (arithmetic).
    void power_of_two_right_shift(const ResiduePolynomial* in, ResiduePolynomial* out, int32_t s);

    // Transforms and automorphisms.
    // out[out_row + i] = forward negacyclic NTT of in[in_row + i] (natural order in, bit-reversed out).
    void ntt(const ResiduePolynomial* in, ResiduePolynomial* out, int32_t id, int32_t first, int32_t count,
             int32_t in_row, int32_t out_row);
    void ntt(const ResiduePolynomial* in, ResiduePolynomial* out, int32_t id, int32_t count, int32_t in_row,
             int32_t out_row);
    void ntt(const ResiduePolynomial* in, ResiduePolynomial* out, int32_t id);
    // out[out_row + i] = inverse NTT of in[in_row + i], without the N^-1 factor (see mont_enter_exit).
    void intt(const ResiduePolynomial* in, ResiduePolynomial* out, int32_t id, int32_t first, int32_t count,
              int32_t in_row, int32_t out_row);
    void intt(const ResiduePolynomial* in, ResiduePolynomial* out, int32_t id, int32_t count, int32_t in_row,
              int32_t out_row);
    void intt(const ResiduePolynomial* in, ResiduePolynomial* out, int32_t id);
    // out = NTT(in R) over the first `rows` rows of `id` (to_montgomery, then ntt), then times `factor`
    // (mont_mult) when one is given; in and out may be the same polynomial.
    void to_ntt_form(const ResiduePolynomial* in, const ResiduePolynomial* factor, ResiduePolynomial* out, int32_t id,
                     int32_t rows);
    // out = INTT(in) N^-1 R^-1 over the first `rows` rows, in [0, q] (intt, then mont_enter_exit), then
    // addend + out reduced into [0, q) (mont_add_reduce) when an addend is given.
    void from_ntt_form(const ResiduePolynomial* in, const ResiduePolynomial* addend, ResiduePolynomial* out, int32_t id,
                       int32_t rows);
    // out[i][index[j]] = sign[j] x in[i][j] (negated residues left negative for a later make-unsigned step).
    void rotate_polynomial(const ResiduePolynomial* in, ResiduePolynomial* out, const int32_t* index,
                           const int32_t* sign, int32_t count);
    // rotate_polynomial and then make_unsigned_reduce at basis id; serially both in one pass per row.
    void rotate_polynomial_unsigned(const ResiduePolynomial* in, ResiduePolynomial* out, const int32_t* index,
                                    const int32_t* sign, int32_t id, int32_t count);
    // out[i][j] = in[i][index[j]].
    void permute_polynomial(const ResiduePolynomial* in, ResiduePolynomial* out, const int32_t* index, int32_t count);

    // Encoding steps over the 2 x slot count complex values held in a polynomial of doubles.
    void bit_reversal_permute(RealPolynomial* values);
    // Complex FFT with the context's forward (fft) or inverse (inverse_fft) root table.
    void fft(const RealPolynomial* in, RealPolynomial* out);
    void inverse_fft(const RealPolynomial* in, RealPolynomial* out);
    // Every complex value divided by their count.
    void normalize(const RealPolynomial* in, RealPolynomial* out);
    // The twist of encoding: a new polynomial of 4 x slot count doubles whose first 2 x slot count hold
    // Re(e^(-i pi k / M) in_k).
    std::unique_ptr<DoublePolynomial> apply_twister(const RealPolynomial* in);
    // The skew of decoding: a new polynomial of 2 x slot count complex values in_k e^(i pi k / M).
    std::unique_ptr<DoublePolynomial> apply_skewer(const RealPolynomial* in);
    // out[i][j] = trunc(scale x in_j) as a residue modulo q_i, for the first 2 x slot count positions.
    void double_to_rns_with_scale(const RealPolynomial* in, ResiduePolynomial* out, int32_t id, int32_t count,
                                  long double scale);
    // out[0][j] = trunc(scale x in_j) as a signed integer, for the first 2 x slot count positions.
    void cast_double_to_int_with_scale(const RealPolynomial* in, ResiduePolynomial* out, long double scale);
    // out[0][j] = trunc(scale x in[0][j]), j < N.
    void apply_scale(const ResiduePolynomial* in, ResiduePolynomial* out, long double scale);
    // out value i x 2 slot count + j = in[i][j] as a double.
    void cast_int64_to_double(const ResiduePolynomial* in, RealPolynomial* out, int32_t count);

    // Polynomial views.
    // Every body reaches rows through these. A view selects the rows of basis `id` inside a polynomial
    // of a larger basis of the same chain (the tail of its rows); it is built once per polynomial and
    // id, kept in the polynomial's cache for its life, and owned by it. A polynomial asked for its own
    // id is its own view.
    ResiduePolynomial* view_at(ResiduePolynomial* polynomial, int32_t id);
    // Polynomial i of a text at `id`, or at the text's own id.
    ResiduePolynomial* view_at(const Data& text, int32_t i, int32_t id);
    ResiduePolynomial* view(const Data& text, int32_t i);
    // Polynomials 0 and 1 (and 2) of a text at `id`, or at the text's own id.
    std::array<ResiduePolynomial*, 2> view_pair(const Data& text, int32_t id);
    std::array<ResiduePolynomial*, 2> view_pair(const Data& text);
    std::array<ResiduePolynomial*, 3> view_triple(const Data& text, int32_t id);
    std::array<ResiduePolynomial*, 3> view_triple(const Data& text);
    // Polynomial i of a text itself.
    static ResiduePolynomial* polynomial_of(const Data& text, int32_t i);
    // The rows the primitives process: the chain count of the moduli id, with the special primes when
    // the flags say extended.
    int32_t chain_count_of(const Data& text) const;
    int32_t chain_count_of(const ResiduePolynomial* polynomial) const;
    // Compact layouts store a text in more rows than its basis holds (the power-of-two slot of an NTT
    // basis, the extension slots of a coefficient basis, the slot of a level without a power of two).
    // Zeroes those rows of every host polynomial of the text, so that they carry neither words of an
    // earlier object from the buffer pool nor intermediate values of the body that made the text.
    // Nothing to do under flat layouts, where a text's rows are exactly its basis.
    void clear_rows_outside_basis(const Data& text);
    // The constants of a multiplier as the primitives take them: moved to the current lane's device
    // first in the GPU modes.
    const uint64_t* multiplier_values(Multiplier2D& multiplier);

protected:
    using CKKSCoreFactories::CKKSCoreFactories;

private:
    // The view of the given rows of `source` as basis `id` (a device row table in the GPU modes).
    std::unique_ptr<PolynomialView> selection_view(Polynomial* source, int32_t id, const std::vector<int32_t>& rows);
};

}  // namespace ostrel::fhe
