// LimbExecutor: the element-wise primitives and row transforms of the CKKS core, each described once. A
// maker checks its operands, fills the primitive's job class (limb_jobs.h, transform_jobs.h) from them and
// the resolved constant tables, and hands it to the one thing an executor decides, how the job runs: "cpu"
// runs it at once on the calling thread (SerialLimbExecutor, serial_backend.h), "parallel" stages it
// (JobScheduler), the GPU modes queue or launch it (CudaJobQueue). So every mode runs the same rows of the
// same kernel with the same constants. The encoding steps are only named here (see below).
//
// Each maker takes the arguments of the SerialBackend loop of its name, with one handle in place of the
// basis tables the loop reads (BasisRows: the moduli id and the work's first row, table_source.h): the
// executor resolves it in its own memory, host tables for the CPU executors and device tables for the GPU
// queue, so the core makes the same call in every mode. Then count rows, and the row offsets of the
// operands where the primitive has them.
#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "ostrel/data/cuda_data.h"
#include "ostrel/data/double_polynomial.h"
#include "ostrel/data/polynomial.h"
#include "ostrel/exec/job.h"
#include "ostrel/exec/limb_jobs.h"
#include "ostrel/exec/table_source.h"
#include "ostrel/exec/transform_jobs.h"
#include "ostrel/kernels/dcheck.h"

namespace ostrel::fhe {

struct DataFields;

// A text's two polynomials times a key pair, or entered by one constant per row, summed into two
// accumulators: acc_c += t key_c, respectively acc_c += in_c w.
struct PairProductOperands {
    const PolynomialInterface* t = nullptr;
    const PolynomialInterface* key0 = nullptr;
    const PolynomialInterface* key1 = nullptr;
    PolynomialInterface* acc0 = nullptr;
    PolynomialInterface* acc1 = nullptr;
};
struct PairSumOperands {
    const PolynomialInterface* in0 = nullptr;
    const PolynomialInterface* in1 = nullptr;
    PolynomialInterface* acc0 = nullptr;
    PolynomialInterface* acc1 = nullptr;
};

// The tables of a whole-row transform from row 0, entry i for row i: the twiddles (row i at + i (N - 1)),
// the moduli, and the factors of the fused form step (w entering before a forward transform, f leaving
// after an inverse one).
struct TransformTables {
    const uint64_t* twiddles = nullptr;
    const uint64_t* two_q = nullptr;
    const uint64_t* q = nullptr;
    const uint64_t* q_prime = nullptr;
    const uint64_t* form_factors = nullptr;
};

// The words of one row of an operand: flat rows of N words (CKKS), or W x H x D blocks (GL), whose
// height-tiled key form (DataFlags gl_key_form) holds one W x D slice per row instead.
struct RowGeometry {
    int32_t limb_words = 0;
    int32_t slice_words = 0;

    int32_t words(const PolynomialInterface* p) const;
};

// The preconditions of a table row's job (OSTREL_DCHECK): each operand's rows exist and hold n words, a
// row is given only to a rule that reads one, and the formula's tables are given.
void check_element_job(const ElementRules& rules, int inputs, unsigned tables_read, const ElementOperands& operands,
                       const LimbTables& tables, int32_t count, const ElementRowOffsets& rows, int32_t n);

// Whether a row's job reads rows of its output that other limbs write: an input that is the output, read at
// a tiled row or at another row than the one each limb writes. A scheduler orders such a job after the
// output's last writer.
bool reads_other_output_rows(const ElementRules& rules, const ElementOperands& operands, const ElementRowOffsets& rows);

// The job of table row J (OSTREL_ELEMENT_JOBS) over count limbs of n words, checked and bound: what every
// executor of either scheme runs for the row.
template <class J>
std::unique_ptr<J> make_element_job(const ElementOperands& operands, const LimbTables& tables, int32_t count,
                                    const ElementRowOffsets& rows, int32_t n) {
    check_element_job(J::rules(), J::OpType::inputs, J::OpType::tables, operands, tables, count, rows, n);
    auto job = std::make_unique<J>();
    job->bind(operands, tables, count, n, rows);
    return job;
}

// The preconditions of a gather row's job (OSTREL_DCHECK): count rows of in holding in_words words, of out
// holding n, the formula's tables given, and the output not the input, whose words other output words read.
void check_gather_job(const PolynomialInterface* in, const PolynomialInterface* out, unsigned tables_read,
                      const LimbTables& tables, int32_t count, int32_t n, int64_t in_words);

// The job of gather row J (OSTREL_GATHER_JOBS, kernels/gather_ops.h) over count limbs of n output words,
// checked and bound: what every executor of either scheme runs for the row.
template <class J>
std::unique_ptr<J> make_gather_job(const PolynomialInterface* in, PolynomialInterface* out, const LimbTables& tables,
                                   int32_t count, int32_t n) {
    check_gather_job(in, out, J::OpType::tables, tables, count, n, J::OpType::in_words(n, tables));
    auto job = std::make_unique<J>();
    job->bind(in, out, tables, count, n);
    return job;
}

class LimbExecutor : public virtual TableHandles {
public:
    virtual ~LimbExecutor() = default;

