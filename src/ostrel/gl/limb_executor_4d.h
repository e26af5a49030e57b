// LimbExecutor4D: the element-wise primitives of the GL core. Each is a row of the element table
// (OSTREL_ELEMENT_JOBS, kernels/element_ops.h) that CKKS uses too: the maker under the core's name is a
// one-line forward to add_element, which makes the row's job over the operands and the per-row tables
// with the words of a W x H x D row, and hands it to run_limb_job, the one thing an executor decides: "cpu"
// runs it at once on the calling thread (SerialBackend4D), "parallel" stages it (JobScheduler4D), "gpu"
// queues it (CudaJobQueue4D). So every mode runs the same rows of the same kernel over the same words. The
// core names the chain's tables by a handle (BasisRows from the operation's first prime, table_source.h),
// which the executor resolves in its own memory: host tables for the CPU executors, device tables for the
// GPU queue.
//
// A row of an operand in the GL key form (DataFlags bit 11) holds W x D words, any other W x H x D. Where
// a primitive works on either form, the maker reads the form from the operand named in its comment; the
// others always work on full rows. n counts the rows of the operation.
#pragma once

#include <cstdint>
#include <memory>

#include "ostrel/data/polynomial_base.h"
#include "ostrel/exec/job.h"
#include "ostrel/exec/limb_executor.h"
#include "ostrel/exec/limb_jobs.h"
#include "ostrel/exec/release_job.h"

namespace ostrel::fhe {

class DecodeParameters4D;
class MorvoContext;
class PermutationParameters4D;
class RandomSampler;

// Where a primitive's per-row tables are: the context's tables from chain position m (the operation's first
// prime) on. Each executor reads them in its own memory.
struct TablesAt {
    const MorvoContext* context = nullptr;
    int32_t m = 0;
};

class LimbExecutor4D : public TableHandles {
public:
    using Poly = PolynomialBaseInterface<int64_t>;

    // limb_words: W x H x D; slice_words: W x D.
    LimbExecutor4D(int32_t limb_words, int32_t slice_words) : geometry_{limb_words, slice_words} {}
    virtual ~LimbExecutor4D() = default;

    // Whether the kernels of this executor read device memory: the tables and the objects an operation
    // keeps (plaintexts, rotation indices, multiplier values) then live on the device.
    virtual bool memory_device() const { return false; }

    // Hands a temporary to the executor, which deletes it after every job handed over before it has run (at
    // once when jobs run as they come). Null does nothing. If it cannot be handed over it is deleted at once
    // and the error thrown: the jobs before it that read it must then be abandoned.
    template <class T>
    void release(T* object) {
        if (object == nullptr) return;
        if (!defers_jobs()) {
            ReleaseTraits<T>::destroy(object);
            return;
        }
        std::unique_ptr<ReleaseJob<T>> job;
        try {
            job = std::make_unique<ReleaseJob<T>>(object);
        } catch (...) {
            ReleaseTraits<T>::destroy(object);
            throw;
        }
        release_job(std::move(job));
    }
    // Drops the jobs handed over and not yet run, and frees the temporaries handed over. Never throws.
    virtual void abandon() noexcept {}

    int32_t limb_words() const { return geometry_.limb_words; }
    int32_t slice_words() const { return geometry_.slice_words; }
    // The words of one row of p: slice_words in the key form, limb_words otherwise.
    int32_t words(const Poly* p) const { return geometry_.words(p); }

    // The maker of every table row: J over n rows of `words` words, handed to the executor.
    template <class J>
    void add_element(const ElementOperands& operands, const LimbTables& tables, int32_t n,
                     const ElementRowOffsets& rows, int32_t words) {
        auto job = make_element_job<J>(operands, tables, n, rows, words);
        hand_over(job, reads_other_output_rows(J::rules(), operands, rows));
    }

    // The same with the basis tables of J's formula named by a handle (table_source.h: GL's chain from
    // position at.first) and resolved in this executor's memory; `with` gives the rest.
    template <class J>
    void add_element(const ElementOperands& operands, BasisRows at, LimbTables with, int32_t n,
                     const ElementRowOffsets& rows, int32_t words) {
        add_element<J>(operands, tables_at(at, J::OpType::tables, with), n, rows, words);
    }

