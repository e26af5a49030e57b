/*
 * Takes a real number to an exact integer and then to residues: the real is split into base-2^64
 * cells, loops over the cells do the arithmetic, and the functions at the end write one residue
 * per modulus. Those functions round |s x x| once, bring in any factor k afterwards as an exact
 * integer product, and apply the sign of x last, so their residues derive from a single rounded
 * integer. Carries and borrows travel from the lowest cell up, division and comparison from the
 * top cell down. Results are kept in normal form because greater_equal relies on the cell count.
 * No state is shared between calls.
 */
#include "ostrel/params/wide_uint.h"

#include <cmath>
#include <stdexcept>

namespace ostrel::fhe {

namespace {

using Cell = WideUInt::Cell;

constexpr const char* kDivideByZero = "Divide: can not divide with 0.";
constexpr const char* kInfinite = "WideUInt: an infinite value has no integer digits.";

inline uint64_t low(Cell c) { return static_cast<uint64_t>(c); }
inline uint64_t high(Cell c) { return static_cast<uint64_t>(c >> 64); }

// Base-2^64 digits of trunc(x), in the precision of Real.
template <typename Real>
std::vector<Cell> digits_of(Real x) {
    std::vector<Cell> cells;
    // NaN compares false with everything and would never reach zero below.
    if (std::isnan(x) || x <= 0) return cells;
    if (std::isinf(x)) throw std::invalid_argument(kInfinite);
    const Real base = std::ldexp(Real(1), 64);
    const Real inverse_base = std::ldexp(Real(1), -64);
    do {
        // Scaling by a power of two changes only the exponent, so h and the remainder x - h * base
        // are exact. For x = 2^65 + 8192, h is 2 and the cell 8192; the next pass stores 2 and
        // ends.
        const Real h = std::floor(x * inverse_base);
        cells.push_back(static_cast<Cell>(std::trunc(x - h * base)));
        x = h;
    } while (x > 0);
    return cells;
}

// Adds the cells from the lowest up; each conversion and addition may round, so wide values do not
// survive a round trip exactly. No cells give 0.
template <typename Real>
Real value_of(const std::vector<Cell>& cells) {
    Real sum = 0;
    for (size_t i = 0; i < cells.size(); ++i) sum += std::ldexp(static_cast<Real>(cells[i]), static_cast<int>(64 * i));
    return sum;
}

// Accepts both forms of zero, which equals would tell apart.
bool is_zero(const WideUInt& a) {
    for (const Cell c : a.cells()) {
        if (c != 0) return false;
    }
    return true;
}

// M = |s x x| rounded to the nearest integer, halves away from zero, in long double.
WideUInt rounded_magnitude(double x, long double s) {
    // Adding one half before the truncation does the rounding: s x x = -2.5 becomes 2.5, then 3.0,
    // and M is 3.
    return WideUInt::from_long_double(std::fabs(s * static_cast<long double>(x)) + 0.5L);
}

// The sign comes from x alone, not from s. With q = 17, r = 5 gives 12 for a negative x, and r = 0
// gives q itself.
inline uint64_t signed_residue(uint64_t r, uint64_t q, double x) { return x < 0 ? q - r : r; }

}  // namespace

WideUInt WideUInt::from_long_double(long double x) { return normalize(digits_of(x)); }

WideUInt WideUInt::from_double(double x) { return normalize(digits_of(x)); }

WideUInt WideUInt::power_of_two(int k) {
    if (k < 0) throw std::invalid_argument("WideUInt: a power of two needs a non-negative exponent.");
    std::vector<Cell> cells(static_cast<size_t>(k / 64) + 1, 0);
    // For k = 130 there are three cells, and the top one is 1 << 2 = 4. The top cell is never
    // zero, so normalize is not needed.
    cells.back() = Cell{1} << (k % 64);
    return WideUInt(std::move(cells));
}

WideUInt WideUInt::normalize(std::vector<Cell> cells) {
    while (cells.size() > 1 && cells.back() == 0) cells.pop_back();
    return WideUInt(std::move(cells));
}

WideUInt WideUInt::add(const WideUInt& a, const WideUInt& b) {
    const size_t n = std::max(a.cells_.size(), b.cells_.size());
    std::vector<Cell> out;
    out.reserve(n + 1);
    // c gathers the current digit and s the carry into the next position; a sum smaller than its
    // old value has wrapped past 2^64. Adding {2^64 - 1} and {1} wraps c to 0 with s = 1, giving
    // {0, 1}.
    uint64_t c = 0;
    for (size_t i = 0; i < n; ++i) {
        uint64_t s = 0;
        if (i < a.cells_.size()) {
            const uint64_t before = c;
            c += low(a.cells_[i]);
            s = high(a.cells_[i]) + (c < before);
        }
        if (i < b.cells_.size()) {
            const uint64_t before = c;
            c += low(b.cells_[i]);
            s += high(b.cells_[i]) + (c < before);
        }
        out.push_back(c);
        c = s;
    }
    if (c != 0) out.push_back(c);
    return normalize(std::move(out));
}

WideUInt WideUInt::subtract(const WideUInt& a, const WideUInt& b) {
    const size_t n = a.cells_.size();
    std::vector<Cell> out;
    out.reserve(n);
    uint64_t borrow = 0;
    for (size_t i = 0; i < n; ++i) {
        // The sum is held in 128 bits because a full cell plus the borrow reaches 2^64. For {0, 1}
        // - {1}, the low cell becomes 2^64 - 1 and the borrow clears the upper cell, which
        // normalize drops.
        const Cell f = i < b.cells_.size() ? b.cells_[i] + borrow : Cell{borrow};
        const Cell ai = a.cells_[i];
        const uint64_t next_borrow = ai < f;
        // Wrapping 128-bit difference; a borrow taken from the next position reappears here as 2^64.
        out.push_back(ai - f + (Cell{next_borrow} << 64));
        borrow = next_borrow;
    }
    return normalize(std::move(out));
}

WideUInt WideUInt::multiply(const WideUInt& a, uint64_t k) {
    if (k == 0) return WideUInt(std::vector<Cell>{0});
    std::vector<Cell> out;
    out.reserve(a.cells_.size() + 1);
    uint64_t carry = 0;
    for (const Cell cell : a.cells_) {
        const Cell p = static_cast<Cell>(k) * low(cell);
        const uint64_t digit = low(p) + carry;
        const uint64_t overflow = digit < carry;
        out.push_back(digit);
        // The upper half of a cell already weighs 2^64, so its product with k belongs to the next
        // position, beside the high word of p and the wrap of the digit.
        carry = high(p) + low(static_cast<Cell>(k) * high(cell)) + overflow;
    }
    if (carry != 0) out.push_back(carry);
    return normalize(std::move(out));
}

void WideUInt::multiply_in_place(WideUInt& a, uint64_t k) { a = multiply(a, k); }

// Long division from the top cell, the remainder r becoming the upper word of the next step. {6,
// 1} / 2 gives 0 with r = 1, then (2^64 + 6) / 2 = 2^63 + 3.
WideUInt WideUInt::divide(const WideUInt& a, uint64_t d) {
    if (d == 0) throw std::runtime_error(kDivideByZero);
    std::vector<Cell> out(a.cells_.size(), 0);
    uint64_t r = 0;
    for (size_t i = a.cells_.size(); i-- > 0;) {
        const Cell t = (static_cast<Cell>(r + high(a.cells_[i])) << 64) | low(a.cells_[i]);
        out[i] = t / d;
        r = static_cast<uint64_t>(t % d);
    }
    return normalize(std::move(out));
}

uint64_t WideUInt::mod(const WideUInt& a, uint64_t d) {
    if (d == 0) throw std::runtime_error(kDivideByZero);
    uint64_t r = 0;
    for (size_t i = a.cells_.size(); i-- > 0;) {
        const Cell t = (static_cast<Cell>(r + high(a.cells_[i])) << 64) | low(a.cells_[i]);
        r = static_cast<uint64_t>(t % d);
    }
    return r;
}

bool WideUInt::greater_equal(const WideUInt& a, const WideUInt& b) {
    // Valid only for operands in normal form: a zero top cell would make a smaller number look
    // greater.
    if (a.cells_.size() != b.cells_.size()) return a.cells_.size() > b.cells_.size();
    for (size_t i = a.cells_.size(); i-- > 0;) {
        if (a.cells_[i] != b.cells_[i]) return a.cells_[i] > b.cells_[i];
    }
    return true;
}

bool WideUInt::equals(const WideUInt& a, const WideUInt& b) { return a.cells_ == b.cells_; }

double WideUInt::to_double(const WideUInt& a) { return value_of<double>(a.cells_); }

long double WideUInt::to_long_double(const WideUInt& a) { return value_of<long double>(a.cells_); }

WideUInt WideUInt::montgomery_reduce(const WideUInt& x, const WideUInt& q, uint64_t q_prime) {
    // With a zero q the doublings of QR would stay zero and the search for the largest one might
    // never end. q must also be odd, or the inverse behind q_prime does not exist.
    if (is_zero(q)) throw std::runtime_error(kDivideByZero);
    constexpr uint64_t kR = uint64_t{1} << 62;
    const WideUInt qr = multiply(q, kR);

    // T = X mod QR. Subtracting the largest doubling of QR first gives the remainder that
    // repeated subtraction of QR would reach, in a number of steps linear in the bit length.
    WideUInt t = x;
    if (greater_equal(t, qr)) {
        std::vector<WideUInt> doublings{qr};
        while (true) {
            WideUInt next = multiply(doublings.back(), 2);
            if (!greater_equal(t, next)) break;
            doublings.push_back(std::move(next));
        }
        // Before each step t is below twice doublings[i], so one subtraction at most is needed.
        // For t = 11 QR + r the steps take away 8, 2 and 1 times QR, leaving r < QR.
        for (size_t i = doublings.size(); i-- > 0;) {
            if (greater_equal(t, doublings[i])) t = subtract(t, doublings[i]);
        }
    }

    // T and X agree modulo 2^62, so m comes from the lowest word of X.
    const uint64_t x0 = x.cells_.empty() ? 0 : low(x.cells_[0]);
    const uint64_t m = static_cast<uint64_t>(static_cast<Cell>(q_prime) * x0) & (kR - 1);
    // q x m is congruent to -T modulo 2^62, so this division is exact. Both T and q x m are below
    // QR, hence d < 2q and a single subtraction finishes. For q = 3 and X = 1, m = (2^62 - 1) / 3,
    // the sum is 2^62 and d = 1.
    const WideUInt d = divide(add(t, multiply(q, m)), kR);
    return greater_equal(d, q) ? subtract(d, q) : d;
}

void rounded_value_to_rns(uint64_t* out, const uint64_t* moduli, int count, double x, long double s) {
    const WideUInt m = rounded_magnitude(x, s);
    for (int i = 0; i < count; ++i) out[i] = signed_residue(WideUInt::mod(m, moduli[i]), moduli[i], x);
}

void scaled_value_to_rns(uint64_t* out, uint64_t k, const uint64_t* moduli, int count, double x, long double s) {
    const WideUInt m = rounded_magnitude(x, s);
    // k multiplies the rounded integer: with s x x = 2.6 and k = 5 the result is 15, not 13.
    const WideUInt mk = WideUInt::multiply(m, k);
    for (int i = 0; i < count; ++i) {
        // Power-of-two moduli of compact presets take the value without the factor.
        const WideUInt& v = (moduli[i] & 1) ? mk : m;
        out[i] = signed_residue(WideUInt::mod(v, moduli[i]), moduli[i], x);
    }
}

void scaled_value_to_rns_with_power_of_two(uint64_t* out, uint64_t k, const uint64_t* moduli, int count, uint32_t b,
                                           const std::vector<int>& index_range, double x, long double s) {
    const WideUInt m = rounded_magnitude(x, s);
    const WideUInt mk = WideUInt::multiply(m, k);
    const uint64_t low_word = m.cells().empty() ? 0 : low(m.cells()[0]);
    // Shifting a 64-bit one by 64 or more is undefined, so such b take the whole low word. With b
    // = 4 a low word of 43 gives e = 11.
    const uint64_t e = b >= 64 ? low_word : low_word & ((uint64_t{1} << b) - 1);
    const WideUInt ek = WideUInt::multiply(WideUInt::normalize({Cell{e}}), k);
    const bool has_range = !index_range.empty();
    const int first = has_range ? index_range.front() : 0;
    // The bounds 0 and -1 match no index. Only the front and back entries are read, so {2, 4}
    // covers index 3 as well.
    const int last = has_range ? index_range.back() : -1;
    for (int i = 0; i < count; ++i) {
        const WideUInt& v = (first <= i && i <= last) ? ek : mk;
        // The sign is applied after the reduction modulo 2^b, which therefore acts on the
        // magnitude of the value.
        out[i] = signed_residue(WideUInt::mod(v, moduli[i]), moduli[i], x);
    }
}

}  // namespace ostrel::fhe
