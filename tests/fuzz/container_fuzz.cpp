// libFuzzer target of the container readers. Every input is loaded as a bare container and by the
// typed load of the kind its header claims; a load must either succeed or raise
// std::runtime_error. A loaded object must save into exactly its serialized_nbytes, and what it
// saves must load and save again to the same bytes. So that mutations reach past the checksums,
// each input is also tried with every item's checksum recomputed.
//
// Each input then goes through one engine's reader (the one named by OSTREL_FUZZ_READER, else the
// one of the kind the header claims) and, once read, through one cheap operation of its kind on a
// small engine built once per process (log N 13, or 14 for the multiparty kinds): the read or the
// operation may refuse the object with a clear error (std::runtime_error or
// std::invalid_argument); anything else (another exception, a sanitizer report) is a finding.
//
// With OSTREL_FUZZ_SEEDS=<dir> the target writes objects of every reader made by those engines into
// <dir>/<reader>/ and exits: run.sh seeds each reader's corpus with them.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/ckks/core/ckks_engine_core.h"
#include "ostrel/ckks/engine/engine_factories.h"
#include "ostrel/data/serialization/composite_serialization.h"
#include "ostrel/data/serialization/container_io.h"
#include "ostrel/data/serialization/key_serialization.h"
#include "ostrel/data/serialization/text_serialization.h"

using namespace ostrel::fhe;

