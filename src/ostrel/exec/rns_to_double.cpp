#include "ostrel/exec/rns_to_double.h"

#include <cmath>
#include <vector>

#include "ostrel/kernels/dcheck.h"
#include "ostrel/params/modular.h"

namespace ostrel::fhe {

namespace {

constexpr uint64_t kR = uint64_t{1} << 62;
constexpr uint64_t kLow62 = kR - 1;
using u128 = unsigned __int128;

// x c mod q for a fixed c < q and any 64-bit x, with c' = floor(c 2^64 / q) (Shoup's product).
struct ShoupConstant {
    uint64_t c = 0;
    uint64_t quotient = 0;
    uint64_t q = 1;

    ShoupConstant() = default;
    ShoupConstant(uint64_t c_, uint64_t q_) : c(c_), quotient(static_cast<uint64_t>((u128{c_} << 64) / q_)), q(q_) {}
    uint64_t times(uint64_t x) const {
        const auto estimate = static_cast<uint64_t>((u128{x} * quotient) >> 64);
        const uint64_t r = x * c - estimate * q;  // in [0, 2q)
        return r >= q ? r - q : r;
    }
};

// The value's 64-bit words, carries of the 128-bit cells propagated, padded with zeros to `width` words.
std::vector<uint64_t> words_of(const WideUInt& a, size_t width) {
    std::vector<uint64_t> out(width, 0);
    u128 carry = 0;
    const auto& cells = a.cells();
    for (size_t i = 0; i < width; ++i) {
        const u128 cell = i < cells.size() ? cells[i] : 0;
        const u128 low = (cell & ~uint64_t{0}) + (carry & ~uint64_t{0});
        out[i] = static_cast<uint64_t>(low);
        carry = (carry >> 64) + (cell >> 64) + (low >> 64);
    }
    return out;
}

// acc[0 .. n] += a[0 .. n - 1] * k, the carry out of acc[n] added on into acc[n + 1 ..] up to acc[end - 1].
inline void add_multiple(uint64_t* acc, const uint64_t* a, size_t n, uint64_t k, size_t end) {
    uint64_t carry = 0;
    for (size_t i = 0; i < n; ++i) {
        const u128 t = u128{a[i]} * k + acc[i] + carry;
        acc[i] = static_cast<uint64_t>(t);
        carry = static_cast<uint64_t>(t >> 64);
    }
    for (size_t i = n; carry != 0 && i < end; ++i) {
        const u128 t = u128{acc[i]} + carry;
        acc[i] = static_cast<uint64_t>(t);
        carry = static_cast<uint64_t>(t >> 64);
    }
}

// a >= b over n words.
inline bool at_least(const uint64_t* a, const uint64_t* b, size_t n) {
    for (size_t i = n; i-- > 0;)
        if (a[i] != b[i]) return a[i] > b[i];
    return true;
}

// out = a - b over n words (a >= b); out may be a.
inline void subtract(const uint64_t* a, const uint64_t* b, uint64_t* out, size_t n) {
    uint64_t borrow = 0;
    for (size_t i = 0; i < n; ++i) {
        const uint64_t d = a[i] - b[i];
        const uint64_t next = (a[i] < b[i]) | (d < borrow);
        out[i] = d - borrow;
        borrow = next;
    }
}

// The sum WideUInt::to_double forms: each word as a double times 2^(64 i), added from the lowest word up.
inline double to_double(const uint64_t* a, size_t n) {
    double sum = 0;
    for (size_t i = 0; i < n; ++i) sum += std::ldexp(static_cast<double>(a[i]), static_cast<int>(64 * i));
    return sum;
}

// MontRed of the (width + 2)-word sum v modulo the width-word P: v 2^-62 mod P in [0, P), into v[0 .. width - 1].
// (v + m P) / 2^62 is below v / 2^62 + P, so a few subtractions of P finish it.
inline void montgomery_reduce(uint64_t* v, const uint64_t* p, size_t width, uint64_t m_prime) {
    const uint64_t m = (v[0] * m_prime) & kLow62;
    add_multiple(v, p, width, m, width + 2);
    for (size_t i = 0; i <= width; ++i) v[i] = (v[i] >> 62) | (v[i + 1] << 2);
    v[width + 1] = 0;
    while (v[width] != 0 || at_least(v, p, width)) {
        uint64_t borrow = 0;
        for (size_t i = 0; i < width; ++i) {
            const uint64_t d = v[i] - p[i];
            const uint64_t next = (v[i] < p[i]) | (d < borrow);
            v[i] = d - borrow;
            borrow = next;
        }
        v[width] -= borrow;
    }
}

// The value from a few of the rows, checked against the others. A decoded text's values are far smaller than
// the product of its moduli, so a prefix of the rows whose product Q exceeds 2^kPrefixBits already holds them:
// the centred value X' modulo Q is the value modulo P as soon as X' is congruent to every other row's residue
// (X' is then congruent to r modulo P and lies within Q of 0, on the side of the threshold H that r takes). X' has at
// most kPrefixWords words, so each check costs a few products; a value that fails them (a larger value, an overflowing
// text) is rebuilt from all the rows instead.
class PrefixValue {
public:
    static constexpr int kPrefixBits = 190;
    static constexpr size_t kPrefixWords = 4;

