// link: ostrel_data
#include "ostrel/data/polynomial.h"

#include <gtest/gtest.h>

#include <memory>
#include <new>

#include "ostrel/data/host_buffer_pool.h"
#include "ostrel/data/double_polynomial.h"
#include "ostrel/data/polynomial_view.h"

namespace ostrel::fhe {
namespace {

// A source of 4 rows whose words name their row: row r holds r*1000 + i.
std::unique_ptr<Polynomial> numbered(uint8_t rows = 4, uint32_t n = 8) {
    auto p = std::make_unique<Polynomial>(rows, n, data_flag::ntt, 3);
    for (size_t r = 0; r < rows; ++r)
        for (uint32_t i = 0; i < n; ++i) p->row(r)[i] = static_cast<int64_t>(r * 1000 + i);
    return p;
}

TEST(Polynomial, SizesAndFields) {
    Polynomial p(3, 16384, 0x0022, 7);
    EXPECT_EQ(p.nbytes(), 393320);
    EXPECT_EQ(p.row_count(), 3);
    EXPECT_EQ(p.coeff_count(), 16384u);
    EXPECT_EQ(p.flags(), 0x0022);
    EXPECT_EQ(p.moduli_id(), 7);
    EXPECT_EQ(p.base(), &p);
    EXPECT_EQ(p.data(), p.row(0));
    EXPECT_EQ(*p.row_slot(2), p.row(2));
    EXPECT_EQ(p.device_row_slot(0), nullptr);

    EXPECT_EQ(DoublePolynomial(8192).nbytes(), 65592);
    EXPECT_EQ(ComplexDoublePolynomial(8192).nbytes(), 131128);
}

TEST(Polynomial, ZeroedRowsAreZero) {
    Polynomial p(2, 64, 0, 0, /*zero=*/true);
    for (size_t r = 0; r < 2; ++r)
        for (int i = 0; i < 64; ++i) ASSERT_EQ(p.row(r)[i], 0);
}

TEST(Polynomial, ValuePolynomialsAreOneContiguousRow) {
    DoublePolynomial d(16);
    EXPECT_EQ(d.flags(), 0x0040);
    EXPECT_EQ(d.moduli_id(), 0);
    EXPECT_EQ(d.row_count(), 1);
    EXPECT_TRUE(d.rows().empty());
    EXPECT_NE(d.data(), nullptr);
    EXPECT_EQ(d.row(0), d.data());
    for (int i = 0; i < 16; ++i) d.data()[i] = i * 0.5;
    EXPECT_EQ(d.row(0)[15], 7.5);

    ComplexDoublePolynomial c(4);
    c.data()[3] = {1.0, -2.0};
    EXPECT_EQ(c.row(0)[3], std::complex<double>(1.0, -2.0));
}

TEST(PolynomialView, TailViews) {
    auto src = numbered();
    struct Case {
        int offset;
        uint8_t rows;
    };
    for (Case c : {Case{0, 4}, Case{1, 3}, Case{4, 0}}) {
        PolynomialView v(src.get(), 9, c.offset);
        ASSERT_EQ(v.row_count(), c.rows) << c.offset;
        for (size_t j = 0; j < c.rows; ++j) EXPECT_EQ(v.row(j), src->row(c.offset + j));
        EXPECT_EQ(v.data(), src->data());
        EXPECT_EQ(v.base(), src.get());
        EXPECT_EQ(v.moduli_id(), 9);
        EXPECT_EQ(v.coeff_count(), 8u);
        EXPECT_EQ(v.flags(), data_flag::ntt);
    }
    EXPECT_THROW(PolynomialView(src.get(), 9, 5), std::length_error);
    EXPECT_THROW(PolynomialView(src.get(), 9, -1), std::length_error);
}

TEST(PolynomialView, IndexedViewsMayReorderAndRepeat) {
    auto src = numbered();
    PolynomialView v(src.get(), 2, std::vector<int32_t>{2, 0, 2});
    ASSERT_EQ(v.row_count(), 3);
    EXPECT_EQ(v.row(0)[5], 2005);
    EXPECT_EQ(v.row(1)[5], 5);
    EXPECT_EQ(v.row(2), src->row(2));
    EXPECT_EQ(*v.row_slot(1), src->row(0));
    EXPECT_EQ(v.data(), src->data());
    EXPECT_THROW(PolynomialView(src.get(), 2, std::vector<int32_t>{0, 4}), std::out_of_range);
}

TEST(PolynomialView, CacheKeepsOneViewPerIdAndFlagsAreASnapshot) {
    auto src = numbered();
    PolynomialView* v = src->cache_view(5, std::make_unique<PolynomialView>(src.get(), 5, 1));
    EXPECT_EQ(src->cached_view(5), v);
    EXPECT_EQ(src->cached_view(6), nullptr);
    // A second view under the same id is not taken; the cached one stays.
    EXPECT_EQ(src->cache_view(5, std::make_unique<PolynomialView>(src.get(), 5, 2)), v);
    EXPECT_EQ(src->cached_view_count(), 1u);
    src->set_flags(0x0006);
    EXPECT_EQ(v->flags(), data_flag::ntt);
    // Destroying the source deletes the cached view (checked by the leak sanitizer).
}

TEST(HostBufferPool, ReusesReleasedBuffersOfTheSameSize) {
    HostBufferPool pool;
    void* a = pool.allocate(1000);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % 64, 0u);
    pool.release(a, 1000);
    EXPECT_EQ(pool.kept_bytes(), 1024u);
    void* other = pool.allocate(4096);  // another size does not take it
    EXPECT_EQ(pool.allocate(1000), a);
    EXPECT_EQ(pool.kept_bytes(), 0u);
    pool.release(a, 1000);
    pool.release(other, 4096);
    EXPECT_EQ(pool.allocate(0), nullptr);
    pool.trim();
    EXPECT_EQ(pool.kept_bytes(), 0u);
}

TEST(HostBufferPool, KeepsNoMoreThanItsCapacity) {
    HostBufferPool pool;
    pool.set_capacity(2048);
    void* a = pool.allocate(1024);
    void* b = pool.allocate(1024);
    void* c = pool.allocate(1024);
    pool.release(a, 1024);
    pool.release(b, 1024);
    pool.release(c, 1024);  // beyond the cap: freed
    EXPECT_EQ(pool.kept_bytes(), 2048u);
    pool.set_capacity(1024);
    EXPECT_EQ(pool.kept_bytes(), 1024u);
}

// Kept buffers wait for the engines that hold claims; each claim that ends frees them, the others' sizes
// with them. Without a claim the pool keeps as before (objects made without an engine).
TEST(HostBufferPool, AnEndingClaimFreesTheKeptBuffers) {
    HostBufferPool pool;
    HostBufferPool::Claim first(pool);
    pool.release(pool.allocate(1000), 1000);
    {
        HostBufferPool::Claim second(pool);
        EXPECT_EQ(pool.claims(), 2u);
        pool.release(pool.allocate(3000), 3000);
        EXPECT_EQ(pool.kept_bytes(), 1024u + 3008u);
    }
    EXPECT_EQ(pool.claims(), 1u);
    EXPECT_EQ(pool.kept_bytes(), 0u);
    pool.release(pool.allocate(1000), 1000);  // kept again for the engine that lives
    EXPECT_EQ(pool.kept_bytes(), 1024u);
}

// Outstanding counts follow every buffer out and back, whether it came fresh or from the free lists,
// and whether release keeps it or frees it beyond the capacity.
TEST(HostBufferPool, CountsOutstandingBuffersAndBytes) {
    HostBufferPool pool;
    pool.set_capacity(1024);
    void* a = pool.allocate(1000);
    void* b = pool.allocate(3000);
    EXPECT_EQ(pool.outstanding_buffers(), 2u);
    EXPECT_EQ(pool.outstanding_bytes(), 1024u + 3008u);
    pool.release(b, 3000);  // beyond the capacity: freed
    pool.release(a, 1000);  // kept
    EXPECT_EQ(pool.outstanding_buffers(), 0u);
    EXPECT_EQ(pool.outstanding_bytes(), 0u);
    a = pool.allocate(1000);  // from the free list
    EXPECT_EQ(pool.outstanding_bytes(), 1024u);
    EXPECT_EQ(pool.allocate(0), nullptr);  // nothing handed out
    EXPECT_EQ(pool.outstanding_buffers(), 1u);
    pool.release(a, 1000);
    EXPECT_EQ(pool.outstanding_buffers(), 0u);
}

// The test hook fails exactly the n-th nonzero allocation from now, once, and leaves the counts alone.
TEST(HostBufferPool, FailsTheChosenAllocationOnce) {
    HostBufferPool pool;
    pool.fail_allocation_after(3);
    void* a = pool.allocate(64);
    EXPECT_EQ(pool.allocate(0), nullptr);  // not counted
    void* b = pool.allocate(64);
    EXPECT_THROW(pool.allocate(64), std::bad_alloc);
    EXPECT_EQ(pool.outstanding_buffers(), 2u);
    void* c = pool.allocate(64);  // disarmed again
    EXPECT_NE(c, nullptr);
    pool.fail_allocation_after(1);
    pool.fail_allocation_after(0);
    void* d = pool.allocate(64);
    EXPECT_NE(d, nullptr);
    for (void* p : {a, b, c, d}) pool.release(p, 64);
    EXPECT_EQ(pool.outstanding_buffers(), 0u);
}

// A polynomial whose row allocation fails midway gives back the rows it already took.
TEST(HostBufferPool, PartlyBuiltPolynomialGivesItsRowsBack) {
    auto& pool = HostBufferPool::instance();
    const size_t before = pool.outstanding_buffers();
    pool.fail_allocation_after(3);
    EXPECT_THROW(Polynomial(4, 512, 0, 0), std::bad_alloc);
    EXPECT_EQ(pool.outstanding_buffers(), before);
}

TEST(HostBufferPool, PolynomialRowsComeBackToTheProcessPool) {
    auto& pool = HostBufferPool::instance();
    pool.trim();
    std::vector<int64_t*> freed;
    {
        Polynomial p(2, 512, 0, 0);
        freed = p.rows();
    }
    EXPECT_EQ(pool.kept_bytes(), 2u * 512 * 8);
    Polynomial q(1, 512, 0, 0);  // no fresh pages: one of the freed rows comes back
    EXPECT_EQ(pool.kept_bytes(), 512u * 8);
    EXPECT_TRUE(q.row(0) == freed[0] || q.row(0) == freed[1]);
    pool.trim();
}

}  // namespace
}  // namespace ostrel::fhe
