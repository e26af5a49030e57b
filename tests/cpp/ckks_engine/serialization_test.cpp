#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <type_traits>
#include <utility>
#include <span>
#include <unistd.h>
#include <vector>

#include "engine_test_support.h"
#include "data/data_test_support.h"
#include "engine_values_support.h"
#include "ostrel/ckks/core/ckks_engine_core.h"
#include "ostrel/data/bootstrap_keys.h"
#include "ostrel/data/encoded_matrix.h"
#include "ostrel/data/key_data.h"
#include "ostrel/data/matrix_multiplication_key.h"
#include "ostrel/data/serialization/key_serialization.h"
#include "ostrel/data/serialization/text_serialization.h"
#include "ostrel/data/small_bootstrap_key.h"

namespace ostrel::fhe {
namespace {

using Bytes = std::vector<std::byte>;
using test::expect_message;

std::unique_ptr<CKKSEngine> compact_engine(int log_slot_count) {
    return engine_from_log_sizes(14, 1, "cpu", log_slot_count, false, true);
}

// The engine's serialization of an object, in a buffer of exactly its serialized size.
template <class T, class Serialize>
Bytes serialized(const T& object, Serialize&& serialize) {
    Bytes bytes(static_cast<size_t>(object.serialized_nbytes()));
    serialize(bytes);
    return bytes;
}

Bytes writer_bytes(auto&& save, int64_t size) {
    std::vector<uint8_t> bytes(static_cast<size_t>(size));
    save(std::span<uint8_t>(bytes));
    Bytes out(bytes.size());
    std::memcpy(out.data(), bytes.data(), bytes.size());
    return out;
}

// The whole file in one read (a character at a time is slow under the sanitizers).
Bytes file_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    Bytes out(in ? static_cast<size_t>(in.tellg()) : 0);
    in.seekg(0);
    in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size()));
    out.resize(static_cast<size_t>(in.gcount()));
    return out;
}

// A container as a version 5 writer made it: the same records under version 5.
Bytes as_version_5(Bytes bytes) {
    bytes[0] = std::byte{5};
    bytes[1] = std::byte{0};
    return bytes;
}

