// The fixed operation names of the CKKS engine. A name prefixes every error message of its
// operation ("Rescale Ciphertext: the input ciphertext ..."); keeping them in one table makes
// the prefixes grep-able and hard to mistype.
#pragma once

#include <string_view>

namespace ostrel::fhe::op_name {

// Keys.
inline constexpr std::string_view create_secret_key = "Create Secret Key";
// The constants are inline so that the translation units including this table share one object per
// name; plain constexpr at namespace scope would give each unit its own copy. The views point at
// string literals, which last for the whole program, so OperationFrame can keep a string_view of a
// name without copying the text.
inline constexpr std::string_view create_custom_secret_key = "Create Custom Secret Key";
// This text is also the beginning of the next two names. A log search for it alone finds all three
// operations, while "Create Public Key:", with the colon that follows the prefix in a message,
// finds just this one.
inline constexpr std::string_view create_public_key = "Create Public Key";
inline constexpr std::string_view create_public_key_a = "Create Public Key A";
inline constexpr std::string_view create_public_key_b = "Create Public Key B";
// Public keys have a multiparty name but no individual one. The conjugation, relinearization,
// fixed rotation and rotation keys below each come as a set of three: plain, individual and
// multiparty.
inline constexpr std::string_view create_multiparty_public_key = "Create Multiparty Public Key";
inline constexpr std::string_view create_conjugation_key = "Create Conjugation Key";
inline constexpr std::string_view create_individual_conjugation_key = "Create Individual Conjugation Key";
inline constexpr std::string_view create_multiparty_conjugation_key = "Create Multiparty Conjugation Key";
inline constexpr std::string_view create_relinearization_key = "Create Relinearization Key";
inline constexpr std::string_view create_individual_relinearization_key = "Create Individual Relinearization Key";
inline constexpr std::string_view create_multiparty_relinearization_key = "Create Multiparty Relinearization Key";
// The word "Fixed" is all that separates these three texts from the three rotation key texts that
// follow. The compiler rejects a repeated identifier but not a repeated text, so losing the word
// here would compile and leave two operations with the same error prefix.
inline constexpr std::string_view create_fixed_rotation_key = "Create Fixed Rotation Key";
inline constexpr std::string_view create_individual_fixed_rotation_key = "Create Individual Fixed Rotation Key";
inline constexpr std::string_view create_multiparty_fixed_rotation_key = "Create Multiparty Fixed Rotation Key";
inline constexpr std::string_view create_rotation_key = "Create Rotation Key";
inline constexpr std::string_view create_individual_rotation_key = "Create Individual Rotation Key";
inline constexpr std::string_view create_multiparty_rotation_key = "Create Multiparty Rotation Key";
// The kinds named here (bootstrap, lossy bootstrap, merge bootstrap and small bootstrap) come back
// at the end of the rotation, bootstrap and mod raise names. Keep the wording the same in both
// places, so that a search for a key kind finds the creation of the key as well as its uses.
inline constexpr std::string_view create_bootstrap_key = "Create Bootstrap Key";
inline constexpr std::string_view create_lossy_bootstrap_key = "Create Lossy Bootstrap Key";
inline constexpr std::string_view create_merge_bootstrap_key = "Create Merge Bootstrap Key";
// The small bootstrap key has a single user in this table, mod_raise_with_small_bootstrap_key. The
// other three bootstrap key kinds also appear in rotation and bootstrap names.
inline constexpr std::string_view create_small_bootstrap_key = "Create Small Bootstrap Key";
// Operations that take this key often shorten it to with_key in the identifier, as in
// multiply_plain_matrix_and_ciphertext_with_key, but their text still says "With Matrix
// Multiplication Key". Search by the text to find them all.
inline constexpr std::string_view create_matrix_multiplication_key = "Create Matrix Multiplication Key";

// Encoding.
inline constexpr std::string_view encode_double_vector = "Encode Double Vector";
// The vector and buffer encodings combine three two-way choices: real or complex values, vector or
// buffer source, and an unmarked or a light plaintext as the target. That makes eight names, so a
// new value source needs four more: real and complex, each with both targets.
inline constexpr std::string_view encode_complex_double_vector = "Encode Complex Double Vector";
inline constexpr std::string_view encode_double_buffer = "Encode Double Buffer";
inline constexpr std::string_view encode_complex_double_buffer = "Encode Complex Double Buffer";
inline constexpr std::string_view encode_double_vector_to_light_plaintext = "Encode Double Vector To Light Plaintext";
// A text too long for its line moves to the next line as one whole literal. Splitting it into
// adjacent literals would give the same value, but a source search for the prefix seen in an error
// message would no longer find it.
inline constexpr std::string_view encode_complex_double_vector_to_light_plaintext =
    "Encode Complex Double Vector To Light Plaintext";
inline constexpr std::string_view encode_double_buffer_to_light_plaintext = "Encode Double Buffer To Light Plaintext";
inline constexpr std::string_view encode_complex_double_buffer_to_light_plaintext =
    "Encode Complex Double Buffer To Light Plaintext";
// The matrix encodings make the same three choices as the vector ones and add a fourth, whether
// the diagonal indices are given. That gives sixteen names: eight here and the same eight again
// with the indices suffix.
inline constexpr std::string_view encode_double_matrix_buffer = "Encode Double Matrix Buffer";
inline constexpr std::string_view encode_complex_double_matrix_buffer = "Encode Complex Double Matrix Buffer";
inline constexpr std::string_view encode_double_matrix_vector = "Encode Double Matrix Vector";
inline constexpr std::string_view encode_complex_double_matrix_vector = "Encode Complex Double Matrix Vector";
inline constexpr std::string_view encode_double_matrix_buffer_to_light_plain_matrix =
    "Encode Double Matrix Buffer To Light Plain Matrix";
inline constexpr std::string_view encode_complex_double_matrix_buffer_to_light_plain_matrix =
    "Encode Complex Double Matrix Buffer To Light Plain Matrix";
inline constexpr std::string_view encode_double_matrix_vector_to_light_plain_matrix =
    "Encode Double Matrix Vector To Light Plain Matrix";
inline constexpr std::string_view encode_complex_double_matrix_vector_to_light_plain_matrix =
    "Encode Complex Double Matrix Vector To Light Plain Matrix";
// The identifier says with_indices, while the text says "With Given Diagonal Indices". The text
// also begins with the whole of "Encode Double Matrix Buffer", so a search for the shorter name
// needs the colon after it to leave this one out.
inline constexpr std::string_view encode_double_matrix_buffer_with_indices =
    "Encode Double Matrix Buffer With Given Diagonal Indices";
inline constexpr std::string_view encode_complex_double_matrix_buffer_with_indices =
    "Encode Complex Double Matrix Buffer With Given Diagonal Indices";
inline constexpr std::string_view encode_double_matrix_vector_with_indices =
    "Encode Double Matrix Vector With Given Diagonal Indices";
inline constexpr std::string_view encode_complex_double_matrix_vector_with_indices =
    "Encode Complex Double Matrix Vector With Given Diagonal Indices";
// When both suffixes apply, the target comes first and the indices last: "To Light Plain Matrix",
// then "With Given Diagonal Indices". The identifier follows the same order.
inline constexpr std::string_view encode_double_matrix_buffer_to_light_plain_matrix_with_indices =
    "Encode Double Matrix Buffer To Light Plain Matrix With Given Diagonal Indices";
inline constexpr std::string_view encode_complex_double_matrix_buffer_to_light_plain_matrix_with_indices =
    "Encode Complex Double Matrix Buffer To Light Plain Matrix With Given Diagonal Indices";
inline constexpr std::string_view encode_double_matrix_vector_to_light_plain_matrix_with_indices =
    "Encode Double Matrix Vector To Light Plain Matrix With Given Diagonal Indices";
// This text and its buffer twin are the longest in the table, at 85 characters. A string_view
// carries its own length, so the table itself sets no limit, but code that formats a name into a
// fixed-size field has to allow for this much.
inline constexpr std::string_view encode_complex_double_matrix_vector_to_light_plain_matrix_with_indices =
    "Encode Complex Double Matrix Vector To Light Plain Matrix With Given Diagonal Indices";

// Decoding.
inline constexpr std::string_view decode_plaintext = "Decode Plaintext";
// Unlike the encoding names, the decoding names do not spell out "Double" or the vector result.
// They mark only "Complex" and "To Buffer", which gives four names. The light plaintext versions
// of the same four stand further down, among the members without an interface slot.
inline constexpr std::string_view decode_complex_plaintext = "Decode Complex Plaintext";
inline constexpr std::string_view decode_plaintext_to_buffer = "Decode Plaintext To Buffer";
inline constexpr std::string_view decode_complex_plaintext_to_buffer = "Decode Complex Plaintext To Buffer";

// Encryption and decryption.
inline constexpr std::string_view encrypt_double_vector = "Encrypt Double Vector";
// There are five sources (real and complex vector, real and complex buffer, plaintext), and each
// has one name without a key and one ending in "With Secret Key". The shorter text is the
// beginning of the longer one, so only the colon after it tells them apart in a search.
inline constexpr std::string_view encrypt_complex_double_vector = "Encrypt Complex Double Vector";
inline constexpr std::string_view encrypt_double_buffer = "Encrypt Double Buffer";
inline constexpr std::string_view encrypt_complex_double_buffer = "Encrypt Complex Double Buffer";
inline constexpr std::string_view encrypt_plaintext = "Encrypt Plaintext";
inline constexpr std::string_view encrypt_double_vector_with_secret_key = "Encrypt Double Vector With Secret Key";
inline constexpr std::string_view encrypt_complex_double_vector_with_secret_key =
    "Encrypt Complex Double Vector With Secret Key";
inline constexpr std::string_view encrypt_double_buffer_with_secret_key = "Encrypt Double Buffer With Secret Key";
inline constexpr std::string_view encrypt_complex_double_buffer_with_secret_key =
    "Encrypt Complex Double Buffer With Secret Key";
inline constexpr std::string_view encrypt_plaintext_with_secret_key = "Encrypt Plaintext With Secret Key";
inline constexpr std::string_view decrypt_to_double_vector = "Decrypt To Double Vector";
inline constexpr std::string_view decrypt_to_complex_double_vector = "Decrypt To Complex Double Vector";
inline constexpr std::string_view decrypt_to_double_buffer = "Decrypt To Double Buffer";
inline constexpr std::string_view decrypt_to_complex_double_buffer = "Decrypt To Complex Double Buffer";
inline constexpr std::string_view decrypt_to_plaintext = "Decrypt To Plaintext";
// This name gives neither the input nor the result. Its unit counterpart, individual_decrypt_unit,
// does name the result in its text, so the two are not worded alike.
inline constexpr std::string_view individual_decrypt = "Individual Decrypt";
// Multiparty decryption has names for a real vector, a complex vector and a plaintext, but none
// for buffers, while plain decryption above has all five results.
inline constexpr std::string_view multiparty_decrypt_to_double_vector = "Multiparty Decrypt To Double Vector";
inline constexpr std::string_view multiparty_decrypt_to_complex_double_vector =
    "Multiparty Decrypt To Complex Double Vector";
inline constexpr std::string_view multiparty_decrypt_to_plaintext = "Multiparty Decrypt To Plaintext";

// Addition.
inline constexpr std::string_view add_ciphertexts = "Add Ciphertexts";
// Every mixed addition has two names, one for each operand order. The sum is the same either way,
// but the message can then show the operands in the order in which they were passed, which helps
// when it complains about one of them.
inline constexpr std::string_view add_ciphertext_and_plaintext = "Add Ciphertext And Plaintext";
inline constexpr std::string_view add_plaintext_and_ciphertext = "Add Plaintext And Ciphertext";
inline constexpr std::string_view add_ciphertext_and_light_plaintext = "Add Ciphertext And Light Plaintext";
inline constexpr std::string_view add_light_plaintext_and_ciphertext = "Add Light Plaintext And Ciphertext";
inline constexpr std::string_view add_ciphertext_and_double_vector = "Add Ciphertext And Double Vector";
inline constexpr std::string_view add_double_vector_and_ciphertext = "Add Double Vector And Ciphertext";
inline constexpr std::string_view add_ciphertext_and_complex_double_vector = "Add Ciphertext And Complex Double Vector";
inline constexpr std::string_view add_complex_double_vector_and_ciphertext = "Add Complex Double Vector And Ciphertext";
inline constexpr std::string_view add_ciphertext_and_double_buffer = "Add Ciphertext And Double Buffer";
inline constexpr std::string_view add_double_buffer_and_ciphertext = "Add Double Buffer And Ciphertext";
inline constexpr std::string_view add_ciphertext_and_complex_double_buffer = "Add Ciphertext And Complex Double Buffer";
inline constexpr std::string_view add_complex_double_buffer_and_ciphertext = "Add Complex Double Buffer And Ciphertext";
// Double is the one scalar kind that addition and subtraction have names for. Integer and
// imaginary integer scalars appear only among the multiplications.
inline constexpr std::string_view add_ciphertext_and_double_scalar = "Add Ciphertext And Double Scalar";
inline constexpr std::string_view add_double_scalar_and_ciphertext = "Add Double Scalar And Ciphertext";
// The in-place additions cover ciphertexts, plaintexts and light plaintexts. Vectors, buffers and
// scalars have names only in the group above, without "Inplace".
inline constexpr std::string_view add_inplace_ciphertexts = "Add Inplace Ciphertexts";
inline constexpr std::string_view add_inplace_ciphertext_and_plaintext = "Add Inplace Ciphertext And Plaintext";
inline constexpr std::string_view add_inplace_plaintext_and_ciphertext = "Add Inplace Plaintext And Ciphertext";
inline constexpr std::string_view add_inplace_ciphertext_and_light_plaintext =
    "Add Inplace Ciphertext And Light Plaintext";
inline constexpr std::string_view add_inplace_light_plaintext_and_ciphertext =
    "Add Inplace Light Plaintext And Ciphertext";

// Subtraction.
inline constexpr std::string_view subtract_ciphertexts = "Subtract Ciphertexts";
// Operand order changes the result of a subtraction (5 - 3 is 2, but 3 - 5 is -2), so the two
// names of a pair stand for different operations, not for two spellings of one as in addition.
// Exchanging their texts would compile and make the messages point at the wrong operand.
inline constexpr std::string_view subtract_ciphertext_by_plaintext = "Subtract Ciphertext By Plaintext";
inline constexpr std::string_view subtract_plaintext_by_ciphertext = "Subtract Plaintext By Ciphertext";
inline constexpr std::string_view subtract_ciphertext_by_light_plaintext = "Subtract Ciphertext By Light Plaintext";
inline constexpr std::string_view subtract_light_plaintext_by_ciphertext = "Subtract Light Plaintext By Ciphertext";
inline constexpr std::string_view subtract_ciphertext_by_double_vector = "Subtract Ciphertext By Double Vector";
inline constexpr std::string_view subtract_double_vector_by_ciphertext = "Subtract Double Vector By Ciphertext";
inline constexpr std::string_view subtract_ciphertext_by_complex_double_vector =
    "Subtract Ciphertext By Complex Double Vector";
inline constexpr std::string_view subtract_complex_double_vector_by_ciphertext =
    "Subtract Complex Double Vector By Ciphertext";
inline constexpr std::string_view subtract_ciphertext_by_double_buffer = "Subtract Ciphertext By Double Buffer";
inline constexpr std::string_view subtract_double_buffer_by_ciphertext = "Subtract Double Buffer By Ciphertext";
inline constexpr std::string_view subtract_ciphertext_by_complex_double_buffer =
    "Subtract Ciphertext By Complex Double Buffer";
inline constexpr std::string_view subtract_complex_double_buffer_by_ciphertext =
    "Subtract Complex Double Buffer By Ciphertext";
inline constexpr std::string_view subtract_ciphertext_by_double_scalar = "Subtract Ciphertext By Double Scalar";
inline constexpr std::string_view subtract_double_scalar_by_ciphertext = "Subtract Double Scalar By Ciphertext";
inline constexpr std::string_view subtract_inplace_ciphertexts = "Subtract Inplace Ciphertexts";
inline constexpr std::string_view subtract_inplace_ciphertext_by_plaintext = "Subtract Inplace Ciphertext By Plaintext";
// The in-place names put the ciphertext first in both directions, so "By" or "From" is the one
// word that tells them apart. The counterpart that is not in place swaps the operands instead: it
// is "Subtract Plaintext By Ciphertext", and a search for "From" does not find it.
inline constexpr std::string_view subtract_inplace_ciphertext_from_plaintext =
    "Subtract Inplace Ciphertext From Plaintext";
inline constexpr std::string_view subtract_inplace_ciphertext_by_light_plaintext =
    "Subtract Inplace Ciphertext By Light Plaintext";
inline constexpr std::string_view subtract_inplace_ciphertext_from_light_plaintext =
    "Subtract Inplace Ciphertext From Light Plaintext";

// Multiplication.
inline constexpr std::string_view multiply_ciphertexts = "Multiply Ciphertexts";
// Multiplying and then relinearizing has its own name, not a sequence of two. An error in the
// combined operation can therefore be told from one in a separate "Relinearize Ciphertext" call.
// The plain text "Multiply Ciphertexts" is the beginning of this one.
inline constexpr std::string_view multiply_ciphertexts_then_relinearize = "Multiply Ciphertexts Then Relinearize";
inline constexpr std::string_view square_ciphertext = "Square Ciphertext";
inline constexpr std::string_view square_ciphertext_then_relinearize = "Square Ciphertext Then Relinearize";
// Multiplication has no in-place names, unlike addition and subtraction. The mixed products are
// again named in both operand orders, up to the matrix products, which have one order.
inline constexpr std::string_view multiply_ciphertext_and_plaintext = "Multiply Ciphertext And Plaintext";
inline constexpr std::string_view multiply_plaintext_and_ciphertext = "Multiply Plaintext And Ciphertext";
inline constexpr std::string_view multiply_ciphertext_and_light_plaintext = "Multiply Ciphertext And Light Plaintext";
inline constexpr std::string_view multiply_light_plaintext_and_ciphertext = "Multiply Light Plaintext And Ciphertext";
inline constexpr std::string_view multiply_ciphertext_and_double_vector = "Multiply Ciphertext And Double Vector";
inline constexpr std::string_view multiply_double_vector_and_ciphertext = "Multiply Double Vector And Ciphertext";
inline constexpr std::string_view multiply_ciphertext_and_complex_double_vector =
    "Multiply Ciphertext And Complex Double Vector";
inline constexpr std::string_view multiply_complex_double_vector_and_ciphertext =
    "Multiply Complex Double Vector And Ciphertext";
inline constexpr std::string_view multiply_ciphertext_and_double_buffer = "Multiply Ciphertext And Double Buffer";
inline constexpr std::string_view multiply_double_buffer_and_ciphertext = "Multiply Double Buffer And Ciphertext";
inline constexpr std::string_view multiply_ciphertext_and_complex_double_buffer =
    "Multiply Ciphertext And Complex Double Buffer";
inline constexpr std::string_view multiply_complex_double_buffer_and_ciphertext =
    "Multiply Complex Double Buffer And Ciphertext";
inline constexpr std::string_view multiply_ciphertext_and_double_scalar = "Multiply Ciphertext And Double Scalar";
inline constexpr std::string_view multiply_double_scalar_and_ciphertext = "Multiply Double Scalar And Ciphertext";
// The scalar kinds are kept apart because CKKS can treat them differently. A double is normally
// turned into an integer by a scale first, so 0.5 at scale 2^40 becomes 2^39 and the scale of the
// product grows; an integer factor can be applied as it is and leave the scale alone.
inline constexpr std::string_view multiply_ciphertext_and_integer_scalar = "Multiply Ciphertext And Integer Scalar";
inline constexpr std::string_view multiply_integer_scalar_and_ciphertext = "Multiply Integer Scalar And Ciphertext";
inline constexpr std::string_view multiply_ciphertext_and_imaginary_integer_scalar =
    "Multiply Ciphertext And Imaginary Integer Scalar";
inline constexpr std::string_view multiply_imaginary_integer_scalar_and_ciphertext =
    "Multiply Imaginary Integer Scalar And Ciphertext";
// Matrix products are named in one order only, with the matrix first. "Double Matrix" here and
// "Double Matrix Vector" below are two different sources; the encoding names call the first kind
// of pair "Buffer" and "Vector", but no matrix product text says "Buffer".
inline constexpr std::string_view multiply_double_matrix_and_ciphertext = "Multiply Double Matrix And Ciphertext";
inline constexpr std::string_view multiply_complex_double_matrix_and_ciphertext =
    "Multiply Complex Double Matrix And Ciphertext";
inline constexpr std::string_view multiply_double_matrix_vector_and_ciphertext =
    "Multiply Double Matrix Vector And Ciphertext";
inline constexpr std::string_view multiply_complex_double_matrix_vector_and_ciphertext =
    "Multiply Complex Double Matrix Vector And Ciphertext";
// The identifier ends in with_key, but the text names the key in full. Plain and light matrices
// have separate names, and the word "Light" is their only difference.
inline constexpr std::string_view multiply_plain_matrix_and_ciphertext_with_key =
    "Multiply Plain Matrix And Ciphertext With Matrix Multiplication Key";
inline constexpr std::string_view multiply_light_plain_matrix_and_ciphertext_with_key =
    "Multiply Light Plain Matrix And Ciphertext With Matrix Multiplication Key";
inline constexpr std::string_view relinearize_ciphertext = "Relinearize Ciphertext";

// Conjugation, rotation, forms and levels.
inline constexpr std::string_view conjugate_unit_plaintext = "Conjugate Unit Plaintext";
// Conjugation is the one family whose unit names stand beside the others in this part of the
// table. The unit names of rotation, rescaling and levels are in the later unit groups.
inline constexpr std::string_view conjugate_unit_ciphertext = "Conjugate Unit Ciphertext";
inline constexpr std::string_view conjugate_plaintext = "Conjugate Plaintext";
inline constexpr std::string_view conjugate_ciphertext = "Conjugate Ciphertext";
inline constexpr std::string_view rotate_plaintext = "Rotate Plaintext";
// The same rotation has one name for each kind of key: fixed rotation, rotation, bootstrap, lossy
// bootstrap and merge bootstrap. The error prefix thus already tells which kind was passed.
// Conjugation, by contrast, does not mention its key.
inline constexpr std::string_view rotate_ciphertext_with_fixed_rotation_key =
    "Rotate Ciphertext With Fixed Rotation Key";
inline constexpr std::string_view rotate_ciphertext_with_rotation_key = "Rotate Ciphertext With Rotation Key";
inline constexpr std::string_view rotate_ciphertext_with_bootstrap_key = "Rotate Ciphertext With Bootstrap Key";
inline constexpr std::string_view rotate_ciphertext_with_lossy_bootstrap_key =
    "Rotate Ciphertext With Lossy Bootstrap Key";
// The lower-case "with" is part of the name.
inline constexpr std::string_view rotate_ciphertext_with_merge_bootstrap_key =
    "Rotate Ciphertext with Merge Bootstrap Key";
// "Keys" is plural here and singular in the next name: the fixed rotation version speaks of
// several keys, the other of one rotation key. A search for "With Fixed Rotation Key" finds both
// the single and the batch rotation, since the plural contains the singular.
inline constexpr std::string_view batch_rotate_ciphertext_with_fixed_rotation_keys =
    "Batch Rotate Ciphertext With Fixed Rotation Keys";
inline constexpr std::string_view batch_rotate_ciphertext_with_rotation_key =
    "Batch Rotate Ciphertext With Rotation Key";
// The identifier is in lower case, but the text keeps NTT in capitals. "NTT Plaintext" is also
// contained in "INTT Plaintext", so a plain search for a forward transform finds the inverse ones
// too; match the start of the message to separate them.
inline constexpr std::string_view ntt_plaintext = "NTT Plaintext";
inline constexpr std::string_view ntt_ciphertext = "NTT Ciphertext";
inline constexpr std::string_view intt_plaintext = "INTT Plaintext";
inline constexpr std::string_view intt_ciphertext = "INTT Ciphertext";
inline constexpr std::string_view rescale_plaintext = "Rescale Plaintext";
// Rescaling and level down have separate names because they differ in what they do to a CKKS
// ciphertext. Rescaling divides by a factor of the modulus and so changes the scale, while
// dropping a factor lowers the level and keeps the scale. A scale error therefore means something
// different under each prefix.
inline constexpr std::string_view rescale_ciphertext = "Rescale Ciphertext";
inline constexpr std::string_view level_down_plaintext = "Level Down Plaintext";
inline constexpr std::string_view level_down_ciphertext = "Level Down Ciphertext";
inline constexpr std::string_view level_down_plain_matrix = "Level Down Plain Matrix";
// Light plaintexts and light plain matrices use "Change Level Of" where the other types use "Level
// Down". A search for "Level Down" does not find these two names.
inline constexpr std::string_view change_level_of_light_plaintext = "Change Level Of Light Plaintext";
inline constexpr std::string_view change_level_of_light_plain_matrix = "Change Level Of Light Plain Matrix";
inline constexpr std::string_view negate_ciphertext = "Negate Ciphertext";
inline constexpr std::string_view clone_plaintext = "Clone Plaintext";
inline constexpr std::string_view clone_ciphertext = "Clone Ciphertext";

// Bootstrapping.
inline constexpr std::string_view bootstrap_with_rotation_key = "Bootstrap Ciphertext With Rotation Key";
// The identifiers of this group leave out the word "ciphertext", but the bootstrap texts contain
// it: bootstrap_with_bootstrap_key is "Bootstrap Ciphertext With Bootstrap Key". Take the text
// from here, not from the identifier, when searching a log.
inline constexpr std::string_view bootstrap_with_bootstrap_key = "Bootstrap Ciphertext With Bootstrap Key";
// This text contains the whole of "Bootstrap Ciphertext With Rotation Key", and so does the sign
// version below. A search for the plain bootstrap has to match from the start of the message, or
// it also finds the lossy and sign ones.
inline constexpr std::string_view lossy_bootstrap_with_rotation_key = "Lossy Bootstrap Ciphertext With Rotation Key";
inline constexpr std::string_view lossy_bootstrap_with_lossy_bootstrap_key =
    "Lossy Bootstrap Ciphertext With Lossy Bootstrap Key";
// The merge names say "Ciphertexts" in the plural, as they take more than one input; the other
// bootstrap names use the singular. The identifier does not show this difference.
inline constexpr std::string_view lossy_merge_bootstrap_with_rotation_key =
    "Lossy Merge Bootstrap Ciphertexts With Rotation Key";
inline constexpr std::string_view lossy_merge_bootstrap_with_lossy_bootstrap_key =
    "Lossy Merge Bootstrap Ciphertexts With Lossy Bootstrap Key";
inline constexpr std::string_view sign_bootstrap_with_rotation_key = "Sign Bootstrap Ciphertext With Rotation Key";
// The lossy bootstrap key in this name is no slip. The table has no creation name for a key of the
// sign bootstrap's own; sign bootstraps are named with either a rotation key or a lossy bootstrap
// key.
inline constexpr std::string_view sign_bootstrap_with_lossy_bootstrap_key =
    "Sign Bootstrap Ciphertext With Lossy Bootstrap Key";
inline constexpr std::string_view sign_merge_bootstrap_with_rotation_key =
    "Sign Merge Bootstrap Ciphertexts With Rotation Key";
inline constexpr std::string_view sign_merge_bootstrap_with_lossy_bootstrap_key =
    "Sign Merge Bootstrap Ciphertexts With Lossy Bootstrap Key";
inline constexpr std::string_view merge_bootstrap_with_rotation_key = "Merge Bootstrap Ciphertexts With Rotation Key";
// The plain merge bootstrap is the one with three key kinds: rotation, merge bootstrap and
// bootstrap. Its lossy and sign relatives have two, rotation and lossy bootstrap.
inline constexpr std::string_view merge_bootstrap_with_merge_bootstrap_key =
    "Merge Bootstrap Ciphertexts With Merge Bootstrap Key";
inline constexpr std::string_view merge_bootstrap_with_bootstrap_key = "Merge Bootstrap Ciphertexts With Bootstrap Key";
inline constexpr std::string_view mod_raise_with_small_bootstrap_key = "Mod Raise With Small Bootstrap Key";
// The mod raise names mention the key but not the operand. They exist for the four bootstrap key
// kinds and not for a rotation key.
inline constexpr std::string_view mod_raise_with_bootstrap_key = "Mod Raise With Bootstrap Key";
inline constexpr std::string_view mod_raise_with_lossy_bootstrap_key = "Mod Raise With Lossy Bootstrap Key";
inline constexpr std::string_view mod_raise_with_merge_bootstrap_key = "Mod Raise With Merge Bootstrap Key";

// Bases, polynomials and sums.
inline constexpr std::string_view make_power_basis = "Make Power Basis With Ciphertext";
// In the basis and polynomial names the text ends in "With Ciphertext", which the identifier
// leaves out. The unit versions at the end of the table end in "With Unit Ciphertext", and that
// word is what separates the two levels.
inline constexpr std::string_view make_chebyshev_basis = "Make Chebyshev Basis With Ciphertext";
inline constexpr std::string_view weighted_sum_ciphertexts = "Weighted Sum Ciphertexts";
inline constexpr std::string_view evaluate_polynomial = "Evaluate Polynomial With Ciphertext";
// The two polynomial names matter because the same coefficients mean different functions in the
// two bases. With {1, 0, 2}, the power basis gives 1 + 2x^2 and the Chebyshev basis gives 1 +
// 2(2x^2 - 1) = 4x^2 - 1; at x = 0.5 that is 1.5 against 0.
inline constexpr std::string_view evaluate_chebyshev_polynomial = "Evaluate Chebyshev Polynomial With Ciphertext";
// Axis 1 is listed before axis 0, and the two texts differ only in that digit. Check the digit
// against the identifier when copying either line.
inline constexpr std::string_view sum_along_axis_1 = "Sum Ciphertext Along Axis 1";
inline constexpr std::string_view sum_along_axis_0 = "Sum Ciphertext Along Axis 0";
inline constexpr std::string_view sum_along_all_axes = "Sum Ciphertext Along All Axes";
inline constexpr std::string_view stack_ciphertexts_vertically = "Stack Ciphertexts Vertically";

// Members without an interface slot, used by other operations.
inline constexpr std::string_view encode_double_vector_to_unit_plaintext = "Encode Double Vector To Unit Plaintext";
// The unit encodings name their target, "To Unit Plaintext", while "Encode Double Vector" in the
// first encoding group does not. They take vectors only; no unit name in the table mentions a
// buffer.
inline constexpr std::string_view encode_complex_double_vector_to_unit_plaintext =
    "Encode Complex Double Vector To Unit Plaintext";
inline constexpr std::string_view decode_unit_plaintext_to_double_vector = "Decode Unit Plaintext To Double Vector";
// This text says "Complex Vector" without "Double", although the line above has "Double Vector"
// and the matching decryption says "Complex Double Vector". Search for the exact words, since the
// usual phrase does not match here.
inline constexpr std::string_view decode_unit_plaintext_to_complex_vector = "Decode Unit Plaintext To Complex Vector";
// These four repeat the pattern of the plaintext decodings: real or complex, each with and without
// "To Buffer".
inline constexpr std::string_view decode_light_plaintext = "Decode Light Plaintext";
inline constexpr std::string_view decode_complex_light_plaintext = "Decode Complex Light Plaintext";
inline constexpr std::string_view decode_light_plaintext_to_buffer = "Decode Light Plaintext To Buffer";
inline constexpr std::string_view decode_complex_light_plaintext_to_buffer = "Decode Complex Light Plaintext To Buffer";
inline constexpr std::string_view encrypt_unit_plaintext = "Encrypt Unit Plaintext";
inline constexpr std::string_view encrypt_unit_plaintext_with_secret_key = "Encrypt Unit Plaintext With Secret Key";
// Going from a vector straight to a unit ciphertext is called "Encode" here, while the same step
// for a ciphertext is "Encrypt Double Vector". A search for "Encrypt" therefore misses this name
// and the three after it; the target, "To Unit Ciphertext", is what sets them apart from the unit
// plaintext encodings.
inline constexpr std::string_view encode_double_vector_to_unit_ciphertext = "Encode Double Vector To Unit Ciphertext";
inline constexpr std::string_view encode_complex_double_vector_to_unit_ciphertext =
    "Encode Complex Double Vector To Unit Ciphertext";
inline constexpr std::string_view encode_double_vector_to_unit_ciphertext_with_secret_key =
    "Encode Double Vector To Unit Ciphertext With Secret Key";
inline constexpr std::string_view encode_complex_double_vector_to_unit_ciphertext_with_secret_key =
    "Encode Complex Double Vector To Unit Ciphertext With Secret Key";
// The unit decryptions name both the input and the result, because the input is not implied as it
// is in "Decrypt To Plaintext".
inline constexpr std::string_view decrypt_unit_ciphertext_to_unit_plaintext =
    "Decrypt Unit Ciphertext To Unit Plaintext";
inline constexpr std::string_view decrypt_unit_ciphertext_to_double_vector = "Decrypt Unit Ciphertext To Double Vector";
inline constexpr std::string_view decrypt_unit_ciphertext_to_complex_double_vector =
    "Decrypt Unit Ciphertext To Complex Double Vector";
// "DecryptedShare" is written as one word, the only joined word in the table, and the identifier
// does not mention it. It names the result, unlike the text of individual_decrypt.
inline constexpr std::string_view individual_decrypt_unit = "Individual Decrypt Unit DecryptedShare";
inline constexpr std::string_view multiparty_decrypt_unit_ciphertext_to_unit_plaintext =
    "Multiparty Decrypt Unit Ciphertext To Unit Plaintext";
inline constexpr std::string_view multiparty_decrypt_unit_ciphertext_to_double_vector =
    "Multiparty Decrypt Unit Ciphertext To Double Vector";
inline constexpr std::string_view multiparty_decrypt_unit_ciphertext_to_complex_double_vector =
    "Multiparty Decrypt Unit Ciphertext To Complex Double Vector";
inline constexpr std::string_view ntt_unit_ciphertext = "NTT Unit Ciphertext";
inline constexpr std::string_view ntt_unit_plaintext = "NTT Unit Plaintext";
inline constexpr std::string_view intt_unit_ciphertext = "INTT Unit Ciphertext";
inline constexpr std::string_view intt_unit_plaintext = "INTT Unit Plaintext";
inline constexpr std::string_view level_down_unit_plaintext = "Level Down Unit Plaintext";
inline constexpr std::string_view level_down_unit_ciphertext = "Level Down Unit Ciphertext";
inline constexpr std::string_view rescale_unit_ciphertext = "Rescale Unit Ciphertext";
// The unit names for forms, levels and rescaling follow the wording of the others with "Unit" put
// before the type. Since the word stands in the middle, "Rescale Plaintext" does not match
// "Rescale Unit Plaintext", and the two levels stay separate in a search.
inline constexpr std::string_view rescale_unit_plaintext = "Rescale Unit Plaintext";
inline constexpr std::string_view relinearize_unit_ciphertext = "Relinearize Unit Ciphertext";
inline constexpr std::string_view clone_unit_plaintext = "Clone Unit Plaintext";
inline constexpr std::string_view clone_unit_ciphertext = "Clone Unit Ciphertext";
// Light plaintexts have no unit form in the table, so this name carries no "Unit" although it
// stands among unit names.
inline constexpr std::string_view clone_light_plaintext = "Clone Light Plaintext";

// Unit arithmetic.
inline constexpr std::string_view add_unit_ciphertexts = "Add Unit Ciphertexts";
// Both operands carry the word "Unit" here, while vectors and scalars below stay unmarked because
// they have no such form. An error prefix thus shows whether the unit operation or the one on
// whole ciphertexts is meant.
inline constexpr std::string_view add_unit_ciphertext_and_unit_plaintext = "Add Unit Ciphertext And Unit Plaintext";
inline constexpr std::string_view add_unit_plaintext_and_unit_ciphertext = "Add Unit Plaintext And Unit Ciphertext";
// The unit arithmetic names cover unit plaintexts, vectors and scalars. Light plaintexts and
// buffers are absent, so this group is shorter than the additions on ciphertexts.
inline constexpr std::string_view add_unit_ciphertext_and_double_vector = "Add Unit Ciphertext And Double Vector";
inline constexpr std::string_view add_double_vector_and_unit_ciphertext = "Add Double Vector And Unit Ciphertext";
inline constexpr std::string_view add_unit_ciphertext_and_complex_double_vector =
    "Add Unit Ciphertext And Complex Double Vector";
inline constexpr std::string_view add_complex_double_vector_and_unit_ciphertext =
    "Add Complex Double Vector And Unit Ciphertext";
inline constexpr std::string_view add_unit_ciphertext_and_double_scalar = "Add Unit Ciphertext And Double Scalar";
inline constexpr std::string_view add_double_scalar_and_unit_ciphertext = "Add Double Scalar And Unit Ciphertext";
inline constexpr std::string_view add_inplace_unit_ciphertexts = "Add Inplace Unit Ciphertexts";
inline constexpr std::string_view add_inplace_unit_ciphertext_and_unit_plaintext =
    "Add Inplace Unit Ciphertext And Unit Plaintext";
inline constexpr std::string_view add_inplace_unit_plaintext_and_unit_ciphertext =
    "Add Inplace Unit Plaintext And Unit Ciphertext";
inline constexpr std::string_view subtract_unit_ciphertexts = "Subtract Unit Ciphertexts";
inline constexpr std::string_view subtract_unit_ciphertext_by_unit_plaintext =
    "Subtract Unit Ciphertext By Unit Plaintext";
// As with the subtractions above, the operand order is part of the meaning, and this name and the
// one before it must not be exchanged.
inline constexpr std::string_view subtract_unit_plaintext_by_unit_ciphertext =
    "Subtract Unit Plaintext By Unit Ciphertext";
inline constexpr std::string_view subtract_unit_ciphertext_by_double_vector =
    "Subtract Unit Ciphertext By Double Vector";
inline constexpr std::string_view subtract_double_vector_by_unit_ciphertext =
    "Subtract Double Vector By Unit Ciphertext";
inline constexpr std::string_view subtract_unit_ciphertext_by_complex_double_vector =
    "Subtract Unit Ciphertext By Complex Double Vector";
inline constexpr std::string_view subtract_complex_double_vector_by_unit_ciphertext =
    "Subtract Complex Double Vector By Unit Ciphertext";
inline constexpr std::string_view subtract_unit_ciphertext_by_double_scalar =
    "Subtract Unit Ciphertext By Double Scalar";
inline constexpr std::string_view subtract_double_scalar_by_unit_ciphertext =
    "Subtract Double Scalar By Unit Ciphertext";
inline constexpr std::string_view subtract_inplace_unit_ciphertexts = "Subtract Inplace Unit Ciphertexts";
inline constexpr std::string_view subtract_inplace_unit_ciphertext_by_unit_plaintext =
    "Subtract Inplace Unit Ciphertext By Unit Plaintext";
// "From" marks the reversed direction in place, as in the in-place subtractions on ciphertexts;
// the counterpart that is not in place reads "Subtract Unit Plaintext By Unit Ciphertext".
inline constexpr std::string_view subtract_inplace_unit_ciphertext_from_unit_plaintext =
    "Subtract Inplace Unit Ciphertext From Unit Plaintext";
// Negation stands with the arithmetic here, while negate_ciphertext is listed with the
// conjugations, rotations and levels.
inline constexpr std::string_view negate_unit_ciphertext = "Negate Unit Ciphertext";
inline constexpr std::string_view multiply_unit_ciphertexts = "Multiply Unit Ciphertexts";
inline constexpr std::string_view square_unit_ciphertext = "Square Unit Ciphertext";
inline constexpr std::string_view multiply_unit_ciphertexts_then_relinearize =
    "Multiply Unit Ciphertexts Then Relinearize";
// The combined form adds "Then Relinearize" to the full text of "Square Unit Ciphertext", so the
// shorter name needs its colon in a search.
inline constexpr std::string_view square_unit_ciphertext_then_relinearize = "Square Unit Ciphertext Then Relinearize";
inline constexpr std::string_view multiply_unit_ciphertext_and_unit_plaintext =
    "Multiply Unit Ciphertext And Unit Plaintext";
inline constexpr std::string_view multiply_unit_plaintext_and_unit_ciphertext =
    "Multiply Unit Plaintext And Unit Ciphertext";
inline constexpr std::string_view multiply_unit_ciphertext_and_double_vector =
    "Multiply Unit Ciphertext And Double Vector";
inline constexpr std::string_view multiply_double_vector_and_unit_ciphertext =
    "Multiply Double Vector And Unit Ciphertext";
inline constexpr std::string_view multiply_unit_ciphertext_and_complex_double_vector =
    "Multiply Unit Ciphertext And Complex Double Vector";
inline constexpr std::string_view multiply_complex_double_vector_and_unit_ciphertext =
    "Multiply Complex Double Vector And Unit Ciphertext";
inline constexpr std::string_view multiply_unit_ciphertext_and_double_scalar =
    "Multiply Unit Ciphertext And Double Scalar";
inline constexpr std::string_view multiply_double_scalar_and_unit_ciphertext =
    "Multiply Double Scalar And Unit Ciphertext";
// As with ciphertexts, multiplication is the one unit operation with integer and imaginary integer
// scalars besides double; unit addition and subtraction have double only.
inline constexpr std::string_view multiply_unit_ciphertext_and_integer_scalar =
    "Multiply Unit Ciphertext And Integer Scalar";
inline constexpr std::string_view multiply_integer_scalar_and_unit_ciphertext =
    "Multiply Integer Scalar And Unit Ciphertext";
inline constexpr std::string_view multiply_unit_ciphertext_and_imaginary_integer_scalar =
    "Multiply Unit Ciphertext And Imaginary Integer Scalar";
inline constexpr std::string_view multiply_imaginary_integer_scalar_and_unit_ciphertext =
    "Multiply Imaginary Integer Scalar And Unit Ciphertext";
inline constexpr std::string_view multiply_double_matrix_and_unit_ciphertext =
    "Multiply Double Matrix And Unit Ciphertext";
inline constexpr std::string_view multiply_complex_double_matrix_and_unit_ciphertext =
    "Multiply Complex Double Matrix And Unit Ciphertext";
inline constexpr std::string_view multiply_double_matrix_vector_and_unit_ciphertext =
    "Multiply Double Matrix Vector And Unit Ciphertext";
inline constexpr std::string_view multiply_complex_double_matrix_vector_and_unit_ciphertext =
    "Multiply Complex Double Matrix Vector And Unit Ciphertext";
// There is no light counterpart to this name, though the matrix products on ciphertexts have both
// a plain and a light version. The identifier again shortens the key that the text spells out.
inline constexpr std::string_view multiply_plain_matrix_and_unit_ciphertext_with_key =
    "Multiply Plain Matrix And Unit Ciphertext With Matrix Multiplication Key";

// Unit rotations.
inline constexpr std::string_view rotate_unit_ciphertext_with_fixed_rotation_key =
    "Rotate Unit Ciphertext With Fixed Rotation Key";
inline constexpr std::string_view rotate_unit_plaintext = "Rotate Unit Plaintext";
inline constexpr std::string_view rotate_unit_ciphertext_with_rotation_key = "Rotate Unit Ciphertext With Rotation Key";
// The batch rotation of a unit ciphertext is named for a rotation key only. The version with
// several fixed rotation keys exists just for ciphertexts.
inline constexpr std::string_view batch_rotate_unit_ciphertext_with_rotation_key =
    "Batch Rotate Unit Ciphertext With Rotation Key";
// Rotations through composite keys; the lower-case "with" is part of these names.
inline constexpr std::string_view rotate_unit_ciphertext_with_lossy_bootstrap_key =
    "Rotate Unit Ciphertext with Lossy Bootstrap Key";
inline constexpr std::string_view rotate_unit_ciphertext_with_bootstrap_key =
    "Rotate Unit Ciphertext with Bootstrap Key";
inline constexpr std::string_view rotate_unit_ciphertext_with_merge_bootstrap_key =
    "Rotate Unit Ciphertext with Merge Bootstrap Key";
// The identifier puts ntt before unit, but the text says "in NTT Form" after the type. A search
// for "NTT Unit Ciphertext" finds the transforms and not these rotations.
inline constexpr std::string_view rotate_ntt_unit_ciphertext_with_lossy_bootstrap_key =
    "Rotate Unit Ciphertext in NTT Form with Lossy Bootstrap Key";
inline constexpr std::string_view rotate_ntt_unit_ciphertext_with_bootstrap_key =
    "Rotate Unit Ciphertext in NTT Form with Bootstrap Key";
inline constexpr std::string_view rotate_ntt_unit_ciphertext_with_merge_bootstrap_key =
    "Rotate Unit Ciphertext in NTT Form with Merge Bootstrap Key";
// This key kind has a rotation name for the NTT form only. The lossy bootstrap, bootstrap and
// merge bootstrap keys have one name with the form and one without it.
inline constexpr std::string_view rotate_ntt_unit_ciphertext_with_matrix_multiplication_key =
    "Rotate Unit Ciphertext in NTT Form with Matrix Multiplication Key";

// Unit bootstrap steps.
inline constexpr std::string_view rescale_after_multiply_unit_ciphertext = "Rescale After Multiply Unit Ciphertext";
// The unit bootstraps put "Unit" between the verb and "Ciphertext", so "Bootstrap Ciphertext With
// Rotation Key" does not match this text. An error can then be traced to the unit step or to the
// whole bootstrap.
inline constexpr std::string_view bootstrap_unit_with_rotation_key = "Bootstrap Unit Ciphertext With Rotation Key";
inline constexpr std::string_view bootstrap_unit_with_bootstrap_key = "Bootstrap Unit Ciphertext With Bootstrap Key";
inline constexpr std::string_view merge_bootstrap_unit_with_rotation_key =
    "Merge Bootstrap Unit Ciphertexts With Rotation Key";
// The lossy and sign unit bootstraps are split into a complex and a real version. The names on
// whole ciphertexts do not make this split, and neither do the merge versions or the plain unit
// bootstrap, so this prefix tells more about the path taken than the outer name does.
inline constexpr std::string_view lossy_bootstrap_complex_unit_with_rotation_key =
    "Lossy Bootstrap Complex Unit Ciphertext With Rotation Key";
inline constexpr std::string_view lossy_bootstrap_real_unit_with_rotation_key =
    "Lossy Bootstrap Real Unit Ciphertext With Rotation Key";
inline constexpr std::string_view lossy_merge_bootstrap_unit_with_rotation_key =
    "Lossy Merge Bootstrap Unit Ciphertexts With Rotation Key";
inline constexpr std::string_view sign_bootstrap_complex_unit_with_rotation_key =
    "Sign Bootstrap Complex Unit Ciphertext With Rotation Key";
inline constexpr std::string_view sign_bootstrap_real_unit_with_rotation_key =
    "Sign Bootstrap Real Unit Ciphertext With Rotation Key";
inline constexpr std::string_view sign_merge_bootstrap_unit_with_rotation_key =
    "Sign Merge Bootstrap Unit Ciphertexts With Rotation Key";
inline constexpr std::string_view merge_bootstrap_unit_with_merge_bootstrap_key =
    "Merge Bootstrap Unit Ciphertexts With Merge Bootstrap Key";
inline constexpr std::string_view merge_bootstrap_unit_with_bootstrap_key =
    "Merge Bootstrap Unit Ciphertexts With Bootstrap Key";
// From here the six lossy and sign names with a rotation key repeat in the same order (complex,
// real, merge; first lossy, then sign) with a lossy bootstrap key. A new variant normally needs an
// entry in both rows.
inline constexpr std::string_view lossy_bootstrap_complex_unit_with_lossy_bootstrap_key =
    "Lossy Bootstrap Complex Unit Ciphertext With Lossy Bootstrap Key";
inline constexpr std::string_view lossy_bootstrap_real_unit_with_lossy_bootstrap_key =
    "Lossy Bootstrap Real Unit Ciphertext With Lossy Bootstrap Key";
inline constexpr std::string_view lossy_merge_bootstrap_unit_with_lossy_bootstrap_key =
    "Lossy Merge Bootstrap Unit Ciphertexts With Lossy Bootstrap Key";
inline constexpr std::string_view sign_bootstrap_complex_unit_with_lossy_bootstrap_key =
    "Sign Bootstrap Complex Unit Ciphertext With Lossy Bootstrap Key";
inline constexpr std::string_view sign_bootstrap_real_unit_with_lossy_bootstrap_key =
    "Sign Bootstrap Real Unit Ciphertext With Lossy Bootstrap Key";
inline constexpr std::string_view sign_merge_bootstrap_unit_with_lossy_bootstrap_key =
    "Sign Merge Bootstrap Unit Ciphertexts With Lossy Bootstrap Key";

// Unit bases, weighted sums and polynomials.
inline constexpr std::string_view make_power_basis_unit = "Make Power Basis With Unit Ciphertext";
// These identifiers end in _unit where the other unit names have the word in the middle; the text
// says "With Unit Ciphertext".
inline constexpr std::string_view make_chebyshev_basis_unit = "Make Chebyshev Basis With Unit Ciphertext";
// This basis has no counterpart among the names on whole ciphertexts, where the bases are the
// power and the Chebyshev one.
inline constexpr std::string_view make_odd_baby_giant_chebyshev_basis_unit =
    "Make Odd Baby Giant Chebyshev Basis With Unit Ciphertext";
inline constexpr std::string_view weighted_sum_unit_ciphertexts = "Weighted Sum Unit Ciphertexts";
inline constexpr std::string_view evaluate_polynomial_unit = "Evaluate Polynomial With Unit Ciphertext";
// Chebyshev polynomials stay within [-1, 1] only for arguments in that range: with T3(x) = 4x^3 -
// 3x, T3(1) is 1 but T3(2) is 26. When results under this prefix are far too large, look at the
// range of the input first.
inline constexpr std::string_view evaluate_chebyshev_polynomial_unit =
    "Evaluate Chebyshev Polynomial With Unit Ciphertext";

}  // namespace ostrel::fhe::op_name
