/*
 * Arithmetic on positive reals held as a lower and an upper bound, each a 256-bit integer
 * significand times a power of two. Each product or quotient is formed exactly in wider words,
 * with any division remainder noted, and make_bound then normalizes it and cuts it back to four
 * words, downward for the lower bound and upward for the upper. Errors therefore only widen the
 * interval, and to_long_double rounds once at the end, throwing if the two bounds disagree. Zero
 * is rejected on entry because a normalized significand needs a leading one.
 */
#include "ostrel/ckks/core/scale_enclosure.h"

#include <cmath>
#include <limits>
#include <stdexcept>

namespace ostrel::fhe {

static_assert(std::numeric_limits<long double>::digits == 64, "level scales are defined in x87 extended precision");

namespace {

using u128 = unsigned __int128;

enum class Direction { down, up };

constexpr int kWords = 4;
// The full product of two four-word significands takes eight words, the longest input make_bound
// receives.
constexpr int kMaxWords = 2 * kWords;

// The integer words[0 .. n) (least significant first) times 2^exponent, cut to a 256-bit
// significand in `direction`. `sticky` reports nonzero bits already dropped below words[0].
template <class Bound>
Bound make_bound(const uint64_t* words, int n, int64_t exponent, bool sticky, Direction direction) {
    int top = n - 1;
    while (top >= 0 && words[top] == 0) --top;
    if (top < 0) throw std::logic_error("ScaleEnclosure: the value vanished.");

    // Shift left so that the leading one sits at bit 63 of word `top`.
    uint64_t shifted[kMaxWords + 1] = {};
    const int lead = __builtin_clzll(words[top]);
    for (int i = 0; i <= top; ++i) {
        // Shifting a 64-bit word by 64 is undefined, so a zero lead takes the unshifted path.
        const uint64_t below = (lead != 0 && i > 0) ? words[i - 1] >> (64 - lead) : 0;
        shifted[i] = (lead != 0 ? words[i] << lead : words[i]) | below;
    }
    exponent -= lead;

    Bound b;
    bool dropped = sticky;
    for (int k = 0; k < kWords; ++k) {
        // Inputs shorter than four words are padded with zeros at the low end. For the single word
        // 5, top is 0 and lead is 61, so word 3 becomes 5 << 61 and the exponent -61 - 192 = -253,
        // which is 5 again.
        const int src = top - (kWords - 1) + k;
        b.significand[k] = src >= 0 ? shifted[src] : 0;
    }
    for (int i = 0; i <= top - kWords; ++i) dropped = dropped || shifted[i] != 0;
    b.exponent = exponent + 64 * static_cast<int64_t>(top - (kWords - 1));

    // Truncation is already the downward rounding; upward adds one unit in the last place, and
    // only if something nonzero was lost, so exact results keep equal bounds.
    if (dropped && direction == Direction::up) {
        int k = 0;
        while (k < kWords && ++b.significand[k] == 0) ++k;
        if (k == kWords) {  // carried out of the top word: the significand became 2^256
            b.significand[kWords - 1] = uint64_t{1} << 63;
            b.exponent += 1;
        }
    }
    return b;
}

// Round to nearest, ties to even, on the top 64 bits of the significand.
long double round_to_extended(const uint64_t* s, int64_t exponent) {
    uint64_t m = s[3];
    const bool half = (s[2] >> 63) != 0;
    // The shift discards the half bit itself, leaving only what lies below it.
    const bool rest = (s[2] << 1) != 0 || s[1] != 0 || s[0] != 0;
    if (half && (rest || (m & 1) != 0)) {
        // An all-ones m wraps to zero, meaning 2^64, which is stored as 2^63 with the exponent one
        // higher.
        if (++m == 0) {
            m = uint64_t{1} << 63;
            exponent += 1;
        }
    }
    return std::ldexp(static_cast<long double>(m), static_cast<int>(exponent + 192));
}

}  // namespace

ScaleEnclosure ScaleEnclosure::of(uint64_t v) {
    if (v == 0) throw std::invalid_argument("ScaleEnclosure: zero is not supported.");
    const Bound b = make_bound<Bound>(&v, 1, 0, false, Direction::down);
    return {b, b};
}

ScaleEnclosure ScaleEnclosure::of_double(double v) {
    if (!(v > 0) || !std::isfinite(v)) {
        throw std::invalid_argument("ScaleEnclosure: the value must be finite and positive.");
    }
    int e = 0;
    const double fraction = std::frexp(v, &e);  // v = fraction x 2^e, fraction in [0.5, 1)
    // A double has at most 53 significant bits, so the scaled fraction is an integer and the cast
    // loses nothing.
    const auto m = static_cast<uint64_t>(std::ldexp(fraction, 53));
    return of(m).times_power_of_two(e - 53);
}

ScaleEnclosure ScaleEnclosure::power_of_two(int64_t k) { return of(1).times_power_of_two(k); }

ScaleEnclosure ScaleEnclosure::times(uint64_t k) const {
    if (k == 0) throw std::invalid_argument("ScaleEnclosure: zero is not supported.");
    auto product = [k](const Bound& a, Direction d) {
        uint64_t w[kWords + 1];
        uint64_t carry = 0;
        for (int i = 0; i < kWords; ++i) {
            const u128 t = static_cast<u128>(a.significand[i]) * k + carry;
            w[i] = static_cast<uint64_t>(t);
            carry = static_cast<uint64_t>(t >> 64);
        }
        w[kWords] = carry;
        return make_bound<Bound>(w, kWords + 1, a.exponent, false, d);
    };
    return {product(lower_, Direction::down), product(upper_, Direction::up)};
}

ScaleEnclosure ScaleEnclosure::times(const ScaleEnclosure& other) const {
    auto product = [](const Bound& a, const Bound& b, Direction d) {
        uint64_t w[kMaxWords] = {};
        for (int i = 0; i < kWords; ++i) {
            uint64_t carry = 0;
            for (int j = 0; j < kWords; ++j) {
                // Cannot overflow: (2^64 - 1)^2 + 2(2^64 - 1) = 2^128 - 1.
                const u128 t = static_cast<u128>(a.significand[i]) * b.significand[j] + w[i + j] + carry;
                w[i + j] = static_cast<uint64_t>(t);
                carry = static_cast<uint64_t>(t >> 64);
            }
            // Earlier rows reached only word i + 3, so this word is assigned, not added to.
            w[i + kWords] = carry;
        }
        return make_bound<Bound>(w, kMaxWords, a.exponent + b.exponent, false, d);
    };
    return {product(lower_, other.lower_, Direction::down), product(upper_, other.upper_, Direction::up)};
}

ScaleEnclosure ScaleEnclosure::divided_by(uint64_t q) const {
    if (q == 0) throw std::invalid_argument("ScaleEnclosure: zero is not supported.");
    auto quotient = [q](const Bound& a, Direction d) {
        // Two zero words below the significand give the quotient 64 bits beyond the 256 kept.
        uint64_t n[kWords + 2] = {0, 0};
        for (int i = 0; i < kWords; ++i) n[i + 2] = a.significand[i];
        uint64_t w[kWords + 2];
        u128 r = 0;
        for (int i = kWords + 1; i >= 0; --i) {
            const u128 cur = (r << 64) | n[i];
            // The remainder r stays below q, so each quotient digit fits in 64 bits.
            w[i] = static_cast<uint64_t>(cur / q);
            r = cur % q;
        }
        // Subtracting 128 undoes the two appended zero words; a nonzero final remainder makes the
        // upper bound round up.
        return make_bound<Bound>(w, kWords + 2, a.exponent - 128, r != 0, d);
    };
    return {quotient(lower_, Direction::down), quotient(upper_, Direction::up)};
}

ScaleEnclosure ScaleEnclosure::times_power_of_two(int64_t k) const {
    ScaleEnclosure r = *this;
    r.lower_.exponent += k;
    r.upper_.exponent += k;
    return r;
}

long double ScaleEnclosure::to_long_double() const {
    const long double lo = round_to_extended(lower_.significand.data(), lower_.exponent);
    const long double hi = round_to_extended(upper_.significand.data(), upper_.exponent);
    // Rounding is monotonic, so when both bounds give the same result, every value between them
    // does too.
    if (lo != hi) throw std::logic_error("ScaleEnclosure: too wide to round.");
    return lo;
}

}  // namespace ostrel::fhe
