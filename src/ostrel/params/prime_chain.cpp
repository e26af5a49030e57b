#include "ostrel/params/prime_chain.h"

#include <deque>
#include <map>
#include <stdexcept>

#include "ostrel/params/ntt_primes.h"
#include "ostrel/params/scheme_preset.h"

namespace ostrel::fhe {

std::vector<uint64_t> build_prime_chain(const CKKSConfig& config, const ChainLayout& layout) {
    const LevelLayout& top = layout.levels.at(layout.top_level);
    const SchemePresetProperties props = preset_properties(config.scheme_preset);
    const int large = props.large_prime_bit_length;
    const int special = config.special_prime_count;
    const bool one_more = props.one_more_level;
    const bool compact = props.compact;
    if (one_more && !compact && special < 1) {
        throw std::invalid_argument("CKKS Parameters: one more level needs at least one special prime.");
    }

    std::map<int, int32_t> need;
    need[large] += special + 1;
    for (int bits : top.prime_bit_lengths) need[bits] += 1;
    if (one_more && compact) need[props.scale_bit_length] += 1;

    std::map<int, std::deque<uint64_t>> supply;
    for (const auto& [bits, count] : need) {
        const auto primes =
            ntt_primes(static_cast<uint32_t>(config.log_coeff_count), static_cast<uint32_t>(bits), count);
        supply[bits].assign(primes.begin(), primes.end());
    }
    auto take = [&supply](int bits) {
        auto& queue = supply.at(bits);
        const uint64_t p = queue.front();
        queue.pop_front();
        return p;
    };

    const uint64_t base = take(large);
    std::vector<uint64_t> specials;
    for (int i = 0; i < special; ++i) specials.push_back(take(large));
    std::vector<uint64_t> level_primes;
    for (int bits : top.prime_bit_lengths) level_primes.push_back(take(bits));

    std::vector<uint64_t> chain;
    chain.reserve(level_primes.size() + specials.size() + 2);
    if (one_more) chain.push_back(compact ? take(props.scale_bit_length) : specials.front());
    chain.insert(chain.end(), level_primes.begin(), level_primes.end());
    chain.push_back(base);
    chain.insert(chain.end(), specials.begin(), specials.end());
    return chain;
}

}  // namespace ostrel::fhe
