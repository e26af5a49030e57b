// link: ostrel_params
#include "ostrel/kernels/power_of_two.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "ostrel/params/modular.h"

namespace ostrel::fhe {
namespace {

using Row = std::vector<int64_t>;
// The Montgomery radix R = 2^62. montgomery_constant and mont_form have to use the same R, or the
// products keep a stray power of it.
constexpr int64_t kR = int64_t{1} << 62;

TEST(PowerOfTwoKernels, ShiftsMasksAndRounders) {
    const Row in{0x3ff, 0x201, 0x1f, -8};
    Row out(4);
    power_of_two_left_shift(in.data(), out.data(), 10, 3, 4);  // keep the low 7 bits, shift up by 3
    // Only 10 - 3 = 7 bits survive, so results stay below 2^10: -8 keeps 0x78 and becomes 0x3c0 =
    // 960, which is -64 mod 1024.
    EXPECT_EQ(out, (Row{0x7f << 3, 0x01 << 3, 0x1f << 3, (-8 & 0x7f) << 3}));
    power_of_two_right_shift(in.data(), out.data(), 2, 4);
    // The shift is arithmetic, so -8 gives -2 rather than a large positive number.
    EXPECT_EQ(out, (Row{0xff, 0x80, 0x7, -2}));
    power_of_two_mask(in.data(), out.data(), 5, 4);
    EXPECT_EQ(out, (Row{0x1f, 0x01, 0x1f, 0x18}));
    power_of_two_get_rounder(in.data(), out.data(), 10, 4);  // bit 9
    EXPECT_EQ(out, (Row{1, 1, 0, 1}));
    power_of_two_get_rounder(in.data(), out.data(), 6, 4);  // bit 5
    EXPECT_EQ(out, (Row{1, 0, 0, 1}));
}

TEST(PowerOfTwoKernels, MaskedProductsAndDifferences) {
    const int64_t m = 1 << 12, mask = m - 1;
    const Row a{5, 4095, 0};
    const Row b{7, 1, 4095};
    const int64_t c = 3001;
    Row out(3), acc{1, 2, 3};
    power_of_two_enter(a.data(), out.data(), &c, m, 3);
    // 5 * 3001 = 15005 leaves 2717 mod 4096; 4095 acts as -1 and leaves 4096 - 3001 = 1095.
    EXPECT_EQ(out, (Row{(5 * c) & mask, (4095 * c) & mask, 0}));
    power_of_two_enter_add(a.data(), acc.data(), &c, m, 3);
    EXPECT_EQ(acc, (Row{(1 + ((5 * c) & mask)) & mask, (2 + ((4095 * c) & mask)) & mask, 3}));
    power_of_two_subtract(a.data(), b.data(), out.data(), m, 2 * m, 3);
    EXPECT_EQ(out, (Row{(5 - 7) & mask, 4094, 1}));
    power_of_two_subtract_enter(a.data(), b.data(), out.data(), &c, m, 2 * m, 3);
    EXPECT_EQ(out, (Row{(((5 - 7) & mask) * c) & mask, (4094 * c) & mask, c & mask}));
}

// Primes below 2^20 so that exact values of two or three rows fit comfortably in 128 bits.
constexpr int64_t kQa = 1048573, kQb = 1048571, kQc = 1048559;

// A Montgomery product divides by R, so a constant stored as x * R mod q yields the plain product
// with x.
int64_t mont_form(int64_t x, int64_t q) { return mul_mod(x, kR, q); }
// % keeps the sign of x, so q is added and the second % brings the sum back below q: pmod(-2, 5)
// goes -2, 3, 3.
int64_t pmod(__int128 x, int64_t q) { return static_cast<int64_t>(((x % q) + q) % q); }

TEST(PowerOfTwoKernels, ChainReconstructionsGiveTheCentredValueModuloM) {
    const int k = 40;
    const int64_t m = int64_t{1} << k;
    std::mt19937_64 rng(3);
    const int n = 50;
    const __int128 p2 = static_cast<__int128>(kQa) * kQb;
    const __int128 p3 = p2 * kQc;
    Row x0(n), x1(n), x2(n), one(n), two(n), three(n);
    std::vector<__int128> v2(n), v3(n);
    std::vector<int64_t> v1(n);
    for (int j = 0; j < n; ++j) {
        // Centred values, away from the edges of each range.
        v1[j] = static_cast<int64_t>(rng() % (kQa - 2)) - kQa / 2 + 1;
        // The offset leaves about 2 * kQb free at both ends of the centred range. A sign read from
        // the top mixed-radix digit alone switches at a multiple of kQb, not exactly at p2 / 2, so
        // values next to the edge could come out a whole p2 away.
        v2[j] = static_cast<__int128>(rng() % static_cast<uint64_t>(p2 - 4 * kQb)) - p2 / 2 + 2 * kQb;
        v3[j] = static_cast<__int128>(rng()) % (p3 - 4 * p2) - p3 / 2 + 2 * p2;
    }
    const int64_t q1[] = {kQa};
    const int64_t h1[] = {kQa >> 1};
    const int64_t mm[] = {m};
    Row r(n);
    for (int j = 0; j < n; ++j) r[j] = pmod(v1[j], kQa);
    const int64_t* rows1[] = {r.data()};
    power_of_two_from_1_rns_chain(rows1, one.data(), mm, q1, h1, 0, n);

    for (int j = 0; j < n; ++j) {
        x0[j] = pmod(v2[j], kQa);
        x1[j] = pmod(v2[j], kQb);
    }
    const int64_t q2[] = {kQa};
    const int64_t qp2[] = {montgomery_constant(kR, kQa)};
    // The constants fit v = x1 + kQb * d with d = (x0 - x1) * kQb^-1 mod kQa, and d above kQa / 2
    // means a negative v. With 7 and 5 for kQa and kQb, v = -3 has residues 4 and 2, d = 2 * 3 mod
    // 7 = 6, and 2 + 5 * 6 - 35 = -3.
    const int64_t c2[] = {mont_form(mod_inverse(kQb, kQa), kQa)};
    const int64_t e2[] = {kQb};
    const int64_t* rows2[] = {x0.data(), x1.data()};
    // Split the range in two calls: the result must not depend on it.
    power_of_two_from_2_rns_chains(rows2, two.data(), mm, q2, qp2, h1, c2, e2, 0, n / 2);
    power_of_two_from_2_rns_chains(rows2, two.data(), mm, q2, qp2, h1, c2, e2, n / 2, n);

    for (int j = 0; j < n; ++j) {
        x0[j] = pmod(v3[j], kQa);
        x1[j] = pmod(v3[j], kQb);
        x2[j] = pmod(v3[j], kQc);
    }
    const int64_t q3[] = {kQa, kQb};
    const int64_t qp3[] = {montgomery_constant(kR, kQa), montgomery_constant(kR, kQb)};
    // The order matters: the inverses of kQc mod kQb and mod kQa come first, then that of kQb mod
    // kQa, while e3 lists the digit weights from the largest down.
    const int64_t c3[] = {mont_form(mod_inverse(kQc, kQb), kQb), mont_form(mod_inverse(kQc, kQa), kQa),
                          mont_form(mod_inverse(kQb, kQa), kQa)};
    const int64_t e3[] = {kQb * kQc, kQc};
    const int64_t* rows3[] = {x0.data(), x1.data(), x2.data()};
    power_of_two_from_3_rns_chains(rows3, three.data(), mm, q3, qp3, h1, c3, e3, 0, n);

    for (int j = 0; j < n; ++j) {
        // One and two rows span less than m, so only negatives wrap; three rows reach about 2^59,
        // so high bits are dropped too.
        EXPECT_EQ(one[j], pmod(v1[j], m)) << j;
        EXPECT_EQ(two[j], pmod(v2[j], m)) << j;
        EXPECT_EQ(three[j], pmod(v3[j], m)) << j;
    }
}

}  // namespace
}  // namespace ostrel::fhe
