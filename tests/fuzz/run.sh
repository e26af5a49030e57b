#!/usr/bin/env bash
# Builds the container fuzz target and runs it for $1 seconds (default 600). With a reader name as
# $2 (secret_key, public_key, public_key_a, public_key_b, relinearization_key, conjugation_key,
# fixed_rotation_key, rotation_key, small_bootstrap_key, plaintext, light_plaintext, ciphertext,
# decrypted_share, plain_matrix, light_plain_matrix, matrix_multiplication_key, bootstrap_key,
# lossy_bootstrap_key, merge_bootstrap_key) every input goes through that engine reader and one operation of its kind, seeded
# with objects the target's own engines make and with the golden containers; without one, inputs are
# seeded with the golden containers alone and go through the reader of the kind they claim. Inputs
# that fail land in <dir>/artifacts/; add each to tests/cpp/serialization/fuzz_regressions/ once fixed.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
out=${OSTREL_FUZZ_DIR:-$root/build-fuzz}
seconds=${1:-600}
reader=${2:-}
bash "$root/tests/fuzz/build.sh" >/dev/null
mkdir -p "$out/artifacts"
seeds=("$root/tests/cpp/serialization/golden")
max_len=8192
if [ -n "$reader" ]; then
  [ -d "$out/seeds" ] || OSTREL_FUZZ_SEEDS="$out/seeds" "$out/container_fuzz"
  [ -d "$out/seeds/$reader" ] && seeds+=("$out/seeds/$reader")
  export OSTREL_FUZZ_READER=$reader
  corpus=$out/corpus/$reader
  # Room for the largest seed and a little growth.
  largest=$(find "${seeds[@]}" -type f -printf '%s\n' | sort -n | tail -1)
  max_len=$((largest + 4096))
else
  corpus=$out/corpus/claimed
fi
mkdir -p "$corpus"
"$out/container_fuzz" "$corpus" "${seeds[@]}" -max_total_time="$seconds" -max_len="$max_len" \
  -rss_limit_mb=3072 -timeout=30 -artifact_prefix="$out/artifacts/${reader:+$reader-}" -print_final_stats=1
