// link: ostrel_gl
// MorvoEngine against plain references on the decrypted inputs: sums, scalars, Hadamard and matrix
// products in every form (the matrix product pinned against np.matmul over the last two axes with
// non-symmetric complex blocks), conjugation and transposition, rotation along each axis against
// np.roll, levels and polynomial evaluation. Precision bounds are in bits of the largest error. Every
// test ends with both temporaries lists empty. The default-shape matrix products (a key of about
// 1.2 GB) run with OSTREL_HEAVY_TESTS=1.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <functional>
#include <string>
#include <vector>

#include "gl_engine_test_support.h"

namespace ostrel::fhe {
namespace {

using gl_test::Block;
using gl_test::Complex;
using gl_test::precision_bits;
using gl_test::same_words;

class Engine : public ::testing::Test {
protected:
    static MorvoEngine& E() { return gl_test::engine(); }
    static const SecretKey4D& S() { return gl_test::secret_key(); }
    static const TrioToDuoKey4D& T() {
        static const auto k = E().create_trio_to_duo_key(S());
        return *k;
    }
    static const QuadToDuoKey4D& Q() {
        static const auto k = E().create_quad_to_duo_key(S());
        return *k;
    }
    static const RotationKey4D& RK() {
        static const auto k = E().create_rotation_key(S());
        return *k;
    }
    void TearDown() override {
        EXPECT_EQ(E().text_temporary_count(), 0u);
        EXPECT_EQ(E().polynomial_temporary_count(), 0u);
    }

    const int64_t slots = E().parameters().slot_count();
    const int32_t top = E().max_level();
    const int64_t n = E().parameters().width() / 2;
    const int64_t depth = E().parameters().depth_count();

    std::vector<double> dec(const Ciphertext4D& c) { return E().decrypt(c, S()); }
    std::vector<Complex> decc(const Ciphertext4D& c) { return E().decrypt_complex(c, S()); }
    Block<Complex> block(std::vector<Complex> v) { return gl_test::block(E(), std::move(v)); }
};

// ---- codec, sums and scalars ----

TEST_F(Engine, EncryptionRoundTrips) {
    const auto v = gl_test::random_reals(slots, 1);
    const auto z = gl_test::random_complex(slots, 2);
    auto c = E().encrypt(v, S());
    EXPECT_EQ(c->level(), top);
    EXPECT_GE(precision_bits(v, dec(*c)), 26);
    EXPECT_GE(precision_bits(z, decc(*E().encrypt(z, S(), 2))), 26);
    auto p = E().encode(z, 4);
    EXPECT_GE(precision_bits(z, E().decode_complex(*p)), 30);
    EXPECT_GE(precision_bits(z, E().decode_complex(*E().decrypt_to_plaintext(*E().encrypt(*p, S()), S()))), 26);
    EXPECT_TRUE(same_words(*E().clone(*p), *p));
    EXPECT_TRUE(same_words(*E().clone(*c), *c));
    // No values: a plaintext of zeros; a part of the blocks: the rest are zeros.
    EXPECT_LE(gl_test::max_abs(E().decode(*E().encode(std::vector<double>{}))), 1e-9);
    std::vector<double> first(v.begin(), v.begin() + n * n);
    std::vector<double> padded = first;
    padded.resize(static_cast<size_t>(slots), 0.0);
    EXPECT_GE(precision_bits(padded, dec(*E().encrypt(first, S()))), 26);
}

// Every form at levels 5 and 3 gives level 3.
TEST_F(Engine, SumsOfEveryForm) {
    const auto a = gl_test::random_reals(slots, 3);
    const auto b = gl_test::random_reals(slots, 4);
    const auto z = gl_test::random_complex(slots, 5);
    auto ca = E().encrypt(a, S(), 5);
    auto cb = E().encrypt(b, S(), 3);
    auto pb = E().encode(b, 3);
    auto pa5 = E().encode(a, 5);
    std::vector<double> sum(slots), diff(slots), rdiff(slots);
    std::vector<Complex> zsum(slots), zdiff(slots), zrdiff(slots);
    for (int64_t i = 0; i < slots; ++i) {
        sum[i] = a[i] + b[i];
        diff[i] = a[i] - b[i];
        rdiff[i] = b[i] - a[i];
        zsum[i] = a[i] + z[i];
        zdiff[i] = a[i] - z[i];
        zrdiff[i] = z[i] - a[i];
    }
    struct Case {
        const char* name;
        std::unique_ptr<Ciphertext4D> result;
        std::vector<double> want;
    };
    std::vector<Case> cases;
    cases.push_back({"c + c", E().add(*ca, *cb), sum});
    cases.push_back({"c + p", E().add(*ca, *pb), sum});
    cases.push_back({"p + c", E().add(*pa5, *cb), sum});
    cases.push_back({"c - c", E().subtract(*ca, *cb), diff});
    cases.push_back({"c - p", E().subtract(*ca, *pb), diff});
    cases.push_back({"p - c", E().subtract(*pa5, *cb), diff});
    cases.push_back({"c - c reversed", E().subtract(*cb, *ca), rdiff});
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.result->level(), 3);
        EXPECT_GE(precision_bits(c.want, dec(*c.result)), 20);
    }
    // Vector forms: the vector is encoded at the ciphertext's level.
    EXPECT_GE(precision_bits(sum, dec(*E().add(*ca, b))), 20);
    EXPECT_GE(precision_bits(sum, dec(*E().add(b, *ca))), 20);
    EXPECT_GE(precision_bits(diff, dec(*E().subtract(*ca, b))), 20);
    EXPECT_GE(precision_bits(rdiff, dec(*E().subtract(b, *ca))), 20);
    EXPECT_GE(precision_bits(zsum, decc(*E().add(*ca, z))), 20);
    EXPECT_GE(precision_bits(zsum, decc(*E().add(z, *ca))), 20);
    EXPECT_GE(precision_bits(zdiff, decc(*E().subtract(*ca, z))), 20);
    EXPECT_GE(precision_bits(zrdiff, decc(*E().subtract(z, *ca))), 20);
    EXPECT_EQ(E().add(*ca, z)->level(), 5);
    // Equal levels level nothing down.
    EXPECT_EQ(E().add(*ca, *ca)->moduli_id(), ca->moduli_id());
}