    // The memory this executor's jobs read their tables and rows in: the host's, unless the executor
    // launches on a device. Its callers resolve every table they hand over in this memory.
    DataLocation memory() const { return memory_device() ? DataLocation::device : DataLocation::host; }
    // The device of that memory (the GPU queue's current lane), null for the host, and its id (-1).
    virtual std::shared_ptr<CudaDevice> memory_device() const { return nullptr; }
    virtual int32_t memory_device_id() const { return -1; }
    // The device whose stream allocates new data objects (jobs launched at once), else null.
    virtual std::shared_ptr<CudaDevice> allocation_stream() const { return nullptr; }
    // Temporaries placed in that memory: the rows of a polynomial and N doubles (words unset), N complex
    // values (zero on the host, unset on a device). Throws what the allocation throws.
    virtual std::unique_ptr<Polynomial> new_polynomial(uint8_t rows, uint32_t length, DataFlags flags,
                                                       uint16_t moduli_id) const;
    virtual std::unique_ptr<DoublePolynomial> new_double_polynomial(uint32_t n) const;
    virtual std::unique_ptr<ComplexDoublePolynomial> new_complex_double_polynomial(uint32_t n) const;

    // A data object of the engine (a class of data/ built from its fields and polynomial count) in that
    // memory: on the host, or on the device, allocated on its stream where jobs launch at once and
    // synchronously where they are queued.
    template <class T>
    std::unique_ptr<T> new_data(const DataFields& fields, int32_t count) const {
        if (std::shared_ptr<CudaDevice> stream = allocation_stream())
            return std::make_unique<T>(fields, count, std::move(stream));
        if (const int32_t id = memory_device_id(); id >= 0) return std::make_unique<T>(fields, count, id);
        return std::make_unique<T>(fields, count);
    }

    // The core's value arrays (slot inputs, matrix diagonals, decoded slots), in words of 8 bytes (a
    // complex value is two). A new array of n words in that memory: zero on the host; unset on a device,
    // freed on its stream when the last holder lets it go.
    virtual std::shared_ptr<double> new_value_array(std::size_t n) const;
    // n words from the host into that memory: at once on the host; on a device a copy on its stream that
    // has taken the bytes when it returns.
    virtual void copy_from_host(const double* host, double* out, std::size_t n) const;
    // n words within that memory, behind the work that wrote them.
    virtual void copy_within(const double* in, double* out, std::size_t n) const;
    // Calls `write` with n words of that memory and leaves what it wrote in the host array `host`, which
    // the host executors hand to it directly. `write` ends its operation (finish_operation) before it returns.
    virtual void write_to_host(double* host, std::size_t n, const std::function<void(double*)>& write);
    // Calls `read` with the n host words at `host` as words of that memory: themselves on the host, a copy
    // on the device, released behind the work that `read` hands over.
    virtual void read_from_host(const double* host, std::size_t n, const std::function<void(const double*)>& read);

