/*
 * Collects the device work of the GL scheme as a list of CUDA jobs and runs it on demand. Each
 * maker fills a job with polynomial pointers, table addresses and the shape worked out once in the
 * constructor, then appends it through add_job; nothing runs until flush, so whatever a job points
 * to must live until then. The makers come in two layers: the forms taking TablesAt or permutation
 * objects look up device addresses and pass them to the forms taking raw pointers. Several makers
 * choose between two row shapes, a full limb and the key form without a height axis. Jobs still
 * queued at destruction are dropped, not run.
 */
#include "ostrel/gl/cuda_job_queue_4d.h"

#include <stdexcept>
#include <utility>

#include "ostrel/cuda/cuda_device_guard.h"
#include "ostrel/data/data_flags.h"
#include "ostrel/exec/gl_jobs.h"
#include "ostrel/exec/limb_jobs.h"
#include "ostrel/exec/random_sampler.h"
#include "ostrel/gl/morvo_context.h"
#include "ostrel/gl/permutation_parameters_4d.h"
#include "ostrel/gl/release_jobs_4d.h"
#include "ostrel/gl/sampling_jobs_4d.h"

namespace ostrel::fhe {

namespace {

// In key form a row holds depth_length * width words instead of a full limb. The makers that
// accept both shapes decide by this flag of their input.
bool key_form(const Poly4Interface* p) { return (p->flags() & data_flag::gl_key_form) != 0; }

}  // namespace

// The base class gets its sizes from the parameters, as no member exists yet at that point. Later
// members are computed from earlier ones and so rely on their declaration order. With all three
// logarithms at 4: depth_length is 17, slice_size 272, plane 256, half_plane 128 and limb_size
// 4352. Masks exist only for the power-of-two sizes; depth_length is one more than a power of two
// and cannot be masked.
CudaJobQueue4D::CudaJobQueue4D(std::shared_ptr<CudaDevice> device, int32_t thread_count, int32_t grid_size,
                               int32_t log_width, int32_t log_height, int32_t log_depth)
    : LimbExecutor4D(((int32_t{1} << log_depth) + 1) << (log_width + log_height),
                     ((int32_t{1} << log_depth) + 1) << log_width),
      device(std::move(device)),
      thread_count(thread_count),
      grid_size(grid_size),
      log_width(log_width),
      width(int32_t{1} << log_width),
      log_height(log_height),
      height(int32_t{1} << log_height),
      height_mask(height - 1),
      log_depth(log_depth),
      depth_length((int32_t{1} << log_depth) + 1),
      limb_size(depth_length * width * height),
      slice_size(depth_length * width),
      log_plane(log_width + log_height),
      log_half_plane(log_plane - 1),
      plane(int32_t{1} << log_plane),
      half_plane(plane / 2),
      plane_mask(plane - 1),
      half_plane_mask(half_plane - 1) {}

// Work that was never flushed is given up here rather than run, so callers must flush before the
// queue goes away.
CudaJobQueue4D::~CudaJobQueue4D() { abandon(); }

int32_t CudaJobQueue4D::words(const Poly4Interface* p) const { return key_form(p) ? slice_size : limb_size; }

// Each job goes through drop_unrun before the list is cleared; clearing alone would merely destroy
// the entries. It cannot throw, as the destructor depends on it.
void CudaJobQueue4D::abandon() noexcept {
    for (QueuedDeviceJob& entry : queue_) drop_unrun(entry.job);
    queue_.clear();
}

// Takes ownership of the job whether or not it can be queued. Jobs are appended at the end, and
// makers such as add_depth_transform count on that order.
void CudaJobQueue4D::add_job(std::unique_ptr<Job> job) {
    try {
        // The slot is made with an empty job first. If the list cannot grow, the job is still held
        // by the parameter and can go through drop_unrun; moved into the new entry, it would be
        // lost with it.
        queue_.push_back(QueuedDeviceJob{nullptr, device, thread_count});
    } catch (...) {
        drop_unrun(job);
        throw;
    }
    // Moving a unique_ptr cannot throw, so from here on the entry is complete.
    queue_.back().job = std::move(job);
}

void CudaJobQueue4D::flush() {
    if (!queue_.empty()) run_queued_jobs(queue_, grid_size);
}

// ---- transforms ----

namespace {

// The rows a transform job covers: n rows, read from in_row on and written from out_row on.
struct TransformRows {
    int32_t n = 0;
    int32_t in_row = 0;
    int32_t out_row = 0;
};

// The axis transform J of n rows over `t`'s tables by prime, with the queue's depth shape.
template <class J, class Tables>
std::unique_ptr<J> transform_job(const CudaJobQueue4D& queue, const Poly4Interface* in, Poly4Interface* out,
                                 const Tables& t, const TransformRows& rows) {
    // Works for all three axes because their table structs share these four names and the job
    // types share these fields. Axis-specific fields are left to the callers below.
    auto job = one_input_job<J>(in, out);
    job->twiddles = t.twiddles;
    job->double_moduli = t.double_moduli;
    job->moduli = t.moduli;
    job->mont_constants = t.mont_constants;
    job->limb_count = rows.n;
    job->log_depth = queue.log_depth;
    job->depth_length = queue.depth_length;
    job->input_offset = rows.in_row;
    job->output_offset = rows.out_row;
    return job;
}

// Maps the form to the job's two exponents. They add up to log_plane for planes and halves and to
// log_width for slices. With log_width and log_height both 4, planes gives 4 and 4, slices 4 and
// 0, halves 1 and 7. A new form needs its own case, or the job keeps its initial values.
template <class J>
std::unique_ptr<J> width_job(const CudaJobQueue4D& queue, const Poly4Interface* in, Poly4Interface* out,
                             const WidthTablesCUDA& t, WidthForm form, const TransformRows& rows) {
    auto job = transform_job<J>(queue, in, out, t, rows);
    switch (form) {
        case WidthForm::planes:
            job->a = queue.log_width, job->b = queue.log_height;
            break;
        case WidthForm::slices:
            job->a = queue.log_width, job->b = 0;
            break;
        case WidthForm::halves:
            job->a = 1, job->b = queue.log_plane - 1;
            break;
    }
    return job;
}

// Adds the two twist tables to the common fields. The height is taken from the queue without a
// look at the key form, so the input must consist of full limbs.
template <class J>
std::unique_ptr<J> height_job(const CudaJobQueue4D& queue, const Poly4Interface* in, Poly4Interface* out,
                              const HeightTablesCUDA& t, const TransformRows& rows) {
    auto job = transform_job<J>(queue, in, out, t, rows);
    job->twist_a = t.twist_a;
    job->twist_b = t.twist_b;
    job->log_width = queue.log_width;
    job->log_height = queue.log_height;
    return job;
}

// Needs a work polynomial besides input and output, and carries the twiddles of both directions
// whichever way the transform goes.
template <class J>
std::unique_ptr<J> depth_job(const CudaJobQueue4D& queue, const Poly4Interface* in, Poly4Interface* out,
                             const Poly4Interface* work, const DepthTablesCUDA& t, const TransformRows& rows) {
    auto job = transform_job<J>(queue, in, out, t, rows);
    job->work = work;
    job->inverse_twiddles = t.inverse_twiddles;
    job->scale = t.scale;
    job->kernel = t.kernel;
    job->index = t.index;
    job->permutation = t.permutation;
    job->log_width = queue.log_width;
    // A key-form row has a single height position, and a logarithm of 0 says so: the row then
    // counts depth_length * width words.
    job->log_height = key_form(in) ? 0 : queue.log_height;
    return job;
}

}  // namespace

// The caller states form and rows itself here, while add_width_transform derives the form from the
// input and leaves the rows at their defaults.
void CudaJobQueue4D::add_width_ntt(const Poly4Interface* in, Poly4Interface* out, const WidthTablesCUDA& t, int32_t n,
                                   WidthForm form, int32_t in_row, int32_t out_row) {
    add_job(width_job<WidthNTTJob>(*this, in, out, t, form, {.n = n, .in_row = in_row, .out_row = out_row}));
}

void CudaJobQueue4D::add_width_intt(const Poly4Interface* in, Poly4Interface* out, const WidthTablesCUDA& t, int32_t n,
                                    WidthForm form, int32_t in_row, int32_t out_row) {
    add_job(width_job<WidthINTTJob>(*this, in, out, t, form, {.n = n, .in_row = in_row, .out_row = out_row}));
}

void CudaJobQueue4D::add_height_ntt(const Poly4Interface* in, Poly4Interface* out, const HeightTablesCUDA& t, int32_t n,
                                    int32_t in_row, int32_t out_row) {
    add_job(height_job<HeightNTTJob>(*this, in, out, t, {.n = n, .in_row = in_row, .out_row = out_row}));
}

void CudaJobQueue4D::add_height_intt(const Poly4Interface* in, Poly4Interface* out, const HeightTablesCUDA& t,
                                     int32_t n, int32_t in_row, int32_t out_row) {
    add_job(height_job<HeightINTTJob>(*this, in, out, t, {.n = n, .in_row = in_row, .out_row = out_row}));
}

// Only the pointer to work is stored, so the buffer must stay alive until the queue has run, not
// just until this call returns. The same holds for add_depth_intt.
void CudaJobQueue4D::add_depth_ntt(const Poly4Interface* in, Poly4Interface* out, const Poly4Interface* work,
                                   const DepthTablesCUDA& t, int32_t n, int32_t in_row, int32_t out_row) {
    add_job(depth_job<DepthNTTJob>(*this, in, out, work, t, {.n = n, .in_row = in_row, .out_row = out_row}));
}

void CudaJobQueue4D::add_depth_intt(const Poly4Interface* in, Poly4Interface* out, const Poly4Interface* work,
                                    const DepthTablesCUDA& t, int32_t n, int32_t in_row, int32_t out_row) {
    add_job(depth_job<DepthINTTJob>(*this, in, out, work, t, {.n = n, .in_row = in_row, .out_row = out_row}));
}

// ---- permutations ----

void CudaJobQueue4D::add_width_rotate(const Poly4Interface* in, Poly4Interface* out, const int32_t* index,
                                      const int32_t* sign, int32_t n) {
    auto job = one_input_job<WidthRotatePolynomialJob>(in, out);
    job->index = index;
    job->sign = sign;
    job->limb_count = n;
    // Without a height axis, the height shift and mask are both 0 and a plane shrinks to one row
    // of width words. With a width of 16 the last two values are 4 and 15; for a full limb with a
    // height of 16 as well they are 8 and 255.
    if (key_form(in)) {
        job->count = slice_size, job->p5 = 0, job->p6 = 0, job->p7 = log_width, job->p8 = width - 1;
    } else {
        job->count = limb_size, job->p5 = log_height, job->p6 = height_mask, job->p7 = log_plane, job->p8 = plane_mask;
    }
    add_job(std::move(job));
}

// There is no key-form branch, since that form has no height axis to rotate: the input must hold
// full limbs. The job gets the height itself as well as its mask.
void CudaJobQueue4D::add_height_rotate(const Poly4Interface* in, Poly4Interface* out, const int32_t* index,
                                       const int32_t* sign, int32_t n) {
    auto job = one_input_job<HeightRotatePolynomialJob>(in, out);
    job->index = index;
    job->sign = sign;
    job->limb_count = n;
    job->count = limb_size, job->p5 = log_height, job->p6 = height, job->p7 = height_mask, job->p8 = log_plane,
    job->p9 = plane_mask;
    add_job(std::move(job));
}

// Depth positions are only moved, so unlike the width and height rotations this one takes no sign
// table.
void CudaJobQueue4D::add_depth_rotate(const Poly4Interface* in, Poly4Interface* out, const int32_t* index, int32_t n) {
    auto job = one_input_job<DepthRotatePolynomialJob>(in, out);
    job->index = index;
    job->limb_count = n;
    // The shift and mask separate the depth position from the place within one depth step, which
    // is width words in key form and a whole plane otherwise.
    if (key_form(in))
        job->count = slice_size, job->p4 = log_width, job->p5 = width - 1;
    else
        job->count = limb_size, job->p4 = log_plane, job->p5 = plane_mask;
    add_job(std::move(job));
}

// Works on half planes, the same (width / 2) * height matrices that add_mont_matmul multiplies, so
// each plane holds two of them.
void CudaJobQueue4D::add_transpose(const Poly4Interface* in, Poly4Interface* out, int32_t n) {
    auto job = one_input_job<TransposeMatrixJob>(in, out);
    job->limb_count = n;
    job->count = limb_size, job->p3 = log_height, job->p4 = height_mask, job->p5 = log_half_plane,
    job->p6 = half_plane_mask;
    add_job(std::move(job));
}

// ---- products and copies ----

void CudaJobQueue4D::add_mont_matmul(const Poly4Interface* a, const Poly4Interface* b, Poly4Interface* out,
                                     const uint64_t* q, const uint64_t* two_q, const uint64_t* q_prime, int32_t n) {
    auto job = one_input_job<MontMatMulJob>(a, out);
    // The first input was set to a above, so b becomes the second. This order must stay, as matrix
    // products do not commute. The cast only fits the pointer to the list's element type.
    job->inputs.push_back(const_cast<Poly4Interface*>(b));
    job->moduli = q;
    job->double_moduli = two_q;
    job->mont_constants = q_prime;
    job->limb_count = n;
    job->log_b_stride = log_width - 1;
    job->rows = width / 2;
    job->log_ac_stride = log_height;
    job->columns = height;
    job->log_slice = log_width - 1 + log_height;
    // This is the size of one matrix and not the queue's own slice_size, which is depth_length *
    // width. With a width of 32 and a height of 16 it is 256 words, matching log_slice = 4 + 4,
    // and a limb with a depth length of 17 holds 34 such matrices.
    job->slice_size = (width / 2) * height;
    job->total_words = limb_size;
    add_job(std::move(job));
}

void CudaJobQueue4D::add_mont_mult_tiled_by_height(const Poly4Interface* a, const Poly4Interface* b,
                                                   Poly4Interface* out, const uint64_t* q, const uint64_t* q_prime,
                                                   int32_t n, int32_t a_row, int32_t b_row) {
    auto job = one_input_job<MontMultTiledByHeightJob>(a, out);
    job->inputs.push_back(const_cast<Poly4Interface*>(b));
    job->moduli = q;
    job->mont_constants = q_prime;
    job->limb_count = n;
    // The count is that of a full limb whatever the flags of the operands say, so the output must
    // have room for full limbs.
    job->count = limb_size;
    job->log_height = log_height;
    // The offsets follow the order of the inputs: entry 0 belongs to a and entry 1 to b.
    job->input_offsets[0] = a_row;
    job->input_offsets[1] = b_row;
    add_job(std::move(job));
}

// ---- the executor's forms ----

namespace {

using Table = MorvoContext::Table;

// Gives the device address of a table at the moduli id in t. The last argument asks for the device
// copy; a host address would be useless to the kernels.
const uint64_t* on_device(const TablesAt& t, Table table) { return t.context->table_row(table, t.m, 0, true); }

}  // namespace

// Uploads the table on first use and reuses the device copy afterwards. The upload changes the
// object only by adding that copy, which is why the const is cast away. The upload must be
// requested before the address is read.
const int32_t* CudaJobQueue4D::device_indices(const PermutationParameters4D& table) {
    if (!table.has_device_copy()) const_cast<PermutationParameters4D&>(table).upload_async(device);
    return table.indices(true);
}

void CudaJobQueue4D::add_mont_mult_tiled_by_height(const Poly4Interface* a, const Poly4Interface* b,
                                                   Poly4Interface* out, const TablesAt& t, int32_t n, int32_t a0,
                                                   int32_t b0) {
    add_mont_mult_tiled_by_height(a, b, out, on_device(t, Table::moduli), on_device(t, Table::montgomery_constants), n,
                                  a0, b0);
}

void CudaJobQueue4D::add_mont_matmul(const Poly4Interface* a, const Poly4Interface* b, Poly4Interface* out,
                                     const TablesAt& t, int32_t n) {
    // The raw form expects the moduli before the doubled moduli, while the table structs further
    // down list the doubled ones first. All are pointers of one type, so the compiler does not
    // notice a swap.
    add_mont_matmul(a, b, out, on_device(t, Table::moduli), on_device(t, Table::double_moduli),
                    on_device(t, Table::montgomery_constants), n);
}

void CudaJobQueue4D::add_width_permute(const Poly4Interface* in, Poly4Interface* out,
                                       const PermutationParameters4D& index, const PermutationParameters4D& sign,
                                       int32_t n) {
    // Both tables are sent to the device, if needed, before the job holding their addresses is
    // queued.
    add_width_rotate(in, out, device_indices(index), device_indices(sign), n);
}

void CudaJobQueue4D::add_height_permute(const Poly4Interface* in, Poly4Interface* out,
                                        const PermutationParameters4D& index, const PermutationParameters4D& sign,
                                        int32_t n) {
    add_height_rotate(in, out, device_indices(index), device_indices(sign), n);
}

void CudaJobQueue4D::add_depth_permute(const Poly4Interface* in, Poly4Interface* out,
                                       const PermutationParameters4D& index, int32_t n) {
    add_depth_rotate(in, out, device_indices(index), n);
}

// Covers both directions: the twiddle table and the job type change together, while the moduli
// tables stay the same. Pairing one direction's table with the other's job would compile and give
// wrong values.
void CudaJobQueue4D::add_width_transform(const Poly4Interface* in, Poly4Interface* out, const TablesAt& t, int32_t n,
                                         bool inverse) {
    const WidthTablesCUDA w{on_device(t, inverse ? Table::width_inverse_twiddles : Table::width_twiddles),
                            on_device(t, Table::double_moduli), on_device(t, Table::moduli),
                            on_device(t, Table::montgomery_constants)};
    // The form follows the input's flag, so key-form rows are transformed as slices of width words
    // and full limbs as whole planes.
    const WidthForm form = key_form(in) ? WidthForm::slices : WidthForm::planes;
    if (inverse)
        add_width_intt(in, out, w, n, form);
    else
        add_width_ntt(in, out, w, n, form);
}

// Uses the halves form with tables of its own, the first width twiddles going forward and the last
// inverse ones going back, since an inverse undoes the levels in reverse order. The key form is
// not considered here.
void CudaJobQueue4D::add_split_transform(const Poly4Interface* in, Poly4Interface* out, const TablesAt& t, int32_t n,
                                         bool inverse) {
    const WidthTablesCUDA w{on_device(t, inverse ? Table::last_width_inverse_twiddles : Table::first_width_twiddles),
                            on_device(t, Table::double_moduli), on_device(t, Table::moduli),
                            on_device(t, Table::montgomery_constants)};
    if (inverse)
        add_width_intt(in, out, w, n, WidthForm::halves);
    else
        add_width_ntt(in, out, w, n, WidthForm::halves);
}

// Three tables change with the direction, the twiddles and both twists, and they must all change
// together for the inverse to undo the forward transform.
void CudaJobQueue4D::add_height_transform(const Poly4Interface* in, Poly4Interface* out, const TablesAt& t, int32_t n,
                                          bool inverse) {
    const HeightTablesCUDA h{on_device(t, inverse ? Table::height_inverse_twiddles : Table::height_twiddles),
                             on_device(t, inverse ? Table::twist_inverse_powers : Table::twist_powers),
                             on_device(t, inverse ? Table::twist_cube_inverse_powers : Table::twist_cube_powers),
                             on_device(t, Table::double_moduli),
                             on_device(t, Table::moduli),
                             on_device(t, Table::montgomery_constants)};
    if (inverse)
        add_height_intt(in, out, h, n);
    else
        add_height_ntt(in, out, h, n);
}

void CudaJobQueue4D::add_depth_transform(const Poly4Interface* in, Poly4Interface* out, const TablesAt& t, int32_t n,
                                         bool inverse) {
    // Only the kernel table depends on the direction; both twiddle tables are passed either way.
    // The generator powers and residue inverses are fetched without a moduli id, because they
    // depend on the depth length and not on a prime.
    const DepthTablesCUDA d{
        on_device(t, Table::depth_twiddles),
        on_device(t, Table::depth_inverse_twiddles),
        on_device(t, Table::depth_count_inverses),
        on_device(t, inverse ? Table::rader_inverse_kernel_by_residue : Table::rader_kernel_by_residue),
        t.context->generator_powers(true),
        t.context->residue_inverses(true),
        on_device(t, Table::double_moduli),
        on_device(t, Table::moduli),
        on_device(t, Table::montgomery_constants)};
    // The work polynomial takes the input's flags and row count, so it has the same row shape, key
    // form included.
    auto work = make_device_polynomial(n, in->flags(), in->moduli_id(), width, height, depth_length, device->device_id);
    if (inverse)
        add_depth_intt(in, out, work.get(), d, n);
    else
        add_depth_ntt(in, out, work.get(), d, n);
    // The transform has only been queued, so work must not be freed at the end of this scope.
    // Ownership is handed on after the transform was added, which keeps the buffer valid for it.
    // Until then the unique_ptr frees it should queueing throw.
    release(work.release());
}

// ---- the earlier forms of element-wise makers ----

void CudaJobQueue4D::add_mont_mult(const Poly4Interface* a, const Poly4Interface* b, Poly4Interface* out,
                                   const uint64_t* q, const uint64_t* qp, int n, bool tiled, int a0, int b0) {
    // The tiled flag sets the number of words per row: slice_size when set, limb_size otherwise.
    // The other makers below that take it use it the same way.
    add_element<MontMultJob>({a, b, out}, {.q = q, .q_prime = qp}, n, {.a = a0, .b = b0},
                             tiled ? slice_size : limb_size);
}

// There is no tiled choice here, so rows are processed as full limbs.
void CudaJobQueue4D::add_reduce(const Poly4Interface* in, Poly4Interface* out, const uint64_t* q, int n) {
    add_element<Reduce2QToQJob>({.a = in, .out = out}, {.q = q}, n, {}, limb_words());
}

void CudaJobQueue4D::add_mont_sub(const Poly4Interface* a, const Poly4Interface* b, Poly4Interface* out,
                                  const uint64_t* m, const uint64_t* q, int n, bool tiled) {
    // In these forms m is the table of doubled moduli and q that of the moduli, as the named
    // fields show. Swapping them at a call would compile.
    add_element<MontSubReduce2QToQJob>({a, b, out}, {.two_q = m, .q = q}, n, {}, tiled ? slice_size : limb_size);
}

void CudaJobQueue4D::add_mont_sub_enter(const Poly4Interface* a, const Poly4Interface* b, Poly4Interface* out,
                                        const uint64_t* c, const uint64_t* m, const uint64_t* q, const uint64_t* qp,
                                        int n, int a0, int b0, int o) {
    // Subtraction, multiplication by the row factors c and reduction are one job, so the words are
    // passed over once instead of once per step. The offsets are the first rows of a, b and the
    // output, in that order.
    add_element<MontSubEnterReduce2QToQJob>({a, b, out}, {.c = c, .two_q = m, .q = q, .q_prime = qp}, n, {a0, b0, o},
                                            limb_words());
}

void CudaJobQueue4D::add_mont_enter_exit(const Poly4Interface* in, Poly4Interface* out, const uint64_t* c,
                                         const uint64_t* q, const uint64_t* qp, int n, bool tiled, int a, int b) {
    // One job serves both directions of the Montgomery form, and the factors in c decide which.
    // Note that b is the first output row here and not a second operand.
    add_element<MontEnterExitJob>({.a = in, .out = out}, {.c = c, .q = q, .q_prime = qp}, n, {.a = a, .out = b},
                                  tiled ? slice_size : limb_size);
}

void CudaJobQueue4D::add_mont_add(const Poly4Interface* a, const Poly4Interface* b, Poly4Interface* out,
                                  const uint64_t* m, const uint64_t* q, int n, bool tiled, int a0, int b0, int o) {
    add_element<MontAddReduce2QToQJob>({a, b, out}, {.two_q = m, .q = q}, n, {a0, b0, o},
                                       tiled ? slice_size : limb_size);
}

void CudaJobQueue4D::add_make_unsigned(const Poly4Interface* in, Poly4Interface* out, const uint64_t* q, int n,
                                       bool tiled) {
    add_element<MakeUnsignedReduce2QToQJob>({.a = in, .out = out}, {.q = q}, n, {}, tiled ? slice_size : limb_size);
}

void CudaJobQueue4D::add_tile_unsigned(const Poly4Interface* src, Poly4Interface* out, const uint64_t* q, int n,
                                       bool tiled, int k, int o) {
    // Here k selects the row of the source and o the first row written.
    add_element<TileUnsignedReduce2QToQJob>({.a = src, .out = out}, {.q = q}, n, {.a = k, .out = o},
                                            tiled ? slice_size : limb_size);
}

void CudaJobQueue4D::add_negate(const Poly4Interface* in, Poly4Interface* out, const uint64_t* q, int n) {
    add_element<NegateMakeUnsignedJob>({.a = in, .out = out}, {.q = q}, n, {}, limb_words());
}

// ---- sampling ----

void CudaJobQueue4D::add_uniform(Poly4Interface* out, RandomSampler& sampler, uint64_t bound, int64_t offset,
                                 int64_t count, int32_t row) {
    // Offset and count are passed on as given and not derived from the queue's shape, so the
    // caller must keep them within the output's rows.
    add_job(make_uniform_job(sampler, out, bound, offset, count, row));
}

void CudaJobQueue4D::add_uniform_tiled_by_height(Poly4Interface* out, RandomSampler& sampler, uint64_t bound,
                                                 int64_t offset, int64_t count, int32_t shift, int32_t row) {
    add_job(make_uniform_tiled_by_height_job(sampler, out, bound, offset, count, shift, row));
}

void CudaJobQueue4D::add_discrete_gaussian(Poly4Interface* out, RandomSampler& sampler, int64_t count) {
    // The check comes before the job is built, so a failure leaves the queue unchanged.
    if (sampler.device_table() == nullptr)
        throw std::logic_error("CudaJobQueue4D: the sampler's table is not on the device");
    auto job = make_discrete_gaussian_job(sampler, out, count);
    // The job keeps the bare address of the sampler's table, so the table must stay on the device
    // until the queue has run. It is set before add_job takes the job over as a plain Job.
    job->device_thresholds = sampler.device_table();
    add_job(std::move(job));
}

}  // namespace ostrel::fhe
