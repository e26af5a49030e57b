#!/usr/bin/env bash
# Builds the container fuzz target and runs it for $1 seconds (default 600), seeded with the
# golden containers. Inputs that fail land in <dir>/artifacts/; add each to
# tests/cpp/serialization/fuzz_regressions/ once fixed.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
out=${OSTREL_FUZZ_DIR:-$root/build-fuzz}
seconds=${1:-600}
bash "$root/tests/fuzz/build.sh" >/dev/null
mkdir -p "$out/corpus" "$out/artifacts"
"$out/container_fuzz" "$out/corpus" "$root/tests/cpp/serialization/golden" -max_total_time="$seconds" \
  -max_len=8192 -rss_limit_mb=2048 -timeout=10 -artifact_prefix="$out/artifacts/" -print_final_stats=1