    // The maker of every table-generated primitive (OSTREL_ELEMENT_JOBS, kernels/element_ops.h): checks the
    // operands by J's row rules and the tables its formula reads, fills J over count limbs of N words and
    // hands it over, e.g. limbs().add_element<FooJob>({.a = x, .b = y, .out = z}, {.q = q, .q_prime = qp}, count).
    template <class J>
    void add_element(const ElementOperands& operands, const LimbTables& tables, int32_t count,
                     const ElementRowOffsets& rows = {}) {
        add_element<J>(operands, tables, count, rows, limb_length());
    }
    // The same over the first n words of each row.
    template <class J>
    void add_element(const ElementOperands& operands, const LimbTables& tables, int32_t count,
                     const ElementRowOffsets& rows, int32_t n) {
        auto job = make_element_job<J>(operands, tables, count, rows, n);
        hand_over(job);
    }

    // The same with the basis tables of J's formula named by a handle (table_source.h) and resolved in this
    // executor's memory; `with` gives the rest, e.g. limbs().add_element<FooJob>({x, y, z}, {id}, {.c = w}, count).
    template <class J>
    void add_element(const ElementOperands& operands, BasisRows at, LimbTables with, int32_t count,
                     const ElementRowOffsets& rows = {}) {
        add_element<J>(operands, at, with, count, rows, limb_length());
    }
    template <class J>
    void add_element(const ElementOperands& operands, BasisRows at, LimbTables with, int32_t count,
                     const ElementRowOffsets& rows, int32_t n) {
        add_element<J>(operands, tables_at(at, J::OpType::tables, with), count, rows, n);
    }

    // The maker of every gather row: row i of out from row i of in over count limbs of N words, e.g.
    // limbs().add_gather<FooJob>(in, out, {.q = q}, count).
    template <class J>
    void add_gather(const PolynomialInterface* in, PolynomialInterface* out, const LimbTables& tables, int32_t count) {
        auto job = make_gather_job<J>(in, out, tables, count, limb_length());
        hand_over(job);
    }

