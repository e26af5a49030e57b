// WideUInt: an exact unsigned integer of any width, for rounding a real constant times a large
// scale before splitting it into residues, and for Chinese remaindering when decoding on the CPU.
// Also the functions that turn one scaled real value into its residues modulo a list of moduli.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

namespace ostrel::fhe {

// Little-endian cells of base 2^64, each held in 128 bits: operations write cells below 2^64
// but read a non-zero upper half as a carry into the next position. Results are in normal form
// (no zero top cell while more than one remains). Zero has two forms that compare unequal:
// the empty value (from reals <= 0 or NaN, or from empty operands) and a single zero cell
// (from a product by 0 or a real in (0, 1)).
class WideUInt {
public:
    using Cell = unsigned __int128;

    WideUInt() = default;

    const std::vector<Cell>& cells() const { return cells_; }

    // The integer part of x; empty for x <= 0 and for NaN. An infinite x throws
    // std::invalid_argument.
    static WideUInt from_long_double(long double x);
    static WideUInt from_double(double x);

    // 2^k for k >= 0; a negative k throws std::invalid_argument.
    static WideUInt power_of_two(int k);

    // Takes the cells over and drops zero top cells while more than one remains.
    static WideUInt normalize(std::vector<Cell> cells);

    static WideUInt add(const WideUInt& a, const WideUInt& b);
    // a - b for a >= b; a smaller a gives a meaningless value.
    static WideUInt subtract(const WideUInt& a, const WideUInt& b);
    static WideUInt multiply(const WideUInt& a, uint64_t k);
    static void multiply_in_place(WideUInt& a, uint64_t k);
    // floor(a / d) and a mod d; d = 0 throws std::runtime_error "Divide: can not divide with 0.".
    static WideUInt divide(const WideUInt& a, uint64_t d);
    static uint64_t mod(const WideUInt& a, uint64_t d);

    // Compares cell counts first (so a single zero cell is greater than the empty value).
    static bool greater_equal(const WideUInt& a, const WideUInt& b);
    static bool equals(const WideUInt& a, const WideUInt& b);

    static double to_double(const WideUInt& a);
    static long double to_long_double(const WideUInt& a);

    // x x 2^-62 mod q in [0, q), with q_prime = -q^-1 mod 2^62. x may exceed q x 2^62.
    // A zero q throws std::runtime_error "Divide: can not divide with 0.".
    static WideUInt montgomery_reduce(const WideUInt& x, const WideUInt& q, uint64_t q_prime);

private:
    explicit WideUInt(std::vector<Cell> cells) : cells_(std::move(cells)) {}

    std::vector<Cell> cells_;
};

// out[i] = M mod moduli[i] with M = |s x x| rounded to the nearest integer (halves away from
// zero), written as moduli[i] - r for x < 0. NaN gives zeros; an infinite x throws
// std::invalid_argument.
void rounded_value_to_rns(uint64_t* out, const uint64_t* moduli, int count, double x, long double s);

// As rounded_value_to_rns, with M x k on odd moduli and M alone on even (power-of-two) moduli.
void scaled_value_to_rns(uint64_t* out, uint64_t k, const uint64_t* moduli, int count, double x, long double s);

// As rounded_value_to_rns with M x k, except that moduli whose index lies in
// [index_range.front(), index_range.back()] take (M mod 2^b) x k. An empty range holds no index.
void scaled_value_to_rns_with_power_of_two(uint64_t* out, uint64_t k, const uint64_t* moduli, int count, uint32_t b,
                                           const std::vector<int>& index_range, double x, long double s);

}  // namespace ostrel::fhe
