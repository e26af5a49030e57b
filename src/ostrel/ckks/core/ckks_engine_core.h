// CKKSEngineCore: the implementation object that a CKKS engine owns. It holds the engine's parameters,
// precomputed tables, random source and the executor of its mode, and it runs every residue-row
// primitive through that executor. Engine operations end with finish_operation().
#pragma once

#include <array>
#include <complex>
#include <cstdint>
#include <memory>
#include <vector>

#include "ostrel/ckks/core/ckks_context.h"
#include "ostrel/ckks/core/partition_cache.h"
#include "ostrel/exec/scratch.h"
#include "ostrel/ckks/core/slot_padding.h"
#include "ostrel/data/data_flags.h"
#include "ostrel/data/double_polynomial.h"
#include "ostrel/exec/random_sampler.h"
#include "ostrel/exec/serial_backend.h"
#include "ostrel/params/ckks_config.h"
#include "ostrel/params/ckks_parameters.h"

namespace ostrel::fhe {

class CudaDevice;
class CudaJobQueue;
class JobScheduler;
class PolynomialView;
// Used by the text arithmetic, level and transform-form bodies.
class Data;
class Multiplier2D;
class UnitCiphertext;
class UnitLightPlaintext;
class UnitPlaintext;
// Made and consumed by the data factories, encoding, key generation and encryption bodies.
class DecodeParameters2D;
class DecomposedUnitCiphertext;
class KeySwitcher;
class KeySwitchingKey;
class PermutationParameters2D;
class PublicKey;
class PublicKeyA;
class PublicKeyB;
class SecretKey;
class UnitDecryptedShare;
// Switching keys, used by key switching and its key generation.
class ConjugationKey;
class FixedRotationKey;
class RelinearizationKey;
class RotationKey;

class CKKSEngineCore {
public:
    // Builds parameters, tables, sampler and the executors of config.mode; `config` must be validated.
    // "parallel" starts a scheduler with config.effective_thread_count() workers (4 by default); the GPU
    // modes a queue on the lane's device.
    explicit CKKSEngineCore(const CKKSConfig& config);
    ~CKKSEngineCore();
    CKKSEngineCore(const CKKSEngineCore&) = delete;
    CKKSEngineCore& operator=(const CKKSEngineCore&) = delete;

    const CKKSParameters& parameters() const { return parameters_; }
    const CKKSContext& context() const { return context_; }
    RandomSampler& sampler() { return sampler_; }
    // The serial kernels, for this thread and at once: "cpu" mode, or "parallel" mode with nothing staged
    // (see serial()).
    const SerialBackend& serial_backend() const { return serial(); }
    JobScheduler* scheduler() const { return scheduler_.get(); }
    CudaJobQueue* gpu_queue() const { return gpu_queue_.get(); }
    const std::vector<std::shared_ptr<CudaDevice>>& lanes() const { return lanes_; }
    int32_t lane() const { return lane_; }
    bool is_parallel() const { return is_parallel_; }
    bool is_gpu() const { return is_gpu_; }
    bool is_async() const { return is_async_; }

    // Initial flag word of an encoded unit: complex for complex encoders, empty for real ones.
    static constexpr DataFlags complex_encoding_flags() { return data_flag::complex; }
    static constexpr DataFlags real_encoding_flags() { return 0; }

    // ---- Lanes and the end of an operation ----

    // Ends a fan-out over lanes and returns to lane 0.
    void join_lanes();
    // Moves to the next lane (wrapping over the device lanes in the GPU modes).
    void next_lane();
    void set_lane(int32_t index);
    // Runs staged and queued work to completion and returns to lane 0. In "parallel" mode a failing task
    // leaves nothing staged: its error propagates after the staged temporaries are freed.
    void finish_operation();
    // The end of an operation that failed: "parallel" mode drops the staged work unrun and frees the staged
    // temporaries once no worker runs; the other modes finish the work as finish_operation does.
    void abandon_operation();
    // Work staged later on the current lane goes after every existing stage.
    void raise_floor();
    // The device of the current lane (GPU modes only; callers test is_gpu() first).
    std::shared_ptr<CudaDevice> current_device() const;
    int32_t current_device_id() const;
    // Waits for every lane's stream.
    void sync();

    // ---- Primitives ----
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
    void tensor_product(const ResiduePolynomial* a0, const ResiduePolynomial* a1, const ResiduePolynomial* b0,
                        const ResiduePolynomial* b1, ResiduePolynomial* r0, ResiduePolynomial* r1,
                        ResiduePolynomial* r2, int32_t id, int32_t count);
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
    // Multiplies by the inverse of the prime that a rescale into basis `id` removes (flat layout).
    void mont_enter(const ResiduePolynomial* in, ResiduePolynomial* out, int32_t id, int32_t count);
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
    // rows, each row's steps fused (SerialBackend::rescale_rows); "cpu" and "parallel" only.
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

    // ---- Data factories and temporaries ----
    // A new data object carries the core's preset and sizes, moduli id `id`, the level of `id` for the
    // rescaled bit of `flags`, and `count` polynomials of row_count(id) rows (with the special primes
    // when `flags` has the extended bit) of N words, on the host in "cpu" mode. The caller owns it.
    std::unique_ptr<SecretKey> new_secret_key(DataFlags flags, int32_t id, int32_t count);
    std::unique_ptr<PublicKey> new_public_key(DataFlags flags, int32_t id, int32_t count);
    std::unique_ptr<PublicKeyA> new_public_key_a(DataFlags flags, int32_t id, int32_t count);
    std::unique_ptr<PublicKeyB> new_public_key_b(DataFlags flags, int32_t id, int32_t count);
    std::unique_ptr<KeySwitchingKey> new_key_switching_key(DataFlags flags, int32_t id, int32_t count);
    std::unique_ptr<UnitPlaintext> new_unit_plaintext(DataFlags flags, int32_t id, int32_t count);
    std::unique_ptr<UnitCiphertext> new_unit_ciphertext(DataFlags flags, int32_t id, int32_t count);
    std::unique_ptr<UnitDecryptedShare> new_unit_decrypted_share(DataFlags flags, int32_t id, int32_t count);
    std::unique_ptr<KeySwitcher> new_key_switcher(DataFlags flags, int32_t id, int32_t count);
    std::unique_ptr<DecomposedUnitCiphertext> new_decomposed_unit_ciphertext(DataFlags flags, int32_t id,
                                                                             int32_t count);
    // One polynomial of one row of N signed integers; the level is given, not derived from `id`.
    std::unique_ptr<UnitLightPlaintext> new_unit_light_plaintext(DataFlags flags, int32_t id, int32_t level);
    // Scratch polynomials, contents unset: every body writes a row before reading it. A row count
    // outside 0 .. 255 throws std::length_error, a negative row length std::bad_array_new_length.
    std::unique_ptr<Polynomial> new_polynomial(int32_t id, int32_t rows, DataFlags flags, int32_t row_length);
    // The chain rows of `id`; with the special-prime rows (flag extended); rows of signed integers.
    std::unique_ptr<Polynomial> new_basis_polynomial(int32_t id);
    std::unique_ptr<Polynomial> new_extended_polynomial(int32_t id);
    std::unique_ptr<Polynomial> new_integer_rows(int32_t rows);
    std::unique_ptr<Polynomial> new_integer_row();
    // n doubles (contents unset); n complex values (zero-filled).
    std::unique_ptr<DoublePolynomial> new_double_polynomial(int32_t n);
    std::unique_ptr<ComplexDoublePolynomial> new_complex_double_polynomial(int32_t n);
    // One row of n words holding value at n / 2 and 0 elsewhere: value x X^(n / 2).
    std::unique_ptr<Polynomial> new_monomial_polynomial(int64_t value, int32_t id, DataFlags flags, int32_t n);