TEST_F(Engine, ScalarProducts) {
    const auto v = gl_test::random_reals(slots, 6);
    auto c = E().encrypt(v, S(), 4);
    std::vector<double> want(slots);
    for (int64_t i = 0; i < slots; ++i) want[i] = -3 * v[i];
    auto ci = E().multiply(*c, int64_t{-3});
    EXPECT_EQ(ci->level(), 4);
    EXPECT_GE(precision_bits(want, dec(*ci)), 20);
    EXPECT_TRUE(same_words(*ci, *E().multiply(int64_t{-3}, *c)));
    for (int64_t i = 0; i < slots; ++i) want[i] = 0.375 * v[i];
    auto cd = E().multiply(*c, 0.375);
    EXPECT_EQ(cd->level(), 3);
    EXPECT_GE(precision_bits(want, dec(*cd)), 20);
    EXPECT_TRUE(same_words(*cd, *E().multiply(0.375, *c)));
}

// ---- Hadamard products ----

TEST_F(Engine, HadamardProductsOfEveryForm) {
    const auto a = gl_test::random_complex(slots, 7);
    const auto b = gl_test::random_complex(slots, 8);
    const auto r = gl_test::random_reals(slots, 9);
    std::vector<Complex> ab(slots), ar(slots);
    for (int64_t i = 0; i < slots; ++i) {
        ab[i] = a[i] * b[i];
        ar[i] = a[i] * r[i];
    }
    auto ca = E().encrypt(a, S(), 6);
    auto cb = E().encrypt(b, S(), 4);
    auto pb = E().encode(b, 5);
    auto cc = E().hadamard_multiply(*ca, *cb, T());
    EXPECT_EQ(cc->level(), 3);
    EXPECT_EQ(cc->polynomial_count(), 2);
    EXPECT_GE(precision_bits(ab, decc(*cc)), 18);
    auto cp = E().hadamard_multiply(*ca, *pb);
    EXPECT_EQ(cp->level(), 4);
    EXPECT_GE(precision_bits(ab, decc(*cp)), 18);
    EXPECT_TRUE(same_words(*cp, *E().hadamard_multiply(*pb, *ca)));
    EXPECT_GE(precision_bits(ab, decc(*E().hadamard_multiply(*ca, b))), 18);
    EXPECT_GE(precision_bits(ab, decc(*E().hadamard_multiply(b, *ca))), 18);
    EXPECT_GE(precision_bits(ar, decc(*E().hadamard_multiply(*ca, r))), 18);
    EXPECT_GE(precision_bits(ar, decc(*E().hadamard_multiply(r, *ca))), 18);
}

