#!/usr/bin/env bash
# Choosing C by 5-fold cross-validation over the grid 0.01,0.1,1,10,100: `veskcv -k 5` (one thread,
# and ${VESK_BENCH_THREADS:-8} threads) against the loop of `liblinear-train -v 5 -c C` over the same
# grid, with the hinge loss of each problem: `-s 3 -B 1` against `veskcv -b 1` for binary sets, `-s 4`
# for multi-class ones; both with their default stopping rules. Wall times include loading (LIBLINEAR
# loads the file once per C). Prints two tables: the total times with their ratios, and the validation
# error of every C side by side (LIBLINEAR's is 100 minus its cross-validation accuracy; vesk's the mean
# over the folds) with the difference in percentage points. A third table gives the peak memory
# (resident set) of veskcv -p THREADS beside that of one training on the same file with the same
# threads at the grid's largest C (veskbin -b 1 or veskmc: the run "train", made when veskcv chose
# to train the folds one after another), and the schedule of the folds that veskcv chose.
#
#   bench/cv.sh [SET...]      (sets: a9a ijcnn1 news20.t sector generated-1M-x-1M; default all)
#
# Programs come from ${VESK_TOOLS:-build/release/tools}; needs Debian's liblinear-tools. Scratch files
# go to ${VESK_BENCH_DIR:-/tmp/vesk-bench}/cv, the shared data sets are unpacked to
# ${VESK_DATA_DIR:-/tmp/vesk-data}. The LIBLINEAR loop of the large sets takes hours, so every run
# keeps its log, time and peak memory there: ${VESK_BENCH_RUNS:-vesk1 veskp train liblinear} names the
# runs to make now (vesk1: veskcv -p 1, veskp: veskcv -p THREADS, train: the one training, liblinear:
# the loop), the others are taken from an
# earlier call's kept logs (a row says which were kept, and shows "-" for one never made).
# ${VESK_BENCH_GRID} replaces the grid (comma-separated), for a shorter run of a large set.
# ${VESK_TOOLS_BEFORE}, the tools of another build (an earlier commit), adds its veskcv -p 1 and -p
# THREADS (the runs before1 and beforep, made beside the others) to the totals, so that a change is
# measured against the peer and against its own past under the same load.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
bin=${VESK_TOOLS:-$root/build/release/tools}
work=${VESK_BENCH_DIR:-/tmp/vesk-bench}/cv
data=${VESK_DATA_DIR:-/tmp/vesk-data}
threads=${VESK_BENCH_THREADS:-8}
IFS=, read -r -a grid <<< "${VESK_BENCH_GRID:-0.01,0.1,1,10,100}"
before=${VESK_TOOLS_BEFORE:-}
runs=" ${VESK_BENCH_RUNS:-vesk1 veskp train liblinear${before:+ before1 beforep}} "
fail() { echo "$0: $1" >&2; exit 1; }
for tool in veskcv veskbin veskmc svmlight_gen; do
  [ -x "$bin/$tool" ] || fail "$bin/$tool not found (build the release tree or set VESK_TOOLS)"
done
[ -z "$before" ] || [ -x "$before/veskcv" ] || fail "$before/veskcv not found (VESK_TOOLS_BEFORE)"
command -v liblinear-train > /dev/null || fail "liblinear-train not found (apt-get install liblinear-tools)"
mkdir -p "$work/logs" "$work/generated" "$data"
bash "$root/../shared/data/unpack.sh" "$data" > /dev/null

now() { date +%s.%N; }
seconds() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", b - a }'; }
ratio() {  # A B: A/B, or "-" when either is not a time
  awk -v a="$1" -v b="$2" 'BEGIN { if (a ~ /^[0-9.]+$/ && b ~ /^[0-9.]+$/ && b > 0) printf "%.1f", a / b; else printf "-" }'
}

