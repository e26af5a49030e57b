// link: ostrel_ckks_core
// Rows of storage that a compact basis does not use (the power-of-two slot of an NTT basis or of a
// level without a power of two, the extension slots of a coefficient basis): every text leaves them
// in a fixed state, so its words and bytes never carry memory of an earlier object from the buffer
// pool and equal texts store equal words.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ckks_core/ckks_core_test_support.h"
#include "ostrel/data/automorphism_key.h"
#include "ostrel/data/key_data.h"
#include "ostrel/data/relinearization_key.h"
#include "ostrel/data/rotation_key.h"
#include "ostrel/data/serialization/text_serialization.h"
#include "ostrel/data/unit_texts.h"

namespace ostrel::fhe {
namespace {

// Above every prime of the presets, so no residue can hold it by chance.
constexpr int64_t kMarkA = 0x7E57C0DE7E57C0DE;
constexpr int64_t kMarkB = 0x7BADF00D7BADF00D;

// Leaves the pool holding many rows of N words that all read `mark`, as an object freed just before
// the next one is made would.
void soil_pool(uint32_t n, int64_t mark) {
    std::vector<std::unique_ptr<Polynomial>> held;
    for (int k = 0; k < 8; ++k) {
        held.push_back(std::make_unique<Polynomial>(uint8_t{16}, n, DataFlags{0}, uint16_t{0}));
        for (size_t r = 0; r < held.back()->row_count(); ++r) std::fill_n(held.back()->row(r), n, mark);
    }
}

// Every stored row of every polynomial, as serialization writes them.
std::vector<std::vector<int64_t>> stored_rows(const Data& text) {
    std::vector<std::vector<int64_t>> rows;
    for (int i = 0; i < text.polynomial_count(); ++i) {
        const auto* p = text.polynomial(static_cast<size_t>(i));
        for (size_t r = 0; r < p->row_count(); ++r) rows.emplace_back(p->row(r), p->row(r) + p->coeff_count());
    }
    return rows;
}

void expect_unmarked(const Data& text, const std::string& what) {
    const auto rows = stored_rows(text);
    for (size_t r = 0; r < rows.size(); ++r) {
        size_t marked = 0;
        for (int64_t w : rows[r]) marked += (w == kMarkA || w == kMarkB) ? 1 : 0;
        EXPECT_EQ(marked, 0u) << what << ": stored row " << r << " holds words of a freed object";
    }
}

void expect_same_words(const Data& a, const Data& b, const std::string& what) {
    const auto ra = stored_rows(a);
    const auto rb = stored_rows(b);
    ASSERT_EQ(ra.size(), rb.size()) << what;
    for (size_t r = 0; r < ra.size(); ++r) EXPECT_TRUE(ra[r] == rb[r]) << what << ": stored row " << r << " differs";
}

std::vector<uint8_t> bytes_of(UnitPlaintext& unit) {
    std::vector<uint8_t> bytes(static_cast<size_t>(unit.serialized_nbytes()));
    save_unit_plaintext(unit, bytes);
    return bytes;
}

struct Encoded {
    std::unique_ptr<UnitPlaintext> coefficients;
    std::unique_ptr<UnitPlaintext> ntt;
};

Encoded encode_after_soiling(CKKSEngineCore& core, const std::vector<double>& values, int32_t level, int64_t mark) {
    const uint32_t n = static_cast<uint32_t>(core.context().coeff_count());
    soil_pool(n, mark);
    Encoded e;
    e.coefficients = core.encode(values, level, false, false);
    soil_pool(n, mark);
    e.ntt = core.ntt_plaintext(*e.coefficients);
    return e;
}

// Preset 9 at log N 14 has levels led by a power of two held by one or two extension primes and
// levels without one; a flat preset keeps every stored row in its basis.
struct Case {
    SchemePreset preset;
    int log_n;
};
const Case kCases[] = {{SchemePreset::P9, 14}, {SchemePreset::P1, 13}};

class UnwrittenRows : public ::testing::TestWithParam<Case> {};

TEST_P(UnwrittenRows, EncodedUnitsAndTheirClonesStoreOnlyTheirOwnWords) {
    CKKSEngineCore& core = test::core_for(GetParam().preset, GetParam().log_n);
    const auto values = test::random_reals(static_cast<size_t>(core.context().slot_count()), 1.0, 7);
    for (int32_t level = core.parameters().computed_max_level(); level >= 0; --level) {
        const std::string at = "level " + std::to_string(level);
        Encoded a = encode_after_soiling(core, values, level, kMarkA);
        Encoded b = encode_after_soiling(core, values, level, kMarkB);
        for (const Encoded* e : {&a, &b}) {
            expect_unmarked(*e->coefficients, at + " coefficient form");
            expect_unmarked(*e->ntt, at + " NTT form");
        }
        expect_same_words(*a.coefficients, *b.coefficients, at + " coefficient form encoded twice");
        expect_same_words(*a.ntt, *b.ntt, at + " NTT form encoded twice");
        EXPECT_TRUE(bytes_of(*a.ntt) == bytes_of(*b.ntt)) << at << ": serialized NTT-form units differ";

        soil_pool(static_cast<uint32_t>(core.context().coeff_count()), kMarkB);
        auto clone = core.clone_plaintext(*a.ntt);
        expect_same_words(*a.ntt, *clone, at + " NTT-form clone");
    }
}

TEST_P(UnwrittenRows, CiphertextsFromEncryptionAndTheirClonesStoreOnlyTheirOwnWords) {
    CKKSEngineCore& core = test::core_for(GetParam().preset, GetParam().log_n);
    const uint32_t n = static_cast<uint32_t>(core.context().coeff_count());
    const int32_t top = core.parameters().computed_max_level();
    const auto secret = core.create_secret_key(top);
    const auto pub = core.create_public_key(*secret, top);
    const auto values = test::random_reals(static_cast<size_t>(core.context().slot_count()), 1.0, 11);
    for (int32_t level = top; level >= 0; --level) {
        const std::string at = "level " + std::to_string(level);
        const auto pt = core.encode(values, level, false, false);
        soil_pool(n, kMarkA);
        const auto with_public = core.encrypt(*pt, *pub);
        soil_pool(n, kMarkA);
        const auto with_secret = core.encrypt_with_secret_key(*pt, *secret);
        soil_pool(n, kMarkA);
        const auto ntt = core.ntt_ciphertext(*with_public);
        soil_pool(n, kMarkB);
        const auto decrypted = core.decrypt(*with_secret, *secret);
        expect_unmarked(*with_public, at + " public-key encryption");
        expect_unmarked(*with_secret, at + " secret-key encryption");
        expect_unmarked(*ntt, at + " NTT-form ciphertext");
        expect_unmarked(*decrypted, at + " decryption");
        // Encryption and decryption form their products with a key in the text's own rows of wider
        // bases; exact products left there would give the key or the mask away.
        for (const UnitCiphertext* c : {with_public.get(), with_secret.get(), ntt.get()}) {
            soil_pool(n, kMarkB);
            const auto clone = core.clone_ciphertext(*c);
            expect_same_words(*c, *clone, at + " ciphertext clone");
        }
        soil_pool(n, kMarkB);
        expect_same_words(*decrypted, *core.clone_plaintext(*decrypted), at + " decryption clone");
    }
}

// Bodies that form products in wider bases inside their result's own storage (key switching, mod
// up and down, rescale, the key basis) must leave the result's other rows as a fresh text has them.
TEST_P(UnwrittenRows, CiphertextOperationResultsMatchTheirClones) {
    CKKSEngineCore& core = test::core_for(GetParam().preset, GetParam().log_n);
    const uint32_t n = static_cast<uint32_t>(core.context().coeff_count());
    const int32_t top = core.parameters().computed_max_level();
    const auto secret = core.create_secret_key(top);
    const auto pub = core.create_public_key(*secret, top);
    const auto relinearization = core.create_relinearization_key(*secret, top);
    const auto rotation = core.create_fixed_rotation_key(*secret, top, 1);
    const auto conjugation = core.create_conjugation_key(*secret, top);
    const auto values = test::random_reals(static_cast<size_t>(core.context().slot_count()), 1.0, 13);
    for (int32_t level = top; level >= 1; --level) {
        const std::string at = "level " + std::to_string(level);
        const auto pt = core.encode(values, level, false, false);
        const auto ct = core.encrypt(*pt, *pub);
        const auto ntt = core.ntt_ciphertext(*ct);
        std::vector<std::pair<std::string, std::unique_ptr<UnitCiphertext>>> results;
        auto run = [&](const std::string& name, auto make) {
            soil_pool(n, kMarkA);
            results.emplace_back(name, make());
        };
        run("product", [&] { return core.multiply(*ntt, *ntt); });
        const UnitCiphertext& product = *results.back().second;
        run("relinearization", [&] { return core.relinearize(product, *relinearization); });
        run("rescale", [&] { return core.rescale(*ct); });
        const UnitCiphertext& rescaled = *results.back().second;
        run("level down", [&] { return core.level_down(rescaled, level - 1); });
        run("rotation", [&] { return core.rotate(*ct, *rotation); });
        run("conjugation", [&] { return core.conjugate(*ct, *conjugation); });
        run("key basis", [&] { return core.scale_up_to_key_basis(*ct); });
        const UnitCiphertext& raised = *results.back().second;
        run("back from key basis", [&] { return core.reduce_from_key_basis(raised); });
        run("mod up", [&] { return core.mod_up(*ct); });
        const UnitCiphertext& up = *results.back().second;
        run("mod down", [&] { return core.mod_down(up); });
        run("negation", [&] { return core.negate(*ct); });
        run("coefficient form", [&] { return core.intt_ciphertext(*ntt); });
        run("square", [&] { return core.square(*ntt); });
        run("rescale in NTT form", [&] { return core.rescale(*ntt); });
        run("level down unrescaled", [&] { return core.level_down_unrescaled(*ct, level - 1); });
        soil_pool(n, kMarkA);
        const auto unrelinearized = core.decrypt_unrelinearized(product, *secret);
        expect_unmarked(*unrelinearized, at + " decryption of a product");
        soil_pool(n, kMarkB);
        expect_same_words(*unrelinearized, *core.clone_plaintext(*unrelinearized), at + " decryption of a product");
        soil_pool(n, kMarkA);
        const auto pt_ntt = core.ntt_plaintext(*pt);
        run("plaintext product", [&] { return core.multiply_plaintext(*ntt, *pt_ntt, false); });
        soil_pool(n, kMarkA);
        const auto pt_back = core.intt_plaintext(*pt_ntt);
        expect_unmarked(*pt_back, at + " plaintext back from NTT form");
        soil_pool(n, kMarkB);
        expect_same_words(*pt_back, *core.clone_plaintext(*pt_back), at + " plaintext back from NTT form");
        for (const auto& [name, r] : results) {
            expect_unmarked(*r, at + " " + name);
            soil_pool(n, kMarkB);
            expect_same_words(*r, *core.clone_ciphertext(*r), at + " " + name + " against its clone");
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Presets, UnwrittenRows, ::testing::ValuesIn(kCases), [](const auto& info) {
    return "P" + std::to_string(static_cast<int>(info.param.preset)) + "_logN" + std::to_string(info.param.log_n);
});

}  // namespace
}  // namespace ostrel::fhe
