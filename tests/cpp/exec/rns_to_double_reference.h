// Test helper: the centred CRT value of a column of residue rows computed with one WideUInt per position, as
// decoding computed it before its fixed-width kernels: the reference they must match bit for bit.
#pragma once

#include <cstdint>

#include "ostrel/params/wide_uint.h"

namespace ostrel::fhe::test {

// Turns one column of residues into a signed double with integers of variable length. Both
// functions add up multiples of the CRT factors, apply a single Montgomery reduction by P, and
// subtract the full modulus from values at or above a threshold. The second keeps a leading
// power-of-two modulus out of the sum and joins its residue on afterwards.
inline constexpr uint64_t kReferenceR = uint64_t{1} << 62;

inline WideUInt reference_word(uint64_t x) { return WideUInt::normalize({static_cast<WideUInt::Cell>(x)}); }

inline double reference_value(const int64_t* const* rows, int64_t j, const int64_t* q, const WideUInt& P,
                              const WideUInt& H, const WideUInt* F, uint64_t m_prime, int count) {
    WideUInt v = reference_word(0);
    for (int i = 0; i < count; ++i) {
        // The factor 2^62 put in here cancels the division by 2^62 in montgomery_reduce.
        const auto t =
            static_cast<uint64_t>(static_cast<__int128>(rows[i][j]) * static_cast<__int128>(kReferenceR) % q[i]);
        v = WideUInt::add(v, WideUInt::multiply(F[i], t));
    }
    const WideUInt r = WideUInt::montgomery_reduce(v, P, m_prime);
    return WideUInt::greater_equal(r, H) ? -WideUInt::to_double(WideUInt::subtract(P, r)) : WideUInt::to_double(r);
}

inline double reference_value_with_power_of_two(const int64_t* const* rows, int64_t j, const int64_t* q,
                                                const WideUInt& P, const WideUInt* F, uint64_t m_prime, int count) {
    const auto m = static_cast<uint64_t>(q[0]);
    // The division is exact only because m is a power of two; then d * k stands for (x - x0) / m,
    // times 2^62, modulo q[i].
    const auto k = static_cast<int64_t>(kReferenceR / m);
    const int64_t x0 = rows[0][j];
    WideUInt v = reference_word(0);
    for (int i = 1; i < count; ++i) {
        int64_t d = rows[i][j] - static_cast<int64_t>(static_cast<uint64_t>(x0) % static_cast<uint64_t>(q[i]));
        d = d < 0 ? d + q[i] : d;
        const auto t = static_cast<uint64_t>(static_cast<__int128>(d) * k % q[i]);
        v = WideUInt::add(v, WideUInt::multiply(F[i - 1], t));
    }
    const WideUInt y = WideUInt::montgomery_reduce(v, P, m_prime);
    const WideUInt X = WideUInt::add(WideUInt::multiply(y, m), reference_word(static_cast<uint64_t>(x0)));
    // m is even, so T is exactly half of U.
    const WideUInt T = WideUInt::multiply(P, m >> 1);
    const WideUInt U = WideUInt::multiply(P, m);
    return WideUInt::greater_equal(X, T) ? -WideUInt::to_double(WideUInt::subtract(U, X)) : WideUInt::to_double(X);
}

}  // namespace ostrel::fhe::test