// Both operands one level above the key: the rescale before the product brings them to its level.
TEST_F(Engine, HadamardProductOneLevelAboveTheKey) {
    const auto a = gl_test::random_complex(slots, 26);
    const auto b = gl_test::random_complex(slots, 27);
    std::vector<Complex> ab(slots);
    for (int64_t i = 0; i < slots; ++i) ab[i] = a[i] * b[i];
    auto t3 = E().create_trio_to_duo_key(S(), 3);
    auto r = E().hadamard_multiply(*E().encrypt(a, S(), 4), *E().encrypt(b, S(), 4), *t3);
    EXPECT_EQ(r->level(), 3);
    EXPECT_GE(precision_bits(ab, decc(*r)), 18);
}

// ---- matrix products ----

// C[d] = A[d] B[d] for every depth layer (np.matmul over the last two axes), with blocks that are
// neither symmetric nor real, so that a transposed, swapped or conjugated operand would show.
TEST_F(Engine, MatrixProductIsMatmulOverTheLastTwoAxes) {
    const auto a = gl_test::random_complex(slots, 10);
    const auto b = gl_test::random_complex(slots, 11);
    const auto ab = gl_test::matmul(block(a), block(b));
    const auto ba = gl_test::matmul(block(b), block(a));
    const double scale = gl_test::max_abs(ab);
    auto ca = E().encrypt(a, S(), 6);
    auto cb = E().encrypt(b, S(), 5);
    auto pb = E().encode(b, 5);
    auto pa = E().encode(a, 6);
    auto cc = E().matrix_multiply(*ca, *cb, Q());
    EXPECT_EQ(cc->level(), 4);
    EXPECT_GE(precision_bits(ab, decc(*cc), scale), 15);
    // The plaintext and vector forms agree with it.
    EXPECT_GE(precision_bits(ab, decc(*E().matrix_multiply(*ca, *pb, Q())), scale), 15);
    EXPECT_GE(precision_bits(ab, decc(*E().matrix_multiply(*pa, *cb, Q())), scale), 15);
    EXPECT_GE(precision_bits(ab, decc(*E().matrix_multiply(*ca, b, Q())), scale), 15);
    // A vector first multiplies from the left: vector x ciphertext.
    EXPECT_GE(precision_bits(ba, decc(*E().matrix_multiply(b, *ca, Q())), scale), 15);
    // Real vectors take the double encoder.
    const auto r = gl_test::random_reals(slots, 12);
    std::vector<Complex> rc(r.begin(), r.end());
    EXPECT_GE(precision_bits(gl_test::matmul(block(a), block(rc)), decc(*E().matrix_multiply(*ca, r, Q())), scale), 15);
    EXPECT_GE(precision_bits(gl_test::matmul(block(rc), block(a)), decc(*E().matrix_multiply(r, *ca, Q())), scale), 15);
}

// One level above the key is allowed; the second operand is then brought to the key's level before
// its conjugate transposition, and the product comes out one level lower than the key.
TEST_F(Engine, MatrixProductOneLevelAboveTheKey) {
    const auto a = gl_test::random_complex(slots, 13);
    const auto b = gl_test::random_complex(slots, 14);
    auto q3 = E().create_quad_to_duo_key(S(), 3);
    auto ca = E().encrypt(a, S(), 4);
    auto cb = E().encrypt(b, S(), 4);
    auto pa = E().encode(a, 4);
    const auto ab = gl_test::matmul(block(a), block(b));
    const double scale = gl_test::max_abs(ab);
    auto cc = E().matrix_multiply(*ca, *cb, *q3);
    EXPECT_EQ(cc->level(), 2);
    EXPECT_GE(precision_bits(ab, decc(*cc), scale), 15);
    auto pc = E().matrix_multiply(*pa, *cb, *q3);
    EXPECT_EQ(pc->level(), 2);
    EXPECT_GE(precision_bits(ab, decc(*pc), scale), 15);
    // Only the second operand above the key: the product is made at the first operand's level.
    auto c2 = E().encrypt(a, S(), 2);
    EXPECT_EQ(E().matrix_multiply(*c2, *cb, *q3)->level(), 1);
}

// ---- complex operands of a real ciphertext ----

