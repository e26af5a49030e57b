// link: ostrel_gl
// GL core arithmetic: key switching against the exact identity k0 + k1 s - x s' (every digit count),
// encryption, sums, scalars, Hadamard and matrix relinearization, permutations and level down, each
// against a plain double reference on the decrypted inputs or the plaintext twin of the operation.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "gl_core_test_support.h"

namespace ostrel::fhe {
namespace {

using Complex = std::complex<double>;
using gl_test::mod;
using gl_test::prime;

// Maps a residue to the representative nearest zero, so that a small negative error is not read as
// one close to q. With q = 7, the residue 4 exceeds 3 and becomes -3, while 3 stays 3.
int64_t centred(int64_t w, int64_t q) {
    const int64_t r = mod(w, q);
    return r > q / 2 ? r - q : r;
}

// The seed is fixed by the caller, so a failing run can be repeated with the same input.
std::vector<double> random_values(int64_t count, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::vector<double> v(count);
    for (double& x : v) x = u(rng);
    return v;
}

std::vector<Complex> random_complex(int64_t count, unsigned seed) {
    std::mt19937_64 rng(seed);
    // Each part stays within 0.7, which keeps the modulus below 0.7 * sqrt(2), about 0.99, and so
    // within the unit disc.
    std::uniform_real_distribution<double> u(-0.7, 0.7);
    std::vector<Complex> v(count);
    for (Complex& x : v) x = {u(rng), u(rng)};
    return v;
}

// -log2 of the largest absolute error.
template <class T>
double precision_bits(const std::vector<T>& want, const std::vector<T>& have) {
    // An error of 2^-26, about 1.5e-8, gives 26 bits, and an exact match gives infinity, which
    // passes any lower bound. The length comes from want, so have must hold at least as many
    // entries.
    double worst = 0;
    for (size_t i = 0; i < want.size(); ++i) worst = std::max(worst, std::abs(want[i] - have[i]));
    return worst == 0 ? std::numeric_limits<double>::infinity() : -std::log2(worst);
}

// One parameter set for the key-switching test. The configuration is kept as a function, so it is
// built when the test runs, and specials then replaces its number of special primes.
struct Shape {
    const char* name;
    MorvoConfig (*config)();
    int32_t specials;
};

MorvoConfig with_specials(const Shape& shape) {
    MorvoConfig c = shape.config();
    c.special_prime_count = shape.specials;
    return c;
}

// Tests of this fixture share one core and one secret key, and each test makes its own
// ciphertexts. A test must therefore leave both unchanged.
class Arithmetic : public ::testing::Test {
protected:
    static MorvoEngineCore& core() { return gl_test::core_p17(); }
    // Created on first use at the highest level, so the same key serves ciphertexts at every lower
    // level.
    static const SecretKey4D& key() {
        static const std::unique_ptr<SecretKey4D> k = core().create_secret_key(core().parameters().max_level());
        return *k;
    }
    // Must stay declared before slots and top, whose initialisers read it.
    const MorvoParameters& P = core().parameters();
    const int64_t slots = P.slot_count();
    const int32_t top = P.max_level();

