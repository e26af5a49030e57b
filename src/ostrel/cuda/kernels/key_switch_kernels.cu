// Fused key-switching kernels and their launch routines (key_switch_kernels.h). Each runs the LG
// shape; a thread reads its limb's constants and the term rows' pointers and factors once, then
// takes every word of its stride through all the steps of the fused chain. Each output word is
// written by the thread that read its inputs, so out may alias an input.

#include "ostrel/cuda/kernels/key_switch_kernels.h"

#include <stdexcept>
#include <string>

#include "ostrel/cuda/kernels/device_arithmetic.h"
#include "ostrel/cuda/kernels/launch_rows.h"
#include "ostrel/cuda/kernels/montgomery_kernels.h"
#include "ostrel/cuda/kernels/ntt_kernels.h"
#include "ostrel/kernels/dcheck.h"

namespace ostrel::fhe {

using device::lg_first;
using device::lg_stride;
using device::mont_product;
using device::mont_reduce;
using device::sub_if_ge;

// The per-limb factor arrays of the term rows, passed by value with the launch.
struct TermFactors {
    const uint64_t* limb[max_key_switch_terms];
};

// Term t of limb l is the row in[t + l x limb_step]: rows shared by every limb (limb_step 0) or the
// limb's own row (one term, limb_step 1).
__global__ void mont_dot_tiled_kernel(int64_t** in, int limb_step, TermFactors factors, int terms, int64_t** out,
                                      const uint64_t* two_q, const uint64_t* q, const uint64_t* q_prime, int count) {
    const unsigned l = blockIdx.x;
    const int64_t m = static_cast<int64_t>(two_q[l]);
    const uint64_t ql = q[l], qp = q_prime[l];
    const int64_t* rows[max_key_switch_terms];
    int64_t c[max_key_switch_terms];
    for (int t = 0; t < terms; ++t) {
        rows[t] = in[t + int64_t{l} * limb_step];
        c[t] = static_cast<int64_t>(factors.limb[t][l]);
    }
    int64_t* z = out[l];
    for (int64_t i = lg_first(); i < count; i += lg_stride()) {
        int64_t acc = mont_product(rows[0][i], c[0], ql, qp);
        for (int t = 1; t < terms; ++t) acc = sub_if_ge(mont_product(rows[t][i], c[t], ql, qp) + acc, m);
        z[i] = acc;
    }
}

__global__ void mont_dot_wide_kernel(int64_t** in, int limb_step, TermFactors factors, int terms, int64_t** out,
                                     const uint64_t* q, const uint64_t* q_prime, int count) {
    const unsigned l = blockIdx.x;
    const uint64_t ql = q[l], qp = q_prime[l];
    const int64_t two_q = static_cast<int64_t>(2 * ql);
    const int64_t* rows[max_key_switch_terms];
    uint64_t c[max_key_switch_terms];
    for (int t = 0; t < terms; ++t) {
        rows[t] = in[t + int64_t{l} * limb_step];
        c[t] = factors.limb[t][l];
    }
    int64_t* z = out[l];
    for (int64_t i = lg_first(); i < count; i += lg_stride()) {
        unsigned __int128 sum = 0;  // below 5 x 2^120
        for (int t = 0; t < terms; ++t) sum += static_cast<unsigned __int128>(static_cast<uint64_t>(rows[t][i])) * c[t];
        z[i] = sub_if_ge(mont_reduce(sum, ql, qp), two_q);
    }
}

__global__ void mont_mult_add_pair_kernel(int64_t** t, int64_t** k0, int64_t** k1, int64_t** acc0, int64_t** acc1,
                                          int first, const uint64_t* two_q, const uint64_t* q, const uint64_t* q_prime,
                                          int count) {
    const unsigned l = blockIdx.x;
    const int64_t m = static_cast<int64_t>(two_q[l]);
    const uint64_t ql = q[l], qp = q_prime[l];
    const int64_t* x = t[l];
    const int64_t* y0 = k0[l];
    const int64_t* y1 = k1[l];
    int64_t* z0 = acc0[l];
    int64_t* z1 = acc1[l];
    for (int64_t i = lg_first(); i < count; i += lg_stride()) {
        const int64_t p0 = mont_product(x[i], y0[i], ql, qp);
        const int64_t p1 = mont_product(x[i], y1[i], ql, qp);
        if (first != 0) {
            z0[i] = p0;
            z1[i] = p1;
        } else {
            z0[i] = sub_if_ge(p0 + z0[i], m);
            z1[i] = sub_if_ge(p1 + z1[i], m);
        }
    }
}

__global__ void mont_enter_add_pair_kernel(int64_t** a0, int64_t** a1, int64_t** acc0, int64_t** acc1,
                                           const uint64_t* c, const uint64_t* two_q, const uint64_t* q,
                                           const uint64_t* q_prime, int count) {
    const unsigned l = blockIdx.x;
    const int64_t w = static_cast<int64_t>(c[l]);
    const int64_t m = static_cast<int64_t>(two_q[l]);
    const uint64_t ql = q[l], qp = q_prime[l];
    const int64_t* x0 = a0[l];
    const int64_t* x1 = a1 != nullptr ? a1[l] : nullptr;  // then acc1 is not read either
    int64_t* z0 = acc0[l];
    int64_t* z1 = a1 != nullptr ? acc1[l] : nullptr;
    for (int64_t i = lg_first(); i < count; i += lg_stride()) {
        z0[i] = sub_if_ge(mont_product(x0[i], w, ql, qp) + z0[i], m);
        if (x1 != nullptr) z1[i] = sub_if_ge(mont_product(x1[i], w, ql, qp) + z1[i], m);
    }
}

__global__ void divide_row_kernel(int64_t** in, int64_t** out, int64_t** special, TermFactors factors, int terms,
                                  int64_t** addend, const uint64_t* f, const int64_t* m, const uint64_t* q,
                                  const uint64_t* q_prime, int count) {
    const unsigned l = blockIdx.x;
    const uint64_t ql = q[l], qp = q_prime[l];
    const int64_t fl = static_cast<int64_t>(f[l]);
    const int64_t shift = m[l];
    const int64_t* removed[max_key_switch_terms];
    int64_t c[max_key_switch_terms];
    for (int t = 0; t < terms; ++t) {
        removed[t] = special[terms - 1 - t];
        c[t] = static_cast<int64_t>(factors.limb[t][l]);
    }
    const int64_t* x_in = in[l];
    const int64_t* add = addend != nullptr ? addend[l] : nullptr;
    int64_t* z = out[l];
    for (int64_t i = lg_first(); i < count; i += lg_stride()) {
        int64_t x = mont_product(x_in[i], fl, ql, qp);
        for (int t = 0; t < terms; ++t) {
            int64_t d = x - removed[t][i];
            if (d < 0) d += shift;
            x = mont_product(d, c[t], ql, qp);
        }
        x = sub_if_ge(x, static_cast<int64_t>(ql));
        if (add != nullptr) x = sub_if_ge(x + add[i], static_cast<int64_t>(ql));
        z[i] = x;
    }
}

// ---- launch routines ----

namespace {

// The factor list of `terms` term rows; a count outside [least, max_key_switch_terms] would read
// past the list, so it is refused before anything is launched.
TermFactors term_factors(const uint64_t* const* factors, int terms, int least) {
    if (terms < least || terms > max_key_switch_terms) {
        throw std::invalid_argument("The fused key-switching kernels take " + std::to_string(least) + " to " +
                                    std::to_string(max_key_switch_terms) + " term rows.");
    }
    TermFactors list{};
    for (int t = 0; t < terms; ++t) list.limb[t] = factors[t];
    return list;
}

}  // namespace

void launch_mont_dot_tiled_kernel(const TermRows& terms, int64_t** out, const ModulusTables& moduli,
                                  const RowGridLaunch& launch) {
    const TermFactors list = term_factors(terms.factors, terms.count, 1);
    OSTREL_DCHECK(launch.valid());
    OSTREL_DCHECK(launch.rows == 0 || (moduli.two_q != nullptr && moduli.q != nullptr && moduli.q_prime != nullptr));
    OSTREL_DCHECK(launch.rows == 0 || (terms.rows != nullptr && out != nullptr));
    launch_rows_checked(mont_dot_tiled_kernel, shape_lg(launch.rows, launch.threads, launch.grid), launch.device,
                        terms.rows, 0, list, terms.count, out, moduli.two_q, moduli.q, moduli.q_prime, launch.count);
}

void launch_mont_dot_wide_kernel(const TermRows& terms, int64_t** out, const ModulusTables& moduli,
                                 const RowGridLaunch& launch) {
    if (terms.count > 5) throw std::invalid_argument("The wide Montgomery dot product takes at most 5 term rows.");
    const TermFactors list = term_factors(terms.factors, terms.count, 1);
    OSTREL_DCHECK(launch.valid());
    OSTREL_DCHECK(launch.rows == 0 || (moduli.q != nullptr && moduli.q_prime != nullptr));
    OSTREL_DCHECK(launch.rows == 0 || (terms.rows != nullptr && out != nullptr));
    launch_rows_checked(mont_dot_wide_kernel, shape_lg(launch.rows, launch.threads, launch.grid), launch.device,
                        terms.rows, 0, list, terms.count, out, moduli.q, moduli.q_prime, launch.count);
}

void launch_mont_mult_add_pair_kernel(const PairProductRows& rows, bool first, const ModulusTables& moduli,
                                      const RowGridLaunch& launch) {
    OSTREL_DCHECK(launch.valid());
    OSTREL_DCHECK(launch.rows == 0 || (moduli.two_q != nullptr && moduli.q != nullptr && moduli.q_prime != nullptr));
    OSTREL_DCHECK(launch.rows == 0 || (rows.input != nullptr && rows.key0 != nullptr && rows.key1 != nullptr &&
                                       rows.acc0 != nullptr && rows.acc1 != nullptr));
    launch_rows_checked(mont_mult_add_pair_kernel, shape_lg(launch.rows, launch.threads, launch.grid), launch.device,
                        rows.input, rows.key0, rows.key1, rows.acc0, rows.acc1, first ? 1 : 0, moduli.two_q, moduli.q,
                        moduli.q_prime, launch.count);
}

void launch_mont_enter_add_pair_kernel(const PairSumRows& rows, const uint64_t* c, const ModulusTables& moduli,
                                       const RowGridLaunch& launch) {
    OSTREL_DCHECK(launch.valid());
    OSTREL_DCHECK(launch.rows == 0 || (moduli.two_q != nullptr && moduli.q != nullptr && moduli.q_prime != nullptr));
    OSTREL_DCHECK(launch.rows == 0 || (rows.a0 != nullptr && rows.acc0 != nullptr && c != nullptr));
    OSTREL_DCHECK((rows.a1 == nullptr) == (rows.acc1 == nullptr));
    launch_rows_checked(mont_enter_add_pair_kernel, shape_lg(launch.rows, launch.threads, launch.grid), launch.device,
                        rows.a0, rows.a1, rows.acc0, rows.acc1, c, moduli.two_q, moduli.q, moduli.q_prime,
                        launch.count);
}

void launch_divide_row_kernel(const UnaryRows& rows, const TermRows& terms, int64_t** addend,
                              const DivisionConstants& constants, const ModulusTables& moduli,
                              const RowGridLaunch& launch) {
    const TermFactors list = term_factors(terms.factors, terms.count, 0);
    OSTREL_DCHECK(launch.valid());
    OSTREL_DCHECK(launch.rows == 0 || (rows.complete() && moduli.q != nullptr && moduli.q_prime != nullptr));
    OSTREL_DCHECK(launch.rows == 0 || (constants.f != nullptr && constants.m != nullptr));
    OSTREL_DCHECK(terms.count <= 0 || terms.rows != nullptr);
    launch_rows_checked(divide_row_kernel, shape_lg(launch.rows, launch.threads, launch.grid), launch.device, rows.in,
                        rows.out, terms.rows, list, terms.count, addend, constants.f, constants.m, moduli.q,
                        moduli.q_prime, launch.count);
}

void launch_inverse_ntt_exit_kernels(const UnaryRows& rows, const DivisionConstants& constants,
                                     const ModulusTables& moduli, int logN, const RowGridLaunch& launch) {
    OSTREL_DCHECK(launch.valid());
    OSTREL_DCHECK(launch.rows == 0 ||
                  (rows.complete() && moduli.two_q != nullptr && moduli.q != nullptr && moduli.q_prime != nullptr));
    OSTREL_DCHECK(launch.rows == 0 || (constants.inverse_twiddles != nullptr && constants.inverse_degree != nullptr));
    launch_intt_kernels(rows, constants.inverse_twiddles, moduli, logN, launch);
    launch_mont_enter_exit_kernel({.in = rows.out, .out = rows.out}, constants.inverse_degree, moduli, launch);
}
void launch_divide_by_special_primes_kernels(const SpecialDivisionRows& rows, const uint64_t* const* inverses,
                                             int specials, const DivisionConstants& constants,
                                             const ModulusTables& moduli, int logN, const RowGridLaunch& launch) {
    (void)term_factors(inverses, specials, 0);  // refuse a count the division cannot take before launching
    OSTREL_DCHECK(launch.valid());
    OSTREL_DCHECK(launch.rows == 0 || (moduli.two_q != nullptr && moduli.q != nullptr && moduli.q_prime != nullptr));
    OSTREL_DCHECK(specials >= 0);
    OSTREL_DCHECK(launch.rows + specials == 0 ||
                  (rows.y != nullptr && constants.inverse_twiddles != nullptr && constants.inverse_degree != nullptr));
    OSTREL_DCHECK(launch.rows == 0 ||
                  (rows.z != nullptr && rows.scratch != nullptr && constants.f != nullptr && constants.m != nullptr));
    const int levels = launch.rows;
    const int64_t stride = launch.count - 1;
    // The special rows leave NTT and Montgomery form, reduced to [0, q).
    int64_t** sy = rows.y + levels;
    const ModulusTables special_moduli = moduli.from_limb(levels);
    const UnaryRows special_rows{.in = sy, .out = sy};
    launch_intt_kernels(special_rows, constants.inverse_twiddles + levels * stride, special_moduli, logN,
                        launch.over(specials));
    launch_mont_enter_exit_kernel(special_rows, constants.inverse_degree + levels, special_moduli,
                                  launch.over(specials));
    launch_reduce_2q_to_q_kernel(special_rows, special_moduli, launch.over(specials));
    // Each special row is divided by the primes removed before it (the last first).
    for (int i = 0; i < specials; ++i) {
        const int e = levels + specials - 1 - i;
        launch_mont_sub_tiled_enter_kernel({.a = sy, .b = rows.y + e, .out = sy}, inverses[i] + levels, special_moduli,
                                           launch.over(e - levels));
    }
    // The level rows: out of NTT form into the scratch (y keeps them), then all division steps at once.
    launch_intt_kernels({.in = rows.y, .out = rows.scratch}, constants.inverse_twiddles, moduli, logN, launch);
    launch_divide_row_kernel({.in = rows.scratch, .out = rows.z}, {.rows = sy, .factors = inverses, .count = specials},
                             rows.addend, constants, moduli, launch);
}
void launch_switching_products_kernels(const DeviceSwitchingBasis& basis, const DeviceSwitchingProducts& work, int N,
                                       int logN, int T, int G, const CudaDevice& device) {
    const int rows = basis.level_rows + basis.special_rows;
    const int64_t stride = N - 1;
    // Every digit's row count is checked before anything is launched.
    for (int j = 0; j < work.digit_count; ++j) {
        const uint64_t* unread[max_key_switch_terms] = {};
        (void)term_factors(unread, work.digits[j].row_count, 1);
    }
    for (int j = 0; j < work.digit_count; ++j) {
        const DeviceSwitchingDigit& digit = work.digits[j];
        const bool first = j == 0;
        const int own_end = digit.first_row + digit.row_count;
        // The factors carrying the digit's rows to basis row p: R^2 for the first, q0 ... q_(i-1) R^2 after.
        const uint64_t* factors[max_key_switch_terms];
        factors[0] = basis.montgomery_square;
        for (int i = 1; i < digit.row_count; ++i) factors[i] = digit.basis_products[i];
        // X modulo the rows [begin, end) into the scratch, from the digit's rows (or, on its own rows,
        // the input row itself), then into NTT form.
        const auto terms_into_scratch = [&](int begin, int end, bool own) {
            if (begin >= end) return;
            const int terms = own ? 1 : digit.row_count;
            const uint64_t* range_factors[max_key_switch_terms];
            for (int i = 0; i < terms; ++i) range_factors[i] = factors[i] + begin;
            const TermFactors list = term_factors(range_factors, terms, 1);
            int64_t** in = own ? work.input + begin : digit.radix;
            const int step = own ? 1 : 0;
            const LaunchShape shape = shape_lg(end - begin, T, G);
            if (terms <= 5) {
                launch_rows_checked(mont_dot_wide_kernel, shape, device, in, step, list, terms, work.scratch + begin,
                                    basis.q + begin, basis.q_prime + begin, N);
            } else {
                launch_rows_checked(mont_dot_tiled_kernel, shape, device, in, step, list, terms, work.scratch + begin,
                                    basis.two_q + begin, basis.q + begin, basis.q_prime + begin, N);
            }
            launch_ntt_kernels({.in = work.scratch + begin, .out = work.scratch + begin},
                               basis.forward_twiddles + begin * stride,
                               {.two_q = basis.two_q + begin, .q = basis.q + begin, .q_prime = basis.q_prime + begin},
                               logN, {.rows = end - begin, .count = N, .threads = T, .grid = G, .device = device});
        };
        const auto multiply_keys = [&](int64_t** t, int begin, int end) {
            if (begin >= end) return;
            launch_mont_mult_add_pair_kernel(
                {.input = t + begin,
                 .key0 = digit.key0 + begin,
                 .key1 = digit.key1 + begin,
                 .acc0 = work.acc0 + begin,
                 .acc1 = work.acc1 + begin},
                first, {.two_q = basis.two_q + begin, .q = basis.q + begin, .q_prime = basis.q_prime + begin},
                {.rows = end - begin, .count = N, .threads = T, .grid = G, .device = device});
        };
        terms_into_scratch(0, digit.first_row, false);
        terms_into_scratch(own_end, rows, false);
        if (work.input_ntt != nullptr) {
            multiply_keys(work.scratch, 0, digit.first_row);
            multiply_keys(work.input_ntt, digit.first_row, own_end);
            multiply_keys(work.scratch, own_end, rows);
        } else {
            terms_into_scratch(digit.first_row, own_end, true);
            multiply_keys(work.scratch, 0, rows);
        }
    }
    // P x is zero modulo the special primes, so the addends join the level rows only.
    int64_t** a0 = work.ntt_addend0 != nullptr ? work.ntt_addend0 : work.ntt_addend1;
    int64_t** acc0 = work.ntt_addend0 != nullptr ? work.acc0 : work.acc1;
    if (a0 == nullptr) return;
    const bool both = work.ntt_addend0 != nullptr && work.ntt_addend1 != nullptr;
    launch_mont_enter_add_pair_kernel(
        {.a0 = a0, .a1 = both ? work.ntt_addend1 : nullptr, .acc0 = acc0, .acc1 = both ? work.acc1 : nullptr},
        basis.special_product, {.two_q = basis.two_q, .q = basis.q, .q_prime = basis.q_prime},
        {.rows = basis.level_rows, .count = N, .threads = T, .grid = G, .device = device});
}

}  // namespace ostrel::fhe