namespace {

void require(bool ok) {
    if (!ok) std::abort();
}

// save(object, bytes) into serialized_nbytes bytes, reload with load(bytes), save again: the two
// byte strings must agree, and the first must load as a whole.
template <class Object, class Save, class Load>
void round_trip(Object& object, Save save, Load load) {
    std::vector<uint8_t> first(static_cast<size_t>(object.serialized_nbytes()));
    save(object, std::span<uint8_t>(first));
    auto again = load(std::span<const uint8_t>(first));
    auto& reloaded = [&]() -> auto& {
        if constexpr (requires { *again.text; })
            return *again.text;
        else
            return *again;
    }
    ();
    require(reloaded.serialized_nbytes() == object.serialized_nbytes());
    std::vector<uint8_t> second(first.size());
    save(reloaded, std::span<uint8_t>(second));
    require(first == second);
}

// The load may refuse the input; once it has accepted it, nothing after may fail.
template <class Load, class Save>
void typed(std::span<const uint8_t> bytes, Load load, Save save) {
    auto loaded = load(bytes);
    try {
        if constexpr (requires { *loaded.text; })
            round_trip(*loaded.text, save, load);
        else
            round_trip(*loaded, save, load);
    } catch (...) {
        std::abort();
    }
}

DataHeader header_of(const Data& d, DataType type) {
    return engine_header(type, d.scheme_preset(), d.log_slot_count(), d.log_coeff_count(), d.special_prime_count());
}

// The header a matrix's own units describe (every item of a container has its ring).
template <class U>
DataHeader header_of_units(const EncodedMatrix<U>& m) {
    return header_of(*m.diagonals().begin()->second.begin()->second, DataType::EncodedMatrix);
}

std::unique_ptr<PermutationParameters2D> any_table(FixedRotationKey& key) {
    return std::make_unique<PermutationParameters2D>(
        std::vector<int>(static_cast<size_t>(key.key()->coeff_count()), 0));
}

void load_claimed_kind(std::span<const uint8_t> bytes, DataType type) {
    auto save_data_as = [](auto& d, std::span<uint8_t> b) { save_data(d, b); };
    switch (type) {
        case DataType::SecretKey:
            return typed(
                bytes, [](auto b) { return load_secret_key(b); }, save_data_as);
        case DataType::PublicKey:
            return typed(
                bytes, [](auto b) { return load_public_key(b); }, save_data_as);
        case DataType::PublicKeyA:
            return typed(
                bytes, [](auto b) { return load_public_key_a(b); }, save_data_as);
        case DataType::PublicKeyB:
            return typed(
                bytes, [](auto b) { return load_public_key_b(b); }, save_data_as);
        case DataType::RelinearizationKey:
            return typed(
                bytes, [](auto b) { return load_relinearization_key(b); },
                [](auto& k, std::span<uint8_t> b) { save_relinearization_key(k, b); });
        case DataType::ConjugationKey:
            return typed(
                bytes, [](auto b) { return load_conjugation_key(b); },
                [](auto& k, std::span<uint8_t> b) { save_conjugation_key(k, b); });
        case DataType::FixedRotationKey:
            return typed(
                bytes, [](auto b) { return load_fixed_rotation_key(b); },
                [](auto& k, std::span<uint8_t> b) { save_fixed_rotation_key(k, b); });
        case DataType::RotationKey:
            return typed(
                bytes, [](auto b) { return load_rotation_key(b); },
                [](auto& k, std::span<uint8_t> b) { save_rotation_key(k, b); });
        case DataType::SmallBootstrapKey:
            return typed(
                bytes, [](auto b) { return load_small_bootstrap_key(b); },
                [](auto& k, std::span<uint8_t> b) { save_small_bootstrap_key(k, b); });
        case DataType::UnitPlaintext:
            return typed(
                bytes, [](auto b) { return load_unit_plaintext(b); },
                [](auto& u, std::span<uint8_t> b) { save_unit_plaintext(u, b); });
        case DataType::UnitCiphertext:
            return typed(
                bytes, [](auto b) { return load_unit_ciphertext(b); },
                [](auto& u, std::span<uint8_t> b) { save_unit_ciphertext(u, b); });
        case DataType::UnitLightPlaintext:
            return typed(
                bytes, [](auto b) { return load_unit_light_plaintext(b); },
                [](auto& u, std::span<uint8_t> b) { save_unit_light_plaintext(u, b); });
        case DataType::UnitDecryptedShare:
            // No single-unit save: only the load.
            (void)load_unit_decrypted_share(bytes);
            return;
        case DataType::Plaintext:
            return typed(
                bytes, [](auto b) { return load_plaintext(b); },
                [](auto& t, std::span<uint8_t> b) { save_plaintext(t, b); });
        case DataType::Ciphertext:
            return typed(
                bytes, [](auto b) { return load_ciphertext(b); },
                [](auto& t, std::span<uint8_t> b) { save_ciphertext(t, b); });
        case DataType::DecryptedShare:
            return typed(
                bytes, [](auto b) { return load_decrypted_share(b); },
                [](auto& t, std::span<uint8_t> b) { save_decrypted_share(t, b); });
        case DataType::LightPlaintext:
            return typed(
                bytes, [](auto b) { return load_light_plaintext(b); },
                [](auto& t, std::span<uint8_t> b) { save_light_plaintext(t, b); });
        case DataType::EncodedMatrix: {
            // The reader places diagonals for a slot count; that of the header, within the engine's.
            const int32_t slots = int32_t{1} << std::clamp<int>(bytes.size() > 5 ? bytes[5] : 1, 1, 16);
            typed(
                bytes, [slots](auto b) { return load_plain_matrix(b, slots); },
                [](auto& m, std::span<uint8_t> b) { save_plain_matrix(m, header_of_units(m), b); });
            return typed(
                bytes, [slots](auto b) { return load_light_plain_matrix(b, slots); },
                [](auto& m, std::span<uint8_t> b) { save_light_plain_matrix(m, header_of_units(m), b); });
        }
        case DataType::MatrixMultiplicationKey:
            return typed(
                bytes, [](auto b) { return load_matrix_multiplication_key(b, any_table); },
                [](auto& k, std::span<uint8_t> b) {
                    const KeySwitchingKey& first = *k.rotation_contexts().begin()->second.key->key();
                    save_matrix_multiplication_key(k, header_of(first, DataType::MatrixMultiplicationKey), b);
                });
        case DataType::BootstrapKey:
        case DataType::LossyBootstrapKey:
        case DataType::MergeBootstrapKey:
            // The key itself needs an engine's stage matrices: the load of its parts only.
            (void)load_bootstrap_key(bytes, type);
            return;
        default:
            return;
    }
}

template <class T>
T get(const std::vector<uint8_t>& b, uint64_t at) {
    T v;
    std::memcpy(&v, b.data() + at, sizeof v);
    return v;
}

// Walks the container's layout on its own and stores each item's correct checksum in place;
// false when the layout cannot be walked (then the input is only tried as it is).
bool fix_checksums(std::vector<uint8_t>& b) {
    const uint64_t size = b.size();
    if (size < 2) return false;
    const uint16_t version = get<uint16_t>(b, 0);
    if (version < 3 || version > 6) return false;
    const bool wide = version >= 5;
    const uint64_t head = wide ? 14 : 13;
    if (size < head) return false;
    const uint8_t log_n = b[wide ? 6 : 5];
    if (log_n > 30) return false;
    const uint64_t n = uint64_t{1} << log_n;
    const uint64_t items = get<uint16_t>(b, wide ? 8 : 7);
    uint64_t pos = head + items + 4 * uint64_t{get<uint32_t>(b, wide ? 10 : 9)};
    const uint64_t fixed = wide ? 19 : version == 4 ? 18 : 17;
    for (uint64_t i = 0; i < items; ++i) {
        if (pos > size || size - pos < fixed) return false;
        const uint64_t flags = get<uint16_t>(b, pos);
        const uint64_t moduli = wide ? get<uint16_t>(b, pos + 2) : b[pos + 2];
        const uint64_t level = wide ? b[pos + 4] : version == 4 ? b[pos + 3] : 0;
        const uint64_t c0 = wide ? 5 : version == 4 ? 4 : 3;  // offset of the row count
        const uint64_t rows = b[pos + c0], polys = b[pos + c0 + 1];
        const uint64_t k = get<uint32_t>(b, pos + c0 + 2);
        const uint64_t words = n * rows * polys;
        if (size - pos < fixed + 8 * words + 4 * k) return false;
        uint64_t sum = flags + moduli + level + rows + polys + k;
        for (uint64_t w = 0; w < words; ++w) sum += get<uint64_t>(b, pos + fixed + 8 * w);
        for (uint64_t e = 0; e < k; ++e)
            sum += static_cast<uint64_t>(static_cast<int64_t>(get<int32_t>(b, pos + fixed + 8 * words + 4 * e)));
        std::memcpy(b.data() + pos + c0 + 6, &sum, 8);
        pos += fixed + 8 * words + 4 * k;
    }
    return true;
}

void load_all_ways(std::span<const uint8_t> bytes) {
    const size_t size = bytes.size();
    const DataType claimed = size > 3 ? static_cast<DataType>(bytes[3]) : DataType::SecretKey;
    try {
        SerializedData raw = load_from_bytes(bytes, claimed);
        require(raw.items.size() == raw.header.item_types.size());
        for (const RawData& item : raw.items)
            for (const Polynomial* p : item.polynomials) require(p->row_count() == item.row_count);
    } catch (const std::runtime_error&) {}
    try {
        load_claimed_kind(bytes, claimed);
    } catch (const std::runtime_error&) {}
}

// ---- The engine's readers and one operation of each kind ----

enum class Reader {
    SecretKey,
    PublicKey,
    PublicKeyA,
    PublicKeyB,
    RelinearizationKey,
    ConjugationKey,
    FixedRotationKey,
    RotationKey,
    SmallBootstrapKey,
    Plaintext,
    LightPlaintext,
    Ciphertext,
    DecryptedShare,
    PlainMatrix,
    LightPlainMatrix,
    MatrixMultiplicationKey,
    BootstrapKey,
    LossyBootstrapKey,
    MergeBootstrapKey,
};

struct ReaderInfo {
    Reader reader;
    const char* name;
    DataType type;
    bool multiparty;  // read by (and operated on with) the multiparty engine
};

constexpr ReaderInfo readers[] = {
    {Reader::SecretKey, "secret_key", DataType::SecretKey, false},
    {Reader::PublicKey, "public_key", DataType::PublicKey, false},
    {Reader::PublicKeyA, "public_key_a", DataType::PublicKeyA, true},
    {Reader::PublicKeyB, "public_key_b", DataType::PublicKeyB, true},
    {Reader::RelinearizationKey, "relinearization_key", DataType::RelinearizationKey, false},
    {Reader::ConjugationKey, "conjugation_key", DataType::ConjugationKey, false},
    {Reader::FixedRotationKey, "fixed_rotation_key", DataType::FixedRotationKey, false},
    {Reader::RotationKey, "rotation_key", DataType::RotationKey, false},
    {Reader::SmallBootstrapKey, "small_bootstrap_key", DataType::SmallBootstrapKey, false},
    {Reader::Plaintext, "plaintext", DataType::Plaintext, false},
    {Reader::LightPlaintext, "light_plaintext", DataType::LightPlaintext, false},
    {Reader::Ciphertext, "ciphertext", DataType::Ciphertext, false},
    {Reader::DecryptedShare, "decrypted_share", DataType::DecryptedShare, true},
    {Reader::PlainMatrix, "plain_matrix", DataType::EncodedMatrix, false},
    {Reader::LightPlainMatrix, "light_plain_matrix", DataType::EncodedMatrix, false},
    {Reader::MatrixMultiplicationKey, "matrix_multiplication_key", DataType::MatrixMultiplicationKey, false},
    {Reader::BootstrapKey, "bootstrap_key", DataType::BootstrapKey, false},
    {Reader::LossyBootstrapKey, "lossy_bootstrap_key", DataType::LossyBootstrapKey, false},
    {Reader::MergeBootstrapKey, "merge_bootstrap_key", DataType::MergeBootstrapKey, false},
};

const ReaderInfo* reader_named(std::string_view name) {
    for (const ReaderInfo& r : readers)
        if (name == r.name) return &r;
    return nullptr;
}

const ReaderInfo* reader_of(DataType type) {
    for (const ReaderInfo& r : readers)
        if (type == r.type) return &r;
    return nullptr;
}

// OSTREL_FUZZ_READER, read once; an unknown name stops the process at once.
const ReaderInfo* chosen_reader() {
    static const ReaderInfo* chosen = [] {
        const char* name = std::getenv("OSTREL_FUZZ_READER");
        if (name == nullptr || *name == '\0') return static_cast<const ReaderInfo*>(nullptr);
        const ReaderInfo* r = reader_named(name);
        if (r == nullptr) {
            std::fprintf(stderr, "OSTREL_FUZZ_READER: unknown reader %s\n", name);
            std::exit(2);
        }
        return r;
    }();
    return chosen;
}

template <class T>
using Owned = std::unique_ptr<T>;

// An engine with its keys and a ciphertext at each of its levels: the companions the operations
// on a read object need. Made once per process; nothing read from an input is ever kept in it.
struct Fixture {
    Owned<CKKSEngine> engine;
    Owned<SecretKey> secret_key;
    Owned<PublicKey> public_key;
    Owned<PublicKeyA> public_key_a;  // multiparty only
    std::map<int, Owned<Ciphertext>> texts;
    std::map<int, Owned<Ciphertext>> products;
    Owned<MatrixMultiplicationKey> matrix_key;  // not multiparty
    Owned<PlainMatrix> matrix;

