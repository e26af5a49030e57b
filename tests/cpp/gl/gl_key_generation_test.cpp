// link: ostrel_gl
// GL key generation: the secret key's values, and for every key kind the switching-key equation
// b_j + a_j s - P s' = e_j (a small error, the same integers in every row) with the source s'
// computed here from the secret key's coefficients.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "gl_core_test_support.h"
#include "ostrel/kernels/montgomery.h"

namespace ostrel::fhe {
namespace {

using gl_test::mod;
using gl_test::prime;

// 12 sigma of the error distribution (sigma 3.2): any larger word is not a Gaussian error.
constexpr int64_t kErrorBound = 40;

// Picks the representative of w nearest zero, so a small negative value becomes readable as such:
// with q = 17, the word 8 stays 8 and 9 becomes -8.
int64_t centred(int64_t w, int64_t q) {
    const int64_t r = mod(w, q);
    return r > q / 2 ? r - q : r;
}

// The signed words of row 0 of p, after checking that every row holds the same integers.
std::vector<int64_t> same_integers_in_every_row(const MorvoEngineCore& core, const Poly4& p, int32_t m, int rows,
                                                int64_t words) {
    // Row 0 serves as the reference. Row i belongs to the prime of index m + i, so raw words can't
    // be compared across rows: -1 is stored as q - 1, which differs from prime to prime. Centring
    // under each row's own prime removes that difference.
    std::vector<int64_t> v(words);
    for (int64_t j = 0; j < words; ++j) v[j] = centred(p.row(0)[j], prime(core, m));
    for (int i = 1; i < rows; ++i)
        for (int64_t j = 0; j < words; ++j) {
            EXPECT_EQ(centred(p.row(i)[j], prime(core, m + i)), v[j]) << "row " << i << " word " << j;
            // The first mismatch is already recorded above. Stopping here keeps one wrong row from
            // printing a failure for each of its words, and the caller still gets row 0's integers
            // to go on with.
            if (centred(p.row(i)[j], prime(core, m + i)) != v[j]) return v;
        }
    return v;
}

// Rebuilds each source s' independently from the secret key's coefficients, then hands it to
// check_equation together with the generated key. The members are initialised in declaration
// order, and each one reads those above it, so core and P must stay first.
class KeyGeneration : public ::testing::Test {
protected:
    MorvoEngineCore& core = gl_test::core_p17();
    const MorvoParameters& P = core.parameters();
    const int32_t W = P.width();
    const int32_t H = P.height();
    const int32_t D = P.depth_length();
    // Words in one row of a height-tiled polynomial: a word per (z, x) pair at z * W + x, with no
    // height index. A full-height row has H times as many.
    const int64_t T = int64_t{W} * D;

    // The secret key's signed coefficients (W x D, height-tiled).
    std::vector<int64_t> coefficients(const SecretKey4D& key) {
        // The inverse transform writes to a fresh polynomial, so the key under test stays in NTT
        // form and can be used again by the caller.
        const int32_t m = key.moduli_id();
        auto c = core.new_extended_polynomial(m, true);
        core.intt_3d(*key.polynomial(0), *c, m, key.row_count());
        return same_integers_in_every_row(core, *c, m, key.row_count(), T);
    }

    // Height-tiled NTT 3D form of signed coefficients, over the rows of moduli id m with the special primes.
    std::unique_ptr<Polynomial4D> tiled_key(const std::vector<int64_t>& c, int32_t m) {
        // The coefficients are written once, then spread over the r rows before the transform,
        // since each row is transformed under a different prime. Both ntt calls in these helpers
        // work in place on the spread copy.
        auto one = core.new_tiled_sample_polynomial();
        std::copy(c.begin(), c.end(), one->row(0));
        auto out = core.new_extended_polynomial(m, true);
        const int r = P.chain_count(m, true);
        core.tile_unsigned(*one, *out, m, r);
        core.ntt_3d(*out, *out, m, r);
        return out;
    }

    // Full-height NTT 4D form of signed coefficients of W x H x D words.
    std::unique_ptr<Polynomial4D> full_key(const std::vector<int64_t>& c, int32_t m) {
        auto one = core.new_sample_polynomial();
        std::copy(c.begin(), c.end(), one->row(0));
        auto out = core.new_extended_polynomial(m, false);
        const int r = P.chain_count(m, true);
        core.tile_unsigned(*one, *out, m, r);
        core.ntt_4d(*out, *out, m, r);
        return out;
    }

