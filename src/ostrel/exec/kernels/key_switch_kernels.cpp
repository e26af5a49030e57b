/*
 * Runs the inner loops of key switching over rows of n residues: weighted sums of rows,
 * multiply-accumulate into two rows at once, and chained subtract-and-scale. The three functions
 * at the end do no arithmetic themselves; they pass the call to the AVX-512 form when that is the
 * detected SIMD level and to the portable loop otherwise. In the portable loops, running sums are
 * kept below two_q, while divided rows are brought below q.
 */
#include "ostrel/exec/kernels/key_switch_kernels.h"

#include "ostrel/exec/kernels/montgomery.h"
#include "ostrel/exec/kernels/simd_level.h"

namespace ostrel::fhe {

namespace {

// A single subtraction brings x below m only if x starts below 2m: with m = 34, 50 becomes 16, but
// 70 would stay at 36.
inline int64_t sub_if_ge(int64_t x, int64_t m) { return x >= m ? x - m : x; }

bool use_avx512() {
    static const bool avx512 = supported_simd_level() == SimdLevel::avx512;
    return avx512;
}

}  // namespace

namespace key_switch_paths {

void mont_dot_tiled_portable(const int64_t* const* in, const uint64_t* c, int count, int64_t* out, int64_t two_q,
                             int64_t q, int64_t q_prime, int64_t n) {
    // count must be at least 1, because c[0] and in[0] are read unconditionally. That first row
    // overwrites out, so out needs no clearing.
    const auto c0 = static_cast<int64_t>(c[0]);
    for (int64_t j = 0; j < n; ++j) out[j] = mont_product(in[0][j], c0, q, q_prime);
    for (int i = 1; i < count; ++i) {
        const auto ci = static_cast<int64_t>(c[i]);
        const int64_t* row = in[i];
        for (int64_t j = 0; j < n; ++j) out[j] = sub_if_ge(mont_product(row[j], ci, q, q_prime) + out[j], two_q);
    }
}

void mont_mult_add_pair_portable(const int64_t* t, const int64_t* k0, const int64_t* k1, int64_t* acc0,
                                 int64_t* acc1, bool first, int64_t two_q, int64_t q, int64_t q_prime, int64_t n) {
    // The first term is stored rather than added, so the accumulators may hold anything
    // beforehand; later calls need them below two_q.
    if (first) {
        for (int64_t j = 0; j < n; ++j) {
            acc0[j] = mont_product(t[j], k0[j], q, q_prime);
            acc1[j] = mont_product(t[j], k1[j], q, q_prime);
        }
        return;
    }
    for (int64_t j = 0; j < n; ++j) {
        acc0[j] = sub_if_ge(mont_product(t[j], k0[j], q, q_prime) + acc0[j], two_q);
        acc1[j] = sub_if_ge(mont_product(t[j], k1[j], q, q_prime) + acc1[j], two_q);
    }
}

void divide_row_portable(const int64_t* in, int64_t* out, const int64_t* const* b, const uint64_t* c, int count,
                         const int64_t* addend, uint64_t f, int64_t m, int64_t q, int64_t q_prime, int64_t n) {
    for (int64_t j = 0; j < n; ++j) {
        int64_t x = mont_product(in[j], static_cast<int64_t>(f), q, q_prime);
        for (int i = 0; i < count; ++i) {
            int64_t d = x - b[i][j];
            // Adding m keeps the residue only if m is a multiple of q, and m must cover the
            // largest b. With q = 17 and m = 34, 5 - 20 = -15 becomes 19; both are 2 mod 17.
            if (d < 0) d += m;
            x = mont_product(d, static_cast<int64_t>(c[i]), q, q_prime);
        }
        // Reducing here first keeps the sum with an addend below q under 2q, so one more
        // subtraction finishes it.
        x = sub_if_ge(x, q);
        if (addend != nullptr) x = sub_if_ge(x + addend[j], q);
        out[j] = x;
    }
}

}  // namespace key_switch_paths

void mont_dot_tiled(const int64_t* const* in, const uint64_t* c, int count, int64_t* out, int64_t two_q, int64_t q,
                    int64_t q_prime, int64_t n) {
    if (use_avx512()) key_switch_paths::mont_dot_tiled_avx512(in, c, count, out, two_q, q, q_prime, n);
    else key_switch_paths::mont_dot_tiled_portable(in, c, count, out, two_q, q, q_prime, n);
}

void mont_mult_add_pair(const int64_t* t, const int64_t* k0, const int64_t* k1, int64_t* acc0, int64_t* acc1,
                        bool first, int64_t two_q, int64_t q, int64_t q_prime, int64_t n) {
    if (use_avx512()) key_switch_paths::mont_mult_add_pair_avx512(t, k0, k1, acc0, acc1, first, two_q, q, q_prime, n);
    else key_switch_paths::mont_mult_add_pair_portable(t, k0, k1, acc0, acc1, first, two_q, q, q_prime, n);
}

void divide_row(const int64_t* in, int64_t* out, const int64_t* const* b, const uint64_t* c, int count,
                const int64_t* addend, uint64_t f, int64_t m, int64_t q, int64_t q_prime, int64_t n) {
    if (use_avx512()) key_switch_paths::divide_row_avx512(in, out, b, c, count, addend, f, m, q, q_prime, n);
    else key_switch_paths::divide_row_portable(in, out, b, c, count, addend, f, m, q, q_prime, n);
}

}  // namespace ostrel::fhe
