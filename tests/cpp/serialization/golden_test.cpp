// link: ostrel_data
// The committed containers of every readable version (golden/, written by make_golden.py apart
// from the C++ writer): each loads with its fields and words, and every version 6 file is
// written back byte for byte.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "ostrel/data/serialization/key_serialization.h"
#include "ostrel/data/serialization/text_serialization.h"
#include "serialization/serialization_objects.h"

namespace ostrel::fhe {
namespace {

using namespace test;

// Reads one committed container into memory. An empty result is recorded as a failure that names
// the file but does not stop the test, so the loader called next still receives the empty vector.
std::vector<uint8_t> golden(const std::string& name) {
    std::vector<uint8_t> bytes = read_file(golden_dir() / name);
    EXPECT_FALSE(bytes.empty()) << name;
    return bytes;
}

// Load the file's bytes and save the object again; the result must be the same bytes.
template <class Load, class Save>
std::function<std::vector<uint8_t>(std::span<const uint8_t>)> resave(Load load, Save save) {
    // Load and save are captured by copy because the returned function is stored in a table and
    // runs after resave has returned.
    return [=](std::span<const uint8_t> in) {
        auto loaded = load(in);
        // Text loaders return a struct whose text member points to the object, while key and unit
        // loaders return the pointer itself. The requires test picks the right form at compile
        // time. Returning by reference avoids a copy, and loaded stays in scope until the save
        // below is done.
        auto& object = [&]() -> auto& {
            if constexpr (requires { *loaded.text; })
                return *loaded.text;
            else
                return *loaded;
        }
        ();
        // The buffer takes its length from the loaded object, not from the input. The caller's
        // vector comparison covers length as well as content, so a wrong serialized_nbytes shows
        // up even when the leading bytes agree.
        std::vector<uint8_t> out(static_cast<size_t>(object.serialized_nbytes()));
        save(object, std::span<uint8_t>(out));
        return out;
    };
}

TEST(Golden, Version6FilesAreWrittenBackByteForByte) {
    // Taking the base class Data lets one lambda save the secret key and the three public key
    // kinds. The other kinds have save functions of their own.
    auto data = [](Data& d, std::span<uint8_t> b) { save_data(d, b); };
    // Every resave call yields a closure of a different type, so std::function is what lets them
    // share one array. A new kind needs its file, its loader and the matching save in one row.
    const std::pair<const char*, std::function<std::vector<uint8_t>(std::span<const uint8_t>)>> files[] = {
        {"v6_secret_key.bin", resave([](auto b) { return load_secret_key(b); }, data)},
        {"v6_public_key.bin", resave([](auto b) { return load_public_key(b); }, data)},
        {"v6_public_key_a.bin", resave([](auto b) { return load_public_key_a(b); }, data)},
        {"v6_public_key_b.bin", resave([](auto b) { return load_public_key_b(b); }, data)},
        {"v6_relinearization_key.bin", resave([](auto b) { return load_relinearization_key(b); },
                                              [](auto& k, auto b) { save_relinearization_key(k, b); })},
        {"v6_conjugation_key.bin",
         resave([](auto b) { return load_conjugation_key(b); }, [](auto& k, auto b) { save_conjugation_key(k, b); })},
        {"v6_fixed_rotation_key.bin", resave([](auto b) { return load_fixed_rotation_key(b); },
                                             [](auto& k, auto b) { save_fixed_rotation_key(k, b); })},
        {"v6_rotation_key.bin",
         resave([](auto b) { return load_rotation_key(b); }, [](auto& k, auto b) { save_rotation_key(k, b); })},
        {"v6_small_bootstrap_key.bin", resave([](auto b) { return load_small_bootstrap_key(b); },
                                              [](auto& k, auto b) { save_small_bootstrap_key(k, b); })},
        {"v6_unit_plaintext.bin",
         resave([](auto b) { return load_unit_plaintext(b); }, [](auto& u, auto b) { save_unit_plaintext(u, b); })},
        {"v6_unit_ciphertext.bin",
         resave([](auto b) { return load_unit_ciphertext(b); }, [](auto& u, auto b) { save_unit_ciphertext(u, b); })},
        {"v6_unit_light_plaintext.bin", resave([](auto b) { return load_unit_light_plaintext(b); },
                                               [](auto& u, auto b) { save_unit_light_plaintext(u, b); })},
        {"v6_plaintext.bin",
         resave([](auto b) { return load_plaintext(b); }, [](auto& t, auto b) { save_plaintext(t, b); })},
        {"v6_ciphertext.bin",
         resave([](auto b) { return load_ciphertext(b); }, [](auto& t, auto b) { save_ciphertext(t, b); })},
        {"v6_decrypted_share.bin",
         resave([](auto b) { return load_decrypted_share(b); }, [](auto& t, auto b) { save_decrypted_share(t, b); })},
        {"v6_light_plaintext.bin",
         resave([](auto b) { return load_light_plaintext(b); }, [](auto& t, auto b) { save_light_plaintext(t, b); })},
    };
    // The file name goes with the comparison, because a failure inside the loop would otherwise
    // not tell which container differs.
    for (const auto& [name, round] : files) {
        const std::vector<uint8_t> bytes = golden(name);
        EXPECT_EQ(round(bytes), bytes) << name;
    }
    // The one single-unit kind without a save.
    auto share = load_unit_decrypted_share(golden("v6_unit_decrypted_share.bin"));
    // The arguments of expected_item_words are the item's number, its polynomial count, its row
    // count and the ring size. Here that is item 0 with one polynomial of 3 rows.
    EXPECT_EQ(words(*share), expected_item_words(0, 1, 3, obj_n));
}

TEST(Golden, Version6FieldsAndWords) {
    auto secret = load_secret_key(golden("v6_secret_key.bin"));
    // obj_fields takes the row count first, then level, flags and moduli id, so this expects 4
    // rows at level 3 with moduli id 0.
    EXPECT_EQ(secret->fields(), obj_fields(4, 3, data_flag::ntt | data_flag::extended, 0));
    EXPECT_EQ(words(*secret), expected_item_words(0, 1, 4, obj_n));

    auto rotation = load_rotation_key(golden("v6_rotation_key.bin"));
    // This has to be an ASSERT, since the loop indexes both entries and would read past the end of
    // a shorter list.
    ASSERT_EQ(rotation->fixed_keys().size(), 2u);
    for (uint64_t k = 0; k < 2; ++k) {
        const FixedRotationKey& f = *rotation->fixed_keys()[k];
        // The stored amounts are 1 and 2 for items 0 and 1. The words below also depend on the
        // item number, so fixed keys loaded in swapped order fail on both counts.
        EXPECT_EQ(f.delta(), static_cast<int>(k + 1));
        EXPECT_EQ(f.level(), 3);
        EXPECT_EQ(words(*f.key()), expected_item_words(k, 2, 4, obj_n));
    }

    auto small = load_small_bootstrap_key(golden("v6_small_bootstrap_key.bin"));
    // The two keys differ in every number checked here: the first item has 2 polynomials of 2 rows
    // at level 0 with moduli id 6, the second 4 polynomials of 4 rows at level 3 with moduli id 0.
    // Exchanged keys therefore cannot pass.
    EXPECT_EQ(small->to_sparse_key()->fields(), obj_fields(2, 0, data_flag::ntt | data_flag::extended, 6));
    EXPECT_EQ(words(*small->to_sparse_key()), expected_item_words(0, 2, 2, obj_n));
    EXPECT_EQ(small->from_sparse_key()->fields(), obj_fields(4, 3, data_flag::ntt | data_flag::extended, 0));
    EXPECT_EQ(words(*small->from_sparse_key()), expected_item_words(1, 4, 4, obj_n));

    LoadedText<UnitCiphertext> ct = load_ciphertext(golden("v6_ciphertext.bin"));
    ASSERT_EQ(ct.text->unit_count(), 2);
    // Growth belongs to a unit and not to the whole text, hence two different values, 7 and 8.
    EXPECT_EQ(ct.text->unit(0)->compact_growth(), 7);
    EXPECT_EQ(ct.text->unit(1)->compact_growth(), 8);
    // Unit 1 has 3 rows, level 2 and moduli id 1, with three polynomials in the line below.
    EXPECT_EQ(ct.text->unit(1)->fields(), obj_fields(3, 2, data_flag::ntt, 1));
    EXPECT_EQ(words(*ct.text->unit(1)), expected_item_words(1, 3, 3, obj_n));
}

TEST(Golden, OlderVersionsLoad) {
    LoadedText<UnitCiphertext> v5 = load_ciphertext(golden("v5_ciphertext.bin"));
    EXPECT_EQ(v5.header.version, 5);
    EXPECT_EQ(v5.text->unit(0)->compact_growth(), 0);  // stored 7 is not used before version 6
    // 258 is 1 * 256 + 2, so it needs both bytes of the 16-bit id. Reading just one byte would
    // give 1 or 2, and reading them in the wrong order would give 513.
    EXPECT_EQ(v5.text->unit(0)->moduli_id(), 258);
    EXPECT_EQ(words(*v5.text->unit(0)), expected_item_words(0, 2, 3, obj_n));
    EXPECT_EQ(load_secret_key(golden("v5_secret_key.bin"))->level(), 3);

    LoadedText<UnitCiphertext> v4 = load_ciphertext(golden("v4_ciphertext.bin"));
    EXPECT_EQ(v4.header.version, 4);
    // Stops the test before unit(1) is reached if the count is wrong.
    ASSERT_EQ(v4.text->unit_count(), 2);
    for (int u = 0; u < 2; ++u) {
        const UnitCiphertext& unit = *v4.text->unit(u);
        EXPECT_EQ(unit.log_slot_count(), 2);  // log N - 1: not stored before version 5
        // 200 still fits in one unsigned byte, but taken as a signed byte it would come out as
        // -56.
        EXPECT_EQ(unit.moduli_id(), 200);
        EXPECT_EQ(unit.level(), 2);
        EXPECT_EQ(unit.compact_growth(), 0);
        // The unit number u selects the expected words, which ties each unit to its position in
        // the file.
        EXPECT_EQ(words(unit), expected_item_words(u, 2, 3, obj_n));
    }
    auto v4_secret = load_secret_key(golden("v4_secret_key.bin"));
    EXPECT_EQ(v4_secret->level(), 3);
    EXPECT_EQ(words(*v4_secret), expected_item_words(0, 1, 4, obj_n));

    // Version 3 stores no level: 5 rows give 3, rescaled 4; preset 8 with one special prime,
    // extended and rescaled gives (5 - 1 - 2) / 2 = 1.
    LoadedText<UnitCiphertext> v3 = load_ciphertext(golden("v3_ciphertext.bin"));
    EXPECT_EQ(v3.header.version, 3);
    // Both units are checked because they take different branches of the level rule above: unit 0
    // is the plain case and unit 1 the rescaled one.
    EXPECT_EQ(v3.text->unit(0)->level(), 3);
    EXPECT_EQ(v3.text->unit(1)->level(), 4);
    EXPECT_EQ(v3.text->unit(1)->log_slot_count(), 2);
    EXPECT_EQ(words(*v3.text->unit(1)), expected_item_words(1, 2, 5, obj_n));
    auto v3_secret = load_secret_key(golden("v3_secret_key.bin"));
    // The preset is checked together with the level because the level of a version 3 key is
    // derived from it. A wrong preset would lead to a different formula.
    EXPECT_EQ(v3_secret->scheme_preset(), SchemePreset::P8);
    EXPECT_EQ(v3_secret->level(), 1);
    EXPECT_EQ(words(*v3_secret), expected_item_words(0, 1, 5, obj_n));
}

}  // namespace
}  // namespace ostrel::fhe
