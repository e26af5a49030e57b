"""Times ostrelfhe next to OpenFHE and SEAL on the same CKKS operations, one core each, run by hand.

Operations, on one ring with every slot in use and the ciphertexts at the top level:
  keygen             secret and public key, relinearization key, one rotation key (by 1 slot)
  encode_encrypt     encode a vector of slot_count doubles and encrypt it with the public key
  mul_relin_rescale  multiply two different ciphertexts, relinearize, rescale (a square is cheaper in some
                     libraries, so x times y, not x times x)
  rotate             rotate by 1 slot
  decrypt_decode     decrypt and decode to doubles

The peers run in their own interpreters (the wheels below need different Pythons), so each library is a
worker process of this same file that prints one JSON line; the driver starts the workers pinned to one
core (taskset), in a rotating order for several rounds so that the machine's load falls on all alike, and
prints each figure's median over all rounds, and ostrelfhe's time over each other library's (below 1:
ostrelfhe is faster): over the rounds, the median of the ratio of the two libraries' medians in a round,
with the lowest and highest of those ratios. ostrelfhe runs once per tier given with --simd (through OSTREL_SIMD; the first one is
the baseline of the ratios). Each worker reports its peak resident memory.

--threads T (default 1) gives every library T threads on T cores (taskset over --core and the cores below
it): ostrelfhe in mode "parallel" with T - 1 workers besides the calling thread, OpenFHE with
OMP_NUM_THREADS=T, SEAL as it is (its operations use one thread). On a machine shared with other work, give
OpenMP OMP_WAIT_POLICY=PASSIVE (the environment reaches every worker): its default spinning at each barrier
made OpenFHE's 4-thread figures up to ten times its one-thread ones when the cores were also busy elsewhere.

Peers, pinned (never part of the test command; install in throwaway environments; the driver checks that
each interpreter imports its library before it starts, and says how to install what is missing):
  OpenFHE-Python  openfhe==1.6.1.0.22.4   CPython 3.10:  ~/.pyenv/versions/3.10*/bin/python -m venv /tmp/peers310
                                                         /tmp/peers310/bin/pip install openfhe==1.6.1.0.22.4 numpy
  SEAL            tenseal==0.3.18 (its     CPython 3.11:  ~/.pyenv/versions/3.11*/bin/python -m venv /tmp/peers311
                  sealapi binding of SEAL)               /tmp/peers311/bin/pip install tenseal==0.3.18 numpy

Memory: every worker keeps one key set at a time (a timed key set is freed before the next is made; OpenFHE's
evaluation keys, which it keeps in static caches, are cleared). Peak resident memory of one worker, measured:
at log N 14 100 to 170 MB each; at log N 16 ostrelfhe 1.3 GB, OpenFHE 1.5 GB, SEAL 6.5 GB (its context takes
3.1 GB for the 38 primes, one key set 2.9 GB as SEAL's single special prime makes 37 digits, and its memory
pool keeps what is freed for the next set). The workers run one at a time: log N 16 needs 7 GB free.

Parameters: ostrelfhe's Engine(log_coeff_count, special_prime_count) chain (level primes of 40 bits, a first
prime and special primes of 60 bits, scale 2^40) is given to the peers as closely as they allow: the same
ring, depth, scale and first prime; OpenFHE with hybrid key switching and the same number of digits (it
sizes its special primes itself), SEAL with one special prime of 60 bits (it allows only one, so a digit per
prime). Security checks are off in the peers so that they take these rings as given. Each worker prints
what it ran with.

usage: python3 bench/peers.py [--log-n 14 16] [--rounds 3] [--repeats 5] [--core 7] [--threads 1]
       [--simd avx2 portable] [--libraries ostrelfhe openfhe seal]
       [--ostrel-python PY --ostrel-path <build>/python] [--openfhe-python PY] [--seal-python PY]
"""
import argparse
import json
import math
import os
import pathlib
import resource
import statistics
import subprocess
import sys
import time

OPERATIONS = ["keygen", "encode_encrypt", "mul_relin_rescale", "rotate", "decrypt_decode"]
SPECIAL_PRIMES = {14: 1, 16: 4}
SCALE_BITS, LEVEL_BITS, FIRST_BITS, SPECIAL_BITS = 40, 40, 60, 60


