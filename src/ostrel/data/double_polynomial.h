// DoublePolynomial and ComplexDoublePolynomial: one contiguous array of N doubles or complex
// values, the working storage of encoding and decoding.
#pragma once

#include <complex>
#include <cstdint>

#include "ostrel/data/polynomial_base.h"

namespace ostrel::fhe {

// Flag word of every new double or complex polynomial.
inline constexpr DataFlags value_polynomial_flags = data_flag::light;

class DoublePolynomial : public PolynomialBase<double> {
public:
    // N values from the buffer pool, contents unset; flags 0x0040, moduli id 0, one row.
    explicit DoublePolynomial(uint32_t coeff_count);
    virtual ~DoublePolynomial() = default;
    // N x 8 + 56.
    virtual int64_t nbytes() const;

protected:
    struct NoStorage {};
    DoublePolynomial(uint32_t coeff_count, NoStorage);
};

class ComplexDoublePolynomial : public PolynomialBase<std::complex<double>> {
public:
    explicit ComplexDoublePolynomial(uint32_t coeff_count);
    virtual ~ComplexDoublePolynomial() = default;
    // N x 16 + 56.
    virtual int64_t nbytes() const;

protected:
    struct NoStorage {};
    ComplexDoublePolynomial(uint32_t coeff_count, NoStorage);
};

}  // namespace ostrel::fhe
