// The launch routines of the table-generated element-wise primitives (element_kernels.h), one per row of
// OSTREL_ELEMENT_JOBS. Taking each one's address instantiates it; rows may share a formula.

#include "ostrel/cuda/kernels/element_kernels.cuh"

namespace ostrel::fhe {

using ElementLaunch = void (*)(const ElementRows&, const LimbTables&, const RowGridLaunch&);

#define OSTREL_ELEMENT_LAUNCH(Name, Op, in0, in1, out) &launch_element_kernel<Op>,
extern const ElementLaunch element_launches[];
const ElementLaunch element_launches[] = {OSTREL_ELEMENT_JOBS(OSTREL_ELEMENT_LAUNCH) nullptr};
#undef OSTREL_ELEMENT_LAUNCH

}  // namespace ostrel::fhe
