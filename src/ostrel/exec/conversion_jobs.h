// The conversions between doubles and residue rows of "parallel" mode (encoding, decoding, the scaled
// casts) and the power-of-two reconstructions of the compact presets. All are range jobs: every task keeps
// its pointers at the row or array starts and receives its piece of positions as [start, end).
#pragma once

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <vector>

#include "ostrel/data/double_polynomial.h"
#include "ostrel/data/polynomial_base.h"
#include "ostrel/exec/job.h"
#include "ostrel/params/wide_uint.h"

namespace ostrel::fhe {

// ---- Tasks ----

// Row `row` of a periodic plaintext (SerialBackend::encode_spread_rows): the `support` coefficients at
// multiples of `gap` of the transform's output, scaled into residues modulo the row's prime, then spread and
// transformed (encode_spread_row). A whole row: `output` is the row.
class EncodeSpreadRowTask final : public TypeConversionTask<double, int64_t> {
public:
    const double* coefficients = nullptr;
    PolynomialBaseInterface<int64_t>* out = nullptr;
    long double scale = 1;
    const uint64_t *q = nullptr, *q_prime = nullptr, *r2 = nullptr, *twiddles = nullptr;
    int32_t support = 0, gap = 0, row = 0, n = 0;
    bool run() override;
};

class ApplyScaleTask final : public TypedTask<int64_t> {
public:
    long double scale = 1;
    int32_t start = 0, end = 0;
    const void* placement_address() const override { return output + start; }
    bool run() override;
};

class CastDoubleToIntWithScaleTask final : public TypeConversionTask<double, int64_t> {
public:
    long double scale = 1;
    int32_t start = 0, end = 0;
    const void* placement_address() const override { return output + start; }
    bool run() override;
};

// Positions [start, end) of every row: each scaled value is split once for all its residues. The output
// is row 0's start; `rows` lists every row.
class DoubleToRNSWithScaleTask final : public TypeConversionTask<double, int64_t> {
public:
    long double scale = 1;
    int64_t* const* rows = nullptr;
    const uint64_t* moduli = nullptr;
    int32_t limb_count = 0;
    int32_t start = 0, end = 0;
    const void* placement_address() const override { return output + start; }
    bool run() override;
};

// The output is an entry of the polynomial's row-pointer list.
class DoubleToRNSTask final : public TypeConversionTask<double, int64_t* const> {
public:
    const uint64_t* moduli = nullptr;
    int32_t limb_count = 0;
    int32_t start = 0, end = 0;
    bool run() override;
};

class CastInt64ToDoubleTask final : public TypeConversionTask<int64_t, double> {
public:
    int32_t count = 0;
    bool run() override;
};

// out[k] = in[k] rounded to the nearest integer, halves away from zero, k < count.
class RoundTask final : public TypeConversionTask<double, int64_t> {
public:
    int32_t count = 0;
    bool run() override;
};

// Each input is an entry of a row-pointer list; the task owns its copies of the wide constants, so the
// job may go before its tasks have run.
class RNSToDoubleTask final : public TypeConversionTask<int64_t* const, double> {
public:
    const uint64_t* moduli = nullptr;
    WideUInt modulus_product;
    WideUInt half_product;
    const WideUInt* crt_factors = nullptr;
    uint64_t reduction_constant = 0;
    int32_t limb_count = 0;
    int32_t start = 0, end = 0;
    // When set, the piece of every row is first brought into [0, q) in place (make_unsigned_reduce_2q_to_q).
    bool reduce_rows = false;
    const void* placement_address() const override { return output + start; }
    bool run() override;
};

class RNSToDoubleWithPowerOfTwoTask final : public TypeConversionTask<int64_t* const, double> {
public:
    const uint64_t* moduli = nullptr;
    WideUInt modulus_product;
    const WideUInt* crt_factors = nullptr;
    uint64_t reduction_constant = 0;
    int32_t limb_count = 0;
    int32_t start = 0, end = 0;
    const void* placement_address() const override { return output + start; }
    bool run() override;
};

// The power-of-two residue rebuilt from 1, 2 or 3 residue rows (the list entry of the first one).
template <int Chains>
class PowerOfTwoFromRNSChainsTask final : public TypeConversionTask<int64_t* const, int64_t> {
public:
    const uint64_t* tables[6] = {};  // m, q, (q'), h, (c, e): the kernel's constants in its order
    int32_t start = 0, end = 0;
    const void* placement_address() const override { return output + start; }
    bool run() override;
};
using PowerOfTwoFrom1RNSChainTask = PowerOfTwoFromRNSChainsTask<1>;
using PowerOfTwoFrom2RNSChainsTask = PowerOfTwoFromRNSChainsTask<2>;
using PowerOfTwoFrom3RNSChainsTask = PowerOfTwoFromRNSChainsTask<3>;

// ---- Jobs ----

using ResidueRows = PolynomialBaseInterface<int64_t>;
using RealRows = PolynomialBaseInterface<double>;

// out[0][j] = trunc(scale x in[0][j]) for j < coefficient_count.
class ApplyScaleJob final : public TypeConversionJob<ResidueRows, ResidueRows> {
public:
    long double scale = 1;
    int32_t coefficient_count = 0;
    TaskList make_tasks(int chunk) const override;
    void run_cuda(int thread_count, int grid_size, CudaDevice* device) override;
};

// out[0][j] = trunc(scale x in value j) for j < count.
class CastDoubleToIntWithScaleJob final : public TypeConversionJob<RealRows, ResidueRows> {
public:
    long double scale = 1;
    int32_t count = 0;
    TaskList make_tasks(int chunk) const override;
    void run_cuda(int thread_count, int grid_size, CudaDevice* device) override;
};

// The rows i < limb_count of a periodic plaintext in NTT form from the transform's output (the first
// input), one task per row: the twin of SerialBackend::encode_spread_rows on the values gathered from it.
// Whole rows, unlike the range jobs here.
class EncodeSpreadRowsJob final : public TypeConversionJob<RealRows, ResidueRows> {
public:
    long double scale = 1;
    const uint64_t *q = nullptr, *q_prime = nullptr, *r2 = nullptr, *twiddles = nullptr;
    int32_t support = 0, gap = 0, limb_count = 0, coefficient_count = 0;
    TaskList make_tasks(int chunk) const override;
};

// Row i < limb_count: the scaled values as residues modulo q[i], for the first `count` positions.
class DoubleToRNSWithScaleJob final : public TypeConversionJob<RealRows, ResidueRows> {
public:
    long double scale = 1;
    const uint64_t* moduli = nullptr;
    int32_t limb_count = 0;
    int32_t count = 0;
    TaskList make_tasks(int chunk) const override;
};

// The device form of DoubleToRNSWithScaleJob: the kernel keeps the digits of each scaled value in the
// context's conversion scratch (limb_count x thread count x (limb_count + 1) words of 128 bits).
class DoubleToRNSWithScaleJobCUDA final : public TypeConversionJob<RealRows, ResidueRows> {
public:
    // Kept in extended precision: the kernel takes all of its bits, as the host conversion does.
    long double scale = 1;
    const uint64_t* moduli = nullptr;
    unsigned __int128* scratch = nullptr;
    int32_t limb_count = 0;
    int32_t count = 0;
    void run_cuda(int thread_count, int grid_size, CudaDevice* device) override;
};

// Rows output_offset .. + limb_count - 1: the rounded values modulo each row's prime.
class DoubleToRNSJob final : public TypeConversionJob<RealRows, ResidueRows> {
public:
    const uint64_t* moduli = nullptr;
    int32_t limb_count = 0;
    int32_t count = 0;
    int32_t output_offset = 0;
    TaskList make_tasks(int chunk) const override;
    void run_cuda(int thread_count, int grid_size, CudaDevice* device) override;
};

// Output value i x count + j = row i word j as a double, j < count.
class CastInt64ToDoubleJob final : public TypeConversionJob<ResidueRows, RealRows> {
public:
    int32_t limb_count = 0;
    int32_t count = 0;
    TaskList make_tasks(int chunk) const override;
    void run_cuda(int thread_count, int grid_size, CudaDevice* device) override;
};

// Row i < limb_count = the rounded values i x count .. i x count + count - 1 of the input.
class RoundJob final : public TypeConversionJob<RealRows, ResidueRows> {
public:
    int32_t limb_count = 0;
    int32_t count = 0;
    TaskList make_tasks(int chunk) const override;
    void run_cuda(int thread_count, int grid_size, CudaDevice* device) override;
};

// The centred CRT value of rows 0 .. limb_count - 1 at each of the first `count` positions, as a double.
class RNSToDoubleJob final : public TypeConversionJob<ResidueRows, RealRows> {
public:
    const uint64_t* moduli = nullptr;
    WideUInt modulus_product;
    WideUInt half_product;
    const WideUInt* crt_factors = nullptr;
    uint64_t reduction_constant = 0;
    int32_t limb_count = 0;
    int32_t count = 0;
    // The rows' own reduction folded into the pieces: they write the rows they read (see RNSToDoubleTask).
    bool reduce_rows = false;
    TaskList make_tasks(int chunk) const override;
};

class RNSToDoubleWithPowerOfTwoJob final : public TypeConversionJob<ResidueRows, RealRows> {
public:
    const uint64_t* moduli = nullptr;
    WideUInt modulus_product;
    const WideUInt* crt_factors = nullptr;
    uint64_t reduction_constant = 0;
    int32_t limb_count = 0;
    int32_t count = 0;
    TaskList make_tasks(int chunk) const override;
};

// The device copies of a decode table as the reconstruction kernels take them: the modulus product, its
// half (or, behind a power-of-two row, the half of the full product), the full product, and the CRT
// factors, each an array of 128-bit cells with its cell count.
struct DeviceDecodeTables {
    unsigned __int128* product = nullptr;
    int product_cells = 0;
    unsigned __int128* half = nullptr;
    int half_cells = 0;
    unsigned __int128* full = nullptr;
    int full_cells = 0;
    unsigned __int128** factors = nullptr;
    int* factor_cells = nullptr;
    uint64_t reduction_constant = 0;  // -P^-1 mod 2^62
};

// The device forms of RNSToDoubleJob and RNSToDoubleWithPowerOfTwoJob: one block whose threads keep three
// accumulators of limb_count + 1 cells each in `scratch`.
class RNSToDoubleJobCUDA final : public TypeConversionJob<ResidueRows, RealRows> {
public:
    const uint64_t* moduli = nullptr;
    unsigned __int128* scratch = nullptr;
    DeviceDecodeTables tables;
    int32_t limb_count = 0;
    int32_t count = 0;
    void run_cuda(int thread_count, int grid_size, CudaDevice* device) override;
};

class RNSToDoubleWithPowerOfTwoJobCUDA final : public TypeConversionJob<ResidueRows, RealRows> {
public:
    const uint64_t* moduli = nullptr;
    unsigned __int128* scratch = nullptr;
    DeviceDecodeTables tables;
    int32_t limb_count = 0;
    int32_t count = 0;
    void run_cuda(int thread_count, int grid_size, CudaDevice* device) override;
};

// Row output_offset = the power-of-two residue of rows input_offset .. (Chains of them), N positions.
template <int Chains>
class PowerOfTwoFromRNSChainsJob final : public TypeConversionJob<ResidueRows, ResidueRows> {
public:
    const uint64_t* tables[6] = {};
    int32_t coefficient_count = 0;
    int32_t input_offset = 0;
    int32_t output_offset = 0;
    TaskList make_tasks(int chunk) const override;
    void run_cuda(int thread_count, int grid_size, CudaDevice* device) override;
};
// Its tables in member order (three for one chain, six otherwise).
template <int Chains>
std::unique_ptr<PowerOfTwoFromRNSChainsJob<Chains>> make_power_of_two_from_chains_job(
    const ResidueRows* in, ResidueRows* out, std::initializer_list<const uint64_t*> tables, int32_t n, int32_t in_row,
    int32_t out_row) {
    auto job = one_input_job<PowerOfTwoFromRNSChainsJob<Chains>>(in, out);
    std::copy(tables.begin(), tables.end(), job->tables);
    job->coefficient_count = n;
    job->input_offset = in_row;
    job->output_offset = out_row;
    return job;
}
using PowerOfTwoFrom1RNSChainJob = PowerOfTwoFromRNSChainsJob<1>;
using PowerOfTwoFrom2RNSChainsJob = PowerOfTwoFromRNSChainsJob<2>;
using PowerOfTwoFrom3RNSChainsJob = PowerOfTwoFromRNSChainsJob<3>;

}  // namespace ostrel::fhe
