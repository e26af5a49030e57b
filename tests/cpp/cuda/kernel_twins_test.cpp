// link: ostrel_ckks_core
// Device kernels against their CPU twins on the emulated device: one table of kernels, each run over
// every launch configuration (limb counts, thread counts, grid sizes, element counts that are no
// multiple of T x G) on random rows in the kernel's input range, and compared word for word with
// the row kernels of the host (the GPU-only kernels with their plain expected values). Later kernel
// families add their rows to the same table. Then the edge cases of each family.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <complex>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "cuda/device_arena.h"
#include "ostrel/ckks/core/decode_parameters.h"
#include "ostrel/data/polynomial.h"
#include "ostrel/cuda/cuda_device.h"
#include "ostrel/cuda/cuda_memory.h"
#include "ostrel/cuda/kernels/conversion_kernels.h"
#include "ostrel/cuda/kernels/data_movement_kernels.h"
#include "ostrel/cuda/kernels/encoding_fft_kernels.h"
#include "ostrel/cuda/kernels/gather_kernels.h"
#include "ostrel/cuda/kernels/key_switch_kernels.h"
#include "ostrel/cuda/kernels/montgomery_kernels.h"
#include "ostrel/cuda/kernels/ntt_kernels.h"
#include "ostrel/cuda/kernels/power_of_two_kernels.h"
#include "ostrel/cuda/kernels/random_kernels.h"
#include "ostrel/exec/random_sampler.h"
#include "ostrel/exec/rns_to_double.h"
#include "ostrel/exec/serial_backend.h"
#include "ostrel/kernels/automorphism.h"
#include "ostrel/kernels/chacha20.h"
#include "ostrel/kernels/dcheck.h"
#include "ostrel/kernels/encoding_fft.h"
#include "ostrel/kernels/key_switch_kernels.h"
#include "ostrel/kernels/limb_kernels.h"
#include "ostrel/kernels/montgomery.h"
#include "ostrel/kernels/ntt.h"
#include "ostrel/kernels/power_of_two.h"
#include "ostrel/kernels/rns_conversion.h"
#include "ostrel/params/modular.h"
#include "ostrel/params/ntt_modulus.h"
#include "ostrel/params/ntt_primes.h"

namespace ostrel::fhe {
namespace {

// One launch configuration and its moduli tables (host and device).
struct Env {
    // L counts the limb rows, n the words per row, T the threads per block and G the blocks of the
    // grid. The launches below pass them on as rows, count, threads and grid. Some twins replace n
    // by a length of their own, such as N = 1024 for the transforms or a count rounded down to a
    // tiling factor.
    int L, n, T, G;
    // The host tables hold one entry per limb and share its index l: two_q is 2q, half is q >> 1,
    // and q_prime is the Montgomery constant for R = kR. make_env fills them together, so they
    // must stay the same length.
    std::vector<uint64_t> q, two_q, half, q_prime, c;  // c: R^2 mod q (enters Montgomery form)
    // Device copies of the five host tables, in the same limb order. They are uploaded through the
    // arena, so an Env is usable only while the arena it was built with is alive.
    uint64_t *d_q, *d_two_q, *d_half, *d_q_prime, *d_c;
    // The twins draw their inputs from this generator in program order. Swapping two draws inside
    // a twin, or adding one, changes the data of everything drawn after it in that run.
    std::mt19937_64 rng;
    CudaDevice& device;
    DeviceArena& arena;

