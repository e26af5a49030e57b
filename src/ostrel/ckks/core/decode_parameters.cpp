#include "ostrel/ckks/core/decode_parameters.h"

#include "ostrel/ckks/core/ckks_context.h"
#include "ostrel/params/modular.h"

namespace ostrel::fhe {

DecodeParameters2D::DecodeParameters2D(const uint64_t* moduli, const uint64_t* montgomery_constants, uint64_t radix,
                                       int32_t count)
    : count_(count), leading_power_of_two_(count > 0 && (moduli[0] & 1) == 0) {
    const int32_t first = leading_power_of_two_ ? 1 : 0;

    product_ = WideUInt::power_of_two(0);
    for (int32_t i = first; i < count; ++i) WideUInt::multiply_in_place(product_, moduli[i]);
    if (leading_power_of_two_) {
        full_product_ = WideUInt::multiply(product_, moduli[0]);
        half_product_ = WideUInt::divide(full_product_, 2);
    } else {
        half_product_ = WideUInt::divide(product_, 2);
    }

    crt_factors_.reserve(static_cast<size_t>(count - first));
    for (int32_t i = first; i < count; ++i) {
        const auto q = static_cast<int64_t>(moduli[i]);
        int64_t c = 1;
        for (int32_t j = first; j < count; ++j) {
            if (j == i) continue;
            c = mul_mod(c, mod_inverse(static_cast<int64_t>(moduli[j] % moduli[i]), q), q);
        }
        crt_factors_.push_back(WideUInt::multiply(WideUInt::divide(product_, moduli[i]), static_cast<uint64_t>(c)));
    }

    // 2^62 - q'_j = q_j^-1 mod 2^62, so the running product is P^-1 and the constant is -P^-1.
    const uint64_t mask = radix - 1;
    uint64_t t = 1;
    for (int32_t j = first; j < count; ++j) {
        t = static_cast<uint64_t>((static_cast<unsigned __int128>(t) * (radix - montgomery_constants[j])) & mask);
    }
    montgomery_constant_ = (radix - t) & mask;
}

// Lives beside the tables it builds, which belong to decoding rather than to the context's own set.
std::unique_ptr<DecodeParameters2D> CKKSContext::new_decode_parameters(int32_t count, int32_t id) const {
    return std::make_unique<DecodeParameters2D>(moduli(id, false), montgomery_constants(id, false), montgomery_radix_,
                                                count);
}

}  // namespace ostrel::fhe
