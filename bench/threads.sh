#!/usr/bin/env bash
# Speed-up of the worker threads (veskbin -p, veskmc -p).
#
#   bench/threads.sh [binary|multiclass|shared|all] [--quick]
#
# binary:     veskbin -c 1 -b 1 -p T for T = 1, 2, 4, 8 and the core count on ijcnn1.t and on a generated set
#             of 2,000,000 examples (--quick: 200,000); one row per T with the solver's partial times
#             (output, add, sort, QP, W), the whole solver (vesk_time) and the whole process (wall time,
#             loading included), each time with its speed-up over -p 1, and the model's largest
#             difference from the -p 1 model.
# multiclass: veskmc -c 0.1 -p T for T = 1, 2, 4, 8 on sector.scale, news20.t and a generated set of
#             500,000 examples in 20 classes (--quick: 50,000), the same columns.
# shared:     every shared set at -p 1 and -p 8 (veskbin -b 1 -c 1 or veskmc -c 0.1), best of three
#             runs each, whole process time and ratio: small sets must not get slower with threads.
#
# Needs the release build (${VESK_BUILD:-build/release}: veskbin, veskmc, svmlight_gen). Scratch files
# go to ${VESK_BENCH_DIR:-/tmp/vesk-bench}. The load average is printed before and after each set:
# the machine is shared, so run -p 1 and -p 8 side by side in one call and compare within it.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
bin=${VESK_BUILD:-$root/build/release}/tools
work=${VESK_BENCH_DIR:-/tmp/vesk-bench}
data_src=$root/../shared/data
mode=${1:-all}
quick=${2:-}
mkdir -p "$work/data" "$work/models"

cores=$(nproc)

# The value of one line of the verbose timing block, e.g. "   output_time    : 1.23[s]".
timing() {  # FIELD LOG
  sed -n "s/^   $1 *: \([0-9.]*\)\[s\]$/\1/p" "$2" | awk '{ printf "%.2f", $1 }'
}
iterations() {  # LOG: the number of the last progress line
  sed -n 's/^ *\([0-9][0-9]*\): tim=.*/\1/p' "$1" | tail -n 1
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }
now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", b - a }'; }
# Largest |w_k - v_k| over the two model files, relative to the largest |v_k|.
model_difference() {
  paste -d ' ' "$1" "$2" | awk '{ h = NF / 2; for (k = 1; k <= h; ++k) { d = $k - $(k + h); if (d < 0) d = -d;
      if (d > m) m = d; a = $(k + h); if (a < 0) a = -a; if (a > s) s = a } }
    END { printf "%.1e", (s > 0 ? m / s : m) }'
}

run_set() {  # PROGRAM NAME FILE "THREAD COUNTS" OPTIONS...
  local program=$1 name=$2 file=$3 counts=$4
  shift 4
  echo
  echo "### $name ($(wc -l < "$file") examples), $program $* -p T; load average: $(cut -d' ' -f1-3 /proc/loadavg)"
  echo
  echo "| threads | iterations | output [s] | add [s] | sort [s] | QP [s] | W [s] | solver [s] | speed-up | process [s] | speed-up | load [s] | model diff |"
  echo "| ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: |"
  local base_total="" base_process="" base_model=""
  for T in $counts; do
    local log=$work/models/$name.p$T.log model=$work/models/$name.p$T.model start stop
    start=$(now)
    "$bin/$program" "$@" -p "$T" "$file" "$model" > "$log"
    stop=$(now)
    local total process
    total=$(timing vesk_time "$log")
    process=$(elapsed "$start" "$stop")
    if [ "$T" = 1 ]; then
      base_total=$total; base_process=$process; base_model=$model
    fi
    printf '| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |\n' "$T" "$(iterations "$log")" \
      "$(timing output_time "$log")" "$(timing add_time "$log")" "$(timing sort_time "$log")" \
      "$(timing qp_solver_time "$log")" "$(timing w_time "$log")" \
      "$total" "$(ratio "$base_total" "$total")" "$process" "$(ratio "$base_process" "$process")" \
      "$(timing load_time "$log")" "$(model_difference "$model" "$base_model")"
  done
  echo
  echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
}

