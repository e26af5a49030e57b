// link: ostrel_data
// Encoded matrices: the baby-step giant-step split and diagonal places, filling and its refusals,
// children order, sizes, ownership and moves between host and device.

#include "ostrel/data/encoded_matrix.h"

#if !defined(OSTREL_REAL_CUDA)

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <utility>

#include "data_test_support.h"
#include "ostrel/cuda/cuda_device.h"
#include "ostrel/cuda/cuda_device_guard.h"
#include "ostrel/cuda/cuda_memory.h"
#include "ostrel/cuda/emulated/runtime.h"
#include "ostrel/data/bsgs_index.h"

namespace ostrel::fhe {
namespace {

using test::expected_words;
using test::fill;
using test::small_fields;
using test::words;

using Split = std::pair<int32_t, int32_t>;

// Covers the index arithmetic that spreads diagonals over giant and baby steps, then the matrix
// that stores one unit per place. A unit belongs to the caller until set_diagonal accepts it; from
// then on it moves between host and device with the matrix and is deleted by it. Split is used in
// two orders: baby_giant_split gives (baby, giant), while diagonal_to_bsgs_index and the places in
// the matrix tests are (giant, baby). An asynchronous move needs a sync on its device handle and
// then a mark call.
TEST(BabyGiantSplit, MatchesTheTable) {
    struct Case {
        int32_t d, offset;
        Split expected;
    };
    // At offset 0 the product of the two counts covers d, as 8 x 4 = 32 does for d = 31. Offset 1
    // doubles the baby count and halves the giant count, rounding down, so d = 1 goes from 2 x 1
    // to 4 x 0.
    const Case cases[] = {
        {1, 0, {2, 1}},         {3, 0, {2, 2}},       {7, 0, {4, 2}},     {15, 0, {4, 4}},      {31, 0, {8, 4}},
        {63, 0, {8, 8}},        {127, 0, {16, 8}},    {255, 0, {16, 16}}, {511, 0, {32, 16}},   {1023, 0, {32, 32}},
        {4096, 0, {128, 32}},   {1, 1, {4, 0}},       {3, 1, {4, 1}},     {7, 1, {8, 1}},       {15, 1, {8, 2}},
        {31, 1, {16, 2}},       {63, 1, {16, 4}},     {127, 1, {32, 4}},  {255, 1, {32, 8}},    {511, 1, {64, 8}},
        {1023, 1, {64, 16}},    {4096, 1, {256, 16}}, {0, 0, {1, 1}},     {8192, 0, {128, 64}}, {16384, 0, {256, 64}},
        {32768, 0, {256, 128}},
    };
    for (const Case& c : cases) EXPECT_EQ(baby_giant_split(c.d, c.offset), c.expected) << c.d << " " << c.offset;
}

TEST(DiagonalToBsgsIndex, KnownPlacesOfSlotCount16384) {
    // Giants are centered: with B = 256 and G = 64 the place (g, b) stands for (g - 32) x 256 + b
    // modulo 16384. So (0, 0) gives -8192, which is 8192, and (31, 255) gives -1, which is 16383.
    EXPECT_EQ(diagonal_to_bsgs_index(0, 16384), Split(32, 0));
    EXPECT_EQ(diagonal_to_bsgs_index(1, 16384), Split(32, 1));
    EXPECT_EQ(diagonal_to_bsgs_index(8192, 16384), Split(0, 0));
    EXPECT_EQ(diagonal_to_bsgs_index(16383, 16384), Split(31, 255));
}

TEST(DiagonalToBsgsIndex, IsABijectionWithTheStatedInverse) {
    for (int32_t s = 1 << 12; s <= 1 << 16; s *= 2) {
        const auto [b_count, g_count] = baby_giant_split(s, 0);
        // A bijection needs exactly as many places as diagonals, so this has to hold before the
        // loop.
        ASSERT_EQ(b_count * g_count, s);
        std::set<Split> places;
        for (int32_t c = 0; c < s; ++c) {
            const auto [g, b] = diagonal_to_bsgs_index(c, s);
            ASSERT_TRUE(g >= 0 && g < g_count && b >= 0 && b < b_count) << s << " " << c;
            places.insert({g, b});
            // The sum can go down to -s / 2 and % keeps the sign in C++, so 2 * s is added first
            // to bring the result into 0..s-1.
            ASSERT_EQ(((g - g_count / 2) * b_count + b + 2 * s) % s, c);
        }
        // Every place was in range, so s distinct ones also mean that none is left unused.
        EXPECT_EQ(places.size(), static_cast<size_t>(s));
    }
}

class EncodedMatrixTest : public ::testing::Test {
protected:
    void SetUp() override { set_cuda_device(0); }