    explicit Fixture(bool multiparty) {
        // The smallest rings the engine takes (log N 13, multiparty 14), two levels.
        engine = engine_from_slot_count_and_max_level(8, 1, "cpu", multiparty, false);
        secret_key.reset(engine->create_secret_key());
        if (multiparty) {
            // One party's common public key: texts under it are in multiparty state.
            public_key_a.reset(engine->create_public_key_a());
            Owned<PublicKeyB> share(engine->create_public_key_b(secret_key.get(), public_key_a.get()));
            public_key.reset(engine->create_multiparty_public_key({share.get()}, public_key_a.get()));
        } else {
            public_key.reset(engine->create_public_key(secret_key.get()));
        }
        const std::vector<double> values{0.5, -0.25, 0.125};
        for (int level = 0; level <= engine->max_level(); ++level) {
            texts[level].reset(engine->encrypt(values, public_key.get(), level));
            // Products of three polynomials, for the relinearization; none where a product needs a
            // higher level.
            try {
                products[level].reset(engine->multiply(texts[level].get(), texts[level].get()));
            } catch (const std::runtime_error&) {
                products.erase(level);
            }
        }
        if (!multiparty) {
            matrix_key.reset(engine->create_matrix_multiplication_key(secret_key.get(), engine->max_level()));
            const std::vector<double> m(static_cast<size_t>(engine->slot_count() * engine->slot_count()), 0.25);
            matrix.reset(engine->encode_to_plain_matrix(m, engine->max_level(), true));
        }
    }

