// MorvoEngine construction, temporaries, the level and form steps shared by the members, and key
// creation.
#include "ostrel/gl/morvo_engine.h"

#include <algorithm>

#include "ostrel/params/modular.h"

namespace ostrel::fhe {

// Builds the engine from a configuration and supplies the steps its operations share: operand
// placement, level changes, form changes and key creation. The arithmetic is done by the core,
// while the code here picks which core calls to make and in what order. Intermediate texts go into
// a list of temporaries owned by the engine and are passed on as raw pointers, so such a pointer
// is good only until its entry is released. Operand preparation chains these steps: lower the
// level, rescale, then transform. Key creation runs its checks before the core is asked to make a
// key.
std::unique_ptr<MorvoEngine> create_morvo_engine(const MorvoConfig& config) {
    config.validate();
    return std::make_unique<MorvoEngine>(config);
}

// A mode that is neither parallel nor gpu leaves both flags false. The core gets the whole
// configuration, so it and parameters_ start from the same values.
MorvoEngine::MorvoEngine(const MorvoConfig& config)
    : parameters_(config),
      parallel_(config.mode == morvo_mode::parallel),
      gpu_(config.mode == morvo_mode::gpu),
      core_(std::make_unique<MorvoEngineCore>(config)) {}

// The body runs before any member is destroyed, so the temporaries go while core_ still exists,
// whatever the order in which the members are declared.
MorvoEngine::~MorvoEngine() { release_temporaries(); }

// The period is half the width: with width 8 it is 4, so deltas -1, 3 and 7 all name the same
// rotation.
int32_t MorvoEngine::normalize_width_delta(int32_t delta) const { return positive_mod(delta, parameters_.width() / 2); }
int32_t MorvoEngine::normalize_height_delta(int32_t delta) const { return positive_mod(delta, parameters_.height()); }
int32_t MorvoEngine::normalize_depth_delta(int32_t delta) const {
    return positive_mod(delta, parameters_.depth_count());
}

// ---- temporaries ----

void MorvoEngine::release_temporaries() noexcept { release_since(0, 0); }

// The arguments are list sizes noted earlier, and entries added after that point are destroyed
// newest first. Pointers to those entries dangle afterwards, while older ones stay valid. A list
// already at or below its mark is left alone, and marks of 0, 0 empty both.
void MorvoEngine::release_since(size_t texts, size_t polynomials) noexcept {
    while (text_temporaries_.size() > texts) text_temporaries_.pop_back();
    while (polynomial_temporaries_.size() > polynomials) polynomial_temporaries_.pop_back();
}

template <class T>
const T* MorvoEngine::record(std::unique_ptr<T> object) {
    // The pointer is read before the move, which leaves object empty. Later growth of the list
    // moves the owners and not the texts, so the pointer holds until the entry is released.
    const T* raw = object.get();
    text_temporaries_.push_back(std::move(object));
    return raw;
}

// The move changes where an object lives, never its value; in "cpu" mode nothing moves.
void MorvoEngine::move_operands_to_device(std::initializer_list<const CudaData4D*> operands) {
    // The cast lets the core relocate an operand that callers see as const. Entries are
    // dereferenced untested, so none may be null.
    for (const CudaData4D* o : operands) core_->move_to_device(const_cast<CudaData4D&>(*o));
}

void MorvoEngine::move_operands_to_device(const std::vector<const Ciphertext4D*>& operands) {
    for (const Ciphertext4D* o : operands) core_->move_to_device(const_cast<Ciphertext4D&>(*o));
}

// ---- level and form steps ----

namespace {

// The core names its ciphertext and plaintext calls differently. These overloads give each pair
// one name, so that the templates below can be written once for both kinds of text.
std::unique_ptr<Ciphertext4D> core_rescale(MorvoEngineCore& core, const Ciphertext4D& c) {
    return core.rescale_ciphertext(c);
}
std::unique_ptr<Plaintext4D> core_rescale(MorvoEngineCore& core, const Plaintext4D& p) {
    return core.rescale_plaintext(p);
}
std::unique_ptr<Ciphertext4D> core_level_down(MorvoEngineCore& core, const Ciphertext4D& c, int32_t level) {
    return core.level_down(c, level);
}
std::unique_ptr<Plaintext4D> core_level_down(MorvoEngineCore& core, const Plaintext4D& p, int32_t level) {
    return core.level_down_plaintext(p, level);
}
std::unique_ptr<Ciphertext4D> core_ntt_4d(MorvoEngineCore& core, const Ciphertext4D& c) {
    return core.ntt_4d_ciphertext(c);
}
std::unique_ptr<Plaintext4D> core_ntt_4d(MorvoEngineCore& core, const Plaintext4D& p) {
    return core.ntt_4d_plaintext(p);
}
std::unique_ptr<Ciphertext4D> core_ntt_2d(MorvoEngineCore& core, const Ciphertext4D& c) {
    return core.ntt_2d_ciphertext(c);
}
std::unique_ptr<Plaintext4D> core_ntt_2d(MorvoEngineCore& core, const Plaintext4D& p) {
    return core.ntt_2d_plaintext(p);
}
std::unique_ptr<Ciphertext4D> core_arrange(MorvoEngineCore& core, const Ciphertext4D& c) {
    return core.conjugate_width_depth(c);
}
std::unique_ptr<Plaintext4D> core_arrange(MorvoEngineCore& core, const Plaintext4D& p) {
    return core.conjugate_width_depth_plaintext(p);
}

}  // namespace

template <class Text>
const Text* MorvoEngine::rescale_recorded(const Text& text) {
    // An already rescaled text is returned as itself, not as a copy, and is not recorded. The
    // result may therefore alias the argument, which has to outlive its use.
    if (is_rescaled(text.flags())) return &text;
    return record(core_rescale(*core_, text));
}

template <class Text>
const Text* MorvoEngine::level_down_recorded(const Text& text, int32_t level) {
    // Equal level alone is not enough to skip the work: a rescaled text at level 5 with target 5
    // still goes through the core's level-down, and only an unrescaled one comes back as itself.
    if (level == text.level() && !is_rescaled(text.flags())) return &text;
    return record(core_level_down(*core_, *rescale_recorded(text), level));
}

template <class Text>
std::unique_ptr<Text> MorvoEngine::rescale_core(const Text& text) {
    // The caller receives ownership, so the case with nothing to do needs a clone where
    // rescale_recorded can hand back the input.
    if (is_rescaled(text.flags())) return clone(text);
    return core_rescale(*core_, text);
}

template <class Text>
std::unique_ptr<Text> MorvoEngine::level_down_core(const Text& text, int32_t level) {
    if (level == text.level() && !is_rescaled(text.flags())) return clone(text);
    // Only the final text is owned by the caller. A rescaled intermediate, if one is made, stays
    // in the temporaries until they are released.
    return core_level_down(*core_, *rescale_recorded(text), level);
}

std::pair<const Ciphertext4D*, const Ciphertext4D*> MorvoEngine::align_levels(const Ciphertext4D& a,
                                                                              const Ciphertext4D& b) {
    // Taking the minimum means neither text is asked to go up. With levels 7 and 5, the first is
    // brought down to 5 and the second is returned as it is, unless it is rescaled.
    const int32_t m = std::min<int32_t>(a.level(), b.level());
    return {level_down_recorded(a, m), level_down_recorded(b, m)};
}

std::pair<const Ciphertext4D*, const Plaintext4D*> MorvoEngine::align_levels(const Ciphertext4D& a,
                                                                             const Plaintext4D& b) {
    // The ciphertext can set the level too: at 3 against a plaintext at 5, it is the plaintext
    // that gets lowered.
    const int32_t m = std::min<int32_t>(a.level(), b.level());
    return {level_down_recorded(a, m), level_down_recorded(b, m)};
}

template <class Text>
const Text* MorvoEngine::prepare_hadamard_operand(const Text& text, int32_t level) {
    // Rescaling has to follow the level step, because a text already at the level comes back from
    // it unrescaled. The transform produces a separate recorded text, so the caller's operand
    // keeps its form even when the first two steps do nothing.
    const Text* a = level_down_recorded(text, level);
    const Text* b = rescale_recorded(*a);
    return record(core_ntt_4d(*core_, *b));
}

template <class Text>
const Text* MorvoEngine::prepare_matrix_operand(const Text& text, int32_t level, bool arrange) {
    const Text* a = level_down_recorded(text, level);
    const Text* b = rescale_recorded(*a);
    // The rearrangement works on the rescaled text and must precede the 2D transform, which takes
    // its output.
    if (arrange) b = record(core_arrange(*core_, *b));
    return record(core_ntt_2d(*core_, *b));
}

// The conjugate transposition runs at the operand's level before any rescale. An operand one level
// above the key (the products' one-level allowance) would be switched with a key that lacks its first
// row, so it is first brought down to the key's level, and the product is made from there.
const Ciphertext4D* MorvoEngine::prepare_second_matrix_operand(const Ciphertext4D& c, int32_t& level,
                                                               const QuadToDuoKey4D& key) {
    // The key's conjugate transposition part is dereferenced at once, so it must be present.
    const ConjugateTranspositionKey4D& transposition = *key.conjugate_transposition_key();
    const Ciphertext4D* x = &c;
    if (!is_level_within_key(c, *transposition.key())) {
        // The level is passed back to the caller, which has to make the product there. With the
        // text and level at 6 and the key at 5, it becomes 5; a level already at 4 stays 4.
        level = std::min<int32_t>(level, transposition.key()->level());
        x = level_down_recorded(c, level);
    }
    const Ciphertext4D* u = record(core_->conjugate_transpose(*x, transposition));
    // When the key covers the operand, the transposition ran at the operand's own level, and any
    // descent to the product's level happens only here.
    return prepare_matrix_operand(*u, level, true);
}

// The template bodies are in this source file, so other sources can link only to the
// instantiations listed here. Another text type would need its own lines, plus overloads of the
// core_ helpers above.
template const Ciphertext4D* MorvoEngine::record(std::unique_ptr<Ciphertext4D>);
template const Plaintext4D* MorvoEngine::record(std::unique_ptr<Plaintext4D>);
template const Ciphertext4D* MorvoEngine::rescale_recorded(const Ciphertext4D&);
template const Plaintext4D* MorvoEngine::rescale_recorded(const Plaintext4D&);
template const Ciphertext4D* MorvoEngine::level_down_recorded(const Ciphertext4D&, int32_t);
template const Plaintext4D* MorvoEngine::level_down_recorded(const Plaintext4D&, int32_t);
template std::unique_ptr<Ciphertext4D> MorvoEngine::rescale_core(const Ciphertext4D&);
template std::unique_ptr<Plaintext4D> MorvoEngine::rescale_core(const Plaintext4D&);
template std::unique_ptr<Ciphertext4D> MorvoEngine::level_down_core(const Ciphertext4D&, int32_t);
template std::unique_ptr<Plaintext4D> MorvoEngine::level_down_core(const Plaintext4D&, int32_t);
template const Ciphertext4D* MorvoEngine::prepare_hadamard_operand(const Ciphertext4D&, int32_t);
template const Plaintext4D* MorvoEngine::prepare_hadamard_operand(const Plaintext4D&, int32_t);
template const Ciphertext4D* MorvoEngine::prepare_matrix_operand(const Ciphertext4D&, int32_t, bool);
template const Plaintext4D* MorvoEngine::prepare_matrix_operand(const Plaintext4D&, int32_t, bool);

// ---- keys ----

std::unique_ptr<SecretKey4D> MorvoEngine::create_secret_key(int32_t level) {
    const auto operation = core_->operation();
    const std::string name = "Create Secret Key";
    check_target_level(name, level);
    auto key = core_->create_secret_key(level);
    core_->finish_operation();
    return key;
}

std::unique_ptr<SecretKey4D> MorvoEngine::create_secret_key() { return create_secret_key(max_level()); }

template <class Key, class Make>
std::unique_ptr<Key> MorvoEngine::create_switching_key(const std::string& name, const SecretKey4D& key, int32_t level,
                                                       Make make) {
    // The checks come first, so a rejected request neither moves the secret key nor starts any key
    // generation. The secret key is then moved before make runs, since make reads it through the
    // core. An exception skips finish_operation, and the operation object is then released by
    // unwinding.
    const auto operation = core_->operation();
    check_key_compatibility(name, key);
    check_level_with_keys(name, {&key}, level);
    check_target_level(name, level);
    move_operands_to_device({&key});
    std::unique_ptr<Key> out = make(*core_);
    core_->finish_operation();
    return out;
}

std::unique_ptr<ConjugationKey4D> MorvoEngine::create_conjugation_key(const SecretKey4D& key, int32_t level) {
    // The lambda captures key and level by reference, which holds because it is called before
    // create_switching_key returns.
    return create_switching_key<ConjugationKey4D>(
        "Create Conjugation Key", key, level, [&](MorvoEngineCore& c) { return c.create_conjugation_key(key, level); });
}
std::unique_ptr<ConjugationKey4D> MorvoEngine::create_conjugation_key(const SecretKey4D& key) {
    // The default is the engine's top level and not the level of the secret key, so the level
    // check is made against max_level().
    return create_conjugation_key(key, max_level());
}

std::unique_ptr<TranspositionKey4D> MorvoEngine::create_transposition_key(const SecretKey4D& key, int32_t level) {
    return create_switching_key<TranspositionKey4D>("Create Transposition Key", key, level, [&](MorvoEngineCore& c) {
        return c.create_transposition_key(key, level);
    });
}
std::unique_ptr<TranspositionKey4D> MorvoEngine::create_transposition_key(const SecretKey4D& key) {
    return create_transposition_key(key, max_level());
}

std::unique_ptr<ConjugateTranspositionKey4D> MorvoEngine::create_conjugate_transposition_key(const SecretKey4D& key,
                                                                                             int32_t level) {
    return create_switching_key<ConjugateTranspositionKey4D>(
        "Create Conjugate Transposition Key", key, level,
        [&](MorvoEngineCore& c) { return c.create_conjugate_transposition_key(key, level); });
}
std::unique_ptr<ConjugateTranspositionKey4D> MorvoEngine::create_conjugate_transposition_key(const SecretKey4D& key) {
    return create_conjugate_transposition_key(key, max_level());
}

std::unique_ptr<TrioToDuoKey4D> MorvoEngine::create_trio_to_duo_key(const SecretKey4D& key, int32_t level) {
    return create_switching_key<TrioToDuoKey4D>(
        "Create Trio To Duo Key", key, level, [&](MorvoEngineCore& c) { return c.create_trio_to_duo_key(key, level); });
}
std::unique_ptr<TrioToDuoKey4D> MorvoEngine::create_trio_to_duo_key(const SecretKey4D& key) {
    return create_trio_to_duo_key(key, max_level());
}

// The conjugate transposition key that prepare_second_matrix_operand uses is taken from a key of
// this type, so its level decides whether a second matrix operand must first be lowered.
std::unique_ptr<QuadToDuoKey4D> MorvoEngine::create_quad_to_duo_key(const SecretKey4D& key, int32_t level) {
    return create_switching_key<QuadToDuoKey4D>(
        "Create Quad To Duo Key", key, level, [&](MorvoEngineCore& c) { return c.create_quad_to_duo_key(key, level); });
}
std::unique_ptr<QuadToDuoKey4D> MorvoEngine::create_quad_to_duo_key(const SecretKey4D& key) {
    return create_quad_to_duo_key(key, max_level());
}

// No rotation amount or axis is passed, only the secret key and a level, so what the key covers is
// settled in the core.
std::unique_ptr<RotationKey4D> MorvoEngine::create_rotation_key(const SecretKey4D& key, int32_t level) {
    return create_switching_key<RotationKey4D>("Create Rotation Key", key, level,
                                               [&](MorvoEngineCore& c) { return c.create_rotation_key(key, level); });
}
std::unique_ptr<RotationKey4D> MorvoEngine::create_rotation_key(const SecretKey4D& key) {
    return create_rotation_key(key, max_level());
}

}  // namespace ostrel::fhe
