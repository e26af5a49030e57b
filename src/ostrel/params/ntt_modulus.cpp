/*
 * Fills the tables of one NTT prime. The scalar constants come first, because the Montgomery
 * conversion at the end needs r_squared and montgomery_q_prime. The twiddles start as plain powers
 * of one root and of its inverse, are permuted and selected, and are then converted in place.
 */
#include "ostrel/params/ntt_modulus.h"

#include "ostrel/kernels/automorphism.h"
#include "ostrel/kernels/montgomery.h"
#include "ostrel/params/modular.h"

namespace ostrel::fhe {

std::vector<uint64_t> bit_reverse_permute(const std::vector<uint64_t>& v) {
    const int n = static_cast<int>(v.size());
    std::vector<int> r(v.size());
    if (n > 0) bit_reverse_table(r.data(), n);
    std::vector<uint64_t> w(v.size());
    // Bit reversal is its own inverse, so reading through r would give the same result: for n = 8,
    // entries 1 and 4 change places.
    for (int i = 0; i < n; ++i) w[r[i]] = v[i];
    return w;
}

void build_ntt_tables(NTTModulus& out, uint64_t q, uint64_t R, int32_t log_size, int32_t size,
                      const std::vector<int32_t>& inverse_indices) {
    out.modulus = q;
    out.twice_modulus = 2 * q;
    out.half_modulus = q >> 1;
    out.montgomery_r = R;
    out.log_size = log_size;
    out.size = size;
    // The inverse list is appended to below, so entries left in a reused object would otherwise
    // stay in front.
    out.forward_twiddles.clear();
    out.inverse_twiddles.clear();

    const auto sq = static_cast<int64_t>(q);
    const auto sr = static_cast<int64_t>(R);
    out.r_squared = static_cast<uint64_t>(mul_mod(sr, sr, sq));
    out.montgomery_q_prime = static_cast<uint64_t>(montgomery_constant(sr, sq));
    // Kept multiplied by R, so one Montgomery product, which divides by R, multiplies by the plain
    // N^-1.
    out.inverse_size_r = static_cast<uint64_t>(mul_mod(mod_inverse(size, sq), sr, sq));

    // For q = 17 and size 4 the root is 9; its powers 1, 9, 13, 15 become 1, 13, 9, 15 once
    // permuted, and w_inv is 2.
    const int64_t w = find_primitive_root(sq, size);
    const int64_t w_inv = mod_inverse(w, sq);
    const std::vector<uint64_t> powers = bit_reverse_permute(power_table(static_cast<uint64_t>(w), sq, size));
    const std::vector<uint64_t> inverse_powers =
        bit_reverse_permute(power_table(static_cast<uint64_t>(w_inv), sq, size));

    // B[0] = 1 is left out: stage m of the forward transform reads entries m .. 2m - 1.
    out.forward_twiddles.assign(powers.begin() + 1, powers.end());
    out.inverse_twiddles.reserve(inverse_indices.size());
    // Indices count from entry 0 of the full permuted table, unlike forward_twiddles, which is
    // shifted by one.
    for (const int32_t index : inverse_indices) out.inverse_twiddles.push_back(inverse_powers.at(index));

    // Enter Montgomery form without a final subtraction: each value stays below 2q.
    mont_enter(out.forward_twiddles.data(), out.forward_twiddles.data(), out.r_squared, q, out.montgomery_q_prime,
               static_cast<int64_t>(out.forward_twiddles.size()));
    mont_enter(out.inverse_twiddles.data(), out.inverse_twiddles.data(), out.r_squared, q, out.montgomery_q_prime,
               static_cast<int64_t>(out.inverse_twiddles.size()));
}

}  // namespace ostrel::fhe
