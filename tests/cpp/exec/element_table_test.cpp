// link: ostrel_exec
// Every row of the library's element table (OSTREL_ELEMENT_JOBS) through every executor: the "cpu"
// executor, the scheduler on several workers, the tasks of a job cut into uneven pieces, and the GPU
// queue on the emulated device at once and queued. Each must write, word for word, what a scalar
// reference of the row's formula gives, written here in plain 128-bit arithmetic from the kernels'
// contracts (not from the formulas of element_ops.h), on random words and on the ends of each input's
// range (0, q - 1, 2q - 1, ...), over the rows the row's rules name, and leave every other row alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "ostrel/cuda/cuda_device.h"
#include "ostrel/cuda/cuda_device_guard.h"
#include "ostrel/data/polynomial.h"
#include "ostrel/data/polynomial_cuda.h"
#include "ostrel/exec/cuda_job_queue.h"
#include "ostrel/exec/job_scheduler.h"
#include "ostrel/exec/limb_jobs.h"
#include "ostrel/exec/serial_backend.h"
#include "ostrel/params/ntt_primes.h"

namespace ostrel::fhe {
namespace {

constexpr int kLogN = 6;
constexpr int kN = 1 << kLogN;
constexpr int kLogFft = 5;
constexpr int kRows = 4;
constexpr int kCount = 3;  // limbs of every job: rows 0..2 by the limb, 1..3 by an offset of 1
constexpr int kOffset = 1;
constexpr int kSourceRow = 2;
// The job's scalars of the power-of-two rows: m = 2^45, the addend 2m, a shift of 7.
constexpr int kBits = 45;
constexpr int kShift = 7;
constexpr int64_t kPowerOfTwo = int64_t{1} << kBits;

using u128 = unsigned __int128;

// The per-limb values a reference reads.
struct Limb {
    int64_t q = 0, c = 0;
};

// x 2^-62 mod q as the Montgomery kernels give it: (x + m q) / 2^62 with m = x (-q^-1) mod 2^62, which is
// below 2q for x < q 2^62.
int64_t montgomery(u128 x, int64_t q) {
    uint64_t inverse = static_cast<uint64_t>(q);  // q^-1 mod 2^64 by Newton steps, each doubling the bits
    for (int i = 0; i < 6; ++i) inverse *= 2 - static_cast<uint64_t>(q) * inverse;
    const uint64_t mask = (uint64_t{1} << 62) - 1;
    const uint64_t m = (static_cast<uint64_t>(x) * (0 - inverse)) & mask;
    return static_cast<int64_t>((x + static_cast<u128>(m) * static_cast<uint64_t>(q)) >> 62);
}
int64_t product(int64_t a, int64_t b, int64_t q) {
    return montgomery(static_cast<u128>(static_cast<uint64_t>(a)) * static_cast<uint64_t>(b), q);
}
// a - m when a >= m.
int64_t minus_if(int64_t a, int64_t m) { return a >= m ? a - m : a; }
// a - b in [0, 2q) for a, b in [0, 2q).
int64_t lazy_difference(int64_t a, int64_t b, int64_t q) { return a >= b ? a - b : a - b + 2 * q; }

// The residue of the signed value whose magnitude is bits 0-12 of high above the 63 bits of low (bit 13
// of high its sign), as q minus or plus its remainder.
int64_t joined(int64_t high, int64_t low, int64_t q) {
    const u128 magnitude = (static_cast<u128>(high & 0x1FFF) << 63) + static_cast<uint64_t>(low);
    const auto r = static_cast<int64_t>(magnitude % static_cast<uint64_t>(q));
    return (high & 0x2000) != 0 ? q - r : q + r;
}

// x mod 2^kBits, for the power-of-two rows (x taken modulo 2^64 first: the words wrap like machine words).
int64_t to_power_of_two(u128 x) { return static_cast<int64_t>(static_cast<uint64_t>(x) % kPowerOfTwo); }

// The range of an input's words by the limb's q: what the kernel's contract lets a caller give.
enum class Range { lazy, reduced, centred, wide, any, high_words, low_words };

// The words at the ends of a range, then random ones.
int64_t pick(Range range, int64_t q, int j, std::mt19937_64& rng) {
    const auto in = [&](int64_t lo, int64_t hi) {  // [lo, hi]
        return lo + static_cast<int64_t>(rng() % (static_cast<uint64_t>(hi) - static_cast<uint64_t>(lo) + 1));
    };
    switch (range) {
        case Range::lazy: {
            const int64_t ends[] = {0, 1, q - 1, q, 2 * q - 1};
            return j < 5 ? ends[j] : in(0, 2 * q - 1);
        }
        case Range::reduced: {
            const int64_t ends[] = {0, 1, q / 2, q / 2 + 1, q - 1};
            return j < 5 ? ends[j] : in(0, q - 1);
        }
        case Range::centred: {
            const int64_t ends[] = {0, -1, 1, -(q - 1), q - 1};
            return j < 5 ? ends[j] : in(-(q - 1), q - 1);
        }
        case Range::wide: {
            const int64_t ends[] = {0, -1, -(q - 1), q - 1, q, 2 * q - 1};
            return j < 6 ? ends[j] : in(-(q - 1), 2 * q - 1);
        }
        case Range::any: {
            const int64_t ends[] = {
                0, -1, q, -q, std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::min()};
            return j < 6 ? ends[j] : static_cast<int64_t>(rng());
        }
        case Range::high_words: {  // 13 magnitude bits above the low word's 63, bit 13 the sign
            const int64_t ends[] = {0, 0x1FFF, 0x2000, 0x3FFF, 1};
            return j < 5 ? ends[j] : in(0, 0x3FFF);
        }
        case Range::low_words: {
            const int64_t ends[] = {0, std::numeric_limits<int64_t>::max(), 1, std::numeric_limits<int64_t>::max(), 0};
            return j < 5 ? ends[j] : in(0, std::numeric_limits<int64_t>::max());
        }
    }
    return 0;
}

// The reference of each formula of the table: its input ranges (a, b, and the old output word where it
// accumulates) and the word it gives. A row whose formula has none here does not compile.
template <class Op>
struct Reference;

#define REFERENCE(Op, a_in, b_in, old_in, ...)                                                                    \
    template <>                                                                                                   \
    struct Reference<Op> {                                                                                        \
        static constexpr Range a_range = Range::a_in, b_range = Range::b_in, old_range = Range::old_in;           \
        static int64_t word([[maybe_unused]] int64_t a, [[maybe_unused]] int64_t b, [[maybe_unused]] int64_t old, \
                            [[maybe_unused]] const Limb& k) {                                                     \
            [[maybe_unused]] const int64_t q = k.q;                                                               \
            return __VA_ARGS__;                                                                                   \
        }                                                                                                         \
    };

REFERENCE(MontMultOp, lazy, lazy, lazy, product(a, b, q))
REFERENCE(MontMultReduce2QToQOp, lazy, lazy, lazy, minus_if(product(a, b, q), q))
REFERENCE(MontMultAddOp, lazy, lazy, lazy, minus_if(product(a, b, q) + old, 2 * q))
REFERENCE(MontEnterOp, lazy, lazy, lazy, product(a, k.c, q))
REFERENCE(MontEnterAddOp, lazy, lazy, lazy, minus_if(product(a, k.c, q) + old, 2 * q))
REFERENCE(MontEnterAddReduce2QToQOp, lazy, lazy, lazy, minus_if(minus_if(product(a, k.c, q) + old, 2 * q), q))
REFERENCE(MontEnterExitOp, lazy, lazy, lazy, montgomery(static_cast<u128>(product(a, k.c, q)), q))
REFERENCE(MontEnterExitReduce2QToQOp, lazy, lazy, lazy,
          minus_if(montgomery(static_cast<u128>(product(a, k.c, q)), q), q))
REFERENCE(MontSubEnterOp, lazy, lazy, lazy, product(lazy_difference(a, b, q), k.c, q))
REFERENCE(MontSubEnterReduce2QToQOp, lazy, lazy, lazy, minus_if(product(lazy_difference(a, b, q), k.c, q), q))
REFERENCE(MontAddOp, lazy, lazy, lazy, minus_if(a + b, 2 * q))
REFERENCE(MontSubtractOp, lazy, lazy, lazy, lazy_difference(a, b, q))
REFERENCE(MontAddReduce2QToQOp, lazy, lazy, lazy, (a + b) % q)
REFERENCE(MontSubReduce2QToQOp, lazy, lazy, lazy, lazy_difference(a, b, q) % q)
REFERENCE(Reduce2QToQOp, lazy, lazy, lazy, a % q)
REFERENCE(MakeUnsignedOp, centred, lazy, lazy, a < 0 ? a + q : a)
REFERENCE(MakeUnsignedReduce2QToQOp, wide, lazy, lazy, (a % q + q) % q)
REFERENCE(MakeSignedOp, reduced, lazy, lazy, a > q / 2 ? a - q : a)
REFERENCE(ReduceSignedOp, any, lazy, lazy, static_cast<int64_t>(((static_cast<__int128>(a) % q) + q) % q))
REFERENCE(NegateMakeUnsignedOp, reduced, lazy, lazy, q - a)
REFERENCE(Reduce2QToQNegateMakeUnsignedOp, lazy, lazy, lazy, q - a % q)
REFERENCE(ConcatenateMakeUnsignedOp, high_words, low_words, lazy, joined(a, b, q))
REFERENCE(GetRounderOp, any, lazy, lazy, static_cast<uint64_t>(a) > static_cast<uint64_t>(q) / 2 ? 1 : 0)
REFERENCE(AddScalarTiledOp, any, lazy, lazy,
          static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(k.c)))
REFERENCE(PowerOfTwoEnterOp, any, lazy, lazy, to_power_of_two(static_cast<u128>(static_cast<uint64_t>(a)) * k.c))
REFERENCE(PowerOfTwoEnterAddOp, any, lazy, any,
          to_power_of_two(to_power_of_two(static_cast<u128>(static_cast<uint64_t>(a)) * k.c) +
                          static_cast<u128>(static_cast<uint64_t>(old))))
REFERENCE(PowerOfTwoSubtractOp, any, any, lazy,
          to_power_of_two(static_cast<u128>(static_cast<uint64_t>(a)) + 2 * kPowerOfTwo -
                          to_power_of_two(static_cast<uint64_t>(b))))
REFERENCE(PowerOfTwoSubtractEnterOp, any, any, lazy,
          to_power_of_two(static_cast<u128>(to_power_of_two(static_cast<u128>(static_cast<uint64_t>(a)) +
                                                            2 * kPowerOfTwo - static_cast<uint64_t>(b))) *
                          k.c))
REFERENCE(PowerOfTwoMaskOp, any, lazy, lazy, to_power_of_two(static_cast<uint64_t>(a)))
REFERENCE(PowerOfTwoGetRounderOp, any, lazy, lazy, (static_cast<uint64_t>(a) >> (kBits - 1)) & 1)
REFERENCE(PowerOfTwoLeftShiftOp, any, lazy, lazy,
          static_cast<int64_t>((static_cast<uint64_t>(a) % (uint64_t{1} << (kBits - kShift))) << kShift))
REFERENCE(PowerOfTwoRightShiftOp, any, lazy, lazy, a >> kShift)
// The rescale by a removed prime (b its residue, c its inverse in Montgomery form, half_q the threshold):
// (a - b) c 2^-62 plus the rounder, or a c 2^-62 + b (q - c) 2^-62 plus the rounder, reduced to [0, q).
REFERENCE(RescaleNarrowOp, lazy, lazy, lazy,
          (product(lazy_difference(a, b, q), k.c, q) + (static_cast<uint64_t>(b) > static_cast<uint64_t>(q) / 2)) %
              q)
REFERENCE(RescaleWideOp, lazy, lazy, lazy,
          (product(a, k.c, q) + product(b, q - k.c, q) + (static_cast<uint64_t>(b) > static_cast<uint64_t>(q) / 2)) %
              q)
#undef REFERENCE

bool tiled(LimbRow rule) { return rule == LimbRow::source_row || rule == LimbRow::zero; }

// The row limb i reads or writes by a rule, with the offsets this test gives.
int row_of(LimbRow rule, int i) {
    switch (rule) {
        case LimbRow::limb:
            return i;
        case LimbRow::input_offset_0:
        case LimbRow::input_offset_1:
        case LimbRow::output_offset:
            return i + kOffset;
        case LimbRow::source_row:
            return kSourceRow;
        case LimbRow::zero:
            return 0;
    }
    return -1;
}

// The offset argument of a rule that takes one.
int32_t offset_of(LimbRow rule) {
    return rule == LimbRow::source_row ? kSourceRow : (tiled(rule) || rule == LimbRow::limb ? 0 : kOffset);
}

std::unique_ptr<Polynomial> make_polynomial() { return std::make_unique<Polynomial>(kRows, kN, 0, 0, true); }

std::unique_ptr<Polynomial> copy(const Polynomial& p) {
    auto c = make_polynomial();
    for (int r = 0; r < kRows; ++r) std::copy_n(p.row(r), kN, c->row(r));
    return c;
}

class ElementTableTest : public ::testing::Test {
protected:
    ElementTableTest() {
        // Moduli of 60 bits (the largest the lazy products allow) and of 36, by turns.
        const auto wide = ntt_primes(kLogN, 60, kRows), narrow = ntt_primes(kLogN, 36, kRows);
        for (int l = 0; l < kRows; ++l) {
            const uint64_t p = l % 2 == 0 ? wide[l] : narrow[l];
            uint64_t inverse = p;
            for (int i = 0; i < 6; ++i) inverse *= 2 - p * inverse;
            q.push_back(p);
            two_q.push_back(2 * p);
            q_prime.push_back((0 - inverse) & ((uint64_t{1} << 62) - 1));
            half_q.push_back(p >> 1);
            c.push_back(l == 0 ? p - 1 : rng() % p);
        }
    }

