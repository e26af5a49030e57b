// link: ostrel_data
// The composite keys holding rotation contexts: the three bootstrap keys and the matrix
// multiplication key. Sizes, parts and their order, ownership, and moves between host and device.

#include "ostrel/data/bootstrap_keys.h"
#include "ostrel/data/matrix_multiplication_key.h"

#if !defined(OSTREL_REAL_CUDA)

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <numeric>

#include "data_test_support.h"
#include "ostrel/cuda/cuda_device.h"
#include "ostrel/cuda/emulated/runtime.h"

namespace ostrel::fhe {
namespace {

using test::expected_words;
using test::fill;
using test::host_bytes_freed_by;
using test::small_fields;
using test::words;

constexpr int n = 8;
using Device = std::shared_ptr<CudaDevice>;

// Makers of the parts, on the host or, given a device, on it. Each returns a new object the
// caller owns.
KeySwitchingKey* switching_key(int rows, uint8_t level, int seed, const Device& device) {
    auto* key = new KeySwitchingKey(small_fields(rows, n, 1, level), 2);
    fill(*key, seed);
    if (device) key->to_cuda(device->device_id);
    return key;
}

PermutationParameters2D* table(int delta, const Device& device) {
    std::vector<int> entries(n);
    std::iota(entries.begin(), entries.end(), delta);
    auto* t = new PermutationParameters2D(std::move(entries));
    if (device) t->to_cuda(device->device_id);
    return t;
}

FixedRotationKey* fixed_key(int delta, uint8_t level, const Device& device) {
    return new FixedRotationKey(switching_key(2, level, 10 + delta, device), table(delta, device),
                                table(-delta, device), delta);
}

RotationContext context(int delta, uint8_t level = 4, const Device& device = nullptr) {
    return {fixed_key(delta, level, device), table(delta, device)};
}

SmallBootstrapKey* small_key(const Device& device = nullptr) {
    return new SmallBootstrapKey(switching_key(2, 0, 1, device), switching_key(3, 4, 2, device));
}

// A stage matrix of 4 diagonals holding `units` unit plaintexts, filled from `seed`.
EncodedMatrix<UnitPlaintext>* stage_matrix(int units, int seed, const Device& device = nullptr) {
    auto* matrix = new EncodedMatrix<UnitPlaintext>(4);
    matrix->set_level(3);
    for (int i = 0; i < units; ++i) {
        auto unit = std::make_unique<UnitPlaintext>(small_fields(2, n, 1, 3), 1);
        fill(*unit, seed + i);
        if (device) unit->to_cuda(device->device_id);
        matrix->set_diagonal(i / matrix->baby_count(), i % matrix->baby_count(), unit.get());
        unit.release();
    }
    if (device && units == 0) matrix->to_cuda(device->device_id);
    return matrix;
}

int64_t context_bytes(const RotationContext& c) { return c.key->nbytes() + c.permutation->nbytes() + 24; }

// The parts of a bootstrap key before it is assembled; deleted by the test unless taken over.
struct BootstrapParts {
    std::vector<RotationContext> contexts;
    StageMatrices coeff_to_slot, slot_to_coeff;
    SmallBootstrapKey* small = nullptr;

