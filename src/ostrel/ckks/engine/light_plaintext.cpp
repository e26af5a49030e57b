// Light plaintexts: encoded values kept as one row of scaled integers per unit, independent of the
// residue basis, for presets whose scale fits 64 bits.
#include <algorithm>
#include <complex>
#include <cstdint>
#include <memory>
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

std::unique_ptr<UnitLightPlaintext> core_encode_light(CKKSEngineCore& core, const double* values, int level,
                                                      bool on_device = false) {
    return core.encode_light(values, level, on_device);
}

std::unique_ptr<UnitLightPlaintext> core_encode_light(CKKSEngineCore& core, const Complex* values, int level,
                                                      bool on_device = false) {
    return core.encode_complex_light(values, level, on_device);
}

// The level (1 to max_level) and the preset's scale, in that order.
void check_light_encoding(CKKSEngine& engine, std::string_view name, int level) {
    engine.check_target_level(name, level, 1);
    engine.check_light_support(name);
}

// The unit split of the plaintext encoders: every unit from its own zero-padded values,
// all on the current lane.
template <class T>
LightPlaintext* encode_light_vector(CKKSEngine& engine, const std::vector<T>& values, int level,
                                    std::string_view name) {
    OperationFrame frame(engine, name);
    check_light_encoding(engine, frame.name(), level);
    engine.check_light_values(frame.name(), values.data(), static_cast<int64_t>(values.size()), level);
    engine.check_units_fit_memory(frame.name(), static_cast<int64_t>(values.size()), 1, 1);
    const size_t n = static_cast<size_t>(engine.slot_count());
    const size_t unit_count = std::max<size_t>(1, (values.size() + n - 1) / n);
    UnitList<UnitLightPlaintext> units;
    std::vector<T> padded(n);
    for (size_t i = 0; i < unit_count; ++i) {
        const size_t first = std::min(values.size(), i * n);
        const size_t last = std::min(values.size(), first + n);
        std::fill(std::copy(values.begin() + first, values.begin() + last, padded.begin()), padded.end(), T{});
        units.add(core_encode_light(engine.core(), padded.data(), level));
    }
    frame.end();
    return units.gather().release();
}

// Full units straight from the caller's memory, a short last one from a zero-padded copy.
template <class T>
LightPlaintext* encode_light_buffer(CKKSEngine& engine, const T* values, int count, int level, std::string_view name) {
    OperationFrame frame(engine, name);
    check_light_encoding(engine, frame.name(), level);
    engine.check_value_count(frame.name(), count);
    engine.check_light_values(frame.name(), values, count, level);
    engine.check_units_fit_memory(frame.name(), count, 1, 1);  // one row of N words per unit
    CKKSEngineCore& core = engine.core();
    const int64_t n = engine.slot_count();
    UnitList<UnitLightPlaintext> units;
    std::vector<PaddedSlots<T>> padded;  // kept until the work that reads them has run
    if (count == 0) {
        const std::vector<T> zeros(static_cast<size_t>(n));
        units.add(core_encode_light(core, zeros.data(), level));
    }
    for (int64_t start = 0; start < count; start += n) {
        padded.push_back(core.pad_to_slot_count(values + start, std::min<int64_t>(n, count - start)));
        // The device fill of a short unit is queued on its lane; it has to run before the unit is read,
        // on whichever lane reads it.
        if (core.is_gpu()) {
            core.finish_operation();
            const PaddedSlots<T>& last = padded.back();
            if (last.on_device && last.device != core.current_device()) last.device->sync();
        }
        units.add(core_encode_light(core, padded.back().data(), level, padded.back().on_device));
    }
    frame.end();
    return units.gather().release();
}

}  // namespace

LightPlaintext* CKKSEngine::encode_to_light_plaintext(const std::vector<double>& values, int level) {
    return encode_light_vector(*this, values, level, op_name::encode_double_vector_to_light_plaintext);
}

LightPlaintext* CKKSEngine::encode_to_light_plaintext(const std::vector<std::complex<double>>& values, int level) {
    return encode_light_vector(*this, values, level, op_name::encode_complex_double_vector_to_light_plaintext);
}

LightPlaintext* CKKSEngine::encode_to_light_plaintext(const double* values, int count, int level) {
    return encode_light_buffer(*this, values, count, level, op_name::encode_double_buffer_to_light_plaintext);
}

LightPlaintext* CKKSEngine::encode_to_light_plaintext(const std::complex<double>* values, int count, int level) {
    return encode_light_buffer(*this, values, count, level, op_name::encode_complex_double_buffer_to_light_plaintext);
}

}  // namespace ostrel::fhe
