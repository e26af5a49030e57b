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

// The deferred-rescale presets hold their 42-bit power of two in a fixed group of three
// extension primes, whatever the ring size.
constexpr int32_t kDeferredRescaleExponent = 42;
constexpr int32_t kDeferredRescaleGroupSize = 3;

// A level-down from exponent hs to exponent s divides by a power of two when hs exceeds s by
// at least 40 bits, by one prime when hs - s lies in [-20, 40), and by two primes below that.
constexpr int32_t kPowerOfTwoDivisionMinGap = 40;
constexpr int32_t kOnePrimeDivisionMinGap = -20;

int32_t ceil_log2(int32_t x) {
    int32_t e = 0;
    while ((int64_t{1} << e) < x) ++e;
    return e;
}

int32_t sum_of(const std::set<int32_t>& groups) {
    int32_t sum = 0;
    for (int32_t k : groups) sum += k;
    return sum;
}

}  // namespace

// Assigns the ids in two passes over the layout, from the top level down: first the extension
// group of every power-of-two exponent, then the bases of every level in id order.
class CKKSParameters::CompactIdBuilder {
public:
    CompactIdBuilder(CKKSParameters& parameters, const ChainLayout& layout);
    void run();

private:
    // An intermediate basis of a level-down: its power-of-two exponent and modulus count.
    using ExponentCount = std::pair<int32_t, int32_t>;

    // Pass 1: extension groups.
    bool has_fixed_group(int32_t exponent) const;
    int32_t key_switch_group_size(const LevelLayout& level) const;
    int32_t ntt_group_size(int32_t exponent) const;
    void size_extension_groups();
    void choose_extension_primes();

    // Pass 2: the bases of one level, in id order.
    int32_t new_id() { return next_id_++; }
    void set_flex(int32_t id, int32_t exponent);
    int32_t new_ntt_basis(ModuliType type, int32_t level, int32_t count, const std::set<int32_t>& groups,
                          int32_t level_basis);
    void link_ntt_form(int32_t coefficient_id, int32_t ntt_id);
    void add_level_basis(int32_t level);
    void add_level_ntt_basis(int32_t level);
    void add_key_bases(int32_t level);
    void add_full_key_bases(int32_t level);
    int32_t level_down_basis(ExponentCount basis, bool prime_step, int32_t level);
    std::vector<ExponentCount> level_down_path(int32_t source_exponent, int32_t level) const;
    void add_level_down_steps(int32_t level);
    void add_level_down_targets(int32_t level);
    int32_t new_rescale_basis(int32_t level, int32_t exponent, int32_t count);
    void add_rescale_step(int32_t step, int32_t next_basis);
    void add_rescale_steps(int32_t level);

    CKKSParameters& p_;
    const ChainLayout& layout_;
    const int32_t top_;
    const int32_t log_n_;
    const int32_t large_bits_;
    const int32_t special_;

    // Pass 1 results.
    int32_t max_exponent_ = 0;
    std::map<int32_t, int32_t> group_of_exponent_;
    std::map<int32_t, int32_t> level_group_;                 // level -> its own group size
    std::map<int32_t, std::set<int32_t>> level_group_sets_;  // level -> groups it carries

    // Pass 2 state.
    int32_t next_id_ = 0;
    int32_t level_basis_ = 0;  // id of the level basis being filled
    std::map<ExponentCount, int32_t> basis_of_pair_;
    int32_t dropped_primes_ = 0;
    // Prime indices name rows of the top basis (moduli_values(0)); the k-th dropped prime sits at
    // row k there when the top basis leads with a power-of-two row, at row k - 1 when it has none.
    int32_t prime_row_shift_ = 0;
};

CKKSParameters::CompactIdBuilder::CompactIdBuilder(CKKSParameters& parameters, const ChainLayout& layout)
    : p_(parameters),
      layout_(layout),
      top_(parameters.computed_max_level_),
      log_n_(parameters.config_.log_coeff_count),
      large_bits_(preset_large_prime_bit_length(parameters.config_.scheme_preset)),
      special_(parameters.config_.special_prime_count) {}

void CKKSParameters::CompactIdBuilder::run() {
    size_extension_groups();
    choose_extension_primes();

    prime_row_shift_ = layout_.levels.at(top_).flex_bit_length > 0 ? 0 : -1;
    level_basis_ = new_id();
    for (int32_t l = top_; l >= -1; --l) {
        add_level_basis(l);
        add_level_ntt_basis(l);
        add_key_bases(l);
        if (l == -1) break;
        add_full_key_bases(l);
        add_level_down_steps(l);
        add_level_down_targets(l);
        add_rescale_steps(l);
    }
}

