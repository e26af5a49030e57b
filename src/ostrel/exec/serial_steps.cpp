// SerialStepExecutor: each step runs its SerialBackend loop at once, on the calling thread.
#include <algorithm>
#include <vector>

#include "ostrel/exec/random_sampler.h"
#include "ostrel/exec/serial_backend.h"

namespace ostrel::fhe {

// Runs the polynomial steps of an FHE pipeline, from sampling and encoding through basis
// conversion to key products, by handing operands straight to backend_ or to the caller's sampler.
// Nothing is queued, so the order of calls is the order of effects: a step that reads another's
// output must be called after it. Most methods only forward their arguments. Work is added around
// the call where a sample needs copying, a length is derived from the FFT size, residues need
// reducing first, or spread coefficients need packing.
void SerialStepExecutor::add_copy_to_polynomial(const int64_t* values, ResiduePolynomial* polynomial, int32_t count) {
    backend_.copy_to_polynomial(values, polynomial, count);
}

// The two offsets do different jobs: output_offset picks the row of out where writing starts,
// while offset goes to the sampler unchanged. With output_offset 2 and offset 4096, the sampler
// gets the start of row 2 and the number 4096. A negative output_offset would wrap to a huge row
// index in the cast.
void SerialStepExecutor::add_uniform(ResiduePolynomial* out, RandomSampler& sampler, uint64_t bound, int64_t offset,
                                     int64_t count, int32_t output_offset) {
    sampler.sample_uniform(out->row(static_cast<size_t>(output_offset)), bound, offset, count);
}

void SerialStepExecutor::add_discrete_gaussian(Polynomial* out, RandomSampler& sampler, int64_t count) {
    // The sampler returns an owning buffer, which lives until the copy below is done. The copy
    // fills the first count entries from row 0, so count must fit the storage there; zero copies
    // nothing.
    const auto values = sampler.sample_gaussian(count);
    std::copy_n(values.get(), count, out->row(0));
}

void SerialStepExecutor::add_sparse_ternary(const ResiduePolynomial* in, ResiduePolynomial* out, int32_t h) {
    backend_.sparse_ternary(in, out, h);
}

void SerialStepExecutor::add_pre_permute(const RealPolynomial* slots, RealPolynomial* out, const uint64_t* table,
                                         int32_t slot_count) {
    backend_.pre_permute(slots->data(), out, table, slot_count);
}

// Complex-slot counterpart of the overload above: the input element type differs, but the output
// is still a RealPolynomial.
void SerialStepExecutor::add_pre_permute(const PolynomialBaseInterface<std::complex<double>>* slots,
                                         RealPolynomial* out, const uint64_t* table, int32_t slot_count) {
    backend_.pre_permute(slots->data(), out, table, slot_count);
}

void SerialStepExecutor::add_permute_after_ifft(const RealPolynomial* values, double* out, const uint64_t* table,
                                                double factor) {
    // The element count is half the FFT length, not a caller's argument: a length of 8192 gives
    // 4096, so table and out must be sized to match.
    backend_.permute_after_ifft(values, out, table, backend_.fft_length() / 2, factor);
}

void SerialStepExecutor::add_permute_after_ifft(const RealPolynomial* values, std::complex<double>* out,
                                                const uint64_t* table, double factor) {
    backend_.permute_after_ifft(values, out, table, backend_.fft_length() / 2, factor);
}

void SerialStepExecutor::add_double_to_rns_with_scale(const RealPolynomial* in, ResiduePolynomial* out,
                                                      const uint64_t* q, int32_t count, long double scale) {
    backend_.double_to_rns_with_scale(in, out, q, count, scale);
}

void SerialStepExecutor::add_rns_to_double(ResiduePolynomial* rows, RealPolynomial* out,
                                           const DecodeConstants& constants, int32_t count) {
    // Input and output are both rows, so this reduction overwrites the caller's residues. It must
    // come before either conversion below, which reads the reduced values.
    backend_.limbs().add_element<MakeUnsignedReduce2QToQJob>({.a = rows, .out = rows}, {.q = constants.moduli}, count,
                                                             {}, backend_.fft_length());
    // The half_product pointer is dereferenced only in the first branch, so it must be set
    // whenever power_of_two_row is false.
    if (!constants.power_of_two_row)
        backend_.rns_to_double(rows, out, constants.moduli, *constants.product, *constants.half_product,
                               *constants.factors, constants.constant, count);
    else
        backend_.rns_to_double_with_power_of_two(rows, out, constants.moduli, *constants.product, *constants.factors,
                                                 constants.constant, count);
}

void SerialStepExecutor::add_encode_spread_rows(const RealPolynomial* coefficients, SpreadSupport spread,
                                                long double scale, ResiduePolynomial* out, const RowConstants& rows) {
    // Packs every gap-th coefficient into a dense array for the backend. Support 4 with gap 8
    // reads indices 0, 8, 16 and 24, so (support - 1) * gap must lie inside the polynomial. The
    // array dies on return, which suits a backend that finishes within the call.
    std::vector<double> gathered(static_cast<size_t>(spread.support));
    // Widening u to 64 bits before multiplying keeps the index from overflowing 32-bit arithmetic.
    for (int32_t u = 0; u < spread.support; ++u)
        gathered[static_cast<size_t>(u)] = coefficients->data()[int64_t{u} * spread.gap];
    backend_.encode_spread_rows(gathered.data(), spread.support, scale, out, rows);
}

void SerialStepExecutor::add_power_of_two_from_3_rns_chains(const ResiduePolynomial* in, ResiduePolynomial* out,
                                                            const uint64_t* m, const uint64_t* q,
                                                            const uint64_t* q_prime, const uint64_t* half,
                                                            const uint64_t* c, const uint64_t* e, int32_t in_row,
                                                            int32_t out_row) {
    backend_.power_of_two_from_3_rns_chains(in, out, m, q, q_prime, half, c, e, in_row, out_row);
}

void SerialStepExecutor::add_power_of_two_from_2_rns_chains(const ResiduePolynomial* in, ResiduePolynomial* out,
                                                            const uint64_t* m, const uint64_t* q,
                                                            const uint64_t* q_prime, const uint64_t* half,
                                                            const uint64_t* c, const uint64_t* e, int32_t in_row,
                                                            int32_t out_row) {
    backend_.power_of_two_from_2_rns_chains(in, out, m, q, q_prime, half, c, e, in_row, out_row);
}

// With a single chain, q_prime, c and e are not needed, unlike in the two- and three-chain forms.
void SerialStepExecutor::add_power_of_two_from_1_rns_chain(const ResiduePolynomial* in, ResiduePolynomial* out,
                                                           const uint64_t* m, const uint64_t* q, const uint64_t* half,
                                                           int32_t in_row, int32_t out_row) {
    backend_.power_of_two_from_1_rns_chain(in, out, m, q, half, in_row, out_row);
}

void SerialStepExecutor::add_inverse_ntt_exit(const ResiduePolynomial* in, ResiduePolynomial* out,
                                              const SwitchingBasisConstants& basis) {
    backend_.inverse_ntt_exit(in, out, basis);
}

void SerialStepExecutor::add_switching_products(const SwitchingBasisConstants& basis, const SwitchingProducts& work) {
    backend_.switching_products(basis, work);
}

// The caller owns row_scratch and must keep it valid for the call; since steps run one after
// another, the next step can reuse it.
void SerialStepExecutor::add_divide_by_special_primes(ResiduePolynomial* y, ResiduePolynomial* z,
                                                      const uint64_t* const* inverses, const ResiduePolynomial* addend,
                                                      int64_t* row_scratch, const SwitchingBasisConstants& basis) {
    backend_.divide_by_special_primes(y, z, inverses, addend, row_scratch, basis);
}

void SerialStepExecutor::add_extend_digit_rows(const DigitExtension& digit, const RowConstants& rows) {
    backend_.extend_digit_rows(digit, rows);
}

void SerialStepExecutor::add_key_pair_dot(const KeyPairDot& work, const RowConstants& rows) {
    backend_.key_pair_dot(work, rows);
}

// Both descriptors are passed by reference and used before returning, so they need not outlive the
// call.
void SerialStepExecutor::add_tensor_product(const TensorOperands& operands, const RowConstants& rows) {
    backend_.tensor_product(operands, rows);
}

}  // namespace ostrel::fhe