    // Z -> Z^-1 and X -> X^-1 on tiled coefficients.
    std::vector<int64_t> conjugated(const std::vector<int64_t>& c) {
        std::vector<int64_t> out(T);
        // Index 0 stays in place through the outer %, and any other index is reflected. Crossing
        // the width boundary costs a sign because X^W = -1, while the depth reflection costs none.
        // With W = 16, the coefficient at x = 3 moves to x = 13 and is negated; the one at x = 0
        // keeps its sign.
        for (int32_t z = 0; z < D; ++z)
            for (int32_t x = 0; x < W; ++x)
                out[int64_t{(D - z) % D} * W + (W - x) % W] = (x == 0 ? 1 : -1) * c[int64_t{z} * W + x];
        return out;
    }

    // Tiled coefficients as full-height ones: the height polynomial is the constant term.
    std::vector<int64_t> full_coefficients(const std::vector<int64_t>& c) {
        std::vector<int64_t> out(P.limb_size(), 0);
        // Height is the fastest-running index, so consecutive tiled words land H apart. With H =
        // 16, c[2] goes to word 32 and words 33 to 47 stay zero.
        for (int64_t j = 0; j < T; ++j) out[j * H] = c[j];
        return out;
    }

    // In place, on NTT 4D rows: (w, h) <-> (h, w) within each width half of each depth slice.
    void transpose_halves(const Poly4& p, int rows) {
        for (int i = 0; i < rows; ++i) {
            // The row is copied first because the loops overwrite it while still reading it;
            // without the copy, the second half of each swapped pair would read a word already
            // replaced.
            std::vector<int64_t> row(p.row(i), p.row(i) + P.limb_size());
            // Each depth slice gives two H x H blocks, which covers the row exactly when W = 2H.
            // With H = 16, word 18 of a block (w = 1, h = 2) receives word 33 (w = 2, h = 1).
            for (int64_t block = 0; block < 2 * D; ++block)
                for (int32_t w = 0; w < H; ++w)
                    for (int32_t h = 0; h < H; ++h)
                        p.row(i)[block * H * H + w * H + h] = row[block * H * H + h * H + w];
        }
    }

    // Checks b_j + a_j s - P s' on the digit's rows (s' at its own moduli id, same form as the key).
    void check_equation(const KeySwitchingKey4D& key, const Poly4& source, int32_t source_moduli_id,
                        const Poly4& target, int32_t target_moduli_id, int32_t level) {
        // For each digit j, polynomial 2j is b and 2j + 1 is a. The method evaluates the left side
        // of the equation word by word in NTT form, transforms the result back and examines it as
        // an error polynomial. The ASSERT macros leave this helper alone on failure, so the
        // calling test carries on with its next key.
        const int32_t m = P.level_moduli_id(level);
        ASSERT_EQ(key.moduli_id(), m);
        const bool tiled = is_gl_key_form(key.flags()) != 0;
        const int r = P.chain_count(m, true);
        const int64_t words = tiled ? T : P.limb_size();
        // Source and target may have been made at a higher level than the key and then have extra
        // leading rows. The offsets line up rows of the same prime: if the source's moduli id is 2
        // below m, row 0 of the key pairs with row 2 of the source.
        const int so = P.chain_offset(source_moduli_id, m);
        const int to = P.chain_offset(target_moduli_id, m);
        const std::vector<ModuliPartition> digits = core.partition_cache().partitions(m, m);
        ASSERT_EQ(key.polynomial_count(), 2 * static_cast<int>(digits.size()));
        for (size_t j = 0; j < digits.size(); ++j) {
            SCOPED_TRACE("digit " + std::to_string(j));
            const Polynomial4D& b = *key.polynomial(static_cast<int>(2 * j));
            const Polynomial4D& a = *key.polynomial(static_cast<int>(2 * j + 1));
            auto e = core.new_extended_polynomial(m, tiled);
            for (int i = 0; i < r; ++i) {
                const int64_t q = prime(core, m + i);
                const auto p_r = static_cast<int64_t>(*core.context().special_product_residues(m + i, false));
                // The source term belongs to the digit's own rows. A digit with first_index 2 and
                // count 2 has it in rows 2 and 3; in the other rows b + a s must already equal the
                // error.
                const bool in_digit = i >= digits[j].first_index && i < digits[j].first_index + digits[j].count;
                for (int64_t x = 0; x < words; ++x) {
                    // A full-height key can be checked against a height-tiled s. Such an s is
                    // constant along the height, so its transform is too, and H neighbouring words
                    // share one value. With H = 16, words 32 to 47 all read word 2 of s.
                    const int64_t s = tiled || is_gl_key_form(target.flags()) == 0 ? target.row(to + i)[x]
                                                                                   : target.row(to + i)[x / H];
                    int64_t v = mod(b.row(i)[x] + mod(mont(a.row(i)[x], s, i, m), q), q);
                    // Rows from chain_count(m) on belong to the special primes. Their product P is
                    // zero modulo each of them, so the source term vanishes there and is skipped.
                    if (in_digit && i < P.chain_count(m)) v = mod(v - mont(source.row(so + i)[x], p_r, i, m), q);
                    e->row(i)[x] = v;
                }
            }
            // The error is small in coefficient form, whereas its NTT words are spread over the
            // whole range of q. The inverse transform has to match the form of the key.
            if (tiled)
                core.intt_3d(*e, *e, m, r);
            else
                core.intt_4d(*e, *e, m, r);
            // Agreement between rows matters as much as size: it shows that the residues belong to
            // one integer polynomial rather than to an unrelated small error under each prime.
            const std::vector<int64_t> error = same_integers_in_every_row(core, *e, m, r, words);
            int64_t largest = 0;
            for (int64_t x : error) largest = std::max(largest, std::abs(x));
            EXPECT_LE(largest, kErrorBound);
            // A key with no error at all would also satisfy the equation and the upper bound, so
            // at least one nonzero word is required.
            EXPECT_GT(largest, 0);
        }
    }