bool CKKSParameters::CompactIdBuilder::has_fixed_group(int32_t exponent) const {
    return p_.deferred_rescale() && exponent == kDeferredRescaleExponent;
}

// Extension primes hold the exact sum over the key-switching digits of N products of two
// values below 2^exponent.
int32_t CKKSParameters::CompactIdBuilder::key_switch_group_size(const LevelLayout& level) const {
    const int32_t s = level.flex_bit_length;
    if (has_fixed_group(s)) return kDeferredRescaleGroupSize;
    const auto primes = static_cast<int32_t>(level.prime_bit_lengths.size());
    const int32_t digits = ceil_div(primes + 1, special_).first;
    return ceil_div(log_n_ + 2 * s + ceil_log2(digits), large_bits_).first;
}

// The NTT form of a level basis holds N products of two values below 2^exponent.
int32_t CKKSParameters::CompactIdBuilder::ntt_group_size(int32_t exponent) const {
    if (has_fixed_group(exponent)) return kDeferredRescaleGroupSize;
    return ceil_div(log_n_ + 2 * exponent, large_bits_).first;
}

// The group of every exponent is sized at its highest level; every level carries its own
// group and those of the levels below it.
void CKKSParameters::CompactIdBuilder::size_extension_groups() {
    p_.max_flex_by_group_[0] = 0;
    for (int32_t l = top_; l >= 0; --l) {
        const LevelLayout& level = layout_.levels.at(l);
        const int32_t s = level.flex_bit_length;
        max_exponent_ = std::max(max_exponent_, s);
        if (s == 0) continue;
        auto found = group_of_exponent_.find(s);
        if (found == group_of_exponent_.end()) {
            found = group_of_exponent_.emplace(s, key_switch_group_size(level)).first;
        }
        const int32_t k = found->second;
        p_.max_extension_group_ = std::max(p_.max_extension_group_, k);
        level_group_[l] = k;
        p_.max_flex_by_group_[k] = std::max(p_.max_flex_by_group_[k], s);
        for (int32_t h = l; h <= top_; ++h) level_group_sets_[h].insert(k);
    }
}

// Every group of size k uses the first k extension primes: the large-prime supply after the
// base and special primes.
void CKKSParameters::CompactIdBuilder::choose_extension_primes() {
    const int32_t count = p_.max_extension_group_;
    if (count <= 0) return;
    const auto supply =
        ntt_primes(static_cast<uint32_t>(log_n_), static_cast<uint32_t>(large_bits_), count + special_ + 1);
    p_.extension_primes_.assign(supply.begin() + special_ + 1, supply.end());
}

void CKKSParameters::CompactIdBuilder::set_flex(int32_t id, int32_t exponent) {
    p_.flex_bit_lengths_[id] = exponent;
    if (exponent > 0) p_.flex_moduli_lists_[id] = {exponent};
}

// A basis in NTT form: the level's moduli with extension groups in place of power-of-two rows.
int32_t CKKSParameters::CompactIdBuilder::new_ntt_basis(ModuliType type, int32_t level, int32_t count,
                                                        const std::set<int32_t>& groups, int32_t level_basis) {
    const int32_t id = new_id();
    p_.moduli_levels_[id] = level;
    p_.chain_counts_[id] = count;
    // The slim full-key form stores key rows only and has no coefficient form to name.
    if (type != ModuliType::FullKeyNTTSlim) p_.flex_bit_lengths_[id] = 0;
    p_.extension_prime_counts_[id] = sum_of(groups);
    p_.extension_group_sets_[id] = groups;
    p_.moduli_types_[id] = type;
    p_.mod_down_moduli_ids_[id] = level_basis;
    return id;
}

void CKKSParameters::CompactIdBuilder::link_ntt_form(int32_t coefficient_id, int32_t ntt_id) {
    p_.ntt_moduli_ids_[coefficient_id] = ntt_id;
    p_.intt_moduli_ids_[ntt_id] = coefficient_id;
}

// The basis the walk has reached becomes the level's basis; below the top level the rescale
// that reached it has set its counts already.
void CKKSParameters::CompactIdBuilder::add_level_basis(int32_t level) {
    const int32_t b = level_basis_;
    p_.level_moduli_ids_[level] = b;
    p_.moduli_levels_[b] = level;
    p_.rescale_step_lists_[b] = {};
    p_.moduli_types_[b] = ModuliType::Level;
    p_.mod_down_moduli_ids_[b] = b;
    if (level != top_) return;
    const LevelLayout& e = layout_.levels.at(level);
    p_.chain_counts_[b] = e.modulus_count_with_flex();
    set_flex(b, e.flex_bit_length);
    basis_of_pair_[{e.flex_bit_length, e.modulus_count_with_flex()}] = b;
}

