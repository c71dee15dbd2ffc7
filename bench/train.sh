#!/usr/bin/env bash
# Side-by-side training runs: veskbin against `liblinear-train -s 3 -B 1` (hinge loss, bias feature 1,
# bias weight regularized: the objective of `veskbin -b 1`) and veskmc against `liblinear-train -s 4`
# (the multi-class hinge), on the shared data sets and on large generated sets, both with their
# default stopping rules. For every set and C it prints one row of the comparison table: wall times
# (loading included) and their ratio, the primal objectives of both models computed by
# bench/objective.py from the model files, the test errors and whether the goals hold (objective at
# most 1% above LIBLINEAR's, and faster). A second table splits vesk's time by the verbose timing
# block of the same runs.
#
#   bench/train.sh [binary|multiclass|all] [--quick] [SET...]
#
# --quick leaves out the generated sets (1,000,000 x 1,000,000 binary, 500,000 examples of 20 classes);
# naming sets (e.g. a9a sector generated-1M-x-1M) runs only those, for re-running rows or running sets
# side by side in separate calls. With ${VESK_BENCH_MAXTIME} set (seconds), vesk gets it as its time
# limit (-t): it then stops there, writes its model, and the row compares the objective reached.
# With ${VESK_BENCH_THREADS} set to one or more thread counts (e.g. "1 8"), veskbin and veskmc run once
# with each as -p, each run a row of its own beside the same LIBLINEAR run; LIBLINEAR has one thread.
# ${VESK_BENCH_C}, when set, replaces the values of C (binary: 0.1 1 10 100, multi-class: 0.1 1 10).
# With ${VESK_BENCH_FORGET} set to one or more values of -f (e.g. "0 10"), vesk runs once with each
# (and each thread count), each a row of its own; ${VESK_BENCH_PLANE_MEMORY} the same for -M (e.g.
# "-1 0": the default budget of plane memory, and every plane kept by its examples). The second table gives the planes stored at the end
# and the peak memory (maximum resident set, from /usr/bin/time) of both tools.
# Programs (veskbin, veskmc, veskpredict, svmlight_gen) come from ${VESK_TOOLS:-build/release/tools};
# needs Debian's liblinear-tools and python3-sklearn. Runs shorter than 10 s are repeated
# ${VESK_BENCH_REPEATS:-3} times and the fastest is kept. Scratch files go to
# ${VESK_BENCH_DIR:-/tmp/vesk-bench}/train, the shared data sets are unpacked to
# ${VESK_DATA_DIR:-/tmp/vesk-data}.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
bin=${VESK_TOOLS:-${VESK_BUILD:-$root/build/release}/tools}
work=${VESK_BENCH_DIR:-/tmp/vesk-bench}/train
data=${VESK_DATA_DIR:-/tmp/vesk-data}
repeats=${VESK_BENCH_REPEATS:-3}
mode=${1:-all}
[ $# -gt 0 ] && shift
quick=""
only=()
for arg in "$@"; do
  if [ "$arg" = --quick ]; then quick=1; else only+=("$arg"); fi
done
case $mode in
  binary | multiclass | all) ;;
  *) echo "usage: $0 [binary|multiclass|all] [--quick] [SET...]" >&2; exit 2 ;;
