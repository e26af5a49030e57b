# Sourced by the other scripts (with $root set): selects the project's Python environment and sets $py to
# its interpreter. An active virtual environment is used as it is; otherwise the project's own .venv/,
# created from $PYTHON (default python3) when missing, so pip never writes into a system interpreter
# (PEP 668's "externally-managed-environment").
ostrel_venv=${VIRTUAL_ENV:-$root/.venv}
if [ ! -x "$ostrel_venv/bin/python" ]; then
  echo "Creating the project's Python environment in $ostrel_venv"
  "${PYTHON:-python3}" -m venv "$ostrel_venv"
fi
py=$ostrel_venv/bin/python
# What the environment installs (a newer cmake, say) comes first, as in an activated environment.
case ":$PATH:" in *":$ostrel_venv/bin:"*) ;; *) export PATH="$ostrel_venv/bin:$PATH" ;; esac
