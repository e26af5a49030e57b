// MorvoEngineCore: the compute core of the GL engine. It owns the parameters, the tables
// (MorvoContext), the key-switching partition cache, the random source and the executors, and offers
// the creation of 4D data objects, the polynomial primitives (each looks up its per-row tables for a
// moduli id and runs on the executor of the mode), the 2D/3D/4D transforms, the scope-bound
// temporaries, encoding and decoding, and key generation.
//
// In "cpu" mode every primitive runs at once on SerialBackend4D; in mode 2 the element-wise and sampling
// primitives are staged on a JobScheduler4D and run at the end of the operation (finish_operation), and
// every other primitive first runs the staged work, then runs at once. In "gpu" mode (3) data, keys and
// temporaries live on the first configured device and every primitive is queued on a CudaJobQueue4D,
// flushed at the end of the operation; only the codec's conversions run on the host. A row i of a polynomial at moduli
// id m holds chain position m + i; the special primes follow the level's primes.
#pragma once

#include <array>
#include <complex>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "ostrel/cuda/cuda_device.h"
#include "ostrel/data/host_buffer_pool.h"
#include "ostrel/exec/scratch.h"
#include "ostrel/exec/random_sampler.h"
#include "ostrel/gl/cuda_job_queue_4d.h"
#include "ostrel/gl/data_4d.h"
#include "ostrel/gl/decode_parameters_4d.h"
#include "ostrel/gl/gl_keys.h"
#include "ostrel/gl/job_scheduler_4d.h"
#include "ostrel/gl/morvo_context.h"
#include "ostrel/gl/multiplier_4d.h"
#include "ostrel/gl/partition_cache_4d.h"
#include "ostrel/gl/permutation_parameters_4d.h"
#include "ostrel/gl/serial_backend_4d.h"

namespace ostrel::fhe {

class MorvoEngineCore {
public:
    template <class T>
    using Temp = Scratch<T, MorvoEngineCore>;

    // Builds parameters, context, partition cache, sampler and serial backend; in mode 2 the scheduler
    // with thread_count workers; in mode 3 the lanes on the first device id, the device tables and sampler
    // states, and the queue. std::invalid_argument "The GL engine core runs in the cpu, parallel and gpu modes
    // only." for mode 4; the errors of the parameters, the context and the CUDA calls propagate.
    explicit MorvoEngineCore(const MorvoConfig& config);
    ~MorvoEngineCore();
    MorvoEngineCore(const MorvoEngineCore&) = delete;
    MorvoEngineCore& operator=(const MorvoEngineCore&) = delete;

    const MorvoParameters& parameters() const { return parameters_; }
    const MorvoContext& context() const { return context_; }
    PartitionCache4D& partition_cache() { return partition_cache_; }
    RandomSampler& sampler() { return sampler_; }
    // The host loops, for this thread and at once: only where running one now gives the words of the
    // engine's executor ("cpu" mode or a host section, mode 2 with nothing staged; never on the device,
    // whose queued work writes its rows). Anything else is a primitive bypassing the executor, a fault of
    // the engine: std::logic_error.
    SerialBackend4D& serial_backend();
    int current_lane() const { return current_lane_; }
    // The mode 2 executor (null in the other modes) and the mode flags (cleared while the codec runs).
    JobScheduler4D* scheduler() const { return scheduler_.get(); }
    bool parallel() const { return parallel_; }
    bool gpu() const { return gpu_; }
    // The mode 3 executor (null in the other modes), the lanes and the device of the current lane.
    CudaJobQueue4D* queue() const { return queue_.get(); }
    int lane_count() const { return static_cast<int>(lanes_.size()); }
    const std::shared_ptr<CudaDevice>& lane_device() const { return lanes_[current_lane_]; }
    int current_device_id() const { return lanes_.empty() ? 0 : lanes_[current_lane_]->device_id; }

    void set_lane(int lane);
    // Mode 2: the jobs staged from here on go after every stage staged so far.
    void raise_floor();
    // End of every GL operation but encoding and decoding: runs the staged work (whose temporaries are
    // then freed) and returns to lane 0.
    void finish_operation();
    // The way out of a failed operation: staged work is dropped unrun (so nothing runs later on objects the
    // caller frees while unwinding) and its temporaries freed. Never throws.
    void abandon_operation() noexcept;
    // Runs the staged work now: before a primitive that runs at once reads what it produced.
    void run_staged();
    // Mode 3: flushes the queued work now (before the host reads device rows).
    void run_queued();

