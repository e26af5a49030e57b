// link: ostrel_gl
// The GL permutation tables, the CPU loops that apply them, and their device copies.
#include "ostrel/gl/permutation_parameters_4d.h"

#include <gtest/gtest.h>

#include <memory>
#include <numeric>
#include <stdexcept>

#include "gl/gl_test_support.h"
#include "ostrel/cuda/cuda_device.h"
#include "ostrel/cuda/cuda_memory.h"
#include "ostrel/cuda/emulated/runtime.h"
#include "ostrel/kernels/gl_permutations.h"

namespace ostrel::fhe {
namespace {

using gl_test::context_p17;
using gl_test::context_p5;
using Ints = std::vector<int32_t>;

// Depth tables act on the indices modulo a prime p by multiplication with powers of 3, so rotation
// amounts repeat with period p - 1. These contexts use p = 17 and p = 5.
TEST(GLPermutationTables, DepthRotationAndConjugation) {
    const MorvoContext& c17 = context_p17();
    // Entry i is i * 3^-1 mod 17, and 3^-1 is 6 because 3 * 6 = 18 = 1. So entry 1 is 6, entry 2
    // is 12 and entry 3 is 18 - 17 = 1.
    EXPECT_EQ(c17.depth_rotation_table(1)->host_indices(),
              (Ints{0, 6, 12, 1, 7, 13, 2, 8, 14, 3, 9, 15, 4, 10, 16, 5, 11}));
    Ints identity(17);
    std::iota(identity.begin(), identity.end(), 0);
    EXPECT_EQ(c17.depth_rotation_table(0)->host_indices(), identity);
    // 3^16 = 1 mod 17, so a full turn must give the same table as no rotation.
    EXPECT_EQ(c17.depth_rotation_table(16)->host_indices(), identity);
    // Rotating back and forth: -1 is 3^1 = 3, and the table of a + 16 is the table of a.
    EXPECT_EQ(c17.depth_rotation_table(-1)->host_indices()[1], 3);
    EXPECT_EQ(c17.depth_rotation_table(17)->host_indices(), c17.depth_rotation_table(1)->host_indices());
    // Conjugation sends i to -i mod 5: 1 swaps with 4, 2 with 3, and 0 stays.
    EXPECT_EQ(context_p5().depth_conjugation_table()->host_indices(), (Ints{0, 4, 3, 2, 1}));
    EXPECT_EQ(c17.depth_rotation_table(1)->memory_size(), 64 + 4 * 17);
}

TEST(GLPermutationTables, HeightConjugationOfHeightTwo) {
    const MorvoContext c(gl_test::config_h2());
    const auto [sign, index] = c.height_conjugation_tables();
    // Values 4 and 5 lie in the second width half. Conjugation therefore crosses the halves: entry
    // 1 reads word 5, and entry 3 reads word 1 with its sign flipped.
    EXPECT_EQ(index->host_indices(), (Ints{0, 5, 4, 1}));
    EXPECT_EQ(sign->host_indices(), (Ints{1, 1, 1, -1}));
    // Rotation tables: entries of the second half address the second width half.
    const auto [rsign, rindex] = c.height_rotation_tables(1);
    EXPECT_EQ(rindex->count(), 4);
    // Values 2 and 3 are excluded because they would belong to the next group of the first half.
    for (int32_t i : rindex->host_indices()) EXPECT_TRUE(i < 2 || (i >= 4 && i < 6)) << i;
}

TEST(GLPermutationTables, WidthTablesAreTheNegacyclicAutomorphisms) {
    const MorvoContext& c = context_p5();  // w = 8: X -> X^5 for a rotation by 1
    const auto [sign, index] = c.width_rotation_tables(1);
    ASSERT_EQ(index->count(), 8);
    const auto [csign, cindex] = c.width_conjugation_tables();  // X -> X^15 = X^-1
    for (int i = 0; i < 8; ++i) {
        // For i = 1 the exponent is 13, which X^8 = -1 folds to index 5 with sign -1. For i = 5 it
        // is 65 mod 16 = 1, so index 1 with sign +1.
        const int g5 = i * 13 % 16;  // 5^-1 = 13 mod 16
        EXPECT_EQ(index->host_indices()[i], g5 % 8);
        EXPECT_EQ(sign->host_indices()[i], g5 >= 8 ? -1 : 1);
        EXPECT_EQ(cindex->host_indices()[i], i * 15 % 16 % 8);
    }
}

TEST(GLPermutationLoops, TransposeWidthAndDepth) {
    const int w = 4, h = 2, p = 3;
    std::vector<int64_t> in(w * h * p), out(in.size()), back(in.size());
    std::iota(in.begin(), in.end(), 0);
    transpose_blocks(in.data(), out.data(), w, h, p);
    // The words 0 1 2 3 come out as a 2 by 2 transpose. A plain w by h transpose would start 0 2 4
    // 6. Since the swap is its own inverse, the second call must restore the input.
    EXPECT_EQ((std::vector<int64_t>(out.begin(), out.begin() + 4)), (std::vector<int64_t>{0, 2, 1, 3}));
    transpose_blocks(out.data(), back.data(), w, h, p);
    EXPECT_EQ(back, in);

    const Ints identity{0, 1, 2, 3};
    // With the identity as index, only the sign table can change a word.
    const Ints minus(4, -1);
    width_rotate_rows(in.data(), out.data(), identity.data(), minus.data(), 4, 2);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(out[i], -in[i]);  // negative until reduced

    // The table is a gather: output slice i comes from input slice slices[i]. With 8 words a
    // slice, out[0] is in[16] = 16; a scatter would put 8 there.
    const Ints slices{2, 0, 1};
    depth_rotate_slices(in.data(), out.data(), slices.data(), 3, 8);
    EXPECT_EQ(out[0], 16);
    EXPECT_EQ(out[8], 0);
    EXPECT_EQ(out[16], 8);

    // Height: groups of h = 2 words, two width halves of two groups each (count 4); the tables of the
    // second half may reach into the next group.
    const Ints index{1, 0, 4, 5};
    const Ints sign{1, -1, 1, 1};
    std::vector<int64_t> row{10, 11, 12, 13, 14, 15, 16, 17};
    std::vector<int64_t> rotated(8);
    // The table is reused for each group, shifted by the group's start within its half. For group
    // 1, out[2] = in[2 + 1] = 13 and out[3] = -in[2 + 0] = -12; in the second half out[6] = in[2 +
    // 4] = 16.
    height_rotate_rows(row.data(), rotated.data(), index.data(), sign.data(), 4, 2);
    EXPECT_EQ(rotated, (std::vector<int64_t>{11, -10, 13, -12, 14, 15, 16, 17}));
}

#if !defined(OSTREL_REAL_CUDA)
// A table can be uploaded through a device object or by a plain device id, but only once in total.
// This needs the emulated runtime for its byte count.
TEST(GLPermutationTables, DeviceCopiesInBothForms) {
    auto device = std::make_shared<CudaDevice>(1);
    // Device 0 stays current while the tables go to device 1, so that an upload that fails to
    // restore the current device shows up below.
    set_cuda_device(0);
    const size_t baseline = emulated::device_bytes_in_use(1);
    {
        PermutationParameters4D stream_table(Ints{3, 1, 2});
        stream_table.upload_async(device);
        // Either form of upload must refuse a table that is already on a device, whichever form
        // put it there.
        EXPECT_THROW(stream_table.upload(1), std::runtime_error);
        EXPECT_THROW(stream_table.upload_async(device), std::runtime_error);
        Ints read(3);
        device->copy_to_host(stream_table.indices(true), read.data(), 3);
        EXPECT_EQ(read, (Ints{3, 1, 2}));
        EXPECT_EQ(stream_table.indices(false), stream_table.host_indices().data());

        PermutationParameters4D id_table(Ints{5, 6});
        id_table.upload(1);
        EXPECT_EQ(get_cuda_device(), 0);
        try {
            id_table.upload_async(device);
            ADD_FAILURE();
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Already allocated on device");
        }
        // Copies re-upload in the source's form.
        const PermutationParameters4D stream_copy(stream_table);
        EXPECT_EQ(stream_copy.device(), device);
        // Different addresses show that the copy owns its own device storage, so destroying one
        // table leaves the other intact.
        EXPECT_NE(stream_copy.indices(true), stream_table.indices(true));
        const PermutationParameters4D id_copy(id_table);
        EXPECT_TRUE(id_copy.uploaded_by_id());
        EXPECT_EQ(id_copy.device_id(), 1);
        Ints read2(2);
        // The raw copy names no device, so the one holding the table is made current first, then
        // device 0 is restored.
        set_cuda_device(1);
        cuda_memcpy_to_host(id_copy.indices(true), read2.data(), 2);
        set_cuda_device(0);
        EXPECT_EQ(read2, (Ints{5, 6}));
    }
    // The inner scope has destroyed all four tables. The stream is drained before the byte count
    // is compared with the baseline.
    device->sync();
    EXPECT_EQ(emulated::device_bytes_in_use(1), baseline);
}
#endif

}  // namespace
}  // namespace ostrel::fhe
