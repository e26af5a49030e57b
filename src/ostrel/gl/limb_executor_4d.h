// LimbExecutor4D: the element-wise primitives of the GL core, each described once. A maker fills the
// primitive's job class (exec/limb_jobs.h) from the operands and the per-row tables (each at the
// operation's first row; host tables for the CPU executors, device tables for the GPU queue) and hands it
// to run_limb_job, the one thing an executor decides: "cpu" runs it at once on the calling thread
// (SerialBackend4D), "parallel" stages it (JobScheduler4D), "gpu" queues it (CudaJobQueue4D). So every
// mode runs the same rows of the same kernel over the same words.
//
// A row of an operand in the GL key form (DataFlags bit 11) holds W x D words, any other W x H x D. Where
// a primitive works on either form, the maker reads the form from the operand named in its comment; the
// others always work on full rows. n counts the rows of the operation.
#pragma once

#include <cstdint>
#include <memory>

#include "ostrel/data/polynomial_base.h"
#include "ostrel/exec/job.h"

namespace ostrel::fhe {

class LimbExecutor4D {
public:
    using Poly = PolynomialBaseInterface<int64_t>;

    // limb_words: W x H x D; slice_words: W x D.
    LimbExecutor4D(int32_t limb_words, int32_t slice_words) : limb_words_(limb_words), slice_words_(slice_words) {}
    virtual ~LimbExecutor4D() = default;

    int32_t limb_words() const { return limb_words_; }
    int32_t slice_words() const { return slice_words_; }
    // The words of one row of p: slice_words in the key form, limb_words otherwise.
    int32_t words(const Poly* p) const;

    // m = 2q, c a per-row constant, h = q >> 1; `count` words per row where the caller gives it.
    void add_mont_enter(const Poly* in, Poly* out, const uint64_t* c, const uint64_t* q, const uint64_t* qp, int32_t n,
                        int64_t count, int32_t a = 0, int32_t b = 0);
    void add_make_signed(const Poly* in, Poly* out, const uint64_t* q, const uint64_t* h, int32_t n, int64_t count);
    // Form of a.
    void add_mont_mult(const Poly* a, const Poly* b, Poly* out, const uint64_t* q, const uint64_t* qp, int32_t n,
                       int32_t a0 = 0, int32_t b0 = 0);
    void add_mont_mult_add(const Poly* a, const Poly* b, Poly* acc, const uint64_t* m, const uint64_t* q,
                           const uint64_t* qp, int32_t n, int32_t a0 = 0, int32_t b0 = 0);
    void add_mont_add(const Poly* a, const Poly* b, Poly* out, const uint64_t* m, int32_t n);
    // Form of a.
    void add_mont_add_reduce(const Poly* a, const Poly* b, Poly* out, const uint64_t* m, const uint64_t* q, int32_t n,
                             int32_t a0 = 0, int32_t b0 = 0, int32_t o = 0);
    // Form of a.
    void add_mont_sub_reduce(const Poly* a, const Poly* b, Poly* out, const uint64_t* m, const uint64_t* q, int32_t n);
    // Row i of a plus row 0 of b.
    void add_add_tiled(const Poly* a, const Poly* b, Poly* out, const uint64_t* m, int32_t n);
    // Row a0 + i of a minus row k of b, into row o + i.
    void add_sub_tiled(const Poly* a, const Poly* b, Poly* out, const uint64_t* m, int32_t n, int32_t a0, int32_t k,
                       int32_t o);
    void add_reduce_2q_to_q(const Poly* in, Poly* out, const uint64_t* q, int32_t n);
    void add_negate_make_unsigned(const Poly* in, Poly* out, const uint64_t* q, int32_t n);
    void add_get_rounder(const Poly* in, Poly* out, const uint64_t* h, int32_t n);
    // Form of in.
    void add_make_unsigned_reduce(const Poly* in, Poly* out, const uint64_t* q, int32_t n);
    // Row k of src into rows o .. o + n - 1; form of out.
    void add_tile_unsigned_reduce(const Poly* src, Poly* out, const uint64_t* q, int32_t n, int32_t k = 0,
                                  int32_t o = 0);
    // Row k of src times c into rows o .. o + n - 1 (and added to them).
    void add_mont_enter_tiled(const Poly* src, Poly* out, const uint64_t* c, const uint64_t* q, const uint64_t* qp,
                              int32_t n, int32_t k, int32_t o);
    void add_mont_enter_tiled_add(const Poly* src, Poly* acc, const uint64_t* c, const uint64_t* m, const uint64_t* q,
                                  const uint64_t* qp, int32_t n, int32_t k, int32_t o);
    void add_mont_enter_tiled_add_reduce(const Poly* src, Poly* acc, const uint64_t* c, const uint64_t* m,
                                         const uint64_t* q, const uint64_t* qp, int32_t n, int32_t k, int32_t o);
    void add_mont_sub_enter_reduce(const Poly* a, const Poly* b, Poly* out, const uint64_t* c, const uint64_t* m,
                                   const uint64_t* q, const uint64_t* qp, int32_t n, int32_t a0 = 0, int32_t b0 = 0,
                                   int32_t o = 0);
    // Row a0 + i of a minus row k of b, times c, into row o + i.
    void add_mont_sub_tiled_enter(const Poly* a, const Poly* b, Poly* out, const uint64_t* c, const uint64_t* m,
                                  const uint64_t* q, const uint64_t* qp, int32_t n, int32_t a0, int32_t k, int32_t o);
    // Form of in.
    void add_mont_enter_exit(const Poly* in, Poly* out, const uint64_t* c, const uint64_t* q, const uint64_t* qp,
                             int32_t n, int32_t a = 0, int32_t b = 0);
    void add_mont_enter_exit_reduce(const Poly* in, Poly* out, const uint64_t* c, const uint64_t* q,
                                    const uint64_t* qp, int32_t n);
    void add_copy(const Poly* in, Poly* out, int32_t n, int32_t a = 0, int32_t b = 0);
    void add_zero_fill(Poly* p, int32_t n, int64_t count, int32_t first = 0);

protected:
    // Runs, stages or queues the job. reads_output_rows: its rows of the output are read by other rows' work
    // (a tiled source row, or shifted rows of an in-place operand), which a scheduler orders after the
    // output's last writer. An executor that takes the job empties the pointer; one that runs it at once
    // leaves it to the caller, which deletes it.
    virtual void run_limb_job(std::unique_ptr<Job>& job, bool reads_output_rows) = 0;

