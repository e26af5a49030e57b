"""Rotating the slots of a ciphertext. rotate(ciphertext, key, k) moves every value k slots towards
the end, as np.roll(values, k) does; roll is the same operation under numpy's name. Arrays longer
than the slot count become several units, each rotated on its own."""
import numpy as np

import ostrelfhe

engine = ostrelfhe.Engine()
secret_key = engine.create_secret_key()
public_key = engine.create_public_key(secret_key)
rotation_key = engine.create_rotation_key(secret_key)  # any amount
fixed_key = engine.create_fixed_rotation_key(secret_key, 5)  # only 5, but faster

values = np.arange(engine.slot_count, dtype=np.float64) / engine.slot_count
ciphertext = engine.encrypt(values, public_key)


def check(label, result, expected):
    error = np.max(np.abs(engine.decrypt(result, secret_key) - expected))
    assert error < 1e-6, (label, error)
    print(f"{label:<28} largest error {error:.1e}")


check("rotate by 1 = np.roll(x, 1)", engine.rotate(ciphertext, rotation_key, 1), np.roll(values, 1))
check("rotate by -3", engine.rotate(ciphertext, rotation_key, -3), np.roll(values, -3))
check("roll by 2", engine.roll(ciphertext, rotation_key, 2), np.roll(values, 2))
check("fixed rotation key (5)", engine.rotate(ciphertext, fixed_key), np.roll(values, 5))
for shift, rolled in zip((1, 2, 4), engine.roll_many(ciphertext, rotation_key, [1, 2, 4])):
    check(f"roll_many, shift {shift}", rolled, np.roll(values, shift))

# The sum of all slots, in every slot.
check("sum across the slots", engine.sum(ciphertext, rotation_key, 1), np.full(engine.slot_count, values.sum()))

# An array of 2.5 slot counts becomes 3 units; the last one is padded with zeros.
long_values = np.arange(engine.slot_count * 5 // 2, dtype=np.float64) / engine.slot_count
long_ciphertext = engine.encrypt(long_values, public_key)
print(f"{long_values.size} values in {len(long_ciphertext)} units of {engine.slot_count} slots")
