#!/usr/bin/env bash
# Side-by-side load of SVM^light files: vesk's training-file loader (bench/loader_bench) against
# scikit-learn's load_svmlight_file, on the shared data sets and a generated file of about 1 GB.
# One table row per file: load seconds and throughput of both, their ratio, and the peak resident
# memory each load added to its process, next to the loader's own estimate for the representation
# it chose plus its work buffers.
#
#   bench/loader.sh [--quick]      (--quick: no generated file)
#   bench/loader.sh --workers      the generated file alone, loaded on 1, 2, 4, 8 and 15 workers
#                                  (${VESK_BENCH_WORKERS}), with the speed ratio against one thread
#
# Each load runs ${VESK_BENCH_REPEATS:-3} times; the table keeps the fastest run of each tool (the
# machine may be shared) and the largest peak.
#
# Needs a release build (${VESK_BUILD_DIR:-build/release}) with the targets loader_bench and
# svmlight_gen, and Debian's python3-sklearn (/usr/bin/python3). Scratch files go to
# ${VESK_BENCH_DIR:-/tmp/vesk-bench}; the data sets are unpacked there from ../shared/data.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=${VESK_BUILD_DIR:-$root/build/release}
work=${VESK_BENCH_DIR:-/tmp/vesk-bench}
data_src=${VESK_DATA_SRC:-$root/../shared/data}
quick=${1:-}
repeats=${VESK_BENCH_REPEATS:-3}
mkdir -p "$work/data"
bash "$data_src/unpack.sh" "$work/data" >/dev/null

# The loader refuses blank lines, and w8a ends with one: both tools read the file without it.
[ -f "$work/w8a.trimmed" ] || sed '$ { /^$/d }' "$work/data/w8a" > "$work/w8a.trimmed"
files=()
for name in a9a w8a ijcnn1 ijcnn1.t mushrooms svmguide1 letter.scale satimage.scale dna.scale mnist.scale.t \
            reuters-money-fx news20.t sector.scale; do
  if [ "$name" = w8a ]; then files+=("$work/w8a.trimmed"); else files+=("$work/data/$name"); fi
done
if [ "$quick" != --quick ]; then
  big=$work/generated-1g.svm
  [ -f "$big" ] || "$build/tools/svmlight_gen" --seed 11 --examples 2000000 --features 100000 --nnz 40 "$big"
  files+=("$big")
fi

# best COMMAND...: runs the command $repeats times; prints its output line with the smallest first
# field (seconds) and the largest second field (peak).
best() {
  for _ in $(seq "$repeats"); do "$@"; done | awk '
    NR == 1 || $1 < best[1] { n = split($0, best, " ") }
    $2 > peak { peak = $2 }
    END { best[2] = peak; line = best[1]; for (i = 2; i <= n; i++) line = line " " best[i]; print line }'
}

if [ "$quick" = --workers ]; then
  # The page cache holds the file after its first read: every count reads it from memory alike.
  "$build/bench/loader_bench" "$big" >/dev/null
  echo "| file | MB | workers | seconds | MB/s | speed ratio to 1 worker | peak MB |"
  echo "| --- | ---: | ---: | ---: | ---: | ---: | ---: |"
  one=
  for T in ${VESK_BENCH_WORKERS:-1 2 4 8 15}; do
    read -r seconds peak before _ < <(best "$build/bench/loader_bench" "$big" "$T")
    one=${one:-$seconds}
    awk -v name="$(basename "$big")" -v bytes="$(stat -c %s "$big")" -v T="$T" -v s="$seconds" -v one="$one" \
        -v peak="$peak" -v before="$before" 'BEGIN {
      mb = bytes / 1048576
      printf "| %s | %.1f | %d | %.3f | %.0f | %.2f | %.1f |\n", name, mb, T, s, mb / s, one / s, (peak - before) / 1024 }'
  done
  exit 0
fi

# Work buffers of the loader: the input stream's read and decode chunks (512 KiB); the line and
# feature buffers grow with the longest line, a few tens of kB on these files.
buffers=600000
sklearn_load='
import resource, sys, time
from sklearn.datasets import load_svmlight_file
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
start = time.perf_counter()
load_svmlight_file(sys.argv[1])
seconds = time.perf_counter() - start
print("%.4f %d %d" % (seconds, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss, before))
'

echo "| file | MB | layout | vesk s | vesk MB/s | sklearn s | sklearn MB/s | speed ratio | vesk peak MB | estimate + buffers MB | peak / (estimate + buffers) | sklearn peak MB |"
echo "| --- | ---: | --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: |"

for f in "${files[@]}"; do
  bytes=$(stat -c %s "$f")
  read -r vs vpeak vbefore layout estimate _ < <(best "$build/bench/loader_bench" "$f")
  read -r ss speak sbefore < <(best /usr/bin/python3 -c "$sklearn_load" "$f")
  awk -v name="$(basename "$f")" -v bytes="$bytes" -v layout="$layout" -v vs="$vs" -v ss="$ss" \
      -v vpeak="$vpeak" -v vbefore="$vbefore" -v est="$estimate" -v buf="$buffers" \
      -v speak="$speak" -v sbefore="$sbefore" 'BEGIN {
    mb = bytes / 1048576; vm = (vpeak - vbefore) / 1024; em = (est + buf) / 1048576
    printf "| %s | %.1f | %s | %.3f | %.0f | %.3f | %.0f | %.2f | %.1f | %.1f | %.2f | %.1f |\n",
      name, mb, layout, vs, mb / vs, ss, mb / ss, ss / vs, vm, em, vm / em, (speak - sbefore) / 1024 }'
done
