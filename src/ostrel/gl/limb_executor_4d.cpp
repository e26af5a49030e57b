#include "ostrel/gl/limb_executor_4d.h"

#include <initializer_list>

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

int32_t LimbExecutor4D::words(const Poly* p) const {
    return (p->flags() & data_flag::gl_key_form) != 0 ? slice_words_ : limb_words_;
}

void LimbExecutor4D::add_mont_enter(const Poly* in, Poly* out, const uint64_t* c, const uint64_t* q,
                                    const uint64_t* qp, int32_t n, int64_t count, int32_t a, int32_t b) {
    OSTREL_DCHECK(rows_in(in, a, n) && rows_in(out, b, n) && table_for(n, c, q, qp));
    auto job = limb_job<MontEnterJob>({in}, out, n, count);
    job->constants = c, job->moduli = q, job->mont_constants = qp;
    job->input_offsets[0] = a, job->output_offset = b;
    hand_over(job, in == out && a != b);
}

void LimbExecutor4D::add_make_signed(const Poly* in, Poly* out, const uint64_t* q, const uint64_t* h, int32_t n,
                                     int64_t count) {
    OSTREL_DCHECK(rows_in(in, 0, n) && rows_in(out, 0, n) && table_for(n, q, h));
    auto job = limb_job<MakeSignedJob>({in}, out, n, count);
    job->moduli = q, job->half_moduli = h;
    hand_over(job);
}

void LimbExecutor4D::add_mont_mult(const Poly* a, const Poly* b, Poly* out, const uint64_t* q, const uint64_t* qp,
                                   int32_t n, int32_t a0, int32_t b0) {
    mont_mult_rows(a, b, out, q, qp, {.n = n, .a0 = a0, .b0 = b0, .words = words(a)});
}

void LimbExecutor4D::mont_mult_rows(const Poly* a, const Poly* b, Poly* out, const uint64_t* q, const uint64_t* qp,
                                    const JobRows& rows) {
    const int32_t n = rows.n, a0 = rows.a0, b0 = rows.b0, words = rows.words;
    OSTREL_DCHECK(rows_in(a, a0, n) && rows_in(b, b0, n) && rows_in(out, 0, n) && table_for(n, q, qp));
    auto job = limb_job<MontMultJob>({a, b}, out, n, words);
    job->moduli = q, job->mont_constants = qp;
    job->input_offsets[0] = a0, job->input_offsets[1] = b0;
    hand_over(job, (a == out && a0 != 0) || (b == out && b0 != 0));
}

void LimbExecutor4D::add_mont_mult_add(const Poly* a, const Poly* b, Poly* acc, const uint64_t* m, const uint64_t* q,
                                       const uint64_t* qp, int32_t n, int32_t a0, int32_t b0) {
    OSTREL_DCHECK(rows_in(a, a0, n) && rows_in(b, b0, n) && rows_in(acc, 0, n) && table_for(n, m, q, qp));
    auto job = limb_job<MontMultAddJob>({a, b}, acc, n, limb_words_);
    job->double_moduli = m, job->moduli = q, job->mont_constants = qp;
    job->input_offsets[0] = a0, job->input_offsets[1] = b0;
    // The accumulator is the output: each row reads and writes its own row of it.
    hand_over(job, (a == acc && a0 != 0) || (b == acc && b0 != 0));
}

void LimbExecutor4D::add_mont_add(const Poly* a, const Poly* b, Poly* out, const uint64_t* m, int32_t n) {
    OSTREL_DCHECK(rows_in(a, 0, n) && rows_in(b, 0, n) && rows_in(out, 0, n) && table_for(n, m));
    auto job = limb_job<MontAddJob>({a, b}, out, n, limb_words_);
    job->double_moduli = m;
    hand_over(job);
}

void LimbExecutor4D::add_mont_add_reduce(const Poly* a, const Poly* b, Poly* out, const uint64_t* m, const uint64_t* q,
                                         int32_t n, int32_t a0, int32_t b0, int32_t o) {
    mont_add_reduce_rows(a, b, out, m, q, {.n = n, .a0 = a0, .b0 = b0, .o = o, .words = words(a)});
}

void LimbExecutor4D::mont_add_reduce_rows(const Poly* a, const Poly* b, Poly* out, const uint64_t* m, const uint64_t* q,
                                          const JobRows& rows) {
    const int32_t n = rows.n, a0 = rows.a0, b0 = rows.b0, o = rows.o, words = rows.words;
    OSTREL_DCHECK(rows_in(a, a0, n) && rows_in(b, b0, n) && rows_in(out, o, n) && table_for(n, m, q));
    auto job = limb_job<MontAddReduce2QToQJob>({a, b}, out, n, words);
    job->double_moduli = m, job->moduli = q;
    job->input_offsets[0] = a0, job->input_offsets[1] = b0, job->output_offset = o;
    hand_over(job, (a == out && a0 != o) || (b == out && b0 != o));
}

