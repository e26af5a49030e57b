// Builders of CKKSConfig from named tiers, capabilities, level or slot requests, and two
// small text helpers shared by the engines' messages.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "ostrel/params/ckks_config.h"

namespace ostrel::fhe {

// Defaults with log N and special prime count of "iron", "bronze", "silver", "gold" or
// "platinum" (any letter case); preset 9 when compact, else 6.
CKKSConfig tier_config(std::string_view tier_name, bool compact);

CKKSConfig bootstrap_config(bool compact);
CKKSConfig bootstrap_to_14_config(bool compact);
CKKSConfig bootstrap_to_17_config(bool compact);
CKKSConfig multiparty_config(int32_t max_level);
CKKSConfig max_level_config(int32_t max_level, bool compact);

// Twins that also set log_slot_count from a requested slot count.
CKKSConfig bootstrap_config(int64_t slot_count, bool compact);
CKKSConfig bootstrap_to_14_config(int64_t slot_count, bool compact);
CKKSConfig bootstrap_to_17_config(int64_t slot_count, bool compact);
CKKSConfig multiparty_config(int64_t slot_count, int32_t max_level);
CKKSConfig max_level_config(int64_t slot_count, int32_t max_level, bool compact);

// ceil(log2(slot_count)), which must lie in 1 .. log_coeff_count - 1.
int32_t log_slot_count_for(int64_t slot_count, int32_t log_coeff_count);

// Byte-wise lowercase copy (C library mapping).
std::string to_lower(std::string_view text);

// `text` unchanged for count 1, else `text` + " " + "first"/"second"/"third"/"<index+1>th".
// Throws std::invalid_argument for count < 1.
std::string with_ordinal(std::string_view text, int32_t count, int32_t index);

}  // namespace ostrel::fhe
