// Memory traffic of one key switch on the device route, at the ring of `ostrel_pipeline_bench 16 4`
// (log N 16, four special primes, key level): the bytes the launches of one relinearization's key switch
// and of one rotation's read and write, beside the floor on paper (the key and the input read once, the
// output written once), and their ratio. Then the same device chains (switching products and the two
// divisions by the special primes, as CudaJobQueue runs them) run once on the emulated device, to show
// the shapes launch; their time on the emulator says nothing about a GPU and is not printed.
//
// The launch bytes come from the launch sequence of the device route (cuda/kernels/key_switch_kernels.cu
// and the core's digit extension): every launch over L limbs reads each row it names and writes each row
// it writes, once per limb (a row shared by all limbs, such as a digit's rows, is counted for every limb
// that reads it: no cache); a transform of 2t < N words per block is two launches, each reading and
// writing its rows once.
//
// usage: ostrel_key_switch_device_bench [--no-run]
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <vector>

#include "ostrel/ckks/core/ckks_context.h"
#include "ostrel/ckks/core/ckks_engine_core.h"
#include "ostrel/ckks/engine/ckks_engine.h"
#include "ostrel/ckks/engine/engine_factories.h"
#include "ostrel/cuda/cuda_device.h"
#include "ostrel/data/key_data.h"
#include "ostrel/data/polynomial_cuda.h"
#include "ostrel/data/relinearization_key.h"
#include "ostrel/exec/cuda_job_queue.h"
#include "ostrel/params/modular.h"

