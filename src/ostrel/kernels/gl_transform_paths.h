// The AVX-512 bodies of the GL row transforms' inner loops (gl_transforms.cpp calls them when the CPU has
// AVX-512 F + DQ). Each handles the first n - n mod 8 words and returns that count; the caller finishes
// the rest with the portable loop. Every word equals the portable result.
#pragma once

#include <cstdint>

#include "ostrel/kernels/row_args.h"

namespace ostrel::fhe::gl_paths {

// (x, y) -> (x + w y, x - w y), each reduced once by 2q.
int64_t ct_rows_avx512(int64_t* x, int64_t* y, int64_t w, int64_t two_q, int64_t q, int64_t q_prime, int64_t n);
// (x, y) -> (x + y reduced once, w (x - y mod 2q)).
int64_t gs_rows_avx512(int64_t* x, int64_t* y, int64_t w, int64_t two_q, int64_t q, int64_t q_prime, int64_t n);
// v -> c v.
int64_t scale_row_avx512(int64_t* v, int64_t c, int64_t two_q, int64_t q, int64_t q_prime, int64_t n);
// Rader's first DIF stage from source rows: u = x + y, v = w (x - y), S += u (each reduced once), with
// (u, v) the rows of uv.
int64_t rader_first_avx512(const int64_t* x, const int64_t* y, RowPair uv, int64_t* S, int64_t w, const RowModulus& mod,
                           int64_t n);
// Rader's last DIF stage with the kernel: (u, v) -> (fu (u + v), fv (u - v)), in place on the rows of uv.
int64_t rader_last_dif_avx512(RowPair uv, int64_t fu, int64_t fv, const RowModulus& mod, int64_t n);
// Rader's last DIT stage with the final addition: out_x = r0 + (x + w y), out_y = r0 + (x - w y), with
// (out_x, out_y) the rows of out.
int64_t rader_last_dit_avx512(const int64_t* x, const int64_t* y, const int64_t* r0, RowPair out, int64_t w,
                              const RowModulus& mod, int64_t n);

}  // namespace ostrel::fhe::gl_paths