    // Limb i's modulus for the words of an operand row: a row every limb reads (a tiled one) takes the
    // smallest modulus of the job, whose range every limb accepts.
    int64_t modulus_for(LimbRow rule, int row) const {
        if (!tiled(rule))
            for (int i = 0; i < kCount; ++i)
                if (row_of(rule, i) == row) return static_cast<int64_t>(q[i]);
        int64_t m = static_cast<int64_t>(q[0]);
        for (int i = 0; i < kCount; ++i) m = std::min(m, static_cast<int64_t>(q[i]));
        return m;
    }

    std::unique_ptr<Polynomial> words(Range range, LimbRow rule) {
        auto p = make_polynomial();
        for (int r = 0; r < kRows; ++r)
            for (int j = 0; j < kN; ++j) p->row(r)[j] = pick(range, modulus_for(rule, r), (j + 3 * r) % kN, rng);
        return p;
    }

    LimbTables host_tables() const {
        return {.c = c.data(),
                .two_q = two_q.data(),
                .q = q.data(),
                .q_prime = q_prime.data(),
                .half_q = half_q.data(),
                .modulus = kPowerOfTwo,
                .addend = 2 * kPowerOfTwo,
                .bits = kBits,
                .shift = kShift};
    }

    // Each executor's words for the row J over operands a, b and the initial output, against the reference.
    template <class J>
    void check_row(const char* name);