void CKKSParameters::CompactIdBuilder::add_level_ntt_basis(int32_t level) {
    const LevelLayout& e = layout_.levels.at(level);
    const int32_t s = e.flex_bit_length;
    const int32_t group = s > 0 ? ntt_group_size(s) : 0;
    if (s == 0 || group < 1) {
        p_.extension_prime_counts_[level_basis_] = 0;
        return;
    }
    const int32_t n =
        new_ntt_basis(ModuliType::LevelNTT, level, e.modulus_count_with_flex() - 1 + group, {group}, level_basis_);
    link_ntt_form(level_basis_, n);
}

// A level whose exponent is below the largest of its group switches keys from a copy of its
// basis with the power of two widened to that largest exponent.
void CKKSParameters::CompactIdBuilder::add_key_bases(int32_t level) {
    const LevelLayout& e = layout_.levels.at(level);
    const int32_t s = e.flex_bit_length;
    const int32_t c = e.modulus_count_with_flex();
    const int32_t g = (level >= 0 && s != 0) ? level_group_.at(level) : 0;
    const int32_t w = p_.max_flex_by_group_.at(g);
    if (s >= w) return;
    const int32_t key = new_id();
    p_.moduli_levels_[key] = level;
    p_.chain_counts_[key] = c;
    p_.flex_bit_lengths_[key] = w;
    p_.flex_moduli_lists_[key] = {w};
    p_.moduli_types_[key] = ModuliType::Key;
    p_.key_moduli_ids_[level_basis_] = key;
    p_.mod_down_moduli_ids_[key] = level_basis_;
    const int32_t kn = new_ntt_basis(ModuliType::KeyNTT, level, c + g - 1, {g}, level_basis_);
    link_ntt_form(key, kn);
}

// Full-key bases carry one power-of-two modulus per extension group of the level.
void CKKSParameters::CompactIdBuilder::add_full_key_bases(int32_t level) {
    const int32_t b = level_basis_;
    const auto found = level_group_sets_.find(level);
    if (found == level_group_sets_.end() || found->second.empty()) {
        p_.full_key_moduli_ids_[b] = b;
        return;
    }
    const std::set<int32_t>& groups = found->second;
    const LevelLayout& e = layout_.levels.at(level);
    const int32_t s = e.flex_bit_length;
    const int32_t c = e.modulus_count_with_flex();
    std::vector<int32_t> exponents;
    for (int32_t k : groups) exponents.push_back(p_.max_flex_by_group_.at(k));

    const int32_t f = new_id();
    p_.moduli_levels_[f] = level;
    p_.chain_counts_[f] = c + static_cast<int32_t>(groups.size()) - (s > 0 ? 1 : 0);
    p_.flex_bit_lengths_[f] = max_exponent_;
    p_.flex_moduli_lists_[f] = exponents;
    p_.moduli_types_[f] = ModuliType::FullKey;
    p_.mod_down_moduli_ids_[f] = b;
    p_.full_key_moduli_ids_[b] = f;

    const int32_t ntt_count = c + sum_of(groups) - 1 + (s == 0 ? 1 : 0);
    const int32_t f1 = new_ntt_basis(ModuliType::FullKeyNTT, level, ntt_count, groups, b);
    link_ntt_form(f, f1);
    const int32_t f2 = new_ntt_basis(ModuliType::FullKeyNTTSlim, level, ntt_count, groups, b);
    p_.full_key_slim_moduli_ids_[b] = f2;
}

// The id of the intermediate basis (exponent, count) of a level-down into `level`, created as a
// LevelDown basis when there is none yet. A prime step names the prime it divides by: the last
// one the rescales dropped before reaching `level` when the basis holds one modulus more than
// the level, one prime earlier for every further modulus.
int32_t CKKSParameters::CompactIdBuilder::level_down_basis(ExponentCount basis, bool prime_step, int32_t level) {
    const auto found = basis_of_pair_.find(basis);
    if (found != basis_of_pair_.end()) return found->second;
    const auto [exponent, count] = basis;
    const int32_t c = layout_.levels.at(level).modulus_count_with_flex();
    const int32_t r = new_id();
    p_.chain_counts_[r] = count;
    set_flex(r, exponent);
    p_.moduli_types_[r] = ModuliType::LevelDown;
    basis_of_pair_[basis] = r;
    if (prime_step) p_.step_prime_indices_[r] = c + 1 + dropped_primes_ - count + prime_row_shift_;
    return r;
}