# Runs the command when RUN is among the runs to make now, its output to LOG, its wall time to
# LOG.time and, for a program (not a function of this script), its peak resident set (KB) to LOG.mem;
# prints the time (kept from an earlier call otherwise, "-" when there is none).
timed() {  # RUN LOG COMMAND...
  local run=$1 log=$2 t0
  shift 2
  if made_now "$run"; then
    local measure=(/usr/bin/time -o "$log.mem" -f %M)
    declare -F "$1" > /dev/null && measure=()
    t0=$(now)
    if "${measure[@]}" "$@" < /dev/null > "$log" 2>&1; then
      seconds "$t0" "$(now)" > "$log.time"
    else
      echo failed > "$log.time"
    fi
  fi
  if [ -s "$log.time" ]; then cat "$log.time"; else echo -; fi
}

made_now() { [[ $runs == *" $1 "* ]]; }  # RUN

# The peak memory of a run in MB, "-" when it was never made.
peak_mb() {  # LOG
  if [ -s "$1.mem" ]; then awk '{ printf "%.0f", $1 / 1024 }' "$1.mem"; else echo -; fi
}

# The schedule line of a veskcv log made at -v 1.
schedule_of() {  # LOG
  if [ -s "$1" ]; then sed -n 's/^   schedule       : //p' "$1"; else echo -; fi
}

liblinear_loop() {  # FILE OPTIONS...
  local file=$1 C
  shift
  for C in "${grid[@]}"; do liblinear-train -q -v 5 -c "$C" "$@" "$file" || return 1; done
}

# veskcv's mean validation errors, one per C in grid order, from its table.
vesk_errors() {  # LOG
  awk '/mean error/ { table = 1; next } table && NF >= 6 { sub(/%/, "", $2); print $2 } /^Best C/ { table = 0 }' "$1"
}

# 100 - LIBLINEAR's cross-validation accuracy, one per C.
liblinear_errors() {  # LOG
  awk -F'= ' '/Cross Validation Accuracy/ { sub(/%/, "", $2); printf "%.4f\n", 100 - $2 }' "$1"
}

sets() {
  local g=$work/generated
  echo "a9a binary $data/a9a"
  echo "ijcnn1 binary $data/ijcnn1"
  echo "news20.t multiclass $data/news20.t"
  echo "sector multiclass $data/sector.scale"
  if selected generated-1M-x-1M; then
    if [ ! -s "$g/bin1m.train" ]; then
      "$bin/svmlight_gen" --seed 7 --examples 1000000 --features 1000000 --nnz 40 --classes 2 --noise 0.05 \
        "$g/bin1m.train.$$" >&2 && mv "$g/bin1m.train.$$" "$g/bin1m.train"
    fi
    echo "generated-1M-x-1M binary $g/bin1m.train"
  fi
}

