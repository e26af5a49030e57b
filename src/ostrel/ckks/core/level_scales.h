// The scale of every level: a CKKS text stores only its level and rescaled flag, and its scale
// is looked up in one of two per-level tables (texts flagged rescaled, texts not flagged
// rescaled) in x87 extended precision. This file derives both tables from the parameters.
#pragma once

#include <cstdint>
#include <vector>

#include "ostrel/params/ckks_parameters.h"
#include "ostrel/params/scheme_preset.h"

namespace ostrel::fhe {

// Both tables hold one entry per level, from the computed max level (first) down to level 0.
struct LevelScaleTables {
    std::vector<long double> rescaled;
    std::vector<long double> unrescaled;
};

// One step of a level's rescale: divide by `prime` when it is not 0, otherwise multiply by
// 2^power_of_two (a negative power divides).
struct ScaleStep {
    uint64_t prime = 0;
    int32_t power_of_two = 0;

    bool operator==(const ScaleStep&) const = default;
};

// What the scale recurrence needs of a parameter set, level by level.
struct LevelScalePlan {
    double default_scale = 0;
    // levels[i] is the rescale of level L - i, for i = 0 .. L.
    std::vector<std::vector<ScaleStep>> levels;
    // The top level's own rescale is exact: its unrescaled scale is the default scale times what
    // the rescale divides by, and its rescaled scale is the default scale (one_more_level presets
    // and the bootstrap presets that begin with a separate top modulus).
    bool exact_top = false;
    // Bootstrap presets that change from 54-bit to 40-bit scales: before the unrescaled entry of
    // index `scale_change_index`, the running scale is multiplied by 2^scale_change_power.
    int32_t scale_change_index = -1;
    int32_t scale_change_power = 0;
    // The level at this index keeps its unrescaled scale for the next level and has the prime it
    // drops as its rescaled scale (the 29-bit level of presets 22, 27 and 28).
    int32_t prime_scale_index = -1;
};

// The tables of `parameters`, one entry per level 0 .. computed max level: the recurrence
// evaluated exactly and rounded once for the parameter sets that have stored tables (and for
// every bootstrap preset), and rounded at every operation for the others and for the deep chains
// (deep_chain_primes), whose primes keep that rounded recurrence near the default scale.
LevelScaleTables level_scale_tables(const CKKSParameters& parameters);

// The number of levels the stored tables of (preset, log N) hold; 0 when there are none.
int32_t stored_level_scale_count(SchemePreset preset, int32_t log_coeff_count);

// The plan of `parameters`: the prime steps of every level (one prime per level, two under
// multiparty, the listed rescale steps under compact presets) and the preset's design.
LevelScalePlan level_scale_plan(const CKKSParameters& parameters);

// The recurrence of `plan`, evaluated without intermediate rounding and rounded once.
LevelScaleTables exact_level_scales(const LevelScalePlan& plan);
// The recurrence of `plan`, with every operation rounded to extended precision.
LevelScaleTables rounded_level_scales(const LevelScalePlan& plan);

}  // namespace ostrel::fhe