// A result is real only when every operand is: a real ciphertext with a complex vector or plaintext
// gives a complex ciphertext in every sum and product form, so the imaginary parts are not lost.
TEST_F(Engine, RealCiphertextWithComplexOperandGivesComplexResult) {
    const auto a = gl_test::random_reals(slots, 28);
    const auto z = gl_test::random_complex(slots, 29);
    const std::vector<Complex> ac(a.begin(), a.end());
    auto ca = E().encrypt(a, S(), 4);
    auto pz = E().encode(z, 4);
    ASSERT_EQ(is_complex(ca->flags()), 0);
    std::vector<Complex> sum(slots), diff(slots), rdiff(slots), product(slots);
    for (int64_t i = 0; i < slots; ++i) {
        sum[i] = ac[i] + z[i];
        diff[i] = ac[i] - z[i];
        rdiff[i] = z[i] - ac[i];
        product[i] = ac[i] * z[i];
    }
    const auto az = gl_test::matmul(block(ac), block(z));
    const auto za = gl_test::matmul(block(z), block(ac));
    struct Case {
        const char* name;
        std::unique_ptr<Ciphertext4D> result;
        std::vector<Complex> want;
        double bits;
    };
    std::vector<Case> cases;
    cases.push_back({"c + v", E().add(*ca, z), sum, 20});
    cases.push_back({"v + c", E().add(z, *ca), sum, 20});
    cases.push_back({"c + p", E().add(*ca, *pz), sum, 20});
    cases.push_back({"p + c", E().add(*pz, *ca), sum, 20});
    cases.push_back({"c - v", E().subtract(*ca, z), diff, 20});
    cases.push_back({"v - c", E().subtract(z, *ca), rdiff, 20});
    cases.push_back({"c - p", E().subtract(*ca, *pz), diff, 20});
    cases.push_back({"p - c", E().subtract(*pz, *ca), rdiff, 20});
    cases.push_back({"c * v", E().hadamard_multiply(*ca, z), product, 18});
    cases.push_back({"v * c", E().hadamard_multiply(z, *ca), product, 18});
    cases.push_back({"c * p", E().hadamard_multiply(*ca, *pz), product, 18});
    cases.push_back({"p * c", E().hadamard_multiply(*pz, *ca), product, 18});
    cases.push_back({"c @ v", E().matrix_multiply(*ca, z, Q()), az, 15});
    cases.push_back({"v @ c", E().matrix_multiply(z, *ca, Q()), za, 15});
    cases.push_back({"c @ p", E().matrix_multiply(*ca, *pz, Q()), az, 15});
    cases.push_back({"p @ c", E().matrix_multiply(*pz, *ca, Q()), za, 15});
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_NE(is_complex(c.result->flags()), 0);
        EXPECT_GE(precision_bits(c.want, decc(*c.result), gl_test::max_abs(c.want)), c.bits);
    }
    // Real operands keep the result real.
    EXPECT_EQ(is_complex(E().add(*ca, a)->flags()), 0);
    EXPECT_EQ(is_complex(E().subtract(a, *ca)->flags()), 0);
    EXPECT_EQ(is_complex(E().hadamard_multiply(*ca, a)->flags()), 0);
}

// ---- conjugation, transposition, rotations ----

TEST_F(Engine, ConjugationAndTransposition) {
    const auto a = gl_test::random_complex(slots, 15);
    auto c = E().encrypt(a, S(), 5);
    auto p = E().encode(a, 5);
    std::vector<Complex> conjugated(a);
    for (Complex& x : conjugated) x = std::conj(x);
    const auto t = gl_test::transposed(block(a), false);
    const auto h = gl_test::transposed(block(a), true);
    auto ck = E().create_conjugation_key(S(), 5);
    auto tk = E().create_transposition_key(S(), 5);
    auto hk = E().create_conjugate_transposition_key(S(), 5);
    EXPECT_GE(precision_bits(conjugated, decc(*E().conjugate(*c, *ck))), 26);
    EXPECT_GE(precision_bits(t, decc(*E().transpose(*c, *tk))), 26);
    EXPECT_GE(precision_bits(h, decc(*E().conjugate_transpose(*c, *hk))), 26);
    EXPECT_GE(precision_bits(conjugated, E().decode_complex(*E().conjugate(*p))), 26);
    EXPECT_GE(precision_bits(t, E().decode_complex(*E().transpose(*p))), 26);
    EXPECT_GE(precision_bits(h, E().decode_complex(*E().conjugate_transpose(*p))), 26);
}