    // A negative device_id means the host. Only host units get the pattern, because fill writes
    // through host polynomials; seed has no effect on a device unit.
    static UnitPlaintext* unit(int seed = 1, int32_t device_id = -1) {
        auto* u = device_id < 0 ? new UnitPlaintext(small_fields(2, 8), 1)
                                : new UnitPlaintext(small_fields(2, 8), 1, device_id);
        if (device_id < 0) fill(*u, seed);
        return u;
    }
};

TEST_F(EncodedMatrixTest, ConstructionTakesItsStepsFromTheDiagonalCount) {
    PlainMatrix m(16384);
    EXPECT_EQ(m.baby_count(), 256);
    EXPECT_EQ(m.giant_count(), 64);
    EXPECT_EQ(m.level(), 0);
    EXPECT_TRUE(m.diagonals().empty());
    EXPECT_TRUE(m.baby_rotations().empty() && m.giant_rotations().empty() && m.diagonal_indices().empty() &&
                m.giant_groups().empty());
    EXPECT_EQ(m.location(), DataLocation::host);
    EXPECT_EQ(m.device_id(), 0);
    EXPECT_EQ(m.device(), nullptr);
    EXPECT_TRUE(m.children().empty());

    LightPlainMatrix empty;
    EXPECT_EQ(empty.baby_count(), 0);
    EXPECT_EQ(empty.giant_count(), 0);
    EXPECT_EQ(empty.unit_count(), 0);
}

TEST_F(EncodedMatrixTest, RefusedDiagonalsStayWithTheCaller) {
    PlainMatrix m(16);  // B = 8, G = 2
    std::unique_ptr<UnitPlaintext> held(unit());
    // held keeps ownership during the call, so a throw would not leak the unit. It is released
    // only once the matrix has taken the unit, or both would delete it.
    m.set_diagonal(1, 7, held.get());
    UnitPlaintext* kept = held.release();

    std::unique_ptr<UnitPlaintext> other(unit());
    std::unique_ptr<UnitPlaintext> on_device(unit(1, 1));
    EXPECT_THROW(m.set_diagonal(0, 0, nullptr), std::invalid_argument);
    // With G = 2 and B = 8 the first four places are just out of range; (1, 7) is in range but
    // already taken.
    for (const Split& place : {Split(-1, 0), Split(2, 0), Split(0, -1), Split(0, 8), Split(1, 7)})
        EXPECT_THROW(m.set_diagonal(place.first, place.second, other.get()), std::invalid_argument);
    EXPECT_THROW(m.set_diagonal(0, 0, on_device.get()), std::invalid_argument);  // not where the others are
    EXPECT_THROW(m.add_giant_entry(2), std::invalid_argument);
    EXPECT_THROW(m.add_giant_entry(-1), std::invalid_argument);

    // The refusals leave no trace: one unit, nothing at (0, 0), and other can still be read with
    // its own words.
    EXPECT_EQ(m.unit_count(), 1);
    EXPECT_EQ(m.diagonal(1, 7), kept);
    EXPECT_EQ(m.diagonal(0, 0), nullptr);
    EXPECT_EQ(m.location(), DataLocation::host);
    EXPECT_EQ(words(*other), expected_words(1, 1, 2, 8));
}

TEST_F(EncodedMatrixTest, ChildrenGoGiantMajorInAscendingOrder) {
    LightPlainMatrix m(64);  // B = 16, G = 4
    std::vector<std::pair<Split, UnitLightPlaintext*>> placed;
    for (const Split& place : {Split(3, 3), Split(0, 15), Split(3, 0), Split(2, 2), Split(0, 1)}) {
        auto* u = new UnitLightPlaintext(small_fields(1, 8), 1);
        m.set_diagonal(place.first, place.second, u);
        placed.push_back({place, u});
    }
    m.add_giant_entry(1);  // an entry without units adds no child
    // Pairs sort by giant and then by baby, which is the order expected of children(): (0, 1), (0,
    // 15), (2, 2), (3, 0), (3, 3).
    std::sort(placed.begin(), placed.end());
    std::vector<CudaData*> expected;
    for (const auto& [place, u] : placed) expected.push_back(u);
    EXPECT_EQ(m.children(), expected);
    // Giants 0, 2 and 3 come from units, giant 1 from add_giant_entry.
    EXPECT_EQ(m.diagonals().size(), 4u);
    EXPECT_TRUE(m.diagonals().at(1).empty());
}

TEST_F(EncodedMatrixTest, Sizes) {
    PlainMatrix m(16);  // B = 8, G = 2
    std::vector<int32_t> babies{0, 1, 2, 3, 4, 5, 6, 7}, giants{8, 0};
    babies.reserve(10);  // the reserved capacity counts, not the size
    m.set_baby_rotations(std::move(babies));
    m.set_giant_rotations(std::move(giants));
    m.set_diagonal_indices({3, 9, 12});
    // 192 + 40 + 8 = 240; moving the vector in keeps its capacity of 10, so two unused slots are
    // charged as well.
    const int64_t empty = 192 + 4 * static_cast<int64_t>(m.baby_rotations().capacity()) + 4 * 2;
    EXPECT_EQ(m.baby_rotations().capacity(), 10u);
    EXPECT_EQ(m.nbytes(), empty);
    // Every place without a unit is written as a 20-byte item without polynomials.
    EXPECT_EQ(m.serialized_nbytes(), 14 + 4 * (8 + 2 + 3 + 3) + 16 * 20);

    auto* a = unit(1);
    auto* b = unit(2);
    const int64_t na = a->nbytes(), sa = a->serialized_nbytes();
    m.set_diagonal(1, 0, a);
    // The first unit of a giant adds 56 for the giant's entry, and each unit adds its own size and
    // 16: 240 + 56 + 360 + 16 = 672.
    EXPECT_EQ(m.nbytes(), empty + 56 + na + 16);
    m.set_diagonal(1, 4, b);  // same giant: no second 56
    EXPECT_EQ(m.nbytes(), empty + 56 + 2 * (na + 16));
    m.add_giant_entry(0);  // a present giant without units
    EXPECT_EQ(m.nbytes(), empty + 2 * 56 + 2 * (na + 16));
    // Each unit replaces a 20-byte item with its own serialized bytes less 14: 78 + 2 x 152 + 14 x
    // 20 = 662. The giant entry without units costs memory but no serialized bytes.
    EXPECT_EQ(m.serialized_nbytes(), 14 + 4 * (8 + 2 + 3 + 3) + 2 * (sa - 14) + 14 * 20);

    // Giant groups (stage matrices) add 32 + 4 per giant index; diagonal indices never count.
    m.set_giant_groups({{8, {0}}, {0, {1}}});
    EXPECT_EQ(m.nbytes(), empty + 2 * 56 + 2 * (na + 16) + 2 * (32 + 4));

    LightPlainMatrix light(16);
    auto* l = new UnitLightPlaintext(small_fields(1, 8), 1);
    const int64_t nl = l->nbytes(), sl = l->serialized_nbytes();
    light.set_diagonal(0, 0, l);
    EXPECT_EQ(light.nbytes(), 192 + 56 + nl + 16);
    // The lists are empty here, yet 3 words of 4 bytes are still written: 14 + 12 + 84 + 300 =
    // 410.
    EXPECT_EQ(light.serialized_nbytes(), 14 + 4 * 3 + sl - 14 + 15 * 20);
}

TEST_F(EncodedMatrixTest, FirstUnitPlacesTheMatrix) {
    PlainMatrix m(16);
    m.set_diagonal(0, 3, unit(1, 1));
    EXPECT_EQ(m.location(), DataLocation::device);
    EXPECT_EQ(m.device_id(), 1);
    m.set_diagonal(1, 3, unit(2, 1));
    // The temporary unique_ptr still owns the unit and deletes it after the refusal; if the matrix
    // accepted it, the unit would be deleted twice.
    EXPECT_THROW(m.set_diagonal(1, 4, std::unique_ptr<UnitPlaintext>(unit(3, 0)).get()), std::invalid_argument);

    // An empty matrix moved to a device goes back to the host with a first unit on the host.
    PlainMatrix moved(16);
    moved.to_cuda(1);
    EXPECT_EQ(moved.location(), DataLocation::device);
    moved.set_diagonal(0, 0, unit());
    EXPECT_EQ(moved.location(), DataLocation::host);
}

TEST_F(EncodedMatrixTest, MovesCarryEveryUnitAndDestructionFreesThem) {
    auto device = std::make_shared<CudaDevice>(1);
    {
        PlainMatrix m(16);
        std::vector<UnitPlaintext*> units;
        for (int i = 0; i < 3; ++i) {
            units.push_back(unit(i + 1));
            // Units alternate between giants 0 and 1, so a move has to reach more than one giant
            // entry.
            m.set_diagonal(i % 2, i, units.back());
        }
        m.to_cuda(1);
        EXPECT_EQ(m.location(), DataLocation::device);
        for (UnitPlaintext* u : units) EXPECT_EQ(u->location(), DataLocation::device);
        // The location stays at to_host until mark_on_host. The sync must come before the mark and
        // before the words are read, since the copies may still be running until then.
        m.to_cpu_async(device);
        EXPECT_EQ(m.location(), DataLocation::to_host);
        device->sync();
        m.mark_on_host();
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(units[i]->location(), DataLocation::host);
            EXPECT_EQ(words(*units[i]), expected_words(i + 1, 1, 2, 8));
        }
        m.to_cuda_async(device);
        device->sync();
        m.mark_on_device(1);
        EXPECT_EQ(units[2]->location(), DataLocation::device);
        // Shows that the units do hold memory on device 1, so the zero after the block is a real
        // result.
        EXPECT_GT(emulated::device_bytes_in_use(1), 0u);
    }
    // Work still queued on the stream has to finish before the byte count is read.
    device->sync();
    EXPECT_EQ(emulated::device_bytes_in_use(1), 0u);  // the destructor deleted every unit
}

TEST_F(EncodedMatrixTest, FailedMoveLeavesEveryUnitWhereItWas) {
    PlainMatrix m(16);
    auto* a = unit(1);
    auto* b = unit(2);
    m.set_diagonal(0, 0, a);
    m.set_diagonal(1, 0, b);
    m.to_cuda(1);
    // b's device memory is freed behind its back, so copying it to the host fails.
    {
        CudaDeviceGuard guard(1);
        // row(0) is the start of the polynomial's single block, so this frees all its rows; the
        // guard makes device 1 current for the call.
        cuda_free(b->device_polynomials()[0]->row(0));
    }
    // Unit a stands before b in children order, so a move in that order has already dealt with a
    // when b fails. Even so, a must still report the device as its location.
    EXPECT_THROW(m.to_cpu(), std::runtime_error);
    EXPECT_EQ(m.location(), DataLocation::device);
    EXPECT_EQ(m.device_id(), 1);
    for (UnitPlaintext* u : {a, b}) EXPECT_EQ(u->location(), DataLocation::device);
    // Only a is read back, since b's memory is gone.
    EXPECT_EQ(words(*a), expected_words(1, 1, 2, 8));
}

}  // namespace
}  // namespace ostrel::fhe

#endif
