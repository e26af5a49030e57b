// The CoeffToSlot and SlotToCoeff transforms of bootstrapping as complex-double matrices: the
// butterfly factor of each of the L = log n levels, and those levels merged into a requested number
// of stages, each a list of diagonals with one stride. Nothing here touches a ciphertext.
//
// A stage of h levels has m = 2^(h+1) - 1 diagonals; offset k (|k| <= 2^h - 1) is stored at k mod m
// and stands for the rotation by k x stride, so the stage maps v to sum_k D_k (v rotated by k sigma),
// rotating moving slot i to slot i + r.
#pragma once

#include <complex>
#include <vector>

namespace ostrel::fhe {

using ComplexVector = std::vector<std::complex<double>>;
using StageDiagonals = std::vector<ComplexVector>;

// Level t maps v to main[r] v[r] + plus[r] v[r + s] + minus[r] v[r - s], s the level's span.
struct TransformLevelFactors {
    std::vector<ComplexVector> main_diagonals;
    std::vector<ComplexVector> plus_diagonals;
    std::vector<ComplexVector> minus_diagonals;
};

// exp(i k (pi / m x 2.0)) for k = 0 .. m - 1, the angle formed in that order; the inverse uses -2.0.
ComplexVector roots_of_unity(int m);
ComplexVector inverse_roots_of_unity(int m);

// SlotToCoeff: spans 1, 2, ..., n / 2; the levels compose to S, S[j][k] = exp(2 pi i 5^j rev(k) / 4n).
TransformLevelFactors slot_to_coeff_level_factors(int n, int log_n);
// CoeffToSlot: spans n / 2, ..., 1; the levels compose to n S^-1.
TransformLevelFactors coeff_to_slot_level_factors(int n, int log_n);

// The stages in application order, every entry times b^(1/c): together b S.
std::vector<StageDiagonals> slot_to_coeff_stage_diagonals(int n, int log_n, int stage_count, double base_factor);
// Together (x / 56) S^-1: every entry times (x / 56n)^(1/c).
std::vector<StageDiagonals> coeff_to_slot_stage_diagonals(int n, int log_n, int stage_count, double factor);

// The levels merged into each stage: SlotToCoeff gives the first L mod c stages one more, CoeffToSlot
// the last L mod c.
std::vector<int> slot_to_coeff_stage_levels(int log_n, int stage_count);
std::vector<int> coeff_to_slot_stage_levels(int log_n, int stage_count);
// The stride of each stage: SlotToCoeff 2^(levels before it); CoeffToSlot n / 2^(levels up to it).
std::vector<int> slot_to_coeff_stage_strides(int n, int log_n, int stage_count);
std::vector<int> coeff_to_slot_stage_strides(int n, int log_n, int stage_count);

// w[(k + a) mod n] = v[k], for a >= -2n: the engine's rotation of a plain slot vector.
ComplexVector rotate_complex_vector(const ComplexVector& v, int a);
// rotate_complex_vector into `out` (resized to v's size), whose storage a caller can reuse from one
// diagonal to the next.
void rotate_complex_vector_into(const ComplexVector& v, int a, ComplexVector& out);

// A stage diagonal as the rotation-key transforms keep it: `period` is the smallest power-of-two p
// below its length (itself a power of two) with v[j] == v[j mod p] for every j, 0 when there is none;
// `values` holds the first p values when the rest repeat them bit for bit, else all `size` of them.
// All stages of a transform but one have periodic diagonals, so a cached transform costs about the
// memory of its one full stage.
struct CompactDiagonal {
    int period = 0;
    size_t size = 0;
    ComplexVector values;
};
using CompactStage = std::vector<CompactDiagonal>;

CompactDiagonal compact_diagonal(const ComplexVector& v);
CompactStage compact_stage(const StageDiagonals& diagonals);
// The bytes of values a list of compact stages holds.
size_t compact_stages_bytes(const std::vector<CompactStage>& stages);
// rotate_complex_vector_into of the full diagonal.
void rotate_compact_into(const CompactDiagonal& d, int a, ComplexVector& out);

// The coefficient rows of modular reduction's cosine polynomial: entry 0 the constant, entry i the
// weight of T_i. V is the weighted sum of the first factor; A0..A2 the relinearized giant block,
// C0..C2 the other one.
struct CosinePolynomialTables {
    double v[8];
    double a[3][8];
    double c[3][8];
};
const CosinePolynomialTables& cosine_polynomial_tables();

// The same rows for the degree-4 polynomials of the lossy and sign bootstraps (babies T_1 .. T_4,
// giants T_8 and T_16, top term T_28). Lossy: -(2 pi)^(-1/16) cos(2 pi (28 x - 1/4) / 16), which
// four scaled double-angle steps turn into sin(2 pi 28 x) / (2 pi); sign: cos(2 pi (28 x - 1/4) / 16),
// which four plain steps turn into sin(2 pi 28 x).
struct QuarticPolynomialTables {
    double v[5];
    double a[3][5];
    double c[3][5];
};
const QuarticPolynomialTables& lossy_polynomial_tables();
const QuarticPolynomialTables& sign_polynomial_tables();

}  // namespace ostrel::fhe