    static void expect_words(const Polynomial& got, const Polynomial& want, const std::string& executor) {
        for (int r = 0; r < kRows; ++r)
            for (int j = 0; j < kN; ++j)
                ASSERT_EQ(got.row(r)[j], want.row(r)[j]) << executor << ": row " << r << " word " << j;
    }

    std::mt19937_64 rng{20261217};
    std::vector<uint64_t> q, two_q, q_prime, half_q, c;
};

class DeviceTables {
public:
    explicit DeviceTables(std::shared_ptr<CudaDevice> device) : device_(std::move(device)) {}
    ~DeviceTables() {
        for (uint64_t* p : tables_) device_->free(p);
        device_->sync();
    }
    const uint64_t* operator()(const std::vector<uint64_t>& host) {
        uint64_t* p = device_->allocate<uint64_t>(host.size());
        device_->copy_to_device(host.data(), p, host.size());
        tables_.push_back(p);
        return p;
    }

private:
    std::shared_ptr<CudaDevice> device_;
    std::vector<uint64_t*> tables_;
};

template <class J>
void ElementTableTest::check_row(const char* name) {
    using Op = typename J::OpType;
    using Ref = Reference<Op>;
    SCOPED_TRACE(name);
    constexpr ElementRules rules = J::rules();
    auto a = words(Ref::a_range, rules.in0);
    auto b = words(Ref::b_range, rules.in1);
    auto initial = words(Ref::old_range, rules.out);
    const auto operands = [&](const Polynomial* x, const Polynomial* y, Polynomial* out) {
        return ElementOperands{.a = x, .b = Op::inputs > 1 ? y : nullptr, .out = out};
    };
    const ElementRowOffsets offsets{
        .a = offset_of(rules.in0), .b = Op::inputs > 1 ? offset_of(rules.in1) : 0, .out = offset_of(rules.out)};

    auto want = copy(*initial);
    for (int i = 0; i < kCount; ++i) {
        const Limb k{.q = static_cast<int64_t>(q[i]), .c = static_cast<int64_t>(c[i])};
        const int64_t* x = a->row(row_of(rules.in0, i));
        const int64_t* y = b->row(row_of(rules.in1, i));
        int64_t* z = want->row(row_of(rules.out, i));
        for (int j = 0; j < kN; ++j) z[j] = Ref::word(x[j], Op::inputs > 1 ? y[j] : 0, z[j], k);
    }

    SerialBackend backend(kN, kLogN, 1 << kLogFft, kLogFft);
    auto serial = copy(*initial);
    backend.limbs().add_element<J>(operands(a.get(), b.get(), serial.get()), host_tables(), kCount, offsets);
    expect_words(*serial, *want, "cpu");

    for (int threads : {2, 5}) {
        JobScheduler scheduler(threads, kLogN, kLogFft - 1);
        auto staged = copy(*initial);
        scheduler.add_element<J>(operands(a.get(), b.get(), staged.get()), host_tables(), kCount, offsets);
        scheduler.run();
        expect_words(*staged, *want, "parallel, " + std::to_string(threads) + " workers");
    }

    // Pieces of 24 words (the last of a row shorter), run last first.
    auto pieces = copy(*initial);
    J job;
    job.bind(operands(a.get(), b.get(), pieces.get()), host_tables(), kCount, kN, offsets);
    TaskList tasks = job.make_tasks(24);
    EXPECT_EQ(tasks.size(), size_t{kCount * 3});
    for (auto t = tasks.rbegin(); t != tasks.rend(); ++t) (*t)->run();
    expect_words(*pieces, *want, "tasks of 24 words");

    CudaDeviceGuard current{0};
    auto device = std::make_shared<CudaDevice>(0);
    DeviceTables table(device);
    LimbTables device_tables = host_tables();
    device_tables.c = table(c), device_tables.two_q = table(two_q), device_tables.q = table(q);
    device_tables.q_prime = table(q_prime), device_tables.half_q = table(half_q);
    const auto upload = [&](const Polynomial& p) {
        auto g = PolynomialCUDA::allocate(kRows, kN, 0, 0, device);
        for (int r = 0; r < kRows; ++r) device->copy_to_device(p.row(r), g->row(r), kN);
        return g;
    };
    auto da = upload(*a), db = upload(*b);
    for (bool async : {false, true}) {
        CudaQueueCounts counts;
        counts.thread_count = 16;  // fewer threads than words: the grid-stride loop takes several steps
        counts.grid_size = 2;
        counts.log_coefficient_count = kLogN;
        counts.log_fft_length = kLogFft;
        CudaJobQueue queue(device, async, counts);
        auto out = upload(*initial);
        queue.add_element<J>(operands(da.get(), db.get(), out.get()), device_tables, kCount, offsets);
        queue.flush();
        device->sync();
        auto got = make_polynomial();
        for (int r = 0; r < kRows; ++r) device->copy_to_host(out->row(r), got->row(r), kN);
        expect_words(*got, *want, async ? "async gpu" : "gpu");
    }
}

TEST_F(ElementTableTest, EveryRowWritesTheWordsOfItsReferenceInEveryExecutor) {
    int rows = 0;
#define CHECK_ROW(Name, Op, in0, in1, out) \
    check_row<Name>(#Name);                \
    ++rows;
    OSTREL_ELEMENT_JOBS(CHECK_ROW)
#undef CHECK_ROW
    EXPECT_GT(rows, 0);
}

}  // namespace
}  // namespace ostrel::fhe
