#!/usr/bin/env python3
"""Writes the golden containers of every readable version (3 to 6), independently of the C++
writer, on the smallest ring (log N 3); `container` also makes larger ones at test time
(tests/python/test_serialization.py). serialization/golden_test.cpp loads them and checks every
field and word; rerun only to add files, never to change existing ones."""
import os
import struct

LOG_N = 3
N = 1 << LOG_N
MASK = (1 << 64) - 1


def word(item, poly, row, i):
    """Every word differs and uses all 64 bits; golden_test.cpp computes the same."""
    return (((item << 40) | (poly << 32) | (row << 16) | i) * 0x9E3779B97F4A7C15) & MASK


def item_record(version, index, flags, moduli_id, level, rows, polys, extra, n=N, word_of=word):
    words = [word_of(index, p, r, i) for p in range(polys) for r in range(rows) for i in range(n)]
    checksum = flags + (moduli_id if version >= 5 else moduli_id & 0xFF) + rows + polys + sum(words)
    if version >= 4:
        checksum += level
    checksum += len(extra) + sum(e & MASK for e in extra)
    checksum &= MASK
    if version >= 5:
        fixed = struct.pack('<HHBBBIQ', flags, moduli_id, level, rows, polys, len(extra), checksum)
    elif version == 4:
        fixed = struct.pack('<HBBBBIQ', flags, moduli_id, level, rows, polys, len(extra), checksum)
    else:
        fixed = struct.pack('<HBBBIQ', flags, moduli_id, rows, polys, len(extra), checksum)
    return fixed + struct.pack(f'<{len(words)}Q', *words) + struct.pack(f'<{len(extra)}i', *extra)


def container(version, data_type, preset, log_slots, special, items, log_n=LOG_N, header_extra=(), word_of=word):
    """items: (type, flags, moduli id, level, rows, polynomial count, extra ints); the header's extra
    ints and the ring (log N) are those of the committed files unless given."""
    m = len(header_extra)
    if version >= 5:
        head = struct.pack('<HBBBBBBHI', version, 1, data_type, preset, log_slots, log_n, special, len(items), m)
    else:
        head = struct.pack('<HBBBBBHI', version, 1, data_type, preset, log_n, special, len(items), m)
    head += bytes(t for t, *_ in items) + struct.pack(f'<{m}i', *header_extra)
    body = b''.join(item_record(version, k, *it[1:], n=1 << log_n, word_of=word_of) for k, it in enumerate(items))
    return head + body


NTT, RESCALED, EXTENDED = 0x2, 0x4, 0x20
P6, P8 = 6, 8

FILES = {
    # version 6: one file per simple kind.
    'v6_secret_key.bin': (6, 1, P6, 2, 1, [(1, NTT | EXTENDED, 0, 3, 4, 1, [])]),
    'v6_public_key.bin': (6, 2, P6, 2, 1, [(2, NTT | EXTENDED, 0, 3, 4, 2, [])]),
    'v6_public_key_a.bin': (6, 3, P6, 2, 1, [(3, NTT | EXTENDED | 0x10, 0, 3, 4, 1, [])]),
    'v6_public_key_b.bin': (6, 4, P6, 2, 1, [(4, NTT | EXTENDED | 0x10, 0, 3, 4, 1, [])]),
    'v6_relinearization_key.bin': (6, 6, P6, 2, 1, [(6, NTT | EXTENDED, 0, 3, 4, 4, [])]),
    'v6_conjugation_key.bin': (6, 7, P6, 2, 1, [(7, NTT | EXTENDED, 0, 3, 4, 2, [])]),
    'v6_fixed_rotation_key.bin': (6, 8, P6, 2, 1, [(8, NTT | EXTENDED, 0, 3, 4, 2, [5])]),
    'v6_rotation_key.bin': (6, 9, P6, 2, 1, [(8, NTT | EXTENDED, 0, 3, 4, 2, [1]),
                                             (8, NTT | EXTENDED, 0, 3, 4, 2, [2])]),
    'v6_small_bootstrap_key.bin': (6, 10, P6, 2, 1, [(5, NTT | EXTENDED, 6, 0, 2, 2, []),
                                                     (5, NTT | EXTENDED, 0, 3, 4, 4, [])]),
    'v6_unit_plaintext.bin': (6, 12, P6, 2, 1, [(12, NTT, 1, 2, 3, 1, [3])]),
    'v6_unit_ciphertext.bin': (6, 13, P6, 2, 1, [(13, NTT, 1, 2, 3, 2, [-2])]),
    'v6_unit_decrypted_share.bin': (6, 14, P6, 2, 1, [(14, 0x10, 1, 2, 3, 1, [])]),
    'v6_unit_light_plaintext.bin': (6, 23, P6, 2, 1, [(23, RESCALED | 0x40, 1, 2, 3, 1, [])]),
    'v6_plaintext.bin': (6, 15, P6, 2, 1, [(12, NTT, 1, 2, 3, 1, [1]), (12, NTT, 1, 2, 3, 1, [2])]),
    'v6_ciphertext.bin': (6, 16, P6, 2, 1, [(13, NTT, 1, 2, 3, 2, [7]), (13, NTT, 1, 2, 3, 3, [8])]),
    'v6_decrypted_share.bin': (6, 17, P6, 2, 1, [(14, 0x10, 1, 2, 3, 1, []), (14, 0x10, 1, 2, 3, 1, [])]),
    'v6_light_plaintext.bin': (6, 24, P6, 2, 1, [(23, RESCALED | 0x40, 1, 2, 3, 1, [])]),
    # version 5: stored growth is not used.
    'v5_ciphertext.bin': (5, 16, P6, 2, 1, [(13, NTT, 258, 2, 3, 2, [7])]),
    'v5_secret_key.bin': (5, 1, P6, 2, 1, [(1, NTT | EXTENDED, 0, 3, 4, 1, [])]),
    # version 4: one-byte moduli id, no log slot count.
    'v4_ciphertext.bin': (4, 16, P6, 0, 1, [(13, NTT, 200, 2, 3, 2, [7]), (13, NTT, 200, 2, 3, 2, [0])]),
    'v4_secret_key.bin': (4, 1, P6, 0, 1, [(1, NTT | EXTENDED, 0, 3, 4, 1, [])]),
    # version 3: no level either; the reader derives it from rows, flags, special primes, preset.
    'v3_ciphertext.bin': (3, 16, P6, 0, 1, [(13, NTT, 2, 0, 5, 2, [7]), (13, NTT | RESCALED, 2, 0, 5, 2, [7])]),
    'v3_secret_key.bin': (3, 1, P8, 0, 1, [(1, NTT | EXTENDED | RESCALED, 0, 0, 5, 1, [])]),
}

if __name__ == '__main__':
    here = os.path.dirname(os.path.abspath(__file__))
    for name, (version, data_type, preset, log_slots, special, items) in FILES.items():
        with open(os.path.join(here, name), 'wb') as f:
            f.write(container(version, data_type, preset, log_slots, special, items))