    static BootstrapParts make(const Device& device = nullptr) {
        BootstrapParts p;
        // Out of delta order: the key orders them.
        p.contexts = {context(4, 4, device), context(1, 4, device), context(6, 4, device)};
        p.coeff_to_slot = {stage_matrix(2, 100, device), stage_matrix(3, 200, device)};
        p.slot_to_coeff = {stage_matrix(1, 300, device), stage_matrix(2, 400, device)};
        p.small = small_key(device);
        return p;
    }
    void destroy() {
        for (auto& c : contexts) {
            delete c.key;
            delete c.permutation;
        }
        for (auto* m : coeff_to_slot) delete m;
        for (auto* m : slot_to_coeff) delete m;
        delete small;
    }
    template <class Key>
    std::unique_ptr<Key> assemble(int stage_count = 2, int size = 1) {
        return std::make_unique<Key>(stage_count, size, contexts, std::move(coeff_to_slot), std::move(slot_to_coeff),
                                     small);
    }
};

class CompositeKeysTest : public ::testing::Test {
protected:
    void SetUp() override { set_cuda_device(0); }
};

template <class Key>
class BootstrapKeysTest : public CompositeKeysTest {};
using BootstrapKinds = ::testing::Types<BootstrapKey, LossyBootstrapKey, MergeBootstrapKey>;
TYPED_TEST_SUITE(BootstrapKeysTest, BootstrapKinds);

TYPED_TEST(BootstrapKeysTest, HoldsItsPartsInOrderWithTheirSizes) {
    BootstrapParts parts = BootstrapParts::make();
    const BootstrapParts given = parts;
    auto key = parts.template assemble<TypeParam>(2, 1);
    EXPECT_TRUE(parts.coeff_to_slot.empty());  // the matrix lists were moved in
    EXPECT_TRUE(parts.slot_to_coeff.empty());
    EXPECT_EQ(key->stage_count(), 2);
    EXPECT_EQ(key->size(), 1);
    EXPECT_EQ(key->location(), DataLocation::host);
    EXPECT_EQ(key->small_bootstrap_key(), given.small);
    EXPECT_EQ(key->coeff_to_slot_matrices(), given.coeff_to_slot);
    EXPECT_EQ(key->slot_to_coeff_matrices(), given.slot_to_coeff);

    const RotationContext &c1 = given.contexts[1], &c4 = given.contexts[0], &c6 = given.contexts[2];
    std::vector<int> deltas;
    for (const auto& [delta, c] : key->rotation_contexts()) {
        deltas.push_back(delta);
        EXPECT_EQ(c.key->delta(), delta);
    }
    EXPECT_EQ(deltas, (std::vector<int>{1, 4, 6}));

    // 2k + 2t + 1 parts: contexts by delta (key, table), CoeffToSlot, SlotToCoeff, small key.
    const std::vector<CudaData*> expected = {c1.key,
                                             c1.permutation,
                                             c4.key,
                                             c4.permutation,
                                             c6.key,
                                             c6.permutation,
                                             given.coeff_to_slot[0],
                                             given.coeff_to_slot[1],
                                             given.slot_to_coeff[0],
                                             given.slot_to_coeff[1],
                                             given.small};
    EXPECT_EQ(key->children(), expected);

    int64_t matrices = 0;
    for (auto* m : given.coeff_to_slot) matrices += m->nbytes() + 8;
    for (auto* m : given.slot_to_coeff) matrices += m->nbytes() + 8;
    EXPECT_EQ(key->nbytes(),
              144 + context_bytes(c1) + context_bytes(c4) + context_bytes(c6) + matrices + given.small->nbytes());

    // Header, two extra ints, per context one type byte, an item record, the delta and the
    // words of 2 polynomials x 2 rows; the small key's two items (2 and 3 rows). The stage
    // matrices are not stored.
    EXPECT_EQ(key->serialized_nbytes(), 14 + 8 + 3 * (1 + 19 + 4 + 8 * n * 2 * 2) + 2 * (1 + 19) + 8 * n * 2 * (2 + 3));
}

TYPED_TEST(BootstrapKeysTest, WithoutContextsOrMatricesStillHoldsTheSmallKey) {
    SmallBootstrapKey* small = small_key();
    TypeParam key(3, 0, {}, StageMatrices{}, StageMatrices{}, small);
    EXPECT_EQ(key.children(), (std::vector<CudaData*>{small}));
    EXPECT_EQ(key.nbytes(), 144 + small->nbytes());
    EXPECT_EQ(key.serialized_nbytes(), 8 + small->serialized_nbytes());
}

// Expects the assembly refused with nothing taken over: the matrix lists are the caller's as
// they were (the test then deletes every part itself, which also shows none was deleted).
void expect_refused(BootstrapParts& parts) {
    const BootstrapParts before = parts;
    EXPECT_THROW(parts.assemble<BootstrapKey>(), std::invalid_argument);
    EXPECT_EQ(parts.coeff_to_slot, before.coeff_to_slot);
    EXPECT_EQ(parts.slot_to_coeff, before.slot_to_coeff);
}

TEST_F(CompositeKeysTest, BootstrapKeyRefusesPartsItCannotHold) {
    auto device = std::make_shared<CudaDevice>(1);
    {
        SCOPED_TRACE("null small key");
        auto p = BootstrapParts::make();
        SmallBootstrapKey* small = std::exchange(p.small, nullptr);
        expect_refused(p);
        p.small = small;
        p.destroy();
    }
    for (bool null_key : {true, false}) {
        SCOPED_TRACE("null context part");
        auto p = BootstrapParts::make();
        RotationContext kept = p.contexts[1];
        if (null_key)
            p.contexts[1].key = nullptr;
        else
            p.contexts[1].permutation = nullptr;
        expect_refused(p);
        p.contexts[1] = kept;
        p.destroy();
    }
    {
        SCOPED_TRACE("null matrix");
        auto p = BootstrapParts::make();
        p.slot_to_coeff.push_back(nullptr);
        expect_refused(p);
        p.destroy();
    }
    {
        SCOPED_TRACE("two contexts of one delta");
        auto p = BootstrapParts::make();
        p.contexts.push_back(context(4));
        expect_refused(p);
        p.destroy();
    }
    for (int shared : {0, 1}) {
        // One table in two contexts, or a fixed rotation key's own map as its table: each would
        // be deleted twice.
        SCOPED_TRACE("shared table");
        auto p = BootstrapParts::make();
        PermutationParameters2D* own = p.contexts[0].permutation;
        p.contexts[0].permutation = shared == 0 ? p.contexts[1].permutation : p.contexts[0].key->index_map();
        expect_refused(p);
        p.contexts[0].permutation = own;
        p.destroy();
    }
    {
        SCOPED_TRACE("one matrix in both lists");
        auto p = BootstrapParts::make();
        p.slot_to_coeff.push_back(p.coeff_to_slot[0]);
        expect_refused(p);
        p.slot_to_coeff.pop_back();
        p.destroy();
    }
    {
        // Marking the key would relabel the parts that are elsewhere.
        SCOPED_TRACE("parts in different places");
        auto p = BootstrapParts::make();
        p.coeff_to_slot.push_back(stage_matrix(1, 7, device));
        expect_refused(p);
        p.destroy();
        p = BootstrapParts::make();
        p.contexts.push_back(context(9, 4, device));
        expect_refused(p);
        p.destroy();
        p = BootstrapParts::make();
        delete std::exchange(p.small, small_key(device));
        expect_refused(p);
        p.destroy();
    }
    device->sync();
}

// Frees every part exactly once: the host storage returned to the pool and the device memory
// released are those of the parts destroyed one by one.
// What a key an engine has just made looks like: on the device, with the work that writes it still queued on
// the engine's stream (here a move on that stream, settled at once as an engine's results are). A move to the
// host on another stream, of the same device or another, goes behind that work, so every word arrives.
void expect_moved_behind_the_writers(CudaData& key, const std::function<void()>& check) {
    auto engine_stream = std::make_shared<CudaDevice>(1);
    for (int stream_device : {1, 0}) {
        auto stream = std::make_shared<CudaDevice>(stream_device);
        set_cuda_device(0);
        key.to_cuda_async(engine_stream);
        key.mark_on_device(1);
        key.to_cpu_async(stream);
        stream->sync();
        key.mark_on_host();
        check();
    }
    engine_stream->sync();
}

TYPED_TEST(BootstrapKeysTest, AMoveOnAnotherStreamWaitsForTheWorkThatWritesTheKey) {
    auto key = BootstrapParts::make().template assemble<TypeParam>();
    expect_moved_behind_the_writers(*key, [&] {
        EXPECT_EQ(key->location(), DataLocation::host);
        EXPECT_EQ(words(*key->small_bootstrap_key()->from_sparse_key()), expected_words(2, 2, 3, n));
        EXPECT_EQ(words(*key->coeff_to_slot_matrices()[1]->diagonal(0, 2)), expected_words(202, 1, 2, n));
        EXPECT_EQ(words(*key->slot_to_coeff_matrices()[0]->diagonal(0, 0)), expected_words(300, 1, 2, n));
        const RotationContext& c = key->rotation_contexts().at(6);
        EXPECT_EQ(words(*c.key->key()), expected_words(16, 2, 2, n));
        std::vector<int> entries(n), signs(n);
        std::iota(entries.begin(), entries.end(), 6);
        std::iota(signs.begin(), signs.end(), -6);
        EXPECT_EQ(c.permutation->host_indices(), entries);
        EXPECT_EQ(c.key->sign_map()->host_indices(), signs);
    });
}

TEST_F(CompositeKeysTest, ASmallBootstrapKeyMovedOnAnotherStreamWaitsForTheWorkThatWritesIt) {
    std::unique_ptr<SmallBootstrapKey> key(small_key());
    expect_moved_behind_the_writers(*key, [&] {
        EXPECT_EQ(words(*key->from_sparse_key()), expected_words(2, 2, 3, n));
        EXPECT_EQ(words(*key->to_sparse_key()), expected_words(1, 2, 2, n));
    });
}

TEST_F(CompositeKeysTest, DestructionFreesEveryPartOnce) {
    const size_t loose = host_bytes_freed_by([] { BootstrapParts::make().destroy(); });
    ASSERT_GT(loose, 0u);
    EXPECT_EQ(host_bytes_freed_by([] { BootstrapParts::make().assemble<BootstrapKey>(); }), loose);
    const size_t loose_contexts = host_bytes_freed_by([] {
        for (auto c : {context(0), context(1), context(3)}) {
            delete c.key;
            delete c.permutation;
        }
    });
    EXPECT_EQ(host_bytes_freed_by([] {
                  MatrixMultiplicationKey key({context(0), context(1), context(3)});
              }),
              loose_contexts);

    auto device = std::make_shared<CudaDevice>(1);
    device->sync();
    const size_t baseline = emulated::device_bytes_in_use(1);
    {
        auto key = BootstrapParts::make(device).assemble<MergeBootstrapKey>();
        MatrixMultiplicationKey matrix_key({context(0, 4, device), context(2, 4, device)});
        device->sync();
        EXPECT_GT(emulated::device_bytes_in_use(1), baseline);
    }
    device->sync();
    EXPECT_EQ(emulated::device_bytes_in_use(1), baseline);
}

TEST_F(CompositeKeysTest, BootstrapKeyLivesWhereItsSmallKeyLives) {
    auto device = std::make_shared<CudaDevice>(1);
    auto on_device = BootstrapParts::make(device).assemble<LossyBootstrapKey>();
    EXPECT_EQ(on_device->location(), DataLocation::device);
    EXPECT_EQ(on_device->device_id(), 1);
    for (CudaData* part : on_device->children()) {
        EXPECT_EQ(part->location(), DataLocation::device);
        EXPECT_EQ(part->device_id(), 1);
    }

    auto key = BootstrapParts::make().assemble<BootstrapKey>();
    EXPECT_EQ(key->location(), DataLocation::host);
    const EncodedMatrix<UnitPlaintext>* matrix = key->coeff_to_slot_matrices()[1];
    UnitPlaintext* unit = matrix->diagonal(0, 2);  // the matrix's third unit
    const auto unit_words = expected_words(202, 1, 2, n);
    ASSERT_EQ(words(*unit), unit_words);
    KeySwitchingKey* from = key->small_bootstrap_key()->from_sparse_key();
    FixedRotationKey* rotation = key->rotation_contexts().at(6).key;

    key->to_cuda(1);
    for (CudaData* part : key->children()) EXPECT_EQ(part->location(), DataLocation::device);
    EXPECT_EQ(unit->location(), DataLocation::device);
    EXPECT_EQ(rotation->sign_map()->location(), DataLocation::device);
    EXPECT_EQ(words(*from), expected_words(2, 2, 3, n));
    EXPECT_EQ(words(*unit), unit_words);
    key->to_cpu();
    EXPECT_EQ(key->location(), DataLocation::host);
    EXPECT_EQ(unit->location(), DataLocation::host);
    EXPECT_EQ(words(*unit), unit_words);
    EXPECT_EQ(words(*rotation->key()), expected_words(16, 2, 2, n));

    // Stream-ordered: every part in flight, then settled by the caller.
    key->to_cuda_async(device);
    EXPECT_EQ(unit->location(), DataLocation::to_device);
    EXPECT_EQ(key->rotation_contexts().at(1).permutation->location(), DataLocation::to_device);
    device->sync();
    key->mark_on_device(1);
    EXPECT_EQ(unit->location(), DataLocation::device);
    EXPECT_EQ(words(*unit), unit_words);
    key->to_cpu();

    // A move to a device that does not exist leaves every part on the host.
    EXPECT_THROW(key->to_cuda(7), std::runtime_error);
    EXPECT_EQ(key->location(), DataLocation::host);
    for (CudaData* part : key->children()) EXPECT_EQ(part->location(), DataLocation::host);
    device->sync();
}

// What a reader makes on an "async gpu" engine: each switching key still arriving on the device on
// the lane's stream, the tables and stage matrices made there already. The whole key is then in
// flight to that device, and settling it settles every part.
TEST_F(CompositeKeysTest, PartsArrivingOnADeviceMakeTheWholeKeyArrive) {
    auto device = std::make_shared<CudaDevice>(1);
    auto arriving = [&](int delta) {
        RotationContext c{fixed_key(delta, 4, nullptr), table(delta, device)};
        c.key->to_cuda_async(device);
        return c;
    };
    MatrixMultiplicationKey key({arriving(2), arriving(1)});
    EXPECT_EQ(key.location(), DataLocation::to_device);
    EXPECT_EQ(key.device(), device);
    device->sync();
    key.mark_on_device(1);
    for (CudaData* part : key.children()) EXPECT_EQ(part->location(), DataLocation::device);
    key.to_cpu();
    EXPECT_EQ(words(*key.rotation_contexts().at(2).key->key()), expected_words(12, 2, 2, n));

    auto parts = BootstrapParts::make(device);
    for (RotationContext& c : parts.contexts) {
        c.key->to_cpu();
        c.key->to_cuda_async(device);
    }
    parts.small->to_cpu();
    parts.small->to_cuda_async(device);
    auto bootstrap = parts.assemble<MergeBootstrapKey>();
    EXPECT_EQ(bootstrap->location(), DataLocation::to_device);
    device->sync();
    bootstrap->mark_on_device(1);
    for (CudaData* part : bootstrap->children()) EXPECT_EQ(part->location(), DataLocation::device);

    // Parts bound for two devices, or split between the host and a device, are still refused.
    auto other = std::make_shared<CudaDevice>(0);
    RotationContext elsewhere{fixed_key(3, 4, nullptr), table(3, other)};
    elsewhere.key->to_cuda_async(other);
    RotationContext here = arriving(4), host = context(5);
    for (const auto& list : std::vector<std::vector<RotationContext>>{{here, elsewhere}, {here, host}})
        EXPECT_THROW(MatrixMultiplicationKey{list}, std::invalid_argument);
    EXPECT_EQ(here.key->location(), DataLocation::to_device);
    for (RotationContext* c : {&elsewhere, &here, &host}) {
        delete c->key;
        delete c->permutation;
    }
    other->sync();
    device->sync();
}

TEST_F(CompositeKeysTest, MatrixMultiplicationKeyHoldsItsContextsByDelta) {
    const std::vector<RotationContext> contexts = {context(5, 6), context(0, 3), context(2, 6)};
    MatrixMultiplicationKey key(contexts);
    EXPECT_EQ(key.level(), 3);  // that of delta 0, the smallest
    EXPECT_EQ(key.location(), DataLocation::host);
    const std::vector<CudaData*> expected = {contexts[1].key,         contexts[1].permutation, contexts[2].key,
                                             contexts[2].permutation, contexts[0].key,         contexts[0].permutation};
    EXPECT_EQ(key.children(), expected);
    EXPECT_EQ(key.nbytes(), 88 + context_bytes(contexts[0]) + context_bytes(contexts[1]) + context_bytes(contexts[2]));
    // Header, then per context a type byte, an item record, the delta and 2 x 2 rows of words.
    EXPECT_EQ(key.serialized_nbytes(), 14 + 3 * (1 + 19 + 4 + 8 * n * 2 * 2));
}

TEST_F(CompositeKeysTest, MatrixMultiplicationKeyRefusesListsItCannotHold) {
    auto device = std::make_shared<CudaDevice>(1);
    EXPECT_THROW(MatrixMultiplicationKey({}), std::invalid_argument);
    RotationContext a = context(1), b = context(2), on_device = context(3, 4, device);
    const std::vector<std::vector<RotationContext>> refused = {
        {a, {nullptr, b.permutation}},
        {a, {b.key, nullptr}},
        {a, {b.key, a.permutation}},  // one table twice
        {a, a},                       // one delta twice, every part twice
        {a, on_device},               // marking would relabel
        {on_device, b},
    };
    for (const auto& list : refused) EXPECT_THROW(MatrixMultiplicationKey{list}, std::invalid_argument);
    // Nothing was taken over: the parts are still the caller's and where they were.
    EXPECT_EQ(a.key->location(), DataLocation::host);
    EXPECT_EQ(on_device.key->location(), DataLocation::device);
    MatrixMultiplicationKey key({a, b});
    MatrixMultiplicationKey moved({on_device});
    EXPECT_EQ(moved.location(), DataLocation::device);
    EXPECT_EQ(moved.device_id(), 1);
    moved.to_cpu();
    EXPECT_EQ(moved.rotation_contexts().at(3).permutation->location(), DataLocation::host);
    EXPECT_EQ(words(*moved.rotation_contexts().at(3).key->key()), expected_words(13, 2, 2, n));
    device->sync();
}

}  // namespace
}  // namespace ostrel::fhe

#endif
