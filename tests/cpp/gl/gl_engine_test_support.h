// Helpers of the MorvoEngine suites: one engine of shape (16, 16, 16) per binary with its secret key,
// random blocks, the plain references of the block operations (numpy's roll, transpose, conj and
// matmul over the last two axes) and precision in bits.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "gl_test_support.h"
#include "ostrel/gl/morvo_engine.h"

namespace ostrel::fhe::gl_test {

using Complex = std::complex<double>;

// Shape (16, 16, 16) under preset 26, top level 11.
inline MorvoEngine& engine() {
    static const std::unique_ptr<MorvoEngine> e = create_morvo_engine(config_p17());
    return *e;
}
inline const SecretKey4D& secret_key() {
    static const std::unique_ptr<SecretKey4D> k = engine().create_secret_key();
    return *k;
}

inline std::vector<double> random_reals(int64_t count, unsigned seed, double bound = 1.0) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(-bound, bound);
    std::vector<double> v(static_cast<size_t>(count));
    for (double& x : v) x = u(rng);
    return v;
}

// |z| < 1.
inline std::vector<Complex> random_complex(int64_t count, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(-0.7, 0.7);
    std::vector<Complex> v(static_cast<size_t>(count));
    for (Complex& x : v) x = {u(rng), u(rng)};
    return v;
}

// A block of shape (depth count, n, n) in the slot order of the encoder: A[d][x][y] is element
// (d n + x) n + y, x on the width axis (1), y on the height axis (2).
template <class T>
struct Block {
    int64_t depth;
    int64_t n;
    std::vector<T> v;
    Block(int64_t depth_count, int64_t n_, std::vector<T> values) : depth(depth_count), n(n_), v(std::move(values)) {}
    T& at(int64_t d, int64_t x, int64_t y) { return v[static_cast<size_t>((d * n + x) * n + y)]; }
    const T& at(int64_t d, int64_t x, int64_t y) const { return v[static_cast<size_t>((d * n + x) * n + y)]; }
};

template <class T>
Block<T> block(const MorvoEngine& e, std::vector<T> values) {
    return Block<T>(e.parameters().depth_count(), e.parameters().width() / 2, std::move(values));
}

// np.roll(A, s, axis): out[i] = A[i - s] along the axis.
template <class T>
std::vector<T> roll(const Block<T>& a, int64_t s, int axis) {
    Block<T> out = a;
    const int64_t len = axis == 0 ? a.depth : a.n;
    auto wrap = [&](int64_t i) { return ((i - s) % len + len) % len; };
    for (int64_t d = 0; d < a.depth; ++d)
        for (int64_t x = 0; x < a.n; ++x)
            for (int64_t y = 0; y < a.n; ++y)
                out.at(d, x, y) = axis == 0   ? a.at(wrap(d), x, y)
                                  : axis == 1 ? a.at(d, wrap(x), y)
                                              : a.at(d, x, wrap(y));
    return out.v;
}

// np.transpose(A, (0, 2, 1)), conjugated when asked.
inline std::vector<Complex> transposed(const Block<Complex>& a, bool conjugated) {
    Block<Complex> out = a;
    for (int64_t d = 0; d < a.depth; ++d)
        for (int64_t x = 0; x < a.n; ++x)
            for (int64_t y = 0; y < a.n; ++y) out.at(d, x, y) = conjugated ? std::conj(a.at(d, y, x)) : a.at(d, y, x);
    return out.v;
}

// np.matmul(A, B): the product of the n x n matrices of every depth layer.
inline std::vector<Complex> matmul(const Block<Complex>& a, const Block<Complex>& b) {
    Block<Complex> out = a;
    for (int64_t d = 0; d < a.depth; ++d)
        for (int64_t x = 0; x < a.n; ++x)
            for (int64_t y = 0; y < a.n; ++y) {
                Complex s = 0;
                for (int64_t k = 0; k < a.n; ++k) s += a.at(d, x, k) * b.at(d, k, y);
                out.at(d, x, y) = s;
            }
    return out.v;
}

template <class T>
double max_abs(const std::vector<T>& v) {
    double m = 0;
    for (const T& x : v) m = std::max(m, static_cast<double>(std::abs(x)));
    return m;
}

// -log2 of the largest absolute error, relative to `scale`.
template <class T>
double precision_bits(const std::vector<T>& want, const std::vector<T>& have, double scale = 1.0) {
    EXPECT_EQ(want.size(), have.size());
    double worst = 0;
    for (size_t i = 0; i < std::min(want.size(), have.size()); ++i)
        worst = std::max(worst, static_cast<double>(std::abs(want[i] - have[i])));
    return worst == 0 ? std::numeric_limits<double>::infinity() : -std::log2(worst / scale);
}

// Every word of every polynomial equal (a copy, or the same computation).
inline bool same_words(const Data4D& a, const Data4D& b) {
    if (a.moduli_id() != b.moduli_id() || a.flags() != b.flags() || a.polynomial_count() != b.polynomial_count() ||
        a.row_count() != b.row_count())
        return false;
    for (int p = 0; p < a.polynomial_count(); ++p)
        for (int r = 0; r < a.row_count(); ++r)
            if (!std::equal(a.polynomial(p)->row(r), a.polynomial(p)->row(r) + a.limb_size(), b.polynomial(p)->row(r)))
                return false;
    return true;
}

}  // namespace ostrel::fhe::gl_test
