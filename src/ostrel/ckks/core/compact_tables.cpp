// The compact layout's tables of CKKSContext: per-basis constants (power-of-two moduli included),
// extension products and mod-down inverses per basis, the transition factors of every rescale and
// level-down step, and the CRT constants that rebuild a power-of-two row from its extension primes.
#include <algorithm>
#include <map>
#include <stdexcept>
#include <utility>

#include "ostrel/ckks/core/ckks_context.h"
#include "ostrel/params/modular.h"
#include "ostrel/params/ntt_modulus.h"

namespace ostrel::fhe {

namespace {

using u128 = unsigned __int128;

bool is_power_of_two(uint64_t q) { return (q & (q - 1)) == 0; }

uint64_t mul_mod_u64(uint64_t a, uint64_t b, uint64_t q) {
  return static_cast<uint64_t>(static_cast<u128>(a) * b % q);
}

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

std::vector<int32_t> inverse_twiddle_order(int32_t log_n) {
  std::vector<int32_t> order;
  order.reserve((size_t{1} << log_n) - 1);
  for (int32_t b = log_n - 1; b >= 0; --b) {
    for (int32_t i = int32_t{1} << b; i < (int32_t{1} << (b + 1)); ++i) order.push_back(i);
  }
  return order;
}

bool has_extension_rows(ModuliType t) {
  return t != ModuliType::FullKeyNTTSlim && t != ModuliType::LevelDown && t != ModuliType::Rescale;
}

}  // namespace

void CKKSContext::build_compact_tables() {
  const CKKSParameters& p = parameters_;
  const uint64_t R = montgomery_radix_;
  const int32_t T = p.level_moduli_id(-1);
  const auto bases = static_cast<size_t>(T) + 1;
  for (auto* v : {&basis_moduli_, &basis_montgomery_constants_, &basis_twice_moduli_, &basis_half_moduli_,
                  &basis_montgomery_squares_, &basis_inverse_degree_factors_, &basis_forward_twiddles_,
                  &basis_inverse_twiddles_}) {
    v->assign(bases, {});
  }

  // One record per distinct odd modulus: the extension primes repeat chain primes.
  const std::vector<int32_t> order = inverse_twiddle_order(log_coeff_count_);
  std::map<uint64_t, NTTModulus> records;
  auto record = [&](uint64_t q) -> const NTTModulus& {
    auto it = records.find(q);
    if (it != records.end()) return it->second;
    NTTModulus& m = records[q];
    build_ntt_tables(m, q, R, log_coeff_count_, coeff_count_, order);
    return m;
  };
  // Extension products are cached by (modulus, power-of-two exponent marking the row).
  std::map<std::pair<uint64_t, int32_t>, uint64_t> products;
  // Bases with twiddles, grouped by (extension prime count, power-of-two segment count): a later
  // basis of a group is a tail of the group's first and shares its twiddles.
  twiddle_homes_.assign(bases, {-1, 0});
  std::map<std::pair<int32_t, size_t>, int32_t> twiddle_groups;

  for (int32_t b = 0; b <= T; ++b) {
    const ModuliType type = p.moduli_type(b);
    basis_moduli_[b] = p.moduli_values(b);
    const std::vector<uint64_t>& q = basis_moduli_[b];
    bool twiddles = has_extension_rows(type) && p.ntt_moduli_id(b) == b;
    if (twiddles) {
      const auto group = std::make_pair(p.extension_prime_count(b), p.flex_segments(b).size());
      auto found = twiddle_groups.find(group);
      if (found == twiddle_groups.end()) {
        twiddle_groups.emplace(group, b);
        twiddle_homes_[b] = {b, 0};
      } else {
        const std::vector<uint64_t>& first = basis_moduli_[found->second];
        const size_t offset = first.size() >= q.size() ? first.size() - q.size() : 0;
        if (first.size() >= q.size() && std::equal(q.begin(), q.end(), first.begin() + offset)) {
          twiddle_homes_[b] = {found->second, static_cast<int32_t>(offset)};
          twiddles = false;
        } else {
          twiddle_homes_[b] = {b, 0};
        }
      }
    }
    for (uint64_t m : q) {
      if (is_power_of_two(m)) {
        // No Montgomery form and no transform modulo a power of two.
        basis_montgomery_constants_[b].push_back(0);
        basis_twice_moduli_[b].push_back(2 * m);
        basis_half_moduli_[b].push_back(m >> 1);
        basis_montgomery_squares_[b].push_back(0);
        basis_inverse_degree_factors_[b].push_back(0);
        continue;
      }
      const NTTModulus& r = record(m);
      basis_montgomery_constants_[b].push_back(r.montgomery_q_prime);
      basis_twice_moduli_[b].push_back(r.twice_modulus);
      basis_half_moduli_[b].push_back(r.half_modulus);
      basis_montgomery_squares_[b].push_back(r.r_squared);
      basis_inverse_degree_factors_[b].push_back(r.inverse_size_r);
      if (twiddles) {
        basis_forward_twiddles_[b].insert(basis_forward_twiddles_[b].end(), r.forward_twiddles.begin(),
                                          r.forward_twiddles.end());
        basis_inverse_twiddles_[b].insert(basis_inverse_twiddles_[b].end(), r.inverse_twiddles.begin(),
                                          r.inverse_twiddles.end());
      }
    }

    if (has_extension_rows(type)) {
      const int32_t c = p.chain_count(b, false);
      std::vector<int32_t> marks(static_cast<size_t>(c), 0);
      if (is_ntt_moduli_type(type)) {
        for (const FlexSegment& s : p.flex_segments(b)) {
          for (int32_t row : s.rows) {
            if (row >= 0 && row < c) marks[row] = s.exponent;
          }
        }
      }
      std::vector<uint64_t>& e = basis_extension_products_[b];
      e.clear();
      for (int32_t j = 0; j < c; ++j) {
        const uint64_t qj = q[j];
        const int32_t a = marks[j];
        auto key = std::make_pair(qj, a);
        auto cached = products.find(key);
        if (cached != products.end()) {
          e.push_back(cached->second);
          continue;
        }
        uint64_t v = 0;
        if (a > 0) {
          // The row carries a value modulo 2^a: P enters reduced modulo that power of two.
          const uint64_t mask = a >= 64 ? ~uint64_t{0} : (uint64_t{1} << a) - 1;
          uint64_t power = 1;
          for (size_t i = c; i < q.size(); ++i) power = power * q[i] & mask;
          v = mul_mod_u64(power % qj, R % qj, qj);
        } else if (is_power_of_two(qj)) {
          v = 1;
          for (size_t i = c; i < q.size(); ++i) v = v * q[i] & (qj - 1);
        } else {
          v = R % qj;
          for (size_t i = c; i < q.size(); ++i) v = mul_mod_u64(v, q[i] % qj, qj);
        }
        products.emplace(key, v);
        e.push_back(v);
      }

      std::vector<std::vector<uint64_t>>& d = basis_mod_down_inverses_[b];
      d.clear();
      for (auto i = static_cast<int32_t>(q.size()) - 1; i >= c; --i) {
        std::vector<uint64_t> inverses;
        inverses.reserve(i);
        for (int32_t j = 0; j < i; ++j) inverses.push_back(row_constant(inverse_mod(q[i], q[j]), q[j], R));
        d.push_back(std::move(inverses));
      }

      if (p.is_rescale_source(b)) build_transition_factors(b, p.rescale_moduli_id(b));
      if (type == ModuliType::Key) {
        build_transition_factors(b, p.mod_down_moduli_id(b));
        build_transition_factors(p.mod_down_moduli_id(b), b);
      }
    } else if (p.is_rescale_source(b)) {
      // Intermediate bases of a rescale walk on to the next step.
      build_transition_factors(b, p.rescale_moduli_id(b));
    }
  }

  // Every level down walks its step list into the target level's basis.
  for (int32_t l = p.computed_max_level(); l >= 1; --l) {
    for (int32_t t = l - 1; t >= 0; --t) {
      const int32_t from = p.level_moduli_id(l);
      const int32_t to = p.level_moduli_id(t);
      std::vector<int32_t> walk = p.level_down_steps(from, to);
      walk.push_back(to);
      for (size_t i = 0; i + 1 < walk.size(); ++i) build_transition_factors(walk[i], walk[i + 1]);
    }
  }
  for (int32_t b = 0; b <= T; ++b) build_flex_crt_tables(b);
}

void CKKSContext::build_transition_factors(int32_t a, int32_t b) {
  const auto pair = std::make_pair(a, b);
  if (transition_factors_.contains(pair)) return;
  const CKKSParameters& p = parameters_;
  const uint64_t R = montgomery_radix_;
  const int32_t ca = p.flex_bit_length(a);
  const int32_t cb = p.flex_bit_length(b);
  const int32_t F = p.chain_count(a, false) + special_prime_count_;
  const std::vector<uint64_t>& r = basis_moduli_.at(static_cast<size_t>(a));
  const int32_t s = ca > 0 ? 1 : 0;
  std::vector<uint64_t> v;
  if (cb == ca) {
    // A prime is divided out.
    const uint64_t f = r.at(s);
    if (cb > 0) v.push_back(inverse_mod(f, uint64_t{1} << cb));
    for (int32_t k = s + 1; k < F; ++k) v.push_back(row_constant(inverse_mod(f, r[k]), r[k], R));
  } else if (cb < ca) {
    // Division by 2^(ca - cb).
    const uint64_t f = uint64_t{1} << (ca - cb);
    if (cb > 0) v.push_back(0);
    for (int32_t k = 1; k < F; ++k) v.push_back(row_constant(inverse_mod(f, r[k]), r[k], R));
  } else {
    // Multiplication by 2^(cb - ca).
    const uint64_t f = uint64_t{1} << (cb - ca);
    v.push_back(0);
    for (int32_t k = s; k < F; ++k) v.push_back(row_constant(f, r[k], R));
  }
  transition_factors_.emplace(pair, std::move(v));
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
  return device ? nullptr : v.data();
}

const uint64_t* CKKSContext::flex_crt_inverses(int32_t exponent, bool device) const {
  const std::vector<uint64_t>& v = flex_crt_inverses_.at(exponent);
  return device ? nullptr : v.data();
}

const uint64_t* CKKSContext::flex_crt_residues(int32_t exponent, bool device) const {
  const std::vector<uint64_t>& v = flex_crt_residues_.at(exponent);
  return device ? nullptr : v.data();
}

}  // namespace ostrel::fhe
