"""Three parties share one public key; nobody holds the whole secret key. Each party keeps its own
secret key, publishes only derived keys and, to decrypt, a decryption share; all shares together
give the values."""
import numpy as np

import ostrelfhe

engine = ostrelfhe.Engine(use_multiparty=True)
parties = [engine.create_secret_key() for _ in range(3)]

# Public key: one shared part A, one part B per party, combined by anyone.
public_key_a = engine.create_public_key_a()
public_key = engine.create_multiparty_public_key(
    [engine.create_public_key_b(secret_key, public_key_a) for secret_key in parties], public_key_a)

# Relinearization key for products: every party contributes its individual key.
relinearization_key = engine.create_multiparty_relinearization_key(
    [engine.create_individual_relinearization_key(secret_key, public_key) for secret_key in parties])

rng = np.random.default_rng(2)
x = rng.uniform(-1.0, 1.0, engine.slot_count)
y = rng.uniform(-1.0, 1.0, engine.slot_count)
result = engine.multiply(engine.encrypt(x, public_key), engine.encrypt(y, public_key), relinearization_key)

# Decryption needs a share from every party.
shares = [engine.individual_decrypt(result, secret_key) for secret_key in parties]
decrypted = engine.multiparty_decrypt(result, shares)
error = np.max(np.abs(decrypted - x * y))
# Each share carries noise that hides its party's secret key, so the result is less precise than in
# single-party use (about 1e-5 here).
assert error < 1e-3, error
print(f"x * y decrypted by {len(parties)} parties, largest error {error:.1e}")