    // Held by every facade operation: abandons the operation when an exception leaves its scope.
    class Operation {
    public:
        explicit Operation(MorvoEngineCore& core) noexcept;
        Operation(const Operation&) = delete;
        Operation& operator=(const Operation&) = delete;
        ~Operation();

    private:
        MorvoEngineCore& core_;
        int exceptions_;
    };
    Operation operation() noexcept { return Operation(*this); }

    // The encoder and decoder run every primitive at once on the host: this runs the staged or queued
    // work, clears the mode flags and sets them back on every way out.
    class HostSection {
    public:
        explicit HostSection(MorvoEngineCore& core);
        HostSection(const HostSection&) = delete;
        HostSection& operator=(const HostSection&) = delete;
        ~HostSection();

    private:
        MorvoEngineCore& core_;
        bool parallel_;
        bool gpu_;
        LimbExecutor4D* limbs_;
    };

    // Releases: at once in "cpu" mode, staged (mode 2) or queued (mode 3) behind the work that reads them;
    // a null pointer does nothing.
    void release(std::unique_ptr<Polynomial4D> p) noexcept;
    void release(std::unique_ptr<Polynomial4DView> p) noexcept;
    void release(std::unique_ptr<SecretKey4D> p) noexcept;
    void release(std::unique_ptr<Plaintext4D> p) noexcept;
    void release(std::unique_ptr<Ciphertext4D> p) noexcept;
    void release(std::unique_ptr<KeySwitcher4D> p) noexcept;
    void release(std::unique_ptr<KeySwitchingKey4D> p) noexcept;
    void release(std::unique_ptr<DecodeParameters4D> p) noexcept;
    void release(std::unique_ptr<Multiplier4D> p) noexcept;
    void release(std::unique_ptr<PermutationParameters4D> p) noexcept;

    template <class T>
    Temp<T> scratch(std::unique_ptr<T> object) {
        return Temp<T>(*this, std::move(object));
    }

    // ---- data access and temporaries ----
    // Polynomial i in the memory of the mode: the device polynomial in "gpu" mode, else the host one.
    // std::logic_error when "gpu" mode meets an object that was never moved to the device.
    Polynomial4D& polynomial(const Data4D& data, int i) const;
    std::pair<Polynomial4D*, Polynomial4D*> polynomial_pair(const Data4D& d) const {
        return {&polynomial(d, 0), &polynomial(d, 1)};
    }
    std::array<Polynomial4D*, 3> polynomial_triple(const Data4D& d) const {
        return {&polynomial(d, 0), &polynomial(d, 1), &polynomial(d, 2)};
    }
    std::array<Polynomial4D*, 4> polynomial_quad(const Data4D& d) const {
        return {&polynomial(d, 0), &polynomial(d, 1), &polynomial(d, 2), &polynomial(d, 3)};
    }
    // Polynomial i of data from the row of moduli id m on (its special rows included).
    std::unique_ptr<Polynomial4DView> view(const Data4D& data, int i, int32_t moduli_id) const;

    std::unique_ptr<Polynomial4D> new_polynomial(int32_t moduli_id, int rows, DataFlags flags, int32_t w, int32_t h,
                                                 int32_t d) const;
    std::unique_ptr<Polynomial4D> new_polynomial_at(int32_t moduli_id, int rows, DataFlags flags) const;
    std::unique_ptr<Polynomial4D> new_sample_polynomial() const;
    std::unique_ptr<Polynomial4D> new_special_polynomial() const;
    std::unique_ptr<Polynomial4D> new_tiled_sample_polynomial() const;
    std::unique_ptr<Polynomial4D> new_level_polynomial(int32_t moduli_id, bool tiled) const;
    std::unique_ptr<Polynomial4D> new_extended_polynomial(int32_t moduli_id, bool tiled) const;

    // One row of W x D values in {-1, 0, 1}, height-tiled, signed.
    std::unique_ptr<Polynomial4D> sample_ternary_tiled();
    std::unique_ptr<Polynomial4D> sample_gaussian();
    std::unique_ptr<Polynomial4D> sample_gaussian_tiled();
    std::unique_ptr<Polynomial4D> sample_error(bool tiled) {
        return tiled ? sample_gaussian_tiled() : sample_gaussian();
    }
    // Uniform residues in [0, q_i) in every row of moduli id m (with the special primes when extended);
    // W x D words per row when p is height-tiled.
    void fill_uniform(const Poly4& p, int32_t moduli_id, bool extended);

