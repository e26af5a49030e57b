// The AVX-512 and IFMA bodies of the tests' emulation build (avx512_emulation.h): the same sources compiled
// against an emulation of their instructions, under the names <body>_emulated, callable on any x86-64 CPU.
// A suite that runs a tier's bodies against the portable ones runs these beside the native ones, so every
// AVX-512 and IFMA body is checked word for word whether or not this CPU has the instructions. Link
// ostrel_kernels_emulated.
#pragma once

#include "ostrel/kernels/automorphism.h"
#include "ostrel/kernels/gl_transform_paths.h"
#include "ostrel/kernels/kernel_paths.h"
#include "ostrel/kernels/key_switch_kernels.h"

namespace ostrel::fhe {

namespace kernel_paths {
NttBody forward_ntt_avx512_emulated, inverse_ntt_avx512_emulated, forward_ntt_avx512_ifma_emulated,
    inverse_ntt_avx512_ifma_emulated;
MontMultBody mont_mult_avx512_emulated;
MontEnterBody mont_enter_avx512_emulated, mont_enter_exit_avx512_emulated, mont_enter_avx512_ifma_emulated;
MagnitudeResiduesBody magnitude_residues_avx512_emulated;
WideMagnitudeResiduesBody wide_magnitude_residues_avx512_emulated;
decltype(chacha20_blocks_avx512) chacha20_blocks_avx512_emulated;
MontMultAddBody mont_mult_add_avx512_emulated;
MontEnterAddBody mont_enter_add_avx512_emulated, mont_enter_add_reduce_2q_to_q_avx512_emulated;
AddReduceBody mont_add_reduce_2q_to_q_avx512_emulated, mont_sub_reduce_2q_to_q_avx512_emulated;
ReduceBody reduce_2q_to_q_avx512_emulated, make_unsigned_reduce_2q_to_q_avx512_emulated;
ModAddBody mont_add_avx512_emulated, mont_subtract_avx512_emulated;
MontSubEnterBody mont_sub_enter_avx512_emulated, mont_sub_enter_reduce_2q_to_q_avx512_emulated;
}  // namespace kernel_paths

namespace key_switch_paths {
decltype(mont_dot_tiled_avx512) mont_dot_tiled_avx512_emulated;
decltype(mont_dot_wide_avx512) mont_dot_wide_avx512_emulated;
decltype(mont_dot_pair_avx512) mont_dot_pair_avx512_emulated;
decltype(mont_enter_add_pair_avx512) mont_enter_add_pair_avx512_emulated;
decltype(leave_montgomery_avx512) leave_montgomery_avx512_emulated;
decltype(mont_mult_add_pair_avx512) mont_mult_add_pair_avx512_emulated, mont_mult_add_pair_avx512_ifma_emulated;
decltype(divide_row_avx512) divide_row_avx512_emulated;
}  // namespace key_switch_paths

namespace automorphism_paths {
decltype(rotate_polynomial_unsigned_avx512) rotate_polynomial_unsigned_avx512_emulated;
}  // namespace automorphism_paths

namespace gl_paths {
decltype(ct_rows_avx512) ct_rows_avx512_emulated;
decltype(gs_rows_avx512) gs_rows_avx512_emulated;
decltype(scale_row_avx512) scale_row_avx512_emulated;
decltype(rader_first_avx512) rader_first_avx512_emulated;
decltype(rader_last_dif_avx512) rader_last_dif_avx512_emulated;
decltype(rader_last_dit_avx512) rader_last_dit_avx512_emulated;
}  // namespace gl_paths

}  // namespace ostrel::fhe
