"""Encrypt a vector, decrypt it again and print how far the result is from the input."""
import numpy as np

import ostrelfhe

engine = ostrelfhe.Engine()  # "cpu" mode, default parameters
secret_key = engine.create_secret_key()
public_key = engine.create_public_key(secret_key)

values = np.random.default_rng(0).uniform(-1.0, 1.0, engine.slot_count)
ciphertext = engine.encrypt(values, public_key)
decrypted = engine.decrypt(ciphertext, secret_key)

print(f"slot count {engine.slot_count}, level {ciphertext.level}")
print(f"largest error after a round trip: {np.max(np.abs(decrypted - values)):.3e}")
