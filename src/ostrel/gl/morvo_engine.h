// MorvoEngine: the public face of the GL scheme. Every member names itself, checks all of its inputs
// before it makes anything ("<operation name>: <fixed sentence>" as a std::runtime_error), moves the
// operands into the core's memory space, aligns levels and transform forms, calls the core, runs the
// core's end step and releases what it made. Results are new objects owned by the caller; inputs keep
// their values.
//
// Temporaries made along the way are listed by the engine and released when the member that recorded
// them ends, on every way out (a member releases only what was recorded after it began, so a member
// called from another never frees its caller's temporaries).
#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ostrel/data/input_requirements.h"
#include "ostrel/gl/data_4d.h"
#include "ostrel/gl/gl_keys.h"
#include "ostrel/gl/morvo_config.h"
#include "ostrel/gl/morvo_engine_core.h"
#include "ostrel/gl/morvo_parameters.h"

namespace ostrel::fhe {

// The per-input requirement codes of the GL checks: the CKKS engine's codes, with the GL meanings: 4 tests
// the three GL transform-form bits, 23 to 25 test one of them, and 0, 10, 14, 21 and every code above 25
// check nothing.
using InputRequirement4D = InputRequirement;

class MorvoEngine;

// Validates the configuration (MorvoConfig::validate), then builds the engine from it.
std::unique_ptr<MorvoEngine> create_morvo_engine(const MorvoConfig& config);

class MorvoEngine {
public:
    using Complex = std::complex<double>;
    using Codes = std::initializer_list<InputRequirement4D>;

    // Builds the parameters and the core; a failing core leaves nothing behind.
    explicit MorvoEngine(const MorvoConfig& config);
    MorvoEngine(const MorvoEngine&) = delete;
    MorvoEngine& operator=(const MorvoEngine&) = delete;
    ~MorvoEngine();

    const MorvoParameters& parameters() const { return parameters_; }
    MorvoEngineCore& core() { return *core_; }
    int32_t max_level() const { return parameters_.max_level(); }
    // Shifts in [0, width / 2), [0, height) and [0, depth count).
    int32_t normalize_width_delta(int32_t delta) const;
    int32_t normalize_height_delta(int32_t delta) const;
    int32_t normalize_depth_delta(int32_t delta) const;

    // Temporaries still listed (empty between members).
    size_t text_temporary_count() const { return text_temporaries_.size(); }
    size_t polynomial_temporary_count() const { return polynomial_temporaries_.size(); }
    // Deletes every listed temporary.
    void release_temporaries() noexcept;

    // ---- keys ----
    std::unique_ptr<SecretKey4D> create_secret_key(int32_t level);
    std::unique_ptr<SecretKey4D> create_secret_key();
    std::unique_ptr<ConjugationKey4D> create_conjugation_key(const SecretKey4D& key, int32_t level);
    std::unique_ptr<ConjugationKey4D> create_conjugation_key(const SecretKey4D& key);
    std::unique_ptr<TranspositionKey4D> create_transposition_key(const SecretKey4D& key, int32_t level);
    std::unique_ptr<TranspositionKey4D> create_transposition_key(const SecretKey4D& key);
    std::unique_ptr<ConjugateTranspositionKey4D> create_conjugate_transposition_key(const SecretKey4D& key,
                                                                                    int32_t level);
    std::unique_ptr<ConjugateTranspositionKey4D> create_conjugate_transposition_key(const SecretKey4D& key);
    std::unique_ptr<TrioToDuoKey4D> create_trio_to_duo_key(const SecretKey4D& key, int32_t level);
    std::unique_ptr<TrioToDuoKey4D> create_trio_to_duo_key(const SecretKey4D& key);
    std::unique_ptr<QuadToDuoKey4D> create_quad_to_duo_key(const SecretKey4D& key, int32_t level);
    std::unique_ptr<QuadToDuoKey4D> create_quad_to_duo_key(const SecretKey4D& key);
    std::unique_ptr<RotationKey4D> create_rotation_key(const SecretKey4D& key, int32_t level);
    std::unique_ptr<RotationKey4D> create_rotation_key(const SecretKey4D& key);