    // The bases of a level: the text basis, its NTT form, the full key basis and its NTT forms, and the
    // key basis and its NTT form.
    int32_t level_moduli_id(int32_t level) const;
    int32_t level_ntt_moduli_id(int32_t level) const;
    int32_t level_full_key_moduli_id(int32_t level) const;
    int32_t level_full_key_ntt_moduli_id(int32_t level) const;
    int32_t level_full_key_ntt_slim_moduli_id(int32_t level) const;
    int32_t level_key_moduli_id(int32_t level) const;
    int32_t level_key_ntt_moduli_id(int32_t level) const;

    // Row i of the polynomial = values[i N .. i N + N - 1], i < rows.
    void copy_from_host(const int64_t* values, ResiduePolynomial* polynomial, int32_t rows);
    // Row destination_start + i = row source_start + i, i < count.
    void copy_rows(const ResiduePolynomial* source, ResiduePolynomial* destination, int32_t count, int32_t source_start,
                   int32_t destination_start);
    // With M = 2 x slot count and g = N / M: destination[i g] = source[i] for i < M and zeros between
    // (the whole row is written); compress reads destination[i] = source[i g].
    void decompress_polynomial(const ResiduePolynomial* source, ResiduePolynomial* destination, int32_t rows);
    void compress_polynomial(const ResiduePolynomial* source, ResiduePolynomial* destination, int32_t rows);

    // Temporaries go back through release, which frees them once the work that reads them has run: at
    // once in "cpu" mode. A null object is ignored. Results take the same way out when a body throws
    // before returning them (see Scratch), hence the overloads of the result-only types.
    void release(std::unique_ptr<Polynomial> object);
    void release(std::unique_ptr<DoublePolynomial> object);
    void release(std::unique_ptr<ComplexDoublePolynomial> object);
    void release(std::unique_ptr<SecretKey> object);
    void release(std::unique_ptr<PublicKey> object);
    void release(std::unique_ptr<PublicKeyA> object);
    void release(std::unique_ptr<PublicKeyB> object);
    void release(std::unique_ptr<UnitPlaintext> object);
    void release(std::unique_ptr<UnitLightPlaintext> object);
    void release(std::unique_ptr<UnitCiphertext> object);
    void release(std::unique_ptr<UnitDecryptedShare> object);

    void release(std::unique_ptr<KeySwitcher> object);
    void release(std::unique_ptr<DecomposedUnitCiphertext> object);
    void release(std::unique_ptr<Multiplier2D> object);
    void release(std::unique_ptr<PermutationParameters2D> object);
    void release(std::unique_ptr<DecodeParameters2D> object);
    // A temporary bound to the caller's scope: released through release() when the scope ends, on every
    // path. `auto t = core.scratch(core.new_basis_polynomial(id));`
    template <class T>
    Scratch<T, CKKSEngineCore> scratch(std::unique_ptr<T> object) {
        return Scratch<T, CKKSEngineCore>(*this, std::move(object));
    }

    // ---- Encoding and decoding ----
    // n = slot count, M = 2n, N = ring degree. A plaintext of `level` lives in the basis of level - 1 with
    // `key_basis` (its key basis) or `rescaled`, else of `level`; its scale is the level's rescaled or
    // unrescaled scale. Encoded plaintexts are in coefficient form. The pointer forms read exactly n
    // values, from host memory, or with `on_device` from device memory of the current lane (a
    // SlotArray the core made); the vector forms pad a shorter vector with zeros.
    std::unique_ptr<UnitPlaintext> encode(const double* values, int32_t level, bool extended, bool rescaled,
                                          bool on_device = false);
    std::unique_ptr<UnitPlaintext> encode(const std::vector<double>& values, int32_t level, bool extended,
                                          bool rescaled);
    std::unique_ptr<UnitPlaintext> encode_complex(const std::complex<double>* values, int32_t level, bool extended,
                                                  bool rescaled, bool on_device = false);
    std::unique_ptr<UnitPlaintext> encode_complex(const std::vector<std::complex<double>>& values, int32_t level,
                                                  bool extended, bool rescaled);
    // One diagonal of a plain matrix: extended, rescaled, in the key basis, at the rescaled scale.
    std::unique_ptr<UnitPlaintext> encode_diagonal(const double* values, int32_t level, bool on_device = false);
    std::unique_ptr<UnitPlaintext> encode_complex_diagonal(const std::complex<double>* values, int32_t level,
                                                           bool on_device = false);
    std::unique_ptr<UnitPlaintext> encode_complex_diagonal(const std::vector<std::complex<double>>& values,
                                                           int32_t level);
    std::unique_ptr<UnitPlaintext> encode_complex_at_scale(const std::vector<std::complex<double>>& values,
                                                           int32_t level, bool extended, bool rescaled, bool key_basis,
                                                           long double scale);
    // encode_complex_at_scale of slots with the given power-of-two period (below the slot count), straight
    // into NTT form: the coefficients between the 2 x period ones the period allows are taken as zero, and
    // the transform runs on those alone. Host modes on bases of odd primes (encodes_periodic_on_host).
    bool encodes_periodic_on_host() const;
    std::unique_ptr<UnitPlaintext> encode_periodic_ntt(const std::vector<std::complex<double>>& values, int32_t period,
                                                       int32_t level, bool extended, bool rescaled, bool key_basis,
                                                       long double scale);
    // One row of signed integers in the basis of level - 1 at the rescaled scale (flags 0x44, 0x45).
    std::unique_ptr<UnitLightPlaintext> encode_light(const double* values, int32_t level, bool on_device = false);
    std::unique_ptr<UnitLightPlaintext> encode_complex_light(const std::complex<double>* values, int32_t level,
                                                             bool on_device = false);
    // i x value in every slot, unscaled: value X^(N / 2) in every residue row. value must lie in (-q, 2q)
    // for every prime q of the basis.
    std::unique_ptr<UnitPlaintext> imaginary_integer_plaintext(int64_t value, int32_t level, bool rescaled);