    // The ciphertext at `level` (an object's level, so that an operation gets past the level checks),
    // or the top one when the engine has none there.
    Ciphertext* text_at(int level) {
        auto it = texts.find(level);
        return it != texts.end() ? it->second.get() : texts.rbegin()->second.get();
    }
    Ciphertext* top() { return texts.rbegin()->second.get(); }
    Ciphertext* product_at(int level) {
        auto it = products.find(level);
        return it != products.end() ? it->second.get() : products.rbegin()->second.get();
    }
};

Fixture& fixture(bool multiparty) {
    static Owned<Fixture> plain, party;
    Owned<Fixture>& f = multiparty ? party : plain;
    if (!f) f = std::make_unique<Fixture>(multiparty);
    return *f;
}

// How often a read accepted its input and how its operations ended, printed at exit: a run whose
// inputs never get past the reads fuzzes only the loaders.
struct Tally {
    long reads = 0, accepted = 0, completed = 0, refused = 0;
    ~Tally() {
        if (reads > 0)
            std::fprintf(stderr, "engine reads: %ld, accepted: %ld; operations completed: %ld, refused: %ld\n", reads,
                         accepted, completed, refused);
    }
} tally;

// OSTREL_FUZZ_VERBOSE=1 prints every refusal of the engine's reads and operations.
void note(const std::exception& e) {
    static const bool verbose = std::getenv("OSTREL_FUZZ_VERBOSE") != nullptr;
    if (verbose) std::fprintf(stderr, "refused: %s\n", e.what());
}

// Runs one operation; its result is dropped. The engine may refuse the object with a clear error;
// any other exception escapes to libFuzzer as a finding.
template <class Op>
void attempt(Op&& op) {
    try {
        auto result = op();
        if constexpr (std::is_pointer_v<decltype(result)>) delete result;
        ++tally.completed;
    } catch (const std::runtime_error& e) {
        ++tally.refused;
        note(e);
    } catch (const std::invalid_argument& e) {
        ++tally.refused;
        note(e);
    }
}

template <class T, class Read>
Owned<T> read_with(Read&& read) {
    ++tally.reads;
    try {
        Owned<T> object(read());
        ++tally.accepted;
        return object;
    } catch (const std::runtime_error& e) {
        note(e);
        return nullptr;
    }
}

void read_and_use(const ReaderInfo& info, std::span<const uint8_t> input) {
    Fixture& f = fixture(info.multiparty);
    CKKSEngine& e = *f.engine;
    const std::span<const std::byte> bytes = std::as_bytes(input);
    const std::vector<double> values{0.5, 0.25};
    switch (info.reader) {
        case Reader::SecretKey:
            if (auto k = read_with<SecretKey>([&] { return e.deserialize_secret_key(bytes); }))
                attempt([&] { return e.decrypt(f.text_at(k->level()), k.get()); });
            return;
        case Reader::PublicKey:
            if (auto k = read_with<PublicKey>([&] { return e.deserialize_public_key(bytes); }))
                attempt([&] { return e.encrypt(values, k.get()); });
            return;
        case Reader::PublicKeyA:
            if (auto k = read_with<PublicKeyA>([&] { return e.deserialize_public_key_a(bytes); }))
                attempt([&] { return e.create_public_key_b(f.secret_key.get(), k.get()); });
            return;
        case Reader::PublicKeyB:
            if (auto k = read_with<PublicKeyB>([&] { return e.deserialize_public_key_b(bytes); }))
                attempt([&] { return e.create_multiparty_public_key({k.get()}, f.public_key_a.get()); });
            return;
        case Reader::RelinearizationKey:
            if (auto k = read_with<RelinearizationKey>([&] { return e.deserialize_relinearization_key(bytes); }))
                attempt([&] { return e.relinearize(f.product_at(k->level()), k.get()); });
            return;
        case Reader::ConjugationKey:
            if (auto k = read_with<ConjugationKey>([&] { return e.deserialize_conjugation_key(bytes); }))
                attempt([&] { return e.conjugate(f.text_at(k->level()), k.get()); });
            return;
        case Reader::FixedRotationKey:
            if (auto k = read_with<FixedRotationKey>([&] { return e.deserialize_fixed_rotation_key(bytes); }))
                attempt([&] { return e.rotate(f.text_at(k->level()), k.get()); });
            return;
        case Reader::RotationKey:
            if (auto k = read_with<RotationKey>([&] { return e.deserialize_rotation_key(bytes); }))
                attempt([&] { return e.rotate(f.text_at(k->level()), k.get(), 1); });
            return;
        case Reader::SmallBootstrapKey:
            // No operation of the engine takes this key yet: the read and its checks only.
            (void)read_with<SmallBootstrapKey>([&] { return e.deserialize_small_bootstrap_key(bytes); });
            return;
        case Reader::Plaintext:
            if (auto p = read_with<Plaintext>([&] { return e.deserialize_plaintext(bytes); })) {
                attempt([&] { return e.add(f.text_at(p->level()), p.get()); });
                attempt([&] { return e.rescale(p.get()); });
            }
            return;
        case Reader::LightPlaintext:
            if (auto p = read_with<LightPlaintext>([&] { return e.deserialize_light_plaintext(bytes); }))
                attempt([&] { return e.add(f.text_at(p->level()), p.get()); });
            return;
        case Reader::Ciphertext:
            if (auto c = read_with<Ciphertext>([&] { return e.deserialize_ciphertext(bytes); })) {
                attempt([&] { return e.add(c.get(), c.get()); });
                attempt([&] { return e.rescale(c.get()); });
                attempt([&] { return e.decrypt(c.get(), f.secret_key.get()); });
            }
            return;
        case Reader::DecryptedShare:
            if (auto s = read_with<DecryptedShare>([&] { return e.deserialize_decrypted_share(bytes); }))
                attempt([&] { return e.multiparty_decrypt(f.text_at(s->level()), {s.get()}); });
            return;
        case Reader::PlainMatrix:
            if (auto m = read_with<PlainMatrix>([&] { return e.deserialize_plain_matrix(bytes); }))
                attempt([&] { return e.multiply_matrix(m.get(), f.text_at(m->level()), f.matrix_key.get()); });
            return;
        case Reader::LightPlainMatrix:
            if (auto m = read_with<LightPlainMatrix>([&] { return e.deserialize_light_plain_matrix(bytes); }))
                attempt([&] { return e.multiply_matrix(m.get(), f.text_at(m->level()), f.matrix_key.get()); });
            return;
        case Reader::MatrixMultiplicationKey:
            if (auto k =
                    read_with<MatrixMultiplicationKey>([&] { return e.deserialize_matrix_multiplication_key(bytes); }))
                // A key of level l serves texts of level l + 1 (its switching keys are one below).
                attempt([&] { return e.multiply_matrix(f.matrix.get(), f.text_at(k->level() + 1), k.get()); });
            return;
        // No bootstrap runs on this engine: the read, its checks and the rebuilt stage matrices, and
        // the modulus raise each key allows.
        case Reader::BootstrapKey:
            if (auto k = read_with<BootstrapKey>([&] { return e.deserialize_bootstrap_key(bytes); }))
                attempt([&] { return e.mod_raise(f.text_at(0), k.get()); });
            return;
        case Reader::LossyBootstrapKey:
            if (auto k = read_with<LossyBootstrapKey>([&] { return e.deserialize_lossy_bootstrap_key(bytes); }))
                attempt([&] { return e.mod_raise(f.text_at(0), k.get()); });
            return;
        case Reader::MergeBootstrapKey:
            if (auto k = read_with<MergeBootstrapKey>([&] { return e.deserialize_merge_bootstrap_key(bytes); }))
                attempt([&] { return e.mod_raise(f.text_at(0), k.get()); });
            return;
    }
}

void write_file(const std::filesystem::path& path, const std::vector<std::byte>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out.flush()) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        std::exit(1);
    }
}

