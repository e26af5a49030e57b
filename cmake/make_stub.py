"""Writes ostrelfhe.pyi beside the built module, from the module itself (pybind11-stubgen).

Usage: make_stub.py <directory of the built module>

The stub carries the methods' docstrings. Two corrections make the stub say what the bindings accept: the optional `out` of the in-place
forms takes None, and a numeric sequence parameter also takes a numpy array.
"""
import os
import re
import subprocess
import sys
import tempfile

NUMERIC_SEQUENCE = re.compile(
    r"(collections\.abc\.Sequence\[(?:complex \| typing\.SupportsComplex \| )?"
    r"typing\.SupportsFloat \| typing\.SupportsIndex\])")


def main():
    module_dir = os.path.abspath(sys.argv[1])
    env = dict(os.environ, PYTHONPATH=module_dir + os.pathsep + os.environ.get("PYTHONPATH", ""))
    with tempfile.TemporaryDirectory() as out:
        subprocess.run([sys.executable, "-m", "pybind11_stubgen", "--exit-code", "-o", out, "ostrelfhe"],
                       env=env, check=True, stdout=subprocess.DEVNULL)
        with open(os.path.join(out, "ostrelfhe.pyi"), encoding="utf-8") as f:
            stub = f.read()
    stub = re.sub(r"(\w+): (\w+) = None", r"\1: \2 | None = None", stub)
    stub = NUMERIC_SEQUENCE.sub(r"\1 | numpy.typing.NDArray[typing.Any]", stub)
    # pybind11 tries the overloads in order (a float constant before an integer one, real values before
    # complex ones); a type checker reads the later ones as shadowed.
    stub = '# mypy: disable-error-code="overload-cannot-match"\n' + stub
    target = os.path.join(module_dir, "ostrelfhe.pyi")
    with open(target + ".tmp", "w", encoding="utf-8") as f:
        f.write(stub)
    os.replace(target + ".tmp", target)


if __name__ == "__main__":
    main()