// Rotation by s along width, height and depth is np.roll(A, s, axis) with axis 1, 2 and 0.
TEST_F(Engine, RotationsAreNumpyRolls) {
    const auto a = gl_test::random_complex(slots, 16);
    auto c = E().encrypt(a, S(), 5);
    auto p = E().encode(a, 5);
    struct Axis {
        const char* name;
        int axis;
        int64_t length;
        std::function<std::unique_ptr<Ciphertext4D>(int32_t)> cipher;
        std::function<std::unique_ptr<Plaintext4D>(int32_t)> plain;
    };
    const std::vector<Axis> axes = {
        {"width", 1, n, [&](int32_t s) { return E().width_rotate(*c, RK(), s); },
         [&](int32_t s) { return E().width_rotate(*p, s); }},
        {"height", 2, n, [&](int32_t s) { return E().height_rotate(*c, s); },
         [&](int32_t s) { return E().height_rotate(*p, s); }},
        {"depth", 0, depth, [&](int32_t s) { return E().depth_rotate(*c, RK(), s); },
         [&](int32_t s) { return E().depth_rotate(*p, s); }},
    };
    for (const Axis& x : axes) {
        for (int64_t s : {int64_t{1}, int64_t{5}, int64_t{-1}, x.length + 1}) {
            SCOPED_TRACE(std::string(x.name) + " by " + std::to_string(s));
            const auto want = gl_test::roll(block(a), s, x.axis);
            auto r = x.cipher(static_cast<int32_t>(s));
            EXPECT_EQ(r->level(), 5);
            EXPECT_GE(precision_bits(want, decc(*r)), 26);
            EXPECT_GE(precision_bits(want, E().decode_complex(*x.plain(static_cast<int32_t>(s)))), 26);
        }
        for (int64_t s : {int64_t{0}, x.length, -x.length}) {
            SCOPED_TRACE(std::string(x.name) + " copy by " + std::to_string(s));
            EXPECT_TRUE(same_words(*x.cipher(static_cast<int32_t>(s)), *c));
        }
    }
}

// A shift of 5 is the key switch of amount 1, then that of amount 4; -1 uses every width key.
TEST_F(Engine, ComposedRotationOrder) {
    auto c = E().encrypt(gl_test::random_complex(slots, 17), S(), 5);
    const auto& keys = RK().width_keys();
    ASSERT_EQ(keys[0]->amount(), 1);
    ASSERT_EQ(keys[2]->amount(), 4);
    auto one_then_four = E().core().width_rotate(*E().core().width_rotate(*c, *keys[0]), *keys[2]);
    auto four_then_one = E().core().width_rotate(*E().core().width_rotate(*c, *keys[2]), *keys[0]);
    auto r = E().width_rotate(*c, RK(), 5);
    EXPECT_TRUE(same_words(*r, *one_then_four));
    EXPECT_FALSE(same_words(*r, *four_then_one));
    EXPECT_TRUE(same_words(*E().width_rotate(*c, RK(), -1), *E().width_rotate(*c, RK(), static_cast<int32_t>(n - 1))));
}

// A rotation key made by hand may lack an amount: refused, never a partial or missing rotation.
TEST_F(Engine, RotationKeyMissingAnAmount) {
    const auto a = gl_test::random_complex(slots, 18);
    auto c = E().encrypt(a, S(), 5);
    std::vector<std::unique_ptr<WidthFixedRotationKey4D>> width;
    width.push_back(E().core().create_width_fixed_rotation_key(S(), 5, 1));
    RotationKey4D partial(std::move(width), {});
    EXPECT_GE(precision_bits(gl_test::roll(block(a), 1, 1), decc(*E().width_rotate(*c, partial, 1))), 26);
    for (int32_t s : {2, 3, -1}) {
        EXPECT_THROW(
            {
                try {
                    E().width_rotate(*c, partial, s);
                } catch (const std::runtime_error& e) {
                    EXPECT_EQ(std::string(e.what()),
                              "Width Rotate Ciphertext With Rotation Key: the input rotation key does not hold the "
                              "rotation amounts of the shift.");
                    throw;
                }
            },
            std::runtime_error)
            << s;
    }
    EXPECT_THROW(E().depth_rotate(*c, partial, 1), std::runtime_error);
    EXPECT_TRUE(same_words(*E().depth_rotate(*c, partial, 0), *c));
}

// ---- levels ----

