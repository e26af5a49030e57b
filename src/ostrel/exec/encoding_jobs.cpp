/*
 * Cuts the encoding and decoding jobs into CPU tasks and runs each task through the kernels. The
 * make_tasks methods copy pointers, tables and piece bounds into the tasks, so a task does not
 * look back at its job, but the operands and tables must outlive it. The FFT is listed level by
 * level instead: each level reads what the one before it wrote, so a task must not overtake an
 * earlier level on the same values.
 */
#include "ostrel/exec/encoding_jobs.h"

#include <algorithm>
#include <memory>

namespace ostrel::fhe {

namespace {

// Element k covers doubles 2k and 2k + 1, so a count or start passed beside such a pointer is in
// complex units.
inline Complex* as_complex(double* p) { return reinterpret_cast<Complex*>(p); }
inline const Complex* as_complex(const double* p) { return reinterpret_cast<const Complex*>(p); }
inline double* as_doubles(Complex* p) { return reinterpret_cast<double*>(p); }

// Range pieces [start, start + min(chunk, count - start)) in order, each filled by `fill`.
template <class TaskT, class Fill>
TaskList ranges(int chunk, int32_t count, Fill fill) {
    TaskList tasks;
    // The chunk must be at least 1, or start would not advance. A count of 10 with chunk 4 gives
    // [0, 4), [4, 8) and [8, 10); a count of 0 gives no task.
    for (int32_t start = 0; start < count; start += chunk) {
        auto task = std::make_unique<TaskT>();
        fill(*task, start, start + std::min(chunk, count - start));
        tasks.push_back(std::move(task));
    }
    return tasks;
}

}  // namespace

bool UnitFFTTask::run() {
    // The two are equal only when the run spans the whole array. unit_fft_stage takes no stride,
    // so a shorter run goes block by block through split_fft_stage, which does.
    if (stride == blocks) {
        unit_fft_stage(inputs[0], output, twiddles, half, blocks);
    } else {
        for (int64_t b = 0; b < blocks; ++b) {
            const int64_t base = int64_t{2} * half * b;
            split_fft_stage(inputs[0] + base, output + base, twiddles, half, stride, 0, half);
        }
    }
    return true;
}

bool SplitFFTTask::run() {
    split_fft_stage(inputs[0], output, twiddles, half, stride, start, end);
    return true;
}

bool BitReversalPermuteTask::run() {
    bit_reversal_permute_range(output, count, start, end);
    return true;
}

bool NormalizeTask::run() {
    normalize(as_complex(inputs[0]), as_complex(output), count);
    return true;
}

bool ApplyTwisterTask::run() {
    // The start is passed on because the angle follows the absolute index: a piece starting at 4
    // begins with e^(8i x), not with e^0.
    apply_twister(as_complex(inputs[0]), output, count, start, angle_step);
    return true;
}

bool ApplySkewerTask::run() {
    apply_skewer(inputs[0], as_complex(output), count, start, angle_step);
    return true;
}

bool PrePermuteTask::run() {
    pre_permute(inputs[0], as_complex(output), index_table, output_length, start, end);
    return true;
}

bool PrePermuteComplexTask::run() {
    pre_permute_complex(inputs[0], as_complex(output), index_table, output_length, start, end);
    return true;
}

bool PermuteAfterIfftToDoubleTask::run() {
    permute_after_ifft_to_double(as_complex(inputs[0]), output, index_table, slot_count, start, end, factor);
    return true;
}

bool PermuteAfterIfftToComplexDoubleTask::run() {
    permute_after_ifft_to_complex_double(as_complex(inputs[0]), output, index_table, slot_count, start, end, factor);
    return true;
}

TaskList split_fft_tasks(const FFTJob& job, int fft_chunk, int from, int to) {
    TaskList tasks;
    const int32_t m = job.count;
    for (int s = from; s > to; --s) {
        // For 16 values, s = 3 gives half 1 and 8 blocks, and s = 0 gives half 8 and one block; s
        // = 4 or more shifts down to 0 and is skipped.
        const int32_t half = m >> (s + 1);
        if (half < 1) continue;
        const int32_t blocks = m / (2 * half);
        // The level of half 1 carries the data from the input to the output; the wider levels then
        // work in place, so it has to come first.
        const Complex* source = half == 1 ? job.inputs[0] : job.output;
        if (2 * half > fft_chunk) {
            // Each butterfly touches two values, hence half a chunk of them per piece: with half 8
            // and fft_chunk 8 the pieces start at j0 = 0 and 4.
            const int32_t piece = std::max(fft_chunk / 2, 1);
            for (int32_t b = 0; b < blocks; ++b)
                for (int32_t j0 = 0; j0 < half; j0 += piece) {
                    auto task = std::make_unique<SplitFFTTask>();
                    const int64_t at = int64_t{b} * 2 * half + j0;
                    task->inputs.push_back(const_cast<Complex*>(source + at));
                    task->output = job.output + at;
                    // The data pointers already stand at pair j0, so the table is moved by the
                    // same j0 pairs, at blocks entries per pair.
                    task->twiddles = job.twiddles + int64_t{j0} * blocks;
                    task->half = half;
                    task->stride = blocks;
                    task->start = j0;
                    task->end = std::min(j0 + piece, half);
                    tasks.push_back(std::move(task));
                }
        } else {
            // A run must hold whole blocks, so fft_chunk has to be a multiple of 2 * half. For 16
            // values, half 2 and fft_chunk 8, each of the two runs has 2 blocks but keeps stride
            // 4, the block count of the whole array.
            for (int32_t run = 0; run < m; run += fft_chunk) {
                const int32_t length = std::min(fft_chunk, m - run);
                auto task = std::make_unique<UnitFFTTask>();
                task->inputs.push_back(const_cast<Complex*>(source + run));
                task->output = job.output + run;
                task->twiddles = job.twiddles;
                task->half = half;
                task->blocks = length / (2 * half);
                task->stride = blocks;
                tasks.push_back(std::move(task));
            }
        }
    }
    return tasks;
}

TaskList BitReversalPermuteJob::make_tasks(int chunk) const {
    // Counts 0 and 1 still give their one (empty) task.
    return ranges<BitReversalPermuteTask>(ranged ? chunk : std::max(count, 1), std::max(count, 1),
                                          [this](BitReversalPermuteTask& t, int32_t start, int32_t end) {
                                              t.output = output;
                                              t.count = count;
                                              t.start = start;
                                              // A count of 0 was cut as if it were 1, so the end
                                              // is brought back to give [0, 0).
                                              t.end = std::min(end, count);
                                          });
}

TaskList NormalizeJob::make_tasks(int) const {
    TaskList tasks;
    if (count <= 0) return tasks;
    auto task = std::make_unique<NormalizeTask>();
    task->inputs.push_back(inputs[0]);
    task->output = output;
    task->count = count;
    tasks.push_back(std::move(task));
    return tasks;
}

TaskList ApplyTwisterJob::make_tasks(int chunk) const {
    return ranges<ApplyTwisterTask>(chunk, count, [this](ApplyTwisterTask& t, int32_t start, int32_t end) {
        t.inputs.push_back(inputs[0]);
        t.output = output;
        t.count = end - start;
        t.start = start;
        t.angle_step = angle_step;
    });
}

TaskList ApplySkewerJob::make_tasks(int chunk) const {
    return ranges<ApplySkewerTask>(chunk, count, [this](ApplySkewerTask& t, int32_t start, int32_t end) {
        t.inputs.push_back(inputs[0]->data());
        t.output = output->data();
        t.count = end - start;
        t.start = start;
        t.angle_step = angle_step;
    });
}

template <class Slot, class TaskT>
TaskList PrePermuteJobOf<Slot, TaskT>::make_tasks(int chunk) const {
    return ranges<TaskT>(chunk, count, [this](TaskT& t, int32_t start, int32_t end) {
        t.inputs.push_back(this->inputs[0]->data());
        t.output = this->output->data();
        t.index_table = index_table;
        t.output_length = output_length;
        t.start = start;
        t.end = end;
    });
}

template <class Slot, class TaskT>
TaskList PermuteAfterIfftJobOf<Slot, TaskT>::make_tasks(int chunk) const {
    return ranges<TaskT>(chunk, count, [this](TaskT& t, int32_t start, int32_t end) {
        t.inputs.push_back(this->inputs[0]);
        t.output = this->output;
        t.index_table = index_table;
        // Pieces are cut over FFT positions, two per slot: a count of 8 gives ranges within [0, 8)
        // but 4 slots.
        t.slot_count = count >> 1;
        t.factor = factor;
        t.start = start;
        t.end = end;
    });
}

// The template bodies are visible only in this source file, so each slot type used elsewhere needs
// its instantiation here to link.
template TaskList PrePermuteJob::make_tasks(int) const;
template TaskList PrePermuteComplexJob::make_tasks(int) const;
template TaskList PermuteAfterIfftToDoubleJob::make_tasks(int) const;
template TaskList PermuteAfterIfftToComplexDoubleJob::make_tasks(int) const;

}  // namespace ostrel::fhe
