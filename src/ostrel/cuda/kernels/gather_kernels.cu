// The launch routines of the gather rows (gather_kernels.h), one per row of OSTREL_GATHER_JOBS. Taking each
// one's address instantiates it.

#include "ostrel/cuda/kernels/gather_kernels.cuh"

namespace ostrel::fhe {

using GatherLaunch = void (*)(int64_t**, int64_t**, const LimbTables&, const RowGridLaunch&);

#define OSTREL_GATHER_LAUNCH(Name, Op) &launch_gather_kernel<Op>,
extern const GatherLaunch gather_launches[];
const GatherLaunch gather_launches[] = {OSTREL_GATHER_JOBS(OSTREL_GATHER_LAUNCH) nullptr};
#undef OSTREL_GATHER_LAUNCH

}  // namespace ostrel::fhe
