"""Arithmetic on ciphertexts: sums keep the level, every product takes one level, and the precision of
the result falls from about 1e-15 (fresh) to about 1e-8 (after products). A product's division by the
scale (its rescaling) is left pending: rescale carries it out, and so does any operation that needs it."""
import numpy as np

import ostrelfhe

engine = ostrelfhe.Engine()
secret_key = engine.create_secret_key()
public_key = engine.create_public_key(secret_key)
relinearization_key = engine.create_relinearization_key(secret_key)

rng = np.random.default_rng(1)
x = rng.uniform(-1.0, 1.0, engine.slot_count)
y = rng.uniform(-1.0, 1.0, engine.slot_count)
cx = engine.encrypt(x, public_key)
cy = engine.encrypt(y, public_key)


def report(label, ciphertext, expected):
    error = np.max(np.abs(engine.decrypt(ciphertext, secret_key) - expected))
    print(f"{label:<24} level {ciphertext.level} of {engine.max_level}, largest error {error:.1e}")


report("x (fresh)", cx, x)
report("x + y", engine.add(cx, cy), x + y)
report("3 * x - 0.5", engine.subtract(engine.multiply(cx, 3), 0.5), 3 * x - 0.5)

# A product of two ciphertexts, relinearized with the key; it takes one level.
product = engine.multiply(cx, cy, relinearization_key)
report("x * y", product, x * y)
product = engine.rescale(product)  # optional: the next product would rescale it anyway
report("x * y, rescaled", product, x * y)
# x * y * x: the next product takes one more level.
cubic = engine.multiply(product, cx, relinearization_key)
report("x * y * x", cubic, x * y * x)

# Operands at different levels: bring the higher one down first.
lowered = engine.level_down(cy, cubic.level)
report("y brought down", lowered, y)
report("x * y * x + y", engine.add(cubic, lowered), x * y * x + y)
