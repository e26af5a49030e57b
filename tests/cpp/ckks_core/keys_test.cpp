// link: ostrel_ckks_core
// Sampling and key generation of the engine core: the distributions of the sampled rows, secret keys whose
// rows all lift to the same small coefficients, sparse keys of an exact weight, and public keys (single
// and multiparty) whose b + a s is a small error.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <stdexcept>

#include "ckks_core/ckks_core_test_support.h"
#include "ostrel/data/key_data.h"

namespace ostrel::fhe {
namespace {

using test::centred_row;
using test::coefficient_form;
using test::core13;
using test::core_for;

// The discrete Gaussian never exceeds 31 in magnitude.
constexpr int64_t kGaussianBound = 31;

// The coefficients of an NTT-form secret key, checked to agree on every row (special primes included).
std::vector<int64_t> secret_coefficients(CKKSEngineCore& c, const SecretKey& key) {
    const int32_t id = key.moduli_id();
    const int32_t rows = key.row_count();
    auto coefficients = coefficient_form(c, key.polynomial(0), id, rows);
    const auto first = centred_row(c, coefficients.get(), id, 0);
    for (int32_t r = 1; r < rows; ++r) EXPECT_EQ(centred_row(c, coefficients.get(), id, r), first) << "row " << r;
    return first;
}

// b + a s over the first `rows` rows of a key's basis, in coefficient form, row by row.
std::vector<std::vector<int64_t>> key_error(CKKSEngineCore& c, const ResiduePolynomial* b, const ResiduePolynomial* a,
                                            const ResiduePolynomial* s, int32_t id, int32_t rows) {
    auto sum = c.new_polynomial(id, rows, 0, c.context().coeff_count());
    c.mont_mult(a, s, sum.get(), id, rows, 0, 0);
    c.mont_add_reduce(sum.get(), b, sum.get(), id, rows, 0, 0, 0);
    auto coefficients = coefficient_form(c, sum.get(), id, rows);
    std::vector<std::vector<int64_t>> out;
    for (int32_t r = 0; r < rows; ++r) out.push_back(centred_row(c, coefficients.get(), id, r));
    return out;
}

int64_t max_magnitude(const std::vector<int64_t>& v) {
    int64_t m = 0;
    for (int64_t x : v) m = std::max<int64_t>(m, std::llabs(x));
    return m;
}

TEST(Sampling, RowsLieInTheirRanges) {
    CKKSEngineCore& c = core13();
    const int32_t n = c.context().coeff_count();
    const auto range_of = [n](const Polynomial& p) { return std::set<int64_t>(p.row(0), p.row(0) + n); };
    EXPECT_EQ(range_of(*c.sample_ternary()), (std::set<int64_t>{-1, 0, 1}));
    EXPECT_EQ(range_of(*c.sample_binary()), (std::set<int64_t>{0, 1}));
    const auto gaussian = c.sample_gaussian();
    EXPECT_LE(max_magnitude(std::vector<int64_t>(gaussian->row(0), gaussian->row(0) + n)), kGaussianBound);

    const int32_t id = c.level_moduli_id(1);
    auto residues = c.new_extended_polynomial(id);
    c.sample_uniform_residues(residues.get(), id, true);
    const uint64_t* q = c.context().moduli(id, false);
    for (int32_t r = 0; r < residues->row_count(); ++r)
        for (int32_t j = 0; j < n; ++j) ASSERT_LT(static_cast<uint64_t>(residues->row(r)[j]), q[r]);

    // A weight of N needs N + 1 positions: the row is long enough to hold them.
    auto positions = c.sample_positions(n);
    ASSERT_GE(positions->coeff_count(), static_cast<uint32_t>(n + 1));
    for (int32_t j = 0; j <= n; ++j) ASSERT_LT(static_cast<uint64_t>(positions->row(0)[j]), static_cast<uint64_t>(n));
}

TEST(SecretKey, RowsLiftToTernaryCoefficients) {
    CKKSEngineCore& c = core13();
    const int level = c.parameters().max_level();
    auto key = c.create_secret_key(level);
    EXPECT_EQ(key->flags(), data_flag::ntt | data_flag::extended);
    EXPECT_EQ(key->moduli_id(), c.level_full_key_ntt_moduli_id(level));
    EXPECT_EQ(key->row_count(), c.parameters().chain_count(key->moduli_id(), true));
    const auto s = secret_coefficients(c, *key);
    std::map<int64_t, int> counts;
    for (int64_t x : s) ++counts[x];
    EXPECT_EQ(counts.size(), 3u);
    // Each value has probability 1/3; a quarter of N is far below any plausible count.
    for (int64_t v : {-1, 0, 1}) EXPECT_GT(counts[v], c.context().coeff_count() / 4) << v;
}

TEST(SecretKey, CustomCoefficientsAreKept) {
    CKKSEngineCore& c = core13();
    const int32_t n = c.context().coeff_count();
    std::vector<int64_t> values(static_cast<size_t>(n));
    for (int32_t j = 0; j < n; ++j) values[j] = (j * 7) % 5 - 2;
    auto key = c.create_custom_secret_key(values.data(), 1);
    EXPECT_EQ(key->flags(), data_flag::ntt | data_flag::extended);
    EXPECT_EQ(key->moduli_id(), c.level_moduli_id(1));
    EXPECT_EQ(secret_coefficients(c, *key), values);
}

TEST(SecretKey, SparseKeysHaveExactlyTheirWeight) {
    CKKSEngineCore& c = core13();
    const int32_t n = c.context().coeff_count();
    const int level = c.parameters().max_level();
    for (int32_t h : {1, 128, n}) {
        auto key = c.create_sparse_secret_key(h, level);
        EXPECT_EQ(key->flags(), data_flag::ntt | data_flag::sparse | data_flag::extended);
        int32_t nonzero = 0;
        for (int64_t x : secret_coefficients(c, *key)) {
            ASSERT_LE(std::llabs(x), 1);
            nonzero += x != 0;
        }
        EXPECT_EQ(nonzero, h);
    }
}

TEST(SecretKey, SparseWeightOutsideTheRingIsRefused) {
    CKKSEngineCore& c = core13();
    const int32_t n = c.context().coeff_count();
    const struct {
        int32_t h;
        const char* message;
    } cases[] = {
        {n + 1, "Create Sparse Secret Key: the given hamming weight is bigger than the coefficient count."},
        {0, "Create Sparse Secret Key: the given hamming weight must be at least 1."},
        {-5, "Create Sparse Secret Key: the given hamming weight must be at least 1."},
    };
    for (const auto& t : cases) {
        try {
            c.create_sparse_secret_key(t.h, 1);
            ADD_FAILURE() << "no error for " << t.h;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), t.message);
        }
    }
}

