// The fused key-switching steps of the serial backend as "parallel" jobs: each row of the basis is one
// task running the same row step as the serial loop (serial_backend.h), so both routes write the same
// words. A fused step works on whole rows: the chunk plays no part. Jobs copy the caller's small argument
// records (digits, inverse tables), which usually live on the caller's stack; tasks copy the inverse tables
// and borrow their job's digits. Both borrow the rows and constant tables the records point to.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "ostrel/exec/job.h"
#include "ostrel/exec/serial_backend.h"

namespace ostrel::fhe {

// ---- Splitting the products ----

// A stage of more tasks than workers hands its tasks out one at a time to whichever worker comes free, so it
// ends at most about one task after its average: with whole rows, one row. The plan keeps whole rows for
// all but the last round of rows (the last multiple of the worker count and the rows left over), and cuts
// the digits of those rows, (row, digit) in order, into up to kSwitchingPiecesPerWorker pieces per worker
// of sizes within one digit of each other, taken last: the stage then ends about a third of a row after
// its average, however the workers' speeds differ. A piece that starts inside a row sums its digits into a
// partial slot (two rows: acc0's and acc1's part), added to the accumulators afterwards.
struct SwitchingSegment {
    int32_t row = 0;
    int32_t first_digit = 0;
    int32_t end_digit = 0;
    int32_t slot = -1;  // -1: the segment starts the row and writes the accumulators themselves
};

struct SwitchingPlan {
    int32_t whole_rows = 0;                             // rows [0, whole_rows) are one task each
    std::vector<std::vector<SwitchingSegment>> pieces;  // then one task per piece
    int32_t slot_count = 0;
};

constexpr int32_t kSwitchingPiecesPerWorker = 3;

// The plan for `rows` rows of `digits` digits on `workers` workers (whole rows only for one worker or a
// single digit).
SwitchingPlan plan_switching_pieces(int32_t rows, int32_t digits, int32_t workers);

// [begin, begin + count) ranges that cut n positions into up to `pieces` parts, each a whole number of
// cache lines of words except perhaps the last; one part when n is short.
std::vector<std::pair<int64_t, int64_t>> position_pieces(int64_t n, int32_t pieces);

// ---- Tasks (one basis row each) ----

class InverseNTTExitTask final : public TypedTask<int64_t> {
public:
    const ResiduePolynomial* in = nullptr;
    ResiduePolynomial* out = nullptr;
    SwitchingBasisConstants basis{};
    int32_t row = 0, n = 0, log_n = 0;
    bool run() override;
};

// Writes rows `row` of both accumulators; `output` is acc0's row.
class SwitchingProductsTask final : public TypedTask<int64_t> {
public:
    SwitchingBasisConstants basis{};
    // Its digits are the job's copy, which outlives the tasks (as the partial slots do): a copy per task
    // was a kilobyte-sized allocation each on the engine's thread. row_scratch is the worker's own.
    SwitchingProducts work{};
    int32_t row = 0, n = 0, log_n = 0;
    bool run() override;
};

// The segments of one piece of the plan; `output` is the first row it writes (its placement).
class SwitchingPieceTask final : public TypedTask<int64_t> {
public:
    SwitchingBasisConstants basis{};
    SwitchingProducts work{};  // as SwitchingProductsTask's
    std::vector<SwitchingSegment> segments;
    // Slot s: acc0's part at 2 s n, acc1's at (2 s + 1) n. Borrowed: the jobs own the slots and outlive the
    // stages that run their tasks, so the slots go back to the pool on the engine's thread.
    int64_t* partials = nullptr;
    int32_t n = 0, log_n = 0;
    bool run() override;
};

// Adds the partial slots of row `row` (in digit order) into both accumulators over positions
// [begin, begin + count); `output` is acc0's row at begin (its placement).
class SwitchingPartialsTask final : public TypedTask<int64_t> {
public:
    ResiduePolynomial* acc0 = nullptr;
    ResiduePolynomial* acc1 = nullptr;
    std::vector<int32_t> slots;
    int64_t* partials = nullptr;  // borrowed from the jobs
    int64_t two_q = 0;
    int64_t begin = 0, count = 0;
    int32_t row = 0, n = 0;
    bool run() override;
};

class ExitSpecialRowTask final : public TypedTask<int64_t> {
public:
    ResiduePolynomial* y = nullptr;
    SwitchingBasisConstants basis{};
    int32_t row = 0, n = 0, log_n = 0;
    bool run() override;
};

// Every special row of y over positions [begin, begin + count): a chain over the rows, so one task per
// range; `output` is the first special row at begin (its placement).
class SubtractSpecialRowsTask final : public TypedTask<int64_t> {
public:
    ResiduePolynomial* y = nullptr;
    std::vector<const uint64_t*> inverses;
    SwitchingBasisConstants basis{};
    int64_t begin = 0, count = 0;
    bool run() override;
};

class DivideLevelRowTask final : public TypedTask<int64_t> {
public:
    const ResiduePolynomial* y = nullptr;
    ResiduePolynomial* z = nullptr;
    const ResiduePolynomial* addend = nullptr;
    std::vector<const uint64_t*> inverses;
    SwitchingBasisConstants basis{};
    int32_t row = 0, n = 0, log_n = 0;
    bool run() override;
};

// Row `row` of a digit extension (extend_digit_row); `output` is the row.
class ExtendDigitRowTask final : public TypedTask<int64_t> {
public:
    const ResiduePolynomial* v = nullptr;
    ResiduePolynomial* t = nullptr;
    const uint64_t* factors = nullptr;  // the job's copy
    SwitchingBasisConstants basis{};
    int32_t row_count = 0, row = 0, n = 0, log_n = 0;
    bool run() override;
};

// Row `row` of the inner products with a key pair (key_pair_dot_row); `output` is acc0's row.
class KeyPairDotTask final : public TypedTask<int64_t> {
public:
    // The job's lists of the digits' terms and key polynomials.
    const ResiduePolynomial* const* terms = nullptr;
    const ResiduePolynomial* const* k0 = nullptr;
    const ResiduePolynomial* const* k1 = nullptr;
    ResiduePolynomial* acc0 = nullptr;
    ResiduePolynomial* acc1 = nullptr;
    SwitchingBasisConstants basis{};
    int32_t digits = 0, row = 0, n = 0;
    bool run() override;
};

// ---- Jobs ----

class KeySwitchJobFields : public TypeConversionJob<ResiduePolynomial, ResiduePolynomial> {
public:
    SwitchingBasisConstants basis{};
    int32_t coefficient_count = 0;
    int32_t log_coefficient_count = 0;
};

// inputs {in}, output out: the level rows out of NTT and Montgomery form (SerialBackend::inverse_ntt_exit).
class InverseNTTExitJob final : public KeySwitchJobFields {
public:
    TaskList make_tasks(int chunk) const override;
    void run_cuda(int thread_count, int grid_size, CudaDevice* device) override;
};

// The inner products of SerialBackend::switching_products, one task per basis row, or per row and piece
// of `plan` (whose partial slots `partials` holds). The output is acc0; acc1 is written by the same tasks.
// inputs: the input (and its NTT form), every digit's rows and keys, the addends, in that order (set by
// set_work).
class SwitchingProductsJob final : public KeySwitchJobFields {
public:
    std::vector<SwitchingDigit> digits;
    SwitchingProducts work{};
    SwitchingPlan plan;  // empty: one task per row
    std::shared_ptr<int64_t[]> partials;
    // Copies the record and its digits and lists every polynomial it reads as an input.
    void set_work(const SwitchingProducts& products);
    TaskList make_tasks(int chunk) const override;
    // The device chain over a scratch of the basis's rows of its own, freed behind it on the stream.
    void run_cuda(int thread_count, int grid_size, CudaDevice* device) override;
};

// The partial slots of a split products job added into its accumulators, `pieces` tasks (ranges of
// positions) shared among the rows that have any: a stage after the products. inputs none, output acc0
// (acc1 written by the same tasks).
class SwitchingPartialsJob final : public KeySwitchJobFields {
public:
    ResiduePolynomial* acc1 = nullptr;
    SwitchingPlan plan;
    int32_t pieces = 1;
    std::shared_ptr<int64_t[]> partials;
    TaskList make_tasks(int chunk) const override;
};

// SerialBackend::extend_digit_rows, one task per row of the output (basis.level_rows rows; q, q_prime, two_q
// and forward_twiddles are read). inputs {v}, output t.
class ExtendDigitRowsJob final : public KeySwitchJobFields {
public:
    int32_t row_count = 0;          // the digit's rows of v
    std::vector<uint64_t> factors;  // row p's row_count factors at p row_count
    TaskList make_tasks(int chunk) const override;
};

// SerialBackend::key_pair_dot, one task per row (basis.level_rows rows; q and q_prime are read). inputs: the
// terms, then the k0 and the k1 polynomials; output acc0 (acc1 written by the same tasks).
class KeyPairDotJob final : public KeySwitchJobFields {
public:
    std::vector<const ResiduePolynomial*> terms, k0, k1;
    ResiduePolynomial* acc1 = nullptr;
    TaskList make_tasks(int chunk) const override;
};

// SerialBackend::divide_by_special_primes in three jobs, each after the one before on the same y. First
// the special rows of y out of NTT form, one task per row. inputs {y}, output y.
class ExitSpecialRowsJob final : public KeySwitchJobFields {
public:
    TaskList make_tasks(int chunk) const override;
};

// Then the special rows reduced by each other: a chain over the rows, cut into `pieces` ranges of positions,
// one task each. inputs {y}, output y.
class SubtractSpecialRowsJob final : public KeySwitchJobFields {
public:
    std::vector<const uint64_t*> inverses;  // one table per removed special prime
    int32_t pieces = 1;
    TaskList make_tasks(int chunk) const override;
};

// Then level row p of z from y's row and its finished special rows, one task per row. inputs {y} or
// {y, addend}, output z.
class DivideLevelRowsJob final : public KeySwitchJobFields {
public:
    std::vector<const uint64_t*> inverses;
    TaskList make_tasks(int chunk) const override;
};

// The device form of the whole division (special rows, then level rows): one chain of launches on y's
// special rows and a scratch of the level rows of its own. The level step takes, per level row, the plain
// N^-1 mod q (`factors`) and a multiple of q in [2^61, 2^61 + q) (`shifts`), as device tables.
// inputs {y} or {y, addend}, output z.
class DivideBySpecialPrimesJobCUDA final : public KeySwitchJobFields {
public:
    std::vector<const uint64_t*> inverses;  // one table per removed special prime, the last first
    const uint64_t* factors = nullptr;
    const int64_t* shifts = nullptr;
    void run_cuda(int thread_count, int grid_size, CudaDevice* device) override;
};

}  // namespace ostrel::fhe
