// Form, level and copy operations on texts: cloning, NTT form changes, level down, rescale,
// relinearization and coefficient reduction, as public operations, unit members and the keep-flag
// helpers that nearly every other operation uses to bring its operands into shape.
#include <memory>
#include <string_view>
#include <type_traits>
#include <vector>

#include "ostrel/ckks/core/ckks_engine_core.h"
#include "ostrel/ckks/engine/ckks_engine.h"
#include "ostrel/ckks/engine/operation_frame.h"
#include "ostrel/ckks/engine/operation_names.h"
#include "ostrel/ckks/engine/text_units.h"

namespace ostrel::fhe {

namespace {

// The core's per-unit conversions, by unit kind.
template <class U>
struct UnitForms;

// These specialisations give the core's differently named conversions one set of names, so the
// templates below can be written once per algorithm. The primary template is declared without a
// body, so a unit kind that has no specialisation fails to compile.
template <>
struct UnitForms<UnitCiphertext> {
    static std::unique_ptr<UnitCiphertext> ntt(CKKSEngineCore& c, const UnitCiphertext& u) {
        return c.ntt_ciphertext(u);
    }
    static std::unique_ptr<UnitCiphertext> intt(CKKSEngineCore& c, const UnitCiphertext& u) {
        return c.intt_ciphertext(u);
    }
    static std::unique_ptr<UnitCiphertext> rescale(CKKSEngineCore& c, const UnitCiphertext& u) { return c.rescale(u); }
    static std::unique_ptr<UnitCiphertext> level_down(CKKSEngineCore& c, const UnitCiphertext& u, int level) {
        return c.level_down(u, level);
    }
    // Kept apart from level_down because a text that still awaits its rescale needs another core
    // routine; lower_unit chooses between the two.
    static std::unique_ptr<UnitCiphertext> level_down_unrescaled(CKKSEngineCore& c, const UnitCiphertext& u,
                                                                 int level) {
        return c.level_down_unrescaled(u, level);
    }
    static std::unique_ptr<UnitCiphertext> clone(CKKSEngineCore& c, const UnitCiphertext& u) {
        return c.clone_ciphertext(u);
    }
};

template <>
struct UnitForms<UnitPlaintext> {
    static std::unique_ptr<UnitPlaintext> ntt(CKKSEngineCore& c, const UnitPlaintext& u) { return c.ntt_plaintext(u); }
    static std::unique_ptr<UnitPlaintext> intt(CKKSEngineCore& c, const UnitPlaintext& u) {
        return c.intt_plaintext(u);
    }
    static std::unique_ptr<UnitPlaintext> rescale(CKKSEngineCore& c, const UnitPlaintext& u) {
        return c.rescale_plaintext(u);
    }
    static std::unique_ptr<UnitPlaintext> level_down(CKKSEngineCore& c, const UnitPlaintext& u, int level) {
        return c.level_down_plaintext(u, level);
    }
    static std::unique_ptr<UnitPlaintext> level_down_unrescaled(CKKSEngineCore& c, const UnitPlaintext& u, int level) {
        return c.level_down_unrescaled_plaintext(u, level);
    }
    static std::unique_ptr<UnitPlaintext> clone(CKKSEngineCore& c, const UnitPlaintext& u) {
        return c.clone_plaintext(u);
    }
};

// Light plaintexts offer cloning alone. Instantiating an NTT, rescale or level-down template for
// them is therefore a compile error, not a runtime failure.
template <>
struct UnitForms<UnitLightPlaintext> {
    static std::unique_ptr<UnitLightPlaintext> clone(CKKSEngineCore& c, const UnitLightPlaintext& u) {
        return c.clone_light_plaintext(u);
    }
};

// The input (keep flag set) or the caller's own copy of it.
template <class T>
T* unchanged(CKKSEngine& engine, T* text, bool keep) {
    // With keep set no ownership changes hands: the result is the very pointer passed in, and the
    // receiver must not delete it.
    if (keep) return text;
    // Unit kinds derive from Data and are copied with clone_unit; the long texts do not and go
    // through clone. The test is made at compile time because a given T has just one of the two
    // functions.
    if constexpr (std::is_base_of_v<Data, T>)
        return engine.clone_unit(text);
    else
        return engine.clone(text);
}

// A made text: listed as a temporary (keep flag set) or handed to the caller.
template <class T>
T* made(CKKSEngine& engine, std::unique_ptr<T> text, bool keep) {
    // A kept text is owned by the engine's temporaries, so its pointer is good until they are
    // released. Otherwise the caller gets sole ownership and has to delete it.
    return keep ? engine.keep_temporary(text.release()) : text.release();
}

// Every unit of `text` converted by `convert`, one lane per unit after joining the lanes.
template <class U, class Convert>
std::unique_ptr<LongText<U>> convert_units(CKKSEngine& engine, LongText<U>& text, Convert convert) {
    return on_lanes<U>(engine.core(), text, convert);
}

// ---- The helpers, for units and long texts ----

template <class U>
U* leave_unit(CKKSEngine& engine, U* text, bool keep) {
    // The flag test guards against a second inverse transform, which would turn valid coefficients
    // into meaningless ones.
    if (!is_ntt(text->flags())) return unchanged(engine, text, keep);
    return made(engine, UnitForms<U>::intt(engine.core(), *text), keep);
}

template <class U>
LongText<U>* leave_text(CKKSEngine& engine, LongText<U>* text, bool keep) {
    // The flags of the long text decide for the whole conversion, so its units are expected to
    // share one form.
    if (!is_ntt(text->flags())) return unchanged(engine, text, keep);
    return made(engine, convert_units(engine, *text, [&](U* unit) { return UnitForms<U>::intt(engine.core(), *unit); }),
                keep);
}

template <class U>
U* enter_unit(CKKSEngine& engine, U* text, bool keep) {
    // The mirror image of leave_unit: here a text already in NTT form is the case that needs no
    // conversion.
    if (is_ntt(text->flags())) return unchanged(engine, text, keep);
    return made(engine, UnitForms<U>::ntt(engine.core(), *text), keep);
}

template <class U>
LongText<U>* enter_text(CKKSEngine& engine, LongText<U>* text, bool keep) {
    // As in leave_text, one test on the long text covers its units, and a conversion builds a new
    // text instead of altering the input.
    if (is_ntt(text->flags())) return unchanged(engine, text, keep);
    return made(engine, convert_units(engine, *text, [&](U* unit) { return UnitForms<U>::ntt(engine.core(), *unit); }),
                keep);
}

// One unit lowered to `level`, the form decisions taken by the caller from the text's state.
template <class U>
std::unique_ptr<U> lower_unit(CKKSEngine& engine, U* unit, int level, bool rescaled, bool leave_ntt) {
    // Passing true for keep lists a coefficient copy as a temporary, so it outlives this function
    // and the input unit is not altered. If the unit is already in coefficient form, source is
    // simply the unit itself.
    U* source = leave_ntt ? engine.leave_ntt_form(unit, true) : unit;
    return rescaled ? UnitForms<U>::level_down(engine.core(), *source, level)
                    : UnitForms<U>::level_down_unrescaled(engine.core(), *source, level);
}

// A rescaled text keeps its form under flat presets; everything else is lowered from coefficient
// form.
bool leaves_ntt_before_level_down(const CKKSEngine& engine, DataFlags flags) {
    // Answering true for a text that is already in coefficient form is harmless, since
    // leave_ntt_form then returns its input.
    return !is_rescaled(flags) || engine.parameters().compact();
}

// For a text at level 5 and a target of 3, an unrescaled NTT unit is first copied to coefficient
// form and then lowered by the unrescaled routine. A target of 5 skips both steps.
template <class U>
U* level_down_unit_core(CKKSEngine& engine, U* text, int level, bool keep) {
    // This helper tests for equality alone. The target must not lie above the text's level, and
    // callers have to make sure of that beforehand.
    if (level == text->level()) return unchanged(engine, text, keep);
    const bool rescaled = is_rescaled(text->flags()) != 0;
    return made(engine, lower_unit(engine, text, level, rescaled, leaves_ntt_before_level_down(engine, text->flags())),
                keep);
}

template <class U>
LongText<U>* level_down_text_core(CKKSEngine& engine, LongText<U>* text, int level, bool keep) {
    if (level == text->level()) return unchanged(engine, text, keep);
    const bool rescaled = is_rescaled(text->flags()) != 0;
    // Both decisions are taken once, before the units are spread over the lanes, so the units of
    // one text go through the same routine and the result stays uniform.
    const bool leave_ntt = leaves_ntt_before_level_down(engine, text->flags());
    return made(
        engine,
        convert_units(engine, *text, [&](U* unit) { return lower_unit(engine, unit, level, rescaled, leave_ntt); }),
        keep);
}

// The core rescale is fed coefficient form. The conversion made for it is listed as a temporary,
// so whoever calls this has to release the temporaries afterwards.
template <class U>
std::unique_ptr<U> rescale_one(CKKSEngine& engine, U* unit) {
    return UnitForms<U>::rescale(engine.core(), *engine.leave_ntt_form(unit, true));
}

template <class U>
U* rescale_unit_core(CKKSEngine& engine, U* text, bool keep) {
    // Rescaling divides the scale by a modulus. Doing that again to a rescaled text would shrink
    // its scale a second time, so such a text is passed through.
    if (is_rescaled(text->flags())) return unchanged(engine, text, keep);
    return made(engine, rescale_one(engine, text), keep);
}

template <class U>
LongText<U>* rescale_text_core(CKKSEngine& engine, LongText<U>* text, bool keep) {
    // The state of the long text stands for its units, which lets the loop over the lanes run
    // without a test per unit.
    if (is_rescaled(text->flags())) return unchanged(engine, text, keep);
    return made(engine, convert_units(engine, *text, [&](U* unit) { return rescale_one(engine, unit); }), keep);
}

// Coefficient reduction only changes NTT-form texts of compact presets: the input itself, or a
// clone that the operation lists as a temporary.
template <class U>
U* reduce_unit(CKKSEngine& engine, U* text, bool in_place) {
    // The input comes back even when in_place is false, because there is nothing to reduce. A
    // caller must therefore not take the result for a private copy that it may change or delete.
    if (!engine.parameters().compact() || !is_ntt(text->flags())) return text;
    // Without in_place the caller's text keeps its coefficients, and the reduced clone belongs to
    // the engine's temporaries.
    U* target = in_place ? text : engine.keep_temporary(engine.clone_unit(text));
    engine.core().reduce_coefficients(*target);
    return target;
}

template <class U>
LongText<U>* reduce_text(CKKSEngine& engine, LongText<U>* text, bool in_place) {
    if (!engine.parameters().compact() || !is_ntt(text->flags())) return text;
    LongText<U>* target = in_place ? text : engine.keep_temporary(engine.clone(text));
    // The lanes are joined before the units are spread over them, so earlier work on the text,
    // such as the clone above, comes first. The loop then moves on one lane after each unit.
    engine.core().join_lanes();
    for (U* unit : target->units()) {
        engine.core().reduce_coefficients(*unit);
        engine.core().next_lane();
    }
    return target;
}

// ---- Public operations ----

template <class U>
LongText<U>* clone_text(CKKSEngine& engine, LongText<U>* text, std::string_view name, bool step_lanes) {
    // The copy is made unit by unit and gathered into a new long text. The check is called without
    // extra requirement codes, so cloning adds no demand on form, level or polynomial count.
    OperationFrame frame(engine, name);
    engine.check_requirements(frame.name(), text);
    engine.move_operands_to_device({text});
    UnitList<U> units;
    // Joining and stepping belong together: with step_lanes clear neither happens, and the copies
    // stay on the lane that was current at the call.
    if (step_lanes) engine.core().join_lanes();
    for (int i = 0; i < text->unit_count(); ++i) {
        units.add(UnitForms<U>::clone(engine.core(), *text->unit(i)));
        if (step_lanes) engine.core().next_lane();
    }
    frame.end();
    // The clones are moved into the list as they are made, and gather turns them into one text
    // whose ownership passes to the caller.
    return units.gather().release();
}

// unchanged reaches this through clone_unit, so a helper called with keep clear can open this
// frame inside the frame of another operation.
template <class U>
U* clone_one(CKKSEngine& engine, U* unit, std::string_view name) {
    OperationFrame frame(engine, name);
    engine.check_requirements(frame.name(), unit);
    engine.move_operands_to_device({unit});
    auto copy = UnitForms<U>::clone(engine.core(), *unit);
    frame.end();
    return copy.release();
}

// NTT and INTT operations: compatibility, move, the helper with the keep flag clear, end step.
template <class T, class Helper>
T* form_operation(CKKSEngine& engine, T* text, std::string_view name, Helper helper) {
    OperationFrame frame(engine, name);
    engine.check_requirements(frame.name(), text);
    engine.move_operands_to_device({text});
    // The helper has to run with keep clear. With keep set it could return the input itself or a
    // listed temporary, and this unique_ptr would then delete an object it does not own.
    std::unique_ptr<T> result(helper(text));
    // end is enough here, because with keep clear the form helpers put nothing on the list of
    // temporaries.
    frame.end();
    return result.release();
}

// Rescale and level-down operations also release the coefficient copies made on the way.
template <class T>
T* rescale_operation(CKKSEngine& engine, T* text, std::string_view name,
                     std::initializer_list<InputRequirement> codes) {
    OperationFrame frame(engine, name);
    engine.check_requirements(frame.name(), text, codes);
    engine.move_operands_to_device({text});
    // With keep clear the result is either a newly rescaled text or, for a text that was rescaled
    // before, a clone. In both cases it is separate from the input and from the temporaries.
    std::unique_ptr<T> result(engine.rescale_core(text, false));
    // finish runs after the last unit has been rescaled, since the coefficient copies it releases
    // are the sources of that work. The result is not on that list and survives.
    frame.finish();
    return result.release();
}

template <class T>
T* level_down_operation(CKKSEngine& engine, T* text, int level, std::string_view name,
                        std::initializer_list<InputRequirement> codes) {
    OperationFrame frame(engine, name);
    engine.check_requirements(frame.name(), text, codes);
    // The target level is checked before the operand is moved, so a refused call does no transfer
    // and no conversion.
    engine.check_input_reaches_level(frame.name(), text, level);
    engine.move_operands_to_device({text});
    // A target equal to the present level gives a clone, so the caller can delete input and result
    // independently.
    std::unique_ptr<T> result(engine.level_down_core(text, level, false));
    frame.finish();
    return result.release();
}

}  // namespace

// ---- Helpers ----

UnitCiphertext* CKKSEngine::leave_ntt_form(UnitCiphertext* text, bool keep) { return leave_unit(*this, text, keep); }
UnitPlaintext* CKKSEngine::leave_ntt_form(UnitPlaintext* text, bool keep) { return leave_unit(*this, text, keep); }
Ciphertext* CKKSEngine::leave_ntt_form(Ciphertext* text, bool keep) { return leave_text(*this, text, keep); }
Plaintext* CKKSEngine::leave_ntt_form(Plaintext* text, bool keep) { return leave_text(*this, text, keep); }

// These overloads exist for ciphertexts and plaintexts, single and long. Light plaintexts are left
// out, as they have no transforms in UnitForms.
UnitCiphertext* CKKSEngine::enter_ntt_form(UnitCiphertext* text, bool keep) { return enter_unit(*this, text, keep); }
UnitPlaintext* CKKSEngine::enter_ntt_form(UnitPlaintext* text, bool keep) { return enter_unit(*this, text, keep); }
Ciphertext* CKKSEngine::enter_ntt_form(Ciphertext* text, bool keep) { return enter_text(*this, text, keep); }
Plaintext* CKKSEngine::enter_ntt_form(Plaintext* text, bool keep) { return enter_text(*this, text, keep); }

// The core helpers neither check requirements nor move operands to the device. Code that calls
// them directly has to do both first, as level_down_operation does.
UnitCiphertext* CKKSEngine::level_down_core(UnitCiphertext* text, int level, bool keep) {
    return level_down_unit_core(*this, text, level, keep);
}
UnitPlaintext* CKKSEngine::level_down_core(UnitPlaintext* text, int level, bool keep) {
    return level_down_unit_core(*this, text, level, keep);
}
Ciphertext* CKKSEngine::level_down_core(Ciphertext* text, int level, bool keep) {
    return level_down_text_core(*this, text, level, keep);
}
Plaintext* CKKSEngine::level_down_core(Plaintext* text, int level, bool keep) {
    return level_down_text_core(*this, text, level, keep);
}

// Like the level helpers, these rely on a frame opened by the caller, because the coefficient
// copies they list must be released by that operation.
UnitCiphertext* CKKSEngine::rescale_core(UnitCiphertext* text, bool keep) {
    return rescale_unit_core(*this, text, keep);
}
UnitPlaintext* CKKSEngine::rescale_core(UnitPlaintext* text, bool keep) { return rescale_unit_core(*this, text, keep); }
Ciphertext* CKKSEngine::rescale_core(Ciphertext* text, bool keep) { return rescale_text_core(*this, text, keep); }
Plaintext* CKKSEngine::rescale_core(Plaintext* text, bool keep) { return rescale_text_core(*this, text, keep); }

// Use the returned pointer and not the argument: when in_place is false it may point to a reduced
// clone while the argument still holds the unreduced coefficients.
UnitCiphertext* CKKSEngine::reduce_coefficients(UnitCiphertext* text, bool in_place) {
    return reduce_unit(*this, text, in_place);
}
UnitPlaintext* CKKSEngine::reduce_coefficients(UnitPlaintext* text, bool in_place) {
    return reduce_unit(*this, text, in_place);
}
Ciphertext* CKKSEngine::reduce_coefficients(Ciphertext* text, bool in_place) {
    return reduce_text(*this, text, in_place);
}
Plaintext* CKKSEngine::reduce_coefficients(Plaintext* text, bool in_place) {
    return reduce_text(*this, text, in_place);
}

// ---- Cloning ----

Plaintext* CKKSEngine::clone(Plaintext* plaintext) {
    // Plaintext units are spread over the lanes, one step per unit.
    return clone_text(*this, plaintext, op_name::clone_plaintext, true);
}

// The ciphertext copies all go to the current lane.
Ciphertext* CKKSEngine::clone(Ciphertext* ciphertext) {
    return clone_text(*this, ciphertext, op_name::clone_ciphertext, false);
}

LightPlaintext* CKKSEngine::clone(LightPlaintext* plaintext) {
    return clone_text(*this, plaintext, op_name::clone_light_plaintext, true);
}

UnitPlaintext* CKKSEngine::clone_unit(UnitPlaintext* plaintext) {
    return clone_one(*this, plaintext, op_name::clone_unit_plaintext);
}

UnitCiphertext* CKKSEngine::clone_unit(UnitCiphertext* ciphertext) {
    return clone_one(*this, ciphertext, op_name::clone_unit_ciphertext);
}

// ---- NTT form ----

Plaintext* CKKSEngine::ntt(Plaintext* plaintext) {
    // A plaintext that is already in NTT form yields a clone, so the caller owns a new object
    // whichever case applies.
    return form_operation(*this, plaintext, op_name::ntt_plaintext,
                          [&](Plaintext* t) { return enter_ntt_form(t, false); });
}

Ciphertext* CKKSEngine::ntt(Ciphertext* ciphertext) {
    return form_operation(*this, ciphertext, op_name::ntt_ciphertext,
                          [&](Ciphertext* t) { return enter_ntt_form(t, false); });
}

// The inverse direction has the same contract: a text in coefficient form is cloned, not returned
// as is.
Plaintext* CKKSEngine::intt(Plaintext* plaintext) {
    return form_operation(*this, plaintext, op_name::intt_plaintext,
                          [&](Plaintext* t) { return leave_ntt_form(t, false); });
}

Ciphertext* CKKSEngine::intt(Ciphertext* ciphertext) {
    return form_operation(*this, ciphertext, op_name::intt_ciphertext,
                          [&](Ciphertext* t) { return leave_ntt_form(t, false); });
}

// form_operation is generic over the text type, and the overload of enter_ntt_form chosen inside
// the lambda makes it work on a single unit.
UnitCiphertext* CKKSEngine::ntt_unit(UnitCiphertext* ciphertext) {
    return form_operation(*this, ciphertext, op_name::ntt_unit_ciphertext,
                          [&](UnitCiphertext* t) { return enter_ntt_form(t, false); });
}

UnitPlaintext* CKKSEngine::ntt_unit(UnitPlaintext* plaintext) {
    return form_operation(*this, plaintext, op_name::ntt_unit_plaintext,
                          [&](UnitPlaintext* t) { return enter_ntt_form(t, false); });
}

UnitCiphertext* CKKSEngine::intt_unit(UnitCiphertext* ciphertext) {
    return form_operation(*this, ciphertext, op_name::intt_unit_ciphertext,
                          [&](UnitCiphertext* t) { return leave_ntt_form(t, false); });
}

UnitPlaintext* CKKSEngine::intt_unit(UnitPlaintext* plaintext) {
    return form_operation(*this, plaintext, op_name::intt_unit_plaintext,
                          [&](UnitPlaintext* t) { return leave_ntt_form(t, false); });
}

// ---- Rescale ----

Plaintext* CKKSEngine::rescale(Plaintext* plaintext) {
    // The list of codes is empty because the count of polynomials is a requirement for
    // ciphertexts.
    return rescale_operation(*this, plaintext, op_name::rescale_plaintext, {});
}

Ciphertext* CKKSEngine::rescale(Ciphertext* ciphertext) {
    // Three polynomials are accepted, so a product can be rescaled before it is relinearized.
    return rescale_operation(*this, ciphertext, op_name::rescale_ciphertext,
                             {InputRequirement::two_or_three_polynomials});
}

UnitCiphertext* CKKSEngine::rescale_unit(UnitCiphertext* ciphertext) {
    return rescale_operation(*this, ciphertext, op_name::rescale_unit_ciphertext,
                             {InputRequirement::two_or_three_polynomials});
}

UnitPlaintext* CKKSEngine::rescale_unit(UnitPlaintext* plaintext) {
    return rescale_operation(*this, plaintext, op_name::rescale_unit_plaintext, {});
}

// ---- Level down ----

Plaintext* CKKSEngine::level_down(Plaintext* plaintext, int level) {
    // The level is an absolute target, not a number of levels to drop: from level 6, passing 4
    // lowers the text by two.
    return level_down_operation(*this, plaintext, level, op_name::level_down_plaintext, {});
}

Ciphertext* CKKSEngine::level_down(Ciphertext* ciphertext, int level) {
    // Unrelinearized ciphertexts can be lowered too, and their third polynomial goes through the
    // same path.
    return level_down_operation(*this, ciphertext, level, op_name::level_down_ciphertext,
                                {InputRequirement::two_or_three_polynomials});
}

UnitPlaintext* CKKSEngine::level_down_unit(UnitPlaintext* plaintext, int level) {
    return level_down_operation(*this, plaintext, level, op_name::level_down_unit_plaintext, {});
}

UnitCiphertext* CKKSEngine::level_down_unit(UnitCiphertext* ciphertext, int level) {
    return level_down_operation(*this, ciphertext, level, op_name::level_down_unit_ciphertext,
                                {InputRequirement::two_or_three_polynomials});
}

// ---- Relinearization ----

namespace {

// Shared by the long and the unit form. The checks run before the move, so an unsuitable key or
// ciphertext is refused before either is transferred.
template <class T>
void check_relinearization(CKKSEngine& engine, std::string_view name, T* ciphertext, RelinearizationKey* key) {
    // Exactly three polynomials are required: relinearization folds the third one into the other
    // two by means of the key, and a two-polynomial text has nothing to fold.
    engine.check_requirements(name, ciphertext, {InputRequirement::three_polynomials});
    engine.check_key_compatibility(name, key);
    engine.check_input_level_against_key(name, ciphertext, key);
    engine.move_operands_to_device({ciphertext, key});
}

}  // namespace

Ciphertext* CKKSEngine::relinearize(Ciphertext* ciphertext, RelinearizationKey* relinearization_key) {
    OperationFrame frame(*this, op_name::relinearize_ciphertext);
    check_relinearization(*this, frame.name(), ciphertext, relinearization_key);
    // The core gets its input in NTT form. With keep set the caller's ciphertext is not altered:
    // it is used directly if it is already in that form, and otherwise a converted temporary takes
    // its place.
    Ciphertext* source = enter_ntt_form(ciphertext, true);
    // The units are processed independently and share the one key, which is read through the
    // captured pointer.
    auto relinearized = on_lanes<UnitCiphertext>(
        core(), *source, [&](UnitCiphertext* unit) { return core().relinearize(*unit, *relinearization_key); });
    // The converted copy may be released at this point, as the relinearized units no longer depend
    // on it.
    frame.finish();
    return relinearized.release();
}

UnitCiphertext* CKKSEngine::relinearize_unit(UnitCiphertext* ciphertext, RelinearizationKey* relinearization_key) {
    OperationFrame frame(*this, op_name::relinearize_unit_ciphertext);
    check_relinearization(*this, frame.name(), ciphertext, relinearization_key);
    // The pointer from enter_ntt_form is used without being stored or deleted, because it is
    // either the caller's unit or a listed temporary that finish releases.
    auto result = core().relinearize(*enter_ntt_form(ciphertext, true), *relinearization_key);
    frame.finish();
    return result.release();
}

}  // namespace ostrel::fhe
