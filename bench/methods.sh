#!/usr/bin/env bash
# The two training methods side by side: veskbin -m 0 (standard cutting planes) and -m 1 (the VESK
# line search) on the same files and settings. Prints one row per set and C: iterations and solver
# times of both methods, their ratios, and the final Q_P of both (each within TolRel = 0.01 of the
# optimum).
#
#   bench/methods.sh
#
# Needs the release build (build/release). Scratch files go to ${VESK_BENCH_DIR:-/tmp/vesk-bench}; the
# data sets are unpacked there from ../shared/data.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
bin=$root/build/release/tools
work=${VESK_BENCH_DIR:-/tmp/vesk-bench}
mkdir -p "$work/data" "$work/models"
bash "$root/../shared/data/unpack.sh" "$work/data" >/dev/null

# w8a ends with an empty line, which the loader rejects.
sed '/^$/d' "$work/data/w8a" > "$work/data/w8a.nonempty"
"$bin/svmlight_gen" --seed 3 --examples 100000 --features 5000 --nnz 30 --noise 0.1 "$work/data/gen-100k" >/dev/null

# The last progress line of a run: "iterations seconds Q_P".
last_iteration() {
  "$bin/veskbin" "$@" "$work/models/methods.model" |
    awk '/^ *[0-9]+: tim=/ { sub(/^ +/, ""); split($0, f, /[:,= ]+/); it = f[1]; tim = f[3]; qp = f[5] }
         END { print it, tim, qp }'
}

printf '%-12s %4s | %7s %9s %14s | %7s %9s %14s | %8s %8s\n' set C "iter m0" "time m0" "Q_P m0" \
  "iter m1" "time m1" "Q_P m1" "iter m0/m1" "time m0/m1"
for set in a9a w8a.nonempty gen-100k; do
  for C in 1 10; do
    read -r it0 t0 qp0 < <(last_iteration -c "$C" -b 1 -m 0 "$work/data/$set")
    read -r it1 t1 qp1 < <(last_iteration -c "$C" -b 1 -m 1 "$work/data/$set")
    awk -v s="$set" -v C="$C" -v i0="$it0" -v t0="$t0" -v q0="$qp0" -v i1="$it1" -v t1="$t1" -v q1="$qp1" \
      'BEGIN { printf "%-12s %4s | %7d %9.3f %14.3f | %7d %9.3f %14.3f | %8.1f %8.1f\n", s, C, i0, t0, q0, i1, t1, q1, i0 / i1, t0 / t1 }'
  done
done
