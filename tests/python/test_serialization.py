"""Files and bytes of keys and texts: round trips, argument types, format errors, failed writes,
and containers whose fields were edited (with their checksums fixed) refused before use."""
import os
import pathlib
import re
import signal
import struct
import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest

import ostrelfhe
from ckks_setup import MODE_LAYOUTS, PRODUCT_BOUND, assert_close, setup_for

# One item after a 14-byte header and one item-type byte: flags, moduli id, level, rows,
# polynomial count, extra-int count, checksum, then the words.
ITEM = 15
FLAGS, MODULI_ID, LEVEL, ROWS, POLYNOMIALS, CHECKSUM, WORDS = (ITEM + 0, ITEM + 2, ITEM + 4, ITEM + 5, ITEM + 6,
                                                                 ITEM + 11, ITEM + 19)
NTT, RESCALED, EXTENDED = 0x2, 0x4, 0x20
MASK = 2**64 - 1


def edited(data, offset, fmt, value):
    """`data` with the field at `offset` set to `value` and the item's additive checksum fixed."""
    out = bytearray(data)
    (old,) = struct.unpack_from(fmt, out, offset)
    struct.pack_into(fmt, out, offset, value)
    (checksum,) = struct.unpack_from("<Q", out, CHECKSUM)
    struct.pack_into("<Q", out, CHECKSUM, (checksum + value - old) & MASK)
    return bytes(out)


def edited_word(data, item, index, value):
    """`data` with word `index` of one-row item `item` set to `value` and that item's checksum fixed."""
    out = bytearray(data)
    count, extra = struct.unpack_from("<HI", out, 8)
    at = 14 + count + 4 * extra
    for _ in range(item):
        rows, polynomials, k = struct.unpack_from("<BBI", out, at + 5)
        at += 19 + 8 * (1 << out[6]) * rows * polynomials + 4 * k
    (old,) = struct.unpack_from("<q", out, at + 19 + 8 * index)
    struct.pack_into("<q", out, at + 19 + 8 * index, value)
    (checksum,) = struct.unpack_from("<Q", out, at + 11)
    struct.pack_into("<Q", out, at + 11, (checksum + value - old) & MASK)
    return bytes(out)


def without_last_polynomial(data, n):
    """A one-item container with its last polynomial cut off, counts and checksum fixed."""
    out = bytearray(data)
    rows, polynomials = out[ROWS], out[POLYNOMIALS]
    size = rows * n * 8
    end = WORDS + polynomials * size
    words = struct.unpack_from(f"<{rows * n}q", out, end - size)
    out[POLYNOMIALS] = polynomials - 1
    (checksum,) = struct.unpack_from("<Q", out, CHECKSUM)
    struct.pack_into("<Q", out, CHECKSUM, (checksum - 1 - sum(words)) & MASK)
    del out[end - size:end]
    return bytes(out)


@pytest.fixture(scope="module", params=["flat", "compact"])
def setup(request):
    return setup_for(request.param)


# The main round trips run once more in "parallel" mode.
@pytest.fixture(scope="module", params=list(MODE_LAYOUTS))
def any_mode_setup(request):
    return setup_for(request.param)


HOST_MODES = {"cpu": {}, "parallel": dict(mode="parallel", thread_count=3)}


@pytest.fixture(scope="module", params=list(HOST_MODES))
def multiparty(request):
    e = ostrelfhe.Engine(log_coeff_count=14, special_prime_count=1, log_slot_count=3, use_multiparty=True,
                         **HOST_MODES[request.param])
    s = e.create_secret_key()
    a = e.create_public_key_a()
    b = e.create_public_key_b(s, a)
    c = e.encrypt(np.linspace(-1, 1, e.slot_count), e.create_multiparty_public_key([b], a))
    return e, s, a, b, c


def objects_of(setup):
    e = setup.engine
    values = np.linspace(-1, 1, setup.n)
    c = setup.encrypt(values)
    return {
        "secret_key": setup.secret_key,
        "public_key": setup.public_key,
        "conjugation_key": setup.conjugation_key,
        "fixed_rotation_key": setup.fixed_rotation_keys[3],
        # At level 1 a rotation key has the layout of a top-level one in a sixth of its 250 MB.
        "rotation_key": e.create_rotation_key(setup.secret_key, 1),
        "relinearization_key": setup.relinearization_key,
        "plaintext": e.encode(values),
        "light_plaintext": e.encode_to_light_plaintext(values),
        "ciphertext": c,
    }, {
        "ntt plaintext": ("plaintext", e.ntt(e.encode(values))),
        "ntt ciphertext": ("ciphertext", e.ntt(c)),
        "product": ("ciphertext", e.multiply(c, c, setup.relinearization_key)),
        "rescaled product": ("ciphertext", e.rescale(e.multiply(c, c, setup.relinearization_key))),
    }


def round_trip(e, kind, obj, tmp_path):
    """Serialize, read back from the bytearray, a bytes copy and a file; all give the same bytes."""
    data = getattr(e, f"serialize_{kind}")(obj)
    assert isinstance(data, bytearray) and len(data) == obj.serialized_nbytes
    path = tmp_path / f"{kind}.bin"
    assert getattr(e, f"write_{kind}")(obj, path) is None
    assert path.read_bytes() == data
    copies = [getattr(e, f"deserialize_{kind}")(data), getattr(e, f"deserialize_{kind}")(bytes(data)),
              getattr(e, f"read_{kind}")(path)]
    for copy in copies:
        assert type(copy) is type(obj)
        assert copy.serialized_nbytes == obj.serialized_nbytes and copy.level == obj.level
        assert getattr(e, f"serialize_{kind}")(copy) == data
    return copies


