#include "ostrel/ckks/engine/loaded_object_checks.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace ostrel::fhe {

namespace {

// `kind` is the operation and the object: "Read Ciphertext" -> "Read Ciphertext: the input
// ciphertext is malformed."
[[noreturn]] void malformed(std::string_view kind) {
    const size_t space = kind.find(' ');
    std::string noun(kind.substr(space + 1));
    for (char& c : noun) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    throw std::runtime_error(std::string(kind) + ": the input " + noun + " is malformed.");
}

bool same_parameters(const CKKSParameters& p, const DataInterface& object) {
    return object.scheme_preset() == p.scheme_preset() && object.log_slot_count() == p.log_slot_count() &&
           object.log_coeff_count() == p.log_coeff_count() && object.special_prime_count() == p.special_prime_count();
}

// The bound of the words of every row: twice the row's modulus (words are kept lazily in
// [0, 2q) between primitives and stored as they are). Where the rows are not one modulus each in
// the order of the basis (the compact layouts' coefficient forms), every row gets the bound of the
// largest modulus of the basis.
std::vector<uint64_t> row_bounds(const CKKSParameters& p, int32_t id, bool extended, int rows) {
    std::vector<uint64_t> values = p.moduli_values(id);  // special primes included
    const auto specials = static_cast<size_t>(p.special_prime_count());
    if (!extended && values.size() >= specials && values.size() - specials == static_cast<size_t>(rows))
        values.resize(values.size() - specials);
    if (values.size() != static_cast<size_t>(rows)) {
        uint64_t largest = 0;
        for (uint64_t v : p.moduli_values(id)) largest = std::max(largest, v);
        values.assign(static_cast<size_t>(rows), largest);
    }
    for (uint64_t& v : values) v *= 2;
    return values;
}

// Whether every word lies below `bound`. It runs over every word of a loaded object, so it is
// branch-free in the operations every x86-64 vector unit has for 64-bit lanes (there is no
// unsigned compare before AVX-512): for a bound up to 2^63, bit 63 of x | ~(x - bound) is set
// exactly when x >= bound (x - bound keeps bit 63 clear when bound <= x < 2^63; any x from 2^63
// on is outside anyway).
bool below(const int64_t* row, size_t n, uint64_t bound) {
    uint64_t outside = 0;
    if (bound <= uint64_t{1} << 63) {
        for (size_t j = 0; j < n; ++j) {
            const auto x = static_cast<uint64_t>(row[j]);
            outside |= x | ~(x - bound);
        }
        return (outside >> 63) == 0;
    }
    for (size_t j = 0; j < n; ++j) outside |= static_cast<uint64_t>(static_cast<uint64_t>(row[j]) >= bound);
    return outside == 0;
}

// Basis, rows, level and words of one data object; `polynomials` is the count its kind has
// (0: any positive count).
bool data_agrees(const CKKSParameters& p, const Data& d, int polynomials, bool residues = true) {
    if (d.coeff_count() != p.coeff_count() || d.polynomial_count() < 1) return false;
    if (polynomials > 0 && d.polynomial_count() != polynomials) return false;
    if (d.host_polynomials().size() != static_cast<size_t>(d.polynomial_count())) return false;
    const bool extended = is_extended(d.flags());
    try {
        if (d.row_count() != p.row_count(d.moduli_id(), extended)) return false;
        // Level -1 (below the last rescale) is stored as 255.
        if (d.level() != static_cast<uint8_t>(p.level_of_moduli_id(d.moduli_id(), is_rescaled(d.flags()))))
            return false;
        if (!residues) return true;
        const std::vector<uint64_t> bounds = row_bounds(p, d.moduli_id(), extended, d.row_count());
        const auto n = static_cast<size_t>(d.coeff_count());
        for (size_t i = 0; i < d.host_polynomials().size(); ++i) {
            for (int r = 0; r < d.row_count(); ++r) {
                const int64_t* row = d.polynomial_row(i, static_cast<size_t>(r));
                if (!below(row, n, bounds[static_cast<size_t>(r)])) return false;
            }
        }
    } catch (const std::out_of_range&) {
        return false;  // a basis or level these parameters do not have
    }
    return true;
}

// Keys are made and used in NTT form only.
void check_key(const CKKSParameters& p, const Data& d, int polynomials, std::string_view kind) {
    if (!same_parameters(p, d)) return;
    if (!is_ntt(d.flags()) || !data_agrees(p, d, polynomials)) malformed(kind);
}

// A switching key: one pair of polynomials per key-switching digit of its basis.
void check_switching(const CKKSParameters& p, const KeySwitchingKey& key, int level, std::string_view kind) {
    if (!same_parameters(p, key)) return;
    int digits = 0;
    try {
        digits = static_cast<int>(p.key_switch_partitions(key.moduli_id(), key.moduli_id()).size());
    } catch (const std::out_of_range&) {
        malformed(kind);
    }
    if (!is_ntt(key.flags()) || !data_agrees(p, key, 2 * digits) || key.level() != level) malformed(kind);
}

template <class U>
void check_units(const CKKSParameters& p, const std::vector<U*>& units, int min_polynomials, int max_polynomials,
                 std::string_view kind, bool residues = true) {
    if (units.empty()) malformed(kind);
    if (!same_parameters(p, *units[0])) return;
    for (const U* unit : units) {
        // Operations read a long text's form from its first unit and apply it to every unit.
        if (!same_parameters(p, *unit) || unit->moduli_id() != units[0]->moduli_id() ||
            unit->flags() != units[0]->flags() || unit->polynomial_count() != units[0]->polynomial_count())
            malformed(kind);
        if (unit->polynomial_count() < min_polynomials || unit->polynomial_count() > max_polynomials) malformed(kind);
        if (!data_agrees(p, *unit, 0, residues)) malformed(kind);
    }
}

// The bound of a light plaintext's words: its encoder keeps the values times their scale inside the
// centred range of its basis (the basis below its level) and within light_word_limit.
uint64_t light_word_bound(const CKKSParameters& p, int32_t id) {
    const std::vector<uint64_t> moduli = p.moduli_values(id);
    const auto rows = static_cast<size_t>(p.chain_count(id, false));
    long double half = 0.5L;
    for (size_t i = 0; i < rows && i < moduli.size(); ++i) half *= static_cast<long double>(moduli[i]);
    constexpr auto limit = static_cast<uint64_t>(light_word_limit);
    return half >= static_cast<long double>(limit) ? limit : static_cast<uint64_t>(half);
}

// Whether every word w of the row has |w| <= bound (bound <= 2^62), branch-free: w + bound lies in
// [0, 2 bound] exactly then, and no sum wraps past 2^64 - 1.
bool within(const int64_t* row, size_t n, uint64_t bound) {
    uint64_t outside = 0;
    for (size_t j = 0; j < n; ++j) outside |= static_cast<uint64_t>(static_cast<uint64_t>(row[j]) + bound > 2 * bound);
    return outside == 0;
}

// One row of signed integers whatever the basis; the basis and level still name the level. The
// encoder makes them with the light and rescaled flags, and the complex flag for complex values.
void check_light_units(const CKKSParameters& p, const std::vector<UnitLightPlaintext*>& units, std::string_view kind) {
    if (units.empty()) malformed(kind);
    const UnitLightPlaintext& first = *units[0];
    if (!same_parameters(p, first)) return;
    constexpr DataFlags light_form = flags_or(data_flag::light, data_flag::rescaled);
    for (const UnitLightPlaintext* unit : units) {
        if (!same_parameters(p, *unit) || unit->coeff_count() != p.coeff_count() || unit->row_count() != 1 ||
            unit->polynomial_count() != 1 || unit->host_polynomials().size() != 1 ||
            unit->moduli_id() != first.moduli_id() || unit->flags() != first.flags() ||
            flags_and(unit->flags(), flags_not(data_flag::complex)) != light_form)
            malformed(kind);
        try {
            if (unit->level() !=
                static_cast<uint8_t>(p.level_of_moduli_id(unit->moduli_id(), is_rescaled(unit->flags()))))
                malformed(kind);
            if (!within(unit->polynomial_row(0, 0), static_cast<size_t>(unit->coeff_count()),
                        light_word_bound(p, unit->moduli_id())))
                malformed(kind);
        } catch (const std::out_of_range&) {
            malformed(kind);
        }
    }
}

template <class U>
std::vector<U*> units_of(const EncodedMatrix<U>& matrix) {
    std::vector<U*> units;
    for (const auto& [giant, babies] : matrix.diagonals())
        for (const auto& [baby, unit] : babies) units.push_back(unit);
    return units;
}

}  // namespace

