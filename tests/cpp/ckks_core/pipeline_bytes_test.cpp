// link: ostrel_ckks_core
// A fixed-seed pipeline through the engine core (keys, encoding, encryption under both keys, multiply with
// relinearization and rescale, rotations plain, through a rotation key, hoisted and in the key basis,
// conjugation, the key switches themselves, level down, decryption), every produced object hashed word by
// word and compared with digests recorded from a reviewed build. Any change in any word of key switching
// or of the operations around it shows here, on a flat preset with digits of two rows, one with single-row
// digits and a compact preset.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <ostream>
#include <memory>
#include <string>
#include <vector>

#include "ckks_core/ckks_core_test_support.h"
#include "ostrel/ckks/core/ckks_engine_core.h"
#include "ostrel/data/automorphism_key.h"
#include "ostrel/data/key_data.h"
#include "ostrel/data/key_switcher.h"
#include "ostrel/data/permutation_parameters_2d.h"
#include "ostrel/data/polynomial.h"
#include "ostrel/data/relinearization_key.h"
#include "ostrel/data/rotation_key.h"
#include "ostrel/data/unit_texts.h"
#include "ostrel/exec/random_sampler.h"
#include "exec/sampler_test_support.h"

namespace ostrel::fhe {
namespace {

// FNV-1a over 64-bit words.
class Digest {
public:
    // Takes the word's eight bytes from least significant to most significant, XOR first and
    // multiply second, so the digest depends on the order of the words but not on the byte order
    // of the host.
    void add(uint64_t word) {
        for (int i = 0; i < 8; ++i) {
            value_ ^= (word >> (8 * i)) & 0xff;
            value_ *= 0x100000001b3ULL;
        }
    }
    uint64_t value() const { return value_; }

private:
    // The start value must not be 0: XOR with a zero byte followed by the multiply would leave 0
    // unchanged, and leading zero words would then not count.
    uint64_t value_ = 0xcbf29ce484222325ULL;
};

// The object's header and every word of the rows of its basis.
void add_data(Digest& digest, CKKSEngineCore& core, const Data& data) {
    // The header goes in first, so two objects with equal residues but different flags, basis or
    // number of polynomials still get different digests.
    digest.add(static_cast<uint64_t>(data.flags()));
    digest.add(static_cast<uint64_t>(data.moduli_id()));
    digest.add(static_cast<uint64_t>(data.polynomial_count()));
    // The row count is the one the core gives for this object's basis; rows a polynomial might
    // hold beyond it stay out of the digest.
    const int rows = core.chain_count_of(data);
    const int n = core.context().coeff_count();
    for (int i = 0; i < data.polynomial_count(); ++i)
        for (int r = 0; r < rows; ++r)
            for (int j = 0; j < n; ++j) digest.add(static_cast<uint64_t>(data.polynomial(i)->row(r)[j]));
}

// The engine's streams keyed and positioned as a sampler made from a fixed key and nonce: the states are
// all there is to a sampler that has not drawn yet.
void seed_sampler(CKKSEngineCore& core, uint32_t seed) {
    // Keying has to happen before the first draw. The assertion on block 0 stops the helper if
    // something has already consumed randomness, since the digests would then no longer be
    // reproducible.
    RandomSampler& sampler = core.sampler();
    ASSERT_EQ(sampler.next_block(), 0u);
    std::array<uint32_t, 8> key{};
    // Unsigned arithmetic wraps modulo 2^32. The multiplier is odd, so different seeds give
    // different first key words.
    for (int i = 0; i < 8; ++i) key[i] = seed * 0x9e3779b9u + static_cast<uint32_t>(i);
    // The nonce byte keeps the low 8 bits of the seed: 1402 becomes 122, 1301 becomes 21 and 1401
    // becomes 121.
    test::rekey(sampler, key, {static_cast<uint8_t>(seed), 7});
}

// One parameter set with its recorded digests. The first three fields after the name select the
// core, and log_n and special also form the sampler seed, so editing either one changes the random
// keys as well as the basis. An empty digest list puts the case in recording mode.
struct PipelineCase {
    const char* name;
    SchemePreset preset;
    int log_n;
    int special;
    // name -> digest, in the order the pipeline produces the objects
    std::vector<std::pair<std::string, uint64_t>> digests;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// PipelineCase; without it the parameter would be printed as raw bytes.
void PrintTo(const PipelineCase& c, std::ostream* os) { *os << c.name; }

class PipelineBytes : public testing::TestWithParam<PipelineCase> {};

// Runs one long chain of operations in which later objects are built from earlier ones. Key
// generation and encryption draw from the seeded sampler, so adding, removing or moving a step
// that draws shifts the randomness of what follows and invalidates those digests. The order of the
// record calls matters too, because results are matched to the table by position.
TEST_P(PipelineBytes, EveryObjectMatchesItsRecordedDigest) {
    const PipelineCase& pc = GetParam();
    auto owner = test::new_core({pc.preset, pc.log_n, pc.special});
    CKKSEngineCore& c = *owner;
    // The seed is log_n * 100 + special, for example 14 * 100 + 2 = 1402, so the three cases run
    // on different streams.
    seed_sampler(c, static_cast<uint32_t>(pc.log_n * 100 + pc.special));
    const CKKSParameters& p = c.parameters();
    // Compact and flat presets take their top level from different parameters; keys and fresh
    // texts are all made at this level.
    const int level = p.compact() ? p.computed_max_level() : p.key_level();
    const int slots = c.context().slot_count();

    std::vector<std::pair<std::string, uint64_t>> have;
    // Hashes the object at once with a new Digest, so a mismatch points at one object instead of
    // spoiling the digests after it.
    auto record = [&](const std::string& name, const Data& data) {
        Digest digest;
        add_data(digest, c, data);
        have.emplace_back(name, digest.value());
    };

    const auto secret = c.create_secret_key(level);
    record("secret key", *secret);
    const auto public_key = c.create_public_key(*secret, level);
    record("public key", *public_key);
    const auto relinearization = c.create_relinearization_key(*secret, level);
    record("relinearization key", *relinearization->key());
    // The shift of 3 is shared by the plain, decomposed and key-basis rotations below and must
    // equal the argument of the permutation table they use.
    const auto rotation = c.create_fixed_rotation_key(*secret, level, 3);
    record("fixed rotation key", *rotation->key());
    const auto conjugation = c.create_conjugation_key(*secret, level);
    record("conjugation key", *conjugation->key());
    const auto rotation_key = c.create_rotation_key(*secret, level);
    {
        // The fixed keys share a single digest in container order, so a change in their number or
        // order shows up as well as a change in their words.
        Digest digest;
        for (const FixedRotationKey* k : rotation_key->fixed_keys()) add_data(digest, c, *k->key());
        have.emplace_back("rotation key", digest.value());
    }

    const auto a = c.encode(test::random_reals(slots, 1.0, 1), level, false, false);
    record("encode", *a);
    const auto b = c.encode_complex(test::random_complexes(slots, 1.0, 2), level, false, true);
    record("encode complex", *b);
    const auto x_public = c.encrypt(*a, *public_key);
    record("encrypt (public key)", *x_public);
    const auto x = c.encrypt_with_secret_key(*b, *secret);
    record("encrypt (secret key)", *x);
    // Besides being recorded, y is the fallback input of the level-down step further down.
    const auto y = c.rescale(*x_public);
    record("rescale", *y);

    const auto x_ntt = c.ntt_ciphertext(*x);
    // Both operands are the same ciphertext, so this is a squaring. The product is kept
    // unrelinearized because the direct key switch below needs its polynomial 2.
    const auto product = c.multiply(*x_ntt, *x_ntt);
    record("multiply", *product);
    const auto relinearized = c.relinearize(*product, *relinearization);
    record("relinearize", *relinearized);
    const auto rescaled = c.rescale(*relinearized);
    record("relinearize, rescale", *rescaled);

    const int a_id = x->moduli_id();
    // Calling the key switches directly separates them from the operations around them: if these
    // digests hold while "relinearize" changes, the cause lies outside the switch itself.
    record("key_switch", *c.key_switch(c.view(*x, 1), *relinearization->key(), a_id));
    record("key_switch_ntt", *c.key_switch_ntt(c.view(*product, 2), *relinearization->key(), product->moduli_id()));
    // Uses the rotation key as a bare switching key, without the rotation that normally goes with
    // it.
    record("switch_key", *c.switch_key(*x, *rotation->key()));

    record("rotate", *c.rotate(*x, *rotation));
    const auto& fixed = rotation_key->fixed_keys();
    // Entries 0 and 2 supply the shifts 1 and 4, that is 2^0 and 2^2. The second rotation works on
    // the result of the first.
    record("rotate by 1 then 4", *c.rotate(*c.rotate(*x, *fixed.at(0)), *fixed.at(2)));
    record("conjugate", *c.conjugate(*x, *conjugation));
    // The decomposition of x is computed once and reused by both hoisted rotations below, so x
    // must not be replaced between them.
    const auto decomposition = c.decompose(*x);
    record("decompose", *decomposition);
    record("rotate_decomposed", *c.rotate_decomposed(*x, *decomposition, *rotation));
    const auto raised = c.scale_up_to_key_basis(*x);
    record("scale_up_to_key_basis", *raised);
    record("decompose_ntt", *c.decompose_ntt(*raised));
    // The permutation table is borrowed from the core and handed back with release. It has to
    // outlive the rotation call, and the moved-from pointer must not be used afterwards.
    auto table = c.new_permutation_parameters(3);
    const auto hoisted = c.rotate_ntt_decomposed(*raised, *decomposition, *rotation, *table);
    c.release(std::move(table));
    record("rotate_ntt_decomposed", *hoisted);
    record("reduce_from_key_basis", *c.reduce_from_key_basis(*hoisted));

    // A rescaled text needs a level of at least 1 after the move.
    const UnitCiphertext& high = rescaled->level() >= 2 ? *rescaled : *y;
    // Moves down exactly one level. With the product at level 2 the target is 1; at level 1 the
    // target would be 0, which is why y is taken instead.
    const auto lowered = c.level_down(high, high.level() - 1);
    record("level_down", *lowered);
    record("decrypt", *c.decrypt(*x_public, *secret));
    record("decrypt product", *c.decrypt(*lowered, *secret));

    // A case without digests prints the words to record (after review) and fails.
    if (pc.digests.empty()) {
        // The output has the layout of the initializer entries in kCases, so the printed lines can
        // be pasted there directly.
        for (const auto& [name, value] : have)
            std::printf("        {\"%s\", 0x%016llxULL},\n", name.c_str(), static_cast<unsigned long long>(value));
        // FAIL returns from the test, so the comparisons below never run against an empty table.
        FAIL() << "no digests recorded for " << pc.name;
    }
    // Must be fatal: the loop indexes both lists with the same i and would run past the shorter
    // one.
    ASSERT_EQ(have.size(), pc.digests.size());
    for (size_t i = 0; i < have.size(); ++i) {
        // Names are compared too, so a reordered pipeline is reported as such and not just as
        // wrong words. The checks are non-fatal and list every mismatch; the first is usually
        // nearest the cause, because later objects depend on earlier ones.
        EXPECT_EQ(have[i].first, pc.digests[i].first);
        EXPECT_EQ(have[i].second, pc.digests[i].second) << pc.name << ": " << have[i].first;
    }
}

// In every case "rotate" equals "rotate_decomposed" and "decompose" equals "decompose_ntt": the
// direct and the hoisted route give identical words. Newly recorded digests that break one of
// these pairs mean the two routes have diverged.
const PipelineCase kCases[] = {
    {"flat_P6_N14_K2",
     SchemePreset::P6,
     14,
     2,
     {
         {"secret key", 0xf5dc8889c2c8f508ULL},
         {"public key", 0xafec167bfadfc443ULL},
         {"relinearization key", 0x01bca4f7150d03deULL},
         {"fixed rotation key", 0x7e6f04d9c65d742bULL},
         {"conjugation key", 0x20a21c8fd44e8feaULL},
         {"rotation key", 0xe02126d7113daa55ULL},
         {"encode", 0x94eb01134ab5befcULL},
         {"encode complex", 0x2f86d814cf75ce73ULL},
         {"encrypt (public key)", 0xef0d2b27532b6da4ULL},
         {"encrypt (secret key)", 0x84cf48bf75a8dd51ULL},
         {"rescale", 0xc12596483d351f76ULL},
         {"multiply", 0x875c61c40e7ee054ULL},
         {"relinearize", 0x03e5c2e467919a18ULL},
         {"relinearize, rescale", 0x03697675395206b3ULL},
         {"key_switch", 0x0c1a3b7e34c251d7ULL},
         {"key_switch_ntt", 0xa1feb88ff15a00efULL},
         {"switch_key", 0xa3437ffcd79b85c2ULL},
         {"rotate", 0xa3803a2dfdba42b0ULL},
         {"rotate by 1 then 4", 0x415b644cdf50b9aeULL},
         {"conjugate", 0x9e8e3ca12f496b89ULL},
         {"decompose", 0xa70ba24807ca5166ULL},
         {"rotate_decomposed", 0xa3803a2dfdba42b0ULL},
         {"scale_up_to_key_basis", 0x4f019799f8ed7124ULL},
         {"decompose_ntt", 0xa70ba24807ca5166ULL},
         {"rotate_ntt_decomposed", 0x75233cf21c0e5b4fULL},
         {"reduce_from_key_basis", 0x000680c630c498fcULL},
         {"level_down", 0xf21bd8a5fced00b9ULL},
         {"decrypt", 0x6dada02d332fe3a7ULL},
         {"decrypt product", 0x9facbc77127be5c7ULL},
     }},
    {"flat_P6_N13_K1",
     SchemePreset::P6,
     13,
     1,
     {
         {"secret key", 0x41f6c9792664f9b4ULL},
         {"public key", 0xf24991cd88612767ULL},
         {"relinearization key", 0x32b59f3d95ab1409ULL},
         {"fixed rotation key", 0xd1ccd483518e7475ULL},
         {"conjugation key", 0xf50814cef53aa493ULL},
         {"rotation key", 0x6ab52ff27e683919ULL},
         {"encode", 0x04a4d16751fcb440ULL},
         {"encode complex", 0xb883f4e4c11b51dbULL},
         {"encrypt (public key)", 0xc507221379176766ULL},
         {"encrypt (secret key)", 0x04a1aa1341d9ba32ULL},
         {"rescale", 0x712393857bbb762eULL},
         {"multiply", 0xb159bc87ca030a6bULL},
         {"relinearize", 0x0ac56458fc98cd56ULL},
         {"relinearize, rescale", 0xf7aceb5e4b5f1577ULL},
         {"key_switch", 0xbecbc0ae352b7a71ULL},
         {"key_switch_ntt", 0x0b7cd7fdfbbc92bbULL},
         {"switch_key", 0xeaecb453bc06efedULL},
         {"rotate", 0x592df9a51ef821abULL},
         {"rotate by 1 then 4", 0x33793b68491f16daULL},
         {"conjugate", 0xa21d633d5eaa0cb5ULL},
         {"decompose", 0xf88ae6e19d5a47fdULL},
         {"rotate_decomposed", 0x592df9a51ef821abULL},
         {"scale_up_to_key_basis", 0x9286ee79660f3f7dULL},
         {"decompose_ntt", 0xf88ae6e19d5a47fdULL},
         {"rotate_ntt_decomposed", 0x39b55fe305ca4794ULL},
         {"reduce_from_key_basis", 0x206c3d553acf8ed8ULL},
         {"level_down", 0x244e02f5c1f6ba73ULL},
         {"decrypt", 0x67cb973ded5f8f8aULL},
         {"decrypt product", 0x46d34c80f5cdc3a2ULL},
     }},
    {"compact_P9_N14_K1",
     SchemePreset::P9,
     14,
     1,
     {
         {"secret key", 0x5a3f71bfea672a49ULL},
         {"public key", 0x5ccfabd9efce5715ULL},
         {"relinearization key", 0x7cb87ae6117c9f18ULL},
         {"fixed rotation key", 0xab766166890bf1c4ULL},
         {"conjugation key", 0x800cd6cad65123e7ULL},
         {"rotation key", 0xe55035889f54c09eULL},
         {"encode", 0x6035d83b2ad0278fULL},
         {"encode complex", 0x545457006c0e722aULL},
         {"encrypt (public key)", 0x23ac85f2af3b6365ULL},
         {"encrypt (secret key)", 0x6cf60a869ee0db00ULL},
         {"rescale", 0xfddf15f728241effULL},
         {"multiply", 0xf63fdcb72337a030ULL},
         {"relinearize", 0xc484280ffe655659ULL},
         {"relinearize, rescale", 0x260967459560ae21ULL},
         {"key_switch", 0x59f88e0ba4a4396aULL},
         {"key_switch_ntt", 0x132728b4a39b4773ULL},
         {"switch_key", 0x5b5a79554ebc1ebaULL},
         {"rotate", 0xbc3d82bc9fc37d6eULL},
         {"rotate by 1 then 4", 0x6f09f3f2a60b3edcULL},
         {"conjugate", 0x9ddd783811efbd39ULL},
         {"decompose", 0x45c0e88a24e89b8cULL},
         {"rotate_decomposed", 0xbc3d82bc9fc37d6eULL},
         {"scale_up_to_key_basis", 0xb95fe453081e4597ULL},
         {"decompose_ntt", 0x45c0e88a24e89b8cULL},
         {"rotate_ntt_decomposed", 0x1c45ea908d8bd278ULL},
         {"reduce_from_key_basis", 0xf217426189d2fe4aULL},
         {"level_down", 0xbad83e8cdaf85653ULL},
         {"decrypt", 0x32b889f1216f923eULL},
         {"decrypt product", 0x6efe72b833bfff4fULL},
     }},
};

// The case name becomes part of the test name, so it may contain only letters, digits and
// underscores and must be unique.
INSTANTIATE_TEST_SUITE_P(Presets, PipelineBytes, testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ostrel::fhe
