// GL permutations and level down of MorvoEngineCore: gathers along the width, height and depth axes,
// transposition, conjugation, the rotations with their key switches, and level down. A permutation
// of a ciphertext's polynomials changes its decryption key; the rotations switch first and permute
// second, transposition and conjugation permute first and switch second, so the result decrypts under s.
#include <stdexcept>

#include "ostrel/gl/morvo_engine_core.h"

namespace ostrel::fhe {

// Applies step to each polynomial in turn, writing into a new text with the same flags, moduli id
// and polynomial count. Input and output are separate texts, so a gather never reads a row it has
// already overwritten. The output stays in its scratch holder until take() hands it to the caller.
template <class Text, class Step>
std::unique_ptr<Text> MorvoEngineCore::permute_text(const Text& text, Step step) {
    auto out = scratch(new_text<Text>(text.flags(), text.moduli_id(), text.polynomial_count()));
    for (int i = 0; i < text.polynomial_count(); ++i) step(polynomial(text, i), polynomial(*out, i));
    return out.take();
}

namespace {

// C++ remainders take the sign of the dividend, so one % is not enough: for n = 8, -3 % 8 is -3,
// adding 8 gives 5, and the second % brings non-negative inputs back into range (3 becomes 11,
// then 3). n must be positive.
int32_t non_negative(int64_t value, int32_t n) { return static_cast<int32_t>(((value % n) + n) % n); }

}  // namespace

// Defines the three axis permutations for one text type. Width and height take a sign table as
// well and run make_unsigned in place on the output of each polynomial; depth has no signs and
// skips that step. raise_floor comes once per call, after the last polynomial. The index table is
// passed before the sign table; both have the same type, so a swapped pair compiles without
// complaint.
#define OSTREL_GL_PERMUTATIONS(Text, suffix)                                                                     \
    std::unique_ptr<Text> MorvoEngineCore::width_permute_##suffix(                                               \
        const Text& text, const PermutationParameters4D& index, const PermutationParameters4D& sign) {           \
        const int n = text.row_count();                                                                          \
        auto out = permute_text(text, [&](const Poly4& in, const Poly4& o) {                                     \
            width_permute(in, o, index, sign, n);                                                                \
            make_unsigned(o, o, text.moduli_id(), n);                                                            \
        });                                                                                                      \
        raise_floor();                                                                                           \
        return out;                                                                                              \
    }                                                                                                            \
    std::unique_ptr<Text> MorvoEngineCore::height_permute_##suffix(                                              \
        const Text& text, const PermutationParameters4D& index, const PermutationParameters4D& sign) {           \
        const int n = text.row_count();                                                                          \
        auto out = permute_text(text, [&](const Poly4& in, const Poly4& o) {                                     \
            height_permute(in, o, index, sign, n);                                                               \
            make_unsigned(o, o, text.moduli_id(), n);                                                            \
        });                                                                                                      \
        raise_floor();                                                                                           \
        return out;                                                                                              \
    }                                                                                                            \
    std::unique_ptr<Text> MorvoEngineCore::depth_permute_##suffix(const Text& text,                              \
                                                                  const PermutationParameters4D& index) {        \
        const int n = text.row_count();                                                                          \
        auto out = permute_text(text, [&](const Poly4& in, const Poly4& o) { depth_permute(in, o, index, n); }); \
        raise_floor();                                                                                           \
        return out;                                                                                              \
    }

// The suffix gives each text type its own function names, so their addresses can be passed to
// conjugate_text below without a cast to pick an overload.
OSTREL_GL_PERMUTATIONS(Ciphertext4D, ciphertext)
OSTREL_GL_PERMUTATIONS(Plaintext4D, plaintext)
#undef OSTREL_GL_PERMUTATIONS