only=("$@")
selected() {  # NAME
  [ ${#only[@]} -eq 0 ] && return 0
  local s
  for s in "${only[@]}"; do [ "$s" = "$1" ] && return 0; done
  return 1
}

echo "# $(date -u +%Y-%m-%d), $(nproc) cores, load average at start $(cut -d' ' -f1-3 /proc/loadavg);" \
  "grid ${grid[*]}, 5 folds, default stopping rules; runs made now:$runs"
totals="| set | veskcv -p 1 [s] | veskcv -p $threads [s] | liblinear loop [s] | ratio -p 1 | ratio -p $threads |"
totals+=${before:+" before -p 1 [s] | before -p $threads [s] | ratio before -p 1 | ratio before -p $threads |"}
totals+=$'\n'"| --- | ---: | ---: | ---: | ---: | ---: |"${before:+" ---: | ---: | ---: | ---: |"}
errors="| set | C | veskcv error [%] | liblinear error [%] | difference [pp] |"
errors+=$'\n'"| --- | ---: | ---: | ---: | ---: |"
memory="| set | veskcv -p $threads [MB] | one training -p $threads [MB] | ratio | veskcv's schedule |"
memory+=$'\n'"| --- | ---: | ---: | ---: | --- |"
mapfile -t todo < <(sets)  # generated before any timed run
for line in "${todo[@]}"; do
  read -r name kind file <<< "$line"
  selected "$name" || continue
  if [ "$kind" = binary ]; then
    vesk_opts=(-b 1) ll_opts=(-s 3 -B 1) trainer=(veskbin -b 1)
  else
    vesk_opts=() ll_opts=(-s 4) trainer=(veskmc)
  fi
  grid_list=$(IFS=,; echo "${grid[*]}")
  log=$work/logs/$name.$grid_list
  kept=""
  t_ll=$(timed liblinear "$log.liblinear" liblinear_loop "$file" "${ll_opts[@]}")
  t_one=$(timed vesk1 "$log.vesk1" "$bin/veskcv" -v 0 -k 5 -c "$grid_list" -p 1 "${vesk_opts[@]}" "$file")
  # -v 1 for the schedule line; the progress lines cost nothing beside the trainings.
  t_many=$(timed veskp "$log.veskp" "$bin/veskcv" -v 1 -k 5 -c "$grid_list" -p "$threads" "${vesk_opts[@]}" "$file")
  if [ -n "$before" ]; then
    b_one=$(timed before1 "$log.before1" "$before/veskcv" -v 0 -k 5 -c "$grid_list" -p 1 "${vesk_opts[@]}" "$file")
    b_many=$(timed beforep "$log.beforep" "$before/veskcv" -v 1 -k 5 -c "$grid_list" -p "$threads" "${vesk_opts[@]}" \
      "$file")
  fi
  # The reference of memory for the folds one after another on the pool; folds at once take more by
  # design (a copy and a cut buffer each), and a cold training at a large C can take long.
  if [[ $(schedule_of "$log.veskp") == "one fold at a time"* ]]; then
    timed train "$log.train" "$bin/${trainer[0]}" -v 0 -c "${grid[-1]}" -p "$threads" "${trainer[@]:1}" "$file" \
      "$work/model.$$" > /dev/null
  fi
  rm -f "$work/model.$$"
  for run in vesk1 veskp train liblinear ${before:+before1 beforep}; do made_now "$run" || kept+=" $run"; done
  [ -n "$kept" ] && name+=" (kept:$kept)"
  totals+=$'\n'"| $name | $t_one | $t_many | $t_ll | $(ratio "$t_ll" "$t_one") | $(ratio "$t_ll" "$t_many") |"
  [ -z "$before" ] || totals+=" $b_one | $b_many | $(ratio "$t_ll" "$b_one") | $(ratio "$t_ll" "$b_many") |"
  if [ -s "$log.vesk1" ] && [ -s "$log.veskp" ] && ! cmp -s <(vesk_errors "$log.vesk1") <(vesk_errors "$log.veskp"); then
    errors+=$'\n'"| $name | | -p 1 and -p $threads tables differ: see $log.vesk1 and $log.veskp | | |"
  fi
  memory+=$'\n'"| $name | $(peak_mb "$log.veskp") | $(peak_mb "$log.train") |"
  memory+=" $(ratio "$(peak_mb "$log.veskp")" "$(peak_mb "$log.train")") | $(schedule_of "$log.veskp") |"
  ve=() le=()
  # veskcv's errors from the one-thread run, or from the run on the threads when only that was made.
  for run in vesk1 veskp; do
    if [ ${#ve[@]} -eq 0 ] && [ -s "$log.$run" ]; then mapfile -t ve < <(vesk_errors "$log.$run"); fi
  done
  [ -s "$log.liblinear" ] && mapfile -t le < <(liblinear_errors "$log.liblinear")
  for i in "${!grid[@]}"; do
    diff=$(awk -v a="${ve[$i]:-}" -v b="${le[$i]:-}" 'BEGIN { if (a != "" && b != "") printf "%+.2f", a - b; else printf "-" }')
    errors+=$'\n'"| $name | ${grid[$i]} | ${ve[$i]:-} | ${le[$i]:-} | $diff |"
  done
  echo "done: $name" >&2
done
echo
echo "$totals"
echo
echo "$errors"
echo
echo "$memory"
echo
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
