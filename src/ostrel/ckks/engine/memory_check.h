// Refusal of work whose results could never fit in the machine's memory. An operation whose output
// size the caller chooses (a batch of rotations, a stack, a basis of many powers, the units of many encoded
// values) checks the bytes its results need, after its own checks and before it reserves or computes anything:
// otherwise it would start, take the machine's memory a result at a time and fail only at the
// end, or, with no memory limit, bring in the out-of-memory killer.
#pragma once

#include <cstdint>
#include <new>
#include <string>
#include <string_view>

#include "ostrel/data/long_text.h"

namespace ostrel::fhe {

// A std::bad_alloc that carries its text, so that Python sees MemoryError with it.
class MemoryRefusal : public std::bad_alloc {
public:
    explicit MemoryRefusal(std::string message) : message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};

// The machine's physical memory in bytes; the largest int64 when the system does not say.
int64_t physical_memory_bytes();

// Bytes in gigabytes with one decimal: "393.2 GB".
std::string gigabytes(double bytes);

// Throws MemoryRefusal "<lead>, which need at least <needed>; this machine has <memory> of memory."
// when `needed_bytes` (a double: a product of counts may pass 2^63) exceeds the physical memory.
void check_fits_memory(std::string_view lead, double needed_bytes);

// The bytes of a text's polynomials: for every unit, polynomials x rows x N words of 8 bytes.
int64_t polynomial_bytes(const Ciphertext& text);
int64_t polynomial_bytes(const UnitCiphertext& unit);

// `count` results of `result_bytes` each: "<name>: <count> <results> of <result_bytes> bytes each, which
// need at least ...".
void check_results_fit_memory(std::string_view name, int64_t count, std::string_view results, int64_t result_bytes);

}  // namespace ostrel::fhe