def test_every_kind_round_trips_byte_identically(any_mode_setup, tmp_path):
    simple, states = objects_of(any_mode_setup)
    for kind, obj in simple.items():
        round_trip(any_mode_setup.engine, kind, obj, tmp_path)
    for kind, obj in states.values():
        round_trip(any_mode_setup.engine, kind, obj, tmp_path)


def test_multiparty_kinds_round_trip(multiparty, tmp_path):
    e, s, a, b, c = multiparty
    round_trip(e, "public_key_a", a, tmp_path)
    round_trip(e, "public_key_b", b, tmp_path)
    share = e.individual_decrypt(c, s)
    for copy in round_trip(e, "decrypted_share", share, tmp_path):
        assert_close(e.multiparty_decrypt(c, [copy]), e.multiparty_decrypt(c, [share]), 2.0**-40)


def test_texts_read_back_compute_and_decrypt_alike(any_mode_setup, tmp_path):
    setup = any_mode_setup
    e = setup.engine
    values = np.linspace(-1, 1, setup.n)
    c = setup.encrypt(values)
    e.write_ciphertext(c, tmp_path / "c.bin")
    assert_close(setup.decrypt(c), values, PRODUCT_BOUND)  # still usable after the write
    e.write_relinearization_key(setup.relinearization_key, tmp_path / "r.bin")
    relinearization_key = e.read_relinearization_key(tmp_path / "r.bin")
    for copy in round_trip(e, "ciphertext", c, tmp_path):
        assert np.array_equal(setup.decrypt(copy), setup.decrypt(c))
        product = e.rescale(e.multiply(copy, copy, relinearization_key))
        assert_close(setup.decrypt(product), values * values, PRODUCT_BOUND)


def test_paths_of_every_accepted_type_read_alike(setup, tmp_path):
    e = setup.engine
    path = tmp_path / "key.bin"
    e.write_secret_key(setup.secret_key, str(path))
    data = e.serialize_secret_key(setup.secret_key)
    for form in (str(path), os.fsencode(path), path):
        assert e.serialize_secret_key(e.read_secret_key(form)) == data
    assert e.serialize_secret_key(e.deserialize_secret_key(path.read_bytes())) == data


def test_wrong_argument_types_are_type_errors_and_touch_nothing(setup, tmp_path):
    e = setup.engine
    path = tmp_path / "never.bin"
    calls = [
        lambda: e.read_secret_key(3),
        lambda: e.read_secret_key(None),
        lambda: e.read_secret_key(str(tmp_path / "a\0b")),
        lambda: e.write_secret_key(None, path),
        lambda: e.write_public_key(setup.secret_key, path),
        lambda: e.write_ciphertext(ciphertext=setup.encrypt([1.0]), path=path),
        lambda: e.deserialize_secret_key(memoryview(b"abc")),
        lambda: e.deserialize_secret_key("abc"),
        lambda: e.deserialize_secret_key(None),
        lambda: e.serialize_secret_key(None),
        lambda: e.serialize_secret_key(setup.public_key),
    ]
    for call in calls:
        with pytest.raises(TypeError):
            call()
    assert list(tmp_path.iterdir()) == []
    e.write_ciphertext(ciphertext=setup.encrypt([1.0]), file_path=path)
    assert path.exists()


def test_format_errors(setup, tmp_path):
    e = setup.engine
    plaintext = tmp_path / "p.bin"
    e.write_plaintext(e.encode([0.5]), plaintext)
    key = bytes(e.serialize_secret_key(setup.secret_key))
    flipped = bytearray(key)
    flipped[CHECKSUM] ^= 1
    cases = [
        (lambda: e.read_ciphertext(plaintext), "Data type mismatch"),
        (lambda: e.deserialize_public_key(key), "Data type mismatch"),
        (lambda: e.deserialize_secret_key(key + b"\0"), "Buffer size mismatch"),
        (lambda: e.deserialize_secret_key(key[:-1]), "File size mismatch"),
        (lambda: e.deserialize_secret_key(bytes(flipped)), "Checksum mismatch"),
    ]
    (tmp_path / "short.bin").write_bytes(key[:-1])
    cases.append((lambda: e.read_secret_key(tmp_path / "short.bin"), "File size mismatch"))
    for call, message in cases:
        with pytest.raises(RuntimeError) as failure:
            call()
        assert str(failure.value) == message


NOT_A_FILE = """
    import os, socket, sys, numpy as np, ostrelfhe
    e = ostrelfhe.Engine(log_coeff_count=13, special_prime_count=1, log_slot_count=3)
    c = e.encrypt(np.ones(8), e.create_public_key(e.create_secret_key()))
    os.chdir(sys.argv[1])
    os.mkfifo("pipe")
    socket.socket(socket.AF_UNIX).bind("socket")
    for path in ("pipe", ".", "/dev/null", "socket", "x" * 300, "missing.bin"):
        for verb, call in (("read", lambda: e.read_ciphertext(path)), ("write", lambda: e.write_ciphertext(c, path))):
            try:
                call()
                print(verb, path, "done")
            except Exception as error:
                print(verb, type(error).__name__, error)
    """


def test_paths_that_name_no_regular_file_are_refused_at_once(tmp_path):
    """A pipe (opened for writing, it would wait for a reader with the interpreter lock held, and for reading, for a
    writer), a directory, a device, a socket and a name too long are refused before anything is read or written; a
    missing file is a RuntimeError that names it. Run in a child, so that a wait fails the test instead of hanging it."""
    child = subprocess.run([sys.executable, "-c", textwrap.dedent(NOT_A_FILE), str(tmp_path)], capture_output=True,
                           text=True, timeout=60)
    assert child.returncode == 0, child.stderr[-2000:]
    long = "x" * 300
    refused = [("pipe", "a FIFO"), (".", "a directory"), ("/dev/null", "a device"), ("socket", "a socket")]
    expected = []
    for path, what in refused:
        expected += [f"{verb} RuntimeError Refused to {verb} {path}: it is {what}, not a regular file."
                     for verb in ("read", "write")]
    expected += [f"{verb} RuntimeError Refused to {verb} {long}: the file name is too long."
                 for verb in ("read", "write")]
    expected += ["read RuntimeError Cannot read missing.bin: the file does not exist.", "write missing.bin done"]
    assert child.stdout.splitlines() == expected
    assert sorted(p.name for p in tmp_path.iterdir()) == ["missing.bin", "pipe", "socket"]


