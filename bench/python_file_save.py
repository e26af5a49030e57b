"""Times write_ciphertext of a 52 MB ciphertext (two units at level 23, log N 16) into a folder, as a new
file and over an existing one, next to baselines measured in the same run on the same bytes: a plain
write of a new file (left in the page cache), and the same write with os.fsync of the file and of its
folder. A save syncs its file and its folder before it returns, so its time is mostly the disk's: it
is compared with the synced baseline. Prints the median and the spread of the rounds in seconds.

usage: PYTHONPATH=<build>/python python3 bench/python_file_save.py [folder] [rounds]
(the folder defaults to the system's temporary folder; give one on the disk to be measured)
"""
import os
import shutil
import statistics
import sys
import tempfile
import time

import numpy as np

import ostrelfhe


def seconds(call, rounds):
    times = []
    for i in range(rounds):
        start = time.perf_counter()
        call(i)
        times.append(time.perf_counter() - start)
    return statistics.median(times), min(times), max(times)


def main():
    folder = sys.argv[1] if len(sys.argv) > 1 else None
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 9
    e = ostrelfhe.Engine(23)
    c = e.encrypt(np.full(2 * e.slot_count, 0.25), e.create_public_key(e.create_secret_key()))
    data = bytes(e.serialize_ciphertext(c))
    scratch = tempfile.mkdtemp(dir=folder)
    try:
        def plain(i, sync=False):
            with open(os.path.join(scratch, f"plain{i}.bin"), "wb") as f:
                f.write(data)
                if sync:
                    f.flush()
                    os.fsync(f.fileno())
            if sync:
                fd = os.open(scratch, os.O_RDONLY | os.O_DIRECTORY)
                os.fsync(fd)
                os.close(fd)

        existing = os.path.join(scratch, "existing.bin")
        e.write_ciphertext(c, existing)
        print(f"ciphertext: {len(data)} bytes, into {scratch}")
        figures = [("plain write, no sync", lambda i: plain(i)),
                   ("plain write, file and folder synced", lambda i: plain(i, True)),
                   ("write_ciphertext, new file", lambda i: e.write_ciphertext(c, os.path.join(scratch, f"new{i}.bin"))),
                   ("write_ciphertext, over a file", lambda i: e.write_ciphertext(c, existing))]
        for name, call in figures:
            median, low, high = seconds(call, rounds)
            print(f"  {name:40s} median {median:6.3f} s  (min {low:.3f}, max {high:.3f})")
    finally:
        shutil.rmtree(scratch)


if __name__ == "__main__":
    main()
