/*
 * Cuts negotiated row transforms into tasks and runs each task by handing its pointers and
 * constants to a kernel. A job becomes either one task per limb, covering the whole row and any
 * fused factor, product or addend, or a sequence of levels cut into pieces. The first level reads
 * the input rows and writes the output rows; later levels work in place there, so levels must run
 * in order. Tasks copy what they need from the job, but the rows and tables stay borrowed.
 */
#include "ostrel/exec/transform_jobs.h"

#include <algorithm>
#include <memory>
#include <stdexcept>

#include "ostrel/kernels/limb_kernels.h"
#include "ostrel/kernels/montgomery.h"

namespace ostrel::fhe {

// With a form factor the row is first scaled into output and transformed from there, so inputs[0]
// is not written. The optional second input multiplies the result pointwise, so it must already be
// in NTT form.
bool NTTTask::run() {
    const int64_t* source = inputs[0];
    if (has_form_factor) {
        mont_enter(source, output, form_factor, p.q, p.q_prime, n);
        source = output;
    }
    forward_ntt(source, output, twiddles, p.two_q, p.q, p.q_prime, n, log_n);
    if (inputs.size() > 1) mont_mult(output, inputs[1], output, p.q, p.q_prime, n);
    return true;
}

// The mirror of the forward order: the factor is applied after the transform, and the optional
// second input is added last, so it must be in coefficient form.
bool INTTTask::run() {
    inverse_ntt(inputs[0], output, twiddles, p.two_q, p.q, p.q_prime, n, log_n);
    if (has_form_factor) mont_enter_exit(output, output, form_factor, p.q, p.q_prime, n);
    if (inputs.size() > 1) mont_add_reduce_2q_to_q(inputs[1], output, output, p.two_q, p.q, n);
    return true;
}

bool UnitNTTTask::run() {
    unit_ntt_stage(inputs[0], output, twiddles, p.two_q, p.q, p.q_prime, half, blocks);
    return true;
}

bool UnitINTTTask::run() {
    unit_intt_stage(inputs[0], output, twiddles, p.two_q, p.q, p.q_prime, half, blocks);
    return true;
}

bool SplitNTTTask::run() {
    split_ntt_stage(inputs[0], output, twiddles, p.two_q, p.q, p.q_prime, half, start, end);
    return true;
}

bool SplitINTTTask::run() {
    split_intt_stage(inputs[0], output, twiddles, p.two_q, p.q, p.q_prime, half, start, end);
    return true;
}

namespace {

TransformPrime prime_of(const TransformJobFields& job, int32_t i) {
    return {static_cast<int64_t>(job.double_moduli[i]), static_cast<int64_t>(job.moduli[i]),
            static_cast<int64_t>(job.mont_constants[i])};
}

// The input and output offsets move only the first input and the output; the second input, moduli,
// factors and twiddles are all indexed from limb 0.
template <class Whole>
void add_whole(const TransformJobFields& job, TaskList& tasks) {
    // Levels use 1 + 2 + ... + N/2 twiddles, one per block, so a limb's table holds N - 1 words (7
    // for N = 8).
    const int64_t stride = int64_t{job.coefficient_count} - 1;
    for (int32_t i = 0; i < job.limb_count; ++i) {
        auto task = std::make_unique<Whole>();
        task->inputs.push_back(job.inputs[0]->row(static_cast<size_t>(job.input_offset + i)));
        if (job.inputs.size() > 1) task->inputs.push_back(job.inputs[1]->row(static_cast<size_t>(i)));
        task->output = job.output->row(static_cast<size_t>(job.output_offset + i));
        if (job.form_factors != nullptr) {
            task->form_factor = static_cast<int64_t>(job.form_factors[i]);
            task->has_form_factor = true;
        }
        task->twiddles = job.twiddles + i * stride;
        task->p = prime_of(job, i);
        task->n = job.coefficient_count;
        task->log_n = job.log_coefficient_count;
        tasks.push_back(std::move(task));
    }
}

// One level s of every limb: pieces of one block when a block is longer than the chunk, else runs of
// whole blocks. `level_twiddles` is the offset of the level's twiddles inside a limb's table; `first_reads_input`
// says whether this level reads the input rows (the first level run) or continues in place.
template <class Split, class Unit>
void add_level(const TransformJobFields& job, TaskList& tasks, int chunk, int s, int64_t level_twiddles,
               bool reads_input) {
    const int32_t n = job.coefficient_count;
    const int32_t half = n >> (s + 1);
    const int32_t span = 2 * half;
    const int64_t stride = int64_t{n} - 1;
    for (int32_t i = 0; i < job.limb_count; ++i) {
        int64_t* out = job.output->row(static_cast<size_t>(job.output_offset + i));
        const int64_t* source = reads_input ? job.inputs[0]->row(static_cast<size_t>(job.input_offset + i)) : out;
        const uint64_t* twiddles = job.twiddles + i * stride + level_twiddles;
        const TransformPrime p = prime_of(job, i);
        if (span > chunk) {
            // A piece of chunk / 2 butterflies touches chunk words, half on each side of the
            // block. The floor of 1 keeps the loop advancing when chunk is 1.
            const int32_t piece = std::max(chunk / 2, 1);
            for (int32_t b = 0; b < n / span; ++b) {
                for (int32_t start = 0; start < half; start += piece) {
                    auto task = std::make_unique<Split>();
                    const int64_t at = int64_t{b} * span + start;
                    task->inputs.push_back(const_cast<int64_t*>(source + at));
                    task->output = out + at;
                    task->twiddles = twiddles + b;
                    task->p = p;
                    // The distance between butterfly partners stays that of the full block,
                    // however short the piece.
                    task->half = half;
                    task->start = start;
                    task->end = std::min(start + piece, half);
                    tasks.push_back(std::move(task));
                }
            }
        } else {
            // Chunk must be a multiple of span, or length / span would drop a partial block. With
            // n = 16, chunk = 8 and s = 2, span is 4: two runs of two blocks, the second starting
            // at twiddle 2.
            for (int32_t run = 0; run < n; run += chunk) {
                const int32_t length = std::min(chunk, n - run);
                auto task = std::make_unique<Unit>();
                task->inputs.push_back(const_cast<int64_t*>(source + run));
                task->output = out + run;
                task->twiddles = twiddles + run / span;
                task->p = p;
                task->half = half;
                task->blocks = length / span;
                tasks.push_back(std::move(task));
            }
        }
    }
}

}  // namespace

// Levels run from `from` up to but excluding `to`; a whole-row split ignores both and chunk.
TaskList split_ntt_tasks(const NTTJob& job, int chunk, int from, int to, bool whole) {
    TaskList tasks;
    if (whole) {
        add_whole<NTTTask>(job, tasks);
        return tasks;
    }
    // Level tasks carry no form factor or second input, so splitting a fused job would silently
    // lose them.
    if (job.fused()) throw std::logic_error("split_ntt_tasks: a fused transform runs on whole rows only.");
    for (int s = from; s < to; ++s)
        add_level<SplitNTTTask, UnitNTTTask>(job, tasks, chunk, s, (int64_t{1} << s) - 1, s == 0);
    return tasks;
}

// Levels descend from `from` to just above `to`, so a full inverse needs from = log_n - 1 and to =
// -1. A range starting lower continues on the output rows left by the earlier levels.
TaskList split_intt_tasks(const INTTJob& job, int chunk, int from, int to, bool whole) {
    TaskList tasks;
    if (whole) {
        add_whole<INTTTask>(job, tasks);
        return tasks;
    }
    if (job.fused()) throw std::logic_error("split_intt_tasks: a fused transform runs on whole rows only.");
    const int log_n = job.log_coefficient_count;
    // Inverse tables start with the largest level: for N = 8, levels 2, 1 and 0 begin at words 0,
    // 4 and 6.
    for (int s = from; s > to; --s)
        add_level<SplitINTTTask, UnitINTTTask>(job, tasks, chunk, s, int64_t{job.coefficient_count} - (int64_t{2} << s),
                                               s == log_n - 1);
    return tasks;
}

void NTTJob::run_here(int chunk) const {
    for (const std::unique_ptr<Task>& task : split_ntt_tasks(*this, chunk, 0, log_coefficient_count, true)) task->run();
}

void INTTJob::run_here(int chunk) const {
    for (const std::unique_ptr<Task>& task : split_intt_tasks(*this, chunk, 0, 0, true)) task->run();
}

}  // namespace ostrel::fhe
