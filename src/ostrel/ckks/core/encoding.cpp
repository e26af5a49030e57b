// Encoding of the CKKS engine core: slot values to message coefficients by the canonical embedding's FFT,
// then scaled and truncated into the residues of a basis; with its light, diagonal and imaginary-integer
// forms, input padding, matrix diagonals and the tiling of one signed row into residues.
#include <algorithm>
#include <bit>
#include <cstring>
#include <stdexcept>
#include <type_traits>

#include "ostrel/ckks/core/ckks_engine_core.h"
#include "ostrel/data/polynomial.h"
#include "ostrel/data/unit_texts.h"

namespace ostrel::fhe {

namespace {

using ComplexPolynomial = PolynomialBaseInterface<std::complex<double>>;

// The FFT half of encoding, on the pre-permuted slot polynomial v, which it consumes.
std::unique_ptr<DoublePolynomial> finish_slots_to_coefficients(CKKSEngineCore& core,
                                                               std::unique_ptr<DoublePolynomial> slots) {
    auto v = core.scratch(std::move(slots));
    // The transforms below work in place on v, one after the other.
    core.raise_floor();
    core.bit_reversal_permute(v.get());
    core.fft(v.get(), v.get());
    core.normalize(v.get(), v.get());
    auto coefficients = core.scratch(core.apply_twister(v.get()));
    core.finish_operation();
    // Every step that reads v has run, so it goes at once rather than through release (which is left
    // to the handle only when a step throws).
    v.take().reset();
    return coefficients.take();
}

template <class Slots>
std::unique_ptr<UnitPlaintext> to_plaintext(CKKSEngineCore& core, const Slots* slots, int32_t level, bool extended,
                                            bool rescaled, bool key_basis, long double scale) {
    constexpr bool complex = std::is_same_v<Slots, ComplexPolynomial>;
    const CKKSParameters& p = core.parameters();
    const int32_t id = key_basis  ? core.level_key_moduli_id(level - 1)
                       : rescaled ? core.level_moduli_id(level - 1)
                                  : core.level_moduli_id(level);
    DataFlags flags = complex ? data_flag::complex : DataFlags{0};
    if (extended) flags_or_assign(flags, data_flag::extended);
    if (rescaled) flags_or_assign(flags, data_flag::rescaled);
    const int32_t h = p.chain_count(id, extended);
    const int32_t m = core.context().fft_length();
    const int32_t n = core.context().coeff_count();

    auto plaintext = core.scratch(core.new_unit_plaintext(flags, id, 1));
    ResiduePolynomial* rows = core.view(*plaintext, 0);
    if (m == n) {
        auto coefficients = core.scratch(core.slots_to_coefficients(slots));
        core.double_to_rns_with_scale(coefficients.get(), rows, id, h, scale);
    } else {
        // The M coefficients go to every (N / M)-th position; the positions between stay 0.
        auto staged = core.scratch(core.new_polynomial(id, p.row_count(id, extended), flags, m));
        auto coefficients = core.scratch(core.slots_to_coefficients(slots));
        core.double_to_rns_with_scale(coefficients.get(), staged.get(), id, h, scale);
        core.zero_fill(rows, h, 0);
        core.decompress_polynomial(staged.get(), rows, h);
    }
    return plaintext.take();
}

// to_plaintext's rows from coefficients already made; the M-position copy, if any, joins `keep` (freed by the
// caller once the work that reads it is staged).
std::unique_ptr<UnitPlaintext> coefficients_to_rows(CKKSEngineCore& core, const DoublePolynomial* coefficients,
                                                    int32_t id, DataFlags flags, bool extended, long double scale,
                                                    std::vector<Scratch<Polynomial, CKKSEngineCore>>& keep) {
    const int32_t h = core.parameters().chain_count(id, extended);
    const int32_t m = core.context().fft_length();
    auto plaintext = core.scratch(core.new_unit_plaintext(flags, id, 1));
    ResiduePolynomial* rows = core.view(*plaintext, 0);
    if (m == core.context().coeff_count()) {
        core.double_to_rns_with_scale(coefficients, rows, id, h, scale);
    } else {
        keep.push_back(core.scratch(core.new_polynomial(id, core.parameters().row_count(id, extended), flags, m)));
        core.double_to_rns_with_scale(coefficients, keep.back().get(), id, h, scale);
        core.zero_fill(rows, h, 0);
        core.decompress_polynomial(keep.back().get(), rows, h);
    }
    return plaintext.take();
}

template <class Slots>
std::unique_ptr<UnitLightPlaintext> to_light_plaintext(CKKSEngineCore& core, const Slots* slots, bool complex,
                                                       int32_t level) {
    const int32_t id = core.level_moduli_id(level - 1);
    const DataFlags flags = complex ? DataFlags{data_flag::light | data_flag::rescaled | data_flag::complex}
                                    : DataFlags{data_flag::light | data_flag::rescaled};
    const long double scale = core.context().rescaled_level_scale(level);
    const int32_t m = core.context().fft_length();
    const int32_t n = core.context().coeff_count();

    auto plaintext = core.scratch(core.new_unit_light_plaintext(flags, id, level));
    ResiduePolynomial* row = core.polynomial_of(*plaintext, 0);
    if (m == n) {
        auto coefficients = core.scratch(core.slots_to_coefficients(slots));
        core.cast_double_to_int_with_scale(coefficients.get(), row, scale);
    } else {
        auto staged = core.scratch(core.new_polynomial(id, 1, flags, m));
        auto coefficients = core.scratch(core.slots_to_coefficients(slots));
        core.cast_double_to_int_with_scale(coefficients.get(), staged.get(), scale);
        core.zero_fill(row, 1, 0);
        core.decompress_polynomial(staged.get(), row, 1);
    }
    return plaintext.take();
}

long double text_scale(const CKKSContext& context, int32_t level, bool rescaled) {
    return rescaled ? context.rescaled_level_scale(level) : context.level_scale(level);
}

// Values as the executors copy them: words of 8 bytes, a complex value two.
template <class T>
constexpr size_t words(int64_t count) {
    return static_cast<size_t>(count) * (sizeof(T) / sizeof(double));
}

template <class T>
const double* words_of(const T* values) {
    return reinterpret_cast<const double*>(values);
}

template <class T>
double* words_of(T* values) {
    return reinterpret_cast<double*>(values);
}

// A new array of `count` values where the core works: zero-filled on the host, or on the current lane's
// device (unset), freed there in stream order when the last holder lets it go.
template <class T>
SlotArray<T> new_slot_array(CKKSEngineCore& core, int64_t count) {
    SlotArray<T> array;
    const std::shared_ptr<double> storage = core.placement().new_value_array(words<T>(count));
    array.storage = std::shared_ptr<T>(storage, reinterpret_cast<T*>(storage.get()));
    array.device = core.placement().memory_device();
    array.on_device = array.device != nullptr;
    array.values = array.storage.get();
    return array;
}

void fill_zeros(StepExecutor& steps, double* out, int32_t count, int32_t first) {
    steps.add_fill_double(out, 0.0, count, first);
}

void fill_zeros(StepExecutor& steps, std::complex<double>* out, int32_t count, int32_t first) {
    steps.add_fill_complex_double(out, {}, count, first);
}

// The n slot values into the slot polynomial of the core's memory: from the host, or, for values already
// in that memory (`in_memory`), behind the work that wrote them. `count` host values short of n are
// followed by zeros.
template <class T, class Rows>
void upload_slots(CKKSEngineCore& core, StepExecutor& steps, const T* values, int32_t count, Rows* slots,
                  bool in_memory = false) {
    const int32_t n = core.context().slot_count();
    const int32_t given = std::clamp(count, 0, n);
    if (in_memory) {
        core.placement().copy_within(words_of(values), words_of(slots->data()), words<T>(n));
        return;
    }
    core.placement().copy_from_host(words_of(values), words_of(slots->data()), words<T>(given));
    if (given < n) fill_zeros(steps, slots->data(), n - given, given);
}

template <class T>
SlotArray<T> pad_slots(CKKSEngineCore& core, StepExecutor& steps, const T* values, int64_t count) {
    const int64_t n = core.context().slot_count();
    SlotArray<T> padded;
    if (count >= n) {
        padded.values = values;
        return padded;
    }
    padded = new_slot_array<T>(core, n);
    const int64_t given = std::max<int64_t>(count, 0);
    core.placement().copy_from_host(words_of(values), words_of(padded.storage.get()), words<T>(given));
    fill_zeros(steps, padded.storage.get(), static_cast<int32_t>(n - given), static_cast<int32_t>(given));
    return padded;
}

template <class T>
void extract_diagonals(StepExecutor& steps, const T* matrix, T* out, int32_t giants, int32_t babies) {
    if constexpr (std::is_same_v<T, double>)
        steps.add_extract_double_diagonals(matrix, out, giants, babies);
    else
        steps.add_extract_complex_double_diagonals(matrix, out, giants, babies);
}

template <class T>
SlotArray<T> diagonals_of(CKKSEngineCore& core, StepExecutor& steps, const T* matrix, int32_t giants, int32_t babies) {
    const int64_t side = int64_t{giants} * babies;
    SlotArray<T> out = new_slot_array<T>(core, side * side);
    // The diagonals are read from the caller's matrix in the core's memory.
    core.placement().read_from_host(words_of(matrix), words<T>(side * side), [&](const double* in_memory) {
        extract_diagonals(steps, reinterpret_cast<const T*>(in_memory), out.storage.get(), giants, babies);
    });
    return out;
}

}  // namespace

// ---- Pipeline steps ----

std::unique_ptr<DoublePolynomial> CKKSCoreCodec::pre_permute(const RealPolynomial* slots) {
    auto v = scratch(new_double_polynomial(2 * context_.fft_length()));
    steps().add_pre_permute(slots, v.get(), tables().slot_to_position(), context_.slot_count());
    return v.take();
}

std::unique_ptr<DoublePolynomial> CKKSCoreCodec::pre_permute(const ComplexPolynomial* slots) {
    auto v = scratch(new_double_polynomial(2 * context_.fft_length()));
    steps().add_pre_permute(slots, v.get(), tables().slot_to_position(), context_.slot_count());
    return v.take();
}

std::unique_ptr<DoublePolynomial> CKKSCoreCodec::slots_to_coefficients(const RealPolynomial* slots) {
    return finish_slots_to_coefficients(*this, pre_permute(slots));
}

std::unique_ptr<DoublePolynomial> CKKSCoreCodec::slots_to_coefficients(const ComplexPolynomial* slots) {
    return finish_slots_to_coefficients(*this, pre_permute(slots));
}

std::unique_ptr<UnitPlaintext> CKKSCoreCodec::coefficients_to_plaintext(const RealPolynomial* slots, int32_t level,
                                                                        bool extended, bool rescaled, bool key_basis,
                                                                        long double scale) {
    return to_plaintext(*this, slots, level, extended, rescaled, key_basis, scale);
}

std::unique_ptr<UnitPlaintext> CKKSCoreCodec::coefficients_to_plaintext(const ComplexPolynomial* slots, int32_t level,
                                                                        bool extended, bool rescaled, bool key_basis,
                                                                        long double scale) {
    return to_plaintext(*this, slots, level, extended, rescaled, key_basis, scale);
}

std::unique_ptr<UnitLightPlaintext> CKKSCoreCodec::coefficients_to_light_plaintext(const RealPolynomial* slots,
                                                                                   int32_t level) {
    return to_light_plaintext(*this, slots, false, level);
}

std::unique_ptr<UnitLightPlaintext> CKKSCoreCodec::coefficients_to_light_plaintext(const ComplexPolynomial* slots,
                                                                                   int32_t level) {
    return to_light_plaintext(*this, slots, true, level);
}

// ---- Encode members ----
// Each copies the n slot values into a slot polynomial of the core's memory first.

std::unique_ptr<UnitPlaintext> CKKSCoreCodec::encode(const double* values, int32_t level, bool extended, bool rescaled,
                                                     bool on_device) {
    const int32_t n = context_.slot_count();
    auto slots = scratch(new_double_polynomial(n));
    upload_slots(*this, steps(), values, n, slots.get(), on_device);
    auto plaintext =
        coefficients_to_plaintext(slots.get(), level, extended, rescaled, false, text_scale(context_, level, rescaled));
    return plaintext;
}

std::unique_ptr<UnitPlaintext> CKKSCoreCodec::encode(const std::vector<double>& values, int32_t level, bool extended,
                                                     bool rescaled) {
    const auto padded = pad_vector(values, static_cast<size_t>(context_.slot_count()));
    return encode(padded.data(), level, extended, rescaled);
}

std::unique_ptr<UnitPlaintext> CKKSCoreCodec::encode_complex(const std::complex<double>* values, int32_t level,
                                                             bool extended, bool rescaled, bool on_device) {
    const int32_t n = context_.slot_count();
    auto slots = scratch(new_complex_double_polynomial(n));
    upload_slots(*this, steps(), values, n, slots.get(), on_device);
    return coefficients_to_plaintext(slots.get(), level, extended, rescaled, false,
                                     text_scale(context_, level, rescaled));
}

std::unique_ptr<UnitPlaintext> CKKSCoreCodec::encode_complex(const std::vector<std::complex<double>>& values,
                                                             int32_t level, bool extended, bool rescaled) {
    return encode_complex_at_scale(values, level, extended, rescaled, false, text_scale(context_, level, rescaled));
}

std::unique_ptr<UnitPlaintext> CKKSCoreCodec::encode_diagonal(const double* values, int32_t level, bool on_device) {
    const int32_t n = context_.slot_count();
    auto slots = scratch(new_double_polynomial(n));
    upload_slots(*this, steps(), values, n, slots.get(), on_device);
    auto plaintext =
        coefficients_to_plaintext(slots.get(), level, true, true, true, context_.rescaled_level_scale(level));
    return plaintext;
}

std::unique_ptr<UnitPlaintext> CKKSCoreCodec::encode_complex_diagonal(const std::complex<double>* values, int32_t level,
                                                                      bool on_device) {
    const int32_t n = context_.slot_count();
    auto slots = scratch(new_complex_double_polynomial(n));
    upload_slots(*this, steps(), values, n, slots.get(), on_device);
    return coefficients_to_plaintext(slots.get(), level, true, true, true, context_.rescaled_level_scale(level));
}

std::unique_ptr<UnitPlaintext> CKKSCoreCodec::encode_complex_diagonal(const std::vector<std::complex<double>>& values,
                                                                      int32_t level) {
    return encode_complex_at_scale(values, level, true, true, true, context_.rescaled_level_scale(level));
}

std::unique_ptr<UnitPlaintext> CKKSCoreCodec::encode_complex_at_scale(const std::vector<std::complex<double>>& values,
                                                                      int32_t level, bool extended, bool rescaled,
                                                                      bool key_basis, long double scale) {
    const int32_t n = context_.slot_count();
    auto slots = scratch(new_complex_double_polynomial(n));
    upload_slots(*this, steps(), values.data(),
                 static_cast<int32_t>(std::min<size_t>(values.size(), static_cast<size_t>(n))), slots.get());
    auto plaintext = coefficients_to_plaintext(slots.get(), level, extended, rescaled, key_basis, scale);
    return plaintext;
}

bool CKKSCoreCodec::encodes_periodic_on_host() const { return steps().runs_host_steps() && !parameters_.compact(); }

std::unique_ptr<UnitPlaintext> CKKSCoreCodec::encode_periodic_ntt(const std::vector<std::complex<double>>& values,
                                                                  int32_t period, int32_t level, bool extended,
                                                                  bool rescaled, bool key_basis, long double scale) {
    if (period < 1)
        throw std::logic_error(
            "encode_periodic_ntt: needs a host engine and a power-of-two period below the slot count.");
    auto coefficients = scratch(std::move(batch_slots_to_coefficients({&values}).front()));
    auto plaintexts = encode_coefficients({{.coefficients = coefficients.get(), .period = period}}, level, extended,
                                          rescaled, key_basis, scale);
    return std::move(plaintexts.front());
}

std::vector<std::unique_ptr<DoublePolynomial>> CKKSCoreCodec::batch_slots_to_coefficients(
    const std::vector<const std::vector<std::complex<double>>*>& values) {
    const int32_t n = context_.slot_count();
    for (const auto* v : values)
        if (v == nullptr) throw std::logic_error("batch_slots_to_coefficients: a slot vector is missing.");
    std::vector<Scratch<DoublePolynomial, CKKSEngineCore>> coefficients;
    std::vector<Scratch<ComplexDoublePolynomial, CKKSEngineCore>> slots;
    std::vector<Scratch<DoublePolynomial, CKKSEngineCore>> permuted;
    coefficients.reserve(values.size());
    slots.reserve(values.size());
    permuted.reserve(values.size());
    for (const auto* v : values) {
        slots.push_back(scratch(new_complex_double_polynomial(n)));
        upload_slots(*this, steps(), v->data(),
                     static_cast<int32_t>(std::min<size_t>(v->size(), static_cast<size_t>(n))), slots.back().get());
        permuted.push_back(scratch(pre_permute(slots.back().get())));
    }
    // The transforms below work in place on each permuted vector, one after the other.
    raise_floor();
    for (auto& v : permuted) {
        bit_reversal_permute(v.get());
        fft(v.get(), v.get());
        normalize(v.get(), v.get());
        coefficients.push_back(scratch(apply_twister(v.get())));
    }
    finish_operation();
    // Every step that reads them has run, so they go at once rather than through release.
    for (auto& v : permuted) v.take().reset();
    for (auto& s : slots) s.take().reset();
    std::vector<std::unique_ptr<DoublePolynomial>> out;
    out.reserve(coefficients.size());
    for (auto& c : coefficients) out.push_back(c.take());
    return out;
}

std::vector<std::unique_ptr<UnitPlaintext>> CKKSCoreCodec::encode_coefficients(
    const std::vector<CoefficientsToEncode>& batch, int32_t level, bool extended, bool rescaled, bool key_basis,
    long double scale) {
    const int32_t n = context_.slot_count();
    bool any_periodic = false;
    for (const CoefficientsToEncode& item : batch) {
        if (item.coefficients == nullptr) throw std::logic_error("encode_coefficients: coefficients are missing.");
        if (item.period == 0) continue;
        any_periodic = true;
        if (!encodes_periodic_on_host() || item.period < 1 || item.period >= n ||
            !std::has_single_bit(static_cast<uint32_t>(item.period)))
            throw std::logic_error(
                "encode_periodic_ntt: needs a host engine and a power-of-two period below the slot count.");
    }
    const int32_t id = key_basis  ? level_key_moduli_id(level - 1)
                       : rescaled ? level_moduli_id(level - 1)
                                  : level_moduli_id(level);
    const int32_t ntt_id = parameters_.ntt_moduli_id(id);
    const int32_t h = parameters_.chain_count(id, extended);
    const uint64_t* q = context_.moduli(ntt_id, false);
    if (any_periodic &&
        (parameters_.chain_count(ntt_id, extended) != h || !std::equal(q, q + h, context_.moduli(id, false)) ||
         !std::all_of(q, q + h, [](uint64_t m) { return (m & 1) != 0; })))
        throw std::logic_error("encode_periodic_ntt: the basis and its NTT form must share their odd primes.");
    DataFlags flags = data_flag::complex;
    if (extended) flags_or_assign(flags, data_flag::extended);
    if (rescaled) flags_or_assign(flags, data_flag::rescaled);

    // Slots of period p are a polynomial in X^(N / 2p): its 2p coefficients sit at multiples of M / 2p of
    // the M the transform gives; the words between are the transform's rounding noise and are dropped.
    // The others are encoded in coefficient form. Every temporary is kept until all is staged: a release would
    // hold back the work staged after it.
    const int32_t m = context_.fft_length();
    std::vector<Scratch<UnitPlaintext, CKKSEngineCore>> plaintexts;
    std::vector<Scratch<Polynomial, CKKSEngineCore>> staged;
    plaintexts.reserve(batch.size());
    for (const CoefficientsToEncode& item : batch) {
        if (item.period == 0) {
            plaintexts.push_back(
                scratch(coefficients_to_rows(*this, item.coefficients, id, flags, extended, scale, staged)));
            continue;
        }
        const int32_t support = 2 * item.period;
        plaintexts.push_back(scratch(new_unit_plaintext(flags_or(flags, data_flag::ntt), ntt_id, 1)));
        // "parallel": one row a task, each gathering its values itself.
        steps().add_encode_spread_rows(item.coefficients, {.gap = m / support, .support = support}, scale,
                                       view(*plaintexts.back(), 0), {ntt_id}, h);
    }
    std::vector<std::unique_ptr<UnitPlaintext>> out;
    out.reserve(batch.size());
    for (auto& plaintext : plaintexts) out.push_back(plaintext.take());
    return out;
}

std::unique_ptr<UnitLightPlaintext> CKKSCoreCodec::encode_light(const double* values, int32_t level, bool on_device) {
    const int32_t n = context_.slot_count();
    auto slots = scratch(new_double_polynomial(n));
    upload_slots(*this, steps(), values, n, slots.get(), on_device);
    auto plaintext = coefficients_to_light_plaintext(slots.get(), level);
    return plaintext;
}

std::unique_ptr<UnitLightPlaintext> CKKSCoreCodec::encode_complex_light(const std::complex<double>* values,
                                                                        int32_t level, bool on_device) {
    const int32_t n = context_.slot_count();
    auto slots = scratch(new_complex_double_polynomial(n));
    upload_slots(*this, steps(), values, n, slots.get(), on_device);
    auto plaintext = coefficients_to_light_plaintext(slots.get(), level);
    return plaintext;
}

std::unique_ptr<UnitPlaintext> CKKSCoreCodec::imaginary_integer_plaintext(int64_t value, int32_t level, bool rescaled) {
    const DataFlags flags = rescaled ? DataFlags{data_flag::complex | data_flag::rescaled} : data_flag::complex;
    const int32_t id = rescaled ? level_moduli_id(level - 1) : level_moduli_id(level);
    // X^(N/2) takes the value i at every slot root, so value X^(N/2) holds i x value in every slot.
    auto row = scratch(new_monomial_polynomial(value, id, flags, context_.coeff_count()));
    auto plaintext = scratch(new_unit_plaintext(flags, id, 1));
    tile_unsigned_reduce(row.get(), view(*plaintext, 0), id);
    finish_operation();
    // The work that reads the row has run: it goes at once.
    row.take().reset();
    return plaintext.take();
}

// ---- Input preparation ----

PaddedSlots<double> CKKSCoreCodec::pad_to_slot_count(const double* values, int64_t count) {
    return pad_slots(*this, steps(), values, count);
}

PaddedSlots<std::complex<double>> CKKSCoreCodec::pad_to_slot_count(const std::complex<double>* values, int64_t count) {
    return pad_slots(*this, steps(), values, count);
}

// In the host modes the diagonals go from the caller's host matrix into a host array: no row of the
// engine is read or written, so the serial loop owes nothing to the executor. In the GPU modes they
// are a queued job of the lane.
SlotArray<double> CKKSCoreCodec::matrix_to_diagonals(const double* matrix, int32_t giants, int32_t babies) {
    return diagonals_of(*this, steps(), matrix, giants, babies);
}

SlotArray<std::complex<double>> CKKSCoreCodec::complex_matrix_to_diagonals(const std::complex<double>* matrix,
                                                                           int32_t giants, int32_t babies) {
    return diagonals_of(*this, steps(), matrix, giants, babies);
}

// ---- Tiling ----
// A power-of-two modulus 2^k has no residue to make unsigned: its row keeps the low k bits of the
// source row. Such rows lead a compact basis; the rest of the range goes to one loop.

void CKKSCoreCodec::tile_unsigned(const ResiduePolynomial* in, ResiduePolynomial* out, int32_t id, int32_t first,
                                  int32_t count, int32_t in_row, int32_t out_row) {
    const uint64_t* host_moduli = context_.moduli(id, false);
    for (; count > 0 && (host_moduli[first] & 1) == 0; ++first, --count, ++out_row)
        power_of_two_mask(in, out, std::countr_zero(host_moduli[first]), in_row, out_row);
    limbs().add_tile_unsigned(in, out, {id, first}, count, in_row, out_row);
}

void CKKSCoreCodec::tile_unsigned(const ResiduePolynomial* in, ResiduePolynomial* out, int32_t id, int32_t count) {
    tile_unsigned(in, out, id, 0, count, 0, 0);
}

void CKKSCoreCodec::tile_unsigned(const ResiduePolynomial* in, ResiduePolynomial* out, int32_t id) {
    tile_unsigned(in, out, id, 0, parameters_.chain_count(id, false), 0, 0);
}

void CKKSCoreCodec::tile_unsigned_reduce(const ResiduePolynomial* in, ResiduePolynomial* out, int32_t id, int32_t first,
                                         int32_t count, int32_t length, int32_t in_row, int32_t out_row) {
    const uint64_t* host_moduli = context_.moduli(id, false);
    for (; count > 0 && (host_moduli[first] & 1) == 0; ++first, --count, ++out_row)
        power_of_two_mask(in, out, std::countr_zero(host_moduli[first]), in_row, out_row);
    limbs().add_tile_unsigned_reduce(in, out, {id, first}, count, length, in_row, out_row);
}

void CKKSCoreCodec::tile_unsigned_reduce(const ResiduePolynomial* in, ResiduePolynomial* out, int32_t id,
                                         int32_t count) {
    tile_unsigned_reduce(in, out, id, 0, count, context_.coeff_count(), 0, 0);
}

void CKKSCoreCodec::tile_unsigned_reduce(const ResiduePolynomial* in, ResiduePolynomial* out, int32_t id) {
    tile_unsigned_reduce(in, out, id, 0, parameters_.chain_count(id, false), context_.coeff_count(), 0, 0);
}

void CKKSCoreCodec::tile_reduce_signed(const ResiduePolynomial* in, ResiduePolynomial* out, int32_t id) {
    // Every row, power-of-two moduli included, takes the full reduction: it needs no special case.
    const int32_t count = parameters_.chain_count(id, false);
    limbs().add_tile_reduce_signed(in, out, {id}, count, 0, 0);
}

}  // namespace ostrel::fhe
