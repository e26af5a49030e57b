// link: ostrel_gl
#include "ostrel/kernels/cyclic_ntt.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "ostrel/gl/ntt_modulus_4d.h"
#include "ostrel/kernels/montgomery.h"
#include "ostrel/params/modular.h"
#include "ostrel/params/ntt_primes.h"

namespace ostrel::fhe {
namespace {

// Checks the forward (DIF) and inverse (DIT) cyclic transforms against a hand-worked case modulo
// 17, a direct DFT sum and a schoolbook cyclic product. Each test builds its twiddles with
// make_tables, runs the transforms, and passes the lazy results through reduced before comparing.
// DIF leaves its output in bit-reversed order and DIT takes that order back, so a product needs no
// reordering in between. kR is the Montgomery radix behind every table.
constexpr uint64_t kR = uint64_t{1} << 62;

// The DIF and DIT tables of a primitive L-th root of unity mod q, in Montgomery form.
struct Tables {
    int64_t q, two_q, q_prime;
    uint64_t root;
    std::vector<uint64_t> dif, dit;
};

Tables make_tables(uint64_t q, uint64_t root, int L) {
    Tables t{static_cast<int64_t>(q), static_cast<int64_t>(2 * q), montgomery_constant(kR, q), root, {}, {}};
    t.dif = cyclic_dif_twiddles(root, q, L);
    t.dit = cyclic_dit_twiddles(static_cast<uint64_t>(mod_inverse(root, q)), q, L);
    // R^2 mod q is the entry factor: a Montgomery product of x and R^2 gives x R, which cancels
    // the R^-1 of each later twiddle multiplication.
    const auto r2 = static_cast<uint64_t>(mul_mod(kR % q, kR % q, q));
    for (auto* v : {&t.dif, &t.dit})
        mont_enter(v->data(), v->data(), r2, q, t.q_prime, static_cast<int64_t>(v->size()));
    return t;
}

// Moves bit i to position bits - 1 - i; with 3 bits, 1 (001) becomes 4 (100).
int bit_reverse(int x, int bits) {
    int r = 0;
    for (int i = 0; i < bits; ++i) r |= ((x >> i) & 1) << (bits - 1 - i);
    return r;
}

// Takes its vector by value, so the caller's copy keeps the lazy values. The range checks come
// before the % because the remainder would hide a result outside [0, 2q).
std::vector<int64_t> reduced(std::vector<int64_t> v, int64_t q) {
    for (int64_t& x : v) {
        EXPECT_GE(x, 0);
        EXPECT_LT(x, 2 * q);
        x %= q;
    }
    return v;
}

TEST(CyclicNtt, KnownAnswerModulo17) {
    // omega = 4 has order 4 mod 17; X_t = sum x_j 4^(j t) = [10, 7, 15, 6], stored at brv(t).
    const Tables t = make_tables(17, 4, 4);
    std::vector<int64_t> out(4);
    const std::vector<int64_t> in = {1, 2, 3, 4};
    cyclic_ntt_dif(in.data(), out.data(), t.dif.data(), t.two_q, t.q, t.q_prime, 4, 2);
    EXPECT_EQ(reduced(out, 17), (std::vector<int64_t>{10, 15, 7, 6}));
    EXPECT_EQ(in, (std::vector<int64_t>{1, 2, 3, 4}));  // src untouched when dst differs
    // 4 x input, in place.
    cyclic_ntt_dit(out.data(), out.data(), t.dit.data(), t.two_q, t.q, t.q_prime, 4, 2);
    EXPECT_EQ(reduced(out, 17), (std::vector<int64_t>{4, 8, 12, 16}));
}

class CyclicNttSizes : public ::testing::TestWithParam<int> {};

TEST_P(CyclicNttSizes, DifIsTheDftInBitReversedOrder) {
    const int log_l = GetParam();
    const int L = 1 << log_l;
    const uint64_t q = gl_primes_40(64, 257, 1)[0];  // q = 1 mod 257 x 256
    // The table needs a root of order L, and the function is given half that order.
    const Tables t = make_tables(q, static_cast<uint64_t>(find_primitive_root(static_cast<int64_t>(q), L / 2)), L);
    std::mt19937_64 rng(11 + log_l);
    std::vector<int64_t> x(L);
    for (int64_t& v : x) v = static_cast<int64_t>(rng() % (2 * q));  // lazy inputs
    std::vector<int64_t> y(L);
    cyclic_ntt_dif(x.data(), y.data(), t.dif.data(), t.two_q, t.q, t.q_prime, L, log_l);
    y = reduced(y, t.q);
    for (int s = 0; s < L; ++s) {
        int64_t sum = 0;
        const int64_t w = pow_mod(t.root, s, t.q);
        int64_t wj = 1;
        for (int j = 0; j < L; ++j) {
            // The lazy input is brought below q first; wj holds w^j at this point.
            sum = (sum + mul_mod(x[j] % t.q, wj, t.q)) % t.q;
            wj = mul_mod(wj, w, t.q);
        }
        ASSERT_EQ(y[bit_reverse(s, log_l)], sum) << "t = " << s;
    }
}

TEST_P(CyclicNttSizes, PointwiseProductIsTheSchoolbookCyclicProduct) {
    const int log_l = GetParam();
    const int L = 1 << log_l;
    const uint64_t q = gl_primes_40(64, 257, 1)[0];
    const Tables t = make_tables(q, static_cast<uint64_t>(find_primitive_root(static_cast<int64_t>(q), L / 2)), L);
    std::mt19937_64 rng(5 + log_l);
    std::vector<int64_t> a(L), b(L);
    for (int i = 0; i < L; ++i) {
        a[i] = static_cast<int64_t>(rng() % q);
        b[i] = static_cast<int64_t>(rng() % q);
    }
    std::vector<int64_t> fa(L), fb(L), c(L);
    cyclic_ntt_dif(a.data(), fa.data(), t.dif.data(), t.two_q, t.q, t.q_prime, L, log_l);
    cyclic_ntt_dif(b.data(), fb.data(), t.dif.data(), t.two_q, t.q, t.q_prime, L, log_l);
    // Each product carries a factor R^-1, since neither operand is in Montgomery form.
    for (int i = 0; i < L; ++i) c[i] = mont_product(fa[i], fb[i], t.q, t.q_prime);
    cyclic_ntt_dit(c.data(), c.data(), t.dit.data(), t.two_q, t.q, t.q_prime, L, log_l);
    c = reduced(c, t.q);
    // c = L R^-1 (a * b), the cyclic product.
    const int64_t factor = mul_mod(L, mod_inverse(static_cast<int64_t>(kR % q), t.q), t.q);
    for (int k = 0; k < L; ++k) {
        int64_t sum = 0;
        // Adding L keeps the index non-negative: for L = 4, k = 1, i = 3 it is 2, and 3 + 2 = 5
        // wraps to 1.
        for (int i = 0; i < L; ++i) sum = (sum + mul_mod(a[i], b[(k - i + L) % L], t.q)) % t.q;
        ASSERT_EQ(c[k], mul_mod(sum, factor, t.q)) << "k = " << k;
    }
}

// The values are log2 of the length, so L is 2, 4, 16 and 256; 256 still divides q - 1.
INSTANTIATE_TEST_SUITE_P(Lengths, CyclicNttSizes, ::testing::Values(1, 2, 4, 8));

}  // namespace
}  // namespace ostrel::fhe