// b + a s = e, a Gaussian error, on every row of the key; also for a key below the secret's level, which
// reads the tail of the secret's rows.
TEST(PublicKey, DecryptsToASmallError) {
    CKKSEngineCore& c = core13();
    const int top = c.parameters().max_level();
    auto secret = c.create_secret_key(top);
    for (int level : {top, 0}) {
        auto key = c.create_public_key(*secret, level);
        const int32_t id = c.level_moduli_id(level);
        EXPECT_EQ(key->flags(), data_flag::ntt);
        EXPECT_EQ(key->moduli_id(), id);
        EXPECT_EQ(key->polynomial_count(), 2);
        const int32_t rows = c.parameters().chain_count(id, false);
        const auto error = key_error(c, key->polynomial(0), key->polynomial(1), c.view_at(*secret, 0, id), id, rows);
        EXPECT_LE(max_magnitude(error[0]), kGaussianBound);
        EXPECT_GT(max_magnitude(error[0]), 0);
        for (int32_t r = 1; r < rows; ++r) EXPECT_EQ(error[r], error[0]) << "row " << r;
    }
}

TEST(PublicKey, MultipartyKeyIsTheSumOfTheShares) {
    CKKSEngineCore& c = core_for(SchemePreset::P8, 14);
    const int level = c.parameters().max_level();
    const int32_t id = c.level_moduli_id(level);
    const int32_t rows = c.parameters().chain_count(id, true);
    constexpr int kParties = 3;

    auto a = c.create_public_key_a(level);
    EXPECT_EQ(a->flags(), data_flag::ntt | data_flag::extended);
    EXPECT_EQ(a->row_count(), rows);
    std::vector<std::unique_ptr<SecretKey>> secrets;
    std::vector<std::unique_ptr<PublicKeyB>> shares;
    for (int i = 0; i < kParties; ++i) {
        secrets.push_back(c.create_secret_key(level));
        shares.push_back(c.create_public_key_b(*secrets.back(), *a, level));
        EXPECT_EQ(shares.back()->flags(), data_flag::ntt | data_flag::extended);
        // Each share is b_i = e_i - a s_i on every row, the special primes included.
        const auto error =
            key_error(c, shares.back()->polynomial(0), a->polynomial(0), secrets.back()->polynomial(0), id, rows);
        for (int32_t r = 0; r < rows; ++r) EXPECT_LE(max_magnitude(error[r]), kGaussianBound) << r;
    }
    std::vector<const PublicKeyB*> share_list;
    for (const auto& s : shares) share_list.push_back(s.get());
    auto joint = c.create_multiparty_public_key(share_list, *a, level);
    EXPECT_EQ(joint->flags(), data_flag::ntt | data_flag::multiparty | data_flag::extended);
    EXPECT_EQ(joint->row_count(), rows);

    // Against the joint secret s = sum s_i the joint key is small: the sum of the parties' errors.
    auto s = c.new_extended_polynomial(id);
    c.copy_rows(secrets[0]->polynomial(0), s.get(), rows, 0, 0);
    for (int i = 1; i < kParties; ++i)
        c.mont_add_reduce(s.get(), secrets[i]->polynomial(0), s.get(), id, rows, 0, 0, 0);
    const auto error = key_error(c, joint->polynomial(0), joint->polynomial(1), s.get(), id, rows);
    for (int32_t r = 0; r < rows; ++r) EXPECT_LE(max_magnitude(error[r]), kParties * kGaussianBound) << r;
}

}  // namespace
}  // namespace ostrel::fhe