    // Pipeline steps. The slot polynomial through the slot-to-position map: M complex values.
    std::unique_ptr<DoublePolynomial> pre_permute(const RealPolynomial* slots);
    std::unique_ptr<DoublePolynomial> pre_permute(const PolynomialBaseInterface<std::complex<double>>* slots);
    // The M real message coefficients whose values at the slot roots are the slots (ends the operation).
    std::unique_ptr<DoublePolynomial> slots_to_coefficients(const RealPolynomial* slots);
    std::unique_ptr<DoublePolynomial> slots_to_coefficients(const PolynomialBaseInterface<std::complex<double>>* slots);
    // The coefficients times `scale`, truncated, as residues of the plaintext's basis.
    std::unique_ptr<UnitPlaintext> coefficients_to_plaintext(const RealPolynomial* slots, int32_t level, bool extended,
                                                             bool rescaled, bool key_basis, long double scale);
    std::unique_ptr<UnitPlaintext> coefficients_to_plaintext(const PolynomialBaseInterface<std::complex<double>>* slots,
                                                             int32_t level, bool extended, bool rescaled,
                                                             bool key_basis, long double scale);
    std::unique_ptr<UnitLightPlaintext> coefficients_to_light_plaintext(const RealPolynomial* slots, int32_t level);
    std::unique_ptr<UnitLightPlaintext> coefficients_to_light_plaintext(
        const PolynomialBaseInterface<std::complex<double>>* slots, int32_t level);

    // n values: the caller's array when count >= n, else a new array of the count values (read from
    // the caller's host array) and zeros. In the GPU modes the new array is on the current lane's
    // device, its zeros written by a queued fill: the caller finishes the operation before the array
    // is read.
    PaddedSlots<double> pad_to_slot_count(const double* values, int64_t count);
    PaddedSlots<std::complex<double>> pad_to_slot_count(const std::complex<double>* values, int64_t count);
    // The giants x babies pre-rotated generalized diagonals of a row-major square host matrix of side
    // S = giants x babies (a power of two): S x S values, row g babies + b holding
    // X[(k + d_g) mod S][(k - b) mod S] for k < S, d_g = (g - giants / 2) babies. A host array in the
    // host modes; in the GPU modes a device array of the current lane, extracted by a queued job from a
    // device copy of the matrix: the caller finishes the operation before the array is read.
    SlotArray<double> matrix_to_diagonals(const double* matrix, int32_t giants, int32_t babies);
    SlotArray<std::complex<double>> complex_matrix_to_diagonals(const std::complex<double>* matrix, int32_t giants,
                                                                int32_t babies);

    // One signed row written into rows out_row .. out_row + count - 1 as residues of the rows first ..
    // of `id`: tile_unsigned takes values in (-q, q), tile_unsigned_reduce values in (-q, 2q) over
    // `length` words. Leading power-of-two rows keep the low bits of the row.
    void tile_unsigned(const ResiduePolynomial* in, ResiduePolynomial* out, int32_t id, int32_t first, int32_t count,
                       int32_t in_row, int32_t out_row);
    void tile_unsigned(const ResiduePolynomial* in, ResiduePolynomial* out, int32_t id, int32_t count);
    void tile_unsigned(const ResiduePolynomial* in, ResiduePolynomial* out, int32_t id);
    void tile_unsigned_reduce(const ResiduePolynomial* in, ResiduePolynomial* out, int32_t id, int32_t first,
                              int32_t count, int32_t length, int32_t in_row, int32_t out_row);
    void tile_unsigned_reduce(const ResiduePolynomial* in, ResiduePolynomial* out, int32_t id, int32_t count);
    void tile_unsigned_reduce(const ResiduePolynomial* in, ResiduePolynomial* out, int32_t id);
    // Row 0 of `in`, signed words of any size, written into rows 0 .. chain_count(id) - 1 of `out` as
    // residues in [0, q): a value centred modulo one prime can exceed a smaller prime many times over.
    void tile_reduce_signed(const ResiduePolynomial* in, ResiduePolynomial* out, int32_t id);

    // Decoding: the scale of the plaintext's level and its M coefficients as doubles. A plaintext whose
    // basis has no chain throws std::runtime_error "A plaintext needs at least one chain to be decoded.";
    // a scale above the product of its moduli std::invalid_argument "Overflow due to large ckks_scale and
    // small unit plaintext modulus.". Light plaintexts are not checked.
    struct PreparedDecode {
        long double scale = 0;
        std::unique_ptr<DoublePolynomial> coefficients;
    };
    PreparedDecode prepare_decode(const UnitPlaintext& plaintext);
    PreparedDecode prepare_decode_light(const UnitLightPlaintext& plaintext);
    // The n slot values of M coefficients, divided by `scale`, into `out` (n values).
    void coefficients_to_slots(const DoublePolynomial* coefficients, double* out, long double scale);
    void coefficients_to_slots(const DoublePolynomial* coefficients, std::complex<double>* out, long double scale);
    // The centred integers of the first g rows as doubles (M positions), after the rows' first m
    // coefficients are brought into [0, q) in place (make_unsigned_reduce).
    void rns_to_double(ResiduePolynomial* rows, DoublePolynomial* coefficients, const DecodeParameters2D& parameters,
                       int32_t id, int32_t g, int32_t m);
    // out[position_to_slot[t]] = values_t / scale for the positions of the n slots.
    void permute_after_ifft(const DoublePolynomial* values, double* out, long double scale);
    void permute_after_ifft(const DoublePolynomial* values, std::complex<double>* out, long double scale);
    // Decoded slot values, into a caller buffer of n values or a new vector; each ends the operation.
    void decode_into(const UnitPlaintext& plaintext, double* out);
    void decode_complex_into(const UnitPlaintext& plaintext, std::complex<double>* out);
    void decode_light_into(const UnitLightPlaintext& plaintext, double* out);
    void decode_complex_light_into(const UnitLightPlaintext& plaintext, std::complex<double>* out);
    std::vector<double> decode(const UnitPlaintext& plaintext);
    std::vector<std::complex<double>> decode_complex(const UnitPlaintext& plaintext);
    std::vector<double> decode_light(const UnitLightPlaintext& plaintext);
    std::vector<std::complex<double>> decode_complex_light(const UnitLightPlaintext& plaintext);

    // ---- Key generation ----
    // Sampling: new rows of N signed integers (or the given polynomial filled with residues).
    // offset + floor(bound X / 2^128) per value, X uniform 128-bit.
    std::unique_ptr<Polynomial> sample_uniform_polynomial(uint64_t bound, int64_t offset);
    std::unique_ptr<Polynomial> sample_binary();   // {0, 1}
    std::unique_ptr<Polynomial> sample_ternary();  // {-1, 0, 1}
    // Row i < chain_count(id, extended) of `polynomial` uniform in [0, q_i).
    void sample_uniform_residues(ResiduePolynomial* polynomial, int32_t id, bool extended);
    // h + 1 values uniform in [0, N), in a row long enough to hold them.
    std::unique_ptr<Polynomial> sample_positions(int32_t h);
    // Exactly h nonzero coefficients, each -1 or +1 (1 <= h <= N).
    std::unique_ptr<Polynomial> sample_sparse_ternary(int32_t h);
    // Discrete Gaussian of standard deviation 3.2, magnitude at most 31.
    std::unique_ptr<Polynomial> sample_gaussian();

