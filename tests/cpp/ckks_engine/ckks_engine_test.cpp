/*
 * Runs engines in cpu mode and checks their defaults, the reduction of rotation deltas, the
 * placement of operands and the lifetime of temporaries. Temporaries are handed to the engine
 * through keep_temporary, which lists them until an OperationFrame finishes, an exception leaves
 * the outermost frame, or the engine is destroyed. CountingText makes these deletions visible
 * through a counter held by the test. The last test reads the state of a text from its units,
 * without any frame.
 */
#include "ostrel/ckks/engine/ckks_engine.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "engine_test_support.h"
#include "ostrel/ckks/core/ckks_engine_core.h"
#include "ostrel/ckks/engine/engine_factories.h"
#include "ostrel/ckks/engine/operation_frame.h"
#include "ostrel/ckks/engine/text_state.h"
#include "ostrel/cuda/cuda_device.h"
#include "ostrel/params/config_tiers.h"

namespace ostrel::fhe {
namespace {

using test::expect_message;

// A text that counts its destructions, to see when temporaries are deleted.
class CountingText final : public TextInterface {
public:
    // Only a reference to the counter is kept, so the counter must still exist when the engine
    // deletes the text. Tests that let the engine free it on destruction declare the counter
    // outside the engine's scope.
    explicit CountingText(int& deleted) : deleted_(deleted) {}
    ~CountingText() override { ++deleted_; }
    // The fixed answers here and below only satisfy the interface. The tests list and delete this
    // text but never compute with it.
    DataFlags flags() const override { return 0; }
    SchemePreset scheme_preset() const override { return SchemePreset::P6; }
    uint8_t log_slot_count() const override { return 0; }
    uint8_t log_coeff_count() const override { return 0; }
    uint8_t special_prime_count() const override { return 0; }
    uint16_t moduli_id() const override { return 0; }
    uint8_t level() const override { return 0; }
    int polynomial_count() const override { return 0; }
    std::string type_name() const override { return "counting text"; }
    int unit_count() const override { return 1; }
    int extra_value() const override { return 0; }

private:
    int& deleted_;
};

// Slot count 8 on the smallest ring.
std::unique_ptr<CKKSEngine> small_engine() { return engine_from_log_sizes(13, 1, "cpu", 3, false, false); }

TEST(Engine, DefaultEngine) {
    const auto engine = engine_from_flags("cpu", std::nullopt, false, false, false, false, false);
    const CKKSConfig config = *engine->config();
    EXPECT_EQ(config.scheme_preset, SchemePreset::P6);
    EXPECT_EQ(config.log_coeff_count, 14);
    EXPECT_EQ(config.special_prime_count, 1);
    EXPECT_EQ(config.max_level, 7);
    EXPECT_EQ(engine->mode(), "cpu");
    // No slot count was requested, so it is half the ring: 2^14 / 2 = 8192.
    EXPECT_EQ(engine->slot_count(), 8192);
    EXPECT_EQ(engine->max_level(), 7);
    EXPECT_EQ(engine->parameters_max_level(), 7);
    EXPECT_EQ(engine->key_level(), 6);
    EXPECT_EQ(engine->device_id(), -1);  // no lanes outside the GPU modes
    EXPECT_EQ(engine->temporary_count(), 0u);
    EXPECT_EQ(engine->core().lane(), 0);
}

TEST(Engine, NormalizeDelta) {
    const auto engine = small_engine();
    // With true the delta is reduced modulo the slot count of 8, with false modulo N / 2. The
    // result is never negative: -1 becomes 7 and -8 becomes 0, whereas the C++ remainder of -1 by
    // 8 would stay -1.
    EXPECT_EQ(engine->normalize_delta(-1, true), 7);
    EXPECT_EQ(engine->normalize_delta(9, true), 1);
    EXPECT_EQ(engine->normalize_delta(-8, true), 0);
    EXPECT_EQ(engine->normalize_delta(0, true), 0);
    EXPECT_EQ(engine->normalize_delta(-1, false), 4095);  // N / 2 = 4096
    // The extreme values guard against overflow. -2^31 is a multiple of 8 and gives 0, but
    // negating it first would not fit into an int32. 2^31 - 1 leaves 4095 modulo 4096.
    EXPECT_EQ(engine->normalize_delta(INT32_MIN, true), 0);
    EXPECT_EQ(engine->normalize_delta(INT32_MAX, false), 4095);
}

TEST(Engine, PlacementSlotsOutsideTheGpuModes) {
    const auto engine = small_engine();
    const CKKSParameters& p = engine->parameters();
    auto ct = test::make_ciphertext(p, 1);
    expect_message([&] { engine->to_cuda(ct.get()); }, "Engine is not in GPU mode");
    expect_message([&] { engine->sync(); }, "Engine is not in Async GPU mode");
    // Operands in host memory stay there; an operand on a device comes back to the host.
    auto on_device = std::make_unique<UnitCiphertext>(test::text_fields(p, 1), 2, 0);
    ASSERT_EQ(on_device->location(), DataLocation::device);
    auto key = test::make_relinearization_key(p, 1);
    // One call takes operands of mixed kinds, and a null entry is skipped instead of failing. In
    // cpu mode the move goes towards the host, despite the method's name.
    engine->move_operands_to_device({ct.get(), on_device.get(), nullptr, key.get()});
    EXPECT_EQ(ct->location(), DataLocation::host);
    EXPECT_EQ(on_device->location(), DataLocation::host);
    EXPECT_EQ(on_device->polynomial_count(), 2);
    // A copy to the host in flight is settled first.
    auto device = std::make_shared<CudaDevice>(0);
    auto in_flight = std::make_unique<UnitCiphertext>(test::text_fields(p, 1), 2, 0);
    engine->to_cpu(in_flight.get(), device);
    // to_cpu only starts the copy: the text stays in the to_host state until something settles it,
    // which the next call has to do before it returns.
    EXPECT_EQ(in_flight->location(), DataLocation::to_host);
    engine->move_operands_to_device(std::vector<UnitCiphertext*>{in_flight.get()});
    EXPECT_EQ(in_flight->location(), DataLocation::host);
}

TEST(Engine, DefaultLevelSlotsCheckTheComputedLevel) {
    const auto engine = small_engine();
    // A default-level slot goes to its explicit twin, whose checks see the computed level.
    auto level_zero_key = test::make_plain_key<SecretKey>(engine->parameters(), 0);
    // The caller gives no level, so the refusal shows that the computed one is checked too. The
    // failed call must also leave no temporary listed, as tested after it.
    expect_message([&] { engine->create_matrix_multiplication_key(level_zero_key.get()); },
                   "Create Matrix Multiplication Key: the target level cannot be reached with the current engine "
                   "parameters.");
    EXPECT_EQ(engine->temporary_count(), 0u);
}

TEST(OperationFrame, TemporariesGoToTheirListsAndAreReleasedAtTheEnd) {
    const auto engine = small_engine();
    const CKKSParameters& p = engine->parameters();
    int deleted = 0;
    {
        OperationFrame frame(*engine, "Some Operation");
        EXPECT_EQ(frame.name(), "Some Operation");
        UnitCiphertext* unit = engine->keep_temporary(test::make_unit<UnitCiphertext>(p, 1).release());
        EXPECT_NE(unit, nullptr);
        // A ciphertext of two units is one entry in the list. With the unit and the counting text
        // that makes 3, since the null pointer is not listed.
        engine->keep_temporary(test::make_ciphertext(p, 1, 2, 0, 2).release());
        engine->keep_temporary(new CountingText(deleted));
        EXPECT_EQ(engine->keep_temporary<UnitPlaintext>(nullptr), nullptr);  // not listed
        EXPECT_EQ(engine->temporary_count(), 3u);
        engine->core().next_lane();
        frame.finish();
        EXPECT_EQ(engine->temporary_count(), 0u);
        EXPECT_EQ(engine->core().lane(), 0);
    }
    // Read after the frame's destructor has run as well: the text was deleted by finish and not a
    // second time at the end of the scope.
    EXPECT_EQ(deleted, 1);
}

TEST(OperationFrame, AnOperationThatThrowsStillEndsAndReleases) {
    const auto engine = small_engine();
    int deleted = 0;
    try {
        OperationFrame frame(*engine, "Outer");
        engine->keep_temporary(new CountingText(deleted));
        engine->core().next_lane();
        {
            // A nested operation fails; its frame leaves the ending to the outermost frame.
            OperationFrame nested(*engine, "Inner");
            engine->keep_temporary(new CountingText(deleted));
            // Unwinding destroys the nested frame first, then the outer one, before the handler
            // runs. Both texts must be gone by then, and the original exception must arrive
            // unchanged.
            throw std::runtime_error("Inner: failed.");
        }
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Inner: failed.");
    }
    EXPECT_EQ(deleted, 2);
    EXPECT_EQ(engine->temporary_count(), 0u);
    EXPECT_EQ(engine->core().lane(), 0);
}

TEST(OperationFrame, NestedFinishReleasesEverythingAndOuterKeepsNothing) {
    const auto engine = small_engine();
    int deleted = 0;
    OperationFrame outer(*engine, "Outer");
    engine->keep_temporary(new CountingText(deleted));
    {
        OperationFrame nested(*engine, "Inner");
        nested.finish();  // deletes every listed temporary, the outer operation's included
    }
    EXPECT_EQ(deleted, 1);
    // A frame that completes without a release step leaves the list to its caller.
    {
        OperationFrame form_change(*engine, "Leave NTT Form");
        engine->keep_temporary(new CountingText(deleted));
    }
    // The inner frame ended normally without finish, so its text is still listed. Only the outer
    // finish deletes it, which brings the count to 2.
    EXPECT_EQ(engine->temporary_count(), 1u);
    outer.finish();
    EXPECT_EQ(deleted, 2);
}

TEST(OperationFrame, EngineDestructionFreesWhatIsStillListed) {
    int deleted = 0;
    {
        auto engine = small_engine();
        engine->keep_temporary(new CountingText(deleted));
    }
    EXPECT_EQ(deleted, 1);
}

TEST(TextState, ReadFromTheFirstUnit) {
    const auto engine = small_engine();
    const CKKSParameters& p = engine->parameters();
    // The two units differ in level, polynomial count and flags, so each value below shows that it
    // came from the first unit: 1 and not 0 for the level, 3 and not 2 for the polynomials.
    std::vector<UnitCiphertext*> units{test::make_unit<UnitCiphertext>(p, 1, 3, data_flag::ntt).release(),
                                       test::make_unit<UnitCiphertext>(p, 0, 2).release()};
    units[0]->set_compact_growth(4);
    Ciphertext ct(units);
    const TextState s = text_state(ct);
    EXPECT_TRUE(s.ntt());
    EXPECT_FALSE(s.rescaled());
    EXPECT_EQ(s.level, 1);
    EXPECT_EQ(s.polynomial_count, 3);
    EXPECT_EQ(s.moduli_id, units[0]->moduli_id());
    EXPECT_EQ(s.compact_growth, 4);
    // A rescaled text at level l lies on the basis of level l - 1.
    auto rescaled = test::make_unit<UnitCiphertext>(p, 1, 2, data_flag::rescaled);
    EXPECT_EQ(rescaled->level(), 1);
    EXPECT_EQ(rescaled->moduli_id(), test::level_basis(p, 0, false));
}

}  // namespace
}  // namespace ostrel::fhe
