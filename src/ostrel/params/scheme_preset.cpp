/*
 * Maps each preset to its fixed scale, prime lengths and flags. The table is built on the first
 * lookup and shared from then on; preset_properties copies one record out of it, and the
 * single-field functions read their value from such a copy. A preset without an entry therefore
 * yields 0 or false from each of them.
 */
#include "ostrel/params/scheme_preset.h"

namespace ostrel::fhe {

namespace {

std::map<SchemePreset, SchemePresetProperties> build_table() {
    // The letters all equal true and only make the rows readable; the position of an argument
    // decides which flag it sets.
    constexpr bool B = true, O = true, C = true, M = true, S = true, E = true, _ = false;
    auto row = [](int32_t scale, int32_t small, int32_t large, bool b, bool o, bool c, bool m, bool s, bool e) {
        // Values are matched to fields by position, so swapping two flags in the struct would
        // compile and silently change the presets.
        return SchemePresetProperties{scale, small, large, b, o, c, m, s, e};
    };
    // emplace keeps the first entry for a key, so a second row for the same preset would be
    // ignored.
    std::map<SchemePreset, SchemePresetProperties> table;
    //                                     scale small large  B  O  C  M  S  E
    table.emplace(SchemePreset::P1, row(40, 40, 60, _, _, _, _, _, _));
    table.emplace(SchemePreset::P3, row(54, 54, 60, B, _, _, _, _, _));
    table.emplace(SchemePreset::P6, row(40, 40, 60, _, O, _, _, _, _));
    table.emplace(SchemePreset::P7, row(54, 54, 60, B, O, _, _, _, _));
    // Two 50-bit primes make up one 100-bit scale, which gives groups of 100 / 50 = 2 in a deep
    // chain.
    table.emplace(SchemePreset::P8, row(100, 50, 60, _, _, _, M, _, _));
    // Level and large primes share the 60-bit supply here, while the extra top prime of this
    // compact preset has the 40-bit scale length.
    table.emplace(SchemePreset::P9, row(40, 60, 60, _, O, C, _, _, _));
    table.emplace(SchemePreset::P10, row(40, 40, 60, _, O, _, _, S, _));
    table.emplace(SchemePreset::P11, row(54, 54, 60, B, O, _, _, S, _));
    table.emplace(SchemePreset::P12, row(100, 50, 60, _, _, _, M, S, _));
    table.emplace(SchemePreset::P13, row(40, 40, 60, _, _, _, _, _, _));
    table.emplace(SchemePreset::P14, row(40, 40, 60, _, _, _, _, S, _));
    table.emplace(SchemePreset::P21, row(54, 40, 60, B, _, _, _, _, E));
    // Same record as P21, so code that must tell the two apart has to compare the preset itself.
    table.emplace(SchemePreset::P22, row(54, 40, 60, B, _, _, _, _, E));
    table.emplace(SchemePreset::P23, row(54, 60, 60, B, _, C, _, _, _));
    table.emplace(SchemePreset::P24, row(54, 60, 60, B, _, C, _, _, E));
    table.emplace(SchemePreset::P25, row(40, 60, 60, _, O, C, _, S, _));
    table.emplace(SchemePreset::P26, row(40, 40, 60, _, _, _, _, _, _));
    table.emplace(SchemePreset::P27, row(54, 40, 60, B, _, C, _, _, E));
    table.emplace(SchemePreset::P28, row(54, 40, 60, B, _, C, _, _, E));
    return table;
}

}  // namespace

const std::map<SchemePreset, SchemePresetProperties>& scheme_preset_properties() {
    // The language runs this initialisation once even when several threads arrive together, and it
    // also works when called from another object's static initialiser.
    static const std::map<SchemePreset, SchemePresetProperties> table = build_table();
    return table;
}

SchemePresetProperties preset_properties(SchemePreset preset) {
    // An absent preset answers zeros without inserting them: the table is shared by every
    // thread and takes no lock, so it must stay read-only after construction.
    const auto& table = scheme_preset_properties();
    auto it = table.find(preset);
    return it == table.end() ? SchemePresetProperties{} : it->second;
}

// Every row has non-zero lengths, so 0 here means the preset has no entry; a false flag cannot
// tell that apart from an entry with the flag unset.
int32_t preset_scale_bit_length(SchemePreset preset) { return preset_properties(preset).scale_bit_length; }
int32_t preset_small_prime_bit_length(SchemePreset preset) { return preset_properties(preset).small_prime_bit_length; }
int32_t preset_large_prime_bit_length(SchemePreset preset) { return preset_properties(preset).large_prime_bit_length; }
bool preset_bootstrap(SchemePreset preset) { return preset_properties(preset).bootstrap; }
bool preset_one_more_level(SchemePreset preset) { return preset_properties(preset).one_more_level; }
bool preset_compact(SchemePreset preset) { return preset_properties(preset).compact; }
bool preset_multiparty(SchemePreset preset) { return preset_properties(preset).multiparty; }
bool preset_small_ring(SchemePreset preset) { return preset_properties(preset).small_ring; }
bool preset_extended_bootstrap(SchemePreset preset) { return preset_properties(preset).extended_bootstrap; }

}  // namespace ostrel::fhe
