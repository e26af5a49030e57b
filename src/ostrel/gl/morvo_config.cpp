/*
 * Builds, checks and measures the parameter record of a GL engine. A record starts from its
 * defaults, a block shape or a tier name; the two builders set only the width, the depth and the
 * special prime count and do not call validate, so mode, threads and devices can still be chosen
 * before that check. The number of scale primes is derived later from tables of total modulus
 * bits, which refuse a missing key. A refusal is a std::invalid_argument.
 */
#include "ostrel/gl/morvo_config.h"

#include <cmath>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>

#include "ostrel/params/config_tiers.h"

namespace ostrel::fhe {

namespace {

constexpr int32_t max_gl_special_prime_count = 16;
constexpr int32_t max_gl_max_level = 77;
constexpr int64_t max_grid_size_multiplier = 0xffff;
constexpr const char* unsupported_config = "Morvo Parameters: unsupported config.";

[[noreturn]] void refuse(const char* message) { throw std::invalid_argument(message); }

// Zero passes, as the shape rules expect; negative values never do.
bool is_power_of_two(int64_t x) { return x >= 0 && (x & (x - 1)) == 0; }

// trunc(v) as an int32, or false when v is not finite or does not fit.
bool truncate_to_int(double v, int32_t& out) {
    if (!std::isfinite(v)) return false;
    const double t = std::trunc(v);
    // Converting a double outside the int32 range is undefined behaviour, so the range is tested
    // before the cast.
    if (t < -2147483648.0 || t > 2147483647.0) return false;
    out = static_cast<int32_t>(t);
    return true;
}

}  // namespace

int32_t MorvoConfig::min_log_coeff_count() const {
    if (preset_small_ring(scheme_preset)) return 5;
    if (scheme_preset == SchemePreset::P26) return 9;
    return 13;
}

int32_t MorvoConfig::max_log_coeff_count() const {
    if (preset_small_ring(scheme_preset)) return 6;
    if (scheme_preset == SchemePreset::P26) return 12;
    return 16;
}

void MorvoConfig::validate() const {
    const bool small = preset_small_ring(scheme_preset);
    // The accepted depths give a depth length of 5, 17 or 257. These are primes, which the
    // generator tables need; a log of 6 would give 65 = 5 x 13.
    const bool depth_ok =
        small ? log_depth_count == 2 : (log_depth_count == 2 || log_depth_count == 4 || log_depth_count == 8);
    if (!depth_ok) refuse("The given log depth count is invalid.");
    // 64 bits: log_width is not bounded yet.
    const int64_t log_n = int64_t{log_width} + log_depth_count;
    // With the depth already checked, this bound also keeps log_width at 1 or more (9 - 8 for
    // preset 26), so the later shift by log_width - 1 is defined.
    if (log_n < min_log_coeff_count()) refuse("The given log coeff count is too small.");
    if (log_n > max_log_coeff_count()) refuse("The given log coeff count is too large.");
    // Key switching groups the chain into digits of special_prime_count primes: at least one.
    if (special_prime_count < 1) refuse("The given special prime count is too small.");
    if (special_prime_count > max_gl_special_prime_count) refuse("The given special prime count is too large.");
    if (max_level < -1) refuse("The given max level is too small.");
    if (max_level > max_gl_max_level) refuse("The given max level is too large.");
    // The default thread count 0 passes here, while the other modes need at least 1. The GPU
    // fields are not looked at in CPU mode.
    if (mode == morvo_mode::cpu) {
        if (thread_count > 1) refuse("The given thread count is too large.");
        return;
    }
    if (thread_count <= 0) refuse("The given thread count is too small.");
    if (mode != morvo_mode::gpu && mode != morvo_mode::async_gpu) return;
    if (device_ids.empty()) refuse("A CUDA device id needs to be specified.");
    for (const int32_t id : device_ids)
        if (id < 0) refuse("The given CUDA device id is invalid.");
    if (!is_power_of_two(thread_count)) refuse("The given thread count must be a power of two.");
    if (cuda_grid_size_multiplier == -1) return;
    // Zero has to be refused before the next test, because is_power_of_two accepts it.
    if (cuda_grid_size_multiplier <= 0) refuse("The given CUDA grid size multiplier is too small.");
    if (!is_power_of_two(cuda_grid_size_multiplier))
        refuse("The given CUDA grid size multiplier must be a power of two.");
    // Threads times multiplier may not exceed width x height x cyclotomic index: log_width 6 with
    // index 257 gives 64 x 32 x 257 = 526336. As the multiplier is a power of two, the 0xffff
    // limit makes 32768 the largest one accepted.
    const int64_t bound = (int64_t{1} << log_width) * (int64_t{1} << (log_width - 1)) * depth_cyclotomic_index;
    if (int64_t{thread_count} * cuda_grid_size_multiplier > bound ||
        cuda_grid_size_multiplier > max_grid_size_multiplier)
        refuse("The given CUDA grid size multiplier is too large.");
}

MorvoConfig MorvoConfig::from_shape(const std::array<int32_t, 3>& shape) {
    const auto [d, e1, e2] = shape;
    if (e2 != e1 || !is_power_of_two(d) || !is_power_of_two(e2)) refuse("Not supported shape.");
    MorvoConfig config;
    // log2(0) is -inf: refused here, never cast.
    if (!truncate_to_int(std::log2(static_cast<double>(e1)) + 1, config.log_width) ||
        !truncate_to_int(std::log2(static_cast<double>(d)), config.log_depth_count))
        refuse("Not supported shape.");
    // Width and product together fix the depth: shape (256, 16, 16) has lw 5 and product 4096 and
    // takes one special prime. Another depth at the same width changes the product and is refused.
    const int64_t product = int64_t{d} * e1;
    const int32_t lw = config.log_width;
    if ((lw == 5 || lw == 9 || lw == 11) && product == 4096) {
        config.special_prime_count = 1;
    } else if ((lw == 6 || lw == 10 || lw == 12) && product == 8192) {
        config.special_prime_count = 1;
    } else if (lw == 7 && product == 16384) {
        config.special_prime_count = 2;
    } else {
        refuse("Not supported shape.");
    }
    return config;
}

MorvoConfig MorvoConfig::from_tier_name(std::string_view name) {
    struct Tier {
        int32_t log_width, log_depth_count, special_prime_count;
    };
    // The first two numbers add up to 13 for iron, 14 for bronze, 15 for silver and 16 for gold,
    // so the sums stay within the general 13..16 bounds.
    static const std::map<std::string, Tier, std::less<>> tiers = {
        {"iron5", {5, 8, 1}},     {"iron9", {9, 4, 1}},     {"iron11", {11, 2, 1}}, {"bronze6", {6, 8, 1}},
        {"bronze10", {10, 4, 1}}, {"bronze12", {12, 2, 1}}, {"silver7", {7, 8, 2}}, {"gold8", {8, 8, 4}},
    };
    const auto it = tiers.find(to_lower(name));
    if (it == tiers.end()) refuse("Not supported tier name.");
    MorvoConfig config;
    config.log_width = it->second.log_width;
    config.log_depth_count = it->second.log_depth_count;
    config.special_prime_count = it->second.special_prime_count;
    return config;
}

int32_t modulus_bit_budget(int32_t log_coeff_count) {
    static const std::map<int32_t, int32_t> budgets = {{5, 430},  {6, 430},  {9, 620},  {10, 620}, {11, 620},
                                                       {12, 620}, {13, 214}, {14, 430}, {15, 868}, {16, 1747}};
    const auto it = budgets.find(log_coeff_count);
    if (it == budgets.end()) refuse(unsupported_config);
    return it->second;
}

int32_t modulus_bit_budget_by_index(int32_t log_width, int32_t depth_cyclotomic_index) {
    static const std::map<std::pair<int32_t, int32_t>, int32_t> budgets = {
        {{11, 6}, 322},   {{12, 6}, 649},   {{13, 6}, 1308},  {{14, 6}, 2635},  {{9, 18}, 241},    {{10, 18}, 485},
        {{11, 18}, 978},  {{12, 18}, 1969}, {{8, 54}, 362},   {{9, 54}, 731},   {{10, 54}, 1472},  {{11, 54}, 2968},
        {{6, 162}, 271},  {{7, 162}, 546},  {{8, 162}, 1101}, {{9, 162}, 2219}, {{5, 486}, 408},   {{6, 486}, 824},
        {{7, 486}, 1658}, {{8, 486}, 3343}, {{3, 1458}, 306}, {{4, 1458}, 616}, {{5, 1458}, 1241}, {{6, 1458}, 2500},
    };
    const auto it = budgets.find({log_width, depth_cyclotomic_index});
    if (it == budgets.end()) refuse(unsupported_config);
    return it->second;
}

int32_t MorvoConfig::small_prime_bit_length() const { return preset_small_prime_bit_length(scheme_preset); }

// The budget pays first for special_prime_count + 1 primes of 60 bits, and the rest is divided
// into small primes, rounding down. The defaults have log coeff count 14, hence 430 bits; 430 -
// 120 leaves 310, which holds 7 primes of 40 bits with 30 bits unused.
int32_t MorvoConfig::scale_prime_count() const {
    const int32_t budget = depth_cyclotomic_index % 3 != 0
                               ? modulus_bit_budget(log_coeff_count())
                               : modulus_bit_budget_by_index(log_width, depth_cyclotomic_index);
    const int32_t b = small_prime_bit_length();
    // A preset absent from the table has no small primes: refused before dividing by its length.
    if (b <= 0) refuse(unsupported_config);
    return (budget - 60 * (special_prime_count + 1)) / b;
}

}  // namespace ostrel::fhe