TEST_F(Engine, LevelDownAndRescale) {
    const auto v = gl_test::random_reals(slots, 19);
    auto c = E().encrypt(v, S(), 3);
    auto same = E().level_down(*c, 3);
    EXPECT_TRUE(same_words(*same, *c));
    auto down = E().level_down(*c, 1);
    EXPECT_EQ(down->level(), 1);
    EXPECT_GE(precision_bits(v, dec(*down)), 20);
    auto rescaled = E().rescale(*c);
    EXPECT_EQ(rescaled->level(), 3);
    EXPECT_NE(is_rescaled(rescaled->flags()), 0);
    EXPECT_EQ(rescaled->row_count(), c->row_count() - 1);
    EXPECT_TRUE(same_words(*E().rescale(*rescaled), *rescaled));
    auto from_rescaled = E().level_down(*rescaled, 2);
    EXPECT_EQ(is_rescaled(from_rescaled->flags()), 0);
    EXPECT_GE(precision_bits(v, dec(*from_rescaled)), 20);
    auto p = E().encode(v, 3);
    EXPECT_GE(precision_bits(v, E().decode(*E().level_down(*p, 0))), 20);
    EXPECT_GE(precision_bits(v, E().decode(*E().level_down(*E().rescale(*p), 1))), 20);
}

// The 2D inverse ends with a factor of the height, which the matrix products expect: a round trip
// through the 2D form multiplies by it.
TEST_F(Engine, TransformForms) {
    const auto z = gl_test::random_complex(slots, 20);
    auto c = E().encrypt(z, S(), 3);
    auto p = E().encode(z, 3);
    auto c4 = E().ntt_4d(*c);
    EXPECT_NE(is_ntt_4d(c4->flags()), 0);
    EXPECT_TRUE(same_words(*E().intt_4d(*c4), *c));
    EXPECT_GE(precision_bits(z, E().decode_complex(*E().intt_4d(*E().ntt_4d(*p)))), 26);
    auto c2 = E().ntt_2d(*c);
    EXPECT_NE(is_ntt_2d(c2->flags()), 0);
    std::vector<Complex> scaled(z);
    for (Complex& x : scaled) x *= static_cast<double>(E().parameters().height());
    EXPECT_GE(precision_bits(scaled, decc(*E().intt_2d(*c2))), 22);
    EXPECT_GE(precision_bits(scaled, E().decode_complex(*E().intt_2d(*E().ntt_2d(*p)))), 22);
}

// ---- polynomial evaluation ----

TEST_F(Engine, PolynomialEvaluation) {
    const auto x = gl_test::random_reals(slots, 21);
    auto c2 = E().encrypt(x, S(), 2);
    std::vector<double> want(slots);
    for (int64_t i = 0; i < slots; ++i) want[i] = 1 + 2 * x[i] + 3 * x[i] * x[i];
    EXPECT_GE(precision_bits(want, dec(*E().evaluate_polynomial(*c2, {1, 2, 3}, T()))), 15);
    auto c1 = E().encrypt(x, S(), 1);
    EXPECT_THROW(E().evaluate_polynomial(*c1, {1, 2, 3}, T()), std::runtime_error);

    // Degree 8 at level 4: x^8 - x^3 / 2 + 0.25.
    auto c4 = E().encrypt(x, S(), 4);
    std::vector<double> coefficients(9, 0.0);
    coefficients[0] = 0.25;
    coefficients[3] = -0.5;
    coefficients[8] = 1.0;
    for (int64_t i = 0; i < slots; ++i) want[i] = std::pow(x[i], 8) - 0.5 * std::pow(x[i], 3) + 0.25;
    auto r = E().evaluate_polynomial(*c4, coefficients, T());
    EXPECT_EQ(r->level(), 0);
    EXPECT_GE(precision_bits(want, dec(*r)), 12);
}

