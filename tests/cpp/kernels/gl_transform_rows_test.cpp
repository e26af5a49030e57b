// link: ostrel_params ostrel_kernels_emulated
// The AVX-512 bodies of the GL row transforms' inner loops (native where the CPU has AVX-512, and the
// emulated build's on any CPU) against the portable loops gl_transforms.cpp finishes their rows with: the
// same words, over lazy residues and their extremes, for primes on both sides of 2^50.
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <vector>

#include "ostrel/kernels/gl_transform_paths.h"
#include "ostrel/kernels/montgomery.h"
#include "ostrel/kernels/simd_level.h"
#include "kernels/emulated_bodies.h"
#include "kernels/ntt_tables.h"

namespace ostrel::fhe {
namespace {

// Compares the vector bodies of the GL row transforms with portable loops written out here, one
// per kernel. The table of function pointers lets the native and the emulated bodies go through
// the same checks. For each prime size and factor, a kernel's portable loop and its vector body
// start from equal copies of five rows; whole vectors must then match word for word, while the
// tail and the rows a kernel does not write must be unchanged. Inputs are lazy residues in [0,
// 2q), not reduced ones, so the exact representative matters and not just the value modulo q.
struct GlRowBodies {
    const char* name;
    decltype(&gl_paths::ct_rows_avx512) ct_rows;
    decltype(&gl_paths::gs_rows_avx512) gs_rows;
    decltype(&gl_paths::scale_row_avx512) scale_row;
    decltype(&gl_paths::rader_first_avx512) rader_first;
    decltype(&gl_paths::rader_last_dif_avx512) rader_last_dif;
    decltype(&gl_paths::rader_last_dit_avx512) rader_last_dit;
};

// The native bodies are listed only where the CPU can run them, since calling them elsewhere would
// fault; the emulated ones are there on any CPU, so the list is never empty.
std::vector<GlRowBodies> gl_row_bodies() {
    std::vector<GlRowBodies> bodies;
    if (cpu_simd_level() >= SimdLevel::avx512)
        bodies.push_back({"avx512", gl_paths::ct_rows_avx512, gl_paths::gs_rows_avx512, gl_paths::scale_row_avx512,
                          gl_paths::rader_first_avx512, gl_paths::rader_last_dif_avx512,
                          gl_paths::rader_last_dit_avx512});
    bodies.push_back({"avx512 emulated", gl_paths::ct_rows_avx512_emulated, gl_paths::gs_rows_avx512_emulated,
                      gl_paths::scale_row_avx512_emulated, gl_paths::rader_first_avx512_emulated,
                      gl_paths::rader_last_dif_avx512_emulated, gl_paths::rader_last_dit_avx512_emulated});
    return bodies;
}

TEST(GlTransformRows, VectorBodiesEqualThePortableLoops) {
    // That is 77 words: nine whole vectors of 8 make kWhole = 72, and the last 5 must be left
    // alone.
    constexpr int64_t kN = 8 * 9 + 5;  // a tail the bodies leave to the portable loop
    constexpr int64_t kWhole = kN - kN % 8;
    for (int bits : {30, 49, 52, 60}) {
        const NttTables p(bits, 3);
        const int64_t q = p.q, two_q = p.two_q, qp = p.q_prime;
        const RowModulus mod{.two_q = two_q, .q = q, .q_prime = qp};
        std::mt19937_64 rng(bits);
        // The edges of [0, 2q), where a conditional subtraction or a comparison off by one would
        // show.
        const int64_t extremes[] = {0, 1, q - 1, q, q + 1, two_q - 1};
        const auto row = [&] {
            std::vector<int64_t> r(kN);
            // Every third word is an extreme. As 3 and 8 share no factor, the extremes move
            // through all eight lanes from one vector to the next.
            for (int64_t j = 0; j < kN; ++j)
                r[j] = j % 3 == 0 ? extremes[rng() % 6] : static_cast<int64_t>(rng() % static_cast<uint64_t>(two_q));
            return r;
        };
        // A single conditional subtraction takes [0, 4q) to [0, 2q); a larger argument would stay
        // out of range.
        const auto reduce = [&](int64_t x) { return x >= two_q ? x - two_q : x; };
        // The difference modulo 2q, kept in [0, 2q): 0 - 1 gives 2q - 1, and equal operands give
        // 0, not 2q.
        const auto diff = [&](int64_t a, int64_t b) { return a >= b ? a - b : a - b + two_q; };
        const auto mont = [&](int64_t a, int64_t b) { return mont_product(a, b, q, qp); };
        const std::vector<int64_t> x0 = row(), y0 = row(), s0 = row(), r0 = row();
        // The factors are lazy as well: 2q - 1 is the largest one, and 0 makes the product's zero
        // case reach the additions and subtractions.
        for (const int64_t w : {static_cast<int64_t>(rng() % static_cast<uint64_t>(q)), int64_t{0}, q - 1, two_q - 1}) {
            // Each kernel as (rows in, rows out): the portable loop over all words, then the body, whose
            // words past the last whole vector must stay as they were.
            struct Kernel {
                const char* name;
                std::function<void(std::vector<int64_t>*)> portable;
                // Returns how many words the body processed, which is where a caller's portable
                // loop has to take over.
                std::function<int64_t(const GlRowBodies&, std::vector<int64_t>*)> body;
            };
            const Kernel kernels[] = {
                {"ct_rows",
                 [&](std::vector<int64_t>* r) {
                     for (int64_t k = 0; k < kN; ++k) {
                         // Both inputs are read before either row is written, as the butterfly
                         // works in place.
                         const int64_t a = r[0][k], t = mont(w, r[1][k]);
                         r[0][k] = reduce(a + t);
                         // Adding 2q first keeps the difference from going negative. With a = 0
                         // and t = 0 the sum is exactly 2q, which reduce turns into 0.
                         r[1][k] = reduce(a + two_q - t);
                     }
                 },
                 [&](const GlRowBodies& b, std::vector<int64_t>* r) {
                     return b.ct_rows(r[0].data(), r[1].data(), w, two_q, q, qp, kN);
                 }},
                {"gs_rows",
                 [&](std::vector<int64_t>* r) {
                     for (int64_t k = 0; k < kN; ++k) {
                         const int64_t a = r[0][k], b = r[1][k];
                         r[0][k] = reduce(a + b);
                         // Here the factor multiplies the difference after the butterfly, where
                         // ct_rows multiplies the second input before it.
                         r[1][k] = mont(w, diff(a, b));
                     }
                 },
                 [&](const GlRowBodies& b, std::vector<int64_t>* r) {
                     return b.gs_rows(r[0].data(), r[1].data(), w, two_q, q, qp, kN);
                 }},
                {"scale_row",
                 [&](std::vector<int64_t>* r) {
                     for (int64_t k = 0; k < kN; ++k) r[0][k] = mont(r[0][k], w);
                 },
                 [&](const GlRowBodies& b, std::vector<int64_t>* r) {
                     return b.scale_row(r[0].data(), w, two_q, q, qp, kN);
                 }},
                // Rows: x, y, the row sum S, then u and v.
                {"rader_first",
                 [&](std::vector<int64_t>* r) {
                     for (int64_t k = 0; k < kN; ++k) {
                         const int64_t a = r[0][k], b = r[1][k], sum = reduce(a + b);
                         r[3][k] = sum;
                         // Row 2 is both read and written: it accumulates the sums, while the sum
                         // itself also goes to row 3 and the multiplied difference to row 4. Rows
                         // 0 and 1 are only read.
                         r[2][k] = reduce(r[2][k] + sum);
                         r[4][k] = mont(w, diff(a, b));
                     }
                 },
                 [&](const GlRowBodies& b, std::vector<int64_t>* r) {
                     return b.rader_first(r[0].data(), r[1].data(), {.row0 = r[3].data(), .row1 = r[4].data()},
                                          r[2].data(), w, mod, kN);
                 }},
                // The second factor a product, as the caller's.
                {"rader_last_dif",
                 [&](std::vector<int64_t>* r) {
                     // 2q - 1 is -1 modulo q, so this is the Montgomery product of w with -1. The
                     // body is handed the same word, because another representative of it could
                     // give other lazy results.
                     const int64_t fv = mont(w, two_q - 1);
                     for (int64_t k = 0; k < kN; ++k) {
                         const int64_t a = r[0][k], b = r[1][k];
                         r[0][k] = mont(reduce(a + b), w);
                         r[1][k] = mont(diff(a, b), fv);
                     }
                 },
                 [&](const GlRowBodies& b, std::vector<int64_t>* r) {
                     return b.rader_last_dif({.row0 = r[0].data(), .row1 = r[1].data()}, w, mont(w, two_q - 1), mod,
                                             kN);
                 }},
                // Rows: x, y, row 0, then the two outputs.
                {"rader_last_dit",
                 [&](std::vector<int64_t>* r) {
                     for (int64_t k = 0; k < kN; ++k) {
                         const int64_t a = r[0][k], t = mont(w, r[1][k]);
                         // The inner reduce is needed: without it the outer sum could come close
                         // to 6q, and one subtraction of 2q would leave it above 2q. Row 2 is only
                         // read here.
                         r[3][k] = reduce(r[2][k] + reduce(a + t));
                         r[4][k] = reduce(r[2][k] + reduce(a + two_q - t));
                     }
                 },
                 [&](const GlRowBodies& b, std::vector<int64_t>* r) {
                     return b.rader_last_dit(r[0].data(), r[1].data(), r[2].data(),
                                             {.row0 = r[3].data(), .row1 = r[4].data()}, w, mod, kN);
                 }},
            };
            for (const Kernel& kernel : kernels) {
                // The fifth row starts at -1, which is no residue, so a word written past the last
                // whole vector stands out there.
                const std::vector<int64_t> start[5] = {x0, y0, s0, r0, std::vector<int64_t>(kN, -1)};
                std::vector<int64_t> want[5] = {start[0], start[1], start[2], start[3], start[4]};
                // Runs over all 77 words, but only the first 72 of each row are used as the
                // expected result; the rest is compared with the start.
                kernel.portable(want);
                for (const GlRowBodies& bodies : gl_row_bodies()) {
                    // Fresh copies for each set of bodies, since the kernels overwrite their rows.
                    std::vector<int64_t> got[5] = {start[0], start[1], start[2], start[3], start[4]};
                    ASSERT_EQ(kernel.body(bodies, got), kWhole) << kernel.name;
                    // All five rows are compared, including those the kernel only reads or is not
                    // given, so a stray write to any of them fails too.
                    for (int i = 0; i < 5; ++i)
                        for (int64_t k = 0; k < kN; ++k)
                            ASSERT_EQ(got[i][k], k < kWhole ? want[i][k] : start[i][k])
                                << kernel.name << " (" << bodies.name << "), " << bits << " bits, factor " << w
                                << ", row " << i << ", word " << k;
                }
            }
        }
    }
}

}  // namespace
}  // namespace ostrel::fhe