class EngineSerialization : public test::KeyedEngineSuite<&test::small_engine> {
protected:
    CKKSEngine& e() { return *engine_; }
    std::filesystem::path scratch(const char* name) {
        const auto dir =
            std::filesystem::temp_directory_path() / ("ostrel_engine_serialization_" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        return dir / name;
    }
    void TearDown() override {
        std::filesystem::remove_all(std::filesystem::temp_directory_path() /
                                    ("ostrel_engine_serialization_" + std::to_string(::getpid())));
    }
};

// Engine-written bytes and files equal the kind writer's bytes; a read gives them back unchanged.
TEST_F(EngineSerialization, EngineBytesAreTheWritersBytes) {
    const auto values = test::ramp(static_cast<size_t>(e().slot_count()));
    std::unique_ptr<Ciphertext> c(e().encrypt(values, public_key_));
    const Bytes bytes = serialized(*c, [&](Bytes& b) { e().serialize_ciphertext(c.get(), b); });
    EXPECT_EQ(bytes, writer_bytes([&](std::span<uint8_t> b) { save_ciphertext(*c, b); }, c->serialized_nbytes()));
    const auto path = scratch("c.bin");
    e().write_ciphertext(c.get(), path);
    EXPECT_EQ(file_bytes(path), bytes);
    std::unique_ptr<Ciphertext> read(e().read_ciphertext(path));
    EXPECT_EQ(serialized(*read, [&](Bytes& b) { e().serialize_ciphertext(read.get(), b); }), bytes);
    EXPECT_LT(test::max_error(e().decrypt(read.get(), secret_key_), values), 1e-5);

    const Bytes key = serialized(*secret_key_, [&](Bytes& b) { e().serialize_secret_key(secret_key_, b); });
    EXPECT_EQ(
        key, writer_bytes([&](std::span<uint8_t> b) { save_data(*secret_key_, b); }, secret_key_->serialized_nbytes()));
}

// A range of any other size than the object's serialized size is refused, untouched: a longer
// one would reach Python with bytes the save never wrote.
TEST_F(EngineSerialization, SerializeFillsExactlyTheSerializedSize) {
    std::unique_ptr<Ciphertext> c(e().encrypt(test::ramp(4), public_key_));
    for (int64_t delta : {-1, 1}) {
        Bytes bytes(static_cast<size_t>(c->serialized_nbytes() + delta), std::byte{0x5A});
        expect_message([&] { e().serialize_ciphertext(c.get(), bytes); }, "Buffer size mismatch");
        EXPECT_EQ(bytes, Bytes(bytes.size(), std::byte{0x5A}));
    }
    // A plaintext stores one polynomial, while its serialized size counts all it holds: one with
    // two would leave the tail of its range unwritten, so it is refused before writing.
    Plaintext two({test::make_unit<UnitPlaintext>(e().parameters(), 1, 2).release()});
    Bytes bytes(static_cast<size_t>(two.serialized_nbytes()), std::byte{0x5A});
    expect_message([&] { e().serialize_plaintext(&two, bytes); }, "Buffer size mismatch");
    EXPECT_EQ(bytes, Bytes(bytes.size(), std::byte{0x5A}));
}

// A copy of a switching key on the host.
KeySwitchingKey* copy_of(const KeySwitchingKey& key) {
    auto copy = std::make_unique<KeySwitchingKey>(key.fields(), key.polynomial_count());
    const size_t row_bytes = static_cast<size_t>(key.coeff_count()) * sizeof(int64_t);
    for (int i = 0; i < key.polynomial_count(); ++i)
        for (int r = 0; r < key.row_count(); ++r)
            std::memcpy(copy->polynomial_row(static_cast<size_t>(i), static_cast<size_t>(r)),
                        key.polynomial_row(static_cast<size_t>(i), static_cast<size_t>(r)), row_bytes);
    return copy.release();
}

// The small bootstrap key (two switching keys) goes through bytes and files like the others.
TEST_F(EngineSerialization, SmallBootstrapKeyRoundTrips) {
    std::unique_ptr<RelinearizationKey> r(e().create_relinearization_key(secret_key_));
    SmallBootstrapKey small(copy_of(*r->key()), copy_of(*r->key()));
    const Bytes bytes = serialized(small, [&](Bytes& out) { e().serialize_small_bootstrap_key(&small, out); });
    std::unique_ptr<SmallBootstrapKey> back(e().deserialize_small_bootstrap_key(bytes));
    EXPECT_EQ(serialized(*back, [&](Bytes& out) { e().serialize_small_bootstrap_key(back.get(), out); }), bytes);
    const auto path = scratch("small.bin");
    e().write_small_bootstrap_key(&small, path);
    EXPECT_EQ(file_bytes(path), bytes);
    std::unique_ptr<SmallBootstrapKey> read(e().read_small_bootstrap_key(path));
    EXPECT_EQ(serialized(*read, [&](Bytes& out) { e().serialize_small_bootstrap_key(read.get(), out); }), bytes);
}

// One field of the item that starts at `item` set to `value`, the item's additive checksum fixed
// (an item's flags, moduli id, level, rows, polynomial count, extra-int count, checksum, words).
template <class T>
Bytes with_field_at(Bytes bytes, size_t item, size_t offset, T value) {
    const size_t checksum_at = item + 11;
    T old;
    std::memcpy(&old, bytes.data() + offset, sizeof old);
    std::memcpy(bytes.data() + offset, &value, sizeof value);
    uint64_t checksum;
    std::memcpy(&checksum, bytes.data() + checksum_at, sizeof checksum);
    // Fields and words add into the checksum as unsigned (fields) or sign-extended (words) values.
    if constexpr (std::is_signed_v<T>)
        checksum +=
            static_cast<uint64_t>(static_cast<int64_t>(value)) - static_cast<uint64_t>(static_cast<int64_t>(old));
    else
        checksum += static_cast<uint64_t>(value) - static_cast<uint64_t>(old);
    std::memcpy(bytes.data() + checksum_at, &checksum, sizeof checksum);
    return bytes;
}

// The same in a one-item container: a 14-byte header and one item-type byte, then the item.
template <class T>
Bytes with_field(Bytes bytes, size_t offset, T value) {
    return with_field_at(std::move(bytes), 15, offset, value);
}

// Random single-field edits of valid containers, each with its checksum fixed: a load either
// refuses the container, or the object it gives survives its first operation (which may refuse
// it). More rounds with OSTREL_EDIT_ROUNDS (run under the sanitizers).
TEST_F(EngineSerialization, EditedFieldsNeverReachAKernel) {
    const char* env = std::getenv("OSTREL_EDIT_ROUNDS");
    const int rounds = env != nullptr ? std::atoi(env) : 60;
    std::unique_ptr<RelinearizationKey> relin(e().create_relinearization_key(secret_key_));
    std::unique_ptr<Ciphertext> c(e().encrypt(test::ramp(8), public_key_));
    const Bytes text = serialized(*c, [&](Bytes& b) { e().serialize_ciphertext(c.get(), b); });
    const Bytes key = serialized(*relin, [&](Bytes& b) { e().serialize_relinearization_key(relin.get(), b); });
    std::mt19937_64 random(2026);
    auto edit = [&](const Bytes& valid) {
        const size_t words = (valid.size() - 34) / 8;
        switch (random() % 4) {
            case 0: {
                uint16_t flags;
                std::memcpy(&flags, valid.data() + 15, sizeof flags);
                return with_field<uint16_t>(valid, 15, static_cast<uint16_t>(flags ^ (1u << (random() % 16))));
            }
            case 1:
                return with_field<uint16_t>(valid, 17, static_cast<uint16_t>(random() % 64));
            case 2:
                return with_field<uint8_t>(valid, 19, static_cast<uint8_t>(random()));
            default:
                return with_field<int64_t>(valid, 34 + 8 * (random() % words), static_cast<int64_t>(random()));
        }
    };
    int loaded = 0;
    for (int i = 0; i < rounds; ++i) {
        const Bytes edited_text = edit(text);
        try {
            std::unique_ptr<Ciphertext> t(e().deserialize_ciphertext(edited_text));
            ++loaded;
            try {
                std::unique_ptr<Ciphertext> sum(e().add(t.get(), c.get()));
                std::unique_ptr<Ciphertext> product(e().multiply(t.get(), c.get(), relin.get()));
                delete e().rescale(product.get());
            } catch (const std::runtime_error&) {}
        } catch (const std::runtime_error&) {}
        const Bytes edited_key = edit(key);
        try {
            std::unique_ptr<RelinearizationKey> k(e().deserialize_relinearization_key(edited_key));
            ++loaded;
            try {
                delete e().multiply(c.get(), c.get(), k.get());
            } catch (const std::runtime_error&) {}
        } catch (const std::runtime_error&) {}
    }
    RecordProperty("loaded", loaded);
}

// Plain matrices (all diagonals and some), a light plain matrix and the matrix multiplication key
// come back from bytes and files with the same bytes, and their products are the same words.
// An engine of 8 slots with room for matrices at level 3, and its keys.
std::unique_ptr<CKKSEngine> matrix_engine() { return engine_from_slot_count_and_max_level(8, 3, "cpu", false, false); }

class MatrixSerialization : public test::KeyedEngineSuite<&matrix_engine> {
protected:
    CKKSEngine& e() { return *engine_; }
    std::filesystem::path scratch(const char* name) { return directory_ / name; }
    void SetUp() override { std::filesystem::create_directories(directory_); }
    void TearDown() override { std::filesystem::remove_all(directory_); }

private:
    std::filesystem::path directory_ =
        std::filesystem::temp_directory_path() / ("ostrel_matrix_serialization_" + std::to_string(::getpid()));
};

TEST_F(MatrixSerialization, MatricesAndTheirKeyRoundTrip) {
    const int n = e().slot_count();
    std::vector<double> values(static_cast<size_t>(n) * static_cast<size_t>(n));
    for (size_t i = 0; i < values.size(); ++i) values[i] = std::sin(0.37 * static_cast<double>(i));
    std::unique_ptr<MatrixMultiplicationKey> key(e().create_matrix_multiplication_key(secret_key_, 3));
    std::unique_ptr<PlainMatrix> full(e().encode_to_plain_matrix(values, 3, true));
    std::unique_ptr<PlainMatrix> some(e().encode_to_plain_matrix(values, 3, std::vector<int>{5, 1, 1}));
    std::unique_ptr<LightPlainMatrix> light(e().encode_to_light_plain_matrix(values, 2));
    std::unique_ptr<Ciphertext> c(e().encrypt(test::ramp(static_cast<size_t>(n)), public_key_, 3));

    const Bytes key_bytes = serialized(*key, [&](Bytes& b) { e().serialize_matrix_multiplication_key(key.get(), b); });
    e().write_matrix_multiplication_key(key.get(), scratch("key.bin"));
    EXPECT_EQ(file_bytes(scratch("key.bin")), key_bytes);
    std::unique_ptr<MatrixMultiplicationKey> read_key(e().read_matrix_multiplication_key(scratch("key.bin")));
    EXPECT_EQ(read_key->level(), key->level());
    EXPECT_EQ(serialized(*read_key, [&](Bytes& b) { e().serialize_matrix_multiplication_key(read_key.get(), b); }),
              key_bytes);

    auto product_bytes = [&](auto* matrix, MatrixMultiplicationKey* k) {
        std::unique_ptr<Ciphertext> p(e().multiply_matrix(matrix, c.get(), k));
        return serialized(*p, [&](Bytes& b) { e().serialize_ciphertext(p.get(), b); });
    };
    for (PlainMatrix* m : {full.get(), some.get()}) {
        const Bytes bytes = serialized(*m, [&](Bytes& b) { e().serialize_plain_matrix(m, b); });
        e().write_plain_matrix(m, scratch("m.bin"));
        EXPECT_EQ(file_bytes(scratch("m.bin")), bytes);
        std::unique_ptr<PlainMatrix> read(e().read_plain_matrix(scratch("m.bin")));
        std::unique_ptr<PlainMatrix> back(e().deserialize_plain_matrix(bytes));
        EXPECT_EQ(read->diagonal_indices(), m->diagonal_indices());
        EXPECT_EQ(read->level(), m->level());
        EXPECT_EQ(serialized(*back, [&](Bytes& b) { e().serialize_plain_matrix(back.get(), b); }), bytes);
        EXPECT_EQ(product_bytes(read.get(), read_key.get()), product_bytes(m, key.get()));
    }
    EXPECT_EQ(some->diagonal_indices(), (std::vector<int32_t>{1, 1, 5}));

    const Bytes bytes = serialized(*light, [&](Bytes& b) { e().serialize_light_plain_matrix(light.get(), b); });
    std::unique_ptr<LightPlainMatrix> back(e().deserialize_light_plain_matrix(bytes));
    EXPECT_EQ(back->level(), 2);
    EXPECT_EQ(product_bytes(back.get(), key.get()), product_bytes(light.get(), key.get()));
    // Nothing tells the light form from the plain one but the units' extra ints.
    expect_message([&] { delete e().deserialize_plain_matrix(bytes); }, "Extra size mismatch");
}

// A unit word at or above its modulus is refused before any product reads it, as are the keys
// of a matrix multiplication key.
TEST_F(MatrixSerialization, MatrixUnitsAndKeysAreCheckedOnReading) {
    const int n = e().slot_count();
    std::vector<double> values(static_cast<size_t>(n) * static_cast<size_t>(n), 0.25);
    std::unique_ptr<PlainMatrix> m(e().encode_to_plain_matrix(values, 3, std::vector<int>{0}));
    std::unique_ptr<MatrixMultiplicationKey> key(e().create_matrix_multiplication_key(secret_key_, 3));
    const Bytes bytes = serialized(*m, [&](Bytes& b) { e().serialize_plain_matrix(m.get(), b); });
    // Items: 8 places; diagonal 0 is at giant 1, baby 0 (item 4), after four empty 20-byte items.
    const size_t item = 14 + 8 + 4 * (3 + 4 + 2 + 1) + 4 * 19;
    const Bytes bad_word = with_field_at<int64_t>(bytes, item, item + 19, -1);
    expect_message([&] { delete e().deserialize_plain_matrix(bad_word); },
                   "Deserialize Plain Matrix: the input plain matrix is malformed.");

    const Bytes key_bytes = serialized(*key, [&](Bytes& b) { e().serialize_matrix_multiplication_key(key.get(), b); });
    const size_t first = 14 + key->rotation_contexts().size();
    expect_message(
        [&] {
            delete e().deserialize_matrix_multiplication_key(with_field_at<uint8_t>(key_bytes, first, first + 4, 0));
        },
        "Deserialize Matrix Multiplication Key: the input matrix multiplication key is malformed.");
}

// log N 14 at 32 slots: no bootstrap preset, but room for the stage matrices of a lossy key.
std::unique_ptr<CKKSEngine> lossy_engine() { return engine_from_log_sizes(14, 1, "cpu", 5, false, false); }

class StoredBootstrapKeys : public test::KeyedEngineSuite<&lossy_engine> {
protected:
    static void TearDownTestSuite() {
        keys_.clear();
        KeyedEngineSuite::TearDownTestSuite();
    }

