// Speed of the hot CPU kernels on one core: forward and inverse NTT of one N = 2^16 limb, Montgomery
// product of a limb, the inner product of a hoisted decomposition with a switching key, and the 2^15-slot
// encoding FFT chain and its decoding chain. Each library kernel
// runs next to a straightforward reference implementation (and the portable scalar path), and a
// closing table prints their ratios from the same run.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <complex>
#include <map>
#include <numbers>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "ostrel/kernels/automorphism.h"
#include "ostrel/kernels/encoding_fft.h"
#include "ostrel/kernels/kernel_paths.h"
#include "ostrel/kernels/key_switch_kernels.h"
#include "ostrel/kernels/limb_kernels.h"
#include "ostrel/kernels/montgomery.h"
#include "ostrel/kernels/ntt.h"
#include "ostrel/kernels/simd_level.h"
#include "ostrel/kernels/slot_permutation.h"
#include "ostrel/params/modular.h"
#include "ostrel/params/ntt_modulus.h"
#include "ostrel/params/primality.h"

namespace ostrel::fhe {
namespace {

// Shared transform size for the whole benchmark: 2^16 = 65536 coefficients per limb. The loop
// bounds, table lengths and bit reversals below derive from these two constants.
constexpr int kLogN = 16;
constexpr int kN = 1 << kLogN;

// One prime modulus with everything the NTT and product benchmarks need: the library's own tables,
// separate twiddle tables for the two reference transforms, and two random input rows. Both kinds
// of table belong to the same q, so library and reference work on the same problem.
struct Limb {
    NTTModulus tables;
    std::vector<uint64_t> plain_forward;  // psi^brv(k) mod q, for the reference
    std::vector<uint64_t> plain_inverse;  // psi^-brv(k) mod q, for the reference
    std::vector<uint64_t> forward_shoup;  // floor(plain_forward[k] 2^64 / q), for the Harvey reference
    std::vector<uint64_t> inverse_shoup;  // floor(plain_inverse[k] 2^64 / q)
    // The input rows hold lazy residues in [0, 2q), not [0, q). Code that needs fully reduced
    // values has to reduce them first, as the textbook NTT benchmarks do.
    std::vector<int64_t> row;
    std::vector<int64_t> other;

