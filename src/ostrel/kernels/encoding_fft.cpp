/*
 * Runs a radix-2 complex FFT on caller-owned buffers, with the index shuffles and the cos and sin
 * rotations that go around it. One butterfly is shared by complex_fft, which walks through the
 * levels itself, and by the two stage functions, which do one level or a piece of one. The levels
 * expect data already in bit-reversed order and must run from the smallest span up. No state is
 * kept between calls; roots and index maps come in as tables.
 */
#include "ostrel/kernels/encoding_fft.h"

#include <cmath>
#include <cstring>

#include "ostrel/kernels/dcheck.h"

namespace ostrel::fhe {

namespace {

// Written out so that the product is the plain formula (no special-value handling of std::complex).
inline Complex mul(Complex a, Complex b) {
    return {a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real()};
}

// x and y are taken by value: lo and hi may be the very elements they came from.
inline void butterfly(Complex x, Complex y, Complex w, Complex& lo, Complex& hi) {
    // One product serves both outputs, because the root half a turn past w is -w.
    const Complex t = mul(w, y);
    lo = {x.real() + t.real(), x.imag() + t.imag()};
    hi = {x.real() - t.real(), x.imag() - t.imag()};
}

}  // namespace

void bit_reversal_permute(Complex* data, int64_t count) {
    OSTREL_DCHECK(count >= 0 && (count & (count - 1)) == 0);
    if (count < 2) return;
    for (int64_t i = 1, j = 0; i < count; ++i) {
        // j is the bit reversal of i, stepped by adding one at the top bit and carrying downwards:
        // leading ones are cleared, then the first zero is set. For count 8, i = 1, 2, 3 gives j =
        // 4, 2, 6.
        int64_t bit = count >> 1;
        for (; j & bit; bit >>= 1) j ^= bit;
        j ^= bit;
        // Swapping only from the smaller index keeps the later visit to the same pair from undoing
        // the swap.
        if (i < j) std::swap(data[i], data[j]);
    }
}

void bit_reversal_permute_range(Complex* data, int64_t count, int64_t start, int64_t end) {
    OSTREL_DCHECK(count >= 0 && (count & (count - 1)) == 0);
    OSTREL_DCHECK(0 <= start && start <= end && end <= count);
    if (count < 2 || start >= end) return;
    int64_t j = 0;
    // A piece can begin anywhere, so j is first built by reversing start bit by bit: count 8 and
    // start 3 give 6.
    for (int64_t bit = count >> 1, low = 1; bit > 0; bit >>= 1, low <<= 1)
        if ((start & low) != 0) j |= bit;
    for (int64_t i = start;;) {
        if (i < j) std::swap(data[i], data[j]);
        if (++i == end) break;
        int64_t bit = count >> 1;
        for (; j & bit; bit >>= 1) j ^= bit;
        j ^= bit;
    }
}

void complex_fft(const Complex* src, Complex* dst, const Complex* table, int64_t len) {
    OSTREL_DCHECK(src != nullptr && dst != nullptr && table != nullptr);
    OSTREL_DCHECK(len >= 1 && (len & (len - 1)) == 0);
    if (src != dst) std::memcpy(static_cast<void*>(dst), src, sizeof(Complex) * static_cast<size_t>(len));
    // span x stride stays equal to len, so one table serves every level: for len 8 the strides are
    // 4, 2, 1 and the largest index read is 3. A len of 1 skips the loop.
    for (int64_t span = 2, stride = len / 2; span <= len; span *= 2, stride /= 2) {
        const int64_t half = span / 2;
        for (int64_t b = 0; b < len; b += span)
            for (int64_t j = 0; j < half; ++j)
                butterfly(dst[b + j], dst[b + j + half], table[j * stride], dst[b + j], dst[b + j + half]);
    }
}

void normalize(const Complex* src, Complex* dst, int64_t count) {
    const auto c = static_cast<double>(count);
    for (int64_t i = 0; i < count; ++i) dst[i] = {src[i].real() / c, src[i].imag() / c};
}

void unit_fft_stage(const Complex* in, Complex* out, const Complex* table, int64_t half, int64_t blocks) {
    for (int64_t b = 0; b < blocks; ++b) {
        const int64_t base = 2 * half * b;
        for (int64_t j = 0; j < half; ++j) {
            const Complex x = in[base + j];
            const Complex y = in[base + j + half];
            // blocks doubles as the table step, which equals the stride in complex_fft when 2 x
            // half x blocks is the FFT length: half 2 and blocks 2 read entries 0 and 2.
            butterfly(x, y, table[j * blocks], out[base + j], out[base + j + half]);
        }
    }
}

void split_fft_stage(const Complex* in, Complex* out, const Complex* twiddles, int64_t half, int64_t stride,
                     int64_t start, int64_t end) {
    // start and end only set the number of pairs; neither is added to an index, so the pointers
    // must already stand at the piece's first pair and root.
    for (int64_t t = 0; t < end - start; ++t) {
        const Complex x = in[t];
        const Complex y = in[t + half];
        butterfly(x, y, twiddles[t * stride], out[t], out[t + half]);
    }
}

void pre_permute(const double* src, Complex* dst, const uint64_t* slot_to_position, int64_t width, int64_t start,
                 int64_t end) {
    // width / 2 is the number of complex values: width 16 gives mirror 7, so position 2 pairs with
    // 5.
    const int64_t mirror = width / 2 - 1;
    for (int64_t i = start; i < end; ++i) {
        const auto a = static_cast<int64_t>(slot_to_position[i]);
        dst[a] = {src[i], 0.0};
        dst[mirror - a] = {src[i], 0.0};
    }
}

void pre_permute_complex(const Complex* src, Complex* dst, const uint64_t* slot_to_position, int64_t width,
                         int64_t start, int64_t end) {
    const int64_t mirror = width / 2 - 1;
    for (int64_t i = start; i < end; ++i) {
        const auto a = static_cast<int64_t>(slot_to_position[i]);
        dst[a] = src[i];
        dst[mirror - a] = {src[i].real(), -src[i].imag()};
    }
}

void apply_twister(const Complex* src, double* dst, int64_t count, int64_t start, double x) {
    for (int64_t k = start; k < start + count; ++k) {
        // k is the absolute index, not the offset within the piece, so the angle does not depend
        // on how the range is split.
        const double angle = static_cast<double>(2 * k) * x;
        dst[k] = std::cos(angle) * src[k].real() - std::sin(angle) * src[k].imag();
    }
}

void apply_skewer(const double* src, Complex* dst, int64_t count, int64_t start, double x) {
    for (int64_t k = start; k < start + count; ++k) {
        const double angle = static_cast<double>(2 * k) * x;
        dst[k] = {src[k] * std::cos(angle), src[k] * std::sin(angle)};
    }
}

void permute_after_ifft_to_double(const Complex* src, double* dst, const uint64_t* position_to_slot, int64_t n,
                                  int64_t start, int64_t end, double factor) {
    for (int64_t i = start; i < end; ++i) {
        const uint64_t s = position_to_slot[i];
        // Positions mapped to n or above are dropped: with n = 4, an entry of 2 writes dst[2] and
        // an entry of 5 writes nothing.
        if (s < static_cast<uint64_t>(n)) dst[s] = src[i].real() * factor;
    }
}

void permute_after_ifft_to_complex_double(const Complex* src, Complex* dst, const uint64_t* position_to_slot, int64_t n,
                                          int64_t start, int64_t end, double factor) {
    for (int64_t i = start; i < end; ++i) {
        const uint64_t s = position_to_slot[i];
        if (s < static_cast<uint64_t>(n)) dst[s] = {src[i].real() * factor, src[i].imag() * factor};
    }
}

}  // namespace ostrel::fhe