# Best wall time of three runs.
best_of_three() {  # PROGRAM ARGS...
  local best=""
  for _ in 1 2 3; do
    local start stop t
    start=$(now)
    "$@" > /dev/null
    stop=$(now)
    t=$(elapsed "$start" "$stop")
    best=$(awk -v a="$t" -v b="$best" 'BEGIN { print (b == "" || a < b) ? a : b }')
  done
  echo "$best"
}

gen_binary() {
  local examples=2000000
  [ "$quick" = --quick ] && examples=200000
  local gen=$work/data/gen-$examples.txt
  [ -s "$gen" ] || "$bin/svmlight_gen" --seed 11 --examples "$examples" --features 100000 --nnz 40 "$gen"
  echo "$gen"
}

gen_multiclass() {
  local examples=500000
  [ "$quick" = --quick ] && examples=50000
  local gen=$work/data/gen-$examples-20-classes.txt
  [ -s "$gen" ] || "$bin/svmlight_gen" --seed 11 --examples "$examples" --features 100000 --nnz 40 --classes 20 \
    --noise 0.05 "$gen"
  echo "$gen"
}

echo "worker threads; $cores cores ($(uname -m)); $(date -u +%Y-%m-%dT%H:%MZ); commit $(git -C "$root" rev-parse --short HEAD)"
bash "$data_src/unpack.sh" "$work/data" >/dev/null

if [ "$mode" = binary ] || [ "$mode" = all ]; then
  counts=$(printf '%s\n' 1 2 4 8 "$cores" | sort -n -u)
  run_set veskbin ijcnn1.t "$work/data/ijcnn1.t" "$counts" -c 1 -b 1
  gen=$(gen_binary)
  run_set veskbin "$(basename "$gen" .txt)" "$gen" "$counts" -c 1 -b 1
fi

if [ "$mode" = multiclass ] || [ "$mode" = all ]; then
  run_set veskmc sector.scale "$work/data/sector.scale" "1 2 4 8" -c 0.1
  run_set veskmc news20.t "$work/data/news20.t" "1 2 4 8" -c 0.1
  gen=$(gen_multiclass)
  run_set veskmc "$(basename "$gen" .txt)" "$gen" "1 2 4 8" -c 0.1
fi

if [ "$mode" = shared ] || [ "$mode" = all ]; then
  echo
  echo "### shared sets, best of three whole runs; load average: $(cut -d' ' -f1-3 /proc/loadavg)"
  echo
  echo "| set | program and C | slices at -p 8 | -p 1 [s] | -p 8 [s] | -p 8 / -p 1 |"
  echo "| --- | --- | ---: | ---: | ---: | ---: |"
  # Binary sets need labels +1/-1 and no empty line.
  awk '{ $1 = ($1 == 1) ? "+1" : "-1"; print }' "$work/data/mushrooms" > "$work/data/mushrooms.pm"
  awk '{ $1 = ($1 == 1) ? "+1" : "-1"; print }' "$work/data/svmguide1" > "$work/data/svmguide1.pm"
  grep -v '^$' "$work/data/w8a" > "$work/data/w8a.trimmed"
  awk '{ $1 = $1 + 1; print }' "$work/data/mnist.scale.t" > "$work/data/mnist.t1"
  for entry in veskbin:a9a veskbin:w8a.trimmed veskbin:ijcnn1 veskbin:ijcnn1.t veskbin:mushrooms.pm \
    veskbin:svmguide1.pm veskbin:reuters-money-fx veskmc:news20.t veskmc:sector.scale veskmc:letter.scale \
    veskmc:dna.scale veskmc:satimage.scale veskmc:mnist.t1; do
    program=${entry%%:*}
    set=${entry#*:}
    options=(-v 0 -c 0.1)
    [ "$program" = veskbin ] && options=(-v 0 -c 1 -b 1)
    file=$work/data/$set
    # The "Data slices:" line is part of the verbose report.
    slices=$("$bin/$program" -v 1 "${options[@]:2}" -p 8 "$file" "$work/models/shared.model" | sed -n 's/^Data slices: //p' |
      wc -w)
    one=$(best_of_three "$bin/$program" "${options[@]}" -p 1 "$file" "$work/models/shared.model")
    eight=$(best_of_three "$bin/$program" "${options[@]}" -p 8 "$file" "$work/models/shared.model")
    printf '| %s | %s | %s | %s | %s | %s |\n' "$set" "$program ${options[*]:2}" "$((slices + 1))" "$one" "$eight" \
      "$(ratio "$eight" "$one")"
  done
  echo
  echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
fi
