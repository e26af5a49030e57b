// link: ostrel_ckks_core
// The release jobs of the fifteen CKKS temporary types: each builds, releases null as a no-op, and deletes
// the temporaries that are cheap to build here (LeakSanitizer sees anything left behind). Only polynomials
// are addressed by their storage; a view and every other temporary by the object itself.
#include <gtest/gtest.h>

#include "ostrel/ckks/core/decode_parameters.h"
#include "ostrel/ckks/core/multiplier_2d.h"
#include "ostrel/ckks/core/partition_parameters.h"
#include "ostrel/data/double_polynomial.h"
#include "ostrel/data/key_data.h"
#include "ostrel/data/key_switcher.h"
#include "ostrel/data/permutation_parameters_2d.h"
#include "ostrel/data/polynomial.h"
#include "ostrel/data/polynomial_view.h"
#include "ostrel/data/unit_texts.h"
#include "ostrel/exec/release_job.h"

namespace ostrel::fhe {

// Explicit instantiation compiles each non-template member of ReleaseJob for the type, including
// members that no test here calls. The list is separate from the calls in
// EveryTypeReleasesNullAsANoOp, so a new type needs a line in both.
template class ReleaseJob<ComplexDoublePolynomial>;
template class ReleaseJob<DecodeParameters2D>;
template class ReleaseJob<DecomposedUnitCiphertext>;
template class ReleaseJob<DoublePolynomial>;
template class ReleaseJob<KeySwitcher>;
template class ReleaseJob<Multiplier2D>;
template class ReleaseJob<PermutationParameters2D>;
template class ReleaseJob<Polynomial>;
template class ReleaseJob<PolynomialBaseInterface<int64_t>>;
template class ReleaseJob<PolynomialView>;
template class ReleaseJob<PublicKey>;
template class ReleaseJob<SecretKey>;
template class ReleaseJob<std::vector<CKKSPartitionParameters2D>>;
template class ReleaseJob<UnitCiphertext>;
template class ReleaseJob<UnitPlaintext>;

namespace {

template <class T>
void release_null() {
    // T cannot be deduced from a bare nullptr, so callers name it in angle brackets.
    ReleaseJob<T> job(nullptr);
    // Types addressed by their storage must test for null before asking the object for it; this
    // expectation covers that path too.
    EXPECT_EQ(job.output_address(), nullptr);
    // The call goes through the interface reference, so the job must derive from
    // ReleaseJobInterface; the next test calls release() on the concrete job.
    static_cast<ReleaseJobInterface&>(job).release();
}

TEST(ReleaseTypes, EveryTypeReleasesNullAsANoOp) {
    release_null<ComplexDoublePolynomial>();
    release_null<DecodeParameters2D>();
    release_null<DecomposedUnitCiphertext>();
    release_null<DoublePolynomial>();
    release_null<KeySwitcher>();
    release_null<Multiplier2D>();
    release_null<PermutationParameters2D>();
    release_null<Polynomial>();
    release_null<PolynomialBaseInterface<int64_t>>();
    release_null<PolynomialView>();
    release_null<PublicKey>();
    release_null<SecretKey>();
    release_null<std::vector<CKKSPartitionParameters2D>>();
    release_null<UnitCiphertext>();
    release_null<UnitPlaintext>();
}

// Each object comes from new and is deleted by its job's release(), so addresses are compared
// first and the raw pointer is dead afterwards.
TEST(ReleaseTypes, ReleasesDeleteAndAddressAsTheSchedulerExpects) {
    // Declared before both views and kept on the stack, so the rows they refer to outlive them.
    Polynomial source(3, 8, 0, 0, true);
    auto* view = new PolynomialView(&source, 0, 1);
    ReleaseJob<PolynomialView> view_release(view);
    EXPECT_EQ(view_release.output_address(), view);  // a view is addressed by itself
    view_release.release();
    source.row(1)[0] = 5;  // the view's release leaves the rows alone

    // The same class as above, but the static pointer type selects another job: held as the
    // interface, the view is addressed by data() and no longer by itself. Deletion then also goes
    // through the base pointer.
    PolynomialBaseInterface<int64_t>* through_view = new PolynomialView(&source, 0, 1);
    ReleaseJob<PolynomialBaseInterface<int64_t>> interface_release(through_view);
    EXPECT_EQ(interface_release.output_address(), through_view->data());
    interface_release.release();

    auto* multiplier = new Multiplier2D(std::vector<uint64_t>{1, 2, 3});
    ReleaseJob<Multiplier2D> multiplier_release(multiplier);
    EXPECT_EQ(multiplier_release.output_address(), multiplier);
    multiplier_release.release();

    auto* permutation = new PermutationParameters2D(std::vector<int>{1, 0, 3, 2});
    ReleaseJob<PermutationParameters2D> permutation_release(permutation);
    permutation_release.release();

    // Even an empty vector is a heap object to delete, and its address is the vector itself, not
    // its element storage.
    auto* partitions = new std::vector<CKKSPartitionParameters2D>();
    ReleaseJob<std::vector<CKKSPartitionParameters2D>> partitions_release(partitions);
    EXPECT_EQ(partitions_release.output_address(), partitions);
    partitions_release.release();

    auto* complex_values = new ComplexDoublePolynomial(8);
    ReleaseJob<ComplexDoublePolynomial> complex_release(complex_values);
    complex_release.release();
}

}  // namespace
}  // namespace ostrel::fhe
