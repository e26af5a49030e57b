// Checks of the values an operation encodes: every value finite, and small enough that, times the
// scale of the text it goes into, it lies inside the centred range of that text's basis (and, for
// a light plaintext, of its signed 64-bit row). Encoding reduces modulo the basis, so a larger
// value would come back as another one; a NaN or an infinity has no integer value at all.
#include <algorithm>
#include <bit>
#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

#include "ostrel/ckks/core/ckks_engine_core.h"
#include "ostrel/ckks/engine/ckks_engine.h"
#include "ostrel/ckks/engine/loaded_object_checks.h"
#include "ostrel/params/wide_uint.h"

namespace ostrel::fhe {

namespace {

double magnitude(const std::complex<double>& value) { return std::hypot(value.real(), value.imag()); }

bool finite(const std::complex<double>& value) { return std::isfinite(value.real()) && std::isfinite(value.imag()); }

// The largest value of the set, or a NaN as soon as one is not finite.
double largest_magnitude(const std::complex<double>* values, int64_t count) {
    double largest = 0;
    for (int64_t i = 0; i < count; ++i) {
        if (!finite(values[i])) return std::numeric_limits<double>::quiet_NaN();
        largest = std::max(largest, magnitude(values[i]));
    }
    return largest;
}

// The same for real values, compared as bit patterns: with the sign cleared, a double's bits order as its
// magnitude, an infinity above every finite value and a NaN above that. Four maxima side by side keep the
// loop from waiting on each comparison: four times faster than the plain loop over the 32,768 slots of a
// log N 16 text (10 against 40 microseconds).
double largest_magnitude(const double* values, int64_t count) {
    constexpr uint64_t magnitude_bits = ~(uint64_t{1} << 63);
    constexpr uint64_t infinity_bits = 0x7FF0000000000000;
    auto bits = [values](int64_t i) { return std::bit_cast<uint64_t>(values[i]) & magnitude_bits; };
    uint64_t m0 = 0, m1 = 0, m2 = 0, m3 = 0;
    int64_t i = 0;
    for (; i + 4 <= count; i += 4) {
        m0 = std::max(m0, bits(i));
        m1 = std::max(m1, bits(i + 1));
        m2 = std::max(m2, bits(i + 2));
        m3 = std::max(m3, bits(i + 3));
    }
    for (; i < count; ++i) m0 = std::max(m0, bits(i));
    const uint64_t largest = std::max(std::max(m0, m1), std::max(m2, m3));
    return largest >= infinity_bits ? std::numeric_limits<double>::quiet_NaN() : std::bit_cast<double>(largest);
}

// Whether |largest| times `scale`, rounded to an integer as the encoder rounds it (in long double,
// halves up), lies inside the centred range of the basis that a text of `level` has in the given
// rescaled state (a rescaled text keeps the basis of the level below): twice it below the product
// of the moduli. Compared exactly: the product has hundreds of bits, more than a long double keeps,
// and a constant one unit past the edge would wrap around to another value.
bool fits_basis(const CKKSEngine& engine, double largest, long double scale, int level, bool rescaled) {
    const CKKSParameters& parameters = engine.parameters();
    const int32_t id = parameters.level_moduli_id(rescaled && level > 0 ? level - 1 : level);
    const uint64_t* moduli = engine.core().context().moduli(id, false);
    WideUInt modulus = WideUInt::from_long_double(1.0L);
    for (int32_t i = 0; i < parameters.chain_count(id, false); ++i) WideUInt::multiply_in_place(modulus, moduli[i]);
    const WideUInt encoded = WideUInt::from_long_double(std::fabs(scale * static_cast<long double>(largest)) + 0.5L);
    return !WideUInt::greater_equal(WideUInt::multiply(encoded, 2), modulus);
}

}  // namespace

void CKKSEngine::check_value_range(std::string_view name, double largest, int level, bool rescaled, bool rescaled_scale,
                                   bool scalar) const {
    if (!std::isfinite(largest))
        fail(name, scalar ? ": the input scalar must be finite." : ": the input values must be finite.");
    const CKKSContext& context = core().context();
    const long double scale = rescaled_scale ? context.rescaled_level_scale(level) : context.level_scale(level);
    if (!fits_basis(*this, largest, scale, level, rescaled))
        fail(name, scalar ? ": the input scalar is too large to be encoded at this level."
                          : ": the input values are too large to be encoded at this level.");
}

void CKKSEngine::check_values(std::string_view name, const double* values, int64_t count, int level,
                              bool rescaled) const {
    check_value_range(name, largest_magnitude(values, count), level, rescaled, rescaled, false);
}

void CKKSEngine::check_values(std::string_view name, const std::complex<double>* values, int64_t count, int level,
                              bool rescaled) const {
    check_value_range(name, largest_magnitude(values, count), level, rescaled, rescaled, false);
}

void CKKSEngine::check_light_values(std::string_view name, const double* values, int64_t count, int level) const {
    check_light_range(name, largest_magnitude(values, count), level);
}

void CKKSEngine::check_light_values(std::string_view name, const std::complex<double>* values, int64_t count,
                                    int level) const {
    check_light_range(name, largest_magnitude(values, count), level);
}

// A light plaintext holds its coefficients times the rescaled scale of its level in one signed
// row, which later becomes residues of the basis below its level; its words stay within
// light_word_limit, which leaves them room to change level.
void CKKSEngine::check_light_range(std::string_view name, double largest, int level) const {
    check_value_range(name, largest, level, true, true, false);
    const auto row_limit = static_cast<long double>(light_word_limit);
    if (static_cast<long double>(largest) * core().context().rescaled_level_scale(level) > row_limit)
        fail(name, ": the input values are too large to be encoded at this level.");
}

void CKKSEngine::check_scalar(std::string_view name, double scalar, int level, bool rescaled,
                              bool rescaled_scale) const {
    check_value_range(name, std::isfinite(scalar) ? std::fabs(scalar) : scalar, level, rescaled, rescaled_scale, true);
}

}  // namespace ostrel::fhe
