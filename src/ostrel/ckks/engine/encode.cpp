// Encoding of real and complex vectors and buffers into plaintexts of slot-count units: the public
// encode operations, the flag-taking encoders that arithmetic uses to meet a ciphertext's form,
// and the one-unit encoder.
#include <algorithm>
#include <complex>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

#include "ostrel/ckks/core/ckks_engine_core.h"
#include "ostrel/ckks/engine/ckks_engine.h"
#include "ostrel/cuda/cuda_device.h"
#include "ostrel/ckks/engine/operation_frame.h"
#include "ostrel/ckks/engine/operation_names.h"
#include "ostrel/ckks/engine/text_units.h"

namespace ostrel::fhe {

namespace {

using Complex = std::complex<double>;

// These four overloads give the templates below one name for the core's separate real and complex
// encoders, so that the element type picks the encoder. Only the pointer forms take `on_device`,
// which encode_buffer fills from the padded copy; it defaults to false for ordinary host memory.
std::unique_ptr<UnitPlaintext> core_encode(CKKSEngineCore& core, const double* values, int level, bool extended,
                                           bool rescaled, bool on_device = false) {
    return core.encode(values, level, extended, rescaled, on_device);
}

std::unique_ptr<UnitPlaintext> core_encode(CKKSEngineCore& core, const Complex* values, int level, bool extended,
                                           bool rescaled, bool on_device = false) {
    return core.encode_complex(values, level, extended, rescaled, on_device);
}

// The vector forms serve encode_unit, whose values always come in a host vector, so they have no
// `on_device`.
std::unique_ptr<UnitPlaintext> core_encode(CKKSEngineCore& core, const std::vector<double>& values, int level,
                                           bool extended, bool rescaled) {
    return core.encode(values, level, extended, rescaled);
}

std::unique_ptr<UnitPlaintext> core_encode(CKKSEngineCore& core, const std::vector<Complex>& values, int level,
                                           bool extended, bool rescaled) {
    return core.encode_complex(values, level, extended, rescaled);
}

// One unit: at most n values, zero-padded by the core; no move and no end step of its own.
template <class T>
UnitPlaintext* encode_unit(CKKSEngine& engine, const std::vector<T>& values, int level, DataFlags flags, bool limit,
                           std::string_view name) {
    // The frame is opened first because every check below reports under its name.
    OperationFrame frame(engine, name);
    engine.check_input_length(frame.name(), values);
    // `limit` chooses which level check applies: encode_vector passes true, so its units meet the
    // same target-level check as the whole vector; with false the level is checked against the
    // parameters instead.
    if (limit)
        engine.check_target_level(frame.name(), level, 0);
    else
        engine.check_parameter_level(frame.name(), level);
    engine.check_values(frame.name(), values, level, is_rescaled(flags) != 0);
    auto unit = core_encode(engine.core(), values, level, is_extended(flags) != 0, is_rescaled(flags) != 0);
    // ntt_unit gives a second unit, so `unit` keeps ownership of the first and frees it on return.
    // Without the flag the unit itself is released to the caller.
    if (is_ntt(flags)) return engine.ntt_unit(unit.get());  // the coefficient-form unit goes with `unit`
    return unit.release();
}

// The unit split of a vector: max(1, ceil(len / n)) units, each encoded from its own values.
template <class T>
Plaintext* encode_vector(CKKSEngine& engine, const std::vector<T>& values, int level, DataFlags flags,
                         std::string_view name) {
    // All checks run on the whole vector before the first unit is encoded, so a refusal leaves no
    // partial work. Each unit later opens a frame of its own inside this one, through encode_unit.
    OperationFrame frame(engine, name);
    engine.check_target_level(frame.name(), level, 0);
    engine.check_values(frame.name(), values, level, is_rescaled(flags) != 0);
    // The 1 weighs a plaintext; encrypt_values passes 2 for a ciphertext. The row count depends on
    // the rescaled flag, so the flag has to match the one used for encoding.
    engine.check_units_fit_memory(frame.name(), static_cast<int64_t>(values.size()), 1,
                                  engine.level_rows(level, is_rescaled(flags) != 0));
    const size_t n = static_cast<size_t>(engine.slot_count());
    // With n = 4, five values give (5 + 3) / 4 = 2 units and four values give 1. An empty vector
    // gives 0, which the max raises to 1, so the result always has a unit.
    const size_t unit_count = std::max<size_t>(1, (values.size() + n - 1) / n);
    UnitList<UnitPlaintext> units;
    for (size_t i = 0; i < unit_count; ++i) {
        // Both ends are clamped to the vector's size. With n = 4 and ten values, the third unit
        // runs from 8 to min(10, 12) = 10 and holds two values. For an empty vector both ends are
        // begin(), and the slice is empty.
        const auto first = values.begin() + static_cast<std::ptrdiff_t>(std::min(values.size(), i * n));
        const auto last = values.begin() + static_cast<std::ptrdiff_t>(std::min(values.size(), (i + 1) * n));
        units.add(engine.encode_to_unit_plaintext(std::vector<T>(first, last), level, flags, true));
    }
    frame.end();
    return units.gather().release();
}

// Buffers: full units are read straight from the caller's memory, a short last unit from a
// zero-padded copy; one lane per unit. The extended bit is ignored.
template <class T>
Plaintext* encode_buffer(CKKSEngine& engine, const T* values, int count, int level, DataFlags flags) {
    // encode_buffer_core comes here without the checks of encode_buffer_operation, so the sign is
    // tested again. A negative count would otherwise skip the loop and gather no units at all.
    if (count < 0) throw std::invalid_argument("A value buffer cannot have a negative count.");
    CKKSEngineCore& core = engine.core();
    const bool rescaled = is_rescaled(flags) != 0;
    const int64_t n = engine.slot_count();
    UnitList<UnitPlaintext> units;
    std::vector<PaddedSlots<T>> padded;  // kept until the work that reads them has run
    // A count of zero yields one unit of n zeros, in line with the empty vector. `values` is not
    // read on this path.
    if (count == 0) {
        const std::vector<T> zeros(static_cast<size_t>(n));
        units.add(core_encode(core, zeros.data(), level, false, rescaled));
    } else {
        core.join_lanes();
        // With n = 4 and a count of 10, the starts are 0, 4 and 8 and the lengths 4, 4 and 2.
        // `start` is 64-bit, so adding n past a count near the int limit does not overflow.
        for (int64_t start = 0; start < count; start += n) {
            padded.push_back(core.pad_to_slot_count(values + start, std::min<int64_t>(n, count - start)));
            // The device fill of a short unit is queued on its lane; it has to run before the unit is read,
            // on whichever lane reads it.
            if (core.is_gpu()) {
                core.finish_operation();
                const PaddedSlots<T>& last = padded.back();
                // The fill may have been made on another device than the one current now; that
                // device is then waited for by itself before the unit is read.
                if (last.on_device && last.device != core.current_device()) last.device->sync();
            }
            // Extended is passed as false whatever the flags say. The pointer and `on_device` come
            // from the same padded entry and must stay paired, because the flag tells the core how
            // to read that pointer.
            units.add(core_encode(core, padded.back().data(), level, false, rescaled, padded.back().on_device));
            core.next_lane();
        }
    }
    // This has to come before the function returns, since `padded` is destroyed then and queued
    // work may still be reading from it.
    core.finish_operation();
    std::unique_ptr<Plaintext> plaintext = units.gather();
    // ntt reads the old plaintext before reset frees it, because the argument is evaluated first.
    // The transform is applied once to the gathered plaintext, not unit by unit as in
    // encode_vector.
    if (is_ntt(flags)) plaintext.reset(engine.ntt(plaintext.get()));
    return plaintext.release();
}

template <class T>
Plaintext* encode_buffer_operation(CKKSEngine& engine, const T* values, int count, int level, DataFlags flags,
                                   std::string_view name) {
    // The checked entry to encode_buffer. The count is checked before the values, since
    // check_values is given the count along with the pointer.
    OperationFrame frame(engine, name);
    engine.check_target_level(frame.name(), level, 0);
    engine.check_value_count(frame.name(), count);
    engine.check_values(frame.name(), values, count, level, is_rescaled(flags) != 0);
    engine.check_units_fit_memory(frame.name(), count, 1, engine.level_rows(level, is_rescaled(flags) != 0));
    return engine.encode_buffer_core(values, count, level, flags);
}

}  // namespace

// ---- Slots ----

Plaintext* CKKSEngine::encode(const std::vector<double>& values, int level) {
    // Flags of 0 mean neither extended nor rescaled, and the result stays in coefficient form.
    return encode_with_flags(values, level, 0);
}

Plaintext* CKKSEngine::encode(const std::vector<std::complex<double>>& values, int level) {
    return encode_with_flags(values, level, 0);
}

Plaintext* CKKSEngine::encode(const double* values, int count, int level) {
    return encode_with_flags(values, count, level, 0);
}

Plaintext* CKKSEngine::encode(const std::complex<double>* values, int count, int level) {
    return encode_with_flags(values, count, level, 0);
}

// ---- Encoders of the other operations ----

Plaintext* CKKSEngine::encode_with_flags(const std::vector<double>& values, int level, DataFlags flags) {
    // The operation name is the only thing the double and complex forms choose for themselves; the
    // rest follows from the element type.
    return encode_vector(*this, values, level, flags, op_name::encode_double_vector);
}

Plaintext* CKKSEngine::encode_with_flags(const std::vector<std::complex<double>>& values, int level, DataFlags flags) {
    return encode_vector(*this, values, level, flags, op_name::encode_complex_double_vector);
}

Plaintext* CKKSEngine::encode_with_flags(const double* values, int count, int level, DataFlags flags) {
    return encode_buffer_operation(*this, values, count, level, flags, op_name::encode_double_buffer);
}

Plaintext* CKKSEngine::encode_with_flags(const std::complex<double>* values, int count, int level, DataFlags flags) {
    return encode_buffer_operation(*this, values, count, level, flags, op_name::encode_complex_double_buffer);
}

// Opens no frame and checks nothing but a negative count. A caller has to have checked level,
// values and memory already, as encode_buffer_operation does.
Plaintext* CKKSEngine::encode_buffer_core(const double* values, int count, int level, DataFlags flags) {
    return encode_buffer(*this, values, count, level, flags);
}

Plaintext* CKKSEngine::encode_buffer_core(const std::complex<double>* values, int count, int level, DataFlags flags) {
    return encode_buffer(*this, values, count, level, flags);
}

// More than a slot count of values is refused here instead of being split; encode_vector does the
// splitting and calls this once per unit.
UnitPlaintext* CKKSEngine::encode_to_unit_plaintext(const std::vector<double>& values, int level, DataFlags flags,
                                                    bool limit) {
    return encode_unit(*this, values, level, flags, limit, op_name::encode_double_vector_to_unit_plaintext);
}

UnitPlaintext* CKKSEngine::encode_to_unit_plaintext(const std::vector<std::complex<double>>& values, int level,
                                                    DataFlags flags, bool limit) {
    return encode_unit(*this, values, level, flags, limit, op_name::encode_complex_double_vector_to_unit_plaintext);
}

}  // namespace ostrel::fhe