    // The rows a job covers: n rows, from row a0 of the first input, b0 of the second and o of the output
    // on, `words` words each.
    struct JobRows {
        int32_t n = 0;
        int32_t a0 = 0;
        int32_t b0 = 0;
        int32_t o = 0;
        int32_t words = 0;
    };

    // The makers of the primitives that work on either form, with the words per row given: for the
    // executors' own forms that name the form instead of reading it.
    void mont_mult_rows(const Poly* a, const Poly* b, Poly* out, const uint64_t* q, const uint64_t* qp,
                        const JobRows& rows);
    void mont_add_reduce_rows(const Poly* a, const Poly* b, Poly* out, const uint64_t* m, const uint64_t* q,
                              const JobRows& rows);
    void mont_sub_reduce_rows(const Poly* a, const Poly* b, Poly* out, const uint64_t* m, const uint64_t* q,
                              int32_t n, int32_t words);
    void make_unsigned_reduce_rows(const Poly* in, Poly* out, const uint64_t* q, int32_t n, int32_t words);
    void tile_unsigned_reduce_rows(const Poly* src, Poly* out, const uint64_t* q, int32_t n, int32_t k, int32_t o,
                                   int32_t words);
    // In rows from rows.a0 on, out rows from rows.o on.
    void mont_enter_exit_rows(const Poly* in, Poly* out, const uint64_t* c, const uint64_t* q, const uint64_t* qp,
                              const JobRows& rows);

private:
    template <class J>
    void hand_over(std::unique_ptr<J>& job, bool reads_output_rows = false) {
        std::unique_ptr<Job> owned = std::move(job);
        run_limb_job(owned, reads_output_rows);
    }

    int32_t limb_words_;
    int32_t slice_words_;
};

}  // namespace ostrel::fhe
