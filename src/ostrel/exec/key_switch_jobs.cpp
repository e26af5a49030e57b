#include "ostrel/exec/key_switch_jobs.h"

#include <cstddef>
#include <memory>
#include <new>

namespace ostrel::fhe {

namespace {

// The worker's own scratch row: allocated once per thread and size, never shared between tasks that run
// at the same time. Aligned to a cache line as polynomial rows are: the vector kernels that stream over it
// run measurably slower when their loads straddle two lines.
int64_t* scratch_row(int32_t n) {
    struct AlignedFree {
        void operator()(int64_t* p) const noexcept { ::operator delete[](p, std::align_val_t{64}); }
    };
    thread_local std::unique_ptr<int64_t[], AlignedFree> scratch;
    thread_local size_t size = 0;
    if (size < static_cast<size_t>(n)) {
        scratch.reset();
        size = 0;
        scratch.reset(new (std::align_val_t{64}) int64_t[static_cast<size_t>(n)]);
        size = static_cast<size_t>(n);
    }
    return scratch.get();
}

}  // namespace

bool InverseNTTExitTask::run() {
    inverse_ntt_exit_row(in, out, basis, row, n, log_n);
    return true;
}

bool SwitchingProductsTask::run() {
    switching_products_row(basis, work, row, scratch_row(n), n, log_n);
    return true;
}

bool ExitSpecialRowTask::run() {
    exit_special_row(y, basis, row, n, log_n);
    return true;
}

bool SubtractSpecialRowsTask::run() {
    subtract_special_rows(y, inverses.data(), basis, n);
    return true;
}

bool DivideLevelRowTask::run() {
    divide_level_row(y, z, inverses.data(), addend, scratch_row(n), basis, row, n, log_n);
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

void SwitchingProductsJob::set_work(const SwitchingProducts& products) {
    digits.assign(products.digits, products.digits + products.digit_count);
    work = products;
    work.digits = digits.data();
    work.row_scratch = nullptr;
    inputs.clear();
    auto add = [this](const ResiduePolynomial* p) {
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
    const int32_t rows = basis.level_rows + basis.special_rows;
    for (int32_t p = 0; p < rows; ++p) {
        auto task = std::make_unique<SwitchingProductsTask>();
        // The input has level rows only; a special row reads the digits' rows and keys.
        if (p < basis.level_rows) task->inputs.push_back(work.input->row(static_cast<size_t>(p)));
        task->output = work.acc0->row(static_cast<size_t>(p));
        task->basis = basis;
        task->digits = digits;
        task->work = work;
        task->work.digits = task->digits.data();
        task->row = p, task->n = coefficient_count, task->log_n = log_coefficient_count;
        tasks.push_back(std::move(task));
    }
    return tasks;
}

TaskList ExitSpecialRowsJob::make_tasks(int) const {
    TaskList tasks;
    for (int32_t e = basis.level_rows; e < basis.level_rows + basis.special_rows; ++e) {
        auto task = std::make_unique<ExitSpecialRowTask>();
        task->inputs.push_back(inputs[0]->row(static_cast<size_t>(e)));
        task->output = output->row(static_cast<size_t>(e));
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
    auto task = std::make_unique<SubtractSpecialRowsTask>();
    task->inputs.push_back(inputs[0]->row(static_cast<size_t>(basis.level_rows)));
    task->output = output->row(static_cast<size_t>(basis.level_rows));
    task->y = output;
    task->inverses = inverses;
    task->basis = basis;
    task->n = coefficient_count;
    tasks.push_back(std::move(task));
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
        task->addend = inputs.size() > 1 ? inputs[1] : nullptr;
        task->inverses = inverses;
        task->basis = basis;
        task->row = p, task->n = coefficient_count, task->log_n = log_coefficient_count;
        tasks.push_back(std::move(task));
    }
    return tasks;
}

}  // namespace ostrel::fhe
