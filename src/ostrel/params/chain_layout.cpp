#include "ostrel/params/chain_layout.h"

#include <stdexcept>

#include "ostrel/params/bit_budget.h"

namespace ostrel::fhe {

LevelLayout::LevelLayout(int level_, const std::deque<int>& bit_lengths, int flex,
                         bool extra)
    : level(level_),
      prime_bit_lengths(bit_lengths.begin(), bit_lengths.end()),
      flex_bit_length(flex),
      extra_level(extra) {}

int LevelLayout::modulus_count() const {
  return static_cast<int>(prime_bit_lengths.size()) + 1 + (extra_level ? 1 : 0);
}

int LevelLayout::modulus_count_with_flex() const {
  return modulus_count() + (flex_bit_length != 0 ? 1 : 0);
}

ChainLayout::ChainLayout(const std::vector<LevelLayout>& entries) {
  if (entries.empty()) throw std::invalid_argument("ChainLayout: no levels.");
  for (const auto& e : entries) levels[e.level] = e;
  top_level = entries.back().level;
}

const LevelLayout& ChainLayout::top() const { return levels.at(top_level); }

namespace {

// Row t of Flex stage d: d x t bits as 60-bit primes and a power-of-two remainder.
LevelLayout flex_stage_row(int t, int d) {
  const int bits = d * t;
  const int primes = bits / 60;
  return LevelLayout(t, std::deque<int>(primes, 60), bits - 60 * primes, false);
}

// Row t: `front` bit lengths of `front_bits` put before `tail`.
LevelLayout prefixed_row(int t, int front, int front_bits, std::deque<int> tail, int flex) {
  tail.insert(tail.begin(), front, front_bits);
  return LevelLayout(t, tail, flex, false);
}

std::deque<int> repeat(int count, int bits) { return std::deque<int>(count, bits); }

std::deque<int> concat(std::deque<int> a, const std::deque<int>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace

std::vector<LevelLayout> compact_chain_layouts(const CKKSConfig& config) {
  const int log_n = config.log_coeff_count;
  const int special = config.special_prime_count;
  std::vector<LevelLayout> rows;
  switch (config.scheme_preset) {
    case SchemePreset::P9:
      if (log_n == 13 && special == 1) {
        for (int t = 0; t <= 2; ++t) rows.emplace_back(t, repeat(t, 40), 0, false);
      } else if (log_n == 14 && special == 1) {
        for (int t = 0; t <= 7; ++t) rows.push_back(flex_stage_row(t, 40));
      } else if (log_n == 15 && special == 2) {
        for (int t = 0; t <= 16; ++t) rows.push_back(flex_stage_row(t, 40));
        rows.emplace_back(17, concat({40}, repeat(10, 60)), 40, false);
      } else if (log_n == 16 && special == 4) {
        for (int t = 0; t <= 35; ++t) rows.push_back(flex_stage_row(t, 40));
        rows.emplace_back(36, repeat(23, 60), 60, false);
      }
      break;
    case SchemePreset::P23:
      if (log_n == 16 && special == 4) {
        for (int t = 0; t <= 22; ++t) rows.push_back(flex_stage_row(t, 54));
        for (int t = 23; t <= 26; ++t) rows.push_back(prefixed_row(t, t - 22, 54, repeat(19, 60), 48));
      }
      break;
    case SchemePreset::P24:
      if (log_n == 16 && special == 4) {
        for (int t = 0; t <= 15; ++t) rows.push_back(flex_stage_row(t, 40));
        for (int t = 16; t <= 29; ++t) rows.push_back(prefixed_row(t, t - 15, 54, repeat(10, 60), 0));
        rows.emplace_back(30, concat(repeat(14, 54), repeat(10, 60)), 54, false);
      }
      break;
    case SchemePreset::P27:
      if (log_n == 16 && special == 4) {
        const std::deque<int> tail = concat({29}, repeat(12, 60));
        for (int t = 0; t <= 18; ++t) rows.push_back(flex_stage_row(t, 40));
        rows.emplace_back(19, tail, 0, false);
        for (int t = 20; t <= 31; ++t) rows.push_back(prefixed_row(t, t - 19, 54, tail, 0));
        rows.emplace_back(32, concat(repeat(12, 54), tail), 42, false);
      }
      break;
    case SchemePreset::P28:
      if (log_n == 16 && special >= 4 && special <= 6) {
        const std::deque<int> tail = concat({29}, repeat(10, 60));
        for (int t = 0; t <= 15; ++t) rows.push_back(flex_stage_row(t, 40));
        rows.emplace_back(16, tail, 0, false);
        for (int t = 17; t <= 28; ++t) rows.push_back(prefixed_row(t, t - 16, 54, tail, 0));
        rows.emplace_back(29, concat(repeat(12, 54), tail), 42, false);
      }
      break;
    default:
      break;
  }
  return rows;
}

namespace {

// Bit length of this step's primes and the scale the next level adds, for the step that
// starts at level i.
std::pair<int, int> flat_step(SchemePreset preset, int i, int scale, int small) {
  switch (preset) {
    case SchemePreset::P21: {
      const int b = i <= 13 ? small : scale;
      return {b, b};
    }
    case SchemePreset::P22: {
      int b = 40;
      if (i == 17) b = 29;
      else if (i >= 18 && i <= 29) b = 54;
      else if (i == 30) b = 42;
      return {b, b};
    }
    default:
      return {small, scale};
  }
}

}  // namespace

ChainLayout build_chain_layout(const CKKSConfig& config) {
  const int64_t budget = modulus_bit_budget(config);
  const SchemePreset preset = config.scheme_preset;
  // An unknown preset reads as all zeros; its zero scale would never end the level loop.
  if (!scheme_preset_properties().contains(preset)) {
    throw std::invalid_argument("CKKS Parameters: unknown scheme preset.");
  }
  const SchemePresetProperties props = preset_properties(preset);
  const int start_level = props.multiparty ? -2 : -1;

  std::vector<LevelLayout> entries;
  if (props.compact) {
    std::vector<LevelLayout> rows = compact_chain_layouts(config);
    if (rows.empty()) throw std::invalid_argument("CKKS Parameters: unsupported config.");
    for (auto& row : rows) {
      row.level += start_level;
      row.extra_level = false;
      entries.push_back(std::move(row));
    }
  } else {
    // With a negative budget not even the lowest level fits; refuse rather than return a
    // layout without levels.
    if (budget < 0) {
      throw std::invalid_argument(
          "CKKS Parameters: the special primes exceed the modulus bit budget.");
    }
    std::deque<int> working;
    int64_t remaining = budget;
    for (int i = start_level;; ++i) {
      entries.emplace_back(i, working, 0, false);
      const auto [bits, scale] =
          flat_step(preset, i, props.scale_bit_length, props.small_prime_bit_length);
      if (scale > remaining) break;
      for (int added = 0; added < scale; added += bits) {
        working.push_front(bits);
        remaining -= bits;
      }
    }
  }

  if (props.one_more_level) {
    LevelLayout extra = entries.back();
    extra.level += 1;
    extra.extra_level = true;
    entries.push_back(std::move(extra));
  }
  return ChainLayout(entries);
}

}  // namespace ostrel::fhe
