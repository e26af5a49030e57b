// link: ostrel_data
// Every simple key kind and every text kind: the save writes exactly serialized_nbytes bytes, the
// file and the byte range receive the same bytes, and both load back to an equal object.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "ostrel/data/serialization/key_serialization.h"
#include "ostrel/data/serialization/text_serialization.h"
#include "serialization/serialization_objects.h"

namespace ostrel::fhe {
namespace {

using namespace test;

// The name serves as both file stem and test name. Everything that depends on the object's type is
// hidden in run, so a single test body can handle all kinds.
struct KindCase {
    std::string name;
    std::function<void(const ScratchDir&)> run;
};

// Saves make() both ways, checks the lengths and bytes, loads both, and compares.
template <class Make, class Save, class Load, class Compare>
KindCase kind_case(std::string name, Make make, Save save, Load load, Compare compare) {
    // The closure copies the name and the four callables, because it runs long after kind_case has
    // returned.
    return {name, [=](const ScratchDir& dir) {
                auto object = make();
                // The size is taken before anything is saved and sets the exact length of the
                // range. The file has no such limit, so comparing it with the range below shows
                // whether the save really writes that many bytes.
                const int64_t size = object->serialized_nbytes();
                std::vector<uint8_t> bytes(static_cast<size_t>(size));
                save(*object, std::span<uint8_t>(bytes));
                const auto path = dir / (name + ".bin");
                // The same object is saved a second time, so a first save that altered it would
                // show as a difference between file and range.
                save(*object, path);
                EXPECT_EQ(read_file(path), bytes);
                // Both results are compared with the object in memory and not with each other, so
                // a fault common to the two loads is still seen.
                compare(*object, load(std::span<const uint8_t>(bytes)));
                compare(*object, load(path));
            }};
}

// Works on the part that conjugation and fixed rotation keys share. The loaded maps are checked
// against maps computed from the amount, so an original and a copy that are wrong in the same way
// do not pass.
void same_maps(const AutomorphismKeyParts& a, const AutomorphismKeyParts& b, int amount) {
    auto [index, sign] = automorphism_maps(obj_n, amount);
    EXPECT_EQ(b.index_map()->host_indices(), index->host_indices());
    EXPECT_EQ(b.sign_map()->host_indices(), sign->host_indices());
    EXPECT_EQ(a.index_map()->host_indices(), b.index_map()->host_indices());
    EXPECT_EQ(b.location(), DataLocation::host);
}

// The amount for the maps comes from the original key, so the loaded maps are tied to the delta
// that was saved. The fixed rotation case uses -3, which also requires a negative delta to keep
// its sign.
void same_fixed(const FixedRotationKey& a, const FixedRotationKey& b) {
    expect_same_data(*a.key(), *b.key());
    EXPECT_EQ(a.delta(), b.delta());
    EXPECT_EQ(a.level(), b.level());
    same_maps(a, b, a.delta());
}

// extra_value is compared separately from the common data, because it is where a plaintext's or
// ciphertext's growth is seen. The location check makes sure that a loaded unit starts on the
// host.
template <class U>
void same_unit(const U& a, const U& b) {
    expect_same_data(a, b);
    EXPECT_EQ(a.extra_value(), b.extra_value());
    EXPECT_EQ(b.location(), DataLocation::host);
}

template <class U>
void same_text(const LongText<U>& a, const LoadedText<U>& b) {
    // A save writes version 6, so the header that comes back with the text must say so.
    EXPECT_EQ(b.header.version, 6);
    // A failed ASSERT returns from this helper before the loop, which would otherwise ask for
    // units that one of the texts does not have. The test that called it goes on.
    ASSERT_EQ(a.unit_count(), b.text->unit_count());
    for (int i = 0; i < a.unit_count(); ++i) same_unit(*a.unit(i), *b.text->unit(i));
}

template <class U>
std::unique_ptr<LongText<U>> text_of(std::vector<std::unique_ptr<U>> units) {
    // Ownership changes hands in two steps. The text is built from plain pointers while the
    // unique_ptrs still own the units, and they let go once the constructor has succeeded. If it
    // throws, the units are still freed.
    std::vector<U*> raw;
    for (auto& u : units) raw.push_back(u.get());
    auto text = std::make_unique<LongText<U>>(raw);
    for (auto& u : units) u.release();
    return text;
}

// 3 rows at level 4 with moduli id 0.
const DataFields key_fields = obj_fields(3, 4, data_flag::ntt | data_flag::extended, 0);

std::vector<KindCase> kind_cases() {
    // The destination is a template parameter so that the same lambda accepts a byte range and a
    // path. The load lambdas do the same with their source.
    auto save_data_to = [](Data& d, auto dest) { save_data(d, dest); };
    // The first parameter is the base class Data, which lets the secret key and the three public
    // key cases share this comparison.
    auto same_data = [](const Data& a, const auto& b) { expect_same_data(a, *b); };
    return {
        kind_case(
            "secret_key", [] { return filled<SecretKey>(key_fields, 1, 1); }, save_data_to,
            [](auto src) { return load_secret_key(src); }, same_data),
        kind_case(
            "public_key", [] { return filled<PublicKey>(key_fields, 2, 2); }, save_data_to,
            [](auto src) { return load_public_key(src); }, same_data),
        kind_case(
            "public_key_a", [] { return filled<PublicKeyA>(key_fields, 1, 3); }, save_data_to,
            [](auto src) { return load_public_key_a(src); }, same_data),
        kind_case(
            "public_key_b", [] { return filled<PublicKeyB>(key_fields, 1, 4); }, save_data_to,
            [](auto src) { return load_public_key_b(src); }, same_data),
        kind_case(
            "relinearization_key",
            [] { return std::make_unique<RelinearizationKey>(filled<KeySwitchingKey>(key_fields, 4, 5).release()); },
            [](RelinearizationKey& k, auto dest) { save_relinearization_key(k, dest); },
            [](auto src) { return load_relinearization_key(src); },
            [](const RelinearizationKey& a, const auto& b) {
                expect_same_data(*a.key(), *b->key());
                EXPECT_EQ(a.level(), b->level());
            }),
        kind_case(
            "conjugation_key",
            [] {
                // Conjugation is the automorphism with the amount -1. The key has no delta of its
                // own to compare, so the same -1 is given again to same_maps below.
                auto [index, sign] = automorphism_maps(obj_n, -1);
                // The key and both maps are released into the ConjugationKey, which takes them as
                // raw pointers.
                return std::make_unique<ConjugationKey>(filled<KeySwitchingKey>(key_fields, 2, 6).release(),
                                                        index.release(), sign.release());
            },
            [](ConjugationKey& k, auto dest) { save_conjugation_key(k, dest); },
            [](auto src) { return load_conjugation_key(src); },
            [](const ConjugationKey& a, const auto& b) {
                expect_same_data(*a.key(), *b->key());
                EXPECT_EQ(a.level(), b->level());
                same_maps(a, *b, -1);
            }),
        kind_case(
            "fixed_rotation_key", [] { return fixed_rotation_key(-3, 4, 7); },
            [](FixedRotationKey& k, auto dest) { save_fixed_rotation_key(k, dest); },
            [](auto src) { return load_fixed_rotation_key(src); },
            [](const FixedRotationKey& a, const auto& b) { same_fixed(a, *b); }),
        kind_case(
            "rotation_key",
            [] {
                // The amounts 1, 2 and 4 go with different words, so a key that comes back in
                // another place is noticed.
                std::vector<FixedRotationKey*> keys{fixed_rotation_key(1, 4, 8).release(),
                                                    fixed_rotation_key(2, 4, 9).release(),
                                                    fixed_rotation_key(4, 4, 10).release()};
                return std::make_unique<RotationKey>(std::move(keys));
            },
            [](RotationKey& k, auto dest) { save_rotation_key(k, dest); },
            [](auto src) { return load_rotation_key(src); },
            [](const RotationKey& a, const auto& b) {
                // The sizes must agree first, because the loop indexes both lists by the same i.
                ASSERT_EQ(a.fixed_keys().size(), b->fixed_keys().size());
                for (size_t i = 0; i < a.fixed_keys().size(); ++i) same_fixed(*a.fixed_keys()[i], *b->fixed_keys()[i]);
                EXPECT_EQ(a.level(), b->level());
            }),
        kind_case(
            "small_bootstrap_key",
            [] {
                // Each key with its own rows, level and basis, as the engine makes them.
                auto to = filled<KeySwitchingKey>(obj_fields(2, 0, data_flag::ntt | data_flag::extended, 6), 2, 22);
                // This part has 4 polynomials of 3 rows, the other 2 polynomials of 2 rows, so the
                // total size cannot be had by doubling that of one key.
                auto from = filled<KeySwitchingKey>(key_fields, 4, 23);
                // Both parts stay owned by their unique_ptrs until the constructor has returned,
                // and are released right after.
                auto small = std::make_unique<SmallBootstrapKey>(to.get(), from.get());
                to.release();
                from.release();
                return small;
            },
            [](SmallBootstrapKey& k, auto dest) { save_small_bootstrap_key(k, dest); },
            [](auto src) { return load_small_bootstrap_key(src); },
            [](const SmallBootstrapKey& a, const auto& b) {
                // The parts are compared by role. Since they differ in shape, a load that
                // exchanged them would fail here.
                expect_same_data(*a.to_sparse_key(), *b->to_sparse_key());
                expect_same_data(*a.from_sparse_key(), *b->from_sparse_key());
                EXPECT_EQ(b->location(), DataLocation::host);
            }),
        kind_case(
            "unit_plaintext", [] { return plaintext_unit(5, 11); },
            [](UnitPlaintext& u, auto dest) { save_unit_plaintext(u, dest); },
            [](auto src) { return load_unit_plaintext(src); },
            [](const UnitPlaintext& a, const auto& b) { same_unit(a, *b); }),
        kind_case(
            "unit_ciphertext", [] { return ciphertext_unit(3, -7, 12); },
            [](UnitCiphertext& u, auto dest) { save_unit_ciphertext(u, dest); },
            [](auto src) { return load_unit_ciphertext(src); },
            [](const UnitCiphertext& a, const auto& b) { same_unit(a, *b); }),
        kind_case(
            "unit_light_plaintext",
            [] { return filled<UnitLightPlaintext>(obj_fields(2, 1, data_flag::light), 1, 13); },
            [](UnitLightPlaintext& u, auto dest) { save_unit_light_plaintext(u, dest); },
            [](auto src) { return load_unit_light_plaintext(src); },
            [](const UnitLightPlaintext& a, const auto& b) { same_unit(a, *b); }),
        kind_case(
            "plaintext",
            [] {
                std::vector<std::unique_ptr<UnitPlaintext>> units;
                // The growths are 1 and 2, so each unit must get its own value back.
                units.push_back(plaintext_unit(1, 14));
                units.push_back(plaintext_unit(2, 15));
                return text_of(std::move(units));
            },
            [](Plaintext& t, auto dest) { save_plaintext(t, dest); }, [](auto src) { return load_plaintext(src); },
            [](const Plaintext& a, const auto& b) { same_text(a, b); }),
        kind_case(
            "ciphertext",
            [] {
                std::vector<std::unique_ptr<UnitCiphertext>> units;
                // The units hold 2, 3 and 2 polynomials with growths 3, 0 and -1. Items of unequal
                // length show that each unit's size is counted by itself, and the growths cover
                // positive, zero and negative values.
                units.push_back(ciphertext_unit(2, 3, 16));
                units.push_back(ciphertext_unit(3, 0, 17));
                units.push_back(ciphertext_unit(2, -1, 18));
                return text_of(std::move(units));
            },
            [](Ciphertext& t, auto dest) { save_ciphertext(t, dest); }, [](auto src) { return load_ciphertext(src); },
            [](const Ciphertext& a, const auto& b) { same_text(a, b); }),
        kind_case(
            "decrypted_share",
            [] {
                std::vector<std::unique_ptr<UnitDecryptedShare>> units;
                // Both shares have the same fields and one polynomial each. Their words, chosen by
                // 19 and 20, are what tells them apart.
                units.push_back(filled<UnitDecryptedShare>(obj_fields(2, 1, data_flag::multiparty), 1, 19));
                units.push_back(filled<UnitDecryptedShare>(obj_fields(2, 1, data_flag::multiparty), 1, 20));
                return text_of(std::move(units));
            },
            [](DecryptedShare& t, auto dest) { save_decrypted_share(t, dest); },
            [](auto src) { return load_decrypted_share(src); },
            [](const DecryptedShare& a, const auto& b) { same_text(a, b); }),
        kind_case(
            "light_plaintext",
            [] {
                std::vector<std::unique_ptr<UnitLightPlaintext>> units;
                // A text of a single unit is the smallest one tried here.
                units.push_back(filled<UnitLightPlaintext>(obj_fields(2, 1, data_flag::light), 1, 21));
                return text_of(std::move(units));
            },
            [](LightPlaintext& t, auto dest) { save_light_plaintext(t, dest); },
            [](auto src) { return load_light_plaintext(src); },
            [](const LightPlaintext& a, const auto& b) { same_text(a, b); }),
    };
}

class RoundTrip : public ::testing::TestWithParam<KindCase> {};

TEST_P(RoundTrip, SerializedSizeFileAndBytesAgree) {
    // The directory is a local of the test body, so it exists for the whole of run, which first
    // writes the file and then reads it back twice.
    ScratchDir dir;
    GetParam().run(dir);
}

// Listing the cases just stores closures; the objects themselves are made when a case runs. The
// names become part of the test names, where GoogleTest accepts letters, digits and underscores
// and wants no duplicates, so a new kind needs a name of that form.
INSTANTIATE_TEST_SUITE_P(Kinds, RoundTrip, ::testing::ValuesIn(kind_cases()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace ostrel::fhe