    // ---- codec and encryption ----
    // Whole (width / 2) x height matrices, at most depth count of them; slot (d, x, y) is element
    // (d x width / 2 + x) x height + y.
    std::unique_ptr<Plaintext4D> encode(const std::vector<double>& values, int32_t level);
    std::unique_ptr<Plaintext4D> encode(const std::vector<double>& values);
    std::unique_ptr<Plaintext4D> encode(const std::vector<Complex>& values, int32_t level);
    std::unique_ptr<Plaintext4D> encode(const std::vector<Complex>& values);
    std::vector<double> decode(const Plaintext4D& plaintext);
    std::vector<Complex> decode_complex(const Plaintext4D& plaintext);
    std::unique_ptr<Ciphertext4D> encrypt(const std::vector<double>& values, const SecretKey4D& key, int32_t level);
    std::unique_ptr<Ciphertext4D> encrypt(const std::vector<double>& values, const SecretKey4D& key);
    std::unique_ptr<Ciphertext4D> encrypt(const std::vector<Complex>& values, const SecretKey4D& key, int32_t level);
    std::unique_ptr<Ciphertext4D> encrypt(const std::vector<Complex>& values, const SecretKey4D& key);
    std::unique_ptr<Ciphertext4D> encrypt(const Plaintext4D& plaintext, const SecretKey4D& key);
    std::unique_ptr<Plaintext4D> decrypt_to_plaintext(const Ciphertext4D& text, const SecretKey4D& key);
    std::vector<double> decrypt(const Ciphertext4D& text, const SecretKey4D& key);
    std::vector<Complex> decrypt_complex(const Ciphertext4D& text, const SecretKey4D& key);

    // ---- sums, scalars, copies ----
    std::unique_ptr<Ciphertext4D> add(const Ciphertext4D& a, const Ciphertext4D& b);
    std::unique_ptr<Ciphertext4D> add(const Ciphertext4D& c, const Plaintext4D& p);
    std::unique_ptr<Ciphertext4D> add(const Plaintext4D& p, const Ciphertext4D& c);
    std::unique_ptr<Ciphertext4D> add(const Ciphertext4D& c, const std::vector<double>& v);
    std::unique_ptr<Ciphertext4D> add(const std::vector<double>& v, const Ciphertext4D& c);
    std::unique_ptr<Ciphertext4D> add(const Ciphertext4D& c, const std::vector<Complex>& v);
    std::unique_ptr<Ciphertext4D> add(const std::vector<Complex>& v, const Ciphertext4D& c);
    std::unique_ptr<Ciphertext4D> subtract(const Ciphertext4D& a, const Ciphertext4D& b);
    std::unique_ptr<Ciphertext4D> subtract(const Ciphertext4D& c, const Plaintext4D& p);
    std::unique_ptr<Ciphertext4D> subtract(const Plaintext4D& p, const Ciphertext4D& c);
    std::unique_ptr<Ciphertext4D> subtract(const Ciphertext4D& c, const std::vector<double>& v);
    std::unique_ptr<Ciphertext4D> subtract(const std::vector<double>& v, const Ciphertext4D& c);
    std::unique_ptr<Ciphertext4D> subtract(const Ciphertext4D& c, const std::vector<Complex>& v);
    std::unique_ptr<Ciphertext4D> subtract(const std::vector<Complex>& v, const Ciphertext4D& c);
    std::unique_ptr<Ciphertext4D> multiply(const Ciphertext4D& c, int64_t k);
    std::unique_ptr<Ciphertext4D> multiply(int64_t k, const Ciphertext4D& c);
    // Drops one level (the operand is rescaled first).
    std::unique_ptr<Ciphertext4D> multiply(const Ciphertext4D& c, double x);
    std::unique_ptr<Ciphertext4D> multiply(double x, const Ciphertext4D& c);
    std::unique_ptr<Plaintext4D> clone(const Plaintext4D& p);
    std::unique_ptr<Ciphertext4D> clone(const Ciphertext4D& c);