    // std::uniform_int_distribution includes both ends, hence hi - 1 for the half-open range [lo,
    // hi). The range must not be empty, so lo < hi is required. A caller that passes the largest
    // int64_t as hi gets at most that value minus one.
    int64_t uniform(int64_t lo, int64_t hi) { return std::uniform_int_distribution<int64_t>(lo, hi - 1)(rng); }
    // The smallest modulus bounds the inputs that are one row shared by all limbs, because such a
    // row has to be in range for each of them. q must not be empty, since the iterator is
    // dereferenced.
    int64_t min_q() const { return static_cast<int64_t>(*std::min_element(q.begin(), q.end())); }
    // L rows (or `rows`), values in [lo(l), hi(l)).
    Rows random(const std::function<int64_t(int)>& lo, const std::function<int64_t(int)>& hi, int rows = -1,
                int count = -1) {
        // A negative argument selects the default, L rows or n words. Zero is taken literally,
        // which divide_row_kernel relies on when it asks for 0 special rows.
        Rows r(rows < 0 ? L : rows, std::vector<int64_t>(count < 0 ? n : count));
        // The bounds are asked for per row with the row index, so a caller that uses q[l] needs at
        // least as many moduli as rows. Rows are filled one after the other, which fixes the order
        // of the draws.
        for (std::size_t l = 0; l < r.size(); ++l)
            for (auto& x : r[l]) x = uniform(lo(static_cast<int>(l)), hi(static_cast<int>(l)));
        return r;
    }
    // Lazy residues lie in [0, 2q), a range in which a residue r has the two representatives r and
    // r + q. Kernels that accept it are fed both forms this way.
    Rows lazy() {
        return random([](int) { return 0; }, [&](int l) { return 2 * static_cast<int64_t>(q[l]); });
    }
    // Fully reduced residues in [0, q), for the kernels whose input range excludes the second
    // representative.
    Rows reduced() {
        return random([](int) { return 0; }, [&](int l) { return static_cast<int64_t>(q[l]); });
    }
    // One row usable for every limb: below 2 min q.
    Rows lazy_row0() {
        // With the 59, 50 and 30 bit primes the bound is twice the 30 bit one, so the words stay
        // below 2^31 and are lazy residues for the large primes as well.
        return random([](int) { return 0; }, [&](int) { return 2 * min_q(); }, 1);
    }
    // The host row kernels take signed words while the tables are unsigned. The casts lose nothing
    // here: the largest prime has 59 bits, so even 2q fits in 60.
    int64_t sq(int l) const { return static_cast<int64_t>(q[l]); }
    int64_t sqp(int l) const { return static_cast<int64_t>(q_prime[l]); }
    int64_t sc(int l) const { return static_cast<int64_t>(c[l]); }
    int64_t s2q(int l) const { return static_cast<int64_t>(two_q[l]); }
};

// Label of a launch configuration for failure messages. Together with the kernel name it tells
// which of the many runs of the table failed.
std::string where(const Env& e) {
    return "L=" + std::to_string(e.L) + " n=" + std::to_string(e.n) + " T=" + std::to_string(e.T) +
           " G=" + std::to_string(e.G);
}

// ---- the twin table ----

struct Twin {
    // The name appears in failure messages and is not a key. Several entries may share one, for
    // instance the three term counts of mont_dot_tiled_kernel, so it does not always tell the
    // variants apart.
    const char* kernel;
    // Runs the device kernel and the host twin on the same inputs; returns (device, host) rows.
    std::function<std::pair<Rows, Rows>(Env&)> run;
};

// Host rows out[l] = f(l, inputs...) applied limb by limb.
template <class F>
Rows per_limb(int rows, int count, F&& f) {
    // The rows start as zeros and f receives a raw pointer to its row, so it has to stay within
    // count words. Words that f leaves alone are compared as 0.
    Rows out(rows, std::vector<int64_t>(count));
    for (int l = 0; l < rows; ++l) f(l, out[l].data());
    return out;
}

// Each entry follows the same path: draw host inputs, place them and an output table in the arena,
// launch, then return the downloaded output beside the host result. The input ranges are part of
// the test, since both sides are compared bit for bit and not modulo q. A kernel and its twin must
// therefore choose the same representative of a residue.
std::vector<Twin> montgomery_twins() {
    std::vector<Twin> t;
    t.push_back({"mont_mult_kernel", [](Env& e) {
                     // Both factors are lazy, so a product can reach almost 4q^2. With a 59 bit q
                     // that is below 2^120, which fits in 128 bits.
                     Rows a = e.lazy(), b = e.lazy();
                     // The output table starts as L rows of n zeros, so a word the kernel skipped
                     // would read as 0 and differ from a nonzero product.
                     int64_t** out = e.arena.rows(Rows(e.L, std::vector<int64_t>(e.n)));
                     launch_mont_mult_kernel(
                         {.a = e.arena.rows(a), .b = e.arena.rows(b), .out = out}, {.q = e.d_q, .q_prime = e.d_q_prime},
                         {.rows = e.L, .count = e.n, .threads = e.T, .grid = e.G, .device = e.device});
                     return std::pair{e.arena.download(out), per_limb(e.L, e.n, [&](int l, int64_t* o) {
                                          mont_mult(a[l].data(), b[l].data(), o, e.sq(l), e.sqp(l), e.n);
                                      })};
                 }});
    t.push_back({"mont_mult_reduce_2q_to_q_kernel", [](Env& e) {
                     Rows a = e.lazy(), b = e.lazy();
                     // Copying a gives the output its shape and leaves old input words in it. A
                     // word that the kernel skipped would keep a's value, which fails the
                     // comparison unless it happens to equal the reduced product.
                     int64_t** out = e.arena.rows(a);
                     launch_mont_mult_reduce_2q_to_q_kernel(
                         {.a = e.arena.rows(a), .b = e.arena.rows(b), .out = out}, {.q = e.d_q, .q_prime = e.d_q_prime},
                         {.rows = e.L, .count = e.n, .threads = e.T, .grid = e.G, .device = e.device});
                     return std::pair{e.arena.download(out), per_limb(e.L, e.n, [&](int l, int64_t* o) {
                                          mont_mult_reduce_2q_to_q(a[l].data(), b[l].data(), o, e.sq(l), e.sqp(l), e.n);
                                      })};
                 }});
    t.push_back({"mont_mult_add_kernel", [](Env& e) {
                     // acc is both an input and the result. Its starting words are random lazy
                     // residues, so the addition is tested on a filled accumulator and not just on
                     // zeros.
                     Rows a = e.lazy(), b = e.lazy(), acc = e.lazy();
                     // The accumulator goes to the device before the host twin below adds into acc
                     // in place. Uploading it afterwards would start the device from the finished
                     // host sums.
                     int64_t** out = e.arena.rows(acc);
                     launch_mont_mult_add_kernel(
                         {.a = e.arena.rows(a), .b = e.arena.rows(b), .out = out},
                         {.two_q = e.d_two_q, .q = e.d_q, .q_prime = e.d_q_prime},
                         {.rows = e.L, .count = e.n, .threads = e.T, .grid = e.G, .device = e.device});
                     // The host works in place on acc, so the vector that held the start values is
                     // returned as the expected result.
                     for (int l = 0; l < e.L; ++l)
                         mont_mult_add(a[l].data(), b[l].data(), acc[l].data(), e.s2q(l), e.sq(l), e.sqp(l), e.n);
                     return std::pair{e.arena.download(out), acc};
                 }});
    t.push_back({"mont_mult_tiled_by_height_kernel", [](Env& e) {
                     // The length has to be a whole number of tiles, so the rest of n is dropped.
                     // For n = 1004 the height is 125 and count is 1000, and for n = 1035 they are
                     // 129 and 1032.
                     const int shift = 3, width = 1 << shift, height = e.n / width, count = height * width;
                     Rows a = e.random([](int) { return 0; }, [&](int l) { return 2 * e.sq(l); }, e.L, count);
                     // b has height words against height x width in a, so one word of b serves
                     // eight words of a. Giving b the full count would hide a kernel that reads b
                     // at the wrong index.
                     Rows b = e.random([](int) { return 0; }, [&](int l) { return 2 * e.sq(l); }, e.L, height);
                     int64_t** out = e.arena.rows(a);
                     launch_mont_mult_tiled_by_height_kernel(
                         {.a = e.arena.rows(a), .b = e.arena.rows(b), .out = out}, shift,
                         {.q = e.d_q, .q_prime = e.d_q_prime},
                         {.rows = e.L, .count = count, .threads = e.T, .grid = e.G, .device = e.device});
                     return std::pair{e.arena.download(out), per_limb(e.L, count, [&](int l, int64_t* o) {
                                          mont_mult_tiled_by_height(a[l].data(), b[l].data(), o, e.sq(l), e.sqp(l),
                                                                    height, width);
                                      })};
                 }});
    t.push_back({"mont_enter_kernel", [](Env& e) {
                     // The constant c is R^2 mod q, and a Montgomery product divides by R once, so
                     // x becomes x R^2 / R = x R mod q. Lazy inputs are allowed.
                     Rows in = e.lazy();
                     int64_t** out = e.arena.rows(in);
                     launch_mont_enter_kernel(
                         {.in = e.arena.rows(in), .out = out}, e.d_c, {.q = e.d_q, .q_prime = e.d_q_prime},
                         {.rows = e.L, .count = e.n, .threads = e.T, .grid = e.G, .device = e.device});
                     return std::pair{e.arena.download(out), per_limb(e.L, e.n, [&](int l, int64_t* o) {
                                          mont_enter(in[l].data(), o, e.sc(l), e.sq(l), e.sqp(l), e.n);
                                      })};
                 }});
    t.push_back({"mont_enter_tiled_kernel", [](Env& e) {
                     // One input row feeds L output rows. Its words lie below 2 min q and so below
                     // 2q for each limb, which lets the same row be multiplied under every
                     // modulus.
                     Rows in = e.lazy_row0();
                     // The output cannot be shaped by copying the input here, because the input
                     // has a single row and the output needs L.
                     int64_t** out = e.arena.rows(Rows(e.L, std::vector<int64_t>(e.n)));
                     launch_mont_enter_tiled_kernel(
                         {.in = e.arena.rows(in), .out = out}, e.d_c, {.q = e.d_q, .q_prime = e.d_q_prime},
                         {.rows = e.L, .count = e.n, .threads = e.T, .grid = e.G, .device = e.device});
                     return std::pair{e.arena.download(out), per_limb(e.L, e.n, [&](int l, int64_t* o) {
                                          // The host twin has no tiled form of its own for this
                                          // case. The tiling is expressed by reading row 0 for
                                          // each limb while the constants change with l.
                                          mont_enter(in[0].data(), o, e.sc(l), e.sq(l), e.sqp(l), e.n);
                                      })};
                 }});
    t.push_back({"mont_enter_tiled_add_kernel", [](Env& e) {
                     // The input is one shared row but the accumulator has L rows, each lazy for
                     // its own modulus. The two ranges differ: in stays below 2 min q, acc below
                     // 2q[l].
                     Rows in = e.lazy_row0(), acc = e.lazy();
                     int64_t** out = e.arena.rows(acc);
                     launch_mont_enter_tiled_add_kernel(
                         {.in = e.arena.rows(in), .out = out}, e.d_c,
                         {.two_q = e.d_two_q, .q = e.d_q, .q_prime = e.d_q_prime},
                         {.rows = e.L, .count = e.n, .threads = e.T, .grid = e.G, .device = e.device});
                     // This loop updates acc in place, so it has to come after acc was handed to
                     // the arena for the device run.
                     for (int l = 0; l < e.L; ++l)
                         mont_enter_add(in[0].data(), acc[l].data(), e.sc(l), e.s2q(l), e.sq(l), e.sqp(l), e.n);
                     return std::pair{e.arena.download(out), acc};
                 }});
    t.push_back(
        {"mont_enter_tiled_add_reduce_2q_to_q_kernel", [](Env& e) {
             // Same inputs as the entry before, but the sum is brought fully below q at the end.
             // The accumulator may still start anywhere in [0, 2q).
             Rows in = e.lazy_row0(), acc = e.lazy();
             int64_t** out = e.arena.rows(acc);
             launch_mont_enter_tiled_add_reduce_2q_to_q_kernel(
                 {.in = e.arena.rows(in), .out = out}, e.d_c, {.two_q = e.d_two_q, .q = e.d_q, .q_prime = e.d_q_prime},
                 {.rows = e.L, .count = e.n, .threads = e.T, .grid = e.G, .device = e.device});
             for (int l = 0; l < e.L; ++l)
                 mont_enter_add_reduce_2q_to_q(in[0].data(), acc[l].data(), e.sc(l), e.s2q(l), e.sq(l), e.sqp(l), e.n);
             return std::pair{e.arena.download(out), acc};
         }});
    t.push_back({"mont_enter_exit_kernel", [](Env& e) {
                     // The input may be lazy although the kernel takes no two_q table. The launch
                     // gets only q, q_prime and the constants c, and so does the host twin.
                     Rows in = e.lazy();
                     int64_t** out = e.arena.rows(in);
                     launch_mont_enter_exit_kernel(
                         {.in = e.arena.rows(in), .out = out}, e.d_c, {.q = e.d_q, .q_prime = e.d_q_prime},
                         {.rows = e.L, .count = e.n, .threads = e.T, .grid = e.G, .device = e.device});
                     return std::pair{e.arena.download(out), per_limb(e.L, e.n, [&](int l, int64_t* o) {
                                          mont_enter_exit(in[l].data(), o, e.sc(l), e.sq(l), e.sqp(l), e.n);
                                      })};
                 }});
    t.push_back({"mont_enter_exit_reduce_2q_to_q_kernel", [](Env& e) {
                     // Reduced form of the previous kernel: the result has to be the
                     // representative below q. Because the comparison is on exact words, an answer
                     // that is right modulo q but still lazy fails.
                     Rows in = e.lazy();
                     int64_t** out = e.arena.rows(in);
                     launch_mont_enter_exit_reduce_2q_to_q_kernel(
                         {.in = e.arena.rows(in), .out = out}, e.d_c, {.q = e.d_q, .q_prime = e.d_q_prime},
                         {.rows = e.L, .count = e.n, .threads = e.T, .grid = e.G, .device = e.device});
                     return std::pair{e.arena.download(out), per_limb(e.L, e.n, [&](int l, int64_t* o) {
                                          mont_enter_exit_reduce_2q_to_q(in[l].data(), o, e.sc(l), e.sq(l), e.sqp(l),
                                                                         e.n);
                                      })};
                 }});
    t.push_back({"mont_sub_enter_reduce_2q_to_q_kernel", [](Env& e) {
                     // With both operands in [0, 2q) the difference a - b runs from 1 - 2q to 2q -
                     // 1, so it may be negative before it is multiplied. The two_q table is passed
                     // to both sides for that reason.
                     Rows a = e.lazy(), b = e.lazy();
                     int64_t** out = e.arena.rows(a);
                     launch_mont_sub_enter_reduce_2q_to_q_kernel(
                         {.a = e.arena.rows(a), .b = e.arena.rows(b), .out = out}, e.d_c,
                         {.two_q = e.d_two_q, .q = e.d_q, .q_prime = e.d_q_prime},
                         {.rows = e.L, .count = e.n, .threads = e.T, .grid = e.G, .device = e.device});
                     return std::pair{e.arena.download(out), per_limb(e.L, e.n, [&](int l, int64_t* o) {
                                          mont_sub_enter_reduce_2q_to_q(a[l].data(), b[l].data(), o, e.sc(l), e.s2q(l),
                                                                        e.sq(l), e.sqp(l), e.n);
                                      })};
                 }});
    t.push_back({"mont_sub_tiled_enter_kernel", [](Env& e) {
                     // a differs per limb while b is one row shared by all. b is bounded by the
                     // smallest modulus, so a - b keeps the same range of less than 2q in size for
                     // each limb.
                     Rows a = e.lazy(), b = e.lazy_row0();
                     int64_t** out = e.arena.rows(a);
                     launch_mont_sub_tiled_enter_kernel(
                         {.a = e.arena.rows(a), .b = e.arena.rows(b), .out = out}, e.d_c,
                         {.two_q = e.d_two_q, .q = e.d_q, .q_prime = e.d_q_prime},
                         {.rows = e.L, .count = e.n, .threads = e.T, .grid = e.G, .device = e.device});
                     return std::pair{e.arena.download(out), per_limb(e.L, e.n, [&](int l, int64_t* o) {
                                          mont_sub_enter(a[l].data(), b[0].data(), o, e.sc(l), e.s2q(l), e.sq(l),
                                                         e.sqp(l), e.n);
                                      })};
                 }});
    t.push_back({"mont_add_kernel", [](Env& e) {
                     // The sum of two lazy words reaches 4q - 2. For the 59 bit prime that is
                     // below 2^61, so the addition cannot overflow a signed word.
                     Rows a = e.lazy(), b = e.lazy();
                     int64_t** out = e.arena.rows(a);
                     launch_mont_add_kernel(
                         {.a = e.arena.rows(a), .b = e.arena.rows(b), .out = out}, {.two_q = e.d_two_q},
                         {.rows = e.L, .count = e.n, .threads = e.T, .grid = e.G, .device = e.device});
                     return std::pair{e.arena.download(out), per_limb(e.L, e.n, [&](int l, int64_t* o) {
                                          mont_add(a[l].data(), b[l].data(), o, e.s2q(l), e.n);
                                      })};
                 }});
    t.push_back({"mont_add_reduce_2q_to_q_kernel", [](Env& e) {
                     // Getting from a sum below 4q to a result below q takes both moduli tables.
                     // For example with q = 7, 13 + 12 = 25 goes to 11 after subtracting 14 and to
                     // 4 after subtracting 7.
                     Rows a = e.lazy(), b = e.lazy();
                     int64_t** out = e.arena.rows(a);
                     launch_mont_add_reduce_2q_to_q_kernel(
                         {.a = e.arena.rows(a), .b = e.arena.rows(b), .out = out}, {.two_q = e.d_two_q, .q = e.d_q},
                         {.rows = e.L, .count = e.n, .threads = e.T, .grid = e.G, .device = e.device});
                     return std::pair{e.arena.download(out), per_limb(e.L, e.n, [&](int l, int64_t* o) {
                                          mont_add_reduce_2q_to_q(a[l].data(), b[l].data(), o, e.s2q(l), e.sq(l), e.n);
                                      })};
                 }});
    t.push_back({"mont_sub_reduce_2q_to_q_kernel", [](Env& e) {
                     // A lazy difference can be as low as 1 - 2q, and the result still has to be
                     // the one representative in [0, q). With q = 7, 0 - 13 has the residue 1.
                     Rows a = e.lazy(), b = e.lazy();
                     int64_t** out = e.arena.rows(a);
                     launch_mont_sub_reduce_2q_to_q_kernel(
                         {.a = e.arena.rows(a), .b = e.arena.rows(b), .out = out}, {.two_q = e.d_two_q, .q = e.d_q},
                         {.rows = e.L, .count = e.n, .threads = e.T, .grid = e.G, .device = e.device});
                     return std::pair{e.arena.download(out), per_limb(e.L, e.n, [&](int l, int64_t* o) {
                                          mont_sub_reduce_2q_to_q(a[l].data(), b[l].data(), o, e.s2q(l), e.sq(l), e.n);
                                      })};
                 }});
    t.push_back({"add_tiled_kernel", [](Env& e) {
                     // The row b is shared by all limbs. The host twin is the ordinary mont_add
                     // called with b[0], so tiling is the only difference from mont_add_kernel
                     // that this entry tests.
                     Rows a = e.lazy(), b = e.lazy_row0();
                     int64_t** out = e.arena.rows(a);
                     launch_add_tiled_kernel(
                         {.a = e.arena.rows(a), .b = e.arena.rows(b), .out = out}, {.two_q = e.d_two_q},
                         {.rows = e.L, .count = e.n, .threads = e.T, .grid = e.G, .device = e.device});
                     return std::pair{e.arena.download(out), per_limb(e.L, e.n, [&](int l, int64_t* o) {
                                          mont_add(a[l].data(), b[0].data(), o, e.s2q(l), e.n);
                                      })};
                 }});
    t.push_back({"sub_tiled_kernel", [](Env& e) {
                     // Subtraction with a shared second operand. As for add_tiled_kernel, the host
                     // side is the untiled row kernel reading row 0 of b for each limb.
                     Rows a = e.lazy(), b = e.lazy_row0();
                     int64_t** out = e.arena.rows(a);
                     launch_sub_tiled_kernel(
                         {.a = e.arena.rows(a), .b = e.arena.rows(b), .out = out}, {.two_q = e.d_two_q},
                         {.rows = e.L, .count = e.n, .threads = e.T, .grid = e.G, .device = e.device});
                     return std::pair{e.arena.download(out), per_limb(e.L, e.n, [&](int l, int64_t* o) {
                                          mont_subtract(a[l].data(), b[0].data(), o, e.s2q(l), e.n);
                                      })};
                 }});
    t.push_back({"reduce_2q_to_q_kernel", [](Env& e) {
                     // The input covers [0, 2q), so about half of the words are already reduced
                     // and must pass unchanged, while the others have to lose one q.
                     Rows in = e.lazy();
                     int64_t** out = e.arena.rows(in);
                     launch_reduce_2q_to_q_kernel(
                         {.in = e.arena.rows(in), .out = out}, {.q = e.d_q},
                         {.rows = e.L, .count = e.n, .threads = e.T, .grid = e.G, .device = e.device});
                     return std::pair{e.arena.download(out), per_limb(e.L, e.n, [&](int l, int64_t* o) {
                                          reduce_2q_to_q(in[l].data(), o, e.sq(l), e.n);
                                      })};
                 }});
    t.push_back({"make_signed_kernel", [](Env& e) {
                     // The input must be fully reduced: the kernel compares a residue with q >> 1
                     // to choose its sign. For q = 7 the half is 3, so 3 stays 3 and 4 becomes -3.
                     Rows in = e.reduced();
                     int64_t** out = e.arena.rows(in);
                     launch_make_signed_kernel(
                         {.in = e.arena.rows(in), .out = out}, {.q = e.d_q, .half_q = e.d_half},
                         {.rows = e.L, .count = e.n, .threads = e.T, .grid = e.G, .device = e.device});
                     return std::pair{e.arena.download(out), per_limb(e.L, e.n, [&](int l, int64_t* o) {
                                          make_signed(in[l].data(), o, e.sq(l), static_cast<int64_t>(e.half[l]), e.n);
                                      })};
                 }});
    t.push_back({"tile_unsigned_kernel", [](Env& e) {
                     // The shared row holds signed words from 1 - min q to min q - 1. Such a word
                     // is more than -q for each limb, so adding one q is enough to make it
                     // nonnegative.
                     Rows in = e.random([&](int) { return 1 - e.min_q(); }, [&](int) { return e.min_q(); }, 1);
                     int64_t** out = e.arena.rows(Rows(e.L, std::vector<int64_t>(e.n)));
                     launch_tile_unsigned_kernel(
                         {.in = e.arena.rows(in), .out = out}, {.q = e.d_q},
                         {.rows = e.L, .count = e.n, .threads = e.T, .grid = e.G, .device = e.device});
                     return std::pair{e.arena.download(out), per_limb(e.L, e.n, [&](int l, int64_t* o) {
                                          make_unsigned(in[0].data(), o, e.sq(l), e.n);
                                      })};
                 }});
    t.push_back({"tile_unsigned_reduce_2q_to_q_kernel", [](Env& e) {
                     // The range is wider at the top than in the entry before, up to 2 min q - 1.
                     // Small negative words need a q added and large positive ones need a q
                     // removed, so both corrections are exercised.
                     Rows in = e.random([&](int) { return 1 - e.min_q(); }, [&](int) { return 2 * e.min_q(); }, 1);
                     int64_t** out = e.arena.rows(Rows(e.L, std::vector<int64_t>(e.n)));
                     launch_tile_unsigned_reduce_2q_to_q_kernel(
                         {.in = e.arena.rows(in), .out = out}, {.q = e.d_q},
                         {.rows = e.L, .count = e.n, .threads = e.T, .grid = e.G, .device = e.device});
                     return std::pair{e.arena.download(out), per_limb(e.L, e.n, [&](int l, int64_t* o) {
                                          make_unsigned_reduce_2q_to_q(in[0].data(), o, e.sq(l), e.n);
                                      })};
                 }});
    t.push_back({"make_unsigned_reduce_2q_to_q_kernel", [](Env& e) {
                     // Here each limb has its own row, so the bounds follow q[l] rather than the
                     // smallest modulus. The range is 1 - q to 2q - 1.
                     Rows in = e.random([&](int l) { return 1 - e.sq(l); }, [&](int l) { return 2 * e.sq(l); });
                     int64_t** out = e.arena.rows(in);
                     launch_make_unsigned_reduce_2q_to_q_kernel(
                         {.in = e.arena.rows(in), .out = out}, {.q = e.d_q},
                         {.rows = e.L, .count = e.n, .threads = e.T, .grid = e.G, .device = e.device});
                     return std::pair{e.arena.download(out), per_limb(e.L, e.n, [&](int l, int64_t* o) {
                                          make_unsigned_reduce_2q_to_q(in[l].data(), o, e.sq(l), e.n);
                                      })};
                 }});
    t.push_back({"negate_make_unsigned_kernel", [](Env& e) {
                     // The input is reduced, so its negation lies between 1 - q and 0. Random rows
                     // rarely contain the word 0, which leaves that case mostly to the equality of
                     // the two implementations.
                     Rows in = e.reduced();
                     int64_t** out = e.arena.rows(in);
                     launch_negate_make_unsigned_kernel(
                         {.in = e.arena.rows(in), .out = out}, {.q = e.d_q},
                         {.rows = e.L, .count = e.n, .threads = e.T, .grid = e.G, .device = e.device});
                     return std::pair{e.arena.download(out), per_limb(e.L, e.n, [&](int l, int64_t* o) {
                                          negate_make_unsigned(in[l].data(), o, e.sq(l), e.n);
                                      })};
                 }});
    t.push_back({"reduce_2q_to_q_negate_make_unsigned_kernel", [](Env& e) {
                     // The same negation for lazy input. The reduction has to come first: the
                     // negation of 2q - 1 lies below -q, where adding a single q would not make it
                     // nonnegative.
                     Rows in = e.lazy();
                     int64_t** out = e.arena.rows(in);
                     launch_reduce_2q_to_q_negate_make_unsigned_kernel(
                         {.in = e.arena.rows(in), .out = out}, {.q = e.d_q},
                         {.rows = e.L, .count = e.n, .threads = e.T, .grid = e.G, .device = e.device});
                     return std::pair{e.arena.download(out), per_limb(e.L, e.n, [&](int l, int64_t* o) {
                                          reduce_2q_to_q_negate_make_unsigned(in[l].data(), o, e.sq(l), e.n);
                                      })};
                 }});
    t.push_back({"concatenate_tile_unsigned_kernel", [](Env& e) {
                     // hi: 14 bits (13 value bits and the sign flag), lo: any signed word
                     Rows hi = e.random([](int) { return 0; }, [](int) { return int64_t{1} << 14; }, 1);
                     // The low words span the signed 64 bit range, negative values included. The
                     // exclusive upper bound leaves out the largest int64_t itself.
                     Rows lo = e.random([](int) { return std::numeric_limits<int64_t>::min(); },
                                        [](int) { return std::numeric_limits<int64_t>::max(); }, 1);
                     // Two single rows become L output rows, because the joined value is wider
                     // than one word and is reduced separately for each modulus.
                     int64_t** out = e.arena.rows(Rows(e.L, std::vector<int64_t>(e.n)));
                     launch_concatenate_tile_unsigned_kernel(
                         {.a = e.arena.rows(hi), .b = e.arena.rows(lo), .out = out}, {.q = e.d_q},
                         {.rows = e.L, .count = e.n, .threads = e.T, .grid = e.G, .device = e.device});
                     return std::pair{e.arena.download(out), per_limb(e.L, e.n, [&](int l, int64_t* o) {
                                          concatenate_make_unsigned(hi[0].data(), lo[0].data(), o, e.sq(l), e.n);
                                      })};
                 }});
    t.push_back({"get_rounder_kernel", [](Env& e) {
                     Rows in = e.random([](int) { return std::numeric_limits<int64_t>::min(); },
                                        [](int) { return std::numeric_limits<int64_t>::max(); }, 1);
                     // This kernel takes one threshold as a plain argument and not a table, since
                     // it looks at a single row. It is half of the first modulus.
                     const uint64_t threshold = e.q[0] / 2;
                     // All L rows are allocated and filled with -3 although the launch has no rows
                     // field. For L = 3 a write to row 1 or 2 shows up as a changed word.
                     int64_t** out = e.arena.rows(Rows(e.L, std::vector<int64_t>(e.n, -3)));
                     launch_get_rounder_kernel({.in = e.arena.rows(in), .out = out}, threshold,
                                               {.count = e.n, .threads = e.T, .grid = e.G, .device = e.device});
                     Rows want(e.L, std::vector<int64_t>(e.n, -3));  // rows other than 0 untouched
                     get_rounder(in[0].data(), want[0].data(), static_cast<int64_t>(threshold), e.n);
                     return std::pair{e.arena.download(out), want};
                 }});
    return t;
}

// Doubles of the conversion rows: a mix of small, fractional, large (exponent path) and extreme values.
std::vector<double> conversion_doubles(Env& e, double magnitude) {
    // The draw itself is uniform between -magnitude and magnitude. The large and extreme values
    // come from the callers, which stretch or replace some of the entries afterwards.
    std::vector<double> v(e.n);
    std::uniform_real_distribution<double> u(-magnitude, magnitude);
    for (int i = 0; i < e.n; ++i) v[i] = u(e.rng);
    return v;
}

// The launches of this family have no grid argument, so G matters to them only through n = T x G +
// 1003. Expected values come from host routines that process whole row tables, apart from
// round_kernel, whose values are computed inline.
std::vector<Twin> conversion_twins() {
    std::vector<Twin> t;
    t.push_back({"double_to_rns_kernel", [](Env& e) {
                     std::vector<double> in = conversion_doubles(e, 1e6);
                     // Every seventh value is scaled by 2^60 up to 2^99. The exponent steps
                     // through the residues of i modulo 40, and because 7 and 40 share no factor
                     // all forty exponents occur once n reaches 274.
                     for (int i = 0; i < e.n; i += 7) in[i] = std::ldexp(in[i], 60 + i % 40);  // beyond 2^62 too
                     int64_t** out = e.arena.rows(Rows(e.L, std::vector<int64_t>(e.n)));
                     launch_double_to_rns_kernel(e.arena.upload(in), out, {.q = e.d_q},
                                                 {.rows = e.L, .count = e.n, .threads = e.T, .device = e.device});
                     Rows want(e.L, std::vector<int64_t>(e.n));
                     // The host conversion takes a table of row pointers instead of one row, so
                     // the pointers are gathered first. want must not be resized after this, or
                     // they would dangle.
                     std::vector<int64_t*> rows;
                     for (auto& r : want) rows.push_back(r.data());
                     std::vector<int64_t> q(e.q.begin(), e.q.end());
                     double_to_rns(in.data(), rows.data(), q.data(), e.L, 0, e.n);
                     return std::pair{e.arena.download(out), want};
                 }});
    t.push_back({"double_to_rns_with_scale_kernel", [](Env& e) {
                     // A level scale of 64 significant bits, which double cannot hold: the products round
                     // as the host's extended-precision ones do, and a one-unit difference in a coefficient
                     // would change every word of what a text multiplied by it decrypts to after a rescale.
                     const long double scale = std::ldexp(static_cast<long double>(0xF1E2D3C4B5A69787ULL), -24);
                     std::vector<double> in = conversion_doubles(e, 1e3);
                     // The factors run from 2^20 to 2^215 in steps of 2^5. With inputs below 2^10
                     // and a scale just under 2^40, the products come near 2^265, far beyond a
                     // single 128 bit word.
                     for (int i = 0; i < e.n; i += 5) in[i] = std::ldexp(in[i], 20 + i % 200);
                     int64_t** out = e.arena.rows(Rows(e.L, std::vector<int64_t>(e.n)));
                     // The kernel cannot allocate, so its multi-word products live in memory
                     // supplied by the caller: L + 1 words of 128 bits per thread and limb. For L
                     // = 3 and T = 32 that makes 384 words.
                     auto* scratch = e.arena.allocate<unsigned __int128>(std::size_t(e.L) * e.T * (e.L + 1));
                     launch_double_to_rns_with_scale_kernel(
                         e.arena.upload(in), out, scratch, exact_scale(scale), {.q = e.d_q},
                         {.rows = e.L, .count = e.n, .threads = e.T, .device = e.device});
                     Rows want(e.L, std::vector<int64_t>(e.n));
                     std::vector<int64_t*> rows;
                     for (auto& r : want) rows.push_back(r.data());
                     std::vector<int64_t> q(e.q.begin(), e.q.end());
                     // The host routine takes the scale as long double and the device gets it
                     // through exact_scale. Both have to keep its 64 bits, otherwise the rounded
                     // products differ.
                     double_to_rns_with_scale_all_rows(in.data(), rows.data(), q.data(), e.L, 0, e.n, scale);
                     return std::pair{e.arena.download(out), want};
                 }});
    t.push_back({"cast_double_to_int_with_scale_kernel", [](Env& e) {
                     // A scale of 64 significant bits and products up to 2^62: the device rounds the
                     // product as the host's extended precision does before truncating.
                     const long double scale = std::ldexp(static_cast<long double>(0xF1E2D3C4B5A69787ULL), -34);
                     std::vector<double> in = conversion_doubles(e, 1e6);
                     // The factors 1 to 2^11 bring the inputs below 2^31. The scale is about 0.945
                     // x 2^30, so the ordinary products stay under 2^61 and fit in a signed word.
                     for (int i = 0; i < e.n; i += 7) in[i] = std::ldexp(in[i], i % 12);
                     in[0] = 0.0;
                     in[1] = -0.0;
                     // Largest product of the row: 0.999 x 2^32 times about 0.945 x 2^30 is about
                     // 0.944 x 2^62, still inside the signed range. The next line gives its
                     // negative, so truncation is compared on both sides of zero.
                     in[2] = std::ldexp(0.999, 32);
                     in[3] = -std::ldexp(0.999, 32);
                     int64_t** out = e.arena.rows(Rows(1, std::vector<int64_t>(e.n)));
                     launch_cast_double_to_int_with_scale_kernel(e.arena.upload(in), out, exact_scale(scale),
                                                                 {.count = e.n, .threads = e.T, .device = e.device});
                     Rows want(1, std::vector<int64_t>(e.n));
                     cast_double_to_int_with_scale(in.data(), want[0].data(), 0, e.n, scale);
                     return std::pair{e.arena.download(out), want};
                 }});
    t.push_back({"apply_scale_kernel", [](Env& e) {
                     // Words beyond 2^53, which a double cannot hold, and a ratio of 64 significant bits.
                     const long double scale = std::ldexp(static_cast<long double>(0xF1E2D3C4B5A69787ULL), -76);
                     Rows in = e.random([](int) { return INT64_MIN; }, [](int) { return INT64_MAX; }, 1);
                     // The right shift of a signed word keeps its sign, so every third word
                     // shrinks by 0 to 39 bits and the row covers many magnitudes. The other two
                     // thirds stay near full size, where a conversion to double would lose bits.
                     for (int i = 0; i < e.n; i += 3) in[0][i] >>= i % 40;
                     // The smallest word has a size of 2^63, which no positive int64_t can hold,
                     // so a kernel that works on the absolute value needs an unsigned type. The
                     // ratio is about 0.945 / 4096, which brings the result down to about -0.945 x
                     // 2^51.
                     in[0][0] = INT64_MIN;
                     in[0][1] = INT64_MAX;
                     in[0][2] = 0;
                     // Scaling -1 gives about -0.00023, a negative product much smaller than one
                     // half. It shows whether both sides drop such a fraction in the same way.
                     in[0][3] = -1;
                     int64_t** out = e.arena.rows(Rows(1, std::vector<int64_t>(e.n)));
                     launch_apply_scale_kernel({.in = e.arena.rows(in), .out = out}, exact_scale(scale),
                                               {.count = e.n, .threads = e.T, .device = e.device});
                     Rows want(1, std::vector<int64_t>(e.n));
                     apply_scale(in[0].data(), want[0].data(), 0, e.n, scale);
                     return std::pair{e.arena.download(out), want};
                 }});
    t.push_back({"round_kernel", [](Env& e) {
                     // The doubles lie in one flat array, limb after limb, so word i of limb l is
                     // at l x n + i. The output is a table of separate rows.
                     std::vector<double> in(std::size_t(e.L) * e.n);
                     std::uniform_real_distribution<double> u(-1e9, 1e9);
                     for (auto& x : in) x = u(e.rng);
                     // Each third value is moved to an exact half, which random draws would hardly
                     // ever hit. Below 1e9 a double holds such a half exactly, so the tie is real
                     // and not the result of rounding.
                     for (std::size_t i = 0; i < in.size(); i += 3) in[i] = std::floor(in[i]) + 0.5;  // halves
                     int64_t** out = e.arena.rows(Rows(e.L, std::vector<int64_t>(e.n)));
                     launch_round_kernel(e.arena.upload(in), out,
                                         {.rows = e.L, .count = e.n, .threads = e.T, .device = e.device});
                     Rows want(e.L, std::vector<int64_t>(e.n));
                     for (int l = 0; l < e.L; ++l)
                         for (int i = 0; i < e.n; ++i) want[l][i] = std::llround(in[std::size_t(l) * e.n + i]);
                     return std::pair{e.arena.download(out), want};
                 }});
    return t;
}

// The doubles of cast_int64_to_double and the CRT decoders as the bits of their words, so that
// the table compares them exactly.
Rows as_words(const std::vector<double>& v, int rows) {
    // Comparing bits is stricter than comparing doubles: 0.0 and -0.0 count as different, and a
    // NaN equals itself if its bits match. The size of v must be a multiple of rows, with at least
    // one value per row.
    Rows out(rows, std::vector<int64_t>(v.size() / rows));
    // The flat index is split by the row length. With 6 values in 2 rows the length is 3, so value
    // 4 goes to row 1, word 1.
    for (std::size_t i = 0; i < v.size(); ++i) out[i / out[0].size()][i % out[0].size()] = std::bit_cast<int64_t>(v[i]);
    return out;
}

// Device copies of the decoding tables of a basis.
struct DeviceDecodeTables {
    // Wide integers are stored as arrays of 128 bit cells. full stays null with 0 digits for a
    // basis of odd primes, and is set only when the basis begins with a power of two.
    unsigned __int128 *product, *half, *full = nullptr;
    int product_digits, half_digits, full_digits = 0;
    // One pointer per CRT factor, itself stored in device memory. factor_digits gives the length
    // of the array behind each pointer, since the factors need not have the same number of cells.
    unsigned __int128** factors;
    int* factor_digits;
};

DeviceDecodeTables upload_decode(DeviceArena& arena, const DecodeParameters2D& d) {
    DeviceDecodeTables t;
    // Uploads the cells of one wide integer and writes their number through the reference, so a
    // pointer and its digit count cannot get out of step.
    auto put = [&](const WideUInt& w, int& digits) {
        digits = static_cast<int>(w.cells().size());
        return arena.upload(w.cells());
    };
    t.product = put(d.product(), t.product_digits);
    t.half = put(d.half_product(), t.half_digits);
    if (d.leading_power_of_two()) t.full = put(d.full_product(), t.full_digits);
    std::vector<unsigned __int128*> factors;
    std::vector<int> digits;
    // The count is appended as 0 and then filled in by put through a reference to the last
    // element. That is valid because put finishes before the next push_back can move the vector.
    for (const WideUInt& f : d.crt_factors()) {
        digits.push_back(0);
        factors.push_back(put(f, digits.back()));
    }
    // Second level of the table: the pointers are device addresses, and the array that holds them
    // has to be on the device as well for the kernel to follow them.
    t.factors = arena.upload(factors);
    t.factor_digits = arena.upload(digits);
    return t;
}

std::vector<Twin> decoding_twins() {
    std::vector<Twin> t;
    // Words of full size have more than the 53 bits of a double, so most of the conversions must
    // round. The comparison of bits demands that device and host round them the same way.
    t.push_back({"cast_int64_to_double_kernel", [](Env& e) {
                     Rows in = e.random([](int) { return std::numeric_limits<int64_t>::min(); },
                                        [](int) { return std::numeric_limits<int64_t>::max(); });
                     // The output is one flat array of L x n doubles, not a table of rows. want is
                     // appended limb by limb to match it.
                     double* out = e.arena.allocate<double>(std::size_t(e.L) * e.n);
                     launch_cast_int64_to_double_kernel(
                         e.arena.rows(in), out, {.rows = e.L, .count = e.n, .threads = e.T, .device = e.device});
                     std::vector<double> want;
                     for (const auto& r : in)
                         for (int64_t x : r) want.push_back(static_cast<double>(x));
                     return std::pair{as_words(e.arena.download(out, want.size()), e.L), as_words(want, e.L)};
                 }});
    t.push_back({"rns_to_double_kernel", [](Env& e) {
                     // The residues are drawn independently for each limb. By the Chinese
                     // remainder theorem any such combination stands for exactly one value modulo
                     // the product, so random rows cover the whole range without drawing wide
                     // integers.
                     Rows in = e.reduced();
                     DecodeParameters2D d(e.q.data(), e.q_prime.data(), uint64_t{1} << 62, e.L);
                     const DeviceDecodeTables dt = upload_decode(e.arena, d);
                     // Working memory for multi-word sums: three numbers of L + 1 cells for each
                     // thread. For L = 3 and T = 512 that is 6144 cells.
                     auto* scratch = e.arena.allocate<unsigned __int128>(std::size_t(3) * (e.L + 1) * e.T);
                     double* out = e.arena.allocate<double>(e.n);
                     // The threshold is half of the product. A reconstructed value at or above it
                     // stands for a negative number, which is how a residue vector can decode to
                     // either sign.
                     launch_rns_to_double_kernel(e.arena.rows(in), out, scratch,
                                                 {.product = dt.product,
                                                  .product_digits = dt.product_digits,
                                                  .threshold = dt.half,
                                                  .threshold_digits = dt.half_digits,
                                                  .factors = dt.factors,
                                                  .unused = e.L,
                                                  .factor_digits = dt.factor_digits,
                                                  .product_prime = d.montgomery_constant()},
                                                 {.q = e.d_q},
                                                 {.rows = e.L, .count = e.n, .threads = e.T, .device = e.device});
                     std::vector<const int64_t*> rows;
                     for (auto& r : in) rows.push_back(r.data());
                     std::vector<int64_t> q(e.q.begin(), e.q.end());
                     std::vector<double> want(e.n);
                     // The host decoder gets the same wide constants as host objects, while the
                     // device got them as uploaded cells. The doubles of both are compared as bit
                     // patterns.
                     rns_to_double(rows.data(), want.data(), q.data(), d.product(), d.half_product(),
                                   d.crt_factors().data(), d.montgomery_constant(), e.L, 0, e.n);
                     return std::pair{as_words(e.arena.download(out, e.n), 1), as_words(want, 1)};
                 }});
    t.push_back(
        {"rns_to_double_with_power_of_two_kernel", [](Env& e) {
             // Row 0 modulo 2^k, then the L odd primes.
             const int k = 40;
             // The power of two goes in front of the odd primes. Its entry in the constants table
             // is 0 because a Montgomery constant needs an odd modulus.
             std::vector<uint64_t> q{uint64_t{1} << k};
             std::vector<uint64_t> qp{0};
             q.insert(q.end(), e.q.begin(), e.q.end());
             qp.insert(qp.end(), e.q_prime.begin(), e.q_prime.end());
             const int rows_count = e.L + 1;
             // The bounds use the local q with its extra first entry, not the one of the
             // environment. Row 0 is drawn below 2^40 and row l + 1 below the environment's prime
             // l.
             Rows in = e.random([](int) { return 0; }, [&](int l) { return static_cast<int64_t>(q[l]); }, rows_count);
             DecodeParameters2D d(q.data(), qp.data(), uint64_t{1} << 62, rows_count);
             const DeviceDecodeTables dt = upload_decode(e.arena, d);
             // Sized by the L + 1 rows of the extended basis and not by L. With L = 3 there are 4
             // rows, so each thread gets 3 x 5 = 15 cells.
             auto* scratch = e.arena.allocate<unsigned __int128>(std::size_t(3) * (rows_count + 1) * e.T);
             double* out = e.arena.allocate<double>(e.n);
             // Unlike the decoder for odd primes, this one also gets the full product with the
             // power of two as the extended value. upload_decode sets it because the basis begins
             // with 2^40.
             launch_rns_to_double_with_power_of_two_kernel(
                 e.arena.rows(in), out, scratch,
                 {.product = dt.product,
                  .product_digits = dt.product_digits,
                  .threshold = dt.half,
                  .threshold_digits = dt.half_digits,
                  .extended = dt.full,
                  .extended_digits = dt.full_digits,
                  .factors = dt.factors,
                  .unused = rows_count,
                  .factor_digits = dt.factor_digits,
                  .product_prime = d.montgomery_constant()},
                 {.q = e.arena.upload(q)}, {.rows = rows_count, .count = e.n, .threads = e.T, .device = e.device});
             std::vector<const int64_t*> rows;
             for (auto& r : in) rows.push_back(r.data());
             std::vector<int64_t> sq(q.begin(), q.end());
             std::vector<double> want(e.n);
             rns_to_double_with_power_of_two(rows.data(), want.data(), sq.data(), d.product(), d.crt_factors().data(),
                                             d.montgomery_constant(), rows_count, 0, e.n);
             return std::pair{as_words(e.arena.download(out, e.n), 1), as_words(want, 1)};
         }});
    return t;
}

// Tables of the power-of-two conversions for M = 2^k and the first three primes of the environment.
struct PowerOfTwoTables {
    // pmod and half have a single entry each. The c tables are inverses in Montgomery form and the
    // d tables are products of moduli reduced to k bits, for two and for three source primes.
    std::vector<uint64_t> pmod, half;
    std::vector<int64_t> c2, d2, c3, d3;
};

// Gives x R mod q. A Montgomery product of such a constant with a plain word then cancels the R
// and returns a plain product modulo q.
int64_t to_montgomery(int64_t x, int64_t q) { return mul_mod(x, static_cast<int64_t>(kR % q), q); }

// Constants of a mixed-radix reconstruction. For two primes x = x1 + q1 d with d = (x0 - x1) / q1
// mod q0, and because the target is modulo 2^k, q1 is needed there only modulo 2^k. q must hold at
// least three distinct primes, since each is inverted modulo another.
PowerOfTwoTables power_of_two_tables(const std::vector<uint64_t>& q, int k) {
    PowerOfTwoTables t;
    const uint64_t m = uint64_t{1} << k;
    const auto q0 = static_cast<int64_t>(q[0]), q1 = static_cast<int64_t>(q[1]), q2 = static_cast<int64_t>(q[2]);
    t.pmod = {m};
    t.half = {q[0] >> 1};
    // The inverse of q1 modulo q0, used to find the upper digit. A small case: q0 = 5, q1 = 7 and
    // x = 17 give x0 = 2 and x1 = 3. The inverse of 7 modulo 5 is 3, so d = (2 - 3) x 3 mod 5 = 2
    // and x = 3 + 7 x 2 = 17.
    t.c2 = {to_montgomery(mod_inverse(q1 % q0, q0), q0)};
    t.d2 = {static_cast<int64_t>(q[1] & (m - 1))};
    // The order is fixed by position: 1 / q2 modulo q1, then 1 / q2 modulo q0, then 1 / q1 modulo
    // q0. Both the host routine and the kernel read the entries by index.
    t.c3 = {to_montgomery(mod_inverse(q2 % q1, q1), q1), to_montgomery(mod_inverse(q2 % q0, q0), q0),
            to_montgomery(mod_inverse(q1 % q0, q0), q0)};
    // The product of two 50 bit primes overflows 64 bits and wraps modulo 2^64. Its low k bits are
    // still right, because 2^k divides 2^64, and the mask keeps just those.
    t.d3 = {static_cast<int64_t>((q[1] * q[2]) & (m - 1)), static_cast<int64_t>(q[2] & (m - 1))};
    return t;
}

// These kernels work on one row modulo M = 2^45, so most entries ignore L. The conversions at the
// end take up to three rows modulo primes and write one row modulo M.
std::vector<Twin> power_of_two_twins() {
    constexpr int k = 45;
    constexpr int64_t M = int64_t{1} << k;
    std::vector<Twin> t;
    // Words of any size and sign, for the kernels that are expected to look at the low bits only.
    // For those that need a proper residue modulo M, the next helper draws from [0, M).
    auto words = [](Env& e) {
        return e.random([](int) { return std::numeric_limits<int64_t>::min(); },
                        [](int) { return std::numeric_limits<int64_t>::max(); }, 1);
    };
    auto residues = [](Env& e) { return e.random([](int) { return 0; }, [](int) { return M; }, 1); };
    // Runs a host kernel into a fresh single row, the counterpart of per_limb for kernels that
    // have no limb index.
    auto one_row = [](Env& e, const std::function<void(int64_t*)>& f) {
        Rows r(1, std::vector<int64_t>(e.n));
        f(r[0].data());
        return r;
    };
    t.push_back(
        {"power_of_two_left_shift_kernel", [=](Env& e) {
             // The input words reach far above 2^45, so the shifted result has to be cut back to k
             // bits. The host twin gets the same k and the same shift of 7.
             Rows in = words(e);
             int64_t** out = e.arena.rows(in);
             launch_power_of_two_left_shift_kernel({.in = e.arena.rows(in), .out = out}, k, 7,
                                                   {.count = e.n, .threads = e.T, .grid = e.G, .device = e.device});
             return std::pair{e.arena.download(out),
                              one_row(e, [&](int64_t* o) { power_of_two_left_shift(in[0].data(), o, k, 7, e.n); })};
         }});
    t.push_back(
        {"power_of_two_right_shift_kernel", [=](Env& e) {
             // Half of the words are negative, so this entry also tells an arithmetic shift from a
             // logical one: -512 shifted right by 9 is -1 in the first case and a large positive
             // number in the second.
             Rows in = words(e);
             int64_t** out = e.arena.rows(in);
             launch_power_of_two_right_shift_kernel({.in = e.arena.rows(in), .out = out}, 9,
                                                    {.count = e.n, .threads = e.T, .grid = e.G, .device = e.device});
             return std::pair{e.arena.download(out),
                              one_row(e, [&](int64_t* o) { power_of_two_right_shift(in[0].data(), o, 9, e.n); })};
         }});
    t.push_back({"power_of_two_enter_kernel", [=](Env& e) {
                     Rows in = residues(e);
                     // The multiplier is a table with a single entry, because there is one row. It
                     // is drawn from [0, M) and need not be odd.
                     std::vector<int64_t> c{e.uniform(0, M)};
                     int64_t** out = e.arena.rows(in);
                     launch_power_of_two_enter_kernel({.in = e.arena.rows(in), .out = out}, e.arena.upload(c), M,
                                                      {.count = e.n, .threads = e.T, .grid = e.G, .device = e.device});
                     return std::pair{e.arena.download(out), one_row(e, [&](int64_t* o) {
                                          power_of_two_enter(in[0].data(), o, c.data(), M, e.n);
                                      })};
                 }});
    t.push_back({"power_of_two_enter_add_kernel", [=](Env& e) {
                     // The accumulator is a proper residue modulo M at the start. The device copy
                     // is made before the host twin adds into acc in place.
                     Rows in = residues(e), acc = residues(e);
                     std::vector<int64_t> c{e.uniform(0, M)};
                     int64_t** out = e.arena.rows(acc);
                     launch_power_of_two_enter_add_kernel(
                         {.in = e.arena.rows(in), .out = out}, e.arena.upload(c), M,
                         {.count = e.n, .threads = e.T, .grid = e.G, .device = e.device});
                     power_of_two_enter_add(in[0].data(), acc[0].data(), c.data(), M, e.n);
                     return std::pair{e.arena.download(out), acc};
                 }});
    t.push_back({"power_of_two_subtract_kernel", [=](Env& e) {
                     Rows a = residues(e), b = words(e);  // b beyond M: only its low k bits count
                     int64_t** out = e.arena.rows(a);
                     // Both M and 2M are passed as plain arguments instead of being looked up in a
                     // table. The host twin takes the same pair.
                     launch_power_of_two_subtract_kernel(
                         {.a = e.arena.rows(a), .b = e.arena.rows(b), .out = out}, M, 2 * M,
                         {.count = e.n, .threads = e.T, .grid = e.G, .device = e.device});
                     return std::pair{e.arena.download(out), one_row(e, [&](int64_t* o) {
                                          power_of_two_subtract(a[0].data(), b[0].data(), o, M, 2 * M, e.n);
                                      })};
                 }});
    // The suffix in the label separates this entry from the plain subtraction in a failure
    // message. It runs the variant that also multiplies the difference by c.
    t.push_back({"power_of_two_subtract_kernel (enter)", [=](Env& e) {
                     Rows a = residues(e), b = words(e);
                     std::vector<int64_t> c{e.uniform(0, M)};
                     int64_t** out = e.arena.rows(a);
                     launch_power_of_two_subtract_enter_kernel(
                         {.a = e.arena.rows(a), .b = e.arena.rows(b), .out = out}, e.arena.upload(c), M, 2 * M,
                         {.count = e.n, .threads = e.T, .grid = e.G, .device = e.device});
                     return std::pair{e.arena.download(out), one_row(e, [&](int64_t* o) {
                                          power_of_two_subtract_enter(a[0].data(), b[0].data(), o, c.data(), M, 2 * M,
                                                                      e.n);
                                      })};
                 }});
    t.push_back({"power_of_two_mask_kernel", [=](Env& e) {
                     // Negative words are included. Masking keeps the low 45 bits of the two's
                     // complement form, so -1 becomes 2^45 - 1.
                     Rows in = words(e);
                     int64_t** out = e.arena.rows(in);
                     launch_power_of_two_mask_kernel({.in = e.arena.rows(in), .out = out}, k,
                                                     {.count = e.n, .threads = e.T, .grid = e.G, .device = e.device});
                     return std::pair{e.arena.download(out),
                                      one_row(e, [&](int64_t* o) { power_of_two_mask(in[0].data(), o, k, e.n); })};
                 }});
    t.push_back(
        {"power_of_two_get_rounder_kernel", [=](Env& e) {
             Rows in = words(e);
             int64_t** out = e.arena.rows(in);
             launch_power_of_two_get_rounder_kernel({.in = e.arena.rows(in), .out = out}, k,
                                                    {.count = e.n, .threads = e.T, .grid = e.G, .device = e.device});
             return std::pair{e.arena.download(out),
                              one_row(e, [&](int64_t* o) { power_of_two_get_rounder(in[0].data(), o, k, e.n); })};
         }});
    // The conversions need three primes: the environment's, completed from a fixed set for L = 1.
    auto three_primes = [](const Env& e) {
        // For L = 1 the 59 bit prime is followed by two 50 bit ones, and for L = 3 the list is
        // returned as it is. The result must hold distinct primes, because the tables invert them
        // modulo each other.
        std::vector<uint64_t> q = e.q;
        for (uint64_t p : ntt_primes(10, 50, 3)) {
            if (q.size() < 3) q.push_back(p);
        }
        return q;
    };
    // One row per source prime, fully reduced. The bound comes from the completed list, since the
    // environment may have fewer primes than the conversion needs.
    auto chain_rows = [](Env& e, const std::vector<uint64_t>& q, int rows) {
        return e.random([](int) { return 0; }, [&](int l) { return static_cast<int64_t>(q[l]); }, rows);
    };
    // The environment holds the constants of its own L primes only, so they are computed again for
    // the completed list of three.
    auto q_prime_of = [](const std::vector<uint64_t>& q) {
        std::vector<uint64_t> qp;
        for (uint64_t p : q) qp.push_back(static_cast<uint64_t>(montgomery_constant(kR, static_cast<int64_t>(p))));
        return qp;
    };
    t.push_back(
        {"power_of_two_from_1_rns_chain_kernel", [=](Env& e) {
             const std::vector<uint64_t> q = three_primes(e);
             const PowerOfTwoTables tb = power_of_two_tables(q, k);
             Rows in = chain_rows(e, q, 1);
             int64_t** out = e.arena.rows(Rows(1, std::vector<int64_t>(e.n)));
             launch_power_of_two_from_1_rns_chain_kernel(
                 {.in = e.arena.rows(in), .out = out}, {.q = e.arena.upload(q), .half_q = e.arena.upload(tb.half)},
                 {.pmod = e.arena.upload(tb.pmod)}, {.count = e.n, .threads = e.T, .grid = e.G, .device = e.device});
             // The host routine takes its constants as arrays even for a single source prime, so
             // one-element arrays are built around M, q0 and its half.
             const int64_t m[] = {M}, sq[] = {static_cast<int64_t>(q[0])}, h[] = {static_cast<int64_t>(tb.half[0])};
             const int64_t* rows[] = {in[0].data()};
             return std::pair{e.arena.download(out), one_row(e, [&](int64_t* o) {
                                  power_of_two_from_1_rns_chain(rows, o, m, sq, h, 0, e.n);
                              })};
         }});
    // The two conversions differ in the number of source rows and in their c and d tables. One
    // loop body serves both and picks the tables by the number of chains.
    for (int chains : {2, 3}) {
        t.push_back({chains == 2 ? "power_of_two_from_2_rns_chains_kernel" : "power_of_two_from_3_rns_chains_kernel",
                     [=](Env& e) {
                         const std::vector<uint64_t> q = three_primes(e);
                         const std::vector<uint64_t> qp = q_prime_of(q);
                         const PowerOfTwoTables tb = power_of_two_tables(q, k);
                         const auto& c = chains == 2 ? tb.c2 : tb.c3;
                         const auto& d = chains == 2 ? tb.d2 : tb.d3;
                         Rows in = chain_rows(e, q, chains);
                         int64_t** out = e.arena.rows(Rows(1, std::vector<int64_t>(e.n)));
                         // The conditional operator needs both routines to have the same type, so
                         // the launch routines for two and three chains have to keep identical
                         // signatures. The same holds for the two host routines below.
                         auto launch = chains == 2 ? launch_power_of_two_from_2_rns_chains_kernel
                                                   : launch_power_of_two_from_3_rns_chains_kernel;
                         // All three primes and constants are uploaded in both cases, while the
                         // input has just as many rows as there are chains. The 2-chain run
                         // therefore has a modulus entry without a matching row.
                         launch(
                             {.in = e.arena.rows(in), .out = out},
                             {.q = e.arena.upload(q), .q_prime = e.arena.upload(qp), .half_q = e.arena.upload(tb.half)},
                             {.pmod = e.arena.upload(tb.pmod), .c = e.arena.upload(c), .d = e.arena.upload(d)},
                             {.count = e.n, .threads = e.T, .grid = e.G, .device = e.device});
                         const std::vector<int64_t> m{M}, sq(q.begin(), q.end()), sqp(qp.begin(), qp.end()),
                             h{static_cast<int64_t>(tb.half[0])};
                         std::vector<const int64_t*> rows;
                         for (auto& r : in) rows.push_back(r.data());
                         auto host = chains == 2 ? power_of_two_from_2_rns_chains : power_of_two_from_3_rns_chains;
                         return std::pair{e.arena.download(out), one_row(e, [&](int64_t* o) {
                                              host(rows.data(), o, m.data(), sq.data(), sqp.data(), h.data(), c.data(),
                                                   d.data(), 0, e.n);
                                          })};
                     }});
    }
    return t;
}

// These kernels move or add words without reducing them, so they get no moduli and the inputs can
// be any words. Their index tables are real permutations, so each output word has exactly one
// source or one target.
std::vector<Twin> data_movement_twins() {
    std::vector<Twin> t;
    auto any = [](Env& e) {
        return e.random([](int) { return std::numeric_limits<int64_t>::min(); },
                        [](int) { return std::numeric_limits<int64_t>::max(); });
    };
    // Starts from the identity and shuffles it, so each index from 0 to n - 1 occurs once. Drawing
    // the indices independently would repeat some and leave others out.
    auto permutation = [](Env& e) {
        std::vector<int> index(e.n);
        for (int i = 0; i < e.n; ++i) index[i] = i;
        std::shuffle(index.begin(), index.end(), e.rng);
        return index;
    };
    t.push_back({"rotate_polynomial_kernel", [=](Env& e) {
                     Rows in = any(e);
                     const std::vector<int> index = permutation(e);
                     std::vector<int> sign(e.n);
                     // Each sign is -1 or 1 with equal chance. The signs belong to positions and
                     // are the same for all limbs.
                     for (int& s : sign) s = e.uniform(0, 2) == 0 ? -1 : 1;
                     int64_t** out = e.arena.rows(Rows(e.L, std::vector<int64_t>(e.n)));
                     launch_rotate_polynomial_kernel({.in = e.arena.rows(in), .out = out}, e.arena.upload(index),
                                                     e.arena.upload(sign),
                                                     {.rows = e.L, .count = e.n, .threads = e.T, .device = e.device});
                     return std::pair{e.arena.download(out), per_limb(e.L, e.n, [&](int l, int64_t* o) {
                                          rotate_polynomial(in[l].data(), o, index.data(), sign.data(), e.n);
                                      })};
                 }});
    t.push_back({"permute_polynomial_kernel", [=](Env& e) {
                     Rows in = any(e);
                     const std::vector<int> index = permutation(e);
                     int64_t** out = e.arena.rows(Rows(e.L, std::vector<int64_t>(e.n)));
                     launch_permute_polynomial_kernel({.in = e.arena.rows(in), .out = out}, e.arena.upload(index),
                                                      {.rows = e.L, .count = e.n, .threads = e.T, .device = e.device});
                     return std::pair{e.arena.download(out), per_limb(e.L, e.n, [&](int l, int64_t* o) {
                                          permute_polynomial(in[l].data(), o, index.data(), e.n);
                                      })};
                 }});
    t.push_back({"decompress_polynomial_kernel", [=](Env& e) {
                     // Only the first count words of each input row are used, and each one becomes
                     // four output words. For n = 1035 that is 258 words in and 1032 out.
                     const int factor = 4, count = e.n / factor;
                     Rows in = any(e);
                     // The output is filled with 5, not with 0, because the words between the
                     // spread inputs are expected to be zero. A kernel that left them untouched
                     // would otherwise pass.
                     int64_t** out = e.arena.rows(Rows(e.L, std::vector<int64_t>(count * factor, 5)));
                     launch_decompress_polynomial_kernel(
                         {.in = e.arena.rows(in), .out = out}, count * factor,
                         {.rows = e.L, .count = count, .threads = e.T, .device = e.device});
                     return std::pair{e.arena.download(out), per_limb(e.L, count * factor, [&](int l, int64_t* o) {
                                          decompress_polynomial(in[l].data(), o, count, factor);
                                      })};
                 }});
    t.push_back({"compress_polynomial_kernel", [=](Env& e) {
                     // The reverse direction: 1032 input words become 258 output words when n is
                     // 1035. The launch counts the output words and takes the longer input length
                     // as a separate argument.
                     const int factor = 4, count = e.n / factor;
                     Rows in = any(e);
                     int64_t** out = e.arena.rows(Rows(e.L, std::vector<int64_t>(count)));
                     launch_compress_polynomial_kernel(
                         {.in = e.arena.rows(in), .out = out}, count * factor,
                         {.rows = e.L, .count = count, .threads = e.T, .device = e.device});
                     return std::pair{e.arena.download(out), per_limb(e.L, count, [&](int l, int64_t* o) {
                                          compress_polynomial(in[l].data(), o, count, factor);
                                      })};
                 }});
    t.push_back({"gather_kernel<CopyTiledByHeightOp>", [=](Env& e) {
                     // Word i of the output reads source i >> 2, so sources 0, 1, 2 each appear
                     // four times in a row and output 5 comes from source 1. Rounding count down
                     // to a multiple of 4 keeps the last index inside the row.
                     const int shift = 2, sources = e.n >> shift, count = sources << shift;
                     Rows in = e.random([](int) { return -1000; }, [](int) { return 1000; }, e.L, sources);
                     int64_t** out = e.arena.rows(Rows(e.L, std::vector<int64_t>(count)));
                     launch_gather_kernel<CopyTiledByHeightOp>(
                         e.arena.rows(in), out, {.shift = shift},
                         {.rows = e.L, .count = count, .threads = e.T, .grid = e.G, .device = e.device});
                     return std::pair{e.arena.download(out), per_limb(e.L, count, [&](int l, int64_t* o) {
                                          // There is no host kernel behind this entry. The
                                          // expected row is written out with the index rule
                                          // itself.
                                          for (int64_t i = 0; i < count; ++i) o[i] = in[l][i >> shift];
                                      })};
                 }});
    t.push_back({"add_scalar_kernel", [=](Env& e) {
                     Rows in = any(e);
                     std::vector<int64_t> value(e.L);
                     // The scalars of this entry are negative, and those of
                     // add_scalar_tiled_kernel below are nonnegative. There is one scalar per
                     // limb.
                     for (auto& v : value) v = e.uniform(std::numeric_limits<int64_t>::min(), 0);
                     int64_t** out = e.arena.rows(Rows(e.L, std::vector<int64_t>(e.n)));
                     launch_add_scalar_kernel({.in = e.arena.rows(in), .out = out}, e.arena.upload(value),
                                              {.rows = e.L, .count = e.n, .threads = e.T, .device = e.device});
                     return std::pair{e.arena.download(out), per_limb(e.L, e.n, [&](int l, int64_t* o) {
                                          add_scalar(in[l].data(), o, value[l], e.n);
                                      })};
                 }});
    t.push_back({"add_scalar_tiled_kernel", [=](Env& e) {
                     Rows in = any(e);
                     std::vector<int64_t> value(e.L);
                     for (auto& v : value) v = e.uniform(0, std::numeric_limits<int64_t>::max());
                     int64_t** out = e.arena.rows(Rows(e.L, std::vector<int64_t>(e.n)));
                     launch_add_scalar_tiled_kernel({.in = e.arena.rows(in), .out = out}, e.arena.upload(value),
                                                    {.rows = e.L, .count = e.n, .threads = e.T, .device = e.device});
                     return std::pair{e.arena.download(out), per_limb(e.L, e.n, [&](int l, int64_t* o) {
                                          add_scalar_tiled(in[l].data(), o, value[l], e.n);
                                      })};
                 }});
    t.push_back({"fill_double_kernel", [](Env& e) {
                     // One word more than the kernel is asked to fill, as a guard against writing
                     // past the count.
                     double* out = e.arena.allocate<double>(e.n + 1);
                     // Device memory from allocate is not assumed to hold anything, so it is
                     // cleared first. That gives the guard word a known value to compare with.
                     e.device.fill_zero(out, 0, e.n + 1);
                     launch_fill_double_kernel(out, -2.75, {.count = e.n, .threads = e.T, .device = e.device});
                     std::vector<double> want(e.n, -2.75);
                     want.push_back(0.0);  // the word after the count stays
                     return std::pair{as_words(e.arena.download(out, e.n + 1), 1), as_words(want, 1)};
                 }});
    t.push_back({"fill_complex_double_kernel", [](Env& e) {
                     auto* out = e.arena.allocate<std::complex<double>>(e.n + 1);
                     // fill_zero is given 2 (n + 1) words, because a complex number is made of two
                     // doubles. Clearing n + 1 words would leave the guard at the end unset.
                     e.device.fill_zero(out, 0, 2 * (e.n + 1));
                     launch_fill_complex_double_kernel(out, 1.5, -0.25,
                                                       {.count = e.n, .threads = e.T, .device = e.device});
                     std::vector<double> got, want;
                     // Real and imaginary parts are laid out one after the other, so a mismatch at
                     // word w belongs to value w / 2, and an odd w means the imaginary part.
                     for (const auto& z : e.arena.download(out, e.n + 1)) {
                         got.push_back(z.real());
                         got.push_back(z.imag());
                     }
                     for (int i = 0; i < e.n; ++i) {
                         want.push_back(1.5);
                         want.push_back(-0.25);
                     }
                     want.push_back(0.0);
                     want.push_back(0.0);
                     return std::pair{as_words(got, 1), as_words(want, 1)};
                 }});
    return t;
}

// ---- transforms: NTT, encoding FFT steps and diagonal extraction ----

// The NTT tables of the limbs' primes, concatenated limb after limb (N - 1 words each) as the
// context's device copies hold them.
struct LimbTwiddles {
    std::vector<uint64_t> forward, inverse;
};
// Each prime adds N - 1 words to both tables, so the twiddles of limb l begin at l x (N - 1). The
// host twin computes that offset itself; the kernels get one pointer to the whole table.
LimbTwiddles limb_twiddles(const std::vector<uint64_t>& q, int log_n) {
    LimbTwiddles t;
    for (uint64_t p : q) {
        NTTModulus m;
        build_ntt_tables(m, p, uint64_t{1} << 62, log_n, 1 << log_n, inverse_twiddle_order(log_n));
        t.forward.insert(t.forward.end(), m.forward_twiddles.begin(), m.forward_twiddles.end());
        t.inverse.insert(t.inverse.end(), m.inverse_twiddles.begin(), m.inverse_twiddles.end());
    }
    return t;
}

// Doubles as complex values and back.
std::vector<std::complex<double>> as_complex(const std::vector<double>& v) {
    // The number of doubles must be even, since a single one left at the end would be dropped.
    // Pairs are read as real part, then imaginary part.
    std::vector<std::complex<double>> z(v.size() / 2);
    for (std::size_t i = 0; i < z.size(); ++i) z[i] = {v[2 * i], v[2 * i + 1]};
    return z;
}
// Inverse of as_complex: same order, twice the length. It lets complex results go through as_words
// like plain doubles.
std::vector<double> as_doubles(const std::vector<std::complex<double>>& z) {
    std::vector<double> v;
    for (const auto& x : z) {
        v.push_back(x.real());
        v.push_back(x.imag());
    }
    return v;
}

// A random order of the positions 0 to count - 1 in the 64 bit form the FFT kernels expect, each
// position once. A repeated position would have two threads write the same slot, with a result
// that depends on timing.
std::vector<uint64_t> shuffled_positions(Env& e, int count) {
    std::vector<uint64_t> p(count);
    for (int i = 0; i < count; ++i) p[i] = static_cast<uint64_t>(i);
    std::shuffle(p.begin(), p.end(), e.rng);
    return p;
}

std::vector<double> random_doubles(Env& e, std::size_t count) {
    std::vector<double> v(count);
    std::uniform_real_distribution<double> d(-1e3, 1e3);
    for (auto& x : v) x = d(e.rng);
    return v;
}

std::vector<Twin> transform_twins() {
    // The length of the transforms is fixed, because the twiddle tables exist for one size. The
    // NTT entries therefore ignore n and use the configurations for their thread and grid counts.
    constexpr int log_n = 10, N = 1 << log_n;  // the table's primes are NTT primes for 2^10
    std::vector<Twin> t;
    // The same body covers both directions. The forward flag selects the twiddle table, the launch
    // routine and the host function together, so they cannot be mixed.
    for (bool forward : {true, false}) {
        t.push_back({forward ? "ntt_sparse_cuda_kernel + ntt_dense_cuda_kernel"
                             : "intt_dense_cuda_kernel + intt_sparse_cuda_kernel",
                     [=](Env& e) {
                         const LimbTwiddles tw = limb_twiddles(e.q, log_n);
                         const std::vector<uint64_t>& table = forward ? tw.forward : tw.inverse;
                         // The rows have N words instead of n, hence the explicit count. Lazy
                         // inputs below 2q are in range for both directions.
                         Rows in = e.random([](int) { return 0; }, [&](int l) { return 2 * e.sq(l); }, e.L, N);
                         // A word of -7 cannot be a residue, so an output position that neither of
                         // the two kernels writes is visible at once.
                         int64_t** out = e.arena.rows(Rows(e.L, std::vector<int64_t>(N, -7)));
                         (forward ? launch_ntt_kernels : launch_intt_kernels)(
                             {.in = e.arena.rows(in), .out = out}, e.arena.upload(table),
                             {.two_q = e.d_two_q, .q = e.d_q, .q_prime = e.d_q_prime}, log_n,
                             {.rows = e.L, .count = N, .threads = e.T, .grid = e.G, .device = e.device});
                         // The host transform wants the twiddles of its own limb. For limb 2 they
                         // begin at 2 x 1023 = 2046 in the joined table.
                         return std::pair{e.arena.download(out), per_limb(e.L, N, [&](int l, int64_t* o) {
                                              (forward ? forward_ntt : inverse_ntt)(
                                                  in[l].data(), o, table.data() + std::size_t(l) * (N - 1), e.s2q(l),
                                                  e.sq(l), e.sqp(l), N, log_n);
                                          })};
                     }});
    }
    // e.n real or complex slots into 2 e.n FFT positions: every position is written once.
    for (bool complex : {false, true}) {
        t.push_back({complex ? "pre_permute_complex_cuda_kernel" : "pre_permute_cuda_kernel", [=](Env& e) {
                         // Each of the n slots fills two complex positions, which makes 2n
                         // positions or 4n doubles. length counts doubles, as the launch routine
                         // does, while positions counts complex values.
                         const int count = e.n, positions = 2 * count, length = 2 * positions;
                         const std::vector<uint64_t> index = shuffled_positions(e, count);
                         const std::vector<double> in = random_doubles(e, complex ? 2 * count : count);
                         double* out = e.arena.upload(std::vector<double>(length, 0.5));
                         if (complex)
                             launch_pre_permute_complex_cuda_kernel(e.arena.upload(as_complex(in)), out,
                                                                    e.arena.upload(index), count, length, e.T,
                                                                    e.device);
                         else
                             launch_pre_permute_cuda_kernel(e.arena.upload(in), out, e.arena.upload(index), count,
                                                            length, e.T, e.device);
                         // The host output starts with the same 0.5 as the device output. A
                         // position missed by just one of the two sides then differs.
                         std::vector<std::complex<double>> want(positions, {0.5, 0.5});
                         if (complex)
                             pre_permute_complex(as_complex(in).data(), want.data(), index.data(), length, 0, count);
                         else
                             pre_permute(in.data(), want.data(), index.data(), length, 0, count);
                         return std::pair{as_words(e.arena.download(out, length), 1), as_words(as_doubles(want), 1)};
                     }});
    }
    t.push_back(
        {"bit_reversal_permute_cuda_kernel", [](Env& e) {
             // Bit reversal is defined for powers of two, so n is rounded down to one: 1004 gives
             // 512 and 1035 gives 1024.
             const int n = static_cast<int>(std::bit_floor(static_cast<unsigned>(e.n)));
             const std::vector<double> in = random_doubles(e, 2 * std::size_t(n));
             // The kernel permutes in place, so data is both its input and its output. The host
             // starts from its own copy made from in.
             auto* data = e.arena.upload(as_complex(in));
             launch_bit_reversal_permute_cuda_kernel(data, n, e.T, e.device);
             std::vector<std::complex<double>> want = as_complex(in);
             bit_reversal_permute(want.data(), n);
             return std::pair{as_words(as_doubles(e.arena.download(data, n)), 1), as_words(as_doubles(want), 1)};
         }});
    // A permutation of the n positions: the half below n/2 lands in a slot, the rest is skipped.
    for (bool complex : {false, true}) {
        t.push_back({complex ? "permute_after_ifft_to_complex_double_kernel" : "permute_after_ifft_to_double_kernel",
                     [=](Env& e) {
                         // Index values from 0 to n - 1 are all present but only those below slots
                         // have a place in the output. For n = 1035, slots is 517, so 518 of the
                         // positions are skipped.
                         const int n = e.n, slots = n / 2;
                         // 0.375 is a sum of two powers of two and so exact in binary. A product
                         // with it is rounded once, in the same way on both sides.
                         const double factor = 0.375;
                         const std::vector<uint64_t> index = shuffled_positions(e, n);
                         const std::vector<double> in = random_doubles(e, 2 * std::size_t(n));
                         std::vector<double> got, want;
                         if (complex) {
                             // There is one slot more than needed, preset to -1. An index equal to
                             // slots that was not skipped would overwrite it.
                             auto* out = e.arena.upload(std::vector<std::complex<double>>(slots + 1, {-1.0, -1.0}));
                             launch_permute_after_ifft_to_complex_double_kernel(
                                 e.arena.upload(in), out, e.arena.upload(index), n, factor, e.T, e.device);
                             std::vector<std::complex<double>> w(slots + 1, {-1.0, -1.0});
                             permute_after_ifft_to_complex_double(as_complex(in).data(), w.data(), index.data(), slots,
                                                                  0, n, factor);
                             got = as_doubles(e.arena.download(out, slots + 1));
                             want = as_doubles(w);
                         } else {
                             double* out = e.arena.upload(std::vector<double>(slots + 1, -1.0));
                             launch_permute_after_ifft_to_double_kernel(e.arena.upload(in), out, e.arena.upload(index),
                                                                        n, factor, e.T, e.device);
                             want.assign(slots + 1, -1.0);
                             permute_after_ifft_to_double(as_complex(in).data(), want.data(), index.data(), slots, 0, n,
                                                          factor);
                             got = e.arena.download(out, slots + 1);
                         }
                         return std::pair{as_words(got, 1), as_words(want, 1)};
                     }});
    }
    t.push_back({"normalize_kernel", [](Env& e) {
                     const std::vector<double> in = random_doubles(e, 2 * std::size_t(e.n));
                     // Two doubles beyond the n complex values serve as a guard. They start at 0.5
                     // on both sides and have to stay that way.
                     double* out = e.arena.upload(std::vector<double>(2 * e.n + 2, 0.5));
                     launch_normalize_kernel(e.arena.upload(in), out, e.n, e.T, e.device);
                     std::vector<std::complex<double>> want(e.n + 1, {0.5, 0.5});
                     // n is the number of complex values for both sides, although the device works
                     // on an array of 2n doubles.
                     normalize(as_complex(in).data(), want.data(), e.n);
                     return std::pair{as_words(e.arena.download(out, 2 * e.n + 2), 1), as_words(as_doubles(want), 1)};
                 }});
    // The host's running std::max over |v|: a NaN is passed over, a negative value counts by its size.
    t.push_back({"max_absolute_kernel", [](Env& e) {
                     std::vector<double> in = random_doubles(e, std::size_t(e.n));
                     // The NaN is put in the first place, where it would be the start value of a
                     // maximum that begins with the first element. Each comparison with a NaN is
                     // false, so it would then survive to the end.
                     in[0] = std::nan("");
                     // The other values lie within 1000 of zero, so the answer has to be 1e300. A
                     // maximum that forgot the absolute value would miss it.
                     in[std::size_t(e.n) / 2] = -1e300;
                     // Preset to a negative number, which no maximum of absolute values can be, so
                     // a result that was never written is noticed.
                     double* out = e.arena.upload(std::vector<double>{-1.0});
                     launch_max_absolute_kernel(e.arena.upload(in), out, e.n, e.T, e.device);
                     double want = 0;
                     // The order of the arguments matters: std::max returns its first argument
                     // when the comparison is false, so a NaN as the second one leaves want as it
                     // was.
                     for (double v : in) want = std::max(want, std::fabs(v));
                     return std::pair{as_words(e.arena.download(out, 1), 1), as_words(std::vector<double>{want}, 1)};
                 }});
    // (giant, baby) steps of a side-64 matrix: both even, one giant step, one baby step.
    for (bool complex : {false, true}) {
        t.push_back(
            {complex ? "extract_complex_double_diagonals_kernel" : "extract_double_diagonals_kernel", [=](Env& e) {
                 // The four step pairs are collected as four rows of one result. The row number in
                 // a failure message is the place of the pair in the list below: row 2 means {1,
                 // 64}.
                 Rows got, want;
                 const std::pair<int, int> steps[] = {{8, 8}, {4, 16}, {1, 64}, {64, 1}};
                 for (auto [giants, babies] : steps) {
                     const int n = giants * babies;
                     // All pairs have the product 64, a power of two, so the count of trailing
                     // zero bits is its logarithm.
                     const SerialBackend backend(n, std::countr_zero(unsigned(n)), n, std::countr_zero(unsigned(n)));
                     // The matrix is drawn as plain doubles: 64 x 64 of them for the real kernel
                     // and twice as many for the complex one, which are then joined in pairs.
                     const std::vector<double> m = random_doubles(e, (complex ? 2 : 1) * std::size_t(n) * n);
                     const std::size_t words = (complex ? 2 : 1) * std::size_t(n) * n;
                     std::vector<double> g, w(words);
                     if (complex) {
                         auto* out = e.arena.allocate<std::complex<double>>(std::size_t(n) * n);
                         launch_extract_complex_double_diagonals_kernel(e.arena.upload(as_complex(m)), out, giants,
                                                                        babies, n, e.T, e.device);
                         g = as_doubles(e.arena.download(out, std::size_t(n) * n));
                         std::vector<std::complex<double>> wz(std::size_t(n) * n);
                         backend.extract_complex_double_diagonals(as_complex(m).data(), wz.data(), giants, babies);
                         w = as_doubles(wz);
                     } else {
                         double* out = e.arena.allocate<double>(words);
                         launch_extract_double_diagonals_kernel(e.arena.upload(m), out, giants, babies, n, e.T,
                                                                e.device);
                         g = e.arena.download(out, words);
                         backend.extract_double_diagonals(m.data(), w.data(), giants, babies);
                     }
                     got.push_back(as_words(g, 1)[0]);
                     want.push_back(as_words(w, 1)[0]);
                 }
                 return std::pair{got, want};
             }});
    }
    return t;
}

// ---- fused key-switching kernels ----

// `terms` random per-limb factor arrays below q, on the host (term-major) and the device.
struct TermFactorArrays {
    std::vector<std::vector<uint64_t>> host;  // host[t][l]
    // A host vector of device pointers, one per term. The launch routines receive its data
    // pointer, so it must stay alive and must not grow while a launch uses it.
    std::vector<const uint64_t*> device;
    // The tables are stored by term, but a host row kernel works on one limb and wants the factors
    // of all terms for it. This gathers entry l of each table, in term order.
    std::vector<uint64_t> for_limb(int l) const {
        std::vector<uint64_t> c;
        for (const auto& f : host) c.push_back(f[l]);
        return c;
    }
};
TermFactorArrays term_factor_arrays(Env& e, int terms) {
    TermFactorArrays f;
    for (int t = 0; t < terms; ++t) {
        std::vector<uint64_t> c(e.L);
        // Factors are fully reduced, from 0 to q - 1, and zero is a legal one. They are random and
        // not real key-switching constants, since the comparison needs only equal inputs.
        for (int l = 0; l < e.L; ++l) c[l] = static_cast<uint64_t>(e.uniform(0, e.sq(l)));
        // The upload has to come before the vector is moved into host two lines below. After the
        // move c no longer holds the factors.
        f.device.push_back(e.arena.upload(c));
        f.host.push_back(std::move(c));
    }
    return f;
}
// The pointers refer to the storage of the rows passed in. They are valid for as long as that
// object lives and its rows are not resized.
std::vector<const int64_t*> pointers(const Rows& rows) {
    std::vector<const int64_t*> p;
    for (const auto& r : rows) p.push_back(r.data());
    return p;
}

std::vector<Twin> key_switch_twins() {
    std::vector<Twin> t;
    // One term, an odd number in between, and sixteen. The table holds them as separate entries
    // under one name.
    for (int terms : {1, 7, 16}) {
        t.push_back({"mont_dot_tiled_kernel", [=](Env& e) {
                         // The input rows are not residues of any limb: their words go up to 2^61
                         // and are shared by all moduli. Sixteen products of such a word with a
                         // factor below 2^59 sum to less than 2^124, which fits in 128 bits.
                         Rows in = e.random([](int) { return 0; }, [](int) { return int64_t{1} << 61; }, terms);
                         const TermFactorArrays f = term_factor_arrays(e, terms);
                         int64_t** out = e.arena.rows(Rows(e.L, std::vector<int64_t>(e.n, -7)));
                         launch_mont_dot_tiled_kernel(
                             {.rows = e.arena.rows(in), .factors = f.device.data(), .count = terms}, out,
                             {.two_q = e.d_two_q, .q = e.d_q, .q_prime = e.d_q_prime},
                             {.rows = e.L, .count = e.n, .threads = e.T, .grid = e.G, .device = e.device});
                         return std::pair{e.arena.download(out), per_limb(e.L, e.n, [&](int l, int64_t* o) {
                                              // The pointer and factor vectors have names because
                                              // DotTerms keeps only raw pointers into them.
                                              // Temporaries would be gone before mont_dot_tiled
                                              // reads them.
                                              const std::vector<const int64_t*> rows = pointers(in);
                                              const auto factors = f.for_limb(l);
                                              const DotTerms dot{
                                                  .in = rows.data(), .c = factors.data(), .count = terms};
                                              const RowModulus mod{
                                                  .two_q = e.s2q(l), .q = e.sq(l), .q_prime = e.sqp(l)};
                                              mont_dot_tiled(dot, o, mod, e.n);
                                          })};
                     }});
    }
    // Five is the largest count tested here, and a separate test below expects the launch routine
    // to refuse six. Words go up to 2^60, so five products with factors below 2^59 sum to less
    // than 5 x 2^119.
    for (int terms : {1, 2, 5}) {
        t.push_back({"mont_dot_wide_kernel", [=](Env& e) {
                         Rows in = e.random([](int) { return 0; }, [](int) { return int64_t{1} << 60; }, terms);
                         const TermFactorArrays f = term_factor_arrays(e, terms);
                         int64_t** out = e.arena.rows(Rows(e.L, std::vector<int64_t>(e.n, -7)));
                         launch_mont_dot_wide_kernel(
                             {.rows = e.arena.rows(in), .factors = f.device.data(), .count = terms}, out,
                             {.q = e.d_q, .q_prime = e.d_q_prime},
                             {.rows = e.L, .count = e.n, .threads = e.T, .grid = e.G, .device = e.device});
                         return std::pair{e.arena.download(out), per_limb(e.L, e.n, [&](int l, int64_t* o) {
                                              // Here the temporaries are enough, since they live
                                              // until the end of the full call expression.
                                              mont_dot_wide(pointers(in).data(), f.for_limb(l).data(), terms, o,
                                                            e.sq(l), e.sqp(l), e.n);
                                          })};
                     }});
    }
    // The accumulators hold random words for both values of the flag. Device and host must
    // therefore agree on whether the old contents count or are replaced.
    for (bool first : {true, false}) {
        t.push_back({"mont_mult_add_pair_kernel", [=](Env& e) {
                         Rows x = e.lazy(), k0 = e.lazy(), k1 = e.lazy(), acc0 = e.lazy(), acc1 = e.lazy();
                         int64_t** d0 = e.arena.rows(acc0);
                         int64_t** d1 = e.arena.rows(acc1);
                         launch_mont_mult_add_pair_kernel(
                             {.input = e.arena.rows(x),
                              .key0 = e.arena.rows(k0),
                              .key1 = e.arena.rows(k1),
                              .acc0 = d0,
                              .acc1 = d1},
                             first, {.two_q = e.d_two_q, .q = e.d_q, .q_prime = e.d_q_prime},
                             {.rows = e.L, .count = e.n, .threads = e.T, .grid = e.G, .device = e.device});
                         // One input row is multiplied by two key rows, and each product goes to
                         // its own accumulator. The host works in place on acc0 and acc1 after
                         // their device copies were made.
                         for (int l = 0; l < e.L; ++l)
                             mont_mult_add_pair(x[l].data(), {.k0 = k0[l].data(), .k1 = k1[l].data()},
                                                {.row0 = acc0[l].data(), .row1 = acc1[l].data()}, first,
                                                {.two_q = e.s2q(l), .q = e.sq(l), .q_prime = e.sqp(l)}, e.n);
                         // The two accumulators are joined into one result. In a failure message
                         // rows 0 to L - 1 belong to the first and rows L to 2L - 1 to the second.
                         Rows got = e.arena.download(d0), want = acc0;
                         for (auto& r : e.arena.download(d1)) got.push_back(r);
                         for (auto& r : acc1) want.push_back(r);
                         return std::pair{got, want};
                     }});
    }
    t.push_back({"mont_enter_add_pair_kernel", [](Env& e) {
                     // Four independent lazy tables: two inputs and the two accumulators they are
                     // added to. Unequal data in the two halves reveals a kernel that mixes them
                     // up.
                     Rows a0 = e.lazy(), a1 = e.lazy(), acc0 = e.lazy(), acc1 = e.lazy();
                     int64_t** d0 = e.arena.rows(acc0);
                     int64_t** d1 = e.arena.rows(acc1);
                     launch_mont_enter_add_pair_kernel(
                         {.a0 = e.arena.rows(a0), .a1 = e.arena.rows(a1), .acc0 = d0, .acc1 = d1}, e.d_c,
                         {.two_q = e.d_two_q, .q = e.d_q, .q_prime = e.d_q_prime},
                         {.rows = e.L, .count = e.n, .threads = e.T, .grid = e.G, .device = e.device});
                     for (int l = 0; l < e.L; ++l)
                         mont_enter_add_pair(a0[l].data(), a1[l].data(),
                                             {.row0 = acc0[l].data(), .row1 = acc1[l].data()}, e.c[l],
                                             {.two_q = e.s2q(l), .q = e.sq(l), .q_prime = e.sqp(l)}, e.n);
                     // As in the entry before, the rows of the second accumulator follow those of
                     // the first.
                     Rows got = e.arena.download(d0), want = acc0;
                     for (auto& r : e.arena.download(d1)) got.push_back(r);
                     for (auto& r : acc1) want.push_back(r);
                     return std::pair{got, want};
                 }});
    // Zero terms is a legal case, in which no special row is removed. It is combined with and
    // without an addend, so there are six entries.
    for (int terms : {0, 1, 3}) {
        for (bool with_addend : {false, true}) {
            t.push_back({"divide_row_kernel", [=](Env& e) {
                             Rows in = e.lazy(), addend = e.reduced();
                             const int64_t bound = int64_t{1} << 61;
                             // The special rows are signed, with sizes below 2^61, and are shared
                             // by all limbs. There are as many rows as terms, none for zero terms.
                             Rows special =
                                 e.random([=](int) { return -bound + 1; }, [=](int) { return bound; }, terms);
                             const TermFactorArrays c = term_factor_arrays(e, terms);
                             std::vector<uint64_t> f(e.L);
                             std::vector<int64_t> m(e.L);
                             for (int l = 0; l < e.L; ++l) {
                                 // The final factor starts at 1. A zero would turn the whole limb
                                 // into zeros and hide an error in the terms before it.
                                 f[l] = static_cast<uint64_t>(e.uniform(1, e.sq(l)));
                                 // The smallest multiple of q above 2^61. Adding it to a word
                                 // greater than -2^61 gives a positive number with the same
                                 // residue. In small numbers, for q = 7 and a bound of 20 it is 7
                                 // x (2 + 1) = 21.
                                 m[l] = e.sq(l) * ((int64_t{1} << 61) / e.sq(l) + 1);
                             }
                             int64_t** out = e.arena.rows(Rows(e.L, std::vector<int64_t>(e.n, -7)));
                             // Both optional inputs are passed as null when absent: the special
                             // rows for zero terms and the addend when the flag is off. The count
                             // tells the kernel that the null rows are not to be read.
                             launch_divide_row_kernel(
                                 {.in = e.arena.rows(in), .out = out},
                                 {.rows = terms > 0 ? e.arena.rows(special) : nullptr,
                                  .factors = c.device.data(),
                                  .count = terms},
                                 with_addend ? e.arena.rows(addend) : nullptr,
                                 {.f = e.arena.upload(f), .m = e.arena.upload(m)}, {.q = e.d_q, .q_prime = e.d_q_prime},
                                 {.rows = e.L, .count = e.n, .threads = e.T, .grid = e.G, .device = e.device});
                             std::vector<const int64_t*> removed;  // the last special row first
                             // The host twin wants the special rows in reverse order while the
                             // factors keep theirs. With three terms c[0] stands beside special[2]
                             // and c[2] beside special[0].
                             for (int i = terms - 1; i >= 0; --i) removed.push_back(special[i].data());
                             return std::pair{e.arena.download(out), per_limb(e.L, e.n, [&](int l, int64_t* o) {
                                                  divide_row(in[l].data(), o, with_addend ? addend[l].data() : nullptr,
                                                             {.b = removed.data(),
                                                              .c = c.for_limb(l).data(),
                                                              .count = terms,
                                                              .f = f[l],
                                                              .m = m[l]},
                                                             {.q = e.sq(l), .q_prime = e.sqp(l)}, e.n);
                                              })};
                         }});
        }
    }
    return t;
}

// The order of the families and of their entries decides which seed each entry gets in the main
// test. A new entry in the middle changes the random data of all later ones, though each run stays
// repeatable.
std::vector<Twin> all_twins() {
    std::vector<Twin> all;
    for (auto family : {montgomery_twins, conversion_twins, decoding_twins, power_of_two_twins, data_movement_twins,
                        transform_twins, key_switch_twins}) {
        for (Twin& t : family()) all.push_back(std::move(t));
    }
    return all;
}

// ---- fixtures ----

class KernelTwins : public ::testing::Test {
protected:
    // The current device is a setting of the calling thread, so it is chosen again for each test.
    void SetUp() override { set_cuda_device(0); }
    // cudaGetLastError returns the stored error and clears it. An error left by one test can then
    // not be mistaken for a failure of the next.
    void TearDown() override { (void)cudaGetLastError(); }