    explicit Limb(int bits = 60) {
        // A negacyclic transform of length N needs a primitive 2N-th root of unity, which exists
        // modulo a prime q only if q = 1 mod 2N. The search therefore starts at the largest such
        // number below 2^bits and steps down by 2N, which keeps the congruence. For 60 bits the
        // first candidate is 2^60 - 131072 + 1.
        const uint64_t m = 2 * kN;
        uint64_t q = ((uint64_t{1} << bits) - 1) / m * m + 1;
        while (!is_prime(q)) q -= m;
        // Twiddle indices level by level, from the level with most blocks to the last single
        // block: 32768..65535, then 16384..32767, down to 1, which makes N - 1 entries.
        // inverse_by_levels relies on this layout when it computes its table offsets.
        std::vector<int32_t> order;
        for (int blocks = kN / 2; blocks >= 1; blocks /= 2)
            for (int i = 0; i < blocks; ++i) order.push_back(blocks + i);
        build_ntt_tables(tables, q, uint64_t{1} << 62, kLogN, kN, order);
        const auto sq = static_cast<int64_t>(q);
        // BM_NttHarvey compares its output with the library's residue by residue, so this psi has
        // to be the root that the library's tables are built on. A different primitive root would
        // still give a valid transform, but with its outputs in another order.
        const int64_t psi = find_primitive_root(sq, kN);
        const int64_t psi_inv = mod_inverse(psi, sq);
        plain_forward.assign(kN, 0);
        plain_inverse.assign(kN, 0);
        for (int k = 0; k < kN; ++k) {
            int r = 0;
            // Reverses the 16 bits of k, so the reference tables can be read in the order the
            // butterflies visit them: k = 1 gives r = 32768 and k = 3 gives r = 49152. Entry 0 is
            // psi^0 = 1 and no transform here reads it.
            for (int b = 0; b < kLogN; ++b) r |= ((k >> b) & 1) << (kLogN - 1 - b);
            plain_forward[k] = static_cast<uint64_t>(pow_mod(psi, r, sq));
            plain_inverse[k] = static_cast<uint64_t>(pow_mod(psi_inv, r, sq));
        }
        // The shift needs 128 bits, but the quotient fits in 64 because w < q. shoup_product
        // depends on this rounding down.
        const auto shoup = [q](uint64_t w) {
            return static_cast<uint64_t>((static_cast<unsigned __int128>(w) << 64) / q);
        };
        for (int k = 0; k < kN; ++k) {
            forward_shoup.push_back(shoup(plain_forward[k]));
            inverse_shoup.push_back(shoup(plain_inverse[k]));
        }
        // The fixed seed gives the same rows in every run, so timings from different runs compare
        // the same work. Since q is below 2^60, 2q stays below 2^61 and the values fit a signed
        // word.
        std::mt19937_64 rng(1);
        row.resize(kN);
        other.resize(kN);
        for (auto& v : row) v = static_cast<int64_t>(rng() % (2 * q));
        for (auto& v : other) v = static_cast<int64_t>(rng() % (2 * q));
    }
    int64_t q() const { return static_cast<int64_t>(tables.modulus); }
    int64_t two_q() const { return static_cast<int64_t>(tables.twice_modulus); }
    int64_t q_prime() const { return static_cast<int64_t>(tables.montgomery_q_prime); }
    // Bundles the arguments of one out-of-place transform of row. The result borrows pointers into
    // this Limb and into dst, so both must outlive it, and dst must have room for kN words. The
    // direction selects the twiddle table and nothing else.
    NttArgs args(bool forward, int64_t* dst) const {
        const auto& table = forward ? tables.forward_twiddles : tables.inverse_twiddles;
        return {.src = row.data(),
                .dst = dst,
                .table = table.data(),
                .mod = {.two_q = two_q(), .q = q(), .q_prime = q_prime()},
                .n = kN,
                .log_n = kLogN};
    }
};

// The 60-bit limb, built on the first call and then shared read-only by the benchmarks. Callers
// fetch it before their timed loop, so the costly table setup stays out of the figures.
const Limb& limb() {
    static const Limb l;
    return l;
}

// The 40-bit limb of the default chains, below the IFMA path's 2^50.
const Limb& limb(int bits) {
    // Anything other than 40 falls back to the 60-bit limb. The 40-bit one is built on the first
    // call whichever size is asked for, which again happens ahead of the timed loop.
    static const Limb l40(40);
    return bits == 40 ? l40 : limb();
}

// The full 128-bit product is formed before the remainder, so the operands need not be reduced;
// BM_MontMult_Reference passes values up to 2q. The result is in [0, q).
uint64_t mul_mod_ref(uint64_t a, uint64_t b, uint64_t q) {
    return static_cast<uint64_t>(static_cast<unsigned __int128>(a) * b % q);
}

// Textbook negacyclic Cooley-Tukey NTT with fully reduced residues and 128-bit remainders.
void reference_forward(uint64_t* a, const uint64_t* psi_brv, uint64_t q) {
    // Each level splits the array into m blocks of 2t values with m * t = N / 2 throughout. Block
    // i uses the single twiddle psi_brv[m + i]. At m = 1 that is psi_brv[1] with a[0] paired with
    // a[32768]; at the last level, m = 32768, neighbours are paired.
    for (int m = 1, t = kN / 2; m < kN; m *= 2, t /= 2)
        for (int i = 0; i < m; ++i) {
            const uint64_t w = psi_brv[m + i];
            for (int j = 2 * i * t; j < 2 * i * t + t; ++j) {
                const uint64_t u = a[j];
                const uint64_t v = mul_mod_ref(a[j + t], w, q);
                // Both u and v are below q < 2^60, so the sum cannot overflow. The difference is
                // unsigned, so q is added when v is larger; otherwise it would wrap around 2^64
                // and no longer be the right residue.
                a[j] = u + v >= q ? u + v - q : u + v;
                a[j + t] = u >= v ? u - v : u + q - v;
            }
        }
}

// Textbook Gentleman-Sande inverse (without the N^-1 factor, like the library kernel).
void reference_inverse(uint64_t* a, const uint64_t* psi_inv_brv, uint64_t q) {
    // Runs the forward levels backwards, from neighbouring pairs to halves of the array, with the
    // inverse twiddles. Running it on the forward output returns N times the input, because the
    // factor N^-1 is left out.
    for (int m = kN / 2, t = 1; m >= 1; m /= 2, t *= 2)
        for (int i = 0; i < m; ++i) {
            const uint64_t w = psi_inv_brv[m + i];
            for (int j = 2 * i * t; j < 2 * i * t + t; ++j) {
                const uint64_t u = a[j];
                const uint64_t v = a[j + t];
                a[j] = u + v >= q ? u + v - q : u + v;
                // The twiddle is applied after the subtraction here, whereas the forward butterfly
                // applies it before the addition. That swap is what makes one butterfly undo the
                // other, up to a factor of 2.
                a[j + t] = mul_mod_ref(u >= v ? u - v : u + q - v, w, q);
            }
        }
}

// The textbook fast scalar NTT (Harvey): Shoup quotients of the twiddles, 64x64->128-bit products, values
// lazily in [0, 4q) inside the transform and one pass to [0, q) at the end (needs q < 2^62).
uint64_t shoup_product(uint64_t w, uint64_t w_shoup, uint64_t y, uint64_t q) {
    // The estimated quotient is the true one or one less, so the remainder is below 2q for any
    // 64-bit y, provided w < q. With q = 17, w = 3 and y = 17 the product is 51, the estimate is 2
    // instead of 3, and the result is 17 rather than 0. The two products may wrap modulo 2^64, but
    // their difference is still exact.
    const auto quotient = static_cast<uint64_t>((static_cast<unsigned __int128>(w_shoup) * y) >> 64);
    return w * y - quotient * q;  // in [0, 2q)
}

// Forward transform that lets values grow to 4q between levels instead of reducing them fully.
// Only x is brought below 2q at the start of a butterfly; y goes into shoup_product as it is,
// since that accepts any 64-bit word.
void harvey_forward(uint64_t* a, const uint64_t* w, const uint64_t* w_shoup, uint64_t q) {
    const uint64_t two_q = 2 * q;
    for (int m = 1, t = kN / 2; m < kN; m *= 2, t /= 2)
        for (int i = 0; i < m; ++i) {
            const uint64_t wi = w[m + i], si = w_shoup[m + i];
            uint64_t* x = a + 2 * i * t;
            uint64_t* y = x + t;
            for (int j = 0; j < t; ++j) {
                const uint64_t u = x[j] >= two_q ? x[j] - two_q : x[j];
                const uint64_t v = shoup_product(wi, si, y[j], q);
                // With u and v both below 2q, the sum is below 4q. On the next line u - v may wrap
                // below zero for a moment; adding 2q brings it back into (0, 4q). Both fit a word
                // because q < 2^62.
                x[j] = u + v;
                y[j] = u - v + two_q;
            }
        }
    // Two conditional subtractions, first of 2q and then of q, take [0, 4q) to [0, q). For
    // example, 3q + 5 becomes q + 5 and then 5.
    for (int j = 0; j < kN; ++j) {
        const uint64_t v = a[j] >= two_q ? a[j] - two_q : a[j];
        a[j] = v >= q ? v - q : v;
    }
}

// Inputs in [0, 2q); the same lazy Gentleman-Sande butterflies, without the N^-1 factor.
void harvey_inverse(uint64_t* a, const uint64_t* w, const uint64_t* w_shoup, uint64_t q) {
    // The invariant here is tighter than in the forward transform: values are below 2q before and
    // after every level. The sum can reach 4q and gets one conditional subtraction, while the
    // difference is raised by 2q to stay positive and comes back below 2q through shoup_product.
    const uint64_t two_q = 2 * q;
    for (int m = kN / 2, t = 1; m >= 1; m /= 2, t *= 2)
        for (int i = 0; i < m; ++i) {
            const uint64_t wi = w[m + i], si = w_shoup[m + i];
            uint64_t* x = a + 2 * i * t;
            uint64_t* y = x + t;
            for (int j = 0; j < t; ++j) {
                const uint64_t u = x[j], v = y[j];
                const uint64_t sum = u + v;
                x[j] = sum >= two_q ? sum - two_q : sum;
                y[j] = shoup_product(wi, si, u - v + two_q, q);
            }
        }
    // Values end below 2q, so a single conditional subtraction is enough to reach [0, q).
    for (int j = 0; j < kN; ++j) a[j] = a[j] >= q ? a[j] - q : a[j];
}

// The transform one level at a time with the single-level kernels of the parallel stages (the order the
// portable body had before its blocking).
void forward_by_levels(const NttArgs& a) {
    // The levels work in place on dst, so the input is copied there first and src stays intact for
    // the next iteration. As memcpy is used, src and dst must not overlap.
    std::memcpy(a.dst, a.src, sizeof(int64_t) * static_cast<size_t>(a.n));
    // Level s has 2^s blocks with halves of n / 2^(s+1) values. The levels before it used 1 + 2 +
    // ... + 2^(s-1) = 2^s - 1 twiddles, which is the table offset. For s = 3 that means offset 7,
    // 8 blocks and halves of 4096.
    for (int s = 0; s < a.log_n; ++s)
        unit_ntt_stage(a.dst, a.dst, a.table + (1 << s) - 1, a.mod.two_q, a.mod.q, a.mod.q_prime, a.n >> (s + 1),
                       1 << s);
}
void inverse_by_levels(const NttArgs& a) {
    std::memcpy(a.dst, a.src, sizeof(int64_t) * static_cast<size_t>(a.n));
    // The levels run from neighbours to halves, and their twiddles lie in the table in that same
    // order, so level offsets are n - 2 * blocks. half = 1 has 32768 blocks at offset 0, half = 2
    // has 16384 at offset 32768, and the last level has one block at offset 65534.
    for (int half = 1; half < a.n; half *= 2) {
        const int blocks = a.n / (2 * half);
        unit_intt_stage(a.dst, a.dst, a.table + a.n - 2 * blocks, a.mod.two_q, a.mod.q, a.mod.q_prime, half, blocks);
    }
}

// Times the Harvey transform in one direction on the limb of the given size, then checks its last
// result against the library's portable path. The check comes after the timed loop and does not
// count towards the time.
void BM_NttHarvey(benchmark::State& state, bool forward, int bits) {
    const Limb& l = limb(bits);
    std::vector<uint64_t> a(kN);
    const auto q = static_cast<uint64_t>(l.q());
    for (auto _ : state) {
        // The transform overwrites its input, so each iteration needs a fresh copy, and the copy
        // is part of the measured time. The row is in [0, 2q), which meets the input bound of both
        // directions.
        std::memcpy(a.data(), l.row.data(), sizeof(uint64_t) * kN);
        if (forward)
            harvey_forward(a.data(), l.plain_forward.data(), l.forward_shoup.data(), q);
        else
            harvey_inverse(a.data(), l.plain_inverse.data(), l.inverse_shoup.data(), q);
        benchmark::DoNotOptimize(a.data());
    }
    // The same residues as the library's transform, or the comparison means nothing.
    std::vector<int64_t> out(kN);
    // The library's output is reduced modulo q before the comparison, so the check tests the
    // residue and not which representative the library returns. The reference's values are already
    // in [0, q).
    const auto args = l.args(forward, out.data());
    (forward ? kernel_paths::forward_ntt_portable : kernel_paths::inverse_ntt_portable)(args);
    for (int j = 0; j < kN; ++j)
        if (static_cast<uint64_t>(out[j]) % q != a[j]) {
            state.SkipWithError("the Harvey reference disagrees with the library");
            break;
        }
}

// The kernel is a parameter, so the dispatched entry and the portable path run through the same
// loop. The source row is never written, so every iteration transforms the same input.
void BM_ForwardNtt(benchmark::State& state, kernel_paths::NttFn fn) {
    const Limb& l = limb();
    std::vector<int64_t> out(kN);
    const auto args = l.args(true, out.data());
    for (auto _ : state) {
        fn(args);
        benchmark::DoNotOptimize(out.data());
    }
}

void BM_ForwardNttInPlace(benchmark::State& state) {
    const Limb& l = limb();
    // A private copy, because the shared limb is read-only. Each iteration transforms the output
    // of the one before, so no copying enters the timing, but the data changes from one iteration
    // to the next.
    std::vector<int64_t> row = l.row;
    for (auto _ : state) {
        forward_ntt(row.data(), row.data(), l.tables.forward_twiddles.data(), l.two_q(), l.q(), l.q_prime(), kN, kLogN);
        benchmark::DoNotOptimize(row.data());
    }
}

void BM_InverseNtt(benchmark::State& state, kernel_paths::NttFn fn) {
    const Limb& l = limb();
    std::vector<int64_t> out(kN);
    const auto args = l.args(false, out.data());
    for (auto _ : state) {
        fn(args);
        benchmark::DoNotOptimize(out.data());
    }
}

// One vector path of either transform on a limb of the given prime size.
void BM_NttPath(benchmark::State& state, kernel_paths::NttFn fn, bool forward, int bits) {
    const Limb& l = limb(bits);
    std::vector<int64_t> out(kN);
    const auto args = l.args(forward, out.data());
    for (auto _ : state) {
        fn(args);
        benchmark::DoNotOptimize(out.data());
    }
}

void BM_ForwardNtt_Reference(benchmark::State& state) {
    const Limb& l = limb();
    std::vector<uint64_t> a(kN);
    for (auto _ : state) {
        // The textbook butterflies correct by at most one q and so need inputs in [0, q), while
        // row goes up to 2q. The reduction also serves as the fresh copy for the in-place
        // transform, and its cost is included in the reference time.
        for (int j = 0; j < kN; ++j) a[j] = static_cast<uint64_t>(l.row[j]) % l.tables.modulus;
        reference_forward(a.data(), l.plain_forward.data(), l.tables.modulus);
        benchmark::DoNotOptimize(a.data());
    }
}

void BM_InverseNtt_Reference(benchmark::State& state) {
    const Limb& l = limb();
    std::vector<uint64_t> a(kN);
    for (auto _ : state) {
        for (int j = 0; j < kN; ++j) a[j] = static_cast<uint64_t>(l.row[j]) % l.tables.modulus;
        reference_inverse(a.data(), l.plain_inverse.data(), l.tables.modulus);
        benchmark::DoNotOptimize(a.data());
    }
}

void BM_MontMult(benchmark::State& state, kernel_paths::MontMultFn fn) {
    const Limb& l = limb();
    std::vector<int64_t> out(kN);
    for (auto _ : state) {
        fn(l.row.data(), l.other.data(), out.data(), l.q(), l.q_prime(), kN);
        benchmark::DoNotOptimize(out.data());
    }
}

// Takes the plain remainder a * b mod q, without the extra factor a Montgomery product carries, so
// the two benchmarks compare speed and not values. With both operands below 2^61 the product stays
// below 2^122.
void BM_MontMult_Reference(benchmark::State& state) {
    const Limb& l = limb();
    std::vector<uint64_t> out(kN);
    for (auto _ : state) {
        for (int j = 0; j < kN; ++j)
            out[j] = mul_mod_ref(static_cast<uint64_t>(l.row[j]), static_cast<uint64_t>(l.other[j]), l.tables.modulus);
        benchmark::DoNotOptimize(out.data());
    }
}

// The encoding chain of 2^15 complex slots (M = 2^16 FFT points).
constexpr int64_t kSlots = int64_t{1} << 15;
constexpr int64_t kM = 2 * kSlots;

// Inputs and tables shared by the encoding and decoding benchmarks, for the library chains and the
// references alike. The message is random in its own right and is not the encoding of the slots,
// so neither direction depends on the other having run.
struct Encoding {
    std::vector<uint64_t> p2s, s2p;
    std::vector<Complex> forward_roots, inverse_roots, slots;
    std::vector<double> message;