def test_read_objects_are_independent_of_their_buffer_and_engine(setup):
    values = np.linspace(-1, 1, setup.n)
    data = setup.engine.serialize_ciphertext(setup.encrypt(values))
    c = setup.engine.deserialize_ciphertext(data)
    data[:] = bytes(len(data))
    assert_close(setup.decrypt(c), values, PRODUCT_BOUND)

    other = ostrelfhe.Engine(log_coeff_count=14, special_prime_count=1, log_slot_count=3)
    key = other.deserialize_secret_key(other.serialize_secret_key(other.create_secret_key()))
    expected = other.serialize_secret_key(key)
    del other
    again = ostrelfhe.Engine(log_coeff_count=14, special_prime_count=1, log_slot_count=3)
    assert again.serialize_secret_key(key) == expected


def test_secret_key_files_are_owner_only(setup, tmp_path):
    path = tmp_path / "key.bin"
    path.write_bytes(b"old")
    path.chmod(0o644)
    setup.engine.write_secret_key(setup.secret_key, path)
    assert path.stat().st_mode & 0o777 == 0o600
    assert sorted(p.name for p in tmp_path.iterdir()) == ["key.bin"]


def test_failed_writes_are_errors_and_keep_the_existing_file(setup, tmp_path):
    e = setup.engine
    with pytest.raises(RuntimeError):
        e.write_secret_key(setup.secret_key, tmp_path / "missing" / "key.bin")
    assert list(tmp_path.iterdir()) == []

    target = tmp_path / "key.bin"
    target.write_bytes(b"previous contents")
    target.chmod(0o644)
    child = textwrap.dedent(f"""
        import resource, signal, sys, ostrelfhe
        e = ostrelfhe.Engine(log_coeff_count=14, special_prime_count=1, log_slot_count=3)
        key = e.create_secret_key()
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (4096, 4096))
        try:
            e.write_secret_key(key, {str(target)!r})
        except RuntimeError as error:
            sys.exit(0 if "File too large" in str(error) else 2)
        sys.exit(1)
    """)
    result = subprocess.run([sys.executable, "-c", child], env=os.environ, capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    assert target.read_bytes() == b"previous contents"
    assert target.stat().st_mode & 0o777 == 0o644
    assert sorted(p.name for p in tmp_path.iterdir()) == ["key.bin"]


@pytest.fixture(scope="module")
def small():
    """A small engine and one object of each kind it makes at once, by kind."""
    e = ostrelfhe.Engine(log_coeff_count=13, special_prime_count=1, log_slot_count=3)
    secret_key = e.create_secret_key()
    public_key = e.create_public_key(secret_key)
    values = np.linspace(-1, 1, 8)
    return e, {
        "secret_key": secret_key,
        "public_key": public_key,
        "relinearization_key": e.create_relinearization_key(secret_key),
        "conjugation_key": e.create_conjugation_key(secret_key),
        "fixed_rotation_key": e.create_fixed_rotation_key(secret_key, 1),
        "plaintext": e.encode(values),
        "light_plaintext": e.encode_to_light_plaintext(values),
        "ciphertext": e.encrypt(values, public_key),
        "plain_matrix": e.encode_to_plain_matrix(np.eye(8)),
    }


SMALL_KINDS = ["secret_key", "public_key", "relinearization_key", "conjugation_key", "fixed_rotation_key", "plaintext",
               "light_plaintext", "ciphertext", "plain_matrix"]


@pytest.mark.parametrize("kind", SMALL_KINDS)
def test_an_overwrite_keeps_the_replaced_files_permission_bits(small, kind, tmp_path):
    """Never wider than the file it replaces; a secret key's file stays owner-only whatever the old one allowed."""
    e, objects = small
    path = tmp_path / "file.bin"
    data = bytes(getattr(e, f"serialize_{kind}")(objects[kind]))
    for old in (0o600, 0o640, 0o644, 0o604):
        path.write_bytes(b"old")
        path.chmod(old)
        getattr(e, f"write_{kind}")(objects[kind], path)
        expected = old & 0o600 if kind == "secret_key" else old
        assert oct(path.stat().st_mode & 0o7777) == oct(expected), oct(old)
        assert path.read_bytes() == data
        assert os.listdir(tmp_path) == ["file.bin"]


@pytest.mark.parametrize("kind", SMALL_KINDS)
def test_a_loop_of_links_is_refused_for_writing_as_for_reading(small, kind, tmp_path):
    e, objects = small
    os.symlink("b", tmp_path / "a")
    os.symlink("a", tmp_path / "b")
    path = tmp_path / "a"
    for verb, call in (("reading", lambda: getattr(e, f"read_{kind}")(path)),
                       ("writing", lambda: getattr(e, f"write_{kind}")(objects[kind], path))):
        with pytest.raises(RuntimeError) as failure:
            call()
        assert str(failure.value) == f"Cannot open file for {verb} {path}: Too many levels of symbolic links"
    assert sorted(os.listdir(tmp_path)) == ["a", "b"]
    assert (os.readlink(tmp_path / "a"), os.readlink(tmp_path / "b")) == ("b", "a")


@pytest.mark.parametrize("kind", SMALL_KINDS)
def test_an_empty_path_is_refused_before_anything_is_written(small, kind, tmp_path, monkeypatch):
    e, objects = small
    monkeypatch.chdir(tmp_path)
    for empty in ("", b""):
        with pytest.raises(RuntimeError) as failure:
            getattr(e, f"write_{kind}")(objects[kind], empty)
        assert str(failure.value) == "Refused to write a file: the path is empty."
        assert os.listdir(tmp_path) == []
        with pytest.raises(RuntimeError) as failure:
            getattr(e, f"read_{kind}")(empty)
        assert str(failure.value) == "Refused to read a file: the path is empty."


@pytest.mark.parametrize("kind", SMALL_KINDS)
def test_a_missing_file_is_a_runtime_error_naming_it(small, kind, tmp_path):
    e, _ = small
    for path in (tmp_path / "missing.bin", tmp_path / "no" / "folder.bin"):
        with pytest.raises(RuntimeError) as failure:
            getattr(e, f"read_{kind}")(path)
        assert type(failure.value) is RuntimeError
        assert str(failure.value) == f"Cannot read {path}: the file does not exist."


KILLED_WRITER = """
    import resource, signal, sys, numpy as np, ostrelfhe
    e = ostrelfhe.Engine(log_coeff_count=13, special_prime_count=1, log_slot_count=3)
    secret_key = e.create_secret_key()
    c = e.encrypt(np.ones(8), e.create_public_key(secret_key))
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
    # With SIGXFSZ's default action (Python ignores it), the first write past 64 KiB ends the process in the middle
    # of the file.
    signal.signal(signal.SIGXFSZ, signal.SIG_DFL)
    resource.setrlimit(resource.RLIMIT_FSIZE, (1 << 16, 1 << 16))
    getattr(e, "write_" + sys.argv[1])(secret_key if sys.argv[1] == "secret_key" else c, sys.argv[2])
    """


@pytest.mark.parametrize("kind", ["ciphertext", "secret_key"])
def test_a_writer_killed_midway_leaves_nothing(kind, tmp_path):
    """Killed by the file-size limit in the middle of its write: the file it replaces keeps its bytes and mode, and no
    temporary is left beside it, for an overwrite and for a new file."""
    try:
        os.close(os.open(tmp_path, os.O_TMPFILE | os.O_WRONLY, 0o600))
    except (AttributeError, OSError):
        pytest.skip("this file system has no unnamed files: a killed writer leaves its hidden temporary")
    old = tmp_path / "old.bin"
    old.write_bytes(b"previous contents")
    old.chmod(0o640)
    for path in (old, tmp_path / "new.bin"):
        child = subprocess.run([sys.executable, "-c", textwrap.dedent(KILLED_WRITER), kind, str(path)],
                               capture_output=True, text=True, timeout=120)
        assert child.returncode == -signal.SIGXFSZ, child.stderr[-2000:]
        assert os.listdir(tmp_path) == ["old.bin"]
        assert old.read_bytes() == b"previous contents"
        assert old.stat().st_mode & 0o777 == 0o640


CONCURRENT_WRITER = """
    import resource, sys, ostrelfhe
    e = ostrelfhe.Engine(log_coeff_count=13, special_prime_count=1, log_slot_count=3)
    key = e.create_secret_key()
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
    print("ready", flush=True)
    while True:
        e.write_secret_key(key, sys.argv[1])
    """


def test_concurrent_writers_killed_at_random_leave_one_complete_file(tmp_path):
    """Four writers save secret keys to one path and are killed together at a random moment, eight times over. The
    path is always one complete key; a writer killed in the instant its finished file had a hidden name before its
    rename may leave that name (a complete key, owner-only), and the next save over a file of the folder removes it."""
    try:
        os.close(os.open(tmp_path, os.O_TMPFILE | os.O_WRONLY, 0o600))
    except (AttributeError, OSError):
        pytest.skip("this file system has no unnamed files: a killed writer leaves its hidden temporary")
    e = ostrelfhe.Engine(log_coeff_count=13, special_prime_count=1, log_slot_count=3)
    path = tmp_path / "key.bin"
    rng = np.random.default_rng()
    for _ in range(8):
        writers = [subprocess.Popen([sys.executable, "-c", textwrap.dedent(CONCURRENT_WRITER), str(path)],
                                    stdout=subprocess.PIPE, text=True) for _ in range(4)]
        try:
            for writer in writers:
                assert writer.stdout.readline() == "ready\n"
            # The kill comes after the first save has ended: on a busy machine it can take longer than the wait.
            deadline = time.monotonic() + 60
            while not path.exists() and time.monotonic() < deadline:
                time.sleep(0.005)
            time.sleep(rng.uniform(0.01, 0.1))
        finally:
            for writer in writers:
                writer.kill()
            for writer in writers:
                writer.wait(timeout=60)
                writer.stdout.close()
        for name in os.listdir(tmp_path):
            assert name == "key.bin" or re.fullmatch(r"\.ostrel\.[0-9a-f]{16}\.tmp", name), name
            assert (tmp_path / name).stat().st_mode & 0o777 == 0o600
            e.read_secret_key(tmp_path / name)
        e.write_secret_key(e.read_secret_key(path), path)
        assert os.listdir(tmp_path) == ["key.bin"]


@pytest.mark.parametrize("kind", ["ciphertext", "secret_key"])
def test_an_overwrite_keeps_the_owner_of_another_users_file(small, kind, tmp_path):
    """As root (or with the right to give files away), a file of another user keeps that user and group, so its owner
    can still read and write it."""
    e, objects = small
    path = tmp_path / "file.bin"
    path.write_bytes(b"old")
    other = 65533 if os.geteuid() == 65534 else 65534
    try:
        os.chown(path, other, other)
        path.chmod(0o600)
    except PermissionError:
        pytest.skip("making a file of another user needs root (CAP_CHOWN and CAP_FOWNER)")
    for old in (0o600, 0o640):
        path.chmod(old)
        getattr(e, f"write_{kind}")(objects[kind], path)
        st = path.stat()
        expected = old & 0o600 if kind == "secret_key" else old
        assert (st.st_uid, st.st_gid, oct(st.st_mode & 0o7777)) == (other, other, oct(expected))
        assert path.read_bytes() == bytes(getattr(e, f"serialize_{kind}")(objects[kind]))


def test_a_text_of_another_ring_loads_and_is_refused_by_operations(tmp_path):
    small = ostrelfhe.Engine(log_coeff_count=13, special_prime_count=1, log_slot_count=3)
    c = small.encrypt(np.ones(8), small.create_public_key(small.create_secret_key()))
    small.write_ciphertext(c, tmp_path / "c.bin")
    large = setup_for("flat")
    read = large.engine.read_ciphertext(tmp_path / "c.bin")
    with pytest.raises(RuntimeError) as failure:
        large.engine.add(read, large.encrypt([1.0]))
    assert str(failure.value) == "Add Ciphertexts: the first input ciphertext is not compatible with this engine."


def test_edited_fields_are_refused_before_use(setup):
    e = setup.engine
    n = 2**14
    c = bytes(e.serialize_ciphertext(setup.encrypt([0.5])))
    relin = bytes(e.serialize_relinearization_key(setup.relinearization_key))
    secret = bytes(e.serialize_secret_key(setup.secret_key))
    flags = struct.unpack_from("<H", c, FLAGS)[0]
    relin_flags = struct.unpack_from("<H", relin, FLAGS)[0]
    cases = {
        "level 0": (e.deserialize_ciphertext, edited(c, LEVEL, "<B", 0)),
        "level above the basis": (e.deserialize_ciphertext, edited(c, LEVEL, "<B", c[LEVEL] + 1)),
        "rescaled flag without its rows": (e.deserialize_ciphertext, edited(c, FLAGS, "<H", flags | RESCALED)),
        "extended flag without its rows": (e.deserialize_ciphertext, edited(c, FLAGS, "<H", flags | EXTENDED)),
        "moduli id out of range": (e.deserialize_ciphertext, edited(c, MODULI_ID, "<H", 4000)),
        "word far above its prime": (e.deserialize_ciphertext, edited(c, WORDS, "<q", 2**63 - 1)),
        "negative word": (e.deserialize_ciphertext, edited(c, WORDS + 8, "<q", -5)),
        "relinearization key short of a polynomial": (e.deserialize_relinearization_key,
                                                      without_last_polynomial(relin, n)),
        "relinearization key out of NTT form": (e.deserialize_relinearization_key,
                                                edited(relin, FLAGS, "<H", relin_flags & ~NTT)),
        "secret key level": (e.deserialize_secret_key, edited(secret, LEVEL, "<B", 0)),
    }
    for name, (load, data) in cases.items():
        with pytest.raises(RuntimeError, match="is malformed") as failure:
            load(data)
        assert str(failure.value).startswith("Deserialize "), name


LIGHT_WORD_LIMIT = 2**62  # every basis of these engines holds more than 2^63, so the words' bound is this limit


def test_edited_light_plaintext_words_load_only_inside_their_range(setup):
    """Words of the encoder's range (|w| <= 2^62) load, whatever they were changed to: the checksum detects accidents,
    not edits. Any word outside it is refused, in either unit, at the bottom level and the top."""
    e = setup.engine
    n = 2**14
    rng = np.random.default_rng(55)
    for level in (1, e.max_level):
        light = e.encode_to_light_plaintext(rng.uniform(-1, 1, 2 * setup.n), level)
        data = bytes(e.serialize_light_plaintext(light))
        edges = [LIGHT_WORD_LIMIT + 1, 2**63 - 1, -LIGHT_WORD_LIMIT - 1, -(2**63)]
        outside = edges + [int(v) for v in rng.integers(LIGHT_WORD_LIMIT + 1, 2**63 - 1, 20, dtype=np.int64)]
        outside += [-v for v in outside[4:]]
        inside = [LIGHT_WORD_LIMIT, -LIGHT_WORD_LIMIT, 0] + [
            int(v) for v in rng.integers(-LIGHT_WORD_LIMIT, LIGHT_WORD_LIMIT, 20, dtype=np.int64, endpoint=True)]
        for value in outside + inside:
            edit = edited_word(data, int(rng.integers(2)), int(rng.integers(n)), value)
            if abs(value) <= LIGHT_WORD_LIMIT:
                assert isinstance(e.deserialize_light_plaintext(edit), ostrelfhe.LightPlaintext), hex(value)
            else:
                with pytest.raises(RuntimeError, match="^Deserialize Light Plaintext: the input light plaintext is "
                                                       "malformed\\.$"):
                    e.deserialize_light_plaintext(edit)


def test_light_plaintext_fields_the_format_fixes(setup, tmp_path):
    """The scheme byte (1), no header extra ints, and the light and rescaled flags (with the complex flag or not)."""
    e = setup.engine
    data = bytes(e.serialize_light_plaintext(e.encode_to_light_plaintext([0.5])))
    flags = struct.unpack_from("<H", data, FLAGS)[0]
    assert flags == 0x44
    with_extra_int = bytearray(data)
    struct.pack_into("<I", with_extra_int, 10, 1)
    with_extra_int[15:15] = struct.pack("<i", 7)
    cases = [bytes(with_extra_int)] + [data[:2] + bytes([scheme]) + data[3:] for scheme in (0, 2, 255)] + [
        edited(data, FLAGS, "<H", f) for f in (flags | NTT, flags | EXTENDED, flags | 0x10, flags & ~0x40, 0x1044)]
    for bad in cases:
        with pytest.raises(RuntimeError, match="^Deserialize Light Plaintext: the input light plaintext is malformed"):
            e.deserialize_light_plaintext(bad)
        (tmp_path / "light.bin").write_bytes(bad)
        with pytest.raises(RuntimeError, match="^Read Light Plaintext: the input light plaintext is malformed"):
            e.read_light_plaintext(tmp_path / "light.bin")
    assert e.deserialize_light_plaintext(edited(data, FLAGS, "<H", flags | 0x1)) is not None  # complex


def test_relabelled_container_is_refused(setup):
    e = setup.engine
    relin = bytearray(e.serialize_relinearization_key(setup.relinearization_key))
    relin[3] = 7  # the container now claims a conjugation key; its item still says otherwise
    with pytest.raises(RuntimeError, match="^Data type mismatch$"):
        e.deserialize_conjugation_key(bytes(relin))


def test_signatures_name_the_accepted_types():
    assert "file_path: os.PathLike | str | bytes" in ostrelfhe.Engine.read_ciphertext.__doc__
    assert "ciphertext: ostrelfhe.Ciphertext, file_path: os.PathLike | str | bytes) -> None" in (
        ostrelfhe.Engine.write_ciphertext.__doc__)
    assert ostrelfhe.Engine.serialize_ciphertext.__doc__.rstrip().endswith("-> bytearray")
    doc = ostrelfhe.Engine.deserialize_ciphertext.__doc__
    assert doc.index("data: bytes)") < doc.index("data: bytearray)")


def test_read_rotation_and_conjugation_keys_rotate_alike(any_mode_setup):
    """The index and sign maps come back with the keys: the read keys give the same words."""
    setup = any_mode_setup
    e = setup.engine
    c = setup.encrypt(np.linspace(-1, 1, setup.n))
    rotation_key = e.deserialize_rotation_key(e.serialize_rotation_key(setup.rotation_key))
    fixed_key = e.deserialize_fixed_rotation_key(e.serialize_fixed_rotation_key(setup.fixed_rotation_keys[3]))
    conjugation_key = e.deserialize_conjugation_key(e.serialize_conjugation_key(setup.conjugation_key))
    pairs = [
        (e.rotate(c, rotation_key, 5), e.rotate(c, setup.rotation_key, 5)),
        (e.rotate(c, fixed_key), e.rotate(c, setup.fixed_rotation_keys[3])),
        (e.conjugate(c, conjugation_key), e.conjugate(c, setup.conjugation_key)),
    ]
    for read, original in pairs:
        assert e.serialize_ciphertext(read) == e.serialize_ciphertext(original)


def with_last_extra_int(data, value):
    """`data` with the last extra int of its last item (a rotation amount) set to `value` and that item's
    checksum fixed."""
    out = bytearray(data)
    count, extra = struct.unpack_from("<HI", out, 8)
    at = 14 + count + 4 * extra
    for _ in range(count - 1):
        rows, polynomials, k = struct.unpack_from("<BBI", out, at + 5)
        at += 19 + 8 * (1 << out[6]) * rows * polynomials + 4 * k
    (old,) = struct.unpack_from("<i", out, len(out) - 4)
    struct.pack_into("<i", out, len(out) - 4, value)
    (checksum,) = struct.unpack_from("<Q", out, at + 11)
    struct.pack_into("<Q", out, at + 11, (checksum + value - old) & MASK)
    return bytes(out)


def test_rotation_amounts_outside_the_engines_range_are_refused_at_load(setup, matrices, tmp_path):
    """The engine makes rotation keys only for amounts in [0, N / 2); a loaded key of any other amount is refused.
    An amount edited inside that range loads: without the secret key it cannot be told from a real one."""
    e = setup.engine
    half = 2**13  # N / 2
    fixed = bytes(e.serialize_fixed_rotation_key(setup.fixed_rotation_keys[3]))
    # A level-0 rotation key: its amounts are checked as a top-level key's are, and its bytes, edited and
    # loaded once per amount below, are a fraction of the size.
    rotation = bytes(e.serialize_rotation_key(e.create_rotation_key(setup.secret_key, 0)))
    me, objects, _ = matrices
    multiplication = bytes(me.serialize_matrix_multiplication_key(objects["key"][1]))
    for amount in (2**31 - 1, -(2**31), -1, half):
        for load, data, noun in [
            (e.deserialize_fixed_rotation_key, fixed, "Fixed Rotation Key"),
            (e.deserialize_rotation_key, rotation, "Rotation Key"),
            (me.deserialize_matrix_multiplication_key, multiplication, "Matrix Multiplication Key"),
        ]:
            with pytest.raises(RuntimeError) as failure:
                load(with_last_extra_int(data, amount))
            assert str(failure.value) == f"Deserialize {noun}: the input {noun.lower()} is malformed.", amount
    (tmp_path / "fixed.bin").write_bytes(with_last_extra_int(fixed, 2**31 - 1))
    with pytest.raises(RuntimeError, match="^Read Fixed Rotation Key: the input fixed rotation key is malformed"):
        e.read_fixed_rotation_key(tmp_path / "fixed.bin")
    assert e.deserialize_fixed_rotation_key(with_last_extra_int(fixed, half - 1)).delta == half - 1


# ---- Plain matrices and the matrix multiplication key ----

MATRIX_LEVEL = 3


def make_matrices(mode):
    e = ostrelfhe.Engine(log_coeff_count=14, special_prime_count=1, log_slot_count=3, **HOST_MODES[mode])
    s = e.create_secret_key()
    n = e.slot_count
    m = np.random.default_rng(5).uniform(-1, 1, (n, n))
    objects = {
        "full": ("plain_matrix", e.encode_to_plain_matrix(m, MATRIX_LEVEL)),
        "some": ("plain_matrix", e.encode_to_plain_matrix(m, MATRIX_LEVEL, diagonal_indices=[5, 1])),
        "repeated": ("plain_matrix", e.encode_to_plain_matrix(m, MATRIX_LEVEL, diagonal_indices=[2, 2, 5])),
        "light": ("light_plain_matrix", e.encode_to_light_plain_matrix(m, MATRIX_LEVEL - 1)),
        "key": ("matrix_multiplication_key", e.create_matrix_multiplication_key(s, MATRIX_LEVEL)),
    }
    c = e.encrypt(np.linspace(-1, 1, n), e.create_public_key(s), MATRIX_LEVEL)
    return e, objects, c


@pytest.fixture(scope="module")
def matrices():
    return make_matrices("cpu")


@pytest.fixture(scope="module", params=list(HOST_MODES))
def matrices_in_each_mode(request):
    return make_matrices(request.param)


def header_of(data):
    """(data type, log N, item types, header extra ints, offset of the first item)."""
    n, m = struct.unpack_from("<HI", data, 8)
    types = list(data[14:14 + n])
    extra = list(struct.unpack_from(f"<{m}i", data, 14 + n))
    return data[3], data[6], types, extra, 14 + n + 4 * m


def items_of(data):
    """Each item's (flags, moduli id, level, rows, polynomial count, extra ints)."""
    _, log_n, types, _, at = header_of(data)
    out = []
    for _ in types:
        flags, moduli_id, level, rows, polys, k = struct.unpack_from("<HHBBBI", data, at)
        at += 19 + 8 * (1 << log_n) * rows * polys
        extra = list(struct.unpack_from(f"<{k}i", data, at))
        at += 4 * k
        out.append((flags, moduli_id, level, rows, polys, extra))
    assert at == len(data)
    return out


def test_matrices_and_their_key_round_trip(matrices_in_each_mode, tmp_path):
    e, objects, c = matrices_in_each_mode
    for name, (kind, obj) in objects.items():
        copies = round_trip(e, kind, obj, tmp_path)
        if kind == "matrix_multiplication_key":
            continue
        key = objects["key"][1]
        product = e.serialize_ciphertext(e.multiply_matrix(obj, c, key))
        for copy in copies:
            assert e.serialize_ciphertext(e.multiply_matrix(copy, c, key)) == product, name
    # Some diagonals: one item per place (B = 4, G = 2), the listed ones with a polynomial each.
    some = e.serialize_plain_matrix(objects["some"][1])
    _, _, types, extra, _ = header_of(some)
    assert types == [12] * 8 and extra[:3] == [4, 2, 2] and extra[-2:] == [1, 5]
    assert [item[4] for item in items_of(some)] == [0, 1, 0, 0, 0, 1, 0, 0]  # diagonals 5 and 1
    repeated = e.serialize_plain_matrix(objects["repeated"][1])
    assert header_of(repeated)[3][-3:] == [2, 2, 5]
    assert sum(item[4] for item in items_of(repeated)) == 2
    # A key of k contexts: k fixed-rotation-key items and no extra ints.
    key = e.serialize_matrix_multiplication_key(objects["key"][1])
    data_type, _, types, extra, _ = header_of(key)
    assert data_type == 21 and set(types) == {8} and extra == []


def generator():
    import importlib.util
    path = pathlib.Path(__file__).parents[1] / "cpp" / "serialization" / "golden" / "make_golden.py"
    spec = importlib.util.spec_from_file_location("make_golden", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def small_word(golden):
    """Words below every modulus of the ring, still distinct per item, polynomial, row and place."""
    return lambda *place: golden.word(*place) >> 36


def test_generated_containers_are_written_back_byte_for_byte(matrices):
    """Containers of the independent writer (fields of the engine's own objects, words of the
    generator) read and write back unchanged."""
    golden = generator()
    e, objects, _ = matrices
    preset, log_slots, log_n, special = (e.serialize_plain_matrix(objects["full"][1])[i] for i in (4, 5, 6, 7))

    unit = items_of(e.serialize_plain_matrix(objects["full"][1]))[0]
    babies, giants = [0, 1, 2, 3], [4, 0]
    for listed in ([0, 1, 2, 3, 4, 5, 6, 7], [1, 5], [2, 2, 5]):
        places = {(d % 4) + 4 * (((d - d % 4) // 4 + 1) % 2) for d in listed}
        items = [(12, *unit[:5], [0]) if p in places else (12, 0, 0, 0, 0, 0, []) for p in range(8)]
        data = golden.container(6, 22, preset, log_slots, special, items, log_n=log_n,
                                header_extra=[4, 2, len(listed), *babies, *giants, *listed],
                                word_of=small_word(golden))
        assert e.serialize_plain_matrix(e.deserialize_plain_matrix(data)) == data, listed

    key_items = [(8, *item[:5], item[5]) for item in items_of(e.serialize_matrix_multiplication_key(objects["key"][1]))]
    data = golden.container(6, 21, preset, log_slots, special, key_items, log_n=log_n, word_of=small_word(golden))
    assert e.serialize_matrix_multiplication_key(e.deserialize_matrix_multiplication_key(data)) == data


def test_malformed_matrix_containers_are_refused(matrices, tmp_path):
    golden = generator()
    e, objects, c = matrices
    full = e.serialize_plain_matrix(objects["full"][1])
    preset, log_slots, log_n, special = (full[i] for i in (4, 5, 6, 7))
    unit = items_of(full)[0]

    def matrix(extra, count=8):
        items = [(12, *unit[:5], [0])] * count
        return golden.container(6, 22, preset, log_slots, special, items, log_n=log_n, header_extra=extra,
                                word_of=small_word(golden))

    key_item = (8, *items_of(e.serialize_matrix_multiplication_key(objects["key"][1]))[0][:5], [1])
    cases = {
        "no extra ints": (e.deserialize_plain_matrix, matrix([]), "Extra size mismatch"),
        "lists cut short": (e.deserialize_plain_matrix, matrix([4, 2, 1, 0, 1, 2, 3, 4, 0]), "Extra size mismatch"),
        "B and G not a split": (e.deserialize_light_plain_matrix, matrix([2, 4, 1, 0, 1, 4, 0, 2, 4, 1]),
                                "Matrix size mismatch"),
        "diagonal outside": (e.deserialize_plain_matrix, matrix([4, 2, 1, 0, 1, 2, 3, 4, 0, 8]),
                             "Diagonal index mismatch"),
        "one item per place": (e.deserialize_plain_matrix, matrix([4, 2, 1, 0, 1, 2, 3, 4, 0, 1], 5),
                               "Item count mismatch"),
        "key without items": (e.deserialize_matrix_multiplication_key,
                              golden.container(6, 21, preset, log_slots, special, [], log_n=log_n),
                              "Item count mismatch"),
        "key with one delta twice": (e.deserialize_matrix_multiplication_key,
                                     golden.container(6, 21, preset, log_slots, special, [key_item, key_item],
                                                      log_n=log_n, word_of=small_word(golden)),
                                     "Rotation delta mismatch"),
        "bootstrap key of size 2": (e.deserialize_bootstrap_key,
                                    golden.container(6, 11, preset, log_slots, special, [(5, *key_item[1:6], [])] * 2,
                                                     log_n=log_n, header_extra=[1, 2], word_of=small_word(golden)),
                                    "Deserialize Bootstrap Key: invalid size."),
        "lossy key of no stage": (e.deserialize_lossy_bootstrap_key,
                                  golden.container(6, 20, preset, log_slots, special, [(5, *key_item[1:6], [])] * 2,
                                                   log_n=log_n, header_extra=[0], word_of=small_word(golden)),
                                  "Deserialize Lossy Bootstrap Key: invalid stage count."),
        "light matrix as a plain one": (e.deserialize_plain_matrix,
                                        e.serialize_light_plain_matrix(objects["light"][1]), "Extra size mismatch"),
    }
    for name, (load, data, message) in cases.items():
        with pytest.raises(RuntimeError, match=f"^{message}$"):
            load(data)
            pytest.fail(name)
    # A plain matrix reads as a light one (its units' extra ints are ignored); its units are no light
    # units of this engine, which a product finds.
    as_light = e.deserialize_light_plain_matrix(full)
    assert isinstance(as_light, ostrelfhe.LightPlainMatrix)
    with pytest.raises(RuntimeError, match="the input light plain matrix is malformed"):
        e.multiply_matrix(as_light, c, objects["key"][1])
    # A matrix without diagonals is refused before anything is written.
    empty = e.encode_to_plain_matrix(np.zeros((8, 8)), MATRIX_LEVEL, diagonal_indices=[])
    with pytest.raises(RuntimeError, match="without diagonals"):
        e.write_plain_matrix(empty, tmp_path / "empty.bin")
    assert not (tmp_path / "empty.bin").exists()


def test_light_plain_matrix_words_load_only_inside_their_range(matrices):
    e, objects, c = matrices
    data = bytes(e.serialize_light_plain_matrix(objects["light"][1]))
    assert [item[3:5] for item in items_of(data)] == [(1, 1)] * 8
    for value in (LIGHT_WORD_LIMIT + 1, -(2**63), 2**63 - 1):
        with pytest.raises(RuntimeError, match="^Deserialize Light Plain Matrix: the input light plain matrix is "
                                               "malformed\\.$"):
            e.deserialize_light_plain_matrix(edited_word(data, 5, 3, value))
    assert isinstance(e.deserialize_light_plain_matrix(edited_word(data, 5, 3, -LIGHT_WORD_LIMIT)),
                      ostrelfhe.LightPlainMatrix)


@pytest.mark.skipif(os.environ.get("OSTREL_HEAVY_TESTS") != "1", reason="set OSTREL_HEAVY_TESTS=1 (log N 16)")
def test_generated_bootstrap_kinds_without_the_created_rotation_keys_are_refused():
    """Containers of the independent writer for the three bootstrap kinds on preset 7 at 8 slots:
    two level-0 rotation contexts and two level-0 switching keys (fields of the engine's own level-0
    keys, words of the generator). Their stage count and size (one medium stage) are the engine's,
    but key creation makes other rotation keys for them: no engine made these keys, and nothing in
    the header, which no checksum covers, can pass them off as made."""
    golden = generator()
    e = ostrelfhe.Engine(slot_count=8, use_bootstrap=True)
    s = e.create_secret_key()
    rotations = [items_of(e.serialize_fixed_rotation_key(e.create_fixed_rotation_key(s, d, 0)))[0]
                 for d in (1, 3)]
    header = e.serialize_fixed_rotation_key(e.create_fixed_rotation_key(s, 1, 0))
    preset, log_slots, log_n, special = (header[i] for i in (4, 5, 6, 7))
    fields = rotations[0][:5]
    items = [(8, *r[:5], r[5]) for r in rotations] + [(5, *fields, [])] * 2
    for data_type, read, noun in ((11, e.deserialize_bootstrap_key, "Bootstrap Key"),
                                  (20, e.deserialize_lossy_bootstrap_key, "Lossy Bootstrap Key"),
                                  (26, e.deserialize_merge_bootstrap_key, "Merge Bootstrap Key")):
        data = golden.container(6, data_type, preset, log_slots, special, items, log_n=log_n, header_extra=[1, 0],
                                word_of=small_word(golden))
        with pytest.raises(RuntimeError, match=f"^Deserialize {noun}: the input {noun.lower()} is malformed\\.$"):
            read(data)
    with pytest.raises(RuntimeError, match="^Data type mismatch$"):
        e.deserialize_bootstrap_key(golden.container(6, 26, preset, log_slots, special, items, log_n=log_n,
                                                     header_extra=[1, 0], word_of=small_word(golden)))
