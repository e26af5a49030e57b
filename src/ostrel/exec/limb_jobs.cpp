/*
 * Turns jobs over polynomial rows into host tasks, for the operations whose operands don't fit the
 * header's job templates. A job's make_tasks walks the limbs, takes raw row pointers from the
 * operand polynomials, and returns tasks that hold those pointers plus their own counts and
 * constants. The copying, rotating, stretching and adding jobs cut a row into chunks, the tensor
 * product cuts it by a target number of tasks, and the rest make one task per row or per job.
 * Tasks borrow the row memory and the tables, so both must stay alive until the tasks have run.
 * Where a chunk drives the loop it must be positive, or the loop would not advance.
 */
#include "ostrel/exec/limb_jobs.h"

#include "ostrel/exec/key_switch_jobs.h"
#include "ostrel/exec/serial_backend.h"
#include "ostrel/kernels/key_switch_kernels.h"
#include "ostrel/kernels/sparse_ternary.h"

#include <algorithm>

namespace ostrel::fhe {

namespace {

// Length of the piece at start, with the last one cut short: 10 words in chunks of 4 give 4, 4 and
// 2. The callers keep start below length, so the result stays positive.
inline int32_t piece(int32_t chunk, int32_t length, int32_t start) { return std::min(chunk, length - start); }

}  // namespace

// Resolves a row rule for the job templates in the header. With output_offset = 3, limb 2 writes
// row 5, while source_row and zero ignore i and give every limb the same row. The make_tasks
// bodies below index rows directly, so the offsets have no effect on them.
int64_t* LimbJobFields::row(const PolynomialInterface* p, LimbRow rule, int32_t i) const {
    switch (rule) {
        case LimbRow::limb:
            return p->row(static_cast<size_t>(i));
        case LimbRow::input_offset_0:
            return p->row(static_cast<size_t>(i + input_offsets[0]));
        case LimbRow::input_offset_1:
            return p->row(static_cast<size_t>(i + input_offsets[1]));
        case LimbRow::output_offset:
            return p->row(static_cast<size_t>(i + output_offset));
        case LimbRow::source_row:
            return p->row(static_cast<size_t>(source_row));
        case LimbRow::zero:
            return p->row(0);
    }
    // Reached only for a value outside the enumeration, since each named rule returns above.
    return nullptr;
}

TaskList AddScalarJob::make_tasks(int chunk) const {
    TaskList tasks;
    for (int32_t i = 0; i < limb_count; ++i) {
        int64_t* a = inputs[0]->row(static_cast<size_t>(i));
        int64_t* o = output->row(static_cast<size_t>(i));
        auto first = std::make_unique<AddScalarTask>();
        first->inputs.push_back(a);
        first->output = o;
        first->k.c = static_cast<int64_t>(constants[i]);
        first->count = std::min(coefficient_count, chunk);
        tasks.push_back(std::move(first));
        // Starts at chunk because the first task already covers the words before it: 10 words in
        // chunks of 4 give an add over 0..3, then copies of 4 words at 4 and 2 words at 8. A row
        // no longer than chunk gets no copies.
        for (int32_t start = chunk; start < coefficient_count; start += chunk) {
            auto copy = std::make_unique<CopyTask>();
            copy->inputs.push_back(a + start);
            copy->output = o + start;
            copy->count = piece(chunk, coefficient_count, start);
            tasks.push_back(std::move(copy));
        }
    }
    return tasks;
}

TaskList RotatePolynomialJob::make_tasks(int chunk) const {
    TaskList tasks;
    for (int32_t i = 0; i < limb_count; ++i) {
        int64_t* a = inputs[0]->row(static_cast<size_t>(i));
        int64_t* o = output->row(static_cast<size_t>(i));
        for (int32_t start = 0; start < coefficient_count; start += chunk) {
            auto task = std::make_unique<RotatePolynomialTask>();
            task->inputs.push_back(a + start);
            // Pieces of a limb share this whole output row, so they stay independent only while no
            // two index entries name the same target word.
            task->output = o;  // scattered by the index table
            task->index_table = index_table + start;
            task->sign_table = sign_table + start;
            task->count = piece(chunk, coefficient_count, start);
            tasks.push_back(std::move(task));
        }
    }
    return tasks;
}

TaskList PermutePolynomialJob::make_tasks(int chunk) const {
    TaskList tasks;
    for (int32_t i = 0; i < limb_count; ++i) {
        int64_t* a = inputs[0]->row(static_cast<size_t>(i));
        int64_t* o = output->row(static_cast<size_t>(i));
        for (int32_t start = 0; start < coefficient_count; start += chunk) {
            auto task = std::make_unique<PermutePolynomialTask>();
            // A piece may gather from anywhere in the row, so the input has to keep its old values
            // until every piece of the limb has run.
            task->inputs.push_back(a);  // gathered by the index table
            task->output = o + start;
            task->index_table = index_table + start;
            task->count = piece(chunk, coefficient_count, start);
            tasks.push_back(std::move(task));
        }
    }
    return tasks;
}

TaskList DecompressPolynomialJob::make_tasks(int chunk) const {
    TaskList tasks;
    for (int32_t i = 0; i < limb_count; ++i) {
        int64_t* a = inputs[0]->row(static_cast<size_t>(i));
        int64_t* o = output->row(static_cast<size_t>(i));
        for (int32_t start = 0; start < coefficient_count; start += chunk) {
            auto task = std::make_unique<DecompressPolynomialTask>();
            task->inputs.push_back(a + start);
            // Start counts dense words, so the output moves stretch times as far: start 4 with
            // stretch 8 lands on word 32. The product is widened to 64 bits before multiplying.
            task->output = o + int64_t{start} * stretch;
            task->count = piece(chunk, coefficient_count, start);
            task->stretch = stretch;
            tasks.push_back(std::move(task));
        }
    }
    return tasks;
}

TaskList CompressPolynomialJob::make_tasks(int chunk) const {
    TaskList tasks;
    for (int32_t i = 0; i < limb_count; ++i) {
        int64_t* a = inputs[0]->row(static_cast<size_t>(i));
        int64_t* o = output->row(static_cast<size_t>(i));
        for (int32_t start = 0; start < coefficient_count; start += chunk) {
            auto task = std::make_unique<CompressPolynomialTask>();
            // The mirror of decompression: here the input takes the stretched offset and the
            // output the dense one.
            task->inputs.push_back(a + int64_t{start} * stretch);
            task->output = o + start;
            task->count = piece(chunk, coefficient_count, start);
            task->stretch = stretch;
            tasks.push_back(std::move(task));
        }
    }
    return tasks;
}

TaskList CopyToPolynomialJob::make_tasks(int chunk) const {
    TaskList tasks;
    for (int32_t i = 0; i < limb_count; ++i) {
        // Limbs lie back to back in the flat array, so with 1024 coefficients limb 2 begins at
        // word 2048. The 64-bit product keeps large arrays from overflowing the offset.
        int64_t* a = inputs[0] + int64_t{i} * coefficient_count;
        int64_t* o = output->row(static_cast<size_t>(i));
        for (int32_t start = 0; start < coefficient_count; start += chunk) {
            auto task = std::make_unique<CopyTask>();
            task->inputs.push_back(a + start);
            task->output = o + start;
            task->count = piece(chunk, coefficient_count, start);
            tasks.push_back(std::move(task));
        }
    }
    return tasks;
}

bool SparseTernaryTask::run() {
    sparse_ternary_fill(inputs[0], output, weight, length);
    return true;
}

TaskList SparseTernaryJob::make_tasks(int) const {
    TaskList tasks;
    auto task = std::make_unique<SparseTernaryTask>();
    // Only row 0 of each operand enters the task, which is why this job carries no limb count.
    task->inputs.push_back(inputs[0]->row(0));
    task->output = output->row(0);
    task->weight = weight;
    task->length = coefficient_count;
    tasks.push_back(std::move(task));
    return tasks;
}

bool TensorProductTask::run() {
    tensor_product_range({.a0 = a0, .a1 = a1, .b0 = b0, .b1 = b1, .r0 = r0, .r1 = r1, .r2 = r2}, square,
                         {.two_q = two_q, .q = q, .q_prime = q_prime}, begin, count);
    return true;
}

TaskList TensorProductJob::make_tasks(int) const {
    TaskList tasks;
    // Fewer than four inputs means a square: b0 and b1 then stay null, and the flag tells the
    // kernel so.
    const bool square = inputs.size() < 4;
    // Rounds up so that the rows together reach the requested number of pieces: 16 pieces over 5
    // limbs ask for 4 per row. The limb_count test avoids dividing by zero, and max keeps at least
    // one range per row.
    const int32_t per_row =
        limb_count > 0 ? std::max<int32_t>(1, (pieces + limb_count - 1) / limb_count) : 1;
    const auto ranges = position_pieces(coefficient_count, per_row);
    for (int32_t i = 0; i < limb_count; ++i)
        for (const auto& [begin, count] : ranges) {
            auto task = std::make_unique<TensorProductTask>();
            task->a0 = inputs[0]->row(static_cast<size_t>(i));
            task->a1 = inputs[1]->row(static_cast<size_t>(i));
            if (!square) {
                task->b0 = inputs[2]->row(static_cast<size_t>(i));
                task->b1 = inputs[3]->row(static_cast<size_t>(i));
            }
            task->r0 = output->row(static_cast<size_t>(i));
            task->r1 = r1->row(static_cast<size_t>(i));
            task->r2 = r2->row(static_cast<size_t>(i));
            // run() uses neither inputs nor output; it passes the rows from position 0 together
            // with begin and count. These two name only the a0 and r0 parts of the range, not the
            // writes to r1 and r2.
            task->inputs.push_back(const_cast<int64_t*>(task->a0) + begin);
            task->output = task->r0 + begin;
            task->square = square;
            // The tables are unsigned and the task fields signed, so 2q has to stay below 2^63 to
            // keep its value.
            task->two_q = static_cast<int64_t>(double_moduli[i]);
            task->q = static_cast<int64_t>(moduli[i]);
            task->q_prime = static_cast<int64_t>(mont_constants[i]);
            task->begin = begin, task->count = count;
            tasks.push_back(std::move(task));
        }
    return tasks;
}

bool MontMultAddPairTask::run() {
    // Output serves as the first accumulator. Both rows are added to in place, so they must hold
    // valid values beforehand, and running a task twice would add the products twice.
    mont_mult_add_pair(t, {.k0 = key0, .k1 = key1}, {.row0 = output, .row1 = acc1}, false,
                       {.two_q = two_q, .q = q, .q_prime = q_prime}, n);
    return true;
}

TaskList MontMultAddPairJob::make_tasks(int) const {
    TaskList tasks;
    for (int32_t i = 0; i < limb_count; ++i) {
        const auto row = static_cast<size_t>(i);
        auto task = std::make_unique<MontMultAddPairTask>();
        task->t = inputs[0]->row(row);
        task->key0 = inputs[1]->row(row);
        task->key1 = inputs[2]->row(row);
        task->inputs = {inputs[0]->row(row), inputs[1]->row(row), inputs[2]->row(row)};
        task->output = output->row(row);
        // The second written row travels only in this field; output names just the first.
        task->acc1 = acc1->row(row);
        task->two_q = static_cast<int64_t>(double_moduli[i]);
        task->q = static_cast<int64_t>(moduli[i]);
        task->q_prime = static_cast<int64_t>(mont_constants[i]);
        task->n = coefficient_count;
        tasks.push_back(std::move(task));
    }
    return tasks;
}

}  // namespace ostrel::fhe