    Encoding() {
        // The two permutations are inverses of each other: the encoding chain uses s2p and the
        // decoding chain p2s. A change to one has to go through invert_permutation to keep them
        // matched.
        p2s = align_cycles(odd_multiplier_permutation(kM), shift_permutation(kM));
        s2p = invert_permutation(p2s);
        forward_roots.resize(kM);
        inverse_roots.resize(kM);
        // Entry j of the forward table is e^(-2 pi i j / M), and the inverse table holds its
        // conjugate. At j = M / 4 the angle is -pi / 2, so the entries are -i and +i.
        const double x = -2.0 * std::numbers::pi / static_cast<double>(kM);
        for (int64_t j = 0; j < kM; ++j) {
            forward_roots[j] = {std::cos(j * x), std::sin(j * x)};
            inverse_roots[j] = {std::cos(j * x), std::sin(-(j * x))};
        }
        std::mt19937_64 rng(2);
        std::uniform_real_distribution<double> d(-1, 1);
        slots.resize(kSlots);
        for (auto& z : slots) z = {d(rng), d(rng)};
        message.resize(kM);
        for (auto& m : message) m = d(rng);
    }
};

const Encoding& encoding() {
    static const Encoding e;
    return e;
}

void BM_EncodeChain(benchmark::State& state) {
    const Encoding& e = encoding();
    std::vector<Complex> v(kM);
    std::vector<double> m(kM);
    for (auto _ : state) {
        // Each call reads what the one before left in v, so the order is fixed: place the slots,
        // bit-reverse, transform, scale, then twist into the real output m. The first call fills v
        // anew from the constant slots, so nothing carries over between iterations.
        // BM_EncodeChain_Reference writes out the same computation by formula.
        pre_permute_complex(e.slots.data(), v.data(), e.s2p.data(), 2 * kM, 0, kSlots);
        bit_reversal_permute(v.data(), kM);
        complex_fft(v.data(), v.data(), e.forward_roots.data(), kM);
        normalize(v.data(), v.data(), kM);
        apply_twister(v.data(), m.data(), kM, 0, -std::numbers::pi / (2.0 * kM));
        benchmark::DoNotOptimize(m.data());
    }
}

void BM_DecodeChain(benchmark::State& state) {
    const Encoding& e = encoding();
    std::vector<Complex> c(kM), z(kSlots);
    for (auto _ : state) {
        // Mirrors the encoding: the twist comes first, then the bit reversal and the FFT with the
        // conjugate roots, and the slots are picked out last. c has M points but z receives only
        // half as many. The message is left unchanged, so each iteration starts from the same
        // input.
        apply_skewer(e.message.data(), c.data(), kM, 0, std::numbers::pi / (2.0 * kM));
        bit_reversal_permute(c.data(), kM);
        complex_fft(c.data(), c.data(), e.inverse_roots.data(), kM);
        permute_after_ifft_to_complex_double(c.data(), z.data(), e.p2s.data(), kSlots, 0, kM, 1.0);
        benchmark::DoNotOptimize(z.data());
    }
}

// Textbook recursive radix-2 FFT with on-the-fly roots: sign -1 forward, +1 inverse (unscaled).
void reference_fft(std::vector<std::complex<double>>& a, int sign) {
    // Splits into even and odd positions, transforms both halves and combines them. The length
    // must be a power of two, because halving has to arrive at 1, where the recursion stops. Every
    // call allocates two half-length vectors, and that cost is part of the reference time.
    const size_t n = a.size();
    if (n == 1) return;
    std::vector<std::complex<double>> even(n / 2), odd(n / 2);
    for (size_t i = 0; i < n / 2; ++i) {
        even[i] = a[2 * i];
        odd[i] = a[2 * i + 1];
    }
    reference_fft(even, sign);
    reference_fft(odd, sign);
    for (size_t k = 0; k < n / 2; ++k) {
        // The product is evaluated from left to right, so sign * 2 becomes a double before it
        // meets the unsigned k. Multiplying sign by k directly would turn -1 into a huge unsigned
        // number.
        const std::complex<double> t = std::polar(1.0, sign * 2 * std::numbers::pi * k / n) * odd[k];
        // Outputs k and k + n / 2 share one product, since moving half a turn only flips the sign
        // of the root. For n = 4, sign -1 and k = 1, t is -i * odd[1], which gives a[1] = even[1]
        // + t and a[3] = even[1] - t.
        a[k] = even[k] + t;
        a[k + n / 2] = even[k] - t;
    }
}

void BM_EncodeChain_Reference(benchmark::State& state) {
    const Encoding& e = encoding();
    std::vector<std::complex<double>> v(kM);
    std::vector<double> m(kM);
    for (auto _ : state) {
        // p runs through the powers of 5 modulo 2M, and slot j belongs to the odd exponent p = 5^j
        // at index (p - 1) / 2: 1, 5, 25 go to 0, 2, 12. The conjugate goes to exponent 2M - p,
        // which is index M - 1 - (p - 1) / 2. The slots fill the even indices and the conjugates
        // the odd ones, so v is completely rewritten after the in-place FFT.
        int64_t p = 1;
        for (int64_t j = 0; j < kSlots; ++j, p = p * 5 % (2 * kM)) {
            v[(p - 1) / 2] = e.slots[j];
            v[kM - 1 - (p - 1) / 2] = std::conj(e.slots[j]);
        }
        reference_fft(v, -1);
        // The twist by e^(-pi i k / M) moves the FFT from even to odd exponents, and the division
        // by M supplies the scaling that reference_fft leaves out. Conjugate pairs in v cancel the
        // imaginary parts, so real() drops nothing but rounding error.
        for (int64_t k = 0; k < kM; ++k)
            m[k] = (std::polar(1.0, -std::numbers::pi * k / kM) * v[k] / static_cast<double>(kM)).real();
        benchmark::DoNotOptimize(m.data());
    }
}

void BM_DecodeChain_Reference(benchmark::State& state) {
    const Encoding& e = encoding();
    std::vector<std::complex<double>> c(kM), z(kSlots);
    for (auto _ : state) {
        // Together with the FFT of sign +1, this twist evaluates the message polynomial at the odd
        // powers e^(pi i (2k + 1) / M). No scaling follows, because the encoding has already
        // divided by M.
        for (int64_t k = 0; k < kM; ++k) c[k] = e.message[k] * std::polar(1.0, std::numbers::pi * k / kM);
        reference_fft(c, +1);
        int64_t p = 1;
        // Reads the points in the same powers-of-5 order in which the encoding reference placed
        // them. The other half of c is skipped: the message is real, so those values are just the
        // conjugates.
        for (int64_t j = 0; j < kSlots; ++j, p = p * 5 % (2 * kM)) z[j] = c[(p - 1) / 2];
        benchmark::DoNotOptimize(z.data());
    }
}

// The inner product of a decomposition with a switching key at the top level of the bootstrap preset:
// 7 digits over 31 rows of 2^16 words (digits, key pairs: 340 MB, read from memory as in a switch), one
// row at a time. The chain of multiply-add pairs reduced at the end, against the exact sums reduced once.
struct KeyInnerProductWork {
    static constexpr int kDigits = 7;
    static constexpr int kRows = 31;
    // Row p of digit i is vector i * kRows + p, so the rows of one digit lie together. All of them
    // hold values in [0, 2q) of the single 60-bit limb; the 31 rows stand for the amount of memory
    // traffic, not for 31 different primes.
    std::vector<std::vector<int64_t>> terms, k0, k1;
    std::vector<int64_t> acc0, acc1;

