/*
 * Evaluates line polynomials at selected roots of unity through an ordinary FFT. Each line is
 * copied into a work buffer, twisted so that the FFT lands on the roots with exponents 4m + 1,
 * transformed, and written back in the order of the powers of five. The inverse runs the same
 * steps backwards. Columns and rows differ just in their stride and starting points.
 */
#include "ostrel/kernels/special_fft.h"

#include <cmath>
#include <numbers>
#include <vector>

namespace ostrel::fhe {

namespace {

inline Complex mul(Complex a, Complex b) {
    return {a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real()};
}

// (5^j mod 4L - 1) / 4 for j < L.
std::vector<int> power_of_five_index(int L) {
    std::vector<int> index(static_cast<size_t>(L));
    const int64_t modulus = 4 * static_cast<int64_t>(L);
    int64_t p = 1;
    for (int j = 0; j < L; ++j) {
        // Powers of five are 1 modulo 4, so the division is exact. For L = 8 the powers modulo 32
        // are 1, 5, 25, 29, 17, 21, 9, 13 and the indices 0, 1, 6, 7, 4, 5, 2, 3.
        index[j] = static_cast<int>((p - 1) / 4);
        p = p * 5 % modulus;
    }
    return index;
}

// Transforms `lines` lines of length L: line t starts at first(t) and steps by stride.
template <class First>
void transform_lines(Complex* data, int lines, int L, int stride, bool inverse, First first) {
    std::vector<Complex> work(static_cast<size_t>(L));
    const std::vector<int> idx = power_of_five_index(L);
    for (int t = 0; t < lines; ++t) {
        Complex* line = data + first(t);
        if (!inverse) {
            for (int k = 0; k < L; ++k) work[k] = line[static_cast<int64_t>(k) * stride];
            twist(work.data(), L);
            fft_in_place(work.data(), L, false);
            for (int j = 0; j < L; ++j) line[static_cast<int64_t>(j) * stride] = work[idx[j]];
        } else {
            // Scatters with the index table that the forward direction gathers with, which undoes
            // the reordering before the inverse FFT.
            for (int j = 0; j < L; ++j) work[idx[j]] = line[static_cast<int64_t>(j) * stride];
            fft_in_place(work.data(), L, true);
            untwist(work.data(), L);
            for (int k = 0; k < L; ++k) line[static_cast<int64_t>(k) * stride] = work[k];
        }
    }
}

}  // namespace

void special_fft_columns(Complex* data, int a, int b, int c, bool inverse) {
    const int64_t block = static_cast<int64_t>(a) * b;
    // t / b selects the block and t % b the column. With a = 2 and b = 3, t = 4 starts at 6 + 1 =
    // 7.
    transform_lines(data, b * c, a, b, inverse, [&](int t) { return (t / b) * block + t % b; });
}

void special_fft_rows(Complex* data, int a, int b, int c, bool inverse) {
    transform_lines(data, a * c, b, 1, inverse, [&](int t) { return static_cast<int64_t>(t) * b; });
}

void fft_in_place(Complex* values, int n, bool inverse) {
    // The levels below expect bit-reversed input and leave their output in natural order; n must
    // be a power of two.
    bit_reversal_permute(values, n);
    for (int len = 2; len <= n; len <<= 1) {
        const double angle = (inverse ? -2.0 : 2.0) * std::numbers::pi / len;
        const Complex w_len{std::cos(angle), std::sin(angle)};
        for (int start = 0; start < n; start += len) {
            // The twiddle restarts at 1 for every block, so rounding error builds up over at most
            // len / 2 products.
            Complex w{1.0, 0.0};
            for (int j = 0; j < len / 2; ++j) {
                // Both operands are copied before either place is overwritten.
                const Complex u = values[start + j];
                const Complex v = mul(values[start + j + len / 2], w);
                values[start + j] = {u.real() + v.real(), u.imag() + v.imag()};
                values[start + j + len / 2] = {u.real() - v.real(), u.imag() - v.imag()};
                w = mul(w, w_len);
            }
        }
    }
    if (inverse) {
        const double f = 1.0 / n;
        for (int k = 0; k < n; ++k) values[k] = {values[k].real() * f, values[k].imag() * f};
    }
}

void twist(Complex* values, int n) {
    for (int k = 0; k < n; ++k) {
        const double angle = std::numbers::pi * k / (2.0 * n);
        values[k] = mul(values[k], {std::cos(angle), std::sin(angle)});
    }
}

void untwist(Complex* values, int n) {
    for (int k = 0; k < n; ++k) {
        // The opposite angle of twist(), so the two cancel up to rounding.
        const double angle = -std::numbers::pi * k / (2.0 * n);
        values[k] = mul(values[k], {std::cos(angle), std::sin(angle)});
    }
}

}  // namespace ostrel::fhe
