/*
 * Fills in the settings a CKKSConfig leaves open and checks the record against its preset. The
 * effective getters compute their defaults on each call and store nothing, so the optionals keep
 * showing what the caller set. validate() walks its rules in a fixed order and throws at the first
 * failure; the general limits come first, and the device rules run only for the GPU modes. Call it
 * before the getters, since the shifts in coeff_count() and slot_count() rely on its ranges.
 */
#include "ostrel/params/ckks_config.h"

#include <stdexcept>

namespace ostrel::fhe {

namespace {

[[noreturn]] void fail(const char* message) { throw std::invalid_argument(message); }

// v & (v - 1) == 0 formed on the unsigned image, so the smallest int does not overflow:
// it passes this test and is then rejected by the sign test that follows.
bool power_of_two_bits(int32_t v) {
    const auto u = static_cast<uint32_t>(v);
    return (u & (u - 1u)) == 0;
}

// Zero also passes the power-of-two test, so the sign test has to stay: 0 is reported as too
// small, while -3 already fails as not a power of two. An absent value is accepted, as the
// getter's default then applies.
void check_cuda_count(std::optional<int32_t> value, int32_t bound, const char* not_power, const char* too_small,
                      const char* too_large) {
    if (!value) return;
    const int32_t v = *value;
    if (!power_of_two_bits(v)) fail(not_power);
    if (v <= 0) fail(too_small);
    if (v > bound) fail(too_large);
}

}  // namespace

int64_t CKKSConfig::coeff_count() const { return int64_t{1} << log_coeff_count; }

int32_t CKKSConfig::effective_log_slot_count() const { return log_slot_count ? *log_slot_count : log_coeff_count - 1; }

int64_t CKKSConfig::slot_count() const { return int64_t{1} << effective_log_slot_count(); }

int32_t CKKSConfig::effective_thread_count() const {
    switch (mode) {
        case ckks_mode::parallel:
            return thread_count.value_or(4);
        case ckks_mode::gpu:
            return thread_count.value_or(512);
        case ckks_mode::async_gpu:
            return thread_count.value_or(1024);
        default:
            return 1;
    }
}

int32_t CKKSConfig::effective_random_thread_count() const {
    switch (mode) {
        case ckks_mode::gpu:
        case ckks_mode::async_gpu:
            return cuda_random_thread_count.value_or(512);
        // The random setting is a CUDA one, so in this mode thread_count serves here as well.
        case ckks_mode::parallel:
            return thread_count.value_or(4);
        default:
            return 1;
    }
}

int32_t CKKSConfig::effective_ntt_thread_count() const { return cuda_ntt_thread_count.value_or(512); }

int32_t CKKSConfig::effective_grid_size_multiplier() const {
    if (cuda_grid_size_multiplier) return *cuda_grid_size_multiplier;
    // A "parallel" thread count is bounded only below, so the divisor needs 64 bits.
    const int64_t divisor = 4 * int64_t{effective_thread_count()};
    if (divisor <= 0) return 1;  // unvalidated record: no division by zero
    // For N = 2^14 in gpu mode with the default 512 threads this is 16384 / 2048 = 8; a ring
    // smaller than the divisor gives 0, which is raised to 1.
    const int64_t quotient = coeff_count() / divisor;
    return quotient < 2 ? 1 : static_cast<int32_t>(quotient);
}

void CKKSConfig::validate() const {
    const SchemePresetProperties preset = preset_properties(scheme_preset);

    // Small rings take log N 3 or 4, bootstrap presets exactly 16, and the others 13 to 17, or 14
    // to 17 under multiparty.
    const int32_t min_log_n = preset.small_ring ? 3 : preset.bootstrap ? 16 : 13 + (preset.multiparty ? 1 : 0);
    const int32_t max_log_n = preset.small_ring ? 4 : 17 - (preset.bootstrap ? 1 : 0);
    if (log_coeff_count < min_log_n) fail("The given log coefficient count is too small.");
    if (log_coeff_count > max_log_n) fail("The given log coefficient count is too large.");

    if (log_slot_count) {
        if (*log_slot_count >= log_coeff_count) fail("The given log slot count is too large.");
        if (*log_slot_count < 0) fail("The given log slot count is too small.");
    }

    if (special_prime_count < 0) fail("The given special prime count is too small.");
    if (special_prime_count > max_special_prime_count) fail("The given special prime count is too large.");

    if (max_level) {
        if (*max_level < 0) fail("The given max level is too small.");
        if (*max_level > max_max_level) fail("The given max level is too large.");
    }

    if (thread_count) {
        if (*thread_count <= 0) fail("The given thread count is too small.");
        if (mode == ckks_mode::cpu) {
            if (*thread_count == 1) return;  // an explicit single thread skips the device rules
            fail("The given thread count is too large.");
        }
    }

    // The parallel mode leaves here too, so CUDA settings in its record go unchecked.
    if (mode != ckks_mode::gpu && mode != ckks_mode::async_gpu) return;

    if (device_ids.empty()) fail("A CUDA device id needs to be specified.");
    for (int32_t id : device_ids) {
        if (id < 0) fail("The given CUDA device id is invalid.");
    }

    const int32_t threads = effective_thread_count();
    // Only an explicit count needs these tests; the defaults 512 and 1024 already satisfy them.
    if (thread_count) {
        if (!power_of_two_bits(threads)) fail("The given thread count must be a power of two.");
        if (threads > 1024) fail("The given thread count is too large.");
    }

    check_cuda_count(cuda_ntt_thread_count, 1024, "The given CUDA NTT thread count must be a power of two.",
                     "The given CUDA NTT thread count is too small.", "The given CUDA NTT thread count is too large.");
    check_cuda_count(cuda_random_thread_count, 512, "The given CUDA random thread count must be a power of two.",
                     "The given CUDA random thread count is too small.",
                     "The given CUDA random thread count is too large.");

    if (cuda_grid_size_multiplier) {
        const int32_t g = *cuda_grid_size_multiplier;
        if (g <= 0) fail("The given CUDA grid size multiplier is too small.");
        if (!power_of_two_bits(g)) fail("The given CUDA grid size multiplier must be a power of two.");
        // With N = 2^14 and 512 threads the largest multiplier is 32, since 64 x 512 = 32768
        // exceeds N. The product needs 64 bits because g can still be as large as 2^30 here.
        if (int64_t{g} * threads > coeff_count() || g > 65535) {
            fail("The given CUDA grid size multiplier is too large.");
        }
    }
}

}  // namespace ostrel::fhe
