/*
 * Builds the lookup tables for transforms along width, height and depth modulo one prime q. The
 * constructor gets r_squared and q_prime from the width tables first, because enter needs both to
 * bring the later tables into Montgomery form. Roots and their powers are worked out as plain
 * residues and converted afterwards. The Rader kernels come last, since their own transform runs
 * on the finished depth twiddles.
 */
#include "ostrel/gl/ntt_modulus_4d.h"

#include "ostrel/kernels/cyclic_ntt.h"
#include "ostrel/kernels/montgomery.h"
#include "ostrel/params/modular.h"
#include "ostrel/params/ntt_modulus.h"

namespace ostrel::fhe {

namespace {

int64_t s64(uint64_t x) { return static_cast<int64_t>(x); }

// Gives x * R mod q. Both factors are reduced first, so R may be larger than q and x need not be a
// residue.
uint64_t to_montgomery(uint64_t x, uint64_t q, uint64_t R) {
    return static_cast<uint64_t>(mul_mod(s64(x % q), s64(R % q), s64(q)));
}

uint64_t inverse_montgomery(int64_t x, uint64_t q, uint64_t R) {
    return to_montgomery(static_cast<uint64_t>(mod_inverse(x, s64(q))), q, R);
}

std::vector<uint64_t> powers(uint64_t base, uint64_t q, int32_t n) { return power_table(base, s64(q), n); }

// A Montgomery product with R^2 turns a into a * R^2 / R = a * R, here in place. It reads
// r_squared and q_prime from m, so the constructor can call it only after build_ntt_tables has
// supplied them.
void enter(std::vector<uint64_t>& v, const NTTModulus4D& m) {
    mont_enter(v.data(), v.data(), m.r_squared, m.q, m.q_prime, static_cast<int64_t>(v.size()));
}

}  // namespace

std::vector<uint64_t> cyclic_dif_twiddles(uint64_t root, uint64_t q, int32_t L) {
    std::vector<uint64_t> out;
    // Stages follow one another with the widest first. For L = 8 the exponents are 0 1 2 3, then 0
    // 2, then 0, which makes L - 1 = 7 entries. The count holds for a power of two; L = 1 gives an
    // empty table.
    for (int32_t m = L / 2; m >= 1; m /= 2)
        for (int32_t j = 0; j < m; ++j)
            out.push_back(static_cast<uint64_t>(pow_mod(root, int64_t{j} * (L / (2 * m)), s64(q))));
    return out;
}

std::vector<uint64_t> cyclic_dit_twiddles(uint64_t root_inverse, uint64_t q, int32_t L) {
    std::vector<uint64_t> out;
    // The same stages in the opposite order: for L = 8 the exponents are 0, then 0 2, then 0 1 2
    // 3, taken of the inverse root.
    for (int32_t m = 1; m <= L / 2; m *= 2)
        for (int32_t j = 0; j < m; ++j)
            out.push_back(static_cast<uint64_t>(pow_mod(root_inverse, int64_t{j} * (L / (2 * m)), s64(q))));
    return out;
}

uint64_t find_element_of_prime_order(uint64_t q, int32_t p) {
    if (q <= 2 || p <= 0) return 0;
    // When p divides q - 1, (i^e)^p = i^(q-1) = 1, so for prime p a power other than 1 has order
    // exactly p. With q = 7 and p = 2, e is 3: 2^3 = 1 is passed over and 3^3 = 6 is returned.
    const int64_t e = s64(q - 1) / p;
    for (uint64_t i = 2; i < q; ++i) {
        const int64_t mu = pow_mod(i, e, s64(q));
        if (mu != 1) return static_cast<uint64_t>(mu);
    }
    return 0;
}

NTTModulus4D::NTTModulus4D(uint64_t q_, uint64_t R, int32_t log_width_, int32_t width_, int32_t log_depth_count_,
                           int32_t depth_length_, const std::vector<int32_t>& width_order,
                           const std::vector<uint64_t>& generator_inverse_powers)
    : q(q_),
      two_q(2 * q_),
      half_q(q_ >> 1),
      r(R),
      log_width(log_width_),
      width(width_),
      log_height(log_width_ - 1),
      height(width_ / 2),
      log_depth_count(log_depth_count_),
      depth_length(depth_length_) {
    const int32_t w = width;
    const int32_t h = height;
    const int32_t p = depth_length;
    const int32_t d = p - 1;

    // Width: the negacyclic tables of length w (psi a primitive 2w-th root), shared with the CKKS builder.
    NTTModulus width_tables;
    build_ntt_tables(width_tables, q, R, log_width, w, width_order);
    r_squared = width_tables.r_squared;
    q_prime = width_tables.montgomery_q_prime;
    width_twiddles = std::move(width_tables.forward_twiddles);
    width_inverse_twiddles = std::move(width_tables.inverse_twiddles);
    first_width_twiddle = width_twiddles.front();
    last_width_inverse_twiddle = width_inverse_twiddles.back();

    // For odd q, (q >> 1) + 1 = (q + 1) / 2 is the inverse of 2. With q = 17 it is 9, and 2 * 9 =
    // 18 = 1 mod 17.
    half_inverse = to_montgomery(half_q + 1, q, R);
    width_inverse = inverse_montgomery(w, q, R);
    height_inverse = inverse_montgomery(h, q, R);
    depth_count_inverse = inverse_montgomery(d, q, R);
    double_depth_length_inverse = inverse_montgomery(2 * int64_t{p}, q, R);
    // h enters as a plain number, so the product keeps the single factor R of the inverse and is
    // itself a Montgomery form.
    height_over_double_depth_length = static_cast<uint64_t>(mul_mod(s64(double_depth_length_inverse), h, s64(q)));
    width_depth_length_inverse = inverse_montgomery(int64_t{w} * p, q, R);
    // The product is widened to 64 bits before multiplying, as w * h * p can pass the range of
    // int32_t.
    limb_size_inverse = inverse_montgomery(int64_t{w} * h * p, q, R);
    depth_length_inverse = inverse_montgomery(p, q, R);

    // Height: twists by psi (order 4h) and cyclic stages of omega = psi^4 (order h).
    const auto psi = static_cast<uint64_t>(find_primitive_root(s64(q), 2 * h));
    const auto psi_inverse = static_cast<uint64_t>(mod_inverse(s64(psi), s64(q)));
    const auto psi_cube = static_cast<uint64_t>(pow_mod(psi, 3, s64(q)));
    const auto psi_inverse_cube = static_cast<uint64_t>(pow_mod(psi_inverse, 3, s64(q)));
    twist_powers = powers(psi, q, h);
    twist_inverse_powers = powers(psi_inverse, q, h);
    twist_cube_powers = powers(psi_cube, q, h);
    twist_cube_inverse_powers = powers(psi_inverse_cube, q, h);
    const auto omega = static_cast<uint64_t>(pow_mod(psi, 4, s64(q)));
    height_twiddles = cyclic_dif_twiddles(omega, q, h);
    height_inverse_twiddles = cyclic_dit_twiddles(static_cast<uint64_t>(mod_inverse(s64(omega), s64(q))), q, h);
    // Conversion waits until here because omega and its inverse are derived from psi as a plain
    // residue.
    for (auto* t : {&twist_powers, &twist_inverse_powers, &twist_cube_powers, &twist_cube_inverse_powers,
                    &height_twiddles, &height_inverse_twiddles})
        enter(*t, *this);

    // Depth: cyclic stages of nu (order d).
    const auto nu = static_cast<uint64_t>(find_primitive_root(s64(q), d / 2));
    depth_twiddles = cyclic_dif_twiddles(nu, q, d);
    depth_inverse_twiddles = cyclic_dit_twiddles(static_cast<uint64_t>(mod_inverse(s64(nu), s64(q))), q, d);
    // This has to precede the kernel transform below, which reads depth_twiddles in Montgomery
    // form.
    enter(depth_twiddles, *this);
    enter(depth_inverse_twiddles, *this);

    // Rader kernels: mu of order p, entry k = mu^(+-g^-k), then their DIF with the depth stages.
    const uint64_t mu = find_element_of_prime_order(q, p);
    const std::vector<uint64_t> mu_powers = powers(mu, q, p);
    const std::vector<uint64_t> mu_inverse_powers = powers(static_cast<uint64_t>(mod_inverse(s64(mu), s64(q))), q, p);
    rader_kernel.resize(d);
    rader_inverse_kernel.resize(d);
    for (int32_t k = 0; k < d; ++k) {
        // The k + 1 skips the leading 0 of the list. For p = 5 and g = 2 the list is 0 1 3 4 2, so
        // the kernel starts as mu^1, mu^3, mu^4, mu^2.
        rader_kernel[k] = mu_powers[generator_inverse_powers[k + 1]];
        rader_inverse_kernel[k] = mu_inverse_powers[generator_inverse_powers[k + 1]];
    }
    for (auto* kernel : {&rader_kernel, &rader_inverse_kernel}) {
        auto* words = reinterpret_cast<int64_t*>(kernel->data());
        // The kernel is still plain here. A Montgomery product of a plain value and a Montgomery
        // twiddle is plain again, so the single enter afterwards adds exactly one factor R.
        cyclic_ntt_dif(words, words, depth_twiddles.data(), s64(two_q), s64(q), s64(q_prime), d, log_depth_count);
        enter(*kernel, *this);
    }
}

}  // namespace ostrel::fhe