    // Moduli of L limbs of different sizes (59, 50 and 30 bits), all NTT-friendly for N = 2^10.
    static std::vector<uint64_t> primes(int L) {
        // The sizes go down from 59 to 30 bits, so a run with L = 1 uses just the largest prime
        // and L = 3 adds the small ones. Unequal sizes make a kernel that reads the modulus of the
        // wrong limb fail.
        const std::vector<uint64_t> all{ntt_primes(10, 59, 1)[0], ntt_primes(10, 50, 1)[0], ntt_primes(10, 30, 1)[0]};
        // L may be at most 3, because the copy runs from the beginning of a three-element list.
        return {all.begin(), all.begin() + L};
    }

    // Builds the host tables and uploads them into the given arena. n may be 0 when a test needs
    // only the tables and draws its own rows. The same seed gives the same primes and the same
    // sequence of random words.
    Env make_env(DeviceArena& arena, int L, int n, int T, int G, uint64_t seed) {
        // The initialisers go by position, so they have to follow the order of the Env members:
        // four counts, five empty tables, five null pointers, the generator and the two
        // references. A member added in between needs its entry here.
        Env e{
            L,      n,    T, G, {}, {}, {}, {}, {}, nullptr, nullptr, nullptr, nullptr, nullptr, std::mt19937_64(seed),
            device, arena};
        e.q = primes(L);
        for (uint64_t p : e.q) {
            const auto sp = static_cast<int64_t>(p);
            e.two_q.push_back(2 * p);
            // For an odd q the shift gives (q - 1) / 2, the largest residue that still counts as
            // positive.
            e.half.push_back(p >> 1);
            e.q_prime.push_back(static_cast<uint64_t>(montgomery_constant(kR, sp)));
            // R^2 mod q. kR is reduced before the multiplication, so both factors are below q.
            e.c.push_back(static_cast<uint64_t>(mul_mod(kR % sp, kR % sp, sp)));
        }
        // The uploads come after the loop, when the tables have their final contents. The device
        // copies do not follow later changes of the host vectors.
        e.d_q = arena.upload(e.q);
        e.d_two_q = arena.upload(e.two_q);
        e.d_half = arena.upload(e.half);
        e.d_q_prime = arena.upload(e.q_prime);
        e.d_c = arena.upload(e.c);
        return e;
    }

