// Negacyclic number-theoretic transforms of one residue row (forward: natural order in, bit-reversed out;
// inverse: bit-reversed in, natural out, no N^-1 factor), their single-level stage kernels, and the stage
// plans of the staged form. Inputs lie in [0, 2q) and every output stays in [0, 2q).
//
// Twiddle tables hold N - 1 Montgomery-form words below 2q. Forward: entry 2^s - 1 + b is the twiddle of
// block b of level s (2^s blocks). Inverse: the level with B blocks reads entries N - 2B .. N - B - 1.
#pragma once

#include <cstdint>
#include <vector>

#include "ostrel/kernels/row_args.h"

namespace ostrel::fhe {

// Forward NTT of N words: copies src to dst when they differ, then transforms dst in place.
void forward_ntt(const int64_t* src, int64_t* dst, const uint64_t* table, int64_t two_q, int64_t q, int64_t q_prime,
                 int N, int log_n);
// Inverse NTT of N words (the product with N^-1 is left to the caller): inverse(forward(x)) = N x mod q.
void inverse_ntt(const int64_t* src, int64_t* dst, const uint64_t* table, int64_t two_q, int64_t q, int64_t q_prime,
                 int N, int log_n);

// Forward NTT of an N-word row whose only nonzero words sit at multiples of N / n, given as those n words
// (`support`, n = 2^log_support words, transformed in place). The first log n levels only meet support
// words, so they are the n-word transform with the same table; every later level pairs a word with a zero,
// which copies it into both halves. dst receives each transformed support word N / n times: the words
// forward_ntt gives for the row.
void forward_ntt_spread(int64_t* support, int64_t* dst, const uint64_t* table, const RowModulus& mod, int log_support,
                        int N);

// One Cooley-Tukey level over `blocks` whole blocks of 2 * half words; block b uses table[b].
void unit_ntt_stage(const int64_t* in, int64_t* out, const uint64_t* table, int64_t two_q, int64_t q, int64_t q_prime,
                    int half, int blocks);
// end - start Cooley-Tukey butterflies between in[t] and in[t + half] with the single twiddle twiddle[0].
void split_ntt_stage(const int64_t* in, int64_t* out, const uint64_t* twiddle, int64_t two_q, int64_t q,
                     int64_t q_prime, int half, int start, int end);
// Gentleman-Sande counterparts: (x, y) -> (x + y, mont(w, x - y)).
void unit_intt_stage(const int64_t* in, int64_t* out, const uint64_t* table, int64_t two_q, int64_t q, int64_t q_prime,
                     int half, int blocks);
void split_intt_stage(const int64_t* in, int64_t* out, const uint64_t* twiddle, int64_t two_q, int64_t q,
                      int64_t q_prime, int half, int start, int end);

// One entry of an NTT or INTT stage plan: the levels it covers and whether it runs whole rows.
struct TransformStage {
    int from_level = 0;
    int to_level = 0;
    bool whole = false;
    bool operator==(const TransformStage&) const = default;
};

// One entry of an FFT stage plan.
struct FFTStage {
    int from_level = 0;
    int to_level = 0;
    bool operator==(const FFTStage&) const = default;
};

// NTT entries cover levels from .. to - 1 (level s has half-span N >> (s + 1)).
std::vector<TransformStage> plan_ntt_stages(int chunk, int log_n);
// INTT entries cover levels from, from - 1, .., to + 1.
std::vector<TransformStage> plan_intt_stages(int chunk, int log_n);
// FFT entries cover levels from, from - 1, .., to + 1 of an FFT of length 2^log_length.
std::vector<FFTStage> plan_fft_stages(int fft_chunk, int log_length);

// The positions of the inverse twiddles the inverse NTT reads, stage by stage: 2^b .. 2^(b+1) - 1 for
// b = log N - 1 down to 0 (N - 1 positions), so a table stored in this order is read front to back.
std::vector<int32_t> inverse_twiddle_order(int32_t log_n);

}  // namespace ostrel::fhe
