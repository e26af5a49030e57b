// Shared helpers of the parameter suites.
#pragma once

#include "ostrel/params/ckks_config.h"

namespace ostrel::fhe::test_support {

// A default configuration with the given preset, ring size and special prime count.
inline CKKSConfig config_of(int preset, int log_n, int special) {
    CKKSConfig c;
    c.scheme_preset = static_cast<SchemePreset>(preset);
    c.log_coeff_count = log_n;
    c.special_prime_count = special;
    return c;
}

}  // namespace ostrel::fhe::test_support
