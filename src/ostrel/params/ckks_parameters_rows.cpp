// Row layouts of CKKSParameters: how many rows a basis allocates, the modulus of every row,
// where a smaller basis sits inside a larger one, how key-switching inputs are cut into
// digits, and the dump of the compact moduli layout.
#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "ostrel/params/ckks_parameters.h"
#include "ostrel/params/modular.h"

namespace ostrel::fhe {

namespace {

void append_range(std::vector<int32_t>& out, int32_t first, int32_t end) {
  for (int32_t i = first; i < end; ++i) out.push_back(i);
}

// Key switching cuts its input into digits of special_prime_count rows.
void require_special_primes(int32_t special) {
  if (special < 1) {
    throw std::invalid_argument("CKKS Parameters: key switching needs at least one special prime.");
  }
}

}  // namespace

bool CKKSParameters::is_full_key_type(int32_t id) const {
  const ModuliType t = moduli_type(id);
  return t == ModuliType::FullKey || t == ModuliType::FullKeyNTT ||
         t == ModuliType::FullKeyNTTSlim;
}

std::vector<int32_t> CKKSParameters::flex_moduli(int32_t id) const {
  auto it = flex_moduli_lists_.find(id);
  return it == flex_moduli_lists_.end() ? std::vector<int32_t>{} : it->second;
}

std::vector<int32_t> CKKSParameters::extension_groups(int32_t id) const {
  std::vector<int32_t> groups;
  auto it = extension_group_sets_.find(id);
  if (it == extension_group_sets_.end()) return groups;
  for (int32_t k : it->second) {
    if (k >= 1 && k <= max_extension_group_) groups.push_back(k);
  }
  return groups;
}

int32_t CKKSParameters::row_count(int32_t id, bool with_special) const {
  const ModuliType t = moduli_type(id);
  if (!compact() || t == ModuliType::FullKeyNTTSlim || t == ModuliType::Rescale ||
      t == ModuliType::LevelDown || level_of_moduli_id(id, false) < 0) {
    return chain_count(id, with_special);
  }
  const int32_t n = ntt_moduli_id(id);
  const auto groups = extension_groups(n);
  const int32_t extra = !groups.empty()            ? static_cast<int32_t>(groups.size())
                        : max_extension_group_ > 0 ? 1
                                                   : 0;
  return chain_count(n, with_special) + extra;
}

std::vector<uint64_t> CKKSParameters::moduli_values(int32_t id) const {
  const int32_t a = mod_down_moduli_id(id);
  int32_t start = chain_counts_.at(0) - chain_counts_.at(a);
  std::vector<uint64_t> values;
  if (compact() && max_extension_group_ > 0) {
    for (int32_t w : flex_moduli(id)) values.push_back(uint64_t{1} << w);
    if (flex_bit_length(a) == 0) start -= 1;
  }
  const auto base = static_cast<int32_t>(primes_.size()) - config_.special_prime_count - 1;
  if (start < 0 || start > base) throw std::out_of_range("map::at");
  values.insert(values.end(), primes_.begin() + start, primes_.begin() + base);
  if (is_ntt_moduli_type(moduli_type(id))) {
    for (int32_t k : extension_groups(id)) {
      values.insert(values.end(), extension_primes_.begin(), extension_primes_.begin() + k);
    }
  }
  values.insert(values.end(), primes_.begin() + base, primes_.end());
  return values;
}

std::vector<int32_t> CKKSParameters::extension_prime_indices(int32_t id) const {
  std::vector<int32_t> indices;
  if (!is_ntt_moduli_type(moduli_type(id))) return indices;
  const int32_t c = chain_counts_.at(id);
  const int32_t k = extension_prime_counts_.at(id);
  append_range(indices, c - k - 1, c - 1);
  return indices;
}

std::vector<FlexSegment> CKKSParameters::flex_segments(int32_t id) const {
  std::vector<FlexSegment> segments;
  if (!compact()) return segments;
  const int32_t b = intt_moduli_id(id);
  const int32_t n = ntt_moduli_id(id);
  int32_t start = chain_counts_.at(n) - extension_prime_counts_.at(n) - 1;
  const auto exponents = flex_moduli(b);
  const auto groups = extension_groups(n);
  for (size_t i = 0; i < exponents.size(); ++i) {
    const int32_t size = i < groups.size() ? groups[i] : 0;
    FlexSegment segment{exponents[i], static_cast<int32_t>(i), {}};
    append_range(segment.rows, start, start + size);
    start += size;
    segments.push_back(std::move(segment));
  }
  return segments;
}

std::vector<int32_t> CKKSParameters::inner_basis_rows(int32_t a, int32_t b,
                                                      bool with_special) const {
  const ModuliType ta = moduli_type(a);
  std::vector<int32_t> rows;
  if (!compact() || ta == ModuliType::Rescale || ta == ModuliType::LevelDown ||
      level_of_moduli_id(a, false) < 0) {
    const int32_t d = chain_offset(a, b);
    const int32_t e = chain_count(b, with_special);
    if (ta == ModuliType::LevelDown && a != b && flex_bit_length(b) >= 1) {
      rows.push_back(0);
      append_range(rows, d + 1, d + e);
    } else {
      append_range(rows, d, d + e);
    }
    return rows;
  }

  const ModuliType tb = moduli_type(b);
  const int32_t am = mod_down_moduli_id(a);
  const int32_t bm = mod_down_moduli_id(b);

  // Power-of-two rows.
  int32_t flex_rows = 0;
  if (ta == ModuliType::FullKey || ta == ModuliType::FullKeyNTT) {
    const auto outer = flex_moduli(intt_moduli_id(a));
    flex_rows = static_cast<int32_t>(outer.size());
    if (tb != ModuliType::FullKeyNTTSlim && flex_bit_length(b) > 0) {
      const auto inner =
          tb == ModuliType::FullKey ? flex_moduli(b) : std::vector<int32_t>{flex_bit_length(b)};
      for (int32_t exponent : inner) {
        auto it = std::find(outer.begin(), outer.end(), exponent);
        if (it != outer.end()) rows.push_back(static_cast<int32_t>(it - outer.begin()));
      }
    }
  } else if (ta != ModuliType::FullKeyNTTSlim) {
    if (flex_bit_length(b) > 0) {
      rows.push_back(0);
      flex_rows = 1;
    } else {
      flex_rows = max_extension_group_ > 0 ? 1 : 0;
    }
  }

  // Level primes.
  int32_t prime_rows = top_prime_count_ + (one_more_level() ? 1 : 0) - chain_offset(0, am);
  int32_t offset = chain_offset(am, bm);
  if (flex_bit_length(am) < 1) {
    if (flex_bit_length(bm) > 0) offset += 1;
    if (max_extension_group_ > 0) prime_rows += 1;
  } else if (flex_bit_length(bm) < 1) {
    offset -= 1;
  }
  append_range(rows, flex_rows + offset, flex_rows + prime_rows);
  const int32_t w = flex_rows + prime_rows;

  // Extension rows.
  if (is_ntt_moduli_type(tb)) {
    if (!is_full_key_type(a)) {
      append_range(rows, w, w + extension_prime_counts_.at(b));
    } else {
      const auto outer_groups = extension_groups(ntt_moduli_id(a));
      if (tb != ModuliType::FullKeyNTT && tb != ModuliType::FullKeyNTTSlim) {
        const int32_t size = extension_prime_counts_.at(b);
        int32_t group_start = w;
        for (int32_t k : outer_groups) {
          if (size > 0 && k == size) {
            append_range(rows, group_start, group_start + k);
            break;
          }
          group_start += k;
        }
      } else {
        const auto inner_groups = extension_groups(b);
        int32_t group_start = w;
        for (int32_t k : outer_groups) {
          if (std::find(inner_groups.begin(), inner_groups.end(), k) != inner_groups.end()) {
            append_range(rows, group_start, group_start + k);
          }
          group_start += k;
        }
      }
    }
  }

  // Base prime, then the special primes.
  const int32_t base = w + extension_prime_counts_.at(ntt_moduli_id(a));
  append_range(rows, base, base + 1 + (with_special ? config_.special_prime_count : 0));
  return rows;
}

int32_t CKKSParameters::digit_count(int32_t id) const {
  const int32_t t = config_.special_prime_count;
  require_special_primes(t);
  const int32_t c = chain_counts_.at(intt_moduli_id(id));
  auto preset_21_count = [](int32_t v) {
    if (v >= 15) return v - 3;
    if (v >= 10) return v - 2;
    if (v >= 5) return v - 1;
    return v;
  };
  int32_t counted = c;
  if (config_.scheme_preset == SchemePreset::P21) {
    counted = preset_21_count(c);
  } else if (deferred_rescale()) {
    counted = c == 33 ? 28 : c >= 20 ? c - 4 : preset_21_count(c);
  }
  return ceil_div(counted, t).first;
}

std::vector<ModuliPartition> CKKSParameters::key_switch_partitions(int32_t a, int32_t b) const {
  if (compact() && max_extension_group_ > 0) return compact_key_switch_partitions(a, b);
  const int32_t t = config_.special_prime_count;
  require_special_primes(t);
  const int32_t g = chain_counts_.at(intt_moduli_id(a));
  const int32_t n = digit_count(a);
  int32_t m = digit_count(b) - n;

  std::vector<int32_t> sizes;
  if (!extended_bootstrap()) {
    sizes.assign(std::max(n, 0), t);
  } else {
    const SchemePreset p = config_.scheme_preset;
    if (p != SchemePreset::P21 && !deferred_rescale()) return {};
    for (int32_t j = n; j >= 1; --j) {
      if (p == SchemePreset::P21) {
        sizes.push_back(j < 4 ? 5 : 4);
      } else {
        sizes.push_back(j < 5 || j == 7 ? 5 : 4);
      }
    }
  }
  int32_t o = g;
  for (int32_t size : sizes) o -= size;

  std::vector<ModuliPartition> partitions;
  for (size_t i = 0; i < sizes.size() && o < g; ++i) {
    const int32_t first = std::max(o, 0);
    const int32_t end = std::min(o + sizes[i], g);
    // A digit that lies wholly below the input's first row has no rows and is left out;
    // the later digits keep their numbers.
    if (first < end) {
      ModuliPartition part{a, m, first, end - first, {}};
      append_range(part.indices, first, end);
      partitions.push_back(std::move(part));
    }
    o += sizes[i];
    m += 1;
  }
  return partitions;
}

std::vector<ModuliPartition> CKKSParameters::compact_key_switch_partitions(int32_t a,
                                                                           int32_t b) const {
  const int32_t t = config_.special_prime_count;
  require_special_primes(t);
  const int32_t d = ntt_moduli_id(a);
  const int32_t c = extension_prime_counts_.at(d);
  const bool ntt_input = is_ntt_moduli_type(moduli_type(a));
  const auto inner = inner_basis_rows(b, d, false);
  const auto own = inner_basis_rows(b, b, false);
  const auto ext = extension_prime_indices(b);
  const int32_t o = chain_counts_.at(b);

  // Digit of every row of the key basis, counted from its last row; an extension group
  // counts as one row.
  const auto x = static_cast<int32_t>(ext.size());
  int32_t digit = ceil_div(o + (ext.empty() ? 0 : 1 - x), t).first - 1;
  std::map<int32_t, std::pair<bool, int32_t>> row_digits;  // row -> (extension, digit)
  int32_t counted = 0;
  for (auto j = static_cast<int32_t>(own.size()) - 1; j >= 0; --j) {
    const bool in_ext = !ext.empty() && ext.front() <= j && j <= ext.back();
    row_digits[own[j]] = {in_ext, digit};
    if (ext.empty() || j <= ext.front() || j > ext.back()) {
      if (++counted % t == 0) digit -= 1;
    }
  }

  std::vector<ModuliPartition> partitions;
  std::vector<int32_t> list;
  int32_t list_digit = 0;
  auto emit = [&] {
    partitions.push_back({a, list_digit, list.front(), static_cast<int32_t>(list.size()), list});
    list.clear();
  };
  const auto last = static_cast<int32_t>(inner.size()) - 1;
  for (int32_t i = 0; i <= last; ++i) {
    auto found = row_digits.find(inner[i]);
    const bool in_ext = found != row_digits.end() && found->second.first;
    const int32_t row_digit = found != row_digits.end() ? found->second.second : 0;
    if (!list.empty() && row_digit != list_digit) emit();
    int32_t value = i;
    if (!ntt_input) {
      if (in_ext) {
        value = 0;
      } else if (c > 0 && i == last) {
        value = 1 - c + i;
      } else {
        value = i + (c > 0 ? 1 : 0);
      }
      // The coefficient form holds one power-of-two row for a whole extension group.
      if (in_ext && !list.empty() && list.back() == 0) continue;
    }
    list.push_back(value);
    list_digit = row_digit;
  }
  if (!list.empty()) emit();
  return partitions;
}

void CKKSParameters::print_moduli_layout() const {
  if (!compact()) return;
  std::map<uint64_t, int32_t> chain_positions;
  for (size_t i = 0; i < primes_.size(); ++i) {
    chain_positions[primes_[i]] = static_cast<int32_t>(i);
  }
  const int32_t last = level_moduli_ids_.at(-1);
  for (int32_t id = 0; id <= last; ++id) {
    const ModuliType t = moduli_types_.at(id);
    const char* name = moduli_type_name(t);
    if (t == ModuliType::Level) {
      if (id > 0) std::printf("\n");
      std::printf("%s %d\n", moduli_type_name(ModuliType::Level), level_of_moduli_id(id, false));
    }
    size_t skip = 0;
    if (t == ModuliType::FullKey) {
      skip = flex_segments(id).size();
    } else if (t != ModuliType::FullKeyNTTSlim) {
      skip = flex_bit_length(id) > 0 ? 1 : 0;
    }
    const auto ext = extension_prime_indices(id);
    if (!ext.empty() && skip >= static_cast<size_t>(ext.front())) skip = ext.back() + 1;
    const auto values = moduli_values(id);
    int32_t q = 0;
    if (skip < values.size()) {
      auto it = chain_positions.find(values[skip]);
      if (it != chain_positions.end()) q = it->second;
    }
    std::printf("    Moduil id %3d [ %-17s ] Q from %2d ", id, name, q);
    if (t == ModuliType::FullKey) {
      std::printf("Flex ");
      const auto segments = flex_segments(id);
      for (size_t i = 0; i < segments.size(); ++i) {
        std::printf("%2d%s ", segments[i].exponent, i + 1 < segments.size() ? "," : "");
      }
      std::printf("\n");
    } else if (t == ModuliType::LevelNTT || t == ModuliType::FullKeyNTT ||
               t == ModuliType::FullKeyNTTSlim) {
      std::printf("\n");
    } else {
      std::printf("Flex %2d\n", flex_bit_length(id));
    }
  }
  std::fflush(stdout);
}

}  // namespace ostrel::fhe