    // The maker of every gather row (OSTREL_GATHER_JOBS): row i of out from row i of in over n rows of
    // `words` words.
    template <class J>
    void add_gather(const Poly* in, Poly* out, const LimbTables& tables, int32_t n, int32_t words) {
        auto job = make_gather_job<J>(in, out, tables, n, words);
        hand_over(job);
    }

    // The table's rows under the core's names. m = 2q, c a per-row constant, h = q >> 1; `count` words per
    // row where the caller gives it.
    void add_mont_enter(const Poly* in, Poly* out, const uint64_t* c, BasisRows at, int32_t n, int64_t count,
                        int32_t a = 0, int32_t b = 0) {
        add_element<MontEnterJob>({.a = in, .out = out}, at, {.c = c}, n, {.a = a, .out = b},
                                  static_cast<int32_t>(count));
    }
    void add_make_signed(const Poly* in, Poly* out, BasisRows at, int32_t n, int64_t count) {
        add_element<MakeSignedJob>({.a = in, .out = out}, at, {}, n, {}, static_cast<int32_t>(count));
    }
    // Form of a.
    void add_mont_mult(const Poly* a, const Poly* b, Poly* out, BasisRows at, int32_t n, int32_t a0 = 0,
                       int32_t b0 = 0) {
        add_element<MontMultJob>({a, b, out}, at, {}, n, {.a = a0, .b = b0}, words(a));
    }
    void add_mont_mult_add(const Poly* a, const Poly* b, Poly* acc, BasisRows at, int32_t n, int32_t a0 = 0,
                           int32_t b0 = 0) {
        add_element<MontMultAddJob>({a, b, acc}, at, {}, n, {.a = a0, .b = b0}, limb_words());
    }
    void add_mont_add(const Poly* a, const Poly* b, Poly* out, BasisRows at, int32_t n) {
        add_element<MontAddJob>({a, b, out}, at, {}, n, {}, limb_words());
    }
    // Form of a.
    void add_mont_add_reduce(const Poly* a, const Poly* b, Poly* out, BasisRows at, int32_t n, int32_t a0 = 0,
                             int32_t b0 = 0, int32_t o = 0) {
        add_element<MontAddReduce2QToQJob>({a, b, out}, at, {}, n, {a0, b0, o}, words(a));
    }
    // Form of a.
    void add_mont_sub_reduce(const Poly* a, const Poly* b, Poly* out, BasisRows at, int32_t n) {
        add_element<MontSubReduce2QToQJob>({a, b, out}, at, {}, n, {}, words(a));
    }
    // Row i of a plus row 0 of b.
    void add_add_tiled(const Poly* a, const Poly* b, Poly* out, BasisRows at, int32_t n) {
        add_element<AddTiledJob>({a, b, out}, at, {}, n, {}, limb_words());
    }
    // Row a0 + i of a minus row k of b, into row o + i.
    void add_sub_tiled(const Poly* a, const Poly* b, Poly* out, BasisRows at, int32_t n, int32_t a0, int32_t k,
                       int32_t o) {
        add_element<SubTiledJob>({a, b, out}, at, {}, n, {a0, k, o}, limb_words());
    }
    void add_reduce_2q_to_q(const Poly* in, Poly* out, BasisRows at, int32_t n) {
        add_element<Reduce2QToQJob>({.a = in, .out = out}, at, {}, n, {}, limb_words());
    }
    void add_negate_make_unsigned(const Poly* in, Poly* out, BasisRows at, int32_t n) {
        add_element<NegateMakeUnsignedJob>({.a = in, .out = out}, at, {}, n, {}, limb_words());
    }
    // Form of in.
    void add_make_unsigned_reduce(const Poly* in, Poly* out, BasisRows at, int32_t n) {
        add_element<MakeUnsignedReduce2QToQJob>({.a = in, .out = out}, at, {}, n, {}, words(in));
    }
    // Row k of src into rows o .. o + n - 1; form of out.
    void add_tile_unsigned_reduce(const Poly* src, Poly* out, BasisRows at, int32_t n, int32_t k = 0, int32_t o = 0) {
        add_element<TileUnsignedReduce2QToQJob>({.a = src, .out = out}, at, {}, n, {.a = k, .out = o}, words(out));
    }
    // Row k of src times c into rows o .. o + n - 1 (and added to them).
    void add_mont_enter_tiled(const Poly* src, Poly* out, const uint64_t* c, BasisRows at, int32_t n, int32_t k,
                              int32_t o) {
        add_element<MontEnterTiledJob>({.a = src, .out = out}, at, {.c = c}, n, {.a = k, .out = o}, limb_words());
    }
    void add_mont_enter_tiled_add(const Poly* src, Poly* acc, const uint64_t* c, BasisRows at, int32_t n, int32_t k,
                                  int32_t o) {
        add_element<MontEnterTiledAddJob>({.a = src, .out = acc}, at, {.c = c}, n, {.a = k, .out = o}, limb_words());
    }
    void add_mont_enter_tiled_add_reduce(const Poly* src, Poly* acc, const uint64_t* c, BasisRows at, int32_t n,
                                         int32_t k, int32_t o) {
        add_element<MontEnterTiledAddReduce2QToQJob>({.a = src, .out = acc}, at, {.c = c}, n, {.a = k, .out = o},
                                                     limb_words());
    }
    void add_mont_sub_enter_reduce(const Poly* a, const Poly* b, Poly* out, const uint64_t* c, BasisRows at, int32_t n,
                                   int32_t a0 = 0, int32_t b0 = 0, int32_t o = 0) {
        add_element<MontSubEnterReduce2QToQJob>({a, b, out}, at, {.c = c}, n, {a0, b0, o}, limb_words());
    }
    // Row a0 + i of a minus row k of b, times c, into row o + i.
    void add_mont_sub_tiled_enter(const Poly* a, const Poly* b, Poly* out, const uint64_t* c, BasisRows at, int32_t n,
                                  int32_t a0, int32_t k, int32_t o) {
        add_element<MontSubTiledEnterJob>({a, b, out}, at, {.c = c}, n, {a0, k, o}, limb_words());
    }
    // Form of in.
    void add_mont_enter_exit(const Poly* in, Poly* out, const uint64_t* c, BasisRows at, int32_t n, int32_t a = 0,
                             int32_t b = 0) {
        add_element<MontEnterExitJob>({.a = in, .out = out}, at, {.c = c}, n, {.a = a, .out = b}, words(in));
    }
    void add_mont_enter_exit_reduce(const Poly* in, Poly* out, const uint64_t* c, BasisRows at, int32_t n) {
        add_element<MontEnterExitReduce2QToQJob>({.a = in, .out = out}, at, {.c = c}, n, {}, limb_words());
    }