std::unique_ptr<Ciphertext4D> MorvoEngineCore::transpose_ciphertext_polynomials(const Ciphertext4D& text) {
    // Only the polynomials are transposed here, and no key is involved. The result needs the
    // switch made in transpose_ciphertext before it decrypts under s again.
    const int n = text.row_count();
    return permute_text(text, [&](const Poly4& in, const Poly4& o) { transpose(in, o, n); });
}

std::unique_ptr<Plaintext4D> MorvoEngineCore::transpose_plaintext(const Plaintext4D& text) {
    const int n = text.row_count();
    return permute_text(text, [&](const Poly4& in, const Poly4& o) { transpose(in, o, n); });
}

namespace {

// Depth, then width, then (when `height`) height conjugation of every polynomial.
template <class Text, class Core>
std::unique_ptr<Text> conjugate_text(Core& core, const MorvoContext& context, const Text& text, bool height,
                                     std::unique_ptr<Text> (Core::*depth)(const Text&, const PermutationParameters4D&),
                                     std::unique_ptr<Text> (Core::*width)(const Text&, const PermutationParameters4D&,
                                                                          const PermutationParameters4D&),
                                     std::unique_ptr<Text> (Core::*heights)(const Text&, const PermutationParameters4D&,
                                                                            const PermutationParameters4D&)) {
    // The axis permutations arrive as member pointers, which lets ciphertexts and plaintexts share
    // this one sequence. Each permutation produces a new text, and the intermediate ones and the
    // tables are kept in scratch holders while later steps read them.
    auto depth_table = core.scratch(context.depth_conjugation_table());
    // The context returns the sign table first, whereas the permutations expect the index table
    // first, so the order is reversed at the call. The height tables below follow the same
    // pattern.
    auto [width_sign, width_index] = context.width_conjugation_tables();
    auto width_sign_table = core.scratch(std::move(width_sign));
    auto width_index_table = core.scratch(std::move(width_index));
    auto first = core.scratch((core.*depth)(text, *depth_table));
    auto second = core.scratch((core.*width)(*first, *width_index_table, *width_sign_table));
    // The height tables are requested only after this return, so a conjugation of width and depth
    // alone does not build them.
    if (!height) return second.take();
    auto [height_sign, height_index] = context.height_conjugation_tables();
    auto height_sign_table = core.scratch(std::move(height_sign));
    auto height_index_table = core.scratch(std::move(height_index));
    return (core.*heights)(*second, *height_index_table, *height_sign_table);
}

}  // namespace

// The result is still tied to the conjugated key. It is an intermediate for conjugate and
// conjugate_transpose, which add the key switch.
std::unique_ptr<Ciphertext4D> MorvoEngineCore::conjugate_ciphertext_polynomials(const Ciphertext4D& text) {
    return conjugate_text(*this, context_, text, true, &MorvoEngineCore::depth_permute_ciphertext,
                          &MorvoEngineCore::width_permute_ciphertext, &MorvoEngineCore::height_permute_ciphertext);
}

// With height set to false the last member pointer is not called; it is passed only because the
// shared helper takes all three. As above, no key switch is made.
std::unique_ptr<Ciphertext4D> MorvoEngineCore::conjugate_width_depth(const Ciphertext4D& text) {
    return conjugate_text(*this, context_, text, false, &MorvoEngineCore::depth_permute_ciphertext,
                          &MorvoEngineCore::width_permute_ciphertext, &MorvoEngineCore::height_permute_ciphertext);
}

// A plaintext has no decryption key, so the permutations alone complete the operation, here and in
// the other plaintext functions.
std::unique_ptr<Plaintext4D> MorvoEngineCore::conjugate_plaintext(const Plaintext4D& text) {
    return conjugate_text(*this, context_, text, true, &MorvoEngineCore::depth_permute_plaintext,
                          &MorvoEngineCore::width_permute_plaintext, &MorvoEngineCore::height_permute_plaintext);
}

