// SerialBackend4D: the "cpu" executor of the GL engine core. The element-wise primitives are the jobs
// LimbExecutor4D describes, run at once; every other primitive is one plain loop, run at once on the
// calling thread: for row i < n of the operation it takes row (offset + i) of each
// operand and calls one row kernel with the i-th entry of every per-row table (tables start at the
// operation's first row). A full row holds L = W x H x D words ((d W + w) H + h), a height-tiled row
// T = W x D words (d W + w); `tiled` picks T. The loops never read the operands' flags: the core has
// chosen the form.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "ostrel/data/polynomial_base.h"
#include "ostrel/gl/limb_executor_4d.h"

namespace ostrel::fhe {

class DecodeParameters4D;

using Poly4 = PolynomialBaseInterface<int64_t>;

// The per-row transform tables of one primitive call, each at the operation's first row.
struct DepthTables {
    const uint64_t* dif;       // D - 2 words per row (cyclic DIF stages of length 2^N)
    const uint64_t* dit;       // D - 2 words per row (cyclic DIT stages)
    const uint64_t* kernel;    // 2^N words per row (forward or inverse Rader kernel)
    const uint64_t* scale;     // one word per row: Montgomery 1 / 2^N
    const uint64_t* in_perm;   // D words, shared: [0, g^0, g^1, ...]
    const uint64_t* out_perm;  // D words, shared: [0, g^0, g^-1, ...]
};

struct HeightTables {
    const uint64_t* stages;   // H - 1 words per row
    const uint64_t* twist_a;  // H words per row: first width half
    const uint64_t* twist_b;  // H words per row: second width half
};

class SerialBackend4D final : public LimbExecutor4D {
public:
    SerialBackend4D(int32_t log_width, int32_t width, int32_t log_height, int32_t height, int32_t log_depth_count,
                    int32_t depth_length, int32_t depth_count, int64_t limb_size, int64_t tiled_limb_size);

    int32_t log_width() const { return log_width_; }
    int32_t width() const { return width_; }
    int32_t log_height() const { return log_height_; }
    int32_t height() const { return height_; }
    int32_t log_depth_count() const { return log_depth_count_; }
    int32_t depth_length() const { return depth_length_; }
    int32_t depth_count() const { return depth_count_; }
    int64_t limb_size() const { return limb_size_; }
    int64_t tiled_limb_size() const { return tiled_limb_size_; }
    int64_t words(bool tiled) const { return tiled ? tiled_limb_size_ : limb_size_; }
    using LimbExecutor4D::words;

