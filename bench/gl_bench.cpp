// The GL transforms of one limb at the default shape (256, 32, 32): W = 64, H = 32, D = 257, 526,336
// words. Each figure is the best of several runs, printed beside the CKKS forward NTT of a log N 16
// limb and a mont_mult_add pass measured in the same process, with the two ratios the GL core is held
// to: the depth (Rader) transform against its two cyclic row transforms alone, and one row of
// mont_matmul against 32 mont_mult_add passes over a limb.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <random>
#include <vector>

#include "ostrel/gl/morvo_engine_core.h"
#include "ostrel/kernels/gl_transforms.h"
#include "ostrel/kernels/montgomery.h"
#include "ostrel/kernels/ntt.h"
#include "ostrel/params/ntt_modulus.h"
#include "ostrel/params/ntt_primes.h"

using namespace ostrel::fhe;

namespace {

double best_ms(const std::function<void()>& f, int runs = 7) {
    f();  // warm: pages and caches
    double best = 1e300;
    for (int i = 0; i < runs; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        f();
        const auto t1 = std::chrono::steady_clock::now();
        best = std::min(best, std::chrono::duration<double, std::milli>(t1 - t0).count());
    }
    return best;
}

void line(const char* name, double ms, double ops, const char* unit) {
    std::printf("%-40s %10.3f ms  %8.3f ns/%s\n", name, ms, ms * 1e6 / ops, unit);
}

}  // namespace

int main() {
    MorvoEngineCore core{MorvoConfig{}};
    const MorvoParameters& P = core.parameters();
    const int64_t W = P.width(), H = P.height(), D = P.depth_length(), L = P.depth_count();
    const int64_t limb = P.limb_size();
    const int log_l = P.log_depth_count();
    const int32_t m = P.scale_prime_count();  // one row: the base prime
    auto x = core.new_level_polynomial(m, false);
    auto y = core.new_level_polynomial(m, false);
    auto z = core.new_level_polynomial(m, false);
    const auto q = static_cast<int64_t>(P.prime_chain()[m]);
    std::mt19937_64 rng(1);
    for (auto* p : {x.get(), y.get(), z.get()})
        for (int64_t j = 0; j < limb; ++j) p->row(0)[j] = static_cast<int64_t>(rng() % static_cast<uint64_t>(q));

    // Baselines: the CKKS forward NTT of a log N 16 limb and a mont_mult_add pass over a GL limb.
    const int log_n = 16, n = 1 << log_n;
    const uint64_t ckks_q = ntt_primes(log_n, 60, 1).front();
    NTTModulus tables;
    build_ntt_tables(tables, ckks_q, uint64_t{1} << 62, log_n, n, inverse_twiddle_order(log_n));
    std::vector<int64_t> ckks_row(n);
    for (int64_t& v : ckks_row) v = static_cast<int64_t>(rng() % ckks_q);
    const double ckks_ntt = best_ms([&] {
        forward_ntt(ckks_row.data(), ckks_row.data(), tables.forward_twiddles.data(), 2 * int64_t(ckks_q),
                    int64_t(ckks_q), int64_t(tables.montgomery_q_prime), n, log_n);
    });
    const auto qp = static_cast<int64_t>(*core.context().montgomery_constants(m, 0, false));
    const double mult_add = best_ms([&] { mont_mult_add(x->row(0), y->row(0), z->row(0), 2 * q, q, qp, limb); });

    const double width_bf = double(W / 2) * P.log_width() * H * D;
    const double height_bf = double(H / 2) * P.log_height() * W * D;
    const double split_bf = double(W / 2) * H * D;
    const double depth_bf = 2.0 * (L / 2) * log_l * W * H;
    const double ntt4 = best_ms([&] { core.ntt_4d(*x, *y, m, 1); });
    const double intt4 = best_ms([&] { core.intt_4d(*y, *z, m, 1); });
    const double ntt3 = best_ms([&] { core.ntt_3d(*x, *y, m, 1); });
    const double intt3 = best_ms([&] { core.intt_3d(*y, *z, m, 1); });
    const double ntt2 = best_ms([&] { core.ntt_2d(*x, *y, m, 1); });
    const double intt2 = best_ms([&] { core.intt_2d(*y, *z, m, 1); });
    const double depth = best_ms([&] { core.depth_ntt(*x, *y, m, 1); });
    const uint64_t* dif = core.context().depth_twiddles(m, 0, false);
    const uint64_t* dit = core.context().depth_inverse_twiddles(m, 0, false);
    std::vector<int64_t> rows(x->row(0), x->row(0) + L * W * H);
    const double cyclic = best_ms([&] {
        cyclic_ntt_dif_rows(rows.data(), rows.data(), dif, 2 * q, q, qp, int(L), log_l, W * H);
        cyclic_ntt_dit_rows(rows.data(), rows.data(), dit, 2 * q, q, qp, int(L), log_l, W * H);
    });
    const double matmul = best_ms([&] { core.mont_matmul(*x, *y, *z, m, 1); }, 3);

    std::printf("GL limb (256, 32, 32): %lld words; prime %lld bits\n", static_cast<long long>(limb),
                static_cast<long long>(64 - __builtin_clzll(static_cast<uint64_t>(q))));
    line("CKKS forward NTT, log N 16 limb", ckks_ntt, double(n / 2) * log_n, "butterfly");
    line("mont_mult_add pass over a GL limb", mult_add, double(limb), "product");
    line("GL NTT 4D", ntt4, width_bf + height_bf + depth_bf, "butterfly");
    line("GL INTT 4D", intt4, width_bf + height_bf + depth_bf, "butterfly");
    line("GL NTT 3D", ntt3, width_bf + depth_bf, "butterfly");
    line("GL INTT 3D", intt3, width_bf + depth_bf, "butterfly");
    line("GL NTT 2D", ntt2, split_bf + depth_bf, "butterfly");
    line("GL INTT 2D", intt2, split_bf + depth_bf, "butterfly");
    line("GL depth (Rader) transform", depth, depth_bf, "butterfly");
    line("its two cyclic row transforms (256)", cyclic, depth_bf, "butterfly");
    line("mont_matmul, one row", matmul, 2.0 * D * H * H * H, "product");
    std::printf("\ndepth / two cyclic transforms      = %.3f (target <= 1.30)\n", depth / cyclic);
    std::printf("mont_matmul / (32 x mont_mult_add) = %.3f (target <= 1.30)\n", matmul / (32 * mult_add));
    std::printf("GL NTT 4D / CKKS log N 16 NTT      = %.3f\n", ntt4 / ckks_ntt);
    return 0;
}
