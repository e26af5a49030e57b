import re

import ostrelfhe

# Method names of Engine in registration order, each with its overloads' keyword names in the
# order pybind11 tries them.
KEYS = [
    ("create_secret_key", [[], ["level"], ["secret"], ["secret", "level"]]),
    ("create_public_key", [["secret_key"], ["secret_key", "level"]]),
    ("create_public_key_a", [[], ["level"]]),
    ("create_public_key_b", [["secret_key", "public_key_a"], ["secret_key", "public_key_a", "level"]]),
    ("create_multiparty_public_key", [["public_key_bs", "public_key_a"], ["public_key_bs", "public_key_a", "level"]]),
    ("create_conjugation_key", [["secret_key"], ["secret_key", "level"]]),
    ("create_individual_conjugation_key", [["secret_key", "public_key"], ["secret_key", "public_key", "level"]]),
    ("create_multiparty_conjugation_key", [["individual_conjugation_keys"], ["individual_conjugation_keys", "level"]]),
    ("create_relinearization_key", [["secret_key"], ["secret_key", "level"]]),
    ("create_individual_relinearization_key", [["secret_key", "public_key"], ["secret_key", "public_key", "level"]]),
    ("create_multiparty_relinearization_key",
     [["individual_relinearization_keys"], ["individual_relinearization_keys", "level"]]),
    ("create_fixed_rotation_key", [["secret_key", "delta"], ["secret_key", "delta", "level"]]),
    ("create_individual_fixed_rotation_key",
     [["secret_key", "public_key", "delta"], ["secret_key", "public_key", "delta", "level"]]),
    ("create_multiparty_fixed_rotation_key",
     [["individual_fixed_rotation_keys"], ["individual_fixed_rotation_keys", "level"]]),
    ("create_rotation_key", [["secret_key"], ["secret_key", "level"]]),
    ("create_individual_rotation_key", [["secret_key", "public_key"], ["secret_key", "public_key", "level"]]),
    ("create_multiparty_rotation_key", [["individual_rotation_keys"], ["individual_rotation_keys", "level"]]),
    ("create_small_bootstrap_key", [["secret_key"]]),
    ("create_bootstrap_key", [["secret_key", "stage_count", "size"]]),
    ("create_lossy_bootstrap_key", [["secret_key", "stage_count", "size"]]),
    ("create_merge_bootstrap_key", [["secret_key", "stage_count", "size"]]),
    ("create_matrix_multiplication_key", [["secret_key"], ["secret_key", "level"]]),
]
# float64, complex128: without and with a level; then with indices after a level; then indices alone
_MATRIX_ENCODER_FORMS = ([["matrix"], ["matrix", "level"]] * 2 + [["matrix", "level", "diagonal_indices"]] * 2
                         + [["matrix", "diagonal_indices"]] * 2)
_TENSOR_MATRIX_ENCODER_FORMS = [["tensor"], ["tensor", "level"], ["tensor", "diagonal_indices"],
                                ["tensor", "level", "diagonal_indices"]]
ENCODING = [
    ("encode", [["array"], ["array", "level"], ["array"], ["array", "level"]]),
    ("encode_pytorch_tensor", [["tensor"], ["tensor", "level"]]),
    ("encode_to_light_plaintext", [["array"], ["array", "level"], ["array"], ["array", "level"]]),
    ("encode_pytorch_tensor_to_light_plaintext", [["tensor"], ["tensor", "level"]]),
    ("encode_to_plain_matrix", _MATRIX_ENCODER_FORMS),
    ("encode_pytorch_tensor_to_plain_matrix", _TENSOR_MATRIX_ENCODER_FORMS),
    ("encode_to_light_plain_matrix", _MATRIX_ENCODER_FORMS),
    ("encode_pytorch_tensor_to_light_plain_matrix", _TENSOR_MATRIX_ENCODER_FORMS),
    ("decode", [["plaintext"]]),
    ("decode_to_pytorch_tensor", [["plaintext"]]),
]
ENCRYPTION = [
    ("encrypt", [["array", "public_key"], ["array", "public_key", "level"], ["array", "public_key"],
                 ["array", "public_key", "level"], ["plaintext", "public_key"],
                 ["array", "secret_key"], ["array", "secret_key", "level"], ["array", "secret_key"],
                 ["array", "secret_key", "level"], ["plaintext", "secret_key"]]),
    ("encrypt_pytorch_tensor", [["tensor", "public_key"], ["tensor", "public_key", "level"],
                                ["tensor", "secret_key"], ["tensor", "secret_key", "level"]]),
    ("decrypt", [["ciphertext", "secret_key"]]),
    ("decrypt_to_pytorch_tensor", [["ciphertext", "secret_key"]]),
    ("decrypt_to_plaintext", [["ciphertext", "secret_key"]]),
    ("individual_decrypt", [["ciphertext", "secret_key"]]),
    ("multiparty_decrypt", [["ciphertext", "decrypted_shares"]]),
    ("multiparty_decrypt_to_plaintext", [["ciphertext", "decrypted_shares"]]),
]
# float forms, then int forms; float64 arrays, then int64 (add, subtract) or complex128 (multiply) arrays
_SCALAR_AND_ARRAY_FORMS = ([["ciphertext", "constant"], ["constant", "ciphertext"]] * 2
                           + [["ciphertext", "array"], ["array", "ciphertext"]] * 2)
