#!/usr/bin/env bash
# Speed-up of veskbin's worker threads: trains the same sparse set with -p 1, 2, 4, 8 and the machine's
# core count, and prints one table row per thread count with the solver's own partial times (output,
# add, sort, and the whole solver run), each with its speed-up over -p 1 and its efficiency
# (speed-up / threads), plus the largest difference of the model from the -p 1 model.
#
#   bench/threads.sh [shared|generated|all] [--quick]
#
# Sets: ijcnn1.t, the largest sparse binary set of ../shared/data, and a generated set of 2,000,000
# examples (--quick: 200,000). Needs the release build (${VESK_BUILD:-build/release}: veskbin and
# svmlight_gen). Scratch files go to ${VESK_BENCH_DIR:-/tmp/vesk-bench}. Run it on a quiet machine: the
# load average is printed before and after each set.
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
thread_counts=$(printf '%s\n' 1 2 4 8 "$cores" | sort -n -u)

# The value of one line of veskbin's verbose timing block, e.g. "   output_time    : 1.23[s]".
timing() {  # FIELD LOG
  sed -n "s/^   $1 *: \([0-9.]*\)\[s\]$/\1/p" "$2"
}
iterations() {  # LOG: the number of the last progress line
  sed -n 's/^ *\([0-9][0-9]*\): tim=.*/\1/p' "$1" | tail -n 1
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }
efficiency() { awk -v a="$1" -v b="$2" -v t="$3" 'BEGIN { printf "%.0f%%", (b > 0 ? 100 * a / b / t : 0) }'; }
# Largest |w_k - v_k| over the two model files, relative to the largest |v_k|.
model_difference() {
  paste "$1" "$2" | awk '{ d = $1 - $2; if (d < 0) d = -d; if (d > m) m = d; a = ($2 < 0 ? -$2 : $2); if (a > s) s = a }
    END { printf "%.1e", (s > 0 ? m / s : m) }'
}

run_set() {  # NAME FILE OPTIONS...
  local name=$1 file=$2
  shift 2
  echo
  echo "### $name ($(wc -l < "$file") examples), veskbin $* -p T; load average: $(cut -d' ' -f1-3 /proc/loadavg)"
  echo
  echo "| threads | iterations | exit | output [s] | speed-up | eff. | add [s] | speed-up | eff. | sort [s] | speed-up | solver [s] | speed-up | eff. | model diff |"
  echo "| ---: | ---: | --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: |"
  local base_out="" base_add="" base_sort="" base_total="" base_model=""
  for T in $thread_counts; do
    local log=$work/models/$name.p$T.log model=$work/models/$name.p$T.model
    "$bin/veskbin" "$@" -p "$T" "$file" "$model" > "$log"
    local out add srt total exitline
    out=$(timing output_time "$log"); add=$(timing add_time "$log"); srt=$(timing sort_time "$log")
    total=$(timing vesk_time "$log")
    exitline=$(sed -n 's/^Stopping condition: \(.*\)/\1/p' "$log" | cut -c1-24)
    if [ "$T" = 1 ]; then
      base_out=$out; base_add=$add; base_sort=$srt; base_total=$total; base_model=$model
    fi
    printf '| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |\n' "$T" "$(iterations "$log")" \
      "$exitline" "$out" "$(ratio "$base_out" "$out")" "$(efficiency "$base_out" "$out" "$T")" \
      "$add" "$(ratio "$base_add" "$add")" "$(efficiency "$base_add" "$add" "$T")" \
      "$srt" "$(ratio "$base_sort" "$srt")" \
      "$total" "$(ratio "$base_total" "$total")" "$(efficiency "$base_total" "$total" "$T")" \
      "$(model_difference "$model" "$base_model")"
  done
  echo
  echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
}

echo "veskbin worker threads; $cores cores ($(uname -m)); $(date -u +%Y-%m-%d)"

if [ "$mode" = shared ] || [ "$mode" = all ]; then
  bash "$data_src/unpack.sh" "$work/data" >/dev/null
  run_set ijcnn1.t "$work/data/ijcnn1.t" -c 1 -b 1
fi

if [ "$mode" = generated ] || [ "$mode" = all ]; then
  examples=2000000
  [ "$quick" = --quick ] && examples=200000
  gen=$work/data/gen-$examples.txt
  [ -s "$gen" ] || "$bin/svmlight_gen" --seed 11 --examples "$examples" --features 100000 --nnz 40 "$gen"
  run_set "generated-$examples" "$gen" -c 1 -b 1
fi