    // Keys in NTT form. Secret keys hold the special-prime rows (flags 0x22; 0x2A sparse).
    std::unique_ptr<SecretKey> create_secret_key(int32_t level);
    // From N given coefficients, each in (-q, q) for every prime q of the key basis.
    std::unique_ptr<SecretKey> create_custom_secret_key(const int64_t* values, int32_t level);
    // Throws std::runtime_error "Create Sparse Secret Key: the given hamming weight is bigger than the
    // coefficient count." for h > N, and "Create Sparse Secret Key: the given hamming weight must be at
    // least 1." for h < 1.
    std::unique_ptr<SecretKey> create_sparse_secret_key(int32_t h, int32_t level);
    // (b, a) = (e - a s, a) at the level basis; compact layouts: formed in the full key basis and stored
    // in the rows of its NTT form (the slim basis), without the special primes.
    std::unique_ptr<PublicKey> create_public_key(const SecretKey& secret_key, int32_t level);
    // Multiparty: the shared a (with the special-prime rows), one party's b_i = e_i - a s_i, and the joint
    // key (sum of the b_i, a), flagged multiparty. `shares` is not empty.
    std::unique_ptr<PublicKeyA> create_public_key_a(int32_t level);
    std::unique_ptr<PublicKeyB> create_public_key_b(const SecretKey& secret_key, const PublicKeyA& a, int32_t level);
    std::unique_ptr<PublicKey> create_multiparty_public_key(const std::vector<const PublicKeyB*>& shares,
                                                            const PublicKeyA& a, int32_t level);

    // ---- Encryption and decryption ----
    // Texts in coefficient form, at the plaintext's or ciphertext's moduli id. Decryption results keep the
    // complex and rescaled bits of the ciphertext's flags.
    // (u p0 + e0 + pt, u p1 + e1), multiparty when the key is.
    std::unique_ptr<UnitCiphertext> encrypt(const UnitPlaintext& plaintext, const PublicKey& public_key);
    // (pt + e - a s, a).
    std::unique_ptr<UnitCiphertext> encrypt_with_secret_key(const UnitPlaintext& plaintext,
                                                            const SecretKey& secret_key);
    // c0 + c1 s, for a two-polynomial ciphertext.
    std::unique_ptr<UnitPlaintext> decrypt(const UnitCiphertext& ciphertext, const SecretKey& secret_key);
    // c0 + the sum of every party's share; `shares` is not empty.
    std::unique_ptr<UnitPlaintext> multiparty_decrypt(const UnitCiphertext& ciphertext,
                                                      const std::vector<const UnitDecryptedShare*>& shares);
    // c0 + c1 s + c2 s^2, for a three-polynomial ciphertext in NTT form; the plaintext is in the
    // coefficient-form basis of the ciphertext's.
    std::unique_ptr<UnitPlaintext> decrypt_unrelinearized(const UnitCiphertext& ciphertext,
                                                          const SecretKey& secret_key);
    // One party's share c1 s_i + E_i, with smudging noise E_i uniform in [-(2^76 - 1), 2^76 - 1], times
    // 2^100 for a ciphertext not flagged rescaled.
    std::unique_ptr<UnitDecryptedShare> individual_decrypt(const UnitCiphertext& ciphertext,
                                                           const SecretKey& secret_key);

    // ---- Polynomial views ----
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

    // ---- Ciphertext arithmetic ----
    // Operands are aligned by the caller (same moduli id, form and rescaled state); nothing is checked.
    // Results are new texts owned by the caller; the in-place forms update their ciphertext operand.
    // Products take NTT-form operands and keep NTT form; the product of two texts of level l is an
    // unrescaled text of level l - 1 in the same basis.
    std::unique_ptr<UnitCiphertext> multiply(const UnitCiphertext& a, const UnitCiphertext& b);
    std::unique_ptr<UnitCiphertext> square(const UnitCiphertext& a);
    // Every polynomial of c times the plaintext; the rescaled bit survives only with keep_rescaled.
    std::unique_ptr<UnitCiphertext> multiply_plaintext(const UnitCiphertext& c, const UnitPlaintext& p,
                                                       bool keep_rescaled);
    // sum += c x p (NTT form, c at sum's basis) without storing the product: the sum stays lazy, in
    // [0, 2q), until reduce_sum brings it to the words that a product and in-place additions leave.
    void multiply_plaintext_accumulate(UnitCiphertext& sum, const UnitCiphertext& c, const UnitPlaintext& p);
    void reduce_sum(UnitCiphertext& sum);
    // Every polynomial of c times the light plaintext's integers, unscaled.
    std::unique_ptr<UnitCiphertext> multiply_light_plaintext(const UnitCiphertext& c, const UnitLightPlaintext& l);
    // c times round(value x the rescaled scale of c's level): an unrescaled text one level lower. An
    // unrescaled c is rescaled at once, dropping the top prime(s).
    std::unique_ptr<UnitCiphertext> multiply_double_scalar(const UnitCiphertext& c, double value);
    // The sum of terms[k] times values[k] as multiply_double_scalar makes each, for terms of one
    // level, basis, rescaled state and polynomial count under a flat layout: the products share
    // their scale, so they are summed before the one rescale the sum needs.
    std::unique_ptr<UnitCiphertext> multiply_double_scalars_and_add(const std::vector<const UnitCiphertext*>& terms,
                                                                    const std::vector<double>& values);
    // c times k (taken unsigned) in either form; level, flags and id stay.
    std::unique_ptr<UnitCiphertext> multiply_integer_scalar(const UnitCiphertext& c, uint64_t k);
    // Differences reduced to [0, q); a negation gives q - x (a zero becomes q).
    std::unique_ptr<UnitCiphertext> subtract(const UnitCiphertext& a, const UnitCiphertext& b);
    // (a0 - b0, a1 - b1, a2) for a three-polynomial a; (a0 - b0, a1 - b1, -b2) for a three-polynomial b.
    std::unique_ptr<UnitCiphertext> subtract_unrelinearized(const UnitCiphertext& a, const UnitCiphertext& b);
    std::unique_ptr<UnitCiphertext> subtract_from_unrelinearized(const UnitCiphertext& a, const UnitCiphertext& b);
    // (c0 - p0, c1, ...) and (p0 - c0, -c1, ...), with c's flags (complex also when p is) and id.
    std::unique_ptr<UnitCiphertext> subtract_plaintext(const UnitCiphertext& c, const UnitPlaintext& p);
    std::unique_ptr<UnitCiphertext> subtract_from_plaintext(const UnitPlaintext& p, const UnitCiphertext& c);
    std::unique_ptr<UnitCiphertext> subtract_light_plaintext(const UnitCiphertext& c, const UnitLightPlaintext& l);
    std::unique_ptr<UnitCiphertext> subtract_from_light_plaintext(const UnitLightPlaintext& l, const UnitCiphertext& c);
    void subtract_in_place(UnitCiphertext& a, const UnitCiphertext& b);
    void subtract_plaintext_in_place(UnitCiphertext& c, const UnitPlaintext& p);
    void subtract_from_plaintext_in_place(const UnitPlaintext& p, UnitCiphertext& c);
    void subtract_light_plaintext_in_place(UnitCiphertext& c, const UnitLightPlaintext& l);
    void subtract_from_light_plaintext_in_place(const UnitLightPlaintext& l, UnitCiphertext& c);
    // The light plaintext's integers as residues of c's basis in c's form, times the integer ratio of
    // the unrescaled to the rescaled scale of c's level when c is not rescaled; written into
    // `destination` (a polynomial of c's basis).
    void light_to_text_polynomial(const UnitCiphertext& c, const UnitLightPlaintext& l, ResiduePolynomial* destination);