// x^2 and x^4 by squaring, then x^3 = x^2 x and x^5 = x^4 x (each the same words as that product).
TEST_F(Engine, PowerBasisAndWeightedSum) {
    const auto x = gl_test::random_reals(slots, 22);
    auto c = E().encrypt(x, S(), 3);
    auto basis = E().make_power_basis(*c, 5, T());
    ASSERT_EQ(basis.size(), 5u);
    const std::vector<int> levels = {3, 2, 1, 1, 0};
    for (int k = 1; k <= 5; ++k) {
        EXPECT_EQ(basis[k - 1]->level(), levels[k - 1]) << k;
        std::vector<double> want(slots);
        for (int64_t i = 0; i < slots; ++i) want[i] = std::pow(x[i], k);
        EXPECT_GE(precision_bits(want, dec(*basis[k - 1])), 16) << k;
    }
    EXPECT_TRUE(same_words(*basis[0], *c));
    EXPECT_TRUE(same_words(*basis[1], *E().hadamard_multiply(*c, *c, T())));
    EXPECT_TRUE(same_words(*basis[3], *E().hadamard_multiply(*basis[1], *basis[1], T())));
    EXPECT_TRUE(same_words(*basis[2], *E().hadamard_multiply(*basis[1], *c, T())));
    EXPECT_TRUE(same_words(*basis[4], *E().hadamard_multiply(*basis[3], *c, T())));
    EXPECT_EQ(E().make_power_basis(*c, 1, T()).size(), 1u);

    // Weights (0, 0, 2): 2 x^2 alone, no constant added.
    auto b2 = E().make_power_basis(*c, 2, T());
    auto sum = E().weighted_sum({b2[0].get(), b2[1].get()}, {0, 0, 2});
    EXPECT_TRUE(same_words(*sum, *E().multiply(*b2[1], 2.0)));
    // Weights (0.5, -1, 2): terms from the highest power down, the constant last.
    std::vector<double> want(slots);
    for (int64_t i = 0; i < slots; ++i) want[i] = 0.5 - x[i] + 2 * x[i] * x[i];
    EXPECT_GE(precision_bits(want, dec(*E().weighted_sum({b2[0].get(), b2[1].get()}, {0.5, -1, 2}))), 16);
}

// ---- failures part way ----

// A ciphertext that passes the checks but that the core cannot use (made by the core at the base
// prime alone, so its level reads as 255 and no level map knows it) fails inside a member after other
// objects were made: everything made is freed (LeakSanitizer watches the sanitizer build) and the
// temporaries lists are empty again.
TEST_F(Engine, FailuresPartWayFreeWhatWasMade) {
    auto good = E().encrypt(gl_test::random_reals(slots, 25), S(), 5);
    auto bad = E().core().new_ciphertext(0, E().parameters().scale_prime_count(), 2);
    for (int p = 0; p < 2; ++p) std::fill_n(bad->polynomial(p)->row(0), bad->limb_size(), 0);
    ASSERT_GT(bad->level(), 0);
    EXPECT_THROW(E().hadamard_multiply(*good, *bad, T()), std::out_of_range);
    EXPECT_EQ(E().text_temporary_count(), 0u);
    EXPECT_THROW(E().matrix_multiply(*good, *bad, Q()), std::out_of_range);
    EXPECT_EQ(E().text_temporary_count(), 0u);
    // A weighted sum fails at its second term, after its first partial sum.
    EXPECT_THROW(E().weighted_sum({bad.get(), good.get()}, {0, 1, 1}), std::out_of_range);
    EXPECT_EQ(E().text_temporary_count(), 0u);
}

// ---- the default shape ----

TEST(EngineDefaultShape, MatrixProducts) {
    if (std::getenv("OSTREL_HEAVY_TESTS") == nullptr) GTEST_SKIP() << "needs OSTREL_HEAVY_TESTS=1";
    auto e = create_morvo_engine(MorvoConfig{});
    auto s = e->create_secret_key();
    auto q = e->create_quad_to_duo_key(*s);
    const int64_t slots = e->parameters().slot_count();
    const auto a = gl_test::random_complex(slots, 23);
    const auto b = gl_test::random_complex(slots, 24);
    const auto ab = gl_test::matmul(gl_test::block(*e, a), gl_test::block(*e, b));
    const double scale = gl_test::max_abs(ab);
    auto ca = e->encrypt(a, *s);
    auto cb = e->encrypt(b, *s);
    EXPECT_GE(precision_bits(ab, e->decrypt_complex(*e->matrix_multiply(*ca, *cb, *q), *s), scale), 15);
    EXPECT_GE(precision_bits(ab, e->decrypt_complex(*e->matrix_multiply(*ca, b, *q), *s), scale), 15);
    EXPECT_GE(precision_bits(ab, e->decrypt_complex(*e->matrix_multiply(a, *cb, *q), *s), scale), 15);
    EXPECT_EQ(e->text_temporary_count(), 0u);
}

}  // namespace
}  // namespace ostrel::fhe
