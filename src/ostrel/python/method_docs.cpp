/*
 * Finds the docstring of a Python method by the method's name, in one of two constant tables: one
 * for the methods that work on ciphertexts, plaintexts and their keys, the other for GLEngine.
 * Each table has its own lookup, which first asks the Python class whether it already has the name
 * and scans the table only if it has not. The answer therefore depends on when it is asked: the
 * text before the method's first definition, nullptr after it. pybind11 joins the docstrings of
 * all overloads of a method into one, so a text given with the first overload alone appears there
 * once.
 */
#include "ostrel/python/method_docs.h"

#include <cstring>

namespace py = pybind11;

namespace ostrel::fhe {

namespace {

// One row of either table, filled by position from a braced pair. Both fields have the same type,
// so a pair written the wrong way round still compiles; the lookup would then compare method names
// with the prose and find nothing. The rows hold only pointers to string literals, which is what
// lets the tables be constexpr: they are ready before any code runs, whatever order the program's
// other static objects are set up in, and nothing has to be freed.
struct MethodDoc {
    // The key of the row: it must equal, letter for letter, the name under which the method is
    // bound. A name belongs in a table once, since the scan stops at the first match and a second
    // row would never be reached. The same name may stand in both tables with different texts, as
    // encode and multiply do, because a lookup reads one table only.
    const char* name;
    // One text serves every overload of the name, so it has to cover all their forms, as that of
    // add does for ciphertexts, plaintexts, scalars and arrays. The compiler joins neighbouring
    // literals with nothing between them, so a piece that breaks between words must carry the
    // space itself. Texts also lean on each other: square points to multiply for its bound, so
    // that must stay there. Numbers worked out in a text must follow its formula: a product made
    // at level 2 lands at level 1, where 2^(19 + 40 l) gives 2^59, and 2^62 times 0.5 is 2^61,
    // beyond it.
    const char* doc;
};

// Engine checks raise RuntimeError with the operation's message, out-of-range values ValueError, and
// arguments that match no overload TypeError listing the signatures.
constexpr MethodDoc method_docs[] = {
    {"create_secret_key", "A new secret key: sampled, or from given coefficients (not on compact presets)."},
    {"create_public_key", "The public key of a secret key, for encrypt."},
    {"create_public_key_a", "Multiparty: the shared part A of the public key, the same for every party."},
    {"create_public_key_b", "Multiparty: a party's part B of the public key, from its secret key and part A."},
    {"create_multiparty_public_key", "Multiparty: the joint public key from part A and every party's part B."},
    {"create_conjugation_key", "The key that conjugate needs to conjugate the slots of a ciphertext."},
    {"create_individual_conjugation_key", "Multiparty: a party's share of the conjugation key."},
    {"create_multiparty_conjugation_key", "Multiparty: the joint conjugation key from every party's share."},
    {"create_relinearization_key",
     "The key that multiply, square and relinearize need to bring a product back to two polynomials."},
    {"create_individual_relinearization_key", "Multiparty: a party's share of the relinearization key."},
    {"create_multiparty_relinearization_key", "Multiparty: the joint relinearization key from every party's share."},
    {"create_fixed_rotation_key", "A key for one rotation amount (delta), as np.roll(x, delta)."},
    {"create_individual_fixed_rotation_key", "Multiparty: a party's share of a fixed rotation key."},
    {"create_multiparty_fixed_rotation_key", "Multiparty: the joint fixed rotation key from every party's share."},
    {"create_rotation_key", "A key for rotations by any amount (rotate, roll, rotate_batch, sum)."},
    {"create_individual_rotation_key", "Multiparty: a party's share of the rotation key."},
    {"create_multiparty_rotation_key", "Multiparty: the joint rotation key from every party's share."},
    {"create_small_bootstrap_key",
     "A small bootstrap key: the two switching keys of the modulus raise of bootstrapping."},
    {"create_bootstrap_key",
     "A stored bootstrap key: every rotation and encoded transform matrix that bootstrap needs, so that "
     "bootstrap(ct, rk, ck, key) encodes nothing. size is \"medium\" or \"large\"; large keys are bigger. "
     "stage_count must suit the slot count (medium: 1 at up to 8 slots, 3 to 5 above 4096; the README lists "
     "the ranges), else RuntimeError \"invalid stage count\"."},
    {"create_lossy_bootstrap_key", "A stored key for lossy_bootstrap and sign_bootstrap (see create_bootstrap_key)."},
    {"create_merge_bootstrap_key", "A stored key for merge_bootstrap (see create_bootstrap_key)."},
    {"create_matrix_multiplication_key", "The key that multiply_matrix needs for an encoded plain matrix."},
    {"encode",
     "Encodes real or complex values (array or list) into a Plaintext at the top level, or at `level`. Values "
     "longer than slot_count become several units (len() of the result), the last one padded with zeros. A single "
     "number (a Python or numpy scalar, a 0-d array) is the vector of that one value: encode(1.5) is "
     "encode([1.5]). `level` is an int (a 0-d integer array too), never a float. Values whose units could plainly "
     "never fit in memory raise MemoryError before any work, after the checks of the level and the values."},
    {"encode_pytorch_tensor",
     "encode for a PyTorch tensor (float64 or complex128 values); a 0-d tensor is the vector of its one value."},
    {"encode_to_light_plaintext",
     "Like encode, into a LightPlaintext: smaller, for products and sums with a ciphertext."},
    {"encode_pytorch_tensor_to_light_plaintext", "encode_to_light_plaintext for a PyTorch tensor."},
    {"encode_to_plain_matrix",
     "Encodes a square matrix of side slot_count (whole, or the given diagonals) for multiply_matrix."},
    {"encode_pytorch_tensor_to_plain_matrix", "encode_to_plain_matrix for a PyTorch tensor."},
    {"encode_to_light_plain_matrix", "Like encode_to_plain_matrix, into a LightPlainMatrix."},
    {"encode_pytorch_tensor_to_light_plain_matrix", "encode_to_light_plain_matrix for a PyTorch tensor."},
    {"decode", "The values of a Plaintext as a numpy array (float64, or complex128 for complex values)."},
    {"decode_to_pytorch_tensor", "decode into a PyTorch tensor."},
    {"encrypt",
     "Encrypts values (array, list or Plaintext) with a public or secret key. Values longer than slot_count become "
     "several units. With the default parameters a fresh ciphertext decrypts to within about 1e-15 and a product to "
     "about 1e-8. Values are a sequence: a single number (or 0-d array) raises TypeError, pass [x]; `level` is an "
     "int, never a float. Values whose ciphertext could plainly never fit in memory raise MemoryError before any "
     "work, after the checks of the key, the level and the values."},
    {"encrypt_pytorch_tensor", "encrypt for a PyTorch tensor; a 0-d tensor is the vector of its one value."},
    {"decrypt",
     "The values of a Ciphertext as a numpy array, with the secret key: every slot of every unit, so a "
     "shorter input comes back with its zero padding."},
    {"decrypt_to_pytorch_tensor", "decrypt into a PyTorch tensor."},
    {"decrypt_to_plaintext", "Decrypts to a Plaintext (decode gives its values)."},
    {"individual_decrypt", "Multiparty: a party's DecryptedShare of a ciphertext, with its secret key."},
    {"multiparty_decrypt", "Multiparty: the values of a ciphertext from every party's DecryptedShare."},
    {"multiparty_decrypt_to_plaintext", "Multiparty: like multiparty_decrypt, to a Plaintext."},
    {"add",
     "The sum of a ciphertext and a ciphertext, plaintext, light plaintext, scalar or array, in either order. "
     "With `out` (one of the ciphertexts) the sum goes into it. Consumes no level. A scalar (a Python or numpy "
     "number, a 0-d array or tensor) goes to every slot; an array of values goes slot by slot."},
    {"add_pytorch_tensor", "add for a PyTorch tensor; a 0-d tensor is a scalar, added to every slot."},
    {"subtract",
     "The difference of a ciphertext and a ciphertext, plaintext, light plaintext, scalar or array, in either "
     "order. With `out` (the first ciphertext) the difference goes into it. Consumes no level. A scalar (a Python "
     "or numpy number, a 0-d array or tensor) goes to every slot; an array of values goes slot by slot."},
    {"subtract_pytorch_tensor", "subtract for a PyTorch tensor; a 0-d tensor is a scalar, for every slot."},
    {"multiply",
     "The product of a ciphertext and a ciphertext, plaintext, light plaintext, scalar or array, in either order. "
     "A product of two ciphertexts needs relinearization (key here, or relinearize). A product takes one level (its "
     "rescaling stays pending until rescale or the next operation that needs it). A scalar (a Python or numpy "
     "number, a 0-d array or tensor, complex ones too) multiplies every slot; an array of values goes slot by "
     "slot. How large a product may grow: a text of level l holds values below Q_l / (2 scale_l), Q_l the product "
     "of the level's primes, and a product made at level l lands at level l - 1, so |x * y| (either operand a "
     "ciphertext, plaintext, array or constant) must stay below the bound of level l - 1; beyond it the result "
     "wraps around without a word, for the engine cannot see encrypted values. On Engine() and every preset-6 "
     "engine (every max_level up to 77) the bound of level l is 2^(19 + 40 l), on the multiparty engines "
     "2^(59 + 100 l), down to level 0: a product made at level 2 must stay below 2^59, so multiply(ct, 2.0**62) "
     "of values 0.5 comes back wrong. A constant is refused (RuntimeError "
     "\"... too large to be encoded at this level\") only where it cannot be encoded on its own: |c| times the "
     "level's rescaled scale (about 2^40) at least Q_l / 2, about 2^159 at level 2 of "
     "Engine(slot_count=8, max_level=2)."},
    {"square",
     "The square of a ciphertext, relinearized with the key when given. |x|^2 must stay below the bound of the "
     "level below (see multiply)."},
    {"multiply_pytorch_tensor",
     "multiply for a PyTorch tensor; a 0-d tensor is a scalar, for every slot. Products must stay below the "
     "bound of the level below (see multiply)."},
    {"multiply_imaginary_integer",
     "The product of a ciphertext or plaintext with i times an integer: a signed 64-bit int, or what int() converts "
     "without losing a part (Decimal(2), Fraction(4, 2)); never a float."},
    {"relinearize", "Brings a three-polynomial product back to two polynomials with the relinearization key."},
    {"multiply_matrix",
     "The product of a square matrix (numpy, with the rotation key; or a plain matrix, with the matrix "
     "multiplication key) and the ciphertext's slot vector."},
    {"multiply_pytorch_tensor_matrix", "multiply_matrix for a PyTorch tensor matrix."},
    {"conjugate", "The complex conjugate of every slot (of a ciphertext: with the conjugation key)."},
    {"rotate",
     "Rotates the slots of each unit like np.roll: rotate(ct, key, 1) moves slot i to slot i + 1 and the last "
     "slot to slot 0 (negative deltas go the other way). A fixed rotation key rotates by its own delta. A delta "
     "is a signed 32-bit int (never a float; a larger int matches no form), taken modulo the slot count."},
    {"rotate_batch",
     "Several rotations of one ciphertext at once: one per fixed rotation key, or one per delta of a sequence of "
     "signed 32-bit ints. A batch whose results (each the size of the ciphertext) could plainly never fit in "
     "memory raises MemoryError before any work."},
    {"roll", "rotate under numpy's name and keyword (shift): roll(ct, key, s) equals rotate(ct, key, s)."},
    {"roll_many",
     "rotate_batch under numpy's name and keyword (shifts); a batch beyond memory raises MemoryError before any "
     "work."},
    {"rescale",
     "Carries out the division by the scale that a product leaves pending (operations that need it do it "
     "themselves); the level number stays the same."},
    {"ntt", "Puts a text into NTT form (its coefficients transformed per prime)."},
    {"intt", "Takes a text out of NTT form."},
    {"level_down", "The text or plain matrix at a lower level (the top primes dropped)."},
    {"change_level", "A light plaintext or light plain matrix at another level."},
    {"negate", "The negation of a ciphertext."},
    {"clone", "An independent copy of a text."},
    {"bootstrap",
     "Refreshes a ciphertext whose levels are used up: the same values at a high level again. stage_count "
     "is the number of stages of each linear transform and must suit the slot count (1 at up to 8 slots; "
     "see create_bootstrap_key); a stored bootstrap key brings its own."},
    {"lossy_bootstrap",
     "A cheaper refresh for presets 7 and 23 (the ciphertext at level stage_count or above): each value m "
     "comes back as w sin(2 pi m / w) / (2 pi), w = 64, close to m only for small |m|."},
    {"lossy_merge_bootstrap",
     "lossy_bootstrap of two real ciphertexts at once: the tuple (refreshed ciphertext1, refreshed ciphertext2)."},
    {"sign_bootstrap",
     "A refresh for presets 7 and 23 (the ciphertext at level stage_count or above) that maps each value m to "
     "sin(pi m / 2): -1 and 1 stay, values near them are pulled towards them."},
    {"sign_merge_bootstrap",
     "sign_bootstrap of two real ciphertexts at once: the tuple (refreshed ciphertext1, refreshed ciphertext2)."},
    {"merge_bootstrap",
     "Refreshes two real ciphertexts in one bootstrap: the tuple (refreshed ciphertext1, refreshed ciphertext2)."},
    {"mod_raise",
     "The first step of bootstrapping alone: the ciphertext at level 0 lifted to the key level, with a small "
     "bootstrap key or the one a stored bootstrap key holds."},
    {"make_power_basis",
     "The powers x, x^2, ..., x^max_power of a ciphertext, for weighted_sum (whose first weight is the constant "
     "term, so weights [c0, c1, ..., cn] with the basis give c0 + c1 x + ... + cn x^n). The ciphertext must not be "
     "rescaled (RuntimeError \"... should not be rescaled.\"), must be out of NTT form and at level "
     "ceil(log2(max_power)) or above. A basis that could plainly never fit in memory (max_power ciphertexts, "
     "each at least one prime row) raises MemoryError before any work."},
    {"make_chebyshev_basis",
     "The Chebyshev polynomials T_1(x) ... T_n(x) of a ciphertext; a basis beyond memory raises MemoryError as "
     "make_power_basis does."},
    {"weighted_sum",
     "weights[0] + weights[1] * ciphertexts[0] + ... + weights[k] * ciphertexts[k - 1]: the first weight is the "
     "constant term, each further weight multiplies the ciphertext one place before it. With as many weights as "
     "ciphertexts the last ciphertext is unused: every ciphertext after ciphertexts[len(weights) - 2] is unused "
     "(though checked with the others), and fewer ciphertexts than len(weights) - 1 raise RuntimeError. At least two "
     "weights, not all but the first zero. The ciphertexts must agree in unit count, polynomial count and "
     "multiparty state; with real weights each takes a level (level 1 or above), integer weights take none. "
     "Rescaled ciphertexts are taken (the real products are grouped by level and rescaled state)."},
    {"evaluate_polynomial",
     "c[0] + c[1] x + ... + c[d] x^d on every slot of a ciphertext (coefficients lowest first). Takes "
     "ceil(log2(d)) levels with integer coefficients, ceil(log2(d)) + 1 with real ones. coefficients[0] is the "
     "constant term; at least two, not all but the first zero. The ciphertext must not be rescaled (RuntimeError "
     "\"... should not be rescaled.\": rescale products before), and must be out of NTT form."},
    {"evaluate_chebyshev_polynomial",
     "c[0] + c[1] T_1(x) + ... + c[d] T_d(x) on every slot of a ciphertext (coefficients lowest first, as "
     "numpy.polynomial.chebyshev). Meant for values in [-1, 1]: scale the input first, outside it T_d grows "
     "like |x|^d. Takes the levels of evaluate_polynomial. coefficients[0] is the constant term; at least two, not "
     "all but the first zero. The ciphertext must not be rescaled (RuntimeError \"... should not be rescaled.\"), "
     "and must be out of NTT form."},
    {"sum",
     "Sums along an axis: across the slots of each unit (axis=1, with the rotation key), across the units "
     "(axis=0), or both (axis=None, with the rotation key)."},
    {"vstack",
     "The units of several ciphertexts stacked into one ciphertext. A stack that could plainly never fit in "
     "memory raises MemoryError before any work."},
    {"to_cpu",
     "Moves a key, text or matrix to host memory in place. With a Stream the copy is only queued on it, in any "
     "mode; the next engine call on the object completes it."},
    {"to_cuda",
     "Moves a key, text or matrix to the engine's device in place (GPU modes only). With a Stream the copy is "
     "queued on it, to the stream's device, in any mode; the next engine call on the object completes it."},
    {"sync", "Waits for the work an \"async gpu\" engine has launched (RuntimeError in the other modes)."},
};

// GLEngine works on blocks of its shape (depth count, n, n): a stack of n x n matrices. Arrays are
// read in C order and shorter ones padded with zeros; decode and decrypt return the block's shape.
constexpr MethodDoc gl_method_docs[] = {
    {"create_secret_key",
     "A new secret key, at the max level or at `level`. It encrypts and decrypts (there is no public key)."},
    {"create_conjugation_key", "The key that conjugate needs for a ciphertext."},
    {"create_transposition_key", "The key that transpose needs for a ciphertext."},
    {"create_conjugate_transposition_key", "The key that conjugate_transpose needs for a ciphertext."},
    {"create_hadamard_multiplication_key",
     "The key that hadamard_multiply of two ciphertexts and evaluate_polynomial need."},
    {"create_matrix_multiplication_key", "The key that matrix_multiply needs."},
    {"create_rotation_key", "The key that roll needs for a ciphertext, along any axis."},
    {"encode",
     "Encodes real or complex values (up to slot_count, in C order of the shape) into a GLPlaintext. A single "
     "number (or 0-d array) is the block of that one value, zeros after it."},
    {"decode", "The values of a GLPlaintext as a numpy array of the engine's shape."},
    {"encrypt",
     "Encrypts values (array or GLPlaintext) with the secret key, at the max level or at `level`. A single number "
     "(or 0-d array) is the block of that one value, zeros after it."},
    {"decrypt", "The values of a GLCiphertext as a numpy array of the engine's shape."},
    {"decrypt_to_plaintext", "Decrypts to a GLPlaintext (decode gives its values)."},
    {"level_down", "The text at a lower level."},
    {"clone", "An independent copy of a text."},
    {"add",
     "The sum of a ciphertext and a ciphertext, plaintext or array, in either order. A scalar (a number, a 0-d "
     "array) goes to every slot."},
    {"subtract",
     "The difference of a ciphertext and a ciphertext, plaintext or array, in either order. A scalar (a number, a "
     "0-d array) goes to every slot."},
    {"conjugate", "The complex conjugate of every slot (of a ciphertext: with the conjugation key)."},
    {"transpose", "Each n x n matrix transposed, as np.swapaxes(x, 1, 2) (of a ciphertext: with the key)."},
    {"conjugate_transpose", "conjugate and transpose in one step (of a ciphertext: with the key)."},
    {"roll", "The block rolled by `shift` along `axis` (0, 1 or 2), as np.roll(x, shift, axis)."},
    {"hadamard_multiply",
     "The slot-by-slot product of a ciphertext and a ciphertext (with the key), plaintext or array, in either "
     "order. A scalar array (0-d) multiplies every slot."},
    {"matrix_multiply",
     "The matrix product of each pair of n x n matrices, as np.matmul, in the order written; one operand may be a "
     "plaintext or array."},
    {"multiply", "The product of a ciphertext and a real or integer constant, in either order."},
    {"evaluate_polynomial",
     "c[0] + c[1] x + ... + c[d] x^d on every slot of a ciphertext (real coefficients, lowest first; a 0-d "
     "array is one coefficient, which the engine finds too short)."},
};

}  // namespace

// Call this with the class being filled, before the method is defined on it, and with the
// interpreter lock held, since it looks up a Python attribute. The name must be a real,
// null-terminated string: strcmp has no answer for a null pointer. The result points to a string
// literal that lives as long as the program, so the caller may keep it but must not free or change
// it. A nullptr has two meanings that the caller cannot tell apart: the class already has the
// name, or the table has no row for it.
const char* method_doc(const py::handle& cls, const char* name) {
    // For a method with two overloads, the first request finds no attribute and goes on to the
    // table; by the second, the class has the name and the answer is nullptr, which pybind11 takes
    // as no docstring. A request in the argument list of the very def that adds the method still
    // gets the text, because arguments are evaluated before the call. In a chain of defs, C++17
    // runs each def before it evaluates the arguments of the next, so the rule holds there too.
    // Inherited attributes count as well: a name found on a base class gives nullptr.
    if (py::hasattr(cls, name)) return nullptr;
    // The rows are compared by content, not by address, because equal literals in different source
    // files need not share one address. strcmp gives 0 only for the whole name, so a row whose
    // name merely begins the same is passed over: a request for
    // encode_pytorch_tensor_to_plain_matrix goes past encode and encode_pytorch_tensor and stops
    // at its own row. The order of the rows therefore does not affect the result as long as the
    // names differ, and a new row can go wherever it reads best.
    for (const MethodDoc& entry : method_docs)
        if (std::strcmp(entry.name, name) == 0) return entry.doc;
    // A name without a row is not an error, so a method can be bound before it has a text.
    // matrix_multiply ends here, for example: that name is in the GLEngine table, while this one
    // has multiply_matrix. A method renamed in its binding ends here too until its row is renamed
    // with it.
    return nullptr;
}

// The same contract as method_doc, over the GLEngine table. Neither function looks at which class
// it is given, so the caller chooses the table by choosing the function. The choice matters most
// for names that both tables hold: multiply here speaks of a ciphertext and a constant, while the
// other table's text also covers products of two ciphertexts and their relinearization. The wrong
// function would return a well-formed text about another class's method.
const char* gl_method_doc(const py::handle& cls, const char* name) {
    // This test has to come before the scan, since the table itself keeps no record of which texts
    // have been handed out; the class is the only memory of that. Two classes are thus
    // independent: defining encode on one does not stop the other from getting its text, unless it
    // inherits from the first.
    if (py::hasattr(cls, name)) return nullptr;
    // Here too only a whole name matches. conjugate_transpose shows why that matters: the rows
    // conjugate and transpose both stand before it, and a comparison of beginnings or endings
    // would stop at one of them and return the wrong text.
    for (const MethodDoc& entry : gl_method_docs)
        if (std::strcmp(entry.name, name) == 0) return entry.doc;
    // Reached for names that only the other table describes, such as rotate, bootstrap or
    // create_public_key. There is no fallback to that table, whose texts speak of other types and
    // keys.
    return nullptr;
}

}  // namespace ostrel::fhe