    // ---- Unit additions and copies ----
    // Sums reduced to [0, q). Results take the flags of A | B for two ciphertexts and A's flags with a
    // plaintext (complex also when the plaintext is), and A's moduli id and polynomial count. In place,
    // A's flags stay but for the complex bit, which it takes from either operand.
    std::unique_ptr<UnitCiphertext> add(const UnitCiphertext& a, const UnitCiphertext& b);
    // (a0 + b0, a1 + b1, a2) for a three-polynomial a and a two-polynomial b.
    std::unique_ptr<UnitCiphertext> add_unrelinearized(const UnitCiphertext& a, const UnitCiphertext& b);
    std::unique_ptr<UnitCiphertext> add_plaintext(const UnitCiphertext& a, const UnitPlaintext& p);
    std::unique_ptr<UnitCiphertext> add_light_plaintext(const UnitCiphertext& a, const UnitLightPlaintext& l);
    // value at the scale of A's level added to coefficient 0 of each row (coefficient form) or to every
    // value (NTT form) of polynomial 0.
    std::unique_ptr<UnitCiphertext> add_double_scalar(const UnitCiphertext& a, double value);
    void add_plaintext_in_place(UnitCiphertext& a, const UnitPlaintext& p);
    void add_light_plaintext_in_place(UnitCiphertext& a, const UnitLightPlaintext& l);
    void add_in_place(UnitCiphertext& a, const UnitCiphertext& b);
    // acc += c x p, both NTT form in acc's basis, without a product text: the sums of diagonal products of
    // the plain-matrix product (matrix_products.cpp).
    void multiply_plaintext_add(UnitCiphertext& acc, const UnitCiphertext& c, const UnitPlaintext& p);
    std::unique_ptr<UnitCiphertext> clone_ciphertext(const UnitCiphertext& a);
    std::unique_ptr<UnitPlaintext> clone_plaintext(const UnitPlaintext& p);
    std::unique_ptr<UnitLightPlaintext> clone_light_plaintext(const UnitLightPlaintext& l);

    // ---- Rescale and level changes ----
    // A rescale divides by the top prime (two primes under multiparty presets) with rounding and keeps
    // the level number: the result is flagged rescaled in the basis of level l - 1. NTT-form ciphertexts
    // are rescaled through coefficient form and come back in NTT form.
    std::unique_ptr<UnitCiphertext> rescale(const UnitCiphertext& c);
    std::unique_ptr<UnitPlaintext> rescale_plaintext(const UnitPlaintext& p);
    // The same for a product waiting for its rescale: the multiplied bit goes, the rescaled bit stays.
    std::unique_ptr<UnitCiphertext> rescale_multiplied(const UnitCiphertext& c);
    // y := round(x / removed prime(s)) from basis `source_id` into the next basis, rows with the special
    // primes when `extended`; x is read at `source_id`, y written from its row 0.
    void rescale_polynomial(const ResiduePolynomial* x, ResiduePolynomial* y, int32_t source_id, bool extended);
    void rescale_drop_prime(const ResiduePolynomial* x, ResiduePolynomial* y, int32_t source_id, bool extended);
    void rescale_drop_two_primes(const ResiduePolynomial* x, ResiduePolynomial* y, int32_t source_id, bool extended);
    // Compact layouts: a rescale walks CKKSParameters::rescale_steps of the source; each step divides
    // by one prime (drop_prime_flex), divides by a power of two or multiplies by one, from the source basis
    // to the target basis.
    void rescale_compact(const ResiduePolynomial* x, ResiduePolynomial* y, int32_t source_id, bool extended);
    void rescale_drop_prime_flex(const ResiduePolynomial* x, ResiduePolynomial* y, int32_t source_basis,
                                 int32_t target_basis, bool extended);
    void rescale_divide_power_of_two(const ResiduePolynomial* x, ResiduePolynomial* y, int32_t source_basis,
                                     int32_t target_basis, bool extended);
    void rescale_multiply_power_of_two(const ResiduePolynomial* x, ResiduePolynomial* y, int32_t source_basis,
                                       int32_t target_basis, bool extended);

    // The kind of a Flex level down by the signed difference l of the power-of-two exponents of the
    // source and target bases: 1 (0 .. 39), 3 (above 39), 4 (-20 .. -1), 5 (below -20).
    static int32_t flex_level_down_kind(int32_t l);
    // A rescaled text of level b to an unrescaled text of level a < b: the dropped rows are not read and
    // the values are multiplied by round(U(a) / S(b)).
    std::unique_ptr<UnitCiphertext> level_down(const UnitCiphertext& x, int32_t target_level);
    std::unique_ptr<UnitPlaintext> level_down_plaintext(const UnitPlaintext& x, int32_t target_level);
    // An unrescaled coefficient-form text of level b to an unrescaled text of level a < b.
    std::unique_ptr<UnitCiphertext> level_down_unrescaled(const UnitCiphertext& x, int32_t target_level);
    std::unique_ptr<UnitPlaintext> level_down_unrescaled_plaintext(const UnitPlaintext& x, int32_t target_level);
    // The light plaintext at level t: its integers times S(t) / S(its level), truncated.
    std::unique_ptr<UnitLightPlaintext> change_level_light_plaintext(const UnitLightPlaintext& l, int32_t target_level);
    // The text in its key basis / its mod-down basis (flat layouts: the same basis, copied).
    std::unique_ptr<UnitCiphertext> mod_up(const UnitCiphertext& x);
    std::unique_ptr<UnitCiphertext> mod_down(const UnitCiphertext& x);
    void mod_up_polynomial(ResiduePolynomial* x, ResiduePolynomial* y);
    ResiduePolynomial* mod_up_polynomial(ResiduePolynomial* x);
    void mod_down_polynomial(ResiduePolynomial* x, ResiduePolynomial* y);
    ResiduePolynomial* mod_down_polynomial(ResiduePolynomial* x);