    void copy_rows(const Poly4& in, const Poly4& out, int n, int a = 0, int b = 0);
    std::unique_ptr<Ciphertext4D> clone_ciphertext(const Ciphertext4D& text);
    std::unique_ptr<Plaintext4D> clone_plaintext(const Plaintext4D& text);
    // Each remaining row receives (x_i - x_0) q_0^-1 mod q_i in [0, q_i); m is the input's moduli id.
    void rescale_polynomial(const Poly4& in, const Poly4& out, int32_t moduli_id, bool extended);
    std::unique_ptr<Ciphertext4D> rescale_ciphertext(const Ciphertext4D& text);
    std::unique_ptr<Plaintext4D> rescale_plaintext(const Plaintext4D& text);
    // Places an operand where the mode computes: in "gpu" mode on the current lane's device (an object on
    // another device is brought back first, a host object is uploaded), in the other modes on the host (a
    // device object is downloaded and freed, so nothing computes from stale host rows).
    void move_to_device(CudaData4D& object);

    // ---- data objects ----
    std::unique_ptr<SecretKey4D> new_secret_key(DataFlags flags, int32_t moduli_id) const;
    std::unique_ptr<KeySwitchingKey4D> new_key_switching_key(DataFlags flags, int32_t moduli_id, int count) const;
    std::unique_ptr<Plaintext4D> new_plaintext(DataFlags flags, int32_t moduli_id, int count = 1) const;
    std::unique_ptr<Ciphertext4D> new_ciphertext(DataFlags flags, int32_t moduli_id, int count = 2) const;
    std::unique_ptr<KeySwitcher4D> new_key_switcher(int32_t moduli_id) const;

    // ---- primitives (m: the moduli id whose tables row 0 of the operation uses; n: rows) ----
    void mont_enter(const Poly4& in, const Poly4& out, const uint64_t* c, int32_t m, int n, int a = 0, int b = 0);
    void mont_enter_r_squared(const Poly4& in, const Poly4& out, int32_t m, int n);
    void make_signed(const Poly4& in, const Poly4& out, int32_t m, int n);
    void make_unsigned(const Poly4& in, const Poly4& out, int32_t m, int n);
    // Both full, both height-tiled, or a full and b height-tiled (the tiled-b form).
    void mont_mult(const Poly4& a, const Poly4& b, const Poly4& out, int32_t m, int n, int a0 = 0, int b0 = 0);
    void mont_mult_add(const Poly4& a, const Poly4& b, const Poly4& acc, int32_t m, int n);
    void mont_add(const Poly4& a, const Poly4& b, const Poly4& out, int32_t m, int n, int a0 = 0, int b0 = 0,
                  int o = 0);
    void mont_sub(const Poly4& a, const Poly4& b, const Poly4& out, int32_t m, int n);
    void sub_tiled(const Poly4& a, const Poly4& out, int32_t m, int n);
    void reduce(const Poly4& in, const Poly4& out, int32_t m, int n);
    void negate(const Poly4& in, const Poly4& out, int32_t m, int n);
    // Every out row = the signed source row k, plus q when negative, minus q when >= q.
    void tile_unsigned(const Poly4& src, const Poly4& out, int32_t m, int n, int k = 0);
    void add_tiled(const Poly4& a, const Poly4& b, const Poly4& out, int32_t m, int n);
    // ((a - b) mod 2q) x c by Montgomery product, then reduced below q.
    void mont_sub_enter(const Poly4& a, const Poly4& b, const Poly4& out, const uint64_t* c, int32_t m, int n,
                        int a0 = 0, int b0 = 0, int o = 0);
    // Rows r < n: ((a[r] - a[t]) mod 2q) x c[r], lazily below 2q.
    void mont_sub_tiled_enter(const Poly4& a, int t, const Poly4& out, const uint64_t* c, int32_t m, int n);
    // Every out row r = source row s x c[r]; the _add forms accumulate (below 2q, or below q when reduced).
    void mont_enter_tiled(const Poly4& src, int s, const Poly4& out, const uint64_t* c, int32_t m, int n);
    void mont_enter_tiled_add(const Poly4& src, int s, const Poly4& acc, const uint64_t* c, int32_t m, int n);
    void mont_enter_tiled_add_reduce(const Poly4& src, int s, const Poly4& acc, const uint64_t* c, int32_t m, int first,
                                     int n);
    void mont_matmul(const Poly4& A, const Poly4& B, const Poly4& out, int32_t m, int n);
    void copy_tiled_by_height(const Poly4& in, const Poly4& out, int n);
    void transpose(const Poly4& in, const Poly4& out, int n);
    void width_permute(const Poly4& in, const Poly4& out, const PermutationParameters4D& index,
                       const PermutationParameters4D& sign, int n);
    void height_permute(const Poly4& in, const Poly4& out, const PermutationParameters4D& index,
                        const PermutationParameters4D& sign, int n);
    void depth_permute(const Poly4& in, const Poly4& out, const PermutationParameters4D& index, int n);