void LimbExecutor4D::add_mont_sub_reduce(const Poly* a, const Poly* b, Poly* out, const uint64_t* m, const uint64_t* q,
                                         int32_t n) {
    mont_sub_reduce_rows(a, b, out, m, q, n, words(a));
}

void LimbExecutor4D::mont_sub_reduce_rows(const Poly* a, const Poly* b, Poly* out, const uint64_t* m,
                                          const uint64_t* q, int32_t n, int32_t words) {
    OSTREL_DCHECK(rows_in(a, 0, n) && rows_in(b, 0, n) && rows_in(out, 0, n) && table_for(n, m, q));
    auto job = limb_job<MontSubReduce2QToQJob>({a, b}, out, n, words);
    job->double_moduli = m, job->moduli = q;
    hand_over(job);
}

void LimbExecutor4D::add_add_tiled(const Poly* a, const Poly* b, Poly* out, const uint64_t* m, int32_t n) {
    OSTREL_DCHECK(rows_in(a, 0, n) && rows_in(b, 0, 1) && rows_in(out, 0, n) && table_for(n, m));
    auto job = limb_job<AddTiledJob>({a, b}, out, n, limb_words_);
    job->double_moduli = m;
    hand_over(job, a == out || b == out);
}

void LimbExecutor4D::add_sub_tiled(const Poly* a, const Poly* b, Poly* out, const uint64_t* m, int32_t n, int32_t a0,
                                   int32_t k, int32_t o) {
    OSTREL_DCHECK(rows_in(a, a0, n) && rows_in(b, k, 1) && rows_in(out, o, n) && table_for(n, m));
    auto job = limb_job<SubTiledJob>({a, b}, out, n, limb_words_);
    job->double_moduli = m;
    job->input_offsets[0] = a0, job->source_row = k, job->output_offset = o;
    hand_over(job, b == out || (a == out && a0 != o));
}

void LimbExecutor4D::add_reduce_2q_to_q(const Poly* in, Poly* out, const uint64_t* q, int32_t n) {
    OSTREL_DCHECK(rows_in(in, 0, n) && rows_in(out, 0, n) && table_for(n, q));
    auto job = limb_job<Reduce2QToQJob>({in}, out, n, limb_words_);
    job->moduli = q;
    hand_over(job);
}

void LimbExecutor4D::add_negate_make_unsigned(const Poly* in, Poly* out, const uint64_t* q, int32_t n) {
    OSTREL_DCHECK(rows_in(in, 0, n) && rows_in(out, 0, n) && table_for(n, q));
    auto job = limb_job<NegateMakeUnsignedJob>({in}, out, n, limb_words_);
    job->moduli = q;
    hand_over(job);
}

void LimbExecutor4D::add_get_rounder(const Poly* in, Poly* out, const uint64_t* h, int32_t n) {
    OSTREL_DCHECK(rows_in(in, 0, 1) && rows_in(out, 0, 1) && table_for(n, h));
    auto job = limb_job<GetRounderJob>({in}, out, 1, limb_words_);  // row 0 only, whatever n
    job->half_moduli = h;
    hand_over(job);
}

void LimbExecutor4D::add_make_unsigned_reduce(const Poly* in, Poly* out, const uint64_t* q, int32_t n) {
    make_unsigned_reduce_rows(in, out, q, n, words(in));
}

void LimbExecutor4D::make_unsigned_reduce_rows(const Poly* in, Poly* out, const uint64_t* q, int32_t n,
                                               int32_t words) {
    OSTREL_DCHECK(rows_in(in, 0, n) && rows_in(out, 0, n) && table_for(n, q));
    auto job = limb_job<MakeUnsignedReduce2QToQJob>({in}, out, n, words);
    job->moduli = q;
    hand_over(job);
}

void LimbExecutor4D::add_tile_unsigned_reduce(const Poly* src, Poly* out, const uint64_t* q, int32_t n, int32_t k,
                                              int32_t o) {
    tile_unsigned_reduce_rows(src, out, q, n, k, o, words(out));
}

void LimbExecutor4D::tile_unsigned_reduce_rows(const Poly* src, Poly* out, const uint64_t* q, int32_t n, int32_t k,
                                               int32_t o, int32_t words) {
    OSTREL_DCHECK(rows_in(src, k, 1) && rows_in(out, o, n) && table_for(n, q));
    auto job = limb_job<TileUnsignedReduce2QToQJob>({src}, out, n, words);
    job->moduli = q;
    job->source_row = k, job->output_offset = o;
    hand_over(job, src == out);
}

void LimbExecutor4D::add_mont_enter_tiled(const Poly* src, Poly* out, const uint64_t* c, const uint64_t* q,
                                          const uint64_t* qp, int32_t n, int32_t k, int32_t o) {
    OSTREL_DCHECK(rows_in(src, k, 1) && rows_in(out, o, n) && table_for(n, c, q, qp));
    auto job = limb_job<MontEnterTiledJob>({src}, out, n, limb_words_);
    job->constants = c, job->moduli = q, job->mont_constants = qp;
    job->source_row = k, job->output_offset = o;
    hand_over(job, src == out);
}

