// The fused step of the plain-matrix product: a diagonal product added straight into its group's sum,
// one pass over the rows for both polynomials instead of a product text written and read back.
#include "ostrel/ckks/core/ckks_engine_core.h"
#include "ostrel/data/unit_texts.h"

namespace ostrel::fhe {

void CKKSCoreTexts::multiply_plaintext_add(UnitCiphertext& acc, const UnitCiphertext& c, const UnitPlaintext& p) {
    const int32_t id = c.moduli_id();
    const int32_t rows = chain_count_of(c);
    ResiduePolynomial* p0 = view(p, 0);
    if (c.polynomial_count() == 2) {
        limbs().add_mont_mult_add_pair(
            {.t = p0, .key0 = view(c, 0), .key1 = view(c, 1), .acc0 = view(acc, 0), .acc1 = view(acc, 1)},
            BasisRows{id}, rows);
    } else {
        for (int32_t i = 0; i < c.polynomial_count(); ++i) mont_mult_add(view(c, i), p0, view(acc, i), id, rows, 0, 0);
    }
    if (parameters_.compact()) acc.set_compact_growth(acc.compact_growth() + c.compact_growth() * p.compact_growth());
}

}  // namespace ostrel::fhe