    // Axis transforms (in to out, row for row).
    void width_ntt(const Poly4& in, const Poly4& out, int32_t m, int n);
    void width_intt(const Poly4& in, const Poly4& out, int32_t m, int n);
    void split_ntt(const Poly4& in, const Poly4& out, int32_t m, int n);
    void split_intt(const Poly4& in, const Poly4& out, int32_t m, int n);
    void height_ntt(const Poly4& in, const Poly4& out, int32_t m, int n);
    void height_intt(const Poly4& in, const Poly4& out, int32_t m, int n);
    void depth_ntt(const Poly4& in, const Poly4& out, int32_t m, int n);
    void depth_intt(const Poly4& in, const Poly4& out, int32_t m, int n);
    void exit_ntt_2d(const Poly4& in, const Poly4& out, int32_t m, int n);
    void exit_ntt_3d(const Poly4& in, const Poly4& out, int32_t m, int n);
    void exit_ntt_4d(const Poly4& in, const Poly4& out, int32_t m, int n);

    // Transform forms: entry into Montgomery form, then the axis transforms; the inverses end with the
    // exit constants (1/(wp) for 3D, 1/(whp) for 4D and h/(2p) for 2D, the last scaling by h that the
    // matrix products expect).
    void ntt_2d(const Poly4& in, const Poly4& out, int32_t m, int n);
    void ntt_3d(const Poly4& in, const Poly4& out, int32_t m, int n);
    void ntt_4d(const Poly4& in, const Poly4& out, int32_t m, int n);
    void intt_2d(const Poly4& in, const Poly4& out, int32_t m, int n);
    void intt_3d(const Poly4& in, const Poly4& out, int32_t m, int n);
    void intt_4d(const Poly4& in, const Poly4& out, int32_t m, int n);

    std::unique_ptr<Ciphertext4D> ntt_2d_ciphertext(const Ciphertext4D& c);
    std::unique_ptr<Plaintext4D> ntt_2d_plaintext(const Plaintext4D& p);
    std::unique_ptr<Plaintext4D> ntt_3d_plaintext(const Plaintext4D& p);
    std::unique_ptr<Ciphertext4D> ntt_4d_ciphertext(const Ciphertext4D& c);
    std::unique_ptr<Plaintext4D> ntt_4d_plaintext(const Plaintext4D& p);
    std::unique_ptr<Ciphertext4D> intt_2d_ciphertext(const Ciphertext4D& c);
    std::unique_ptr<Plaintext4D> intt_2d_plaintext(const Plaintext4D& p);
    std::unique_ptr<Plaintext4D> intt_3d_plaintext(const Plaintext4D& p);
    std::unique_ptr<Ciphertext4D> intt_4d_ciphertext(const Ciphertext4D& c);
    std::unique_ptr<Plaintext4D> intt_4d_plaintext(const Plaintext4D& p);

    // Serial conversions over the limb size.
    double max_absolute(const double* values) const { return serial_->max_absolute(values); }
    void round_to_row(const double* values, const Poly4& out) {
        limbs().add_round_to_row(values, const_cast<Poly4*>(&out));
    }
    void double_to_rns(const double* values, const Poly4& out, int32_t m, int n);
    void row_to_double(const Poly4& in, double* values) { limbs().add_row_to_double(&in, values); }
    void crt_to_double(const Poly4& in, double* values, const DecodeParameters4D& tables, int32_t m, int n);

