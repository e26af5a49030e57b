/*
 * Cuts the steps of key switching into tasks that workers can run side by side, and holds the task
 * bodies, which mostly forward to shared row functions. For the products, set_work records the
 * operands, plan_switching_pieces decides which rows are split, and make_tasks turns both into
 * tasks. Pieces that begin inside a row write to partial slots, which the partials job must add in
 * after all products are done. The division then runs as three jobs in order: special rows out of
 * NTT form, special rows reduced by each other, level rows. Tasks hold raw pointers into their
 * job's vectors and slots, so the job has to outlive them.
 */
#include "ostrel/exec/key_switch_jobs.h"

#include <algorithm>
#include <cstddef>
#include <memory>
#include <new>

#include "ostrel/kernels/limb_kernels.h"

namespace ostrel::fhe {

namespace {

// The worker's own scratch row: allocated once per thread and size, never shared between tasks that run
// at the same time. Aligned to a cache line as polynomial rows are: the vector kernels that stream over it
// run measurably slower when their loads straddle two lines.
int64_t* scratch_row(int32_t n) {
    struct AlignedFree {
        // Memory from the aligned new has to go back through the aligned delete, which the default
        // deleter would not call.
        void operator()(int64_t* p) const noexcept { ::operator delete[](p, std::align_val_t{64}); }
    };
    thread_local std::unique_ptr<int64_t[], AlignedFree> scratch;
    thread_local size_t size = 0;
    // The block only grows: a request for n after one for 2 * n returns the larger block, old
    // contents included. A request that grows it frees the old block, so a pointer from an earlier
    // call on this thread is then dead.
    if (size < static_cast<size_t>(n)) {
        scratch.reset();
        // Zeroed before the allocation so that, if new throws, the next call tries again instead
        // of returning null under a stale size.
        size = 0;
        scratch.reset(new (std::align_val_t{64}) int64_t[static_cast<size_t>(n)]);
        size = static_cast<size_t>(n);
    }
    return scratch.get();
}

}  // namespace

SwitchingPlan plan_switching_pieces(int32_t rows, int32_t digits, int32_t workers) {
    SwitchingPlan plan;
    plan.whole_rows = rows;
    // Leaves pieces empty, which make_tasks reads as one task for every row; it also keeps a
    // worker count of 0 out of the division below.
    if (workers <= 1 || digits <= 1 || rows <= 0) return plan;
    // With 10 rows and 4 workers, 10 / 4 - 1 = 1 round, so 4 rows stay whole and 6 are split. With
    // fewer rows than workers the round count would be -1, hence the clamp to 0.
    plan.whole_rows = std::max(0, rows / workers - 1) * workers;
    const int64_t units = int64_t{rows - plan.whole_rows} * digits;
    // Capping the count at the number of units gives each piece at least one digit; make_tasks
    // relies on that when it takes piece.front().
    const int64_t count = std::min<int64_t>(units, int64_t{kSwitchingPiecesPerWorker} * workers);
    for (int64_t i = 0; i < count; ++i) {
        // A piece starts where the previous one ends, so the units are covered once without gaps.
        // For 4 rows of 4 digits on 3 workers, 16 units make 9 pieces, and piece 2 covers units 3
        // to 5, end excluded.
        int64_t u = units * i / count;
        const int64_t end = units * (i + 1) / count;
        std::vector<SwitchingSegment> piece;
        while (u < end) {
            SwitchingSegment segment;
            segment.row = plan.whole_rows + static_cast<int32_t>(u / digits);
            segment.first_digit = static_cast<int32_t>(u % digits);
            // A segment stops at the end of its row, and the loop carries on in the next. Units
            // [3, 5) with 4 digits give digit 3 of row 0, then digit 0 of row 1.
            segment.end_digit = static_cast<int32_t>(std::min<int64_t>(digits, segment.first_digit + (end - u)));
            // Only the segment holding digit 0 may write the accumulators, so a row has one direct
            // writer. Slots are numbered in (row, digit) order.
            if (segment.first_digit > 0) segment.slot = plan.slot_count++;
            u += segment.end_digit - segment.first_digit;
            piece.push_back(segment);
        }
        plan.pieces.push_back(std::move(piece));
    }
    return plan;
}

std::vector<std::pair<int64_t, int64_t>> position_pieces(int64_t n, int32_t pieces) {
    constexpr int64_t line = 8;         // words per cache line
    constexpr int64_t shortest = 1024;  // shorter ranges cost more to hand out than they save
    // At least one part remains even when n is below the shortest length or pieces is 0.
    const int64_t parts = std::max<int64_t>(1, std::min<int64_t>(pieces, n / shortest));
    const int64_t lines = (n + line - 1) / line;
    std::vector<std::pair<int64_t, int64_t>> ranges;
    for (int64_t i = 0; i < parts; ++i) {
        // Cutting on line boundaries keeps two tasks from writing the same cache line of an
        // aligned row. For n = 4096 in 3 parts, 512 lines are cut at 170 and 341, giving ranges
        // that begin at 0, 1360 and 2728. The clamp to n trims a last line that is not full.
        const int64_t begin = std::min(n, lines * i / parts * line);
        const int64_t end = std::min(n, lines * (i + 1) / parts * line);
        if (end > begin) ranges.emplace_back(begin, end - begin);
    }
    return ranges;
}

bool SwitchingPieceTask::run() {
    for (const SwitchingSegment& segment : segments) {
        int64_t* acc0 = work.acc0->row(segment.row);
        int64_t* acc1 = work.acc1->row(segment.row);
        // Another worker may be writing this row's accumulators at the same moment, so a segment
        // with a slot is pointed at its own pair of rows. With n = 8, slot 3 has its parts at
        // words 48 and 56. The 64-bit factor keeps the offset from overflowing 32 bits.
        if (segment.slot >= 0) {
            acc0 = partials + int64_t{2} * segment.slot * n;
            acc1 = acc0 + n;
        }
        const SwitchingSpan span{
            .row = segment.row, .first_digit = segment.first_digit, .end_digit = segment.end_digit};
        switching_products_digits(basis, work, span, {.row0 = acc0, .row1 = acc1}, scratch_row(2 * n), n, log_n);
    }
    return true;
}

// Needs the products stage to be complete, since it reads the slots and updates accumulators that
// the pieces wrote. Tasks for the same row cover disjoint positions, so they need no lock.
bool SwitchingPartialsTask::run() {
    int64_t* row0 = acc0->row(row) + begin;
    int64_t* row1 = acc1->row(row) + begin;
    for (int32_t slot : slots) {
        const int64_t* part0 = partials + int64_t{2} * slot * n + begin;
        mont_add(row0, part0, row0, two_q, count);
        mont_add(row1, part0 + n, row1, two_q, count);
    }
    return true;
}

bool InverseNTTExitTask::run() {
    inverse_ntt_exit_row(in, out, basis, row, n, log_n);
    return true;
}

bool SwitchingProductsTask::run() {
    // The scratch is fetched inside run, on the worker's thread; fetched in make_tasks, it would
    // be one block shared by all the tasks.
    switching_products_row(basis, work, row, scratch_row(2 * n), n, log_n);
    return true;
}

bool ExtendDigitRowTask::run() {
    extend_digit_row({.v = v, .row_count = row_count, .t = t, .factors = factors},
                     {.two_q = basis.two_q, .q = basis.q, .q_prime = basis.q_prime, .twiddles = basis.forward_twiddles},
                     row, n, log_n);
    return true;
}

bool KeyPairDotTask::run() {
    key_pair_dot_row({.terms = terms, .key0 = k0, .key1 = k1, .digits = digits, .acc0 = acc0, .acc1 = acc1},
                     {.q = basis.q, .q_prime = basis.q_prime}, row, n);
    return true;
}

bool ExitSpecialRowTask::run() {
    exit_special_row(y, basis, row, n, log_n);
    return true;
}

bool SubtractSpecialRowsTask::run() {
    // Ranges can run in parallel because the chain links rows at the same position, not
    // neighbouring positions.
    subtract_special_rows(y, inverses.data(), basis, begin, count);
    return true;
}

bool DivideLevelRowTask::run() {
    divide_level_row({.y = y, .z = z, .inverses = inverses.data(), .addend = addend, .row_scratch = scratch_row(n)},
                     basis, row, n, log_n);
    return true;
}

TaskList InverseNTTExitJob::make_tasks(int) const {
    TaskList tasks;
    for (int32_t p = 0; p < basis.level_rows; ++p) {
        auto task = std::make_unique<InverseNTTExitTask>();
        task->inputs.push_back(inputs[0]->row(static_cast<size_t>(p)));
        task->output = output->row(static_cast<size_t>(p));
        task->in = inputs[0];
        task->out = output;
        task->basis = basis;
        task->row = p, task->n = coefficient_count, task->log_n = log_coefficient_count;
        tasks.push_back(std::move(task));
    }
    return tasks;
}

// Must run before make_tasks. It can be called again for new operands, as the digits are
// reassigned and the input list is cleared.
void SwitchingProductsJob::set_work(const SwitchingProducts& products) {
    digits.assign(products.digits, products.digits + products.digit_count);
    work = products;
    // The copied record still points at the caller's digits, so it is redirected to the job's own.
    // Resizing digits afterwards could leave this pointer dangling.
    work.digits = digits.data();
    work.row_scratch = nullptr;
    inputs.clear();
    auto add = [this](const ResiduePolynomial* p) {
        // Absent operands are skipped, so an index into inputs has no fixed meaning; make_tasks
        // therefore goes through work.input.
        if (p != nullptr) inputs.push_back(const_cast<ResiduePolynomial*>(p));
    };
    add(products.input);
    add(products.input_ntt);
    for (const SwitchingDigit& digit : digits) {
        add(digit.radix);
        add(digit.key0);
        add(digit.key1);
    }
    add(products.ntt_addend0);
    add(products.ntt_addend1);
    output = products.acc0;
}

TaskList SwitchingProductsJob::make_tasks(int) const {
    TaskList tasks;
    // The test is on pieces, not whole_rows, because a default plan has whole_rows = 0 and still
    // means that all rows are whole.
    const int32_t rows = plan.pieces.empty() ? basis.level_rows + basis.special_rows : plan.whole_rows;
    for (int32_t p = 0; p < rows; ++p) {
        auto task = std::make_unique<SwitchingProductsTask>();
        // The input has level rows only; a special row reads the digits' rows and keys.
        if (p < basis.level_rows) task->inputs.push_back(work.input->row(static_cast<size_t>(p)));
        task->output = work.acc0->row(static_cast<size_t>(p));
        task->basis = basis;
        task->work = work;
        task->row = p, task->n = coefficient_count, task->log_n = log_coefficient_count;
        tasks.push_back(std::move(task));
    }
    for (const std::vector<SwitchingSegment>& piece : plan.pieces) {
        auto task = std::make_unique<SwitchingPieceTask>();
        const SwitchingSegment& head = piece.front();
        if (head.row < basis.level_rows) task->inputs.push_back(work.input->row(static_cast<size_t>(head.row)));
        // Names only the first row written; later segments of the piece may write other rows. The
        // partials buffer must hold 2 * slot_count * coefficient_count words.
        task->output = head.slot >= 0 ? partials.get() + int64_t{2} * head.slot * coefficient_count
                                      : work.acc0->row(static_cast<size_t>(head.row));
        task->basis = basis;
        task->work = work;
        task->segments = piece;
        task->partials = partials.get();
        task->n = coefficient_count, task->log_n = log_coefficient_count;
        tasks.push_back(std::move(task));
    }
    return tasks;
}

TaskList SwitchingPartialsJob::make_tasks(int) const {
    std::vector<std::pair<int32_t, std::vector<int32_t>>> rows;  // rows that have slots, with their slots
    // Rows below whole_rows are never split, so they cannot have slots.
    for (int32_t p = plan.whole_rows; p < basis.level_rows + basis.special_rows; ++p) {
        std::vector<int32_t> slots;
        for (const std::vector<SwitchingSegment>& piece : plan.pieces)
            for (const SwitchingSegment& segment : piece)
                if (segment.row == p && segment.slot >= 0) slots.push_back(segment.slot);
        if (!slots.empty()) rows.emplace_back(p, std::move(slots));
    }
    TaskList tasks;
    // Also keeps the division below from dividing by zero.
    if (rows.empty()) return tasks;
    // Twice as many ranges as workers over all, so that the hand-out evens them.
    const auto per_row = static_cast<int32_t>((int64_t{2} * pieces + static_cast<int64_t>(rows.size()) - 1) /
                                              static_cast<int64_t>(rows.size()));
    for (const auto& [p, slots] : rows)
        for (const auto& [begin, count] : position_pieces(coefficient_count, per_row)) {
            auto task = std::make_unique<SwitchingPartialsTask>();
            task->output = output->row(static_cast<size_t>(p)) + begin;
            task->acc0 = output;
            task->acc1 = acc1;
            // One task adds all of the row's slots for its range, so no position is updated by two
            // tasks.
            task->slots = slots;
            task->partials = partials.get();
            task->two_q = static_cast<int64_t>(basis.two_q[p]);
            task->begin = begin, task->count = count;
            task->row = p, task->n = coefficient_count;
            tasks.push_back(std::move(task));
        }
    return tasks;
}

TaskList ExtendDigitRowsJob::make_tasks(int) const {
    TaskList tasks;
    for (int32_t p = 0; p < basis.level_rows; ++p) {
        auto task = std::make_unique<ExtendDigitRowTask>();
        task->inputs.push_back(inputs[0]->row(0));
        task->output = output->row(static_cast<size_t>(p));
        task->v = inputs[0];
        task->t = output;
        // Points into the job's vector, which must stay unchanged until the tasks have run.
        task->factors = factors.data();
        task->basis = basis;
        task->row_count = row_count, task->row = p, task->n = coefficient_count, task->log_n = log_coefficient_count;
        tasks.push_back(std::move(task));
    }
    return tasks;
}

TaskList KeyPairDotJob::make_tasks(int) const {
    TaskList tasks;
    for (int32_t p = 0; p < basis.level_rows; ++p) {
        auto task = std::make_unique<KeyPairDotTask>();
        task->output = output->row(static_cast<size_t>(p));
        task->terms = terms.data(), task->k0 = k0.data(), task->k1 = k1.data();
        task->acc0 = output;
        task->acc1 = acc1;
        task->basis = basis;
        // The digit count comes from terms alone, so k0 and k1 need an entry for each term.
        task->digits = static_cast<int32_t>(terms.size()), task->row = p, task->n = coefficient_count;
        tasks.push_back(std::move(task));
    }
    return tasks;
}

TaskList ExitSpecialRowsJob::make_tasks(int) const {
    TaskList tasks;
    // Special rows follow the level rows: with 5 level and 2 special rows, these are rows 5 and 6.
    for (int32_t e = basis.level_rows; e < basis.level_rows + basis.special_rows; ++e) {
        auto task = std::make_unique<ExitSpecialRowTask>();
        task->inputs.push_back(inputs[0]->row(static_cast<size_t>(e)));
        task->output = output->row(static_cast<size_t>(e));
        // The run works on y alone, which is the output, so inputs[0] has to be the same
        // polynomial for the step to be in place.
        task->y = output;
        task->basis = basis;
        task->row = e, task->n = coefficient_count, task->log_n = log_coefficient_count;
        tasks.push_back(std::move(task));
    }
    return tasks;
}

TaskList SubtractSpecialRowsJob::make_tasks(int) const {
    TaskList tasks;
    if (basis.special_rows <= 1) return tasks;  // nothing removed before the only special prime
    for (const auto& [begin, count] : position_pieces(coefficient_count, pieces)) {
        auto task = std::make_unique<SubtractSpecialRowsTask>();
        task->inputs.push_back(inputs[0]->row(static_cast<size_t>(basis.level_rows)) + begin);
        task->output = output->row(static_cast<size_t>(basis.level_rows)) + begin;
        task->y = output;
        task->inverses = inverses;
        task->basis = basis;
        task->begin = begin, task->count = count;
        tasks.push_back(std::move(task));
    }
    return tasks;
}

TaskList DivideLevelRowsJob::make_tasks(int) const {
    TaskList tasks;
    for (int32_t p = 0; p < basis.level_rows; ++p) {
        auto task = std::make_unique<DivideLevelRowTask>();
        task->inputs.push_back(inputs[0]->row(static_cast<size_t>(p)));
        task->output = output->row(static_cast<size_t>(p));
        task->y = inputs[0];
        task->z = output;
        // The addend is optional and recognised by position: a second input is the addend, and
        // null means none is added.
        task->addend = inputs.size() > 1 ? inputs[1] : nullptr;
        task->inverses = inverses;
        task->basis = basis;
        task->row = p, task->n = coefficient_count, task->log_n = log_coefficient_count;
        tasks.push_back(std::move(task));
    }
    return tasks;
}

}  // namespace ostrel::fhe
