# Sourced by the other scripts (after scripts/venv.sh): sets $machine_cmake to the oldest of the machine's
# own cmakes that meets pyproject.toml's minimum ($minimum), outside the project's environment, which may
# hold a newer one for the CUDA build; empty when there is none. pip's isolated build takes the first
# cmake on the PATH that meets the minimum, as a user's does, so this is the one a user's build meets.
minimum=$(sed -n 's/^cmake\.version = ">=\([0-9.]*\)"$/\1/p' "$root/pyproject.toml")
machine_cmake=
machine_version=
for c in $(which -a cmake cmake3 2>/dev/null) /usr/bin/cmake; do
  [ -x "$c" ] && [ "$(dirname "$c")" != "$ostrel_venv/bin" ] || continue
  v=$("$c" --version 2>/dev/null | sed -n 's/^cmake3* version \([0-9][0-9.]*\).*/\1/p')
  [ -n "$v" ] || continue
  # At least the minimum, and older than the one found so far.
  [ "$(printf '%s\n' "$minimum" "$v" | sort -V | head -1)" = "$minimum" ] || continue
  if [ -z "$machine_cmake" ] || [ "$(printf '%s\n' "$v" "$machine_version" | sort -V | head -1)" = "$v" ]; then
    machine_cmake=$c machine_version=$v
  fi
done
