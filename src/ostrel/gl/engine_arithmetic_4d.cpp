// MorvoEngine codec, encryption and decryption, sums, scalar products and copies.
#include <algorithm>

#include "ostrel/gl/morvo_engine.h"

namespace ostrel::fhe {

namespace {

using R = InputRequirement4D;

}  // namespace

// ---- codec ----

std::unique_ptr<Plaintext4D> MorvoEngine::encode(const std::vector<double>& values, int32_t level) {
    // The name is handed to each check so that a failure is reported under the operation the
    // caller asked for.
    const std::string name = "Encode Double Vector To Plaintext";
    check_matrix_shape(name, values);
    check_finite(name, values);
    // The level is checked before the magnitude, which depends on it.
    check_target_level(name, level);
    check_magnitude(name, values, level);
    // Zero padding happens after the checks, so they see the caller's own length. The last
    // argument asks for a plaintext without the extended flag.
    return core_->encode(core_->pad_to_slot_count(values), level, false);
}

std::unique_ptr<Plaintext4D> MorvoEngine::encode(const std::vector<double>& values) {
    return encode(values, max_level());
}

// Same steps as the real overload; the final true marks the plaintext as complex.
std::unique_ptr<Plaintext4D> MorvoEngine::encode(const std::vector<Complex>& values, int32_t level) {
    const std::string name = "Encode Complex Double Vector To Plaintext";
    check_matrix_shape(name, values);
    check_finite(name, values);
    check_target_level(name, level);
    check_magnitude(name, values, level);
    return core_->encode_complex(core_->pad_complex_to_slot_count(values), level, false, true);
}

std::unique_ptr<Plaintext4D> MorvoEngine::encode(const std::vector<Complex>& values) {
    return encode(values, max_level());
}

// Code 4 too: a plaintext in a transform form would be read as coefficients.
std::vector<double> MorvoEngine::decode(const Plaintext4D& plaintext) {
    // The core's decoder looks at the row count but at neither of these two conditions, so they
    // have to be enforced here.
    check_requirements("Decode Plaintext To Double Vector", plaintext, {R::not_rescaled, R::coefficient_form});
    return core_->decode(plaintext);
}

std::vector<MorvoEngine::Complex> MorvoEngine::decode_complex(const Plaintext4D& plaintext) {
    check_requirements("Decode Plaintext To Complex Vector", plaintext, {R::not_rescaled, R::coefficient_form});
    return core_->decode_complex(plaintext);
}

// ---- encryption ----

namespace {

// Shared body of the real and complex vector encryptions. Its checks run under the encryption's
// name first; encode then repeats its own under the encoder's name, on input that has already
// passed the shape, finiteness and magnitude tests.
template <class Vector>
std::unique_ptr<Ciphertext4D> encrypt_values(MorvoEngine& engine, const std::string& name, const Vector& values,
                                             const SecretKey4D& key, int32_t level) {
    const auto operation = engine.core().operation();
    engine.check_matrix_shape(name, values);
    engine.check_finite(name, values);
    engine.check_key_compatibility(name, key);
    // The key is const to the caller, yet its placement may change: the cast exists only to let it
    // move to the device.
    engine.core().move_to_device(const_cast<SecretKey4D&>(key));
    engine.check_level_with_keys(name, {&key}, level);
    engine.check_magnitude(name, values, level);
    // The plaintext is a local that outlives finish_operation(), so it is still there for all the
    // work the encryption starts.
    std::unique_ptr<Plaintext4D> p = engine.encode(values, level);
    auto c = engine.core().encrypt_with_secret_key(*p, key);
    engine.core().finish_operation();
    return c;
}

}  // namespace

std::unique_ptr<Ciphertext4D> MorvoEngine::encrypt(const std::vector<double>& values, const SecretKey4D& key,
                                                   int32_t level) {
    return encrypt_values(*this, "Encode Double Vector To Ciphertext With Secret Key", values, key, level);
}
std::unique_ptr<Ciphertext4D> MorvoEngine::encrypt(const std::vector<double>& values, const SecretKey4D& key) {
    return encrypt(values, key, max_level());
}
std::unique_ptr<Ciphertext4D> MorvoEngine::encrypt(const std::vector<Complex>& values, const SecretKey4D& key,
                                                   int32_t level) {
    return encrypt_values(*this, "Encode Complex Double Vector To Ciphertext With Secret Key", values, key, level);
}
std::unique_ptr<Ciphertext4D> MorvoEngine::encrypt(const std::vector<Complex>& values, const SecretKey4D& key) {
    return encrypt(values, key, max_level());
}

// Code 4 too: the encryption adds the plaintext as coefficients.
std::unique_ptr<Ciphertext4D> MorvoEngine::encrypt(const Plaintext4D& plaintext, const SecretKey4D& key) {
    const auto operation = core_->operation();
    const std::string name = "Encrypt Plaintext With Secret Key";
    // No two-polynomial requirement here, unlike for ciphertexts: a plaintext is made with one
    // polynomial.
    check_requirements(name, plaintext, {R::not_rescaled, R::coefficient_form});
    check_key_compatibility(name, key);
    // A ready plaintext fixes the level, so it is compared with the key here instead of being
    // chosen by the caller as in the vector overloads.
    check_input_level_against_key(name, plaintext, key);
    move_operands_to_device({&plaintext, &key});
    auto c = core_->encrypt_with_secret_key(plaintext, key);
    core_->finish_operation();
    return c;
}

// The common gate of the three decryption entries, which pass their own names. It only checks;
// moving the operands is left to the caller.
void MorvoEngine::check_decryption(const std::string& name, const Ciphertext4D& c, const SecretKey4D& key) const {
    check_requirements(name, c,
                       {R::not_rescaled_at_level_zero, R::not_rescaled, R::two_polynomials, R::coefficient_form});
    check_key_compatibility(name, key);
    check_input_level_against_key(name, c, key);
}

std::unique_ptr<Plaintext4D> MorvoEngine::decrypt_to_plaintext(const Ciphertext4D& text, const SecretKey4D& key) {
    const auto operation = core_->operation();
    check_decryption("Decrypt Ciphertext To Plaintext", text, key);
    move_operands_to_device({&text, &key});
    auto p = core_->decrypt(text, key);
    core_->finish_operation();
    return p;
}

std::vector<double> MorvoEngine::decrypt(const Ciphertext4D& text, const SecretKey4D& key) {
    // decrypt_to_plaintext opens an operation of its own inside this one, so operation() has to
    // allow nesting.
    const auto operation = core_->operation();
    // Checked here as well as in decrypt_to_plaintext, so that a bad input is reported as this
    // operation and not as the inner one.
    check_decryption("Decrypt Ciphertext To Double Vector", text, key);
    std::unique_ptr<Plaintext4D> p = decrypt_to_plaintext(text, key);
    core_->finish_operation();
    // Decoding runs on the host and downloads the plaintext first if it is on a device. p lives
    // until the decoded vector has been built.
    return decode(*p);
}

std::vector<MorvoEngine::Complex> MorvoEngine::decrypt_complex(const Ciphertext4D& text, const SecretKey4D& key) {
    const auto operation = core_->operation();
    check_decryption("Decrypt Ciphertext To Complex Double Vector", text, key);
    // Follows decrypt step for step, but the decoded values keep their imaginary parts.
    std::unique_ptr<Plaintext4D> p = decrypt_to_plaintext(text, key);
    core_->finish_operation();
    return decode_complex(*p);
}

// ---- sums ----

namespace {

// What a ciphertext must satisfy when its partner is a plaintext or a vector. The ciphertext pair
// sums spell out their own list because they add same_size to it.
constexpr std::initializer_list<R> kSumCodes = {R::two_polynomials, R::coefficient_form, R::not_rescaled};

// How a sum combines the ciphertext c with the plaintext p.
enum SumMode { kAdd = 0, kSubtract = 1, kSubtractFrom = 2 };

// Any mode other than kAdd and kSubtract ends in the default branch, p - c, where the core takes
// the plaintext first.
std::unique_ptr<Ciphertext4D> combine(MorvoEngineCore& core, const Ciphertext4D& c, const Plaintext4D& p, int mode) {
    switch (mode) {
        case kAdd:
            return core.add_plaintext(c, p);
        case kSubtract:
            return core.subtract_plaintext(c, p);
        default:
            return core.subtract_from_plaintext(p, c);
    }
}

}  // namespace

std::unique_ptr<Ciphertext4D> MorvoEngine::add(const Ciphertext4D& a, const Ciphertext4D& b) {
    const auto operation = core_->operation();
    // The requirements are tested before the move, so a rejected pair is not transferred.
    check_requirements("Add Ciphertexts", {&a, &b},
                       {R::two_polynomials, R::coefficient_form, R::not_rescaled, R::same_size});
    move_operands_to_device({&a, &b});
    // Opened before align_levels and alive until the return, so it spans the whole use of x and y.
    // Keep it ahead of the alignment.
    Scope scope(*this);
    // The operands may differ in level: the core sum gets the aligned pair x and y, not a and b.
    auto [x, y] = align_levels(a, b);
    auto r = core_->add(*x, *y);
    core_->finish_operation();
    return r;
}

std::unique_ptr<Ciphertext4D> MorvoEngine::subtract(const Ciphertext4D& a, const Ciphertext4D& b) {
    const auto operation = core_->operation();
    check_requirements("Subtract Ciphertexts", {&a, &b},
                       {R::two_polynomials, R::coefficient_form, R::not_rescaled, R::same_size});
    move_operands_to_device({&a, &b});
    Scope scope(*this);
    // The order matters here, unlike in add: x stands for a and y for b, and the result is a - b.
    auto [x, y] = align_levels(a, b);
    auto r = core_->subtract(*x, *y);
    core_->finish_operation();
    return r;
}

// Tests each operand alone, then the two together. The bodies below check nothing themselves, so a
// public overload must call this before it enters one.
void MorvoEngine::check_plaintext_pair(const std::string& name, const Ciphertext4D& c, const Plaintext4D& p) const {
    check_requirements(name, c, kSumCodes);
    check_requirements(name, p, {R::coefficient_form, R::not_rescaled});
    check_pair_consistency(name, c, p, {R::same_size});
}

// Expects a pair that check_plaintext_pair has accepted. The checks stay outside so that each
// overload can report under its own name.
std::unique_ptr<Ciphertext4D> MorvoEngine::add_plaintext_body(const Ciphertext4D& c, const Plaintext4D& p) {
    const auto operation = core_->operation();
    move_operands_to_device({&c, &p});
    Scope scope(*this);
    auto [x, y] = align_levels(c, p);
    auto r = core_->add_plaintext(*x, *y);
    core_->finish_operation();
    return r;
}

// reversed false gives c - p and true gives p - c; the operands are moved and aligned the same way
// for both.
std::unique_ptr<Ciphertext4D> MorvoEngine::subtract_plaintext_body(const Ciphertext4D& c, const Plaintext4D& p,
                                                                   bool reversed) {
    const auto operation = core_->operation();
    move_operands_to_device({&c, &p});
    Scope scope(*this);
    auto [x, y] = align_levels(c, p);
    auto r = combine(*core_, *x, *y, reversed ? kSubtractFrom : kSubtract);
    core_->finish_operation();
    return r;
}

std::unique_ptr<Ciphertext4D> MorvoEngine::add(const Ciphertext4D& c, const Plaintext4D& p) {
    check_plaintext_pair("Add Ciphertext And Plaintext", c, p);
    return add_plaintext_body(c, p);
}

std::unique_ptr<Ciphertext4D> MorvoEngine::add(const Plaintext4D& p, const Ciphertext4D& c) {
    // The pair is tested under this argument order's name first. The forwarded call tests it again
    // under the other name, which a pair accepted here passes.
    check_plaintext_pair("Add Plaintext And Ciphertext", c, p);
    return add(c, p);
}

std::unique_ptr<Ciphertext4D> MorvoEngine::subtract(const Ciphertext4D& c, const Plaintext4D& p) {
    check_plaintext_pair("Subtract Ciphertext By Plaintext", c, p);
    return subtract_plaintext_body(c, p, false);
}

// The arguments go to the body as ciphertext then plaintext; only the true flag records that the
// ciphertext is the one subtracted.
std::unique_ptr<Ciphertext4D> MorvoEngine::subtract(const Plaintext4D& p, const Ciphertext4D& c) {
    check_plaintext_pair("Subtract Plaintext By Ciphertext", c, p);
    return subtract_plaintext_body(c, p, true);
}

// The vector is encoded at the ciphertext's level (the encoder's checks run under its own name).
template <class Vector>
std::unique_ptr<Ciphertext4D> MorvoEngine::sum_with_vector(const std::string& name, const Ciphertext4D& c,
                                                           const Vector& v, int mode) {
    const auto operation = core_->operation();
    check_requirements(name, c, kSumCodes);
    check_input_length(name, v);
    check_finite(name, v);
    // Measured at the ciphertext's level because the vector is encoded there.
    check_magnitude(name, v, c.level());
    // Only the ciphertext needs moving: the encoder uploads its plaintext itself when the engine
    // keeps data on a device.
    move_operands_to_device({&c});
    std::unique_ptr<Plaintext4D> p = encode(v, c.level());
    // Both operands share one level by construction, so there is no align_levels call and no
    // Scope.
    auto r = combine(*core_, c, *p, mode);
    core_->finish_operation();
    return r;
}

std::unique_ptr<Ciphertext4D> MorvoEngine::add(const Ciphertext4D& c, const std::vector<double>& v) {
    return sum_with_vector("Add Ciphertext And Double Vector", c, v, kAdd);
}
// Addition commutes, so both argument orders use kAdd and differ only in the reported name.
std::unique_ptr<Ciphertext4D> MorvoEngine::add(const std::vector<double>& v, const Ciphertext4D& c) {
    return sum_with_vector("Add Double Vector And Ciphertext", c, v, kAdd);
}
std::unique_ptr<Ciphertext4D> MorvoEngine::add(const Ciphertext4D& c, const std::vector<Complex>& v) {
    return sum_with_vector("Add Ciphertext And Complex Double Vector", c, v, kAdd);
}
std::unique_ptr<Ciphertext4D> MorvoEngine::add(const std::vector<Complex>& v, const Ciphertext4D& c) {
    return sum_with_vector("Add Complex Double Vector And Ciphertext", c, v, kAdd);
}
std::unique_ptr<Ciphertext4D> MorvoEngine::subtract(const Ciphertext4D& c, const std::vector<double>& v) {
    return sum_with_vector("Subtract Ciphertext By Double Vector", c, v, kSubtract);
}
// The vector comes first, so the mode is kSubtractFrom: the result is v - c, not c - v.
std::unique_ptr<Ciphertext4D> MorvoEngine::subtract(const std::vector<double>& v, const Ciphertext4D& c) {
    return sum_with_vector("Subtract Double Vector By Ciphertext", c, v, kSubtractFrom);
}
std::unique_ptr<Ciphertext4D> MorvoEngine::subtract(const Ciphertext4D& c, const std::vector<Complex>& v) {
    return sum_with_vector("Subtract Ciphertext By Complex Double Vector", c, v, kSubtract);
}
std::unique_ptr<Ciphertext4D> MorvoEngine::subtract(const std::vector<Complex>& v, const Ciphertext4D& c) {
    return sum_with_vector("Subtract Complex Double Vector By Ciphertext", c, v, kSubtractFrom);
}

// ---- scalars ----

std::unique_ptr<Ciphertext4D> MorvoEngine::multiply(const Ciphertext4D& c, int64_t k) {
    const auto operation = core_->operation();
    // A whole-number factor is applied without a rescale, so unlike the double overload this one
    // does not ask for a positive level.
    check_requirements("Multiply Ciphertext And Integer Scalar", c,
                       {R::two_polynomials, R::not_rescaled, R::coefficient_form});
    move_operands_to_device({&c});
    auto r = core_->multiply_integer_scalar(c, k);
    core_->finish_operation();
    return r;
}

std::unique_ptr<Ciphertext4D> MorvoEngine::multiply(int64_t k, const Ciphertext4D& c) {
    // Checked under this order's name before forwarding, so the message matches the call that was
    // written.
    check_requirements("Multiply Integer Scalar And Ciphertext", c,
                       {R::two_polynomials, R::not_rescaled, R::coefficient_form});
    return multiply(c, k);
}

std::unique_ptr<Ciphertext4D> MorvoEngine::multiply(const Ciphertext4D& c, double x) {
    const auto operation = core_->operation();
    const std::string name = "Multiply Ciphertext And Double Scalar";
    check_requirements(name, c, {R::two_polynomials, R::not_rescaled, R::coefficient_form});
    // The real factor needs a level to work with, so a ciphertext at level 0 is refused here
    // although the integer overload accepts it.
    check_requirements(name, c, {R::positive_level});
    check_finite(name, x);
    // The magnitude is judged at the input's level, before the rescale below.
    check_magnitude(name, x, c.level());
    move_operands_to_device({&c});
    Scope scope(*this);
    // The rescale comes before the product, and the product reads its result, not c. r is a plain
    // pointer this method does not delete, and it is used only while scope is alive.
    const Ciphertext4D* r = rescale_recorded(c);
    auto out = core_->multiply_double_scalar(*r, x);
    core_->finish_operation();
    return out;
}

std::unique_ptr<Ciphertext4D> MorvoEngine::multiply(double x, const Ciphertext4D& c) {
    const std::string name = "Multiply Double Scalar And Ciphertext";
    // All four checks of the forwarded overload are repeated here, so that each possible rejection
    // carries this name.
    check_requirements(name, c, {R::two_polynomials, R::not_rescaled, R::coefficient_form});
    check_requirements(name, c, {R::positive_level});
    check_finite(name, x);
    check_magnitude(name, x, c.level());
    return multiply(c, x);
}

// ---- copies ----

std::unique_ptr<Plaintext4D> MorvoEngine::clone(const Plaintext4D& p) {
    const auto operation = core_->operation();
    // The empty list asks for no particular form, size or rescale state, so a ciphertext or
    // plaintext that the arithmetic would refuse can still be copied.
    check_requirements("Clone Plaintext", p, {});
    move_operands_to_device({&p});
    auto r = core_->clone_plaintext(p);
    core_->finish_operation();
    return r;
}

std::unique_ptr<Ciphertext4D> MorvoEngine::clone(const Ciphertext4D& c) {
    const auto operation = core_->operation();
    check_requirements("Clone Ciphertext", c, {});
    // The source is moved before the copy, so cloning can change where a const argument is placed.
    move_operands_to_device({&c});
    auto r = core_->clone_ciphertext(c);
    core_->finish_operation();
    return r;
}

}  // namespace ostrel::fhe