namespace ostrel::fhe {
namespace {

// Bytes read and written by the launches of one key switch of a coefficient-form input over L level
// rows, K special rows and the given digits (first row, row count), on N words per row.
struct Traffic {
    double read = 0, written = 0;
    void rows(double r, double w, double n) { read += r * n * 8, written += w * n * 8; }
};

Traffic key_switch_launches(int L, int K, const std::vector<std::pair<int, int>>& digits, double N, int passes) {
    Traffic t;
    const int rows = L + K;
    bool first = true;
    for (const auto& [first_row, count] : digits) {
        // Digit extension (core primitives): the digit's rows copied, then each mixed-radix step.
        t.rows(count, count, N);
        for (int j = 1; j < count; ++j) {
            t.rows(2, 1, N);  // v_j = (x[row] - v_j) (q_0 .. q_(j-1))^-1
            const int later = count - 1 - j;
            if (later > 0) t.rows(2 * later, later, N);  // the tiled v_j into each later row
        }
        // Switching products: X modulo the other rows from the digit's rows, own rows from the input;
        // all into NTT form; then times the key pair into the accumulators.
        const int other = rows - count;
        t.rows(double(other) * count, other, N);
        t.rows(count, count, N);
        t.rows(double(passes) * rows, double(passes) * rows, N);
        t.rows(3.0 * rows + (first ? 0 : 2.0 * rows), 2.0 * rows, N);
        first = false;
    }
    // Two divisions by the special primes (acc0 into z0, acc1 into z1).
    for (int d = 0; d < 2; ++d) {
        t.rows(double(passes) * K, double(passes) * K, N);  // special rows out of NTT form
        t.rows(K, K, N);                                    // out of Montgomery form
        t.rows(K, K, N);                                    // into [0, q)
        for (int i = 0; i < K; ++i) {
            const int e = K - 1 - i;  // special rows below the removed one
            if (e > 0) t.rows(2.0 * e, e, N);
        }
        t.rows(double(passes) * L, double(passes) * L, N);  // level rows out of NTT form, into scratch
        t.rows(double(L) * (1 + K), L, N);                  // the division of every level row
    }
    return t;
}

int run(bool launch) {
    std::unique_ptr<CKKSEngine> engine = engine_from_log_sizes(16, 4, "cpu", std::nullopt, false, false);
    CKKSEngineCore& core = engine->core();
    const CKKSParameters& p = core.parameters();
    const int level = p.key_level();
    auto secret = core.create_secret_key(level);
    auto relinearization = core.create_relinearization_key(*secret, level);
    const int text_basis = p.level_moduli_id(level);
    const int key_basis = p.key_moduli_id(text_basis);
    const int ntt_basis = p.ntt_moduli_id(key_basis);
    const std::vector<ModuliPartition>& partition =
        core.partition_cache().partition_indices(key_basis, relinearization->key()->moduli_id());
    const int L = p.chain_count(ntt_basis, false);
    const int K = p.chain_count(ntt_basis, true) - L;
    const double N = static_cast<double>(core.context().coeff_count());
    const int log_n = core.context().log_coeff_count();
    std::vector<std::pair<int, int>> digits;
    for (const ModuliPartition& d : partition) digits.emplace_back(d.first_index, d.count);
    // The transform's block: 512 threads as the "gpu" queue launches it, raised to cover whole columns;
    // below N / 2 words per block it takes two launches.
    const int t = 512;
    const int passes = 2 * t < (1 << log_n) ? 2 : 1;

    std::printf("ring: log N %d, %d level rows, %d special rows, %zu digits of", log_n, L, K, digits.size());
    for (const auto& d : digits) std::printf(" %d", d.second);
    std::printf(" rows\n");
    const double key = double(digits.size()) * 2 * (L + K) * N * 8;
    const double floor = key + L * N * 8 + 2.0 * L * N * 8;
    const Traffic relin = key_switch_launches(L, K, digits, N, passes);
    // A rotation adds the automorphism of both polynomials before its key switch (read and write 2L rows)
    // and the sum of the rotated first polynomial into the result (read 2L rows, write L).
    Traffic rotation = relin;
    rotation.rows(2.0 * L, 2.0 * L, N);
    rotation.rows(2.0 * L, L, N);
    const double rotation_floor = floor + 2.0 * L * N * 8;
    auto line = [](const char* what, const Traffic& t, double floor_bytes) {
        const double total = t.read + t.written;
        std::printf("%s\tlaunches read %.1f MB write %.1f MB total %.1f MB\tfloor %.1f MB\tratio %.2f\n", what,
                    t.read / 1e6, t.written / 1e6, total / 1e6, floor_bytes / 1e6, total / floor_bytes);
    };
    line("relinearize key switch", relin, floor);
    line("rotate", rotation, rotation_floor);
    if (!launch) return 0;

    // The device chains once on emulated device 0, over random rows of the same shapes.
    CKKSContext context(*engine->config());
    auto device = std::make_shared<CudaDevice>(0);
    context.to_device(device);
    CudaQueueCounts counts;
    counts.thread_count = 512;
    counts.grid_size = 8;
    counts.log_coefficient_count = log_n;
    counts.log_fft_length = context.log_fft_length();
    CudaJobQueue queue(device, false, counts);
    std::mt19937_64 rng(5);
    const uint64_t* q = context.moduli(ntt_basis, false);
    auto random_rows = [&](int count, bool lazy) {
        auto g = PolynomialCUDA::allocate(static_cast<uint8_t>(count), static_cast<uint32_t>(N), 0,
                                          static_cast<uint16_t>(ntt_basis), device);
        std::vector<int64_t> row(static_cast<size_t>(N));
        for (int r = 0; r < count; ++r) {
            const uint64_t bound = (lazy ? 2 : 1) * q[r];
            for (auto& w : row) w = static_cast<int64_t>(rng() % bound);
            device->copy_to_device(row.data(), g->row(static_cast<size_t>(r)), row.size());
        }
        return g;
    };
    auto upload = [&](const std::vector<uint64_t>& host) {
        uint64_t* d = device->allocate<uint64_t>(host.size());
        device->copy_to_device(host.data(), d, host.size());
        return d;
    };
    SwitchingBasisConstants basis{};
    basis.q = context.moduli(ntt_basis, true);
    basis.q_prime = context.montgomery_constants(ntt_basis, true);
    basis.two_q = context.twice_moduli(ntt_basis, true);
    basis.montgomery_square = context.montgomery_squares(ntt_basis, true);
    basis.forward_twiddles = context.forward_twiddles(ntt_basis, true);
    basis.inverse_twiddles = context.inverse_twiddles(ntt_basis, true);
    basis.inverse_degree = context.inverse_degree_factors(ntt_basis, true);
    basis.special_product = context.extension_products(ntt_basis, true);
    basis.level_rows = L, basis.special_rows = K;
    std::vector<uint64_t> products(static_cast<size_t>(L + K)), factors(static_cast<size_t>(L));
    std::vector<uint64_t> shifts(static_cast<size_t>(L));
    for (int r = 0; r < L + K; ++r) products[static_cast<size_t>(r)] = rng() % q[r];
    for (int r = 0; r < L; ++r) {
        const auto qs = static_cast<int64_t>(q[r]);
        factors[static_cast<size_t>(r)] = static_cast<uint64_t>(mod_inverse(static_cast<int64_t>(N) % qs, qs));
        shifts[static_cast<size_t>(r)] = static_cast<uint64_t>(qs * ((int64_t{1} << 61) / qs + 1));
    }
    uint64_t* d_products = upload(products);
    uint64_t* d_factors = upload(factors);
    uint64_t* d_shifts = upload(shifts);
    auto input = random_rows(L, false);
    std::vector<std::unique_ptr<PolynomialCUDA>> radix, keys;
    std::vector<SwitchingDigit> switching(digits.size());
    for (size_t j = 0; j < digits.size(); ++j) {
        radix.push_back(random_rows(digits[j].second, false));
        keys.push_back(random_rows(L + K, true));
        keys.push_back(random_rows(L + K, true));
        SwitchingDigit& d = switching[j];
        d.radix = radix.back().get();
        for (int i = 1; i < digits[j].second; ++i) d.basis_products[i] = d_products;
        d.key0 = keys[2 * j].get(), d.key1 = keys[2 * j + 1].get();
        d.first_row = digits[j].first, d.row_count = digits[j].second;
    }
    auto acc0 = random_rows(L + K, true), acc1 = random_rows(L + K, true);
    auto z0 = random_rows(L, true), z1 = random_rows(L, true);
    device->sync();
    SwitchingProducts work{input.get(), nullptr, switching.data(), static_cast<int32_t>(switching.size()),
                           nullptr,     nullptr, acc0.get(),       acc1.get(),
                           nullptr};
    const std::vector<const uint64_t*> inverses = context.mod_down_inverses(ntt_basis, true);
    const auto start = std::chrono::steady_clock::now();
    queue.add_switching_products(basis, work);
    queue.add_divide_by_special_primes(acc0.get(), z0.get(), inverses.data(), nullptr, basis, d_factors,
                                       reinterpret_cast<const int64_t*>(d_shifts));
    queue.add_divide_by_special_primes(acc1.get(), z1.get(), inverses.data(), nullptr, basis, d_factors,
                                       reinterpret_cast<const int64_t*>(d_shifts));
    queue.flush();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("device chains ran on the emulated device (%.1f s of emulation)\n", seconds);
    for (uint64_t* d : {d_products, d_factors, d_shifts}) device->free(d);
    device->sync();
    return 0;
}

}  // namespace
}  // namespace ostrel::fhe

int main(int argc, char** argv) {
    const bool launch = !(argc > 1 && std::strcmp(argv[1], "--no-run") == 0);
    return ostrel::fhe::run(launch);
}
