// link: ostrel_gl
// GL polynomials and data objects on the host and on the emulated devices 0 and 1: sizes, moves by
// device id, refusals, and where device memory goes.
#include "ostrel/gl/data_4d.h"

#if !defined(OSTREL_REAL_CUDA)

#include <gtest/gtest.h>

#include <numeric>
#include <stdexcept>
#include <string>

#include "expect_error.h"
#include "gl/gl_test_support.h"
#include "ostrel/cuda/cuda_memory.h"
#include "ostrel/cuda/emulated/runtime.h"

namespace ostrel::fhe {
namespace {

using gl_test::context_p5;

using test::expect_error;

// Exercises the life of GL data objects: construction on the host, row views, upload, download and
// free by device id, and the layout of device rows. The tests write a known pattern with fill,
// move the object, and compare the host rows through expect_filled. Word k of row r in polynomial
// i is seed + 1000 * (16 i + r) + k, so a swapped row or polynomial shows up. The current device
// is shared state, and the tests expect or put it back to 0.
void fill(const Data4D& d, int64_t seed) {
    for (int i = 0; i < d.polynomial_count(); ++i)
        for (int r = 0; r < d.row_count(); ++r) {
            Polynomial4D& p = *d.polynomial(i);
            std::iota(p.row(r), p.row(r) + p.coefficient_count(), seed + 1000 * (i * 16 + r));
        }
}

// Recomputes the pattern of fill from the same seed; with seed 7, polynomial 1, row 2 starts at 7
// + 1000 * 18 = 18007. A failed ASSERT leaves only this helper, not the calling test.
void expect_filled(const Data4D& d, int64_t seed) {
    for (int i = 0; i < d.polynomial_count(); ++i)
        for (int r = 0; r < d.row_count(); ++r) {
            const Polynomial4D& p = *d.polynomial(i);
            for (uint64_t k = 0; k < p.coefficient_count(); ++k)
                ASSERT_EQ(p.row(r)[k], seed + 1000 * (i * 16 + r) + static_cast<int64_t>(k))
                    << i << " " << r << " " << k;
        }
}

TEST(Data4D, CiphertextOnTheHost) {
    const MorvoContext& c = context_p5();
    const int32_t id = c.level_moduli_id(1);  // three primes
    Ciphertext4D ct(c, data_flag::ntt_4d, id);
    EXPECT_EQ(ct.polynomial_count(), 2);
    EXPECT_EQ(ct.row_count(), 3);
    EXPECT_EQ(ct.level(), 1);
    EXPECT_FALSE(ct.is_on_device());
    EXPECT_EQ(ct.device_id(), 0);
    EXPECT_EQ(ct.device_polynomial_count(), 0);
    EXPECT_EQ(ct.type_name(), "ciphertext");
    EXPECT_EQ(ct.unit_count(), 1);
    const int64_t n = 8 * 4 * 5;
    EXPECT_EQ(ct.polynomial(0)->coefficient_count(), static_cast<uint64_t>(n));
    // 24 * n is three rows of 8-byte words; with n = 160 the total is 120 + 2 * (3840 + 112) =
    // 8024.
    EXPECT_EQ(ct.nbytes(), 120 + 2 * (24 * n + 112));
    EXPECT_EQ(ct.depth_length(), 5);
    EXPECT_EQ(ct.log_height(), 2);

    // Extended rows include the special prime; a rescaled text reads one level more.
    const Plaintext4D pt(c, flags_or(data_flag::extended, data_flag::rescaled), id, 3);
    EXPECT_EQ(pt.row_count(), 4);
    EXPECT_EQ(pt.level(), 2);
    EXPECT_EQ(pt.unit_count(), 1);
    EXPECT_EQ(pt.type_name(), "plaintext");
    EXPECT_THROW(Ciphertext4D(c, 0, c.scale_prime_count() + 1), std::out_of_range);

    const KeySwitcher4D switcher(c, id);
    // Built without a flags argument, so the flags read back as 0.
    EXPECT_EQ(switcher.polynomial_count(), 2);
    EXPECT_EQ(switcher.flags(), 0);
    EXPECT_EQ(switcher.data_type(), DataType::KeySwitcher);
}

TEST(Data4D, RowViews) {
    const MorvoContext& c = context_p5();
    const Ciphertext4D ct(c, data_flag::ntt_2d, 0);
    const auto view = make_row_view(*ct.polynomial(1), 2);
    EXPECT_EQ(view->row_count(), ct.row_count() - 2);
    // The view shares the parent's storage: its row 0 is the parent's row 2, while data() still
    // gives the parent's start.
    EXPECT_EQ(view->row(0), ct.polynomial(1)->row(2));
    EXPECT_EQ(view->data(), ct.polynomial(1)->data());
    EXPECT_EQ(view->flags(), data_flag::ntt_2d);
    EXPECT_EQ(view->coeff_count(), ct.polynomial(1)->coeff_count());
    EXPECT_THROW(make_row_view(*ct.polynomial(0), ct.row_count() + 1), std::out_of_range);
}

TEST(Data4D, MovesByDeviceId) {
    const MorvoContext& c = context_p5();
    // Taken as a reference because device 1 may already hold memory from elsewhere; the later
    // checks compare against it, not against zero.
    const size_t baseline = emulated::device_bytes_in_use(1);
    {
        Ciphertext4D ct(c, data_flag::ntt_4d, c.level_moduli_id(1));
        const int64_t host_bytes = ct.nbytes();
        fill(ct, 7);
        // No allocate call is needed first: upload places the object and copies the rows.
        ct.upload(1);
        EXPECT_TRUE(ct.is_on_device());
        EXPECT_EQ(ct.device_id(), 1);
        EXPECT_EQ(get_cuda_device(), 0);  // restored
        // nbytes grows by 16 only, so it does not count the device rows, which here take 3 * 160 *
        // 8 = 3840 bytes per polynomial.
        EXPECT_EQ(ct.nbytes(), host_bytes + 16);
        EXPECT_GT(emulated::device_bytes_in_use(1), baseline);

        // Refusals change nothing.
        expect_error([&] { ct.upload(0); }, "Device id does not match the allocated device");
        expect_error([&] { ct.allocate(1); }, "Already allocated on device");
        EXPECT_EQ(ct.device_id(), 1);

        // Host rows cleared, then brought back from the device; the object stays placed.
        for (int i = 0; i < 2; ++i)
            for (int r = 0; r < ct.row_count(); ++r)
                std::fill(ct.polynomial(i)->row(r), ct.polynomial(i)->row(r) + ct.polynomial(i)->coefficient_count(),
                          0);
        ct.download();
        expect_filled(ct, 7);
        EXPECT_TRUE(ct.is_on_device());
        // Unlike allocate, upload accepts an object that is already placed, provided the id
        // matches.
        ct.upload(1);  // the same words go back
        ct.download();
        expect_filled(ct, 7);

        ct.free();
        EXPECT_FALSE(ct.is_on_device());
        EXPECT_EQ(ct.device_id(), 0);
        EXPECT_EQ(ct.nbytes(), host_bytes);
        EXPECT_EQ(emulated::device_bytes_in_use(1), baseline);
        expect_error([&] { ct.free(); }, "Not allocated on device");
        expect_error([&] { ct.download(); }, "Not allocated on device");

        // Leaves the release to the destructor at the end of this scope; the baseline check after
        // it fails if any device memory is kept.
        ct.allocate(1);  // destroyed while placed
    }
    EXPECT_EQ(emulated::device_bytes_in_use(1), baseline);
    EXPECT_EQ(get_cuda_device(), 0);
}

TEST(Data4D, RefusedDeviceLeavesTheObjectOnTheHost) {
    const MorvoContext& c = context_p5();
    Ciphertext4D ct(c, 0, 0);
    EXPECT_THROW(ct.allocate(5), std::runtime_error);
    // Both ids lie outside the emulated devices 0 and 1. The exception must leave no partial
    // placement and no changed current device, or the upload(0) below would be refused.
    EXPECT_THROW(ct.upload(-1), std::runtime_error);
    EXPECT_FALSE(ct.is_on_device());
    EXPECT_EQ(ct.device_polynomial_count(), 0);
    EXPECT_EQ(get_cuda_device(), 0);
    ct.upload(0);
    EXPECT_TRUE(ct.is_on_device());
}

TEST(Data4D, HeightTiledKeyUsesFullStrideAndCopiesOneHeight) {
    const MorvoContext& c = context_p5();
    SecretKey4D key(c, flags_or(data_flag::ntt_3d, data_flag::gl_key_form), 0);
    // In key form the height is 1, so a host row holds W * D words while limb_size() still reports
    // the context's full size.
    EXPECT_EQ(key.log_height(), 0);
    EXPECT_EQ(key.height(), 1);
    EXPECT_EQ(key.limb_size(), c.limb_size());
    const uint64_t tiled = uint64_t(c.width()) * c.depth_length();
    EXPECT_EQ(key.polynomial(0)->coefficient_count(), tiled);
    fill(key, 3);
    key.upload(1);
    const Polynomial4DCUDA& device = *key.device_polynomial(0);
    // Device rows are spaced by the full limb size, not by the shorter host row.
    EXPECT_EQ(device.row(1) - device.row(0), c.limb_size());
    // Each device row holds W x D copied words; the rest of the full-size row is never written.
    std::vector<int64_t> row(c.limb_size());
    {
        // The raw copy needs device 1 current, since key.upload(1) placed the rows there; it reads
        // the whole stride to expose the tail as well.
        set_cuda_device(1);
        cuda_memcpy_to_host(device.row(2), row.data(), row.size());
        set_cuda_device(0);
    }
    for (uint64_t k = 0; k < tiled; ++k) ASSERT_EQ(row[k], key.polynomial(0)->row(2)[k]);
    // The pattern with seed 3 has no negative words, so a -1 here cannot have come from the copy.
    for (size_t k = tiled; k < row.size(); ++k) ASSERT_EQ(row[k], -1) << k;  // still the fresh-memory poison
    // The device row table lists the rows.
    std::vector<int64_t*> table(device.row_count());
    set_cuda_device(1);
    // Slot 0 is where the pointer table starts in device memory; the copied entries must equal the
    // row pointers kept on the host.
    cuda_memcpy_to_host(device.device_row_slot(0), table.data(), table.size());
    set_cuda_device(0);
    EXPECT_EQ(table, device.rows());
}

}  // namespace
}  // namespace ostrel::fhe

#endif
