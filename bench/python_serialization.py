"""Times the Python byte methods on the pipeline benchmark's log N 16 ring (four special primes):
serialize_<kind> (a new bytearray) and deserialize_<kind> (from that bytearray and from bytes) of a
full-level ciphertext and a relinearization key, next to a copy of the same byte count between two
already-touched bytearrays in the same run. Prints the median and spread in GB/s.

usage: PYTHONPATH=<build>/python python3 bench/python_serialization.py [repeats]
"""
import statistics
import sys
import time

import numpy as np

import ostrelfhe


def rates(nbytes, call, repeats):
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        result = call()
        times.append(time.perf_counter() - start)
        del result
    gbs = [nbytes / t / 1e9 for t in times]
    return statistics.median(gbs), min(gbs), max(gbs)


def main():
    repeats = int(sys.argv[1]) if len(sys.argv) > 1 else 9
    e = ostrelfhe.Engine(log_coeff_count=16, special_prime_count=4)
    secret_key = e.create_secret_key()
    objects = {
        "ciphertext": e.encrypt(np.full(e.slot_count, 0.25), e.create_public_key(secret_key)),
        "relinearization_key": e.create_relinearization_key(secret_key),
    }
    for kind, obj in objects.items():
        serialize = getattr(e, f"serialize_{kind}")
        deserialize = getattr(e, f"deserialize_{kind}")
        data = serialize(obj)
        frozen = bytes(data)
        target = bytearray(len(data))
        n = len(data)
        print(f"{kind}: {n} bytes")
        for name, call in [("memcpy (bytearray slice copy)", lambda: target.__setitem__(slice(None), data)),
                           ("serialize", lambda: serialize(obj)),
                           ("deserialize bytearray", lambda: deserialize(data)),
                           ("deserialize bytes", lambda: deserialize(frozen))]:
            median, low, high = rates(n, call, repeats)
            print(f"  {name:32s} median {median:6.2f} GB/s  (min {low:.2f}, max {high:.2f})")


if __name__ == "__main__":
    main()