// The intermediate bases of a level-down from a level with exponent `source_exponent`.
std::vector<CKKSParameters::CompactIdBuilder::ExponentCount> CKKSParameters::CompactIdBuilder::level_down_path(
    int32_t source_exponent, int32_t level) const {
    const LevelLayout& e = layout_.levels.at(level);
    const int32_t s = e.flex_bit_length;
    const int32_t c = e.modulus_count_with_flex();
    const int32_t gap = source_exponent - s;
    if (gap >= kPowerOfTwoDivisionMinGap) return {{source_exponent, c + (s == 0 ? 1 : 0)}};
    if (gap >= kOnePrimeDivisionMinGap) return {{s, c + 1}};
    return {{s, c + 2}, {s, c + 1}};
}

// Level-down from every higher level into this one, through one or two intermediate bases;
// equal intermediate bases are shared.
void CKKSParameters::CompactIdBuilder::add_level_down_steps(int32_t level) {
    const int32_t s = layout_.levels.at(level).flex_bit_length;
    for (int32_t h = top_; h >= level + 1; --h) {
        const int32_t hb = p_.level_moduli_ids_.at(h);
        const int32_t hs = p_.flex_bit_lengths_.at(hb);
        const bool prime_step = hs - s < kPowerOfTwoDivisionMinGap;
        std::vector<int32_t> ids;
        for (const ExponentCount& basis : level_down_path(hs, level)) {
            ids.push_back(level_down_basis(basis, prime_step, level));
        }
        p_.level_down_step_lists_[{hb, level_basis_}] = ids;
    }
}

// A higher level below the top whose exponent is smaller than this level's reaches it through
// a prime step into the basis with one modulus more.
void CKKSParameters::CompactIdBuilder::add_level_down_targets(int32_t level) {
    const LevelLayout& e = layout_.levels.at(level);
    const int32_t s = e.flex_bit_length;
    const ExponentCount target{s, e.modulus_count_with_flex() + 1};
    for (int32_t h = top_ - 1; h >= level + 1; --h) {
        const int32_t hb = p_.level_moduli_ids_.at(h);
        if (p_.flex_bit_lengths_.at(hb) < s) {
            p_.level_down_moduli_ids_[{hb, level_basis_}] = level_down_basis(target, true, level);
        }
    }
}

int32_t CKKSParameters::CompactIdBuilder::new_rescale_basis(int32_t level, int32_t exponent, int32_t count) {
    const int32_t r = new_id();
    p_.chain_counts_[r] = count;
    set_flex(r, exponent);
    p_.rescale_levels_[r] = level;
    p_.moduli_types_[r] = ModuliType::Rescale;
    basis_of_pair_[{exponent, count}] = r;
    return r;
}

// Records `step` as the next step of the level's rescale, leading to `next_basis`.
void CKKSParameters::CompactIdBuilder::add_rescale_step(int32_t step, int32_t next_basis) {
    p_.rescale_step_lists_[level_basis_].push_back(step);
    p_.rescale_moduli_ids_[step] = next_basis;
    p_.rescale_sources_.insert(step);
}

// Rescale to level - 1: a power-of-two step when the exponent changes, then one step per
// dropped prime. The last basis reached is the level basis of level - 1.
void CKKSParameters::CompactIdBuilder::add_rescale_steps(int32_t level) {
    const LevelLayout& e = layout_.levels.at(level);
    const LevelLayout& below = layout_.levels.at(level - 1);
    const int32_t s = e.flex_bit_length;
    const int32_t s2 = below.flex_bit_length;
    const int32_t drops = e.modulus_count() - below.modulus_count();
    int32_t cur = level_basis_;
    int32_t count = e.modulus_count_with_flex();
    if (s2 != s) {
        p_.step_powers_of_two_[cur] = s2 - s;
        add_rescale_step(cur, next_id_);
        count += (s == 0 ? 1 : 0) - (s2 == 0 ? 1 : 0);
        cur = new_rescale_basis(level, s2, count);
    }
    for (int32_t i = 0; i < drops; ++i) {
        dropped_primes_ += 1;
        p_.step_prime_indices_[cur] = dropped_primes_ + prime_row_shift_;
        p_.step_powers_of_two_[cur] = 0;
        add_rescale_step(cur, next_id_);
        count -= 1;
        cur = new_rescale_basis(level, s2, count);
    }
    level_basis_ = cur;
}

void CKKSParameters::assign_compact_moduli_ids(const ChainLayout& layout) { CompactIdBuilder(*this, layout).run(); }

}  // namespace ostrel::fhe
