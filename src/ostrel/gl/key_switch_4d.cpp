// GL hybrid key switching of MorvoEngineCore: each digit of the input is lifted exactly to the whole
// extended basis (one tiled entry for a one-prime digit, Garner's mixed radix otherwise), multiplied by
// the key's pair for that digit in NTT form, accumulated, and divided by the special primes.
#include "ostrel/gl/morvo_engine_core.h"

namespace ostrel::fhe {

// The exact integer x mod (q_i ... q_(i+c-1)) of one digit on every extended row of m, in Montgomery
// form and in the key's transform form (3D for a height-tiled key, else 4D).
std::unique_ptr<Polynomial4D> MorvoEngineCore::lift_digit(const Poly4& x, const ModuliPartition& digit,
                                                          const PartitionParameters4D* tables, int32_t m, bool t) {
    const int r = parameters_.chain_count(m, true);
    const int i = digit.first_index;
    const int c = digit.count;
    auto out = scratch(new_extended_polynomial(m, false));
    const uint64_t* r2 = limb_table(Table::r_squared, m);
    if (tables == nullptr || c == 1) {
        // One prime: its value lies in [0, q_i), so entering it modulo every other prime is exact.
        mont_enter_tiled(x, i, *out, r2, m, r);
    } else {
        // Garner: y[k] = v_k with x = v_0 + v_1 q_i + v_2 q_i q_(i+1) + ...; y[k] starts as S_k = v_0.
        auto y = scratch(new_special_polynomial());
        for (int k = 0; k < c; ++k) copy_rows(x, *y, 1, i, k);
        for (int k = 1; k < c; ++k) {
            const int32_t row = m + i + k;
            mont_sub_enter(x, *y, *y, tables->digit_inverses(k - 1, limbs().memory_device()), row, 1, i + k, k, k);
            if (k < c - 1) {
                raise_floor();
                const int32_t next = row + 1;
                mont_enter_tiled_add_reduce_rows(*y, k, *y, tables->partial_products(k - 1, limbs().memory_device()),
                                                 next, k + 1, c - 1 - k);
            }
        }
        mont_enter_tiled(*y, 0, *out, r2, m, r);
        for (int k = 1; k < c; ++k)
            mont_enter_tiled_add(*y, k, *out, tables->basis_products(k - 1, limbs().memory_device()), m, r);
    }
    width_ntt(*out, *out, m, r);
    if (!t) height_ntt(*out, *out, m, r);
    depth_ntt(*out, *out, m, r);
    return out.take();
}

std::unique_ptr<KeySwitcher4D> MorvoEngineCore::key_switch(const Poly4& x, const KeySwitchingKey4D& key,
                                                           int32_t moduli_id) {
    const int32_t m = moduli_id;
    const bool t = is_gl_key_form(key.flags()) != 0;
    const int r = parameters_.chain_count(m, true);
    const std::vector<const uint64_t*> constants = context_.special_inverse_rows(m, limbs().memory_device());
    const std::vector<ModuliPartition> digits = partition_cache_.partitions(m, key.moduli_id());
    const std::vector<PartitionParameters4D>* tables =
        parameters_.special_prime_count() > 1 ? &partition_cache_.partition_parameters(m, key.moduli_id()) : nullptr;

    auto acc0 = scratch(new_extended_polynomial(m, false));
    auto acc1 = scratch(new_extended_polynomial(m, false));
    for (size_t d = 0; d < digits.size(); ++d) {
        const ModuliPartition& digit = digits[d];
        auto lifted = scratch(lift_digit(x, digit, tables != nullptr ? &(*tables)[d] : nullptr, m, t));
        auto b = scratch(view(key, 2 * digit.partition_index, m));
        auto a = scratch(view(key, 2 * digit.partition_index + 1, m));
        if (d == 0) {
            mont_mult(*lifted, *b, *acc0, m, r);
            mont_mult(*lifted, *a, *acc1, m, r);
        } else if (t) {
            auto p0 = scratch(new_extended_polynomial(m, false));
            auto p1 = scratch(new_extended_polynomial(m, false));
            mont_mult(*lifted, *b, *p0, m, r);
            mont_mult(*lifted, *a, *p1, m, r);
            mont_add(*acc0, *p0, *acc0, m, r);
            mont_add(*acc1, *p1, *acc1, m, r);
        } else {
            mont_mult_add(*lifted, *b, *acc0, m, r);
            mont_mult_add(*lifted, *a, *acc1, m, r);
            reduce(*acc0, *acc0, m, r);
            reduce(*acc1, *acc1, m, r);
        }
    }
    auto out = scratch(new_key_switcher(m));
    mod_down(*acc0, polynomial(*out, 0), constants, m, t);
    mod_down(*acc1, polynomial(*out, 1), constants, m, t);
    return out.take();
}

void MorvoEngineCore::mod_down(const Poly4& acc, const Poly4& out, const std::vector<const uint64_t*>& constants,
                               int32_t moduli_id, bool t) {
    const int32_t m = moduli_id;
    const int e_rows = parameters_.chain_count(m, true);
    const int s = parameters_.special_prime_count();
    if (t)
        intt_3d(acc, acc, m, e_rows);
    else
        intt_4d(acc, acc, m, e_rows);
    reduce(acc, acc, m, e_rows);
    for (int e = 0; e < s; ++e) {
        raise_floor();
        const int c = e_rows - 1 - e;
        mont_sub_tiled_enter(acc, c, acc, constants[e], m, c);
    }
    make_unsigned(acc, out, m, e_rows - s);
}

std::unique_ptr<Ciphertext4D> MorvoEngineCore::switch_key(const Ciphertext4D& text, const KeySwitchingKey4D& key) {
    const int32_t m = text.moduli_id();
    const int n = parameters_.chain_count(m);
    auto k = scratch(key_switch(polynomial(text, 1), key, m));
    auto out = scratch(new_ciphertext(text.flags(), m, 2));
    mont_add(polynomial(*k, 0), polynomial(text, 0), polynomial(*out, 0), m, n);
    copy_rows(polynomial(*k, 1), polynomial(*out, 1), n);
    return out.take();
}

}  // namespace ostrel::fhe
