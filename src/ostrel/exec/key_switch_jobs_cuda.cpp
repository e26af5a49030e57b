// The GPU slots of the fused key-switching jobs: the device chains of key_switch_kernels over the jobs'
// device rows, with a scratch of rows of their own allocated and freed on the launch stream.
#include <memory>
#include <vector>

#include "ostrel/cuda/cuda_device.h"
#include "ostrel/cuda/kernels/key_switch_kernels.h"
#include "ostrel/exec/device_operands.h"
#include "ostrel/exec/key_switch_jobs.h"

namespace ostrel::fhe {

// Launches three job classes on a device: an inverse transform with its exit step, the products of
// a key switch, and the division by the special primes. Each run_cuda gathers the job's operands
// as row tables through rows_of, adds the basis constants and ends in a single launch call. The
// last two also hold a ScratchRows in a local variable, so its destructor hands the frees to the
// device after the launch call has returned.
static_assert(max_key_switch_terms == max_digit_row_count, "a device digit holds every row of a host digit");

namespace {

// `rows` rows of n words and their device row table, freed on the stream behind the launches that follow.
class ScratchRows {
public:
    // All rows share one block: 3 rows of 4 words take 12 words, with row pointers at offsets 0, 4
    // and 8. The sizes are multiplied as size_t so that they cannot overflow int32_t. With no rows
    // nothing is allocated and table() returns null.
    ScratchRows(const CudaDevice& device, int32_t rows, int32_t n) : device_(device) {
        if (rows <= 0) return;
        const size_t words = static_cast<size_t>(rows) * static_cast<size_t>(n);
        // A constructor that throws never reaches its destructor, so a failure in the second
        // allocation or in the copy has to give back the block here.
        try {
            block_ = device.allocate<int64_t>(words);
            std::vector<int64_t*> pointers(static_cast<size_t>(rows));
            for (int32_t i = 0; i < rows; ++i) pointers[static_cast<size_t>(i)] = block_ + static_cast<size_t>(i) * n;
            table_ = device.allocate<int64_t*>(pointers.size());
            device.copy_to_device(pointers.data(), table_, pointers.size());
        } catch (...) {
            release();
            throw;
        }
    }
    ~ScratchRows() { release(); }
    ScratchRows(const ScratchRows&) = delete;
    ScratchRows& operator=(const ScratchRows&) = delete;
    int64_t** table() const { return table_; }

private:
    // Runs from the destructor, so no exception may escape. Null members mark what was never
    // allocated, which lets the constructor call it half way through.
    void release() noexcept {
        try {
            if (table_ != nullptr) device_.free(table_);
            if (block_ != nullptr) device_.free(block_);
        } catch (...) {
            // The stream has failed; the runtime reports it at the next wait.
        }
        table_ = nullptr;
        block_ = nullptr;
    }
    // Held by reference, so the device must outlive this object, whose destructor still calls it.
    const CudaDevice& device_;
    int64_t* block_ = nullptr;
    int64_t** table_ = nullptr;
};

}  // namespace

void InverseNTTExitJob::run_cuda(int thread_count, int grid_size, CudaDevice* device) {
    launch_inverse_ntt_exit_kernels(
        {.in = rows_of(inputs[0]), .out = rows_of(output)},
        {.inverse_twiddles = basis.inverse_twiddles, .inverse_degree = basis.inverse_degree},
        {.two_q = basis.two_q, .q = basis.q, .q_prime = basis.q_prime}, log_coefficient_count,
        {.rows = basis.level_rows,
         .count = coefficient_count,
         .threads = thread_count,
         .grid = grid_size,
         .device = *device});
}

void SwitchingProductsJob::run_cuda(int thread_count, int grid_size, CudaDevice* device) {
    DeviceSwitchingBasis b{};
    b.q = basis.q, b.q_prime = basis.q_prime, b.two_q = basis.two_q;
    b.montgomery_square = basis.montgomery_square;
    b.forward_twiddles = basis.forward_twiddles;
    b.special_product = basis.special_product;
    b.level_rows = basis.level_rows, b.special_rows = basis.special_rows;
    std::vector<DeviceSwitchingDigit> device_digits(digits.size());
    for (size_t j = 0; j < digits.size(); ++j) {
        const SwitchingDigit& d = digits[j];
        DeviceSwitchingDigit& g = device_digits[j];
        g.radix = rows_of(d.radix);
        // Copies the whole array whatever row_count says; the static_assert above ties the two
        // array bounds together.
        for (int i = 0; i < max_key_switch_terms; ++i) g.basis_products[i] = d.basis_products[i];
        g.key0 = rows_of(d.key0);
        g.key1 = rows_of(d.key1);
        g.first_row = d.first_row;
        g.row_count = d.row_count;
    }
    // Level and special rows both need scratch: 5 level rows and 2 special rows give 7.
    ScratchRows scratch(*device, basis.level_rows + basis.special_rows, coefficient_count);
    DeviceSwitchingProducts w{};
    w.input = rows_of(work.input);
    w.input_ntt = rows_of(work.input_ntt);
    // Points into the local host vector, which lives until this method returns.
    w.digits = device_digits.data();
    w.digit_count = static_cast<int>(device_digits.size());
    w.ntt_addend0 = rows_of(work.ntt_addend0);
    w.ntt_addend1 = rows_of(work.ntt_addend1);
    w.acc0 = rows_of(work.acc0);
    w.acc1 = rows_of(work.acc1);
    w.scratch = scratch.table();
    launch_switching_products_kernels(b, w, coefficient_count, log_coefficient_count, thread_count, grid_size, *device);
}

void DivideBySpecialPrimesJobCUDA::run_cuda(int thread_count, int grid_size, CudaDevice* device) {
    // Scratch covers the level rows alone, unlike the products job. A second input is optional and
    // becomes the addend; without one the kernels get null.
    ScratchRows scratch(*device, basis.level_rows, coefficient_count);
    launch_divide_by_special_primes_kernels(
        {.y = rows_of(inputs[0]),
         .z = rows_of(output),
         .scratch = scratch.table(),
         .addend = inputs.size() > 1 ? rows_of(inputs[1]) : nullptr},
        inverses.data(), basis.special_rows,
        {.inverse_twiddles = basis.inverse_twiddles, .inverse_degree = basis.inverse_degree, .f = factors, .m = shifts},
        {.two_q = basis.two_q, .q = basis.q, .q_prime = basis.q_prime}, log_coefficient_count,
        {.rows = basis.level_rows,
         .count = coefficient_count,
         .threads = thread_count,
         .grid = grid_size,
         .device = *device});
}

}  // namespace ostrel::fhe