def timed(repeats, call, release=None):
    """Seconds of each of `repeats` calls; each result is dropped (and `release` called) outside the timed
    span, before the next call, so that one result at a time is alive."""
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        result = call()
        times.append(time.perf_counter() - start)
        del result
        if release:
            release()
    return times


def peak_mb():
    """The worker's peak resident memory so far, in MB."""
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def values_for(slots, seed=16):
    import numpy as np
    return np.random.default_rng(seed).uniform(-1.0, 1.0, slots)


def keygen_count(repeats):
    """Key sets timed per worker: a library's first one is slower (about 1.5x: its tables and pools are
    made), so at least three, one of which is the first, keep it from setting the median."""
    return max(3, repeats)


def max_error(got, want):
    return float(max(abs(a - b) for a, b in zip(got, want)))


def ostrel_worker(log_n, repeats, _levels, threads):
    import ostrelfhe
    mode = {} if threads == 1 else {"mode": "parallel", "thread_count": threads - 1}
    e = ostrelfhe.Engine(log_coeff_count=log_n, special_prime_count=SPECIAL_PRIMES[log_n], **mode)
    values, others = values_for(e.slot_count), values_for(e.slot_count, 61)

    def keygen():
        secret = e.create_secret_key()
        return (secret, e.create_public_key(secret), e.create_relinearization_key(secret),
                e.create_fixed_rotation_key(secret, 1))

    times = {"keygen": timed(keygen_count(repeats), keygen)}
    secret, public, relin, rotation = keygen()
    x, y = e.encrypt(values, public), e.encrypt(others, public)
    product = e.rescale(e.multiply(x, y, relin))
    times["encode_encrypt"] = timed(repeats, lambda: e.encrypt(values, public))
    times["mul_relin_rescale"] = timed(repeats, lambda: e.rescale(e.multiply(x, y, relin)))
    times["rotate"] = timed(repeats, lambda: e.rotate(x, rotation))
    times["decrypt_decode"] = timed(repeats, lambda: e.decrypt(product, secret))
    error = max_error(e.decrypt(product, secret), values * others)
    digits = -(-(e.max_level + 1) // SPECIAL_PRIMES[log_n])
    params = (f"N 2^{log_n}, max level {e.max_level} ({e.max_level + 1} level primes: {FIRST_BITS} + "
              f"{e.max_level} x {LEVEL_BITS} bits), {SPECIAL_PRIMES[log_n]} special prime(s) of {SPECIAL_BITS} bits, "
              f"{digits} digits, scale 2^{SCALE_BITS}, {e.slot_count} slots, tier {os.environ.get('OSTREL_SIMD', 'auto')}"
              + (f", mode parallel with {threads - 1} workers" if threads > 1 else ""))
    return {"params": params, "levels": e.max_level, "error": error, "times": times, "peak_mb": peak_mb()}


def openfhe_worker(log_n, repeats, levels, _threads):
    import openfhe as o
    slots = 1 << (log_n - 1)
    digits = -(-(levels + 1) // SPECIAL_PRIMES[log_n])
    p = o.CCParamsCKKSRNS()
    p.SetMultiplicativeDepth(levels)
    p.SetScalingModSize(SCALE_BITS)
    p.SetFirstModSize(FIRST_BITS)
    p.SetRingDim(1 << log_n)
    p.SetBatchSize(slots)
    p.SetScalingTechnique(o.ScalingTechnique.FIXEDMANUAL)
    p.SetKeySwitchTechnique(o.KeySwitchTechnique.HYBRID)
    p.SetNumLargeDigits(digits)
    p.SetSecurityLevel(o.SecurityLevel.HEStd_NotSet)
    cc = o.GenCryptoContext(p)
    for feature in (o.PKESchemeFeature.PKE, o.PKESchemeFeature.KEYSWITCH, o.PKESchemeFeature.LEVELEDSHE):
        cc.Enable(feature)
    values, others = list(values_for(slots)), list(values_for(slots, 61))

    def keygen():
        keys = cc.KeyGen()
        cc.EvalMultKeyGen(keys.secretKey)
        cc.EvalRotateKeyGen(keys.secretKey, [1])
        return keys

    def release_keys():
        # The evaluation keys live in OpenFHE's static caches, not in the returned key pair.
        o.ClearEvalMultKeys()
        o.CryptoContext.ClearEvalAutomorphismKeys()

    times = {"keygen": timed(keygen_count(repeats), keygen, release_keys)}
    keys = keygen()
    x = cc.Encrypt(keys.publicKey, cc.MakeCKKSPackedPlaintext(values))
    y = cc.Encrypt(keys.publicKey, cc.MakeCKKSPackedPlaintext(others))
    product = cc.Rescale(cc.EvalMult(x, y))

    def decrypt():
        plain = cc.Decrypt(keys.secretKey, product)
        plain.SetLength(slots)
        return plain.GetRealPackedValue()

    times["encode_encrypt"] = timed(repeats, lambda: cc.Encrypt(keys.publicKey, cc.MakeCKKSPackedPlaintext(values)))
    times["mul_relin_rescale"] = timed(repeats, lambda: cc.Rescale(cc.EvalMult(x, y)))
    times["rotate"] = timed(repeats, lambda: cc.EvalRotate(x, 1))
    times["decrypt_decode"] = timed(repeats, decrypt)
    error = max_error(decrypt(), [v * w for v, w in zip(values, others)])
    log_q = math.log2(cc.GetModulus())  # a double: infinite past 2^1024
    params = (f"N 2^{log_n}, depth {levels} ({levels + 1} level primes: {FIRST_BITS} + {levels} x {SCALE_BITS} "
              f"bits), hybrid key switching with {digits} digits (special primes sized by OpenFHE), "
              f"FIXEDMANUAL rescaling, scale 2^{SCALE_BITS}, {slots} slots, security not set"
              + (f", log Q {log_q:.0f}" if math.isfinite(log_q) else ""))
    return {"params": params, "levels": levels, "error": error, "times": times, "peak_mb": peak_mb()}


def seal_worker(log_n, repeats, levels, _threads):
    import tenseal.sealapi as s
    n = 1 << log_n
    slots = n // 2
    parms = s.EncryptionParameters(s.SCHEME_TYPE.CKKS)
    parms.set_poly_modulus_degree(n)
    bits = [FIRST_BITS] + [LEVEL_BITS] * levels + [SPECIAL_BITS]
    parms.set_coeff_modulus(s.CoeffModulus.Create(n, bits))
    context = s.SEALContext(parms, True, s.SEC_LEVEL_TYPE.NONE)
    scale = float(2**SCALE_BITS)
    encoder = s.CKKSEncoder(context)
    evaluator = s.Evaluator(context)
    values, others = list(values_for(slots)), list(values_for(slots, 61))

    def keygen():
        generator = s.KeyGenerator(context)
        public, relin, galois = s.PublicKey(), s.RelinKeys(), s.GaloisKeys()
        generator.create_public_key(public)
        generator.create_relin_keys(relin)
        # The binding takes Galois elements: a rotation by one slot is X -> X^3.
        generator.create_galois_keys([3], galois)
        return generator.secret_key(), public, relin, galois

    times = {"keygen": timed(keygen_count(repeats), keygen)}
    secret, public, relin, galois = keygen()
    encryptor = s.Encryptor(context, public)
    decryptor = s.Decryptor(context, secret)
    top = context.first_parms_id()

    def encrypt(vector=values):
        plain, cipher = s.Plaintext(), s.Ciphertext()
        encoder.encode(vector, top, scale, plain)
        encryptor.encrypt(plain, cipher)
        return cipher

    def multiply():
        out = s.Ciphertext()
        evaluator.multiply(x, y, out)
        evaluator.relinearize_inplace(out, relin)
        evaluator.rescale_to_next_inplace(out)
        return out

    def rotate():
        out = s.Ciphertext()
        evaluator.rotate_vector(x, 1, galois, out)
        return out

    def decrypt():
        plain = s.Plaintext()
        decryptor.decrypt(product, plain)
        return encoder.decode_double(plain)

    x, y = encrypt(), encrypt(others)
    product = multiply()
    times["encode_encrypt"] = timed(repeats, encrypt)
    times["mul_relin_rescale"] = timed(repeats, multiply)
    times["rotate"] = timed(repeats, rotate)
    times["decrypt_decode"] = timed(repeats, decrypt)
    error = max_error(decrypt()[:slots], [v * w for v, w in zip(values, others)])
    params = (f"N 2^{log_n}, {levels + 1} level primes ({FIRST_BITS} + {levels} x {LEVEL_BITS} bits), one special "
              f"prime of {SPECIAL_BITS} bits ({levels + 1} digits), scale 2^{SCALE_BITS}, {slots} slots, "
              f"security not set")
    return {"params": params, "levels": levels, "error": error, "times": times, "peak_mb": peak_mb()}


WORKERS = {"ostrelfhe": ostrel_worker, "openfhe": openfhe_worker, "seal": seal_worker}
IMPORTS = {"ostrelfhe": "ostrelfhe", "openfhe": "openfhe", "seal": "tenseal.sealapi"}
INSTALL = {
    "ostrelfhe": "the module: pip install . into the environment of --ostrel-python, or build it (README, "
                 "\"Building by hand\") and give its folder with --ostrel-path",
    "openfhe": "openfhe==1.6.1.0.22.4, which needs CPython 3.10 (pyenv install 3.10):\n"
               "      ~/.pyenv/versions/3.10*/bin/python -m venv /tmp/peers310\n"
               "      /tmp/peers310/bin/pip install openfhe==1.6.1.0.22.4 numpy\n"
               "    (or name another interpreter with --openfhe-python)",
    "seal": "tenseal==0.3.18 (SEAL through its sealapi binding), for CPython 3.11:\n"
            "      ~/.pyenv/versions/3.11*/bin/python -m venv /tmp/peers311\n"
            "      /tmp/peers311/bin/pip install tenseal==0.3.18 numpy\n"
            "    (or name another interpreter with --seal-python)",
}


def cpu_list(arguments):
    """The cores of a run: --core and the threads - 1 cores below it."""
    first = arguments.core - arguments.threads + 1
    if first < 0:
        raise SystemExit(f"--core {arguments.core} leaves no room for {arguments.threads} threads below it")
    return str(arguments.core) if arguments.threads == 1 else f"{first}-{arguments.core}"


def interpreter(arguments, library):
    return {"ostrelfhe": arguments.ostrel_python, "openfhe": arguments.openfhe_python,
            "seal": arguments.seal_python}[library]


def worker_env(arguments, library, simd=None):
    env = dict(os.environ)
    env["OMP_NUM_THREADS"] = str(arguments.threads)
    if library == "ostrelfhe":
        if arguments.ostrel_path:
            env["PYTHONPATH"] = str(arguments.ostrel_path)
        if simd:
            env["OSTREL_SIMD"] = simd
    else:
        env.pop("PYTHONPATH", None)
    return env


def check_libraries(arguments):
    """Each library's interpreter must import it (and numpy); otherwise say what is missing and how to install
    it, before any time is spent."""
    missing = []
    for library in arguments.libraries:
        python = interpreter(arguments, library)
        try:
            run = subprocess.run([python, "-c", f"import numpy, {IMPORTS[library]}"], capture_output=True, text=True,
                                 env=worker_env(arguments, library))
            reason = run.stderr.strip().splitlines()[-1] if run.returncode else None
        except OSError as error:
            reason = f"{python}: {error.strerror}"
        if reason:
            missing.append(f"  {library}: {python} cannot import {IMPORTS[library]} ({reason}).\n"
                           f"    Install {INSTALL[library]}")
    if missing:
        others = [library for library in arguments.libraries if not any(m.startswith(f"  {library}:") for m in missing)]
        raise SystemExit("Missing libraries:\n" + "\n".join(missing) +
                         (f"\n  or leave them out: --libraries {' '.join(others)}" if others else ""))


def run_worker(arguments, library, log_n, levels, simd=None):
    command = ["taskset", "-c", cpu_list(arguments), interpreter(arguments, library),
               str(pathlib.Path(__file__).resolve()), "--worker", library, "--log-n", str(log_n), "--repeats",
               str(arguments.repeats), "--levels", str(levels), "--threads", str(arguments.threads)]
    run = subprocess.run(command, capture_output=True, text=True, env=worker_env(arguments, library, simd))
    if run.returncode != 0:
        how = "killed by signal %d" % -run.returncode if run.returncode < 0 else f"exit {run.returncode}"
        raise SystemExit(f"The {library} worker at log N {log_n} failed ({how}):\n" +
                         "\n".join(run.stderr.strip().splitlines()[-15:]))
    return json.loads(run.stdout.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--log-n", type=int, nargs="+", default=[14, 16], choices=sorted(SPECIAL_PRIMES))
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--core", type=int, default=7, help="the core every worker is pinned to (the last one)")
    parser.add_argument("--threads", type=int, default=1, help="threads (and cores) of every library")
    parser.add_argument("--simd", nargs="+", default=[None], help="ostrelfhe tiers to run (OSTREL_SIMD)")
    parser.add_argument("--libraries", nargs="+", default=["ostrelfhe", "openfhe", "seal"], choices=list(WORKERS))
    parser.add_argument("--ostrel-python", default=sys.executable)
    parser.add_argument("--ostrel-path", type=pathlib.Path, help="the directory of the ostrelfhe module")
    parser.add_argument("--openfhe-python", default="/tmp/peers310/bin/python")
    parser.add_argument("--seal-python", default="/tmp/peers311/bin/python")
    parser.add_argument("--worker", choices=list(WORKERS), help=argparse.SUPPRESS)
    parser.add_argument("--levels", type=int, default=0, help=argparse.SUPPRESS)
    arguments = parser.parse_args()

    if arguments.worker:
        result = WORKERS[arguments.worker](arguments.log_n[0], arguments.repeats, arguments.levels, arguments.threads)
        print(json.dumps(result))
        return

    if arguments.threads < 1:
        raise SystemExit("--threads must be at least 1")
    cpu_list(arguments)
    check_libraries(arguments)
    for log_n in arguments.log_n:
        # ostrelfhe's chain sets the depth the peers are given.
        first = run_worker(arguments, "ostrelfhe", log_n, 0, arguments.simd[0])
        levels = first["levels"]
        runs = [("ostrelfhe", simd) for simd in arguments.simd if "ostrelfhe" in arguments.libraries]
        runs += [(library, None) for library in arguments.libraries if library != "ostrelfhe"]
        # samples[run][op]: one list of times per round.
        samples = {run: {op: [] for op in OPERATIONS} for run in runs}
        details = {}
        for round_index in range(arguments.rounds):
            shift = round_index % len(runs)
            for library, simd in runs[shift:] + runs[:shift]:
                result = run_worker(arguments, library, log_n, levels, simd)
                details[(library, simd)] = result
                for op in OPERATIONS:
                    samples[(library, simd)][op].append(result["times"][op])
        print(f"\nlog N {log_n}: medians over {arguments.rounds} rounds x {arguments.repeats} repeats "
              f"(keygen x {keygen_count(arguments.repeats)}), {arguments.threads} thread(s) (taskset -c {cpu_list(arguments)})")
        for run in runs:
            name = run[0] + (f" [{run[1]}]" if run[1] else "")
            print(f"  {name}: {details[run]['params']}; product error 2^{_log2(details[run]['error']):.1f}; "
                  f"peak memory {details[run]['peak_mb']:.0f} MB")
        names = [run[0] + (f"[{run[1]}]" if run[1] else "") for run in runs]
        print(f"  milliseconds, then {names[0]}'s time over each other's (below 1: {names[0]} is faster): the median "
              f"of the {arguments.rounds} rounds' ratios, their lowest and highest in brackets")
        width = max(len(n) for n in names) + 2
        ratio_names = [f"{names[0]}/{n}" for n in names[1:]]
        ratio_width = max([19] + [len(n) + 2 for n in ratio_names])
        print(f"  {'operation':<19}" + "".join(f"{n:>{width}}" for n in names) +
              "".join(f"{n:>{ratio_width}}" for n in ratio_names))
        for op in OPERATIONS:
            medians = [statistics.median(t for round_times in samples[run][op] for t in round_times) for run in runs]
            line = f"  {op:<19}" + "".join(f"{m * 1e3:>{width}.2f}" for m in medians)
            for run in runs[1:]:
                ratios = [statistics.median(ours) / statistics.median(theirs)
                          for ours, theirs in zip(samples[runs[0]][op], samples[run][op])]
                text = f"{statistics.median(ratios):.2f}x ({min(ratios):.2f}-{max(ratios):.2f})"
                line += f"{text:>{ratio_width}}"
            print(line)


def _log2(x):
    return math.log2(x) if x > 0 else float("-inf")


if __name__ == "__main__":
    main()
