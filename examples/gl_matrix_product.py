"""The GL scheme: an engine encrypts a block of shape (depth count, n, n), a stack of n x n matrices,
and multiplies two encrypted blocks matrix by matrix, as np.matmul does on the last two axes. There is
no public key: the secret key encrypts and decrypts.

GLEngine() has shape (256, 32, 32); its matrix multiplication key takes about 1.2 GB. The shape
(256, 16, 16) used here needs about 70 MB and has one level, enough for one product."""
import numpy as np

import ostrelfhe

engine = ostrelfhe.GLEngine((256, 16, 16))
print(f"shape {engine.shape}, {engine.slot_count} slots, max level {engine.max_level}")
secret_key = engine.create_secret_key()
matrix_key = engine.create_matrix_multiplication_key(secret_key)

rng = np.random.default_rng(7)
a = rng.uniform(-1, 1, engine.shape)
b = rng.uniform(-1, 1, engine.shape)
encrypted_a = engine.encrypt(a, secret_key)
encrypted_b = engine.encrypt(b, secret_key)

product = engine.matrix_multiply(encrypted_a, encrypted_b, matrix_key)  # one level down
result = engine.decrypt(product, secret_key)
expected = np.matmul(a, b)
error = np.max(np.abs(result - expected))
print(f"A @ B: level {product.level}, largest error {error:.1e} (entries up to {np.max(np.abs(expected)):.1f})")
assert result.shape == engine.shape and error < 1e-4, error

# A plain block on either side: the product keeps the written order.
result = engine.decrypt(engine.matrix_multiply(b, encrypted_a, matrix_key), secret_key)
assert np.max(np.abs(result - np.matmul(b, a))) < 1e-4
print("B @ A with B in the clear: ok")
