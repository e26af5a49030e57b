import importlib
import inspect
import os
import subprocess
import sys
import textwrap

import pytest

import ostrelfhe

CKKS_CLASSES = [
    "SecretKey", "PublicKey", "PublicKeyA", "PublicKeyB", "RelinearizationKey", "ConjugationKey",
    "FixedRotationKey", "RotationKey", "BootstrapKey", "LossyBootstrapKey", "MergeBootstrapKey",
    "SmallBootstrapKey", "MatrixMultiplicationKey", "Plaintext", "LightPlaintext", "Ciphertext",
    "DecryptedShare", "PlainMatrix", "LightPlainMatrix", "Stream", "Engine",
]
# Registered after the CKKS classes. The sixth name is spelled as published.
GL_CLASSES = [
    "GLSecretKey", "GLConjugationKey", "GLTranspositionKey", "GLConjugateTranspositionKey",
    "GLHadamardMultiplicationKey", "GLMatrixMultiplcationKey", "GLRotationKey", "GLPlaintext", "GLCiphertext",
    "GLEngine",
]
CLASSES = CKKS_CLASSES + GL_CLASSES


def program_names(module):
    return [name for name in vars(module) if not (name.startswith("__") and name.endswith("__"))]


def test_namespace_holds_exactly_the_classes_in_registration_order():
    names = program_names(ostrelfhe)
    assert len(names) == 31
    assert names == CLASSES
    assert all(inspect.isclass(getattr(ostrelfhe, name)) for name in names)
    assert ostrelfhe.__doc__ is None


def test_importing_again_gives_the_same_class_objects():
    first = {name: getattr(ostrelfhe, name) for name in CLASSES}
    del sys.modules["ostrelfhe"]
    try:
        again = importlib.import_module("ostrelfhe")
    finally:
        sys.modules["ostrelfhe"] = ostrelfhe
    assert again is ostrelfhe
    assert all(getattr(again, name) is cls for name, cls in first.items())


def test_import_defines_classes_only():
    # A fresh interpreter: the module imports neither numpy nor torch and starts no thread.
    script = textwrap.dedent("""
        import os, sys, threading
        tasks = len(os.listdir("/proc/self/task"))
        import ostrelfhe
        assert "numpy" not in sys.modules, "numpy imported"
        assert "torch" not in sys.modules, "torch imported"
        assert len(os.listdir("/proc/self/task")) == tasks, "a thread was started"
        assert threading.active_count() == 1
    """)
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True)
    assert result.returncode == 0, result.stderr


def test_kernel_tier_setting_is_read_by_the_first_engine_not_by_the_import():
    # A forced tier runs the engine; an unknown word leaves the import alone and refuses each engine
    # (CKKS and GL) with its reason as a RuntimeError; nothing falls back.
    script = textwrap.dedent("""
        import ostrelfhe
        for make in (lambda: ostrelfhe.Engine(log_coeff_count=14, special_prime_count=1, log_slot_count=3),
                     lambda: ostrelfhe.GLEngine(shape=(256, 16, 16))):
            try:
                e = make()
            except RuntimeError as refusal:
                print(f"RuntimeError: {refusal}")
                continue
            if isinstance(e, ostrelfhe.Engine):
                s = e.create_secret_key()
                assert abs(e.decrypt(e.encrypt([0.5] * 8, e.create_public_key(s)), s)[0] - 0.5) < 2**-20
            print("built")
    """)
    refusal = "OSTREL_SIMD='avx1024' is not a kernel tier (portable, avx2, avx512 or ifma)"
    for word, printed in [("portable", "built\nbuilt\n"), ("", "built\nbuilt\n"),
                          ("avx1024", f"RuntimeError: {refusal}\n" * 2)]:
        env = dict(os.environ, OSTREL_SIMD=word)
        result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=env)
        assert (result.returncode, result.stdout) == (0, printed), result.stderr


@pytest.mark.parametrize("name", [name for name in CLASSES if name not in ("Stream", "Engine", "GLEngine")])
def test_classes_without_constructor_refuse_construction(name):
    with pytest.raises(TypeError, match="No constructor defined!$"):
        getattr(ostrelfhe, name)()


def test_classes_are_unrelated():
    for name in CLASSES:
        bases = getattr(ostrelfhe, name).__bases__
        assert len(bases) == 1 and bases[0].__module__ == "pybind11_builtins"