    KeyInnerProductWork() : acc0(kN), acc1(kN) {
        const Limb& l = limb();
        std::mt19937_64 rng(2);
        for (auto* rows : {&terms, &k0, &k1}) {
            rows->assign(kDigits * kRows, std::vector<int64_t>(kN));
            for (auto& r : *rows)
                for (auto& v : r) v = static_cast<int64_t>(rng() % static_cast<uint64_t>(l.two_q()));
        }
    }
};

// Built on first use, so the large allocation is made only if one of the inner product benchmarks
// runs. It is not const because the accumulator rows are written.
KeyInnerProductWork& key_inner_product_work() {
    static KeyInnerProductWork w;
    return w;
}

void BM_KeyInnerProduct(benchmark::State& state, bool summed) {
    const Limb& l = limb();
    KeyInnerProductWork& w = key_inner_product_work();
    constexpr int kDigits = KeyInnerProductWork::kDigits;
    for (auto _ : state) {
        for (int p = 0; p < KeyInnerProductWork::kRows; ++p) {
            // Collects the pointers for row p across the digits, so both variants walk the data in
            // the same order. Digit 2 of row 5, for example, is vector 2 * 31 + 5 = 67.
            const int64_t* t[kDigits];
            const int64_t* a[kDigits];
            const int64_t* b[kDigits];
            for (int i = 0; i < kDigits; ++i) {
                t[i] = w.terms[i * KeyInnerProductWork::kRows + p].data();
                a[i] = w.k0[i * KeyInnerProductWork::kRows + p].data();
                b[i] = w.k1[i * KeyInnerProductWork::kRows + p].data();
            }
            if (summed) {
                mont_dot_pair({.t = t, .k0 = a, .k1 = b, .count = kDigits},
                              {.row0 = w.acc0.data(), .row1 = w.acc1.data()}, {.q = l.q(), .q_prime = l.q_prime()}, kN);
            } else {
                // Nothing clears acc0 and acc1 between rows, so the i == 0 flag has to make the
                // first digit start the sums afresh. The later digits add to them.
                for (int i = 0; i < kDigits; ++i)
                    mont_mult_add_pair(t[i], {.k0 = a[i], .k1 = b[i]}, {.row0 = w.acc0.data(), .row1 = w.acc1.data()},
                                       i == 0, {.two_q = l.two_q(), .q = l.q(), .q_prime = l.q_prime()}, kN);
                // The chain leaves its sums in [0, 2q). This last pass brings them to [0, q) and
                // belongs to the measured cost of the variant.
                reduce_2q_to_q(w.acc0.data(), w.acc0.data(), l.q(), kN);
                reduce_2q_to_q(w.acc1.data(), w.acc1.data(), l.q(), kN);
            }
        }
        benchmark::DoNotOptimize(w.acc0.data());
    }
}

// The fused key-switching kernels over one 2^16 row of the 60-bit limb, one body each: the pair of multiply-adds,
// the digit extension of 1 and 3 terms (one reduction) and of 9 (a reduction per term), the key pair inner product
// of 3 digits and the division by 1 and 4 special primes. The rows (at most 13, 6.5 MB) stay mostly in the last-level cache.
struct KeySwitchRows {
    static constexpr int kRows = 13;
    std::vector<std::vector<int64_t>> rows;
    std::vector<uint64_t> factors;
    std::vector<const int64_t*> pointers;