std::unique_ptr<Plaintext4D> MorvoEngineCore::conjugate_width_depth_plaintext(const Plaintext4D& text) {
    return conjugate_text(*this, context_, text, false, &MorvoEngineCore::depth_permute_plaintext,
                          &MorvoEngineCore::width_permute_plaintext, &MorvoEngineCore::height_permute_plaintext);
}

// The amount is not an argument: the key carries the index and sign tables of its own rotation, so
// the switch and the permutation belong to the same amount.
std::unique_ptr<Ciphertext4D> MorvoEngineCore::width_rotate(const Ciphertext4D& text,
                                                            const WidthFixedRotationKey4D& key) {
    // The switch moves the text to a key that the following permutation turns into s. Permuting
    // first would leave the text under a key that this switching key does not start from.
    auto switched = scratch(switch_key(text, *key.key()));
    return width_permute_ciphertext(*switched, *key.index_table(), *key.sign_table());
}

// Works as width_rotate does, with the switch first, but a depth permutation needs no sign table.
std::unique_ptr<Ciphertext4D> MorvoEngineCore::depth_rotate(const Ciphertext4D& text,
                                                            const DepthFixedRotationKey4D& key) {
    auto switched = scratch(switch_key(text, *key.key()));
    return depth_permute_ciphertext(*switched, *key.index_table());
}

// Unlike the width and depth rotations, this takes no key and makes no switch: the permutation
// alone gives the result. That is also why the amount can be chosen freely per call, with the
// tables requested for it each time.
std::unique_ptr<Ciphertext4D> MorvoEngineCore::height_rotate(const Ciphertext4D& text, int32_t amount) {
    // The table is requested for the negated amount, wrapped into 0 to height - 1. With height 8,
    // a rotation by 3 asks for table 5, one by -3 for table 3, and one by 0 or 8 for table 0.
    // Widening to 64 bits first keeps the negation of the smallest int32_t from overflowing.
    auto [sign, index] = context_.height_rotation_tables(non_negative(-int64_t{amount}, parameters_.height()));
    auto sign_table = scratch(std::move(sign));
    auto index_table = scratch(std::move(index));
    return height_permute_ciphertext(text, *index_table, *sign_table);
}

std::unique_ptr<Ciphertext4D> MorvoEngineCore::transpose_ciphertext(const Ciphertext4D& text,
                                                                    const TranspositionKey4D& key) {
    // The key must match the transposed secret, so the switch has to see the transposed text and
    // not the original.
    auto transposed = scratch(transpose_ciphertext_polynomials(text));
    return switch_key(*transposed, *key.key());
}

std::unique_ptr<Ciphertext4D> MorvoEngineCore::conjugate(const Ciphertext4D& text, const ConjugationKey4D& key) {
    // This conjugates all three axes. A result of conjugate_width_depth would not fit this key's
    // switch in general, as it leaves the height axis alone.
    auto conjugated = scratch(conjugate_ciphertext_polynomials(text));
    return switch_key(*conjugated, *key.key());
}

// Both permutations run before a single switch, so one key covers their combination and the cost
// of a second switch is saved. The key therefore belongs to the composed permutation and cannot be
// replaced by the transposition or conjugation key.
std::unique_ptr<Ciphertext4D> MorvoEngineCore::conjugate_transpose(const Ciphertext4D& text,
                                                                   const ConjugateTranspositionKey4D& key) {
    auto conjugated = scratch(conjugate_ciphertext_polynomials(text));
    auto transposed = scratch(transpose_ciphertext_polynomials(*conjugated));
    return switch_key(*transposed, *key.key());
}

std::unique_ptr<Plaintext4D> MorvoEngineCore::width_rotate_plaintext(const Plaintext4D& text, int32_t amount) {
    // Width rotations wrap modulo height() as well, not modulo the width. The pair comes back with
    // the sign first and is passed on with the index first.
    auto [sign, index] = context_.width_rotation_tables(non_negative(-int64_t{amount}, parameters_.height()));
    auto sign_table = scratch(std::move(sign));
    auto index_table = scratch(std::move(index));
    return width_permute_plaintext(text, *index_table, *sign_table);
}

