#include "ostrel/kernels/rns_conversion.h"

#include <algorithm>
#include <cmath>

#include "ostrel/kernels/kernel_paths.h"
#include "ostrel/kernels/simd_level.h"

namespace ostrel::fhe {

namespace kernel_paths {

void magnitude_residues_portable(const uint64_t* m, const uint64_t* neg, int64_t* out, uint64_t q, uint64_t quotient,
                                 int64_t n) {
    for (int64_t j = 0; j < n; ++j) {
        const auto estimate = static_cast<uint64_t>((static_cast<unsigned __int128>(m[j]) * quotient) >> 64);
        uint64_t r = m[j] - estimate * q;
        if (r >= q) r -= q;
        out[j] = static_cast<int64_t>(neg[j] != 0 ? q - r : r);
    }
}

void wide_magnitude_residues_portable(const uint64_t* high, const uint64_t* low, const uint64_t* neg, int64_t* out,
                                      const WideShoupConstants& shoup, int64_t n) {
    const uint64_t q = shoup.q, quotient = shoup.quotient, k = shoup.k, k_quotient = shoup.k_quotient;
    auto remainder = [q, quotient](uint64_t m) {
        const auto estimate = static_cast<uint64_t>((static_cast<unsigned __int128>(m) * quotient) >> 64);
        const uint64_t r = m - estimate * q;
        return r >= q ? r - q : r;
    };
    for (int64_t j = 0; j < n; ++j) {
        const auto estimate = static_cast<uint64_t>((static_cast<unsigned __int128>(high[j]) * k_quotient) >> 64);
        uint64_t t = high[j] * k - estimate * q;
        if (t >= q) t -= q;
        uint64_t r = t + remainder(low[j]);
        if (r >= q) r -= q;
        out[j] = static_cast<int64_t>(neg[j] != 0 ? q - r : r);
    }
}

}  // namespace kernel_paths

namespace {

inline int64_t pmod(int64_t a, int64_t b) { return ((a % b) + b) % b; }

inline uint64_t mul_mod_u(uint64_t a, uint64_t b, uint64_t q) {
    return static_cast<uint64_t>(static_cast<unsigned __int128>(a) * b % q);
}

// floor(|c|) of a finite long double as significand x 2^shift, the significand below 2^64.
struct FloorParts {
    uint64_t significand = 0;
    int shift = 0;  // >= 0; the value is significand << shift
};

FloorParts floor_parts(long double c) {
    const long double a = std::fabs(c);
    if (!(a >= 1.0L)) return {};
    int e = 0;
    const long double f = std::frexp(a, &e);  // a = f 2^e, f in [0.5, 1)
    // The 64-bit significand of an extended-precision value is exact as an integer.
    const auto m = static_cast<uint64_t>(std::ldexp(f, 64));
    if (e >= 64) return {m, e - 64};
    return {m >> (64 - e), 0};
}

// floor(|c|) mod q, by 128-bit remainders (rows past the tables below).
uint64_t floor_abs_mod(const FloorParts& p, uint64_t q) {
    uint64_t r = p.significand % q;
    uint64_t base = 2 % q;
    for (int e = p.shift; e > 0; e >>= 1) {
        if (e & 1) r = mul_mod_u(r, base, q);
        base = mul_mod_u(base, base, q);
    }
    return r;
}

// x c mod q for a fixed c < q and any 64-bit x, from c' = floor(c 2^64 / q) (Shoup's product; q < 2^63).
struct ModConstant {
    uint64_t c = 0;
    uint64_t quotient = 0;

