// Plain and light plain matrices, the matrix multiplication key, the matrix products on both
// roads, and the rotations through composite-key contexts.
#include <gtest/gtest.h>

#include <algorithm>
#include <complex>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "arithmetic_test_support.h"
#include "engine_test_support.h"
#include "ostrel/data/bootstrap_keys.h"
#include "ostrel/data/bsgs_index.h"
#include "ostrel/data/key_switcher.h"
#include "ostrel/data/small_bootstrap_key.h"

namespace ostrel::fhe {
namespace {

using Complex = std::complex<double>;
using test::expect_message;
using test::max_error;

// Largest absolute error allowed in a slot of a matrix product. The same bound is used at 8 and at
// 256 slots, although a result slot sums n products.
constexpr double kMatrixPrecision = 0x1p-18;

// Declared without a body: only the double and Complex specialisations exist, so a call with
// another element type fails at link time.
template <class T>
std::vector<T> random_matrix(size_t n, unsigned seed);

// Fills an n by n row-major matrix with values in [-1, 1). The generator is seeded only by `seed`,
// so a failing test can be repeated with the same entries.
template <>
std::vector<double> random_matrix<double>(size_t n, unsigned seed) {
    std::mt19937 generator(seed);
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    std::vector<double> m(n * n);
    for (double& v : m) v = uniform(generator);
    return m;
}

template <>
std::vector<Complex> random_matrix<Complex>(size_t n, unsigned seed) {
    // The imaginary parts come from seed + 1, so complex seed 11 consumes real seeds 11 and 12. A
    // real matrix drawn with either seed in the same test would repeat one of its halves.
    const std::vector<double> re = random_matrix<double>(n, seed), im = random_matrix<double>(n, seed + 1);
    std::vector<Complex> m(n * n);
    for (size_t i = 0; i < m.size(); ++i) m[i] = {re[i], im[i]};
    return m;
}

// M x for every block of n values of x (one block per unit).
template <class T>
std::vector<T> apply(const std::vector<T>& m, const std::vector<T>& x, size_t n) {
    // Sized like x, not like n, so a multi-unit input gives a multi-unit result. x should hold a
    // multiple of n values: the division below rounds down and would leave a partial last block at
    // zero.
    std::vector<T> y(x.size());
    for (size_t u = 0; u < x.size() / n; ++u)
        for (size_t r = 0; r < n; ++r) {
            // Accumulates row r, whose entry for column c is m[r * n + c] in row-major order. T{}
            // starts the sum at zero for both real and complex values.
            T sum{};
            for (size_t c = 0; c < n; ++c) sum += m[r * n + c] * x[u * n + c];
            y[u * n + r] = sum;
        }
    return y;
}

// Slot k of the result holds slot k - d of the input.
std::vector<double> roll(const std::vector<double>& v, int d) {
    // The size becomes a signed int because k - d may be negative; in unsigned arithmetic it would
    // wrap before the modulo.
    const int n = static_cast<int>(v.size());
    std::vector<double> out(v.size());
    // In C++ the remainder takes the sign of the dividend, hence the added n and the second
    // modulo. With n = 8, d = 3, k = 1: -2 % 8 is -2, plus 8 is 6, so slot 1 receives slot 6.
    // Negative amounts work too: d = -1, k = 7 reads slot 0.
    for (int k = 0; k < n; ++k) out[static_cast<size_t>(k)] = v[static_cast<size_t>((((k - d) % n) + n) % n)];
    return out;
}

// An engine of `slots` slots with its keys; the matrix multiplication key at level 3 (its
// switching keys at 2), made once per suite.
struct MatrixFixture {
    // The engine has to come first because it creates every key, and the secret key second because
    // the other keys are derived from it.
    explicit MatrixFixture(int64_t slots) {
        engine.reset(engine_from_slot_count_and_max_level(slots, 3, "cpu", false, false).release());
        secret_key.reset(engine->create_secret_key());
        public_key.reset(engine->create_public_key(secret_key.get()));
        rotation_key.reset(engine->create_rotation_key(secret_key.get()));
        matrix_key.reset(engine->create_matrix_multiplication_key(secret_key.get(), 3));
    }
    size_t n() const { return static_cast<size_t>(engine->slot_count()); }
    std::unique_ptr<Ciphertext> encrypt(const std::vector<double>& v, int level) {
        return std::unique_ptr<Ciphertext>(engine->encrypt(v, public_key.get(), level));
    }
    std::unique_ptr<Ciphertext> encrypt(const std::vector<Complex>& v, int level) {
        return std::unique_ptr<Ciphertext>(engine->encrypt(v, public_key.get(), level));
    }
    // The unnamed second parameter only selects the overload, since C++ cannot overload on the
    // return type: callers pass 0.0 for real values and Complex{} for complex ones.
    std::vector<double> decrypt(Ciphertext* c, double) { return engine->decrypt(c, secret_key.get()); }
    std::vector<Complex> decrypt(Ciphertext* c, Complex) { return engine->decrypt_complex(c, secret_key.get()); }

