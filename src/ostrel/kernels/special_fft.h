// The special FFT of the GL encoder: for every line of a block (a column or a row) it evaluates the line
// polynomial at the 4L-th roots e^(i pi 5^j / 2L) (coefficients to slots, inverse = false) or inverts that
// (inverse = true). data holds c consecutive blocks of a x b complex values, row-major.
#pragma once

#include <cstdint>

#include "ostrel/kernels/encoding_fft.h"

namespace ostrel::fhe {

// Transforms every column (length a, stride b) of every block.
void special_fft_columns(Complex* data, int a, int b, int c, bool inverse);
// Transforms every row (length b, contiguous) of every block.
void special_fft_rows(Complex* data, int a, int b, int c, bool inverse);

// In-place radix-2 FFT of n values: bit reversal, then levels with the root e^(+2 pi i / len) (forward) or
// e^(-2 pi i / len) (inverse, followed by the factor 1/n), the running twiddle multiplied per butterfly.
void fft_in_place(Complex* values, int n, bool inverse);
// values[k] *= e^(+i pi k / 2n).
void twist(Complex* values, int n);
// values[k] *= e^(-i pi k / 2n).
void untwist(Complex* values, int n);

}  // namespace ostrel::fhe