    // ---- Hadamard and matrix products (one level down from the lower operand) ----
    std::unique_ptr<Ciphertext4D> hadamard_multiply(const Ciphertext4D& a, const Ciphertext4D& b,
                                                    const TrioToDuoKey4D& key);
    std::unique_ptr<Ciphertext4D> hadamard_multiply(const Ciphertext4D& c, const Plaintext4D& p);
    std::unique_ptr<Ciphertext4D> hadamard_multiply(const Plaintext4D& p, const Ciphertext4D& c);
    std::unique_ptr<Ciphertext4D> hadamard_multiply(const Ciphertext4D& c, const std::vector<Complex>& v);
    std::unique_ptr<Ciphertext4D> hadamard_multiply(const std::vector<Complex>& v, const Ciphertext4D& c);
    std::unique_ptr<Ciphertext4D> hadamard_multiply(const Ciphertext4D& c, const std::vector<double>& v);
    std::unique_ptr<Ciphertext4D> hadamard_multiply(const std::vector<double>& v, const Ciphertext4D& c);
    // The product of the (width, height) matrices of every depth layer, first operand on the left.
    std::unique_ptr<Ciphertext4D> matrix_multiply(const Ciphertext4D& a, const Ciphertext4D& b,
                                                  const QuadToDuoKey4D& key);
    std::unique_ptr<Ciphertext4D> matrix_multiply(const Ciphertext4D& c, const Plaintext4D& p,
                                                  const QuadToDuoKey4D& key);
    std::unique_ptr<Ciphertext4D> matrix_multiply(const Plaintext4D& p, const Ciphertext4D& c,
                                                  const QuadToDuoKey4D& key);
    std::unique_ptr<Ciphertext4D> matrix_multiply(const Ciphertext4D& c, const std::vector<double>& v,
                                                  const QuadToDuoKey4D& key);
    std::unique_ptr<Ciphertext4D> matrix_multiply(const Ciphertext4D& c, const std::vector<Complex>& v,
                                                  const QuadToDuoKey4D& key);
    std::unique_ptr<Ciphertext4D> matrix_multiply(const std::vector<double>& v, const Ciphertext4D& c,
                                                  const QuadToDuoKey4D& key);
    std::unique_ptr<Ciphertext4D> matrix_multiply(const std::vector<Complex>& v, const Ciphertext4D& c,
                                                  const QuadToDuoKey4D& key);

    // ---- permutations, levels, transform forms ----
    std::unique_ptr<Plaintext4D> conjugate(const Plaintext4D& p);
    std::unique_ptr<Ciphertext4D> conjugate(const Ciphertext4D& c, const ConjugationKey4D& key);
    std::unique_ptr<Plaintext4D> transpose(const Plaintext4D& p);
    std::unique_ptr<Ciphertext4D> transpose(const Ciphertext4D& c, const TranspositionKey4D& key);
    std::unique_ptr<Plaintext4D> conjugate_transpose(const Plaintext4D& p);
    std::unique_ptr<Ciphertext4D> conjugate_transpose(const Ciphertext4D& c, const ConjugateTranspositionKey4D& key);
    std::unique_ptr<Plaintext4D> width_rotate(const Plaintext4D& p, int32_t shift);
    std::unique_ptr<Ciphertext4D> width_rotate(const Ciphertext4D& c, const RotationKey4D& key, int32_t shift);
    std::unique_ptr<Plaintext4D> height_rotate(const Plaintext4D& p, int32_t shift);
    std::unique_ptr<Ciphertext4D> height_rotate(const Ciphertext4D& c, int32_t shift);
    std::unique_ptr<Plaintext4D> depth_rotate(const Plaintext4D& p, int32_t shift);
    std::unique_ptr<Ciphertext4D> depth_rotate(const Ciphertext4D& c, const RotationKey4D& key, int32_t shift);
    std::unique_ptr<Plaintext4D> level_down(const Plaintext4D& p, int32_t level);
    std::unique_ptr<Ciphertext4D> level_down(const Ciphertext4D& c, int32_t level);
    // One prime fewer, flagged rescaled, same reported level; a rescaled text comes back as a copy.
    std::unique_ptr<Plaintext4D> rescale(const Plaintext4D& p);
    std::unique_ptr<Ciphertext4D> rescale(const Ciphertext4D& c);
    std::unique_ptr<Plaintext4D> ntt_4d(const Plaintext4D& p);
    std::unique_ptr<Ciphertext4D> ntt_4d(const Ciphertext4D& c);
    std::unique_ptr<Plaintext4D> ntt_2d(const Plaintext4D& p);
    std::unique_ptr<Ciphertext4D> ntt_2d(const Ciphertext4D& c);
    std::unique_ptr<Plaintext4D> intt_4d(const Plaintext4D& p);
    std::unique_ptr<Ciphertext4D> intt_4d(const Ciphertext4D& c);
    std::unique_ptr<Plaintext4D> intt_2d(const Plaintext4D& p);
    std::unique_ptr<Ciphertext4D> intt_2d(const Ciphertext4D& c);

    // ---- polynomial evaluation ----
    // x^1 .. x^n: squares first, then x^k = x^d x^(k - d) with d the largest power of two below k.
    std::vector<std::unique_ptr<Ciphertext4D>> make_power_basis(const Ciphertext4D& c, int32_t n,
                                                                const TrioToDuoKey4D& key);
    // sum of w[i] basis[i - 1] from the highest power down, then w[0] added in every slot.
    std::unique_ptr<Ciphertext4D> weighted_sum(const std::vector<const Ciphertext4D*>& basis,
                                               const std::vector<double>& weights);
    // Coefficients constant term first; needs a level of at least ceil(log2 degree) + 1.
    std::unique_ptr<Ciphertext4D> evaluate_polynomial(const Ciphertext4D& c, const std::vector<double>& coefficients,
                                                      const TrioToDuoKey4D& key);