    std::unique_ptr<Ciphertext4D> encrypt(const std::vector<double>& v, int32_t level) {
        auto p = core().encode(v, level, false);
        return core().encrypt_with_secret_key(*p, key());
    }
    std::unique_ptr<Ciphertext4D> encrypt_complex(const std::vector<Complex>& v, int32_t level) {
        auto p = core().encode_complex(v, level, false, true);
        return core().encrypt_with_secret_key(*p, key());
    }
    // The decrypted plaintext is a temporary that lives until decode has returned its values by
    // copy.
    std::vector<double> decrypt(const Ciphertext4D& c) { return core().decode(*core().decrypt(c, key())); }
    std::vector<Complex> decrypt_complex(const Ciphertext4D& c) {
        return core().decode_complex(*core().decrypt(c, key()));
    }
};

// ---- key switching ----

class KeySwitching : public ::testing::TestWithParam<Shape> {};

// For every key kind, k0 + k1 t - x s' has small centred coefficients (s' the key's source, t its
// target) for inputs at the key's level, one and three levels below; a wrong digit, table or partition
// index leaves errors near q. The sources are rebuilt here from the secret key.
TEST_P(KeySwitching, EveryKeyKindSwitchesToItsSourceProduct) {
    // The number of special primes changes the chain and the digits, so each parameter set needs a
    // core of its own.
    const int32_t specials = GetParam().specials;
    MorvoEngineCore core(with_specials(GetParam()));
    const MorvoParameters& P = core.parameters();
    const int32_t top = P.max_level();
    ASSERT_GE(top, 1);
    auto s = core.create_secret_key(top);
    // Everything rebuilt from the key covers all of its rows, starting at moduli id km. Lower
    // levels later take views into these rows instead of computing the products again.
    const int32_t km = s->moduli_id();
    const int rows = s->row_count();
    const Polynomial4D& s3 = *s->polynomial(0);
    auto full = core.secret_key_to_ntt_4d(*s);
    const Polynomial4D& s4 = *full->polynomial(0);

    // The second argument is true for polynomials in the 3D form of s and false for those in the
    // full-height 4D form. A product or transform must not mix the two.
    auto square = core.new_extended_polynomial(km, true);
    core.mont_mult(s3, s3, *square, km, rows);
    auto conjugated = core.new_extended_polynomial(km, true);
    core.conjugate_secret_key_3d(s3, *conjugated, km);
    auto transposed = core.new_extended_polynomial(km, false);
    core.transpose(s4, *transposed, rows);
    auto conjugated4 = core.new_extended_polynomial(km, false);
    core.conjugate_secret_key_4d(s4, *conjugated4, km);
    auto conjugate_transposed = core.new_extended_polynomial(km, false);
    // The conjugate is taken first and then transposed; multiplied by s4 it gives the source of
    // the quad key.
    core.transpose(*conjugated4, *conjugate_transposed, rows);
    auto product = core.new_extended_polynomial(km, false);
    core.mont_mult(s4, *conjugate_transposed, *product, km, rows);
    // Targets of the rotation keys: s rotated by the inverse tables (amount 1 on each axis).
    auto coefficients = core.new_extended_polynomial(km, true);
    // The index tables permute coefficients, so s leaves its transformed form before a rotation
    // and returns to it afterwards.
    core.intt_3d(s3, *coefficients, km, rows);
    auto width_rotated = core.new_extended_polynomial(km, true);
    {
        auto [sign, index] = core.context().width_rotation_tables(1);
        core.width_permute(*coefficients, *width_rotated, *index, *sign, rows);
        // The sign table can leave negative words, which are made unsigned before the transform.
        // The depth rotation below has no signs and goes straight to its transform.
        core.make_unsigned(*width_rotated, *width_rotated, km, rows);
        core.ntt_3d(*width_rotated, *width_rotated, km, rows);
    }
    auto depth_rotated = core.new_extended_polynomial(km, true);
    {
        auto index = core.context().depth_rotation_table(1);
        core.depth_permute(*coefficients, *depth_rotated, *index, rows);
        core.ntt_3d(*depth_rotated, *depth_rotated, km, rows);
    }

    auto trio = core.create_trio_to_duo_key(*s, top);
    auto transposition = core.create_transposition_key(*s, top);
    auto conjugation = core.create_conjugation_key(*s, top);
    auto conjugate_transposition = core.create_conjugate_transposition_key(*s, top);
    auto quad = core.create_quad_to_duo_key(*s, top);
    auto width = core.create_width_fixed_rotation_key(*s, top, 1);
    auto depth = core.create_depth_fixed_rotation_key(*s, top, 1);
    // Non-owning pointers into the keys and polynomials above, which must outlive the loop.
    // full_height tells which transform form the source is in.
    struct Kind {
        const char* name;
        const KeySwitchingKey4D* key;
        const Polynomial4D* source;
        const Polynomial4D* target;
        bool full_height;
    };
    // The two rotation kinds keep s as the source and change the target; the other kinds keep s as
    // the target and change the source.
    const std::vector<Kind> kinds = {
        {"trio to duo", trio->key(), square.get(), &s3, false},
        {"transposition", transposition->key(), transposed.get(), &s3, true},
        {"conjugation", conjugation->key(), conjugated.get(), &s3, false},
        {"conjugate transposition", conjugate_transposition->key(), conjugate_transposed.get(), &s3, true},
        {"quad to duo", quad->key(), product.get(), &s3, true},
        {"width rotation", width->key(), &s3, width_rotated.get(), false},
        {"depth rotation", depth->key(), &s3, depth_rotated.get(), false},
    };

    for (const Kind& kind : kinds) {
        // The form flag on the key has to agree with the table: it is clear exactly for the
        // full-height kinds.
        EXPECT_EQ(is_gl_key_form(kind.key->flags()) == 0, kind.full_height) << kind.name;
        for (int32_t below : {0, 1, 3}) {
            const int32_t level = top - below;
            // Short chains have no level three below the top, and that case is left out.
            if (level < 0) continue;
            SCOPED_TRACE(std::string(kind.name) + " at level " + std::to_string(level));
            const int32_t m = P.level_moduli_id(level);
            const int n = P.chain_count(m);
            const std::vector<ModuliPartition>& digits = core.partition_cache().partitions(m, kind.key->moduli_id());
            const int32_t rest = n % specials;
            // The first digit takes the remainder and the later ones are full. Seven rows with
            // three special primes split into 1, 3 and 3, and six rows into 3 and 3.
            EXPECT_EQ(digits.front().count, rest == 0 ? specials : rest);
            for (size_t d = 1; d < digits.size(); ++d) EXPECT_EQ(digits[d].count, specials);

            auto x = core.new_level_polynomial(m, false);
            // The seed depends on the depth below the top and not on the kind, so kinds are
            // compared on equal input.
            gl_test::fill_random(core, *x, m, n, P.limb_size(), 11 + below);
            auto k = core.key_switch(*x, *kind.key, m);
            ASSERT_EQ(k->moduli_id(), m);
            ASSERT_EQ(k->row_count(), n);
            ASSERT_EQ(k->flags(), 0);

            // Source and target start at km but x starts at m. Skipping this many rows makes row i
            // of a view belong to prime m + i, as in x and k; without it, residues of different
            // primes would be multiplied.
            const int32_t offset = P.chain_offset(km, m);
            auto lhs = core.new_level_polynomial(m, false);
            auto target = make_row_view(*kind.target, offset);
            // Left side: the second polynomial is transformed, multiplied by the target and
            // brought back, because the first one is added in coefficient form.
            core.ntt_3d(*k->polynomial(1), *lhs, m, n);
            core.mont_mult(*lhs, *target, *lhs, m, n);
            core.intt_3d(*lhs, *lhs, m, n);
            core.mont_add(*lhs, *k->polynomial(0), *lhs, m, n);

            auto rhs = core.new_level_polynomial(m, false);
            auto source = make_row_view(*kind.source, offset);
            // Right side: x goes into whichever form the source is in. The full-height sources
            // exist in 4D form alone, so a 3D transform of x would not line up with them.
            if (kind.full_height) {
                core.ntt_4d(*x, *rhs, m, n);
                core.mont_mult(*rhs, *source, *rhs, m, n);
                core.intt_4d(*rhs, *rhs, m, n);
            } else {
                core.ntt_3d(*x, *rhs, m, n);
                core.mont_mult(*rhs, *source, *rhs, m, n);
                core.intt_3d(*rhs, *rhs, m, n);
            }
            int64_t worst = 0;
            for (int i = 0; i < n; ++i) {
                const int64_t q = prime(core, m + i);
                // The difference is reduced and centred before its size is taken: with q = 7, a
                // difference of 6 counts as an error of 1, not 6.
                for (int64_t j = 0; j < P.limb_size(); ++j)
                    worst = std::max(worst, std::abs(centred(lhs->row(i)[j] - rhs->row(i)[j], q)));
            }
            EXPECT_LT(worst, int64_t{1} << 20);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(SpecialPrimes, KeySwitching,
                         ::testing::Values(Shape{"P26", gl_test::config_p17, 1}, Shape{"P26", gl_test::config_p17, 2},
                                           Shape{"P26", gl_test::config_p17, 3}, Shape{"P14", gl_test::config_p5, 1},
                                           Shape{"P14", gl_test::config_p5, 2}),
                         [](const auto& info) {
                             // The suffix keeps the names apart, since the shape name repeats: the
                             // first set becomes P26S1 and the second P26S2. Test names must be
                             // unique and may not contain spaces or dashes.
                             return std::string(info.param.name) + "S" + std::to_string(info.param.specials);
                         });

// ---- encryption, sums and scalars ----

TEST_F(Arithmetic, EncryptionDecryptsAtEveryLevel) {
    // The same values are encrypted afresh at each level, down to 0 where the fewest primes are
    // left.
    const auto v = random_values(slots, 1);
    for (int32_t level = 0; level <= top; ++level) {
        auto c = encrypt(v, level);
        EXPECT_EQ(c->level(), level);
        EXPECT_GE(precision_bits(v, decrypt(*c)), 26) << "level " << level;
    }
}

TEST_F(Arithmetic, SumsAndDifferences) {
    const auto a = random_values(slots, 2);
    const auto b = random_values(slots, 3);
    std::vector<double> sum(slots), difference(slots), negated(slots);
    for (int64_t i = 0; i < slots; ++i) {
        sum[i] = a[i] + b[i];
        difference[i] = a[i] - b[i];
        negated[i] = b[i] - a[i];
    }
    const int32_t level = top - 1;
    auto ca = encrypt(a, level);
    auto cb = encrypt(b, level);
    // The plaintext is encoded at the level of the ciphertexts, so that rows and scale match when
    // the two are added.
    auto pb = core().encode(b, level, false);
    EXPECT_GE(precision_bits(sum, decrypt(*core().add(*ca, *cb))), 26);
    EXPECT_GE(precision_bits(difference, decrypt(*core().subtract(*ca, *cb))), 26);
    EXPECT_GE(precision_bits(sum, decrypt(*core().add_plaintext(*ca, *pb))), 26);
    EXPECT_GE(precision_bits(difference, decrypt(*core().subtract_plaintext(*ca, *pb))), 26);
    // The operands are swapped here: the result is plaintext minus ciphertext, b - a.
    EXPECT_GE(precision_bits(negated, decrypt(*core().subtract_from_plaintext(*pb, *ca))), 26);
}

TEST_F(Arithmetic, IntegerScalarsKeepTheLevel) {
    const auto v = random_values(slots, 4);
    const int32_t level = top;
    auto c = encrypt(v, level);
    for (int64_t k : {-3, 0, 5}) {
        auto r = core().multiply_integer_scalar(*c, k);
        EXPECT_EQ(r->level(), level);
        // An integer multiplies the residues without touching the scale, so no prime is dropped
        // and the rows stay as they were.
        EXPECT_EQ(r->moduli_id(), c->moduli_id());
        std::vector<double> want(slots);
        for (int64_t i = 0; i < slots; ++i) want[i] = static_cast<double>(k) * v[i];
        // The encryption error is multiplied by the scalar too. A factor of 5 costs about 2.3
        // bits, hence a lower bound than for plain sums.
        EXPECT_GE(precision_bits(want, decrypt(*r)), 24) << k;
    }
    // A negative scalar must leave residues that the lazy sums after it accept.
    auto r = core().multiply_integer_scalar(*c, -3);
    for (int i = 0; i < r->row_count(); ++i) {
        const int64_t q = prime(core(), r->moduli_id() + i);
        for (int p = 0; p < 2; ++p)
            for (int64_t j = 0; j < P.limb_size(); ++j) {
                const int64_t w = r->polynomial(p)->row(i)[j];
                // Half-open on purpose: neither a negative word nor q itself may be left by the
                // scalar.
                ASSERT_TRUE(w >= 0 && w < q) << "row " << i << " word " << j << ": " << w;
            }
    }
    // The scalar left the scale alone, so r and c can be added directly: -3v + v = -2v, and
    // doubling that gives -4v.
    auto sum = core().add(*r, *c);
    auto sum_twice = core().add(*sum, *sum);
    std::vector<double> want(slots);
    for (int64_t i = 0; i < slots; ++i) want[i] = -4 * v[i];
    EXPECT_GE(precision_bits(want, decrypt(*sum_twice)), 24);
}

TEST_F(Arithmetic, RealScalarsDropOneLevel) {
    const auto v = random_values(slots, 5);
    auto c = encrypt(v, top);
    for (double x : {0.5, -1.25}) {
        auto r = core().multiply_double_scalar(*c, x);
        EXPECT_EQ(r->level(), top - 1);
        // The real constant is itself scaled, and the rescale that removes its scale uses up one
        // prime and with it one row.
        EXPECT_EQ(r->row_count(), c->row_count() - 1);
        std::vector<double> want(slots);
        for (int64_t i = 0; i < slots; ++i) want[i] = x * v[i];
        EXPECT_GE(precision_bits(want, decrypt(*r)), 20) << x;
    }
    // A rescaled text needs no rescale: same moduli id, flag cleared.
    auto rescaled = core().rescale_ciphertext(*c);
    // Confirms that the next call really takes the path for a text that is already rescaled.
    ASSERT_NE(is_rescaled(rescaled->flags()), 0);
    auto r = core().multiply_double_scalar(*rescaled, 0.5);
    EXPECT_EQ(r->moduli_id(), rescaled->moduli_id());
    EXPECT_EQ(is_rescaled(r->flags()), 0);
}

TEST_F(Arithmetic, FlagsOfSumsAndDecryption) {
    const auto v = random_values(slots, 6);
    const auto z = random_complex(slots, 7);
    auto real = encrypt(v, top);
    auto complex = encrypt_complex(z, top);
    ASSERT_EQ(real->flags() & data_flag::complex, 0);
    ASSERT_NE(complex->flags() & data_flag::complex, 0);
    // The complex flag has to survive even when just one operand carries it.
    EXPECT_EQ(core().add(*real, *complex)->flags(), real->flags() | complex->flags());
    EXPECT_EQ(core().subtract(*real, *complex)->flags(), real->flags() | complex->flags());
    // A complex plaintext makes a sum complex; a real one keeps the ciphertext's flags.
    auto pz = core().encode_complex(z, top, false, true);
    auto pv = core().encode(v, top, false);
    const DataFlags complex_sum = flags_or(real->flags(), data_flag::complex);
    EXPECT_EQ(core().add_plaintext(*real, *pz)->flags(), complex_sum);
    EXPECT_EQ(core().subtract_plaintext(*real, *pz)->flags(), complex_sum);
    EXPECT_EQ(core().add_plaintext(*real, *pv)->flags(), real->flags());
    EXPECT_EQ(core().add_plaintext(*complex, *pv)->flags(), complex->flags());

    // 0 - 0 becomes q in every polynomial after the first.
    auto zeroed = core().clone_ciphertext(*real);
    zeroed->polynomial(1)->row(0)[0] = 0;
    auto negated = core().subtract_from_plaintext(*pz, *zeroed);
    // Words of a negated polynomial thus lie in a range that includes q, and whatever reads them
    // next has to take q as zero. Row 0 belongs to the prime at the text's moduli id.
    EXPECT_EQ(negated->polynomial(1)->row(0)[0], prime(core(), real->moduli_id()));
    EXPECT_EQ(negated->flags(), flags_or(zeroed->flags(), data_flag::complex));

    // Decryption reads the first two polynomials of a trio.
    auto trio = core().new_ciphertext(real->flags(), real->moduli_id(), 3);
    for (int p = 0; p < 2; ++p) core().copy_rows(*real->polynomial(p), *trio->polynomial(p), real->row_count());
    // The third polynomial is random, so reading it would ruin the result and the comparison below
    // would fail.
    gl_test::fill_random(core(), *trio->polynomial(2), real->moduli_id(), real->row_count(), P.limb_size(), 8);
    auto a = core().decrypt(*real, key());
    auto b = core().decrypt(*trio, key());
    EXPECT_TRUE(gl_test::rows_congruent(core(), *a->polynomial(0), *b->polynomial(0), a->moduli_id(), a->row_count(),
                                        P.limb_size()));
    // Just the complex flag is carried over to the plaintext.
    EXPECT_EQ(b->flags(), real->flags() & data_flag::complex);
}

// ---- relinearization ----

// sum_i p_i k_i in coefficient form, each p_i in coefficient form and each k_i a full-height 4D key.
std::unique_ptr<Plaintext4D> combine(MorvoEngineCore& core, const std::vector<const Poly4*>& polys,
                                     const std::vector<const Poly4*>& keys, DataFlags flags, int32_t m) {
    const int n = core.parameters().chain_count(m);
    auto out = core.new_plaintext(flags, m);
    // Refers to the polynomial inside out, so the sum is built in place in the plaintext that is
    // returned.
    const Polynomial4D& x = *out->polynomial(0);
    // The first term has no key factor. keys[0] is never read and callers pass nullptr there, but
    // the list must still be as long as polys.
    core.ntt_4d(*polys[0], x, m, n);
    auto t = core.new_level_polynomial(m, false);
    for (size_t i = 1; i < polys.size(); ++i) {
        core.ntt_4d(*polys[i], *t, m, n);
        core.mont_mult(*t, *keys[i], *t, m, n);
        core.mont_add(x, *t, x, m, n);
    }
    // All terms are summed in 4D form, so a single inverse transform at the end is enough before
    // decode.
    core.intt_4d(x, x, m, n);
    return out;
}

TEST_F(Arithmetic, HadamardRelinearizationKeepsTheDecryption) {
    const auto a = random_values(slots, 9);
    const auto b = random_values(slots, 10);
    const int32_t level = top;
    // The key is made at the top level although the trio sits lower after the rescale, so the
    // switch works on part of the key's rows.
    auto t = core().create_trio_to_duo_key(key(), top);
    // The operands as the facade prepares them at their common level: no level change, a rescale, the
    // 4D form.
    auto prepare = [&](const Ciphertext4D& c) {
        auto rescaled = core().rescale_ciphertext(c);
        return core().ntt_4d_ciphertext(*rescaled);
    };
    auto ca = prepare(*encrypt(a, level));
    auto cb = prepare(*encrypt(b, level));
    // (a0 + a1 s)(b0 + b1 s) = a0 b0 + (a0 b1 + a1 b0) s + a1 b1 s^2, which is why three
    // polynomials come out. Relinearization folds the s^2 term into the other two.
    auto trio = core().hadamard_multiply(*ca, *cb);
    ASSERT_EQ(trio->polynomial_count(), 3);
    auto duo = core().trio_to_duo(*trio, *t);
    ASSERT_EQ(duo->polynomial_count(), 2);
    EXPECT_EQ(duo->flags() & data_flag::ntt_4d, 0);

    const int32_t m = trio->moduli_id();
    const int n = trio->row_count();
    auto full = core().secret_key_to_ntt_4d(key());
    // The key has more rows than the trio. The view starts at the trio's moduli id, so both use
    // the same primes row by row.
    auto s = core().view(*full, 0, m);
    auto s2 = core().new_level_polynomial(m, false);
    core().mont_mult(*s, *s, *s2, m, n);
    std::vector<std::unique_ptr<Polynomial4D>> coeff;
    for (int i = 0; i < 3; ++i) {
        coeff.push_back(core().new_level_polynomial(m, false));
        // combine expects coefficients and applies its own forward transform.
        core().intt_4d(*trio->polynomial(i), *coeff.back(), m, n);
    }
    const DataFlags f = static_cast<DataFlags>(duo->flags() & data_flag::complex);
    auto under_trio =
        combine(core(), {coeff[0].get(), coeff[1].get(), coeff[2].get()}, {nullptr, s.get(), s2.get()}, f, m);
    const auto want = core().decode(*under_trio);
    const auto have = decrypt(*duo);
    // Both sides start from the same trio, so encryption and rescale errors cancel and just the
    // error of the key switch is left. That allows a far tighter bound than the comparison with
    // the true product below.
    EXPECT_GE(precision_bits(want, have), 30);

    std::vector<double> product(slots);
    for (int64_t i = 0; i < slots; ++i) product[i] = a[i] * b[i];
    EXPECT_GE(precision_bits(product, have), 18);
}

TEST_F(Arithmetic, MatrixRelinearizationKeepsTheDecryption) {
    const auto a = random_values(slots, 11);
    const auto b = random_values(slots, 12);
    const int32_t level = top;
    auto q = core().create_quad_to_duo_key(key(), top);
    // The matrix product takes its operands in 2D form, after the same rescale as in the Hadamard
    // case.
    auto ca = core().ntt_2d_ciphertext(*core().rescale_ciphertext(*encrypt(a, level)));
    auto cb = core().ntt_2d_ciphertext(*core().rescale_ciphertext(*encrypt(b, level)));
    // Each operand has two polynomials, and the right one enters with its conjugate transpose, so
    // the four products decrypt under 1, s, u and s u.
    auto quad = core().matrix_multiply(*ca, *cb);
    ASSERT_EQ(quad->polynomial_count(), 4);
    auto duo = core().quad_to_duo(*quad, *q);
    EXPECT_EQ(duo->flags() & data_flag::ntt_2d, 0);

    const int32_t m = quad->moduli_id();
    const int n = quad->row_count();
    // u: the conjugate transpose of the full-height key.
    auto full = core().secret_key_to_ntt_4d(key());
    auto s = core().view(*full, 0, m);
    // Conjugation and transposition run over all rows of the key; the view u then picks the rows
    // of the quad. u points into u_full, which has to stay alive until the end.
    auto conjugated = core().new_extended_polynomial(full->moduli_id(), false);
    core().conjugate_secret_key_4d(*full->polynomial(0), *conjugated, full->moduli_id());
    auto u_full = core().new_extended_polynomial(full->moduli_id(), false);
    core().transpose(*conjugated, *u_full, full->row_count());
    auto u = make_row_view(*u_full, P.chain_offset(full->moduli_id(), m));
    auto su = core().new_level_polynomial(m, false);
    core().mont_mult(*s, *u, *su, m, n);
    std::vector<std::unique_ptr<Polynomial4D>> coeff;
    for (int i = 0; i < 4; ++i) {
        coeff.push_back(core().new_level_polynomial(m, false));
        // The quad is in 2D form, so its inverse is the 2D one, while combine then moves the
        // coefficients to 4D form to multiply them by the keys.
        core().intt_2d(*quad->polynomial(i), *coeff.back(), m, n);
    }
    const DataFlags f = static_cast<DataFlags>(duo->flags() & data_flag::complex);
    // The keys follow the order of the polynomials: the third belongs to u and the fourth to s u.
    // Swapping them would give a wrong decryption even for a correct key switch.
    auto under_quad = combine(core(), {coeff[0].get(), coeff[1].get(), coeff[2].get(), coeff[3].get()},
                              {nullptr, s.get(), u.get(), su.get()}, f, m);
    EXPECT_GE(precision_bits(core().decode(*under_quad), decrypt(*duo)), 30);
}

// ---- permutations ----

TEST_F(Arithmetic, HeightRotationsUndoEachOtherWithoutAKey) {
    auto c = encrypt(random_values(slots, 13), top);
    const int32_t H = P.height();
    // The amounts a and H - a add up to a full turn. H - 1 is the largest proper rotation, and its
    // way back is a rotation by 1.
    for (int32_t a : {1, 3, H - 1}) {
        auto there = core().height_rotate(*c, a);
        auto back = core().height_rotate(*there, H - a);
        // No key switch takes place, so no error is added and the residues can be compared modulo
        // each prime instead of by precision.
        for (int p = 0; p < 2; ++p)
            EXPECT_TRUE(gl_test::rows_congruent(core(), *back->polynomial(p), *c->polynomial(p), c->moduli_id(),
                                                c->row_count(), P.limb_size()))
                << a;
    }
}

TEST_F(Arithmetic, WidthRotationByZeroIsTheIdentity) {
    auto p = core().encode(random_values(slots, 14), top, false);
    auto [sign, index] = core().context().width_rotation_tables(0);
    for (size_t i = 0; i < index->host_indices().size(); ++i) EXPECT_EQ(index->host_indices()[i], int32_t(i));
    auto r = core().width_rotate_plaintext(*p, 0);
    // The sign table is not looked at above, but a flipped sign would show up here.
    EXPECT_TRUE(gl_test::rows_congruent(core(), *r->polynomial(0), *p->polynomial(0), p->moduli_id(), p->row_count(),
                                        P.limb_size()));
}

TEST_F(Arithmetic, KeyedPermutationsMatchTheirPlaintextTwins) {
    const int32_t level = top - 1;
    auto c = encrypt_complex(random_complex(slots, 15), level);
    // The twins start from the decryption of c rather than from the random values. Its encryption
    // error is then in both results, and the difference shows what the key switch added.
    auto plain = core().decrypt(*c, key());
    auto check = [&](const Ciphertext4D& result, const Plaintext4D& twin, const std::string& what) {
        // A permutation uses up no prime, so the result stays on the rows of its input.
        EXPECT_EQ(result.moduli_id(), c->moduli_id()) << what;
        EXPECT_GE(precision_bits(core().decode_complex(twin), decrypt_complex(result)), 24) << what;
    };
    for (int32_t a : {1, 2}) {
        // A fixed rotation key serves one amount, so a new pair is made for each. The keys sit at
        // the top level and the text one below, which also exercises the row offset into the key.
        auto wk = core().create_width_fixed_rotation_key(key(), top, a);
        check(*core().width_rotate(*c, *wk), *core().width_rotate_plaintext(*plain, a), "width " + std::to_string(a));
        auto dk = core().create_depth_fixed_rotation_key(key(), top, a);
        check(*core().depth_rotate(*c, *dk), *core().depth_rotate_plaintext(*plain, a), "depth " + std::to_string(a));
    }
    check(*core().transpose_ciphertext(*c, *core().create_transposition_key(key(), top)),
          *core().transpose_plaintext(*plain), "transpose");
    check(*core().conjugate(*c, *core().create_conjugation_key(key(), top)), *core().conjugate_plaintext(*plain),
          "conjugate");
    check(*core().conjugate_transpose(*c, *core().create_conjugate_transposition_key(key(), top)),
          *core().conjugate_transpose_plaintext(*plain), "conjugate transpose");
}

// Every (depth, width) height column of the result is a column of the input, up to sign, in order.
TEST_F(Arithmetic, ConjugateWidthDepthKeepsHeightOrder) {
    auto p = core().encode_complex(random_complex(slots, 16), top, false, true);
    auto r = core().conjugate_width_depth_plaintext(*p);
    const int32_t H = P.height();
    const int64_t columns = int64_t{P.width()} * P.depth_length();
    // Row 0 alone is searched, as the same permutation applies to every prime; its words are
    // compared modulo the first prime of the plaintext.
    const int64_t q = prime(core(), p->moduli_id());
    const int64_t* in = p->polynomial(0)->row(0);
    const int64_t* out = r->polynomial(0)->row(0);
    for (int64_t col = 0; col < columns; ++col) {
        bool found = false;
        // Searches the whole input for a match. Most candidates fail at their first words, which
        // keeps the quadratic search short.
        for (int64_t src = 0; src < columns && !found; ++src)
            for (int sign : {1, -1}) {
                // One sign has to hold for the full column and the heights have to run in the same
                // order, so a column that is reversed or shifted along the height does not count.
                bool same = true;
                for (int32_t h = 0; h < H && same; ++h)
                    same = mod(out[col * H + h], q) == mod(sign * in[src * H + h], q);
                if (same) {
                    found = true;
                    break;
                }
            }
        ASSERT_TRUE(found) << "column " << col;
    }
    // For the ciphertext it is checked that the rows stay on the same primes.
    auto c = encrypt_complex(random_complex(slots, 17), top);
    EXPECT_EQ(core().conjugate_width_depth(*c)->moduli_id(), c->moduli_id());
}

// ---- level down ----

// Level down takes a rescaled text (as the facade hands it over) to a lower level with the same values;
// to its own level it keeps every row and clears the flag.
TEST_F(Arithmetic, LevelDown) {
    const auto v = random_values(slots, 18);
    auto c = encrypt(v, top);
    // The text is not rescaled here, so its own level is a valid target and nothing is dropped.
    auto same = core().level_down(*c, top);
    EXPECT_EQ(same->row_count(), c->row_count());
    EXPECT_EQ(same->moduli_id(), c->moduli_id());

    auto rescaled = core().rescale_ciphertext(*c);
    ASSERT_NE(is_rescaled(rescaled->flags()), 0);
    // A rescaled text still reports the level it had, although its rows are already those of level
    // l - 1.
    const int32_t l = rescaled->level();
    // l - 1 is the nearest level it can reach, and l - 3 has to drop further primes. Both must
    // keep the values.
    for (int32_t t : {l - 1, l - 3}) {
        auto down = core().level_down(*rescaled, t);
        EXPECT_EQ(down->level(), t);
        EXPECT_EQ(is_rescaled(down->flags()), 0);
        EXPECT_GE(precision_bits(v, decrypt(*down)), 20) << t;
    }
    // Going to l - 1 drops no row, because the rescale has already removed the one in between.
    EXPECT_EQ(core().level_down(*rescaled, l - 1)->row_count(), rescaled->row_count());
    // The plaintext also starts at the top and is rescaled once, so it reports the same l and the
    // same limits apply to it.
    auto plain = core().rescale_plaintext(*core().encode(v, top, false));
    EXPECT_GE(precision_bits(v, core().decode(*core().level_down_plaintext(*plain, l - 2))), 20);

    // The reported level of a rescaled text needs a row it no longer holds.
    EXPECT_THROW(core().level_down(*rescaled, l), std::invalid_argument);
    EXPECT_THROW(core().level_down_plaintext(*plain, l), std::invalid_argument);
}

// ---- the default shape (full-height keys of about 0.6 GB) ----

TEST(ArithmeticDefaultShape, FullHeightKeySwitching) {
    // Skipped unless the variable is set; any value will do, even an empty one, since just its
    // presence is tested.
    if (std::getenv("OSTREL_HEAVY_TESTS") == nullptr) GTEST_SKIP() << "needs OSTREL_HEAVY_TESTS=1";
    MorvoEngineCore core{MorvoConfig{}};
    const int32_t top = core.parameters().max_level();
    auto s = core.create_secret_key(top);
    const int64_t slots = core.parameters().slot_count();
    const auto a = random_values(slots, 19);
    const auto b = random_values(slots, 20);
    auto q = core.create_quad_to_duo_key(*s, top);
    auto enc = [&](const std::vector<double>& v) {
        // Same preparation as for the small shapes: encode, encrypt, rescale, then the 2D form
        // that the matrix product takes.
        auto p = core.encode(v, top, false);
        auto c = core.encrypt_with_secret_key(*p, *s);
        return core.ntt_2d_ciphertext(*core.rescale_ciphertext(*c));
    };
    auto duo = core.quad_to_duo(*core.matrix_multiply(*enc(a), *enc(b)), *q);
    auto c = core.encrypt_with_secret_key(*core.encode(a, top, false), *s);
    // The quad key contains a conjugate transposition key, which is used here so that no second
    // full-height key has to be built.
    auto transposed = core.conjugate_transpose(*c, *q->conjugate_transposition_key());
    auto twin = core.conjugate_transpose_plaintext(*core.decrypt(*c, *s));
    // Twin and ciphertext come from the same encryption, so the bound measures the key switch at
    // this size. For the matrix product, the check below covers just the number of polynomials.
    EXPECT_GE(precision_bits(core.decode(*twin), core.decode(*core.decrypt(*transposed, *s))), 20);
    EXPECT_EQ(duo->polynomial_count(), 2);
}

}  // namespace
}  // namespace ostrel::fhe