    // Element-wise loops (m = 2q, c a per-row constant, h = q >> 1): the LimbExecutor4D makers of the same
    // primitives, run at once, but for the height-tiled products and copies, which have no job form.
    void mont_enter(const Poly4& in, const Poly4& out, const uint64_t* c, const uint64_t* q, const uint64_t* qp, int n,
                    int64_t count, int a = 0, int b = 0);
    void make_signed(const Poly4& in, const Poly4& out, const uint64_t* q, const uint64_t* h, int n, int64_t count);
    void mont_mult(const Poly4& a, const Poly4& b, const Poly4& out, const uint64_t* q, const uint64_t* qp, int n,
                   bool tiled, int a0 = 0, int b0 = 0);
    // a full, b height-tiled: every b word multiplies the H words of a at its (depth, width) position.
    void mont_mult_tiled_by_height(const Poly4& a, const Poly4& b, const Poly4& out, const uint64_t* q,
                                   const uint64_t* qp, int n, int a0 = 0, int b0 = 0);
    void add_tiled(const Poly4& a, const Poly4& b, const Poly4& out, const uint64_t* m, int n);
    void reduce(const Poly4& in, const Poly4& out, const uint64_t* q, int n);
    void sub_tiled(const Poly4& a, const Poly4& b, const Poly4& out, const uint64_t* m, int n, int a0, int k, int o);
    void mont_matmul(const Poly4& A, const Poly4& B, const Poly4& out, const uint64_t* q, const uint64_t* m,
                     const uint64_t* qp, int n);
    void mont_enter_tiled(const Poly4& src, const Poly4& out, const uint64_t* c, const uint64_t* q, const uint64_t* qp,
                          int n, int k, int o);
    void mont_enter_tiled_add(const Poly4& src, const Poly4& acc, const uint64_t* c, const uint64_t* m,
                              const uint64_t* q, const uint64_t* qp, int n, int k, int o);
    void mont_enter_tiled_add_reduce(const Poly4& src, const Poly4& acc, const uint64_t* c, const uint64_t* m,
                                     const uint64_t* q, const uint64_t* qp, int n, int k, int o);
    void mont_sub(const Poly4& a, const Poly4& b, const Poly4& out, const uint64_t* m, const uint64_t* q, int n,
                  bool tiled);
    void mont_mult_add(const Poly4& a, const Poly4& b, const Poly4& acc, const uint64_t* m, const uint64_t* q,
                       const uint64_t* qp, int n, int a0 = 0, int b0 = 0);
    void mont_sub_enter(const Poly4& a, const Poly4& b, const Poly4& out, const uint64_t* c, const uint64_t* m,
                        const uint64_t* q, const uint64_t* qp, int n, int a0 = 0, int b0 = 0, int o = 0);
    void mont_sub_tiled_enter(const Poly4& a, const Poly4& b, const Poly4& out, const uint64_t* c, const uint64_t* m,
                              const uint64_t* q, const uint64_t* qp, int n, int a0, int k, int o);
    void mont_enter_exit(const Poly4& in, const Poly4& out, const uint64_t* c, const uint64_t* q, const uint64_t* qp,
                         int n, bool tiled, int a = 0, int b = 0);
    void mont_enter_exit_reduce(const Poly4& in, const Poly4& out, const uint64_t* c, const uint64_t* q,
                                const uint64_t* qp, int n);
    void mont_add(const Poly4& a, const Poly4& b, const Poly4& out, const uint64_t* m, const uint64_t* q, int n,
                  bool tiled, int a0 = 0, int b0 = 0, int o = 0);
    void make_unsigned(const Poly4& in, const Poly4& out, const uint64_t* q, int n, bool tiled);
    void tile_unsigned(const Poly4& src, const Poly4& out, const uint64_t* q, int n, bool tiled, int k = 0, int o = 0);
    void negate(const Poly4& in, const Poly4& out, const uint64_t* q, int n);
    void zero_fill(const Poly4& poly, int n, int64_t count, int f = 0);
    // The sampler's draws, at once.
    void add_uniform(Poly4* out, RandomSampler& sampler, uint64_t bound, int64_t offset, int64_t count,
                     int32_t row) override;
    void add_uniform_tiled_by_height(Poly4* out, RandomSampler& sampler, uint64_t bound, int64_t offset, int64_t count,
                                     int32_t shift, int32_t row) override;
    void add_discrete_gaussian(Poly4* out, RandomSampler& sampler, int64_t count) override;
    // The executor's forms of the loops below, with the host tables (serial_steps_4d.cpp).
    void add_mont_mult_tiled_by_height(const Poly4* a, const Poly4* b, Poly4* out, const TablesAt& t, int32_t n,
                                       int32_t a0, int32_t b0) override;
    void add_mont_matmul(const Poly4* a, const Poly4* b, Poly4* out, const TablesAt& t, int32_t n) override;
    void add_transpose(const Poly4* in, Poly4* out, int32_t n) override;
    void add_width_permute(const Poly4* in, Poly4* out, const PermutationParameters4D& index,
                           const PermutationParameters4D& sign, int32_t n) override;
    void add_height_permute(const Poly4* in, Poly4* out, const PermutationParameters4D& index,
                            const PermutationParameters4D& sign, int32_t n) override;
    void add_depth_permute(const Poly4* in, Poly4* out, const PermutationParameters4D& index, int32_t n) override;
    void add_width_transform(const Poly4* in, Poly4* out, const TablesAt& t, int32_t n, bool inverse) override;
    void add_split_transform(const Poly4* in, Poly4* out, const TablesAt& t, int32_t n, bool inverse) override;
    void add_height_transform(const Poly4* in, Poly4* out, const TablesAt& t, int32_t n, bool inverse) override;
    void add_depth_transform(const Poly4* in, Poly4* out, const TablesAt& t, int32_t n, bool inverse) override;
    void copy(const Poly4& in, const Poly4& out, int n, int a = 0, int b = 0);

