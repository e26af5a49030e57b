// Reads, writes, serializations and deserializations of the simple keys, the texts, the plain
// matrices and the matrix multiplication key: the kind's load or save, the placement of the object
// in the engine's memory space, and the conversion of old compact texts stored in NTT form.
//
// Every file and byte range is untrusted. The container's own checks (sizes, counts, checksums)
// run in the loads; a loaded object of this engine's parameters is then checked field against
// field (basis, rows, level, flags, polynomial counts, rotation maps, words below their modulus)
// before anything else reads it. An object of other parameters loads as it is: every operation
// refuses it as not compatible.
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include "ostrel/ckks/core/ckks_engine_core.h"
#include "ostrel/ckks/engine/ckks_engine.h"
#include "ostrel/ckks/engine/loaded_object_checks.h"
#include "ostrel/ckks/engine/operation_frame.h"
#include "ostrel/data/serialization/composite_serialization.h"
#include "ostrel/data/serialization/key_serialization.h"
#include "ostrel/data/serialization/text_serialization.h"
#include "ostrel/params/modular.h"

namespace ostrel::fhe {

namespace {

std::span<const uint8_t> byte_range(std::span<const std::byte> bytes) {
    return {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()};
}

std::span<uint8_t> byte_range(std::span<std::byte> bytes) {
    return {reinterpret_cast<uint8_t*>(bytes.data()), bytes.size()};
}

template <class T>
T* non_null(T* object) {
    if (object == nullptr) throw std::invalid_argument("The input object is null.");
    return object;
}

// Load, check, place. The object is owned here until it is returned, so a failed check or
// placement leaves nothing behind.
template <class T>
T* place_loaded(CKKSEngine& engine, std::unique_ptr<T> object, std::string_view kind) {
    check_loaded_object(engine.parameters(), *object, kind);
    engine.move_operands_to_device({object.get()});
    return object.release();
}

// Host, save, back in the engine's memory space. A failed save leaves the object on the host.
template <class T, class Save>
void save_placed(CKKSEngine& engine, T* object, Save&& save) {
    non_null(object);
    engine.to_cpu(object);
    save(*object);
    engine.move_operands_to_device({object});
}

// A byte range must be exactly the object's serialized size: the save then fills every byte of it.
template <class T, class Save>
void serialize_placed(CKKSEngine& engine, T* object, std::span<std::byte> bytes, Save&& save) {
    non_null(object);
    if (static_cast<uint64_t>(object->serialized_nbytes()) != bytes.size())
        throw std::runtime_error("Buffer size mismatch");
    save_placed(engine, object, [&](T& o) { save(o, byte_range(bytes)); });
}

// Data versions 3 to 5 stored compact texts in NTT form without reducing them; they are reduced
// now, which needs this engine's parameters. Only a text these parameters describe exactly (the
// compatibility the operations test, and rows that match its basis) is reduced.
template <class U>
LongText<U>* read_text(CKKSEngine& engine, LoadedText<U> loaded, std::string_view kind, const char* refusal) {
    std::unique_ptr<LongText<U>> text = std::move(loaded.text);
    check_loaded_object(engine.parameters(), *text, kind);
    engine.move_operands_to_device({text.get()});
    const U* first = text->unit(0);
    if (loaded.header.version <= 5 && preset_compact(first->scheme_preset()) && is_ntt(first->flags())) {
        if (!engine.is_compatible(*text) || !engine.is_well_formed(*text)) throw std::runtime_error(refusal);
        OperationFrame frame(engine, kind);
        engine.reduce_coefficients(text.get(), true);
        frame.finish();
    }
    return text.release();
}

LightPlaintext* read_light(CKKSEngine& engine, LoadedText<UnitLightPlaintext> loaded, std::string_view kind) {
    std::unique_ptr<LightPlaintext> text = std::move(loaded.text);
    check_loaded_light_header(loaded.header, kind);
    return place_loaded(engine, std::move(text), kind);
}

// The header of the composite kinds and matrices names the writing engine's parameters.
DataHeader header_of(const CKKSEngine& engine, DataType type) {
    const CKKSParameters& p = engine.parameters();
    return engine_header(type, p.scheme_preset(), static_cast<uint8_t>(p.log_slot_count()),
                         static_cast<uint8_t>(p.log_coeff_count()), static_cast<uint8_t>(p.special_prime_count()));
}

// Every key is checked, then placed, before its table is made on the lane's device.
RotationTableMaker checked_tables(CKKSEngine& engine, std::string_view kind) {
    return [&engine, kind](FixedRotationKey& key) {
        check_loaded_object(engine.parameters(), key, kind);
        engine.move_operands_to_device({&key});
        // A rotation amount acts modulo N / 2 (the order of 5 modulo 2N), whatever the slot count.
        const auto half = static_cast<int32_t>(engine.parameters().coeff_count() / 2);
        return engine.core().new_permutation_parameters(positive_mod(key.delta(), half));
    };
}

// "Read Lossy Bootstrap Key: the input lossy bootstrap key is malformed."
[[noreturn]] void malformed_key(std::string_view name) {
    std::string noun(name.substr(name.find(' ') + 1));
    for (char& c : noun) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    throw std::runtime_error(std::string(name) + ": the input " + noun + " is malformed.");
}

// How a bootstrap kind's stage matrices are made: the levels and factors of its creation, and
// whether its CoeffToSlot rotations are made at the stage's own level (wide) or one below.
struct StageRecipe {
    bool lossy_levels;
    double slot_to_coeff_factor;
    bool wide_coeff_to_slot;
};

// The rotation contexts key creation makes beside these stage matrices, delta -> level: the slot
// sum's at the key level, then every stage's baby and giant steps, the first occurrence of an
// amount deciding its level.
std::map<int32_t, int32_t> created_rotation_levels(const CKKSEngine& engine, const OwnedStageMatrices& coeff_to_slot,
                                                   const OwnedStageMatrices& slot_to_coeff, bool wide_coeff_to_slot) {
    std::map<int32_t, int32_t> levels;
    std::set<int> done;
    auto add = [&](const std::vector<int>& deltas, int base_level, bool wide) {
        for (int delta : deltas) {
            if (delta == 0 || !done.insert(delta).second) continue;
            levels.emplace(engine.normalize_delta(delta, !wide), wide ? base_level : base_level - 1);
        }
    };
    add(engine.slot_sum_deltas(), engine.key_level(), true);
    for (const OwnedStageMatrices* list : {&coeff_to_slot, &slot_to_coeff}) {
        const bool wide = list == &coeff_to_slot && wide_coeff_to_slot;
        for (const auto& matrix : *list) {
            add(matrix->baby_rotations(), matrix->level(), wide);
            add(matrix->giant_rotations(), matrix->level(), wide);
        }
    }
    return levels;
}

// The reading engine rebuilds a stored bootstrap key: its stage count and size are checked against
// this engine, and the levels of its stage matrices must exist here, before any part is placed or
// any matrix made; then every rotation key is checked and placed and gets its table, the small key
// is checked and placed, and the stage matrices are made as key creation makes them.
template <class Key>
Key* read_bootstrap(CKKSEngine& engine, StoredBootstrapKey stored, std::string_view name, const StageRecipe& recipe) {
    OperationFrame frame(engine, name);
    const int stages = stored.stage_count;
    const int size = stored.size;
    if (size != 0 && size != 1) throw std::runtime_error(std::string(name) + ": invalid size.");
    engine.check_stage_count(frame.name(), stages, size);
    const auto [coeff_to_slot_level, slot_to_coeff_level] =
        recipe.lossy_levels ? engine.lossy_bootstrap_key_levels(stages) : engine.bootstrap_key_levels(stages);
    const bool deferred = engine.parameters().deferred_rescale();
    const int lowest =
        std::min(deferred ? coeff_to_slot_level : coeff_to_slot_level - stages + 1, slot_to_coeff_level - stages + 1);
    const int highest = std::max(coeff_to_slot_level, slot_to_coeff_level);
    // Each stage's diagonals are encoded in the key basis one level below its own.
    if (lowest < 1 || highest > engine.max_level())
        throw std::runtime_error(std::string(name) +
                                 ": the stage levels cannot be reached with the current engine parameters.");

    // The stage count and size are covered by no checksum: the rotation keys must be those key
    // creation makes for them, amount for amount and level for level, or the key was not made so.
    CKKSEngineCore& core = engine.core();
    OwnedStageMatrices coeff_to_slot =
        engine.encode_coeff_to_slot_matrices(stages, size, coeff_to_slot_level, core.deferred_rescale_correction());
    OwnedStageMatrices slot_to_coeff =
        engine.encode_slot_to_coeff_matrices(stages, size, slot_to_coeff_level, recipe.slot_to_coeff_factor);
    std::map<int32_t, int32_t> stored_levels;
    for (const auto& key : stored.rotation_keys) stored_levels.emplace(key->delta(), key->level());
    if (stored_levels.size() != stored.rotation_keys.size() ||
        stored_levels != created_rotation_levels(engine, coeff_to_slot, slot_to_coeff, recipe.wide_coeff_to_slot))
        malformed_key(name);

    std::vector<std::unique_ptr<PermutationParameters2D>> tables;
    std::vector<RotationContext> contexts;
    const RotationTableMaker make_table = checked_tables(engine, name);
    for (auto& key : stored.rotation_keys) {
        tables.push_back(make_table(*key));
        contexts.push_back({key.get(), tables.back().get()});
    }
    SmallBootstrapKey& small = *stored.small_bootstrap_key;
    check_loaded_object(engine.parameters(), small, name);
    engine.move_operands_to_device({&small});

    StageMatrices first, second;
    for (const auto& m : coeff_to_slot) first.push_back(m.get());
    for (const auto& m : slot_to_coeff) second.push_back(m.get());
    auto key = std::make_unique<Key>(stages, size, contexts, std::move(first), std::move(second), &small);
    for (auto& k : stored.rotation_keys) k.release();
    for (auto& t : tables) t.release();
    for (auto& m : coeff_to_slot) m.release();
    for (auto& m : slot_to_coeff) m.release();
    stored.small_bootstrap_key.release();
    frame.finish();
    return key.release();
}

StageRecipe bootstrap_recipe(CKKSEngine& engine) {
    return {false, engine.core().base_prime_scale_ratio(), engine.parameters().deferred_rescale()};
}
StageRecipe lossy_recipe(CKKSEngine&) { return {true, 1.0, false}; }
StageRecipe merge_recipe(CKKSEngine& engine) { return {false, 0.5 * engine.core().base_prime_scale_ratio(), false}; }

}  // namespace

// ---- The plain keys ----

SecretKey* CKKSEngine::read_secret_key(const std::filesystem::path& path) {
    return place_loaded(*this, load_secret_key(path), "Read Secret Key");
}
SecretKey* CKKSEngine::deserialize_secret_key(std::span<const std::byte> bytes) {
    return place_loaded(*this, load_secret_key(byte_range(bytes)), "Deserialize Secret Key");
}
void CKKSEngine::write_secret_key(SecretKey* key, const std::filesystem::path& path) {
    save_placed(*this, key, [&](SecretKey& k) { save_data(k, path); });
}
void CKKSEngine::serialize_secret_key(SecretKey* key, std::span<std::byte> bytes) {
    serialize_placed(*this, key, bytes, [](SecretKey& k, std::span<uint8_t> b) { save_data(k, b); });
}

PublicKey* CKKSEngine::read_public_key(const std::filesystem::path& path) {
    return place_loaded(*this, load_public_key(path), "Read Public Key");
}
PublicKey* CKKSEngine::deserialize_public_key(std::span<const std::byte> bytes) {
    return place_loaded(*this, load_public_key(byte_range(bytes)), "Deserialize Public Key");
}
void CKKSEngine::write_public_key(PublicKey* key, const std::filesystem::path& path) {
    save_placed(*this, key, [&](PublicKey& k) { save_data(k, path); });
}
void CKKSEngine::serialize_public_key(PublicKey* key, std::span<std::byte> bytes) {
    serialize_placed(*this, key, bytes, [](PublicKey& k, std::span<uint8_t> b) { save_data(k, b); });
}

PublicKeyA* CKKSEngine::read_public_key_a(const std::filesystem::path& path) {
    return place_loaded(*this, load_public_key_a(path), "Read Public Key A");
}
PublicKeyA* CKKSEngine::deserialize_public_key_a(std::span<const std::byte> bytes) {
    return place_loaded(*this, load_public_key_a(byte_range(bytes)), "Deserialize Public Key A");
}
void CKKSEngine::write_public_key_a(PublicKeyA* key, const std::filesystem::path& path) {
    save_placed(*this, key, [&](PublicKeyA& k) { save_data(k, path); });
}
void CKKSEngine::serialize_public_key_a(PublicKeyA* key, std::span<std::byte> bytes) {
    serialize_placed(*this, key, bytes, [](PublicKeyA& k, std::span<uint8_t> b) { save_data(k, b); });
}

PublicKeyB* CKKSEngine::read_public_key_b(const std::filesystem::path& path) {
    return place_loaded(*this, load_public_key_b(path), "Read Public Key B");
}
PublicKeyB* CKKSEngine::deserialize_public_key_b(std::span<const std::byte> bytes) {
    return place_loaded(*this, load_public_key_b(byte_range(bytes)), "Deserialize Public Key B");
}
void CKKSEngine::write_public_key_b(PublicKeyB* key, const std::filesystem::path& path) {
    save_placed(*this, key, [&](PublicKeyB& k) { save_data(k, path); });
}
void CKKSEngine::serialize_public_key_b(PublicKeyB* key, std::span<std::byte> bytes) {
    serialize_placed(*this, key, bytes, [](PublicKeyB& k, std::span<uint8_t> b) { save_data(k, b); });
}

// ---- Switching keys ----

ConjugationKey* CKKSEngine::read_conjugation_key(const std::filesystem::path& path) {
    return place_loaded(*this, load_conjugation_key(path), "Read Conjugation Key");
}
ConjugationKey* CKKSEngine::deserialize_conjugation_key(std::span<const std::byte> bytes) {
    return place_loaded(*this, load_conjugation_key(byte_range(bytes)), "Deserialize Conjugation Key");
}
void CKKSEngine::write_conjugation_key(ConjugationKey* key, const std::filesystem::path& path) {
    save_placed(*this, key, [&](ConjugationKey& k) { save_conjugation_key(k, path); });
}
void CKKSEngine::serialize_conjugation_key(ConjugationKey* key, std::span<std::byte> bytes) {
    serialize_placed(*this, key, bytes, [](ConjugationKey& k, std::span<uint8_t> b) { save_conjugation_key(k, b); });
}

FixedRotationKey* CKKSEngine::read_fixed_rotation_key(const std::filesystem::path& path) {
    return place_loaded(*this, load_fixed_rotation_key(path), "Read Fixed Rotation Key");
}
FixedRotationKey* CKKSEngine::deserialize_fixed_rotation_key(std::span<const std::byte> bytes) {
    return place_loaded(*this, load_fixed_rotation_key(byte_range(bytes)), "Deserialize Fixed Rotation Key");
}
void CKKSEngine::write_fixed_rotation_key(FixedRotationKey* key, const std::filesystem::path& path) {
    save_placed(*this, key, [&](FixedRotationKey& k) { save_fixed_rotation_key(k, path); });
}
void CKKSEngine::serialize_fixed_rotation_key(FixedRotationKey* key, std::span<std::byte> bytes) {
    serialize_placed(*this, key, bytes,
                     [](FixedRotationKey& k, std::span<uint8_t> b) { save_fixed_rotation_key(k, b); });
}

RotationKey* CKKSEngine::read_rotation_key(const std::filesystem::path& path) {
    return place_loaded(*this, load_rotation_key(path), "Read Rotation Key");
}
RotationKey* CKKSEngine::deserialize_rotation_key(std::span<const std::byte> bytes) {
    return place_loaded(*this, load_rotation_key(byte_range(bytes)), "Deserialize Rotation Key");
}
void CKKSEngine::write_rotation_key(RotationKey* key, const std::filesystem::path& path) {
    save_placed(*this, key, [&](RotationKey& k) { save_rotation_key(k, path); });
}
void CKKSEngine::serialize_rotation_key(RotationKey* key, std::span<std::byte> bytes) {
    serialize_placed(*this, key, bytes, [](RotationKey& k, std::span<uint8_t> b) { save_rotation_key(k, b); });
}

RelinearizationKey* CKKSEngine::read_relinearization_key(const std::filesystem::path& path) {
    return place_loaded(*this, load_relinearization_key(path), "Read Relinearization Key");
}
RelinearizationKey* CKKSEngine::deserialize_relinearization_key(std::span<const std::byte> bytes) {
    return place_loaded(*this, load_relinearization_key(byte_range(bytes)), "Deserialize Relinearization Key");
}
void CKKSEngine::write_relinearization_key(RelinearizationKey* key, const std::filesystem::path& path) {
    save_placed(*this, key, [&](RelinearizationKey& k) { save_relinearization_key(k, path); });
}
void CKKSEngine::serialize_relinearization_key(RelinearizationKey* key, std::span<std::byte> bytes) {
    serialize_placed(*this, key, bytes,
                     [](RelinearizationKey& k, std::span<uint8_t> b) { save_relinearization_key(k, b); });
}

SmallBootstrapKey* CKKSEngine::read_small_bootstrap_key(const std::filesystem::path& path) {
    return place_loaded(*this, load_small_bootstrap_key(path), "Read Small Bootstrap Key");
}
SmallBootstrapKey* CKKSEngine::deserialize_small_bootstrap_key(std::span<const std::byte> bytes) {
    return place_loaded(*this, load_small_bootstrap_key(byte_range(bytes)), "Deserialize Small Bootstrap Key");
}
void CKKSEngine::write_small_bootstrap_key(SmallBootstrapKey* key, const std::filesystem::path& path) {
    save_placed(*this, key, [&](SmallBootstrapKey& k) { save_small_bootstrap_key(k, path); });
}
void CKKSEngine::serialize_small_bootstrap_key(SmallBootstrapKey* key, std::span<std::byte> bytes) {
    serialize_placed(*this, key, bytes,
                     [](SmallBootstrapKey& k, std::span<uint8_t> b) { save_small_bootstrap_key(k, b); });
}

// ---- Texts ----

namespace {
constexpr const char* old_compact_plaintext = "Cannot properly read old compact plaintext in NTT form.";
constexpr const char* old_compact_ciphertext = "Cannot properly read old compact ciphertext in NTT form.";
}  // namespace

Plaintext* CKKSEngine::read_plaintext(const std::filesystem::path& path) {
    return read_text(*this, load_plaintext(path), "Read Plaintext", old_compact_plaintext);
}
Plaintext* CKKSEngine::deserialize_plaintext(std::span<const std::byte> bytes) {
    return read_text(*this, load_plaintext(byte_range(bytes)), "Deserialize Plaintext", old_compact_plaintext);
}
void CKKSEngine::write_plaintext(Plaintext* plaintext, const std::filesystem::path& path) {
    save_placed(*this, plaintext, [&](Plaintext& t) { save_plaintext(t, path); });
}
void CKKSEngine::serialize_plaintext(Plaintext* plaintext, std::span<std::byte> bytes) {
    serialize_placed(*this, plaintext, bytes, [](Plaintext& t, std::span<uint8_t> b) { save_plaintext(t, b); });
}

LightPlaintext* CKKSEngine::read_light_plaintext(const std::filesystem::path& path) {
    return read_light(*this, load_light_plaintext(path), "Read Light Plaintext");
}
LightPlaintext* CKKSEngine::deserialize_light_plaintext(std::span<const std::byte> bytes) {
    return read_light(*this, load_light_plaintext(byte_range(bytes)), "Deserialize Light Plaintext");
}
void CKKSEngine::write_light_plaintext(LightPlaintext* plaintext, const std::filesystem::path& path) {
    save_placed(*this, plaintext, [&](LightPlaintext& t) { save_light_plaintext(t, path); });
}
void CKKSEngine::serialize_light_plaintext(LightPlaintext* plaintext, std::span<std::byte> bytes) {
    serialize_placed(*this, plaintext, bytes,
                     [](LightPlaintext& t, std::span<uint8_t> b) { save_light_plaintext(t, b); });
}

Ciphertext* CKKSEngine::read_ciphertext(const std::filesystem::path& path) {
    return read_text(*this, load_ciphertext(path), "Read Ciphertext", old_compact_ciphertext);
}
Ciphertext* CKKSEngine::deserialize_ciphertext(std::span<const std::byte> bytes) {
    return read_text(*this, load_ciphertext(byte_range(bytes)), "Deserialize Ciphertext", old_compact_ciphertext);
}
void CKKSEngine::write_ciphertext(Ciphertext* ciphertext, const std::filesystem::path& path) {
    save_placed(*this, ciphertext, [&](Ciphertext& t) { save_ciphertext(t, path); });
}
void CKKSEngine::serialize_ciphertext(Ciphertext* ciphertext, std::span<std::byte> bytes) {
    serialize_placed(*this, ciphertext, bytes, [](Ciphertext& t, std::span<uint8_t> b) { save_ciphertext(t, b); });
}

DecryptedShare* CKKSEngine::read_decrypted_share(const std::filesystem::path& path) {
    return place_loaded(*this, load_decrypted_share(path).text, "Read Decrypted Share");
}
DecryptedShare* CKKSEngine::deserialize_decrypted_share(std::span<const std::byte> bytes) {
    return place_loaded(*this, load_decrypted_share(byte_range(bytes)).text, "Deserialize Decrypted Share");
}
void CKKSEngine::write_decrypted_share(DecryptedShare* share, const std::filesystem::path& path) {
    save_placed(*this, share, [&](DecryptedShare& t) { save_decrypted_share(t, path); });
}
void CKKSEngine::serialize_decrypted_share(DecryptedShare* share, std::span<std::byte> bytes) {
    serialize_placed(*this, share, bytes, [](DecryptedShare& t, std::span<uint8_t> b) { save_decrypted_share(t, b); });
}

// ---- Bootstrap keys ----

BootstrapKey* CKKSEngine::read_bootstrap_key(const std::filesystem::path& path) {
    return read_bootstrap<BootstrapKey>(*this, load_bootstrap_key(path, DataType::BootstrapKey), "Read Bootstrap Key",
                                        bootstrap_recipe(*this));
}
BootstrapKey* CKKSEngine::deserialize_bootstrap_key(std::span<const std::byte> bytes) {
    return read_bootstrap<BootstrapKey>(*this, load_bootstrap_key(byte_range(bytes), DataType::BootstrapKey),
                                        "Deserialize Bootstrap Key", bootstrap_recipe(*this));
}
void CKKSEngine::write_bootstrap_key(BootstrapKey* key, const std::filesystem::path& path) {
    const DataHeader header = header_of(*this, DataType::BootstrapKey);
    save_placed(*this, key, [&](BootstrapKey& k) { save_bootstrap_key(k, DataType::BootstrapKey, header, path); });
}
void CKKSEngine::serialize_bootstrap_key(BootstrapKey* key, std::span<std::byte> bytes) {
    const DataHeader header = header_of(*this, DataType::BootstrapKey);
    serialize_placed(*this, key, bytes, [&](BootstrapKey& k, std::span<uint8_t> b) {
        save_bootstrap_key(k, DataType::BootstrapKey, header, b);
    });
}

LossyBootstrapKey* CKKSEngine::read_lossy_bootstrap_key(const std::filesystem::path& path) {
    return read_bootstrap<LossyBootstrapKey>(*this, load_bootstrap_key(path, DataType::LossyBootstrapKey),
                                             "Read Lossy Bootstrap Key", lossy_recipe(*this));
}
LossyBootstrapKey* CKKSEngine::deserialize_lossy_bootstrap_key(std::span<const std::byte> bytes) {
    return read_bootstrap<LossyBootstrapKey>(*this, load_bootstrap_key(byte_range(bytes), DataType::LossyBootstrapKey),
                                             "Deserialize Lossy Bootstrap Key", lossy_recipe(*this));
}
void CKKSEngine::write_lossy_bootstrap_key(LossyBootstrapKey* key, const std::filesystem::path& path) {
    const DataHeader header = header_of(*this, DataType::LossyBootstrapKey);
    save_placed(*this, key,
                [&](LossyBootstrapKey& k) { save_bootstrap_key(k, DataType::LossyBootstrapKey, header, path); });
}
void CKKSEngine::serialize_lossy_bootstrap_key(LossyBootstrapKey* key, std::span<std::byte> bytes) {
    const DataHeader header = header_of(*this, DataType::LossyBootstrapKey);
    serialize_placed(*this, key, bytes, [&](LossyBootstrapKey& k, std::span<uint8_t> b) {
        save_bootstrap_key(k, DataType::LossyBootstrapKey, header, b);
    });
}

MergeBootstrapKey* CKKSEngine::read_merge_bootstrap_key(const std::filesystem::path& path) {
    return read_bootstrap<MergeBootstrapKey>(*this, load_bootstrap_key(path, DataType::MergeBootstrapKey),
                                             "Read Merge Bootstrap Key", merge_recipe(*this));
}
MergeBootstrapKey* CKKSEngine::deserialize_merge_bootstrap_key(std::span<const std::byte> bytes) {
    return read_bootstrap<MergeBootstrapKey>(*this, load_bootstrap_key(byte_range(bytes), DataType::MergeBootstrapKey),
                                             "Deserialize Merge Bootstrap Key", merge_recipe(*this));
}
void CKKSEngine::write_merge_bootstrap_key(MergeBootstrapKey* key, const std::filesystem::path& path) {
    const DataHeader header = header_of(*this, DataType::MergeBootstrapKey);
    save_placed(*this, key,
                [&](MergeBootstrapKey& k) { save_bootstrap_key(k, DataType::MergeBootstrapKey, header, path); });
}
void CKKSEngine::serialize_merge_bootstrap_key(MergeBootstrapKey* key, std::span<std::byte> bytes) {
    const DataHeader header = header_of(*this, DataType::MergeBootstrapKey);
    serialize_placed(*this, key, bytes, [&](MergeBootstrapKey& k, std::span<uint8_t> b) {
        save_bootstrap_key(k, DataType::MergeBootstrapKey, header, b);
    });
}

// ---- The matrix multiplication key and the plain matrices ----

MatrixMultiplicationKey* CKKSEngine::read_matrix_multiplication_key(const std::filesystem::path& path) {
    return load_matrix_multiplication_key(path, checked_tables(*this, "Read Matrix Multiplication Key")).release();
}
MatrixMultiplicationKey* CKKSEngine::deserialize_matrix_multiplication_key(std::span<const std::byte> bytes) {
    return load_matrix_multiplication_key(byte_range(bytes),
                                          checked_tables(*this, "Deserialize Matrix Multiplication Key"))
        .release();
}
void CKKSEngine::write_matrix_multiplication_key(MatrixMultiplicationKey* key, const std::filesystem::path& path) {
    const DataHeader header = header_of(*this, DataType::MatrixMultiplicationKey);
    save_placed(*this, key, [&](MatrixMultiplicationKey& k) { save_matrix_multiplication_key(k, header, path); });
}
void CKKSEngine::serialize_matrix_multiplication_key(MatrixMultiplicationKey* key, std::span<std::byte> bytes) {
    const DataHeader header = header_of(*this, DataType::MatrixMultiplicationKey);
    serialize_placed(*this, key, bytes, [&](MatrixMultiplicationKey& k, std::span<uint8_t> b) {
        save_matrix_multiplication_key(k, header, b);
    });
}

PlainMatrix* CKKSEngine::read_plain_matrix(const std::filesystem::path& path) {
    return place_loaded(*this, load_plain_matrix(path, slot_count()), "Read Plain Matrix");
}
PlainMatrix* CKKSEngine::deserialize_plain_matrix(std::span<const std::byte> bytes) {
    return place_loaded(*this, load_plain_matrix(byte_range(bytes), slot_count()), "Deserialize Plain Matrix");
}
void CKKSEngine::write_plain_matrix(PlainMatrix* matrix, const std::filesystem::path& path) {
    const DataHeader header = header_of(*this, DataType::EncodedMatrix);
    save_placed(*this, matrix, [&](PlainMatrix& m) { save_plain_matrix(m, header, path); });
}
void CKKSEngine::serialize_plain_matrix(PlainMatrix* matrix, std::span<std::byte> bytes) {
    const DataHeader header = header_of(*this, DataType::EncodedMatrix);
    serialize_placed(*this, matrix, bytes,
                     [&](PlainMatrix& m, std::span<uint8_t> b) { save_plain_matrix(m, header, b); });
}

// Both matrix kinds share one form, and a plain matrix reads as a light one: its units are then not
// light units of this engine, so they are checked where the operations use them (every unit, each
// time); here only the words of the light units.
LightPlainMatrix* CKKSEngine::read_light_plain_matrix(const std::filesystem::path& path) {
    return place_loaded(*this, load_light_plain_matrix(path, slot_count()), "Read Light Plain Matrix");
}
LightPlainMatrix* CKKSEngine::deserialize_light_plain_matrix(std::span<const std::byte> bytes) {
    return place_loaded(*this, load_light_plain_matrix(byte_range(bytes), slot_count()),
                        "Deserialize Light Plain Matrix");
}
void CKKSEngine::write_light_plain_matrix(LightPlainMatrix* matrix, const std::filesystem::path& path) {
    const DataHeader header = header_of(*this, DataType::EncodedMatrix);
    save_placed(*this, matrix, [&](LightPlainMatrix& m) { save_light_plain_matrix(m, header, path); });
}
void CKKSEngine::serialize_light_plain_matrix(LightPlainMatrix* matrix, std::span<std::byte> bytes) {
    const DataHeader header = header_of(*this, DataType::EncodedMatrix);
    serialize_placed(*this, matrix, bytes,
                     [&](LightPlainMatrix& m, std::span<uint8_t> b) { save_light_plain_matrix(m, header, b); });
}

}  // namespace ostrel::fhe
