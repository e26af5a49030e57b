// The canonical-embedding steps of CKKS encoding and decoding: the radix-2 complex FFT of length
// M = 2n (whole, or one level at a time), the permutations between slot order and FFT positions, and
// the twist steps that turn the FFT into an evaluation at the odd powers of a 2M-th root of unity.
// Complex values are two doubles, real part first. Range kernels give the same result under any split.
#pragma once

#include <complex>
#include <cstdint>

namespace ostrel::fhe {

using Complex = std::complex<double>;

// Reorders count values in place into bit-reversed order; count below 2 leaves them unchanged.
void bit_reversal_permute(Complex* data, int64_t count);
// The swaps of bit_reversal_permute whose lower index lies in [start, end): pieces covering 0..count give
// the same reordering, and no two pieces touch the same value.
void bit_reversal_permute_range(Complex* data, int64_t count, int64_t start, int64_t end);
// Copies src to dst when they differ, then runs the decimation-in-time butterflies on dst: bit-reversed
// input, natural-order output, no scaling. table holds len roots (fft_roots or inverse_fft_roots).
void complex_fft(const Complex* src, Complex* dst, const Complex* table, int64_t len);
// dst[i] = src[i] / count.
void normalize(const Complex* src, Complex* dst, int64_t count);
// One butterfly level over `blocks` whole blocks of 2 half values; block b's pair j uses table[j blocks].
void unit_fft_stage(const Complex* in, Complex* out, const Complex* table, int64_t half, int64_t blocks);
// end - start butterflies of one level: (in[t], in[t + half]) with twiddles[t stride].
void split_fft_stage(const Complex* in, Complex* out, const Complex* twiddles, int64_t half, int64_t stride,
                     int64_t start, int64_t end);

// Real slots [start, end) to the FFT input: dst[a] = dst[width / 2 - 1 - a] = (src[i], 0) with
// a = slot_to_position[i]; width is the double count of dst.
void pre_permute(const double* src, Complex* dst, const uint64_t* slot_to_position, int64_t width, int64_t start,
                 int64_t end);
// Complex slots: dst[a] = src[i] and its mirror the conjugate (imaginary sign bit flipped).
void pre_permute_complex(const Complex* src, Complex* dst, const uint64_t* slot_to_position, int64_t width,
                         int64_t start, int64_t end);
// dst[k] = Re(e^(i 2k x) src[k]) for k in [start, start + count).
void apply_twister(const Complex* src, double* dst, int64_t count, int64_t start, double x);
// dst[k] = src[k] e^(i 2k x) for k in [start, start + count).
void apply_skewer(const double* src, Complex* dst, int64_t count, int64_t start, double x);
// For positions i in [start, end) with s = position_to_slot[i] < n: dst[s] = Re(src[i]) factor.
void permute_after_ifft_to_double(const Complex* src, double* dst, const uint64_t* position_to_slot, int64_t n,
                                  int64_t start, int64_t end, double factor);
// The same keeping both parts: dst[s] = src[i] factor.
void permute_after_ifft_to_complex_double(const Complex* src, Complex* dst, const uint64_t* position_to_slot, int64_t n,
                                          int64_t start, int64_t end, double factor);

}  // namespace ostrel::fhe