    // ---- encoding (encode_4d.cpp) ----
    using Complex = std::complex<double>;
    std::unique_ptr<Plaintext4D> encode_complex(const std::vector<Complex>& values, int32_t level, bool extended,
                                                bool complex);
    std::unique_ptr<Plaintext4D> encode(const std::vector<double>& values, int32_t level, bool extended);
    // The encoding itself, on the host whatever the mode.
    std::unique_ptr<Plaintext4D> encode_on_host(const std::vector<Complex>& values, int32_t level, bool extended,
                                                bool complex);
    // Steps after the slot transform: the W x H x D coefficient doubles x into `rows` rows of out at the
    // level's moduli id, times the level's power of two, in Montgomery form. Rounds into one row when
    // every |x| <= 2^59 (returns true), else converts each value for every prime.
    bool encode_coefficients(const std::vector<double>& x, const Poly4& out, int32_t level, int rows);
    std::vector<Complex> pad_complex_to_slot_count(const std::vector<Complex>& values) const;
    std::vector<double> pad_to_slot_count(const std::vector<double>& values) const;
    // std::runtime_error "A plaintext needs at least two chains to be decoded." for a one-row plaintext.
    std::vector<Complex> decode_complex(const Plaintext4D& plaintext);
    std::vector<double> decode(const Plaintext4D& plaintext);
    std::vector<Complex> inverse_slot_transform(const std::vector<Complex>& slots) const;
    std::vector<Complex> forward_slot_transform(const std::vector<Complex>& coefficients) const;
    // choice 1: the inverse depth matrix (encoding), 0: the depth matrix (decoding).
    void depth_transform(std::vector<Complex>& values, int choice) const;

    // ---- key generation (keys_4d.cpp) ----
    std::unique_ptr<SecretKey4D> create_secret_key(int32_t level);
    std::unique_ptr<KeySwitchingKey4D> create_key_switching_key(const SecretKey4D& source, const SecretKey4D& target,
                                                                int32_t level);
    std::unique_ptr<SecretKey4D> secret_key_to_ntt_4d(const SecretKey4D& key);
    void conjugate_secret_key_3d(const Poly4& x, const Poly4& out, int32_t moduli_id);
    void conjugate_secret_key_4d(const Poly4& x, const Poly4& out, int32_t moduli_id);
    std::unique_ptr<TrioToDuoKey4D> create_trio_to_duo_key(const SecretKey4D& key, int32_t level);
    std::unique_ptr<TranspositionKey4D> create_transposition_key(const SecretKey4D& key, int32_t level);
    std::unique_ptr<ConjugationKey4D> create_conjugation_key(const SecretKey4D& key, int32_t level);
    std::unique_ptr<ConjugateTranspositionKey4D> create_conjugate_transposition_key(const SecretKey4D& key,
                                                                                    int32_t level);
    std::unique_ptr<QuadToDuoKey4D> create_quad_to_duo_key(const SecretKey4D& key, int32_t level);
    std::unique_ptr<WidthFixedRotationKey4D> create_width_fixed_rotation_key(const SecretKey4D& key, int32_t level,
                                                                             int32_t amount);
    std::unique_ptr<DepthFixedRotationKey4D> create_depth_fixed_rotation_key(const SecretKey4D& key, int32_t level,
                                                                             int32_t amount);
    std::unique_ptr<RotationKey4D> create_rotation_key(const SecretKey4D& key, int32_t level);

    // ---- key switching (key_switch_4d.cpp) ----
    // (k0, k1) with k0 + k1 s ~ x s' for x in coefficient form at moduli id m and a key from s' to s at
    // or above x's level; coefficient form, full height, m's rows.
    std::unique_ptr<KeySwitcher4D> key_switch(const Poly4& x, const KeySwitchingKey4D& key, int32_t moduli_id);
    // (c0 + k0, k1) with k = key_switch(c1); the input's flags and moduli id.
    std::unique_ptr<Ciphertext4D> switch_key(const Ciphertext4D& text, const KeySwitchingKey4D& key);
    // out = acc / P over acc's extended rows at m (acc is overwritten); t: the key was height-tiled.
    void mod_down(const Poly4& acc, const Poly4& out, const std::vector<const uint64_t*>& constants, int32_t moduli_id,
                  bool t);

