// GL key generation of MorvoEngineCore: the secret key and the switching keys of the Hadamard and
// matrix products, transposition, conjugation and rotations. Every temporary is scope-bound.
#include "ostrel/gl/morvo_engine_core.h"

namespace ostrel::fhe {

namespace {

// Flags of the compact secret key: rows hold W x D words without a height axis, transformed along
// width and depth, and cover the special primes as well as the chain's.
constexpr DataFlags kTiledKeyFlags = data_flag::ntt_3d | data_flag::extended | data_flag::gl_key_form;

// The form test that picks between the 3D and 4D transforms and the matching row sizes.
bool is_tiled(const Data4D& d) { return is_gl_key_form(d.flags()) != 0; }

}  // namespace

// Draws one ternary polynomial, spreads it over the rows of the extended chain and leaves it in 3D
// NTT form. The other creators here take this compact key and expand it when they need a height
// axis.
std::unique_ptr<SecretKey4D> MorvoEngineCore::create_secret_key(int32_t level) {
    const int32_t m = parameters_.level_moduli_id(level);
    auto key = scratch(new_secret_key(kTiledKeyFlags, m));
    const Polynomial4D& s = polynomial(*key, 0);
    auto ternary = scratch(sample_ternary_tiled());
    // One draw serves all rows, so they are residues of the same small integers; a separate draw
    // per row would not represent one ternary secret.
    tile_unsigned(*ternary, s, m, key->row_count());
    ntt_3d(s, s, m, key->row_count());
    return key.take();
}

// Expands the compact key to full W x H x D rows without running a transform. The secret does not
// vary along the height, so its values repeat at every height position and a tiled copy already is
// the 4D NTT form.
std::unique_ptr<SecretKey4D> MorvoEngineCore::secret_key_to_ntt_4d(const SecretKey4D& key) {
    // Swaps only the form bits; the others, such as extended, carry over to the full key.
    const auto flags =
        static_cast<DataFlags>((key.flags() & ~(data_flag::gl_key_form | data_flag::ntt_3d)) | data_flag::ntt_4d);
    auto full = scratch(new_secret_key(flags, key.moduli_id()));
    copy_tiled_by_height(polynomial(key, 0), polynomial(*full, 0), key.row_count());
    return full.take();
}

// Builds one pair (b, a) per digit with b = e - a * target, plus P * source on that digit's own
// primes. key_switch multiplies each pair by the lifted digit and sums: on a given prime just one
// digit contributes P * source, and there the lift equals the input, so the sum holds P * x *
// source plus noise, which mod_down divides by P.
std::unique_ptr<KeySwitchingKey4D> MorvoEngineCore::create_key_switching_key(const SecretKey4D& source,
                                                                             const SecretKey4D& target, int32_t level) {
    // The source alone decides the form of the result. A full source may come with a compact
    // target, as the transposition keys do; the products below then pair full rows with
    // height-tiled ones.
    const bool t = is_tiled(source);
    const auto flags = static_cast<DataFlags>(data_flag::extended |
                                              (t ? (data_flag::ntt_3d | data_flag::gl_key_form) : data_flag::ntt_4d));
    const int32_t m = parameters_.level_moduli_id(level);
    // rq counts the level's primes and r adds the special primes, whose rows come last.
    const int rq = parameters_.chain_count(m);
    const int r = parameters_.chain_count(m, true);
    const std::vector<ModuliPartition> digits = partition_cache_.partitions(m, m);

    // The secrets may start at another chain position than this level, so both are read through
    // views that begin at m.
    auto source_view = scratch(view(source, 0, m));
    auto target_view = scratch(view(target, 0, m));
    // P s' on the level's primes, P the product of the special primes.
    auto scaled_source = scratch(new_level_polynomial(m, t));
    // Just rq rows are needed, since P is zero modulo each special prime.
    mont_enter(*source_view, *scaled_source, context_.special_product_residues(m, limbs().memory_device()), m, rq);

    auto key = scratch(new_key_switching_key(flags, m, 2 * static_cast<int>(digits.size())));
    for (size_t j = 0; j < digits.size(); ++j) {
        const ModuliPartition& digit = digits[j];
        // Even positions hold b and odd ones a; key_switch looks them up as 2 * partition_index
        // and 2 * partition_index + 1, so the layout must change in both places.
        const Polynomial4D& b = polynomial(*key, static_cast<int>(2 * j));
        const Polynomial4D& a = polynomial(*key, static_cast<int>(2 * j + 1));
        auto error = scratch(new_extended_polynomial(m, t));
        {
            // A fresh error for each digit, drawn once and tiled so that all r rows carry the same
            // small integers. The block lets go of the sample before the transform.
            auto sample = scratch(sample_error(t));
            tile_unsigned(*sample, *error, m, r);
        }
        if (t)
            ntt_3d(*error, *error, m, r);
        else
            ntt_4d(*error, *error, m, r);
        // Drawn directly as NTT values: the transform of a uniform polynomial is uniform too, so
        // none is run.
        fill_uniform(a, m, true);
        // b serves as workspace, holding a * target first and e - a * target after the
        // subtraction.
        mont_mult(a, *target_view, b, m, r);
        mont_sub(*error, b, b, m, r);
        const int first = digit.first_index;
        // Adds the scaled source on the digit's rows alone. With first = 2 and count = 2 it
        // touches rows 2 and 3 of all three operands, under the moduli at m + 2 and m + 3; adding
        // it to other rows would count the source once per digit in key_switch.
        mont_add(*scaled_source, b, b, m + first, digit.count, first, first, first);
    }
    return key.take();
}

// Conjugates a compact secret: back to coefficients, permute depth and width, forward again. There
// is no height step because this form has no height axis. x stays untouched, and its rows must fit
// an extended polynomial at moduli_id.
void MorvoEngineCore::conjugate_secret_key_3d(const Poly4& x, const Poly4& out, int32_t moduli_id) {
    auto [width_sign, width_index] = context_.width_conjugation_tables();
    auto width_sign_table = scratch(std::move(width_sign));
    auto width_index_table = scratch(std::move(width_index));
    auto depth_table = scratch(context_.depth_conjugation_table());
    const int n = x.row_count();
    auto first = scratch(new_extended_polynomial(moduli_id, true));
    auto second = scratch(new_extended_polynomial(moduli_id, true));
    intt_3d(x, *first, moduli_id, n);
    depth_permute(*first, *second, *depth_table, n);
    width_permute(*second, out, *width_index_table, *width_sign_table, n);
    // The sign table can leave negated coefficients, which must return to the unsigned range
    // before the forward transform.
    make_unsigned(out, out, moduli_id, n);
    ntt_3d(out, out, moduli_id, n);
}

// The full-row counterpart of conjugate_secret_key_3d, with a height permutation between the depth
// and width ones.
void MorvoEngineCore::conjugate_secret_key_4d(const Poly4& x, const Poly4& out, int32_t moduli_id) {
    auto [width_sign, width_index] = context_.width_conjugation_tables();
    auto width_sign_table = scratch(std::move(width_sign));
    auto width_index_table = scratch(std::move(width_index));
    auto [height_sign, height_index] = context_.height_conjugation_tables();
    auto height_sign_table = scratch(std::move(height_sign));
    auto height_index_table = scratch(std::move(height_index));
    auto depth_table = scratch(context_.depth_conjugation_table());
    const int n = x.row_count();
    auto first = scratch(new_extended_polynomial(moduli_id, false));
    auto second = scratch(new_extended_polynomial(moduli_id, false));
    intt_4d(x, *first, moduli_id, n);
    depth_permute(*first, *second, *depth_table, n);
    // first can be overwritten here, as depth_permute has already consumed its coefficients.
    height_permute(*second, *first, *height_index_table, *height_sign_table, n);
    width_permute(*first, out, *width_index_table, *width_sign_table, n);
    make_unsigned(out, out, moduli_id, n);
    ntt_4d(out, out, moduli_id, n);
}

// Makes the switching key from s * s to s. The square is a word-by-word product, valid because the
// key is in NTT form, and it keeps the compact form, so the switching key is compact too.
std::unique_ptr<TrioToDuoKey4D> MorvoEngineCore::create_trio_to_duo_key(const SecretKey4D& key, int32_t level) {
    auto square = scratch(new_secret_key(key.flags(), key.moduli_id()));
    mont_mult(polynomial(key, 0), polynomial(key, 0), polynomial(*square, 0), key.moduli_id(), key.row_count());
    auto switching = create_key_switching_key(*square, key, level);
    return std::make_unique<TrioToDuoKey4D>(std::move(switching), level);
}

// Transposition needs a real height axis, so the secret is expanded first and the resulting
// switching key is in 4D form. The transpose acts on the NTT values directly.
std::unique_ptr<TranspositionKey4D> MorvoEngineCore::create_transposition_key(const SecretKey4D& key, int32_t level) {
    auto full = scratch(secret_key_to_ntt_4d(key));
    auto transposed = scratch(new_secret_key(full->flags(), key.moduli_id()));
    transpose(polynomial(*full, 0), polynomial(*transposed, 0), key.row_count());
    return std::make_unique<TranspositionKey4D>(create_key_switching_key(*transposed, key, level), level);
}

// Conjugation keeps a height-constant secret height-constant, so the work and the switching key
// stay in the compact form.
std::unique_ptr<ConjugationKey4D> MorvoEngineCore::create_conjugation_key(const SecretKey4D& key, int32_t level) {
    auto conjugated = scratch(new_secret_key(key.flags(), key.moduli_id()));
    conjugate_secret_key_3d(polynomial(key, 0), polynomial(*conjugated, 0), key.moduli_id());
    return std::make_unique<ConjugationKey4D>(create_key_switching_key(*conjugated, key, level), level);
}

// Switches from the conjugated and transposed secret to the key itself; the transpose forces the
// full form, as in create_transposition_key.
std::unique_ptr<ConjugateTranspositionKey4D> MorvoEngineCore::create_conjugate_transposition_key(const SecretKey4D& key,
                                                                                                 int32_t level) {
    auto full = scratch(secret_key_to_ntt_4d(key));
    auto result = scratch(new_secret_key(full->flags(), key.moduli_id()));
    auto conjugated = scratch(new_extended_polynomial(key.moduli_id(), false));
    conjugate_secret_key_4d(polynomial(*full, 0), *conjugated, key.moduli_id());
    transpose(*conjugated, polynomial(*result, 0), key.row_count());
    return std::make_unique<ConjugateTranspositionKey4D>(create_key_switching_key(*result, key, level), level);
}

// Bundles two switching keys to the same secret s: one from its conjugate transpose and one from
// the product of s with that conjugate transpose.
std::unique_ptr<QuadToDuoKey4D> MorvoEngineCore::create_quad_to_duo_key(const SecretKey4D& key, int32_t level) {
    const int32_t m = key.moduli_id();
    const int n = key.row_count();
    auto full = scratch(secret_key_to_ntt_4d(key));
    auto transposed = scratch(new_secret_key(full->flags(), m));
    auto product = scratch(new_secret_key(full->flags(), m));
    {
        // Scoped so that this full-size temporary is released before the two switching keys are
        // built.
        auto conjugated = scratch(new_extended_polynomial(m, false));
        conjugate_secret_key_4d(polynomial(*full, 0), *conjugated, m);
        transpose(*conjugated, polynomial(*transposed, 0), n);
    }
    mont_mult(polynomial(*full, 0), polynomial(*transposed, 0), polynomial(*product, 0), m, n);
    // Both calls draw from the sampler, so their order decides which random values go into which
    // key.
    auto conjugate_transposition = create_conjugate_transposition_key(key, level);
    auto switching = create_key_switching_key(*product, key, level);
    return std::make_unique<QuadToDuoKey4D>(std::move(conjugate_transposition), std::move(switching));
}

// Applies one rotation to a compact secret in coefficient form. A width_index needs its width_sign
// and takes precedence; without it depth_index must be given.
std::unique_ptr<SecretKey4D> MorvoEngineCore::rotate_secret_key(const SecretKey4D& key,
                                                                const PermutationParameters4D* width_index,
                                                                const PermutationParameters4D* width_sign,
                                                                const PermutationParameters4D* depth_index) {
    const int32_t m = key.moduli_id();
    const int n = key.row_count();
    auto rotated = scratch(new_secret_key(key.flags(), m));
    const Polynomial4D& out = polynomial(*rotated, 0);
    auto coefficients = scratch(new_extended_polynomial(m, true));
    intt_3d(polynomial(key, 0), *coefficients, m, n);
    if (width_index != nullptr) {
        width_permute(*coefficients, out, *width_index, *width_sign, n);
        make_unsigned(out, out, m, n);
    } else {
        // The depth permutation has no signs, so the coefficients stay in range and need no
        // make_unsigned.
        depth_permute(*coefficients, out, *depth_index, n);
    }
    ntt_3d(out, out, m, n);
    return rotated.take();
}

// Switches from the key to a rotated secret, the reverse direction of the conjugation and
// transposition keys. The stored tables rotate by k and the secret by n - k, so applying them to a
// switched text brings it back under the original key.
std::unique_ptr<WidthFixedRotationKey4D> MorvoEngineCore::create_width_fixed_rotation_key(const SecretKey4D& key,
                                                                                          int32_t level,
                                                                                          int32_t amount) {
    const int32_t n = parameters_.height();
    // Maps any signed amount into 0 .. n - 1. With n = 8, amount 3 gives k = 5 and a secret
    // rotated by 3; amount -3 gives k = 3 and 5. Amount 0 gives k = 0 and asks for the table of n
    // itself.
    const int32_t k = ((-amount) % n + n) % n;
    auto [sign, index] = context_.width_rotation_tables(k);
    auto [rotate_sign, rotate_index] = context_.width_rotation_tables(n - k);
    auto rotate_sign_table = scratch(std::move(rotate_sign));
    auto rotate_index_table = scratch(std::move(rotate_index));
    auto rotated = scratch(rotate_secret_key(key, rotate_index_table.get(), rotate_sign_table.get(), nullptr));
    auto switching = create_key_switching_key(key, *rotated, level);
    if (limbs().memory_device()) {
        // The key's tables live where its switching key does.
        index->upload(current_device_id());
        sign->upload(current_device_id());
    }
    return std::make_unique<WidthFixedRotationKey4D>(std::move(switching), std::move(index), std::move(sign), amount);
}

// The depth counterpart of create_width_fixed_rotation_key, with index tables alone. For count =
// 16 and amount -1, the stored table is that of k = 1 and the secret is rotated by 15.
std::unique_ptr<DepthFixedRotationKey4D> MorvoEngineCore::create_depth_fixed_rotation_key(const SecretKey4D& key,
                                                                                          int32_t level,
                                                                                          int32_t amount) {
    const int32_t count = parameters_.depth_count();
    const int32_t k = ((-amount) % count + count) % count;
    auto index = context_.depth_rotation_table(k);
    auto rotate_index = scratch(context_.depth_rotation_table(count - k));
    auto rotated = scratch(rotate_secret_key(key, nullptr, nullptr, rotate_index.get()));
    auto switching = create_key_switching_key(key, *rotated, level);
    // The stored table must be on the device when the executor's kernels read device memory.
    if (limbs().memory_device()) index->upload(current_device_id());
    return std::make_unique<DepthFixedRotationKey4D>(std::move(switching), std::move(index), amount);
}

// Makes keys for the powers of two below each axis length, so other amounts can be composed from
// their binary digits: at height 8 the width keys are 1, 2 and 4, and 6 is 2 then 4. Entry i of
// each list belongs to amount 2^i, and an axis of length 1 gets none.
std::unique_ptr<RotationKey4D> MorvoEngineCore::create_rotation_key(const SecretKey4D& key, int32_t level) {
    std::vector<std::unique_ptr<WidthFixedRotationKey4D>> width_keys;
    std::vector<std::unique_ptr<DepthFixedRotationKey4D>> depth_keys;
    for (int32_t a = 1; a < parameters_.height(); a *= 2)
        width_keys.push_back(create_width_fixed_rotation_key(key, level, a));
    for (int32_t a = 1; a < parameters_.depth_count(); a *= 2)
        depth_keys.push_back(create_depth_fixed_rotation_key(key, level, a));
    return std::make_unique<RotationKey4D>(std::move(width_keys), std::move(depth_keys));
}

}  // namespace ostrel::fhe
