// link: ostrel_ckks_core
// Key switching of the engine core on preset 6: the digit partitions and their extension constants
// against plain modular arithmetic, the exact extension of a digit and the division by the special primes
// against big-integer arithmetic (and the row-fused division against the composition of primitives word
// for word), the row-fused switch of the flat layouts against the whole-polynomial switch word for word
// (and the single-row path against the row path), relinearization precision, and rotations and
// conjugation on the decoded slots, plain and hoisted. On preset 21, whose digits mix prime sizes, the
// mixed-radix digits against Garner's method.
#include <gtest/gtest.h>

#include <complex>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "ckks_core/ckks_core_test_support.h"
#include "ckks_core/key_switching_support.h"
#include "ostrel/ckks/core/ckks_engine_core.h"
#include "ostrel/ckks/core/residue_forms.h"
#include "ostrel/data/automorphism_key.h"
#include "ostrel/data/key_data.h"
#include "ostrel/data/key_switcher.h"
#include "ostrel/data/permutation_parameters_2d.h"
#include "ostrel/data/polynomial.h"
#include "ostrel/data/relinearization_key.h"
#include "ostrel/data/rotation_key.h"
#include "ostrel/data/unit_texts.h"
#include "ostrel/params/modular.h"
#include "ostrel/params/wide_uint.h"

namespace ostrel::fhe {
namespace {

using test::expect_same_words;
using test::fresh_ciphertext;
using test::max_error;
using test::switching_core;

constexpr uint64_t kR = uint64_t{1} << 62;

uint64_t mulmod(uint64_t a, uint64_t b, uint64_t q) {
    return static_cast<uint64_t>(static_cast<unsigned __int128>(a) * b % q);
}

uint64_t inverse(uint64_t a, uint64_t q) {
    return static_cast<uint64_t>(mod_inverse(static_cast<int64_t>(a % q), static_cast<int64_t>(q)));
}

WideUInt wide(uint64_t v) { return WideUInt::normalize({WideUInt::Cell{v}}); }

// The integer in [0, q_0 ... q_(k-1)) with the given residues, by Garner's method.
WideUInt crt(const std::vector<uint64_t>& residues, const std::vector<uint64_t>& moduli) {
    WideUInt x = wide(residues[0] % moduli[0]);
    WideUInt m = wide(moduli[0]);
    for (size_t i = 1; i < moduli.size(); ++i) {
        const uint64_t q = moduli[i];
        const uint64_t have = WideUInt::mod(x, q);
        const uint64_t diff = (residues[i] % q + q - have) % q;
        const uint64_t t = mulmod(diff, inverse(WideUInt::mod(m, q), q), q);
        x = WideUInt::add(x, WideUInt::multiply(m, t));
        WideUInt::multiply_in_place(m, q);
    }
    return x;
}

// The three preset-6 shapes: single-row digits (log N 13), digits of two rows (log N 14, 2 special primes)
// and of three rows with a shorter top digit (log N 14, 3 special primes).
struct Shape {
    int log_n;
    int specials;
};
const Shape kShapes[] = {{13, 1}, {14, 2}, {14, 3}};

std::string shape_name(const Shape& s) { return "logN" + std::to_string(s.log_n) + "_K" + std::to_string(s.specials); }

class KeySwitching : public ::testing::TestWithParam<Shape> {
protected:
    CKKSEngineCore& c = switching_core(SchemePreset::P6, GetParam().log_n, GetParam().specials);
    const CKKSParameters& p = c.parameters();
    const int N = c.context().coeff_count();
    const int level = p.key_level();
    const int id = p.level_moduli_id(level);
    std::mt19937_64 rng{static_cast<uint64_t>(GetParam().log_n * 10 + GetParam().specials)};

    uint64_t q(int row, int basis) const { return c.context().moduli(basis, false)[row]; }

