#!/usr/bin/env bash
# Side-by-side training runs: veskbin against `liblinear-train -s 3 -B 1` (hinge loss, bias feature 1,
# bias weight regularized: the objective of `veskbin -b 1`) and veskmc against `liblinear-train -s 4`
# (the multi-class hinge), on the shared data sets and on large generated sets. Prints one table row per
# set and C: wall times and their ratio, the primal objectives of both models computed by
# bench/objective.py from the model files, and the test errors.
#
#   bench/train.sh [binary|multiclass|all] [--quick]
#
# Needs the release build (build/release), Debian's liblinear-tools and python3-sklearn. Scratch files go
# to ${VESK_BENCH_DIR:-/tmp/vesk-bench}; the data sets are unpacked there from ../shared/data.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
bin=$root/build/release/tools
work=${VESK_BENCH_DIR:-/tmp/vesk-bench}
data_src=$root/../shared/data
mode=${1:-all}
quick=${2:-}
mkdir -p "$work/data" "$work/models"
bash "$data_src/unpack.sh" "$work/data" >/dev/null

now() { date +%s.%N; }
seconds() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", b - a }'; }

# Binary labels as +1/-1 (mushrooms is labelled 1/2, svmguide1 0/1); both tools read the same file.
to_pm1() {  # SRC DEST POSITIVE-LABEL
  awk -v pos="$3" '{ $1 = ($1 + 0 == pos + 0) ? "+1" : "-1"; print }' "$1" > "$2"
}
# Classes 1..k (mnist is labelled 0..9).
shift_labels() { awk '{ $1 = $1 + 1; print }' "$1" > "$2"; }

vesk_test_error() {  # TEST MODEL
  [ -n "$1" ] || { echo "-"; return; }
  "$bin/veskpredict" -e -o /dev/null "$1" "$2" | sed -n 's/^Classification error: \([0-9.]*\)%.*/\1/p' || true
}
liblinear_test_error() {  # TEST MODEL
  [ -n "$1" ] || { echo "-"; return; }
  liblinear-predict "$1" "$2" /dev/null | sed -n 's/^Accuracy = \([0-9.]*\)%.*/\1/p' | awk '{ printf "%.4f", 100 - $1 }'
}

run_pair() {  # KIND NAME C TRAIN TEST
  local kind=$1 name=$2 C=$3 train=$4 test=$5
  local vm=$work/models/$name.$C.vesk lm=$work/models/$name.$C.liblinear t0 t1 t2 t3 obj_args
  if [ "$kind" = binary ]; then
    t0=$(now); "$bin/veskbin" -c "$C" -b 1 -v 0 "$train" "$vm"; t1=$(now)
    liblinear-train -q -s 3 -B 1 -c "$C" "$train" "$lm" >/dev/null; t2=$(now)
    obj_args=(--bias 1)
  else
    t0=$(now); "$bin/veskmc" -c "$C" -v 0 "$train" "$vm"; t1=$(now)
    liblinear-train -q -s 4 -c "$C" "$train" "$lm" >/dev/null; t2=$(now)
    obj_args=()
  fi
  local vt lt vo lo
  vt=$(seconds "$t0" "$t1"); lt=$(seconds "$t1" "$t2")
  vo=$(/usr/bin/python3 "$here/objective.py" "$kind" "$C" "$train" "$vm" "${obj_args[@]}" | cut -d' ' -f1)
  lo=$(/usr/bin/python3 "$here/objective.py" "$kind" "$C" "$train" "$lm" --liblinear "${obj_args[@]}" | cut -d' ' -f1)
  printf '| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |\n' "$name" "$C" "$vt" "$lt" \
    "$(awk -v a="$lt" -v b="$vt" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')" "$vo" "$lo" \
    "$(awk -v a="$vo" -v b="$lo" 'BEGIN { printf "%.4f", a / b }')" \
    "$(vesk_test_error "$test" "$vm")" "$(liblinear_test_error "$test" "$lm")"
}

header() {
  echo
  echo "$1"
  echo
  echo "| set | C | vesk s | liblinear s | speed-up | vesk objective | liblinear objective | objective ratio | vesk test error % | liblinear test error % |"
  echo "| --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: |"
}

binary_sets() {
  local d=$work/data p=$work/prepared
  mkdir -p "$p"
  to_pm1 "$d/mushrooms" "$p/mushrooms" 1
  to_pm1 "$d/svmguide1" "$p/svmguide1" 1
  to_pm1 "$d/svmguide1.t" "$p/svmguide1.t" 1
  echo "a9a $d/a9a $d/a9a.t"
  echo "w8a $d/w8a -"
  echo "ijcnn1 $d/ijcnn1 $d/ijcnn1.t"
  echo "mushrooms $p/mushrooms -"
  echo "svmguide1 $p/svmguide1 $p/svmguide1.t"
  echo "reuters-money-fx $d/reuters-money-fx $d/reuters-money-fx.t"
  if [ -z "$quick" ]; then
    local g=$work/generated
    mkdir -p "$g"
    [ -s "$g/bin1m.train" ] || "$bin/svmlight_gen" --seed 7 --examples 1000000 --features 1000000 --nnz 40 \
      --classes 2 --noise 0.05 --test-examples 100000 --test-file "$g/bin1m.test" "$g/bin1m.train"
    echo "generated-1M-x-1M $g/bin1m.train $g/bin1m.test"
  fi
}

multiclass_sets() {
  local d=$work/data p=$work/prepared
  mkdir -p "$p"
  shift_labels "$d/mnist.scale.t" "$p/mnist.scale.t"
  echo "news20.t $d/news20.t -"
  echo "sector $d/sector.scale $d/sector.t.scale"
  echo "letter $d/letter.scale $d/letter.scale.t"
  echo "dna $d/dna.scale $d/dna.scale.t"
  echo "satimage $d/satimage.scale $d/satimage.scale.t"
  echo "mnist.t(+1) $p/mnist.scale.t -"
  if [ -z "$quick" ]; then
    local g=$work/generated
    mkdir -p "$g"
    [ -s "$g/mc500k.train" ] || "$bin/svmlight_gen" --seed 11 --examples 500000 --features 100000 --nnz 40 \
      --classes 20 --noise 0.05 --test-examples 50000 --test-file "$g/mc500k.test" "$g/mc500k.train"
    echo "generated-500k-20-classes $g/mc500k.train $g/mc500k.test"
  fi
}

echo "# $(date -u +%Y-%m-%d), $(nproc) cores; vesk: default stopping (TolRel 0.01), LIBLINEAR: default -e"
if [ "$mode" = binary ] || [ "$mode" = all ]; then
  header "veskbin -b 1 against liblinear-train -s 3 -B 1"
  binary_sets | while read -r name train test; do
    [ "$test" = - ] && test=""
    for C in 0.1 1 10 100; do run_pair binary "$name" "$C" "$train" "$test"; done
  done
fi
if [ "$mode" = multiclass ] || [ "$mode" = all ]; then
  header "veskmc against liblinear-train -s 4"
  multiclass_sets | while read -r name train test; do
    [ "$test" = - ] && test=""
    for C in 0.1 1 10; do run_pair multiclass "$name" "$C" "$train" "$test"; done
  done
fi
