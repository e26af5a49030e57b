// The element-wise residue jobs: one primitive over limbs of polynomials, cut into one task per limb and
// per piece of at most `chunk` elements. Each job is a row of a table (the element table of
// kernels/element_ops.h, or OSTREL_LIMB_JOBS below: formula or task class, operand rows), so a job and the
// task it makes cannot disagree on which rows a limb reads and writes.
#pragma once

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <vector>

#include "ostrel/cuda/kernels/element_kernels.h"
#include "ostrel/cuda/kernels/gather_kernels.h"
#include "ostrel/data/polynomial.h"
#include "ostrel/data/polynomial_base.h"
#include "ostrel/exec/job.h"
#include "ostrel/exec/limb_tasks.h"

namespace ostrel::fhe {

using PolynomialInterface = PolynomialBaseInterface<int64_t>;

// Which row of an operand limb i of the job uses.
enum class LimbRow : uint8_t {
    limb,            // row i
    input_offset_0,  // row i + input_offsets[0]
    input_offset_1,  // row i + input_offsets[1]
    output_offset,   // row i + output_offset
    source_row,      // row source_row for every limb (a tiled input)
    zero,            // row 0 for every limb (a tiled input)
};

// The fields every element-wise job may use; a class reads only those of its kernel. Per-limb tables hold
// one word per limb of the job, starting at the job's limb 0 (the maker points them at the right entry).
class LimbJobFields : public TypeConversionJob<PolynomialInterface, PolynomialInterface> {
public:
    const uint64_t* constants = nullptr;       // c: the caller's per-limb multiplier or addend
    const uint64_t* double_moduli = nullptr;   // 2q
    const uint64_t* moduli = nullptr;          // q
    const uint64_t* mont_constants = nullptr;  // q'
    const uint64_t* half_moduli = nullptr;     // q >> 1
    int32_t limb_count = 0;
    int32_t coefficient_count = 0;
    int32_t input_offsets[2] = {0, 0};
    int32_t output_offset = 0;
    int32_t source_row = 0;
    // The job's scalars (LimbTables), the same for every limb: a power-of-two modulus, an addend, a bit count
    // and a shift.
    int64_t modulus = 0;
    int64_t addend = 0;
    int32_t bits = 0;
    int32_t shift = 0;
    int64_t threshold = 0;  // read as half_q without a half_q table: the rounder's and the fused rescale's

protected:
    int64_t* row(const PolynomialInterface* p, LimbRow rule, int32_t i) const;
    // The device row-pointer table of an operand, from the row its limb 0 uses by the rule.
    int64_t** device_rows(const PolynomialInterface* p, LimbRow rule) const;
    LimbConstants limb_constants(int32_t i) const { return tables().at(i); }
    LimbTables tables() const {
        return {.c = constants,
                .two_q = double_moduli,
                .q = moduli,
                .q_prime = mont_constants,
                .half_q = half_moduli,
                .threshold = threshold,
                .modulus = modulus,
                .addend = addend,
                .bits = bits,
                .shift = shift};
    }
};

// One element-wise job class: TaskT over `Inputs` inputs with the given row rules.
template <class TaskT, int Inputs, LimbRow In0, LimbRow In1, LimbRow Out>
class LimbJob : public LimbJobFields {
public:
    using TaskType = TaskT;

    TaskList make_tasks(int chunk) const override {
        TaskList tasks;
        for (int32_t i = 0; i < limb_count; ++i) {
            const int64_t* a = row(inputs[0], In0, i);
            const int64_t* b = Inputs > 1 ? row(inputs[1], In1, i) : nullptr;
            int64_t* o = row(output, Out, i);
            const LimbConstants k = limb_constants(i);
            for (int32_t start = 0; start < coefficient_count; start += chunk) {
                auto task = std::make_unique<TaskT>();
                task->inputs.push_back(const_cast<int64_t*>(a + start));
                if (Inputs > 1) task->inputs.push_back(const_cast<int64_t*>(b + start));
                task->output = o + start;
                task->k = k;
                task->count = std::min(chunk, coefficient_count - start);
                tasks.push_back(std::move(task));
            }
        }
        return tasks;
    }