    // Declared before the keys and therefore destroyed after them, so the engine outlives
    // everything it created for this fixture.
    std::unique_ptr<CKKSEngine> engine;
    std::unique_ptr<SecretKey> secret_key;
    std::unique_ptr<PublicKey> public_key;
    std::unique_ptr<RotationKey> rotation_key;
    std::unique_ptr<MatrixMultiplicationKey> matrix_key;
};

// Parameterised by slot count. Tests with the same count share one engine and one set of keys, so
// a test must leave them as it found them.
class MatrixSuite : public ::testing::TestWithParam<int64_t> {
protected:
    static MatrixFixture& fixture(int64_t slots) {
        static std::map<int64_t, std::unique_ptr<MatrixFixture>> fixtures;
        // Indexing inserts a null pointer the first time a slot count is seen, which triggers the
        // construction below. Later tests find the finished fixture, and it stays alive until the
        // program ends.
        auto& f = fixtures[slots];
        if (!f) f = std::make_unique<MatrixFixture>(slots);
        return *f;
    }
    MatrixFixture& f() { return fixture(GetParam()); }
    CKKSEngine& e() { return *f().engine; }
};

// ---- Encoding ----

TEST(MatrixEncoding, EightSlotsPlaceEachDiagonalPreRotatedByItsGiantStep) {
    MatrixFixture f(8);
    const size_t n = 8;
    std::vector<double> m(n * n);
    // Entries run from 0 to 63/64 and are all different, so a value taken from the wrong place is
    // off by at least 1/64, far above the 2^-20 tolerance used below.
    for (size_t i = 0; i < m.size(); ++i) m[i] = double(i) / 64.0;
    std::unique_ptr<PlainMatrix> matrix(f.engine->encode_to_plain_matrix(m, 2, false));
    EXPECT_EQ(matrix->baby_count(), 4);
    EXPECT_EQ(matrix->giant_count(), 2);
    // Giant index 0 stands for rotation 4 and index 1 for rotation 0. Diagonal d sits where giant
    // rotation plus baby rotation equals d: 5 = 4 + 1 is at (0, 1) and 2 = 0 + 2 is at (1, 2).
    EXPECT_EQ(matrix->giant_rotations(), (std::vector<int32_t>{4, 0}));
    EXPECT_EQ(matrix->baby_rotations(), (std::vector<int32_t>{0, 1, 2, 3}));
    EXPECT_EQ(matrix->unit_count(), 8);
    EXPECT_EQ(matrix->level(), 2);
    // Diagonal 5: giant 0, baby 1, slot k holding M[(k - 4) mod 8][(k - 1) mod 8].
    UnitPlaintext* unit = matrix->diagonal(0, 1);
    ASSERT_NE(unit, nullptr);
    EXPECT_TRUE(is_ntt(unit->flags()));
    EXPECT_TRUE(is_rescaled(unit->flags()));
    const std::vector<double> decoded = f.engine->decode_unit(unit);
    std::vector<double> expected(n);
    // Adding 4 and 7 modulo 8 equals subtracting 4 and 1, without going below zero in unsigned
    // arithmetic. Slot 0 expects M[4][7] = 39/64. The giant rotation by 4 follows the
    // multiplication, so slot k has to hold the entry meant for row k + 4.
    for (size_t k = 0; k < n; ++k) expected[k] = m[((k + 4) % n) * n + (k + 7) % n];
    EXPECT_LT(max_error(decoded, expected), 0x1p-20);

    // The key-basis form for the keyed road.
    std::unique_ptr<PlainMatrix> extended(f.engine->encode_to_plain_matrix(m, 2, true));
    EXPECT_TRUE(is_extended(extended->diagonal(0, 1)->flags()));

    // Given indices: those diagonals only, the list ascending; a repeat is listed twice.
    std::unique_ptr<PlainMatrix> some(f.engine->encode_to_plain_matrix(m, 2, std::vector<int>{5, 2}));
    EXPECT_EQ(some->diagonal_indices(), (std::vector<int32_t>{2, 5}));
    EXPECT_EQ(some->unit_count(), 2);
    // These are the positions of diagonals 5 and 2: a partial matrix keeps the same giant and baby
    // layout as a full one.
    EXPECT_NE(some->diagonal(0, 1), nullptr);
    EXPECT_NE(some->diagonal(1, 2), nullptr);
    std::unique_ptr<LightPlainMatrix> twice(f.engine->encode_to_light_plain_matrix(m, 2, std::vector<int>{3, 3}));
    EXPECT_EQ(twice->diagonal_indices(), (std::vector<int32_t>{3, 3}));
    // Both mentions of diagonal 3 fall on the same giant and baby position, so the list has two
    // entries but only one unit is stored.
    EXPECT_EQ(twice->unit_count(), 1);
    // An empty index list means no diagonals at all, not all of them. The matrix still reports
    // both giant rotations, so their count says nothing about how many units are present.
    std::unique_ptr<PlainMatrix> none(f.engine->encode_to_plain_matrix(m, 2, std::vector<int>{}));
    EXPECT_EQ(none->unit_count(), 0);
    EXPECT_EQ(none->giant_rotations().size(), 2u);

    CKKSEngine& e = *f.engine;
    const std::vector<double> short_matrix(n * n - 1);
    // The encoder returns an owning raw pointer. The delete matters only if the call unexpectedly
    // succeeds: the test then fails without also leaking the matrix.
    expect_message([&] { delete e.encode_to_plain_matrix(m, 0, true); },
                   "Encode Double Matrix Vector: the target level cannot be reached with the current engine "
                   "parameters.");
    expect_message([&] { delete e.encode_to_plain_matrix(short_matrix, 1, true); },
                   "Encode Double Matrix Vector: the given matrix is not compatible with this engine.");
    expect_message(
        [&] {
            // The bad index comes after a valid one, so checking only the first entry would not be
            // enough.
            delete e.encode_to_plain_matrix(m, 1, std::vector<int>{0, -1});
        },
        "Encode Double Matrix Vector With Given Diagonal Indices: the input diagonal index should be "
        "equal or larger than zero.");
    // With 8 slots the valid indices are 0 to 7, so 8 is the first one too large. This overload
    // takes a bare pointer and has no matrix size to check.
    expect_message([&] { delete e.encode_to_light_plain_matrix(m.data(), 1, std::vector<int>{8}); },
                   "Encode Double Matrix Buffer To Light Plain Matrix With Given Diagonal Indices: the input "
                   "diagonal index should be less than the slot count.");
    test::expect_idle(e);
}

TEST(MatrixEncoding, LightFormsAreRefusedUnderAMultipartyPresetAfterLevelAndSize) {
    auto engine = test::multiparty_engine();
    const std::vector<double> m(64);
    expect_message([&] { delete engine->encode_to_light_plain_matrix(m, 1); },
                   "Encode Double Matrix Vector To Light Plain Matrix: this engine does not support this operation.");
    // The previous call, with 64 entries, reaches the refusal of the operation itself. Here 3
    // entries give the size message instead, which shows that the size is checked before support
    // for the operation.
    expect_message([&] { delete engine->encode_to_light_plain_matrix(std::vector<double>(3), 1); },
                   "Encode Double Matrix Vector To Light Plain Matrix: the given matrix is not compatible with this "
                   "engine.");
}

// 2^16 slots: n^2 = 2^32 does not fit 32 bits; a count that wrapped to 0 would let an empty
// vector through. Counted in 64 bits, it is refused before anything is allocated.
TEST(MatrixEncoding, SixtyFourThousandSlotsCountInSixtyFourBits) {
    auto engine = engine_from_log_sizes(17, 1, "cpu", std::nullopt, false, false);
    ASSERT_EQ(engine->slot_count(), 1 << 16);
    expect_message([&] { delete engine->encode_to_plain_matrix(std::vector<double>{}, 1, true); },
                   "Encode Double Matrix Vector: the given matrix is not compatible with this engine.");
    // Index 0 is valid, so the matrix size is the only reason left for the refusal.
    expect_message([&] { delete engine->encode_to_light_plain_matrix(std::vector<Complex>{}, 1, std::vector<int>{0}); },
                   "Encode Complex Double Matrix Vector To Light Plain Matrix With Given Diagonal Indices: the given "
                   "matrix is not compatible with this engine.");
    const auto [babies, giants] = baby_giant_split(1 << 16, 0);
    // The product has to equal the slot count, so that each diagonal has exactly one giant and
    // baby position.
    EXPECT_EQ(int64_t{babies} * giants, int64_t{1} << 16);
}

// ---- Key ----

TEST(MatrixKey, DeltaSetOfTheLargestMatrices) {
    // There are 128 giant amounts, from -16384 to 16128 in steps of 256, and they already include
    // 0. The babies 1 to 255 bring the total to 128 + 255 = 383.
    const std::vector<int32_t> deltas = bsgs_rotation_deltas(1 << 15);
    ASSERT_EQ(deltas.size(), 383u);
    EXPECT_EQ(deltas.front(), -16384);
    // binary_search relies on the list being in ascending order, which is also why the smallest
    // giant amount is expected at the front.
    for (int i = 0; i < 128; ++i) EXPECT_TRUE(std::binary_search(deltas.begin(), deltas.end(), -16384 + 256 * i)) << i;
    for (int b = 1; b < 256; ++b) EXPECT_TRUE(std::binary_search(deltas.begin(), deltas.end(), b)) << b;
    // At 8 slots the giants are -4 and 0 and the babies 1 to 3. Rotating by -4 is the same as
    // rotating by 4 here, the giant rotation seen in the encoding test.
    EXPECT_EQ(bsgs_rotation_deltas(8), (std::vector<int32_t>{-4, 0, 1, 2, 3}));
}

TEST(MatrixKey, FullKeyAtTheLargestSlotCount) {
    // Building 383 rotation contexts is costly, so this runs on request only. Any value of the
    // variable enables it, even an empty one, because only its presence is tested.
    if (std::getenv("OSTREL_HEAVY_TESTS") == nullptr) GTEST_SKIP() << "set OSTREL_HEAVY_TESTS=1";
    auto engine = engine_from_log_sizes(16, 1, "cpu", 15, false, false);
    std::unique_ptr<SecretKey> sk(engine->create_secret_key());
    std::unique_ptr<MatrixMultiplicationKey> key(engine->create_matrix_multiplication_key(sk.get(), 1));
    EXPECT_EQ(key->rotation_contexts().size(), 383u);
    // The key's contexts start at delta 0, while the list from bsgs_rotation_deltas starts at
    // -16384. The two must not be compared position by position.
    EXPECT_EQ(key->rotation_contexts().begin()->first, 0);
}

TEST_P(MatrixSuite, KeyLevelsAndContexts) {
    MatrixMultiplicationKey& key = *f().matrix_key;
    EXPECT_EQ(key.level(), 2);
    const std::vector<int32_t> deltas = bsgs_rotation_deltas(static_cast<int32_t>(f().n()));
    ASSERT_EQ(key.rotation_contexts().size(), deltas.size());
    // Each entry's delta must agree with the delta of the switching key stored under it; otherwise
    // a lookup would apply the wrong rotation.
    for (const auto& [delta, context] : key.rotation_contexts()) {
        EXPECT_EQ(context.key->delta(), delta);
        EXPECT_EQ(context.key->level(), 2);
    }
    expect_message([&] { delete e().create_matrix_multiplication_key(f().secret_key.get(), 0); },
                   "Create Matrix Multiplication Key: the target level cannot be reached with the current engine "
                   "parameters.");
}

// ---- Products ----

TEST_P(MatrixSuite, EveryRoadMatchesTheProductWithinBound) {
    const size_t n = f().n();
    const std::vector<double> m = random_matrix<double>(n, 7);
    const std::vector<Complex> cm = random_matrix<Complex>(n, 11);
    // Three blocks of n values make a three-unit ciphertext, and the matrix has to be applied to
    // each unit separately, as `apply` does.
    const std::vector<double> x = test::ramp(3 * n);  // three units
    const std::vector<Complex> cx = test::complex_ramp(n);
    auto c = f().encrypt(x, 3);
    auto cc = f().encrypt(cx, 3);
    const std::vector<double> expected = apply(m, x, n);
    const std::vector<Complex> complex_expected = apply(cm, cx, n);
    std::unique_ptr<PlainMatrix> plain(e().encode_to_plain_matrix(m, 3, true));
    std::unique_ptr<PlainMatrix> complex_plain(e().encode_to_plain_matrix(cm, 3, true));
    // Encoded one level below both the ciphertext and the plain matrices; the product still has to
    // meet the same bound.
    std::unique_ptr<LightPlainMatrix> light(e().encode_to_light_plain_matrix(m, 2));
    // One way of computing the product. `run` returns a new ciphertext that the caller owns, and
    // `complex` selects the matching expected values and decrypt overload.
    struct Road {
        std::string name;
        std::function<Ciphertext*()> run;
        bool complex;
    };
    // The lambdas capture the matrices and ciphertexts by reference, so this list may only be used
    // while those locals are alive.
    const std::vector<Road> roads = {
        {"double vector, rotation key", [&] { return e().multiply_matrix(m, c.get(), f().rotation_key.get()); }, false},
        {"double buffer, rotation key", [&] { return e().multiply_matrix(m.data(), c.get(), f().rotation_key.get()); },
         false},
        {"complex vector, rotation key", [&] { return e().multiply_matrix(cm, cc.get(), f().rotation_key.get()); },
         true},
        {"plain matrix, key", [&] { return e().multiply_matrix(plain.get(), c.get(), f().matrix_key.get()); }, false},
        {"complex plain matrix, key",
         [&] { return e().multiply_matrix(complex_plain.get(), cc.get(), f().matrix_key.get()); }, true},
        {"light plain matrix, key", [&] { return e().multiply_matrix(light.get(), c.get(), f().matrix_key.get()); },
         false},
    };
    for (const Road& road : roads) {
        SCOPED_TRACE(road.name);
        std::unique_ptr<Ciphertext> product(road.run());
        test::expect_idle(e());
        if (road.complex) {
            EXPECT_EQ(product->unit_count(), 1);
            EXPECT_LT(max_error(f().decrypt(product.get(), Complex{}), complex_expected), kMatrixPrecision);
        } else {
            EXPECT_EQ(product->unit_count(), 3);
            EXPECT_LT(max_error(f().decrypt(product.get(), 0.0), expected), kMatrixPrecision);
        }
    }
    // Inputs unchanged.
    EXPECT_LT(max_error(f().decrypt(c.get(), 0.0), x), test::kPrecision);
    // A product must not consume or lower the matrix it is given: all n diagonals remain and the
    // level is still 3, so it can be used again.
    EXPECT_EQ(plain->unit_count(), static_cast<int64_t>(n));
    EXPECT_EQ(plain->level(), 3);
}

TEST_P(MatrixSuite, UnitFormsMatchTheProduct) {
    const size_t n = f().n();
    const std::vector<double> m = random_matrix<double>(n, 9);
    const std::vector<double> x = test::ramp(n);
    auto c = f().encrypt(x, 3);
    std::unique_ptr<PlainMatrix> plain(e().encode_to_plain_matrix(m, 3, true));
    const std::vector<std::function<UnitCiphertext*()>> forms = {
        [&] { return e().multiply_matrix_unit(m, c->unit(0), f().rotation_key.get()); },
        [&] { return e().multiply_matrix_unit(m.data(), c->unit(0), f().rotation_key.get()); },
        [&] { return e().multiply_matrix_unit(plain.get(), c->unit(0), f().matrix_key.get()); },
    };
    for (const auto& form : forms) {
        // The unit forms return a bare unit, while decryption takes a whole ciphertext, so the
        // result is wrapped as a ciphertext of one unit.
        std::unique_ptr<Ciphertext> product(new Ciphertext({form()}));
        EXPECT_LT(max_error(f().decrypt(product.get(), 0.0), apply(m, x, n)), kMatrixPrecision);
        test::expect_idle(e());
    }
    // At level 0 there is no level left for the multiplication to use up, so the call has to be
    // refused.
    auto c0 = f().encrypt(x, 0);
    expect_message(
        [&] { delete e().multiply_matrix_unit(m, c0->unit(0), f().rotation_key.get()); },
        "Multiply Double Matrix Vector And Unit Ciphertext: the input unit ciphertext should have a positive "
        "level.");
    std::unique_ptr<PlainMatrix> empty(e().encode_to_plain_matrix(m, 3, std::vector<int>{}));
    expect_message([&] { delete e().multiply_matrix_unit(empty.get(), c->unit(0), f().matrix_key.get()); },
                   "Multiply Plain Matrix And Unit Ciphertext With Matrix Multiplication Key: the input plain matrix "
                   "has no diagonal.");
}

TEST_P(MatrixSuite, IdentityAndLowerCiphertextLevels) {
    const size_t n = f().n();
    std::vector<double> identity(n * n);
    // Ones on diagonal 0 only, so each product must return x itself and no separate expected
    // values are needed.
    for (size_t i = 0; i < n; ++i) identity[i * n + i] = 1.0;
    const std::vector<double> x = test::ramp(n);
    auto c = f().encrypt(x, 2);  // below the matrix's level 3: the matrix comes down
    std::unique_ptr<Ciphertext> by_rotation(e().multiply_matrix(identity, c.get(), f().rotation_key.get()));
    EXPECT_LT(max_error(f().decrypt(by_rotation.get(), 0.0), x), kMatrixPrecision);
    std::unique_ptr<PlainMatrix> plain(e().encode_to_plain_matrix(identity, 3, true));
    std::unique_ptr<Ciphertext> keyed(e().multiply_matrix(plain.get(), c.get(), f().matrix_key.get()));
    EXPECT_LT(max_error(f().decrypt(keyed.get(), 0.0), x), kMatrixPrecision);
    // Only diagonal 0: no giant rotation, the babies still made.
    std::unique_ptr<PlainMatrix> main(e().encode_to_plain_matrix(identity, 3, std::vector<int>{0}));
    // The index-list encoding was given no basis flag, yet the keyed road accepts its units. A
    // full matrix encoded with `false` is refused in RefusedInputs.
    std::unique_ptr<Ciphertext> diagonal(e().multiply_matrix(main.get(), c.get(), f().matrix_key.get()));
    EXPECT_LT(max_error(f().decrypt(diagonal.get(), 0.0), x), kMatrixPrecision);
    test::expect_idle(e());
}

TEST_P(MatrixSuite, RefusedInputs) {
    const size_t n = f().n();
    const std::vector<double> m = random_matrix<double>(n, 3);
    auto c0 = f().encrypt(test::ramp(n), 0);
    auto c = f().encrypt(test::ramp(n), 2);
    std::unique_ptr<PlainMatrix> plain(e().encode_to_plain_matrix(m, 3, true));
    expect_message([&] { delete e().multiply_matrix(m, c0.get(), f().rotation_key.get()); },
                   "Multiply Double Matrix Vector And Ciphertext: the input ciphertext should have a positive level.");
    expect_message([&] { delete e().multiply_matrix(plain.get(), c0.get(), f().matrix_key.get()); },
                   "Multiply Plain Matrix And Ciphertext With Matrix Multiplication Key: the input ciphertext should "
                   "have a positive level.");
    // This road encodes the matrix itself, so a wrong size is reported under the encoder's name
    // rather than the multiplication's.
    expect_message([&] { delete e().multiply_matrix(std::vector<double>(3), c.get(), f().rotation_key.get()); },
                   "Encode Double Matrix Vector: the given matrix is not compatible with this engine.");

    // Diagonals at two levels.
    std::unique_ptr<PlainMatrix> mixed(e().encode_to_plain_matrix(m, 3, std::vector<int>{0}));
    // `mixed` holds diagonal 0 at level 3 and this one holds diagonal 1 at level 2. Putting the
    // second into the first makes a matrix whose units disagree in level.
    std::unique_ptr<PlainMatrix> lower(e().encode_to_plain_matrix(m, 2, std::vector<int>{1}));
    // The giant index is read from the only entry of `lower`, because the index that stands for
    // rotation 0 depends on the slot count. The unit is cloned so that each matrix has its own
    // copy.
    mixed->set_diagonal(lower->diagonals().begin()->first, 1,
                        e().clone_unit(lower->diagonal(lower->diagonals().begin()->first, 1)));
    expect_message([&] { delete e().multiply_matrix(mixed.get(), c.get(), f().matrix_key.get()); },
                   "Multiply Plain Matrix And Ciphertext With Matrix Multiplication Key: the input plain matrix is "
                   "malformed.");
    // No diagonal at all: refused before any work.
    std::unique_ptr<PlainMatrix> empty(e().encode_to_plain_matrix(m, 3, std::vector<int>{}));
    expect_message([&] { delete e().multiply_matrix(empty.get(), c.get(), f().matrix_key.get()); },
                   "Multiply Plain Matrix And Ciphertext With Matrix Multiplication Key: the input plain matrix has no "
                   "diagonal.");
    std::unique_ptr<LightPlainMatrix> empty_light(e().encode_to_light_plain_matrix(m, 3, std::vector<int>{}));
    expect_message([&] { delete e().multiply_matrix(empty_light.get(), c.get(), f().matrix_key.get()); },
                   "Multiply Light Plain Matrix And Ciphertext With Matrix Multiplication Key: the input light plain "
                   "matrix has no diagonal.");
    // Diagonals without the special primes are not read past their rows.
    std::unique_ptr<PlainMatrix> narrow(e().encode_to_plain_matrix(m, 3, false));
    // The diagonals are complete and share one level, but they lack the key basis. This gives the
    // same message as mixed levels, so "malformed" covers both cases.
    expect_message([&] { delete e().multiply_matrix(narrow.get(), c.get(), f().matrix_key.get()); },
                   "Multiply Plain Matrix And Ciphertext With Matrix Multiplication Key: the input plain matrix is "
                   "malformed.");
    test::expect_idle(e());
}

// Each MatrixSuite test runs once at 8 slots and once at 256, and each size builds its keys a
// single time.
INSTANTIATE_TEST_SUITE_P(Slots, MatrixSuite, ::testing::Values(8, 256));

// ---- Rotation contexts ----

class CompositeRotations : public ::testing::Test {
protected:
    // Runs once before the first test of the suite, since making the keys for 256 slots in every
    // test would be slow.
    static void SetUpTestSuite() { fixture_ = new MatrixFixture(256); }
    static void TearDownTestSuite() { delete fixture_; }
    CKKSEngine& e() { return *fixture_->engine; }

