#include "ostrel/exec/rns_to_double.h"

#include <vector>

namespace ostrel::fhe {

namespace {

constexpr uint64_t kR = uint64_t{1} << 62;

inline uint64_t mul_mod_r(int64_t x, int64_t q) {
    return static_cast<uint64_t>(static_cast<__int128>(x) * static_cast<__int128>(kR) % q);
}

inline WideUInt word(uint64_t x) { return WideUInt::normalize({static_cast<WideUInt::Cell>(x)}); }

}  // namespace

void rns_to_double(const int64_t* const* rows, double* out, const int64_t* q, const WideUInt& P, const WideUInt& H,
                   const WideUInt* F, uint64_t m_prime, int count, int64_t start, int64_t end) {
    for (int64_t j = start; j < end; ++j) {
        WideUInt v = word(0);
        for (int i = 0; i < count; ++i) v = WideUInt::add(v, WideUInt::multiply(F[i], mul_mod_r(rows[i][j], q[i])));
        const WideUInt r = WideUInt::montgomery_reduce(v, P, m_prime);
        out[j] =
            WideUInt::greater_equal(r, H) ? -WideUInt::to_double(WideUInt::subtract(P, r)) : WideUInt::to_double(r);
    }
}

void rns_to_double_with_power_of_two(const int64_t* const* rows, double* out, const int64_t* q, const WideUInt& P,
                                     const WideUInt* F, uint64_t m_prime, int count, int64_t start, int64_t end) {
    const auto m = static_cast<uint64_t>(q[0]);
    const int64_t k = static_cast<int64_t>(kR / m);
    const WideUInt T = WideUInt::multiply(P, m >> 1);
    const WideUInt U = WideUInt::multiply(P, m);
    for (int64_t j = start; j < end; ++j) {
        const int64_t x0 = rows[0][j];
        WideUInt v = word(0);
        for (int i = 1; i < count; ++i) {
            int64_t d = rows[i][j] - static_cast<int64_t>(static_cast<uint64_t>(x0) % static_cast<uint64_t>(q[i]));
            d = d < 0 ? d + q[i] : d;
            const auto t = static_cast<uint64_t>(static_cast<__int128>(d) * k % q[i]);
            v = WideUInt::add(v, WideUInt::multiply(F[i - 1], t));
        }
        const WideUInt y = WideUInt::montgomery_reduce(v, P, m_prime);
        const WideUInt X = WideUInt::add(WideUInt::multiply(y, m), word(static_cast<uint64_t>(x0)));
        out[j] =
            WideUInt::greater_equal(X, T) ? -WideUInt::to_double(WideUInt::subtract(U, X)) : WideUInt::to_double(X);
    }
}

}  // namespace ostrel::fhe
