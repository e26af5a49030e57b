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

bool is_full_key_type(ModuliType t) {
    return t == ModuliType::FullKey || t == ModuliType::FullKeyNTT || t == ModuliType::FullKeyNTTSlim;
}

// Inner rows of a flat preset, or of an outer basis whose rows are one run of the chain (a
// rescale or level-down step, a basis below level 0): the inner basis's rows at its chain offset,
// except that an intermediate level-down basis keeps a power of two in row 0.
std::vector<int32_t> plain_inner_rows(const CKKSParameters& p, int32_t outer, int32_t inner, bool with_special) {
    const int32_t offset = p.chain_offset(outer, inner);
    const int32_t count = p.chain_count(inner, with_special);
    std::vector<int32_t> rows;
    if (p.moduli_type(outer) == ModuliType::LevelDown && outer != inner && p.flex_bit_length(inner) >= 1) {
        rows.push_back(0);
        append_range(rows, offset + 1, offset + count);
    } else {
        append_range(rows, offset, offset + count);
    }
    return rows;
}

// Appends where the inner basis's power-of-two moduli sit among the outer's leading
// power-of-two rows; returns the number of those rows.
int32_t append_power_of_two_rows(const CKKSParameters& p, int32_t outer, int32_t inner, std::vector<int32_t>& rows) {
    const ModuliType to = p.moduli_type(outer);
    const ModuliType ti = p.moduli_type(inner);
    if (to == ModuliType::FullKey || to == ModuliType::FullKeyNTT) {
        // One power-of-two row per extension group of the full key.
        const auto outer_exponents = p.flex_moduli(p.intt_moduli_id(outer));
        if (ti != ModuliType::FullKeyNTTSlim && p.flex_bit_length(inner) > 0) {
            const auto inner_exponents =
                ti == ModuliType::FullKey ? p.flex_moduli(inner) : std::vector<int32_t>{p.flex_bit_length(inner)};
            for (int32_t exponent : inner_exponents) {
                auto it = std::find(outer_exponents.begin(), outer_exponents.end(), exponent);
                if (it != outer_exponents.end()) {
                    rows.push_back(static_cast<int32_t>(it - outer_exponents.begin()));
                }
            }
        }
        return static_cast<int32_t>(outer_exponents.size());
    }
    if (to == ModuliType::FullKeyNTTSlim) return 0;
    // Every other basis keeps one power-of-two row whenever the parameters have extension groups.
    if (p.flex_bit_length(inner) > 0) {
        rows.push_back(0);
        return 1;
    }
    return p.max_extension_group() > 0 ? 1 : 0;
}

// Appends the inner basis's level primes, which follow the outer's power-of-two rows; returns
// the row after the outer's level primes.
int32_t append_level_prime_rows(const CKKSParameters& p, int32_t outer, int32_t inner, int32_t flex_rows,
                                std::vector<int32_t>& rows) {
    const int32_t outer_level = p.mod_down_moduli_id(outer);
    const int32_t inner_level = p.mod_down_moduli_id(inner);
    // Chain offsets count a power-of-two modulus like a prime; the corrections below turn them
    // into prime rows.
    int32_t prime_rows = p.top_prime_count() + (p.one_more_level() ? 1 : 0) - p.chain_offset(0, outer_level);
    int32_t offset = p.chain_offset(outer_level, inner_level);
    if (p.flex_bit_length(outer_level) < 1) {
        if (p.flex_bit_length(inner_level) > 0) offset += 1;
        if (p.max_extension_group() > 0) prime_rows += 1;
    } else if (p.flex_bit_length(inner_level) < 1) {
        offset -= 1;
    }
    append_range(rows, flex_rows + offset, flex_rows + prime_rows);
    return flex_rows + prime_rows;
}