    // Uses rows 0 .. prefix - 1; prefix() is 0 when the prefix would take every row (then nothing is gained) or
    // when the threshold H lies within Q of 0 or P (then the sign of a small value would not be the prefix's).
    PrefixValue(const int64_t* q, int count, const WideUInt& P, const WideUInt& H) {
        int bits = 0;
        while (prefix_ < count && bits < kPrefixBits) bits += 64 - __builtin_clzll(static_cast<uint64_t>(q[prefix_++]));
        if (bits < kPrefixBits || prefix_ >= count || prefix_ > static_cast<int>(kPrefixWords) + 1) {
            prefix_ = 0;
            return;
        }
        WideUInt product = WideUInt::power_of_two(0);
        for (int i = 0; i < prefix_; ++i) WideUInt::multiply_in_place(product, static_cast<uint64_t>(q[i]));
        if (product.cells().size() > kPrefixWords || !WideUInt::greater_equal(H, product) ||
            !WideUInt::greater_equal(P, WideUInt::add(H, product))) {
            prefix_ = 0;
            return;
        }
        product_ = words_of(product, kPrefixWords + 1);
        half_ = words_of(WideUInt::divide(product, 2), kPrefixWords + 1);
        for (int i = 0; i < prefix_; ++i) {
            const auto qi = static_cast<uint64_t>(q[i]);
            const WideUInt others = WideUInt::divide(product, qi);
            const auto inverse = static_cast<uint64_t>(
                mod_inverse(static_cast<int64_t>(WideUInt::mod(others, qi)), static_cast<int64_t>(qi)));
            const std::vector<uint64_t> w = words_of(others, kPrefixWords);
            others_.insert(others_.end(), w.begin(), w.end());
            inverses_.emplace_back(inverse, qi);
        }
        for (int i = prefix_; i < count; ++i) {
            const auto qi = static_cast<uint64_t>(q[i]);
            // 2^(64 w) mod q for the words of X'.
            uint64_t power = 1 % qi;
            for (size_t w = 0; w < kPrefixWords; ++w) {
                word_powers_.emplace_back(power, qi);
                power = static_cast<uint64_t>((u128{power} << 64) % qi);
            }
        }
    }

    int prefix() const { return prefix_; }