    // Each limb's whole row in one kernel call, without making tasks: the "cpu" executor's path.
    void run_here(int chunk) const override {
        (void)chunk;
        for (int32_t i = 0; i < limb_count; ++i) {
            const int64_t* a = row(inputs[0], In0, i);
            const int64_t* b = Inputs > 1 ? row(inputs[1], In1, i) : nullptr;
            TaskT::KernelType::call(a, b, row(output, Out, i), limb_constants(i), coefficient_count);
        }
    }
};

// A job of class J over `count` limbs of n words: the inputs and the output, borrowed.
template <class J>
std::unique_ptr<J> make_limb_job(std::initializer_list<const PolynomialInterface*> in, PolynomialInterface* out,
                                 int32_t count, int32_t n) {
    auto job = std::make_unique<J>();
    for (const PolynomialInterface* p : in) job->inputs.push_back(const_cast<PolynomialInterface*>(p));
    job->output = out;
    job->limb_count = count;
    job->coefficient_count = n;
    return job;
}

// The element-wise jobs outside the element table (OSTREL_ELEMENT_JOBS): no formula (copies and fills).
// X(job class, task class, input count, input 0 row, input 1 row, output row)
#define OSTREL_LIMB_JOBS(X)                                      \
    X(CopyJob, CopyTask, 1, input_offset_0, limb, output_offset) \
    X(ZeroFillJob, ZeroFillTask, 1, output_offset, limb, output_offset)

#define OSTREL_LIMB_JOB_CLASS(Name, TaskName, inputs_, in0, in1, out)                                \
    class Name final : public LimbJob<TaskName, inputs_, LimbRow::in0, LimbRow::in1, LimbRow::out> { \
    public:                                                                                          \
        void run_cuda(int thread_count, int grid_size, CudaDevice* device) override;                 \
    };
OSTREL_LIMB_JOBS(OSTREL_LIMB_JOB_CLASS)
#undef OSTREL_LIMB_JOB_CLASS

// The operands of a table-generated job (OSTREL_ELEMENT_JOBS, kernels/element_ops.h); b only for a
// two-input formula.
struct ElementOperands {
    const PolynomialInterface* a = nullptr;
    const PolynomialInterface* b = nullptr;
    PolynomialInterface* out = nullptr;
};

// The rows its rules read for a table-generated job: a's for input_offset_0 or source_row, b's for
// input_offset_1 or source_row, out's for output_offset. A rule that takes no row (limb, zero) leaves it 0.
struct ElementRowOffsets {
    int32_t a = 0;
    int32_t b = 0;
    int32_t out = 0;
};

// The row rules of a table-generated job, for its maker's checks.
struct ElementRules {
    LimbRow in0;
    LimbRow in1;
    LimbRow out;
};

// The job of a table row: the host body of formula Op (ElementTaskOf, limb_tasks.h) over the rows the rules
// give, in tasks like every element-wise job, and on the device the generic element kernel.
template <class Op, LimbRow In0, LimbRow In1, LimbRow Out>
class ElementJob : public LimbJob<typename ElementTaskOf<Op>::type, Op::inputs, In0, In1, Out> {
    static_assert(Op::inputs == 1 || Op::inputs == 2, "an element formula reads one or two inputs");
    static_assert(In0 != LimbRow::input_offset_1 && In0 != LimbRow::output_offset,
                  "input 0 reads its limb's row, row 0, its own offset or the source row");
    static_assert(In1 != LimbRow::input_offset_0 && In1 != LimbRow::output_offset,
                  "input 1 reads its limb's row, row 0, its own offset or the source row");
    static_assert(!(Op::inputs > 1 && In0 == LimbRow::source_row && In1 == LimbRow::source_row),
                  "one source row per job");
    static_assert(Out == LimbRow::limb || Out == LimbRow::output_offset, "every limb writes a row of its own");

public:
    using OpType = Op;
    static constexpr ElementRules rules() { return {In0, In1, Out}; }

