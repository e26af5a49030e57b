// link: ostrel_ckks_core
// The engine core's data factories, scratch makers, level lookups, copy primitives and releases: the header
// every new object gets, the rows it is given, and the exact effect of the copies.
#include <gtest/gtest.h>

#include <new>
#include <stdexcept>

#include "ckks_core/ckks_core_test_support.h"
#include "ostrel/ckks/core/decode_parameters.h"
#include "ostrel/data/host_buffer_pool.h"
#include "ostrel/data/key_data.h"
#include "ostrel/data/key_switcher.h"
#include "ostrel/data/unit_texts.h"

namespace ostrel::fhe {
namespace {

using test::core_for;

// Except for the reduced-slot test, the tests here run on preset 6 at log N 13, so a full
// coefficient row has 2^13 = 8192 words.
CKKSEngineCore& core() { return core_for(SchemePreset::P6, 13); }

TEST(CoreFactories, HeaderFollowsFlagsAndModuliId) {
    CKKSEngineCore& c = core();
    const CKKSParameters& p = c.parameters();
    const int32_t top = p.max_level();
    // Both ciphertexts below are built on this one basis, so the rescaled flag is the only thing
    // that can make their levels differ.
    const int32_t below = c.level_moduli_id(top - 1);

    // A rescaled text at the basis of level l - 1 is at level l; the same basis unflagged is at l - 1.
    auto rescaled = c.new_unit_ciphertext(data_flag::rescaled, below, 2);
    EXPECT_EQ(rescaled->level(), top);
    EXPECT_EQ(rescaled->type(), DataType::UnitCiphertext);
    EXPECT_EQ(rescaled->polynomial_count(), 2);
    EXPECT_EQ(rescaled->row_count(), p.row_count(below, false));
    EXPECT_EQ(rescaled->compact_growth(), 0);
    auto plain = c.new_unit_ciphertext(0, below, 2);
    EXPECT_EQ(plain->level(), top - 1);

    // The extended bit adds the special-prime rows.
    auto key = c.new_secret_key(data_flag::ntt | data_flag::extended, below, 1);
    EXPECT_EQ(key->row_count(), p.row_count(below, true));
    // Rows are counted a second way, as chain rows without the special primes plus the special
    // prime count. This pins down what row_count returns for an extended basis, which the
    // comparison with row_count alone would leave open.
    EXPECT_EQ(key->row_count(), p.chain_count(below, false) + p.special_prime_count());
    auto narrow = c.new_public_key(data_flag::ntt, below, 2);
    EXPECT_EQ(narrow->row_count(), p.chain_count(below, false));

    // From here the stored header is read directly instead of through accessors. The flags must be
    // exactly the two passed in, with nothing added by the factory, and the remaining fields must
    // agree with the engine's parameters.
    const DataFields& f = key->fields();
    EXPECT_EQ(f.flags, data_flag::ntt | data_flag::extended);
    EXPECT_EQ(f.scheme_preset, SchemePreset::P6);
    EXPECT_EQ(f.log_slot_count, p.log_slot_count());
    EXPECT_EQ(f.log_coeff_count, 13);
    EXPECT_EQ(f.special_prime_count, p.special_prime_count());
    EXPECT_EQ(f.moduli_id, below);
    EXPECT_EQ(f.coeff_count, 1 << 13);
}

// With zero flags and one shared basis, the factories differ only in kind and polynomial count, so
// a factory that stamps the wrong type shows up on its own line.
TEST(CoreFactories, EachFactoryMakesItsKind) {
    CKKSEngineCore& c = core();
    const int32_t id = c.level_moduli_id(1);
    EXPECT_EQ(c.new_secret_key(0, id, 1)->type(), DataType::SecretKey);
    EXPECT_EQ(c.new_public_key(0, id, 2)->type(), DataType::PublicKey);
    EXPECT_EQ(c.new_public_key_a(0, id, 1)->type(), DataType::PublicKeyA);
    EXPECT_EQ(c.new_public_key_b(0, id, 1)->type(), DataType::PublicKeyB);
    EXPECT_EQ(c.new_key_switching_key(0, id, 4)->type(), DataType::KeySwitchingKey);
    EXPECT_EQ(c.new_unit_plaintext(0, id, 1)->type(), DataType::UnitPlaintext);
    EXPECT_EQ(c.new_unit_ciphertext(0, id, 3)->type(), DataType::UnitCiphertext);
    EXPECT_EQ(c.new_unit_decrypted_share(0, id, 1)->type(), DataType::UnitDecryptedShare);
    EXPECT_EQ(c.new_key_switcher(0, id, 2)->type(), DataType::KeySwitcher);
    EXPECT_EQ(c.new_decomposed_unit_ciphertext(0, id, 3)->type(), DataType::DecomposedUnitCiphertext);

    // A light plaintext records the level it is given and has one row whatever its basis.
    auto light = c.new_unit_light_plaintext(0x44, id, 2);
    EXPECT_EQ(light->type(), DataType::UnitLightPlaintext);
    // The 2 passed to this factory is the level, whereas the other factories take a polynomial
    // count in that position. The single polynomial checked next is therefore fixed by the kind
    // and not by the caller.
    EXPECT_EQ(light->level(), 2);
    EXPECT_EQ(light->polynomial_count(), 1);
    EXPECT_EQ(light->row_count(), 1);
    EXPECT_EQ(light->moduli_id(), id);
}

TEST(CoreFactories, ScratchMakers) {
    CKKSEngineCore& c = core();
    const CKKSParameters& p = c.parameters();
    const int32_t id = c.level_moduli_id(1);
    const int32_t n = c.context().coeff_count();

    auto basis = c.new_basis_polynomial(id);
    EXPECT_EQ(basis->row_count(), p.row_count(id, false));
    EXPECT_EQ(basis->flags(), 0);
    EXPECT_EQ(basis->moduli_id(), id);
    // The caller passes no flags here: the maker sets the extended bit itself, so the flags agree
    // with the additional rows.
    auto extended = c.new_extended_polynomial(id);
    EXPECT_EQ(extended->row_count(), p.row_count(id, true));
    EXPECT_EQ(extended->flags(), data_flag::extended);
    // Only a row count is given. The maker supplies the light flag, moduli id 0 and the full ring
    // width of n words per row.
    auto integers = c.new_integer_rows(3);
    EXPECT_EQ(integers->row_count(), 3);
    EXPECT_EQ(integers->flags(), data_flag::light);
    EXPECT_EQ(integers->moduli_id(), 0);
    EXPECT_EQ(integers->coeff_count(), static_cast<uint32_t>(n));
    EXPECT_EQ(c.new_integer_row()->row_count(), 1);
    // The general maker takes its width and flags from the caller: rows may be shorter than the
    // ring, here 100 words against 8192.
    auto custom = c.new_polynomial(id, 2, data_flag::complex, 100);
    EXPECT_EQ(custom->coeff_count(), 100u);
    EXPECT_EQ(custom->flags(), data_flag::complex);

    EXPECT_EQ(c.new_double_polynomial(10)->coeff_count(), 10u);
    auto complex_values = c.new_complex_double_polynomial(7);
    // Complex scratch must arrive zeroed, so all 7 entries are checked before anything is written
    // to them.
    for (int i = 0; i < 7; ++i) EXPECT_EQ(complex_values->data()[i], std::complex<double>(0, 0));

    // The value 5 lands at index 4, the middle of the 8-word row, and the other words are zero.
    auto monomial = c.new_monomial_polynomial(5, id, 0, 8);
    EXPECT_EQ(std::vector<int64_t>(monomial->row(0), monomial->row(0) + 8),
              (std::vector<int64_t>{0, 0, 0, 0, 5, 0, 0, 0}));

    // A row count of -1 or 256 is a length error, while a negative coefficient count is reported
    // as a bad array length. EXPECT_THROW does not accept a base class of the named type, so a
    // plain std::bad_alloc would fail the last two checks.
    EXPECT_THROW(c.new_polynomial(id, -1, 0, n), std::length_error);
    EXPECT_THROW(c.new_polynomial(id, 256, 0, n), std::length_error);
    EXPECT_THROW(c.new_polynomial(id, 1, 0, -1), std::bad_array_new_length);
    EXPECT_THROW(c.new_double_polynomial(-1), std::bad_array_new_length);
}

TEST(CoreFactories, LevelLookupsOfAFlatChain) {
    CKKSEngineCore& c = core();
    const CKKSParameters& p = c.parameters();
    // The walk goes down to level -1, which must still have a basis of its own to look up.
    for (int32_t level = p.max_level(); level >= -1; --level) {
        const int32_t id = p.level_moduli_id(level);
        EXPECT_EQ(c.level_moduli_id(level), id);
        // Flat layouts keep every basis in one form: all lookups land on the level basis itself.
        EXPECT_EQ(c.level_ntt_moduli_id(level), id);
        EXPECT_EQ(c.level_full_key_moduli_id(level), id);
        EXPECT_EQ(c.level_full_key_ntt_moduli_id(level), id);
        EXPECT_EQ(c.level_full_key_ntt_slim_moduli_id(level), id);
        EXPECT_EQ(c.level_key_moduli_id(level), id);
        EXPECT_EQ(c.level_key_ntt_moduli_id(level), id);
    }
    // The limit is the computed maximum level, not max_level, where the loop above starts. The
    // first level past it must throw instead of returning some id.
    EXPECT_THROW(c.level_moduli_id(p.computed_max_level() + 1), std::out_of_range);
}

TEST(CoreFactories, CopyPrimitives) {
    CKKSEngineCore& c = core();
    const int32_t n = c.context().coeff_count();
    std::vector<int64_t> values(2 * static_cast<size_t>(n));
    // The values are distinct and positive, so a word copied from the wrong place cannot match,
    // nor can one be mistaken for the -9 used below.
    for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<int64_t>(i * 7 + 1);

    auto a = c.new_polynomial(0, 3, 0, n);
    c.copy_from_host(values.data(), a.get(), 2);
    // The host buffer holds its rows back to back, so row 1 starts at values[n] and row 0 ends at
    // values[n - 1].
    EXPECT_EQ(a->row(1)[0], values[static_cast<size_t>(n)]);
    EXPECT_EQ(a->row(0)[n - 1], values[static_cast<size_t>(n) - 1]);

    auto b = c.new_polynomial(0, 3, 0, n);
    std::fill_n(b->row(0), n, -9);
    // The numbers are the row count, the first source row and the first target row: one row goes
    // from row 1 of a to row 2 of b.
    c.copy_rows(a.get(), b.get(), 1, 1, 2);
    EXPECT_TRUE(std::equal(a->row(1), a->row(1) + n, b->row(2)));
    EXPECT_EQ(b->row(0)[0], -9);  // rows outside the range are untouched
}

// With 2^10 slots on N = 2^13 (M = 2^11, stride 4): decompression spreads every coefficient to a
// multiple of the stride and clears the rest of the row; compression reads them back.
TEST(CoreFactories, CompressAndDecompressWithReducedSlots) {
    CKKSEngineCore& c = core_for(SchemePreset::P6, 13, 10);
    const int32_t n = c.context().coeff_count();
    const int32_t m = c.context().fft_length();
    // The expected values below use a literal stride of 4, so the test stops here if 8192 / 2048
    // ever changes.
    ASSERT_EQ(n / m, 4);
    auto small = c.new_polynomial(0, 2, 0, m);
    for (int r = 0; r < 2; ++r)
        for (int i = 0; i < m; ++i) small->row(r)[i] = 1000 * r + i + 1;
    auto wide = c.new_polynomial(0, 2, 0, n);
    // Filling the target with 77 first proves that decompression writes the zeros itself. Word 8
    // must become small word 2, while word 9 must become 0.
    std::fill_n(wide->row(0), n, 77);
    std::fill_n(wide->row(1), n, 77);
    c.decompress_polynomial(small.get(), wide.get(), 2);
    for (int r = 0; r < 2; ++r)
        for (int j = 0; j < n; ++j) ASSERT_EQ(wide->row(r)[j], j % 4 == 0 ? small->row(r)[j / 4] : 0) << r << " " << j;

    auto back = c.new_polynomial(0, 2, 0, m);
    c.compress_polynomial(wide.get(), back.get(), 2);
    for (int r = 0; r < 2; ++r) EXPECT_TRUE(std::equal(small->row(r), small->row(r) + m, back->row(r)));
}

// In "cpu" mode every pool buffer of a released object is back by the time release returns. Decode
// parameters hold no pool memory: a release that kept them shows under the leak sanitizer.
TEST(CoreFactories, ReleaseInCpuModeFreesAtOnceAndIgnoresNull) {
    CKKSEngineCore& c = core();
    const HostBufferPool& pool = HostBufferPool::instance();
    // The pool is reached through a shared instance, so counts are compared with this starting
    // value and not with zero.
    const size_t before = pool.outstanding_buffers();
    // The argument is built before the body runs, so held sees its buffers. A factory that took
    // nothing from the pool makes the result false, which keeps the check from passing on an empty
    // object.
    const auto freed_by_release = [&](auto object) {
        const bool held = pool.outstanding_buffers() > before;
        c.release(std::move(object));
        return held && pool.outstanding_buffers() == before;
    };
    EXPECT_TRUE(freed_by_release(c.new_basis_polynomial(0)));
    EXPECT_TRUE(freed_by_release(c.new_double_polynomial(16)));
    EXPECT_TRUE(freed_by_release(c.new_complex_double_polynomial(16)));
    EXPECT_TRUE(freed_by_release(c.new_secret_key(0, 0, 1)));
    EXPECT_TRUE(freed_by_release(c.new_public_key(0, 0, 2)));
    EXPECT_TRUE(freed_by_release(c.new_unit_plaintext(0, 0, 1)));
    EXPECT_TRUE(freed_by_release(c.new_unit_light_plaintext(0, 0, 1)));
    EXPECT_TRUE(freed_by_release(c.new_unit_ciphertext(0, 0, 2)));
    EXPECT_TRUE(freed_by_release(c.new_unit_decrypted_share(0, 0, 1)));
    EXPECT_TRUE(freed_by_release(c.new_key_switcher(0, 0, 2)));
    EXPECT_TRUE(freed_by_release(c.new_decomposed_unit_ciphertext(0, 0, 2)));
    // Decode parameters cannot go through the lambda, because held would be false for them.
    c.release(c.context().new_decode_parameters(2, 0));
    c.release(std::unique_ptr<Polynomial>());
    c.release(std::unique_ptr<UnitCiphertext>());
    c.release(std::unique_ptr<DecodeParameters2D>());
    EXPECT_EQ(pool.outstanding_buffers(), before);
}

// A Scratch handle releases its object when its scope ends, by a throw as well; reset releases the
// object it held at once; take() hands the object out unreleased.
TEST(CoreFactories, ScratchReleasesAtScopeEndUnlessTaken) {
    CKKSEngineCore& c = core();
    const HostBufferPool& pool = HostBufferPool::instance();
    const size_t before = pool.outstanding_buffers();
    // The pool counts one buffer per row, so a basis polynomial accounts for this many.
    const size_t rows = static_cast<size_t>(c.parameters().row_count(0, false));
    {
        auto t = c.scratch(c.new_basis_polynomial(0));
        EXPECT_EQ(pool.outstanding_buffers(), before + rows);
        // The new row is made before reset runs, so both objects exist for a moment. Afterwards
        // only the one buffer of the integer row may remain.
        t.reset(c.new_integer_row());
        EXPECT_EQ(pool.outstanding_buffers(), before + 1);
    }
    EXPECT_EQ(pool.outstanding_buffers(), before);
    // The handle is destroyed while the stack unwinds, before the macro catches the exception, so
    // the count below is already back at its start.
    EXPECT_THROW(
        {
            auto t = c.scratch(c.new_unit_ciphertext(0, 0, 2));
            throw std::runtime_error("midway");
        },
        std::runtime_error);
    EXPECT_EQ(pool.outstanding_buffers(), before);

    std::unique_ptr<UnitCiphertext> kept;
    {
        auto t = c.scratch(c.new_unit_ciphertext(0, 0, 2));
        // Ownership moves to kept, which is declared outside the block so that it outlives the
        // handle. The emptied handle tests false and has nothing left to release.
        kept = t.take();
        EXPECT_FALSE(t);
    }
    // Two polynomials of rows buffers each are still out after the scope has ended.
    EXPECT_EQ(pool.outstanding_buffers(), before + 2 * rows);
    // Destroying the object directly, without the core's release, also returns its buffers to the
    // pool.
    kept.reset();
    EXPECT_EQ(pool.outstanding_buffers(), before);
}

}  // namespace
}  // namespace ostrel::fhe