    // The table's primitives under the names of the serial loops (SerialBackend), with their arguments.
    void add_mont_mult(const PolynomialInterface* a, const PolynomialInterface* b, PolynomialInterface* out,
                       BasisRows at, int32_t count, int32_t a_row, int32_t b_row) {
        add_element<MontMultJob>({a, b, out}, at, {}, count, {.a = a_row, .b = b_row});
    }
    void add_mont_mult_reduce(const PolynomialInterface* a, const PolynomialInterface* b, PolynomialInterface* out,
                              BasisRows at, int32_t count) {
        add_element<MontMultReduce2QToQJob>({a, b, out}, at, {}, count);
    }
    void add_mont_mult_add(const PolynomialInterface* a, const PolynomialInterface* b, PolynomialInterface* acc,
                           BasisRows at, int32_t count, int32_t a_row, int32_t b_row) {
        add_element<MontMultAddJob>({a, b, acc}, at, {}, count, {.a = a_row, .b = b_row});
    }
    // Two multiply-adds over the shared factor: the same words as the fused serial loop.
    // tables: two_q, q, q_prime.
    virtual void add_mont_mult_add_pair(const PairProductOperands& operands, const LimbTables& tables, int32_t count);
    void add_mont_mult_add_pair(const PairProductOperands& operands, BasisRows at, int32_t count) {
        add_mont_mult_add_pair(operands, tables_at(at, reads_two_q | reads_q | reads_q_prime), count);
    }
    void add_mont_add(const PolynomialInterface* a, const PolynomialInterface* b, PolynomialInterface* out,
                      BasisRows at, int32_t count) {
        add_element<MontAddJob>({a, b, out}, at, {}, count);
    }
    void add_mont_enter(const PolynomialInterface* in, PolynomialInterface* out, const uint64_t* w, BasisRows at,
                        int32_t count, int32_t n, int32_t in_row, int32_t out_row) {
        add_element<MontEnterJob>({.a = in, .out = out}, at, {.c = w}, count, {.a = in_row, .out = out_row}, n);
    }
    // Both polynomials of a text times one constant per row: two multiply-adds, which "cpu" fuses.
    // tables: c (w), two_q, q, q_prime.
    virtual void add_mont_enter_add_pair(const PairSumOperands& operands, const LimbTables& tables, int32_t count);
    void add_mont_enter_add_pair(const PairSumOperands& operands, const uint64_t* w, BasisRows at, int32_t count) {
        add_mont_enter_add_pair(operands, tables_at(at, reads_two_q | reads_q | reads_q_prime, {.c = w}), count);
    }
    void add_mont_enter_tiled(const PolynomialInterface* in, PolynomialInterface* out, const uint64_t* r2, BasisRows at,
                              int32_t count, int32_t in_row, int32_t out_row) {
        add_element<MontEnterTiledJob>({.a = in, .out = out}, at, {.c = r2}, count, {.a = in_row, .out = out_row});
    }
    void add_mont_enter_add(const PolynomialInterface* in, PolynomialInterface* acc, const uint64_t* w, BasisRows at,
                            int32_t count) {
        add_element<MontEnterAddJob>({.a = in, .out = acc}, at, {.c = w}, count);
    }
    void add_mont_enter_tiled_add(const PolynomialInterface* in, PolynomialInterface* acc, const uint64_t* w,
                                  BasisRows at, int32_t count, int32_t in_row, int32_t acc_row) {
        add_element<MontEnterTiledAddJob>({.a = in, .out = acc}, at, {.c = w}, count, {.a = in_row, .out = acc_row});
    }
    void add_mont_enter_tiled_add_reduce(const PolynomialInterface* in, PolynomialInterface* acc, const uint64_t* w,
                                         BasisRows at, int32_t count, int32_t in_row, int32_t acc_row) {
        add_element<MontEnterTiledAddReduce2QToQJob>({.a = in, .out = acc}, at, {.c = w}, count,
                                                     {.a = in_row, .out = acc_row});
    }
    void add_mont_enter_exit(const PolynomialInterface* in, PolynomialInterface* out, const uint64_t* f, BasisRows at,
                             int32_t count, int32_t in_row, int32_t out_row) {
        add_element<MontEnterExitJob>({.a = in, .out = out}, at, {.c = f}, count, {.a = in_row, .out = out_row});
    }
    void add_mont_sub_enter_reduce(const PolynomialInterface* a, const PolynomialInterface* b, PolynomialInterface* out,
                                   const uint64_t* w, BasisRows at, int32_t count, int32_t a_row, int32_t b_row,
                                   int32_t out_row) {
        add_element<MontSubEnterReduce2QToQJob>({a, b, out}, at, {.c = w}, count, {a_row, b_row, out_row});
    }
    void add_mont_sub_tiled_enter(const PolynomialInterface* a, const PolynomialInterface* b, PolynomialInterface* out,
                                  const uint64_t* w, BasisRows at, int32_t count, int32_t a_row, int32_t b_row,
                                  int32_t out_row) {
        add_element<MontSubTiledEnterJob>({a, b, out}, at, {.c = w}, count, {a_row, b_row, out_row});
    }
    void add_add_tiled(const PolynomialInterface* a, const PolynomialInterface* b, PolynomialInterface* out,
                       BasisRows at, int32_t count) {
        add_element<AddTiledJob>({a, b, out}, at, {}, count);
    }
    void add_sub_tiled(const PolynomialInterface* a, const PolynomialInterface* b, PolynomialInterface* out,
                       BasisRows at, int32_t count, int32_t a_row, int32_t b_row, int32_t out_row) {
        add_element<SubTiledJob>({a, b, out}, at, {}, count, {a_row, b_row, out_row});
    }
    void add_mont_add_reduce(const PolynomialInterface* a, const PolynomialInterface* b, PolynomialInterface* out,
                             BasisRows at, int32_t count, int32_t a_row, int32_t b_row, int32_t out_row) {
        add_element<MontAddReduce2QToQJob>({a, b, out}, at, {}, count, {a_row, b_row, out_row});
    }
    void add_mont_sub_reduce(const PolynomialInterface* a, const PolynomialInterface* b, PolynomialInterface* out,
                             BasisRows at, int32_t count) {
        add_element<MontSubReduce2QToQJob>({a, b, out}, at, {}, count);
    }
    void add_reduce_2q_to_q(const PolynomialInterface* in, PolynomialInterface* out, BasisRows at, int32_t count,
                            int32_t in_row, int32_t out_row) {
        add_element<Reduce2QToQJob>({.a = in, .out = out}, at, {}, count, {.a = in_row, .out = out_row});
    }
    void add_make_unsigned_reduce(const PolynomialInterface* in, PolynomialInterface* out, BasisRows at, int32_t count,
                                  int32_t n) {
        add_element<MakeUnsignedReduce2QToQJob>({.a = in, .out = out}, at, {}, count, {}, n);
    }
    void add_make_signed(const PolynomialInterface* in, PolynomialInterface* out, BasisRows at, int32_t count,
                         int32_t n) {
        add_element<MakeSignedJob>({.a = in, .out = out}, at, {}, count, {}, n);
    }
    void add_negate_make_unsigned(const PolynomialInterface* in, PolynomialInterface* out, BasisRows at,
                                  int32_t count) {
        add_element<NegateMakeUnsignedJob>({.a = in, .out = out}, at, {}, count);
    }
    void add_reduce_negate_make_unsigned(const PolynomialInterface* in, PolynomialInterface* out, BasisRows at,
                                         int32_t count) {
        add_element<Reduce2QToQNegateMakeUnsignedJob>({.a = in, .out = out}, at, {}, count);
    }
    void add_tile_unsigned(const PolynomialInterface* in, PolynomialInterface* out, BasisRows at, int32_t count,
                           int32_t in_row, int32_t out_row) {
        add_element<TileUnsignedJob>({.a = in, .out = out}, at, {}, count, {.a = in_row, .out = out_row});
    }
    void add_tile_unsigned_reduce(const PolynomialInterface* in, PolynomialInterface* out, BasisRows at, int32_t count,
                                  int32_t n, int32_t in_row, int32_t out_row) {
        add_element<TileUnsignedReduce2QToQJob>({.a = in, .out = out}, at, {}, count, {.a = in_row, .out = out_row}, n);
    }
    void add_tile_reduce_signed(const PolynomialInterface* in, PolynomialInterface* out, BasisRows at, int32_t count,
                                int32_t in_row, int32_t out_row) {
        add_element<TileReduceSignedJob>({.a = in, .out = out}, at, {}, count, {.a = in_row, .out = out_row});
    }
    void add_concatenate_tile_unsigned(const PolynomialInterface* high, const PolynomialInterface* low,
                                       PolynomialInterface* out, BasisRows at, int32_t count) {
        add_element<ConcatenateTileUnsignedJob>({high, low, out}, at, {}, count);
    }
    // 1 where row `row` of in is above half (unsigned), into row 0 of out.
    void add_get_rounder(const PolynomialInterface* in, PolynomialInterface* out, int64_t half, int32_t row) {
        add_element<GetRounderJob>({.a = in, .out = out}, {.threshold = half}, 1, {.a = row});
    }
    // The power-of-two row of a compact basis (modulus m = 2^k), one row each; w points at the multiplier.
    void add_power_of_two_enter(const PolynomialInterface* in, PolynomialInterface* out, const uint64_t* w, int64_t m,
                                int32_t n, int32_t in_row, int32_t out_row) {
        add_element<PowerOfTwoEnterJob>({.a = in, .out = out}, {.c = w, .modulus = m}, 1, {.a = in_row, .out = out_row},
                                        n);
    }
    void add_power_of_two_enter_add(const PolynomialInterface* in, PolynomialInterface* acc, const uint64_t* w,
                                    int64_t m, int32_t in_row, int32_t acc_row) {
        add_element<PowerOfTwoEnterAddJob>({.a = in, .out = acc}, {.c = w, .modulus = m}, 1,
                                           {.a = in_row, .out = acc_row});
    }
    void add_power_of_two_subtract(const PolynomialInterface* a, const PolynomialInterface* b, PolynomialInterface* out,
                                   int64_t m, int64_t two_m, int32_t b_row) {
        add_element<PowerOfTwoSubtractJob>({a, b, out}, {.modulus = m, .addend = two_m}, 1, {.b = b_row});
    }
    void add_power_of_two_subtract_enter(const PolynomialInterface* a, const PolynomialInterface* b,
                                         PolynomialInterface* out, const uint64_t* w, int64_t m, int64_t two_m,
                                         int32_t a_row, int32_t b_row, int32_t out_row) {
        add_element<PowerOfTwoSubtractEnterJob>({a, b, out}, {.c = w, .modulus = m, .addend = two_m}, 1,
                                                {a_row, b_row, out_row});
    }
    void add_power_of_two_mask(const PolynomialInterface* in, PolynomialInterface* out, int32_t k, int32_t in_row,
                               int32_t out_row) {
        add_element<PowerOfTwoMaskJob>({.a = in, .out = out}, {.bits = k}, 1, {.a = in_row, .out = out_row});
    }
    void add_power_of_two_get_rounder(const PolynomialInterface* in, PolynomialInterface* out, int32_t k) {
        add_element<PowerOfTwoGetRounderJob>({.a = in, .out = out}, {.bits = k}, 1);
    }
    void add_power_of_two_left_shift(const PolynomialInterface* in, PolynomialInterface* out, int32_t k, int32_t s,
                                     int32_t n) {
        add_element<PowerOfTwoLeftShiftJob>({.a = in, .out = out}, {.bits = k, .shift = s}, 1, {}, n);
    }
    void add_power_of_two_right_shift(const PolynomialInterface* in, PolynomialInterface* out, int32_t s) {
        add_element<PowerOfTwoRightShiftJob>({.a = in, .out = out}, {.shift = s}, 1);
    }
    void add_add_scalar(const PolynomialInterface* in, PolynomialInterface* out, const uint64_t* c, int32_t count);
    void add_add_scalar_tiled(const PolynomialInterface* in, PolynomialInterface* out, const uint64_t* c,
                              int32_t count) {
        add_element<AddScalarTiledJob>({.a = in, .out = out}, {.c = c}, count);
    }
    void add_zero_fill(PolynomialInterface* p, int32_t count, int32_t n, int32_t first_row);
    void add_copy(const PolynomialInterface* in, PolynomialInterface* out, int32_t count, int32_t in_row,
                  int32_t out_row);
    void add_rotate_polynomial(const PolynomialInterface* in, PolynomialInterface* out, const int32_t* index,
                               const int32_t* sign, int32_t count);
    void add_permute_polynomial(const PolynomialInterface* in, PolynomialInterface* out, const int32_t* index,
                                int32_t count);
    void add_decompress_polynomial(const PolynomialInterface* in, PolynomialInterface* out, int32_t count);
    void add_compress_polynomial(const PolynomialInterface* in, PolynomialInterface* out, int32_t count);