    // The job over count limbs of n words, the rows by the rules.
    void bind(const ElementOperands& operands, const LimbTables& tables, int32_t count, int32_t n,
              const ElementRowOffsets& rows) {
        this->inputs = {const_cast<PolynomialInterface*>(operands.a)};
        if (Op::inputs > 1) this->inputs.push_back(const_cast<PolynomialInterface*>(operands.b));
        this->output = operands.out;
        this->limb_count = count;
        this->coefficient_count = n;
        this->constants = tables.c, this->double_moduli = tables.two_q, this->moduli = tables.q;
        this->mont_constants = tables.q_prime, this->half_moduli = tables.half_q;
        this->threshold = tables.threshold, this->modulus = tables.modulus, this->addend = tables.addend;
        this->bits = tables.bits, this->shift = tables.shift;
        place(In0, rows.a);
        if (Op::inputs > 1) place(In1, rows.b);
        place(Out, rows.out);
    }

    void run_cuda(int thread_count, int grid_size, CudaDevice* device) override {
        int64_t** b = Op::inputs > 1 ? this->device_rows(this->inputs[1], In1) : nullptr;
        launch_element_kernel<Op>({.a = this->device_rows(this->inputs[0], In0),
                                   .b = b,
                                   .out = this->device_rows(this->output, Out),
                                   .a_step = tiled(In0) ? 0 : 1,
                                   .b_step = tiled(In1) ? 0 : 1},
                                  this->tables(),
                                  {.rows = this->limb_count,
                                   .count = this->coefficient_count,
                                   .threads = thread_count,
                                   .grid = grid_size,
                                   .device = *device});
    }

private:
    static constexpr bool tiled(LimbRow rule) { return rule == LimbRow::source_row || rule == LimbRow::zero; }
    void place(LimbRow rule, int32_t row) {
        if (rule == LimbRow::input_offset_0) this->input_offsets[0] = row;
        if (rule == LimbRow::input_offset_1) this->input_offsets[1] = row;
        if (rule == LimbRow::output_offset) this->output_offset = row;
        if (rule == LimbRow::source_row) this->source_row = row;
    }
};

// The job class of a table row. Its run_cuda is defined out of line (OSTREL_ELEMENT_JOB_RUN_CUDA, in
// jobs_cuda.cpp for the library's rows), which keeps the class's code in this layer wherever it is made.
#define OSTREL_ELEMENT_JOB_CLASS(Name, Op, in0, in1, out)                                   \
    class Name final : public ElementJob<Op, LimbRow::in0, LimbRow::in1, LimbRow::out> {    \
    public:                                                                                 \
        void run_cuda(int thread_count, int grid_size, CudaDevice* device) override;        \
    };
#define OSTREL_ELEMENT_JOB_RUN_CUDA(Name, Op, in0, in1, out)                        \
    void Name::run_cuda(int thread_count, int grid_size, CudaDevice* device) {      \
        ElementJob::run_cuda(thread_count, grid_size, device);                      \
    }
OSTREL_ELEMENT_JOBS(OSTREL_ELEMENT_JOB_CLASS)

// The task of a gather row: words start .. start + count - 1 of one limb's output (at `output`) from the
// limb's whole input row (inputs[0]).
template <class Op>
class GatherTask final : public TypedTask<int64_t> {
public:
    LimbConstants k;
    int32_t start = 0;
    int32_t count = 0;
    int32_t n = 0;
    bool run() override {
        gather_row<Op>(inputs[0], output, k, start, count, n);
        return true;
    }
};

// The job of a gather row (OSTREL_GATHER_JOBS, kernels/gather_ops.h): row i of the output from row i of
// the input, both of n words, in tasks by pieces of the output; on the device the generic gather kernel.
// The output must not be the input.
template <class Op>
class GatherJob : public LimbJobFields {
public:
    using OpType = Op;

