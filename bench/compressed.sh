#!/usr/bin/env bash
# Loading compressed training files: vesk's training-file loader (bench/loader_bench), which reads its
# file in two passes and so decompresses it twice, on one generated file, plain and as .gz, .xz and
# .bz2 (made at level 1), beside the format's own program decompressing the same file twice into
# /dev/null (gzip -dc, xz -dc, bzip2 -dc). One row per form: seconds of both, their ratio, and the
# load's time against the plain file's.
#
#   bench/compressed.sh
#
# Each run is repeated ${VESK_BENCH_REPEATS:-3} times and the fastest kept (the machine may be shared).
# Needs a release build (${VESK_BUILD_DIR:-build/release}) with the targets loader_bench and
# svmlight_gen, and gzip, xz-utils and bzip2. Scratch files go to ${VESK_BENCH_DIR:-/tmp/vesk-bench}.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=${VESK_BUILD_DIR:-$root/build/release}
work=${VESK_BENCH_DIR:-/tmp/vesk-bench}
repeats=${VESK_BENCH_REPEATS:-3}
mkdir -p "$work"

plain=$work/generated-160m.svm
[ -f "$plain" ] || "$build/tools/svmlight_gen" --seed 3 --examples 300000 --features 100000 --nnz 40 "$plain"
[ -f "$plain.gz" ] || gzip -1 -c "$plain" > "$plain.gz"
[ -f "$plain.xz" ] || xz -1 -c "$plain" > "$plain.xz"
[ -f "$plain.bz2" ] || bzip2 -1 -c "$plain" > "$plain.bz2"

# fastest COMMAND...: the smallest wall-clock seconds of $repeats runs.
fastest() {
  for _ in $(seq "$repeats"); do
    local start=$EPOCHREALTIME
    "$@" > /dev/null
    awk -v a="$start" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.4f\n", b - a }'
  done | sort -g | head -n1
}
twice() { "$@"; "$@"; }

plain_s=$(fastest "$build/bench/loader_bench" "$plain")
echo "| form | MB | vesk load s | decompressor twice s | load / decompressor | load / plain load |"
echo "| --- | ---: | ---: | ---: | ---: | ---: |"
for form in plain gz xz bz2; do
  file=$plain
  [ "$form" = plain ] || file=$plain.$form
  bytes=$(stat -c %s "$file")
  load_s=$(fastest "$build/bench/loader_bench" "$file")
  case $form in
    plain) peer_s=$(fastest twice cat "$file") ;;
    gz) peer_s=$(fastest twice gzip -dc "$file") ;;
    xz) peer_s=$(fastest twice xz -dc "$file") ;;
    bz2) peer_s=$(fastest twice bzip2 -dc "$file") ;;
  esac
  awk -v form="$form" -v bytes="$bytes" -v l="$load_s" -v p="$peer_s" -v base="$plain_s" 'BEGIN {
    printf "| %s | %.1f | %.3f | %.3f | %.2f | %.2f |\n", form, bytes / 1048576, l, p, l / p, l / base }'
done
