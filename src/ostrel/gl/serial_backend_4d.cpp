/*
 * Carries out the 4D polynomial operations on the host, over n rows with one modulus per row.
 * Element-wise operations pack their operands, constant tables and row offsets into a job
 * description for add_element, while transforms, permutations and matrix products call the kernels
 * directly on row pointers. Row offsets move only the data: constant tables are read from entry 0,
 * so a caller working on later moduli passes tables that already start there. Sizes are fixed at
 * construction, and the tiled flag selects limbs that hold one word per width and depth position
 * instead of height_ words. The work buffer of depth_ntt is kept between calls.
 */
#include "ostrel/gl/serial_backend_4d.h"

#include <algorithm>
#include <cmath>

#include "ostrel/exec/random_sampler.h"
#include "ostrel/exec/rns_to_double.h"
#include "ostrel/gl/decode_parameters_4d.h"
#include "ostrel/kernels/gl_permutations.h"
#include "ostrel/kernels/gl_transforms.h"
#include "ostrel/kernels/limb_kernels.h"
#include "ostrel/kernels/montgomery.h"
#include "ostrel/kernels/rns_conversion.h"

namespace ostrel::fhe {

namespace {

// The kernels take signed words, while the tables are unsigned. Entries below 2^63 keep their
// value in the cast.
inline int64_t s(const uint64_t* table, int i) { return static_cast<int64_t>(table[i]); }

}  // namespace

// The base receives both limb sizes narrowed to 32 bits, so they must fit in int32_t; the 64-bit
// copies kept here drive the loops over whole limbs.
SerialBackend4D::SerialBackend4D(int32_t log_width, int32_t width, int32_t log_height, int32_t height,
                                 int32_t log_depth_count, int32_t depth_length, int32_t depth_count, int64_t limb_size,
                                 int64_t tiled_limb_size)
    : LimbExecutor4D(static_cast<int32_t>(limb_size), static_cast<int32_t>(tiled_limb_size)),
      log_width_(log_width),
      width_(width),
      log_height_(log_height),
      height_(height),
      log_depth_count_(log_depth_count),
      depth_length_(depth_length),
      depth_count_(depth_count),
      limb_size_(limb_size),
      tiled_limb_size_(tiled_limb_size) {}

// ---- element-wise loops: the described jobs, run at once ----

namespace {

// Job operands need a non-const output pointer, but these methods receive outputs as const
// references. Constness covers just the polynomial object: row() is const and still returns
// writable words, as the direct kernel calls below rely on.
Poly4* out_of(const Poly4& p) { return const_cast<Poly4*>(&p); }

}  // namespace

// The word count comes from the caller here instead of from the limb size, and must fit in 32
// bits. a is the first input row and b the first output row, so b is stored in the out offset, not
// in the offset of a second operand.
void SerialBackend4D::mont_enter(const Poly4& in, const Poly4& out, const uint64_t* c, const uint64_t* q,
                                 const uint64_t* qp, int n, int64_t count, int a, int b) {
    add_element<MontEnterJob>({.a = &in, .out = out_of(out)}, {.c = c, .q = q, .q_prime = qp}, n, {.a = a, .out = b},
                              static_cast<int32_t>(count));
}

void SerialBackend4D::make_signed(const Poly4& in, const Poly4& out, const uint64_t* q, const uint64_t* h, int n,
                                  int64_t count) {
    add_element<MakeSignedJob>({.a = &in, .out = out_of(out)}, {.q = q, .half_q = h}, n, {},
                               static_cast<int32_t>(count));
}

// tiled changes just the number of words per row, through words(). a0 and b0 shift the two inputs;
// no output offset is given, unlike in mont_add.
void SerialBackend4D::mont_mult(const Poly4& a, const Poly4& b, const Poly4& out, const uint64_t* q, const uint64_t* qp,
                                int n, bool tiled, int a0, int b0) {
    add_element<MontMultJob>({&a, &b, out_of(out)}, {.q = q, .q_prime = qp}, n, {.a = a0, .b = b0},
                             static_cast<int32_t>(words(tiled)));
}

void SerialBackend4D::mont_mult_tiled_by_height(const Poly4& a, const Poly4& b, const Poly4& out, const uint64_t* q,
                                                const uint64_t* qp, int n, int a0, int b0) {
    // Input rows are a0 + i and b0 + i, but the output row and the modulus both use i. With a0 = 3
    // and n = 2, rows 3 and 4 of a are multiplied under moduli 0 and 1 and written to rows 0 and
    // 1.
    for (int i = 0; i < n; ++i)
        fhe::mont_mult_tiled_by_height(a.row(a0 + i), b.row(b0 + i), out.row(i), s(q, i), s(qp, i), tiled_limb_size_,
                                       height_);
}

// The table m is handed over as the job's two_q constant, here and in the other element-wise
// methods that take an m. Passing the q table in its place would compile just as well, so the
// argument order needs care.
void SerialBackend4D::add_tiled(const Poly4& a, const Poly4& b, const Poly4& out, const uint64_t* m, int n) {
    add_element<AddTiledJob>({&a, &b, out_of(out)}, {.two_q = m}, n, {}, limb_words());
}

void SerialBackend4D::reduce(const Poly4& in, const Poly4& out, const uint64_t* q, int n) {
    add_element<Reduce2QToQJob>({.a = &in, .out = out_of(out)}, {.q = q}, n, {}, limb_words());
}

// The three offsets are positional: a starts at row a0, b at row k and the output at row o. k and
// o keep these roles in the other tiled methods, where k is the source row and o the target row.
void SerialBackend4D::sub_tiled(const Poly4& a, const Poly4& b, const Poly4& out, const uint64_t* m, int n, int a0,
                                int k, int o) {
    add_element<SubTiledJob>({&a, &b, out_of(out)}, {.two_q = m}, n, {a0, k, o}, limb_words());
}

void SerialBackend4D::mont_matmul(const Poly4& A, const Poly4& B, const Poly4& out, const uint64_t* q,
                                  const uint64_t* m, const uint64_t* qp, int n) {
    // Both matrix sizes passed are height_, and h * h is the size of one matrix, so width_ plays
    // no part and each operand has to hold square blocks. With height_ 4 and depth_length_ 3 a row
    // covers 48 words. Making h 64-bit keeps the square from overflowing.
    const int64_t h = height_;
    for (int i = 0; i < n; ++i)
        fhe::mont_matmul(A.row(i), B.row(i), out.row(i), s(q, i), s(m, i), s(qp, i), h, h, depth_length_, h * h);
}

void SerialBackend4D::mont_enter_tiled(const Poly4& src, const Poly4& out, const uint64_t* c, const uint64_t* q,
                                       const uint64_t* qp, int n, int k, int o) {
    add_element<MontEnterTiledJob>({.a = &src, .out = out_of(out)}, {.c = c, .q = q, .q_prime = qp}, n,
                                   {.a = k, .out = o}, limb_words());
}

void SerialBackend4D::mont_enter_tiled_add(const Poly4& src, const Poly4& acc, const uint64_t* c, const uint64_t* m,
                                           const uint64_t* q, const uint64_t* qp, int n, int k, int o) {
    // The accumulator is passed as the output alone, with no second input for its earlier words.
    // The o offset therefore selects the accumulator's rows, while k selects the source.
    add_element<MontEnterTiledAddJob>({.a = &src, .out = out_of(acc)}, {.c = c, .two_q = m, .q = q, .q_prime = qp}, n,
                                      {.a = k, .out = o}, limb_words());
}

void SerialBackend4D::mont_enter_tiled_add_reduce(const Poly4& src, const Poly4& acc, const uint64_t* c,
                                                  const uint64_t* m, const uint64_t* q, const uint64_t* qp, int n,
                                                  int k, int o) {
    add_element<MontEnterTiledAddReduce2QToQJob>({.a = &src, .out = out_of(acc)},
                                                 {.c = c, .two_q = m, .q = q, .q_prime = qp}, n, {.a = k, .out = o},
                                                 limb_words());
}

void SerialBackend4D::mont_sub(const Poly4& a, const Poly4& b, const Poly4& out, const uint64_t* m, const uint64_t* q,
                               int n, bool tiled) {
    add_element<MontSubReduce2QToQJob>({&a, &b, out_of(out)}, {.two_q = m, .q = q}, n, {},
                                       static_cast<int32_t>(words(tiled)));
}

void SerialBackend4D::mont_mult_add(const Poly4& a, const Poly4& b, const Poly4& acc, const uint64_t* m,
                                    const uint64_t* q, const uint64_t* qp, int n, int a0, int b0) {
    add_element<MontMultAddJob>({&a, &b, out_of(acc)}, {.two_q = m, .q = q, .q_prime = qp}, n, {.a = a0, .b = b0},
                                limb_words());
}

void SerialBackend4D::mont_sub_enter(const Poly4& a, const Poly4& b, const Poly4& out, const uint64_t* c,
                                     const uint64_t* m, const uint64_t* q, const uint64_t* qp, int n, int a0, int b0,
                                     int o) {
    // The subtraction and the multiplication by c are one job, so no intermediate polynomial is
    // needed and the constants of both steps travel together.
    add_element<MontSubEnterReduce2QToQJob>({&a, &b, out_of(out)}, {.c = c, .two_q = m, .q = q, .q_prime = qp}, n,
                                            {a0, b0, o}, limb_words());
}

void SerialBackend4D::mont_sub_tiled_enter(const Poly4& a, const Poly4& b, const Poly4& out, const uint64_t* c,
                                           const uint64_t* m, const uint64_t* q, const uint64_t* qp, int n, int a0,
                                           int k, int o) {
    add_element<MontSubTiledEnterJob>({&a, &b, out_of(out)}, {.c = c, .two_q = m, .q = q, .q_prime = qp}, n, {a0, k, o},
                                      limb_words());
}

void SerialBackend4D::mont_enter_exit(const Poly4& in, const Poly4& out, const uint64_t* c, const uint64_t* q,
                                      const uint64_t* qp, int n, bool tiled, int a, int b) {
    add_element<MontEnterExitJob>({.a = &in, .out = out_of(out)}, {.c = c, .q = q, .q_prime = qp}, n,
                                  {.a = a, .out = b}, static_cast<int32_t>(words(tiled)));
}

void SerialBackend4D::mont_enter_exit_reduce(const Poly4& in, const Poly4& out, const uint64_t* c, const uint64_t* q,
                                             const uint64_t* qp, int n) {
    add_element<MontEnterExitReduce2QToQJob>({.a = &in, .out = out_of(out)}, {.c = c, .q = q, .q_prime = qp}, n, {},
                                             limb_words());
}

void SerialBackend4D::mont_add(const Poly4& a, const Poly4& b, const Poly4& out, const uint64_t* m, const uint64_t* q,
                               int n, bool tiled, int a0, int b0, int o) {
    add_element<MontAddReduce2QToQJob>({&a, &b, out_of(out)}, {.two_q = m, .q = q}, n, {a0, b0, o},
                                       static_cast<int32_t>(words(tiled)));
}

void SerialBackend4D::make_unsigned(const Poly4& in, const Poly4& out, const uint64_t* q, int n, bool tiled) {
    add_element<MakeUnsignedReduce2QToQJob>({.a = &in, .out = out_of(out)}, {.q = q}, n, {},
                                            static_cast<int32_t>(words(tiled)));
}

void SerialBackend4D::tile_unsigned(const Poly4& src, const Poly4& out, const uint64_t* q, int n, bool tiled, int k,
                                    int o) {
    add_element<TileUnsignedReduce2QToQJob>({.a = &src, .out = out_of(out)}, {.q = q}, n, {.a = k, .out = o},
                                            static_cast<int32_t>(words(tiled)));
}

void SerialBackend4D::negate(const Poly4& in, const Poly4& out, const uint64_t* q, int n) {
    add_element<NegateMakeUnsignedJob>({.a = &in, .out = out_of(out)}, {.q = q}, n, {}, limb_words());
}

void SerialBackend4D::zero_fill(const Poly4& poly, int n, int64_t count, int f) {
    add_zero_fill(out_of(poly), n, count, f);
}

void SerialBackend4D::add_uniform(Poly4* out, RandomSampler& sampler, uint64_t bound, int64_t offset, int64_t count,
                                  int32_t row) {
    // The draw happens inside this call and writes straight into the row, so the values are there
    // on return and the order of calls decides which part of the sampler's stream each row gets.
    sampler.sample_uniform(out->row(static_cast<size_t>(row)), bound, offset, count);
}

void SerialBackend4D::add_uniform_tiled_by_height(Poly4* out, RandomSampler& sampler, uint64_t bound, int64_t offset,
                                                  int64_t count, int32_t shift, int32_t row) {
    // Each value is repeated 1 << shift times in a run: with count 4 and shift 3, value 2 fills
    // words 16 to 23 and the draw covers 32 words. The row must have room for count << shift
    // words.
    sampler.sample_uniform_tiled(out->row(static_cast<size_t>(row)), bound, offset, count, 1 << shift, 1);
}

void SerialBackend4D::add_discrete_gaussian(Poly4* out, RandomSampler& sampler, int64_t count) {
    // The sampler returns its own buffer, which is copied and then freed on return. Row 0 alone is
    // written, so other rows keep their content and row 0 must hold at least count words.
    const std::unique_ptr<int64_t[]> values = sampler.sample_gaussian(count);
    std::copy(values.get(), values.get() + count, out->row(0));
}

void SerialBackend4D::copy(const Poly4& in, const Poly4& out, int n, int a, int b) {
    add_copy(&in, out_of(out), n, a, b);
}

void SerialBackend4D::width_ntt(const Poly4& in, const Poly4& out, const uint64_t* twiddles, const uint64_t* m,
                                const uint64_t* q, const uint64_t* qp, int n, bool tiled, int a, int b) {
    // Neighbours along the width lie group words apart, because the height positions of one width
    // position are contiguous. With width 8 and height 4 the group is 4 and a depth slice has 32
    // words; tiled, the group is 1 and the slice 8.
    const int64_t group = tiled ? 1 : height_;
    const int64_t slice = group * width_;
    for (int i = 0; i < n; ++i) {
        // A transform of size width_ uses width_ - 1 twiddles per modulus, for width 8 the 1 + 2 +
        // 4 of its three stages. Modulus 2 then starts at entry 14, whatever the row offsets a and
        // b are.
        const uint64_t* table = twiddles + int64_t{i} * (width_ - 1);
        for (int32_t d = 0; d < depth_length_; ++d)
            ntt_rows(in.row(a + i) + d * slice, out.row(b + i) + d * slice, table, s(m, i), s(q, i), s(qp, i), width_,
                     log_width_, group);
    }
}

void SerialBackend4D::width_intt(const Poly4& in, const Poly4& out, const uint64_t* twiddles, const uint64_t* m,
                                 const uint64_t* q, const uint64_t* qp, int n, bool tiled, int a, int b) {
    // Slices and table offsets follow width_ntt exactly, so both directions need the same table
    // layout and the same tiled setting for a given polynomial.
    const int64_t group = tiled ? 1 : height_;
    const int64_t slice = group * width_;
    for (int i = 0; i < n; ++i) {
        const uint64_t* table = twiddles + int64_t{i} * (width_ - 1);
        for (int32_t d = 0; d < depth_length_; ++d)
            intt_rows(in.row(a + i) + d * slice, out.row(b + i) + d * slice, table, s(m, i), s(q, i), s(qp, i), width_,
                      log_width_, group);
    }
}

void SerialBackend4D::split_ntt(const Poly4& in, const Poly4& out, const uint64_t* twiddle, const uint64_t* m,
                                const uint64_t* q, const uint64_t* qp, int n, int a, int b) {
    // This is a transform of size 2, with one stage and one twiddle per modulus, whose two
    // elements are the halves of a depth slice. With width 8 and height 4 the slice has 32 words,
    // so word 0 is paired with word 16 and word 15 with word 31.
    const int64_t slice = int64_t{width_} * height_;
    for (int i = 0; i < n; ++i)
        for (int32_t d = 0; d < depth_length_; ++d)
            ntt_rows(in.row(a + i) + d * slice, out.row(b + i) + d * slice, twiddle + i, s(m, i), s(q, i), s(qp, i), 2,
                     1, slice / 2);
}

void SerialBackend4D::split_intt(const Poly4& in, const Poly4& out, const uint64_t* twiddle, const uint64_t* m,
                                 const uint64_t* q, const uint64_t* qp, int n, int a, int b) {
    // The halves are grouped as in split_ntt, so words slice / 2 apart are combined again.
    const int64_t slice = int64_t{width_} * height_;
    for (int i = 0; i < n; ++i)
        for (int32_t d = 0; d < depth_length_; ++d)
            intt_rows(in.row(a + i) + d * slice, out.row(b + i) + d * slice, twiddle + i, s(m, i), s(q, i), s(qp, i), 2,
                      1, slice / 2);
}

void SerialBackend4D::height_ntt(const Poly4& in, const Poly4& out, const HeightTables& t, const uint64_t* m,
                                 const uint64_t* q, const uint64_t* qp, int n, int a, int b) {
    // Height positions are contiguous, so a depth slice is width_ runs of height_ words and each
    // run is transformed by itself. Per modulus the stage table takes height_ - 1 entries but each
    // twist table takes height_, hence the different strides. There is no tiled form, since a
    // tiled limb has no height axis to transform.
    const int64_t slice = int64_t{width_} * height_;
    for (int i = 0; i < n; ++i)
        for (int32_t d = 0; d < depth_length_; ++d)
            twisted_cyclic_ntt(in.row(a + i) + d * slice, out.row(b + i) + d * slice,
                               t.stages + int64_t{i} * (height_ - 1), t.twist_a + int64_t{i} * height_,
                               t.twist_b + int64_t{i} * height_, s(m, i), s(q, i), s(qp, i), height_, log_height_,
                               width_);
}

void SerialBackend4D::height_intt(const Poly4& in, const Poly4& out, const HeightTables& t, const uint64_t* m,
                                  const uint64_t* q, const uint64_t* qp, int n, int a, int b) {
    // The three tables are stepped as in height_ntt, so a HeightTables for this direction must use
    // the same strides per modulus.
    const int64_t slice = int64_t{width_} * height_;
    for (int i = 0; i < n; ++i)
        for (int32_t d = 0; d < depth_length_; ++d)
            twisted_cyclic_intt(in.row(a + i) + d * slice, out.row(b + i) + d * slice,
                                t.stages + int64_t{i} * (height_ - 1), t.twist_a + int64_t{i} * height_,
                                t.twist_b + int64_t{i} * height_, s(m, i), s(q, i), s(qp, i), height_, log_height_,
                                width_);
}

int64_t* SerialBackend4D::rader_work() {
    // The buffer is sized for a full limb plus depth_count_ words, which also covers the smaller
    // tiled case. Since the sizes never change, the first call allocates and later calls reuse the
    // words, leftovers included; zeroing happens only on growth. The buffer belongs to this
    // object, so two depth transforms must not run on it at the same time.
    const auto need = static_cast<size_t>(depth_length_) * width_ * height_ + depth_count_;
    if (rader_work_.size() < need) rader_work_.assign(need, 0);
    return rader_work_.data();
}

void SerialBackend4D::depth_ntt(const Poly4& in, const Poly4& out, const DepthTables& t, const uint64_t* m,
                                const uint64_t* q, const uint64_t* qp, int n, bool tiled, int a, int b) {
    // Depth is the outermost axis, so slice is the distance between neighbouring depth positions
    // and the kernel receives the whole limb instead of one slice per call.
    const int64_t slice = tiled ? width_ : int64_t{width_} * height_;
    const int32_t L = depth_count_;
    int64_t* work = rader_work();
    // Rader's method turns a transform of prime length into a cyclic convolution. Per modulus i
    // the stage tables advance by L - 1 entries, the kernel by L and the scale by one, while both
    // permutations are shared because the order of positions does not depend on the modulus.
    for (int i = 0; i < n; ++i)
        rader_ntt(in.row(a + i), out.row(b + i), t.dif + int64_t{i} * (L - 1), t.dit + int64_t{i} * (L - 1),
                  s(t.scale, i), t.kernel + int64_t{i} * L, t.in_perm, t.out_perm, s(m, i), s(q, i), s(qp, i), L,
                  depth_length_, log_depth_count_, slice, work);
}

void SerialBackend4D::transpose(const Poly4& in, const Poly4& out, int n) {
    // Rows map one to one from 0, and each depth slice is transposed separately, so words never
    // move between depth positions.
    for (int i = 0; i < n; ++i) transpose_blocks(in.row(i), out.row(i), width_, height_, depth_length_);
}

void SerialBackend4D::width_permute(const Poly4& in, const Poly4& out, const int32_t* index, const int32_t* sign, int n,
                                    bool tiled) {
    // The same index and sign tables serve each row and depth slice. No modulus is passed, so a
    // sign change can only be a plain integer one. Group and slice have the meaning they have in
    // width_ntt.
    const int64_t group = tiled ? 1 : height_;
    const int64_t slice = group * width_;
    for (int i = 0; i < n; ++i)
        for (int32_t d = 0; d < depth_length_; ++d)
            width_rotate_rows(in.row(i) + d * slice, out.row(i) + d * slice, index, sign, width_, group);
}

void SerialBackend4D::height_permute(const Poly4& in, const Poly4& out, const int32_t* index, const int32_t* sign,
                                     int n) {
    // Permuting along the height needs the full layout, so slice has no tiled variant here, unlike
    // in width_permute and depth_permute.
    const int64_t slice = int64_t{width_} * height_;
    for (int i = 0; i < n; ++i)
        for (int32_t d = 0; d < depth_length_; ++d)
            height_rotate_rows(in.row(i) + d * slice, out.row(i) + d * slice, index, sign, width_, height_);
}

void SerialBackend4D::depth_permute(const Poly4& in, const Poly4& out, const int32_t* index, int n, bool tiled) {
    // Whole depth slices are moved, so one kernel call handles a row and slice is the number of
    // words that travel together. No sign table is involved.
    const int64_t slice = tiled ? width_ : int64_t{width_} * height_;
    for (int i = 0; i < n; ++i) depth_rotate_slices(in.row(i), out.row(i), index, depth_length_, slice);
}

double SerialBackend4D::max_absolute(const double* values) const {
    // Starting from 0 makes an empty limb return 0, and the values -5.5 and 3 return 5.5. A NaN
    // compares false inside std::max and is passed over, so the result does not reveal one.
    double largest = 0;
    for (int64_t j = 0; j < limb_size_; ++j) largest = std::max(largest, std::fabs(values[j]));
    return largest;
}

void SerialBackend4D::add_round_to_row(const double* values, Poly4* out) {
    int64_t* row = out->row(0);
    // llround rounds halves away from zero whatever the rounding mode: 2.5 becomes 3 and -2.5
    // becomes -3. Values must fit in int64_t, which max_absolute can establish beforehand. Only
    // row 0 is filled.
    for (int64_t j = 0; j < limb_size_; ++j) row[j] = std::llround(values[j]);
}

void SerialBackend4D::add_double_to_rns(const double* values, Poly4* out, const uint64_t* q, int32_t n) {
    // The conversion takes a plain array of row pointers, which has to last only for the call.
    // Output rows 0 to n - 1 pair with moduli 0 to n - 1, and the range 0 to limb_size_ covers the
    // full limb.
    std::vector<int64_t*> rows(n);
    for (int i = 0; i < n; ++i) rows[i] = out->row(i);
    fhe::double_to_rns(values, rows.data(), reinterpret_cast<const int64_t*>(q), n, 0, limb_size_);
}

void SerialBackend4D::add_row_to_double(const Poly4* in, double* values) {
    const int64_t* row = in->row(0);
    // Integers up to 2^53 in magnitude convert exactly; larger ones are rounded to a nearby
    // double.
    for (int64_t j = 0; j < limb_size_; ++j) values[j] = static_cast<double>(row[j]);
}

void SerialBackend4D::add_crt_to_double(const Poly4* in, double* values, const DecodeParameters4D& tables,
                                        const uint64_t* q, int32_t n) {
    std::vector<const int64_t*> rows(n);
    for (int i = 0; i < n; ++i) rows[i] = in->row(i);
    // The factors are held in a local vector so that the pointer passed below stays valid until
    // the conversion ends.
    const std::vector<WideUInt> factors = tables.coefficients();
    // All n residues of a word are combined into one double, so the product, half product and
    // factors in tables must belong to the same n moduli, in the same order, as q.
    rns_to_double(rows.data(), values, reinterpret_cast<const int64_t*>(q), tables.product(), tables.half_product(),
                  factors.data(), tables.product_q_prime(), n, 0, limb_size_);
}

}  // namespace ostrel::fhe
