// link: ostrel_exec
// The fused key-switching steps through the GPU queue, queued and at once, on devices 0 and 1: the
// device chains write the words of the serial loops on random rows.
#include <gtest/gtest.h>

#include <array>
#include <random>
#include <string>

#include "ostrel/cuda/cuda_device.h"
#include "ostrel/cuda/cuda_device_guard.h"
#include "ostrel/data/polynomial.h"
#include "ostrel/data/polynomial_cuda.h"
#include "ostrel/exec/cuda_job_queue.h"
#include "ostrel/exec/serial_backend.h"
#include "exec/switching_tables_support.h"

namespace ostrel::fhe {
namespace {

// Rows are 64 words long and there are five of them: level rows 0 to 2 come first and special rows
// 3 and 4 follow, so a row's index is also the index of its prime in q.
constexpr int kLogN = 6;
constexpr int kN = 1 << kLogN;
constexpr int kLevels = 3;
constexpr int kSpecials = 2;
constexpr int kRows = kLevels + kSpecials;

// Each test draws rows on the host, uploads copies, runs the serial loop on the host rows and the
// queue on the copies, then compares word by word. The parameter pairs the queue's mode with the
// device number.
class KeySwitchJobsCudaTest : public ::testing::TestWithParam<std::tuple<bool, int>> {
protected:
    // Runs after all members are initialised, so tables is already filled. The basis is listed by
    // position: the uploads must stay in the order of the fields of SwitchingBasisConstants, since
    // most are pointers of like type and a swap could still compile.
    KeySwitchJobsCudaTest() {
        const testing::SwitchingTables& t = tables;
        device_basis = {table(t.q),       table(t.q_prime),   table(t.two_q),           table(t.r2), table(t.forward),
                        table(t.inverse), table(t.inverse_n), table(t.special_product), kLevels,     kSpecials};
        CudaQueueCounts c;
        c.thread_count = 32;
        c.grid_size = 2;
        c.log_coefficient_count = kLogN;
        c.log_fft_length = kLogN - 1;
        queue = std::make_unique<CudaJobQueue>(device, std::get<0>(GetParam()), c);
    }
    // The queue goes first because its jobs hold pointers into the tables freed next. The cast
    // gives free a typed pointer, as device_tables keeps only void pointers.
    ~KeySwitchJobsCudaTest() override {
        queue.reset();
        for (void* p : device_tables) device->free(static_cast<char*>(p));
        device->sync();
    }

    // Copies a host vector to the device and records the pointer, so the result stays valid until
    // the fixture is destroyed and a test must not free it.
    template <class T>
    T* table(const std::vector<T>& host) {
        T* p = device->allocate<T>(host.size());
        device->copy_to_device(host.data(), p, host.size());
        device_tables.push_back(p);
        return p;
    }
    std::unique_ptr<Polynomial> random_rows(int rows, bool lazy) { return tables.random_rows(rows, lazy, rng); }
    std::unique_ptr<PolynomialCUDA> upload(const Polynomial& p) {
        auto g = PolynomialCUDA::allocate(p.row_count(), kN, 0, 0, device);
        for (int r = 0; r < p.row_count(); ++r) device->copy_to_device(p.row(r), g->row(r), kN);
        return g;
    }
    // Flushing comes before the sync because in queued mode the work may still be waiting in the
    // queue. The rows compared are those of want, and an ASSERT here leaves only this helper, so
    // the calling test goes on.
    void expect_equal(const PolynomialCUDA& got, const Polynomial& want, const std::string& what) {
        queue->flush();
        device->sync();
        for (int r = 0; r < want.row_count(); ++r) {
            std::vector<int64_t> row(kN);
            device->copy_to_host(got.row(r), row.data(), kN);
            for (int j = 0; j < kN; ++j) ASSERT_EQ(row[j], want.row(r)[j]) << what << " row " << r << " word " << j;
        }
    }