    // The element-wise primitives outside the table: a threshold without a formula row, and the copies.
    void add_get_rounder(const Poly* in, Poly* out, const uint64_t* h, int32_t n);
    void add_copy(const Poly* in, Poly* out, int32_t n, int32_t a = 0, int32_t b = 0);
    void add_zero_fill(Poly* p, int32_t n, int64_t count, int32_t first = 0);

    // Draws of the sampler into row `row` of out: count uniform values in [offset, offset + bound - 1]; the
    // same with value v written 2^shift times from position v x 2^shift on; count discrete-Gaussian values
    // into row 0. The keystream is claimed when the draw is made, so draws keep their order in every mode.
    virtual void add_uniform(Poly* out, RandomSampler& sampler, uint64_t bound, int64_t offset, int64_t count,
                             int32_t row) = 0;
    virtual void add_uniform_tiled_by_height(Poly* out, RandomSampler& sampler, uint64_t bound, int64_t offset,
                                             int64_t count, int32_t shift, int32_t row) = 0;
    virtual void add_discrete_gaussian(Poly* out, RandomSampler& sampler, int64_t count) = 0;

    // The primitives that are not element-wise: "cpu" runs their loops at once, "parallel" runs them at once
    // after the staged work (which may write what they read), "gpu" queues their jobs. n counts the rows.
    // Rows a0 + i of a times rows b0 + i of b, b height-tiled: each b word multiplies the H words of a at
    // its (depth, width) position.
    virtual void add_mont_mult_tiled_by_height(const Poly* a, const Poly* b, Poly* out, const TablesAt& t, int32_t n,
                                               int32_t a0, int32_t b0) = 0;
    // The H x H matrix products of every depth position.
    virtual void add_mont_matmul(const Poly* a, const Poly* b, Poly* out, const TablesAt& t, int32_t n) = 0;
    virtual void add_transpose(const Poly* in, Poly* out, int32_t n) = 0;
    // The permutations along each axis by index (and sign) tables; width and depth in the form of in.
    virtual void add_width_permute(const Poly* in, Poly* out, const PermutationParameters4D& index,
                                   const PermutationParameters4D& sign, int32_t n) = 0;
    virtual void add_height_permute(const Poly* in, Poly* out, const PermutationParameters4D& index,
                                    const PermutationParameters4D& sign, int32_t n) = 0;
    virtual void add_depth_permute(const Poly* in, Poly* out, const PermutationParameters4D& index, int32_t n) = 0;
    // The forward (inverse false) or inverse transforms along the width (of planes, or of the key form's
    // slices by the form of in), between the two halves of every plane, and along the height.
    virtual void add_width_transform(const Poly* in, Poly* out, const TablesAt& t, int32_t n, bool inverse) = 0;
    virtual void add_split_transform(const Poly* in, Poly* out, const TablesAt& t, int32_t n, bool inverse) = 0;
    virtual void add_height_transform(const Poly* in, Poly* out, const TablesAt& t, int32_t n, bool inverse) = 0;
    // The Rader transform along the depth, of full rows or of the key form's by the form of in.
    virtual void add_depth_transform(const Poly* in, Poly* out, const TablesAt& t, int32_t n, bool inverse) = 0;

