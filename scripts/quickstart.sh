#!/usr/bin/env bash
# Installs what building the module needs, pip-installs the ostrelfhe module into the project's Python
# environment (an active virtual environment, else .venv/), and runs the quickstart example.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh"
# shellcheck source=scripts/venv.sh
source "$root/scripts/venv.sh"
# As a user would: pip builds the module in an isolated environment from pyproject.toml's build
# requirements and installs numpy beside it.
jobs=${OSTREL_JOBS:-$(nproc)}
echo "pip is building the ostrelfhe module from source ($jobs compile jobs): several minutes (about 7 on a stock"
echo "Debian 12 machine)."
# pip -v passes the build's output through; of it only the count of the build's steps is shown (one line
# that counts up on a terminal, a line per tenth of the steps otherwise). The whole output goes to a log,
# whose end is shown if pip fails.
log=$(mktemp "${TMPDIR:-/tmp}/ostrel-pip.XXXXXX")
show_progress() {
  local line step total compiled=0 shown=-1 tenth
  while IFS= read -r line; do
    case "$line" in
    *"Installing build dependencies: started"*) echo "  fetching the build requirements" ;;
    *"Configuring CMake"*) echo "  configuring" ;;
    "Successfully installed"*) # pip's own; the build requirements' line is indented
      [ -t 1 ] && [ $compiled = 1 ] && echo
      echo "  $line"
      ;;
    esac
    # Ninja's status lines, "[step/total] what"; its "[0/2]" check of the globbed sources is no step.
    [[ $line =~ ^[[:space:]]*\[([0-9]+)/([0-9]+)\] ]] || continue
    step=${BASH_REMATCH[1]} total=${BASH_REMATCH[2]}
    [ "$step" -gt 0 ] || continue
    compiled=1
    if [ -t 1 ]; then
      printf '\r  compiling: step %d of %d' "$step" "$total"
    else
      tenth=$((step * 10 / total))
      if [ "$tenth" -gt "$shown" ]; then
        echo "  compiling: step $step of $total"
        shown=$tenth
      fi
    fi
  done
}
if ! CMAKE_BUILD_PARALLEL_LEVEL=$jobs "$py" -m pip install -v --root-user-action=ignore "$root" 2>&1 |
  tee "$log" | show_progress; then
  [ -t 1 ] && echo
  echo "pip failed; the end of its output follows (all of it is in $log):" >&2
  tail -n 40 "$log" >&2
  exit 1
fi
rm -f "$log"
"$py" "$root/examples/quickstart.py"
