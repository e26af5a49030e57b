// link: ostrel_gl
// Tables derived from the GL context on demand (key-switching digits, decoding, constant multipliers)
// and the device copies of the context and of those tables.
#include "ostrel/gl/partition_cache_4d.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

#include "gl/gl_test_support.h"
#include "ostrel/cuda/cuda_device.h"
#include "ostrel/cuda/emulated/runtime.h"
#include "ostrel/gl/decode_parameters_4d.h"
#include "ostrel/gl/multiplier_4d.h"
#include "ostrel/params/modular.h"

namespace ostrel::fhe {
namespace {

using gl_test::context_p5;
// Table words carry a Montgomery factor R = 2^62. It lies below 2^63, so s64(kR % q) never turns
// negative, and kR - 1 doubles as the mask for arithmetic mod R.
constexpr uint64_t kR = uint64_t{1} << 62;

int64_t s64(uint64_t x) { return static_cast<int64_t>(x); }
// Strips one factor R by multiplying with R^-1 mod q, which exists because q is odd. With q = 7, R
// mod 7 is 4 and its inverse is 2, so the value 5 is stored as 5 * 4 mod 7 = 6 and comes back as 6
// * 2 mod 7 = 5.
int64_t plain(uint64_t x, uint64_t q) { return mul_mod(s64(x % q), mod_inverse(s64(kR % q), s64(q)), s64(q)); }

// Two special primes, so that digits hold two positions.
MorvoConfig two_special() {
    MorvoConfig c = gl_test::config_p5();
    c.special_prime_count = 2;
    return c;
}

TEST(PartitionCache4D, MemoisesDigitsAndTheirTables) {
    const MorvoContext context(two_special());
    PartitionCache4D cache(context);
    const auto& digits = cache.partitions(1, 0);
    // Addresses are compared, not contents: the second call must hand out the same object. The
    // reference must also survive the calls below, since the loop still reads digits.
    EXPECT_EQ(&digits, &cache.partitions(1, 0));
    const auto& tables = cache.partition_parameters(1, 0);
    EXPECT_EQ(cache.cached_parameter_count(), 1u);
    EXPECT_EQ(&tables, &cache.partition_parameters(1, 0));  // nothing recomputed
    EXPECT_EQ(cache.cached_parameter_count(), 1u);
    ASSERT_EQ(tables.size(), digits.size());
    // A refused moduli id must leave the cache as it was, hence the count is checked again after
    // the throw.
    EXPECT_THROW(cache.partition_parameters(context.scale_prime_count() + 1, 0), std::out_of_range);
    EXPECT_EQ(cache.cached_parameter_count(), 1u);

    const std::vector<uint64_t>& chain = context.prime_chain();
    // Digit indices and basis positions count from moduli id 1, so each lookup in the full chain
    // adds 1.
    const int32_t basis = context.chain_count(1, true);
    for (size_t k = 0; k < digits.size(); ++k) {
        const ModuliPartition& d = digits[k];
        const PartitionParameters4D& t = tables[k];
        // The first prime of a digit needs no inverse and no basis product, and partial products
        // start with the third. Three primes would give 2, 1 and 2 rows, two give 1, 0 and 1, one
        // gives none. Without the max, a count of 1 would turn -1 into a huge size_t.
        EXPECT_EQ(t.host_digit_inverses().size(), size_t(d.count - 1));
        EXPECT_EQ(t.host_partial_products().size(), size_t(std::max(d.count - 2, 0)));
        EXPECT_EQ(t.host_basis_products().size(), size_t(d.count - 1));
        if (d.count != 2) continue;
        // Two primes: q0^-1 mod q1, and q0 R mod q_j across the whole basis.
        const uint64_t q0 = chain[1 + d.indices[0]], q1 = chain[1 + d.indices[1]];
        // q0 may be larger than q1, so it is reduced before it goes into mul_mod.
        EXPECT_EQ(mul_mod(plain(*t.digit_inverses(0, false), q1), s64(q0 % q1), s64(q1)), 1);
        for (int32_t j = 0; j < basis; ++j) {
            const uint64_t qj = chain[1 + j];
            // One R remains after plain, so the stored word is q0 R^2 mod qj. At qj = q0 both
            // sides are 0.
            EXPECT_EQ(plain(t.basis_products(0, false)[j], qj), mul_mod(s64(q0 % qj), s64(kR % qj), s64(qj)));
        }
    }
    cache.clear();
    EXPECT_EQ(cache.cached_parameter_count(), 0u);
}

TEST(DecodeParameters4D, TwoPrimeCoefficients) {
    const MorvoContext& c = context_p5();
    // Two primes starting at chain index 3, hence entries 3 and 4 below.
    const auto decode = c.make_decode_parameters(2, 3);
    const uint64_t q0 = c.prime_chain()[3], q1 = c.prime_chain()[4];
    const WideUInt& Q = decode->product();
    EXPECT_EQ(WideUInt::mod(Q, q0), 0u);
    EXPECT_EQ(WideUInt::mod(Q, q1), 0u);
    const auto& coefficients = decode->coefficients();
    ASSERT_EQ(coefficients.size(), 2u);
    // Coefficient i is 1 modulo its own prime and 0 modulo the other. For the primes 5 and 7, Q is
    // 35, c0 is 21 and c1 is 15, and their sum 36 is 1 mod 35. That c1 is 0 mod q0 follows from
    // the sum check below.
    EXPECT_EQ(WideUInt::mod(coefficients[0], q0), 1u);
    EXPECT_EQ(WideUInt::mod(coefficients[0], q1), 0u);
    EXPECT_EQ(WideUInt::mod(coefficients[1], q1), 1u);
    // c0 + c1 = 1 mod Q, checked modulo each prime.
    const WideUInt sum = WideUInt::add(coefficients[0], coefficients[1]);
    EXPECT_EQ(WideUInt::mod(sum, q0), 1u);
    EXPECT_EQ(WideUInt::mod(sum, q1), 1u);
    EXPECT_TRUE(decode->extended_product().cells().empty());
    // Q x Q' = -1 mod R.
    const auto lowq = static_cast<uint64_t>(Q.cells()[0]);  // Q mod 2^64
    // R divides 2^64, so the low word of Q is enough, and the mask keeps the product mod R. In
    // small numbers, with R = 8 and Q = 35, Q' = 5 gives 3 * 5 = 15, which is 7 = -1 mod 8.
    EXPECT_EQ(static_cast<uint64_t>((static_cast<unsigned __int128>(lowq) * decode->product_q_prime()) & (kR - 1)),
              kR - 1);
    // Starting at the last prime, a second one would lie past the end of the chain.
    EXPECT_THROW(c.make_decode_parameters(2, static_cast<int32_t>(c.prime_chain().size()) - 1), std::out_of_range);
}

TEST(Multiplier4D, BuildersGiveMontgomeryConstants) {
    const MorvoContext& c = context_p5();
    const int32_t id = 2;
    for (int64_t v : {-1, 0, 5}) {
        const auto m = c.integer_multiplier(v, id);
        ASSERT_EQ(m->host_values().size(), size_t(c.chain_count(id)));
        for (size_t i = 0; i < m->host_values().size(); ++i) {
            const int64_t q = s64(c.prime_chain()[id + i]);
            const int64_t value = s64(m->host_values()[i]);
            EXPECT_GT(value, -q);
            EXPECT_LT(value, q);
            // The word is only fixed modulo q, so the difference is reduced before the comparison.
            // With q = 7, R mod 7 = 4 and v = -1, the reference is 6 * 4 mod 7 = 3 and the stored
            // word is -4; they differ by -7, which reduces to 0.
            EXPECT_EQ(positive_mod(value - mul_mod(positive_mod(v, q), s64(kR % q), q), q), 0) << v;
            if (v == -1) {
                EXPECT_LE(value, 0);  // a negative value gives (-q, 0]
            }
        }
    }
    const int32_t level = 3;
    const auto zero = c.real_multiplier(level, false, 0.0);
    for (uint64_t x : zero->host_values()) EXPECT_EQ(x, 0u);
    const auto plus = c.real_multiplier(level, false, 1.5);
    const auto minus = c.real_multiplier(level, false, -1.5);
    ASSERT_EQ(plus->host_values().size(), size_t(c.chain_count(c.level_moduli_id(level))));
    for (size_t i = 0; i < plus->host_values().size(); ++i) {
        const uint64_t q = c.prime_chain()[c.level_moduli_id(level) + i];
        // Unlike the integer builder, a negative real gives q minus the positive word rather than
        // a signed residue: with q = 7, a word 3 for 1.5 means 4 for -1.5.
        EXPECT_EQ(minus->host_values()[i], q - plus->host_values()[i]);
    }
    // A rescaled text at level l sits on the basis of level l - 1: one prime fewer.
    EXPECT_EQ(c.real_multiplier(level, true, 1.0)->host_values().size(), plus->host_values().size() - 1);

    // With f_t = f_(l-1) = 1 (the top level) the constant is Delta = 2^40.
    const int32_t top = c.computed_max_level();
    const auto change = c.level_change_multiplier(top + 1, top);
    for (size_t i = 0; i < change->host_values().size(); ++i) {
        const uint64_t q = c.prime_chain()[c.level_moduli_id(top) + i];
        EXPECT_EQ(plain(change->host_values()[i], q), pow_mod(2, 40, s64(q)));
    }
    EXPECT_THROW(c.level_change_multiplier(0, 0), std::out_of_range);
}

#if !defined(OSTREL_REAL_CUDA)
TEST(DeviceTables, ContextAndDerivedTablesMatchTheHost) {
    auto device = std::make_shared<CudaDevice>(0);
    // Taken after the device exists and before any table does, so that the last check sees only
    // what the tables leave behind.
    const size_t baseline = emulated::device_bytes_in_use(0);
    {
        MorvoContext context(two_special());
        context.to_device(device);
        // The context refuses a second upload, whereas a multiplier below replaces its copy.
        EXPECT_THROW(context.to_device(device), std::runtime_error);
        for (int t = 0; t < MorvoContext::table_count; ++t) {
            const auto table = static_cast<MorvoContext::Table>(t);
            const std::vector<uint64_t>& host = context.host_table(table);
            std::vector<uint64_t> read(host.size());
            // One copy starting at row 0 reads the whole table, so the device rows must lie back
            // to back in host order.
            device->copy_to_host(context.table_row(table, 0, 0, true), read.data(), read.size());
            EXPECT_EQ(read, host) << t;
        }
        // Row k covers all but k primes of the chain, and numbering starts at 1.
        for (int64_t k = 1; k <= context.rescale_inverse_row_count(); ++k) {
            const size_t n = context.prime_chain().size() - k;
            std::vector<uint64_t> read(n);
            device->copy_to_host(context.rescale_inverses(k, true), read.data(), n);
            EXPECT_EQ(read, std::vector<uint64_t>(context.rescale_inverses(k, false),
                                                  context.rescale_inverses(k, false) + n));
        }
        const auto device_rows = context.special_inverse_rows(1, true);
        const auto host_rows = context.special_inverse_rows(1, false);
        ASSERT_EQ(device_rows.size(), 2u);
        for (size_t i = 0; i < 2; ++i) {
            uint64_t word = 0;
            device->copy_to_host(device_rows[i], &word, 1);
            EXPECT_EQ(word, *host_rows[i]);
        }

        // Digits built while the context has device tables are uploaded at once.
        PartitionCache4D cache(context);
        const auto& tables = cache.partition_parameters(0, 0);
        for (const PartitionParameters4D& t : tables) {
            // A digit of one prime has no basis products and so nothing to compare.
            if (t.host_basis_products().empty()) continue;
            std::vector<uint64_t> read(t.host_basis_products()[0].size());
            device->copy_to_host(t.basis_products(0, true), read.data(), read.size());
            EXPECT_EQ(read, t.host_basis_products()[0]);
        }

        auto multiplier = context.integer_multiplier(5, 0);
        multiplier->to_device(device);
        device->sync();
        // Both readings follow a sync, so pending work cannot make them differ.
        const size_t once = emulated::device_bytes_in_use(0);
        multiplier->to_device(device);  // the first copy is released, not leaked
        device->sync();
        EXPECT_EQ(emulated::device_bytes_in_use(0), once);
        // The move takes the device copy along. The source must then own nothing, or the free
        // below would release the table that moved still reads.
        Multiplier4D moved(std::move(*multiplier));
        EXPECT_EQ(multiplier->device(), nullptr);
        multiplier->free_device_table();  // frees nothing
        std::vector<uint64_t> read(moved.host_values().size());
        device->copy_to_host(moved.values(true), read.data(), read.size());
        EXPECT_EQ(read, moved.host_values());

        auto decode = context.make_decode_parameters(3, 0);
        decode->to_device(device);
        std::vector<DecodeParameters4D::Cell> cells(decode->product().cells().size());
        device->copy_to_host(decode->device_product(), cells.data(), cells.size());
        EXPECT_EQ(cells, decode->product().cells());
        std::vector<int32_t> lengths(3);
        device->copy_to_host(decode->device_coefficient_lengths(), lengths.data(), 3);
        // One length per coefficient; the middle one is compared, which also shows that the
        // entries are spaced as int32_t.
        EXPECT_EQ(lengths[1], static_cast<int32_t>(decode->coefficients()[1].cells().size()));
    }
    // All owners of tables went out of scope above while the device lives on, so a table that was
    // not released would keep the count over the baseline.
    device->sync();
    EXPECT_EQ(emulated::device_bytes_in_use(0), baseline);
}
#endif

}  // namespace
}  // namespace ostrel::fhe