    // ---- checks (each throws std::runtime_error "<name>: <sentence>" at the first failure) ----
    bool is_compatible(const DataInterface4D& data) const;
    bool is_key_compatible(const DataInterface4D& data) const;
    bool is_level_within_key(const DataInterface4D& text, const DataInterface4D& key) const;
    void check_requirements(const std::string& name, const TextInterface4D& input, Codes codes) const;
    void check_requirements(const std::string& name, std::initializer_list<const TextInterface4D*> inputs,
                            Codes codes) const;
    void check_requirements(const std::string& name, const std::vector<const Ciphertext4D*>& inputs, Codes codes) const;
    void check_pair_consistency(const std::string& name, const TextInterface4D& a, const TextInterface4D& b,
                                Codes codes) const;
    void check_key_compatibility(const std::string& name, const SecretKey4D& key) const;
    void check_key_compatibility(const std::string& name, const ConjugationKey4D& key) const;
    void check_key_compatibility(const std::string& name, const TranspositionKey4D& key) const;
    void check_key_compatibility(const std::string& name, const ConjugateTranspositionKey4D& key) const;
    void check_key_compatibility(const std::string& name, const TrioToDuoKey4D& key) const;
    void check_key_compatibility(const std::string& name, const QuadToDuoKey4D& key) const;
    void check_key_compatibility(const std::string& name, const RotationKey4D& key) const;
    void check_key_level(const std::string& name, const TrioToDuoKey4D& key, int32_t level) const;
    void check_key_level(const std::string& name, const QuadToDuoKey4D& key, int32_t level) const;
    void check_input_level_against_key(const std::string& name, const TextInterface4D& text,
                                       const SecretKey4D& key) const;
    void check_input_level_against_key(const std::string& name, const TextInterface4D& text,
                                       const ConjugationKey4D& key) const;
    void check_input_level_against_key(const std::string& name, const TextInterface4D& text,
                                       const TranspositionKey4D& key) const;
    void check_input_level_against_key(const std::string& name, const TextInterface4D& text,
                                       const ConjugateTranspositionKey4D& key) const;
    void check_input_level_against_key(const std::string& name, const TextInterface4D& text,
                                       const RotationKey4D& key) const;
    // With the one-level allowance: a product drops a level before the key is used.
    void check_input_level_against_key(const std::string& name, const TextInterface4D& text,
                                       const TrioToDuoKey4D& key) const;
    void check_input_level_against_key(const std::string& name, const TextInterface4D& text,
                                       const QuadToDuoKey4D& key) const;
    void check_target_level(const std::string& name, int32_t level) const;
    void check_level_with_keys(const std::string& name, std::initializer_list<const SecretKey4D*> keys,
                               int32_t level) const;
    void check_input_reaches_level(const std::string& name, int64_t target, int32_t input_level) const;
    void check_input_length(const std::string& name, const std::vector<double>& values) const;
    void check_input_length(const std::string& name, const std::vector<Complex>& values) const;
    // Returns (matrix count, 0).
    std::pair<int64_t, int64_t> check_matrix_shape(const std::string& name, const std::vector<double>& values) const;
    std::pair<int64_t, int64_t> check_matrix_shape(const std::string& name, const std::vector<Complex>& values) const;
    // NaN and infinities have no encoding: refused under the operation's name.
    void check_finite(const std::string& name, const std::vector<double>& values) const;
    void check_finite(const std::string& name, const std::vector<Complex>& values) const;
    void check_finite(const std::string& name, double value) const;
    // Finite values encoded at `level`: each times the level's encoding scale inside the centred range
    // of the level's basis, which encoding reduces modulo. Refused under the operation's name.
    void check_magnitude(const std::string& name, const std::vector<double>& values, int32_t level) const;
    void check_magnitude(const std::string& name, const std::vector<Complex>& values, int32_t level) const;
    // A finite scalar that multiplies a text of `level` (positive): times the scale of the level, in
    // the basis of the level below, as the product makes it.
    void check_magnitude(const std::string& name, double value, int32_t level) const;

private:
    // Releases, when a member ends (on every way out) or on request, the temporaries recorded since the
    // member began.
    class Scope {
    public:
        explicit Scope(MorvoEngine& engine)
            : engine_(engine),
              texts_(engine.text_temporaries_.size()),
              polynomials_(engine.polynomial_temporaries_.size()) {}
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;
        ~Scope() { release(); }
        void release() noexcept { engine_.release_since(texts_, polynomials_); }