_SUM_FORMS = [["ciphertext1", "ciphertext2"], ["ciphertext1", "ciphertext2", "out"],
              ["ciphertext", "plaintext"], ["plaintext", "ciphertext"],
              ["ciphertext", "plaintext", "out"], ["plaintext", "ciphertext", "out"],
              ["ciphertext", "light_plaintext"], ["light_plaintext", "ciphertext"],
              ["ciphertext", "light_plaintext", "out"], ["light_plaintext", "ciphertext", "out"],
              *_SCALAR_AND_ARRAY_FORMS]
_TENSOR_FORMS = [["ciphertext", "tensor"], ["tensor", "ciphertext"]]
ARITHMETIC = [
    ("add", _SUM_FORMS),
    ("add_pytorch_tensor", _TENSOR_FORMS),
    ("subtract", _SUM_FORMS),
    ("subtract_pytorch_tensor", _TENSOR_FORMS),
    ("multiply", [["ciphertext1", "ciphertext2"], ["ciphertext1", "ciphertext2", "relinearization_key"],
                  ["ciphertext", "plaintext"], ["plaintext", "ciphertext"],
                  ["ciphertext", "light_plaintext"], ["light_plaintext", "ciphertext"]] + _SCALAR_AND_ARRAY_FORMS),
    ("square", [["ciphertext"], ["ciphertext", "relinearization_key"]]),
    ("multiply_pytorch_tensor", _TENSOR_FORMS),
    ("multiply_matrix", [["matrix", "ciphertext", "rotation_key"]] * 2
     + [["plain_matrix", "ciphertext", "matrix_multiplication_key"],
        ["light_plain_matrix", "ciphertext", "matrix_multiplication_key"]]),
    ("multiply_pytorch_tensor_matrix", [["tensor", "ciphertext", "rotation_key"]]),
    ("multiply_imaginary_integer", [["ciphertext", "constant"], ["constant", "ciphertext"]]),
    ("relinearize", [["ciphertext", "relinearization_key"]]),
]
ROTATION_AND_LEVELS = [
    ("conjugate", [["plaintext"], ["ciphertext", "conjugation_key"]]),
    ("rotate", [["plaintext", "delta"], ["ciphertext", "fixed_rotation_key"], ["ciphertext", "rotation_key", "delta"],
                ["ciphertext", "bootstrap_key", "delta"], ["ciphertext", "lossy_bootstrap_key", "delta"],
                ["ciphertext", "merge_bootstrap_key", "delta"]]),
    ("rotate_batch", [["ciphertext", "fixed_rotation_keys"], ["ciphertext", "rotation_key", "deltas"]]),
    ("roll", [["plaintext", "shift"], ["ciphertext", "rotation_key", "shift"], ["ciphertext", "bootstrap_key", "shift"],
              ["ciphertext", "lossy_bootstrap_key", "shift"], ["ciphertext", "merge_bootstrap_key", "shift"]]),
    ("roll_many", [["ciphertext", "rotation_key", "shifts"]]),
    ("rescale", [["plaintext"], ["ciphertext"]]),
    ("ntt", [["plaintext"], ["ciphertext"]]),
    ("intt", [["plaintext"], ["ciphertext"]]),
    ("level_down", [["plaintext", "level"], ["ciphertext", "level"], ["plain_matrix", "level"]]),
    ("change_level", [["light_plaintext", "level"], ["light_plain_matrix", "level"]]),
    ("negate", [["ciphertext"]]),
    ("clone", [["plaintext"], ["ciphertext"]]),
]
_ROTATION_KEY_FORM = ["relinearization_key", "conjugation_key", "rotation_key", "small_bootstrap_key", "stage_count"]
_LOSSY_KEY_FORM = ["relinearization_key", "conjugation_key", "lossy_bootstrap_key"]
_PAIR = ["ciphertext1", "ciphertext2"]
BOOTSTRAP = [
    ("bootstrap", [["ciphertext", "relinearization_key", "conjugation_key", "rotation_key", "small_bootstrap_key",
                    "stage_count"],
                   ["ciphertext", "relinearization_key", "conjugation_key", "bootstrap_key"]]),
    ("lossy_bootstrap", [["ciphertext"] + _ROTATION_KEY_FORM, ["ciphertext"] + _LOSSY_KEY_FORM]),
    ("lossy_merge_bootstrap", [_PAIR + _ROTATION_KEY_FORM, _PAIR + _LOSSY_KEY_FORM]),
    ("sign_bootstrap", [["ciphertext"] + _ROTATION_KEY_FORM, ["ciphertext"] + _LOSSY_KEY_FORM]),
    ("sign_merge_bootstrap", [_PAIR + _ROTATION_KEY_FORM, _PAIR + _LOSSY_KEY_FORM]),
    ("merge_bootstrap", [_PAIR + _ROTATION_KEY_FORM,
                         _PAIR + ["relinearization_key", "conjugation_key", "merge_bootstrap_key"],
                         _PAIR + ["relinearization_key", "conjugation_key", "bootstrap_key"]]),
    ("mod_raise", [["ciphertext", "small_bootstrap_key"], ["ciphertext", "bootstrap_key"],
                   ["ciphertext", "lossy_bootstrap_key"], ["ciphertext", "merge_bootstrap_key"]]),
]
_POLYNOMIAL_FORM = ["ciphertext", "coefficients", "relinearization_key"]
POLYNOMIALS = [
    ("make_power_basis", [["ciphertext", "max_power", "relinearization_key"]]),
    ("make_chebyshev_basis", [["ciphertext", "max_power", "relinearization_key"]]),
    ("weighted_sum", [["ciphertexts", "weights"]] * 2),
    ("evaluate_polynomial", [_POLYNOMIAL_FORM] * 2),
    ("evaluate_chebyshev_polynomial", [_POLYNOMIAL_FORM] * 2),
    ("sum", [["ciphertext", "axis"], ["ciphertext", "rotation_key", "axis"]]),
    ("vstack", [["ciphertexts"]]),
]
SERIALIZED_KINDS = ["secret_key", "public_key", "public_key_a", "public_key_b", "conjugation_key",
                    "fixed_rotation_key", "rotation_key", "relinearization_key", "small_bootstrap_key",
                    "bootstrap_key", "lossy_bootstrap_key", "merge_bootstrap_key", "matrix_multiplication_key",
                    "plaintext", "light_plaintext", "ciphertext", "decrypted_share", "plain_matrix",
                    "light_plain_matrix"]