    // ---- Transform form, negation and automorphisms ----
    // Into NTT form (Montgomery entry, then the forward NTT) and back (inverse NTT, then the exit that
    // applies N^-1; rows in [0, q]).
    std::unique_ptr<UnitCiphertext> ntt_ciphertext(const UnitCiphertext& x);
    std::unique_ptr<UnitPlaintext> ntt_plaintext(const UnitPlaintext& x);
    std::unique_ptr<UnitCiphertext> intt_ciphertext(const UnitCiphertext& x);
    std::unique_ptr<UnitPlaintext> intt_plaintext(const UnitPlaintext& x);
    // y viewed at `ntt_id` := NTT of x; the one-argument form works in place and returns x's view.
    void ntt_polynomial(const ResiduePolynomial* x, ResiduePolynomial* y, int32_t ntt_id);
    ResiduePolynomial* ntt_polynomial(ResiduePolynomial* x);
    void intt_polynomial(const ResiduePolynomial* x, ResiduePolynomial* y, int32_t coefficient_id);
    ResiduePolynomial* intt_polynomial(ResiduePolynomial* x);
    // Compact layouts: every power-of-two row of coefficient-form x (basis intt(ntt_basis)) copied into
    // the extension rows of y at the NTT basis, and with `copy` the ordinary rows moved to their NTT places
    // (callers pass copy = false when x and y share their storage); gather is the reverse, each
    // power-of-two row rebuilt by CRT from its extension rows and reduced modulo its power of two.
    void scatter_ntt_rows(const ResiduePolynomial* x, ResiduePolynomial* y, int32_t ntt_basis, bool copy);
    void gather_coefficient_rows(const ResiduePolynomial* w, ResiduePolynomial* y, int32_t ntt_basis, bool copy);
    // The power-of-two rows of y (coefficient basis of the NTT basis) rebuilt from the extension rows of w.
    void power_of_two_from_rns_chains(const ResiduePolynomial* w, ResiduePolynomial* y, int32_t ntt_basis);
    // Compact layouts: the extension rows of an NTT-form text brought back to the exact value of their
    // power-of-two row (the other rows keep their NTT values); the growth counter becomes 1. Nothing
    // else changes when the text's NTT basis is its coefficient basis.
    void reduce_coefficients(UnitCiphertext& x);
    void reduce_coefficients(UnitPlaintext& x);
    void reduce_polynomial(ResiduePolynomial* p, int32_t ntt_basis);

    std::unique_ptr<UnitCiphertext> negate(const UnitCiphertext& x);
    // Plaintext automorphisms: rotation by `amount` slots, conjugation (amount -1), in coefficient form
    // through the index and sign tables and in NTT form through a gather table.
    std::unique_ptr<UnitPlaintext> rotate_plaintext(const UnitPlaintext& p, int32_t amount);
    std::unique_ptr<UnitPlaintext> conjugate_plaintext(const UnitPlaintext& p);
    std::unique_ptr<UnitPlaintext> rotate_plaintext_ntt(const UnitPlaintext& p, int32_t amount);
    std::unique_ptr<UnitPlaintext> conjugate_plaintext_ntt(const UnitPlaintext& p);
    // The coefficient-form automorphism of the tables applied to every polynomial of x.
    std::unique_ptr<UnitCiphertext> automorphism(const UnitCiphertext& x, PermutationParameters2D& index,
                                                 PermutationParameters2D& sign);
    // The tables of a rotation amount (-1: conjugation), on the current lane's device in the GPU modes.
    std::unique_ptr<PermutationParameters2D> new_permutation_parameters(int32_t amount);
    AutomorphismTables new_rotation_tables(int32_t amount);

    // ==== Key switching, switching keys and bootstrap support ====
    // Hybrid key switching over the flat layouts, whose key basis is the text basis plus the special-
    // prime rows: the rows of a polynomial are cut into digits (partition_cache), each digit is extended
    // exactly to the key basis from its mixed-radix form, multiplied with the key's pair of that digit
    // and summed in NTT form, and the sums are divided by the special-prime product P. A KeySwitchingKey
    // holds (b_j, a_j) of digit j in its polynomials 2j and 2j + 1, NTT form over the key basis.
    // The flat layouts switch through the row-fused backend primitives (SerialBackend::switching_products
    // and SerialBackend::divide_by_special_primes), which reuse an input's known NTT rows and fold the
    // text's own polynomials into the division; the compact layouts through the whole-polynomial steps.
    PartitionCache& partition_cache() { return partition_cache_; }
    // The digit or lifted row written in coefficient basis view w (power-of-two row plain, ordinary rows in
    // Montgomery form) into the layout of NTT basis ntt_basis, and transformed.
    void finish_compact_extension(ResiduePolynomial* w, ResiduePolynomial* t, int32_t ntt_basis);

