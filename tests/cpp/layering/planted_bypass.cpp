// A deliberate bypass, for the executor-route check's own test: an engine body that calls a row kernel
// directly. Built as a lone object and never linked into the library.
#include "ostrel/kernels/signed_residues.h"

namespace ostrel::fhe {

void planted_bypass(const int64_t* in, int64_t* out, int64_t q, int64_t n) { reduce_signed(in, out, q, n); }

}  // namespace ostrel::fhe