    void bind(const PolynomialInterface* in, PolynomialInterface* out, const LimbTables& t, int32_t count, int32_t n) {
        inputs = {const_cast<PolynomialInterface*>(in)};
        output = out;
        limb_count = count;
        coefficient_count = n;
        constants = t.c, double_moduli = t.two_q, moduli = t.q, mont_constants = t.q_prime, half_moduli = t.half_q;
        threshold = t.threshold, modulus = t.modulus, addend = t.addend, bits = t.bits, shift = t.shift;
    }

    TaskList make_tasks(int chunk) const override {
        TaskList tasks;
        for (int32_t i = 0; i < limb_count; ++i)
            for (int32_t start = 0; start < coefficient_count; start += chunk) {
                auto task = std::make_unique<GatherTask<Op>>();
                task->inputs.push_back(row(inputs[0], LimbRow::limb, i));
                task->output = row(output, LimbRow::limb, i) + start;
                task->k = limb_constants(i);
                task->start = start;
                task->count = std::min(chunk, coefficient_count - start);
                task->n = coefficient_count;
                tasks.push_back(std::move(task));
            }
        return tasks;
    }

    void run_here(int chunk) const override {
        (void)chunk;
        for (int32_t i = 0; i < limb_count; ++i)
            gather_row<Op>(row(inputs[0], LimbRow::limb, i), row(output, LimbRow::limb, i), limb_constants(i), 0,
                           coefficient_count, coefficient_count);
    }