    // ---- arithmetic (arithmetic_4d.cpp) ----
    std::unique_ptr<Ciphertext4D> encrypt_with_secret_key(const Plaintext4D& plaintext, const SecretKey4D& key);
    // Reads the first two polynomials only.
    std::unique_ptr<Plaintext4D> decrypt(const Ciphertext4D& text, const SecretKey4D& key);
    std::unique_ptr<Ciphertext4D> add(const Ciphertext4D& a, const Ciphertext4D& b);
    std::unique_ptr<Ciphertext4D> subtract(const Ciphertext4D& a, const Ciphertext4D& b);
    std::unique_ptr<Ciphertext4D> add_plaintext(const Ciphertext4D& a, const Plaintext4D& p);
    std::unique_ptr<Ciphertext4D> subtract_plaintext(const Ciphertext4D& a, const Plaintext4D& p);
    std::unique_ptr<Ciphertext4D> subtract_from_plaintext(const Plaintext4D& p, const Ciphertext4D& a);
    std::unique_ptr<Ciphertext4D> multiply_integer_scalar(const Ciphertext4D& text, int64_t value);
    std::unique_ptr<Ciphertext4D> multiply_double_scalar(const Ciphertext4D& text, double value);
    std::unique_ptr<Ciphertext4D> hadamard_multiply_plaintext(const Ciphertext4D& a, const Plaintext4D& p);
    std::unique_ptr<Ciphertext4D> hadamard_multiply(const Ciphertext4D& a, const Ciphertext4D& b);
    std::unique_ptr<Ciphertext4D> trio_to_duo(const Ciphertext4D& trio, const TrioToDuoKey4D& key);
    std::unique_ptr<Ciphertext4D> matrix_multiply_plaintext(const Ciphertext4D& a, const Plaintext4D& p);
    std::unique_ptr<Ciphertext4D> plaintext_matrix_multiply(const Plaintext4D& p, const Ciphertext4D& a);
    std::unique_ptr<Ciphertext4D> matrix_multiply(const Ciphertext4D& a, const Ciphertext4D& b);
    std::unique_ptr<Ciphertext4D> quad_to_duo(const Ciphertext4D& quad, const QuadToDuoKey4D& key);

    // ---- permutations and level down (permutations_4d.cpp) ----
    std::unique_ptr<Ciphertext4D> width_permute_ciphertext(const Ciphertext4D& text,
                                                           const PermutationParameters4D& index,
                                                           const PermutationParameters4D& sign);
    std::unique_ptr<Ciphertext4D> height_permute_ciphertext(const Ciphertext4D& text,
                                                            const PermutationParameters4D& index,
                                                            const PermutationParameters4D& sign);
    std::unique_ptr<Ciphertext4D> depth_permute_ciphertext(const Ciphertext4D& text,
                                                           const PermutationParameters4D& index);
    std::unique_ptr<Ciphertext4D> transpose_ciphertext_polynomials(const Ciphertext4D& text);
    std::unique_ptr<Ciphertext4D> conjugate_ciphertext_polynomials(const Ciphertext4D& text);
    std::unique_ptr<Ciphertext4D> conjugate_width_depth(const Ciphertext4D& text);
    std::unique_ptr<Plaintext4D> width_permute_plaintext(const Plaintext4D& text, const PermutationParameters4D& index,
                                                         const PermutationParameters4D& sign);
    std::unique_ptr<Plaintext4D> height_permute_plaintext(const Plaintext4D& text, const PermutationParameters4D& index,
                                                          const PermutationParameters4D& sign);
    std::unique_ptr<Plaintext4D> depth_permute_plaintext(const Plaintext4D& text, const PermutationParameters4D& index);
    std::unique_ptr<Plaintext4D> transpose_plaintext(const Plaintext4D& text);
    std::unique_ptr<Plaintext4D> conjugate_plaintext(const Plaintext4D& text);
    std::unique_ptr<Plaintext4D> conjugate_width_depth_plaintext(const Plaintext4D& text);

