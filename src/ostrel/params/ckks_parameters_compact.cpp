// Moduli ids of the compact presets: every level basis with its NTT form (the power-of-two
// modulus replaced by a group of extension primes), the key-switching input and full-key
// bases, the intermediate bases of level-downs, and the rescale steps that change the
// power-of-two exponent and drop primes one at a time.
#include <algorithm>

#include "ostrel/params/ckks_parameters.h"
#include "ostrel/params/modular.h"
#include "ostrel/params/ntt_primes.h"

namespace ostrel::fhe {

namespace {

int32_t ceil_log2(int32_t x) {
  int32_t e = 0;
  while ((int64_t{1} << e) < x) ++e;
  return e;
}

}  // namespace

void CKKSParameters::assign_compact_moduli_ids(const ChainLayout& layout) {
  const int32_t top = computed_max_level_;
  const int32_t log_n = config_.log_coeff_count;
  const int32_t large = preset_large_prime_bit_length(config_.scheme_preset);
  const int32_t special = config_.special_prime_count;
  // The deferred-rescale presets hold their 42-bit power of two in three extension primes.
  auto fixed_group = [this](int32_t s) { return deferred_rescale() && s == 42; };

  // Phase 1: the extension group of every exponent, sized at its highest level, and the
  // groups each level and every level above it carries.
  int32_t max_exponent = 0;
  std::map<int32_t, int32_t> group_of_exponent;
  std::map<int32_t, int32_t> level_group;
  std::map<int32_t, std::set<int32_t>> level_group_sets;
  max_flex_by_group_[0] = 0;
  for (int32_t l = top; l >= 0; --l) {
    const LevelLayout& e = layout.levels.at(l);
    const int32_t s = e.flex_bit_length;
    max_exponent = std::max(max_exponent, s);
    if (s == 0) continue;
    auto found = group_of_exponent.find(s);
    if (found == group_of_exponent.end()) {
      int32_t k = 3;
      if (!fixed_group(s)) {
        const int32_t p = static_cast<int32_t>(e.prime_bit_lengths.size());
        const int32_t digits = ceil_div(p + 1, special).first;
        k = ceil_div(log_n + 2 * s + ceil_log2(digits), large).first;
      }
      found = group_of_exponent.emplace(s, k).first;
    }
    const int32_t k = found->second;
    max_extension_group_ = std::max(max_extension_group_, k);
    level_group[l] = k;
    max_flex_by_group_[k] = std::max(max_flex_by_group_[k], s);
    for (int32_t h = l; h <= top; ++h) level_group_sets[h].insert(k);
  }

  // Every group of size k uses the first k extension primes: the large-prime supply after
  // the base and special primes.
  if (max_extension_group_ > 0) {
    const auto supply = ntt_primes(static_cast<uint32_t>(log_n), static_cast<uint32_t>(large),
                                   max_extension_group_ + special + 1);
    extension_primes_.assign(supply.begin() + special + 1, supply.end());
  }

  // Phase 2: ids, from the top level down.
  int32_t next_id = 0;
  auto new_id = [&next_id] { return next_id++; };
  std::map<std::pair<int32_t, int32_t>, int32_t> pair_index;  // (exponent, count) -> id
  int32_t step_counter = 0;
  // Prime indices name rows of the top basis (moduli_values(0)); the k-th dropped prime sits at
  // row k there when the top basis leads with a power-of-two row, at row k - 1 when it has none.
  const int32_t prime_row_shift = layout.levels.at(top).flex_bit_length > 0 ? 0 : -1;

  // The id of the intermediate basis (exponent, count), created as a LevelDown basis when
  // there is none yet.
  auto level_down_basis = [&](std::pair<int32_t, int32_t> pair, bool prime_step,
                              int32_t step_index) {
    auto found = pair_index.find(pair);
    if (found != pair_index.end()) return found->second;
    const int32_t r = new_id();
    chain_counts_[r] = pair.second;
    flex_bit_lengths_[r] = pair.first;
    if (pair.first != 0) flex_moduli_lists_[r] = {pair.first};
    moduli_types_[r] = ModuliType::LevelDown;
    pair_index[pair] = r;
    if (prime_step) step_prime_indices_[r] = step_index;
    return r;
  };

  int32_t b = new_id();
  for (int32_t l = top; l >= -1; --l) {
    const LevelLayout& e = layout.levels.at(l);
    const int32_t s = e.flex_bit_length;
    const int32_t c = e.modulus_count_with_flex();

    // Level basis.
    level_moduli_ids_[l] = b;
    moduli_levels_[b] = l;
    rescale_step_lists_[b] = {};
    moduli_types_[b] = ModuliType::Level;
    mod_down_moduli_ids_[b] = b;
    if (l == top) {
      chain_counts_[b] = c;
      flex_bit_lengths_[b] = s;
      if (s > 0) flex_moduli_lists_[b] = {s};
      pair_index[{s, c}] = b;
    }

    // Its NTT form.
    int32_t ntt_group = 0;
    if (s > 0) ntt_group = fixed_group(s) ? 3 : ceil_div(log_n + 2 * s, large).first;
    if (s == 0 || ntt_group < 1) {
      extension_prime_counts_[b] = 0;
    } else {
      const int32_t n = new_id();
      moduli_levels_[n] = l;
      chain_counts_[n] = c - 1 + ntt_group;
      flex_bit_lengths_[n] = 0;
      extension_prime_counts_[n] = ntt_group;
      extension_group_sets_[n] = {ntt_group};
      moduli_types_[n] = ModuliType::LevelNTT;
      mod_down_moduli_ids_[n] = b;
      ntt_moduli_ids_[b] = n;
      intt_moduli_ids_[n] = b;
    }

    // Key-switching input basis, its power of two widened to the largest of its group.
    const int32_t g = (l >= 0 && s != 0) ? level_group.at(l) : 0;
    const int32_t w = max_flex_by_group_.at(g);
    if (s < w) {
      const int32_t key = new_id();
      moduli_levels_[key] = l;
      chain_counts_[key] = c;
      flex_bit_lengths_[key] = w;
      flex_moduli_lists_[key] = {w};
      moduli_types_[key] = ModuliType::Key;
      key_moduli_ids_[b] = key;
      mod_down_moduli_ids_[key] = b;
      const int32_t kn = new_id();
      moduli_levels_[kn] = l;
      chain_counts_[kn] = c + g - 1;
      flex_bit_lengths_[kn] = 0;
      extension_prime_counts_[kn] = g;
      extension_group_sets_[kn] = {g};
      moduli_types_[kn] = ModuliType::KeyNTT;
      mod_down_moduli_ids_[kn] = b;
      ntt_moduli_ids_[key] = kn;
      intt_moduli_ids_[kn] = key;
    }

    if (l == -1) break;

    // Full-key bases: one power-of-two modulus per extension group the level carries.
    const std::set<int32_t>& groups = level_group_sets[l];
    if (groups.empty()) {
      full_key_moduli_ids_[b] = b;
    } else {
      const auto group_count = static_cast<int32_t>(groups.size());
      int32_t group_sum = 0;
      std::vector<int32_t> exponents;
      for (int32_t k : groups) {
        group_sum += k;
        exponents.push_back(max_flex_by_group_.at(k));
      }
      const int32_t f = new_id();
      moduli_levels_[f] = l;
      chain_counts_[f] = c + group_count - (s > 0 ? 1 : 0);
      flex_bit_lengths_[f] = max_exponent;
      flex_moduli_lists_[f] = exponents;
      moduli_types_[f] = ModuliType::FullKey;
      mod_down_moduli_ids_[f] = b;
      full_key_moduli_ids_[b] = f;
      const int32_t ntt_count = c + group_sum - 1 + (s == 0 ? 1 : 0);
      const int32_t f1 = new_id();
      moduli_levels_[f1] = l;
      chain_counts_[f1] = ntt_count;
      flex_bit_lengths_[f1] = 0;
      extension_prime_counts_[f1] = group_sum;
      extension_group_sets_[f1] = groups;
      moduli_types_[f1] = ModuliType::FullKeyNTT;
      mod_down_moduli_ids_[f1] = b;
      ntt_moduli_ids_[f] = f1;
      intt_moduli_ids_[f1] = f;
      const int32_t f2 = new_id();
      moduli_levels_[f2] = l;
      chain_counts_[f2] = ntt_count;
      extension_prime_counts_[f2] = group_sum;
      extension_group_sets_[f2] = groups;
      moduli_types_[f2] = ModuliType::FullKeyNTTSlim;
      mod_down_moduli_ids_[f2] = b;
      full_key_slim_moduli_ids_[b] = f2;
    }

    // Level-down from every higher level into this one, through one or two intermediate
    // bases; equal intermediate bases are shared.
    for (int32_t h = top; h >= l + 1; --h) {
      const int32_t hb = level_moduli_ids_.at(h);
      const int32_t hs = flex_bit_lengths_.at(hb);
      const int32_t d = hs - s;
      std::vector<std::pair<int32_t, int32_t>> pairs;
      if (d >= -20 && d <= 39) {
        pairs = {{s, c + 1}};
      } else if (d >= 40) {
        pairs = {{hs, c + (s == 0 ? 1 : 0)}};
      } else {
        pairs = {{s, c + 2}, {s, c + 1}};
      }
      std::vector<int32_t> ids;
      for (const auto& pair : pairs) {
        ids.push_back(level_down_basis(pair, d <= 39, c + 1 + step_counter - pair.second + prime_row_shift));
      }
      level_down_step_lists_[{hb, b}] = ids;
    }
    for (int32_t h = top - 1; h >= l + 1; --h) {
      const int32_t hb = level_moduli_ids_.at(h);
      if (flex_bit_lengths_.at(hb) < s) {
        level_down_moduli_ids_[{hb, b}] = level_down_basis({s, c + 1}, true, step_counter + prime_row_shift);
      }
    }

    // Rescale to level l - 1: a power-of-two step when the exponent changes, then one step
    // per dropped prime. The last basis reached is the level basis of l - 1.
    const LevelLayout& below = layout.levels.at(l - 1);
    const int32_t s2 = below.flex_bit_length;
    const int32_t drops = e.modulus_count() - below.modulus_count();
    int32_t cur = b;
    int32_t count = c;
    auto step_to_new_basis = [&] {
      rescale_step_lists_[b].push_back(cur);
      rescale_moduli_ids_[cur] = next_id;
      rescale_sources_.insert(cur);
    };
    auto new_rescale_basis = [&] {
      const int32_t r = new_id();
      chain_counts_[r] = count;
      flex_bit_lengths_[r] = s2;
      if (s2 > 0) flex_moduli_lists_[r] = {s2};
      rescale_levels_[r] = l;
      moduli_types_[r] = ModuliType::Rescale;
      pair_index[{s2, count}] = r;
      return r;
    };
    if (s2 != s) {
      step_powers_of_two_[cur] = s2 - s;
      step_to_new_basis();
      count += (s == 0 ? 1 : 0) - (s2 == 0 ? 1 : 0);
      cur = new_rescale_basis();
    }
    for (int32_t i = 0; i < drops; ++i) {
      step_counter += 1;
      step_prime_indices_[cur] = step_counter + prime_row_shift;
      step_powers_of_two_[cur] = 0;
      step_to_new_basis();
      count -= 1;
      cur = new_rescale_basis();
    }
    b = cur;
  }
}

}  // namespace ostrel::fhe