    CKKSEngine& e() { return *engine_; }

    // The suite's key of each stage count and size, made once: making one takes most of a case's time.
    LossyBootstrapKey* stored_key(int stages, int size) {
        std::unique_ptr<LossyBootstrapKey>& key = keys_[{stages, size}];
        if (!key) key = lossy_key(stages, size);
        return key.get();
    }

    // A lossy key as creation makes it (contexts of the slot sum and of every stage's rotations,
    // stage matrices at the lossy levels), with a small key of two trivial switches.
    std::unique_ptr<LossyBootstrapKey> lossy_key(int stages, int size) {
        const auto [first, second] = e().lossy_bootstrap_key_levels(stages);
        OwnedStageMatrices cts =
            e().encode_coeff_to_slot_matrices(stages, size, first, e().core().deferred_rescale_correction());
        OwnedStageMatrices stc = e().encode_slot_to_coeff_matrices(stages, size, second, 1.0);
        std::set<int> done;
        std::vector<RotationContext> contexts;
        e().add_rotation_contexts(secret_key_, e().slot_sum_deltas(), e().key_level(), done, contexts, true);
        for (const OwnedStageMatrices* list : {&cts, &stc})
            for (const auto& m : *list) {
                e().add_rotation_contexts(secret_key_, m->baby_rotations(), m->level(), done, contexts, false);
                e().add_rotation_contexts(secret_key_, m->giant_rotations(), m->level(), done, contexts, false);
            }
        auto to = e().core().create_key_switching_key(*secret_key_, *secret_key_, 0);
        auto from = e().core().create_key_switching_key(*secret_key_, *secret_key_, e().key_level());
        e().core().finish_operation();
        auto small = std::make_unique<SmallBootstrapKey>(to.release(), from.release());
        StageMatrices first_list, second_list;
        for (auto& m : cts) first_list.push_back(m.release());
        for (auto& m : stc) second_list.push_back(m.release());
        return std::make_unique<LossyBootstrapKey>(stages, size, contexts, std::move(first_list),
                                                   std::move(second_list), small.release());
    }

