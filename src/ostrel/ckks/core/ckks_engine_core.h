// CKKSEngineCore: the implementation object that a CKKS engine owns. It holds the engine's parameters,
// precomputed tables, random source and the executor of its mode, and it runs every residue-row
// primitive through that executor. Engine operations end with finish_operation().
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "ostrel/ckks/core/ckks_context.h"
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

class CKKSEngineCore {
public:
    // Builds parameters, tables, sampler and the executors of config.mode; `config` must be validated.
    // Only the "cpu" mode has an executor so far: the other modes throw std::invalid_argument before
    // anything is built.
    explicit CKKSEngineCore(const CKKSConfig& config);
    ~CKKSEngineCore();
    CKKSEngineCore(const CKKSEngineCore&) = delete;
    CKKSEngineCore& operator=(const CKKSEngineCore&) = delete;

    const CKKSParameters& parameters() const { return parameters_; }
    const CKKSContext& context() const { return context_; }
    RandomSampler& sampler() { return sampler_; }
    const SerialBackend& serial_backend() const { return *serial_backend_; }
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
    // Runs staged and queued work to completion and returns to lane 0.
    void finish_operation();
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
    // out[i][index[j]] = sign[j] x in[i][j] (negated residues left negative for a later make-unsigned step).
    void rotate_polynomial(const ResiduePolynomial* in, ResiduePolynomial* out, const int32_t* index,
                           const int32_t* sign, int32_t count);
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

private:
    CKKSParameters parameters_;
    int32_t lane_ = 0;
    std::vector<std::shared_ptr<CudaDevice>> lanes_;
    CKKSContext context_;
    RandomSampler sampler_;
    std::unique_ptr<SerialBackend> serial_backend_;
    // The "parallel" and GPU executors, null in "cpu" mode. Their classes are declared only, so the
    // deleter is supplied by whoever creates them.
    std::unique_ptr<JobScheduler, void (*)(JobScheduler*)> scheduler_{nullptr, nullptr};
    std::unique_ptr<CudaJobQueue, void (*)(CudaJobQueue*)> gpu_queue_{nullptr, nullptr};
    bool is_parallel_ = false;
    bool is_gpu_ = false;
    bool is_async_ = false;
};

}  // namespace ostrel::fhe
