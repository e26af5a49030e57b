// NTTModulus4D: the transform tables of the GL ring for one prime q: the negacyclic width transform
// (length w), the twists and cyclic stages of the height transform (length h = w/2), the cyclic
// stages of the depth transform (length d = p - 1) and the Rader kernels of the prime length p.
// Table entries are in Montgomery form (R = 2^62) below 2q.
#pragma once

#include <cstdint>
#include <vector>

namespace ostrel::fhe {

struct NTTModulus4D {
    uint64_t q = 0;
    uint64_t q_prime = 0;  // q x q' = -1 mod R
    uint64_t two_q = 0;
    uint64_t half_q = 0;  // q >> 1
    uint64_t r = 0;
    uint64_t r_squared = 0;  // R^2 mod q
    // Montgomery forms of 1/2, 1/w, 1/h, 1/p, 1/d, 1/(2p), h/(2p), 1/(w p), 1/(w h p).
    uint64_t half_inverse = 0;
    uint64_t width_inverse = 0;
    uint64_t height_inverse = 0;
    uint64_t depth_length_inverse = 0;
    uint64_t depth_count_inverse = 0;
    uint64_t double_depth_length_inverse = 0;
    uint64_t height_over_double_depth_length = 0;
    uint64_t width_depth_length_inverse = 0;
    uint64_t limb_size_inverse = 0;
    uint64_t first_width_twiddle = 0;                 // width_twiddles[0] = psi^(w/2)
    uint64_t last_width_inverse_twiddle = 0;          // width_inverse_twiddles.back()
    std::vector<uint64_t> width_twiddles;             // w - 1, the negacyclic forward layout
    std::vector<uint64_t> width_inverse_twiddles;     // w - 1, the negacyclic inverse layout
    std::vector<uint64_t> twist_powers;               // psi^j, j < h
    std::vector<uint64_t> twist_inverse_powers;       // psi^-j
    std::vector<uint64_t> twist_cube_powers;          // psi^3j
    std::vector<uint64_t> twist_cube_inverse_powers;  // psi^-3j
    std::vector<uint64_t> height_twiddles;            // h - 1, cyclic DIF layout of omega = psi^4
    std::vector<uint64_t> height_inverse_twiddles;    // h - 1, cyclic DIT layout of omega^-1
    std::vector<uint64_t> rader_kernel;               // d: DIF of mu^(g^-k), k < d
    std::vector<uint64_t> rader_inverse_kernel;       // d: DIF of mu^-(g^-k)
    std::vector<uint64_t> depth_twiddles;             // d - 1, cyclic DIF layout of nu (order d)
    std::vector<uint64_t> depth_inverse_twiddles;     // d - 1, cyclic DIT layout of nu^-1
    int32_t log_width = 0;
    int32_t width = 0;
    int32_t log_height = 0;
    int32_t height = 0;
    int32_t log_depth_count = 0;
    int32_t depth_length = 0;

    // q must be an odd prime with q = 1 mod p x max(2w, p - 1) (every GL prime is). width_order is the
    // inverse-table position list of the width transform, generator_inverse_powers the p-entry table
    // [0, g^0, g^-1, ..., g^-(p-2)] mod p.
    NTTModulus4D(uint64_t q, uint64_t R, int32_t log_width, int32_t width, int32_t log_depth_count,
                 int32_t depth_length, const std::vector<int32_t>& width_order,
                 const std::vector<uint64_t>& generator_inverse_powers);
};

// Cyclic stage twiddles of a primitive L-th root of unity `root` mod q, plain (not Montgomery):
// DIF layout (half-spans L/2 down to 1, entry k = root^(k L / 2h)) or, with the inverse root, the DIT
// layout (half-spans 1 up to L/2, entry j = root^-(j L / 2d)).
std::vector<uint64_t> cyclic_dif_twiddles(uint64_t root, uint64_t q, int32_t L);
std::vector<uint64_t> cyclic_dit_twiddles(uint64_t root_inverse, uint64_t q, int32_t L);

// An element of order p (p prime) modulo q: i^((q-1)/p) for the first i >= 2 where that is not 1.
uint64_t find_element_of_prime_order(uint64_t q, int32_t p);

}  // namespace ostrel::fhe