// Objects of every reader (at the lowest level and at the top where the kind has one), made and
// serialized by the engines themselves.
void write_seeds(const std::filesystem::path& dir) {
    // Each object is made inside put, so that a kind the engine cannot make at a level is skipped.
    auto put = [&](const char* reader, const std::string& name, auto make, auto serialize) {
        using T = std::remove_pointer_t<decltype(make())>;
        Owned<T> owned;
        try {
            owned.reset(make());
        } catch (const std::runtime_error& e) {
            std::fprintf(stderr, "seed %s/%s skipped: %s\n", reader, name.c_str(), e.what());
            return;
        }
        std::vector<std::byte> bytes(static_cast<size_t>(owned->serialized_nbytes()));
        serialize(owned.get(), std::span<std::byte>(bytes));
        std::filesystem::create_directories(dir / reader);
        write_file(dir / reader / (name + ".bin"), bytes);
    };
    for (bool multiparty : {false, true}) {
        Fixture& f = fixture(multiparty);
        CKKSEngine& e = *f.engine;
        SecretKey* sk = f.secret_key.get();
        const std::string tag = multiparty ? "party_" : "";
        const std::vector<double> values{0.75, -0.5, 0.25};
        for (int level : {0, e.max_level()}) {
            const std::string at = tag + "level" + std::to_string(level);
            if (multiparty) {
                Owned<PublicKeyA> a(e.create_public_key_a(level));
                put(
                    "public_key_b", at, [&] { return e.create_public_key_b(sk, a.get()); },
                    [&](auto* k, auto b) { e.serialize_public_key_b(k, b); });
                put(
                    "public_key_a", at, [&] { return a.release(); },
                    [&](auto* k, auto b) { e.serialize_public_key_a(k, b); });
                put(
                    "decrypted_share", at, [&] { return e.individual_decrypt(f.text_at(level), sk); },
                    [&](auto* s, auto b) { e.serialize_decrypted_share(s, b); });
                continue;
            }
            put(
                "secret_key", at, [&] { return e.create_secret_key(level); },
                [&](auto* k, auto b) { e.serialize_secret_key(k, b); });
            put(
                "public_key", at, [&] { return e.create_public_key(sk, level); },
                [&](auto* k, auto b) { e.serialize_public_key(k, b); });
            put(
                "relinearization_key", at, [&] { return e.create_relinearization_key(sk, level); },
                [&](auto* k, auto b) { e.serialize_relinearization_key(k, b); });
            put(
                "conjugation_key", at, [&] { return e.create_conjugation_key(sk, level); },
                [&](auto* k, auto b) { e.serialize_conjugation_key(k, b); });
            put(
                "fixed_rotation_key", at, [&] { return e.create_fixed_rotation_key(sk, 1, level); },
                [&](auto* k, auto b) { e.serialize_fixed_rotation_key(k, b); });
            put(
                "rotation_key", at, [&] { return e.create_rotation_key(sk, level); },
                [&](auto* k, auto b) { e.serialize_rotation_key(k, b); });
            put(
                "plaintext", at, [&] { return e.encode(values, level); },
                [&](auto* p, auto b) { e.serialize_plaintext(p, b); });
            put(
                "light_plaintext", at, [&] { return e.encode_to_light_plaintext(values, level); },
                [&](auto* p, auto b) { e.serialize_light_plaintext(p, b); });
            put(
                "ciphertext", at, [&] { return e.encrypt(values, f.public_key.get(), level); },
                [&](auto* c, auto b) { e.serialize_ciphertext(c, b); });
        }
        if (!multiparty) {
            const int top = e.max_level();
            const std::vector<double> m(static_cast<size_t>(e.slot_count() * e.slot_count()), 0.5);
            put(
                "plain_matrix", "all", [&] { return e.encode_to_plain_matrix(m, top, true); },
                [&](auto* x, auto b) { e.serialize_plain_matrix(x, b); });
            put(
                "plain_matrix", "some",
                [&] {
                    return e.encode_to_plain_matrix(m, top, std::vector<int>{5, 1, 1});
                },
                [&](auto* x, auto b) { e.serialize_plain_matrix(x, b); });
            put(
                "light_plain_matrix", "all", [&] { return e.encode_to_light_plain_matrix(m, top); },
                [&](auto* x, auto b) { e.serialize_light_plain_matrix(x, b); });
            put(
                "matrix_multiplication_key", "top", [&] { return e.create_matrix_multiplication_key(sk, top); },
                [&](auto* k, auto b) { e.serialize_matrix_multiplication_key(k, b); });
            // This engine makes no bootstrap key: one by hand, of two rotation contexts and a small
            // key of two plain switches, with the one stage count it takes.
            auto parts = [&]() {
                std::vector<RotationContext> contexts;
                for (int delta : {1, 8}) {
                    auto table = e.core().new_permutation_parameters(delta);
                    contexts.push_back({e.create_fixed_rotation_key(sk, delta, top - 1), table.release()});
                }
                auto to = e.core().create_key_switching_key(*sk, *sk, 0);
                auto from = e.core().create_key_switching_key(*sk, *sk, e.key_level());
                e.core().finish_operation();
                return std::make_pair(contexts, new SmallBootstrapKey(to.release(), from.release()));
            };
            put(
                "bootstrap_key", "hand",
                [&] {
                    auto [contexts, small] = parts();
                    return new BootstrapKey(1, 0, contexts, {}, {}, small);
                },
                [&](auto* k, auto b) { e.serialize_bootstrap_key(k, b); });
            put(
                "lossy_bootstrap_key", "hand",
                [&] {
                    auto [contexts, small] = parts();
                    return new LossyBootstrapKey(1, 0, contexts, {}, {}, small);
                },
                [&](auto* k, auto b) { e.serialize_lossy_bootstrap_key(k, b); });
            put(
                "merge_bootstrap_key", "hand",
                [&] {
                    auto [contexts, small] = parts();
                    return new MergeBootstrapKey(1, 0, contexts, {}, {}, small);
                },
                [&](auto* k, auto b) { e.serialize_merge_bootstrap_key(k, b); });
            put(
                "ciphertext", "rescaled", [&] { return e.rescale(f.top()); },
                [&](auto* c, auto b) { e.serialize_ciphertext(c, b); });
            // Two units: more slots than one unit holds.
            const std::vector<double> many(static_cast<size_t>(e.slot_count()) + 1, 0.5);
            put(
                "ciphertext", "two_units", [&] { return e.encrypt(many, f.public_key.get(), 0); },
                [&](auto* c, auto b) { e.serialize_ciphertext(c, b); });
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (const char* dir = std::getenv("OSTREL_FUZZ_SEEDS")) {
        write_seeds(dir);
        std::exit(0);
    }
    if (const ReaderInfo* r = chosen_reader()) (void)fixture(r->multiparty);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> input(data, size);
    load_all_ways(input);
    std::vector<uint8_t> fixed(data, data + size);
    const bool refixed = fix_checksums(fixed) && !std::equal(fixed.begin(), fixed.end(), data);
    if (refixed) load_all_ways(fixed);
    const ReaderInfo* reader = chosen_reader();
    if (reader == nullptr) reader = size > 3 ? reader_of(static_cast<DataType>(data[3])) : nullptr;
    if (reader != nullptr) read_and_use(*reader, refixed ? std::span<const uint8_t>(fixed) : input);
    return 0;
}