// Appends the extension rows of an NTT-form inner basis. A full-key outer basis holds one
// extension group per power of two, one after the other: the inner basis takes the groups of
// its own sizes.
void append_extension_rows(const CKKSParameters& p, int32_t outer, int32_t inner, int32_t first_row,
                           std::vector<int32_t>& rows) {
    const ModuliType ti = p.moduli_type(inner);
    if (!is_ntt_moduli_type(ti)) return;
    if (!is_full_key_type(p.moduli_type(outer))) {
        append_range(rows, first_row, first_row + p.extension_prime_count(inner));
        return;
    }
    const auto outer_groups = p.extension_groups(p.ntt_moduli_id(outer));
    std::vector<int32_t> wanted;
    if (ti == ModuliType::FullKeyNTT || ti == ModuliType::FullKeyNTTSlim) {
        wanted = p.extension_groups(inner);
    } else if (p.extension_prime_count(inner) > 0) {
        wanted = {p.extension_prime_count(inner)};
    }
    int32_t group_start = first_row;
    for (int32_t k : outer_groups) {
        if (std::find(wanted.begin(), wanted.end(), k) != wanted.end()) {
            append_range(rows, group_start, group_start + k);
        }
        group_start += k;
    }
}

// The key digit of a row of a key basis, and whether it is an extension row.
struct KeyRowDigit {
    bool extension = false;
    int32_t digit = 0;
};

// Digit of every row of a key basis (`key_rows`, its own rows in order), counted from its last
// row in digits of `digit_size` rows; the extension rows at positions `extension` count as one
// row together.
std::map<int32_t, KeyRowDigit> key_row_digits(const std::vector<int32_t>& key_rows,
                                              const std::vector<int32_t>& extension, int32_t key_count,
                                              int32_t digit_size) {
    const auto extension_count = static_cast<int32_t>(extension.size());
    int32_t digit = ceil_div(key_count + (extension.empty() ? 0 : 1 - extension_count), digit_size).first - 1;
    std::map<int32_t, KeyRowDigit> digits;
    int32_t counted = 0;
    for (auto j = static_cast<int32_t>(key_rows.size()) - 1; j >= 0; --j) {
        const bool in_extension = !extension.empty() && extension.front() <= j && j <= extension.back();
        digits[key_rows[j]] = {in_extension, digit};
        if (extension.empty() || j <= extension.front() || j > extension.back()) {
            if (++counted % digit_size == 0) digit -= 1;
        }
    }
    return digits;
}

// Key switching cuts its input into digits of special_prime_count rows.
void require_special_primes(int32_t special) {
    if (special < 1) {
        throw std::invalid_argument("CKKS Parameters: key switching needs at least one special prime.");
    }
}

}  // namespace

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
    if (!compact() || t == ModuliType::FullKeyNTTSlim || t == ModuliType::Rescale || t == ModuliType::LevelDown ||
        level_of_moduli_id(id, false) < 0) {
        return chain_count(id, with_special);
    }
    // The NTT form's rows plus a power-of-two row for each extension group.
    const int32_t ntt_id = ntt_moduli_id(id);
    const auto groups = extension_groups(ntt_id);
    const int32_t flex_rows = !groups.empty() ? static_cast<int32_t>(groups.size()) : max_extension_group_ > 0 ? 1 : 0;
    return chain_count(ntt_id, with_special) + flex_rows;
}

