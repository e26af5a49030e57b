"""A small model on encrypted input: a 4 x 8 weight matrix, then a sigmoid, compared with numpy.

A plain matrix must be slot_count x slot_count, so the engine is sized for the model: with
Engine(slot_count=8) the 4 x 8 weights become an 8 x 8 matrix (rows 4 to 7 zero), a plain matrix of
about 9 MB and a matrix multiplication key of about 94 MB. On Engine() (8192 slots) the same model
would need an 8192 x 8192 matrix and a key of gigabytes.

evaluate_chebyshev_polynomial works on [-1, 1]: the weights are divided by 4 so that W x / 4 lies in
[-1, 1] (|W x| <= 4 here), and the sigmoid is approximated as a function of t = W x / 4."""
import numpy as np
from numpy.polynomial import chebyshev

import ostrelfhe

DEGREE = 15
SCALE = 4.0  # |W x| <= SCALE for these weights and inputs

engine = ostrelfhe.Engine(slot_count=8)
secret_key = engine.create_secret_key()
public_key = engine.create_public_key(secret_key)
relinearization_key = engine.create_relinearization_key(secret_key)
matrix_key = engine.create_matrix_multiplication_key(secret_key)

rng = np.random.default_rng(7)
weights = rng.uniform(-0.5, 0.5, (4, 8))
x = rng.uniform(-1.0, 1.0, 8)
assert np.max(np.abs(weights @ x)) <= SCALE

square = np.zeros((engine.slot_count, engine.slot_count))
square[:4] = weights / SCALE
plain_matrix = engine.encode_to_plain_matrix(square)

# Chebyshev coefficients, lowest first, of sigmoid(SCALE * t) on t in [-1, 1].
coefficients = chebyshev.chebinterpolate(lambda t: 1.0 / (1.0 + np.exp(-SCALE * t)), DEGREE)

ciphertext = engine.encrypt(x, public_key)
t = engine.multiply_matrix(plain_matrix, ciphertext, matrix_key)  # one level
result = engine.evaluate_chebyshev_polynomial(t, list(coefficients), relinearization_key)  # ceil(log2 15) + 1 levels
decrypted = engine.decrypt(result, secret_key)  # every slot: 8 values, the model's 4 first

t_plain = weights @ x / SCALE
expected = chebyshev.chebval(t_plain, coefficients)
sigmoid = 1.0 / (1.0 + np.exp(-weights @ x))
encrypted_error = np.max(np.abs(decrypted[:4] - expected))
approximation_error = np.max(np.abs(expected - sigmoid))
print(f"levels: {ciphertext.level} -> {t.level} -> {result.level}")
print(f"encrypted vs the same polynomial in numpy: {encrypted_error:.1e} (2^{np.log2(encrypted_error):.1f})")
print(f"polynomial vs the exact sigmoid: {approximation_error:.1e} (2^{np.log2(approximation_error):.1f})")
# With a 40-bit scale the encryption adds about 2^-31 here (bound 2^-25); degree 15 approximates the
# sigmoid on [-4, 4] to about 2^-18.6 (bound 2^-16).
assert encrypted_error < 2.0**-25, encrypted_error
assert approximation_error < 2.0**-16, approximation_error