    void run_cuda(int thread_count, int grid_size, CudaDevice* device) override {
        launch_gather_kernel<Op>(device_rows(inputs[0], LimbRow::limb), device_rows(output, LimbRow::limb), tables(),
                                 {.rows = limb_count,
                                  .count = coefficient_count,
                                  .threads = thread_count,
                                  .grid = grid_size,
                                  .device = *device});
    }
};

// The job class of a gather row, its run_cuda out of line like an element row's (jobs_cuda.cpp for the
// library's rows).
#define OSTREL_GATHER_JOB_CLASS(Name, Op)                                                \
    class Name final : public GatherJob<Op> {                                            \
    public:                                                                              \
        void run_cuda(int thread_count, int grid_size, CudaDevice* device) override;     \
    };
#define OSTREL_GATHER_JOB_RUN_CUDA(Name, Op)                                        \
    void Name::run_cuda(int thread_count, int grid_size, CudaDevice* device) {      \
        GatherJob::run_cuda(thread_count, grid_size, device);                       \
    }
OSTREL_GATHER_JOBS(OSTREL_GATHER_JOB_CLASS)

// Adds c[i] to element 0 of every limb: the first piece of a limb is an AddScalarTask (made even for an
// empty row, its kernel writing element 0 regardless), the later pieces plain copies.
class AddScalarJob final : public LimbJobFields {
public:
    TaskList make_tasks(int chunk) const override;
    void run_cuda(int thread_count, int grid_size, CudaDevice* device) override;
};

// Rotation (scatter: the output row stays at its start, the kernel writes where the index table says)
// and permutation (gather: the input row stays at its start) of the coefficients of every limb.
class RotatePolynomialJob final : public LimbJobFields {
public:
    const int32_t* index_table = nullptr;
    const int32_t* sign_table = nullptr;
    TaskList make_tasks(int chunk) const override;
    void run_cuda(int thread_count, int grid_size, CudaDevice* device) override;
};

class PermutePolynomialJob final : public LimbJobFields {
public:
    const int32_t* index_table = nullptr;
    TaskList make_tasks(int chunk) const override;
    void run_cuda(int thread_count, int grid_size, CudaDevice* device) override;
};

// Spreads the first `coefficient_count` words of each input limb to every stretch-th word of the output
// (zeros between); compression reads them back. coefficient_count counts the dense side.
class DecompressPolynomialJob final : public LimbJobFields {
public:
    int32_t stretch = 1;
    TaskList make_tasks(int chunk) const override;
    void run_cuda(int thread_count, int grid_size, CudaDevice* device) override;
};

class CompressPolynomialJob final : public LimbJobFields {
public:
    int32_t stretch = 1;
    TaskList make_tasks(int chunk) const override;
    void run_cuda(int thread_count, int grid_size, CudaDevice* device) override;
};

// Rows of a polynomial from one flat array of limb_count x coefficient_count words.
class CopyToPolynomialJob final : public TypeConversionJob<int64_t, PolynomialInterface> {
public:
    // The job's own copy of the values where it runs after its maker returns; inputs[0] then points at it.
    std::vector<int64_t> values;
    int32_t limb_count = 0;
    int32_t coefficient_count = 0;
    TaskList make_tasks(int chunk) const override;
    void run_cuda(int thread_count, int grid_size, CudaDevice* device) override;
};

// Row 0 of the output: the sparse ternary row of weight h placed by the h + 1 random positions in row 0
// of the input. The placement walks the whole row in order, so the job is one task.
class SparseTernaryTask final : public TypedTask<int64_t> {
public:
    int32_t weight = 0;
    int32_t length = 0;
    bool run() override;
};

class SparseTernaryJob final : public TypeConversionJob<PolynomialInterface, PolynomialInterface> {
public:
    int32_t weight = 0;
    int32_t coefficient_count = 0;
    TaskList make_tasks(int chunk) const override;
};

// The tensor product of two texts in NTT and Montgomery form (tensor_product_range, serial_backend.h), or
// the square of one: every row cut into ranges of positions, a few per worker over all, one task each.
// inputs {a0, a1, b0, b1} ({a0, a1} for a square), output r0; r1 and r2 are written by the same tasks.
class TensorProductTask final : public TypedTask<int64_t> {
public:
    const int64_t* a0 = nullptr;
    const int64_t* a1 = nullptr;
    const int64_t* b0 = nullptr;
    const int64_t* b1 = nullptr;
    int64_t* r0 = nullptr;  // the rows, at position 0
    int64_t* r1 = nullptr;
    int64_t* r2 = nullptr;
    bool square = false;
    int64_t two_q = 0, q = 0, q_prime = 0;
    int64_t begin = 0, count = 0;
    bool run() override;
};

class TensorProductJob final : public TypeConversionJob<PolynomialInterface, PolynomialInterface> {
public:
    PolynomialInterface* r1 = nullptr;
    PolynomialInterface* r2 = nullptr;
    const uint64_t* double_moduli = nullptr;
    const uint64_t* moduli = nullptr;
    const uint64_t* mont_constants = nullptr;
    int32_t limb_count = 0;
    int32_t coefficient_count = 0;
    int32_t pieces = 1;  // tasks over all rows, at least (the workers' count times a few)
    TaskList make_tasks(int chunk) const override;
};

// Two multiply-adds over one shared factor, fused as the serial loop runs them: acc0 += t key0 and
// acc1 += t key1 in one pass over t (mont_mult_add_pair). One task per row, placed by acc0's row; it
// writes acc1's row too. inputs {t, key0, key1}, output acc0.
class MontMultAddPairTask final : public TypedTask<int64_t> {
public:
    const int64_t* t = nullptr;
    const int64_t* key0 = nullptr;
    const int64_t* key1 = nullptr;
    int64_t* acc1 = nullptr;
    int64_t two_q = 0, q = 0, q_prime = 0;
    int64_t n = 0;
    bool run() override;
};

class MontMultAddPairJob final : public TypeConversionJob<PolynomialInterface, PolynomialInterface> {
public:
    PolynomialInterface* acc1 = nullptr;
    const uint64_t* double_moduli = nullptr;
    const uint64_t* moduli = nullptr;
    const uint64_t* mont_constants = nullptr;
    int32_t limb_count = 0;
    int32_t coefficient_count = 0;
    TaskList make_tasks(int chunk) const override;
};

}  // namespace ostrel::fhe
