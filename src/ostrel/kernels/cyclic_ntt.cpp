/*
 * Runs both transforms in place on dst as log_l passes of butterflies, over spans that halve in
 * the first and double in the second. Each pass moves the table pointer past the twiddles it used,
 * so the passes must run in table order. Values stay below 2q between passes, which lets one
 * conditional subtraction finish each sum.
 */
#include "ostrel/kernels/cyclic_ntt.h"

#include <algorithm>

#include "ostrel/kernels/montgomery.h"

namespace ostrel::fhe {

namespace {

inline int64_t reduce_once(int64_t x, int64_t two_q) { return x >= two_q ? x - two_q : x; }

}  // namespace

void cyclic_ntt_dif(const int64_t* src, int64_t* dst, const uint64_t* table, int64_t two_q, int64_t q, int64_t q_prime,
                    int L, int log_l) {
    if (src != dst) std::copy(src, src + L, dst);
    for (int i = 0; i < log_l; ++i) {
        const int half = L >> (i + 1);
        for (int start = 0; start < L; start += 2 * half) {
            int64_t* v = dst + start;
            for (int k = 0; k < half; ++k) {
                const int64_t x = v[k];
                const int64_t y = v[k + half];
                v[k] = reduce_once(x + y, two_q);
                const int64_t diff = x >= y ? x - y : x - y + two_q;
                v[k + half] = mont_product(static_cast<int64_t>(table[k]), diff, q, q_prime);
            }
        }
        // With L = 8 the passes take 4, 2 and 1 entries, 7 in all.
        table += half;
    }
}

void cyclic_ntt_dit(const int64_t* src, int64_t* dst, const uint64_t* table, int64_t two_q, int64_t q, int64_t q_prime,
                    int L, int log_l) {
    if (src != dst) std::copy(src, src + L, dst);
    int d = 1;
    for (int n = log_l - 1; n >= 0; --n) {
        for (int start = 0; start < L; start += 2 * d) {
            int64_t* v = dst + start;
            for (int j = 0; j < d; ++j) {
                const int64_t x = v[j];
                const int64_t t = mont_product(v[j + d], static_cast<int64_t>(table[j]), q, q_prime);
                v[j] = reduce_once(x + t, two_q);
                // Adding 2q first keeps the difference from going negative; it stays below 4q, so
                // one subtraction is enough.
                v[j + d] = reduce_once(x + two_q - t, two_q);
            }
        }
        table += d;
        d *= 2;
    }
}

}  // namespace ostrel::fhe
