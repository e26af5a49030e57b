/*
 * Turns one configuration into the prime chain and the lookups between moduli ids and levels. The
 * constructor does the whole derivation and throws on a configuration it cannot serve; the const
 * queries then only read the stored results. Each scale prime dropped raises the id by one and
 * lowers the level by one, and digit counts and partitions are computed from the resulting chain
 * counts.
 */
#include "ostrel/gl/morvo_parameters.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "ostrel/params/ntt_primes.h"

namespace ostrel::fhe {

namespace {

[[noreturn]] void unsupported() { throw std::invalid_argument("Morvo Parameters: unsupported config."); }

}  // namespace

MorvoParameters::MorvoParameters(const MorvoConfig& config)
    : config_(config), width_(int32_t{1} << config.log_width), log_depth_count_(config.log_depth_count) {
    const int32_t a = config_.scale_prime_count();
    scale_prime_count_ = a;
    if (a <= 1) unsupported();
    if (config_.small_prime_bit_length() != 40) unsupported();
    // Digits hold S primes each; a configuration that skipped validation may carry none.
    const int32_t s = config_.special_prime_count;
    if (s < 1) unsupported();

    // depth_length() reads log_depth_count_, already set in the initializer list. Of the s + 1
    // large primes, the first becomes the base prime: a = 4, s = 2 gives seven primes with the
    // base at position 4.
    const int32_t m = depth_length();
    const std::vector<uint64_t> scale_primes = gl_primes_40(width_, m, a);
    const std::vector<uint64_t> large_primes = gl_primes_60(width_, m, s + 1);
    if (static_cast<int32_t>(scale_primes.size()) < a || static_cast<int32_t>(large_primes.size()) < s + 1)
        unsupported();
    prime_chain_ = scale_primes;
    prime_chain_.insert(prime_chain_.end(), large_primes.begin(), large_primes.end());

    default_scale_ = std::pow(2.0, scale_bit_length());
    computed_max_level_ = a - 1;

    const long double delta = default_scale_;
    for (int32_t k = 0; k <= a; ++k) {
        const int32_t level = a - 1 - k;
        chain_counts_[k] = a + 1 - k;
        level_to_moduli_id_[level] = k;
        moduli_id_to_level_[k] = level;
        // Id a has no scale prime left to drop, so it gets no rescale target or scale factor, and
        // rescale_moduli_id throws for it.
        if (k == a) break;
        rescaled_moduli_id_to_level_[k + 1] = level;
        rescaled_moduli_id_[k] = k + 1;
        if (k == 0) {
            level_scale_factors_.push_back(1.0L);
        } else {
            // prime_chain_[k - 1] is the prime dropped between ids k - 1 and k. Squaring doubles
            // the relative error at each step, hence long double.
            const long double f = level_scale_factors_.back() * delta / static_cast<long double>(prime_chain_[k - 1]);
            level_scale_factors_.push_back(f * f);
        }
    }
    // Filled from the top level down; reversing makes the index the level, with 1.0 at a - 1.
    std::reverse(level_scale_factors_.begin(), level_scale_factors_.end());
}

int32_t MorvoParameters::cuda_grid_size_multiplier() const {
    return config_.cuda_grid_size_multiplier == -1 ? 32 : config_.cuda_grid_size_multiplier;
}

int32_t MorvoParameters::scale_bit_length() const { return preset_scale_bit_length(config_.scheme_preset); }

int32_t MorvoParameters::max_level() const { return config_.max_level == -1 ? computed_max_level_ : config_.max_level; }

int32_t MorvoParameters::chain_count(int32_t moduli_id, bool with_special) const {
    return chain_counts_.at(moduli_id) + (with_special ? special_prime_count() : 0);
}

int32_t MorvoParameters::chain_offset(int32_t moduli_id_1, int32_t moduli_id_2) const {
    return chain_count(moduli_id_1) - chain_count(moduli_id_2);
}

int32_t MorvoParameters::level_moduli_id(int32_t level) const { return level_to_moduli_id_.at(level); }

int32_t MorvoParameters::rescale_moduli_id(int32_t moduli_id) const { return rescaled_moduli_id_.at(moduli_id); }

int32_t MorvoParameters::level_of_moduli_id(int32_t moduli_id, bool rescaled) const {
    return rescaled ? rescaled_moduli_id_to_level_.at(moduli_id) : moduli_id_to_level_.at(moduli_id);
}

int32_t MorvoParameters::digit_count(int32_t moduli_id) const {
    const int32_t s = special_prime_count();
    return (chain_count(moduli_id) + s - 1) / s;
}

std::vector<uint64_t> MorvoParameters::moduli_values(int32_t moduli_id) const {
    chain_counts_.at(moduli_id);  // refuses ids outside 0 .. a
    return {prime_chain_.begin() + moduli_id, prime_chain_.end()};
}

std::vector<double> MorvoParameters::level_scale_factors() const {
    return {level_scale_factors_.begin(), level_scale_factors_.end()};
}

std::vector<ModuliPartition> MorvoParameters::moduli_partitions(int32_t moduli_id, int32_t key_moduli_id) const {
    const int32_t s = special_prime_count();
    const int32_t length = chain_count(moduli_id);
    const int32_t digits = digit_count(moduli_id);
    // The key basis needs at least as many digits as this one, or the numbering starts below zero.
    const int32_t first_partition = digit_count(key_moduli_id) - digits;
    std::vector<ModuliPartition> out;
    int32_t j = 0;
    // The start may be negative, but o + s is at least 1, so no digit is empty and front() is
    // valid. With length 5 and s = 2, o runs -1, 1, 3 and gives {0}, {1, 2}, {3, 4}.
    for (int32_t o = length - digits * s; o < length; o += s, ++j) {
        ModuliPartition p;
        p.moduli_id = moduli_id;
        p.partition_index = first_partition + j;
        for (int32_t i = std::max(o, 0); i < std::min(o + s, length); ++i) p.indices.push_back(i);
        p.first_index = p.indices.front();
        p.count = static_cast<int32_t>(p.indices.size());
        out.push_back(std::move(p));
    }
    return out;
}

}  // namespace ostrel::fhe
