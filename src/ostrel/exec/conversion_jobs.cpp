/*
 * Splits conversions between doubles, integers and RNS rows into tasks that can run separately. A
 * job's make_tasks cuts the work into pieces and copies pointers and parameters into each task;
 * run then calls a kernel on that piece. Most tasks keep pointers to the full data plus a range
 * [start, end), while the cast and round tasks get pointers already moved to their piece and a
 * count. Tasks hold plain pointers to buffers and tables, which must therefore stay in place until
 * the tasks have run.
 */
#include "ostrel/exec/conversion_jobs.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "ostrel/exec/rns_to_double.h"
#include "ostrel/exec/serial_backend.h"
#include "ostrel/kernels/limb_kernels.h"
#include "ostrel/kernels/power_of_two.h"
#include "ostrel/kernels/rns_conversion.h"

namespace ostrel::fhe {

namespace {

// The tables are unsigned and the kernels take signed words; viewing one as the other keeps the
// bits, and values below 2^63 read the same.
inline const int64_t* words(const uint64_t* table) { return reinterpret_cast<const int64_t*>(table); }

// Range pieces [start, end) of `count` positions in order, each task filled by `fill`.
template <class TaskT, class Fill>
void ranges(TaskList& tasks, int chunk, int32_t count, Fill fill) {
    // With count 10 and chunk 4 the pieces are [0, 4), [4, 8) and [8, 10). A count of zero gives
    // no task; chunk must be positive or the loop would not advance.
    for (int32_t start = 0; start < count; start += chunk) {
        auto task = std::make_unique<TaskT>();
        task->start = start;
        task->end = start + std::min(chunk, count - start);
        fill(*task);
        tasks.push_back(std::move(task));
    }
}

}  // namespace

// Encodes one limb's row from the coefficients that lie gap apart: with support 3 and gap 4 it
// reads positions 0, 4 and 8, converts them to residues of this row's modulus and spreads them
// over the row.
bool EncodeSpreadRowTask::run() {
    // The worker's own buffers, kept from one row to the next.
    thread_local std::vector<double> gathered;
    thread_local std::vector<int64_t> small;
    // Sized on every run because the next task on this thread may have another support.
    gathered.resize(static_cast<size_t>(support));
    small.resize(static_cast<size_t>(support));
    for (int32_t u = 0; u < support; ++u) gathered[static_cast<size_t>(u)] = coefficients[int64_t{u} * gap];
    // One row's residues of the scaled values: the words the all-rows conversion gives that row.
    int64_t* rows[1] = {small.data()};
    // The all-rows conversion is called for a single limb: the modulus pointer is moved to this
    // row, so the kernel's limb 0 is limb row here.
    double_to_rns_with_scale_all_rows(gathered.data(), rows, words(q) + row, 1, 0, support, scale);
    // Unlike the conversion above, this takes the full tables and the row index.
    encode_spread_row(small.data(), support, out,
                      {.q = q, .q_prime = q_prime, .montgomery_square = r2, .twiddles = twiddles}, row, n);
    return true;
}

// The chunk size is ignored: a row is encoded as a whole, so there is one task per limb.
TaskList EncodeSpreadRowsJob::make_tasks(int) const {
    TaskList tasks;
    for (int32_t p = 0; p < limb_count; ++p) {
        auto task = std::make_unique<EncodeSpreadRowTask>();
        task->inputs.push_back(inputs[0]->data());
        task->output = output->row(static_cast<size_t>(p));
        task->coefficients = inputs[0]->data();
        task->out = output;
        task->scale = scale;
        task->q = q, task->q_prime = q_prime, task->r2 = r2, task->twiddles = twiddles;
        task->support = support, task->gap = gap, task->row = p, task->n = coefficient_count;
        tasks.push_back(std::move(task));
    }
    return tasks;
}

bool ApplyScaleTask::run() {
    apply_scale(inputs[0], output, start, end, scale);
    return true;
}

bool CastDoubleToIntWithScaleTask::run() {
    cast_double_to_int_with_scale(inputs[0], output, start, end, scale);
    return true;
}

bool DoubleToRNSWithScaleTask::run() {
    // Writes through rows, the table of row pointers, because each position yields one residue for
    // every limb.
    double_to_rns_with_scale_all_rows(inputs[0], rows, words(moduli), limb_count, start, end, scale);
    return true;
}

bool DoubleToRNSTask::run() {
    double_to_rns(inputs[0], output, words(moduli), limb_count, start, end);
    return true;
}

bool CastInt64ToDoubleTask::run() {
    // Exact up to 2^53 in magnitude; larger integers may be rounded to a neighbouring double.
    for (int32_t k = 0; k < count; ++k) output[k] = static_cast<double>(inputs[0][k]);
    return true;
}

bool RoundTask::run() {
    // Halves go away from zero, so 2.5 gives 3 and -2.5 gives -3, whatever the rounding mode. The
    // value must fit in 64 bits.
    for (int32_t k = 0; k < count; ++k) output[k] = std::llround(inputs[0][k]);
    return true;
}

bool RNSToDoubleTask::run() {
    // The reduction overwrites the input rows, so they are changed after the job. Each task
    // touches only its own positions, which keeps tasks of one job apart.
    if (reduce_rows)
        for (int32_t i = 0; i < limb_count; ++i) {
            // The reduction gets a moved pointer and a length, whereas rns_to_double below takes
            // the full rows with start and end.
            int64_t* row = inputs[0][i] + start;
            make_unsigned_reduce_2q_to_q(row, row, static_cast<int64_t>(moduli[i]), end - start);
        }
    rns_to_double(inputs[0], output, words(moduli), modulus_product, half_product, crt_factors, reduction_constant,
                  limb_count, start, end);
    return true;
}

bool RNSToDoubleWithPowerOfTwoTask::run() {
    rns_to_double_with_power_of_two(inputs[0], output, words(moduli), modulus_product, crt_factors, reduction_constant,
                                    limb_count, start, end);
    return true;
}

template <int Chains>
bool PowerOfTwoFromRNSChainsTask<Chains>::run() {
    const uint64_t* const* t = tables;
    // One chain uses the first three tables, two or three chains use six; the choice is made at
    // compile time.
    if constexpr (Chains == 1)
        power_of_two_from_1_rns_chain(inputs[0], output, words(t[0]), words(t[1]), words(t[2]), start, end);
    else if constexpr (Chains == 2)
        power_of_two_from_2_rns_chains(inputs[0], output, words(t[0]), words(t[1]), words(t[2]), words(t[3]),
                                       words(t[4]), words(t[5]), start, end);
    else
        power_of_two_from_3_rns_chains(inputs[0], output, words(t[0]), words(t[1]), words(t[2]), words(t[3]),
                                       words(t[4]), words(t[5]), start, end);
    return true;
}

TaskList ApplyScaleJob::make_tasks(int chunk) const {
    TaskList tasks;
    ranges<ApplyScaleTask>(tasks, chunk, coefficient_count, [this](ApplyScaleTask& t) {
        t.inputs.push_back(inputs[0]->row(0));
        t.output = output->row(0);
        t.scale = scale;
    });
    return tasks;
}

TaskList CastDoubleToIntWithScaleJob::make_tasks(int chunk) const {
    TaskList tasks;
    ranges<CastDoubleToIntWithScaleTask>(tasks, chunk, count, [this](CastDoubleToIntWithScaleTask& t) {
        t.inputs.push_back(inputs[0]->data());
        t.output = output->row(0);
        t.scale = scale;
    });
    return tasks;
}

TaskList DoubleToRNSWithScaleJob::make_tasks(int chunk) const {
    TaskList tasks;
    // Without limbs there is no work, and row 0 of the output is not asked for.
    if (limb_count <= 0) return tasks;
    ranges<DoubleToRNSWithScaleTask>(tasks, chunk, count, [&](DoubleToRNSWithScaleTask& t) {
        t.inputs.push_back(inputs[0]->data());
        t.output = output->row(0);
        t.rows = output->row_slot(0);
        t.scale = scale;
        t.moduli = moduli;
        t.limb_count = limb_count;
    });
    return tasks;
}

TaskList DoubleToRNSJob::make_tasks(int chunk) const {
    TaskList tasks;
    ranges<DoubleToRNSTask>(tasks, chunk, count, [this](DoubleToRNSTask& t) {
        t.inputs.push_back(inputs[0]->data());
        // The row table starts at output_offset, so limb 0 lands in that row: with offset 2, three
        // limbs fill rows 2 to 4.
        t.output = output->row_slot(static_cast<size_t>(output_offset));
        t.moduli = moduli;
        t.limb_count = limb_count;
    });
    return tasks;
}

TaskList CastInt64ToDoubleJob::make_tasks(int chunk) const {
    TaskList tasks;
    for (int32_t i = 0; i < limb_count; ++i) {
        int64_t* row = inputs[0]->row(static_cast<size_t>(i));
        // The doubles of all limbs lie one after another: with count 8, limb 2 from position 4
        // starts at 20. The product is taken in 64 bits so that it cannot overflow.
        double* flat = output->data() + int64_t{i} * count;
        for (int32_t start = 0; start < count; start += chunk) {
            auto task = std::make_unique<CastInt64ToDoubleTask>();
            task->inputs.push_back(row + start);
            task->output = flat + start;
            task->count = std::min(chunk, count - start);
            tasks.push_back(std::move(task));
        }
    }
    return tasks;
}

// The reverse layout of CastInt64ToDoubleJob: limb i is read from i * count in the flat doubles
// and written to its own row.
TaskList RoundJob::make_tasks(int chunk) const {
    TaskList tasks;
    for (int32_t i = 0; i < limb_count; ++i) {
        const double* flat = inputs[0]->data() + int64_t{i} * count;
        int64_t* row = output->row(static_cast<size_t>(i));
        for (int32_t start = 0; start < count; start += chunk) {
            auto task = std::make_unique<RoundTask>();
            // The task's input list holds non-const pointers; RoundTask only reads through this
            // one.
            task->inputs.push_back(const_cast<double*>(flat + start));
            task->output = row + start;
            task->count = std::min(chunk, count - start);
            tasks.push_back(std::move(task));
        }
    }
    return tasks;
}

// Split by position and not by limb, because one output value is put together from the residues of
// all limbs at its position.
TaskList RNSToDoubleJob::make_tasks(int chunk) const {
    TaskList tasks;
    ranges<RNSToDoubleTask>(tasks, chunk, count, [this](RNSToDoubleTask& t) {
        t.inputs.push_back(inputs[0]->row_slot(0));
        t.output = output->data();
        t.moduli = moduli;
        t.modulus_product = modulus_product;
        t.half_product = half_product;
        t.crt_factors = crt_factors;
        t.reduction_constant = reduction_constant;
        t.limb_count = limb_count;
        t.reduce_rows = reduce_rows;
    });
    return tasks;
}

TaskList RNSToDoubleWithPowerOfTwoJob::make_tasks(int chunk) const {
    TaskList tasks;
    ranges<RNSToDoubleWithPowerOfTwoTask>(tasks, chunk, count, [this](RNSToDoubleWithPowerOfTwoTask& t) {
        t.inputs.push_back(inputs[0]->row_slot(0));
        t.output = output->data();
        t.moduli = moduli;
        t.modulus_product = modulus_product;
        t.crt_factors = crt_factors;
        t.reduction_constant = reduction_constant;
        t.limb_count = limb_count;
    });
    return tasks;
}

template <int Chains>
TaskList PowerOfTwoFromRNSChainsJob<Chains>::make_tasks(int chunk) const {
    TaskList tasks;
    ranges<PowerOfTwoFromRNSChainsTask<Chains>>(
        tasks, chunk, coefficient_count, [this](PowerOfTwoFromRNSChainsTask<Chains>& t) {
            // The base class depends on Chains, so its inputs and output are only found through
            // this.
            t.inputs.push_back(this->inputs[0]->row_slot(static_cast<size_t>(input_offset)));
            t.output = this->output->row(static_cast<size_t>(output_offset));
            // Copies the table pointers, not the tables.
            std::copy(std::begin(tables), std::end(tables), t.tables);
        });
    return tasks;
}

// The template bodies are visible only in this source, so each chain count in use must be
// instantiated here. A further count would also need its own branch in run, whose last branch
// takes any other count as three.
template class PowerOfTwoFromRNSChainsTask<1>;
template class PowerOfTwoFromRNSChainsTask<2>;
template class PowerOfTwoFromRNSChainsTask<3>;
template class PowerOfTwoFromRNSChainsJob<1>;
template class PowerOfTwoFromRNSChainsJob<2>;
template class PowerOfTwoFromRNSChainsJob<3>;

}  // namespace ostrel::fhe
