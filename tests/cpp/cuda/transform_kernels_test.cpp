// link: ostrel_ckks_core
// The transform kernels on the emulated device beyond the twin table: the NTT pair over every
// block size and ring size (each block's threads run as fibers through every barrier, shared
// memory poisoned until written), the floating-point FFT steps within their bounds, the device
// encoding chain followed by the decoding chain, the edge cases of the FFT family, and refused
// launches. Ring sizes above 2^14 run with OSTREL_HEAVY_TESTS set.

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <numbers>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "cuda/device_arena.h"
#include "ostrel/cuda/cuda_memory.h"
#include "ostrel/cuda/kernels/encoding_fft_kernels.h"
#include "ostrel/cuda/kernels/ntt_kernels.h"
#include "ostrel/kernels/encoding_fft.h"
#include "ostrel/kernels/ntt.h"
#include "ostrel/kernels/slot_permutation.h"
#include "ostrel/params/modular.h"
#include "ostrel/params/ntt_modulus.h"
#include "ostrel/params/ntt_primes.h"

namespace ostrel::fhe {
namespace {

using Complexes = std::vector<std::complex<double>>;

// Each test gets its own CudaDevice, built with the fixture before SetUp runs. Reading the last
// error in TearDown also clears it, so an error one test leaves behind cannot reach the
// cudaGetLastError checks of the next.
class TransformKernels : public ::testing::Test {
protected:
    void SetUp() override { set_cuda_device(0); }
    void TearDown() override { (void)cudaGetLastError(); }
    CudaDevice device{0};
};

// The limbs' NTT constants and tables (59-, 50- and 30-bit primes), host and device.
struct Limbs {
    // The d_ pointers are what the arena returned for the vectors of the same names. The constants
    // hold one word per limb; the twiddle tables hold N - 1 words per limb, one limb after the
    // other, and both the kernels and the host calls rely on that layout.
    int L, N, log_n;
    std::vector<uint64_t> q, two_q, q_prime, forward, inverse;
    const uint64_t *d_q, *d_two_q, *d_q_prime, *d_forward, *d_inverse;

