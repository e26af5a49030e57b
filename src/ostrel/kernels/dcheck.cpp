// The failure path of OSTREL_DCHECK, out of line so the checks stay small at their call sites.
#include "ostrel/kernels/dcheck.h"

#include <cstdio>
#include <cstdlib>

namespace ostrel::fhe {

void dcheck_failed(const char* file, int line, const char* condition) noexcept {
    std::fprintf(stderr, "%s:%d: OSTREL_DCHECK failed: %s\n", file, line, condition);
    std::fflush(stderr);
    std::abort();
}

}  // namespace ostrel::fhe