    // The value of position j, or false when the checks fail.
    bool value(const int64_t* const* rows, int64_t j, const int64_t* q, int count, double& out) const {
        uint64_t y[kPrefixWords + 1] = {};
        for (int i = 0; i < prefix_; ++i) {
            const uint64_t t = inverses_[i].times(static_cast<uint64_t>(rows[i][j]));
            add_multiple(y, others_.data() + i * kPrefixWords, kPrefixWords, t, kPrefixWords + 1);
        }
        // y < prefix Q.
        while (at_least(y, product_.data(), kPrefixWords + 1)) subtract(y, product_.data(), y, kPrefixWords + 1);
        const bool negative = at_least(y, half_.data(), kPrefixWords + 1);
        if (negative) subtract(product_.data(), y, y, kPrefixWords + 1);
        size_t words = kPrefixWords;
        while (words > 0 && y[words - 1] == 0) --words;
        for (int i = prefix_; i < count; ++i) {
            const auto qi = static_cast<uint64_t>(q[i]);
            const ShoupConstant* powers = word_powers_.data() + static_cast<size_t>(i - prefix_) * kPrefixWords;
            uint64_t r = 0;
            for (size_t w = 0; w < words; ++w) {
                r += powers[w].times(y[w]);
                r = r >= qi ? r - qi : r;
            }
            if (negative && r != 0) r = qi - r;
            auto x = static_cast<uint64_t>(rows[i][j]);
            if (x >= qi) x = powers[0].times(x);
            if (r != x) return false;
        }
        out = negative ? -to_double(y, words) : to_double(y, words);
        return true;
    }

private:
    int prefix_ = 0;
    std::vector<uint64_t> product_;
    std::vector<uint64_t> half_;
    std::vector<uint64_t> others_;  // Q / q_i, kPrefixWords words each
    std::vector<ShoupConstant> inverses_;
    std::vector<ShoupConstant> word_powers_;
};

}  // namespace

// Fixed-width words on the stack of the call (one buffer for all positions): the same residue r of P and the
// same double sum as the wide-integer formulas, without allocating per position.
void rns_to_double(const int64_t* const* rows, double* out, const int64_t* q, const WideUInt& P, const WideUInt& H,
                   const WideUInt* F, uint64_t m_prime, int count, int64_t start, int64_t end) {
    const size_t width = P.cells().size() + 1;
    const std::vector<uint64_t> p = words_of(P, width);
    const std::vector<uint64_t> h = words_of(H, width);
    std::vector<uint64_t> f(static_cast<size_t>(count) * width);
    std::vector<ShoupConstant> enter(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        const std::vector<uint64_t> fi = words_of(F[i], width);
        std::copy(fi.begin(), fi.end(), f.begin() + static_cast<int64_t>(i * width));
        const auto qi = static_cast<uint64_t>(q[i]);
        enter[i] = ShoupConstant(kR % qi, qi);
    }
    const PrefixValue prefix(q, count, P, H);
    std::vector<uint64_t> v(width + 2);
    for (int64_t j = start; j < end; ++j) {
        if (prefix.prefix() > 0 && prefix.value(rows, j, q, count, out[j])) continue;
        std::fill(v.begin(), v.end(), 0);
        for (int i = 0; i < count; ++i) {
            OSTREL_DCHECK(rows[i][j] >= 0);
            const uint64_t t = enter[i].times(static_cast<uint64_t>(rows[i][j]));
            add_multiple(v.data(), f.data() + i * width, width, t, width + 2);
        }
        montgomery_reduce(v.data(), p.data(), width, m_prime);
        if (at_least(v.data(), h.data(), width)) {
            subtract(p.data(), v.data(), v.data(), width);
            out[j] = -to_double(v.data(), width);
        } else {
            out[j] = to_double(v.data(), width);
        }
    }
}

void rns_to_double_with_power_of_two(const int64_t* const* rows, double* out, const int64_t* q, const WideUInt& P,
                                     const WideUInt* F, uint64_t m_prime, int count, int64_t start, int64_t end) {
    const auto m = static_cast<uint64_t>(q[0]);
    const uint64_t k = kR / m;
    const WideUInt T = WideUInt::multiply(P, m >> 1);
    const WideUInt U = WideUInt::multiply(P, m);
    const size_t width = U.cells().size() + 1;
    const std::vector<uint64_t> p = words_of(P, width);
    const std::vector<uint64_t> t_words = words_of(T, width);
    const std::vector<uint64_t> u_words = words_of(U, width);
    std::vector<uint64_t> f(static_cast<size_t>(count) * width);
    std::vector<ShoupConstant> scale(static_cast<size_t>(count));
    std::vector<ShoupConstant> one(static_cast<size_t>(count));
    for (int i = 1; i < count; ++i) {
        const std::vector<uint64_t> fi = words_of(F[i - 1], width);
        std::copy(fi.begin(), fi.end(), f.begin() + static_cast<int64_t>(i * width));
        const auto qi = static_cast<uint64_t>(q[i]);
        scale[i] = ShoupConstant(k % qi, qi);
        one[i] = ShoupConstant(1, qi);
    }
    std::vector<uint64_t> v(width + 2);
    for (int64_t j = start; j < end; ++j) {
        const auto x0 = static_cast<uint64_t>(rows[0][j]);
        std::fill(v.begin(), v.end(), 0);
        for (int i = 1; i < count; ++i) {
            OSTREL_DCHECK(rows[i][j] >= 0);
            int64_t d = rows[i][j] - static_cast<int64_t>(one[i].times(x0));
            d = d < 0 ? d + q[i] : d;
            add_multiple(v.data(), f.data() + i * width, width, scale[i].times(static_cast<uint64_t>(d)), width + 2);
        }
        montgomery_reduce(v.data(), p.data(), width, m_prime);
        // X = y m + x0.
        v[width] = 0;
        uint64_t carry = x0;
        for (size_t i = 0; i < width; ++i) {
            const u128 t = u128{v[i]} * m + carry;
            v[i] = static_cast<uint64_t>(t);
            carry = static_cast<uint64_t>(t >> 64);
        }
        if (at_least(v.data(), t_words.data(), width)) {
            subtract(u_words.data(), v.data(), v.data(), width);
            out[j] = -to_double(v.data(), width);
        } else {
            out[j] = to_double(v.data(), width);
        }
    }
}

}  // namespace ostrel::fhe