esac
maxtime=()
[ -n "${VESK_BENCH_MAXTIME:-}" ] && maxtime=(-t "$VESK_BENCH_MAXTIME")
read -r -a thread_counts <<< "${VESK_BENCH_THREADS:-}"
[ ${#thread_counts[@]} -eq 0 ] && thread_counts=("")
read -r -a forget_values <<< "${VESK_BENCH_FORGET:-}"
[ ${#forget_values[@]} -eq 0 ] && forget_values=("")
read -r -a plane_memories <<< "${VESK_BENCH_PLANE_MEMORY:-}"
[ ${#plane_memories[@]} -eq 0 ] && plane_memories=("")
fail() { echo "$0: $1" >&2; exit 1; }
for tool in veskbin veskmc veskpredict svmlight_gen; do
  [ -x "$bin/$tool" ] || fail "$bin/$tool not found (build the release tree or set VESK_TOOLS)"
done
command -v liblinear-train > /dev/null || fail "liblinear-train not found (apt-get install liblinear-tools)"
mkdir -p "$work/models" "$work/logs" "$work/prepared" "$work/generated" "$data"
bash "$root/../shared/data/unpack.sh" "$data" >/dev/null
profile=$(mktemp "$work/profile.XXXXXX")
trap 'rm -f "$profile"' EXIT

now() { date +%s.%N; }
seconds() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", b - a }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }
load_average() { cut -d' ' -f1 /proc/loadavg; }

# Wall time of the command, its output kept in LOG; a run under 10 s is repeated and the fastest run
# (time and output) kept. A failed run prints "failed" and leaves its output in LOG.
timed() {  # LOG COMMAND...
  local log=$1 best="" t0 t1 t run
  shift
  for ((run = 0; run < repeats; ++run)); do
    t0=$(now)
    /usr/bin/time -f %M -o "$log.peak.run" "$@" < /dev/null > "$log.run" 2>&1 || { mv "$log.run" "$log"; echo failed; return; }
    t1=$(now)
    t=$(seconds "$t0" "$t1")
    if [ -z "$best" ] || awk -v a="$best" -v b="$t" 'BEGIN { exit !(b < a) }'; then
      best=$t; mv "$log.run" "$log"; mv "$log.peak.run" "$log.peak"
    fi
    awk -v t="$t" 'BEGIN { exit !(t >= 10) }' && break
  done
  rm -f "$log.run" "$log.peak.run"
  echo "$best"
}

# Whether set NAME is to run: every set unless sets were named.
selected() {  # NAME
  [ ${#only[@]} -eq 0 ] && return 0
  local name
  for name in "${only[@]}"; do [ "$name" = "$1" ] && return 0; done
  return 1
}
# Writes DEST from SRC by the awk PROGRAM, unless DEST is newer than SRC (calls side by side share it).
prepare() {  # SRC DEST PROGRAM [AWK-ARGS...]
  local src=$1 dest=$2 program=$3
  shift 3
  [ "$dest" -nt "$src" ] && return
  awk "$@" "$program" "$src" > "$dest.$$" && mv "$dest.$$" "$dest"
}
# Binary labels as +1/-1 (mushrooms is labelled 1/2, svmguide1 0/1); both tools read the same file.
to_pm1() { prepare "$1" "$2" '{ $1 = ($1 + 0 == pos + 0) ? "+1" : "-1"; print }' -v pos="$3"; }
# Classes 1..k (mnist is labelled 0..9).
shift_labels() { prepare "$1" "$2" '{ $1 = $1 + 1; print }'; }
# The loader rejects an empty line, such as the one that ends w8a.
drop_empty_lines() { prepare "$1" "$2" 'NF > 0'; }

vesk_test_error() {  # TEST MODEL  (veskpredict exits with 1 after a complete run)
  [ -n "$1" ] || { echo "-"; return; }
  { "$bin/veskpredict" -e -o /dev/null "$1" "$2" || true; } | sed -n 's/^Classification error: \([0-9.]*\)%.*/\1/p' |
    awk '{ printf "%.2f", $1 }'
}
liblinear_test_error() {  # TEST MODEL
  [ -n "$1" ] || { echo "-"; return; }
  liblinear-predict "$1" "$2" /dev/null | sed -n 's/^Accuracy = \([0-9.]*\)%.*/\1/p' | awk '{ printf "%.2f", 100 - $1 }'
}

# The value of one line of the verbose timing block, e.g. "   output_time    : 1.23[s]".
timing() { sed -n "s/^   $1 *: \([0-9.]*\)\[s\]$/\1/p" "$2" | awk '{ printf "%.2f", $1 }'; }
iterations() { sed -n 's/^ *\([0-9][0-9]*\): tim=.*/\1/p' "$1" | tail -n 1; }
# The planes held at the end: all of them (one per iteration) unless the report says some were forgotten.
stored_planes() {
  local s
  s=$(sed -n 's/^Cutting planes stored: \([0-9]*\) of.*/\1/p' "$1")
  echo "${s:-$(iterations "$1")}"
}
peak_mb() { [ -s "$1.peak" ] && awk '{ printf "%.0f", $1 / 1024 }' "$1.peak" || echo -; }
stopping() {  # LOG: why vesk stopped
  case $(sed -n 's/^Stopping condition: //p' "$1") in
    *TolRel*) echo TolRel ;; *TolAbs*) echo TolAbs ;; *MaxTime*) echo MaxTime ;;
    *"not converged"*) echo "buffer full" ;; *) echo "?" ;;
  esac
}
liblinear_iterations() {  # LOG: the iteration count, starred when LIBLINEAR hit its iteration limit
  local n
  n=$(sed -n 's/.*#iter = \([0-9]*\).*/\1/p' "$1" | tail -n 1)
  grep -q 'reaching max number of iterations' "$1" && n="$n*"
  echo "$n"
}

# "other" is the solver's time outside the timed callbacks: its own passes over the examples (the
# line search's per-example work, the cut selection) and the bookkeeping between the calls.
profile_row() {  # NAME C LOG LIBLINEAR-LOG
  local f=$3 part parts=() other
  for part in load_time output_time add_time sort_time qp_solver_time w_time; do
    parts+=("$(timing "$part" "$f")")
  done
  other=$(printf '%s\n' "$(timing vesk_time "$f")" "${parts[@]:1}" "$(timing print_time "$f")" |
    awk 'NR == 1 { x = $1; next } { x -= $1 } END { printf "%.2f", (x > 0 ? x : 0) }')
  printf '| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |\n' "$1" "$2" \
    "$(iterations "$f")" "$(stored_planes "$f")" "$(stopping "$f")" "${parts[@]}" "$other" "$(timing total_time "$f")" \
    "$(liblinear_iterations "$4")" "$(peak_mb "$f")" "$(peak_mb "$4")" >> "$profile"
}

# Trains both tools on one set for every C (vesk once per thread count), then evaluates all models with
# one read of the set.
run_set() {  # KIND NAME TRAIN TEST C...
  local kind=$1 name=$2 train=$3 test=$4 C T vm lm vlog llog
  shift 4
  local Cs=("$@") rows=() vt=() lt=() loads=() models=() bias=() runs=() T F
  local M
  for T in "${thread_counts[@]}"; do for F in "${forget_values[@]}"; do for M in "${plane_memories[@]}"; do
    runs+=("$T/$F/$M")
  done; done; done
  [ "$kind" = binary ] && bias=(--bias 1)
  for C in "${Cs[@]}"; do
    lm=$work/models/$name.$C.liblinear; llog=$work/logs/$name.$C.liblinear
    rm -f "$lm"
    local load
    load=$(load_average)
    local liblinear_time=""
    for run in "${runs[@]}"; do
      local T F M p=() label=$name tag=""
      IFS=/ read -r T F M <<< "$run"
      [ -n "$T" ] && { p=(-p "$T"); label="$name, -p $T"; tag=".p$T"; }
      [ -n "$F" ] && { p+=(-f "$F"); label="$label -f $F"; tag="$tag.f$F"; }
      [ -n "$M" ] && [ "$M" != -1 ] && { p+=(-M "$M"); label="$label -M $M"; tag="$tag.M$M"; }
      vm=$work/models/$name.$C$tag.vesk; vlog=$work/logs/$name.$C$tag.vesk
      rm -f "$vm"
      if [ "$kind" = binary ]; then
        vt+=("$(timed "$vlog" "$bin/veskbin" -c "$C" -b 1 "${p[@]}" "${maxtime[@]}" "$train" "$vm")")
      else
        vt+=("$(timed "$vlog" "$bin/veskmc" -c "$C" "${p[@]}" "${maxtime[@]}" "$train" "$vm")")
      fi
      if [ -z "$liblinear_time" ]; then
        if [ "$kind" = binary ]; then
          liblinear_time=$(timed "$llog" liblinear-train -s 3 -B 1 -c "$C" "$train" "$lm")
        else
          liblinear_time=$(timed "$llog" liblinear-train -s 4 -c "$C" "$train" "$lm")
        fi
      fi
      lt+=("$liblinear_time")
      loads+=("$load")
      rows+=("$label|$C|$vm|$lm|$vlog")
      models+=("$C" "$vm" "$C" "$lm")
      profile_row "$label" "$C" "$vlog" "$llog"
    done
  done
  local objectives
  mapfile -t objectives < <(/usr/bin/python3 "$here/objective.py" "$kind" "$train" "${bias[@]}" "${models[@]}" |
    cut -d' ' -f1)
  local k vo lo speedup objective_ratio met label
  for k in "${!rows[@]}"; do
    IFS='|' read -r label C vm lm vlog <<< "${rows[$k]}"
    vo=${objectives[$((2 * k))]}; lo=${objectives[$((2 * k + 1))]}
    if [ "${vt[$k]}" = failed ] || [ "${lt[$k]}" = failed ]; then
      speedup=-; objective_ratio=-; met="no: a run failed"
    else
      speedup=$(ratio "${lt[$k]}" "${vt[$k]}")
      objective_ratio=$(awk -v a="$vo" -v b="$lo" 'BEGIN { printf "%.4f", a / b }')
      met=$(awk -v r="$objective_ratio" -v s="$speedup" 'BEGIN { o = (r <= 1.01); f = (s > 1)
        print (o && f) ? "yes" : (o ? "no: slower" : (f ? "no: objective" : "no: both")) }')
      [ "$(stopping "$vlog")" = MaxTime ] && met="$met (vesk time limit)"
    fi
    printf '| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |\n' "$label" "$C" "${vt[$k]}" "${lt[$k]}" \
      "$speedup" "$vo" "$lo" "$objective_ratio" "$(vesk_test_error "$test" "$vm")" \
      "$(liblinear_test_error "$test" "$lm")" "$met" "${loads[$k]}"
  done
}

header() {  # TITLE
  echo
  echo "$1"
  echo
  echo "| set | C | vesk s | liblinear s | speed-up | vesk objective | liblinear objective | objective ratio | vesk test error % | liblinear test error % | goals met | load |"
  echo "| --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | --- | ---: |"
  {
    echo
    echo "$1: where vesk's time goes (seconds, from the verbose timing block of the runs above)"
    echo
    echo "| set | C | iterations | stored planes | stopped by | load | outputs | cuts | sort | QP | W | other | total | liblinear iterations | vesk peak MB | liblinear peak MB |"
    echo "| --- | ---: | ---: | ---: | --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: |"
  } >> "$profile"
}

# PREFIX.train and PREFIX.test from the generator, unless both are there from an earlier call.
generate() {  # PREFIX GENERATOR-OPTIONS...
  local prefix=$1
  shift
  [ -s "$prefix.train" ] && [ -s "$prefix.test" ] && return
  "$bin/svmlight_gen" "$@" --test-file "$prefix.test.$$" "$prefix.train.$$" >&2
  mv "$prefix.test.$$" "$prefix.test" && mv "$prefix.train.$$" "$prefix.train"
}

# One line "NAME TRAIN TEST" per set to run (TEST "-": none).
binary_sets() {
  local p=$work/prepared g=$work/generated
  to_pm1 "$data/mushrooms" "$p/mushrooms" 1
  to_pm1 "$data/svmguide1" "$p/svmguide1" 1
  to_pm1 "$data/svmguide1.t" "$p/svmguide1.t" 1
  drop_empty_lines "$data/w8a" "$p/w8a"
  echo "a9a $data/a9a $data/a9a.t"
  echo "w8a $p/w8a -"
  echo "ijcnn1 $data/ijcnn1 $data/ijcnn1.t"
  echo "mushrooms $p/mushrooms -"
  echo "svmguide1 $p/svmguide1 $p/svmguide1.t"
  echo "reuters-money-fx $data/reuters-money-fx $data/reuters-money-fx.t"
  if [ -z "$quick" ] && selected generated-1M-x-1M; then
    generate "$g/bin1m" --seed 7 --examples 1000000 --features 1000000 --nnz 40 --classes 2 --noise 0.05 \
      --test-examples 100000
    echo "generated-1M-x-1M $g/bin1m.train $g/bin1m.test"
  fi
  # The 2M x 1M set (40 per example) and the same generator at other example counts, for the curve;
  # only when named (several GB of text).
  local n
  for n in 0.25M:250000 0.5M:500000 1M:1000000 2M:2000000 4M:4000000; do
    if [ ${#only[@]} -gt 0 ] && selected "generated-${n%:*}-x-1M-s1"; then
      generate "$g/bin${n%:*}s1" --seed 1 --examples "${n#*:}" --features 1000000 --nnz 40 --classes 2 \
        --test-examples 100000
      echo "generated-${n%:*}-x-1M-s1 $g/bin${n%:*}s1.train $g/bin${n%:*}s1.test"
    fi
  done
}

multiclass_sets() {
  local p=$work/prepared g=$work/generated
  shift_labels "$data/mnist.scale.t" "$p/mnist.scale.t"
  echo "news20.t $data/news20.t -"
  echo "sector $data/sector.scale $data/sector.t.scale"
  echo "letter $data/letter.scale $data/letter.scale.t"
  echo "dna $data/dna.scale $data/dna.scale.t"
  echo "satimage $data/satimage.scale $data/satimage.scale.t"
  echo "mnist.t(+1) $p/mnist.scale.t -"
  if [ -z "$quick" ] && selected generated-500k-20-classes; then
    generate "$g/mc500k" --seed 11 --examples 500000 --features 100000 --nnz 40 --classes 20 --noise 0.05 \
      --test-examples 50000
    echo "generated-500k-20-classes $g/mc500k.train $g/mc500k.test"
  fi
  if [ ${#only[@]} -gt 0 ] && selected generated-200k-x-50k-20-classes; then
    generate "$g/mc200k" --seed 11 --examples 200000 --features 50000 --nnz 40 --classes 20 --noise 0.05 \
      --test-examples 20000
    echo "generated-200k-x-50k-20-classes $g/mc200k.train $g/mc200k.test"
  fi
}

echo "# $(date -u +%Y-%m-%d), $(nproc) cores, load average at start $(cut -d' ' -f1-3 /proc/loadavg);" \
  "vesk: default stopping (TolRel 0.01), LIBLINEAR: default -e"
if [ "$mode" = binary ] || [ "$mode" = all ]; then
  header "veskbin -b 1 against liblinear-train -s 3 -B 1"
  mapfile -t sets < <(binary_sets)  # prepared and generated before any timed run
  for set in "${sets[@]}"; do
    read -r name train test <<< "$set"
    selected "$name" || continue
    [ "$test" = - ] && test=""
    run_set binary "$name" "$train" "$test" ${VESK_BENCH_C:-0.1 1 10 100}
  done
fi
if [ "$mode" = multiclass ] || [ "$mode" = all ]; then
  header "veskmc against liblinear-train -s 4"
  mapfile -t sets < <(multiclass_sets)
  for set in "${sets[@]}"; do
    read -r name train test <<< "$set"
    selected "$name" || continue
    [ "$test" = - ] && test=""
    run_set multiclass "$name" "$train" "$test" ${VESK_BENCH_C:-0.1 1 10}
  done
fi
cat "$profile"
echo
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