    private:
        MorvoEngine& engine_;
        size_t texts_;
        size_t polynomials_;
    };

    template <class T>
    const T* record(std::unique_ptr<T> object);
    void release_since(size_t texts, size_t polynomials) noexcept;
    void move_operands_to_device(std::initializer_list<const CudaData4D*> operands);
    void move_operands_to_device(const std::vector<const Ciphertext4D*>& operands);

    // Level and form steps. The *_recorded forms list what they make and may return the input itself;
    // the others return a new object.
    template <class Text>
    const Text* rescale_recorded(const Text& text);
    template <class Text>
    const Text* level_down_recorded(const Text& text, int32_t level);
    template <class Text>
    std::unique_ptr<Text> rescale_core(const Text& text);
    template <class Text>
    std::unique_ptr<Text> level_down_core(const Text& text, int32_t level);
    std::pair<const Ciphertext4D*, const Ciphertext4D*> align_levels(const Ciphertext4D& a, const Ciphertext4D& b);
    std::pair<const Ciphertext4D*, const Plaintext4D*> align_levels(const Ciphertext4D& a, const Plaintext4D& b);
    template <class Text>
    const Text* prepare_hadamard_operand(const Text& text, int32_t level);
    template <class Text>
    const Text* prepare_matrix_operand(const Text& text, int32_t level, bool arrange);
    // The second matrix operand: conjugate-transposed (when a ciphertext, with the key) and prepared.
    const Ciphertext4D* prepare_second_matrix_operand(const Ciphertext4D& c, int32_t& level, const QuadToDuoKey4D& key);

    // Bodies shared by several named forms.
    void check_decryption(const std::string& name, const Ciphertext4D& c, const SecretKey4D& key) const;
    template <class Key, class Make>
    std::unique_ptr<Key> create_switching_key(const std::string& name, const SecretKey4D& key, int32_t level,
                                              Make make);
    template <class Vector>
    std::unique_ptr<Ciphertext4D> sum_with_vector(const std::string& name, const Ciphertext4D& c, const Vector& v,
                                                  int mode);
    std::unique_ptr<Ciphertext4D> add_plaintext_body(const Ciphertext4D& c, const Plaintext4D& p);
    std::unique_ptr<Ciphertext4D> subtract_plaintext_body(const Ciphertext4D& c, const Plaintext4D& p, bool reversed);
    void check_plaintext_pair(const std::string& name, const Ciphertext4D& c, const Plaintext4D& p) const;
    void check_hadamard_plaintext(const std::string& name, const Ciphertext4D& c, const Plaintext4D& p) const;
    std::unique_ptr<Ciphertext4D> hadamard_plaintext_body(const Ciphertext4D& c, const Plaintext4D& p);
    template <class Vector>
    std::unique_ptr<Ciphertext4D> hadamard_vector(const std::string& name, const Ciphertext4D& c, const Vector& v);
    void check_matrix_plaintext(const std::string& name, const Ciphertext4D& c, const Plaintext4D& p,
                                const QuadToDuoKey4D& key) const;
    std::unique_ptr<Ciphertext4D> matrix_plaintext_body(const Ciphertext4D& c, const Plaintext4D& p);
    std::unique_ptr<Ciphertext4D> plaintext_matrix_body(const Plaintext4D& p, const Ciphertext4D& c,
                                                        const QuadToDuoKey4D& key);
    template <class Vector>
    std::unique_ptr<Ciphertext4D> matrix_vector(const std::string& name, const Ciphertext4D& c, const Vector& v,
                                                const QuadToDuoKey4D& key, bool vector_first);
    template <class Fixed, class Rotate>
    std::unique_ptr<Ciphertext4D> composed_rotation(const Ciphertext4D& c,
                                                    const std::vector<std::unique_ptr<Fixed>>& keys, int32_t shift,
                                                    Rotate rotate);
    template <class Fixed>
    void check_rotation_cover(const std::string& name, const std::vector<std::unique_ptr<Fixed>>& keys,
                              int32_t shift) const;
    template <class Text>
    void check_level_down(const std::string& name, const Text& text, int32_t level) const;

    MorvoParameters parameters_;
    bool parallel_ = false;
    bool gpu_ = false;
    std::unique_ptr<MorvoEngineCore> core_;
    std::vector<std::unique_ptr<Data4D>> text_temporaries_;
    std::vector<std::unique_ptr<Polynomial4D>> polynomial_temporaries_;
};

}  // namespace ostrel::fhe
