/*
 * Computes Montgomery products, sums and differences over runs of residue words, each element on
 * its own except in the matrix product. Most public entry points forward to a body held in a
 * function-local static pointer, picked on the first call among a portable loop and its vector
 * counterparts. The portable loops combine a signed Montgomery product with sub_if_ge, which
 * brings a lazy sum back under 2q or q. A few entry points loop in place with no choice of path.
 * The caller supplies q, its constant q_prime and, where needed, 2q, and these must agree with
 * each other.
 */
#include "ostrel/kernels/montgomery.h"

#include "ostrel/kernels/dcheck.h"
#include "ostrel/kernels/element_ops.h"
#include "ostrel/kernels/kernel_paths.h"
#include "ostrel/kernels/simd_level.h"

namespace ostrel::fhe {

namespace {

// x - m when x >= m, else x, for every x, through a mask rather than a branch the compiler may make of the
// comparison (mispredicted about every other word).
inline int64_t sub_if_ge(int64_t x, int64_t m) { return x - (m & -static_cast<int64_t>(x >= m)); }

// Two's-complement sum, as the vector bodies add: words outside the lazy range (which callers never
// give) wrap the same way on every path instead of overflowing.
inline int64_t wrapping_add(int64_t x, int64_t y) {
    // The sum is formed on unsigned words because signed overflow would be undefined behaviour.
    return static_cast<int64_t>(static_cast<uint64_t>(x) + static_cast<uint64_t>(y));
}

}  // namespace

namespace kernel_paths {

// No correction is needed: with both factors below 2q and q below 2^60, the product is under 4q^2
// < q * 2^62, which mont_reduce brings below 2q.
void mont_mult_portable(const int64_t* a, const int64_t* b, int64_t* out, int64_t q, int64_t q_prime, int64_t n) {
    for (int64_t j = 0; j < n; ++j) out[j] = mont_product(a[j], b[j], q, q_prime);
}

void mont_enter_portable(const int64_t* in, int64_t* out, int64_t c, int64_t q, int64_t q_prime, int64_t n) {
    // The factor is the same for the whole row, so its range is tested once, outside the loop.
    if (fits_mont_product_4c(c)) {
        // Stays below 2^63, since c is below 2^61 here.
        const int64_t c4 = c << 2;
        const auto uq = static_cast<uint64_t>(q), uq_prime = static_cast<uint64_t>(q_prime);
        for (int64_t j = 0; j < n; ++j) out[j] = mont_product_4c(in[j], c4, uq, uq_prime);
        return;
    }
    // Takes a negative c or one from 2^61 up, for which 4c would not fit the signed word.
    for (int64_t j = 0; j < n; ++j) out[j] = mont_product(in[j], c, q, q_prime);
}

void mont_enter_exit_portable(const int64_t* in, int64_t* out, int64_t c, int64_t q, int64_t q_prime, int64_t n) {
    const bool by_4c = fits_mont_product_4c(c);
    const int64_t c4 = by_4c ? c << 2 : 0;
    for (int64_t j = 0; j < n; ++j) {
        const int64_t r = by_4c ? mont_product_4c(in[j], c4, static_cast<uint64_t>(q), static_cast<uint64_t>(q_prime))
                                : mont_product(in[j], c, q, q_prime);
        const __int128 wide = r;  // sign-extended
        // The second reduction has no factor, so its input r is below 2q and the result is at most
        // (r + (2^62 - 1) q) / 2^62, which rounds down to q or less. r = 0 gives 0, while r = q
        // gives u = 2^62 - 1 and comes out as q. Sign extension matters when a negative input word
        // made r negative: zero extension would add 2^64 to the value being reduced.
        out[j] = static_cast<int64_t>(mont_reduce(static_cast<unsigned __int128>(wide), static_cast<uint64_t>(q),
                                                  static_cast<uint64_t>(q_prime)));
    }
}

void mont_mult_add_portable(const int64_t* a, const int64_t* b, int64_t* acc, int64_t two_q, int64_t q, int64_t q_prime,
                            int64_t n) {
    // Both terms are below 2q, so the sum is below 4q and one subtraction is enough. With q = 17,
    // 30 + 20 = 50 becomes 16.
    for (int64_t j = 0; j < n; ++j)
        acc[j] = sub_if_ge(wrapping_add(mont_product(a[j], b[j], q, q_prime), acc[j]), two_q);
}

void mont_enter_add_portable(const int64_t* in, int64_t* acc, int64_t c, int64_t two_q, int64_t q, int64_t q_prime,
                             int64_t n) {
    if (fits_mont_product_4c(c)) {
        const int64_t c4 = c << 2;
        const auto uq = static_cast<uint64_t>(q), uq_prime = static_cast<uint64_t>(q_prime);
        for (int64_t j = 0; j < n; ++j)
            acc[j] = sub_if_ge(wrapping_add(mont_product_4c(in[j], c4, uq, uq_prime), acc[j]), two_q);
        return;
    }
    for (int64_t j = 0; j < n; ++j) acc[j] = sub_if_ge(wrapping_add(mont_product(in[j], c, q, q_prime), acc[j]), two_q);
}

}  // namespace kernel_paths

void mont_mult(const int64_t* a, const int64_t* b, int64_t* out, int64_t q, int64_t q_prime, int64_t n) {
    OSTREL_DCHECK(q > 0 && (q & 1) == 1 && n >= 0);
    // Initialised once, even when several threads make the first call; later calls only read the
    // pointer.
    static const kernel_paths::MontMultFn path =
        tier_body(kernel_paths::mont_mult_portable, kernel_paths::mont_mult_avx2, kernel_paths::mont_mult_avx512);
    path(a, b, out, q, q_prime, n);
}

void mont_mult_reduce_2q_to_q(const int64_t* a, const int64_t* b, int64_t* out, int64_t q, int64_t q_prime, int64_t n) {
    element_row<MontMultReduce2QToQOp>(a, b, out, {.q = q, .q_prime = q_prime}, n);
}

void mont_mult_add(const int64_t* a, const int64_t* b, int64_t* acc, int64_t two_q, int64_t q, int64_t q_prime,
                   int64_t n) {
    static const kernel_paths::MontMultAddFn path =
        tier_body(kernel_paths::mont_mult_add_portable, kernel_paths::mont_mult_add_avx2,
                  kernel_paths::mont_mult_add_avx512);
    path(a, b, acc, two_q, q, q_prime, n);
}

void mont_enter(const int64_t* in, int64_t* out, int64_t c, int64_t q, int64_t q_prime, int64_t n) {
    OSTREL_DCHECK(q > 0 && (q & 1) == 1 && n >= 0);
    // IFMA is asked about first because tier_body chooses among just the three bodies given to it.
    // Both returns must have the same pointer type for the lambda to compile.
    static const kernel_paths::MontEnterFn path = [] {
        if (supports_avx512_ifma()) return kernel_paths::mont_enter_avx512_ifma;
        return tier_body(kernel_paths::mont_enter_portable, kernel_paths::mont_enter_avx2,
                         kernel_paths::mont_enter_avx512);
    }();
    path(in, out, c, q, q_prime, n);
}

void mont_enter(const uint64_t* in, uint64_t* out, uint64_t c, uint64_t q, uint64_t q_prime, int64_t n) {
    // The cast comes before the multiplication, so the full 128-bit product reaches mont_reduce; a
    // 64-bit product would lose its high half.
    for (int64_t j = 0; j < n; ++j) out[j] = mont_reduce(static_cast<unsigned __int128>(in[j]) * c, q, q_prime);
}

void mont_enter_add(const int64_t* in, int64_t* acc, int64_t c, int64_t two_q, int64_t q, int64_t q_prime, int64_t n) {
    static const kernel_paths::MontEnterAddFn path =
        tier_body(kernel_paths::mont_enter_add_portable, kernel_paths::mont_enter_add_avx2,
                  kernel_paths::mont_enter_add_avx512);
    path(in, acc, c, two_q, q, q_prime, n);
}

namespace kernel_paths {

void mont_enter_add_reduce_2q_to_q_portable(const int64_t* in, int64_t* acc, int64_t c, int64_t two_q, int64_t q,
                                            int64_t q_prime, int64_t n) {
    // The order of the two subtractions matters. The sum is below 4q, so taking off 2q and then q
    // ends in [0, q): with q = 17, 65 goes to 31 and then 14. Taking q off first would turn 50
    // into 33, which the 2q step leaves unreduced.
    for (int64_t j = 0; j < n; ++j)
        acc[j] = sub_if_ge(sub_if_ge(wrapping_add(mont_product(in[j], c, q, q_prime), acc[j]), two_q), q);
}

void mont_sub_enter_portable(const int64_t* a, const int64_t* b, int64_t* out, const SubEnterConstants& k, int64_t n) {
    const int64_t c = k.c, two_q = k.two_q, q = k.q, q_prime = k.q_prime;
    for (int64_t j = 0; j < n; ++j) {
        // Adding 2q first keeps the difference positive, in (0, 4q), so one subtraction returns it
        // to [0, 2q). With q = 17, a = 5 and b = 9 give 30, a = 9 and b = 5 give 38 and then 4,
        // and equal words give 34 and then 0.
        const int64_t d = sub_if_ge(a[j] + two_q - b[j], two_q);
        out[j] = mont_product(d, c, q, q_prime);
    }
}

void mont_sub_enter_reduce_2q_to_q_portable(const int64_t* a, const int64_t* b, int64_t* out,
                                            const SubEnterConstants& k, int64_t n) {
    const int64_t c = k.c, two_q = k.two_q, q = k.q, q_prime = k.q_prime;
    for (int64_t j = 0; j < n; ++j) {
        const int64_t d = sub_if_ge(a[j] + two_q - b[j], two_q);
        // The product is below 2q, so a single subtraction of q reduces it fully.
        out[j] = sub_if_ge(mont_product(d, c, q, q_prime), q);
    }
}

}  // namespace kernel_paths

void mont_enter_add_reduce_2q_to_q(const int64_t* in, int64_t* acc, int64_t c, int64_t two_q, int64_t q,
                                   int64_t q_prime, int64_t n) {
    // Shares its pointer type with mont_enter_add, so the compiler would not notice a body that
    // leaves its output in [0, 2q) listed here.
    static const kernel_paths::MontEnterAddFn path =
        tier_body(kernel_paths::mont_enter_add_reduce_2q_to_q_portable,
                  kernel_paths::mont_enter_add_reduce_2q_to_q_avx2,
                  kernel_paths::mont_enter_add_reduce_2q_to_q_avx512);
    path(in, acc, c, two_q, q, q_prime, n);
}

void mont_sub_enter(const int64_t* a, const int64_t* b, int64_t* out, int64_t c, int64_t two_q, int64_t q,
                    int64_t q_prime, int64_t n) {
    static const kernel_paths::MontSubEnterFn path =
        tier_body(kernel_paths::mont_sub_enter_portable, kernel_paths::mont_sub_enter_avx2,
                  kernel_paths::mont_sub_enter_avx512);
    // The constants are a temporary that lives until the call returns; a body must not keep the
    // reference. The initialisers have to follow the order of the struct's fields.
    path(a, b, out, {.c = c, .two_q = two_q, .q = q, .q_prime = q_prime}, n);
}

void mont_sub_enter_reduce_2q_to_q(const int64_t* a, const int64_t* b, int64_t* out, int64_t c, int64_t two_q,
                                   int64_t q, int64_t q_prime, int64_t n) {
    static const kernel_paths::MontSubEnterFn path =
        tier_body(kernel_paths::mont_sub_enter_reduce_2q_to_q_portable,
                  kernel_paths::mont_sub_enter_reduce_2q_to_q_avx2,
                  kernel_paths::mont_sub_enter_reduce_2q_to_q_avx512);
    path(a, b, out, {.c = c, .two_q = two_q, .q = q, .q_prime = q_prime}, n);
}

void mont_enter_exit(const int64_t* in, int64_t* out, int64_t c, int64_t q, int64_t q_prime, int64_t n) {
    static const kernel_paths::MontEnterFn path =
        tier_body(kernel_paths::mont_enter_exit_portable, kernel_paths::mont_enter_exit_avx2,
                  kernel_paths::mont_enter_exit_avx512);
    path(in, out, c, q, q_prime, n);
}

void mont_enter_exit_reduce_2q_to_q(const int64_t* in, int64_t* out, int64_t c, int64_t q, int64_t q_prime, int64_t n) {
    mont_enter_exit(in, out, c, q, q_prime, n);
    // The first pass leaves words in [0, q], so this one changes only a word equal to q, to 0.
    for (int64_t j = 0; j < n; ++j) out[j] = sub_if_ge(out[j], q);
}

void mont_mult_tiled_by_height(const int64_t* x, const int64_t* y, int64_t* out, int64_t q, int64_t q_prime,
                               int64_t height, int64_t width) {
    for (int64_t h = 0; h < height; ++h) {
        // One factor serves a whole row and is read before any word of that row is written.
        const int64_t c = y[h];
        const int64_t* xr = x + h * width;
        int64_t* orow = out + h * width;
        for (int64_t j = 0; j < width; ++j) orow[j] = mont_product(xr[j], c, q, q_prime);
    }
}

// Each output word is a row of A times a row of B, which is what makes B transposed. Unlike the
// element-wise kernels, out must not overlap A or B: writing column 0 of a row would change
// arow[0], which the next column still reads, and the rows of B are read again for every r.
void mont_matmul(const int64_t* A, const int64_t* B, int64_t* out, int64_t q, int64_t m2, int64_t q_prime, int64_t rows,
                 int64_t width, int64_t height, int64_t step) {
    const int64_t block_words = rows * width;
    for (int64_t blk = 0; blk < 2 * height; ++blk) {
        const int64_t* Ab = A + blk * block_words;
        // Blocks of B start step words apart, independently of the rows * width spacing of A and
        // out; each block reads width * width words.
        const int64_t* Bb = B + blk * step;
        int64_t* ob = out + blk * block_words;
        for (int64_t r = 0; r < rows; ++r) {
            const int64_t* arow = Ab + r * width;
            for (int64_t col = 0; col < width; ++col) {
                const int64_t* bcol = Bb + col * width;
                int64_t s = mont_product(arow[0], bcol[0], q, q_prime);
                // One subtraction per term suffices when m2 is 2q, as the sum and the new product
                // are each below it. With q = 17 and products 30, 20 and 25, s runs 30, 50 to 16,
                // then 41 to 7. For width 1 this loop does not run and the first product is stored
                // as it is.
                for (int64_t l = 1; l < width; ++l) s = sub_if_ge(s + mont_product(arow[l], bcol[l], q, q_prime), m2);
                ob[r * width + col] = s;
            }
        }
    }
}

}  // namespace ostrel::fhe
