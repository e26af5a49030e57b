// The compact layout's tables of CKKSContext: per-basis constants (power-of-two moduli included),
// extension products and mod-down inverses per basis, the transition factors of every rescale and
// level-down step, and the CRT constants that rebuild a power-of-two row from its extension primes.
#include <algorithm>
#include <map>
#include <stdexcept>
#include <utility>

#include "ostrel/ckks/core/ckks_context.h"
#include "ostrel/kernels/ntt.h"
#include "ostrel/params/modular.h"
#include "ostrel/params/ntt_modulus.h"

namespace ostrel::fhe {

namespace {

using u128 = unsigned __int128;

bool is_power_of_two(uint64_t q) { return (q & (q - 1)) == 0; }

uint64_t mul_mod_u64(uint64_t a, uint64_t b, uint64_t q) { return static_cast<uint64_t>(static_cast<u128>(a) * b % q); }

// a^-1 mod q, for a power-of-two q as well (a odd); 0 when a has no inverse.
uint64_t inverse_mod(uint64_t a, uint64_t q) {
    return static_cast<uint64_t>(mod_inverse(static_cast<int64_t>(a % q), static_cast<int64_t>(q)));
}

// The constant of a value v modulo q as the row kernels take it: Montgomery form (v R mod q) for an
// odd modulus, the plain value for a power of two.
uint64_t row_constant(uint64_t v, uint64_t q, uint64_t R) {
    if (is_power_of_two(q)) return v & (q - 1);
    return mul_mod_u64(v % q, R % q, q);
}

// Bases with extension products, mod-down inverses and (as their own NTT form) twiddles: all but
// the slim key form, which stores key rows only, and the intermediate bases of rescales and
// level downs.
bool has_extension_rows(ModuliType t) {
    return t != ModuliType::FullKeyNTTSlim && t != ModuliType::LevelDown && t != ModuliType::Rescale;
}

}  // namespace

// Fills the compact tables basis by basis in id order, then the factors of every level down and
// the CRT constants of the power-of-two rows.
class CKKSContext::CompactTableBuilder {
public:
    explicit CompactTableBuilder(CKKSContext& context);
    void run();

private:
    void reset_tables();
    const NTTModulus& ntt_record(uint64_t q);
    bool place_twiddles(int32_t id);
    void add_row_constants(int32_t id, bool own_twiddles);
    std::vector<int32_t> power_of_two_marks(int32_t id, int32_t count) const;
    uint64_t extension_product(int32_t id, int32_t row, int32_t exponent);
    void add_extension_products(int32_t id);
    void add_mod_down_inverses(int32_t id);
    void add_step_factors(int32_t id);
    void add_level_down_factors();

