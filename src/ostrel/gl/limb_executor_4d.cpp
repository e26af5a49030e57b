// The element-wise makers of LimbExecutor4D outside the element table (whose rows are forwards in the
// header): the rounder and the copies, filled by hand.
#include "ostrel/gl/limb_executor_4d.h"

#include <initializer_list>
#include <stdexcept>

#include "ostrel/data/data_flags.h"
#include "ostrel/exec/limb_jobs.h"
#include "ostrel/kernels/dcheck.h"

namespace ostrel::fhe {
namespace {

using Poly = LimbExecutor4D::Poly;

template <class J>
std::unique_ptr<J> limb_job(std::initializer_list<const Poly*> in, Poly* out, int32_t n, int64_t words) {
    auto job = std::make_unique<J>();
    for (const Poly* p : in) job->inputs.push_back(const_cast<Poly*>(p));
    job->output = out;
    job->limb_count = n;
    job->coefficient_count = static_cast<int32_t>(words);
    return job;
}

// Preconditions of the makers, for OSTREL_DCHECK (once per call, never per word): rows first ..
// first + n - 1 of p exist.
[[maybe_unused]] bool rows_in(const Poly* p, int32_t first, int32_t n) {
    return p != nullptr && first >= 0 && n >= 0 && int64_t{first} + n <= p->row_count();
}

// Every per-row table is given when a row reads it.
template <class... Tables>
[[maybe_unused]] bool table_for(int32_t n, const Tables*... tables) {
    return n == 0 || ((tables != nullptr) && ...);
}

}  // namespace

bool LimbExecutor4D::key_form(const Poly* p) { return (p->flags() & data_flag::gl_key_form) != 0; }

void LimbExecutor4D::host_rows_only() {
    throw std::logic_error("LimbExecutor4D: the codec's conversions run on host rows only");
}

void LimbExecutor4D::add_get_rounder(const Poly* in, Poly* out, const uint64_t* h, int32_t n) {
    OSTREL_DCHECK(rows_in(in, 0, 1) && rows_in(out, 0, 1) && table_for(n, h));
    auto job = limb_job<GetRounderJob>({in}, out, 1, limb_words());  // row 0 only, whatever n
    job->half_moduli = h;
    hand_over(job);
}

void LimbExecutor4D::add_copy(const Poly* in, Poly* out, int32_t n, int32_t a, int32_t b) {
    OSTREL_DCHECK(rows_in(in, a, n) && rows_in(out, b, n));
    auto job = limb_job<CopyJob>({in}, out, n, limb_words());
    job->input_offsets[0] = a, job->output_offset = b;
    hand_over(job, in == out && a != b);
}

void LimbExecutor4D::add_zero_fill(Poly* p, int32_t n, int64_t count, int32_t first) {
    OSTREL_DCHECK(rows_in(p, first, n));
    auto job = limb_job<ZeroFillJob>({p}, p, n, count);
    job->output_offset = first;
    hand_over(job);
}

}  // namespace ostrel::fhe
