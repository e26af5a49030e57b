"""Writes the stored files beside this script: a secret key, a plain matrix of some diagonals (one listed
twice, so it has empty places) and a light plain matrix of every diagonal, on the smallest engine of
8 slots. The committed files were written once, by the build before loads checked a matrix's header
ints, and are kept as made: test_stored_files.py loads them and checks their products. Running this
again gives files of new words, not those."""
import pathlib
import sys

import numpy as np

import ostrelfhe

ENGINE = dict(log_coeff_count=13, special_prime_count=1, log_slot_count=3)
LEVEL = 1
DIAGONALS = [0, 1, 5, 5]


def matrix():
    """An 8 x 8 matrix of exact binary fractions in [-0.75, 0.75]."""
    i, j = np.indices((8, 8))
    return ((3 * i + 5 * j) % 7 - 3) / 4


def main(directory):
    e = ostrelfhe.Engine(**ENGINE)
    key = e.create_secret_key()
    e.write_secret_key(key, directory / "secret_key.bin")
    e.write_plain_matrix(e.encode_to_plain_matrix(matrix(), LEVEL, diagonal_indices=DIAGONALS),
                         directory / "plain_matrix.bin")
    e.write_light_plain_matrix(e.encode_to_light_plain_matrix(matrix(), LEVEL), directory / "light_plain_matrix.bin")


if __name__ == "__main__":
    main(pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else pathlib.Path(__file__).parent)
