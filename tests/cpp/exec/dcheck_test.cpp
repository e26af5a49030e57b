// link: ostrel_exec
// OSTREL_DCHECK: in a checked build (Debug, or the sanitizer build) a violated precondition prints
// where and what, then aborts, at the macro itself and at the library's own sites; in an unchecked
// build the condition is never evaluated.
#include "ostrel/kernels/dcheck.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "ostrel/data/polynomial.h"
#include "ostrel/exec/serial_backend.h"
#include "ostrel/kernels/ntt.h"

namespace ostrel::fhe {
namespace {

bool counted_true(int& calls) {
    ++calls;
    return true;
}

TEST(DCheckTest, ConditionIsEvaluatedOnlyInCheckedBuilds) {
    int calls = 0;
    OSTREL_DCHECK(counted_true(calls));
    EXPECT_EQ(calls, dchecks_on ? 1 : 0);
}

TEST(DCheckDeathTest, ViolatedCheckPrintsFileLineAndConditionThenAborts) {
    if (!dchecks_on) GTEST_SKIP() << "built without OSTREL_DCHECK (Release without OSTREL_DCHECKS)";
    const int rows = 3;
    EXPECT_DEATH(OSTREL_DCHECK(rows < 2), "dcheck_test\\.cpp:[0-9]+: OSTREL_DCHECK failed: rows < 2");
}

TEST(DCheckDeathTest, KernelRejectsALengthThatIsNotTwoToTheLogLength) {
    if (!dchecks_on) GTEST_SKIP() << "built without OSTREL_DCHECK (Release without OSTREL_DCHECKS)";
    std::vector<int64_t> row(16, 0);
    std::vector<uint64_t> table(15, 1);
    EXPECT_DEATH(forward_ntt(row.data(), row.data(), table.data(), 2 * 97, 97, 1, 16, 3),
                 "ntt\\.cpp:[0-9]+: OSTREL_DCHECK failed: .*N == 1 << log_n");
}

// The element-wise makers check their operands for every executor; the serial loops go through them.
TEST(DCheckDeathTest, BackendRejectsRowsOutsideThePolynomial) {
    if (!dchecks_on) GTEST_SKIP() << "built without OSTREL_DCHECK (Release without OSTREL_DCHECKS)";
    const SerialBackend backend(16, 4, 8, 3);
    Polynomial in(2, 16, 0, 0, true);
    Polynomial out(3, 16, 0, 0, true);
    // Rows 1 .. 2 of a two-row polynomial: one row past its end.
    EXPECT_DEATH(backend.copy_rows(&in, &out, 2, 1, 0),
                 "limb_executor\\.cpp:[0-9]+: OSTREL_DCHECK failed: rows_in\\(in, in_row, count, ");
    // A word count beyond the row length.
    EXPECT_DEATH(backend.zero_fill(&out, 1, 17, 0), "OSTREL_DCHECK failed: rows_in\\(p, first_row, count, n\\)");
}

}  // namespace
}  // namespace ostrel::fhe