    CKKSContext& c_;
    const CKKSParameters& p_;
    const uint64_t R_;
    const int32_t last_id_;
    const std::vector<int32_t> inverse_order_;
    // One record per distinct odd modulus: the extension primes repeat chain primes.
    std::map<uint64_t, NTTModulus> records_;
    // Extension products by (modulus, power-of-two exponent marking the row; 0: none). The
    // extension rows are the special primes for every basis, so equal keys have equal products.
    std::map<std::pair<uint64_t, int32_t>, uint64_t> products_;
    // Bases with twiddles, grouped by (extension prime count, power-of-two segment count): a later
    // basis of a group is a tail of the group's first and shares its twiddles.
    std::map<std::pair<int32_t, size_t>, int32_t> twiddle_groups_;
};

CKKSContext::CompactTableBuilder::CompactTableBuilder(CKKSContext& context)
    : c_(context),
      p_(context.parameters_),
      R_(context.montgomery_radix_),
      last_id_(context.parameters_.level_moduli_id(-1)),
      inverse_order_(inverse_twiddle_order(context.log_coeff_count_)) {}

void CKKSContext::CompactTableBuilder::run() {
    reset_tables();
    for (int32_t id = 0; id <= last_id_; ++id) {
        c_.basis_moduli_[id] = p_.moduli_values(id);
        add_row_constants(id, place_twiddles(id));
        if (has_extension_rows(p_.moduli_type(id))) {
            add_extension_products(id);
            add_mod_down_inverses(id);
        }
        add_step_factors(id);
    }
    add_level_down_factors();
    for (int32_t id = 0; id <= last_id_; ++id) c_.build_flex_crt_tables(id);
}

void CKKSContext::CompactTableBuilder::reset_tables() {
    const auto bases = static_cast<size_t>(last_id_) + 1;
    for (auto* v : {&c_.basis_moduli_, &c_.basis_montgomery_constants_, &c_.basis_twice_moduli_, &c_.basis_half_moduli_,
                    &c_.basis_montgomery_squares_, &c_.basis_inverse_degree_factors_, &c_.basis_forward_twiddles_,
                    &c_.basis_inverse_twiddles_, &c_.basis_division_factors_, &c_.basis_division_shifts_}) {
        v->assign(bases, {});
    }
    c_.twiddle_homes_.assign(bases, {-1, 0});
}

const NTTModulus& CKKSContext::CompactTableBuilder::ntt_record(uint64_t q) {
    auto it = records_.find(q);
    if (it != records_.end()) return it->second;
    NTTModulus& m = records_[q];
    build_ntt_tables(m, q, R_, c_.log_coeff_count_, c_.coeff_count_, inverse_order_);
    return m;
}

// Records where basis `id` reads its twiddles; true when it stores its own.
bool CKKSContext::CompactTableBuilder::place_twiddles(int32_t id) {
    if (!has_extension_rows(p_.moduli_type(id)) || p_.ntt_moduli_id(id) != id) return false;
    const auto group = std::make_pair(p_.extension_prime_count(id), p_.flex_segments(id).size());
    const auto found = twiddle_groups_.find(group);
    if (found == twiddle_groups_.end()) {
        twiddle_groups_.emplace(group, id);
        c_.twiddle_homes_[id] = {id, 0};
        return true;
    }
    const std::vector<uint64_t>& q = c_.basis_moduli_[id];
    const std::vector<uint64_t>& first = c_.basis_moduli_[found->second];
    const size_t offset = first.size() >= q.size() ? first.size() - q.size() : 0;
    if (first.size() >= q.size() && std::equal(q.begin(), q.end(), first.begin() + offset)) {
        c_.twiddle_homes_[id] = {found->second, static_cast<int32_t>(offset)};
        return false;
    }
    c_.twiddle_homes_[id] = {id, 0};
    return true;
}

void CKKSContext::CompactTableBuilder::add_row_constants(int32_t id, bool own_twiddles) {
    for (uint64_t m : c_.basis_moduli_[id]) {
        if (is_power_of_two(m)) {
            // No Montgomery form and no transform modulo a power of two.
            c_.basis_montgomery_constants_[id].push_back(0);
            c_.basis_twice_moduli_[id].push_back(2 * m);
            c_.basis_half_moduli_[id].push_back(m >> 1);
            c_.basis_montgomery_squares_[id].push_back(0);
            c_.basis_inverse_degree_factors_[id].push_back(0);
            // The division by the special primes reads these only on bases without a power-of-two row.
            c_.basis_division_factors_[id].push_back(0);
            c_.basis_division_shifts_[id].push_back(0);
            continue;
        }
        const NTTModulus& r = ntt_record(m);
        c_.basis_montgomery_constants_[id].push_back(r.montgomery_q_prime);
        c_.basis_twice_moduli_[id].push_back(r.twice_modulus);
        c_.basis_half_moduli_[id].push_back(r.half_modulus);
        c_.basis_montgomery_squares_[id].push_back(r.r_squared);
        c_.basis_inverse_degree_factors_[id].push_back(r.inverse_size_r);
        const DivisionConstants division = division_constants(m, c_.coeff_count_);
        c_.basis_division_factors_[id].push_back(division.factor);
        c_.basis_division_shifts_[id].push_back(division.shift);
        if (own_twiddles) {
            auto& forward = c_.basis_forward_twiddles_[id];
            auto& inverse = c_.basis_inverse_twiddles_[id];
            forward.insert(forward.end(), r.forward_twiddles.begin(), r.forward_twiddles.end());
            inverse.insert(inverse.end(), r.inverse_twiddles.begin(), r.inverse_twiddles.end());
        }
    }
}

// The power-of-two exponent each of the first `count` rows stands for: the exponent of its
// extension group in an NTT form, 0 for every other row.
std::vector<int32_t> CKKSContext::CompactTableBuilder::power_of_two_marks(int32_t id, int32_t count) const {
    std::vector<int32_t> marks(static_cast<size_t>(count), 0);
    if (!is_ntt_moduli_type(p_.moduli_type(id))) return marks;
    for (const FlexSegment& s : p_.flex_segments(id)) {
        for (int32_t row : s.rows) {
            if (row >= 0 && row < count) marks[row] = s.exponent;
        }
    }
    return marks;
}

// R P mod q for row `row` of basis `id`, P the product of its rows from the chain count on.
uint64_t CKKSContext::CompactTableBuilder::extension_product(int32_t id, int32_t row, int32_t exponent) {
    const std::vector<uint64_t>& q = c_.basis_moduli_[id];
    const auto first_extension = static_cast<size_t>(p_.chain_count(id, false));
    const uint64_t qj = q[row];
    const auto key = std::make_pair(qj, exponent);
    const auto cached = products_.find(key);
    if (cached != products_.end()) return cached->second;
    uint64_t v = 0;
    if (exponent > 0) {
        // The row carries a value modulo 2^exponent: P enters reduced modulo that power of two.
        const uint64_t mask = exponent >= 64 ? ~uint64_t{0} : (uint64_t{1} << exponent) - 1;
        uint64_t power = 1;
        for (size_t i = first_extension; i < q.size(); ++i) power = power * q[i] & mask;
        v = mul_mod_u64(power % qj, R_ % qj, qj);
    } else if (is_power_of_two(qj)) {
        v = 1;
        for (size_t i = first_extension; i < q.size(); ++i) v = v * q[i] & (qj - 1);
    } else {
        v = R_ % qj;
        for (size_t i = first_extension; i < q.size(); ++i) v = mul_mod_u64(v, q[i] % qj, qj);
    }
    products_.emplace(key, v);
    return v;
}

void CKKSContext::CompactTableBuilder::add_extension_products(int32_t id) {
    const int32_t count = p_.chain_count(id, false);
    const std::vector<int32_t> marks = power_of_two_marks(id, count);
    std::vector<uint64_t>& products = c_.basis_extension_products_[id];
    products.clear();
    for (int32_t j = 0; j < count; ++j) products.push_back(extension_product(id, j, marks[j]));
}

// For each extension row i from the last down to the chain count: q_i^-1 R mod q_j over the
// rows j below it.
void CKKSContext::CompactTableBuilder::add_mod_down_inverses(int32_t id) {
    const std::vector<uint64_t>& q = c_.basis_moduli_[id];
    const int32_t count = p_.chain_count(id, false);
    std::vector<std::vector<uint64_t>>& d = c_.basis_mod_down_inverses_[id];
    d.clear();
    for (auto i = static_cast<int32_t>(q.size()) - 1; i >= count; --i) {
        std::vector<uint64_t> inverses;
        inverses.reserve(i);
        for (int32_t j = 0; j < i; ++j) inverses.push_back(row_constant(inverse_mod(q[i], q[j]), q[j], R_));
        d.push_back(std::move(inverses));
    }
}

// A rescale step leads on to its next basis; a key basis converts to and from its level basis.
void CKKSContext::CompactTableBuilder::add_step_factors(int32_t id) {
    if (p_.is_rescale_source(id)) c_.build_transition_factors(id, p_.rescale_moduli_id(id));
    if (p_.moduli_type(id) == ModuliType::Key) {
        c_.build_transition_factors(id, p_.mod_down_moduli_id(id));
        c_.build_transition_factors(p_.mod_down_moduli_id(id), id);
    }
}

// Every level down walks its step list into the target level's basis.
void CKKSContext::CompactTableBuilder::add_level_down_factors() {
    for (int32_t l = p_.computed_max_level(); l >= 1; --l) {
        for (int32_t t = l - 1; t >= 0; --t) {
            const int32_t from = p_.level_moduli_id(l);
            const int32_t to = p_.level_moduli_id(t);
            std::vector<int32_t> walk = p_.level_down_steps(from, to);
            walk.push_back(to);
            for (size_t i = 0; i + 1 < walk.size(); ++i) c_.build_transition_factors(walk[i], walk[i + 1]);
        }
    }
}

void CKKSContext::build_compact_tables() { CompactTableBuilder(*this).run(); }

void CKKSContext::build_transition_factors(int32_t from, int32_t to) {
    const auto pair = std::make_pair(from, to);
    if (transition_factors_.contains(pair)) return;
    const CKKSParameters& p = parameters_;
    const uint64_t R = montgomery_radix_;
    const int32_t from_exponent = p.flex_bit_length(from);
    const int32_t to_exponent = p.flex_bit_length(to);
    const int32_t rows = p.chain_count(from, false) + special_prime_count_;
    const std::vector<uint64_t>& q = basis_moduli_.at(static_cast<size_t>(from));
    const int32_t first_prime_row = from_exponent > 0 ? 1 : 0;
    std::vector<uint64_t> factors;
    if (to_exponent == from_exponent) {
        // The first prime is divided out.
        const uint64_t divisor = q.at(first_prime_row);
        if (to_exponent > 0) factors.push_back(inverse_mod(divisor, uint64_t{1} << to_exponent));
        for (int32_t k = first_prime_row + 1; k < rows; ++k) {
            factors.push_back(row_constant(inverse_mod(divisor, q[k]), q[k], R));
        }
    } else if (to_exponent < from_exponent) {
        // Division by 2^(from_exponent - to_exponent).
        const uint64_t divisor = uint64_t{1} << (from_exponent - to_exponent);
        if (to_exponent > 0) factors.push_back(0);
        for (int32_t k = 1; k < rows; ++k) {
            factors.push_back(row_constant(inverse_mod(divisor, q[k]), q[k], R));
        }
    } else {
        // Multiplication by 2^(to_exponent - from_exponent).
        const uint64_t multiplier = uint64_t{1} << (to_exponent - from_exponent);
        factors.push_back(0);
        for (int32_t k = first_prime_row; k < rows; ++k) factors.push_back(row_constant(multiplier, q[k], R));
    }
    const auto made = transition_factors_.emplace(pair, std::move(factors)).first;
    // Factors built after the upload get their device copy at once.
    upload_compact(made->second);
}

void CKKSContext::build_flex_crt_tables(int32_t b) {
    const CKKSParameters& p = parameters_;
    const ModuliType type = p.moduli_type(b);
    if (type != ModuliType::Level && type != ModuliType::FullKey && type != ModuliType::Key) return;
    const uint64_t R = montgomery_radix_;
    const std::vector<uint64_t>& n = basis_moduli_.at(static_cast<size_t>(p.ntt_moduli_id(b)));
    for (const FlexSegment& s : p.flex_segments(b)) {
        const int32_t k = s.exponent;
        if (flex_crt_inverses_.contains(k) || s.rows.size() < 2 || s.rows.size() > 3) continue;
        const uint64_t mask = (uint64_t{1} << k) - 1;
        const uint64_t q0 = n.at(s.rows[0]);
        const uint64_t q1 = n.at(s.rows[1]);
        if (s.rows.size() == 2) {
            flex_crt_inverses_[k] = {row_constant(inverse_mod(q1, q0), q0, R)};
            flex_crt_residues_[k] = {q1 & mask};
        } else {
            const uint64_t q2 = n.at(s.rows[2]);
            flex_crt_inverses_[k] = {row_constant(inverse_mod(q2, q1), q1, R), row_constant(inverse_mod(q2, q0), q0, R),
                                     row_constant(inverse_mod(q1, q0), q0, R)};
            flex_crt_residues_[k] = {q1 * q2 & mask, q2 & mask};
        }
    }
}

const uint64_t* CKKSContext::transition_factors(int32_t from, int32_t to, bool device) const {
    const std::vector<uint64_t>& v = transition_factors_.at({from, to});
    return device ? compact_on_device(v, v.data()) : v.data();
}

const uint64_t* CKKSContext::flex_crt_inverses(int32_t exponent, bool device) const {
    const std::vector<uint64_t>& v = flex_crt_inverses_.at(exponent);
    return device ? compact_on_device(v, v.data()) : v.data();
}

const uint64_t* CKKSContext::flex_crt_residues(int32_t exponent, bool device) const {
    const std::vector<uint64_t>& v = flex_crt_residues_.at(exponent);
    return device ? compact_on_device(v, v.data()) : v.data();
}

}  // namespace ostrel::fhe
