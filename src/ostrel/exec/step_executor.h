// StepExecutor: the steps of the CKKS core that are not element-wise row primitives (those are
// LimbExecutor's): copies from the host, sampling, the encoding and decoding conversions and slot
// permutations, the power-of-two reconstructions, the fused key-switching steps, rescaling and the tensor
// product. Each is named once here with the arguments every mode needs; each executor decides how it runs:
// "cpu" runs the serial loop at once (SerialStepExecutor, serial_backend.h), "parallel" stages it
// (JobScheduler), the GPU modes queue or launch it with their own scratch and device tables (CudaJobQueue).
// The core reaches them through one accessor and names no mode.
//
// Constant tables are in the executor's memory: host tables for the CPU executors, device tables for the
// GPU queue. Steps that exist on the host only (the row-fused digit steps, sparse placement, periodic
// encoding, row-wise rescaling) throw std::logic_error in the GPU queue: the core never routes them there.
#pragma once

#include <complex>
#include <cstdint>
#include <memory>
#include <vector>

#include "ostrel/data/polynomial.h"
#include "ostrel/data/polynomial_base.h"
#include "ostrel/exec/conversion_jobs.h"
#include "ostrel/exec/release_job.h"
#include "ostrel/exec/switching_constants.h"
#include "ostrel/exec/table_source.h"
#include "ostrel/params/wide_uint.h"

namespace ostrel::fhe {

class RandomSampler;

// The constants of a centred CRT decoding of `count` residue rows: the moduli in the executor's memory,
// the wide constants on the host (CPU executors) and as device tables (GPU modes).
struct DecodeConstants {
    const uint64_t* moduli = nullptr;
    bool power_of_two_row = false;  // row 0's modulus is a power of two
    const WideUInt* product = nullptr;
    const WideUInt* half_product = nullptr;
    const std::vector<WideUInt>* factors = nullptr;  // borrowed until the step has run
    uint64_t constant = 0;
    DeviceDecodeTables device_tables;
};

// The per-row constants of `count` consecutive rows of one basis, entry i for row i, in the executor's
// memory. A step leaves null the tables it does not read.
struct RowConstants {
    const uint64_t* two_q = nullptr;
    const uint64_t* q = nullptr;
    const uint64_t* q_prime = nullptr;
    const uint64_t* montgomery_square = nullptr;  // R^2 mod q: enters a plain word into Montgomery form
    const uint64_t* twiddles = nullptr;           // forward transform, row i at + i (N - 1)
    int32_t count = 0;
};

// The operands of a tensor product of (a0, a1) by (b0, b1), or of the square of (a0, a1) when b0 and b1
// are null.
struct TensorOperands {
    const ResiduePolynomial* a0 = nullptr;
    const ResiduePolynomial* a1 = nullptr;
    const ResiduePolynomial* b0 = nullptr;
    const ResiduePolynomial* b1 = nullptr;
    ResiduePolynomial* r0 = nullptr;
    ResiduePolynomial* r1 = nullptr;
    ResiduePolynomial* r2 = nullptr;
};

// One digit's extension: its row_count rows of v times row p's factors (at factors + p row_count),
// transformed into row p of t.
struct DigitExtension {
    const ResiduePolynomial* v = nullptr;
    int32_t row_count = 0;
    ResiduePolynomial* t = nullptr;
    const uint64_t* factors = nullptr;
};

// The inner products of `digits` digits with a key pair: acc_c[p] = sum_i terms_i[p] key_c_i[p].
struct KeyPairDot {
    const ResiduePolynomial* const* terms = nullptr;
    const ResiduePolynomial* const* key0 = nullptr;
    const ResiduePolynomial* const* key1 = nullptr;
    int32_t digits = 0;
    ResiduePolynomial* acc0 = nullptr;
    ResiduePolynomial* acc1 = nullptr;
};

// The nonzero coefficients of a periodic plaintext: `support` of them, `gap` words apart.
struct SpreadSupport {
    int32_t gap = 0;
    int32_t support = 0;
};

class StepExecutor : public virtual TableHandles {
public:
    ~StepExecutor() override = default;

    // Frees a temporary (taking it over) once the work given so far that reads or writes it is done: at
    // once on the serial executor, after the stages staged so far ("parallel"), behind the queued device
    // work ("gpu") or at once in stream order ("async gpu"). Null does nothing. If the release cannot be
    // staged or queued, the temporary is freed at once (nothing given so far runs before the failed
    // operation is abandoned) and the error propagates.
    template <class T>
    void release(T* object) {
        if (object == nullptr) return;
        std::unique_ptr<ReleaseJobBase> job;
        try {
            job = std::make_unique<ReleaseJob<T>>(object);
        } catch (...) {
            ReleaseTraits<T>::destroy(object);
            throw;
        }
        hand_over_release(job);
    }

