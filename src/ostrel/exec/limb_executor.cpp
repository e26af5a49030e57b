// The makers of LimbExecutor outside the element table (whose rows share add_element, in the header): each
// checks its operands, fills its job class as the serial loop reads its arguments (constants from the
// work's first row, count limbs of N words) and hands it to the executor.
#include "ostrel/exec/limb_executor.h"

#include <algorithm>
#include <bit>
#include <stdexcept>
#include <vector>

#include "ostrel/data/data_flags.h"
#include "ostrel/kernels/dcheck.h"

namespace ostrel::fhe {

// Provides the host defaults for memory and copies, which a device executor can override, and the
// makers that turn operands and constant tables into jobs. A maker checks row ranges and tables
// first, then fills the job and passes it to run_limb_job, run_ntt_job or run_intt_job, where the
// concrete executor decides when it runs. Jobs carry pointers to polynomials and tables, so these
// must stay alive until a staged or queued job has run. Makers that issue two jobs rely on the
// executor to respect the data dependencies between them.
std::unique_ptr<Polynomial> LimbExecutor::new_polynomial(uint8_t rows, uint32_t length, DataFlags flags,
                                                         uint16_t moduli_id) const {
    return std::make_unique<Polynomial>(rows, length, flags, moduli_id);
}

std::unique_ptr<DoublePolynomial> LimbExecutor::new_double_polynomial(uint32_t n) const {
    return std::make_unique<DoublePolynomial>(n);
}

std::unique_ptr<ComplexDoublePolynomial> LimbExecutor::new_complex_double_polynomial(uint32_t n) const {
    auto p = std::make_unique<ComplexDoublePolynomial>(n);
    // The zeros are written explicitly, so callers may rely on them for host temporaries.
    std::fill_n(p->data(), n, std::complex<double>{});
    return p;
}

std::shared_ptr<double> LimbExecutor::new_value_array(std::size_t n) const {
    // The empty parentheses zero the array. The array deleter is required because
    // shared_ptr<double> would otherwise call plain delete on memory from new[].
    return std::shared_ptr<double>(new double[n](), std::default_delete<double[]>());
}

void LimbExecutor::copy_from_host(const double* host, double* out, std::size_t n) const { std::copy_n(host, n, out); }

// The two ranges must not overlap, since std::copy_n does not promise an order that would preserve
// the source.
void LimbExecutor::copy_within(const double* in, double* out, std::size_t n) const { std::copy_n(in, n, out); }

// The callback works on the host array itself, so there is nothing to copy back and n is not
// needed.
void LimbExecutor::write_to_host(double* host, std::size_t /*n*/, const std::function<void(double*)>& write) {
    write(host);
}

void LimbExecutor::read_from_host(const double* host, std::size_t /*n*/,
                                  const std::function<void(const double*)>& read) {
    read(host);
}

const TableSource& TableHandles::source() const {
    // Turns a handle used before a source was set into an exception instead of a null dereference.
    if (table_source_ == nullptr)
        throw std::logic_error("An executor was handed a table handle without a table source.");
    return *table_source_;
}

// Direction selects just the twiddle table; the moduli tables are the same both ways. The form
// factors pass through unresolved, so the caller must supply them in this executor's memory
// already, or null for a plain transform.
TransformTables LimbExecutor::transform_tables_at(BasisRows at, bool inverse, const uint64_t* form_factors) const {
    return {.twiddles = table_at(inverse ? BasisTable::inverse_twiddles : BasisTable::forward_twiddles, at),
            .two_q = table_at(BasisTable::twice_moduli, at),
            .q = table_at(BasisTable::moduli, at),
            .q_prime = table_at(BasisTable::montgomery_constants, at),
            .form_factors = form_factors};
}

namespace {

// Job input lists hold non-const pointers, so const operands need this cast to be stored beside
// them.
PolynomialInterface* mutable_operand(const PolynomialInterface* p) { return const_cast<PolynomialInterface*>(p); }

// A transform job over count rows of n words from row 0 of in and out.
template <class J>
std::unique_ptr<J> transform_job(const PolynomialInterface* in, PolynomialInterface* out, const TransformTables& tables,
                                 int32_t count, int32_t n) {
    auto job = std::make_unique<J>();
    job->inputs = {mutable_operand(in)};
    job->output = out;
    job->twiddles = tables.twiddles;
    job->double_moduli = tables.two_q;
    job->moduli = tables.q;
    job->mont_constants = tables.q_prime;
    // Row offsets are left at the job's defaults; add_ntt and add_intt set them afterwards, while
    // the fused makers work from row 0.
    job->limb_count = count;
    job->coefficient_count = n;
    // Counting trailing zeros equals the logarithm only for a power of two: 4096 gives 12, but
    // 6144 would give 11.
    job->log_coefficient_count = std::countr_zero(static_cast<uint32_t>(n));
    return job;
}

// Preconditions of the makers, for OSTREL_DCHECK (evaluated once per call, never per word).
// Rows first .. first + count - 1 exist in p and hold at least n words each.
[[maybe_unused]] bool rows_in(const PolynomialInterface* p, int32_t first, int32_t count, int64_t n) {
    // The sum is taken in 64 bits so that a large first row cannot wrap past the check. Rows 2 to
    // 4 (first 2, count 3) need a row_count of at least 5. A count of 0 still requires a non-null
    // polynomial and a valid n.
    return p != nullptr && first >= 0 && count >= 0 && int64_t{first} + count <= p->row_count() && n >= 0 &&
           n <= p->coeff_count();
}

// Every per-row constant table is given when a row reads it.
template <class... Tables>
[[maybe_unused]] bool table_for(int32_t count, const Tables*... tables) {
    // A single null among the tables fails the check, but an empty job may pass nulls because no
    // row reads them.
    return count == 0 || ((tables != nullptr) && ...);
}

// The rows an operand's rule reads: (first, count) of them for count limbs.
[[maybe_unused]] bool rule_rows_in(const PolynomialInterface* p, LimbRow rule, int32_t row, int32_t count, int64_t n) {
    // With count 4 and row 2, source_row needs just row 2, which all limbs share, while the offset
    // rules need rows 2 to 5. The limb and zero rules take no row, so a nonzero one is rejected as
    // a caller's mistake rather than ignored.
    switch (rule) {
        case LimbRow::limb:
            return row == 0 && rows_in(p, 0, count, n);
        case LimbRow::zero:
            return row == 0 && rows_in(p, 0, count > 0 ? 1 : 0, n);
        case LimbRow::source_row:
            return rows_in(p, row, count > 0 ? 1 : 0, n);
        case LimbRow::input_offset_0:
        case LimbRow::input_offset_1:
        case LimbRow::output_offset:
            return rows_in(p, row, count, n);
    }
    // Reached by a value that matches no case above, which then fails the check.
    return false;
}

}  // namespace

int32_t RowGeometry::words(const PolynomialInterface* p) const {
    // The flag is read from the polynomial itself, so two operands of one job can have different
    // row lengths.
    return (p->flags() & data_flag::gl_key_form) != 0 ? slice_words : limb_words;
}

void check_element_job(const ElementRules& rules, int inputs, unsigned tables_read, const ElementOperands& operands,
                       const LimbTables& tables, int32_t count, const ElementRowOffsets& rows, int32_t n) {
    OSTREL_DCHECK(count >= 0);
    OSTREL_DCHECK(rule_rows_in(operands.a, rules.in0, rows.a, count, n));
    // A formula with one input must leave b null and its row at 0, so that a stray second operand
    // is caught instead of being dropped.
    OSTREL_DCHECK(inputs > 1 ? rule_rows_in(operands.b, rules.in1, rows.b, count, n)
                             : operands.b == nullptr && rows.b == 0);
    OSTREL_DCHECK(rule_rows_in(operands.out, rules.out, rows.out, count, n));
    OSTREL_DCHECK(count == 0 || tables.has(tables_read));
}

void check_gather_job(const PolynomialInterface* in, const PolynomialInterface* out, unsigned tables_read,
                      const LimbTables& tables, int32_t count, int32_t n, int64_t in_words) {
    // Input and output rows are measured separately, because a gather may read a different number
    // of words per row than the n it writes.
    OSTREL_DCHECK(count >= 0 && rows_in(in, 0, count, in_words) && rows_in(out, 0, count, n));
    OSTREL_DCHECK(count == 0 || (in != out && tables.has(tables_read)));
}

// Compares starting rows, which is enough because both sides advance by one row per limb. If a is
// the output, read by limb and written from row 2, limb 0 reads row 0 but writes row 2, so the
// result is true. With both starting at row 2, each limb touches its own row and the result is
// false.
bool reads_other_output_rows(const ElementRules& rules, const ElementOperands& operands,
                             const ElementRowOffsets& rows) {
    // Rules other than output_offset write from row 0.
    const int32_t written = rules.out == LimbRow::output_offset ? rows.out : 0;
    const auto other = [&](const PolynomialInterface* p, LimbRow rule, int32_t row) {
        if (p == nullptr || p != operands.out) return false;
        // All limbs read one shared row here, so some limb may overwrite what another still needs.
        // The answer is true even for a job of one limb, since the count is not known at this
        // point.
        if (rule == LimbRow::source_row || rule == LimbRow::zero) return true;
        return (rule == LimbRow::limb ? 0 : row) != written;
    };
    return other(operands.a, rules.in0, rows.a) || other(operands.b, rules.in1, rows.b);
}

void LimbExecutor::add_mont_mult_add_pair(const PairProductOperands& operands, const LimbTables& tables,
                                          int32_t count) {
    // The names bind by position, so they depend on the member order of PairProductOperands.
    const auto [t, key0, key1, acc0, acc1] = operands;
    add_element<MontMultAddJob>({t, key0, acc0}, {.two_q = tables.two_q, .q = tables.q, .q_prime = tables.q_prime},
                                count, {.a = 0, .b = 0});
    // Reads t again after the first job was handed over, so t must not be acc0: the second product
    // could then see words that the first has already changed.
    add_element<MontMultAddJob>({t, key1, acc1}, {.two_q = tables.two_q, .q = tables.q, .q_prime = tables.q_prime},
                                count, {.a = 0, .b = 0});
}

void LimbExecutor::add_mont_enter_add_pair(const PairSumOperands& operands, const LimbTables& tables, int32_t count) {
    // Operand b stays null, as the check for a one-input formula demands; the accumulator is
    // passed as out.
    add_element<MontEnterAddJob>({.a = operands.in0, .out = operands.acc0},
                                 {.c = tables.c, .two_q = tables.two_q, .q = tables.q, .q_prime = tables.q_prime},
                                 count);
    add_element<MontEnterAddJob>({.a = operands.in1, .out = operands.acc1},
                                 {.c = tables.c, .two_q = tables.two_q, .q = tables.q, .q_prime = tables.q_prime},
                                 count);
}

void LimbExecutor::add_add_scalar(const PolynomialInterface* in, PolynomialInterface* out, const uint64_t* c,
                                  int32_t count) {
    OSTREL_DCHECK(rows_in(in, 0, count, limb_length()));
    OSTREL_DCHECK(rows_in(out, 0, count, limb_length()));
    // The job stores this pointer and not the constants, so the array has to live until the job
    // has run.
    OSTREL_DCHECK(table_for(count, c));
    auto job = make_limb_job<AddScalarJob>({in}, out, count, limb_length());
    job->constants = c;
    hand_over(job);
}

// Clears the first n words of rows first_row to first_row + count - 1; words beyond n keep their
// values. The polynomial is listed as both input and output of the job.
void LimbExecutor::add_zero_fill(PolynomialInterface* p, int32_t count, int32_t n, int32_t first_row) {
    OSTREL_DCHECK(rows_in(p, first_row, count, n));
    auto job = make_limb_job<ZeroFillJob>({p}, p, count, n);
    job->output_offset = first_row;
    hand_over(job);
}

void LimbExecutor::add_copy(const PolynomialInterface* in, PolynomialInterface* out, int32_t count, int32_t in_row,
                            int32_t out_row) {
    OSTREL_DCHECK(rows_in(in, in_row, count, limb_length()));
    OSTREL_DCHECK(rows_in(out, out_row, count, limb_length()));
    auto job = make_limb_job<CopyJob>({in}, out, count, limb_length());
    // The two offsets are independent: with in_row 1, out_row 4 and count 2, rows 1 and 2 land in
    // rows 4 and 5.
    job->input_offsets[0] = in_row, job->output_offset = out_row;
    hand_over(job);
}

void LimbExecutor::add_rotate_polynomial(const PolynomialInterface* in, PolynomialInterface* out, const int32_t* index,
                                         const int32_t* sign, int32_t count) {
    OSTREL_DCHECK(rows_in(in, 0, count, limb_length()));
    OSTREL_DCHECK(rows_in(out, 0, count, limb_length()));
    // Index and sign tables are both required as soon as there is a row to rotate.
    OSTREL_DCHECK(table_for(count, index, sign));
    auto job = make_limb_job<RotatePolynomialJob>({in}, out, count, limb_length());
    job->index_table = index, job->sign_table = sign;
    hand_over(job);
}

void LimbExecutor::add_permute_polynomial(const PolynomialInterface* in, PolynomialInterface* out, const int32_t* index,
                                          int32_t count) {
    OSTREL_DCHECK(rows_in(in, 0, count, limb_length()));
    OSTREL_DCHECK(rows_in(out, 0, count, limb_length()));
    // Unlike the rotation, there is no sign table: the job receives an index table alone.
    OSTREL_DCHECK(table_for(count, index));
    auto job = make_limb_job<PermutePolynomialJob>({in}, out, count, limb_length());
    job->index_table = index;
    hand_over(job);
}

void LimbExecutor::add_decompress_polynomial(const PolynomialInterface* in, PolynomialInterface* out, int32_t count) {
    OSTREL_DCHECK(rows_in(in, 0, count, fft_size()));
    OSTREL_DCHECK(rows_in(out, 0, count, limb_length()));
    auto job = make_limb_job<DecompressPolynomialJob>({in}, out, count, fft_size());
    // The job counts the words of the dense side, and stretch is the ratio of the two row lengths:
    // 8192 words over an FFT length of 2048 give 4. The FFT length must be nonzero and divide the
    // row length, as the integer division would drop a remainder.
    job->stretch = limb_length() / fft_size();
    hand_over(job);
}

void LimbExecutor::add_compress_polynomial(const PolynomialInterface* in, PolynomialInterface* out, int32_t count) {
    OSTREL_DCHECK(rows_in(in, 0, count, limb_length()));
    OSTREL_DCHECK(rows_in(out, 0, count, fft_size()));
    // The dense side is now the output, yet the job's count is still fft_size(), so both
    // directions share one meaning of count and stretch.
    auto job = make_limb_job<CompressPolynomialJob>({in}, out, count, fft_size());
    job->stretch = limb_length() / fft_size();
    hand_over(job);
}

// The row offsets select rows of the polynomials and do not move the table pointers, which must
// already start at the entries for the first row processed. No form factors are set, which keeps
// this a plain transform.
void LimbExecutor::add_ntt(const PolynomialInterface* in, PolynomialInterface* out, const uint64_t* twiddles,
                           const uint64_t* two_q, const uint64_t* q, const uint64_t* q_prime, int32_t count,
                           int32_t in_row, int32_t out_row) {
    OSTREL_DCHECK(rows_in(in, in_row, count, limb_length()));
    OSTREL_DCHECK(rows_in(out, out_row, count, limb_length()));
    OSTREL_DCHECK(table_for(count, twiddles, two_q, q, q_prime));
    auto job = transform_job<NTTJob>(in, out, {.twiddles = twiddles, .two_q = two_q, .q = q, .q_prime = q_prime}, count,
                                     limb_length());
    job->input_offset = in_row;
    job->output_offset = out_row;
    // Goes to a hook of its own so that the executor receives the concrete NTTJob. If the executor
    // runs it at once and leaves the pointer filled, the job is deleted when this method returns.
    run_ntt_job(job);
}

void LimbExecutor::add_intt(const PolynomialInterface* in, PolynomialInterface* out, const uint64_t* twiddles,
                            const uint64_t* two_q, const uint64_t* q, const uint64_t* q_prime, int32_t count,
                            int32_t in_row, int32_t out_row) {
    OSTREL_DCHECK(rows_in(in, in_row, count, limb_length()));
    OSTREL_DCHECK(rows_in(out, out_row, count, limb_length()));
    OSTREL_DCHECK(table_for(count, twiddles, two_q, q, q_prime));
    // Expects inverse twiddles from the caller; nothing here can tell them from forward ones.
    auto job = transform_job<INTTJob>(in, out, {.twiddles = twiddles, .two_q = two_q, .q = q, .q_prime = q_prime},
                                      count, limb_length());
    job->input_offset = in_row;
    job->output_offset = out_row;
    run_intt_job(job);
}

void LimbExecutor::add_ntt_fused(const PolynomialInterface* in, const PolynomialInterface* factor,
                                 PolynomialInterface* out, const TransformTables& tables, int32_t count) {
    OSTREL_DCHECK(rows_in(in, 0, count, limb_length()) && rows_in(out, 0, count, limb_length()));
    OSTREL_DCHECK(factor == nullptr || rows_in(factor, 0, count, limb_length()));
    // Form factors are mandatory here, unlike in add_ntt, unless count is 0.
    OSTREL_DCHECK(table_for(count, tables.twiddles, tables.two_q, tables.q, tables.q_prime, tables.form_factors));
    auto job = transform_job<NTTJob>(in, out, tables, count, limb_length());
    job->form_factors = tables.form_factors;
    // An optional factor travels as the second input, so a job without one has a single entry in
    // its input list.
    if (factor != nullptr) job->inputs.push_back(mutable_operand(factor));
    run_ntt_job(job);
}

void LimbExecutor::add_intt_fused(const PolynomialInterface* in, const PolynomialInterface* addend,
                                  PolynomialInterface* out, const TransformTables& tables, int32_t count) {
    OSTREL_DCHECK(rows_in(in, 0, count, limb_length()) && rows_in(out, 0, count, limb_length()));
    OSTREL_DCHECK(addend == nullptr || rows_in(addend, 0, count, limb_length()));
    OSTREL_DCHECK(table_for(count, tables.twiddles, tables.two_q, tables.q, tables.q_prime, tables.form_factors));
    auto job = transform_job<INTTJob>(in, out, tables, count, limb_length());
    job->form_factors = tables.form_factors;
    // The addend takes the second input slot, as the factor does in the forward form, and is
    // checked over the same rows as in and out.
    if (addend != nullptr) job->inputs.push_back(mutable_operand(addend));
    run_intt_job(job);
}

void LimbExecutor::add_rotate_polynomial_unsigned(const PolynomialInterface* in, PolynomialInterface* out,
                                                  const int32_t* index, const int32_t* sign, const uint64_t* q,
                                                  int32_t count) {
    add_rotate_polynomial(in, out, index, sign, count);
    // Works in place on the rows the rotation has just written, so it must come second and the
    // executor must keep that order. The empty offsets are spelled out because the overload that
    // takes a row length needs them.
    add_element<MakeUnsignedReduce2QToQJob>({.a = out, .out = out}, {.q = q}, count, {}, limb_length());
}

}  // namespace ostrel::fhe