    static inline std::map<std::pair<int, int>, std::unique_ptr<LossyBootstrapKey>> keys_;
};

void expect_same_stages(const StageMatrices& made, const StageMatrices& read) {
    ASSERT_EQ(made.size(), read.size());
    for (size_t i = 0; i < made.size(); ++i) {
        EXPECT_EQ(made[i]->level(), read[i]->level());
        EXPECT_EQ(made[i]->baby_rotations(), read[i]->baby_rotations());
        EXPECT_EQ(made[i]->giant_rotations(), read[i]->giant_rotations());
        EXPECT_EQ(made[i]->giant_groups(), read[i]->giant_groups());
        ASSERT_EQ(made[i]->unit_count(), read[i]->unit_count());
        for (const auto& [g, babies] : made[i]->diagonals())
            for (const auto& [b, unit] : babies) {
                const UnitPlaintext* other = read[i]->diagonal(g, b);
                ASSERT_NE(other, nullptr);
                EXPECT_EQ(unit->fields(), other->fields());
                EXPECT_EQ(test::words(*unit), test::words(*other));
            }
    }
}

// A stored key reads back with its stage count, size, contexts and small key, and with stage
// matrices equal word for word to those made with it.
TEST_F(StoredBootstrapKeys, LossyKeyRoundTripsWithItsStageMatrices) {
    // At 32 slots a medium key has one or two stages, a large one one.
    for (const auto& [stages, size] : {std::pair{2, 0}, std::pair{1, 1}}) {
        SCOPED_TRACE("size " + std::to_string(size));
        LossyBootstrapKey* key = stored_key(stages, size);
        const Bytes bytes = serialized(*key, [&](Bytes& b) { e().serialize_lossy_bootstrap_key(key, b); });
        std::unique_ptr<LossyBootstrapKey> read(e().deserialize_lossy_bootstrap_key(bytes));
        EXPECT_EQ(read->stage_count(), stages);
        EXPECT_EQ(read->size(), size);
        ASSERT_EQ(read->rotation_contexts().size(), key->rotation_contexts().size());
        for (const auto& [delta, context] : key->rotation_contexts()) {
            const RotationContext& other = read->rotation_contexts().at(delta);
            EXPECT_EQ(other.permutation->host_indices(), context.permutation->host_indices());
            EXPECT_EQ(test::words(*other.key->key()), test::words(*context.key->key()));
        }
        expect_same_stages(key->coeff_to_slot_matrices(), read->coeff_to_slot_matrices());
        expect_same_stages(key->slot_to_coeff_matrices(), read->slot_to_coeff_matrices());
        EXPECT_EQ(serialized(*read, [&](Bytes& b) { e().serialize_lossy_bootstrap_key(read.get(), b); }), bytes);
    }
}

// Stage count and size are checked for this engine, and the stage levels must exist here, before
// any matrix is made; the header's extra ints are not covered by a checksum.
TEST_F(StoredBootstrapKeys, StageCountSizeAndLevelsAreCheckedFirst) {
    LossyBootstrapKey* key = stored_key(2, 0);
    const Bytes bytes = serialized(*key, [&](Bytes& b) { e().serialize_lossy_bootstrap_key(key, b); });
    const size_t extra_at = 14 + key->rotation_contexts().size() + 2;
    auto with = [&](int32_t stages, int32_t size) {
        Bytes b = bytes;
        std::memcpy(b.data() + extra_at, &stages, 4);
        std::memcpy(b.data() + extra_at + 4, &size, 4);
        return b;
    };
    const struct {
        int32_t stages, size;
        const char* message;
    } cases[] = {
        {0, 0, "Deserialize Lossy Bootstrap Key: invalid stage count."},
        {3, 0, "Deserialize Lossy Bootstrap Key: invalid stage count."},
        {2, 1, "Deserialize Lossy Bootstrap Key: invalid stage count."},
        {2, 2, "Deserialize Lossy Bootstrap Key: invalid size."},
        {2, -1, "Deserialize Lossy Bootstrap Key: invalid size."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.stages) + " stages, size " + std::to_string(c.size));
        expect_message([&] { delete e().deserialize_lossy_bootstrap_key(with(c.stages, c.size)); }, c.message);
    }
    // The same parts as a bootstrap key need SlotToCoeff levels 9 below the top: this ring has none.
    Bytes as_bootstrap = bytes;
    as_bootstrap[3] = std::byte{11};
    expect_message([&] { delete e().deserialize_bootstrap_key(as_bootstrap); },
                   "Deserialize Bootstrap Key: the stage levels cannot be reached with the current engine parameters.");
    EXPECT_EQ(e().temporary_count(), 0u);
}