FILES = [method for kind in SERIALIZED_KINDS
         for method in ((f"read_{kind}", [["file_path"]]), (f"write_{kind}", [[kind, "file_path"]]))]
BYTES = [method for kind in SERIALIZED_KINDS
         for method in ((f"serialize_{kind}", [[kind]]), (f"deserialize_{kind}", [["data"], ["data"]]))]
DEVICE = [(name, [["data"], ["data", "stream"]] * len(SERIALIZED_KINDS)) for name in ("to_cpu", "to_cuda")]
METHODS = (KEYS + ENCODING + ENCRYPTION + ARITHMETIC + ROTATION_AND_LEVELS + BOOTSTRAP + POLYNOMIALS + FILES + BYTES
           + DEVICE + [("sync", [[]])])


def overload_keywords(method):
    """The keyword names of each overload, from pybind11's signatures."""
    signatures = [line for line in method.__doc__.splitlines() if re.match(rf"(\d+\. )?{method.__name__}\(self", line)]
    keywords = []
    for signature in signatures:
        parameters = signature.split("(", 1)[1].rsplit(") ->", 1)[0]
        names = re.findall(r"(?:^|, )(\w+):", parameters)
        keywords.append(names[1:])  # without self
    return keywords


def test_methods_and_properties_in_registration_order():
    members = [name for name in vars(ostrelfhe.Engine) if not name.startswith("_")]
    assert members == [name for name, _ in METHODS] + ["build_hash", "slot_count", "max_level"]
    for name in ("build_hash", "slot_count", "max_level"):
        prop = vars(ostrelfhe.Engine)[name]
        assert isinstance(prop, property) and prop.fset is None


def test_overloads_and_keywords():
    for name, overloads in METHODS:
        assert overload_keywords(getattr(ostrelfhe.Engine, name)) == overloads, name


def test_object_arguments_refuse_none_and_lists_are_sequences():
    assert "None" not in ostrelfhe.Engine.encrypt.__doc__
    assert "collections.abc.Sequence[ostrelfhe.PublicKeyB]" in ostrelfhe.Engine.create_multiparty_public_key.__doc__
    assert "collections.abc.Sequence[ostrelfhe.DecryptedShare]" in ostrelfhe.Engine.multiparty_decrypt.__doc__
    returns = ostrelfhe.Engine.decode.__doc__.splitlines()[0].rsplit("->", 1)[1].strip()
    assert returns == "numpy.typing.NDArray[numpy.float64] | numpy.typing.NDArray[numpy.complex128]"