// Uses the same tables and the same negated, wrapped amount as height_rotate, so equal amounts
// move plaintext and ciphertext entries alike.
std::unique_ptr<Plaintext4D> MorvoEngineCore::height_rotate_plaintext(const Plaintext4D& text, int32_t amount) {
    auto [sign, index] = context_.height_rotation_tables(non_negative(-int64_t{amount}, parameters_.height()));
    auto sign_table = scratch(std::move(sign));
    auto index_table = scratch(std::move(index));
    return height_permute_plaintext(text, *index_table, *sign_table);
}

std::unique_ptr<Plaintext4D> MorvoEngineCore::depth_rotate_plaintext(const Plaintext4D& text, int32_t amount) {
    // The depth axis wraps modulo depth_count(). With a count of 16, a rotation by 5 requests
    // table 11 and one by -5 table 5.
    auto index = scratch(context_.depth_rotation_table(non_negative(-int64_t{amount}, parameters_.depth_count())));
    return depth_permute_plaintext(text, *index);
}

// Keeps the order of conjugate_transpose, conjugation first and then transposition, so a plaintext
// and a ciphertext go through the same permutations.
std::unique_ptr<Plaintext4D> MorvoEngineCore::conjugate_transpose_plaintext(const Plaintext4D& text) {
    auto conjugated = scratch(conjugate_plaintext(text));
    return transpose_plaintext(*conjugated);
}

// Brings a text to the basis of target_level by taking the rows that basis shares with it and
// scaling them by a level-dependent multiplier. The input is not changed. Asking for a basis with
// as many rows as the text has is allowed; only a larger one is refused.
template <class Text>
std::unique_ptr<Text> MorvoEngineCore::level_down_text(const Text& text, int32_t target_level) {
    const int32_t c = text.moduli_id();
    const int32_t d = parameters_.level_moduli_id(target_level);
    // A target whose basis has rows the text lacks (a rescaled text's own level among them) would read
    // before the text's first row.
    if (parameters_.chain_count(d) > parameters_.chain_count(c))
        throw std::invalid_argument("The text does not hold the rows of the target level.");
    // The target's rows form the tail of the text's rows, and h is where that tail begins. It is
    // computed after the check above because it is meaningful only when the text holds all n rows.
    const int32_t h = parameters_.chain_offset(c, d);
    const int n = parameters_.chain_count(d);
    // The multiplier is chosen by levels, not moduli ids: a rescaled text holds fewer rows than
    // its level would suggest, so the row basis alone does not determine the factor. One
    // multiplier serves all polynomials of the text.
    auto multiplier = scratch(context_.level_change_multiplier(text.level(), target_level));
    // The output is allocated for moduli id d and loses the rescaled flag, since it now holds the
    // full basis of its level. The other flags carry over.
    auto out = scratch(
        new_text<Text>(static_cast<DataFlags>(text.flags() & ~data_flag::rescaled), d, text.polynomial_count()));
    for (int i = 0; i < text.polynomial_count(); ++i) {
        // Reads the text from row h on and multiplies by the multiplier's values; reduce then
        // works in place on the n output rows, so each polynomial is reduced before the text is
        // handed over.
        mont_enter(polynomial(text, i), polynomial(*out, i), multiplier_values(*multiplier), d, n, h, 0);
        reduce(polynomial(*out, i), polynomial(*out, i), d, n);
    }
    return out.take();
}

std::unique_ptr<Ciphertext4D> MorvoEngineCore::level_down(const Ciphertext4D& text, int32_t target_level) {
    return level_down_text(text, target_level);
}

std::unique_ptr<Plaintext4D> MorvoEngineCore::level_down_plaintext(const Plaintext4D& text, int32_t target_level) {
    return level_down_text(text, target_level);
}

}  // namespace ostrel::fhe