std::vector<uint64_t> CKKSParameters::moduli_values(int32_t id) const {
    const int32_t level_basis = mod_down_moduli_id(id);
    int32_t start = chain_counts_.at(0) - chain_counts_.at(level_basis);
    std::vector<uint64_t> values;
    if (compact() && max_extension_group_ > 0) {
        for (int32_t w : flex_moduli(id)) values.push_back(uint64_t{1} << w);
        // Chain counts include the power of two: a basis without one starts a prime earlier.
        if (flex_bit_length(level_basis) == 0) start -= 1;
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
    // The extension rows come last before the base prime.
    const int32_t count = chain_counts_.at(id);
    const int32_t extension_count = extension_prime_counts_.at(id);
    append_range(indices, count - extension_count - 1, count - 1);
    return indices;
}

std::vector<FlexSegment> CKKSParameters::flex_segments(int32_t id) const {
    std::vector<FlexSegment> segments;
    if (!compact()) return segments;
    const int32_t coefficient_id = intt_moduli_id(id);
    const int32_t ntt_id = ntt_moduli_id(id);
    int32_t start = chain_counts_.at(ntt_id) - extension_prime_counts_.at(ntt_id) - 1;
    const auto exponents = flex_moduli(coefficient_id);
    const auto groups = extension_groups(ntt_id);
    for (size_t i = 0; i < exponents.size(); ++i) {
        const int32_t size = i < groups.size() ? groups[i] : 0;
        FlexSegment segment{exponents[i], static_cast<int32_t>(i), {}};
        append_range(segment.rows, start, start + size);
        start += size;
        segments.push_back(std::move(segment));
    }
    return segments;
}

std::vector<int32_t> CKKSParameters::inner_basis_rows(int32_t a, int32_t b, bool with_special) const {
    const ModuliType ta = moduli_type(a);
    if (!compact() || ta == ModuliType::Rescale || ta == ModuliType::LevelDown || level_of_moduli_id(a, false) < 0) {
        return plain_inner_rows(*this, a, b, with_special);
    }
    std::vector<int32_t> rows;
    const int32_t flex_rows = append_power_of_two_rows(*this, a, b, rows);
    const int32_t extension_start = append_level_prime_rows(*this, a, b, flex_rows, rows);
    append_extension_rows(*this, a, b, extension_start, rows);
    // The base prime, then the special primes.
    const int32_t base = extension_start + extension_prime_counts_.at(ntt_moduli_id(a));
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

std::vector<ModuliPartition> CKKSParameters::compact_key_switch_partitions(int32_t a, int32_t b) const {
    const int32_t digit_size = config_.special_prime_count;
    require_special_primes(digit_size);
    const int32_t input_ntt = ntt_moduli_id(a);
    const int32_t input_extension_count = extension_prime_counts_.at(input_ntt);
    const bool ntt_input = is_ntt_moduli_type(moduli_type(a));
    const auto input_rows = inner_basis_rows(b, input_ntt, false);
    const auto key_rows = inner_basis_rows(b, b, false);
    const auto key_digits = key_row_digits(key_rows, extension_prime_indices(b), chain_counts_.at(b), digit_size);

    std::vector<ModuliPartition> partitions;
    std::vector<int32_t> list;
    int32_t list_digit = 0;
    auto emit = [&] {
        partitions.push_back({a, list_digit, list.front(), static_cast<int32_t>(list.size()), list});
        list.clear();
    };
    const auto last = static_cast<int32_t>(input_rows.size()) - 1;
    for (int32_t i = 0; i <= last; ++i) {
        const auto found = key_digits.find(input_rows[i]);
        const KeyRowDigit row = found != key_digits.end() ? found->second : KeyRowDigit{};
        if (!list.empty() && row.digit != list_digit) emit();
        int32_t value = i;
        if (!ntt_input) {
            if (row.extension) {
                value = 0;
            } else if (input_extension_count > 0 && i == last) {
                value = 1 - input_extension_count + i;
            } else {
                value = i + (input_extension_count > 0 ? 1 : 0);
            }
            // The coefficient form holds one power-of-two row for a whole extension group.
            if (row.extension && !list.empty() && list.back() == 0) continue;
        }
        list.push_back(value);
        list_digit = row.digit;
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
        } else if (t == ModuliType::LevelNTT || t == ModuliType::FullKeyNTT || t == ModuliType::FullKeyNTTSlim) {
            std::printf("\n");
        } else {
            std::printf("Flex %2d\n", flex_bit_length(id));
        }
    }
    std::fflush(stdout);
}

}  // namespace ostrel::fhe
