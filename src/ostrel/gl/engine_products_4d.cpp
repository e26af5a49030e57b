// MorvoEngine Hadamard and matrix products. Both operands are brought to their common level and
// rescaled first (so every form needs a positive level and the result is one level lower), then put
// into the transform form the core multiplies in: NTT 4D for the entry-wise product, NTT 2D for the
// matrix product, whose second operand is conjugate-transposed and arranged before its transform.
#include <algorithm>

#include "ostrel/gl/morvo_engine.h"

namespace ostrel::fhe {

namespace {

using R = InputRequirement4D;

}  // namespace

// ---- Hadamard products ----

std::unique_ptr<Ciphertext4D> MorvoEngine::hadamard_multiply(const Ciphertext4D& a, const Ciphertext4D& b,
                                                             const TrioToDuoKey4D& key) {
    const auto operation = core_->operation();
    const std::string name = "Hadamard Multiply Ciphertexts Then Relinearize";
    // The checks run before move_operands_to_device, so rejected input throws while both operands
    // and the key are still where the caller left them. Passing one object as both a and b is
    // allowed, and make_power_basis does so to square.
    check_requirements(name, {&a, &b},
                       {R::two_polynomials, R::not_rescaled, R::coefficient_form, R::same_size, R::positive_level});
    check_key_compatibility(name, key);
    check_input_level_against_key(name, a, key);
    check_input_level_against_key(name, b, key);
    move_operands_to_device({&a, &b, &key});
    // Temporaries passed to record() belong to this scope and are released when it ends, also when
    // a later step throws. A result that is to be returned must therefore not be recorded.
    Scope scope(*this);
    // Operands may differ in level, and the lower level wins. For levels 5 and 3, both are
    // prepared with m = 3, and the rescaling leaves the result at level 2.
    const int32_t m = std::min<int32_t>(a.level(), b.level());
    const Ciphertext4D* x = prepare_hadamard_operand(a, m);
    const Ciphertext4D* y = prepare_hadamard_operand(b, m);
    // Multiplying two two-polynomial ciphertexts gives three polynomials, so this is only an
    // intermediate. The key then brings it back to the two that every later product requires.
    const Ciphertext4D* trio = record(core_->hadamard_multiply(*x, *y));
    auto r = core_->trio_to_duo(*trio, key);
    // Called before the return, while the recorded operands and the trio are still alive, because
    // the scope releases them only on the way out.
    core_->finish_operation();
    return r;
}

// Shared by both operand orders, which differ only in the name put into the error text. The
// plaintext has no two-polynomial requirement, and the levels need not match, since the body works
// at the lower one.
void MorvoEngine::check_hadamard_plaintext(const std::string& name, const Ciphertext4D& c, const Plaintext4D& p) const {
    check_requirements(name, c, {R::two_polynomials, R::not_rescaled, R::coefficient_form, R::positive_level});
    check_requirements(name, p, {R::not_rescaled, R::coefficient_form, R::positive_level});
    check_pair_consistency(name, c, p, {R::same_size});
}

// Does no checking of its own, so each caller must have validated c and p first. No key is needed,
// because multiplying by a plaintext leaves the ciphertext at two polynomials.
std::unique_ptr<Ciphertext4D> MorvoEngine::hadamard_plaintext_body(const Ciphertext4D& c, const Plaintext4D& p) {
    const auto operation = core_->operation();
    move_operands_to_device({&c, &p});
    Scope scope(*this);
    const int32_t m = std::min<int32_t>(c.level(), p.level());
    const Ciphertext4D* x = prepare_hadamard_operand(c, m);
    const Plaintext4D* y = prepare_hadamard_operand(p, m);
    const Ciphertext4D* product = record(core_->hadamard_multiply_plaintext(*x, *y));
    // The product is still in NTT 4D form. The inverse transform restores the coefficient form
    // that the checks of the next operation demand, and its result is not recorded because it is
    // returned.
    auto r = core_->intt_4d_ciphertext(*product);
    core_->finish_operation();
    return r;
}

std::unique_ptr<Ciphertext4D> MorvoEngine::hadamard_multiply(const Ciphertext4D& c, const Plaintext4D& p) {
    check_hadamard_plaintext("Hadamard Multiply Ciphertext And Plaintext", c, p);
    return hadamard_plaintext_body(c, p);
}

// The entry-wise product commutes, so the operands are swapped into the order the shared body
// expects.
std::unique_ptr<Ciphertext4D> MorvoEngine::hadamard_multiply(const Plaintext4D& p, const Ciphertext4D& c) {
    check_hadamard_plaintext("Hadamard Multiply Plaintext And Ciphertext", c, p);
    return hadamard_plaintext_body(c, p);
}

// The encoded vector is a local of this member, not a listed temporary: the inner member releases
// what it lists when it ends.
template <class Vector>
std::unique_ptr<Ciphertext4D> MorvoEngine::hadamard_vector(const std::string& name, const Ciphertext4D& c,
                                                           const Vector& v) {
    // Taken here and once more inside hadamard_plaintext_body, so the two are nested and the
    // encoding falls under the outer one.
    const auto operation = core_->operation();
    check_requirements(name, c, {R::two_polynomials, R::not_rescaled, R::coefficient_form, R::positive_level});
    check_input_length(name, v);
    check_finite(name, v);
    // The magnitude is judged for c.level(), the same level the vector is encoded at below, so the
    // two arguments must change together.
    check_magnitude(name, v, c.level());
    move_operands_to_device({&c});
    // Encoding at the ciphertext's own level makes that level the common one in the body. A vector
    // costs no more levels than a plaintext product does.
    std::unique_ptr<Plaintext4D> p = encode(v, c.level());
    return hadamard_plaintext_body(c, *p);
}

std::unique_ptr<Ciphertext4D> MorvoEngine::hadamard_multiply(const Ciphertext4D& c, const std::vector<Complex>& v) {
    return hadamard_vector("Hadamard Multiply Ciphertext And Complex Double Vector", c, v);
}
// The operand order affects only the name in error messages. Both orders run the same computation.
std::unique_ptr<Ciphertext4D> MorvoEngine::hadamard_multiply(const std::vector<Complex>& v, const Ciphertext4D& c) {
    return hadamard_vector("Hadamard Multiply Complex Double Vector And Ciphertext", c, v);
}
std::unique_ptr<Ciphertext4D> MorvoEngine::hadamard_multiply(const Ciphertext4D& c, const std::vector<double>& v) {
    return hadamard_vector("Hadamard Multiply Ciphertext And Double Vector", c, v);
}
std::unique_ptr<Ciphertext4D> MorvoEngine::hadamard_multiply(const std::vector<double>& v, const Ciphertext4D& c) {
    return hadamard_vector("Hadamard Multiply Double Vector And Ciphertext", c, v);
}

// ---- matrix products ----

std::unique_ptr<Ciphertext4D> MorvoEngine::matrix_multiply(const Ciphertext4D& a, const Ciphertext4D& b,
                                                           const QuadToDuoKey4D& key) {
    const auto operation = core_->operation();
    const std::string name = "Matrix Multiply Ciphertexts Then Relinearize";
    check_requirements(name, {&a, &b},
                       {R::two_polynomials, R::not_rescaled, R::coefficient_form, R::same_size, R::positive_level});
    check_key_compatibility(name, key);
    check_input_level_against_key(name, a, key);
    check_input_level_against_key(name, b, key);
    move_operands_to_device({&a, &b, &key});
    // Declared outside the block so that it outlives the scope. The prepared operands are released
    // at the closing brace, before the key switch needs memory of its own.
    std::unique_ptr<Ciphertext4D> quad;
    {
        Scope scope(*this);
        int32_t m = std::min<int32_t>(a.level(), b.level());
        // The second operand is prepared first, and m is a plain variable here, unlike the const
        // one in matrix_plaintext_body. The first operand is then prepared with whatever value m
        // holds after this call, so the two lines must not be swapped.
        const Ciphertext4D* y = prepare_second_matrix_operand(b, m, key);
        const Ciphertext4D* x = prepare_matrix_operand(a, m, false);
        quad = core_->matrix_multiply(*x, *y);
        // Finishes the multiplication while its operands still exist. The key switch after the
        // block is finished by a second call.
        core_->finish_operation();
    }
    // Brings the product back to two polynomials, so that it meets the requirement checked on
    // entry and can be multiplied again.
    auto r = core_->quad_to_duo(*quad, key);
    core_->finish_operation();
    return r;
}

// Used for both operand orders. The key is checked against the level of c and that of p
// separately, not against their common level.
void MorvoEngine::check_matrix_plaintext(const std::string& name, const Ciphertext4D& c, const Plaintext4D& p,
                                         const QuadToDuoKey4D& key) const {
    check_requirements(name, c, {R::two_polynomials, R::not_rescaled, R::coefficient_form, R::positive_level});
    check_requirements(name, p, {R::not_rescaled, R::coefficient_form, R::positive_level});
    check_pair_consistency(name, c, p, {R::same_size});
    check_key_compatibility(name, key);
    check_input_level_against_key(name, c, key);
    check_input_level_against_key(name, p, key);
}

// Expects checked input, like the Hadamard body. With the ciphertext as first operand only the
// plaintext is transposed, so the result needs no key switch.
std::unique_ptr<Ciphertext4D> MorvoEngine::matrix_plaintext_body(const Ciphertext4D& c, const Plaintext4D& p) {
    const auto operation = core_->operation();
    move_operands_to_device({&c, &p});
    Scope scope(*this);
    const int32_t m = std::min<int32_t>(c.level(), p.level());
    const Ciphertext4D* x = prepare_matrix_operand(c, m, false);
    // The transposition takes p in coefficient form and at its own level. Lowering to m, arranging
    // and transforming follow in the next step.
    const Plaintext4D* u = record(core_->conjugate_transpose_plaintext(p));
    // The flag tells the operands apart: it is true for this second operand and false wherever a
    // first operand is prepared.
    const Plaintext4D* y = prepare_matrix_operand(*u, m, true);
    const Ciphertext4D* product = record(core_->matrix_multiply_plaintext(*x, *y));
    auto r = intt_2d(*product);
    core_->finish_operation();
    return r;
}

// Here the ciphertext is the second operand, so it is the one that gets transposed. That takes the
// key, and the product has to go through a key switch at the end, which matrix_plaintext_body does
// without.
std::unique_ptr<Ciphertext4D> MorvoEngine::plaintext_matrix_body(const Plaintext4D& p, const Ciphertext4D& c,
                                                                 const QuadToDuoKey4D& key) {
    const auto operation = core_->operation();
    move_operands_to_device({&c, &p});
    Scope scope(*this);
    int32_t m = std::min<int32_t>(p.level(), c.level());
    const Ciphertext4D* y = prepare_second_matrix_operand(c, m, key);
    const Plaintext4D* x = prepare_matrix_operand(p, m, false);
    const Ciphertext4D* product = record(core_->plaintext_matrix_multiply(*x, *y));
    // The product leaves NTT 2D form before the key switch. This is a recorded temporary, whereas
    // in matrix_plaintext_body the same inverse transform yields the returned result.
    const Ciphertext4D* e = record(core_->intt_2d_ciphertext(*product));
    // This step uses just the conjugate-transposition part of the composite key, not its second
    // switching key.
    auto r = core_->switch_key(*e, *key.conjugate_transposition_key()->key());
    core_->finish_operation();
    return r;
}

// The key is checked but takes no part: the plaintext needs no key to be transposed.
std::unique_ptr<Ciphertext4D> MorvoEngine::matrix_multiply(const Ciphertext4D& c, const Plaintext4D& p,
                                                           const QuadToDuoKey4D& key) {
    check_matrix_plaintext("Matrix Multiply Ciphertext And Plaintext Then Relinearize", c, p, key);
    return matrix_plaintext_body(c, p);
}

// Matrix products do not commute, so unlike the Hadamard overloads this order has a body of its
// own.
std::unique_ptr<Ciphertext4D> MorvoEngine::matrix_multiply(const Plaintext4D& p, const Ciphertext4D& c,
                                                           const QuadToDuoKey4D& key) {
    check_matrix_plaintext("Matrix Multiply Plaintext And Ciphertext Then Relinearize", c, p, key);
    return plaintext_matrix_body(p, c, key);
}

// The encoded vector is a local of this member, not a listed temporary: the inner member releases
// what it lists when it ends.
template <class Vector>
std::unique_ptr<Ciphertext4D> MorvoEngine::matrix_vector(const std::string& name, const Ciphertext4D& c,
                                                         const Vector& v, const QuadToDuoKey4D& key,
                                                         bool vector_first) {
    // The overload called at the end checks c and the key again. Checking here first reports bad
    // input under the vector overload's name and before anything is encoded.
    check_requirements(name, c, {R::two_polynomials, R::not_rescaled, R::coefficient_form, R::positive_level});
    check_input_length(name, v);
    check_finite(name, v);
    check_magnitude(name, v, c.level());
    check_key_compatibility(name, key);
    check_input_level_against_key(name, c, key);
    move_operands_to_device({&c});
    std::unique_ptr<Plaintext4D> p = encode(v, c.level());
    // Picks the side on which the vector's matrix stands: true computes p times c and ends in a
    // key switch, false computes c times p.
    return vector_first ? matrix_multiply(*p, c, key) : matrix_multiply(c, *p, key);
}

std::unique_ptr<Ciphertext4D> MorvoEngine::matrix_multiply(const Ciphertext4D& c, const std::vector<double>& v,
                                                           const QuadToDuoKey4D& key) {
    return matrix_vector("Matrix Multiply Ciphertext And Double Vector", c, v, key, false);
}
std::unique_ptr<Ciphertext4D> MorvoEngine::matrix_multiply(const Ciphertext4D& c, const std::vector<Complex>& v,
                                                           const QuadToDuoKey4D& key) {
    return matrix_vector("Matrix Multiply Ciphertext And Complex Double Vector", c, v, key, false);
}
// The vector is the left factor here, hence the true flag, although c still comes first in the
// call.
std::unique_ptr<Ciphertext4D> MorvoEngine::matrix_multiply(const std::vector<double>& v, const Ciphertext4D& c,
                                                           const QuadToDuoKey4D& key) {
    return matrix_vector("Matrix Multiply Double Vector And Ciphertext", c, v, key, true);
}
std::unique_ptr<Ciphertext4D> MorvoEngine::matrix_multiply(const std::vector<Complex>& v, const Ciphertext4D& c,
                                                           const QuadToDuoKey4D& key) {
    return matrix_vector("Matrix Multiply Complex Double Vector And Ciphertext", c, v, key, true);
}

}  // namespace ostrel::fhe