    Limbs(DeviceArena& arena, int limbs, int log_n_) : L(limbs), N(1 << log_n_), log_n(log_n_) {
        // One entry per limb, so limbs must not exceed 3. The tests use 1 and 3, which covers a
        // single modulus as well as moduli of very different widths side by side.
        const int bits[] = {59, 50, 30};
        for (int l = 0; l < L; ++l) {
            NTTModulus m;
            build_ntt_tables(m, ntt_primes(log_n, bits[l], 1)[0], uint64_t{1} << 62, log_n, N,
                             inverse_twiddle_order(log_n));
            q.push_back(m.modulus);
            two_q.push_back(m.twice_modulus);
            q_prime.push_back(m.montgomery_q_prime);
            // Appending keeps the limbs in order, so limb l starts at word l * (N - 1). With N =
            // 1024, limb 2 starts at word 2046.
            forward.insert(forward.end(), m.forward_twiddles.begin(), m.forward_twiddles.end());
            inverse.insert(inverse.end(), m.inverse_twiddles.begin(), m.inverse_twiddles.end());
        }
        d_q = arena.upload(q);
        d_two_q = arena.upload(two_q);
        d_q_prime = arena.upload(q_prime);
        d_forward = arena.upload(forward);
        d_inverse = arena.upload(inverse);
    }
    // The host transforms take signed words. The conversion loses nothing: for the widest limb
    // even 2q is only about 2^60, far below the signed limit of 2^63.
    int64_t sq(int l) const { return static_cast<int64_t>(q[l]); }
};

// ---- NTT and INTT ----

TEST_F(TransformKernels, NttPairEqualsTheHostTransformsForEveryBlockSize) {
    std::vector<int> log_sizes{10, 11, 12, 13, 14};
    if (std::getenv("OSTREL_HEAVY_TESTS") != nullptr) log_sizes.insert(log_sizes.end(), {15, 16});
    // The fixed seed gives the same inputs on each run, so a failing combination can be
    // reproduced.
    std::mt19937_64 rng(42);
    for (int log_n : log_sizes) {
        for (int L : {1, 3}) {
            DeviceArena arena(device);
            const Limbs k(arena, L, log_n);
            const int N = k.N;
            // Lazy inputs up to 2q - 1, every limb non-zero, the extremes planted at both ends.
            Rows x(L, std::vector<int64_t>(N));
            for (int l = 0; l < L; ++l) {
                // The distribution includes both ends, so 2q - 1 is the largest word it can draw.
                // Each limb needs its own distribution because the moduli differ.
                std::uniform_int_distribution<int64_t> d(0, 2 * k.sq(l) - 1);
                for (auto& v : x[l]) v = d(rng);
                x[l][0] = 2 * k.sq(l) - 1;
                x[l][1] = 0;
                x[l][N - 1] = 2 * k.sq(l) - 1;
            }
            // The inverse expectation is computed from want_ntt, not from x. The device inverse
            // likewise starts from the device's forward output, which has by then been asserted
            // equal to want_ntt, so a mismatch in the second comparison points at the inverse
            // alone.
            Rows want_ntt(L, std::vector<int64_t>(N)), want_intt(L, std::vector<int64_t>(N));
            for (int l = 0; l < L; ++l) {
                const std::size_t at = std::size_t(l) * (N - 1);
                forward_ntt(x[l].data(), want_ntt[l].data(), k.forward.data() + at, 2 * k.sq(l), k.sq(l),
                            static_cast<int64_t>(k.q_prime[l]), N, log_n);
                inverse_ntt(want_ntt[l].data(), want_intt[l].data(), k.inverse.data() + at, 2 * k.sq(l), k.sq(l),
                            static_cast<int64_t>(k.q_prime[l]), N, log_n);
            }
            for (int T : {1, 64, 128, 256, 512, 1024}) {
                for (bool in_place : {false, true}) {
                    const std::string where = "log N " + std::to_string(log_n) + " L " + std::to_string(L) + " T " +
                                              std::to_string(T) + (in_place ? " in place" : " out of place");
                    // The rows are uploaded afresh for each combination because the in-place runs
                    // overwrite them. The host copy x stays unchanged and serves as the reference
                    // throughout.
                    int64_t** in = arena.rows(x);
                    // The filler -7 makes a word the kernels never wrote show up in the comparison
                    // with the host result.
                    int64_t** out = in_place ? in : arena.rows(Rows(L, std::vector<int64_t>(N, -7)));
                    launch_ntt_kernels({.in = in, .out = out}, k.d_forward,
                                       {.two_q = k.d_two_q, .q = k.d_q, .q_prime = k.d_q_prime}, log_n,
                                       {.rows = L, .count = N, .threads = T, .grid = 1, .device = device});
                    // This compares words, not residues: a device result that differed from the
                    // host's by q would fail even though it is congruent. The assertion also stops
                    // the test before the inverse runs on a wrong input.
                    ASSERT_EQ(arena.download(out), want_ntt) << "NTT " << where;
                    if (!in_place) {
                        ASSERT_EQ(arena.download(in), x) << "NTT input kept, " << where;
                    }
                    // In place, back, out and in are all the same rows, so a single buffer passes
                    // through both transforms. Out of place, each step has a separate target.
                    int64_t** back = in_place ? out : arena.rows(Rows(L, std::vector<int64_t>(N, -7)));
                    launch_intt_kernels({.in = out, .out = back}, k.d_inverse,
                                        {.two_q = k.d_two_q, .q = k.d_q, .q_prime = k.d_q_prime}, log_n,
                                        {.rows = L, .count = N, .threads = T, .grid = 1, .device = device});
                    const Rows got = arena.download(back);
                    ASSERT_EQ(got, want_intt) << "INTT " << where;
                    // The inverse of the forward transform is N x modulo q, every word still below 2q.
                    for (int l = 0; l < L; ++l) {
                        const int64_t q = k.sq(l);
                        for (int i = 0; i < N; ++i) {
                            ASSERT_TRUE(got[l][i] >= 0 && got[l][i] < 2 * q) << where;
                            // Neither transform divides by N, so the round trip returns N times
                            // the input. The input may be as large as 2q - 1 and is reduced before
                            // mul_mod. For the planted word 2q - 1 the reduced value is q - 1, and
                            // (q - 1) * N is congruent to -N, so the expected residue is q - N.
                            ASSERT_EQ(got[l][i] % q, mul_mod(x[l][i] % q, N % q, q))
                                << where << " limb " << l << " word " << i;
                        }
                    }
                }
            }
        }
    }
}

TEST_F(TransformKernels, RefusedNttLaunchesAreReportedAndStopTheRoutine) {
    DeviceArena arena(device);
    const Limbs k(arena, 1, 13);
    const Rows x(1, std::vector<int64_t>(k.N, 3));
    int64_t** in = arena.rows(x);
    int64_t** out = arena.rows(Rows(1, std::vector<int64_t>(k.N, -7)));
    // 2048 threads per block exceed the device's limit: the first kernel is refused, the second never launched.
    for (auto launch : {launch_ntt_kernels, launch_intt_kernels}) {
        try {
            // Both launchers share one signature, which lets the loop hold them in one pointer
            // type. The inverse launcher is handed the forward table here; its contents do not
            // matter, as no kernel gets to run.
            launch({.in = in, .out = out}, k.d_forward, {.two_q = k.d_two_q, .q = k.d_q, .q_prime = k.d_q_prime}, 13,
                   {.rows = 1, .count = k.N, .threads = 2048, .grid = 1, .device = device});
            ADD_FAILURE() << "launch accepted";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "CUDA Error: invalid configuration argument");
        }
        // The launcher has already consumed the CUDA error it turned into the exception. If the
        // error were still pending, the next launch in the loop could be blamed for it.
        EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    }
    // The filler is intact in every word after both refused routines, which shows that the second
    // kernel of each pair did not write to the output either.
    EXPECT_EQ(arena.download(out), Rows(1, std::vector<int64_t>(k.N, -7)));
    // No limbs: nothing is launched.
    launch_ntt_kernels({.in = in, .out = out}, k.d_forward, {.two_q = k.d_two_q, .q = k.d_q, .q_prime = k.d_q_prime},
                       13, {.rows = 0, .count = k.N, .threads = 512, .grid = 1, .device = device});
    EXPECT_EQ(arena.download(in), x);
}

// ---- the encoding FFT family ----

Complexes random_complexes(std::mt19937_64& rng, int n, double magnitude = 1.0) {
    std::uniform_real_distribution<double> d(-magnitude, magnitude);
    Complexes z(n);
    // Braced initialisation evaluates its parts from left to right, so the real part is drawn
    // before the imaginary one on every compiler and a seed always gives the same numbers.
    for (auto& v : z) v = {d(rng), d(rng)};
    return z;
}

// The roots the core's tables hold for an FFT of length M: e^(-2 pi i j / M), inverse e^(+2 pi i j / M).
Complexes fft_roots(int M, bool inverse) {
    Complexes r(M);
    const double x = -2 * std::numbers::pi / M;
    // The cosine is even, so only the sign of the sine separates the two directions. For M = 4 and
    // j = 1, x is -pi/2: the forward root is about -i, the inverse root about +i.
    for (int j = 0; j < M; ++j) r[j] = {std::cos(j * x), std::sin(inverse ? -j * x : j * x)};
    return r;
}

// Takes the largest absolute real or imaginary part, not the modulus, because the caller compares
// the parts one by one. An empty vector gives 0.
double largest(const Complexes& z) {
    double m = 0;
    for (const auto& v : z) m = std::max({m, std::abs(v.real()), std::abs(v.imag())});
    return m;
}

// Every part of got within 2^-45 of the largest magnitude of want.
void expect_within_bound(const Complexes& got, const Complexes& want, const std::string& where) {
    // Equal sizes must be established first, since the loop indexes want by the length of got. A
    // failed ASSERT returns from this helper only: the test is marked as failed but the calling
    // loop goes on.
    ASSERT_EQ(got.size(), want.size()) << where;
    // The bound is absolute and shared by all values, so a small result left over from
    // cancellation is not held to its own magnitude. A largest part of 1024 allows a difference of
    // 2^-35. If want is all zeros the bound is 0 and got must match exactly.
    const double bound = std::ldexp(largest(want), -45);
    for (std::size_t i = 0; i < got.size(); ++i) {
        ASSERT_LE(std::abs(got[i].real() - want[i].real()), bound) << where << " value " << i;
        ASSERT_LE(std::abs(got[i].imag() - want[i].imag()), bound) << where << " value " << i;
    }
}

TEST_F(TransformKernels, FftStagesAgreeWithTheHostWithinTwoToTheMinus45) {
    std::mt19937_64 rng(7);
    // The small sizes run with up to 1024 threads as well, so blocks with far more threads than
    // values are covered, for example n = 2 with T = 1024.
    for (int n : {2, 4, 16, 1024, 8192}) {
        for (int T : {1, 32, 1024}) {
            for (bool inverse : {false, true}) {
                for (bool in_place : {false, true}) {
                    DeviceArena arena(device);
                    // The root table alone selects the direction: the same launch and the same
                    // host routine serve both. Device and host get x in the same order, so the bit
                    // reversal that the encoding chain runs before this kernel is not needed for
                    // the comparison.
                    const Complexes x = random_complexes(rng, n, 1e6), roots = fft_roots(n, inverse);
                    auto* in = arena.upload(x);
                    auto* out = in_place ? in : arena.allocate<std::complex<double>>(n);
                    launch_fft_kernels(in, out, arena.upload(roots), n, T, device);
                    Complexes want(n);
                    complex_fft(x.data(), want.data(), roots.data(), n);
                    expect_within_bound(arena.download(out, n), want,
                                        "n " + std::to_string(n) + " T " + std::to_string(T) +
                                            (inverse ? " inverse" : "") + (in_place ? " in place" : ""));
                    if (!in_place) {
                        // The input is only read in this case, so exact equality is required here
                        // rather than the error bound.
                        EXPECT_EQ(arena.download(in, n), x);
                    }
                }
            }
        }
    }
}

TEST_F(TransformKernels, TwistAndSkewAgreeWithTheHostWithinTwoToTheMinus45) {
    std::mt19937_64 rng(8);
    const int n = 4096;
    for (int T : {1, 64, 1024}) {
        // Both kernels run with both signs of the angle step. The encoding and decoding chain
        // needs only the negative step for the twist and the positive one for the skew.
        for (double step : {-std::numbers::pi / (2.0 * n), std::numbers::pi / (2.0 * n)}) {
            DeviceArena arena(device);
            const Complexes z = random_complexes(rng, n, 1e3);
            // twister: complex in, real out
            double* twisted = arena.allocate<double>(n);
            // The standard lays out an array of std::complex<double> as alternating real and
            // imaginary doubles, which is what makes this cast, and the others like it in these
            // tests, valid. The n complex inputs are therefore 2n doubles, while the output has n.
            launch_apply_twister_cuda_kernel(reinterpret_cast<const double*>(arena.upload(z)), twisted, n, step, T,
                                             device);
            std::vector<double> want_twisted(n);
            apply_twister(z.data(), want_twisted.data(), n, 0, step);
            const std::vector<double> got_twisted = arena.download(twisted, n);
            // The real results are wrapped as complex values with a zero imaginary part so that
            // the same bound check can be used. The zeros change neither the largest magnitude nor
            // any comparison.
            Complexes got_t, want_t;
            for (int i = 0; i < n; ++i) {
                got_t.emplace_back(got_twisted[i], 0.0);
                want_t.emplace_back(want_twisted[i], 0.0);
            }
            expect_within_bound(got_t, want_t, "twister T " + std::to_string(T));
            // skewer: real in, complex out
            std::vector<double> r(n);
            for (int i = 0; i < n; ++i) r[i] = z[i].real();
            auto* skewed = arena.allocate<std::complex<double>>(n);
            launch_apply_skewer_cuda_kernel(arena.upload(r), reinterpret_cast<double*>(skewed), n, step, T, device);
            Complexes want_skewed(n);
            apply_skewer(r.data(), want_skewed.data(), n, 0, step);
            expect_within_bound(arena.download(skewed, n), want_skewed, "skewer T " + std::to_string(T));
        }
    }
}

// The device encoding chain (slot order, bit reversal, FFT, normalisation, twist) and the decoding
// chain (skew, bit reversal, inverse FFT, slot order) on the core's index tables give the slots back.
TEST_F(TransformKernels, EncodingChainFollowedByDecodingChainReturnsTheSlots) {
    std::mt19937_64 rng(9);
    // The ring sizes are 2, 16 and 4096, giving 1, 8 and 2048 slots. M = 2 is the smallest case,
    // with a single slot and its mirror.
    for (int log_m : {1, 4, 12}) {
        const int M = 1 << log_m, slots = M / 2;
        const std::vector<uint64_t> position_to_slot = align_cycles(
            odd_multiplier_permutation(static_cast<uint64_t>(M)), shift_permutation(static_cast<uint64_t>(M)));
        // Encoding looks up the position of a slot and decoding the slot of a position, so the two
        // tables must be inverses of each other for the values to come back in their original
        // places.
        const std::vector<uint64_t> slot_to_position = invert_permutation(position_to_slot);
        for (bool complex : {false, true}) {
            for (int T : {1, 256}) {
                DeviceArena arena(device);
                const Complexes values = random_complexes(rng, slots);
                // The twist is launched with -step and the skew with +step, so that the rotation
                // applied to each coefficient is undone.
                const double step = std::numbers::pi / (2.0 * M);
                const uint64_t* to_position = arena.upload(slot_to_position);
                const uint64_t* to_slot = arena.upload(position_to_slot);
                const auto* roots = arena.upload(fft_roots(M, false));
                const auto* inverse_roots = arena.upload(fft_roots(M, true));
                auto* v = arena.allocate<std::complex<double>>(M);
                // The same memory seen as 2M doubles, for the kernels that take interleaved parts.
                // This is also why the pre-permutations are given the length 2 * M.
                auto* vd = reinterpret_cast<double*>(v);
                std::vector<double> reals(slots);
                for (int i = 0; i < slots; ++i) reals[i] = values[i].real();
                if (complex) {
                    // Each slot fills two places of v: its position p and the mirror M - 1 - p,
                    // which receives the conjugate. The M / 2 slots thus supply all M inputs of
                    // the FFT, and the twist can reduce them to M real coefficients, just enough
                    // to hold M / 2 complex slots.
                    launch_pre_permute_complex_cuda_kernel(arena.upload(values), vd, to_position, slots, 2 * M, T,
                                                           device);
                } else {
                    launch_pre_permute_cuda_kernel(arena.upload(reals), vd, to_position, slots, 2 * M, T, device);
                }
                launch_bit_reversal_permute_cuda_kernel(v, M, T, device);
                launch_fft_kernels(v, v, roots, M, T, device);
                // Neither FFT scales its result, so one pass of each multiplies the values by M.
                // This single normalisation balances both, which is why the final permutation runs
                // with a factor of 1.0.
                launch_normalize_kernel(vd, vd, M, T, device);
                double* coefficients = arena.allocate<double>(M);
                launch_apply_twister_cuda_kernel(vd, coefficients, M, -step, T, device);
                auto* s = arena.allocate<std::complex<double>>(M);
                // The skew has to come before the bit reversal: its angle depends on the index, so
                // it cancels the twist only while the coefficients are still in the order the
                // twist left them.
                launch_apply_skewer_cuda_kernel(coefficients, reinterpret_cast<double*>(s), M, step, T, device);
                launch_bit_reversal_permute_cuda_kernel(s, M, T, device);
                launch_fft_kernels(s, s, inverse_roots, M, T, device);
                Complexes got(slots);
                if (complex) {
                    auto* out = arena.allocate<std::complex<double>>(slots);
                    // to_slot has M entries for M / 2 slots. The entries at or above M / 2 belong
                    // to the mirror places, and the kernel skips them, so each slot is written
                    // once.
                    launch_permute_after_ifft_to_complex_double_kernel(reinterpret_cast<double*>(s), out, to_slot, M,
                                                                       1.0, T, device);
                    got = arena.download(out, slots);
                } else {
                    double* out = arena.allocate<double>(slots);
                    launch_permute_after_ifft_to_double_kernel(reinterpret_cast<double*>(s), out, to_slot, M, 1.0, T,
                                                               device);
                    const std::vector<double> r = arena.download(out, slots);
                    for (int i = 0; i < slots; ++i) got[i] = {r[i], 0.0};
                }
                for (int i = 0; i < slots; ++i) {
                    // In the real case only the real parts went into the chain, so the imaginary
                    // part must be compared with zero rather than with the drawn value.
                    const std::complex<double> want = complex ? values[i] : std::complex<double>(values[i].real(), 0.0);
                    ASSERT_LE(std::abs(got[i] - want), 1e-12)
                        << "M " << M << (complex ? " complex" : " real") << " slot " << i;
                }
            }
        }
    }
}

TEST_F(TransformKernels, FftFamilyEdgeCases) {
    DeviceArena arena(device);
    const Complexes one{{1.5, -2.5}};
    // n = 1: the FFT launches nothing (out keeps its words), the bit reversal keeps the value
    auto* in = arena.upload(one);
    auto* out = arena.upload(Complexes{{7.0, 7.0}});
    // A length of 1 has no FFT stage to run, so nothing is copied from in to out even though the
    // two differ. A caller working out of place must not expect a copy here.
    launch_fft_kernels(in, out, arena.upload(Complexes{{1.0, 0.0}}), 1, 32, device);
    EXPECT_EQ(arena.download(out, 1), (Complexes{{7.0, 7.0}}));
    launch_bit_reversal_permute_cuda_kernel(in, 1, 32, device);
    EXPECT_EQ(arena.download(in, 1), one);
    // n = 8 with 3 threads: the pairs (1, 4) and (3, 6) swap, the palindromes stay
    Complexes eight;
    for (int i = 0; i < 8; ++i) eight.emplace_back(i, -i);
    auto* data = arena.upload(eight);
    // No whole number of blocks of 3 threads gives exactly 8 threads, so the kernel must cope with
    // threads that have no element.
    launch_bit_reversal_permute_cuda_kernel(data, 8, 3, device);
    const Complexes reversed = arena.download(data, 8);
    // The index with its three bits reversed: 1 is 001 and becomes 100, which is 4; 3 is 011 and
    // becomes 110, which is 6.
    const int order[] = {0, 4, 2, 6, 1, 5, 3, 7};
    for (int i = 0; i < 8; ++i) EXPECT_EQ(reversed[i], eight[order[i]]) << i;

    // An index entry at or above n/2 leaves the output untouched: n/2, n - 1 and entries whose low
    // 32 bits name a valid slot (2^32, 2^32 + 1, 2^63 + 2).
    const int n = 8;
    const std::vector<uint64_t> index{3, 4, 7, uint64_t{1} << 32, (uint64_t{1} << 32) + 1, (uint64_t{1} << 63) + 2,
                                      0, 5};
    std::vector<double> values(2 * n);
    // Read as complex numbers, position p holds (2p + 1, 2p + 2), so each output value reveals
    // which position it came from.
    for (int i = 0; i < 2 * n; ++i) values[i] = i + 1;
    double* real_out = arena.upload(std::vector<double>(n / 2, -1.0));
    launch_permute_after_ifft_to_double_kernel(arena.upload(values), real_out, arena.upload(index), n, 2.0, 4, device);
    // Position 0 names slot 3 and gives 1 * 2.0 = 2; position 6 names slot 0 and gives 13 * 2.0 =
    // 26. Slots 1 and 2 keep -1. Had the index been cut to 32 bits, positions 4 and 5 would have
    // written 18 and 22 there.
    EXPECT_EQ(arena.download(real_out, n / 2), (std::vector<double>{26.0, -1.0, -1.0, 2.0}));
    auto* complex_out = arena.upload(Complexes(n / 2, {-1.0, -1.0}));
    launch_permute_after_ifft_to_complex_double_kernel(arena.upload(values), complex_out, arena.upload(index), n, 2.0,
                                                       4, device);
    EXPECT_EQ(arena.download(complex_out, n / 2), (Complexes{{26.0, 28.0}, {-1.0, -1.0}, {-1.0, -1.0}, {2.0, 4.0}}));

    // pre-permutation: slot j and its mirror length/2 - 1 - j get the same real value, once when they coincide
    double* mirrored = arena.upload(std::vector<double>(10, 9.0));
    launch_pre_permute_cuda_kernel(arena.upload(std::vector<double>{-3.25}), mirrored,
                                   arena.upload(std::vector<uint64_t>{2}), 1, 10, 32, device);
    // Ten doubles are 5 complex places, and the mirror of place 2 is 5 - 1 - 2 = 2, the same
    // place. It takes doubles 4 and 5, with the imaginary part set to 0 and not left at 9.
    EXPECT_EQ(arena.download(mirrored, 10), (std::vector<double>{9, 9, 9, 9, -3.25, 0, 9, 9, 9, 9}));
    double* pair = arena.upload(std::vector<double>(8, 9.0));
    launch_pre_permute_complex_cuda_kernel(arena.upload(Complexes{{1.0, 2.0}}), pair,
                                           arena.upload(std::vector<uint64_t>{0}), 1, 8, 32, device);
    // Eight doubles are 4 complex places, so the mirror of place 0 is place 3, doubles 6 and 7,
    // which holds the conjugate. Places 1 and 2 are not touched.
    EXPECT_EQ(arena.download(pair, 8), (std::vector<double>{1, 2, 9, 9, 9, 9, 1, -2}));

    // extraction with one giant step: row y holds diagonal y rotated right by y
    const int side = 4;
    std::vector<double> m(side * side);
    // Each entry equals its own row-major index, so a wrong word shows directly which matrix entry
    // was read.
    for (int i = 0; i < side * side; ++i) m[i] = i;
    double* diagonals = arena.allocate<double>(side * side);
    launch_extract_double_diagonals_kernel(arena.upload(m), diagonals, 1, side, side, 2, device);
    const std::vector<double> d = arena.download(diagonals, side * side);
    for (int y = 0; y < side; ++y) {
        for (int k = 0; k < side; ++k) {
            // The remainder of a negative number is negative in C++, hence the added side. For y =
            // 1 and k = 0, -1 becomes u = 3, and the expected entry is row (3 + 1) % 4 = 0, column
            // 3, which is m[3].
            const int u = ((k - y) % side + side) % side;
            EXPECT_EQ(d[y * side + k], m[((u + y) % side) * side + u]) << "row " << y << " word " << k;
        }
    }
    device.sync();
}

TEST_F(TransformKernels, RefusedFftFamilyLaunchesAreReportedByTheirRoutine) {
    DeviceArena arena(device);
    // One buffer serves as input, output and roots at once. That is acceptable only because no
    // launch in this test gets as far as running a kernel.
    auto* z = arena.allocate<std::complex<double>>(64);
    auto* d = reinterpret_cast<double*>(z);
    // Five of the launches ask for 2048 threads per block. The last keeps 32 threads and asks for
    // 70000 baby steps instead, so a launch refused for its size rather than its thread count is
    // reported in the same way.
    const std::function<void()> launches[] = {
        [&] { launch_fft_kernels(z, z, z, 64, 2048, device); },
        [&] { launch_bit_reversal_permute_cuda_kernel(z, 64, 2048, device); },
        [&] { launch_normalize_kernel(d, d, 32, 2048, device); },
        // the diagonal extractions check their launches like every other routine
        [&] { launch_extract_double_diagonals_kernel(d, d, 2, 4, 8, 2048, device); },
        [&] { launch_extract_complex_double_diagonals_kernel(z, z, 2, 4, 8, 2048, device); },
        [&] { launch_extract_double_diagonals_kernel(d, d, 2, 70000, 8, 32, device); },
    };
    for (const auto& launch : launches) {
        try {
            launch();
            ADD_FAILURE() << "launch accepted";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "CUDA Error: invalid configuration argument");
        }
        // As with the NTT routines, the error must be consumed by the routine that throws, or it
        // would still be pending when the next entry of the list is launched.
        EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    }
    // no giant or no baby steps: nothing to extract, nothing launched
    launch_extract_double_diagonals_kernel(d, d, 0, 4, 8, 32, device);
    launch_extract_complex_double_diagonals_kernel(z, z, 2, 0, 8, 32, device);
    device.sync();
}

}  // namespace
}  // namespace ostrel::fhe