void LimbExecutor4D::add_mont_enter_tiled_add(const Poly* src, Poly* acc, const uint64_t* c, const uint64_t* m,
                                              const uint64_t* q, const uint64_t* qp, int32_t n, int32_t k, int32_t o) {
    OSTREL_DCHECK(rows_in(src, k, 1) && rows_in(acc, o, n) && table_for(n, c, m, q, qp));
    auto job = limb_job<MontEnterTiledAddJob>({src}, acc, n, limb_words_);
    job->constants = c, job->double_moduli = m, job->moduli = q, job->mont_constants = qp;
    job->source_row = k, job->output_offset = o;
    hand_over(job, src == acc);
}

void LimbExecutor4D::add_mont_enter_tiled_add_reduce(const Poly* src, Poly* acc, const uint64_t* c, const uint64_t* m,
                                                     const uint64_t* q, const uint64_t* qp, int32_t n, int32_t k,
                                                     int32_t o) {
    OSTREL_DCHECK(rows_in(src, k, 1) && rows_in(acc, o, n) && table_for(n, c, m, q, qp));
    auto job = limb_job<MontEnterTiledAddReduce2QToQJob>({src}, acc, n, limb_words_);
    job->constants = c, job->double_moduli = m, job->moduli = q, job->mont_constants = qp;
    job->source_row = k, job->output_offset = o;
    hand_over(job, src == acc);
}

void LimbExecutor4D::add_mont_sub_enter_reduce(const Poly* a, const Poly* b, Poly* out, const uint64_t* c,
                                               const uint64_t* m, const uint64_t* q, const uint64_t* qp, int32_t n,
                                               int32_t a0, int32_t b0, int32_t o) {
    OSTREL_DCHECK(rows_in(a, a0, n) && rows_in(b, b0, n) && rows_in(out, o, n) && table_for(n, c, m, q, qp));
    auto job = limb_job<MontSubEnterReduce2QToQJob>({a, b}, out, n, limb_words_);
    job->constants = c, job->double_moduli = m, job->moduli = q, job->mont_constants = qp;
    job->input_offsets[0] = a0, job->input_offsets[1] = b0, job->output_offset = o;
    hand_over(job, (a == out && a0 != o) || (b == out && b0 != o));
}

void LimbExecutor4D::add_mont_sub_tiled_enter(const Poly* a, const Poly* b, Poly* out, const uint64_t* c,
                                              const uint64_t* m, const uint64_t* q, const uint64_t* qp, int32_t n,
                                              int32_t a0, int32_t k, int32_t o) {
    OSTREL_DCHECK(rows_in(a, a0, n) && rows_in(b, k, 1) && rows_in(out, o, n) && table_for(n, c, m, q, qp));
    auto job = limb_job<MontSubTiledEnterJob>({a, b}, out, n, limb_words_);
    job->constants = c, job->double_moduli = m, job->moduli = q, job->mont_constants = qp;
    job->input_offsets[0] = a0, job->source_row = k, job->output_offset = o;
    hand_over(job, b == out || (a == out && a0 != o));
}

void LimbExecutor4D::add_mont_enter_exit(const Poly* in, Poly* out, const uint64_t* c, const uint64_t* q,
                                         const uint64_t* qp, int32_t n, int32_t a, int32_t b) {
    mont_enter_exit_rows(in, out, c, q, qp, {.n = n, .a0 = a, .o = b, .words = words(in)});
}

void LimbExecutor4D::mont_enter_exit_rows(const Poly* in, Poly* out, const uint64_t* c, const uint64_t* q,
                                          const uint64_t* qp, const JobRows& rows) {
    const int32_t n = rows.n, a = rows.a0, b = rows.o, words = rows.words;
    OSTREL_DCHECK(rows_in(in, a, n) && rows_in(out, b, n) && table_for(n, c, q, qp));
    auto job = limb_job<MontEnterExitJob>({in}, out, n, words);
    job->constants = c, job->moduli = q, job->mont_constants = qp;
    job->input_offsets[0] = a, job->output_offset = b;
    hand_over(job, in == out && a != b);
}

void LimbExecutor4D::add_mont_enter_exit_reduce(const Poly* in, Poly* out, const uint64_t* c, const uint64_t* q,
                                                const uint64_t* qp, int32_t n) {
    OSTREL_DCHECK(rows_in(in, 0, n) && rows_in(out, 0, n) && table_for(n, c, q, qp));
    auto job = limb_job<MontEnterExitReduce2QToQJob>({in}, out, n, limb_words_);
    job->constants = c, job->moduli = q, job->mont_constants = qp;
    hand_over(job);
}

void LimbExecutor4D::add_copy(const Poly* in, Poly* out, int32_t n, int32_t a, int32_t b) {
    OSTREL_DCHECK(rows_in(in, a, n) && rows_in(out, b, n));
    auto job = limb_job<CopyJob>({in}, out, n, limb_words_);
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