// The header's ints (stage count, size, their count) and item types are covered by no checksum: an
// edited one is refused, or the key reads back as it was written. A stage count or size this engine
// accepts but the key was not made for is refused because its rotation keys are not those creation
// makes for it.
TEST_F(StoredBootstrapKeys, EditedHeaderIntsAreRefusedOrChangeNothing) {
    LossyBootstrapKey* key = stored_key(2, 0);
    const Bytes bytes = serialized(*key, [&](Bytes& b) { e().serialize_lossy_bootstrap_key(key, b); });
    uint16_t types = 0;
    std::memcpy(&types, bytes.data() + 8, 2);
    const size_t extra_at = 14 + types;
    auto with = [&](int32_t stages, int32_t size) {
        Bytes b = bytes;
        std::memcpy(b.data() + extra_at, &stages, 4);
        std::memcpy(b.data() + extra_at + 4, &size, 4);
        return b;
    };
    // One stage of either size is a key this engine takes, but not this one's.
    for (const int32_t size : {0, 1})
        expect_message([&] { delete e().deserialize_lossy_bootstrap_key(with(1, size)); },
                       "Deserialize Lossy Bootstrap Key: the input lossy bootstrap key is malformed.");
    // Random edits of the item types and the two ints.
    std::mt19937 random(17);
    for (int i = 0; i < 12; ++i) {
        Bytes edit = bytes;
        if (i % 3 == 0) {
            edit[14 + random() % types] ^= std::byte{static_cast<uint8_t>(1u << (random() % 8))};
        } else {
            uint32_t value;
            const size_t at = extra_at + 4 * (random() % 2);
            std::memcpy(&value, edit.data() + at, 4);
            value ^= 1u << (random() % 32);
            std::memcpy(edit.data() + at, &value, 4);
        }
        std::unique_ptr<LossyBootstrapKey> read;
        try {
            read.reset(e().deserialize_lossy_bootstrap_key(edit));
        } catch (const std::runtime_error&) {
            continue;
        }
        EXPECT_EQ(serialized(*read, [&](Bytes& b) { e().serialize_lossy_bootstrap_key(read.get(), b); }), bytes) << i;
    }
    EXPECT_EQ(e().temporary_count(), 0u);
}

