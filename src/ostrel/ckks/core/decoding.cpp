// Decoding of the CKKS engine core: residue rows back to centred integer coefficients (directly for one
// prime, by Chinese remaindering for several), then to doubles evaluated at the slot roots by the inverse
// FFT and divided by the level scale.
#include <stdexcept>

#include "ostrel/ckks/core/ckks_engine_core.h"
#include "ostrel/ckks/core/decode_parameters.h"
#include "ostrel/ckks/core/row_checks.h"
#include "ostrel/kernels/dcheck.h"
#include "ostrel/data/polynomial.h"
#include "ostrel/data/unit_texts.h"

namespace ostrel::fhe {

namespace {

// The factor is formed in extended precision, then rounded once to the double the kernels take.
double inverse_scale(long double scale) { return static_cast<double>(1.0L / scale); }

// Runs the shared second half of a decode for real or complex output. The coefficients stay owned
// here until finish_operation returns; freeing them earlier would pull them away from steps that
// are staged but have not run.
template <class Out>
void decode_to(CKKSEngineCore& core, CKKSEngineCore::PreparedDecode prepared, Out* out) {
    auto coefficients = core.scratch(std::move(prepared.coefficients));
    core.coefficients_to_slots(coefficients.get(), out, prepared.scale);
    core.finish_operation();
    // Every step that reads the coefficients has run: they go at once.
    coefficients.take().reset();
}

}  // namespace

// Turns the residues into M centred doubles and returns them with the scale still to be divided
// out. It only stages the work: the caller must run coefficients_to_slots and finish the operation
// before the values can be read.
CKKSEngineCore::PreparedDecode CKKSCoreCodec::prepare_decode(const UnitPlaintext& plaintext) {
    const DataFlags flags = plaintext.flags();
    const int32_t id = plaintext.moduli_id();
    const bool extended = is_extended(flags) != 0;
    const int32_t g = parameters_.chain_count(id, extended);
    // The rescaled bit selects between two scales for the same level; taking the wrong one would
    // multiply every decoded slot by a constant factor.
    const long double scale = is_rescaled(flags) != 0 ? context_.rescaled_level_scale(plaintext.level())
                                                      : context_.level_scale(plaintext.level());
    if (g == 0) throw std::runtime_error("A plaintext needs at least one chain to be decoded.");
    const uint64_t* moduli = context_.moduli(id, false);
    long double product = 1;
    for (int32_t i = 0; i < g; ++i) product *= static_cast<long double>(moduli[i]);
    // The product is formed in floating point because it is needed only for its size and would
    // overflow 64 bits with, say, two 40-bit moduli. A scale of 2^40 over a single 30-bit modulus
    // is refused here, since the scaled message could wrap around the modulus.
    if (scale > product)
        throw std::invalid_argument("Overflow due to large ckks_scale and small unit plaintext modulus.");

    const int32_t m = context_.fft_length();
    const int32_t n = context_.coeff_count();
    auto coefficients = scratch(new_double_polynomial(m));
    auto decode_parameters = scratch(context_.new_decode_parameters(g, id));
    // Host memory reports no device, so the tables then stay on the host only.
    if (const auto device = limbs().memory_device()) decode_parameters->to_device(device);

    ResiduePolynomial* rows = view(plaintext, 0);
    auto staged = scratch(std::unique_ptr<Polynomial>());
    if (m < n) {
        // Only every (N / M)-th coefficient carries the message.
        staged.reset(new_polynomial(id, parameters_.row_count(id, extended), flags, m));
        // Only the g rows that take part in the reconstruction are shortened. From here on rows
        // points to a private copy, which the centring below may overwrite.
        compress_polynomial(rows, staged.get(), g);
        rows = staged.get();
    }
    // With one modulus no remaindering is needed: centring maps a residue in the upper half to a
    // negative integer, for example 15 modulo 17 to -2, and a cast finishes the job.
    if (g == 1) {
        // The centring writes its rows, and the plaintext keeps its residues.
        if (!staged) {
            // Reached only when no shortened copy was made, so the full row length n is right for
            // this one.
            staged.reset(new_polynomial(id, 1, flags, n));
            copy_rows(rows, staged.get(), 1, 0, 0);
            rows = staged.get();
        }
        make_signed(rows, rows, id, m);
        cast_int64_to_double(rows, coefficients.get(), 1);
    } else {
        rns_to_double(rows, coefficients.get(), *decode_parameters, id, g, m);
    }
    // take moves the coefficients out of their scratch holder, so they outlive this method while
    // the staged rows and the tables do not.
    return PreparedDecode{scale, coefficients.take()};
}

// The row already holds signed integers, so there is no centring, no remaindering and no check of
// the scale against a modulus: the values are cast directly, after shortening when M is below N.
// The scale is taken from the rescaled table whatever the flags say.
CKKSEngineCore::PreparedDecode CKKSCoreCodec::prepare_decode_light(const UnitLightPlaintext& plaintext) {
    const int32_t m = context_.fft_length();
    auto coefficients = scratch(new_double_polynomial(m));
    ResiduePolynomial* row = polynomial_of(plaintext, 0);
    if (m == context_.coeff_count()) {
        cast_int64_to_double(row, coefficients.get(), 1);
    } else {
        auto staged = scratch(new_polynomial(plaintext.moduli_id(), 1, plaintext.flags(), m));
        compress_polynomial(row, staged.get(), 1);
        cast_int64_to_double(staged.get(), coefficients.get(), 1);
    }
    return PreparedDecode{context_.rescaled_level_scale(plaintext.level()), coefficients.take()};
}

void CKKSCoreCodec::rns_to_double(ResiduePolynomial* rows, DoublePolynomial* coefficients,
                                  const DecodeParameters2D& parameters, int32_t id, int32_t g, int32_t m) {
    OSTREL_DCHECK(basis_has_rows(parameters_, id, 0, g) && m == context_.fft_length());
    DecodeConstants constants;
    constants.moduli = steps().table_at(BasisTable::moduli, {id});
    constants.power_of_two_row = (context_.moduli(id, false)[0] & 1) == 0;
    // This and the next two lines store addresses inside parameters, not copies. The step may run
    // later, so the tables must live until then; prepare_decode sees to that by holding them in a
    // scratch holder.
    constants.product = &parameters.product();
    constants.half_product = &parameters.half_product();
    constants.factors = &parameters.crt_factors();
    constants.constant = parameters.montgomery_constant();
    constants.device_tables = parameters.device_tables();
    steps().add_rns_to_double(rows, coefficients, constants, g);
}

// The order is fixed: the skewer writes into a new polynomial, the bit reversal arranges the input
// for the inverse FFT, and the last step puts results into slot order and applies the scale. As
// the work is done in that new polynomial, the input coefficients remain unchanged.
void CKKSCoreCodec::coefficients_to_slots(const DoublePolynomial* coefficients, double* out, long double scale) {
    auto s = scratch(apply_skewer(coefficients));
    bit_reversal_permute(s.get());
    inverse_fft(s.get(), s.get());
    permute_after_ifft(s.get(), out, scale);
}

void CKKSCoreCodec::coefficients_to_slots(const DoublePolynomial* coefficients, std::complex<double>* out,
                                          long double scale) {
    auto s = scratch(apply_skewer(coefficients));
    bit_reversal_permute(s.get());
    inverse_fft(s.get(), s.get());
    permute_after_ifft(s.get(), out, scale);
}

void CKKSCoreCodec::permute_after_ifft(const DoublePolynomial* values, double* out, long double scale) {
    // The reciprocal is passed on, so a scale of 2^40 reaches the kernel as the factor 2^-40.
    steps().add_permute_after_ifft(values, out, tables().position_to_slot(), inverse_scale(scale));
}

void CKKSCoreCodec::permute_after_ifft(const DoublePolynomial* values, std::complex<double>* out, long double scale) {
    steps().add_permute_after_ifft(values, out, tables().position_to_slot(), inverse_scale(scale));
}

// The output must have room for one value per slot and must lie in memory the core's steps can
// write; decode obtains such a pointer from write_to_host.
void CKKSCoreCodec::decode_into(const UnitPlaintext& plaintext, double* out) {
    decode_to(*this, prepare_decode(plaintext), out);
}

void CKKSCoreCodec::decode_complex_into(const UnitPlaintext& plaintext, std::complex<double>* out) {
    decode_to(*this, prepare_decode(plaintext), out);
}

void CKKSCoreCodec::decode_light_into(const UnitLightPlaintext& plaintext, double* out) {
    decode_to(*this, prepare_decode_light(plaintext), out);
}

void CKKSCoreCodec::decode_complex_light_into(const UnitLightPlaintext& plaintext, std::complex<double>* out) {
    decode_to(*this, prepare_decode_light(plaintext), out);
}

namespace {

// The slot values of a decode in a host vector, written through the core's memory (limbs().write_to_host).
template <class T, class Fill>
std::vector<T> decoded_values(CKKSEngineCore& core, Fill fill) {
    std::vector<T> values(static_cast<size_t>(core.context().slot_count()));
    // The size is counted in doubles, and a complex value is two of them: 4 slots give 4 words for
    // real output and 8 for complex. The casts below rely on the standard layout of std::complex
    // as two adjacent doubles.
    const size_t words = values.size() * (sizeof(T) / sizeof(double));
    // The lambda must write through the pointer it receives, not through values.data(), because
    // the placement may pass a buffer of its own and copy the result back afterwards.
    core.placement().write_to_host(reinterpret_cast<double*>(values.data()), words,
                                   [&](double* out) { fill(reinterpret_cast<T*>(out)); });
    return values;
}

}  // namespace

std::vector<double> CKKSCoreCodec::decode(const UnitPlaintext& plaintext) {
    return decoded_values<double>(*this, [&](double* out) { decode_into(plaintext, out); });
}

std::vector<std::complex<double>> CKKSCoreCodec::decode_complex(const UnitPlaintext& plaintext) {
    return decoded_values<std::complex<double>>(
        *this, [&](std::complex<double>* out) { decode_complex_into(plaintext, out); });
}

std::vector<double> CKKSCoreCodec::decode_light(const UnitLightPlaintext& plaintext) {
    return decoded_values<double>(*this, [&](double* out) { decode_light_into(plaintext, out); });
}

std::vector<std::complex<double>> CKKSCoreCodec::decode_complex_light(const UnitLightPlaintext& plaintext) {
    return decoded_values<std::complex<double>>(
        *this, [&](std::complex<double>* out) { decode_complex_light_into(plaintext, out); });
}

}  // namespace ostrel::fhe