    // Whether the host-only steps below run here; where they do not, the core takes the separate steps
    // that give the same values.
    virtual bool runs_host_steps() const { return true; }

    // Rows 0 .. count - 1 of `polynomial` from count x N host words.
    virtual void add_copy_to_polynomial(const int64_t* values, PolynomialBaseInterface<int64_t>* polynomial,
                                        int32_t count) = 0;

    // ---- Sampling: draws claimed in call order, so every mode reads the same keystream. ----

    // count values in [offset, offset + bound - 1] into row output_offset of out.
    virtual void add_uniform(PolynomialBaseInterface<int64_t>* out, RandomSampler& sampler, uint64_t bound,
                             int64_t offset, int64_t count, int32_t output_offset) = 0;
    // count Gaussian values into row 0 of out.
    virtual void add_discrete_gaussian(Polynomial* out, RandomSampler& sampler, int64_t count) = 0;
    // Row 0 of out: the sparse ternary row of weight h placed by the h + 1 positions in row 0 of in. Host only.
    virtual void add_sparse_ternary(const PolynomialBaseInterface<int64_t>* in, PolynomialBaseInterface<int64_t>* out,
                                    int32_t h) = 0;

    // ---- Encoding and decoding over the F = 2 x slot count values of the encoding FFT ----

    // Slots [0, slot_count) into the transform's input of 2F doubles.
    virtual void add_pre_permute(const PolynomialBaseInterface<double>* slots, PolynomialBaseInterface<double>* out,
                                 const uint64_t* table, int32_t slot_count) = 0;
    virtual void add_pre_permute(const PolynomialBaseInterface<std::complex<double>>* slots,
                                 PolynomialBaseInterface<double>* out, const uint64_t* table, int32_t slot_count) = 0;
    // The transform's output into the slots of a host array, times factor.
    virtual void add_permute_after_ifft(const PolynomialBaseInterface<double>* values, double* out,
                                        const uint64_t* table, double factor) = 0;
    virtual void add_permute_after_ifft(const PolynomialBaseInterface<double>* values, std::complex<double>* out,
                                        const uint64_t* table, double factor) = 0;
    // Row i < count of out = trunc(scale x value j) modulo q[i], j < F.
    virtual void add_double_to_rns_with_scale(const PolynomialBaseInterface<double>* in,
                                              PolynomialBaseInterface<int64_t>* out, const uint64_t* q, int32_t count,
                                              long double scale) = 0;
    // Value j < F of out = the centred CRT value of rows 0 .. count - 1 of `rows` at position j. The rows
    // are first brought into [0, q) in place over their first F words.
    virtual void add_rns_to_double(PolynomialBaseInterface<int64_t>* rows, PolynomialBaseInterface<double>* out,
                                   const DecodeConstants& constants, int32_t count) = 0;
    // The rows of a periodic plaintext from the `spread.support` values at multiples of `spread.gap` in
    // `coefficients` (SerialBackend::encode_spread_rows), with rows.q, q_prime, montgomery_square and
    // twiddles. Host only.
    virtual void add_encode_spread_rows(const RealPolynomial* coefficients, SpreadSupport spread, long double scale,
                                        ResiduePolynomial* out, const RowConstants& rows) = 0;

    // ---- Power-of-two rows rebuilt from one to three residue rows (SerialBackend's loops) ----

    virtual void add_power_of_two_from_3_rns_chains(const PolynomialBaseInterface<int64_t>* in,
                                                    PolynomialBaseInterface<int64_t>* out, const uint64_t* m,
                                                    const uint64_t* q, const uint64_t* q_prime, const uint64_t* half,
                                                    const uint64_t* c, const uint64_t* e, int32_t in_row,
                                                    int32_t out_row) = 0;
    virtual void add_power_of_two_from_2_rns_chains(const PolynomialBaseInterface<int64_t>* in,
                                                    PolynomialBaseInterface<int64_t>* out, const uint64_t* m,
                                                    const uint64_t* q, const uint64_t* q_prime, const uint64_t* half,
                                                    const uint64_t* c, const uint64_t* e, int32_t in_row,
                                                    int32_t out_row) = 0;
    virtual void add_power_of_two_from_1_rns_chain(const PolynomialBaseInterface<int64_t>* in,
                                                   PolynomialBaseInterface<int64_t>* out, const uint64_t* m,
                                                   const uint64_t* q, const uint64_t* half, int32_t in_row,
                                                   int32_t out_row) = 0;

