#!/usr/bin/env bash
# Runs one fuzz target for a bounded time.
#   run-fuzz.sh BINARY SECONDS WORKDIR SEED_DIR...
# New inputs go to WORKDIR/corpus (kept between runs, so time adds up);
# crash, timeout and leak reproducers to WORKDIR/ as crash-*, timeout-*,
# leak-*. Exit status is libFuzzer's: non-zero on any finding.
set -euo pipefail
bin=$1 seconds=$2 work=$3
shift 3
mkdir -p "$work/corpus"
seeds=()
for d in "$@"; do
  [[ -d $d ]] && seeds+=("$d")
done
exec "$bin" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=2048 -max_len=65536 \
  -print_final_stats=1 -artifact_prefix="$work/" "$work/corpus" "${seeds[@]}"