    // The codec's conversions between W x H x D doubles and host rows (q: host moduli): rounded into row 0,
    // reduced into n rows, and back (row 0 as it is, or the CRT of n rows by the decode tables). "cpu" runs
    // them at once, "parallel" after the staged work; the codec never hands them to the device queue, whose
    // rows the host cannot read (std::logic_error).
    virtual void add_round_to_row(const double*, Poly*) { host_rows_only(); }
    virtual void add_double_to_rns(const double*, Poly*, const uint64_t*, int32_t) { host_rows_only(); }
    virtual void add_row_to_double(const Poly*, double*) { host_rows_only(); }
    virtual void add_crt_to_double(const Poly*, double*, const DecodeParameters4D&, const uint64_t*, int32_t) {
        host_rows_only();
    }

protected:
    bool tables_on_device() const final { return memory_device(); }
    // Whether p is in the GL key form (W x D words per row).
    static bool key_form(const Poly* p);
    [[noreturn]] static void host_rows_only();
    // Runs, stages or queues the job. reads_output_rows: its rows of the output are read by other rows' work
    // (a tiled source row, or shifted rows of an in-place operand), which a scheduler orders after the
    // output's last writer. An executor that takes the job empties the pointer; one that runs it at once
    // leaves it to the caller, which deletes it.
    virtual void run_limb_job(std::unique_ptr<Job>& job, bool reads_output_rows) = 0;
    // Whether jobs wait for a later run (staged or queued) rather than running as they come.
    virtual bool defers_jobs() const { return false; }
    // Takes a release behind the jobs handed over so far; if it cannot, releases it at once and throws.
    virtual void release_job(std::unique_ptr<ReleaseJobBase> job) { job->release(); }

private:
    template <class J>
    void hand_over(std::unique_ptr<J>& job, bool reads_output_rows = false) {
        std::unique_ptr<Job> owned = std::move(job);
        run_limb_job(owned, reads_output_rows);
    }

    RowGeometry geometry_;
};

}  // namespace ostrel::fhe
