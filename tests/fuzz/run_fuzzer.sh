#!/usr/bin/env bash
# run_fuzzer.sh HARNESS SECONDS: fuzzes for SECONDS in a fresh folder (corpus, scratch files) that is
# removed afterwards. A failing input is kept in the current folder and its path printed.
set -euo pipefail
harness=$1
seconds=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/corpus" "$work/scratch"
if TMPDIR=$work/scratch "$harness" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
     -artifact_prefix="$work/" -print_final_stats=1 "$work/corpus"; then
  exit 0
fi
for input in "$work"/crash-* "$work"/leak-* "$work"/timeout-* "$work"/oom-*; do
  [[ -e $input ]] || continue
  cp "$input" .
  echo "Failing input kept as $PWD/$(basename "$input"); rerun with: $harness $PWD/$(basename "$input")" >&2
done
exit 1
