// link: ostrel_ckks_core
#include "ostrel/ckks/core/ckks_context.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <stdexcept>

#include "ostrel/ckks/core/multiplier_2d.h"
#include "ostrel/cuda/cuda_device.h"
#include "ostrel/data/permutation_parameters_2d.h"
#include "ostrel/params/ntt_modulus.h"

namespace ostrel::fhe {
namespace {

using u128 = unsigned __int128;
// The Montgomery radix the expected values below are built with; TablesAndInvariants checks that
// the context reports the same one. A residue x in Montgomery form is x R mod q, so an identity
// that would give 1 for plain residues gives R mod q here.
constexpr uint64_t R = uint64_t{1} << 62;

// Fills in only the preset, ring size and special prime count and leaves the other fields at their
// defaults. Nothing is validated here; a test that needs another field, such as the slot count,
// sets it before building the context.
CKKSConfig config_of(int preset, int log_n, int special) {
    CKKSConfig c;
    c.scheme_preset = static_cast<SchemePreset>(preset);
    c.log_coeff_count = log_n;
    c.special_prime_count = special;
    return c;
}

// The first factor is widened to 128 bits before the product, so two full 64-bit operands cannot
// overflow, and the remainder is below q and fits the cast. The operands need not be reduced, but
// q must not be zero. Plain division keeps the expected values independent of Montgomery
// arithmetic.
uint64_t mulmod(uint64_t a, uint64_t b, uint64_t q) { return static_cast<uint64_t>(u128{a} * b % q); }

// Lists the indices 1 to N - 1 in blocks [2^b, 2^(b+1)), the largest block first and ascending
// inside each. For log_n = 3 the order is 4, 5, 6, 7, 2, 3, 1. Index 0 never appears, which is why
// a twiddle row holds N - 1 words and not N.
std::vector<int32_t> inverse_order(int log_n) {
    std::vector<int32_t> order;
    for (int b = log_n - 1; b >= 0; --b) {
        for (int i = 1 << b; i < (2 << b); ++i) order.push_back(i);
    }
    return order;
}

// The per-row constants and cross-row inverses of a flat context, by their defining identities.
void expect_flat_tables(const CKKSContext& ctx) {
    const CKKSParameters& p = ctx.parameters();
    const std::vector<uint64_t> chain = p.moduli_values(0);
    const int C = ctx.top_key_chain_count();
    const int top = ctx.top_chain_count();
    const int64_t N = ctx.coeff_count();
    ASSERT_EQ(static_cast<int>(chain.size()), C);
    // The ordinary primes take rows 0 to top - 1 and the special primes the rows from top to C -
    // 1. The loops below rely on this split, so a wrong count stops the check before they index
    // the tables.
    ASSERT_EQ(C, top + ctx.special_prime_count());

    for (int j = 0; j < C; ++j) {
        const uint64_t q = chain[j];
        SCOPED_TRACE("row " + std::to_string(j));
        EXPECT_EQ(*ctx.moduli(0, false, j), q);
        // The 64-bit product may wrap, which does no harm: 2^62 divides 2^64, so masking with R -
        // 1 still gives the true product mod R. The result R - 1 stands for -1.
        EXPECT_EQ((q * *ctx.montgomery_constants(0, false, j)) & (R - 1), R - 1);  // q q' = -1 mod 2^62
        EXPECT_EQ(*ctx.twice_moduli(0, false, j), 2 * q);
        EXPECT_EQ(*ctx.half_moduli(0, false, j), q >> 1);
        // R^2 mod q is the factor that takes a plain residue into Montgomery form: the Montgomery
        // product of x and R^2 is x R^2 R^-1 = x R.
        EXPECT_EQ(*ctx.montgomery_squares(0, false, j), mulmod(R % q, R % q, q));
        EXPECT_EQ(mulmod(*ctx.inverse_degree_factors(0, false, j), N, q), R % q);  // N^-1 R

        NTTModulus m;
        // The reference tables are rebuilt for this row's prime alone, with the inverse twiddles
        // in the order given by inverse_order. Comparing whole rows then shows that each prime's
        // twiddles stand in its own row and in that order.
        build_ntt_tables(m, q, R, ctx.log_coeff_count(), static_cast<int32_t>(N), inverse_order(ctx.log_coeff_count()));
        const uint64_t* fwd = ctx.forward_twiddles(0, false, j);
        const uint64_t* inv = ctx.inverse_twiddles(0, false, j);
        EXPECT_EQ(std::vector<uint64_t>(fwd, fwd + N - 1), m.forward_twiddles);
        EXPECT_EQ(std::vector<uint64_t>(inv, inv + N - 1), m.inverse_twiddles);
    }

    // R P mod q_j, P the product of the special primes.
    for (int j = 0; j < top; ++j) {
        uint64_t v = R % chain[j];
        for (int i = top; i < C; ++i) v = mulmod(v, chain[i] % chain[j], chain[j]);
        EXPECT_EQ(ctx.extension_products(0, false)[j], v) << j;
    }

    // x q_i = R mod q_j; a prime that stands twice in the chain has no inverse and gives 0.
    auto expect_inverse = [&](uint64_t x, int i, int j) {
        // The inverse is checked by multiplying back, so no modular inversion is needed in the
        // test. Equal primes are recognised by value, because the two rows have different indices.
        if (chain[i] == chain[j]) {
            EXPECT_EQ(x, 0u) << i << " " << j;
        } else {
            EXPECT_EQ(mulmod(x, chain[i] % chain[j], chain[j]), R % chain[j]) << i << " " << j;
        }
    };
    const std::vector<const uint64_t*> down = ctx.mod_down_inverses(0, false);
    ASSERT_EQ(static_cast<int>(down.size()), ctx.special_prime_count());
    for (int k = 0; k < ctx.special_prime_count(); ++k) {
        const int i = C - 1 - k;  // the last special prime first
        // Special primes are removed from the end, so table k needs an entry just for the rows in
        // front of the prime being dropped. With C = 6 and two special primes, k = 0 drops row 5
        // and covers rows 0 to 4, and k = 1 drops row 4 and covers rows 0 to 3.
        for (int j = 0; j < i; ++j) expect_inverse(down[k][j], i, j);
    }
    // A rescale drops the leading row, here r - 1, and table r holds the inverses of that prime
    // for the rows r to C - 1 that remain. Entries are stored from index 0, hence j - r; the table
    // has C - r of them. There is no table for r = 0, as no row stands before row 0.
    for (int r = 1; r < C; ++r) {
        const uint64_t* v = ctx.rescale_inverses(r, false);
        for (int j = r; j < C; ++j) expect_inverse(v[j - r], r - 1, j);
    }
}

// Every basis is a run of rows of the flat tables starting at its chain offset.
void expect_basis_addressing(const CKKSContext& ctx) {
    const CKKSParameters& p = ctx.parameters();
    // Words per twiddle row, one fewer than the coefficient count; the twiddle addresses below
    // advance by this and not by N.
    const int64_t stride = ctx.coeff_count() - 1;
    const int last = p.level_moduli_id(-1);
    for (int id = 0; id <= last; ++id) {
        SCOPED_TRACE("moduli id " + std::to_string(id));
        const int offset = p.chain_offset(0, id);
        // Each id starts one row further into the chain than the id before it, so the id is also
        // the row offset. The pointer checks below use id directly as an offset because of this.
        EXPECT_EQ(offset, id);
        const std::vector<uint64_t> values = p.moduli_values(id);
        const uint64_t* m = ctx.moduli(id, false);
        EXPECT_EQ(std::vector<uint64_t>(m, m + values.size()), values);
        // From here on addresses are compared, not values: a basis must point into the flat tables
        // and own no copy. Equal contents at another address would fail.
        EXPECT_EQ(ctx.moduli(id, false, 1), ctx.moduli(0, false, offset + 1));
        EXPECT_EQ(ctx.montgomery_constants(id, false, 1), ctx.montgomery_constants(0, false, offset + 1));
        EXPECT_EQ(ctx.forward_twiddles(id, false, 1), ctx.forward_twiddles(0, false) + (offset + 1) * stride);
        EXPECT_EQ(ctx.inverse_twiddles(id, false), ctx.inverse_twiddles(0, false) + offset * stride);
        // The extension products have entries for the ordinary rows only, so a basis is compared
        // there only if it starts at one of those rows.
        if (offset < ctx.top_chain_count()) {
            EXPECT_EQ(ctx.extension_products(id, false), ctx.extension_products(0, false) + id);
        }
        const auto down = ctx.mod_down_inverses(id, false);
        const auto top = ctx.mod_down_inverses(0, false);
        // The tables of a smaller basis are the top ones with their first id entries skipped.
        // Dropping leading rows leaves the special primes in place, so index k names the same
        // special prime in both lists.
        for (size_t k = 0; k < down.size(); ++k) EXPECT_EQ(down[k], top[k] + id);
    }
}

// The parameter is log N; both tests run with one special prime.
class PresetSixContext : public ::testing::TestWithParam<int> {};

TEST_P(PresetSixContext, TablesAndInvariants) {
    const CKKSContext ctx(config_of(6, GetParam(), 1));
    EXPECT_EQ(ctx.coeff_count(), 1 << GetParam());
    EXPECT_EQ(ctx.montgomery_bits(), 62);
    EXPECT_EQ(ctx.montgomery_radix(), R);
    EXPECT_EQ(ctx.default_scale(), 0x1p40);
    EXPECT_EQ(ctx.fft_length(), 2 * ctx.slot_count());
    EXPECT_TRUE(ctx.one_more_level());
    expect_flat_tables(ctx);
    expect_basis_addressing(ctx);
}

TEST_P(PresetSixContext, LevelScalesAreIndexedByLevel) {
    const CKKSContext ctx(config_of(6, GetParam(), 1));
    const LevelScaleTables t = level_scale_tables(ctx.parameters());
    const int L = ctx.parameters().computed_max_level();
    for (int l = 0; l <= L; ++l) {
        // The scale tables list the highest level first while the context is indexed by level, so
        // level l is entry L - l: with L = 3, level 0 is entry 3 and level 3 is entry 0.
        EXPECT_EQ(ctx.level_scale(l), t.unrescaled[L - l]) << l;
        EXPECT_EQ(ctx.rescaled_level_scale(l), t.rescaled[L - l]) << l;
    }
    EXPECT_EQ(ctx.rescaled_level_scale(L), 0x1p40L);  // the extra top level
    // Valid levels run from 0 to L inclusive. One step past either end must throw and not read a
    // neighbouring entry.
    EXPECT_THROW(ctx.level_scale(L + 1), std::out_of_range);
    EXPECT_THROW(ctx.rescaled_level_scale(-1), std::out_of_range);
}

INSTANTIATE_TEST_SUITE_P(LogN, PresetSixContext, ::testing::Values(13, 14));

TEST(CKKSContext, EncodingMapsAndRoots) {
    CKKSConfig c = config_of(6, 13, 1);
    c.log_slot_count = 4;  // fewer slots than N / 2
    const CKKSContext ctx(c);
    const uint64_t n = 16, M = 32;
    ASSERT_EQ(ctx.fft_length(), static_cast<int>(M));
    const uint64_t* s2p = ctx.slot_to_position(false);
    const uint64_t* p2s = ctx.position_to_slot(false);
    uint64_t power = 1;  // 5^j mod 2M
    for (uint64_t j = 0; j < n; ++j) {
        // Slot j sits at (5^j - 1) / 2 with the power taken mod 2M = 64: the powers 1, 5, 25, 61
        // give positions 0, 2, 12, 30. Powers of 5 are 1 mod 4, so these first n slots take even
        // positions; the other half of the table is covered only by the inverse check below.
        EXPECT_EQ(s2p[j], (power - 1) / 2) << j;
        power = power * 5 % (2 * M);
    }
    // M values below M with no repeat make position_to_slot a permutation, and the round trip then
    // fixes slot_to_position as its inverse. The range check is an ASSERT because the value
    // indexes seen on the next line.
    std::vector<bool> seen(M, false);
    for (uint64_t i = 0; i < M; ++i) {
        ASSERT_LT(p2s[i], M);
        EXPECT_FALSE(seen[p2s[i]]);
        seen[p2s[i]] = true;
        EXPECT_EQ(s2p[p2s[i]], i);
    }
    // The roots are compared for exact equality, so the angle has to be formed as j times a
    // precomputed step. Writing it as -2 pi j / M could round differently in the last bit and
    // fail.
    const double x = -2 * std::numbers::pi / static_cast<double>(M);
    for (uint64_t j = 0; j < M; ++j) {
        const double a = static_cast<double>(j) * x;
        EXPECT_EQ(ctx.fft_roots(false)[j], std::complex<double>(std::cos(a), std::sin(a)));
        EXPECT_EQ(ctx.inverse_fft_roots(false)[j], std::conj(ctx.fft_roots(false)[j]));
    }
}

TEST(CKKSContext, WithoutSpecialPrimes) {
    // No special prime: the extension products are R mod q and there are no mod-down inverses.
    const CKKSContext ctx(config_of(1, 13, 0));
    ASSERT_EQ(ctx.special_prime_count(), 0);
    EXPECT_TRUE(ctx.mod_down_inverses(0, false).empty());
    for (int j = 0; j < ctx.top_chain_count(); ++j) {
        EXPECT_EQ(ctx.extension_products(0, false)[j], R % *ctx.moduli(0, false, j));
    }
    expect_flat_tables(ctx);
    // Valid arguments are 1 to C - 1: with r = C no row would be left to rescale, and r = 0 has no
    // dropped row before it.
    EXPECT_THROW(ctx.rescale_inverses(ctx.top_key_chain_count(), false), std::out_of_range);
    EXPECT_THROW(ctx.rescale_inverses(0, false), std::out_of_range);
}

TEST(CKKSContext, MultipartyBasesIncludeTheRescaleSteps) {
    const CKKSContext ctx(config_of(8, 14, 1));
    EXPECT_TRUE(ctx.multiparty());
    expect_flat_tables(ctx);
    expect_basis_addressing(ctx);  // every id, the intermediate Rescale ids included
}

// The compact layout keeps per-basis tables: the flat tables stay empty and the level-0 basis of
// preset 9 at log N 14 starts with its 2^40 modulus.
TEST(CKKSContext, CompactPresetHasPerBasisTables) {
    const CKKSContext ctx(config_of(9, 14, 1));
    const CKKSParameters& p = ctx.parameters();
    const int32_t id = p.level_moduli_id(0);
    EXPECT_EQ(ctx.moduli(id, false)[0], uint64_t{1} << 40);
    EXPECT_EQ(ctx.moduli(id, false)[1], p.moduli_values(id)[1]);
}

TEST(CKKSContext, AutomorphismTables) {
    const CKKSContext ctx(config_of(6, 13, 1));
    const int N = ctx.coeff_count();
    // The automorphism X -> X^-1 sends X^i to X^-i, which is -X^(N-i) because X^N = -1.
    // Coefficient i therefore pairs with N - i under a sign of -1, and the constant term stays at
    // index 0 with sign 1.
    const AutomorphismTables conj = ctx.new_automorphism_tables(-1);
    ASSERT_EQ(conj.index->count(), N);
    ASSERT_EQ(conj.sign->count(), N);
    EXPECT_EQ(conj.index->host_indices()[0], 0);
    EXPECT_EQ(conj.sign->host_indices()[0], 1);
    for (int i = 1; i < N; ++i) {
        ASSERT_EQ(conj.index->host_indices()[i], N - i) << i;
        ASSERT_EQ(conj.sign->host_indices()[i], -1) << i;
    }
    const auto identity = ctx.new_ntt_rotation_table(0);
    ASSERT_EQ(identity->count(), N);
    for (int i = 0; i < N; ++i) ASSERT_EQ(identity->host_indices()[i], i);
}

// The count is in elements of T, not bytes, so one helper serves the residue, shift and complex
// root tables.
template <class T>
std::vector<T> download(const CudaDevice& device, const T* d, size_t count) {
    std::vector<T> host(count);
    device.copy_to_host(d, host.data(), count);
    return host;
}

TEST(CKKSContext, DeviceCopiesMatchTheHostTables) {
    CKKSContext ctx(config_of(6, 13, 1));
    // Until to_device has run, the device accessors answer with null and do not throw.
    EXPECT_EQ(ctx.moduli(0, true), nullptr);
    EXPECT_EQ(ctx.slot_to_position(true), nullptr);

    auto device = std::make_shared<CudaDevice>(0);
    ctx.to_device(device);
    const int C = ctx.top_key_chain_count();
    const size_t N = ctx.coeff_count(), M = ctx.fft_length();
    // The level-0 basis is used and not id 0, so the comparison covers the device accessor's row
    // offset as well as the copied words.
    const int id = ctx.parameters().level_moduli_id(0);
    const int rows = ctx.parameters().chain_count(id, true);
    // Takes a pointer to an accessor and the words per row: 1 for the per-prime constants, N - 1
    // for the twiddles. The rows of a basis are contiguous, so one download from row 0 covers them
    // all.
    auto same_rows = [&](auto accessor, size_t width) {
        const uint64_t* host = (ctx.*accessor)(id, false, 0);
        EXPECT_EQ(download(*device, (ctx.*accessor)(id, true, 0), rows * width),
                  std::vector<uint64_t>(host, host + rows * width));
    };
    same_rows(&CKKSContext::moduli, 1);
    same_rows(&CKKSContext::montgomery_constants, 1);
    same_rows(&CKKSContext::twice_moduli, 1);
    same_rows(&CKKSContext::half_moduli, 1);
    same_rows(&CKKSContext::montgomery_squares, 1);
    same_rows(&CKKSContext::inverse_degree_factors, 1);
    same_rows(&CKKSContext::forward_twiddles, N - 1);
    same_rows(&CKKSContext::inverse_twiddles, N - 1);

    const int top = ctx.top_chain_count();
    EXPECT_EQ(download(*device, ctx.extension_products(0, true), top),
              std::vector<uint64_t>(ctx.extension_products(0, false), ctx.extension_products(0, false) + top));
    const auto down_host = ctx.mod_down_inverses(id, false), down_device = ctx.mod_down_inverses(id, true);
    ASSERT_EQ(down_device.size(), down_host.size());
    for (size_t k = 0; k < down_host.size(); ++k) {
        EXPECT_EQ(download(*device, down_device[k], 1)[0], down_host[k][0]);
    }
    for (int r = 1; r < C; ++r) {
        const size_t n = C - r;
        const uint64_t* h = ctx.rescale_inverses(r, false);
        EXPECT_EQ(download(*device, ctx.rescale_inverses(r, true), n), std::vector<uint64_t>(h, h + n));
    }
    EXPECT_EQ(download(*device, ctx.slot_to_position(true), M),
              std::vector<uint64_t>(ctx.slot_to_position(false), ctx.slot_to_position(false) + M));
    EXPECT_EQ(download(*device, ctx.position_to_slot(true), M),
              std::vector<uint64_t>(ctx.position_to_slot(false), ctx.position_to_slot(false) + M));
    EXPECT_EQ(download(*device, ctx.fft_roots(true), M),
              std::vector<std::complex<double>>(ctx.fft_roots(false), ctx.fft_roots(false) + M));
    EXPECT_EQ(download(*device, ctx.inverse_fft_roots(true), M),
              std::vector<std::complex<double>>(ctx.inverse_fft_roots(false), ctx.inverse_fft_roots(false) + M));
    EXPECT_NE(ctx.conversion_scratch(), nullptr);
    // The division constants: N^-1 mod q (plain) and the multiple of q in [2^61, 2^61 + q), every row.
    const uint64_t* all = ctx.moduli(0, false);
    for (int r = 0; r < C; ++r) {
        const uint64_t q = all[r];
        // This factor is the plain inverse, so the product is 1; inverse_degree_factors holds the
        // same inverse in Montgomery form, where the product is R mod q.
        EXPECT_EQ(mulmod(ctx.division_factors(0, false)[r], N % q, q), 1u) << r;
        const int64_t shift = ctx.division_shifts(0, false)[r];
        // A half-open window of length q contains exactly one multiple of q, so the three checks
        // together fix the value. For q = 7, 2^61 is 2 mod 7 and the shift would be 2^61 + 5.
        // Adding a multiple of q leaves the residue unchanged.
        EXPECT_EQ(shift % static_cast<int64_t>(q), 0) << r;
        EXPECT_GE(shift, int64_t{1} << 61) << r;
        EXPECT_LT(shift, (int64_t{1} << 61) + static_cast<int64_t>(q)) << r;
    }
    EXPECT_EQ(download(*device, ctx.division_factors(id, true), rows),
              std::vector<uint64_t>(ctx.division_factors(id, false), ctx.division_factors(id, false) + rows));
    EXPECT_EQ(download(*device, ctx.division_shifts(id, true), rows),
              std::vector<int64_t>(ctx.division_shifts(id, false), ctx.division_shifts(id, false) + rows));

    // A context is copied to a device once; a second call must throw even for the same device.
    EXPECT_THROW(ctx.to_device(device), std::logic_error);
}

// The compact layout's device copy: every per-basis table, the extension products, the mod-down inverses,
// the transition factors and the CRT constants of the power-of-two rows, entry by entry.
TEST(CKKSContext, CompactDeviceCopiesMatchTheHostTables) {
    CKKSConfig config = config_of(9, 14, 1);
    CKKSContext ctx(config);
    ASSERT_TRUE(ctx.compact());
    auto device = std::make_shared<CudaDevice>(1);
    ctx.to_device(device);
    const CKKSParameters& p = ctx.parameters();
    const size_t N = ctx.coeff_count();
    int checked = 0;
    // The loop has no upper bound of its own and ends at the first id for which moduli throws. It
    // therefore depends on the basis ids running from 0 without a gap.
    for (int id = 0;; ++id) {
        const uint64_t* q = nullptr;
        try {
            q = ctx.moduli(id, false);
        } catch (const std::out_of_range&) {
            break;
        }
        const size_t rows = static_cast<size_t>(p.chain_count(id, true));
        auto same = [&](const uint64_t* host, const uint64_t* copy, size_t count, const char* what) {
            // A null host pointer means this basis has no such table, and it is skipped without
            // being counted. The ASSERT below returns from the lambda only, so a missing device
            // copy fails the test but the remaining tables are still compared.
            if (host == nullptr) return;
            ASSERT_NE(copy, nullptr) << what << " of basis " << id;
            EXPECT_EQ(download(device.operator*(), copy, count), std::vector<uint64_t>(host, host + count))
                << what << " of basis " << id;
            ++checked;
        };
        same(q, ctx.moduli(id, true), rows, "moduli");
        same(ctx.montgomery_constants(id, false), ctx.montgomery_constants(id, true), rows, "q'");
        same(ctx.twice_moduli(id, false), ctx.twice_moduli(id, true), rows, "2q");
        same(ctx.half_moduli(id, false), ctx.half_moduli(id, true), rows, "q/2");
        same(ctx.montgomery_squares(id, false), ctx.montgomery_squares(id, true), rows, "R^2");
        same(ctx.inverse_degree_factors(id, false), ctx.inverse_degree_factors(id, true), rows, "N^-1");
        // Row 0 is left out of the forward comparison, so the length is one row shorter than for
        // the inverse twiddles.
        same(ctx.forward_twiddles(id, false, 1), ctx.forward_twiddles(id, true, 1), (rows - 1) * (N - 1),
             "forward twiddles from row 1");
        same(ctx.inverse_twiddles(id, false), ctx.inverse_twiddles(id, true), rows * (N - 1), "inverse twiddles");
        same(ctx.division_factors(id, false), ctx.division_factors(id, true), rows, "division N^-1");
        // The shifts are signed, but same takes unsigned words. Reading an int64_t through its
        // unsigned counterpart is allowed and keeps the bits, so equality means the same thing.
        same(reinterpret_cast<const uint64_t*>(ctx.division_shifts(id, false)),
             reinterpret_cast<const uint64_t*>(ctx.division_shifts(id, true)), rows, "division shifts");
        // The division's constants on every odd row; the power-of-two rows hold 0.
        for (size_t r = 0; r < rows; ++r) {
            const uint64_t factor = ctx.division_factors(id, false)[r];
            const int64_t shift = ctx.division_shifts(id, false)[r];
            // An even row here is a power of two. N is one as well, so it has no inverse modulo
            // that row, and both constants are 0.
            if ((q[r] & 1) == 0) {
                EXPECT_EQ(factor, 0u);
                EXPECT_EQ(shift, 0);
                continue;
            }
            EXPECT_EQ(mulmod(factor, N % q[r], q[r]), 1u) << id << " " << r;
            EXPECT_EQ(shift % static_cast<int64_t>(q[r]), 0) << id << " " << r;
            EXPECT_GE(shift, int64_t{1} << 61) << id << " " << r;
        }
    }
    // Guards against a pass without work: if moduli threw at the first id, or if the host tables
    // were null, the loop would compare nothing and still succeed.
    EXPECT_GT(checked, 8);
    // Ids without extension products are skipped and do not end the loop, so gaps are allowed
    // here, unlike in the loop above. The search stops at id 63.
    for (int id = 0; id < 64; ++id) {
        const uint64_t* host = nullptr;
        try {
            host = ctx.extension_products(id, false);
        } catch (const std::out_of_range&) {
            continue;
        }
        const size_t rows = static_cast<size_t>(p.chain_count(id, false));
        EXPECT_EQ(download(*device, ctx.extension_products(id, true), rows), std::vector<uint64_t>(host, host + rows));
        const auto down_host = ctx.mod_down_inverses(id, false), down_device = ctx.mod_down_inverses(id, true);
        ASSERT_EQ(down_host.size(), down_device.size());
        for (size_t k = 0; k < down_host.size(); ++k)
            EXPECT_EQ(download(*device, down_device[k], 1)[0], down_host[k][0]);
        // Transition factors exist for a pair of bases, so they are read only where the id has a
        // rescale target. There is one factor per row of the target basis, not of the source.
        if (p.is_rescale_source(id)) {
            const int to = p.rescale_moduli_id(id);
            const size_t n = static_cast<size_t>(p.chain_count(to, false));
            const uint64_t* t = ctx.transition_factors(id, to, false);
            EXPECT_EQ(download(*device, ctx.transition_factors(id, to, true), n), std::vector<uint64_t>(t, t + n));
        }
    }
    for (int k = 1; k < 64; ++k) {
        const uint64_t* inverses = nullptr;
        try {
            inverses = ctx.flex_crt_inverses(k, false);
        } catch (const std::out_of_range&) {
            continue;
        }
        // Only the inverse lookup stands inside the try block. A k that has an inverse must also
        // have a residue, since an exception from flex_crt_residues would fail the test.
        EXPECT_EQ(download(*device, ctx.flex_crt_inverses(k, true), 1)[0], inverses[0]);
        EXPECT_EQ(download(*device, ctx.flex_crt_residues(k, true), 1)[0], ctx.flex_crt_residues(k, false)[0]);
    }
}

// The conversion scratch covers both device conversions at every chain length: C (C + 1) words per thread
// for the doubles to residues, 3 (C + 1) for the reconstruction, which is the larger on a chain of one or
// two rows. The emulator refuses a fill that runs past the allocation.
TEST(CKKSContext, ConversionScratchCoversBothDeviceConversions) {
    for (int special : {1, 2}) {
        CKKSConfig config = config_of(6, 13, special);
        CKKSContext ctx(config);
        auto device = std::make_shared<CudaDevice>(0);
        ctx.to_device(device);
        const int64_t C = ctx.top_key_chain_count();
        const int64_t threads = config.effective_thread_count();
        // The two needs meet at C = 3. For C = 2 they are 6 and 9 words per thread, so the
        // reconstruction decides; for C = 4 they are 20 and 15, so the residues do. The
        // expectation below is the same maximum with C + 1 taken out.
        const int64_t need = threads * std::max(C * (C + 1), 3 * (C + 1));
        EXPECT_EQ(ctx.conversion_scratch_words(), threads * (C + 1) * std::max<int64_t>(C, 3));
        device->fill_zero(ctx.conversion_scratch(), 0, static_cast<size_t>(2 * need));
        device->sync();
    }
}

TEST(CKKSContext, NoiseScaleMultiplierIsTwoToTheHundredInMontgomeryForm) {
    for (const CKKSConfig& c : {config_of(6, 13, 1), config_of(8, 14, 1)}) {
        const CKKSContext ctx(c);
        const CKKSParameters& p = ctx.parameters();
        for (int id : {0, 1, p.level_moduli_id(0)}) {
            // The multiplier is owned by the caller and v refers to its host values, so m has to
            // stay alive for the whole row loop.
            const std::unique_ptr<Multiplier2D> m = ctx.noise_scale_multiplier(id);
            const std::vector<uint64_t>& v = m->host_values();
            ASSERT_EQ(static_cast<int>(v.size()), p.chain_count(id, false));
            for (size_t j = 0; j < v.size(); ++j) {
                const uint64_t q = ctx.moduli(id, false)[j];
                // 2^100 does not fit in 64 bits, so the expected value starts at R mod q and is
                // doubled 100 times with a reduction at each step. That gives 2^100 R mod q, fully
                // reduced, and the table must hold exactly this residue.
                uint64_t expected = R % q;
                for (int b = 0; b < 100; ++b) expected = mulmod(expected, 2, q);
                EXPECT_EQ(v[j], expected) << "id " << id << " row " << j;
            }
        }
    }
}

}  // namespace
}  // namespace ostrel::fhe