    // Declaration order matters from here on: the guard and the device precede the queue that
    // needs them, rng precedes tables, which draws from it, and q and host_basis refer to tables.
    CudaDeviceGuard current{std::get<1>(GetParam())};
    std::shared_ptr<CudaDevice> device = std::make_shared<CudaDevice>(std::get<1>(GetParam()));
    std::vector<void*> device_tables;
    std::unique_ptr<CudaJobQueue> queue;
    std::mt19937_64 rng{17};
    testing::SwitchingTables tables{kLogN, kLevels, kSpecials, rng};
    const std::vector<uint64_t>& q = tables.q;
    SwitchingBasisConstants host_basis = tables.host_basis(), device_basis{};
    SerialBackend backend{kN, kLogN, kN / 2, kLogN - 1};
};

TEST_P(KeySwitchJobsCudaTest, InverseNTTExit) {
    auto in = random_rows(kRows, true);
    // The output starts as random words, so a row that the device failed to write would differ
    // from the serial result.
    auto out = random_rows(kRows, true);
    // Uploading must precede the serial call, which overwrites out in place.
    auto d_in = upload(*in), d_out = upload(*out);
    queue->add_inverse_ntt_exit(d_in.get(), d_out.get(), device_basis);
    backend.inverse_ntt_exit(in.get(), out.get(), host_basis);
    expect_equal(*d_out, *out, "inverse ntt exit");
}

TEST_P(KeySwitchJobsCudaTest, SwitchingProducts) {
    auto input = random_rows(kLevels, false);
    auto input_ntt = random_rows(kLevels, true);
    auto radix0 = random_rows(2, false), radix1 = random_rows(1, false);
    std::vector<std::unique_ptr<Polynomial>> keys;
    for (int k = 0; k < 4; ++k) keys.push_back(random_rows(kRows, true));
    std::vector<uint64_t> products(kRows);
    for (int i = 0; i < kRows; ++i) products[i] = rng() % q[i];
    const uint64_t* d_products = table(products);
    auto addend0 = random_rows(kLevels, true), addend1 = random_rows(kLevels, true);
    auto d_input = upload(*input), d_input_ntt = upload(*input_ntt), d_radix0 = upload(*radix0),
         d_radix1 = upload(*radix1), d_addend0 = upload(*addend0), d_addend1 = upload(*addend1);
    std::vector<std::unique_ptr<PolynomialCUDA>> d_keys;
    for (auto& k : keys) d_keys.push_back(upload(*k));
    for (bool with_ntt : {false, true}) {
        SCOPED_TRACE(with_ntt ? "input in NTT form given" : "coefficient input only");
        // Builds the same two digits for either side, changing only where the pointers lead. Digit
        // 0 spans level rows 0 and 1 and digit 1 spans row 2, which together make the three
        // levels. Entries of basis_products that are not set stay null through the value
        // initialisation.
        auto digits = [&](bool on_device) {
            std::array<SwitchingDigit, 2> d{};
            d[0].radix = on_device ? static_cast<Polynomial*>(d_radix0.get()) : radix0.get();
            d[0].key0 = on_device ? static_cast<Polynomial*>(d_keys[0].get()) : keys[0].get();
            d[0].key1 = on_device ? static_cast<Polynomial*>(d_keys[1].get()) : keys[1].get();
            d[0].basis_products[1] = on_device ? d_products : products.data();
            d[0].first_row = 0, d[0].row_count = 2;
            d[1].radix = on_device ? static_cast<Polynomial*>(d_radix1.get()) : radix1.get();
            d[1].key0 = on_device ? static_cast<Polynomial*>(d_keys[2].get()) : keys[2].get();
            d[1].key1 = on_device ? static_cast<Polynomial*>(d_keys[3].get()) : keys[3].get();
            d[1].first_row = 2, d[1].row_count = 1;
            return d;
        };
        // Fresh accumulators for each pass, uploaded before the serial loop writes into the host
        // ones.
        auto acc0 = random_rows(kRows, true), acc1 = random_rows(kRows, true);
        auto d_acc0 = upload(*acc0), d_acc1 = upload(*acc1);
        std::vector<int64_t> scratch(2 * kN);  // two digits' terms
        auto host_digits = digits(false);
        // Without the NTT form the second addend is dropped as well, so the two passes cover both
        // optional pointers absent and both present.
        SwitchingProducts work{input.get(),   with_ntt ? input_ntt.get() : nullptr, host_digits.data(), 2,
                               addend0.get(), with_ntt ? addend1.get() : nullptr,   acc0.get(),         acc1.get(),
                               scratch.data()};
        backend.switching_products(host_basis, work);
        auto device_digits = digits(true);
        SwitchingProducts device_work{
            d_input.get(),   with_ntt ? d_input_ntt.get() : nullptr, device_digits.data(), 2,
            d_addend0.get(), with_ntt ? d_addend1.get() : nullptr,   d_acc0.get(),         d_acc1.get(),
            nullptr};
        // The device record passes a null scratch pointer; only the serial loop is handed a host
        // buffer.
        queue->add_switching_products(device_basis, device_work);
        // This write happens before expect_equal flushes the queue, so a queued job that still
        // read the caller's array could meet the null key.
        device_digits[0].key0 = nullptr;  // the job keeps its own copy of the caller's records
        expect_equal(*d_acc0, *acc0, "acc0");
        expect_equal(*d_acc1, *acc1, "acc1");
    }
}

TEST_P(KeySwitchJobsCudaTest, DivisionBySpecialPrimes) {
    // One table per special prime, with entry i reduced modulo q[i].
    std::vector<std::vector<uint64_t>> inverse_tables(kSpecials, std::vector<uint64_t>(kRows));
    for (auto& t : inverse_tables)
        for (int i = 0; i < kRows; ++i) t[i] = rng() % q[i];
    // The two initialisers match kSpecials by hand; with a larger kSpecials the further pointers
    // would be null.
    const uint64_t* inverses[kSpecials] = {inverse_tables[0].data(), inverse_tables[1].data()};
    const uint64_t* d_inverses[kSpecials] = {table(inverse_tables[0]), table(inverse_tables[1])};
    // The factors and shifts go to the queue's division alone; the serial call below takes no
    // counterpart for them.
    const uint64_t* d_factors = table(tables.plain_inverse_n);
    const int64_t* d_shifts = table(tables.shifts);
    auto addend = random_rows(kLevels, false);
    auto d_addend = upload(*addend);
    for (bool with_addend : {false, true}) {
        SCOPED_TRACE(with_addend ? "with addend" : "without addend");
        // y is drawn anew in each pass because the division works on its special rows in place.
        // Only z is compared here.
        auto y = random_rows(kRows, true);
        auto z = random_rows(kLevels, true);
        auto d_y = upload(*y), d_z = upload(*z);
        queue->add_divide_by_special_primes(d_y.get(), d_z.get(), d_inverses, with_addend ? d_addend.get() : nullptr,
                                            device_basis, d_factors, d_shifts);
        std::vector<int64_t> scratch(kN);
        backend.divide_by_special_primes(y.get(), z.get(), inverses, with_addend ? addend.get() : nullptr,
                                         scratch.data(), host_basis);
        expect_equal(*d_z, *z, "z");
    }
}

// Two modes times two devices give four instances. The name is built from both parameters, as
// GoogleTest needs distinct names of letters, digits and underscores: true with device 1 becomes
// AsyncGpuDevice1.
INSTANTIATE_TEST_SUITE_P(Modes, KeySwitchJobsCudaTest, ::testing::Combine(::testing::Bool(), ::testing::Values(0, 1)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param) ? "AsyncGpu" : "Gpu") + "Device" +
                                    std::to_string(std::get<1>(info.param));
                         });

}  // namespace
}  // namespace ostrel::fhe