    std::unique_ptr<Ciphertext4D> width_rotate(const Ciphertext4D& text, const WidthFixedRotationKey4D& key);
    std::unique_ptr<Ciphertext4D> depth_rotate(const Ciphertext4D& text, const DepthFixedRotationKey4D& key);
    std::unique_ptr<Ciphertext4D> height_rotate(const Ciphertext4D& text, int32_t amount);
    std::unique_ptr<Ciphertext4D> transpose_ciphertext(const Ciphertext4D& text, const TranspositionKey4D& key);
    std::unique_ptr<Ciphertext4D> conjugate(const Ciphertext4D& text, const ConjugationKey4D& key);
    std::unique_ptr<Ciphertext4D> conjugate_transpose(const Ciphertext4D& text, const ConjugateTranspositionKey4D& key);
    std::unique_ptr<Plaintext4D> width_rotate_plaintext(const Plaintext4D& text, int32_t amount);
    std::unique_ptr<Plaintext4D> height_rotate_plaintext(const Plaintext4D& text, int32_t amount);
    std::unique_ptr<Plaintext4D> depth_rotate_plaintext(const Plaintext4D& text, int32_t amount);
    std::unique_ptr<Plaintext4D> conjugate_transpose_plaintext(const Plaintext4D& text);
    // std::invalid_argument "The text does not hold the rows of the target level." when the target's
    // moduli id has rows the text lacks (a target above the text's rows, e.g. a rescaled text's own level).
    std::unique_ptr<Ciphertext4D> level_down(const Ciphertext4D& text, int32_t target_level);
    std::unique_ptr<Plaintext4D> level_down_plaintext(const Plaintext4D& text, int32_t target_level);

private:
    using Table = MorvoContext::Table;
    const uint64_t* table(Table t, int32_t m) const { return context_.table_row(t, m, 0, false); }
    const uint64_t* q_of(int32_t m) const { return table(Table::moduli, m); }
    // The multiplier's constants in the memory of the mode (uploaded on the lane once in "gpu" mode).
    const uint64_t* multiplier_values(Multiplier4D& multiplier);
    bool staged() const { return parallel_ && scheduler_ != nullptr; }
    // The executor of the primitives in the current mode, and the element-wise tables in its memory.
    LimbExecutor4D& limbs() const { return *limbs_; }
    const uint64_t* limb_table(Table t, int32_t m) const {
        return context_.table_row(t, m, 0, limbs().memory_device());
    }
    const uint64_t* lq_of(int32_t m) const { return limb_table(Table::moduli, m); }
    // The handle of the chain's tables from position m, which the executor resolves in its memory.
    static BasisRows at(int32_t m) { return {.first = m}; }
    // A text of the given kind, on the lane's device in "gpu" mode.
    template <class Text>
    std::unique_ptr<Text> new_text(DataFlags flags, int32_t moduli_id, int count) const;
    template <class Object>
    std::unique_ptr<Object> placed(std::unique_ptr<Object> object) const;
    template <class T>
    void release_object(std::unique_ptr<T>& p) noexcept;
    // As mont_enter_tiled_add_reduce, with c and m already at the first accumulated row.
    void mont_enter_tiled_add_reduce_rows(const Poly4& src, int s, const Poly4& acc, const uint64_t* c, int32_t m,
                                          int first, int n);
    template <class Text>
    std::unique_ptr<Text> transform_text(const Text& text, DataFlags set, DataFlags clear,
                                         void (MorvoEngineCore::*step)(const Poly4&, const Poly4&, int32_t, int));
    std::unique_ptr<SecretKey4D> rotate_secret_key(const SecretKey4D& key, const PermutationParameters4D* width_index,
                                                   const PermutationParameters4D* width_sign,
                                                   const PermutationParameters4D* depth_index);

    std::unique_ptr<Polynomial4D> lift_digit(const Poly4& x, const ModuliPartition& digit,
                                             const PartitionParameters4D* tables, int32_t m, bool t);
    template <class Text, class Step>
    std::unique_ptr<Text> permute_text(const Text& text, Step step);
    template <class Text>
    std::unique_ptr<Text> level_down_text(const Text& text, int32_t target_level);

    // First, so that it ends after every buffer of the engine is back in the pool.
    HostBufferPool::Claim pool_claim_;
    MorvoParameters parameters_;
    int current_lane_ = 0;
    std::vector<std::shared_ptr<CudaDevice>> lanes_;
    MorvoContext context_;
    PartitionCache4D partition_cache_;
    RandomSampler sampler_;
    std::unique_ptr<SerialBackend4D> serial_;
    // The executor of the mode, chosen by the constructor; the host loops while the codec runs.
    LimbExecutor4D* limbs_ = serial_.get();
    std::unique_ptr<JobScheduler4D> scheduler_;
    bool parallel_ = false;
    bool gpu_ = false;
    // Declared last: destroyed first, dropping what was never launched.
    std::unique_ptr<CudaJobQueue4D> queue_;
    // A temporary could not be staged for release; finish_operation reports it.
    bool staging_failed_ = false;
};

}  // namespace ostrel::fhe