    ModConstant() = default;
    ModConstant(uint64_t c_, uint64_t q)
        : c(c_), quotient(static_cast<uint64_t>((static_cast<unsigned __int128>(c_) << 64) / q)) {}
    uint64_t times(uint64_t x, uint64_t q) const {
        const auto estimate = static_cast<uint64_t>((static_cast<unsigned __int128>(x) * quotient) >> 64);
        const uint64_t r = x * c - estimate * q;  // in [0, 2q)
        return r >= q ? r - q : r;
    }
};

// floor(|c|) mod q for one modulus with precomputed constants: the significand times 1, then times
// 2^(2^k) mod q for every bit k of the shift. Every step is the canonical residue, so the result is the one
// floor_abs_mod computes. The powers are made up to the largest shift met so far.
class FloorModulus {
public:
    FloorModulus() = default;
    explicit FloorModulus(uint64_t q) : q_(q), one_(1 % q, q) {}
    // floor(2^64 / q): Shoup's quotient of the factor 1.
    uint64_t quotient() const { return one_.quotient; }
    uint64_t of(const FloorParts& p) {
        uint64_t r = one_.times(p.significand, q_);
        for (int k = 0, e = p.shift; e > 0; ++k, e >>= 1) {
            if (k == ready_) {
                const uint64_t base = k == 0 ? 2 % q_ : mul_mod_u(powers_[k - 1].c, powers_[k - 1].c, q_);
                powers_[k] = ModConstant(base, q_);
                ++ready_;
            }
            if (e & 1) r = powers_[k].times(r, q_);
        }
        return r;
    }

private:
    // Shifts of finite long doubles stay below 2^14.
    static constexpr int kBits = 15;
    uint64_t q_ = 1;
    ModConstant one_;
    ModConstant powers_[kBits];
    int ready_ = 0;
};

// The rows the all-rows conversion keeps constants for on its stack; longer lists take the remainders.
constexpr int kMaxConstantRows = 64;

}  // namespace

void double_to_rns(const double* values, int64_t* const* rows, const int64_t* q, int count, int64_t start,
                   int64_t end) {
    constexpr double kTwo62 = 4611686018427387904.0;
    for (int64_t j = start; j < end; ++j) {
        const double x = values[j];
        const double y = x + 0.5;
        if (std::fabs(x) < kTwo62) {
            const auto z = static_cast<int64_t>(y);
            for (int i = 0; i < count; ++i) rows[i][j] = pmod(z, q[i]);
        } else if (!std::isfinite(x)) {
            for (int i = 0; i < count; ++i) rows[i][j] = 0;
        } else {
            int e = 0;
            const double f = std::frexp(y, &e);
            const auto d = static_cast<int64_t>(f * 4503599627370496.0);  // 2^52
            for (int i = 0; i < count; ++i) {
                int64_t r = pmod(d, q[i]);
                for (int t = 0; t < e - 52; ++t) r = static_cast<int64_t>((static_cast<__int128>(r) * 2) % q[i]);
                rows[i][j] = r;
            }
        }
    }
}

void cast_double_to_int_with_scale(const double* values, int64_t* out, int64_t start, int64_t end, long double s) {
    for (int64_t j = start; j < end; ++j) out[j] = static_cast<int64_t>(s * static_cast<long double>(values[j]));
}

void apply_scale(const int64_t* in, int64_t* out, int64_t start, int64_t end, long double s) {
    for (int64_t j = start; j < end; ++j) out[j] = static_cast<int64_t>(s * static_cast<long double>(in[j]));
}

void double_to_rns_with_scale(const double* values, int64_t* out, int64_t q, int64_t start, int64_t end,
                              long double s) {
    FloorModulus modulus(static_cast<uint64_t>(q));
    for (int64_t j = start; j < end; ++j) {
        const long double c = s * static_cast<long double>(values[j]);
        if (!std::isfinite(c)) {
            out[j] = 0;
            continue;
        }
        const auto r = static_cast<int64_t>(modulus.of(floor_parts(c)));
        out[j] = c < 0 ? q - r : r;
    }
}

void double_to_rns_with_scale_all_rows(const double* values, int64_t* const* rows, const int64_t* q, int count,
                                       int64_t start, int64_t end, long double s) {
    if (count > kMaxConstantRows) {
        for (int64_t j = start; j < end; ++j) {
            const long double c = s * static_cast<long double>(values[j]);
            const FloorParts parts = std::isfinite(c) ? floor_parts(c) : FloorParts{};
            for (int i = 0; i < count; ++i) {
                const auto r = static_cast<int64_t>(floor_abs_mod(parts, static_cast<uint64_t>(q[i])));
                rows[i][j] = !std::isfinite(c) ? 0 : (c < 0 ? q[i] - r : r);
            }
        }
        return;
    }
    FloorModulus moduli[kMaxConstantRows];
    for (int i = 0; i < count; ++i) moduli[i] = FloorModulus(static_cast<uint64_t>(q[i]));
    // Blocks whose products all lie below 2^128 in magnitude (every scaled message coefficient of a usual
    // scale, one or two primes wide) take each row's remainders in one vector pass over the products'
    // 64-bit words; a block with a larger one goes word by word through the moduli's powers of two. Both
    // give floor(|c|) mod q.
    constexpr int64_t kBlock = 256;
    uint64_t low[kBlock];
    uint64_t high[kBlock];
    uint64_t negative[kBlock];
    // 2^64 mod q and its Shoup quotient, made for the rows on the first block that needs them.
    uint64_t word_factor[kMaxConstantRows];
    uint64_t word_quotient[kMaxConstantRows];
    bool word_factors_ready = false;
    const SimdLevel level = supported_simd_level();
    const auto residues = level == SimdLevel::avx512 ? kernel_paths::magnitude_residues_avx512
                          : level == SimdLevel::avx2 ? kernel_paths::magnitude_residues_avx2
                                                     : kernel_paths::magnitude_residues_portable;
    const auto wide_residues = level == SimdLevel::avx512 ? kernel_paths::wide_magnitude_residues_avx512
                               : level == SimdLevel::avx2 ? kernel_paths::wide_magnitude_residues_avx2
                                                          : kernel_paths::wide_magnitude_residues_portable;
    for (int64_t block = start; block < end; block += kBlock) {
        const int64_t len = std::min(kBlock, end - block);
        bool fits = true;
        bool wide = false;
        for (int64_t t = 0; t < len && fits; ++t) {
            const long double c = s * static_cast<long double>(values[block + t]);
            low[t] = 0;
            high[t] = 0;
            negative[t] = 0;
            // A non-finite product is 0 in every row, as a zero magnitude that is not negated.
            if (!std::isfinite(c)) continue;
            negative[t] = c < 0 ? 1 : 0;
            const long double a = std::fabs(c);
            // Below 2^64 the truncation is floor(|c|) exactly, the integer floor_parts would give.
            if (a < 0x1p64L) {
                low[t] = static_cast<uint64_t>(a);
                continue;
            }
            fits = a < 0x1p128L;
            if (!fits) break;
            // From 2^64 a long double is an integer, and so are both its words, which the scalings and the
            // subtraction below give exactly.
            wide = true;
            high[t] = static_cast<uint64_t>(a * 0x1p-64L);
            low[t] = static_cast<uint64_t>(a - static_cast<long double>(high[t]) * 0x1p64L);
        }
        if (fits) {
            if (wide && !word_factors_ready) {
                for (int i = 0; i < count; ++i) {
                    const auto qi = static_cast<uint64_t>(q[i]);
                    word_factor[i] = static_cast<uint64_t>((static_cast<unsigned __int128>(1) << 64) % qi);
                    word_quotient[i] =
                        static_cast<uint64_t>((static_cast<unsigned __int128>(word_factor[i]) << 64) / qi);
                }
                word_factors_ready = true;
            }
            for (int i = 0; i < count; ++i) {
                if (q[i] == 1) {
                    // Every residue is 0, so a negative product writes q = 1.
                    for (int64_t t = 0; t < len; ++t) rows[i][block + t] = negative[t] != 0 ? 1 : 0;
                    continue;
                }
                const auto qi = static_cast<uint64_t>(q[i]);
                if (wide)
                    wide_residues(high, low, negative, rows[i] + block,
                                  {.q = qi,
                                   .quotient = moduli[i].quotient(),
                                   .k = word_factor[i],
                                   .k_quotient = word_quotient[i]},
                                  len);
                else
                    residues(low, negative, rows[i] + block, qi, moduli[i].quotient(), len);
            }
            continue;
        }
        for (int64_t j = block; j < block + len; ++j) {
            const long double c = s * static_cast<long double>(values[j]);
            if (!std::isfinite(c)) {
                for (int i = 0; i < count; ++i) rows[i][j] = 0;
                continue;
            }
            const FloorParts parts = floor_parts(c);
            for (int i = 0; i < count; ++i) {
                const auto r = static_cast<int64_t>(moduli[i].of(parts));
                rows[i][j] = c < 0 ? q[i] - r : r;
            }
        }
    }
}

}  // namespace ostrel::fhe
