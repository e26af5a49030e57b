// Decoding of plaintexts into real or complex values, as new vectors or into a caller's buffer in
// the engine's memory space, of one unit for the unit decryptions, and of light plaintexts.
#include <complex>
#include <cstdint>
#include <memory>
#include <vector>

#include "ostrel/ckks/core/ckks_engine_core.h"
#include "ostrel/ckks/engine/ckks_engine.h"
#include "ostrel/ckks/engine/operation_frame.h"
#include "ostrel/ckks/engine/operation_names.h"

namespace ostrel::fhe {

namespace {

using Complex = std::complex<double>;

// The unnamed pointer is never read. Its type picks the real or the complex overload, since C++
// cannot overload on the return type alone; callers pass a null T*.
std::vector<double> core_decode(CKKSEngineCore& core, const UnitPlaintext& unit, double*) { return core.decode(unit); }

std::vector<Complex> core_decode(CKKSEngineCore& core, const UnitPlaintext& unit, Complex*) {
    return core.decode_complex(unit);
}

// No tag is needed here, because the type of the output pointer already picks the overload.
void core_decode_into(CKKSEngineCore& core, const UnitPlaintext& unit, double* out) { core.decode_into(unit, out); }

void core_decode_into(CKKSEngineCore& core, const UnitPlaintext& unit, Complex* out) {
    core.decode_complex_into(unit, out);
}

// The light overloads share the names of the ordinary ones, so the decoding templates below serve
// both kinds of plaintext unchanged.
std::vector<double> core_decode(CKKSEngineCore& core, const UnitLightPlaintext& unit, double*) {
    return core.decode_light(unit);
}

std::vector<Complex> core_decode(CKKSEngineCore& core, const UnitLightPlaintext& unit, Complex*) {
    return core.decode_complex_light(unit);
}

void core_decode_into(CKKSEngineCore& core, const UnitLightPlaintext& unit, double* out) {
    core.decode_light_into(unit, out);
}

void core_decode_into(CKKSEngineCore& core, const UnitLightPlaintext& unit, Complex* out) {
    core.decode_complex_light_into(unit, out);
}

// The compatibility check, the move and a coefficient-form copy where the plaintext is in NTT
// form (a temporary of the operation).
Plaintext* prepare(CKKSEngine& engine, const OperationFrame& frame, Plaintext* plaintext) {
    engine.check_requirements(frame.name(), plaintext);
    engine.move_operands_to_device({plaintext});
    return engine.leave_ntt_form(plaintext, true);
}

// A light plaintext has no NTT form.
LightPlaintext* prepare(CKKSEngine& engine, const OperationFrame& frame, LightPlaintext* plaintext) {
    engine.check_requirements(frame.name(), plaintext);
    engine.move_operands_to_device({plaintext});
    return plaintext;
}

// Each core decode runs the queued work itself; the closing end step only brings the lanes back.
template <class T, class Text>
std::vector<T> decode_text(CKKSEngine& engine, Text* plaintext, std::string_view name) {
    OperationFrame frame(engine, name);
    // The type of the plaintext picks the `prepare` overload. The source may be a temporary of the
    // operation, so it is read before the frame finishes and is not deleted here.
    Text* source = prepare(engine, frame, plaintext);
    std::vector<T> values;
    // Both factors are widened before the product, so a large plaintext cannot overflow an int: 3
    // units of 32768 slots reserve 98304 values.
    values.reserve(static_cast<size_t>(source->unit_count()) * static_cast<size_t>(engine.slot_count()));
    // The lanes are joined once before the first unit and advanced after each one, and the loop in
    // decode_text_into keeps the same order.
    engine.core().join_lanes();
    for (const auto* unit : source->units()) {
        const std::vector<T> unit_values = core_decode(engine.core(), *unit, static_cast<T*>(nullptr));
        // Units are appended in order, so with n slots per unit, slot j of unit i ends at index i
        // * n + j, the layout that the buffer version writes as well.
        values.insert(values.end(), unit_values.begin(), unit_values.end());
        engine.core().next_lane();
    }
    frame.finish();
    return values;
}

// The buffer's size is not passed in, so the caller must provide room for unit_count times
// slot_count values of T.
template <class T, class Text>
void decode_text_into(CKKSEngine& engine, Text* plaintext, T* output, std::string_view name) {
    OperationFrame frame(engine, name);
    Text* source = prepare(engine, frame, plaintext);
    // Held in 64 bits so that the offset i * n is computed in 64 bits too. With 32768 slots, unit
    // 2 starts 65536 values into the buffer.
    const int64_t n = engine.slot_count();
    engine.core().join_lanes();
    for (int i = 0; i < source->unit_count(); ++i) {
        core_decode_into(engine.core(), *source->unit(i), output + i * n);
        engine.core().next_lane();
    }
    frame.finish();
}

// With a single unit there is nothing to spread, so this path makes no lane calls of its own.
template <class T>
std::vector<T> decode_one(CKKSEngine& engine, UnitPlaintext* plaintext, std::string_view name) {
    OperationFrame frame(engine, name);
    engine.check_requirements(frame.name(), plaintext);
    engine.move_operands_to_device({plaintext});
    UnitPlaintext* source = engine.leave_ntt_form(plaintext, true);
    std::vector<T> values = core_decode(engine.core(), *source, static_cast<T*>(nullptr));
    frame.finish();
    return values;
}

}  // namespace

// The value type is named explicitly because it appears only in the return type, where it cannot
// be deduced.
std::vector<double> CKKSEngine::decode(Plaintext* plaintext) {
    return decode_text<double>(*this, plaintext, op_name::decode_plaintext);
}

std::vector<std::complex<double>> CKKSEngine::decode_complex(Plaintext* plaintext) {
    return decode_text<Complex>(*this, plaintext, op_name::decode_complex_plaintext);
}

// Here T follows from the output pointer, so the real and complex versions differ only in the
// operation name.
void CKKSEngine::decode(Plaintext* plaintext, double* output) {
    decode_text_into(*this, plaintext, output, op_name::decode_plaintext_to_buffer);
}

void CKKSEngine::decode(Plaintext* plaintext, std::complex<double>* output) {
    decode_text_into(*this, plaintext, output, op_name::decode_complex_plaintext_to_buffer);
}

std::vector<double> CKKSEngine::decode_unit(UnitPlaintext* plaintext) {
    return decode_one<double>(*this, plaintext, op_name::decode_unit_plaintext_to_double_vector);
}

std::vector<std::complex<double>> CKKSEngine::decode_unit_complex(UnitPlaintext* plaintext) {
    return decode_one<Complex>(*this, plaintext, op_name::decode_unit_plaintext_to_complex_vector);
}

// Light plaintexts take the same path as ordinary ones, less the step out of NTT form.
std::vector<double> CKKSEngine::decode_light(LightPlaintext* plaintext) {
    return decode_text<double>(*this, plaintext, op_name::decode_light_plaintext);
}

std::vector<std::complex<double>> CKKSEngine::decode_complex_light(LightPlaintext* plaintext) {
    return decode_text<Complex>(*this, plaintext, op_name::decode_complex_light_plaintext);
}

void CKKSEngine::decode_light(LightPlaintext* plaintext, double* output) {
    decode_text_into(*this, plaintext, output, op_name::decode_light_plaintext_to_buffer);
}

void CKKSEngine::decode_light(LightPlaintext* plaintext, std::complex<double>* output) {
    decode_text_into(*this, plaintext, output, op_name::decode_complex_light_plaintext_to_buffer);
}

}  // namespace ostrel::fhe
