// link: ostrel_data
// Data: the construction forms, accessors and size queries, on the host and the emulated device.

#include "ostrel/data/data.h"

#if !defined(OSTREL_REAL_CUDA)

#include <gtest/gtest.h>

#include <memory>

#include "data_test_support.h"
#include "ostrel/cuda/cuda_device.h"
#include "ostrel/data/key_data.h"
#include "ostrel/data/polynomial_cuda.h"
#include "ostrel/data/unit_texts.h"

namespace ostrel::fhe {
namespace {

using test::small_fields;

// Checks what a data object holds right after construction: sizes, form fields, location and
// ownership of its polynomials, on the host and on two device ids. The polynomials come either
// from the object's own constructor or from a vector the caller passes, and later flag changes are
// followed down to them. The current device is shared state that one test leaves at 1, so SetUp
// puts it back to 0 before each test.
class DataTest : public ::testing::Test {
protected:
    void SetUp() override { set_cuda_device(0); }
};

TEST_F(DataTest, SizesFollowTheFixedFormulas) {
    DataFields f = small_fields(3, 8192);
    UnitCiphertext c(f, 2);
    // Two polynomials of 3 x 8192 words take 393216 bytes; the other 344 are 104 for the object,
    // 104 + 8 for each polynomial and 16 for the unit. The serialized form adds 34 + 4 instead.
    EXPECT_EQ(c.nbytes(), 393560);
    EXPECT_EQ(c.serialized_nbytes(), 393254);

    // Without polynomials only the fixed parts are left.
    Data empty(DataType::SecretKey, small_fields(), std::vector<Polynomial*>{});
    EXPECT_EQ(empty.nbytes(), 104);
    EXPECT_EQ(empty.serialized_nbytes(), 34);

    // The unit charges: +16 / +4 for plaintexts and ciphertexts, +8 / +0 for the other two.
    f = small_fields(2, 16);
    UnitPlaintext p(f, 1);
    UnitLightPlaintext l(f, 1);
    UnitDecryptedShare s(f, 1);
    KeySwitchingKey k(f, 1);
    // The key switching key carries no unit charge, so it serves as the baseline for the other
    // types at equal shape.
    EXPECT_EQ(p.nbytes(), k.nbytes() + 16);
    EXPECT_EQ(l.nbytes(), k.nbytes() + 8);
    EXPECT_EQ(s.nbytes(), k.nbytes() + 8);
    EXPECT_EQ(p.serialized_nbytes(), l.serialized_nbytes() + 4);
    EXPECT_EQ(s.serialized_nbytes(), k.serialized_nbytes());
    KeySwitchingKey k4(small_fields(3, 32), 4);
    EXPECT_EQ(k4.serialized_nbytes(), 34 + 8 * 3 * 32 * 4);
}

TEST_F(DataTest, FreshHostPolynomialsCarryTheObjectsForm) {
    DataFields f = small_fields(3, 16, 7, 4);
    // The ntt bit is clear here, unlike in the default of small_fields, so polynomials built with
    // any flags but the object's would show up.
    f.flags = 0xE0C8;  // unassigned bits are kept as they are
    PublicKey key(f, 2);
    EXPECT_EQ(key.type(), DataType::PublicKey);
    EXPECT_EQ(key.fields(), f);
    EXPECT_EQ(key.location(), DataLocation::host);
    EXPECT_EQ(key.device_id(), 0);
    EXPECT_EQ(key.polynomial_count(), 2);
    EXPECT_TRUE(key.device_polynomials().empty());
    for (Polynomial* p : key.host_polynomials()) {
        EXPECT_EQ(p->flags(), 0xE0C8);
        EXPECT_EQ(p->moduli_id(), 7);
        EXPECT_EQ(p->row_count(), 3);
        EXPECT_EQ(p->coeff_count(), 16u);
        EXPECT_EQ(p->cached_view_count(), 0u);
    }
    EXPECT_EQ(key.polynomial(1), key.host_polynomials()[1]);
    EXPECT_EQ(key.polynomial_row(1, 2), key.host_polynomials()[1]->row(2));
}

TEST_F(DataTest, GivenPolynomialsAreTakenOverOrLeftWithTheCaller) {
    DataFields f = small_fields(2, 8);
    auto* a = new Polynomial(2, 8, f.flags, f.moduli_id);
    auto* b = new Polynomial(2, 8, f.flags, f.moduli_id);
    {
        // A successful construction takes over the raw pointers, so the test must not delete them.
        SecretKey key(f, std::vector<Polynomial*>{a, b});
        EXPECT_EQ(key.polynomial(0), a);
        EXPECT_EQ(key.polynomial(1), b);
    }  // deleted with the key (the leak sanitizer checks it)

    Polynomial wrong_rows(3, 8, 0, 0);
    Polynomial wrong_n(2, 16, 0, 0);
    // A wrong row count, a wrong coefficient count and null are refused in turn. The refusal has
    // to come before the takeover, since deleting a stack object is undefined behavior.
    for (Polynomial* bad : {&wrong_rows, &wrong_n, static_cast<Polynomial*>(nullptr)}) {
        EXPECT_THROW(SecretKey(f, std::vector<Polynomial*>{bad}), std::invalid_argument);
    }  // the stack polynomials were not taken over
}

TEST_F(DataTest, DeviceFormsAllocateOnTheDevice) {
    DataFields f = small_fields(3, 16);
    // Making device 1 current while building on 0 shows that the id argument, not the current
    // device, decides where the memory goes.
    set_cuda_device(1);
    PublicKey by_id(f, 2, 0);
    EXPECT_EQ(get_cuda_device(), 1);  // the caller's device is current again
    EXPECT_EQ(by_id.location(), DataLocation::device);
    EXPECT_EQ(by_id.device_id(), 0);
    EXPECT_EQ(by_id.device(), nullptr);
    EXPECT_EQ(by_id.polynomial_count(), 2);
    EXPECT_TRUE(by_id.host_polynomials().empty());
    ASSERT_EQ(by_id.device_polynomials().size(), 2u);
    EXPECT_EQ(by_id.polynomial(1), by_id.device_polynomials()[1]);
    for (PolynomialCUDA* p : by_id.device_polynomials()) {
        EXPECT_EQ(p->device_id(), 0);
        EXPECT_EQ(p->device(), nullptr);
        EXPECT_EQ(p->row(1), p->row(0) + 16);  // one block, row i at word i x N
    }

    auto device = std::make_shared<CudaDevice>(1);
    UnitPlaintext on_stream(f, 1, device);
    EXPECT_EQ(on_stream.location(), DataLocation::device);
    EXPECT_EQ(on_stream.device_id(), 1);
    EXPECT_EQ(on_stream.device(), nullptr);  // the object keeps no handle, its polynomials do
    EXPECT_EQ(on_stream.device_polynomials()[0]->device(), device);
    // 104 + 384 + 104 + 8 + 16 = 616, the same formula as for a host object.
    EXPECT_EQ(on_stream.nbytes(), 104 + 3 * 16 * 8 + 104 + 8 + 16);
    EXPECT_EQ(on_stream.polynomial_row(0, 2), on_stream.device_polynomials()[0]->row(2));
}

TEST_F(DataTest, SetFlagsReachesOnlyHostPolynomials) {
    DataFields f = small_fields();
    UnitCiphertext host(f, 2);
    host.set_flags(0x1006);
    EXPECT_EQ(host.flags(), 0x1006);
    for (Polynomial* p : host.host_polynomials()) EXPECT_EQ(p->flags(), 0x1006);

    UnitCiphertext device(f, 2, 1);
    // Device polynomials keep the flags they were built with, so after this call the object's word
    // and theirs differ: 0x1006 against ntt alone.
    device.set_flags(0x1006);
    EXPECT_EQ(device.flags(), 0x1006);
    for (PolynomialCUDA* p : device.device_polynomials()) EXPECT_EQ(p->flags(), data_flag::ntt);
}

TEST_F(DataTest, KeyPartIndexPairsTheDigits) {
    ModuliPartition digit;
    digit.partition_index = 3;
    // Each digit has two neighboring parts: 2 x 3 + 0 = 6 and 2 x 3 + 1 = 7.
    EXPECT_EQ(key_part_index(digit, 0), 6);
    EXPECT_EQ(key_part_index(digit, 1), 7);
}

}  // namespace
}  // namespace ostrel::fhe

#endif
