// Stored bootstrap keys of preset 7 at 8 slots (log N 16) through files: a stored stage count,
// size or kind this engine cannot rebuild is refused before anything is built (small containers,
// no key needed); with OSTREL_HEAVY_TESTS=1 each of the three kinds is made, written, and read
// back with stage matrices equal word for word and the same ciphertext words from the made and
// the read key, one key in memory at a time; and each kind made on "cpu" goes through its bytes and a
// file of an "async gpu" engine and works there (about 10 GB at its peak, 3.5 minutes).
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <algorithm>
#include <fstream>
#include <span>
#include <string>
#include <vector>

#include "bootstrap_test_support.h"
#include "engine_test_support.h"
#include "engine_values_support.h"
#include "ostrel/ckks/engine/engine_factories.h"
#include "ostrel/data/bootstrap_keys.h"
#include "ostrel/data/serialization/container_io.h"
#include "serialization/serialization_test_support.h"

namespace ostrel::fhe {
namespace {

using test::heavy;
using test::preset_seven;

// A bootstrap-kind container of two small switching-key items with the given extra ints.
std::vector<std::byte> small_container(DataType type, std::vector<int32_t> extra) {
    const DataFlags f = data_flag::ntt | data_flag::extended;
    const test::OwnedItem to = test::make_item(DataType::KeySwitchingKey, 3, f, 0, 0, 3, 2, {}, 1);
    const test::OwnedItem from = test::make_item(DataType::KeySwitchingKey, 3, f, 0, 4, 3, 2, {}, 2);
    DataHeader header = make_data_header(1, type, SchemePreset::P7, 3, 3, 1);
    header.item_types = {DataType::KeySwitchingKey, DataType::KeySwitchingKey};
    header.extra_ints = std::move(extra);
    const std::vector<RawData> items{to.item, from.item};
    std::vector<uint8_t> bytes(container_nbytes(header, items));
    save_to_bytes(bytes, header, items);
    std::vector<std::byte> out(bytes.size());
    std::memcpy(out.data(), bytes.data(), bytes.size());
    return out;
}

TEST(StoredKeyFiles, StageCountAndSizeThisEngineCannotBuildAreRefused) {
    const auto e = preset_seven();
    // At 8 slots either size takes one stage only.
    const struct {
        int32_t stages, size;
        const char* tail;
    } cases[] = {
        {0, 0, "invalid stage count."}, {2, 0, "invalid stage count."}, {6, 0, "invalid stage count."},
        {3, 2, "invalid size."},        {3, -1, "invalid size."},       {2, 1, "invalid stage count."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.stages) + " stages, size " + std::to_string(c.size));
        test::expect_message(
            [&] {
                delete e->deserialize_bootstrap_key(small_container(DataType::BootstrapKey, {c.stages, c.size}));
            },
            std::string("Deserialize Bootstrap Key: ") + c.tail);
        test::expect_message(
            [&] {
                delete e->deserialize_merge_bootstrap_key(
                    small_container(DataType::MergeBootstrapKey, {c.stages, c.size}));
            },
            std::string("Deserialize Merge Bootstrap Key: ") + c.tail);
    }
    test::expect_message(
        [&] { delete e->deserialize_bootstrap_key(small_container(DataType::MergeBootstrapKey, {3})); },
        "Data type mismatch");
    EXPECT_EQ(e->temporary_count(), 0u);
}

// A digest of every word and field of a stage matrix list, one entry per unit.
std::vector<uint64_t> digest(const StageMatrices& matrices) {
    std::vector<uint64_t> out;
    for (const PlainMatrix* m : matrices) {
        out.push_back(static_cast<uint64_t>(m->level()));
        for (const auto& [g, babies] : m->diagonals())
            for (const auto& [b, unit] : babies) {
                uint64_t h = 1469598103934665603ull ^ (static_cast<uint64_t>(g) << 32 | static_cast<uint32_t>(b));
                h = (h ^ unit->flags()) * 1099511628211ull;
                h = (h ^ unit->moduli_id()) * 1099511628211ull;
                for (int i = 0; i < unit->polynomial_count(); ++i)
                    for (int r = 0; r < unit->row_count(); ++r) {
                        const int64_t* row = unit->polynomial_row(static_cast<size_t>(i), static_cast<size_t>(r));
                        for (int32_t j = 0; j < unit->coeff_count(); ++j)
                            h = (h ^ static_cast<uint64_t>(row[j])) * 1099511628211ull;
                    }
                out.push_back(h);
            }
    }
    return out;
}

std::vector<uint8_t> ciphertext_bytes(CKKSEngine& e, Ciphertext* c) {
    std::vector<std::byte> b(static_cast<size_t>(c->serialized_nbytes()));
    e.serialize_ciphertext(c, b);
    std::vector<uint8_t> out(b.size());
    std::memcpy(out.data(), b.data(), b.size());
    return out;
}

struct Observed {
    int stages = 0, size = 0;
    std::vector<int32_t> deltas;
    std::vector<uint64_t> coeff_to_slot, slot_to_coeff;
    std::vector<uint8_t> result;
};

template <class Key>
Observed observe(CKKSEngine& e, Key& key, Ciphertext* c, RelinearizationKey* relin, ConjugationKey* conj) {
    Observed o{key.stage_count(),
               key.size(),
               {},
               digest(key.coeff_to_slot_matrices()),
               digest(key.slot_to_coeff_matrices()),
               {}};
    for (const auto& [delta, context] : key.rotation_contexts()) o.deltas.push_back(delta);
    std::unique_ptr<Ciphertext> out;
    if constexpr (std::is_same_v<Key, BootstrapKey>)
        out.reset(e.bootstrap(c, relin, conj, &key));
    else
        out.reset(e.mod_raise(c, &key));  // what the other kinds' bootstraps start with
    o.result = ciphertext_bytes(e, out.get());
    return o;
}

// Made, observed, written, deleted; then read, observed again. Nothing but the file ties the two.
template <class Key, class Create, class Write, class Read>
void made_and_read(CKKSEngine& e, Create create, Write write, Read read, Ciphertext* c, RelinearizationKey* relin,
                   ConjugationKey* conj, const std::filesystem::path& path) {
    Observed made;
    {
        std::unique_ptr<Key> key(create());
        made = observe(e, *key, c, relin, conj);
        write(key.get(), path);
        EXPECT_EQ(static_cast<int64_t>(std::filesystem::file_size(path)), key->serialized_nbytes());
    }
    std::unique_ptr<Key> key(read(path));
    std::filesystem::remove(path);
    const Observed again = observe(e, *key, c, relin, conj);
    EXPECT_EQ(again.stages, made.stages);
    EXPECT_EQ(again.size, made.size);
    EXPECT_EQ(again.deltas, made.deltas);
    EXPECT_EQ(again.coeff_to_slot, made.coeff_to_slot);
    EXPECT_EQ(again.slot_to_coeff, made.slot_to_coeff);
    EXPECT_EQ(again.result, made.result);
}

TEST(HeavyStoredKeyFiles, EachKindReadsBackAsItWasMade) {
    if (!heavy()) GTEST_SKIP() << "set OSTREL_HEAVY_TESTS=1";
    test::BootstrapKeySet keys(preset_seven());
    CKKSEngine* e = keys.engine.get();
    SecretKey* sk = keys.secret_key.get();
    RelinearizationKey* relin = keys.relinearization_key.get();
    ConjugationKey* conj = keys.conjugation_key.get();
    const std::unique_ptr<Ciphertext> c = keys.at_level_zero(test::ramp(8));
    const auto path = std::filesystem::temp_directory_path() / ("ostrel_stored_key_" + std::to_string(::getpid()));
    {
        SCOPED_TRACE("bootstrap key");
        made_and_read<BootstrapKey>(
            *e, [&] { return e->create_bootstrap_key(sk, 1, "medium"); },
            [&](BootstrapKey* k, const auto& p) { e->write_bootstrap_key(k, p); },
            [&](const auto& p) { return e->read_bootstrap_key(p); }, c.get(), relin, conj, path);
    }
    {
        SCOPED_TRACE("lossy bootstrap key");
        made_and_read<LossyBootstrapKey>(
            *e, [&] { return e->create_lossy_bootstrap_key(sk, 1, "medium"); },
            [&](LossyBootstrapKey* k, const auto& p) { e->write_lossy_bootstrap_key(k, p); },
            [&](const auto& p) { return e->read_lossy_bootstrap_key(p); }, c.get(), relin, conj, path);
    }
    {
        SCOPED_TRACE("merge bootstrap key");
        made_and_read<MergeBootstrapKey>(
            *e, [&] { return e->create_merge_bootstrap_key(sk, 1, "medium"); },
            [&](MergeBootstrapKey* k, const auto& p) { e->write_merge_bootstrap_key(k, p); },
            [&](const auto& p) { return e->read_merge_bootstrap_key(p); }, c.get(), relin, conj, path);
    }
}

// The file operations of one kind.
template <class Key>
struct KindFiles {
    void (CKKSEngine::*write)(Key*, const std::filesystem::path&);
    Key* (CKKSEngine::*read)(const std::filesystem::path&);
};

bool same_file_bytes(const std::filesystem::path& a, const std::filesystem::path& b) {
    if (std::filesystem::file_size(a) != std::filesystem::file_size(b)) return false;
    std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
    std::vector<char> u(1 << 20), v(1 << 20);
    while (x && y) {
        x.read(u.data(), static_cast<std::streamsize>(u.size()));
        y.read(v.data(), static_cast<std::streamsize>(v.size()));
        if (x.gcount() != y.gcount() || !std::equal(u.begin(), u.begin() + x.gcount(), v.begin())) return false;
    }
    return true;
}

// Made on "cpu", raised with there and written; read by the "async gpu" engine, raised with there (the
// words of "cpu"), and written again by it (the bytes of "cpu"). Files only, and the made key is gone
// before the device copy is made: a key of this preset takes several GB, and an object in flight to
// the device holds a host and a device copy until it is placed.
template <class Key, class Create>
void works_on_async_gpu(CKKSEngine& cpu, CKKSEngine& gpu, Create create, const KindFiles<Key>& files, Ciphertext* c,
                        const std::filesystem::path& path) {
    const std::filesystem::path from_cpu = path.string() + ".cpu", from_gpu = path.string() + ".gpu";
    std::vector<uint8_t> want;
    {
        std::unique_ptr<Key> made(create());
        const std::unique_ptr<Ciphertext> raised(cpu.mod_raise(c, made.get()));
        want = ciphertext_bytes(cpu, raised.get());
        (cpu.*files.write)(made.get(), from_cpu);
    }
    std::vector<std::byte> text(static_cast<size_t>(c->serialized_nbytes()));
    cpu.serialize_ciphertext(c, text);
    const std::unique_ptr<Ciphertext> on_gpu(gpu.deserialize_ciphertext(text));
    {
        const std::unique_ptr<Key> read((gpu.*files.read)(from_cpu));
        const std::unique_ptr<Ciphertext> raised(gpu.mod_raise(on_gpu.get(), read.get()));
        gpu.sync();
        EXPECT_EQ(ciphertext_bytes(gpu, raised.get()), want);
        (gpu.*files.write)(read.get(), from_gpu);
    }
    EXPECT_TRUE(same_file_bytes(from_cpu, from_gpu));
    std::filesystem::remove(from_cpu);
    std::filesystem::remove(from_gpu);
}

TEST(HeavyStoredKeyFiles, EachKindMadeOnCpuReadsAndWorksOnAsyncGpu) {
    if (!heavy()) GTEST_SKIP() << "set OSTREL_HEAVY_TESTS=1";
    const auto cpu = preset_seven();
    const auto gpu = test::bootstrap_engine(8, false, false, false, "async gpu");
    std::unique_ptr<SecretKey> sk(cpu->create_secret_key());
    std::unique_ptr<PublicKey> pk(cpu->create_public_key(sk.get()));
    std::unique_ptr<Ciphertext> top(cpu->encrypt(test::ramp(8), pk.get()));
    std::unique_ptr<Ciphertext> c(cpu->level_down(top.get(), 0));
    const auto path =
        std::filesystem::temp_directory_path() / ("ostrel_stored_key_async_" + std::to_string(::getpid()));
    {
        SCOPED_TRACE("bootstrap key");
        works_on_async_gpu<BootstrapKey>(
            *cpu, *gpu, [&] { return cpu->create_bootstrap_key(sk.get(), 1, "medium"); },
            {&CKKSEngine::write_bootstrap_key, &CKKSEngine::read_bootstrap_key},
            c.get(), path);
    }
    {
        SCOPED_TRACE("lossy bootstrap key");
        works_on_async_gpu<LossyBootstrapKey>(
            *cpu, *gpu, [&] { return cpu->create_lossy_bootstrap_key(sk.get(), 1, "medium"); },
            {&CKKSEngine::write_lossy_bootstrap_key, &CKKSEngine::read_lossy_bootstrap_key},
            c.get(), path);
    }
    {
        SCOPED_TRACE("merge bootstrap key");
        works_on_async_gpu<MergeBootstrapKey>(
            *cpu, *gpu, [&] { return cpu->create_merge_bootstrap_key(sk.get(), 1, "medium"); },
            {&CKKSEngine::write_merge_bootstrap_key, &CKKSEngine::read_merge_bootstrap_key},
            c.get(), path);
    }
}

}  // namespace
}  // namespace ostrel::fhe
