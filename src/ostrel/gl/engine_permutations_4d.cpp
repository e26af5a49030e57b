// MorvoEngine conjugation, transposition, rotations along the three axes, level down, rescale and the
// transform forms.
#include "ostrel/gl/morvo_engine.h"

namespace ostrel::fhe {

namespace {

using R = InputRequirement4D;

// Runs the engine's unary operations along one path: open an operation on the core, check the
// headers, move the operands to the device, call the core routine and finish the operation before
// returning the new text. Operations with a key also check its form and level, then open a Scope.
// Ciphertext rotations along width and depth are put together from fixed keys by
// composed_rotation, which opens the operation itself, and the transform forms share one template.
// Checks come before the move, so refused input is not transferred. These codes are the demands on
// a plaintext that conjugation, transposition and rotation have in common.
constexpr std::initializer_list<R> kPlainCodes = {R::coefficient_form, R::not_rescaled};
// Adds the polynomial count to the plaintext demands: a ciphertext with more polynomials has to be
// reduced to two before these operations take it.
constexpr std::initializer_list<R> kCipherCodes = {R::two_polynomials, R::coefficient_form, R::not_rescaled};

}  // namespace

// ---- conjugation and transposition ----

std::unique_ptr<Plaintext4D> MorvoEngine::conjugate(const Plaintext4D& p) {
    // The result is kept in a named local so that it lives until the method returns, after
    // finish_operation. Without a name it would be destroyed at the end of this line.
    const auto operation = core_->operation();
    check_requirements("Conjugate Plaintext", p, kPlainCodes);
    move_operands_to_device({&p});
    auto r = core_->conjugate_plaintext(p);
    core_->finish_operation();
    return r;
}

std::unique_ptr<Ciphertext4D> MorvoEngine::conjugate(const Ciphertext4D& c, const ConjugationKey4D& key) {
    const auto operation = core_->operation();
    const std::string name = "Conjugate Ciphertext";
    check_requirements(name, c, kCipherCodes);
    // The form of the key is tested before its level, since comparing moduli ids makes sense only
    // when text and key share the same prime chain.
    check_key_compatibility(name, key);
    check_input_level_against_key(name, c, key);
    move_operands_to_device({&c, &key});
    // Opened after the operands have been moved and, being declared later, closed before the
    // operation object is destroyed.
    Scope scope(*this);
    auto r = core_->conjugate(c, key);
    core_->finish_operation();
    return r;
}

std::unique_ptr<Plaintext4D> MorvoEngine::transpose(const Plaintext4D& p) {
    const auto operation = core_->operation();
    check_requirements("Transpose Plaintext", p, kPlainCodes);
    move_operands_to_device({&p});
    auto r = core_->transpose_plaintext(p);
    core_->finish_operation();
    return r;
}

// The key switch needs a key in the 4D transform form, although the ciphertext itself must come in
// coefficient form. A key made for conjugate_transpose has its own type and cannot be passed here.
std::unique_ptr<Ciphertext4D> MorvoEngine::transpose(const Ciphertext4D& c, const TranspositionKey4D& key) {
    const auto operation = core_->operation();
    const std::string name = "Transpose Ciphertext";
    check_requirements(name, c, kCipherCodes);
    check_key_compatibility(name, key);
    check_input_level_against_key(name, c, key);
    move_operands_to_device({&c, &key});
    Scope scope(*this);
    auto r = core_->transpose_ciphertext(c, key);
    core_->finish_operation();
    return r;
}

std::unique_ptr<Plaintext4D> MorvoEngine::conjugate_transpose(const Plaintext4D& p) {
    const auto operation = core_->operation();
    check_requirements("Conjugate Transpose Plaintext", p, kPlainCodes);
    move_operands_to_device({&p});
    auto r = core_->conjugate_transpose_plaintext(p);
    core_->finish_operation();
    return r;
}

// Transposes and conjugates in one core call with one key, so no conjugation key is needed. The
// level of the text is tested against that single key.
std::unique_ptr<Ciphertext4D> MorvoEngine::conjugate_transpose(const Ciphertext4D& c,
                                                               const ConjugateTranspositionKey4D& key) {
    const auto operation = core_->operation();
    const std::string name = "Conjugate Transpose Ciphertext";
    check_requirements(name, c, kCipherCodes);
    check_key_compatibility(name, key);
    check_input_level_against_key(name, c, key);
    move_operands_to_device({&c, &key});
    Scope scope(*this);
    auto r = core_->conjugate_transpose(c, key);
    core_->finish_operation();
    return r;
}

// ---- rotations ----

// The fixed keys applied for a shift are those whose amount shares a bit with it; together they must
// make up the shift exactly. A key not made by this engine may lack an amount (or repeat one), which
// would rotate by another shift or by none at all.
template <class Fixed>
void MorvoEngine::check_rotation_cover(const std::string& name, const std::vector<std::unique_ptr<Fixed>>& keys,
                                       int32_t shift) const {
    if (shift == 0) return;
    // Summed in 64 bits, so repeated large amounts cannot wrap around to the shift.
    int64_t applied = 0;
    for (const auto& f : keys)
        if ((shift & f->amount()) != 0) applied += f->amount();
    if (applied != shift)
        throw std::runtime_error(name + ": the input rotation key does not hold the rotation amounts of the shift.");
}

// One key-switched rotation per set bit of the shift, in the key's order, each finished before the
// next; only the last result leaves the member.
template <class Fixed, class Rotate>
std::unique_ptr<Ciphertext4D> MorvoEngine::composed_rotation(const Ciphertext4D& c,
                                                             const std::vector<std::unique_ptr<Fixed>>& keys,
                                                             int32_t shift, Rotate rotate) {
    const auto operation = core_->operation();
    // No key is applied for a zero shift, yet the caller still receives a ciphertext of its own
    // and not the input.
    if (shift == 0) return clone(c);
    // Null stands for "not rotated yet", in which case the next step reads the caller's
    // ciphertext.
    std::unique_ptr<Ciphertext4D> x;
    for (const auto& f : keys) {
        if ((shift & f->amount()) == 0) continue;
        // Held apart from x because x may be the input of this very step. The previous
        // intermediate is released by the assignment below, after finish_operation, and not while
        // the step still reads it.
        auto next = rotate(x ? *x : c, *f);
        core_->finish_operation();
        x = std::move(next);
    }
    // Would be null if no key shared a bit with the shift. The cover check excludes this, as a sum
    // of 0 never equals a nonzero shift.
    return x;
}

std::unique_ptr<Plaintext4D> MorvoEngine::width_rotate(const Plaintext4D& p, int32_t shift) {
    const auto operation = core_->operation();
    check_requirements("Width Rotate Plaintext", p, kPlainCodes);
    move_operands_to_device({&p});
    auto r = core_->width_rotate_plaintext(p, normalize_width_delta(shift));
    core_->finish_operation();
    return r;
}

// Opens no operation itself, since composed_rotation does so after the checks and the move. Even a
// shift that normalizes to 0 needs a compatible key of sufficient level, although it ends in a
// plain copy.
std::unique_ptr<Ciphertext4D> MorvoEngine::width_rotate(const Ciphertext4D& c, const RotationKey4D& key,
                                                        int32_t shift) {
    const std::string name = "Width Rotate Ciphertext With Rotation Key";
    check_requirements(name, c, kCipherCodes);
    check_key_compatibility(name, key);
    check_input_level_against_key(name, c, key);
    // The normalized shift goes to both the cover check and the composition; using the raw one in
    // either place would let them disagree on which keys apply.
    const int32_t d = normalize_width_delta(shift);
    check_rotation_cover(name, key.width_keys(), d);
    move_operands_to_device({&c, &key});
    Scope scope(*this);
    return composed_rotation(c, key.width_keys(), d, [&](const Ciphertext4D& x, const WidthFixedRotationKey4D& f) {
        return core_->width_rotate(x, f);
    });
}

std::unique_ptr<Plaintext4D> MorvoEngine::height_rotate(const Plaintext4D& p, int32_t shift) {
    const auto operation = core_->operation();
    check_requirements("Height Rotate Plaintext", p, kPlainCodes);
    move_operands_to_device({&p});
    auto r = core_->height_rotate_plaintext(p, normalize_height_delta(shift));
    core_->finish_operation();
    return r;
}

// Takes no key and opens no Scope: the core rotates along the height in one call, whatever the
// shift, so there is no cover to check either.
std::unique_ptr<Ciphertext4D> MorvoEngine::height_rotate(const Ciphertext4D& c, int32_t shift) {
    const auto operation = core_->operation();
    check_requirements("Height Rotate Ciphertext", c, kCipherCodes);
    move_operands_to_device({&c});
    auto r = core_->height_rotate(c, normalize_height_delta(shift));
    core_->finish_operation();
    return r;
}

std::unique_ptr<Plaintext4D> MorvoEngine::depth_rotate(const Plaintext4D& p, int32_t shift) {
    const auto operation = core_->operation();
    check_requirements("Depth Rotate Plaintext", p, kPlainCodes);
    move_operands_to_device({&p});
    auto r = core_->depth_rotate_plaintext(p, normalize_depth_delta(shift));
    core_->finish_operation();
    return r;
}

// Follows the same steps as the width rotation but draws on the depth keys. The key checks still
// cover both axes, so an unfit width key stops a depth rotation too.
std::unique_ptr<Ciphertext4D> MorvoEngine::depth_rotate(const Ciphertext4D& c, const RotationKey4D& key,
                                                        int32_t shift) {
    const std::string name = "Depth Rotate Ciphertext With Rotation Key";
    check_requirements(name, c, kCipherCodes);
    check_key_compatibility(name, key);
    check_input_level_against_key(name, c, key);
    const int32_t d = normalize_depth_delta(shift);
    check_rotation_cover(name, key.depth_keys(), d);
    move_operands_to_device({&c, &key});
    Scope scope(*this);
    // The lambda captures by reference, which holds because composed_rotation calls it before
    // returning and does not keep it.
    return composed_rotation(c, key.depth_keys(), d, [&](const Ciphertext4D& x, const DepthFixedRotationKey4D& f) {
        return core_->depth_rotate(x, f);
    });
}

// ---- levels ----

// A rescaled text keeps its reported level but no longer holds that level's first row: it can only go
// further down.
template <class Text>
void MorvoEngine::check_level_down(const std::string& name, const Text& text, int32_t level) const {
    check_input_reaches_level(name, level, text.level());
    if (is_rescaled(text.flags()) && level == text.level())
        throw std::runtime_error(name + ": the target level cannot be reached.");
}

std::unique_ptr<Plaintext4D> MorvoEngine::level_down(const Plaintext4D& p, int32_t level) {
    const auto operation = core_->operation();
    const std::string name = "Level Down Plaintext";
    // The not_rescaled code is left out on purpose of the common list, because rescaled texts are
    // accepted here and check_level_down applies the narrower range to them.
    check_requirements(name, p, {R::coefficient_form});
    check_level_down(name, p, level);
    move_operands_to_device({&p});
    Scope scope(*this);
    auto r = level_down_core(p, level);
    core_->finish_operation();
    return r;
}

std::unique_ptr<Ciphertext4D> MorvoEngine::level_down(const Ciphertext4D& c, int32_t level) {
    const auto operation = core_->operation();
    const std::string name = "Level Down Ciphertext";
    // As with plaintexts, a rescaled ciphertext is let through to check_level_down. No key is
    // involved, so the target depends on the level of the text alone.
    check_requirements(name, c, {R::two_polynomials, R::coefficient_form});
    check_level_down(name, c, level);
    move_operands_to_device({&c});
    Scope scope(*this);
    auto r = level_down_core(c, level);
    core_->finish_operation();
    return r;
}

std::unique_ptr<Plaintext4D> MorvoEngine::rescale(const Plaintext4D& p) {
    const auto operation = core_->operation();
    // A text at level 0 is refused, as it has no further level to give up.
    check_requirements("Rescale Plaintext", p, {R::positive_level, R::coefficient_form});
    move_operands_to_device({&p});
    Scope scope(*this);
    auto r = rescale_core(p);
    core_->finish_operation();
    return r;
}

std::unique_ptr<Ciphertext4D> MorvoEngine::rescale(const Ciphertext4D& c) {
    const auto operation = core_->operation();
    // Three polynomials are not accepted, so a product has to be brought back to two before it can
    // be rescaled here.
    check_requirements("Rescale Ciphertext", c, {R::two_polynomials, R::positive_level, R::coefficient_form});
    move_operands_to_device({&c});
    Scope scope(*this);
    auto r = rescale_core(c);
    core_->finish_operation();
    return r;
}

// ---- transform forms ----

namespace {

// Shared by the eight transform methods below, which differ only in name, codes and core routine.
// It is a free function, so it goes through engine.core() and moves the text there directly. No
// key is used and no Scope is opened. The result is a new text.
template <class Text, class Step>
std::unique_ptr<Text> transform(MorvoEngine& engine, const std::string& name, const Text& text,
                                std::initializer_list<R> codes, Step step) {
    const auto operation = engine.core().operation();
    engine.check_requirements(name, text, codes);
    // The cast is needed because move_to_device takes a non-const text. It is the caller's own
    // object that is handed over, not a copy.
    engine.core().move_to_device(const_cast<Text&>(text));
    auto r = step(engine.core(), text);
    engine.core().finish_operation();
    return r;
}

}  // namespace

std::unique_ptr<Plaintext4D> MorvoEngine::ntt_4d(const Plaintext4D& p) {
    // Requires a text in no transform form, so one in 2D form must go back through intt_2d before
    // it can be taken to 4D.
    return transform(*this, "NTT 4D Plaintext", p, {R::coefficient_form},
                     [](MorvoEngineCore& core, const Plaintext4D& x) { return core.ntt_4d_plaintext(x); });
}
std::unique_ptr<Ciphertext4D> MorvoEngine::ntt_4d(const Ciphertext4D& c) {
    return transform(*this, "NTT 4D Ciphertext", c, {R::two_polynomials, R::coefficient_form},
                     [](MorvoEngineCore& core, const Ciphertext4D& x) { return core.ntt_4d_ciphertext(x); });
}
std::unique_ptr<Plaintext4D> MorvoEngine::ntt_2d(const Plaintext4D& p) {
    return transform(*this, "NTT 2D Plaintext", p, {R::coefficient_form},
                     [](MorvoEngineCore& core, const Plaintext4D& x) { return core.ntt_2d_plaintext(x); });
}
std::unique_ptr<Ciphertext4D> MorvoEngine::ntt_2d(const Ciphertext4D& c) {
    return transform(*this, "NTT 2D Ciphertext", c, {R::two_polynomials, R::coefficient_form},
                     [](MorvoEngineCore& core, const Ciphertext4D& x) { return core.ntt_2d_ciphertext(x); });
}
std::unique_ptr<Plaintext4D> MorvoEngine::intt_4d(const Plaintext4D& p) {
    // Asks for the 4D form itself, not just for some transform: a text in 2D form is refused here
    // and belongs to intt_2d.
    return transform(*this, "INTT 4D Plaintext", p, {R::ntt_4d_form},
                     [](MorvoEngineCore& core, const Plaintext4D& x) { return core.intt_4d_plaintext(x); });
}
std::unique_ptr<Ciphertext4D> MorvoEngine::intt_4d(const Ciphertext4D& c) {
    return transform(*this, "INTT 4D Ciphertext", c, {R::two_polynomials, R::ntt_4d_form},
                     [](MorvoEngineCore& core, const Ciphertext4D& x) { return core.intt_4d_ciphertext(x); });
}
std::unique_ptr<Plaintext4D> MorvoEngine::intt_2d(const Plaintext4D& p) {
    return transform(*this, "INTT 2D Plaintext", p, {R::ntt_2d_form},
                     [](MorvoEngineCore& core, const Plaintext4D& x) { return core.intt_2d_plaintext(x); });
}
std::unique_ptr<Ciphertext4D> MorvoEngine::intt_2d(const Ciphertext4D& c) {
    // Undoes ntt_2d only. The rescaled state is not among the codes of the transforms, so a
    // rescaled ciphertext may pass in both directions.
    return transform(*this, "INTT 2D Ciphertext", c, {R::two_polynomials, R::ntt_2d_form},
                     [](MorvoEngineCore& core, const Ciphertext4D& x) { return core.intt_2d_ciphertext(x); });
}

}  // namespace ostrel::fhe
