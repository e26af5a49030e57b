// Helpers shared by the data-model suites: small data fields, word patterns and readers of a
// data object's words wherever they live.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "ostrel/cuda/cuda_device_guard.h"
#include "ostrel/cuda/cuda_memory.h"
#include "ostrel/data/data.h"
#include "ostrel/data/host_buffer_pool.h"
#include "ostrel/data/polynomial_cuda.h"
#include "expect_error.h"

namespace ostrel::fhe::test {

inline DataFields small_fields(uint8_t rows = 3, int32_t n = 16, uint16_t moduli_id = 2, uint8_t level = 5) {
    return DataFields{.flags = data_flag::ntt,
                      .scheme_preset = SchemePreset::P6,
                      .log_slot_count = 3,
                      .log_coeff_count = 4,
                      .special_prime_count = 1,
                      .moduli_id = moduli_id,
                      .level = level,
                      .row_count = rows,
                      .coeff_count = n};
}

// A word that names its polynomial, row and position.
inline int64_t pattern(int seed, size_t poly, size_t row, size_t i) {
    return int64_t{seed} * 1'000'000 + static_cast<int64_t>(poly * 10'000 + row * 1'000 + i);
}

// Fills every host polynomial of a host object with the pattern of `seed`.
inline void fill(const Data& d, int seed) {
    for (size_t p = 0; p < d.host_polynomials().size(); ++p)
        for (size_t r = 0; r < d.row_count(); ++r)
            for (int32_t i = 0; i < d.coeff_count(); ++i) d.host_polynomials()[p]->row(r)[i] = pattern(seed, p, r, i);
}

// Every word of the polynomials in use, read from host or device memory.
inline std::vector<int64_t> words(const Data& d) {
    std::vector<int64_t> out;
    const size_t n = static_cast<size_t>(d.coeff_count());
    for (int p = 0; p < d.polynomial_count(); ++p) {
        for (size_t r = 0; r < d.row_count(); ++r) {
            const int64_t* row = d.polynomial_row(p, r);
            if (d.location() == DataLocation::device) {
                std::vector<int64_t> buffer(n);
                CudaDeviceGuard guard(d.device_id());
                cuda_memcpy_to_host(row, buffer.data(), n);
                out.insert(out.end(), buffer.begin(), buffer.end());
            } else {
                out.insert(out.end(), row, row + n);
            }
        }
    }
    return out;
}

inline std::vector<int64_t> expected_words(int seed, int polys, int rows, int n) {
    std::vector<int64_t> out;
    for (int p = 0; p < polys; ++p)
        for (int r = 0; r < rows; ++r)
            for (int i = 0; i < n; ++i) out.push_back(pattern(seed, p, r, i));
    return out;
}

// The bytes the host pool keeps after it is emptied and f runs: what the objects f makes and drops
// give back.
template <class F>
size_t host_bytes_freed_by(F&& make_and_drop) {
    HostBufferPool::instance().trim();
    make_and_drop();
    return HostBufferPool::instance().kept_bytes();
}

}  // namespace ostrel::fhe::test
