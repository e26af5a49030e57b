// GL arithmetic of MorvoEngineCore: secret-key encryption and decryption, sums and differences, integer
// and real scalars, Hadamard and matrix products with their relinearizations. Every operation returns
// a new text and leaves its inputs unchanged; temporaries are scope-bound.
#include "ostrel/gl/morvo_engine_core.h"

namespace ostrel::fhe {

namespace {

// The bit operators may yield a plain integer, so the casts bring the result back to the flag
// type.
DataFlags without(DataFlags f, DataFlags bits) { return static_cast<DataFlags>(f & ~bits); }
DataFlags either(DataFlags a, DataFlags b) { return static_cast<DataFlags>(a | b); }
// A sum with a plaintext keeps the ciphertext's form and level flags, but its message is complex as
// soon as either operand's is: otherwise complex values added to a real text would decrypt as reals.
DataFlags sum_flags(const Ciphertext4D& c, const Plaintext4D& p) {
    // Of the plaintext's flags only the complex bit passes the mask, so its form and level bits
    // never reach the sum.
    return either(c.flags(), flags_and(p.flags(), data_flag::complex));
}

}  // namespace

// Builds the pair so that c0 + c1 s gives the message plus a small error, which is the sum decrypt
// forms. c1 is drawn at random and c0 is (message + error) - c1 s. The message polynomial is added
// after no transform, so it has to arrive in the same coefficient form in which c0 leaves.
std::unique_ptr<Ciphertext4D> MorvoEngineCore::encrypt_with_secret_key(const Plaintext4D& plaintext,
                                                                       const SecretKey4D& key) {
    const int32_t m = plaintext.moduli_id();
    const int n = plaintext.row_count();
    auto out = scratch(new_ciphertext(plaintext.flags(), m, 2));
    const Polynomial4D& c0 = polynomial(*out, 0);
    const Polynomial4D& c1 = polynomial(*out, 1);
    auto noisy = scratch(new_polynomial_at(m, n, 0));
    {
        // One error polynomial is sampled and spread over all n rows, so the rows describe the
        // same error modulo their own primes. Separate errors per row would not combine to one
        // small value. The sample is given back at the end of this block.
        auto e = scratch(sample_gaussian());
        tile_unsigned(*e, *noisy, m, n);
    }
    mont_add(polynomial(plaintext, 0), *noisy, *noisy, m, n);
    // The random words are taken as already transformed, which saves a forward transform: they go
    // straight into the product with the key and are brought back only further down.
    fill_uniform(c1, m, false);
    auto s = scratch(view(key, 0, m));
    // This must come before the inverse transform of c1, because the key view is multiplied in
    // transformed form. c0 serves as the workspace for c1 s.
    mont_mult(c1, *s, c0, m, n);
    reduce(c0, c0, m, n);
    intt_3d(c0, c0, m, n);
    intt_3d(c1, c1, m, n);
    // The operand order matters: c0 holds c1 s here and is overwritten by noisy - c1 s, so that
    // adding c1 s again in decrypt cancels it.
    mont_sub(*noisy, c0, c0, m, n);
    return out.take();
}

// Computes c0 + c1 s, with the output polynomial as the workspace of every step, so no temporary
// is needed besides the key view. Only polynomials 0 and 1 are read: a product of three or four
// polynomials has to go through trio_to_duo or quad_to_duo first.
std::unique_ptr<Plaintext4D> MorvoEngineCore::decrypt(const Ciphertext4D& text, const SecretKey4D& key) {
    const int32_t m = text.moduli_id();
    const int n = text.row_count();
    // Only the complex bit is carried over. The form and level bits describe the ciphertext and
    // are dropped.
    auto out = scratch(new_plaintext(static_cast<DataFlags>(text.flags() & data_flag::complex), m, 1));
    const Polynomial4D& x = polynomial(*out, 0);
    auto s = scratch(view(key, 0, m));
    ntt_3d(polynomial(text, 1), x, m, n);
    mont_mult(x, *s, x, m, n);
    intt_3d(x, x, m, n);
    mont_add(polynomial(text, 0), x, x, m, n);
    return out.take();
}

// Adds polynomial by polynomial. The moduli id, the row count and the number of polynomials all
// come from a, so b must be at the same moduli id, in the same form and with as many polynomials.
// The result carries the flags of both.
std::unique_ptr<Ciphertext4D> MorvoEngineCore::add(const Ciphertext4D& a, const Ciphertext4D& b) {
    const int32_t m = a.moduli_id();
    auto out = scratch(new_ciphertext(either(a.flags(), b.flags()), m, a.polynomial_count()));
    for (int i = 0; i < a.polynomial_count(); ++i)
        mont_add(polynomial(a, i), polynomial(b, i), polynomial(*out, i), m, a.row_count());
    return out.take();
}

// Follows add, with the same demands on b, and computes a - b.
std::unique_ptr<Ciphertext4D> MorvoEngineCore::subtract(const Ciphertext4D& a, const Ciphertext4D& b) {
    const int32_t m = a.moduli_id();
    auto out = scratch(new_ciphertext(either(a.flags(), b.flags()), m, a.polynomial_count()));
    for (int i = 0; i < a.polynomial_count(); ++i)
        mont_sub(polynomial(a, i), polynomial(b, i), polynomial(*out, i), m, a.row_count());
    return out.take();
}

// Only polynomial 0 takes the plaintext, since decryption adds that one without a key factor. The
// others are copied, because the result is a text of its own. The plaintext must be in the
// ciphertext's form and at its moduli id.
std::unique_ptr<Ciphertext4D> MorvoEngineCore::add_plaintext(const Ciphertext4D& a, const Plaintext4D& p) {
    const int32_t m = a.moduli_id();
    const int n = a.row_count();
    auto out = scratch(new_ciphertext(sum_flags(a, p), m, a.polynomial_count()));
    mont_add(polynomial(a, 0), polynomial(p, 0), polynomial(*out, 0), m, n);
    for (int i = 1; i < a.polynomial_count(); ++i) copy_rows(polynomial(a, i), polynomial(*out, i), n);
    return out.take();
}

std::unique_ptr<Ciphertext4D> MorvoEngineCore::subtract_plaintext(const Ciphertext4D& a, const Plaintext4D& p) {
    const int32_t m = a.moduli_id();
    const int n = a.row_count();
    auto out = scratch(new_ciphertext(sum_flags(a, p), m, a.polynomial_count()));
    mont_sub(polynomial(a, 0), polynomial(p, 0), polynomial(*out, 0), m, n);
    for (int i = 1; i < a.polynomial_count(); ++i) copy_rows(polynomial(a, i), polynomial(*out, i), n);
    return out.take();
}

// Decryption must give p - (c0 + c1 s), so c0 becomes p - c0 and each further polynomial changes
// its sign instead of being copied.
std::unique_ptr<Ciphertext4D> MorvoEngineCore::subtract_from_plaintext(const Plaintext4D& p, const Ciphertext4D& a) {
    const int32_t m = a.moduli_id();
    const int n = a.row_count();
    auto out = scratch(new_ciphertext(sum_flags(a, p), m, a.polynomial_count()));
    mont_sub(polynomial(p, 0), polynomial(a, 0), polynomial(*out, 0), m, n);
    for (int i = 1; i < a.polynomial_count(); ++i) negate(polynomial(a, i), polynomial(*out, i), m, n);
    return out.take();
}

// Multiplies each row by the scalar's residue for that row's prime. The scale of the message does
// not change, so level and flags stay as they are and no rescaling follows.
std::unique_ptr<Ciphertext4D> MorvoEngineCore::multiply_integer_scalar(const Ciphertext4D& text, int64_t value) {
    const int32_t m = text.moduli_id();
    const int n = text.row_count();
    // The context gives a negative value residues in (-q, 0]; the lazy kernels after the product assume
    // [0, 2q), so the multiplier takes the non-negative residue (the same value modulo every prime).
    std::vector<uint64_t> values;
    {
        auto signed_multiplier = scratch(context_.integer_multiplier(value, m));
        values = signed_multiplier->host_values();
    }
    const uint64_t* q = q_of(m);
    // The residues are stored as unsigned words, so a negative one shows only when read as signed.
    // With q = 17, a residue of -3 is the word 2^64 - 3, and adding 17 wraps it to 14. Zero and
    // positive residues stay.
    for (int i = 0; i < n; ++i)
        if (static_cast<int64_t>(values[i]) < 0) values[i] += q[i];
    auto multiplier = scratch(std::make_unique<Multiplier4D>(std::move(values)));
    auto out = scratch(new_ciphertext(text.flags(), m, text.polynomial_count()));
    for (int i = 0; i < text.polynomial_count(); ++i) {
        mont_enter(polynomial(text, i), polynomial(*out, i), multiplier_values(*multiplier), m, n);
        reduce(polynomial(*out, i), polynomial(*out, i), m, n);
    }
    return out.take();
}

// The result is at the moduli id of level l - 1 and not marked rescaled, whichever way it is
// reached, so the text needs a level to spend. The context is told whether the text is already
// rescaled, since the multiplier depends on it.
std::unique_ptr<Ciphertext4D> MorvoEngineCore::multiply_double_scalar(const Ciphertext4D& text, double value) {
    const int32_t l = text.level();
    const int32_t m = text.moduli_id();
    const DataFlags f = text.flags();
    const bool r = is_rescaled(f) != 0;
    auto multiplier = scratch(context_.real_multiplier(l, r, value));
    const int32_t g = parameters_.level_moduli_id(l - 1);
    auto out = scratch(new_ciphertext(without(f, data_flag::rescaled), g, text.polynomial_count()));
    const int n = text.row_count();
    // A text already rescaled has had its rows dropped, so the product goes directly into the
    // output. Otherwise the product is formed at the input's moduli id m first and then rescaled
    // into the output: a text at level 5 ends at the moduli id of level 4.
    if (r) {
        for (int i = 0; i < text.polynomial_count(); ++i) {
            mont_enter(polynomial(text, i), polynomial(*out, i), multiplier_values(*multiplier), m, n);
            reduce(polynomial(*out, i), polynomial(*out, i), m, n);
        }
    } else {
        auto scaled = scratch(new_ciphertext(f, m, text.polynomial_count()));
        for (int i = 0; i < text.polynomial_count(); ++i) {
            mont_enter(polynomial(text, i), polynomial(*scaled, i), multiplier_values(*multiplier), m, n);
            reduce(polynomial(*scaled, i), polynomial(*scaled, i), m, n);
        }
        for (int i = 0; i < text.polynomial_count(); ++i)
            rescale_polynomial(polynomial(*scaled, i), polynomial(*out, i), m, is_extended(f) != 0);
    }
    return out.take();
}

// Multiplying both polynomials by p suffices, since c0 p + (c1 p) s = (c0 + c1 s) p. The product
// is taken word by word, so both operands must be in the same transformed form. No rescaling
// happens here, hence the cleared flag and the unchanged m.
std::unique_ptr<Ciphertext4D> MorvoEngineCore::hadamard_multiply_plaintext(const Ciphertext4D& a,
                                                                           const Plaintext4D& p) {
    const int32_t m = a.moduli_id();
    const int n = a.row_count();
    auto out = scratch(new_ciphertext(without(either(a.flags(), p.flags()), data_flag::rescaled), m, 2));
    for (int i = 0; i < 2; ++i) mont_mult(polynomial(a, i), polynomial(p, 0), polynomial(*out, i), m, n);
    return out.take();
}

// Expands (a0 + a1 s)(b0 + b1 s) into a0 b0, a0 b1 + a1 b0 and a1 b1, the factors of 1, s and s^2.
// The third polynomial needs trio_to_duo before decrypt can read the text.
std::unique_ptr<Ciphertext4D> MorvoEngineCore::hadamard_multiply(const Ciphertext4D& a, const Ciphertext4D& b) {
    const int32_t m = a.moduli_id();
    const int n = a.row_count();
    auto out = scratch(new_ciphertext(without(either(a.flags(), b.flags()), data_flag::rescaled), m, 3));
    const auto [a0, a1] = polynomial_pair(a);
    const auto [b0, b1] = polynomial_pair(b);
    mont_mult(*a0, *b0, polynomial(*out, 0), m, n);
    mont_mult(*a0, *b1, polynomial(*out, 1), m, n);
    {
        // The second cross product needs its own buffer, as writing it to polynomial 1 would
        // destroy the first. The block returns the buffer before the last product.
        auto t = scratch(new_polynomial_at(m, n, 0));
        mont_mult(*a1, *b0, *t, m, n);
        mont_add(polynomial(*out, 1), *t, polynomial(*out, 1), m, n);
    }
    mont_mult(*a1, *b1, polynomial(*out, 2), m, n);
    return out.take();
}

// Key switching replaces the s^2 polynomial by a pair under s, which is added to the first two
// polynomials. All three leave the 4D transform first, so the result loses that flag.
std::unique_ptr<Ciphertext4D> MorvoEngineCore::trio_to_duo(const Ciphertext4D& trio, const TrioToDuoKey4D& key) {
    const int32_t m = trio.moduli_id();
    const int n = trio.row_count();
    auto out = scratch(new_ciphertext(without(trio.flags(), data_flag::ntt_4d), m, 2));
    const Polynomial4D& r0 = polynomial(*out, 0);
    const Polynomial4D& r1 = polynomial(*out, 1);
    intt_4d(polynomial(trio, 0), r0, m, n);
    intt_4d(polynomial(trio, 1), r1, m, n);
    auto t = scratch(new_polynomial_at(m, n, 0));
    intt_4d(polynomial(trio, 2), *t, m, n);
    auto k = scratch(key_switch(*t, *key.key(), m));
    mont_add(r0, polynomial(*k, 0), r0, m, k->row_count());
    mont_add(r1, polynomial(*k, 1), r1, m, k->row_count());
    return out.take();
}

// The ciphertext is the left factor here and the right one in plaintext_matrix_multiply. Matrix
// products do not commute, so the two cannot stand in for each other.
std::unique_ptr<Ciphertext4D> MorvoEngineCore::matrix_multiply_plaintext(const Ciphertext4D& a, const Plaintext4D& p) {
    const int32_t m = a.moduli_id();
    const int n = a.row_count();
    auto out = scratch(new_ciphertext(without(either(a.flags(), p.flags()), data_flag::rescaled), m, 2));
    for (int i = 0; i < 2; ++i) mont_matmul(polynomial(a, i), polynomial(p, 0), polynomial(*out, i), m, n);
    return out.take();
}

std::unique_ptr<Ciphertext4D> MorvoEngineCore::plaintext_matrix_multiply(const Plaintext4D& p, const Ciphertext4D& a) {
    const int32_t m = a.moduli_id();
    const int n = a.row_count();
    auto out = scratch(new_ciphertext(without(either(a.flags(), p.flags()), data_flag::rescaled), m, 2));
    for (int i = 0; i < 2; ++i) mont_matmul(polynomial(p, 0), polynomial(a, i), polynomial(*out, i), m, n);
    return out.take();
}

// The four products stay apart, unlike the summed cross terms of hadamard_multiply, because a1 b0
// and a0 b1 belong to different secrets. Their positions are a contract with quad_to_duo, which
// picks the key by index.
std::unique_ptr<Ciphertext4D> MorvoEngineCore::matrix_multiply(const Ciphertext4D& a, const Ciphertext4D& b) {
    const int32_t m = a.moduli_id();
    const int n = a.row_count();
    auto out = scratch(new_ciphertext(without(either(a.flags(), b.flags()), data_flag::rescaled), m, 4));
    const auto [a0, a1] = polynomial_pair(a);
    const auto [b0, b1] = polynomial_pair(b);
    mont_matmul(*a0, *b0, polynomial(*out, 0), m, n);
    mont_matmul(*a1, *b0, polynomial(*out, 1), m, n);
    mont_matmul(*a0, *b1, polynomial(*out, 2), m, n);
    mont_matmul(*a1, *b1, polynomial(*out, 3), m, n);
    return out.take();
}

// Polynomials 0 and 1 already fit the result. Polynomial 2 is switched with the conjugate
// transposition key and polynomial 3 with the key's own part, and both pairs are added on top.
std::unique_ptr<Ciphertext4D> MorvoEngineCore::quad_to_duo(const Ciphertext4D& quad, const QuadToDuoKey4D& key) {
    const int32_t m = quad.moduli_id();
    const int n = quad.row_count();
    auto out = scratch(new_ciphertext(without(quad.flags(), data_flag::ntt_2d), m, 2));
    const Polynomial4D& r0 = polynomial(*out, 0);
    const Polynomial4D& r1 = polynomial(*out, 1);
    intt_2d(polynomial(quad, 0), r0, m, n);
    intt_2d(polynomial(quad, 1), r1, m, n);
    auto t2 = scratch(new_polynomial_at(m, n, 0));
    auto t3 = scratch(new_polynomial_at(m, n, 0));
    intt_2d(polynomial(quad, 2), *t2, m, n);
    intt_2d(polynomial(quad, 3), *t3, m, n);
    {
        // The block ends the life of the first switched pair before the second is made, so only
        // one is held at a time.
        auto k = scratch(key_switch(*t2, *key.conjugate_transposition_key()->key(), m));
        mont_add(r0, polynomial(*k, 0), r0, m, k->row_count());
        mont_add(r1, polynomial(*k, 1), r1, m, k->row_count());
    }
    auto k = scratch(key_switch(*t3, *key.key(), m));
    mont_add(r0, polynomial(*k, 0), r0, m, k->row_count());
    mont_add(r1, polynomial(*k, 1), r1, m, k->row_count());
    return out.take();
}

}  // namespace ostrel::fhe