    // A lossy bootstrap key holding contexts for exactly `deltas` (its small key a placeholder).
    template <class Key>
    std::unique_ptr<Key> key_with(const std::vector<int>& deltas) {
        // Each context pairs a switching key with the permutation parameters for the same amount.
        // The two must match, or the rotated slots would be decrypted wrongly.
        std::vector<RotationContext> contexts;
        for (int d : deltas)
            contexts.push_back({e().create_fixed_rotation_key(fixture_->secret_key.get(), d),
                                e().core().new_permutation_parameters(d).release()});
        const CKKSParameters& p = e().parameters();
        auto* small = new SmallBootstrapKey(test::make_switching_key(p, 1), test::make_switching_key(p, 1));
        // The bootstrap, lossy and merge keys accept the same arguments, so one template builds
        // all three. The stage matrices can stay empty because the rotations tested here work
        // without them.
        return std::make_unique<Key>(3, 0, contexts, StageMatrices{}, StageMatrices{}, small);
    }

    static MatrixFixture* fixture_;
};

MatrixFixture* CompositeRotations::fixture_ = nullptr;

TEST_F(CompositeRotations, WholeCiphertextByExactAmountOrSetBits) {
    const std::vector<double> x = test::ramp(256);
    auto c = fixture_->encrypt(x, 2);
    auto lossy = key_with<LossyBootstrapKey>({2, 4});
    // 6 is not held: 2 then 4.
    std::unique_ptr<Ciphertext> six(e().rotate(c.get(), lossy.get(), 6));
    EXPECT_LT(max_error(fixture_->decrypt(six.get(), 0.0), roll(x, 6)), test::kPrecision);
    // 0 (and the slot count): a copy.
    std::unique_ptr<Ciphertext> zero(e().rotate(c.get(), lossy.get(), 256));
    EXPECT_LT(max_error(fixture_->decrypt(zero.get(), 0.0), x), test::kPrecision);
    // Even when nothing is rotated the result is a separate object, so the caller can delete it
    // without touching the input.
    EXPECT_NE(zero.get(), c.get());
    // -1 is looked up as 255.
    auto merge = key_with<MergeBootstrapKey>({255});
    std::unique_ptr<Ciphertext> back(e().rotate(c.get(), merge.get(), -1));
    EXPECT_LT(max_error(fixture_->decrypt(back.get(), 0.0), roll(x, 255)), test::kPrecision);
    // Neither 5 nor 1: refused with the first missing amount before any rotation.
    auto bootstrap = key_with<BootstrapKey>({4});
    expect_message([&] { delete e().rotate(c.get(), bootstrap.get(), 5); },
                   "Rotate Ciphertext With Bootstrap Key: the bootstrap key does not contain a rotation context for "
                   "delta 1.");
    // The failed lookup must not have added an entry for the missing amount, as operator[] on a
    // map would.
    EXPECT_EQ(bootstrap->rotation_contexts().size(), 1u);
    test::expect_idle(e());
}

TEST_F(CompositeRotations, UnitAndHoistedForms) {
    const std::vector<double> x = test::ramp(256);
    auto c = fixture_->encrypt(x, 2);
    auto key = key_with<BootstrapKey>({3});
    // The key holds only amount 3, so rotating by 0 has to succeed without any context and still
    // return a new unit.
    std::unique_ptr<UnitCiphertext> copy(e().rotate_unit_with_composite_key(c->unit(0), key.get(), 0, true));
    EXPECT_NE(copy.get(), c->unit(0));
    std::unique_ptr<UnitCiphertext> three(e().rotate_unit_with_composite_key(c->unit(0), key.get(), 3, true));
    std::unique_ptr<Ciphertext> as_text(new Ciphertext({three.release()}));
    EXPECT_LT(max_error(fixture_->decrypt(as_text.get(), 0.0), roll(x, 3)), test::kPrecision);
    // The message names 12 itself. The unit form looks up the exact amount and does not split it
    // into 4 and 8, unlike the whole-ciphertext rotation, whose refusal of 5 named the missing bit
    // 1.
    expect_message([&] { delete e().rotate_unit_with_composite_key(c->unit(0), key.get(), 12, true); },
                   "Rotate Unit Ciphertext with Bootstrap Key: the bootstrap key does not contain a rotation context "
                   "for delta 12.");

    // The hoisted form needs NTT form; a missing amount names the matrix multiplication key.
    std::unique_ptr<DecomposedUnitCiphertext> decomposition(e().core().decompose(*c->unit(0)));
    // The full matrix key is used here, and it holds amount 3, so the form of the unit is the only
    // thing wrong.
    expect_message(
        [&] {
            delete e().rotate_ntt_unit_with_composite_key(c->unit(0), decomposition.get(), fixture_->matrix_key.get(),
                                                          3);
        },
        "Rotate Unit Ciphertext in NTT Form with Matrix Multiplication Key: the input unit ciphertext should be in NTT "
        "form.");
    // The same unit in NTT form passes the form check, so the next refusal can only come from the
    // key. The decomposition made from the original unit is reused.
    std::unique_ptr<UnitCiphertext> ntt(e().ntt_unit(c->unit(0)));
    std::vector<RotationContext> contexts;
    for (int d : {1, 2}) {
        contexts.push_back({e().create_fixed_rotation_key(fixture_->secret_key.get(), d, 1),
                            e().core().new_permutation_parameters(d).release()});
    }
    MatrixMultiplicationKey partial(contexts);
    // Amounts 1 and 2 are both held and add up to 3, yet the call is refused: the hoisted form
    // needs a context for the exact amount and never combines smaller ones.
    expect_message([&] { delete e().rotate_ntt_unit_with_composite_key(ntt.get(), decomposition.get(), &partial, 3); },
                   "Rotate Unit Ciphertext in NTT Form with Matrix Multiplication Key: the matrix multiplication key "
                   "does not contain a rotation context for delta 3.");
    // A matrix product through a key lacking a baby amount fails the same way, before any product.
    const std::vector<double> m = random_matrix<double>(256, 5);
    std::unique_ptr<PlainMatrix> plain(e().encode_to_plain_matrix(m, 2, true));
    // Level 1 matches the switching keys made for `partial`; the matrix, encoded at level 2, is
    // above it.
    auto c1 = fixture_->encrypt(x, 1);
    // The babies 1 and 2 are found and 3 is the first one missing. The giant amounts are missing
    // as well, but the babies are looked up first, so the message names 3.
    expect_message([&] { delete e().multiply_matrix(plain.get(), c1.get(), &partial); },
                   "Rotate Unit Ciphertext in NTT Form with Matrix Multiplication Key: the matrix multiplication key "
                   "does not contain a rotation context for delta 3.");
    test::expect_idle(e());
}

}  // namespace
}  // namespace ostrel::fhe