// Old compact texts in NTT form (data versions 3 to 5) are reduced on reading, which only an
// engine of their parameters can do; other texts come back as stored.
TEST(LegacyCompactTexts, NttTextsAreConvertedOnlyByAMatchingEngine) {
    auto writer = compact_engine(3);
    auto other = compact_engine(4);
    std::unique_ptr<SecretKey> sk(writer->create_secret_key());
    std::unique_ptr<PublicKey> pk(writer->create_public_key(sk.get()));
    const auto values = test::ramp(8);
    std::unique_ptr<Ciphertext> c(writer->encrypt(values, pk.get()));
    std::unique_ptr<Ciphertext> ntt(writer->ntt(c.get()));
    std::unique_ptr<Plaintext> p(writer->ntt(std::unique_ptr<Plaintext>(writer->encode(values)).get()));
    const Bytes ntt_v5 = as_version_5(serialized(*ntt, [&](Bytes& b) { writer->serialize_ciphertext(ntt.get(), b); }));
    const Bytes p_v5 = as_version_5(serialized(*p, [&](Bytes& b) { writer->serialize_plaintext(p.get(), b); }));

    expect_message([&] { delete other->deserialize_ciphertext(ntt_v5); },
                   "Cannot properly read old compact ciphertext in NTT form.");
    expect_message([&] { delete other->deserialize_plaintext(p_v5); },
                   "Cannot properly read old compact plaintext in NTT form.");

    std::unique_ptr<Ciphertext> converted(writer->deserialize_ciphertext(ntt_v5));
    EXPECT_EQ(converted->unit(0)->compact_growth(), 1);
    EXPECT_LT(test::max_error(writer->decrypt(converted.get(), sk.get()), values), 1e-5);
    std::unique_ptr<Plaintext> converted_p(writer->deserialize_plaintext(p_v5));
    EXPECT_EQ(converted_p->unit(0)->compact_growth(), 1);

    // Coefficient form: unconverted, growth 0 as version 5 stores none.
    const Bytes c_v5 = as_version_5(serialized(*c, [&](Bytes& b) { writer->serialize_ciphertext(c.get(), b); }));
    std::unique_ptr<Ciphertext> coefficient(other->deserialize_ciphertext(c_v5));
    EXPECT_EQ(coefficient->unit(0)->compact_growth(), 0);
    // Version 6 keeps its stored growth and words.
    const Bytes ntt_v6 = serialized(*ntt, [&](Bytes& b) { writer->serialize_ciphertext(ntt.get(), b); });
    std::unique_ptr<Ciphertext> kept(other->deserialize_ciphertext(ntt_v6));
    EXPECT_EQ(kept->unit(0)->compact_growth(), ntt->unit(0)->compact_growth());
    // Light plaintexts are never converted.
    std::unique_ptr<LightPlaintext> light(writer->encode_to_light_plaintext(values));
    const Bytes light_v5 =
        as_version_5(serialized(*light, [&](Bytes& b) { writer->serialize_light_plaintext(light.get(), b); }));
    std::unique_ptr<LightPlaintext> light_back(other->deserialize_light_plaintext(light_v5));
    EXPECT_EQ(light_back->unit_count(), light->unit_count());
}

}  // namespace
}  // namespace ostrel::fhe