    // Forward and inverse NTT of count rows; the twiddles of row i start at twiddles + i (N - 1). The handle
    // forms name the basis whose tables they read.
    void add_ntt(const PolynomialInterface* in, PolynomialInterface* out, BasisRows at, int32_t count, int32_t in_row,
                 int32_t out_row) {
        const TransformTables t = transform_tables_at(at, false, nullptr);
        add_ntt(in, out, t.twiddles, t.two_q, t.q, t.q_prime, count, in_row, out_row);
    }
    void add_intt(const PolynomialInterface* in, PolynomialInterface* out, BasisRows at, int32_t count, int32_t in_row,
                  int32_t out_row) {
        const TransformTables t = transform_tables_at(at, true, nullptr);
        add_intt(in, out, t.twiddles, t.two_q, t.q, t.q_prime, count, in_row, out_row);
    }
    void add_ntt(const PolynomialInterface* in, PolynomialInterface* out, const uint64_t* twiddles,
                 const uint64_t* two_q, const uint64_t* q, const uint64_t* q_prime, int32_t count, int32_t in_row,
                 int32_t out_row);
    void add_intt(const PolynomialInterface* in, PolynomialInterface* out, const uint64_t* twiddles,
                  const uint64_t* two_q, const uint64_t* q, const uint64_t* q_prime, int32_t count, int32_t in_row,
                  int32_t out_row);
    // Whole-row transforms of the first count rows with element-wise steps fused in (transform_jobs.h):
    // out = NTT(mont_enter(in, w)), then times `factor` when given; out = mont_enter_exit(INTT(in), f), then
    // plus `addend` reduced into [0, q) when given. The same words as the separate steps, which the device
    // runs instead.
    virtual void add_ntt_fused(const PolynomialInterface* in, const PolynomialInterface* factor,
                               PolynomialInterface* out, const TransformTables& tables, int32_t count);
    virtual void add_intt_fused(const PolynomialInterface* in, const PolynomialInterface* addend,
                                PolynomialInterface* out, const TransformTables& tables, int32_t count);
    void add_ntt_fused(const PolynomialInterface* in, const PolynomialInterface* factor, PolynomialInterface* out,
                       BasisRows at, const uint64_t* w, int32_t count) {
        add_ntt_fused(in, factor, out, transform_tables_at(at, false, w), count);
    }
    void add_intt_fused(const PolynomialInterface* in, const PolynomialInterface* addend, PolynomialInterface* out,
                        BasisRows at, const uint64_t* f, int32_t count) {
        add_intt_fused(in, addend, out, transform_tables_at(at, true, f), count);
    }
    // The tables of a transform of basis `at` in this executor's memory, with the form factors given.
    TransformTables transform_tables_at(BasisRows at, bool inverse, const uint64_t* form_factors) const;
    // rotate_polynomial, then make_unsigned_reduce by row i's q[i]; "cpu" does both in one pass per row.
    virtual void add_rotate_polynomial_unsigned(const PolynomialInterface* in, PolynomialInterface* out,
                                                const int32_t* index, const int32_t* sign, const uint64_t* q,
                                                int32_t count);
    void add_rotate_polynomial_unsigned(const PolynomialInterface* in, PolynomialInterface* out, const int32_t* index,
                                        const int32_t* sign, BasisRows at, int32_t count) {
        add_rotate_polynomial_unsigned(in, out, index, sign, table_at(BasisTable::moduli, at), count);
    }

