"""Plain matrices in files: those stored by an earlier build still load, write back byte for byte and give
their products; the ints of a matrix's container header (no checksum covers them) load only as the engine
writes them, so an edited one is refused or changes nothing."""
import pathlib
import struct
import sys

import numpy as np
import pytest

import ostrelfhe

STORED = pathlib.Path(__file__).parent / "stored"
sys.path.insert(0, str(STORED))
import make_stored  # noqa: E402  (the engine, level, matrix and diagonals of the stored files)

# Encoding at level 1 keeps about 20 bits of each product of values in [-1, 1] (measured: 2^-31).
PRODUCT_BOUND = 2.0**-20


@pytest.fixture(scope="module")
def stored():
    e = ostrelfhe.Engine(**make_stored.ENGINE)
    s = e.read_secret_key(STORED / "secret_key.bin")
    key = e.create_matrix_multiplication_key(s, make_stored.LEVEL)
    x = np.linspace(-1, 1, 8)
    c = e.encrypt(x, e.create_public_key(s), make_stored.LEVEL)
    return e, s, key, x, c


def listed_part(m, diagonals):
    """The matrix reduced to its listed diagonals: diagonal d holds the entries (i, i - d mod 8)."""
    out = np.zeros_like(m)
    rows = np.arange(8)
    for d in set(diagonals):
        out[rows, (rows - d) % 8] = m[rows, (rows - d) % 8]
    return out


def test_stored_matrices_load_write_back_and_multiply(stored, tmp_path):
    e, s, key, x, c = stored
    m = make_stored.matrix()
    for kind, expected in (("plain_matrix", listed_part(m, make_stored.DIAGONALS) @ x),
                           ("light_plain_matrix", m @ x)):
        data = (STORED / f"{kind}.bin").read_bytes()
        for loaded in (getattr(e, f"read_{kind}")(STORED / f"{kind}.bin"), getattr(e, f"deserialize_{kind}")(data)):
            assert getattr(e, f"serialize_{kind}")(loaded) == data, kind
            product = e.decrypt(e.multiply_matrix(loaded, c, key), s)
            assert np.max(np.abs(product - expected)) < PRODUCT_BOUND, kind


def header_ints(data):
    """(offset of the first item type, item count, offset of the first extra int, extra int count)."""
    count, extra = struct.unpack_from("<HI", data, 8)
    return 14, count, 14 + count, extra


def test_the_reported_edits_are_refused(stored):
    """A flipped bit of a baby-step amount gave wrong products; a lower listed count dropped a diagonal."""
    e, s, key, x, c = stored
    data = bytearray((STORED / "light_plain_matrix.bin").read_bytes())
    _, _, at, _ = header_ints(data)
    flipped = bytearray(data)
    flipped[at + 4 * 4] ^= 1  # baby-step amount 1 becomes 0
    fewer = bytearray(data)
    struct.pack_into("<i", fewer, at + 8, 7)  # 8 listed diagonals become 7
    for edit, message in ((flipped, "Rotation delta mismatch"), (fewer, "Extra size mismatch")):
        with pytest.raises(RuntimeError, match=f"^{message}$"):
            e.deserialize_light_plain_matrix(bytes(edit))


def edits(data, rng, count):
    """`count` containers, each with one int of the header changed: an item type byte or an extra int, by a bit
    flip, a step of one, the value of another extra int or a random value."""
    types_at, types, extra_at, extra = header_ints(data)
    values = struct.unpack_from(f"<{extra}i", data, extra_at)
    for _ in range(count):
        out = bytearray(data)
        if rng.integers(8) == 0:
            at = types_at + int(rng.integers(types))
            out[at] = int(rng.choice([out[at] ^ (1 << int(rng.integers(8))), 5, 8, 13, 23, rng.integers(256)]))
        else:
            at = extra_at + 4 * int(rng.integers(extra))
            (old,) = struct.unpack_from("<i", out, at)
            new = int(rng.choice([old ^ (1 << int(rng.integers(32))), old + 1, old - 1, rng.choice(values),
                                  rng.integers(-(2**31), 2**31)]))
            struct.pack_into("<i", out, at, (new + 2**31) % 2**32 - 2**31)
        yield bytes(out)


def test_edited_header_ints_are_refused_or_change_nothing(stored):
    """Random edits of the stored matrices and of a full plain matrix: every edit that loads gives the product of
    the original, word for word."""
    e, s, key, x, c = stored
    full = bytes(e.serialize_plain_matrix(e.encode_to_plain_matrix(make_stored.matrix(), make_stored.LEVEL)))
    rng = np.random.default_rng(2)
    for kind, data in (("plain_matrix", (STORED / "plain_matrix.bin").read_bytes()), ("plain_matrix", full),
                       ("light_plain_matrix", (STORED / "light_plain_matrix.bin").read_bytes())):
        load = getattr(e, f"deserialize_{kind}")
        product = e.serialize_ciphertext(e.multiply_matrix(load(data), c, key))
        for edit in edits(data, rng, 80):
            try:
                matrix = load(edit)
            except RuntimeError:
                continue
            assert e.serialize_ciphertext(e.multiply_matrix(matrix, c, key)) == product, kind