    // Transforms; input row a + i, output row b + i (in place when the operands are the same rows).
    void width_ntt(const Poly4& in, const Poly4& out, const uint64_t* twiddles, const uint64_t* m, const uint64_t* q,
                   const uint64_t* qp, int n, bool tiled, int a = 0, int b = 0);
    void width_intt(const Poly4& in, const Poly4& out, const uint64_t* twiddles, const uint64_t* m, const uint64_t* q,
                    const uint64_t* qp, int n, bool tiled, int a = 0, int b = 0);
    // The length-2 butterfly between the two width halves of every depth slice; one twiddle per row.
    void split_ntt(const Poly4& in, const Poly4& out, const uint64_t* twiddle, const uint64_t* m, const uint64_t* q,
                   const uint64_t* qp, int n, int a = 0, int b = 0);
    void split_intt(const Poly4& in, const Poly4& out, const uint64_t* twiddle, const uint64_t* m, const uint64_t* q,
                    const uint64_t* qp, int n, int a = 0, int b = 0);
    void height_ntt(const Poly4& in, const Poly4& out, const HeightTables& t, const uint64_t* m, const uint64_t* q,
                    const uint64_t* qp, int n, int a = 0, int b = 0);
    void height_intt(const Poly4& in, const Poly4& out, const HeightTables& t, const uint64_t* m, const uint64_t* q,
                     const uint64_t* qp, int n, int a = 0, int b = 0);
    // Rader transform along the depth axis (forward or inverse by the kernel in t).
    void depth_ntt(const Poly4& in, const Poly4& out, const DepthTables& t, const uint64_t* m, const uint64_t* q,
                   const uint64_t* qp, int n, bool tiled, int a = 0, int b = 0);

    // Permutations (no moduli): row i to row i.
    void transpose(const Poly4& in, const Poly4& out, int n);
    void width_permute(const Poly4& in, const Poly4& out, const int32_t* index, const int32_t* sign, int n, bool tiled);
    void height_permute(const Poly4& in, const Poly4& out, const int32_t* index, const int32_t* sign, int n);
    void depth_permute(const Poly4& in, const Poly4& out, const int32_t* index, int n, bool tiled);

    // Conversions over L values.
    double max_absolute(const double* values) const;
    void add_round_to_row(const double* values, Poly4* out) override;
    void add_double_to_rns(const double* values, Poly4* out, const uint64_t* q, int32_t n) override;
    void add_row_to_double(const Poly4* in, double* values) override;
    void add_crt_to_double(const Poly4* in, double* values, const DecodeParameters4D& tables, const uint64_t* q,
                           int32_t n) override;

private:
    // One kernel call per row, no task objects.
    void run_limb_job(std::unique_ptr<Job>& job, bool reads_output_rows) override {
        (void)reads_output_rows;
        job->run_here(limb_words());
    }
    int64_t* rader_work();

    int32_t log_width_;
    int32_t width_;
    int32_t log_height_;
    int32_t height_;
    int32_t log_depth_count_;
    int32_t depth_length_;
    int32_t depth_count_;
    int64_t limb_size_;
    int64_t tiled_limb_size_;
    // The Rader work rows, made on first use and kept: a fresh 1 MB per call would cost page faults.
    std::vector<int64_t> rader_work_;
};

}  // namespace ostrel::fhe
