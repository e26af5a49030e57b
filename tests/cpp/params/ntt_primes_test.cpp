// link: ostrel_params
#include "ostrel/params/ntt_primes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "ostrel/params/primality.h"

namespace ostrel::fhe {
namespace {

// Checks the primes served for NTT moduli, which come either from stored tables or from a search.
// as_vector copies a table out so that it can be compared with generator output and with requests
// for a given count. The checks look at order as well as membership: a short request must be a
// prefix of the table, while a longer one is either generated afresh or continues the table,
// depending on the bit length. Admissible means prime, equal to 1 modulo the required m, and not
// repeated. The GL tables are keyed by a pair of numbers, from which gl_prime_modulus derives m,
// and go through the same checks.
std::vector<uint64_t> as_vector(const PrimeTable& t) { return {t.primes, t.primes + t.count}; }

// p = 2^b + k m + 1 for a signed offset k.
uint64_t offset_prime(unsigned b, int64_t k, int64_t m) { return static_cast<uint64_t>((int64_t{1} << b) + k * m + 1); }

std::vector<uint64_t> offset_primes(unsigned b, std::vector<int64_t> ks, int64_t m) {
    std::vector<uint64_t> out;
    // The order of ks is kept, because callers compare whole sequences.
    for (int64_t k : ks) out.push_back(offset_prime(b, k, m));
    return out;
}

// Every entry admissible for m and the entries pairwise distinct.
void expect_admissible(const std::vector<uint64_t>& primes, uint64_t m, const std::string& what) {
    std::set<uint64_t> seen;
    for (uint64_t p : primes) {
        EXPECT_TRUE(is_prime(p)) << what << ": " << p;
        EXPECT_EQ((p - 1) % m, 0u) << what << ": " << p;
        // insert reports false in second when the value was already present, which is how a repeat
        // is caught.
        EXPECT_TRUE(seen.insert(p).second) << what << ": repeated " << p;
    }
}

// One stored table and three of its entries, given as offsets k in steps of 2N from 2^bits + 1.
// The table function takes N itself, not log_n. For 29 bits and log_n = 16 the first offset is 2,
// so the first prime is 2^29 + 2 * 131072 + 1 = 537133057.
struct OffsetTable {
    unsigned bits;
    int log_n;
    PrimeTable (*table)(int32_t);
    int count;
    int64_t first_k;
    int64_t second_k;
    int64_t last_k;
};

// First, second and last offsets of every stored offset table, and its length.
const OffsetTable kOffsetTables[] = {
    {29, 16, prime_table_29, 64, 2, -5, -1873},    {40, 13, prime_table_40, 64, 18, -45, -8890},
    {40, 14, prime_table_40, 64, -48, 124, 6417},  {40, 15, prime_table_40, 64, -24, 62, 6489},
    {40, 16, prime_table_40, 64, -12, 31, 3787},   {40, 17, prime_table_40, 128, -6, 20, 145244},
    {42, 16, prime_table_42, 64, 43, -89, -4629},  {50, 13, prime_table_50, 64, 9, -67, -4348},
    {50, 14, prime_table_50, 64, -66, 132, 24084}, {50, 15, prime_table_50, 64, -33, 66, 12632},
    {50, 16, prime_table_50, 64, -23, 51, 10723},  {50, 17, prime_table_50, 128, 32, -78, -320392},
    {54, 16, prime_table_54, 64, -21, 42, 5662},
};

TEST(StoredCkksTables, OffsetTablesAreAdmissibleAndAlternateAroundTwoToTheB) {
    for (const OffsetTable& t : kOffsetTables) {
        const std::string what = std::to_string(t.bits) + " bits, N = 2^" + std::to_string(t.log_n);
        const int64_t two_n = int64_t{2} << t.log_n;
        const std::vector<uint64_t> primes = as_vector(t.table(1 << t.log_n));
        // A fatal check, because front() and primes[1] below need entries to read.
        ASSERT_EQ(static_cast<int>(primes.size()), t.count) << what;
        EXPECT_EQ(primes.front(), offset_prime(t.bits, t.first_k, two_n)) << what;
        EXPECT_EQ(primes[1], offset_prime(t.bits, t.second_k, two_n)) << what;
        EXPECT_EQ(primes.back(), offset_prime(t.bits, t.last_k, two_n)) << what;
        expect_admissible(primes, static_cast<uint64_t>(two_n), what);
        const uint64_t c = uint64_t{1} << t.bits;
        for (size_t i = 1; i < primes.size(); ++i) {
            // Neighbouring entries must lie on opposite sides of 2^bits. No entry can equal
            // 2^bits, which is not prime, so the two comparisons are enough.
            EXPECT_NE(primes[i] > c, primes[i - 1] > c) << what << ": entries " << i - 1 << " and " << i;
        }
    }
}

TEST(StoredCkksTables, OnlyTheListedKeysHaveTables) {
    // Lookup needs an exact N: the 54-bit table exists for 2^16 but not for 2^15. A missing table
    // is reported by a count of 0, which callers have to test before reading entries.
    EXPECT_EQ(prime_table_54(1 << 15).count, 0);
    EXPECT_EQ(prime_table_29(1 << 17).count, 0);
    EXPECT_EQ(prime_table_42(1 << 13).count, 0);
    EXPECT_EQ(prime_table_40(1 << 12).count, 0);
    EXPECT_EQ(prime_table_50(1 << 18).count, 0);
    EXPECT_EQ(prime_table_60(1 << 12).count, 0);
    EXPECT_EQ(prime_table_60(1 << 12).primes, nullptr);
    for (int log_n = 13; log_n <= 17; ++log_n) EXPECT_EQ(prime_table_60(1 << log_n).count, 64);
}

TEST(StoredCkksTables, SixtyBitTablesAreTheFirstPrimesBelowTwoToTheSixty) {
    const std::vector<uint64_t> n13 = ntt_primes(13, 60, 64);
    // This is 2^60 - 2^14 + 1, one step of 2N below 2^60 + 1. For N = 2^17 the step is 2^18, and
    // the first prime is likewise one step down.
    EXPECT_EQ(n13[0], 1152921504606830593u);
    EXPECT_EQ(n13[1], 1152921504606748673u);
    EXPECT_EQ(n13[63], 1152921504582320129u);
    const std::vector<uint64_t> n17 = ntt_primes(17, 60, 64);
    EXPECT_EQ(n17[0], 1152921504606584833u);
    EXPECT_EQ(n17[63], 1152921504241942529u);
    for (int log_n = 13; log_n <= 17; ++log_n) {
        // Regenerates the full table and compares it in order; 2 << log_n is 2N, the step between
        // candidates.
        EXPECT_EQ(as_vector(prime_table_60(1 << log_n)), generate_primes_downward(60, 2 << log_n, 64))
            << "N = 2^" << log_n;
    }
}

TEST(NttPrimes, TablePrefixesAndFallbackToGeneration) {
    // Within the table: a prefix of it.
    EXPECT_EQ(ntt_primes(16, 54, 3), offset_primes(54, {-21, 42, -27}, 1 << 17));
    // A request for exactly the table's length is still served from the table. Asking for one more
    // is the case tested further down.
    EXPECT_EQ(ntt_primes(13, 40, 64), as_vector(prime_table_40(1 << 13)));
    EXPECT_EQ(ntt_primes(17, 40, 128), as_vector(prime_table_40(1 << 17)));
    // supply_primes_50 takes N, whereas ntt_primes takes its logarithm.
    EXPECT_EQ(supply_primes_50(1 << 14, 5), ntt_primes(14, 50, 5));
    // One longer than the table: the whole list is generated and differs from the second entry on.
    const std::vector<uint64_t> generated = ntt_primes(13, 40, 65);
    ASSERT_EQ(generated.size(), 65u);
    // The stored table goes 18, -45, whereas the generated list goes 18, -9. A 65-entry request
    // therefore does not extend a 64-entry one at this bit length.
    EXPECT_EQ(std::vector<uint64_t>(generated.begin(), generated.begin() + 6),
              offset_primes(40, {18, -9, 23, -45, 39, -49}, 1 << 14));
    expect_admissible(generated, 1 << 14, "ntt_primes(13, 40, 65)");
    // No table for this ring degree: generated.
    EXPECT_EQ(ntt_primes(15, 54, 3), generate_primes_alternating(54, 1 << 16, 3));
    // Shows that the first offset stored for N = 2^16 is not applied to the smaller ring.
    EXPECT_NE(ntt_primes(15, 54, 3)[0], offset_prime(54, -21, 1 << 16));
    // 60 bits: a longer request continues with the next admissible prime below the table.
    const std::vector<uint64_t> longer = ntt_primes(17, 60, 65);
    ASSERT_EQ(longer.size(), 65u);
    EXPECT_EQ(std::vector<uint64_t>(longer.begin(), longer.begin() + 64), ntt_primes(17, 60, 64));
    // Candidates are 2N = 2^18 apart, so the search resumes one step below the last stored prime.
    uint64_t next = longer[63] - (1 << 18);
    while (!is_prime(next)) next -= 1 << 18;
    EXPECT_EQ(longer[64], next);
    // A count of 0 gives an empty list both with a stored table (40 bits) and without one (45
    // bits).
    EXPECT_TRUE(ntt_primes(13, 40, 0).empty());
    EXPECT_TRUE(ntt_primes(13, 45, 0).empty());
}

TEST(NttPrimes, UntabulatedBitLengthTakesFartherThenNearerNeighbour) {
    const uint64_t c = uint64_t{1} << 45;
    const uint64_t m = 1 << 15;
    // Both searches use plain trial steps of m = 2N, independent of the generators. The upper one
    // starts at c + 1 and the lower one at c + 1 - m, so no candidate is tried twice.
    uint64_t up = c + 1;
    while (!is_prime(up)) up += m;
    uint64_t down = c - m + 1;
    while (!is_prime(down)) down -= m;
    // The two distances have the forms j m + 1 and k m - 1, which cannot be equal for this m, so
    // the order is well defined.
    const std::vector<uint64_t> expected =
        up - c >= c - down ? std::vector<uint64_t>{up, down} : std::vector<uint64_t>{down, up};
    EXPECT_EQ(ntt_primes(14, 45, 2), expected);
}

TEST(NttPrimes, NegativeCountIsALengthError) {
    // Covers a bit length with a 40-bit table, the 60-bit tables, an untabulated length and the GL
    // lookup, which must agree on the exception type.
    EXPECT_THROW(ntt_primes(13, 40, -1), std::length_error);
    EXPECT_THROW(ntt_primes(13, 60, -1), std::length_error);
    EXPECT_THROW(ntt_primes(13, 45, -1), std::length_error);
    EXPECT_THROW(gl_primes_40(8, 5, -1), std::length_error);
}

TEST(PrimeGenerators, AlternatingStartsWithTheFartherSide) {
    // Only the first pair is ordered by distance: 71 comes before -66. After that the sides simply
    // alternate, so 72 precedes -82 although -82 is farther away.
    EXPECT_EQ(generate_primes_alternating(54, 1 << 14, 6), offset_primes(54, {71, -66, 72, -82, 77, -97}, 1 << 14));
}

TEST(PrimeGenerators, UpwardAndDownwardShareTheirStartCandidate) {
    // 16 divides 2^16, so both directions start at 2^16 + 1 = 65537, which is prime.
    EXPECT_EQ(generate_primes_upward(16, 16, 2), (std::vector<uint64_t>{65537, 65617}));
    EXPECT_EQ(generate_primes_downward(16, 16, 2), (std::vector<uint64_t>{65537, 65521}));
    EXPECT_TRUE(generate_primes_upward(16, 16, 0).empty());
}

TEST(PrimeGenerators, ImpossibleRequestsAreRefusedInsteadOfSearchingForever) {
    // Fewer admissible candidates below 2^b than requested.
    EXPECT_THROW(generate_primes_downward(10, 2048, 1), std::invalid_argument);
    // Below 2^10 = 1024 the only number equal to 1 modulo 2048 is 1 itself, which is not prime.
    // The alternating search is refused even though candidates exist above.
    EXPECT_THROW(generate_primes_alternating(10, 2048, 1), std::invalid_argument);
    EXPECT_THROW(generate_primes_closest_product(10, 2048, 1), std::invalid_argument);
    // Moduli that are not positive, and bit lengths the 64-bit search cannot serve.
    EXPECT_THROW(generate_primes_upward(40, 0, 1), std::invalid_argument);
    EXPECT_THROW(generate_primes_alternating(40, -16, 1), std::invalid_argument);
    EXPECT_THROW(generate_primes_downward(62, 1 << 14, 1), std::invalid_argument);
    EXPECT_THROW(ntt_primes(13, 64, 1), std::invalid_argument);
    EXPECT_THROW(supply_primes_40(0, 65), std::invalid_argument);
}

// Key of the GL tables. Both fields have the same type, so swapping them in a braced list would
// compile and look up a different key.
struct GlKey {
    int32_t size;
    int32_t a;
};

// Every key that has stored GL tables.
const GlKey kGlKeys[] = {
    {8, 5},     {8, 1458},  {16, 5},    {16, 1458}, {32, 257},  {32, 486},  {32, 1458}, {64, 162},
    {64, 257},  {64, 486},  {64, 1458}, {128, 5},   {128, 17},  {128, 162}, {128, 257}, {128, 486},
    {256, 5},   {256, 17},  {256, 54},  {256, 162}, {256, 257}, {256, 486}, {512, 17},  {512, 18},
    {512, 54},  {512, 162}, {1024, 17}, {1024, 18}, {1024, 54}, {2048, 5},  {2048, 6},  {2048, 18},
    {2048, 54}, {4096, 5},  {4096, 6},  {4096, 18}, {8192, 6},  {16384, 6},
};

TEST(GlPrimes, SpotValuesOfTheStoredTables) {
    const std::vector<uint64_t> k8_40 = gl_primes_40(8, 5, 64);
    ASSERT_EQ(k8_40.size(), 64u);
    // 80 does not divide 2^40, so these primes do not have the form built by offset_prime and are
    // written out in full. They lie 385 above, 1455 below and 2145 above 2^40.
    EXPECT_EQ(std::vector<uint64_t>(k8_40.begin(), k8_40.begin() + 3),
              (std::vector<uint64_t>{1099511628161, 1099511626321, 1099511629921}));
    EXPECT_EQ(k8_40.back(), 1099511088881u);
    const std::vector<uint64_t> k8_60 = gl_primes_60(8, 5, 64);
    EXPECT_EQ(k8_60[0], 1152921504606841441u);
    EXPECT_EQ(k8_60[1], 1152921504606836161u);
    EXPECT_EQ(k8_60.back(), 1152921504606766241u);

    const std::vector<uint64_t> k2048_40 = gl_primes_40(2048, 6, 64);
    EXPECT_EQ(std::vector<uint64_t>(k2048_40.begin(), k2048_40.begin() + 3),
              (std::vector<uint64_t>{1099511525377, 1099512004609, 1099510824961}));
    EXPECT_EQ(k2048_40.back(), 1099599298561u);
    const std::vector<uint64_t> k2048_60 = gl_primes_60(2048, 6, 64);
    EXPECT_EQ(k2048_60[0], 1152921504606584833u);
    EXPECT_EQ(k2048_60.back(), 1152921504579674113u);

    const std::vector<uint64_t> k256_40 = gl_primes_40(256, 257, 64);
    EXPECT_EQ(k256_40[0], 1099513535489u);
    EXPECT_EQ(k256_40[1], 1099504061441u);
    EXPECT_EQ(k256_40.back(), 1098196642817u);

    // A request shorter than the table returns its prefix.
    EXPECT_EQ(gl_primes_40(8, 5, 2), (std::vector<uint64_t>{1099511628161, 1099511626321}));
}

TEST(GlPrimes, StoredTablesAreAdmissibleForTheirModulus) {
    // 80 is 5 * 16, that is a times 2 size, and 112 for the key (8, 7) is 7 * 16. The key (2048,
    // 6) gives 3 * 6 * 2048 = 36864 instead of 6 * 4096 = 24576.
    EXPECT_EQ(gl_prime_modulus(8, 5), 80u);
    EXPECT_EQ(gl_prime_modulus(2048, 6), 36864u);
    EXPECT_EQ(gl_prime_modulus(256, 257), 131584u);
    EXPECT_EQ(gl_prime_modulus(8, 7), 112u);
    for (const GlKey& k : kGlKeys) {
        const std::string what = "GL key " + std::to_string(k.size) + "/" + std::to_string(k.a);
        const uint64_t m = gl_prime_modulus(k.size, k.a);
        const PrimeTable t40 = gl_prime_table_40(k.size, k.a);
        const PrimeTable t60 = gl_prime_table_60(k.size, k.a);
        ASSERT_EQ(t40.count, 64) << what;
        ASSERT_EQ(t60.count, 64) << what;
        expect_admissible(as_vector(t40), m, what + " (40 bits)");
        expect_admissible(as_vector(t60), m, what + " (60 bits)");
    }
    // Neither key is in kGlKeys. gl_prime_modulus still gives a modulus for (8, 7), so having a
    // modulus does not mean that a table exists.
    EXPECT_EQ(gl_prime_table_40(8, 7).count, 0);
    EXPECT_EQ(gl_prime_table_60(2048, 17).count, 0);
}

TEST(GlPrimes, StoredTablesFollowTheGenerators) {
    // The 40-bit order depends on extended-precision rounding; a few keys of different moduli.
    for (const GlKey& k : {GlKey{8, 5}, GlKey{2048, 6}, GlKey{256, 257}, GlKey{16384, 6}}) {
        const auto m = static_cast<int32_t>(gl_prime_modulus(k.size, k.a));
        EXPECT_EQ(as_vector(gl_prime_table_40(k.size, k.a)), generate_primes_closest_product(40, m, 64))
            << k.size << "/" << k.a;
    }
    // The 60-bit tables are compared for every listed key, so a change in the downward search
    // order would show up here.
    for (const GlKey& k : kGlKeys) {
        const auto m = static_cast<int32_t>(gl_prime_modulus(k.size, k.a));
        EXPECT_EQ(as_vector(gl_prime_table_60(k.size, k.a)), generate_primes_downward(60, m, 64))
            << k.size << "/" << k.a;
    }
}

TEST(GlPrimes, RequestsBeyondTheTablesAreGenerated) {
    // 60 bits: the table continued by the next admissible prime below.
    const std::vector<uint64_t> longer = gl_primes_60(8, 5, 65);
    ASSERT_EQ(longer.size(), 65u);
    EXPECT_EQ(std::vector<uint64_t>(longer.begin(), longer.begin() + 64), gl_primes_60(8, 5, 64));
    // 80 is the modulus of the key (8, 5) and so the distance between candidates.
    uint64_t next = longer[63] - 80;
    while (!is_prime(next)) next -= 80;
    EXPECT_EQ(longer[64], next);
    // No table: generated with a max(a - 1, 2 size).
    EXPECT_EQ(gl_primes_40(8, 7, 2), generate_primes_closest_product(40, 7 * 16, 2));
    // Beyond the table of a key with a = 6: the table's modulus 3 a size is kept.
    const std::vector<uint64_t> beyond = gl_primes_60(2048, 6, 65);
    EXPECT_EQ(std::vector<uint64_t>(beyond.begin(), beyond.begin() + 64), gl_primes_60(2048, 6, 64));
    // 36864 contains the factor 9 and 24576 only the factor 3, so primes generated with the
    // smaller value would not in general pass this check.
    expect_admissible(beyond, 36864, "gl_primes_60(2048, 6, 65)");
    // At 40 bits only admissibility and distinctness are checked, not that the list begins with
    // the stored table.
    expect_admissible(gl_primes_40(2048, 6, 65), 36864, "gl_primes_40(2048, 6, 65)");
}

}  // namespace
}  // namespace ostrel::fhe