    // A new device object for each test, since the fixture is built again every time. It is
    // declared in the fixture and not in the test body, so make_env can put a reference to it into
    // the environment.
    CudaDevice device{0};
};

// Sixteen launch configurations, and in each of them the whole table is run. The block sizes go
// from a single thread to 1024, the most CUDA allows in one block.
TEST_F(KernelTwins, EveryKernelEqualsItsHostTwinWordForWord) {
    const std::vector<Twin> twins = all_twins();
    uint64_t seed = 1;
    for (int L : {1, 3}) {
        for (int T : {1, 32, 512, 1024}) {
            for (int G : {1, 4}) {
                // no multiple of T x G (nor of 4, the sampling block, nor of the tiling factors)
                const int n = T * G + 1003;
                for (const Twin& twin : twins) {
                    // Each entry gets an arena of its own, so the tables and rows of one kernel
                    // are gone before the next one allocates.
                    DeviceArena arena(device);
                    // The seed goes up with each run, so no two runs share their data, and the
                    // whole sequence is the same every time the test is executed.
                    Env e = make_env(arena, L, n, T, G, seed++);
                    auto [got, want] = twin.run(e);
                    // The shape is checked before any element is read, since the loops below index
                    // want with the bounds of got.
                    ASSERT_EQ(got.size(), want.size()) << twin.kernel << " " << where(e);
                    for (std::size_t l = 0; l < got.size(); ++l) {
                        ASSERT_EQ(got[l].size(), want[l].size()) << twin.kernel << " " << where(e);
                        // Words are compared one by one and not as whole vectors, so a failure
                        // names the first row and word that differ instead of printing thousands
                        // of numbers.
                        for (std::size_t i = 0; i < got[l].size(); ++i)
                            ASSERT_EQ(got[l][i], want[l][i])
                                << twin.kernel << " " << where(e) << " row " << l << " word " << i;
                    }
                }
            }
        }
    }
}

// ---- random sampling: device draws against the host sampler ----

constexpr std::array<uint32_t, 8> kKey{0x03020100, 0x07060504, 0x0b0a0908, 0x0f0e0d0c,
                                       0x13121110, 0x17161514, 0x1b1a1918, 0x1f1e1d1c};
constexpr std::array<uint8_t, 2> kNonce{0x4a, 0x09};

// The numeric value is what the failure messages below print: 0 for uniform, 1 for tiled and 2 for
// gaussian.
enum class Draw { uniform, tiled, gaussian };

// The device draw of `count` values with T = S threads from states positioned like the host's;
// `guard` words after the output must stay untouched.
std::vector<int64_t> device_draw(CudaDevice& device, DeviceArena& arena, RandomSampler& sampler, uint64_t* d_states,
                                 Draw draw, uint64_t bound, int64_t offset, int count, int shift, int guard) {
    // A tiled draw writes each value 2^shift times, so it needs count << shift words. With 10
    // values, a shift of 2 and 5 guard words the row has 45 words.
    const int words = (draw == Draw::tiled ? count << shift : count) + guard;
    int64_t** out = arena.rows(Rows(1, std::vector<int64_t>(words, -7)));
    const GaussianTable& table = sampler.gaussian_table();
    // One thread per stream: thread s continues stream s. Any other thread count would hand out
    // the keystream differently from the host sampler.
    const int S = sampler.stream_count();
    switch (draw) {
        case Draw::uniform:
            launch_rand_int_kernel(d_states, out, bound, offset, {.count = count, .threads = S, .device = device});
            break;
        case Draw::tiled:
            launch_rand_int_tiled_by_height_kernel(d_states, out, bound, offset, shift, 1 << shift,
                                                   {.count = count, .threads = S, .device = device});
            break;
        case Draw::gaussian:
            launch_discrete_gaussian_kernel(d_states, out, arena.upload(table.thresholds), table.entries, table.depth,
                                            {.count = count, .threads = S, .device = device});
            break;
    }
    // The returned row still includes the guard words at its end. The caller checks them and cuts
    // them off.
    return arena.download(out)[0];
}

std::vector<int64_t> host_draw(RandomSampler& sampler, Draw draw, uint64_t bound, int64_t offset, int count,
                               int shift) {
    // No guard here, so the length of this result is what the device result is compared against.
    std::vector<int64_t> out(draw == Draw::tiled ? count << shift : count);
    if (draw == Draw::uniform) sampler.sample_uniform(out.data(), bound, offset, count);
    if (draw == Draw::tiled) sampler.sample_uniform_tiled(out.data(), bound, offset, count, 1 << shift, 1);
    // The Gaussian sampler returns a buffer of its own instead of writing into out, so its values
    // are copied over. The buffer is released at the end of this block.
    if (draw == Draw::gaussian) {
        auto values = sampler.sample_gaussian(count);
        out.assign(values.get(), values.get() + count);
    }
    return out;
}

TEST_F(KernelTwins, RandomKernelsDrawWhatTheHostSamplerDraws) {
    // The bound is not a power of two, so a random word cannot simply be masked to get a value
    // below it.
    const uint64_t bound = (uint64_t{1} << 59) + 12345;
    // A negative offset makes the drawn range start below zero, which separates a signed from an
    // unsigned addition of the offset.
    const int64_t offset = -(int64_t{1} << 40);
    for (int S : {1, 2, 4, 512}) {
        for (Draw draw : {Draw::uniform, Draw::tiled, Draw::gaussian}) {
            // 10 values with 2 streams: a stream ends inside its block; larger draws cross several rounds
            for (int count : {10, 4 * S * 3 + 6}) {
                DeviceArena arena(device);
                // Both samplers are built from the same key and nonce and so begin at the same
                // place of the same keystream. The first only supplies start states for the
                // device, the second does its own drawing.
                RandomSampler device_sampler(S, count, kKey, kNonce), host_sampler(S, count, kKey, kNonce);
                // Only the tiled draw repeats its values, four times each. For the other two the
                // shift is not used.
                const int shift = draw == Draw::tiled ? 2 : 0;
                const int guard = 5;
                // The states are claimed for exactly count values before the launch. They give
                // each stream its starting block, as the host sampler does internally when it
                // draws.
                uint64_t* d_states = arena.upload(device_sampler.claim_states(count));
                std::vector<int64_t> got =
                    device_draw(device, arena, device_sampler, d_states, draw, bound, offset, count, shift, guard);
                const std::vector<int64_t> want = host_draw(host_sampler, draw, bound, offset, count, shift);
                // The guard words begin right after the expected length. Checking them first
                // matters, because the resize on the next line removes them.
                for (int g = 0; g < guard; ++g) EXPECT_EQ(got[want.size() + g], -7) << "guard word " << g << " S=" << S;
                got.resize(want.size());
                ASSERT_EQ(got, want) << "S=" << S << " draw " << static_cast<int>(draw) << " count " << count;
                if (draw == Draw::gaussian) {
                    // A check of the range on top of the equality: a mistake in a table that both
                    // sides share would pass the comparison but could still show here.
                    for (int64_t v : got) ASSERT_LE(std::abs(v), 31);
                } else {
                    // The first test makes sure that v - offset is not negative before it is cast
                    // to unsigned. Otherwise a value below the offset would wrap to a huge number.
                    for (int64_t v : got) ASSERT_TRUE(v >= offset && static_cast<uint64_t>(v - offset) < bound);
                }
            }
        }
    }
}

TEST_F(KernelTwins, RandomKernelsContinueTheirKeystreamsAcrossLaunches) {
    // N is 128, that is 32 values or 8 blocks of four for each of the 4 streams. Since N is a
    // multiple of 4 S, the first launch ends on a block boundary in each stream and the second can
    // go on without losing values.
    const int S = 4, N = 4 * S * 8;
    for (Draw draw : {Draw::uniform, Draw::gaussian}) {
        DeviceArena arena(device);
        RandomSampler a(S, N, kKey, kNonce), b(S, N, kKey, kNonce);
        // Two equal sets of states, one for two launches of N values and one for a single launch
        // of 2N. Both claims are made for 2N, so the samplers are left at the same point.
        uint64_t* split = arena.upload(a.claim_states(2 * N));
        uint64_t* whole = arena.upload(b.claim_states(2 * N));
        // The same state buffer goes to both launches. The second can give new values only because
        // the first writes the advanced block counters back.
        std::vector<int64_t> two = device_draw(device, arena, a, split, draw, 1000, 0, N, 0, 0);
        const std::vector<int64_t> second = device_draw(device, arena, a, split, draw, 1000, 0, N, 0, 0);
        two.insert(two.end(), second.begin(), second.end());
        EXPECT_EQ(two, device_draw(device, arena, b, whole, draw, 1000, 0, 2 * N, 0, 0));
        // Both runs leave every stream at its own next block: 2N / 4 blocks further, stream s at s.
        const std::vector<uint64_t> states = arena.download(split, 16 * S);
        for (int s = 0; s < S; ++s) {
            // A state has 16 words, and word 12 is the block counter. 2N values use 256 / 4 = 64
            // blocks, and the streams take them in turn, so streams 0 to 3 end at 64, 65, 66 and
            // 67.
            EXPECT_EQ(states[16 * s + 12], static_cast<uint64_t>(2 * N / 4 + s));
            EXPECT_EQ(states[16 * s + 13], 0u);
        }
        // Not just the counters but all words of the states agree, so splitting a draw leaves no
        // trace that could change a later one.
        EXPECT_EQ(states, arena.download(whole, 16 * S));
    }
}

TEST_F(KernelTwins, RandomKernelEdgeCounts) {
    const int S = 4;
    DeviceArena arena(device);
    RandomSampler sampler(S, 64, kKey, kNonce);
    // The states are kept on the host as well, to be compared with the device copy after the empty
    // draws.
    const std::vector<uint64_t> start = sampler.claim_states(64);
    uint64_t* d_states = arena.upload(start);
    // count 0 writes nothing and leaves the counters
    for (Draw draw : {Draw::uniform, Draw::tiled, Draw::gaussian}) {
        // With a count of 0 the output row has the three guard words and nothing else, also for
        // the tiled draw, where 0 << 1 is still 0.
        const std::vector<int64_t> out = device_draw(device, arena, sampler, d_states, draw, 10, 0, 0, 1, 3);
        EXPECT_EQ(out, std::vector<int64_t>(3, -7));
    }
    EXPECT_EQ(arena.download(d_states, start.size()), start);
    // bound 0 gives the offset everywhere
    const std::vector<int64_t> flat = device_draw(device, arena, sampler, d_states, Draw::uniform, 0, -5, 37, 0, 0);
    // A bound of 0 leaves no range to draw from, and the result is the offset itself. 37 is not a
    // multiple of 16, so a round of the four streams ends in the middle.
    EXPECT_EQ(flat, std::vector<int64_t>(37, -5));
    // depth 0 gives zeros
    int64_t** out = arena.rows(Rows(1, std::vector<int64_t>(8, -7)));
    // The depth is the last table argument and is 0 here, while the number of entries is kept. The
    // output starts at -7, so the expected zeros must really be written.
    launch_discrete_gaussian_kernel(d_states, out, arena.upload(sampler.gaussian_table().thresholds), 31, 0,
                                    {.count = 8, .threads = S, .device = device});
    EXPECT_EQ(arena.download(out)[0], std::vector<int64_t>(8, 0));
}

// ---- the GL matrix product ----

TEST_F(KernelTwins, MatrixProductEqualsItsHostTwinModuloQ) {
    // (T, side): tiles wider than the matrices (threads outside M and K must still meet every
    // barrier), exact tilings, and several inner tiles.
    const struct { int T, side; } cases[] = {{1024, 8}, {512, 8}, {512, 32}, {256, 64}, {32, 8}, {1, 4}};
    for (const auto& c : cases) {
        for (int L : {1, 3}) {
            DeviceArena arena(device);
            // n is 0 because the matrices bring their own length. Only the moduli tables and the
            // generator of the environment are used.
            Env e = make_env(arena, L, 0, c.T, 1, 77);
            // The side has to be a power of two, since the strides are passed as logarithms: side
            // 8 gives log_k = 3. There are four slices, twice the height of 2 that the host
            // routine takes.
            const int K = c.side, log_k = std::countr_zero(static_cast<unsigned>(K)), height = 2, slices = 2 * height;
            // For side 8 a slice has 64 words and the four slices 256. For side 64 these are 4096
            // and 16384.
            const int slice_size = K * K, total = slices * slice_size;
            Rows A = e.random([](int) { return 0; }, [&](int l) { return 2 * e.sq(l); }, L, total);
            Rows B = e.random([](int) { return 0; }, [&](int l) { return 2 * e.sq(l); }, L, total);
            int64_t** C = arena.rows(Rows(L, std::vector<int64_t>(total, -7)));
            // The matrices are square, so m and k are equal and both strides are the same.
            // log_slice is twice log_k because a slice is a whole matrix, 2^6 = 64 words for side
            // 8.
            launch_mont_matmul_kernel({.a = arena.rows(A), .b = arena.rows(B), .out = C}, e.d_two_q,
                                      {.q = e.d_q, .q_prime = e.d_q_prime},
                                      {.rows = L,
                                       .log_b_stride = log_k,
                                       .m = K,
                                       .log_ac_stride = log_k,
                                       .k = K,
                                       .log_slice = 2 * log_k,
                                       .slice_size = slice_size,
                                       .total_words = total},
                                      c.T, device);
            const Rows got = arena.download(C);
            for (int l = 0; l < L; ++l) {
                std::vector<int64_t> want(total);
                mont_matmul(A[l].data(), B[l].data(), want.data(), e.sq(l), e.s2q(l), e.sqp(l), K, K, height,
                            slice_size);
                for (int i = 0; i < total; ++i) {
                    // The range is checked apart from the residue. Without it an output left at
                    // -7, or one of 2q or more, could go unnoticed in a comparison modulo q.
                    ASSERT_TRUE(got[l][i] >= 0 && got[l][i] < e.s2q(l))
                        << "T=" << c.T << " side " << K << " word " << i;
                    // This is the one host comparison of the file that is made modulo q. Lazy sums
                    // collected in a different order may end as r on one side and r + q on the
                    // other, and both are valid results.
                    ASSERT_EQ(got[l][i] % e.sq(l), want[i] % e.sq(l)) << "T=" << c.T << " side " << K << " word " << i;
                }
            }
        }
    }
}

// ---- the row-fused key-switching steps of the serial backend ----

// A basis of three level rows and two special rows at N = 2^10: the device chains of
// inverse_ntt_exit and divide_by_special_primes give the backend's words, with and without addend.
TEST_F(KernelTwins, FusedKeySwitchingStepsEqualTheSerialBackend) {
    constexpr int log_n = 10, N = 1 << log_n, levels = 3, specials = 2, rows = levels + specials;
    // The basis is made of the 59, 50 and 30 bit primes for the levels followed by two 45 bit
    // primes for the special rows. Later loops rely on this order when they use the first levels
    // entries alone.
    std::vector<uint64_t> q = primes(levels);
    for (uint64_t p : ntt_primes(log_n, 45, specials)) q.push_back(p);
    std::vector<uint64_t> q_prime, two_q, inverse_twiddles, inverse_degree, f;
    std::vector<int64_t> m;
    for (uint64_t p : q) {
        NTTModulus t;
        build_ntt_tables(t, p, uint64_t{1} << 62, log_n, N, inverse_twiddle_order(log_n));
        q_prime.push_back(t.montgomery_q_prime);
        two_q.push_back(t.twice_modulus);
        inverse_degree.push_back(t.inverse_size_r);
        inverse_twiddles.insert(inverse_twiddles.end(), t.inverse_twiddles.begin(), t.inverse_twiddles.end());
        const auto sp = static_cast<int64_t>(p);
        // The inverse of the transform length N modulo q, as a plain residue. This differs from
        // inverse_degree, which comes from the NTT tables.
        f.push_back(static_cast<uint64_t>(mod_inverse(N % sp, sp)));
        // A multiple of q just above 2^61, as in the divide_row_kernel entries: it lifts signed
        // words greater than -2^61 above zero without changing their residue.
        m.push_back(sp * ((int64_t{1} << 61) / sp + 1));
    }
    // The fields go by position. Null stands for the constants that these two steps do not use:
    // the R^2 table, the forward twiddles and the special product.
    const SwitchingBasisConstants basis{
        q.data(), q_prime.data(), two_q.data(), nullptr, nullptr, inverse_twiddles.data(), inverse_degree.data(),
        nullptr,  levels,         specials};
    const SerialBackend backend(N, log_n, N, log_n);
    // The generator is shared by all configurations, so each of the twelve runs gets different
    // data.
    std::mt19937_64 rng(31);
    for (int T : {1, 64, 1024}) {
        for (int G : {1, 4}) {
            for (bool with_addend : {false, true}) {
                const std::string where =
                    "T=" + std::to_string(T) + " G=" + std::to_string(G) + (with_addend ? " addend" : "");
                DeviceArena arena(device);
                Polynomial y(rows, N, 0, 0), addend(levels, N, 0, 0), z(levels, N, 0, 0, true),
                    exited(levels, N, 0, 0, true);
                Rows y_rows(rows, std::vector<int64_t>(N)), addend_rows(levels, std::vector<int64_t>(N));
                for (int r = 0; r < rows; ++r) {
                    std::uniform_int_distribution<int64_t> d(0, 2 * static_cast<int64_t>(q[r]) - 1);
                    // Both assignments store the same draw, so the backend's polynomial and the
                    // rows for the device start out equal. The range is lazy, below 2q of the
                    // row's own modulus.
                    for (int i = 0; i < N; ++i) y.row(r)[i] = y_rows[r][i] = d(rng);
                }
                for (int r = 0; r < levels; ++r) {
                    std::uniform_int_distribution<int64_t> d(0, static_cast<int64_t>(q[r]) - 1);
                    // The addend is drawn fully reduced, unlike y.
                    for (int i = 0; i < N; ++i) addend.row(r)[i] = addend_rows[r][i] = d(rng);
                }
                // The outer vector has its final size from the start. The pointers collected below
                // stay valid for that reason.
                std::vector<std::vector<uint64_t>> inverses(specials, std::vector<uint64_t>(rows));
                std::vector<const uint64_t*> host_inverses, device_inverses;
                for (auto& row : inverses) {
                    // Random residues take the place of real inverses of the special primes. The
                    // result then has no meaning as a division, but device and host must still
                    // compute the same words from them.
                    for (int r = 0; r < rows; ++r) row[r] = std::uniform_int_distribution<uint64_t>(0, q[r] - 1)(rng);
                    host_inverses.push_back(row.data());
                    device_inverses.push_back(arena.upload(row));
                }
                const uint64_t *d_q = arena.upload(q), *d_q_prime = arena.upload(q_prime),
                               *d_two_q = arena.upload(two_q);
                const uint64_t *d_twiddles = arena.upload(inverse_twiddles), *d_degree = arena.upload(inverse_degree);

                // inverse_ntt_exit over the level rows
                int64_t** d_y = arena.rows(y_rows);
                int64_t** d_exited = arena.rows(Rows(levels, std::vector<int64_t>(N, -7)));
                // Only the level rows are transformed, although y also has the two special rows.
                // The result goes to a separate table, and y is used again as the input of the
                // division below.
                launch_inverse_ntt_exit_kernels(
                    {.in = d_y, .out = d_exited}, {.inverse_twiddles = d_twiddles, .inverse_degree = d_degree},
                    {.two_q = d_two_q, .q = d_q, .q_prime = d_q_prime}, log_n,
                    {.rows = levels, .count = N, .threads = T, .grid = G, .device = device});
                // The backend reads the same y and writes to exited. Since y is reused too, both
                // sides enter the second step with the same history.
                backend.inverse_ntt_exit(&y, &exited, basis);
                const Rows got_exited = arena.download(d_exited);
                for (int r = 0; r < levels; ++r)
                    ASSERT_EQ(got_exited[r], std::vector<int64_t>(exited.row(r), exited.row(r) + N))
                        << where << " row " << r;

                // divide_by_special_primes: z, and y's rows (level rows kept, special rows the work area)
                int64_t** d_z = arena.rows(Rows(levels, std::vector<int64_t>(N, -7)));
                int64_t** d_scratch = arena.rows(Rows(levels, std::vector<int64_t>(N, -7)));
                // rows counts the level rows alone, and the number of special rows is a separate
                // argument. d_y nevertheless has all five rows, because the special ones are read
                // from it and used as working space.
                launch_divide_by_special_primes_kernels(
                    {.y = d_y,
                     .z = d_z,
                     .scratch = d_scratch,
                     .addend = with_addend ? arena.rows(addend_rows) : nullptr},
                    device_inverses.data(), specials,
                    {.inverse_twiddles = d_twiddles,
                     .inverse_degree = d_degree,
                     .f = arena.upload(f),
                     .m = arena.upload(m)},
                    {.two_q = d_two_q, .q = d_q, .q_prime = d_q_prime}, log_n,
                    {.rows = levels, .count = N, .threads = T, .grid = G, .device = device});
                // The backend works through the rows one at a time and gets by with a single
                // scratch row. The device handles all level rows in a launch and has a scratch row
                // for each.
                std::vector<int64_t> row_scratch(N);
                backend.divide_by_special_primes(&y, &z, host_inverses.data(), with_addend ? &addend : nullptr,
                                                 row_scratch.data(), basis);
                // y is downloaded as well because the step writes to it. Its special rows serve as
                // working space, and their final words are part of what is compared.
                const Rows got_z = arena.download(d_z), got_y = arena.download(d_y);
                for (int r = 0; r < levels; ++r)
                    ASSERT_EQ(got_z[r], std::vector<int64_t>(z.row(r), z.row(r) + N)) << where << " z row " << r;
                // This loop covers all five rows. It shows that the level rows of y are left alike
                // and that both sides leave the same words in the special rows.
                for (int r = 0; r < rows; ++r)
                    ASSERT_EQ(got_y[r], std::vector<int64_t>(y.row(r), y.row(r) + N)) << where << " y row " << r;
            }
        }
    }
}

// Two digits over a basis of seven level rows and two special rows: one of six rows (the tiled dot
// product), one of a single row; with and without the input's NTT form, with no, one or both addends.
TEST_F(KernelTwins, SwitchingProductsEqualTheSerialBackend) {
    constexpr int log_n = 10, N = 1 << log_n, levels = 7, specials = 2, rows = levels + specials;
    // Seven 50 bit level primes and two 45 bit special ones. The first digit covers rows 0 to 5
    // and the second row 6, so together they cover the levels exactly once.
    std::vector<uint64_t> q = ntt_primes(log_n, 50, levels);
    for (uint64_t p : ntt_primes(log_n, 45, specials)) q.push_back(p);
    std::vector<uint64_t> q_prime, two_q, square, twiddles;
    // Collects what these products need from the NTT tables: the Montgomery constants, 2q, R^2 mod
    // q and the forward twiddles, each in the order of the basis.
    for (uint64_t p : q) {
        NTTModulus t;
        build_ntt_tables(t, p, uint64_t{1} << 62, log_n, N, inverse_twiddle_order(log_n));
        q_prime.push_back(t.montgomery_q_prime);
        two_q.push_back(t.twice_modulus);
        square.push_back(t.r_squared);
        twiddles.insert(twiddles.end(), t.forward_twiddles.begin(), t.forward_twiddles.end());
    }
    std::mt19937_64 rng(33);
    // The offset shifts the modulus and not the row. Row 0 of the second digit belongs to prime 6,
    // so its words have to be below q[6].
    const auto below_q = [&](int rows_count, int offset) {
        auto p = std::make_unique<Polynomial>(rows_count, N, 0, 0);
        for (int r = 0; r < rows_count; ++r) {
            std::uniform_int_distribution<int64_t> d(0, static_cast<int64_t>(q[r + offset]) - 1);
            for (int i = 0; i < N; ++i) p->row(r)[i] = d(rng);
        }
        return p;
    };
    // Rows in [0, 2q), always counted from the first prime of the basis, so there is no offset.
    const auto lazy = [&](int rows_count) {
        auto p = std::make_unique<Polynomial>(rows_count, N, 0, 0);
        for (int r = 0; r < rows_count; ++r) {
            std::uniform_int_distribution<int64_t> d(0, 2 * static_cast<int64_t>(q[r]) - 1);
            for (int i = 0; i < N; ++i) p->row(r)[i] = d(rng);
        }
        return p;
    };
    // Copies the first count rows of a polynomial into a plain table, for uploads and for
    // comparing the final accumulators.
    const auto rows_of = [&](const std::unique_ptr<Polynomial>& p, int count) {
        Rows out;
        for (int r = 0; r < count; ++r) out.emplace_back(p->row(r), p->row(r) + N);
        return out;
    };
    // Random residues stand in the place of the product of the special primes modulo each level
    // prime. They affect both sides in the same way.
    std::vector<uint64_t> special_product(levels);
    for (int r = 0; r < levels; ++r) special_product[r] = std::uniform_int_distribution<uint64_t>(0, q[r] - 1)(rng);
    const struct { int first, count; } shapes[] = {{0, 6}, {6, 1}};
    for (bool known_ntt : {false, true}) {
        for (int addends : {0, 1, 2, 3}) {  // bit 0: addend 0, bit 1: addend 1
            for (int T : {1, 512}) {
                // A single thread is combined with a grid of 4 and a large block with a grid of 1,
                // so both launch dimensions are varied without running all four combinations.
                const int G = T == 1 ? 4 : 1;
                const std::string where = std::string(known_ntt ? "input NTT known" : "input NTT unknown") +
                                          " addends " + std::to_string(addends) + " T=" + std::to_string(T);
                DeviceArena arena(device);
                const auto input = below_q(levels, 0), input_ntt = lazy(levels), addend0 = lazy(levels),
                           addend1 = lazy(levels);
                const auto acc0 = lazy(rows), acc1 = lazy(rows);  // overwritten by the first digit
                std::vector<std::unique_ptr<Polynomial>> radix, key0, key1;
                // Indexed by digit, then by row of the digit, then by row of the basis. The
                // vectors must outlive the digits, which keep only pointers to the innermost data.
                std::vector<std::vector<std::vector<uint64_t>>> products(2);
                for (const auto& shape : shapes) {
                    radix.push_back(below_q(shape.count, shape.first));
                    key0.push_back(lazy(rows));
                    key1.push_back(lazy(rows));
                }
                std::vector<SwitchingDigit> digits;
                std::vector<DeviceSwitchingDigit> device_digits;
                for (int j = 0; j < 2; ++j) {
                    // The braces leave the table of basis products empty at first. The loop below
                    // fills the entries that the digit needs.
                    SwitchingDigit d{radix[j].get(), {}, key0[j].get(), key1[j].get(), shapes[j].first,
                                     shapes[j].count};
                    // Device counterpart with the same fields in the same order. The keys have a
                    // row for each of the nine primes, while the digit itself has just its own 6
                    // or 1.
                    DeviceSwitchingDigit dd{arena.rows(rows_of(radix[j], shapes[j].count)),
                                            {},
                                            arena.rows(rows_of(key0[j], rows)),
                                            arena.rows(rows_of(key1[j], rows)),
                                            shapes[j].first,
                                            shapes[j].count};
                    // The size is set before any pointer is taken. Growing the vector later would
                    // move the inner vectors, and while their data would survive a move,
                    // references such as f would not.
                    products[j].resize(shapes[j].count);
                    // Counting starts at 1, so entry 0 stays empty. The digit of a single row
                    // therefore has no factors at all.
                    for (int i = 1; i < shapes[j].count; ++i) {
                        auto& f = products[j][i];
                        for (int r = 0; r < rows; ++r)
                            f.push_back(std::uniform_int_distribution<uint64_t>(0, q[r] - 1)(rng));
                        // The pointer is taken after all nine factors were appended, since each
                        // push_back before that could have moved the storage.
                        d.basis_products[i] = f.data();
                        dd.basis_products[i] = arena.upload(f);
                    }
                    digits.push_back(d);
                    device_digits.push_back(dd);
                }
                // The accumulators are uploaded with their random contents before the backend
                // overwrites them. If the first digit added instead of overwriting on just one
                // side, the results would differ.
                int64_t** d_acc0 = arena.rows(rows_of(acc0, rows));
                int64_t** d_acc1 = arena.rows(rows_of(acc1, rows));
                const DeviceSwitchingBasis device_basis{arena.upload(q),
                                                        arena.upload(q_prime),
                                                        arena.upload(two_q),
                                                        arena.upload(square),
                                                        arena.upload(twiddles),
                                                        arena.upload(special_product),
                                                        levels,
                                                        specials};
                // The three optional inputs are passed as null when they are absent: the known NTT
                // form of the input and the two addends. The last entry is a work table with a row
                // for each of the nine primes.
                const DeviceSwitchingProducts device_work{
                    arena.rows(rows_of(input, levels)),
                    known_ntt ? arena.rows(rows_of(input_ntt, levels)) : nullptr,
                    device_digits.data(),
                    2,
                    (addends & 1) ? arena.rows(rows_of(addend0, levels)) : nullptr,
                    (addends & 2) ? arena.rows(rows_of(addend1, levels)) : nullptr,
                    d_acc0,
                    d_acc1,
                    arena.rows(Rows(rows, std::vector<int64_t>(N, -7)))};
                launch_switching_products_kernels(device_basis, device_work, N, log_n, T, G, device);

                const SwitchingBasisConstants basis{
                    q.data(), q_prime.data(), two_q.data(),           square.data(), twiddles.data(),
                    nullptr,  nullptr,        special_product.data(), levels,        specials};
                std::vector<int64_t> scratch(2 * N);  // two digits' terms
                // The same choices as for the device: a null stands for a missing NTT form or
                // addend. The key and digit polynomials are the originals of the uploaded rows.
                const SwitchingProducts work{input.get(),
                                             known_ntt ? input_ntt.get() : nullptr,
                                             digits.data(),
                                             2,
                                             (addends & 1) ? addend0.get() : nullptr,
                                             (addends & 2) ? addend1.get() : nullptr,
                                             acc0.get(),
                                             acc1.get(),
                                             scratch.data()};
                SerialBackend(N, log_n, N, log_n).switching_products(basis, work);
                // All nine rows of both accumulators are compared as exact words, the two special
                // rows included.
                ASSERT_EQ(arena.download(d_acc0), rows_of(acc0, rows)) << where;
                ASSERT_EQ(arena.download(d_acc1), rows_of(acc1, rows)) << where;
            }
        }
    }
}

TEST_F(KernelTwins, FusedKernelsRefuseTermCountsTheyCannotTake) {
    DeviceArena arena(device);
    Env e = make_env(arena, 1, 8, 32, 1, 12);
    int64_t** rows = arena.rows(Rows(1, std::vector<int64_t>(8, 1)));
    // One entry more than the largest allowed count, so the pointer array is long enough even for
    // the call that asks for too many terms. All entries point to the same valid table.
    const std::vector<const uint64_t*> factors(max_key_switch_terms + 1, e.d_c);
    // A dot product of zero terms is refused, unlike divide_row_kernel, for which zero is a normal
    // case in the table above.
    EXPECT_THROW(launch_mont_dot_tiled_kernel({.rows = rows, .factors = factors.data(), .count = 0}, rows,
                                              {.two_q = e.d_two_q, .q = e.d_q, .q_prime = e.d_q_prime},
                                              {.rows = 1, .count = 8, .threads = 32, .grid = 1, .device = device}),
                 std::invalid_argument);
    EXPECT_THROW(
        launch_mont_dot_tiled_kernel({.rows = rows, .factors = factors.data(), .count = max_key_switch_terms + 1}, rows,
                                     {.two_q = e.d_two_q, .q = e.d_q, .q_prime = e.d_q_prime},
                                     {.rows = 1, .count = 8, .threads = 32, .grid = 1, .device = device}),
        std::invalid_argument);
    // Six is one more than the largest count of the wide form that the table runs.
    EXPECT_THROW(launch_mont_dot_wide_kernel({.rows = rows, .factors = factors.data(), .count = 6}, rows,
                                             {.q = e.d_q, .q_prime = e.d_q_prime},
                                             {.rows = 1, .count = 8, .threads = 32, .grid = 1, .device = device}),
                 std::invalid_argument);
    // Only a negative count is invalid here. The null m goes unused, because the routine throws
    // before it launches anything.
    EXPECT_THROW(
        launch_divide_row_kernel({.in = rows, .out = rows}, {.rows = rows, .factors = factors.data(), .count = -1},
                                 nullptr, {.f = e.d_c, .m = nullptr}, {.q = e.d_q, .q_prime = e.d_q_prime},
                                 {.rows = 1, .count = 8, .threads = 32, .grid = 1, .device = device}),
        std::invalid_argument);
    // Waiting first makes sure that a kernel started in spite of the exception would have
    // finished, so its writes would be seen in the comparison below.
    device.sync();
    EXPECT_EQ(arena.download(rows), Rows(1, std::vector<int64_t>(8, 1)));
}

// ---- edge cases of the families ----

TEST_F(KernelTwins, MontgomeryEdgeWords) {
    // Five words and 32 threads, so most threads have nothing to do and must not write beyond the
    // row.
    DeviceArena arena(device);
    Env e = make_env(arena, 3, 5, 32, 1, 5);
    // 2q - 1 everywhere: products stay below 2q, reduced forms below q
    Rows top(3, std::vector<int64_t>(5));
    // 2q - 1 is the largest lazy word. It is congruent to -1, so the product of two of them has
    // the residue of 1 / R, while as an integer it is the largest that the reduction has to take.
    for (int l = 0; l < 3; ++l) top[l].assign(5, 2 * e.sq(l) - 1);
    int64_t** lazy = arena.rows(top);
    int64_t** out = arena.rows(top);
    int64_t** reduced = arena.rows(top);
    // The same table serves as both factors, so each word is multiplied by itself. Input and
    // output tables are separate.
    launch_mont_mult_kernel({.a = lazy, .b = lazy, .out = out}, {.q = e.d_q, .q_prime = e.d_q_prime},
                            {.rows = 3, .count = 5, .threads = 32, .grid = 1, .device = device});
    launch_mont_mult_reduce_2q_to_q_kernel({.a = lazy, .b = lazy, .out = reduced}, {.q = e.d_q, .q_prime = e.d_q_prime},
                                           {.rows = 3, .count = 5, .threads = 32, .grid = 1, .device = device});
    const Rows products = arena.download(out), products_reduced = arena.download(reduced);
    for (int l = 0; l < 3; ++l) {
        for (int i = 0; i < 5; ++i) {
            // These bounds are the promise of the two kernels: the first may return either
            // representative, the second must return the one below q.
            EXPECT_LT(products[l][i], e.s2q(l));
            EXPECT_LT(products_reduced[l][i], e.sq(l));
        }
    }
    // make_signed keeps q/2 (strict comparison) and moves q/2 + 1 to q/2 + 1 - q
    Rows half(3);
    for (int l = 0; l < 3; ++l)
        half[l] = {static_cast<int64_t>(e.half[l]), static_cast<int64_t>(e.half[l]) + 1, 0, 1, 2};
    int64_t** signed_out = arena.rows(half);
    launch_make_signed_kernel({.in = arena.rows(half), .out = signed_out}, {.q = e.d_q, .half_q = e.d_half},
                              {.rows = 3, .count = 5, .threads = 32, .grid = 1, .device = device});
    const Rows s = arena.download(signed_out);
    for (int l = 0; l < 3; ++l) {
        // For a small q of 7 the half is 3: the word 3 stays, and the word 4 becomes 4 - 7 = -3.
        // Using >= instead of > would turn 3 into -4.
        EXPECT_EQ(s[l][0], static_cast<int64_t>(e.half[l]));
        EXPECT_EQ(s[l][1], static_cast<int64_t>(e.half[l]) + 1 - e.sq(l));
    }
    // concatenate: hi = 0 gives q + (lo rem q) or q - (|lo| rem q); bit 13 flips the remainder's sign
    const int64_t lo_pos = (int64_t{1} << 62) + 12345, lo_neg = -lo_pos;
    // The five words pair both signs of lo with bit 13 clear and set. In the last one hi is
    // 0x2001, so its value bits are 1 and the sign flag is set.
    Rows hi{{0, 0, 0x2000, 0x2000, 0x2001}}, lo{{lo_pos, lo_neg, lo_pos, lo_neg, 5}};
    int64_t** joined = arena.rows(Rows(3, std::vector<int64_t>(5)));
    launch_concatenate_tile_unsigned_kernel({.a = arena.rows(hi), .b = arena.rows(lo), .out = joined}, {.q = e.d_q},
                                            {.rows = 3, .count = 5, .threads = 32, .grid = 1, .device = device});
    const Rows j = arena.download(joined);
    for (int l = 0; l < 3; ++l) {
        const int64_t q = e.sq(l), r = lo_pos % q;
        const __int128 big = (static_cast<__int128>(1) << 63) + 5;  // bits 0-12 of hi = 1 sit at bit 63
        // The results are offset by q to stay positive, so they lie between 1 and 2q - 1 and need
        // no further reduction to be lazy residues.
        EXPECT_EQ(j[l][0], q + r);
        EXPECT_EQ(j[l][1], q - r);
        // The flag turns the remainder of lo_pos negative, so this word equals that of lo_neg
        // without the flag. In the next line the flag and a negative lo cancel.
        EXPECT_EQ(j[l][2], q - r);
        EXPECT_EQ(j[l][3], q + r);
        // The value bits give 2^63 and lo adds 5. The flag then makes the remainder negative,
        // which leaves q - (2^63 + 5) mod q.
        EXPECT_EQ(j[l][4], q - static_cast<int64_t>(big % q));
    }
}

TEST_F(KernelTwins, ConversionEdgeValues) {
    DeviceArena arena(device);
    Env e = make_env(arena, 1, 0, 32, 1, 6);
    const int64_t q = e.sq(0);
    // rounding: -2.7 -> -2 (truncation after +0.5), 2.5 -> 3, 2^62 by the exponent path
    const double two62 = std::ldexp(1.0, 62);
    const std::vector<double> values{-2.7, 2.5, two62, -two62, std::numeric_limits<double>::infinity()};
    int64_t** rns = arena.rows(Rows(1, std::vector<int64_t>(5, -7)));
    launch_double_to_rns_kernel(arena.upload(values), rns, {.q = e.d_q},
                                {.rows = 1, .count = 5, .threads = 32, .device = device});
    // The expected residue is calculated with integers, independently of the conversion under
    // test.
    const int64_t two62_mod = static_cast<int64_t>((uint64_t{1} << 62) % static_cast<uint64_t>(q));
    // Traced for the first two: -2.7 + 0.5 = -2.2 is cut to -2 and becomes q - 2, and 2.5 + 0.5 =
    // 3 stays 3. Infinity gives 0. The outer modulo covers the case that 2^62 is a multiple of q,
    // where q itself would be expected otherwise.
    EXPECT_EQ(arena.download(rns)[0], (std::vector<int64_t>{q - 2, 3, two62_mod, (q - two62_mod) % q, 0}));

    // scaled: -q exactly gives q; inf, NaN give 0; 1e200 x 2^40 (beyond the L + 1 digits of the scratch)
    // gives the host's word. A scratch of exactly L x T x (L + 1) words: AddressSanitizer sees any overrun.
    // Three limbs, the last of 30 bits so that -q / 2^40 is exact.
    DeviceArena arena3(device);
    Env e3 = make_env(arena3, 3, 0, 32, 1, 6);
    // The third prime has 30 bits, far fewer than the 53 of a double. Dividing it by 2^40 and
    // multiplying back is therefore exact.
    const int64_t q2 = e3.sq(2);
    const double scale = std::ldexp(1.0, 40);
    // 1e60 x 2^40 (thread 1) fills all L + 1 = 4 digits of its scratch slot, up to the scratch's last word.
    const std::vector<double> scaled{-static_cast<double>(q2) / scale,
                                     1e60,
                                     std::numeric_limits<double>::infinity(),
                                     -std::numeric_limits<double>::infinity(),
                                     std::nan(""),
                                     1e200,
                                     -1e200,
                                     0.25};
    const int n = static_cast<int>(scaled.size());
    int64_t** out = arena3.rows(Rows(3, std::vector<int64_t>(n, -7)));
    // Two threads share the eight values, so thread 1 gets index 1, the value that needs its whole
    // scratch slot.
    const int T = 2;
    // 3 limbs x 2 threads x 4 cells = 24. Nothing is added as a reserve, so a write past the last
    // slot leaves the allocation.
    auto* scratch = arena3.allocate<unsigned __int128>(3 * T * 4);
    launch_double_to_rns_with_scale_kernel(arena3.upload(scaled), out, scratch, exact_scale(scale), {.q = e3.d_q},
                                           {.rows = 3, .count = n, .threads = T, .device = device});
    const Rows got = arena3.download(out);
    for (int l = 0; l < 3; ++l) {
        std::vector<int64_t> want(n);
        // The host routine for one limb is used here, whereas the table compares with the one that
        // handles all rows. The kernel has to match both.
        double_to_rns_with_scale(scaled.data(), want.data(), e3.sq(l), 0, n, scale);
        EXPECT_EQ(got[l], want) << "limb " << l;
        // The zeros are also stated as numbers. If host and device agreed on some other word for
        // an infinity or NaN, the comparison above would not notice it.
        EXPECT_EQ(got[l][2], 0);
        EXPECT_EQ(got[l][3], 0);
        EXPECT_EQ(got[l][4], 0);
    }
    // A value that is a negative multiple of q gives q and not 0. Output words of this conversion
    // can thus be as large as q itself.
    EXPECT_EQ(got[2][0], q2);

    // round: halves away from zero
    const std::vector<double> halves{2.5, -2.5, 0.49999999999999994, -0.5, 1e15 + 0.5};
    int64_t** rounded = arena.rows(Rows(1, std::vector<int64_t>(5)));
    launch_round_kernel(arena.upload(halves), rounded, {.rows = 1, .count = 5, .threads = 32, .device = device});
    // 0.49999999999999994 is the largest double below one half. Adding 0.5 to it rounds to 1.0, so
    // rounding by adding a half and truncating would give 1 instead of 0. 1e15 + 0.5 is exact in a
    // double and is rounded up.
    EXPECT_EQ(arena.download(rounded)[0], (std::vector<int64_t>{3, -3, 0, -1, 1000000000000001}));
}

TEST_F(KernelTwins, DecodingEdgeValues) {
    DeviceArena arena(device);
    Env e = make_env(arena, 3, 0, 32, 1, 7);
    DecodeParameters2D d(e.q.data(), e.q_prime.data(), uint64_t{1} << 62, 3);
    const DeviceDecodeTables dt = upload_decode(arena, d);
    // residues of Q - 1 (that is -1), of threshold - 1 (the largest positive value) and of 12345
    const WideUInt below = WideUInt::subtract(d.half_product(), WideUInt::power_of_two(0));
    Rows in(3);
    for (int l = 0; l < 3; ++l) {
        // Each limb gets the residues of the same three numbers. The residue of Q - 1 is q - 1 for
        // each limb, because q divides Q.
        in[l] = {e.sq(l) - 1, static_cast<int64_t>(WideUInt::mod(below, e.q[l])), 12345 % e.sq(l)};
    }
    // Three numbers of L + 1 = 4 cells for each of the 32 threads, the same rule as in the table
    // entry.
    auto* scratch = arena.allocate<unsigned __int128>(3 * 4 * 32);
    double* out = arena.allocate<double>(3);
    launch_rns_to_double_kernel(arena.rows(in), out, scratch,
                                {.product = dt.product,
                                 .product_digits = dt.product_digits,
                                 .threshold = dt.half,
                                 .threshold_digits = dt.half_digits,
                                 .factors = dt.factors,
                                 .unused = 3,
                                 .factor_digits = dt.factor_digits,
                                 .product_prime = d.montgomery_constant()},
                                {.q = e.d_q}, {.rows = 3, .count = 3, .threads = 32, .device = device});
    const std::vector<double> got = arena.download(out, 3);
    // Q - 1 lies above the threshold, so Q is subtracted and -1 remains.
    EXPECT_EQ(got[0], -1.0);
    // The threshold minus one is the last value that is still read as positive. One more would be
    // decoded as a large negative number.
    EXPECT_EQ(got[1], WideUInt::to_double(below));
    EXPECT_GT(got[1], 0.0);
    EXPECT_EQ(got[2], 12345.0);
}

TEST_F(KernelTwins, PowerOfTwoEdgeValues) {
    DeviceArena arena(device);
    Env e = make_env(arena, 3, 0, 32, 1, 8);
    const int k = 45;
    const int64_t M = int64_t{1} << k;
    // The tables are built from the three primes of the environment, so the device tables d_q and
    // d_q_prime can be passed beside them.
    const PowerOfTwoTables tb = power_of_two_tables(e.q, k);
    std::vector<uint64_t> qp(e.q_prime);
    // one limb: q0 - 1 (that is -1) gives M - 1, 1 gives 1
    Rows one{{e.sq(0) - 1, 1}};
    int64_t** out = arena.rows(Rows(1, std::vector<int64_t>(2)));
    launch_power_of_two_from_1_rns_chain_kernel(
        {.in = arena.rows(one), .out = out}, {.q = e.d_q, .half_q = arena.upload(tb.half)},
        {.pmod = arena.upload(tb.pmod)}, {.count = 2, .threads = 32, .grid = 1, .device = device});
    // q0 - 1 is above half of q0 and is read as -1, which is 2^45 - 1 modulo M. Without the sign
    // step the first result would be (q0 - 1) mod M.
    EXPECT_EQ(arena.download(out)[0], (std::vector<int64_t>{M - 1, 1}));
    // two and three limbs: -1 in every limb gives M - 1; 7 gives 7
    for (int chains : {2, 3}) {
        Rows rows(chains);
        // The same two numbers as before, -1 and 7, written as residues of each source prime. The
        // number 7 is its own residue everywhere.
        for (int l = 0; l < chains; ++l) rows[l] = {e.sq(l) - 1, 7};
        auto launch =
            chains == 2 ? launch_power_of_two_from_2_rns_chains_kernel : launch_power_of_two_from_3_rns_chains_kernel;
        launch({.in = arena.rows(rows), .out = out},
               {.q = e.d_q, .q_prime = e.d_q_prime, .half_q = arena.upload(tb.half)},
               {.pmod = arena.upload(tb.pmod),
                .c = arena.upload(chains == 2 ? tb.c2 : tb.c3),
                .d = arena.upload(chains == 2 ? tb.d2 : tb.d3)},
               {.count = 2, .threads = 32, .grid = 1, .device = device});
        // The output row is used again from the single-prime case. The second word changes from 1
        // to 7, so an unwritten output would be noticed.
        EXPECT_EQ(arena.download(out)[0], (std::vector<int64_t>{M - 1, 7})) << chains << " limbs";
    }
    // get_rounder with k = 1 returns the lowest bit
    Rows words{{0, 1, 2, 3, -1}};
    int64_t** bits = arena.rows(Rows(1, std::vector<int64_t>(5)));
    launch_power_of_two_get_rounder_kernel({.in = arena.rows(words), .out = bits}, 1,
                                           {.count = 5, .threads = 32, .grid = 1, .device = device});
    // For k = 1 the modulus is 2, and the top bit of a residue is its only bit. -1 has all bits
    // set and therefore gives 1.
    EXPECT_EQ(arena.download(bits)[0], (std::vector<int64_t>{0, 1, 0, 1, 1}));
    // subtraction: b >= M subtracts only b AND (M - 1)
    Rows a{{5}}, b{{M + 3}};
    int64_t** diff = arena.rows(Rows(1, std::vector<int64_t>(1)));
    launch_power_of_two_subtract_kernel({.a = arena.rows(a), .b = arena.rows(b), .out = diff}, M, 2 * M,
                                        {.count = 1, .threads = 32, .grid = 1, .device = device});
    // b is M + 3, of which the mask leaves 3, so the result is 5 - 3 = 2. Subtracting all of b
    // would give 2 - M.
    EXPECT_EQ(arena.download(diff)[0][0], 2);
}

TEST_F(KernelTwins, DataMovementEdgeCases) {
    DeviceArena arena(device);
    // Four threads for six words, so the threads run out of step with the row length in the second
    // round.
    const int n = 6, L = 2, T = 4;
    Rows in{{1, -2, 3, 4, 5, 6}, {10, 20, 30, 40, 50, 60}};
    int64_t** d_in = arena.rows(in);
    // rotation by the identity copies; a sign -1 negates its word
    const std::vector<int> identity{0, 1, 2, 3, 4, 5};
    std::vector<int> sign(n, 1);
    sign[2] = -1;
    int64_t** rotated = arena.rows(Rows(L, std::vector<int64_t>(n)));
    launch_rotate_polynomial_kernel({.in = d_in, .out = rotated}, arena.upload(identity), arena.upload(sign),
                                    {.rows = L, .count = n, .threads = T, .device = device});
    Rows want = in;
    // Position 2 changes sign in both limbs, which shows that the sign table is shared by the
    // rows.
    want[0][2] = -3;
    want[1][2] = -30;
    EXPECT_EQ(arena.download(rotated), want);
    // add_scalar with count 1 touches only coefficient 0
    int64_t** added = arena.rows(Rows(L, std::vector<int64_t>(n, -7)));
    launch_add_scalar_kernel({.in = d_in, .out = added}, arena.upload(std::vector<int64_t>{100, 200}),
                             {.rows = L, .count = 1, .threads = T, .device = device});
    // Each limb adds its own scalar: 1 + 100 and 10 + 200. The other words keep their -7, so the
    // input words are not copied when the count is 1.
    EXPECT_EQ(arena.download(added), (Rows{{101, -7, -7, -7, -7, -7}, {210, -7, -7, -7, -7, -7}}));
    // decompress, then compress with the same count and factor, returns the input
    int64_t** spread = arena.rows(Rows(L, std::vector<int64_t>(3 * n, -7)));
    int64_t** back = arena.rows(Rows(L, std::vector<int64_t>(n)));
    // The length of the spread row is passed, and the factor follows from it: 18 words for a count
    // of 6 means a factor of 3.
    launch_decompress_polynomial_kernel({.in = d_in, .out = spread}, 3 * n,
                                        {.rows = L, .count = n, .threads = T, .device = device});
    launch_compress_polynomial_kernel({.in = spread, .out = back}, 3 * n,
                                      {.rows = L, .count = n, .threads = T, .device = device});
    EXPECT_EQ(arena.download(back), in);
    // With a factor of 3 the inputs go to words 0, 3, 6 and so on. Word 4 lies in a gap and must
    // have been set to 0, since it started at -7.
    EXPECT_EQ(arena.download(spread)[1][4], 0);
}

// ---- launch configuration ----

TEST_F(KernelTwins, BadLaunchConfigurationsAreReportedByTheLaunchRoutine) {
    DeviceArena arena(device);
    Env e = make_env(arena, 1, 8, 32, 1, 9);
    int64_t** rows = arena.rows(Rows(1, std::vector<int64_t>(8)));
    // The launches are wrapped in functions so that one loop can check them all. They reach
    // different launch routines, because each of these has to pass the error on itself.
    const std::function<void()> launches[] = {
        [&] {
            launch_mont_add_kernel({.a = rows, .b = rows, .out = rows}, {.two_q = e.d_two_q},
                                   {.rows = 1, .count = 8, .threads = 2048, .grid = 1, .device = device});
        },  // block too large
        [&] {
            // CUDA limits a grid to 65535 blocks in y, so 70000 is refused although the block size
            // is fine.
            launch_mont_add_kernel({.a = rows, .b = rows, .out = rows}, {.two_q = e.d_two_q},
                                   {.rows = 1, .count = 8, .threads = 32, .grid = 70000, .device = device});
        },  // grid y too large
        [&] {
            launch_power_of_two_mask_kernel({.in = rows, .out = rows}, 10,
                                            {.count = 8, .threads = 2048, .grid = 1, .device = device});
        },
        [&] {
            launch_round_kernel(arena.allocate<double>(8), rows,
                                {.rows = 1, .count = 8, .threads = 2048, .device = device});
        },
        [&] {
            launch_fill_double_kernel(arena.allocate<double>(8), 1.0, {.count = 8, .threads = 2048, .device = device});
        },
        [&] {
            launch_rand_int_kernel(arena.allocate<uint64_t>(16), rows, 1, 0,
                                   {.count = 8, .threads = 2048, .device = device});
        },
        [&] {
            // The number of slices follows from total_words / slice_size = 280000 / 4 = 70000. The
            // launch is expected to be refused, so the small rows are never read to that length.
            launch_mont_matmul_kernel({.a = rows, .b = rows, .out = rows}, e.d_two_q,
                                      {.q = e.d_q, .q_prime = e.d_q_prime},
                                      {.rows = 1,
                                       .log_b_stride = 1,
                                       .m = 2,
                                       .log_ac_stride = 1,
                                       .k = 2,
                                       .log_slice = 2,
                                       .slice_size = 4,
                                       .total_words = 4 * 70000},
                                      4, device);  // 70000 slices
        },
    };
    for (const auto& launch : launches) {
        try {
            // If the launch returns normally, the next line records a failure and the loop goes on
            // with the other cases. An exception of another type is not caught and ends the test.
            launch();
            ADD_FAILURE() << "launch accepted";
        } catch (const std::runtime_error& error) {
            // The text is compared exactly. Changing the wording of the error message in the
            // launch routines breaks this test.
            EXPECT_STREQ(error.what(), "CUDA Error: invalid configuration argument");
        }
        // The launch routine must have taken the error out of the runtime's store when it threw. A
        // leftover would be blamed on the next call that asks for it.
        EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    }
    device.sync();
}

TEST_F(KernelTwins, LaunchesWithoutRowsOrWordsDoNothing) {
    DeviceArena arena(device);
    Env e = make_env(arena, 1, 4, 32, 1, 10);
    // Input and output are the same table in the launches below, filled with 9, so a single
    // comparison at the end covers them all.
    int64_t** rows = arena.rows(Rows(1, std::vector<int64_t>(4, 9)));
    // zero rows: nothing is launched and nothing fails
    launch_mont_enter_kernel({.in = rows, .out = rows}, e.d_c, {.q = e.d_q, .q_prime = e.d_q_prime},
                             {.rows = 0, .count = 4, .threads = 32, .grid = 1, .device = device});
    launch_double_to_rns_kernel(arena.allocate<double>(4), rows, {.q = e.d_q},
                                {.rows = 0, .count = 4, .threads = 32, .device = device});
    launch_add_scalar_kernel({.in = rows, .out = rows}, arena.upload(std::vector<int64_t>{1}),
                             {.rows = 0, .count = 4, .threads = 32, .device = device});
    // a count of 0 launches a kernel that writes nothing
    launch_mont_enter_kernel({.in = rows, .out = rows}, e.d_c, {.q = e.d_q, .q_prime = e.d_q_prime},
                             {.rows = 1, .count = 0, .threads = 32, .grid = 1, .device = device});
    // A mask to one bit would turn 9 into 1, so any word this launch touched would be visible.
    launch_power_of_two_mask_kernel({.in = rows, .out = rows}, 1,
                                    {.count = 0, .threads = 32, .grid = 1, .device = device});
    // The launches with a count of 0 do start a kernel. Waiting for them makes sure that the words
    // are compared after they ended.
    device.sync();
    EXPECT_EQ(arena.download(rows), Rows(1, std::vector<int64_t>(4, 9)));
}

// In checked builds a launch routine refuses, before launching, the arguments its comment excludes.
TEST_F(KernelTwins, LaunchRoutinesCheckTheirStatedPreconditions) {
    // Without the checks the calls below would not stop before launching and would pass null
    // pointers or bad lengths on to the kernels. The test is skipped in such a build.
    if (!dchecks_on) GTEST_SKIP() << "built without OSTREL_DCHECK (Release without OSTREL_DCHECKS)";
    DeviceArena arena(device);
    Env e = make_env(arena, 1, 8, 32, 1, 12);
    int64_t** rows = arena.rows(Rows(1, std::vector<int64_t>(8, 1)));
    // A valid configuration, and moduli is a complete set of tables. Each case below spoils one
    // thing, so the condition that stops it is known.
    const RowGridLaunch one_row{.rows = 1, .count = 8, .threads = 32, .grid = 1, .device = device};
    const ModulusTables moduli{.two_q = e.d_two_q, .q = e.d_q, .q_prime = e.d_q_prime};
    // The second element is a regular expression that is matched against the error output. Dots
    // and parentheses are escaped to stand for themselves.
    const std::vector<std::pair<std::function<void()>, const char*>> cases = {
        {[&] {
             launch_mont_mult_kernel({rows, rows, rows}, moduli, one_row.over(-1));
         },
         "launch\\.valid\\(\\)"},
        {[&] {
             launch_mont_mult_kernel({rows, nullptr, rows}, moduli, one_row);
         },
         "rows\\.complete\\(\\)"},
        {[&] {
             // The table of 2q is left out while q is present. The addition needs it, so the check
             // has to name that one.
             launch_mont_add_kernel({rows, rows, rows}, {.q = e.d_q}, one_row);
         },
         "moduli\\.two_q != nullptr"},
        {[&] {
             // log N = 4 asks for 16 words, but the launch has 8.
             launch_ntt_kernels({rows, rows}, e.d_c, moduli, 4, one_row);
         },
         "launch\\.count == 1 << logN"},
        {[&] {
             // The shift of 11 is just one more than k = 10. A shift equal to k is still allowed
             // by the stated condition.
             launch_power_of_two_left_shift_kernel({rows, rows}, 10, 11,
                                                   {.count = 8, .threads = 32, .grid = 1, .device = device});
         },
         "shift <= k"},
        {[&] {
             // Shifting a 64 bit index by 64 is undefined in C++, so the table check has to refuse
             // it before any thread computes i >> shift.
             launch_gather_kernel<CopyTiledByHeightOp>(rows, rows, {.shift = 64}, one_row);
         },
         "tables\\.has\\(Op::tables\\)"},
    };
    // A death test runs the statement in a separate process. The abort there ends neither this
    // test nor the device state it uses, so the loop can go on with the next case.
    for (const auto& [launch, condition] : cases) EXPECT_DEATH(launch(), condition);
}

}  // namespace
}  // namespace ostrel::fhe