    // Garner's mixed-radix digits of the digit's rows of coefficient-form x (basis digit.moduli_id) into
    // v (d rows): the digit's value X = v0 + v1 q0 + v2 q0 q1 + ...
    void mixed_radix_digits(const ResiduePolynomial* x, ResiduePolynomial* v, const ModuliPartition& digit,
                            const CKKSPartitionParameters2D& parameters);
    // The same for every digit, v[j] for digits[j]: on the flat layouts step by step across the digits,
    // so a staged route runs each step of all digits in one stage (the same words as digit after digit).
    void mixed_radix_all_digits(const ResiduePolynomial* x, ResiduePolynomial* const* v,
                                const std::vector<ModuliPartition>& digits,
                                const std::vector<CKKSPartitionParameters2D>& parameters);
    // t = the NTT form of X mod p on every row p of ntt_basis, special primes included, from v.
    void extend_digit(const ResiduePolynomial* v, ResiduePolynomial* t, const ModuliPartition& digit,
                      const CKKSPartitionParameters2D& parameters, int32_t ntt_basis);
    // t = the NTT form of row `row` of coefficient-form x on every row of ntt_basis; the second form copies
    // row `row` of t from x_ntt, whose transform is known.
    void lift_row(const ResiduePolynomial* x, int32_t row, ResiduePolynomial* t, int32_t ntt_basis);
    void lift_row_with_ntt_row(const ResiduePolynomial* x, const ResiduePolynomial* x_ntt, int32_t row,
                               ResiduePolynomial* t, int32_t ntt_basis);
    // z (the level rows of y's basis, coefficient form, in [0, q)) = Y / P rounded down, Y the integer of
    // the extended NTT-form y: the special primes go one at a time, the last first, each residue
    // subtracted as it stands. tables = CKKSContext::mod_down_inverses of y's basis. In place, y's rows
    // are the work area; otherwise y is left as it is. A coefficient-form addend on z's rows joins the
    // quotient (the flat layouts only), the same canonical words as P addend added to y before.
    void divide_by_special_primes(ResiduePolynomial* y, ResiduePolynomial* z,
                                  const std::vector<const uint64_t*>& tables, bool in_place,
                                  const ResiduePolynomial* addend = nullptr);
    // (k0, k1) at the text's basis in coefficient form with k0 + k1 s_to = x s_from + small, for a key from
    // s_from to s_to; x is a coefficient-form (key_switch) or NTT-form (key_switch_ntt) polynomial of that
    // basis.
    std::unique_ptr<KeySwitcher> key_switch(const ResiduePolynomial* x, const KeySwitchingKey& key, int32_t text_basis);
    std::unique_ptr<KeySwitcher> key_switch_ntt(const ResiduePolynomial* x, const KeySwitchingKey& key,
                                                int32_t ntt_basis);
    // Whole-polynomial switches at a key basis with its digits and mod-down tables (the compact layouts'
    // route): digits of any size from coefficient-form y; single-row digits from coefficient-form x;
    // single-row digits with x's NTT form known (not in "parallel" mode: std::runtime_error; `rows` is
    // implied by the basis and ignored).
    std::unique_ptr<KeySwitcher> create_key_switcher(const ResiduePolynomial* y, const KeySwitchingKey& key,
                                                     const std::vector<ModuliPartition>& digits,
                                                     const std::vector<CKKSPartitionParameters2D>& parameters,
                                                     const std::vector<const uint64_t*>& tables, int32_t key_basis);
    std::unique_ptr<KeySwitcher> create_key_switcher_rows(const ResiduePolynomial* x, const KeySwitchingKey& key,
                                                          const std::vector<ModuliPartition>& digits,
                                                          const std::vector<const uint64_t*>& tables,
                                                          int32_t key_basis);
    std::unique_ptr<KeySwitcher> create_key_switcher_single(const ResiduePolynomial* x_ntt,
                                                            const ResiduePolynomial* x_intt, const KeySwitchingKey& key,
                                                            const std::vector<ModuliPartition>& digits, int32_t basis,
                                                            const std::vector<const uint64_t*>& tables, int32_t rows);
    // Hoisting: polynomial 1 of a coefficient-form ciphertext (decompose) or of a key-basis NTT-form one
    // (decompose_ntt) cut into digits once, one NTT-form polynomial per digit over the key basis; its
    // inner product with a key, left undivided in the key basis; and that product plus the NTT form of
    // P x0 in k0, the undivided switch of a rotation.
    std::unique_ptr<DecomposedUnitCiphertext> decompose(const UnitCiphertext& x);
    std::unique_ptr<DecomposedUnitCiphertext> decompose_ntt(const UnitCiphertext& x);
    std::unique_ptr<KeySwitcher> key_inner_product(const DecomposedUnitCiphertext& decomposition,
                                                   const KeySwitchingKey& key);
    std::unique_ptr<KeySwitcher> key_switch_decomposed(const UnitCiphertext& x,
                                                       const DecomposedUnitCiphertext& decomposition,
                                                       const FixedRotationKey& key);

    // Relinearization: a 3-polynomial NTT-form product to 2 polynomials in coefficient form at the
    // coefficient basis of its id, flags without 0x2.
    std::unique_ptr<UnitCiphertext> relinearize(const UnitCiphertext& x, const RelinearizationKey& key);
    // Coefficient-form 2-polynomial ciphertexts, same flags and id: conjugation applies the automorphism
    // and then switches; a rotation switches, divides by P and then applies the automorphism.
    std::unique_ptr<UnitCiphertext> conjugate(const UnitCiphertext& x, const ConjugationKey& key);
    std::unique_ptr<UnitCiphertext> rotate(const UnitCiphertext& x, const FixedRotationKey& key);
    // The rotation of an NTT-form x (flat layouts), with the words of rotate() on its coefficient form: x1's
    // own NTT rows join the key products and P x0 the sums before the division, so neither polynomial's
    // inverse transform is made apart. The result is in coefficient form at x's coefficient basis.
    std::unique_ptr<UnitCiphertext> rotate_from_ntt(const UnitCiphertext& x, const FixedRotationKey& key);
    std::unique_ptr<UnitCiphertext> rotate_decomposed(const UnitCiphertext& x,
                                                      const DecomposedUnitCiphertext& decomposition,
                                                      const FixedRotationKey& key);
    // Both polynomials of the undivided switch k divided by P, at x's id with x's flags; k's rows are the
    // work area.
    std::unique_ptr<UnitCiphertext> mod_down_switched(const UnitCiphertext& x, KeySwitcher& k);
    // The hoisted rotation in the key basis: c (a key-basis NTT-form ciphertext) plus the decomposition's
    // inner product with the key, permuted by the NTT-domain table; nothing is divided.
    std::unique_ptr<UnitCiphertext> rotate_ntt_decomposed(const UnitCiphertext& c,
                                                          const DecomposedUnitCiphertext& decomposition,
                                                          const FixedRotationKey& key, PermutationParameters2D& table);
    // Every polynomial times P into the key basis in NTT form (flags | 0x2 | 0x20), and back: divided by P
    // into coefficient form (flags without 0x2 and 0x20).
    std::unique_ptr<UnitCiphertext> scale_up_to_key_basis(const UnitCiphertext& x);
    std::unique_ptr<UnitCiphertext> reduce_from_key_basis(const UnitCiphertext& x);