    // A polynomial of basis `basis` with random canonical residues on its first `rows` rows.
    std::unique_ptr<Polynomial> random_rows(int basis, int rows, DataFlags flags) {
        auto poly = c.new_polynomial(basis, rows, flags, N);
        for (int r = 0; r < rows; ++r)
            for (int j = 0; j < N; ++j) poly->row(r)[j] = static_cast<int64_t>(rng() % q(r, basis));
        return poly;
    }
};

TEST_P(KeySwitching, PartitionCacheMemoisesEachPairOfBases) {
    PartitionCache& cache = c.partition_cache();
    const int lower = p.level_moduli_id(0);
    const auto& digits = cache.partition_indices(id, id);
    EXPECT_EQ(digits, p.key_switch_partitions(id, id));
    EXPECT_EQ(&cache.partition_indices(id, id), &digits);
    const auto* parameters = cache.partition_parameters(id, id);
    EXPECT_EQ(cache.partition_parameters(id, id), parameters);
    ASSERT_EQ(parameters->size(), digits.size());

    // (lower, id) and (id, lower) are different entries; the lower basis's digits keep the key's numbers.
    const size_t before = cache.partition_entry_count();
    const auto& low_digits = cache.partition_indices(lower, id);
    cache.partition_indices(id, lower);
    EXPECT_EQ(cache.partition_entry_count(), before + 2);
    ASSERT_FALSE(low_digits.empty());
    EXPECT_EQ(low_digits.back().partition_index, digits.back().partition_index);
}

// The constants of every digit, from their definitions with plain modular arithmetic.
TEST_P(KeySwitching, PartitionParametersMatchTheirDefinitions) {
    const auto& digits = c.partition_cache().partition_indices(id, id);
    const auto& parameters = *c.partition_cache().partition_parameters(id, id);
    const int n = p.chain_count(id, true);
    for (size_t k = 0; k < digits.size(); ++k) {
        const ModuliPartition& digit = digits[k];
        const CKKSPartitionParameters2D& params = parameters[k];
        const int d = digit.count;
        ASSERT_EQ(params.count(), d - 1);
        ASSERT_EQ(params.next_sizes().size(), static_cast<size_t>(d > 2 ? d - 2 : 0));
        ASSERT_EQ(params.basis_sizes(), std::vector<int32_t>(d > 1 ? d - 1 : 0, n));
        for (int j = 1; j < d; ++j) {
            // W = q_0 ... q_(j-1) modulo the row in question.
            auto product_mod = [&](uint64_t m) {
                uint64_t w = 1;
                for (int i = 0; i < j; ++i) w = mulmod(w, q(digit.indices[i], id) % m, m);
                return w;
            };
            const uint64_t qj = q(digit.indices[j], id);
            EXPECT_EQ(*params.inverses(j - 1, false), mulmod(inverse(product_mod(qj), qj), kR % qj, qj));
            for (int i = j + 1; i < d; ++i) {
                const uint64_t qi = q(digit.indices[i], id);
                EXPECT_EQ(params.next_products(j - 1, false)[i - j - 1], mulmod(product_mod(qi), kR % qi, qi));
            }
            for (int row = 0; row < n; ++row) {
                const uint64_t m = q(row, id);
                EXPECT_EQ(params.basis_products(j - 1, false)[row],
                          mulmod(mulmod(product_mod(m), kR % m, m), kR % m, m))
                    << "digit " << k << " j " << j << " row " << row;
            }
        }
    }
}

// Each digit's value X (its residues combined exactly) reaches every row p of the key basis as X mod p.
TEST_P(KeySwitching, DigitExtensionIsExact) {
    const int levels = p.chain_count(id, false);
    const int n = p.chain_count(id, true);
    auto x = random_rows(id, levels, 0);
    // A row at q stands for zero, as the inverse transform may leave it.
    x->row(0)[1] = static_cast<int64_t>(q(0, id));
    const auto& digits = c.partition_cache().partition_indices(id, id);
    const auto& parameters = *c.partition_cache().partition_parameters(id, id);
    for (size_t k = 0; k < digits.size(); ++k) {
        const ModuliPartition& digit = digits[k];
        auto v = c.new_integer_rows(digit.count);
        auto t = c.new_extended_polynomial(id);
        c.mixed_radix_digits(x.get(), v.get(), digit, parameters[k]);
        c.extend_digit(v.get(), t.get(), digit, parameters[k], id);
        auto coefficients = c.new_extended_polynomial(id);
        leave_ntt_form(c, t.get(), coefficients.get(), id, n);
        std::vector<uint64_t> moduli;
        for (int row : digit.indices) moduli.push_back(q(row, id));
        for (int j = 0; j < N; j += 5) {
            std::vector<uint64_t> residues;
            for (int row : digit.indices) residues.push_back(static_cast<uint64_t>(x->row(row)[j]));
            const WideUInt value = crt(residues, moduli);
            for (int row = 0; row < n; ++row)
                ASSERT_EQ(static_cast<uint64_t>(coefficients->row(row)[j]) % q(row, id),
                          WideUInt::mod(value, q(row, id)))
                    << "digit " << k << " row " << row << " word " << j;
        }
    }
}

// Preset 21 lays three 54-bit primes and a 40-bit one in one digit (the bootstrapping primes over the
// user's), so the first residue of that digit may exceed twice a later prime. The mixed-radix digits of
// every digit of its key basis are still Garner's digits in [0, q_j), word for word, and each digit's
// value reaches every row of the key basis exactly. Needs the log N 16 tables, no keys.
TEST(ExtendedKeySwitching, DigitsOverUnequalPrimesAreGarnersDigits) {
    CKKSEngineCore& c = switching_core(SchemePreset::P21, 16, 4);
    const CKKSParameters& p = c.parameters();
    const int id = p.level_moduli_id(p.key_level());
    const int N = c.context().coeff_count();
    const int n = p.chain_count(id, true);
    const uint64_t* moduli = c.context().moduli(id, false);
    std::mt19937_64 rng(21);
    auto x = c.new_polynomial(id, p.chain_count(id, false), 0, N);
    for (int r = 0; r < p.chain_count(id, false); ++r)
        for (int j = 0; j < N; ++j) x->row(r)[j] = static_cast<int64_t>(rng() % moduli[r]);
    const auto& digits = c.partition_cache().partition_indices(id, id);
    const auto& parameters = *c.partition_cache().partition_parameters(id, id);
    bool unequal = false;
    for (size_t k = 0; k < digits.size(); ++k) {
        const ModuliPartition& digit = digits[k];
        std::vector<uint64_t> primes;
        for (int row : digit.indices) primes.push_back(moduli[row]);
        for (uint64_t q : primes) unequal = unequal || primes[0] / 2 >= q;
        auto v = c.new_integer_rows(digit.count);
        auto t = c.new_extended_polynomial(id);
        c.mixed_radix_digits(x.get(), v.get(), digit, parameters[k]);
        c.extend_digit(v.get(), t.get(), digit, parameters[k], id);
        auto coefficients = c.new_extended_polynomial(id);
        leave_ntt_form(c, t.get(), coefficients.get(), id, n);
        for (int j = 0; j < N; j += 7) {
            std::vector<uint64_t> residues;
            for (int row : digit.indices) residues.push_back(static_cast<uint64_t>(x->row(row)[j]));
            // v_i = (x_i - (v_0 + v_1 q_0 + ... )) (q_0 ... q_(i-1))^-1 mod q_i.
            for (int i = 0; i < digit.count; ++i) {
                const uint64_t q = primes[i];
                uint64_t sum = 0, weight = 1;
                for (int h = 0; h < i; ++h) {
                    sum = (sum + mulmod(static_cast<uint64_t>(v->row(h)[j]) % q, weight, q)) % q;
                    weight = mulmod(weight, primes[h] % q, q);
                }
                const uint64_t want = i == 0 ? residues[0] : mulmod((residues[i] + q - sum) % q, inverse(weight, q), q);
                ASSERT_EQ(static_cast<uint64_t>(v->row(i)[j]), want)
                    << "digit " << k << " position " << i << " word " << j;
            }
            if (j % 49 != 0) continue;
            const WideUInt value = crt(residues, primes);
            for (int row = 0; row < n; ++row)
                ASSERT_EQ(static_cast<uint64_t>(coefficients->row(row)[j]) % moduli[row],
                          WideUInt::mod(value, moduli[row]))
                    << "digit " << k << " row " << row << " word " << j;
        }
    }
    EXPECT_TRUE(unequal) << "no digit of preset 21 holds a prime below half its first";
}

// z = floor(Y / P) - delta on every level row, one delta in [0, K - 1] per coefficient: each special prime
// is removed with its residue as it stands, which may be its lazy representative one prime too high. The
// row-fused division gives the words of the composition of whole-polynomial primitives, in place or not.
TEST_P(KeySwitching, DivisionBySpecialPrimes) {
    const int levels = p.chain_count(id, false);
    const int n = p.chain_count(id, true);
    const int specials = p.special_prime_count();
    auto y = random_rows(id, n, data_flag::extended);
    auto y_ntt = c.new_extended_polynomial(id);
    enter_ntt_form(c, y.get(), y_ntt.get(), id, n);
    const auto tables = c.context().mod_down_inverses(id, false);

    std::vector<std::unique_ptr<Polynomial>> results;
    {
        // The composition: inverse transform out of Montgomery form, [0, q), then one special prime at a
        // time, the last first, subtracted from every lower row and divided out.
        auto w = c.new_extended_polynomial(id);
        c.intt(y_ntt.get(), w.get(), id, 0, n, 0, 0);
        c.mont_enter_exit(w.get(), w.get(), id, 0, n, 0, 0);
        c.reduce_2q_to_q(w.get(), w.get(), id, 0, n, 0, 0);
        int rows = n;
        for (int i = 0; i < specials; ++i) {
            --rows;
            c.mont_sub_tiled_enter(w.get(), w.get(), w.get(), tables[i], id, 0, rows, 0, rows, 0);
        }
        auto z = c.new_basis_polynomial(id);
        c.make_unsigned_reduce(w.get(), z.get(), id, rows);
        results.push_back(std::move(z));
    }
    for (bool in_place : {false, true}) {
        auto source = c.new_extended_polynomial(id);
        c.copy_rows(y_ntt.get(), source.get(), n, 0, 0);
        auto z = c.new_basis_polynomial(id);
        c.divide_by_special_primes(source.get(), z.get(), tables, in_place);
        if (!in_place) {
            for (int r = 0; r < n; ++r) ASSERT_EQ(0, std::memcmp(source->row(r), y_ntt->row(r), 8 * size_t(N)));
        }
        results.push_back(std::move(z));
    }
    for (size_t k = 1; k < results.size(); ++k)
        for (int r = 0; r < levels; ++r)
            ASSERT_EQ(0, std::memcmp(results[0]->row(r), results[k]->row(r), 8 * size_t(N))) << "result " << k;

    std::vector<uint64_t> moduli;
    for (int r = 0; r < n; ++r) moduli.push_back(q(r, id));
    for (int j = 0; j < N; j += 11) {
        std::vector<uint64_t> residues;
        for (int r = 0; r < n; ++r) residues.push_back(static_cast<uint64_t>(y->row(r)[j]));
        WideUInt quotient = crt(residues, moduli);
        for (int s = 0; s < specials; ++s) quotient = WideUInt::divide(quotient, moduli[levels + s]);
        int delta = -1;
        for (int r = 0; r < levels; ++r) {
            const uint64_t qr = moduli[r];
            const uint64_t have = static_cast<uint64_t>(results[0]->row(r)[j]);
            ASSERT_LT(have, qr);
            const uint64_t floor_mod = WideUInt::mod(quotient, qr);
            const int row_delta = static_cast<int>((floor_mod + qr - have) % qr);
            if (delta < 0) delta = row_delta;
            ASSERT_EQ(row_delta, delta) << "word " << j << " row " << r;
        }
        ASSERT_LE(delta, specials - 1) << "word " << j;
    }
}

struct Keys {
    std::unique_ptr<SecretKey> secret;
    std::unique_ptr<PublicKey> public_key;
    std::unique_ptr<RelinearizationKey> relinearization;
    std::unique_ptr<FixedRotationKey> rotation;
    std::unique_ptr<ConjugationKey> conjugation;
};

const Keys& keys_for(CKKSEngineCore& c, int delta) {
    static std::map<std::pair<CKKSEngineCore*, int>, Keys> all;
    Keys& k = all[{&c, delta}];
    if (!k.secret) {
        const int level = c.parameters().key_level();
        k.secret = c.create_secret_key(level);
        k.public_key = c.create_public_key(*k.secret, level);
        k.relinearization = c.create_relinearization_key(*k.secret, level);
        k.rotation = c.create_fixed_rotation_key(*k.secret, level, delta);
        k.conjugation = c.create_conjugation_key(*k.secret, level);
    }
    return k;
}

// The row-fused switch of the flat layouts (extension, key products and division row by row, the input's
// known NTT rows reused, the text's own polynomials folded in) gives the words of the whole-polynomial
// switch, which extends each digit, multiplies and sums through one primitive per step.
TEST_P(KeySwitching, RowFusedSwitchEqualsWholePolynomialSwitch) {
    const Keys& k = keys_for(c, 5);
    const auto x = fresh_ciphertext(c, *k.public_key, test::random_reals(c.context().slot_count(), 1.0, 1), level);
    const auto y = fresh_ciphertext(c, *k.public_key, test::random_reals(c.context().slot_count(), 1.0, 2), level);
    const auto product = c.multiply(*c.ntt_ciphertext(*x), *c.ntt_ciphertext(*y));
    const int a = x->moduli_id();
    ASSERT_EQ(product->moduli_id(), a);
    const KeySwitchingKey& key = *k.relinearization->key();
    const auto& digits = c.partition_cache().partition_indices(a, key.moduli_id());
    const auto& parameters = *c.partition_cache().partition_parameters(a, key.moduli_id());
    const auto tables = c.context().mod_down_inverses(a, false);
    const auto whole = [&](const ResiduePolynomial* coefficients) {
        return p.special_prime_count() == 1 ? c.create_key_switcher_rows(coefficients, key, digits, tables, a)
                                            : c.create_key_switcher(coefficients, key, digits, parameters, tables, a);
    };

    expect_same_words(c, *whole(c.view(*x, 1)), *c.key_switch(c.view(*x, 1), key, a), "key_switch");

    // An NTT-form input: c2 of the product, through its coefficient form.
    auto c2 = c.new_basis_polynomial(a);
    c.intt_polynomial(c.view(*product, 2), c2.get(), a);
    const auto switched = whole(c2.get());
    expect_same_words(c, *switched, *c.key_switch_ntt(c.view(*product, 2), key, a), "key_switch_ntt");

    // Relinearization: c0 and c1 in coefficient form plus the switch of c2.
    auto relinearized = c.new_unit_ciphertext(flags_and(product->flags(), flags_not(data_flag::ntt)), a, 2);
    const int rows = c.chain_count_of(*relinearized);
    for (int i = 0; i < 2; ++i) {
        c.intt_polynomial(c.view(*product, i), c.view(*relinearized, i), a);
        c.mont_add_reduce(c.view(*relinearized, i), c.view(*switched, i), c.view(*relinearized, i), a, rows, 0, 0, 0);
    }
    c.clear_rows_outside_basis(*relinearized);
    expect_same_words(c, *relinearized, *c.relinearize(*product, *k.relinearization), "relinearize");

    // A rotation against its hoisted form, which extends and multiplies through whole polynomials.
    const auto decomposition = c.decompose(*x);
    expect_same_words(c, *c.rotate_decomposed(*x, *decomposition, *k.rotation), *c.rotate(*x, *k.rotation),
                      "rotate_decomposed vs rotate");
}

// With one special prime the NTT-form switch has two whole-polynomial bodies: the one that reuses the
// input's known transform row and the one that lifts every row.
TEST_P(KeySwitching, SingleRowPathEqualsRowPath) {
    if (p.special_prime_count() != 1) GTEST_SKIP() << "single-row digits need one special prime";
    const Keys& k = keys_for(c, 5);
    const auto x = fresh_ciphertext(c, *k.public_key, test::random_reals(c.context().slot_count(), 1.0, 3), level);
    const auto x_ntt = c.ntt_ciphertext(*x);
    const int a = x->moduli_id();
    const KeySwitchingKey& key = *k.relinearization->key();
    const auto& digits = c.partition_cache().partition_indices(a, key.moduli_id());
    const auto tables = c.context().mod_down_inverses(a, false);
    auto single =
        c.create_key_switcher_single(c.view(*x_ntt, 1), c.view(*x, 1), key, digits, a, tables, p.chain_count(a, true));
    auto rows = c.create_key_switcher_rows(c.view(*x, 1), key, digits, tables, a);
    expect_same_words(c, *rows, *single, "single-row path");
}

// relinearize(multiply(a, b)) then rescale decodes to a b within 2^-18 for |a|, |b| <= 1: the product's
// error is about 2^-26 here, and relinearization adds noise divided by P.
TEST_P(KeySwitching, RelinearizedProductDecodes) {
    const Keys& k = keys_for(c, 5);
    const int n = c.context().slot_count();
    const auto a = test::random_reals(n, 1.0, 4), b = test::random_reals(n, 1.0, 5);
    std::vector<double> ab(n);
    for (int i = 0; i < n; ++i) ab[i] = a[i] * b[i];
    const auto product = c.multiply(*c.ntt_ciphertext(*fresh_ciphertext(c, *k.public_key, a, level)),
                                    *c.ntt_ciphertext(*fresh_ciphertext(c, *k.public_key, b, level)));
    const auto relinearized = c.relinearize(*product, *k.relinearization);
    EXPECT_EQ(relinearized->polynomial_count(), 2);
    EXPECT_EQ(relinearized->flags(), flags_and(product->flags(), flags_not(data_flag::ntt)));
    EXPECT_EQ(relinearized->moduli_id(), p.intt_moduli_id(product->moduli_id()));
    const auto decoded = c.decode(*c.decrypt(*c.rescale(*relinearized), *k.secret));
    EXPECT_LT(max_error(ab, decoded), 0x1p-18);
}

// On the slots: a rotation by k moves slot j to slot j + k, whether by its fixed key, through a rotation
// key's power-of-two keys, hoisted in the key basis, or from a decomposition; conjugation conjugates.
TEST_P(KeySwitching, RotationsAndConjugationOnTheSlots) {
    const int delta = 5;
    const Keys& k = keys_for(c, delta);
    const int n = c.context().slot_count();
    const auto values = test::random_complexes(n, 1.0, 6);
    const auto x = fresh_ciphertext(c, *k.public_key, values, level);
    std::vector<std::complex<double>> rotated(n), conjugated(n);
    for (int j = 0; j < n; ++j) {
        rotated[(j + delta) % n] = values[j];
        conjugated[j] = std::conj(values[j]);
    }
    const auto decode = [&](const UnitCiphertext& ct) { return c.decode_complex(*c.decrypt(ct, *k.secret)); };
    // The lowest digit holds the 60-bit base prime, as large as P, so a switch adds noise of about
    // sqrt(N) sigma per coefficient: near 2^-20 on the slots at scale 2^40.
    constexpr double kBound = 0x1p-18;

    EXPECT_LT(max_error(rotated, decode(*c.rotate(*x, *k.rotation))), kBound);
    EXPECT_LT(max_error(conjugated, decode(*c.conjugate(*x, *k.conjugation))), kBound);

    // 5 = 1 + 4 through the rotation key's keys for 1 and 4.
    const auto rotation_key = c.create_rotation_key(*k.secret, level);
    const auto& fixed = rotation_key->fixed_keys();
    EXPECT_LT(max_error(rotated, decode(*c.rotate(*c.rotate(*x, *fixed.at(0)), *fixed.at(2)))), kBound);

    // Hoisted in the key basis: x P, plus the decomposition's product with the key, permuted in NTT form,
    // divided by P once.
    const auto decomposition = c.decompose(*x);
    auto table = c.new_permutation_parameters(delta);
    const auto raised = c.scale_up_to_key_basis(*x);
    EXPECT_EQ(raised->flags(), flags_or(x->flags(), data_flag::ntt | data_flag::extended));
    const auto hoisted = c.rotate_ntt_decomposed(*raised, *decomposition, *k.rotation, *table);
    const auto back = c.reduce_from_key_basis(*hoisted);
    EXPECT_EQ(back->flags(), x->flags());
    EXPECT_EQ(back->moduli_id(), x->moduli_id());
    EXPECT_LT(max_error(rotated, decode(*back)), kBound);
    c.release(std::move(table));

    // Into the key basis and back is exact, and so the key-basis form decomposes as the text itself.
    expect_same_words(c, *x, *c.reduce_from_key_basis(*raised), "scale up and reduce");
    expect_same_words(c, *decomposition, *c.decompose_ntt(*raised), "decompose_ntt of the key-basis form");
}

INSTANTIATE_TEST_SUITE_P(Preset6, KeySwitching, ::testing::ValuesIn(kShapes),
                         [](const auto& info) { return shape_name(info.param); });

}  // namespace
}  // namespace ostrel::fhe