    KeySwitchRows() {
        const Limb& l = limb();
        std::mt19937_64 rng(3);
        rows.assign(kRows, std::vector<int64_t>(kN));
        for (auto& r : rows)
            for (auto& v : r) v = static_cast<int64_t>(rng() % static_cast<uint64_t>(l.two_q()));
        for (int i = 0; i < kRows; ++i) {
            factors.push_back(rng() % static_cast<uint64_t>(l.q()));
            // These point into the buffers of rows, so rows must not be resized afterwards, and a
            // copied KeySwitchRows would still point at the original's data. The factors are fully
            // reduced, unlike the rows.
            pointers.push_back(rows[i].data());
        }
    }
};

KeySwitchRows& key_switch_rows() {
    static KeySwitchRows w;
    return w;
}

// One set of kernel bodies for a single instruction set. The member types are taken from the
// portable functions, so a vector version fits only if its signature is identical.
struct KeySwitchBodies {
    decltype(&key_switch_paths::mont_mult_add_pair_portable) pair;
    decltype(&key_switch_paths::mont_dot_wide_portable) wide;
    decltype(&key_switch_paths::mont_dot_pair_portable) dot_pair;
    decltype(&key_switch_paths::divide_row_portable) divide;
    decltype(&key_switch_paths::mont_dot_tiled_portable) tiled;
};

// kernel is the position of the name in the kernels array of register_benchmarks, so the two have
// to change together. Numbers 4 and 5 have no case of their own and reach the default branch.
void BM_KeySwitchKernel(benchmark::State& state, KeySwitchBodies bodies, int kernel) {
    const Limb& l = limb();
    KeySwitchRows& w = key_switch_rows();
    const RowModulus mod{.two_q = l.two_q(), .q = l.q(), .q_prime = l.q_prime()};
    const int64_t* const* in = w.pointers.data();
    // Rows 11 and 12 are reserved for output; the inputs the cases name lie in rows 0 to 9.
    // Writing to an input row instead would change the data of later benchmarks, because the rows
    // are shared.
    int64_t* out0 = w.rows[11].data();
    int64_t* out1 = w.rows[12].data();
    // The smallest multiple of q above 2^61, hence 0 modulo q. As q lies just under 2^60, 2^61 / q
    // rounds down to 2 and m is 3q, which still fits a signed word.
    const int64_t m = l.q() * ((int64_t{1} << 61) / l.q() + 1);
    std::vector<int> index(kN), sign(kN);
    make_automorphism_map(index.data(), sign.data(), kN, 5);  // a rotation by one slot
    for (auto _ : state) {
        switch (kernel) {
            case 0:
                // With false the kernel adds to what out0 and out1 already hold, so the results
                // accumulate over the iterations and reading the accumulators is part of the
                // timing.
                bodies.pair(in[0], {.k0 = in[1], .k1 = in[2]}, {.row0 = out0, .row1 = out1}, false, mod, kN);
                break;
            case 1:
            case 2:
                bodies.wide(in, w.factors.data(), kernel == 1 ? 1 : 3, out0, l.q(), l.q_prime(), kN);
                break;
            case 3:
                // Rows 0 to 2 are the digits, 3 to 5 the first key half and 6 to 8 the second, so
                // no row is read twice.
                bodies.dot_pair({.t = in, .k0 = in + 3, .k1 = in + 6, .count = 3}, {.row0 = out0, .row1 = out1}, mod,
                                kN);
                break;
            case 6:
                bodies.tiled({.in = in, .c = w.factors.data(), .count = 9}, out0, mod, kN);
                break;
            default:
                // Kernel 4 divides with one special row and kernel 5 with four, taken from rows 1
                // to 4 with factors 0 to 3. The separate factor f is number 5, outside that range.
                bodies.divide(in[0], out0, in[9], {.b = in + 1, .c = w.factors.data(), .count = kernel == 4 ? 1 : 4,
                                                   .f = w.factors[5], .m = m},
                              mod, kN);
        }
        benchmark::DoNotOptimize(out0);
    }
}

// The Montgomery entries, multiply-adds and lazy sums of one 2^16 row of the 60-bit limb, and the remainders of
// the scaled conversions and the automorphism's signed scatter, one body each.
void BM_RowKernel(benchmark::State& state, int kernel, const char* path) {
    // kernel is the position in the row_kernels array of register_benchmarks, and number 8 is the
    // one served by the default branch. Any path name other than avx2 or avx512 selects the
    // portable body.
    const Limb& l = limb();
    const bool avx2 = std::string(path) == "avx2";
    const bool avx512 = std::string(path) == "avx512";
    // Takes the three versions of one kernel and returns the one for this path; they must share a
    // signature for the conditional to compile. The choice is repeated in every iteration, which
    // is negligible next to 65536 words of work.
    const auto pick = [&](auto portable, auto v2, auto v512) { return avx512 ? v512 : avx2 ? v2 : portable; };
    // Starts as a copy of a valid row rather than as zeros, because the multiply-add kernels read
    // out as well as write it. It is a private copy, so the shared limb stays unchanged.
    std::vector<int64_t> out = l.other;
    const int64_t* a = l.row.data();
    const int64_t* b = l.other.data();
    const int64_t c = l.q() - 3;
    const kernel_paths::SubEnterConstants k{.c = c, .two_q = l.two_q(), .q = l.q(), .q_prime = l.q_prime()};
    const auto uq = static_cast<uint64_t>(l.q());
    // word is 2^64 mod q, which folds the high half of a 128-bit value: hi * 2^64 + lo is
    // congruent to hi * word + lo. quotient and k_quotient are the Shoup quotients of 1 and of
    // word. With q just under 2^60, quotient is 16 and word is 2^64 - 16q.
    const auto word = static_cast<uint64_t>((static_cast<unsigned __int128>(1) << 64) % uq);
    const kernel_paths::WideShoupConstants shoup{
        .q = uq,
        .quotient = static_cast<uint64_t>((static_cast<unsigned __int128>(1) << 64) / uq),
        .k = word,
        .k_quotient = static_cast<uint64_t>((static_cast<unsigned __int128>(word) << 64) / uq)};
    std::vector<int> index(kN), sign(kN);
    make_automorphism_map(index.data(), sign.data(), kN, 5);  // a rotation by one slot
    for (auto _ : state) {
        switch (kernel) {
            case 0:
                pick(kernel_paths::mont_enter_portable, kernel_paths::mont_enter_avx2, kernel_paths::mont_enter_avx512)(
                    a, out.data(), c, l.q(), l.q_prime(), kN);
                break;
            case 1:
                pick(kernel_paths::mont_enter_exit_portable, kernel_paths::mont_enter_exit_avx2,
                     kernel_paths::mont_enter_exit_avx512)(a, out.data(), c, l.q(), l.q_prime(), kN);
                break;
            case 2:
                pick(kernel_paths::mont_mult_add_portable, kernel_paths::mont_mult_add_avx2,
                     kernel_paths::mont_mult_add_avx512)(a, b, out.data(), l.two_q(), l.q(), l.q_prime(), kN);
                break;
            case 3:
                pick(kernel_paths::mont_enter_add_portable, kernel_paths::mont_enter_add_avx2,
                     kernel_paths::mont_enter_add_avx512)(a, out.data(), c, l.two_q(), l.q(), l.q_prime(), kN);
                break;
            case 4:
                pick(kernel_paths::mont_sub_enter_portable, kernel_paths::mont_sub_enter_avx2,
                     kernel_paths::mont_sub_enter_avx512)(a, b, out.data(), k, kN);
                break;
            case 5:
                pick(kernel_paths::mont_add_reduce_2q_to_q_portable, kernel_paths::mont_add_reduce_2q_to_q_avx2,
                     kernel_paths::mont_add_reduce_2q_to_q_avx512)(a, b, out.data(), l.two_q(), l.q(), kN);
                break;
            case 6:
                pick(kernel_paths::reduce_2q_to_q_portable, kernel_paths::reduce_2q_to_q_avx2,
                     kernel_paths::reduce_2q_to_q_avx512)(a, out.data(), l.q(), kN);
                break;
            case 7:
                // The remainders of 128-bit magnitudes (the words of both rows), signs from the low bit of a.
                pick(kernel_paths::wide_magnitude_residues_portable, kernel_paths::wide_magnitude_residues_avx2,
                     kernel_paths::wide_magnitude_residues_avx512)(
                    reinterpret_cast<const uint64_t*>(a), reinterpret_cast<const uint64_t*>(b),
                    reinterpret_cast<const uint64_t*>(a), out.data(), shoup, kN);
                break;
            case 9:
                pick(automorphism_paths::rotate_polynomial_unsigned_portable,
                     automorphism_paths::rotate_polynomial_unsigned_avx2,
                     automorphism_paths::rotate_polynomial_unsigned_avx512)(a, out.data(), index.data(), sign.data(),
                                                                            l.q(), kN);
                break;
            // Kernel 8, the single-word counterpart of kernel 7: there is no high half to fold, so
            // of the Shoup constants it takes just quotient.
            default:
                pick(kernel_paths::magnitude_residues_portable, kernel_paths::magnitude_residues_avx2,
                     kernel_paths::magnitude_residues_avx512)(reinterpret_cast<const uint64_t*>(b),
                                                              reinterpret_cast<const uint64_t*>(a), out.data(), uq,
                                                              shoup.quotient, kN);
        }
        benchmark::DoNotOptimize(out.data());
    }
}

// Adapts the library's entry point to the NttFn signature, so it can be timed by the same
// benchmark body as the individual paths. These are the runs named "library".
void forward_dispatched(const NttArgs& a) {
    forward_ntt(a.src, a.dst, a.table, a.mod.two_q, a.mod.q, a.mod.q_prime, a.n, a.log_n);
}
void inverse_dispatched(const NttArgs& a) {
    inverse_ntt(a.src, a.dst, a.table, a.mod.two_q, a.mod.q, a.mod.q_prime, a.n, a.log_n);
}

// Records each run's time so that the closing table can print ratios.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        // Single runs, or the median when the benchmark is repeated.
        for (const auto& r : runs) {
            // Keeps the first single run of a name and lets the median replace it. With three
            // repetitions the first time is stored and then overwritten when the median arrives;
            // without repetitions the single run stands.
            if (r.run_type == Run::RT_Iteration && times_.count(r.run_name.str()) == 0)
                times_[r.run_name.str()] = r.GetAdjustedRealTime();
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median")
                times_[r.run_name.str()] = r.GetAdjustedRealTime();
        }
        // The base class still prints the usual console lines; without this call only the closing
        // tables would appear.
        ConsoleReporter::ReportRuns(runs);
    }
    // Must be called after the benchmarks have run. The names looked up here have to match those
    // in register_benchmarks exactly; a line whose runs are missing, through a filter or an
    // unsupported path, is left out without a message.
    void print_ratios() const {
        std::printf("\n%-36s %12s %12s %13s %9s\n", "kernel", "library us", "portable us", "reference us", "speed-up");
        row("ForwardNtt", "forward NTT, one 2^16 limb");
        // The in-place transform has no reference of its own and borrows that of the out-of-place
        // one.
        row("ForwardNttInPlace", "forward NTT in place, one 2^16 limb", "BM_ForwardNtt_Reference");
        row("InverseNtt", "inverse NTT, one 2^16 limb");
        row("MontMult", "Montgomery product, one 2^16 limb");
        // The portable path next to the textbook scalar transform.
        std::printf("\n%-36s %12s %12s %9s\n", "NTT of one 2^16 limb", "harvey us", "portable us", "speed-up");
        for (const char* kind : {"Forward", "Inverse"})
            for (const char* bits : {"40", "60"}) {
                const std::string base = std::string("BM_NttPath/") + kind + "/" + bits + "bit/";
                const auto h = times_.find(base + "harvey");
                const auto p = times_.find(base + "portable");
                if (h == times_.end() || p == times_.end()) continue;
                // The ratio is Harvey time over portable time, so 2.00x means that the portable
                // path takes half as long.
                std::printf("%-36s %12.1f %12.1f %8.2fx\n", (std::string(kind) + ", " + bits + "-bit prime").c_str(),
                            h->second, p->second, h->second / p->second);
            }
        // The IFMA path next to the AVX-512 path it replaces for primes below 2^50.
        std::printf("\n%-36s %12s %12s %9s\n", "NTT of one 2^16 limb", "avx512 us", "ifma us", "speed-up");
        for (const char* kind : {"Forward", "Inverse"})
            for (const char* bits : {"40", "60"}) {
                const std::string base = std::string("BM_NttPath/") + kind + "/" + bits + "bit/";
                const auto a = times_.find(base + "avx512");
                const auto b = times_.find(base + "ifma");
                if (a == times_.end() || b == times_.end()) continue;
                std::printf("%-36s %12.1f %12.1f %8.2fx\n", (std::string(kind) + ", " + bits + "-bit prime").c_str(),
                            a->second, b->second, a->second / b->second);
            }
        const auto chain = times_.find("BM_KeyInnerProduct/pair chain");
        const auto summed = times_.find("BM_KeyInnerProduct/summed");
        if (chain != times_.end() && summed != times_.end())
            std::printf("\n%-36s %12s %12s %9s\n%-36s %12.1f %12.1f %8.2fx\n\n", "key inner product", "pairs us",
                        "summed us", "speed-up", "7 digits x 31 rows of 2^16 words", chain->second, summed->second,
                        chain->second / summed->second);
        row("EncodeChain", "encode FFT chain, 2^15 slots");
        row("DecodeChain", "decode FFT chain, 2^15 slots");
    }

private:
    // Prints one line for kernel k, or nothing unless both the library and the reference time are
    // known. The lookup returns 0.0 for an unknown name, which no real timing should equal. A
    // library time of 100 and a reference time of 800 print as 8.0x.
    void row(const std::string& k, const char* label, const std::string& reference = "") const {
        const auto get = [&](const std::string& name) {
            const auto it = times_.find(name);
            return it == times_.end() ? 0.0 : it->second;
        };
        const double lib = get("BM_" + k + "/library");
        const double ref = get(reference.empty() ? "BM_" + k + "_Reference" : reference);
        if (lib == 0.0 || ref == 0.0) return;
        // Google Benchmark reports these runs in microseconds (Unit below).
        const double portable = get("BM_" + k + "/portable");
        // The portable column is optional: the in-place NTT and the two FFT chains have no such
        // run and show a dash.
        if (portable > 0.0)
            std::printf("%-36s %12.1f %12.1f %13.1f %8.1fx\n", label, lib, portable, ref, ref / lib);
        else
            std::printf("%-36s %12.1f %12s %13.1f %8.1fx\n", label, lib, "-", ref, ref / lib);
    }
    // Times by run name, in the unit the benchmarks were registered with. The table headings say
    // us, so a benchmark registered with another unit would be mislabelled.
    std::map<std::string, double> times_;
};