    // Montgomery product under the prime of row i. Both operands are brought into range first, so
    // callers may pass words that are signed or not fully reduced.
    int64_t mont(int64_t a, int64_t b, int i, int32_t m) {
        const int64_t q = prime(core, m + i);
        const auto qp = static_cast<int64_t>(*core.context().montgomery_constants(m + i, 0, false));
        return mont_product(mod(a, q), mod(b, q), q, qp);
    }
};

TEST_F(KeyGeneration, SecretKeyIsTernaryAndTheSameInEveryRow) {
    auto key = core.create_secret_key(P.max_level());
    EXPECT_EQ(key->flags(), data_flag::ntt_3d | data_flag::extended | data_flag::gl_key_form);
    EXPECT_EQ(key->height(), 1);
    EXPECT_EQ(key->row_count(), P.chain_count(P.level_moduli_id(P.max_level()), true));
    const std::vector<int64_t> c = coefficients(*key);
    // Slots 0, 1 and 2 count the values -1, 0 and 1. The range assertions come before the
    // increment because another value would index outside the array.
    int counts[3] = {0, 0, 0};
    for (int64_t v : c) {
        ASSERT_GE(v, -1);
        ASSERT_LE(v, 1);
        ++counts[v + 1];
    }
    // A uniform ternary draw gives about T / 3 of each value. Half of that is a loose floor, which
    // catches a missing or rare value without failing on ordinary random variation.
    for (int k : counts) EXPECT_GT(k, T / 6);
}

TEST_F(KeyGeneration, EveryKeyKindSatisfiesItsEquation) {
    const int32_t top = P.max_level();
    auto key = core.create_secret_key(top);
    const int32_t km = key->moduli_id();
    const Polynomial4D& s = *key->polynomial(0);
    const std::vector<int64_t> c = coefficients(*key);
    // One secret key made at the top level serves both rounds. At top - 1 the switching key starts
    // further along the prime chain than the secret key, so that round exercises the row offsets
    // in check_equation.
    for (int32_t level : {top, top - 1}) {
        SCOPED_TRACE("level " + std::to_string(level));
        {
            SCOPED_TRACE("trio to duo");
            auto k = core.create_trio_to_duo_key(*key, level);
            // Here s' is s squared. The product is taken word by word on the transformed key,
            // which is already tiled, so no trip through coefficients is needed.
            auto square = core.new_extended_polynomial(km, true);
            core.mont_mult(s, s, *square, km, key->row_count());
            check_equation(*k->key(), *square, km, s, km, level);
            EXPECT_EQ(k->level(), level);
        }
        {
            SCOPED_TRACE("conjugation");
            auto k = core.create_conjugation_key(*key, level);
            check_equation(*k->key(), *tiled_key(conjugated(c), km), km, s, km, level);
        }
        {
            SCOPED_TRACE("transposition");
            auto k = core.create_transposition_key(*key, level);
            EXPECT_EQ(k->key()->flags(), data_flag::extended | data_flag::ntt_4d);
            // Transposition exchanges width and height, so the source no longer fits the tiled
            // form. The key is first expanded to full height in NTT 4D form, and the swap is then
            // made on the transformed words.
            auto st = full_key(full_coefficients(c), km);
            transpose_halves(*st, key->row_count());
            check_equation(*k->key(), *st, km, s, km, level);
        }
        {
            SCOPED_TRACE("conjugate transposition and quad to duo");
            auto k = core.create_conjugate_transposition_key(*key, level);
            // The order is conjugation on the tiled coefficients, expansion to full height, then
            // transposition. The result serves twice: as the source of this key and as a factor of
            // the quad-to-duo source below.
            auto sct = full_key(full_coefficients(conjugated(c)), km);
            transpose_halves(*sct, key->row_count());
            check_equation(*k->key(), *sct, km, s, km, level);
            auto quad = core.create_quad_to_duo_key(*key, level);
            auto s4 = full_key(full_coefficients(c), km);
            // The quad-to-duo source is s times its conjugate transpose. The key also carries its
            // own conjugate transposition key, which is checked separately against sct.
            auto sp = core.new_extended_polynomial(km, false);
            core.mont_mult(*s4, *sct, *sp, km, key->row_count());
            check_equation(*quad->key(), *sp, km, s, km, level);
            check_equation(*quad->conjugate_transposition_key()->key(), *sct, km, s, km, level);
        }
        {
            SCOPED_TRACE("width rotation");
            const int32_t n = H;
            for (int32_t amount : {1, 3, -2}) {
                auto k = core.create_width_fixed_rotation_key(*key, level, amount);
                // Brings -amount into [0, n); the added n is needed because % keeps the sign of a
                // negative operand. With n = 16, the amounts 1, 3 and -2 give 15, 13 and 2.
                const int32_t kk = ((-amount) % n + n) % n;
                // The secret key is rotated with the table for n - kk, while the switching key
                // must carry the tables for kk. The two steps add up to n, a full turn.
                auto [sign, index] = core.context().width_rotation_tables(n - kk);
                std::vector<int64_t> rc(T);
                for (int32_t z = 0; z < D; ++z)
                    for (int32_t x = 0; x < W; ++x)
                        rc[int64_t{z} * W + x] = sign->host_indices()[x] * c[int64_t{z} * W + index->host_indices()[x]];
                // Switches from s to the rotated key.
                check_equation(*k->key(), s, km, *tiled_key(rc, km), km, level);
                auto [key_sign, key_index] = core.context().width_rotation_tables(kk);
                EXPECT_EQ(k->index_table()->host_indices(), key_index->host_indices());
                EXPECT_EQ(k->sign_table()->host_indices(), key_sign->host_indices());
                EXPECT_EQ(k->amount(), amount);
            }
        }
        {
            SCOPED_TRACE("depth rotation");
            const int32_t count = P.depth_count();
            for (int32_t amount : {1, 5}) {
                auto k = core.create_depth_fixed_rotation_key(*key, level, amount);
                // The same reduction as for width, but modulo the depth count: with 16, the
                // amounts 1 and 5 give 15 and 11. The table is then read for all D depth
                // coefficients, and no signs are involved.
                const int32_t kk = ((-amount) % count + count) % count;
                auto index = core.context().depth_rotation_table(count - kk);
                std::vector<int64_t> rc(T);
                for (int32_t z = 0; z < D; ++z)
                    for (int32_t x = 0; x < W; ++x)
                        rc[int64_t{z} * W + x] = c[int64_t{index->host_indices()[z]} * W + x];
                check_equation(*k->key(), s, km, *tiled_key(rc, km), km, level);
                EXPECT_EQ(k->index_table()->host_indices(), core.context().depth_rotation_table(kk)->host_indices());
            }
        }
    }
}

// Sources that don't depend on the height give keys of height 1. Those involving a transposition
// need all H height words, and so does the conjugate transposition key inside the quad-to-duo key.
TEST_F(KeyGeneration, KeysFromTiledSourcesAreTiledAndTheOthersFull) {
    auto key = core.create_secret_key(P.max_level());
    const int32_t l = P.max_level();
    const DataFlags tiled = data_flag::extended | data_flag::ntt_3d | data_flag::gl_key_form;
    const DataFlags full = data_flag::extended | data_flag::ntt_4d;
    EXPECT_EQ(core.create_trio_to_duo_key(*key, l)->key()->flags(), tiled);
    EXPECT_EQ(core.create_conjugation_key(*key, l)->key()->flags(), tiled);
    EXPECT_EQ(core.create_width_fixed_rotation_key(*key, l, 1)->key()->flags(), tiled);
    EXPECT_EQ(core.create_depth_fixed_rotation_key(*key, l, 1)->key()->flags(), tiled);
    EXPECT_EQ(core.create_transposition_key(*key, l)->key()->flags(), full);
    EXPECT_EQ(core.create_conjugate_transposition_key(*key, l)->key()->flags(), full);
    auto quad = core.create_quad_to_duo_key(*key, l);
    EXPECT_EQ(quad->key()->flags(), full);
    EXPECT_EQ(quad->conjugate_transposition_key()->key()->flags(), full);
    EXPECT_EQ(core.create_trio_to_duo_key(*key, l)->key()->height(), 1);
    EXPECT_EQ(core.create_transposition_key(*key, l)->key()->height(), H);
}

TEST(KeyGenerationShapes, RotationKeyAmountsForLogWidth5AndLogDepth8) {
    MorvoConfig config;
    config.log_width = 5;
    config.log_depth_count = 8;
    MorvoEngineCore core(config);
    auto key = core.create_secret_key(0);
    auto rotation = core.create_rotation_key(*key, 0);
    std::vector<int32_t> width, depth;
    for (const auto& k : rotation->width_keys()) width.push_back(k->amount());
    for (const auto& k : rotation->depth_keys()) depth.push_back(k->amount());
    // The amounts are the powers of two below half the width (16) and below the depth count (256).
    // Sums of them reach the amounts between: 13 = 8 + 4 + 1.
    EXPECT_EQ(width, (std::vector<int32_t>{1, 2, 4, 8}));
    EXPECT_EQ(depth, (std::vector<int32_t>{1, 2, 4, 8, 16, 32, 64, 128}));
    EXPECT_EQ(rotation->level(), 0);
}

TEST(KeyGenerationShapes, DefaultShapeTiledKeys) {
    MorvoEngineCore core{MorvoConfig{}};
    const MorvoParameters& P = core.parameters();
    auto key = core.create_secret_key(P.max_level());
    const DataFlags tiled = data_flag::extended | data_flag::ntt_3d | data_flag::gl_key_form;
    EXPECT_EQ(core.create_trio_to_duo_key(*key, P.max_level())->key()->flags(), tiled);
    EXPECT_EQ(core.create_conjugation_key(*key, P.max_level())->key()->flags(), tiled);
    auto rotation = core.create_rotation_key(*key, P.max_level());
    EXPECT_EQ(rotation->width_keys().size(), 5u);
    EXPECT_EQ(rotation->depth_keys().size(), 8u);
}

// A full-height switching key of the default shape holds 0.6 GB.
TEST(KeyGenerationShapes, DefaultShapeFullHeightKeys) {
    // The variable's presence is what counts, so any value enables the run. Each key below is a
    // temporary released at the end of its statement, which keeps keys of different kinds from
    // occupying memory together.
    if (std::getenv("OSTREL_HEAVY_TESTS") == nullptr) GTEST_SKIP() << "needs OSTREL_HEAVY_TESTS=1";
    MorvoEngineCore core{MorvoConfig{}};
    const MorvoParameters& P = core.parameters();
    auto key = core.create_secret_key(P.max_level());
    const DataFlags full = data_flag::extended | data_flag::ntt_4d;
    EXPECT_EQ(core.create_transposition_key(*key, P.max_level())->key()->flags(), full);
    EXPECT_EQ(core.create_conjugate_transposition_key(*key, P.max_level())->key()->flags(), full);
    EXPECT_EQ(core.create_quad_to_duo_key(*key, P.max_level())->key()->flags(), full);
}

}  // namespace
}  // namespace ostrel::fhe
