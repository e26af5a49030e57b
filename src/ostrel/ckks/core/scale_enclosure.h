// ScaleEnclosure: a positive real held between two bounds with 256-bit significands, so that a
// long chain of level-scale products and quotients can be rounded to extended precision once,
// as if it had been evaluated exactly.
#pragma once

#include <array>
#include <cstdint>

namespace ostrel::fhe {

// Every operation rounds the lower bound down and the upper bound up, so the true value stays
// enclosed. Values must stay positive and finite; operations on zero are not supported.
class ScaleEnclosure {
public:
    // v exactly; v must not be 0.
    static ScaleEnclosure of(uint64_t v);
    // A finite positive double exactly.
    static ScaleEnclosure of_double(double v);
    static ScaleEnclosure power_of_two(int64_t k);

    ScaleEnclosure times(uint64_t k) const;
    ScaleEnclosure times(const ScaleEnclosure& other) const;
    ScaleEnclosure divided_by(uint64_t q) const;
    // x 2^k, exact.
    ScaleEnclosure times_power_of_two(int64_t k) const;
    ScaleEnclosure squared() const { return times(*this); }

    // The enclosed value rounded to nearest (ties to even) on a 64-bit significand, as x87
    // extended precision holds it. Throws std::logic_error when the bounds round differently,
    // that is when the enclosure is too wide to decide the rounding.
    long double to_long_double() const;

private:
    // A 256-bit significand times 2^exponent; the significand's top bit is set.
    struct Bound {
        std::array<uint64_t, 4> significand{};  // least significant word first
        int64_t exponent = 0;
    };

    ScaleEnclosure(const Bound& lower, const Bound& upper) : lower_(lower), upper_(upper) {}

    Bound lower_;
    Bound upper_;
};

}  // namespace ostrel::fhe