    // Switching keys, in NTT form over the level basis with the special-prime rows (flags 0x22, combined
    // multiparty keys 0x32): per digit j, (e_j - a_j s_to + P s_from on the digit's rows, a_j).
    std::unique_ptr<KeySwitchingKey> create_key_switching_key(const SecretKey& from, const SecretKey& to,
                                                              int32_t level);
    // Compact layouts with power-of-two rows: formed in the full key NTT basis, stored in the slim basis.
    std::unique_ptr<KeySwitchingKey> create_compact_key_switching_key(const SecretKey& from, const SecretKey& to,
                                                                      int32_t level);
    // From s^2 to s.
    std::unique_ptr<RelinearizationKey> create_relinearization_key(const SecretKey& s, int32_t level);
    // The coefficient tables of rotation amount k (-1: conjugation), and s moved by the NTT-domain
    // permutation of amount N / 2 - k (inverse) or k.
    struct PermutedSecret {
        AutomorphismTables tables;
        std::unique_ptr<SecretKey> secret;
    };
    PermutedSecret permuted_secret_key(const SecretKey& s, int32_t amount, bool inverse);
    // From conj(s) to s: the automorphism goes first, the switch second.
    std::unique_ptr<ConjugationKey> create_conjugation_key(const SecretKey& s, int32_t level);
    // From s to s rotated by -delta: the switch goes first, the rotation by delta second.
    std::unique_ptr<FixedRotationKey> create_fixed_rotation_key(const SecretKey& s, int32_t level, int32_t delta);
    // Fixed rotation keys for delta = 1, 2, 4, ... below N / 2, in that order.
    std::unique_ptr<RotationKey> create_rotation_key(const SecretKey& s, int32_t level);
    // One party's keys, from its secret and the joint public key (whose rows include the special primes):
    // per digit (u p0 - e0, u p1 - e1) with P s_from added on the digit's rows to the second polynomial
    // (into_second) or the first. Rotation keys cover delta = 1, 2, 4, ... below the slot count.
    std::unique_ptr<KeySwitchingKey> create_individual_key_switching_key(const SecretKey& from,
                                                                         const PublicKey& public_key, int32_t level,
                                                                         bool into_second);
    std::unique_ptr<RelinearizationKey> create_individual_relinearization_key(const SecretKey& s,
                                                                              const PublicKey& public_key,
                                                                              int32_t level);
    std::unique_ptr<ConjugationKey> create_individual_conjugation_key(const SecretKey& s, const PublicKey& public_key,
                                                                      int32_t level);
    std::unique_ptr<FixedRotationKey> create_individual_fixed_rotation_key(const SecretKey& s,
                                                                           const PublicKey& public_key, int32_t level,
                                                                           int32_t delta);
    std::unique_ptr<RotationKey> create_individual_rotation_key(const SecretKey& s, const PublicKey& public_key,
                                                                int32_t level);
    // The parties' keys summed digit by digit (flags 0x32); the tables and delta are the first key's.
    // Every list is non-empty; a party's rotation key must hold every amount below the slot count.
    std::unique_ptr<KeySwitchingKey> combine_key_switching_keys(const std::vector<const KeySwitchingKey*>& keys,
                                                                int32_t level);
    std::unique_ptr<RelinearizationKey> create_multiparty_relinearization_key(
        const std::vector<const RelinearizationKey*>& keys, int32_t level);
    std::unique_ptr<ConjugationKey> create_multiparty_conjugation_key(const std::vector<const ConjugationKey*>& keys,
                                                                      int32_t level);
    std::unique_ptr<FixedRotationKey> create_multiparty_fixed_rotation_key(
        const std::vector<const FixedRotationKey*>& keys, int32_t level);
    std::unique_ptr<RotationKey> create_multiparty_rotation_key(const std::vector<const RotationKey*>& keys,
                                                                int32_t level);

    // Bootstrap support. (c0 + k0, k1) with (k0, k1) the switch of c1; c's flags and id.
    std::unique_ptr<UnitCiphertext> switch_key(const UnitCiphertext& c, const KeySwitchingKey& key);
    // A level-0 coefficient-form ciphertext raised to the key level's basis: every coefficient centred
    // modulo the base prime and written in [0, p) for every prime p of that basis; flags without 0x4.
    std::unique_ptr<UnitCiphertext> raise_modulus(const UnitCiphertext& c);
    // The integer factor of the extended presets' modulus raise: 2^14.
    static constexpr int64_t mod_raise_factor() { return 16384; }
    // round(U(L_key) / 2^g / p_base), g = log N - log slot count - 1.
    int64_t slot_scale_multiplier() const;
    // 1 unless deferred; else U(L_key - 1) / (p_base 2^90 / 4398052147201) / 2^g. A deferred preset with
    // key level 0 throws std::invalid_argument.
    double deferred_rescale_correction() const;
    // p_base / (S(0) F): F = 1, 2^28 (extended and deferred) or 2^42 (extended, not deferred).
    double base_prime_scale_ratio() const;
    // base_prime_scale_ratio, times slot_scale_multiplier when deferred.
    double mod_raise_scale_ratio() const;
    // round(p_base / (4 x default scale)).
    int64_t lossy_bootstrap_multiplier() const;
    // ==== end of key switching ====

private:
    // The serial backend, reachable only where running a kernel at once on this thread gives the words of
    // the engine's executor: always in "cpu" mode, in "parallel" mode only while nothing is staged (a
    // staged step may still write what the kernel reads, or read what it writes), never on the device
    // (queued work writes its rows). Anything else is a primitive bypassing the executor: a fault of the
    // engine, thrown as std::logic_error.
    const SerialBackend& serial() const;
    // The executor of the element-wise primitives (limb_executor.h) in the engine's mode: the scheduler in
    // "parallel", the queue in the GPU modes, the serial backend's in "cpu".
    LimbExecutor& limbs() const;

    CKKSParameters parameters_;
    int32_t lane_ = 0;
    std::vector<std::shared_ptr<CudaDevice>> lanes_;
    CKKSContext context_;
    PartitionCache partition_cache_{context_};  // key-switching digits and constants
    RandomSampler sampler_;
    std::unique_ptr<SerialBackend> serial_backend_;
    // The "parallel" and GPU executors, null in "cpu" mode. Their classes are declared only, so the
    // deleter is supplied by whoever creates them.
    std::unique_ptr<JobScheduler, void (*)(JobScheduler*)> scheduler_{nullptr, nullptr};
    std::unique_ptr<CudaJobQueue, void (*)(CudaJobQueue*)> gpu_queue_{nullptr, nullptr};
    bool is_parallel_ = false;
    bool is_gpu_ = false;
    bool is_async_ = false;

    // The view of the given rows of `source` as basis `id` (a device row table in the GPU modes).
    std::unique_ptr<PolynomialView> selection_view(Polynomial* source, int32_t id, const std::vector<int32_t>& rows);

    // Helpers of key switching.
    // The polynomial a switch starts from: its coefficient form, or (null) its NTT form, whose known rows
    // then serve the digits' own rows. At least one is given; both may be.
    struct SwitchInput {
        const ResiduePolynomial* coefficients;
        const ResiduePolynomial* ntt;
    };
    // What joins a switch on the way: P times the NTT-form ntt0, ntt1 into k0, k1 before the division, and
    // the coefficient-form coefficients0 into k0 after it. Any may be null.
    struct SwitchAddends {
        const ResiduePolynomial* ntt0 = nullptr;
        const ResiduePolynomial* ntt1 = nullptr;
        const ResiduePolynomial* coefficients0 = nullptr;
    };
    // The row-fused switch of the flat layouts: the input's digits multiplied with the key and divided by P
    // into z0, z1 (level rows of key_basis), with the addends.
    void switch_rows(const SwitchInput& input, const KeySwitchingKey& key, int32_t key_basis,
                     const SwitchAddends& addends, ResiduePolynomial* z0, ResiduePolynomial* z1);
    // The host or device constants of an NTT basis for the row-fused primitives.
    SwitchingBasisConstants switching_constants(int32_t ntt_basis) const;
    std::unique_ptr<FixedRotationKey> fixed_rotation_key_from(std::unique_ptr<KeySwitchingKey> key,
                                                              AutomorphismTables tables, int32_t delta);
};

}  // namespace ostrel::fhe