    // ---- The fused key-switching steps (SerialBackend's loops of the same names) ----

    virtual void add_inverse_ntt_exit(const PolynomialBaseInterface<int64_t>* in, PolynomialBaseInterface<int64_t>* out,
                                      const SwitchingBasisConstants& basis) = 0;
    virtual void add_switching_products(const SwitchingBasisConstants& basis, const SwitchingProducts& work) = 0;
    // row_scratch (N words) serves the executor that runs the division at once; the others use their own.
    virtual void add_divide_by_special_primes(PolynomialBaseInterface<int64_t>* y, PolynomialBaseInterface<int64_t>* z,
                                              const uint64_t* const* inverses,
                                              const PolynomialBaseInterface<int64_t>* addend, int64_t* row_scratch,
                                              const SwitchingBasisConstants& basis) = 0;
    // The row-fused digit extension and key-pair inner products. Host only.
    virtual void add_extend_digit_rows(const DigitExtension& digit, const RowConstants& rows) = 0;
    virtual void add_key_pair_dot(const KeyPairDot& work, const RowConstants& rows) = 0;

    // ---- Arithmetic ----

    // The tensor product of (a0, a1) by (b0, b1) over rows i < count, or the square of (a0, a1) when b0 is
    // null: r0 = a0 b0, r1 = a0 b1 + a1 b0 in [0, q), r2 = a1 b1.
    virtual void add_tensor_product(const TensorOperands& operands, const RowConstants& rows) = 0;

    // ---- The steps above with their basis tables named by a handle (table_source.h) ----

    // The constants of count rows of a basis in this executor's memory: q, 2q, q', R^2 mod q and the forward
    // twiddles; and those of a switching basis of level_rows + special_rows rows.
    RowConstants rows_at(BasisRows at, int32_t count) const;
    SwitchingBasisConstants switching_basis_at(int32_t id, int32_t level_rows, int32_t special_rows) const;
    void add_double_to_rns_with_scale(const PolynomialBaseInterface<double>* in, PolynomialBaseInterface<int64_t>* out,
                                      BasisRows at, int32_t count, long double scale) {
        add_double_to_rns_with_scale(in, out, table_at(BasisTable::moduli, at), count, scale);
    }
    void add_encode_spread_rows(const RealPolynomial* coefficients, SpreadSupport spread, long double scale,
                                ResiduePolynomial* out, BasisRows at, int32_t count) {
        add_encode_spread_rows(coefficients, spread, scale, out, rows_at(at, count));
    }
    void add_extend_digit_rows(const DigitExtension& digit, BasisRows at, int32_t count) {
        add_extend_digit_rows(digit, rows_at(at, count));
    }
    void add_key_pair_dot(const KeyPairDot& work, BasisRows at, int32_t count) {
        add_key_pair_dot(work, rows_at(at, count));
    }
    void add_tensor_product(const TensorOperands& operands, BasisRows at, int32_t count) {
        add_tensor_product(operands, rows_at(at, count));
    }

    // ---- Value arrays in the executor's memory: padded slot values, the diagonals of a plain matrix ----
    // These arrays are no polynomial that a staged job reads or writes, so the host executors run these
    // steps at once (the defaults); the GPU queue queues them on the lane's stream.

    // out[first + i] = value for i < count.
    virtual void add_fill_double(double* out, double value, int32_t count, int32_t first);
    virtual void add_fill_complex_double(std::complex<double>* out, std::complex<double> value, int32_t count,
                                         int32_t first);
    // The side x side diagonals (side = giants x babies) of a row-major side x side matrix, in the order of
    // the baby-step giant-step products (SerialBackend::extract_double_diagonals).
    virtual void add_extract_double_diagonals(const double* matrix, double* out, int32_t giants, int32_t babies);
    virtual void add_extract_complex_double_diagonals(const std::complex<double>* matrix, std::complex<double>* out,
                                                      int32_t giants, int32_t babies);

protected:
    // Takes the release over (the pointer is emptied) or runs it at once (the caller deletes the spent
    // job). On a failure it releases the object before the error propagates. The host default runs it.
    virtual void hand_over_release(std::unique_ptr<ReleaseJobBase>& job) { job->release(); }
};

}  // namespace ostrel::fhe