    // The encoding steps over the F = 2 x slot count values of the encoding FFT (complex values held as
    // doubles, two per value), and the conversions between them and residue rows. Their jobs are staged
    // and split differently in each mode (whole arrays, ranges, FFT stage plans), so each executor makes
    // them itself; the core still names them once, here.
    virtual void add_bit_reversal_permute(PolynomialBaseInterface<double>* values) = 0;
    virtual void add_fft(const PolynomialBaseInterface<double>* in, PolynomialBaseInterface<double>* out,
                         const std::complex<double>* table) = 0;
    virtual void add_inverse_fft(const PolynomialBaseInterface<double>* in, PolynomialBaseInterface<double>* out,
                                 const std::complex<double>* table) = 0;
    virtual void add_normalize(const PolynomialBaseInterface<double>* in, PolynomialBaseInterface<double>* out) = 0;
    virtual void add_apply_twister(const PolynomialBaseInterface<double>* in, PolynomialBaseInterface<double>* out,
                                   double x) = 0;
    virtual void add_apply_skewer(const PolynomialBaseInterface<double>* in, PolynomialBaseInterface<double>* out,
                                  double x) = 0;
    virtual void add_cast_double_to_int_with_scale(const PolynomialBaseInterface<double>* in, PolynomialInterface* out,
                                                   long double scale) = 0;
    virtual void add_apply_scale(const PolynomialInterface* in, PolynomialInterface* out, long double scale) = 0;
    virtual void add_cast_int64_to_double(const PolynomialInterface* in, PolynomialBaseInterface<double>* out,
                                          int32_t count) = 0;

protected:
    bool tables_on_device() const final { return memory_device() != nullptr; }
    // Runs, stages or queues the job. A queue that takes the job empties the pointer; one that runs it at
    // once leaves it to the caller, which deletes it.
    virtual void run_limb_job(std::unique_ptr<Job>& job) = 0;
    virtual void run_ntt_job(std::unique_ptr<NTTJob>& job) = 0;
    virtual void run_intt_job(std::unique_ptr<INTTJob>& job) = 0;
    // N, the words of a row, and its log; the encoding FFT's length, the dense side of (de)compression.
    virtual int32_t limb_length() const = 0;
    virtual int32_t log_limb_length() const = 0;
    virtual int32_t fft_size() const = 0;

private:
    template <class J>
    void hand_over(std::unique_ptr<J>& job) {
        std::unique_ptr<Job> owned = std::move(job);
        run_limb_job(owned);
    }
};

}  // namespace ostrel::fhe
