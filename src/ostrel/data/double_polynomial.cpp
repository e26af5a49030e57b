/*
 * Gives a polynomial one contiguous row of N double or complex values, taken from the pool by the
 * public constructors. The NoStorage constructors set the same fields but allocate nothing.
 */
#include "ostrel/data/double_polynomial.h"

namespace ostrel::fhe {

DoublePolynomial::DoublePolynomial(uint32_t coeff_count)
    : PolynomialBase<double>(value_polynomial_flags, 0, 1, coeff_count) {
    contiguous_ = pool_allocate<double>(coeff_count);
}

DoublePolynomial::DoublePolynomial(uint32_t coeff_count, NoStorage)
    : PolynomialBase<double>(value_polynomial_flags, 0, 1, coeff_count) {}

// N is widened first: in 32 bits, N = 2^29 times 8 would wrap to 0.
int64_t DoublePolynomial::nbytes() const { return int64_t{coeff_count_} * 8 + 56; }

ComplexDoublePolynomial::ComplexDoublePolynomial(uint32_t coeff_count)
    : PolynomialBase<std::complex<double>>(value_polynomial_flags, 0, 1, coeff_count) {
    contiguous_ = pool_allocate<std::complex<double>>(coeff_count);
}

ComplexDoublePolynomial::ComplexDoublePolynomial(uint32_t coeff_count, NoStorage)
    : PolynomialBase<std::complex<double>>(value_polynomial_flags, 0, 1, coeff_count) {}

// Each complex value takes two doubles, hence 16 bytes.
int64_t ComplexDoublePolynomial::nbytes() const { return int64_t{coeff_count_} * 16 + 56; }

}  // namespace ostrel::fhe