// The names given here are also the keys that RatioReporter looks up, so renaming a benchmark here
// without changing print_ratios makes its line disappear from the tables.
void register_benchmarks() {
    const auto unit = benchmark::kMicrosecond;
    benchmark::RegisterBenchmark("BM_ForwardNtt/library", BM_ForwardNtt, forward_dispatched)->Unit(unit);
    benchmark::RegisterBenchmark("BM_ForwardNtt/portable", BM_ForwardNtt, kernel_paths::forward_ntt_portable)
        ->Unit(unit);
    benchmark::RegisterBenchmark("BM_ForwardNtt_Reference", BM_ForwardNtt_Reference)->Unit(unit);
    benchmark::RegisterBenchmark("BM_ForwardNttInPlace/library", BM_ForwardNttInPlace)->Unit(unit);
    benchmark::RegisterBenchmark("BM_InverseNtt/library", BM_InverseNtt, inverse_dispatched)->Unit(unit);
    benchmark::RegisterBenchmark("BM_InverseNtt/portable", BM_InverseNtt, kernel_paths::inverse_ntt_portable)
        ->Unit(unit);
    benchmark::RegisterBenchmark("BM_InverseNtt_Reference", BM_InverseNtt_Reference)->Unit(unit);
    // Every path this CPU runs, on both prime sizes (the IFMA path hands primes from 2^50 to the avx512 one).
    struct Path {
        const char* name;
        kernel_paths::NttFn forward;
        kernel_paths::NttFn inverse;
        bool supported;
    };
    // Support is tested at run time, and paths the CPU lacks are never registered, since running
    // their instructions would abort the whole program. "levels" is the local level-by-level
    // transform and serves as a baseline for the blocked portable path.
    const Path paths[] = {
        {"levels", forward_by_levels, inverse_by_levels, true},
        {"portable", kernel_paths::forward_ntt_portable, kernel_paths::inverse_ntt_portable, true},
        {"avx2", kernel_paths::forward_ntt_avx2, kernel_paths::inverse_ntt_avx2,
         cpu_simd_level() >= SimdLevel::avx2},
        {"avx512", kernel_paths::forward_ntt_avx512, kernel_paths::inverse_ntt_avx512,
         cpu_simd_level() >= SimdLevel::avx512},
        {"ifma", kernel_paths::forward_ntt_avx512_ifma, kernel_paths::inverse_ntt_avx512_ifma,
         cpu_simd_level() >= SimdLevel::avx512 && cpu_has_avx512_ifma()},
    };
    for (const bool forward : {true, false})
        for (const int bits : {40, 60}) {
            // Yields names such as BM_NttPath/Forward/40bit/ifma. print_ratios puts the same
            // string together from its own parts.
            const std::string base =
                std::string("BM_NttPath/") + (forward ? "Forward/" : "Inverse/") + std::to_string(bits) + "bit/";
            for (const Path& path : paths) {
                if (!path.supported) continue;
                benchmark::RegisterBenchmark((base + path.name).c_str(), BM_NttPath,
                                             forward ? path.forward : path.inverse, forward, bits)
                    ->Unit(unit);
            }
            benchmark::RegisterBenchmark((base + "harvey").c_str(), BM_NttHarvey, forward, bits)->Unit(unit);
        }
    benchmark::RegisterBenchmark("BM_MontMult/library", BM_MontMult, mont_mult)->Unit(unit);
    benchmark::RegisterBenchmark("BM_MontMult/portable", BM_MontMult, kernel_paths::mont_mult_portable)->Unit(unit);
    benchmark::RegisterBenchmark("BM_MontMult_Reference", BM_MontMult_Reference)->Unit(unit);
    benchmark::RegisterBenchmark("BM_KeyInnerProduct/pair chain", BM_KeyInnerProduct, false)->Unit(unit);
    benchmark::RegisterBenchmark("BM_KeyInnerProduct/summed", BM_KeyInnerProduct, true)->Unit(unit);
    // The initializers are positional and must follow the member order of KeySwitchBodies: pair,
    // wide, dot_pair, divide, tiled.
    const KeySwitchBodies portable_bodies{key_switch_paths::mont_mult_add_pair_portable,
                                          key_switch_paths::mont_dot_wide_portable,
                                          key_switch_paths::mont_dot_pair_portable,
                                          key_switch_paths::divide_row_portable,
                                          key_switch_paths::mont_dot_tiled_portable};
    const KeySwitchBodies avx2_bodies{key_switch_paths::mont_mult_add_pair_avx2, key_switch_paths::mont_dot_wide_avx2,
                                      key_switch_paths::mont_dot_pair_avx2, key_switch_paths::divide_row_avx2,
                                      key_switch_paths::mont_dot_tiled_avx2};
    const KeySwitchBodies avx512_bodies{key_switch_paths::mont_mult_add_pair_avx512,
                                        key_switch_paths::mont_dot_wide_avx512, key_switch_paths::mont_dot_pair_avx512,
                                        key_switch_paths::divide_row_avx512, key_switch_paths::mont_dot_tiled_avx512};
    // The order is the kernel number that BM_KeySwitchKernel switches on, and the loop bound 7 is
    // the number of names. The figure after the slash is the count of terms, digits or special
    // primes.
    const char* kernels[] = {"mult_add_pair", "dot_wide/1", "dot_wide/3", "dot_pair/3", "divide_row/1",
                             "divide_row/4", "dot_tiled/9"};
    for (int k = 0; k < 7; ++k) {
        const std::string base = std::string("BM_KeySwitchKernel/") + kernels[k] + "/";
        benchmark::RegisterBenchmark((base + "portable").c_str(), BM_KeySwitchKernel, portable_bodies, k)->Unit(unit);
        if (cpu_simd_level() >= SimdLevel::avx2)
            benchmark::RegisterBenchmark((base + "avx2").c_str(), BM_KeySwitchKernel, avx2_bodies, k)->Unit(unit);
        if (cpu_simd_level() >= SimdLevel::avx512)
            benchmark::RegisterBenchmark((base + "avx512").c_str(), BM_KeySwitchKernel, avx512_bodies, k)->Unit(unit);
    }
    // Again the position is the kernel number, this time for BM_RowKernel. A new kernel needs a
    // name here, a case there and a higher loop bound.
    const char* row_kernels[] = {"mont_enter", "mont_enter_exit", "mont_mult_add", "mont_enter_add",
                                 "mont_sub_enter", "mont_add_reduce_2q_to_q", "reduce_2q_to_q",
                                 "wide_magnitude_residues", "magnitude_residues", "rotate_unsigned"};
    for (int k = 0; k < 10; ++k)
        for (const char* path : {"portable", "avx2", "avx512"}) {
            // The last condition covers the avx512 path. It is also true for avx2 on such a CPU,
            // which changes nothing because the higher level already passes the avx2 test.
            const bool has = std::string(path) == "portable" ||
                             (std::string(path) == "avx2" && cpu_simd_level() >= SimdLevel::avx2) ||
                             cpu_simd_level() >= SimdLevel::avx512;
            if (!has) continue;
            const std::string name = std::string("BM_RowKernel/") + row_kernels[k] + "/" + path;
            // The benchmark keeps the path pointer and runs after this function has returned. That
            // works because path points to a string literal, which lives as long as the program.
            benchmark::RegisterBenchmark(name.c_str(), BM_RowKernel, k, path)->Unit(unit);
        }
    benchmark::RegisterBenchmark("BM_EncodeChain/library", BM_EncodeChain)->Unit(unit);
    benchmark::RegisterBenchmark("BM_EncodeChain_Reference", BM_EncodeChain_Reference)->Unit(unit);
    benchmark::RegisterBenchmark("BM_DecodeChain/library", BM_DecodeChain)->Unit(unit);
    benchmark::RegisterBenchmark("BM_DecodeChain_Reference", BM_DecodeChain_Reference)->Unit(unit);
}

}  // namespace
}  // namespace ostrel::fhe

int main(int argc, char** argv) {
    // Initialize takes the benchmark flags it knows out of argv, so whatever is left is reported
    // as an error and the program ends with 1.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    // Prints the tier first, so the figures below can be tied to the instruction set in use. A
    // runtime_error raised while finding it ends the program before any benchmark is registered.
    try {
        std::printf("kernel tier: %s\n", ostrel::fhe::simd_tier_name({ostrel::fhe::supported_simd_level(),
                                                                        ostrel::fhe::supports_avx512_ifma()})
                                              .c_str());
    } catch (const std::runtime_error& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    ostrel::fhe::register_benchmarks();
    ostrel::fhe::RatioReporter reporter;
    // The reporter collects the times during this call, so the ratio tables can be printed only
    // after it returns.
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print_ratios();
    benchmark::Shutdown();
    return 0;
}
