// link: ostrel_params
#include "ostrel/kernels/rescale_rows.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "ostrel/kernels/limb_kernels.h"
#include "ostrel/kernels/montgomery.h"
#include "ostrel/params/modular.h"
#include "ostrel/params/primality.h"

namespace ostrel::fhe {
namespace {

using Row = std::vector<int64_t>;

// The largest odd prime below the bound.
int64_t prime_below(int64_t bound) {
    // For an even bound the search starts at bound - 1, for an odd one at bound - 2, so the result
    // is strictly below it: 10 tries 9, then returns 7. The bound must be above 3.
    for (int64_t p = (bound - 2) | 1;; p -= 2)
        if (is_prime(static_cast<uint64_t>(p))) return p;
}

// The whole-row steps the fused rows replace, one after the other.
Row steps(const Row& x, const Row& x0, int64_t w, int64_t h, int64_t q, int64_t q_prime, bool narrow) {
    const auto n = static_cast<int64_t>(x.size());
    const int64_t two_q = 2 * q;
    Row rounder(x.size()), y(x.size());
    get_rounder(x0.data(), rounder.data(), h, n);
    // The narrow path needs x0 below 2q: x - x0 is then above -2q, and a single 2q makes it
    // non-negative before the product.
    if (narrow) {
        mont_subtract(x.data(), x0.data(), y.data(), two_q, n);
        reduce_2q_to_q(y.data(), y.data(), q, n);
        mont_enter(y.data(), y.data(), w, q, q_prime, n);
    } else {
        mont_enter(x.data(), y.data(), w, q, q_prime, n);
        // A wide x0 can be far above 2q, so it is not subtracted directly. Multiplying it by q - w
        // adds -x0 * w mod q, which makes the sum congruent to (x - x0) * w.
        mont_enter_add(x0.data(), y.data(), q - w, two_q, q, q_prime, n);
    }
    mont_add(y.data(), rounder.data(), y.data(), two_q, n);
    // The rounder can lift q - 1 to q, which this last reduction turns into 0.
    reduce_2q_to_q(y.data(), y.data(), q, n);
    return y;
}

// A removed prime just below 2q (narrow) and one of 60 bits over a 40-bit kept prime (wide); rows longer
// than a piece and not a multiple of it, edge residues at both ends, out of place and in place.
TEST(RescaleRows, FusedRowsEqualTheWholeRowSteps) {
    std::mt19937_64 rng(11);
    const int64_t q40 = prime_below(int64_t{1} << 40);
    const int64_t q50 = prime_below(int64_t{1} << 50);
    struct Case {
        int64_t q, removed;
        bool narrow;
    };
    // The second and fourth cases remove a prime just below the kept one, so both variants also
    // run with x0 smaller than q.
    for (const Case& c : {Case{q50, prime_below(2 * q50), true}, Case{q40, prime_below(q40), true},
                          Case{q40, prime_below(int64_t{1} << 60), false}, Case{q50, prime_below(q50), false}}) {
        const int64_t q_prime = montgomery_constant(int64_t{1} << 62, c.q);
        const int64_t h = c.removed >> 1;
        // w is an arbitrary nonzero residue, not the inverse of the removed prime: the two
        // computations must agree for whatever multiplier they are given. Being nonzero keeps q -
        // w below q.
        const int64_t w = std::uniform_int_distribution<int64_t>(1, c.q - 1)(rng);
        for (const int64_t n : {int64_t{1}, int64_t{1024}, int64_t{2500}}) {
            Row x(static_cast<size_t>(n)), x0(static_cast<size_t>(n));
            std::uniform_int_distribution<int64_t> kept(0, c.q - 1), removed(0, c.removed - 1);
            for (auto& v : x) v = kept(rng);
            for (auto& v : x0) v = removed(rng);
            const int64_t edges_x0[] = {0, h, h + 1, c.removed - 1};
            const int64_t edges_x[] = {0, c.q - 1, 0, c.q - 1};
            // The last four positions pair x0 = 0, h, h + 1, removed - 1 with x = q - 1, 0, q - 1,
            // 0. That covers both sides of the rounding threshold and the most negative
            // difference, 0 - (removed - 1). With n = 1 the later write wins and x is q - 1.
            for (int64_t e = 0; e < 4 && e < n; ++e) {
                x0[static_cast<size_t>(n - 1 - e)] = edges_x0[e];
                x[static_cast<size_t>(e)] = edges_x[e];
                x[static_cast<size_t>(n - 1 - e)] = edges_x[3 - e];
            }
            const Row want = steps(x, x0, w, h, c.q, q_prime, c.narrow);
            const auto fused = c.narrow ? rescale_row_narrow : rescale_row_wide;
            // Residues are never negative, so a position the kernel skips still shows -1.
            Row y(static_cast<size_t>(n), -1);
            fused(x.data(), x0.data(), y.data(), {.w = w, .h = h}, {.two_q = 2 * c.q, .q = c.q, .q_prime = q_prime}, n);
            EXPECT_EQ(y, want) << "q " << c.q << " removed " << c.removed << " n " << n;
            Row in_place = x;
            fused(in_place.data(), x0.data(), in_place.data(), {.w = w, .h = h},
                  {.two_q = 2 * c.q, .q = c.q, .q_prime = q_prime}, n);
            EXPECT_EQ(in_place, want) << "in place, q " << c.q << " n " << n;
        }
    }
}

}  // namespace
}  // namespace ostrel::fhe