void check_loaded_light_header(const DataHeader& header, std::string_view kind) {
    if (header.scheme != 1 || !header.extra_ints.empty()) malformed(kind);
}

void check_loaded_object(const CKKSParameters& p, const SecretKey& key, std::string_view kind) {
    check_key(p, key, 1, kind);
}
void check_loaded_object(const CKKSParameters& p, const PublicKey& key, std::string_view kind) {
    check_key(p, key, 2, kind);
}
void check_loaded_object(const CKKSParameters& p, const PublicKeyA& key, std::string_view kind) {
    check_key(p, key, 1, kind);
}
void check_loaded_object(const CKKSParameters& p, const PublicKeyB& key, std::string_view kind) {
    check_key(p, key, 1, kind);
}
void check_loaded_object(const CKKSParameters& p, const ConjugationKey& key, std::string_view kind) {
    check_switching(p, *key.key(), key.level(), kind);
}
void check_loaded_object(const CKKSParameters& p, const FixedRotationKey& key, std::string_view kind) {
    // The index and sign maps are rebuilt from the delta when the key is loaded. The engine makes
    // keys only for amounts reduced modulo the slot count or N / 2; any other amount cannot be one
    // of its keys, and a rotation through it would use maps of some other automorphism.
    check_switching(p, *key.key(), key.level(), kind);
    if (same_parameters(p, *key.key()) && (key.delta() < 0 || key.delta() >= p.coeff_count() / 2)) malformed(kind);
}
void check_loaded_object(const CKKSParameters& p, const RotationKey& key, std::string_view kind) {
    if (key.fixed_keys().empty()) malformed(kind);
    for (const FixedRotationKey* fixed : key.fixed_keys()) {
        check_loaded_object(p, *fixed, kind);
        if (fixed->key()->moduli_id() != key.fixed_keys()[0]->key()->moduli_id()) malformed(kind);
    }
}
void check_loaded_object(const CKKSParameters& p, const RelinearizationKey& key, std::string_view kind) {
    check_switching(p, *key.key(), key.level(), kind);
}
void check_loaded_object(const CKKSParameters& p, const SmallBootstrapKey& key, std::string_view kind) {
    check_switching(p, *key.to_sparse_key(), key.to_sparse_key()->level(), kind);
    check_switching(p, *key.from_sparse_key(), key.from_sparse_key()->level(), kind);
}
void check_loaded_object(const CKKSParameters& p, const Plaintext& text, std::string_view kind) {
    check_units(p, text.units(), 1, 1, kind);
}
void check_loaded_object(const CKKSParameters& p, const LightPlaintext& text, std::string_view kind) {
    check_light_units(p, text.units(), kind);
}
void check_loaded_object(const CKKSParameters& p, const Ciphertext& text, std::string_view kind) {
    check_units(p, text.units(), 2, 3, kind);
}
void check_loaded_object(const CKKSParameters& p, const DecryptedShare& text, std::string_view kind) {
    check_units(p, text.units(), 1, 255, kind);
}
void check_loaded_object(const CKKSParameters& p, const PlainMatrix& matrix, std::string_view kind) {
    check_units(p, units_of(matrix), 1, 1, kind);
}
void check_loaded_object(const CKKSParameters& p, const LightPlainMatrix& matrix, std::string_view kind) {
    for (const UnitLightPlaintext* unit : units_of(matrix)) {
        if (!same_parameters(p, *unit) || unit->row_count() != 1 || unit->host_polynomials().size() != 1 ||
            unit->coeff_count() != p.coeff_count())
            continue;
        auto bound = static_cast<uint64_t>(light_word_limit);
        try {
            bound = light_word_bound(p, unit->moduli_id());
        } catch (const std::out_of_range&) {
            // a basis these parameters do not have: the operations refuse it
        }
        if (!within(unit->polynomial_row(0, 0), static_cast<size_t>(unit->coeff_count()), bound)) malformed(kind);
    }
}

}  // namespace ostrel::fhe
