// The words of the bootstrap's linear transforms on a small ring, from a fixed keystream: the
// CoeffToSlot (plain and deferred) and SlotToCoeff outputs and a relinearized square of one of
// them, each reduced to a 64-bit digest of every word. Speed work on the encoding of the diagonals
// or on key switching must leave these words exactly as they are; a change to the order in which the
// giant steps' rotations are composed, or to where the stages divide by P, changes them (the rounding
// of each key switch), and then the digests are recorded anew once the values tests pass. The deferred
// transform starts from the top level here, above the switching keys.
#include <gtest/gtest.h>

#include <array>
#include <complex>
#include <cstdint>
#include <memory>
#include <random>
#include <string_view>
#include <vector>

#include "ostrel/ckks/core/ckks_engine_core.h"
#include "ostrel/ckks/engine/ckks_engine.h"
#include "ostrel/ckks/engine/engine_factories.h"
#include "ostrel/data/relinearization_key.h"
#include "ostrel/data/rotation_key.h"
#include "ostrel/exec/random_sampler.h"
#include "exec/sampler_test_support.h"

namespace ostrel::fhe {
namespace {

using Owned = std::unique_ptr<UnitCiphertext>;

// Replaces the engine's keystream by one fixed key and nonce, before any draw.
void fix_keystream(CKKSEngine& engine) {
    RandomSampler& sampler = engine.core().sampler();
    ASSERT_EQ(sampler.next_block(), 0u);
    std::array<uint32_t, 8> key{};
    for (uint32_t i = 0; i < 8; ++i) key[i] = 0x5eed0000u + i;
    test::rekey(sampler, key, {7, 3});
}

// FNV-1a over the level and every word of every polynomial.
uint64_t digest(CKKSEngine& engine, const UnitCiphertext& c) {
    uint64_t h = 0xcbf29ce484222325ull;
    const auto mix = [&h](uint64_t w) {
        for (int b = 0; b < 8; ++b) {
            h ^= (w >> (8 * b)) & 0xff;
            h *= 0x100000001b3ull;
        }
    };
    mix(static_cast<uint64_t>(c.level()));
    for (int i = 0; i < c.polynomial_count(); ++i) {
        const ResiduePolynomial* p = engine.core().view(c, i);
        for (size_t r = 0; r < p->row_count(); ++r)
            for (uint32_t k = 0; k < p->coeff_count(); ++k) mix(static_cast<uint64_t>(p->row(r)[k]));
    }
    return h;
}

struct Digests {
    uint64_t real, imaginary, back, deferred_real, deferred_imaginary, square;
};

// log N 14, 128 slots, three stages (15, 7 and 7 diagonals, giants on both sides of zero) by default, in the
// given mode.
Digests transform_digests(std::string_view mode = "cpu", int threads = 1, int stages = 3) {
    EngineTail tail;
    tail.thread_count = threads;
    const std::unique_ptr<CKKSEngine> engine = engine_from_log_sizes(14, 1, mode, 7, false, false, tail);
    CKKSEngine& e = *engine;
    fix_keystream(e);
    const std::unique_ptr<SecretKey> sk(e.create_secret_key());
    const std::unique_ptr<PublicKey> pk(e.create_public_key(sk.get()));
    const std::unique_ptr<RelinearizationKey> rk(e.create_relinearization_key(sk.get()));
    const std::unique_ptr<ConjugationKey> ck(e.create_conjugation_key(sk.get()));
    const std::unique_ptr<RotationKey> rot(e.create_rotation_key(sk.get()));
    std::mt19937_64 rng(11);
    std::uniform_real_distribution<double> d(-1.0, 1.0);
    std::vector<std::complex<double>> v(static_cast<size_t>(e.slot_count()));
    for (auto& x : v) x = {d(rng), d(rng)};
    const Owned c(e.encode_to_unit_ciphertext(v, pk.get(), e.max_level()));

    Digests out{};
    const auto parts = e.coeff_to_slot(c.get(), ck.get(), rot.get(), stages);
    const Owned re(parts.first), im(parts.second);
    out.real = digest(e, *re);
    out.imaginary = digest(e, *im);
    const Owned back(e.slot_to_coeff(re.get(), im.get(), ck.get(), rot.get(), stages, false));
    out.back = digest(e, *back);
    const auto deferred = e.coeff_to_slot_deferred(c.get(), ck.get(), rot.get(), stages);
    const Owned dre(deferred.first), dim(deferred.second);
    out.deferred_real = digest(e, *dre);
    out.deferred_imaginary = digest(e, *dim);
    const Owned square(e.square_unit_then_relinearize(re.get(), rk.get()));
    out.square = digest(e, *square);
    return out;
}

// The words of "cpu" in three stages.
constexpr Digests kThreeStages{6462783832426664626ull, 8812753070969006997ull, 8000524071195810833ull,
                               5074245430764806966ull, 7143546709424823382ull, 8121261522570673613ull};

TEST(BootstrapWords, LinearTransformsKeepTheirWords) {
    const Digests got = transform_digests();
    EXPECT_EQ(got.real, kThreeStages.real);
    EXPECT_EQ(got.imaginary, kThreeStages.imaginary);
    EXPECT_EQ(got.back, kThreeStages.back);
    EXPECT_EQ(got.deferred_real, kThreeStages.deferred_real);
    EXPECT_EQ(got.deferred_imaginary, kThreeStages.deferred_imaginary);
    EXPECT_EQ(got.square, kThreeStages.square);
    // The digests depend on nothing but the fixed keystream.
    const Digests again = transform_digests();
    EXPECT_EQ(again.real, got.real);
    EXPECT_EQ(again.square, got.square);
}

// "parallel" encodes a stage's diagonals in runs whose steps share stages, several giants a run: its words are
// those of "cpu" (in three stages, the ones the test above checks "cpu" gives). In one stage (255 diagonals,
// 16 giants) the diagonals take several such runs.
TEST(BootstrapWords, ParallelTransformsGiveTheWordsOfCpu) {
    for (const int stages : {1, 3}) {
        SCOPED_TRACE(stages);
        const Digests cpu = stages == 3 ? kThreeStages : transform_digests("cpu", 1, stages);
        for (const int threads : {1, 3}) {
            SCOPED_TRACE(threads);
            const Digests got = transform_digests("parallel", threads, stages);
            EXPECT_EQ(got.real, cpu.real);
            EXPECT_EQ(got.imaginary, cpu.imaginary);
            EXPECT_EQ(got.back, cpu.back);
            EXPECT_EQ(got.deferred_real, cpu.deferred_real);
            EXPECT_EQ(got.deferred_imaginary, cpu.deferred_imaginary);
            EXPECT_EQ(got.square, cpu.square);
        }
    }
}

}  // namespace
}  // namespace ostrel::fhe
