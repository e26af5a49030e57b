// link: ostrel_data
// Long texts: construction and its refusals, the first unit's answers, sizes and moves.

#include "ostrel/data/long_text.h"

#if !defined(OSTREL_REAL_CUDA)

#include <gtest/gtest.h>

#include <memory>

#include "data_test_support.h"
#include "ostrel/cuda/cuda_device.h"

namespace ostrel::fhe {
namespace {

using test::expected_words;
using test::fill;
using test::small_fields;
using test::words;

// Groups unit texts into one long text and checks that it answers for them as a whole. The text
// takes over the raw unit pointers when construction succeeds; a refused list stays with the
// caller. Level, moduli and similar properties come from the first unit, sizes add up over the
// units, and the location is that of the units, which must all be in one place. Moves are passed
// on to the units, and a stream-ordered one has to be synced and then marked on the text, which
// settles the units too.
class LongTextTest : public ::testing::Test {
protected:
    void SetUp() override { set_cuda_device(0); }
};

TEST_F(LongTextTest, AnswersFromTheFirstUnit) {
    auto* a = new UnitCiphertext(small_fields(3, 16, 4, 6), 2);
    auto* b = new UnitCiphertext(small_fields(3, 16, 4, 6), 2);
    // Set on the first unit only, so that extra_value() below has to come from there.
    a->set_compact_growth(2);
    Ciphertext text({a, b});
    EXPECT_EQ(text.unit_count(), 2);
    EXPECT_EQ(text.type_name(), "ciphertext");
    EXPECT_EQ(text.level(), 6);
    EXPECT_EQ(text.moduli_id(), 4);
    EXPECT_EQ(text.flags(), data_flag::ntt);
    EXPECT_EQ(text.scheme_preset(), SchemePreset::P6);
    EXPECT_EQ(text.polynomial_count(), 2);
    EXPECT_EQ(text.extra_value(), 2);
    EXPECT_EQ(text.unit(1), b);
    EXPECT_EQ(text.location(), DataLocation::host);
    EXPECT_EQ(text.children(), (std::vector<CudaData*>{a, b}));

    EXPECT_EQ(Plaintext({new UnitPlaintext(small_fields(), 1)}).type_name(), "plaintext");
    EXPECT_EQ(LightPlaintext({new UnitLightPlaintext(small_fields(), 1)}).type_name(), "light plaintext");
    EXPECT_EQ(DecryptedShare({new UnitDecryptedShare(small_fields(), 1)}).type_name(), "decrypted share");
}

TEST_F(LongTextTest, Sizes) {
    auto* a = new UnitPlaintext(small_fields(2, 16), 1);
    auto* b = new UnitPlaintext(small_fields(2, 16), 1);
    // Sizes are read while the units are still on their own, to compare with the text that owns
    // them.
    const int64_t na = a->nbytes(), nb = b->nbytes(), sa = a->serialized_nbytes(), sb = b->serialized_nbytes();
    Plaintext two({a, b});
    // Each unit costs its own size plus 8 bytes for its pointer, on top of 120 for the text; the
    // light plaintext below starts from 112.
    EXPECT_EQ(two.nbytes(), 120 + na + 8 + nb + 8);
    // Two units serialize to 14 bytes less than their sum, while a single unit, as below, costs
    // exactly its own size.
    EXPECT_EQ(two.serialized_nbytes(), sa + sb - 14);

    auto* l = new UnitLightPlaintext(small_fields(2, 16), 1);
    const int64_t nl = l->nbytes(), sl = l->serialized_nbytes();
    LightPlaintext one({l});
    EXPECT_EQ(one.nbytes(), 112 + nl + 8);
    EXPECT_EQ(one.serialized_nbytes(), sl);
}

TEST_F(LongTextTest, RefusesListsThatCannotWork) {
    // Refused lists stay with the caller.
    UnitCiphertext host(small_fields(), 1);
    // The last argument is the device id. These units live on the stack, so a constructor that
    // deleted refused units would break the test.
    UnitCiphertext on_device(small_fields(), 1, 1);
    UnitCiphertext on_device0(small_fields(), 1, 0);
    // In order: empty, a null unit, host and device mixed both ways round, and two different
    // devices.
    const std::vector<std::vector<UnitCiphertext*>> lists = {
        {}, {&host, nullptr}, {&host, &on_device}, {&on_device, &host}, {&on_device, &on_device0}};
    for (const auto& list : lists) EXPECT_THROW(Ciphertext{list}, std::invalid_argument);
    EXPECT_EQ(host.location(), DataLocation::host);
    EXPECT_EQ(host.polynomial_count(), 1);
}

TEST_F(LongTextTest, UnitsOnADevicePutTheTextThere) {
    std::vector<UnitCiphertext*> units;
    for (int i = 0; i < 3; ++i) units.push_back(new UnitCiphertext(small_fields(), 2, 1));
    Ciphertext text(units);
    EXPECT_EQ(text.location(), DataLocation::device);
    EXPECT_EQ(text.device_id(), 1);
    for (UnitCiphertext* u : units) {
        EXPECT_EQ(u->location(), DataLocation::device);
        EXPECT_EQ(u->device_id(), 1);
        // The text adopts the units' location without moving them, so both polynomials are still
        // in the device list.
        EXPECT_EQ(u->device_polynomials().size(), 2u);
    }
}

TEST_F(LongTextTest, MovesReachEveryUnit) {
    auto device = std::make_shared<CudaDevice>(1);
    std::vector<UnitCiphertext*> units;
    for (int i = 0; i < 3; ++i) {
        units.push_back(new UnitCiphertext(small_fields(2, 8), 2));
        // Each unit gets its own seed, so swapped or repeated units would show in the final
        // comparison.
        fill(*units.back(), i + 1);
    }
    Ciphertext text(units);
    text.to_cuda(1);
    for (UnitCiphertext* u : units) EXPECT_EQ(u->location(), DataLocation::device);
    text.to_cpu_async(device);
    EXPECT_EQ(text.location(), DataLocation::to_host);
    EXPECT_EQ(units[2]->location(), DataLocation::to_host);
    // The sync has to come before the mark: marking drops the device lists, and the host words are
    // complete only once the copies have run.
    device->sync();
    text.mark_on_host();
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(units[i]->location(), DataLocation::host);
        EXPECT_TRUE(units[i]->device_polynomials().empty());
        EXPECT_EQ(words(*units[i]), expected_words(i + 1, 2, 2, 8));
    }
    EXPECT_EQ(text.location(), DataLocation::host);
    EXPECT_EQ(text.device_id(), 0);
}

}  // namespace
}  // namespace ostrel::fhe

#endif
