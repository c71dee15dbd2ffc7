#!/usr/bin/env bash
# Prediction throughput: veskpredict against Debian's liblinear-predict, side by side in one run, on
# the same example files with equivalent models. A LIBLINEAR model is trained (liblinear-train -s 3:
# -B 1 for two classes, no bias for more) and converted to this toolkit's model file by
# predict_convert_model.py; both programs then predict the same file (into a file, labels only), the
# predicted labels are compared, and each row gives both throughputs (file size over the best wall time
# of REPEAT runs, default 5) and their ratio. Labels can differ only on exact ties of a multi-class
# rule: LIBLINEAR takes the first class in its own label order, veskpredict the lowest class number.
#
#   bench/predict.sh [--quick]
#
# --quick skips the large generated file (about 1.1 GB). Programs come from ${VESK_BUILD:-build/release}
# (targets veskpredict and svmlight_gen); scratch files go to ${VESK_BENCH_DIR:-/tmp/vesk-bench}, the
# shared data sets are unpacked to ${VESK_DATA_DIR:-/tmp/vesk-data}.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=${VESK_BUILD:-$root/build/release}
bin=$build/tools
work=${VESK_BENCH_DIR:-/tmp/vesk-bench}/predict
data=${VESK_DATA_DIR:-/tmp/vesk-data}
repeat=${REPEAT:-5}
quick=${1:-}
mkdir -p "$work" "$data"
bash "$root/../shared/data/unpack.sh" "$data" >/dev/null

# Best wall time of `repeat` runs of the command, in seconds (the shell's own timer: no extra process
# inside the measured span).
best_time() {
  local best="" t TIMEFORMAT=%3R
  for ((r = 0; r < repeat; ++r)); do
    t=$({ time "$@" >/dev/null 2>&1; } 2>&1)
    best=$(awk -v a="$best" -v b="$t" 'BEGIN { print (a == "" || b < a) ? b : a }')
  done
  echo "$best"
}

# Labels 1 / other, as veskpredict writes them for a binary rule (+1 / -1); classes unchanged.
normalise() {  # KIND FILE
  if [ "$1" = binary ]; then awk '{ print ($1 + 0 == 1) ? "+1" : "-1" }' "$2"; else awk '{ print $1 + 0 }' "$2"; fi
}

bench_row() {  # KIND NAME TRAIN TEST
  local kind=$1 name=$2 train=$3 test=$4
  local ll=$work/$name.liblinear vm=$work/$name.vesk
  if [ ! -s "$ll" ] || [ "$ll" -ot "$train" ]; then
    if [ "$kind" = binary ]; then liblinear-train -q -s 3 -B 1 "$train" "$ll" >/dev/null
    else liblinear-train -q -s 3 "$train" "$ll" >/dev/null; fi
  fi
  python3 "$here/predict_convert_model.py" "$ll" "$vm"
  cat "$test" >/dev/null  # both runs read from the page cache
  local tv tl
  tv=$(best_time "$bin/veskpredict" -o "$work/pred.vesk" "$test" "$vm")
  tl=$(best_time liblinear-predict "$test" "$ll" "$work/pred.liblinear")
  local differ
  differ=$(paste -d' ' <(normalise "$kind" "$work/pred.vesk") <(normalise "$kind" "$work/pred.liblinear") |
    awk '$1 != $2 { n++ } END { print n + 0 }')
  local mb
  mb=$(stat -c %s "$test" | awk '{ printf "%.1f", $1 / 1e6 }')
  awk -v name="$name" -v mb="$mb" -v tv="$tv" -v tl="$tl" -v d="$differ" -v n="$(wc -l < "$test")" 'BEGIN {
    printf "| %s | %s | %d | %.1f | %.1f | %.2f | %d |\n", name, mb, n, mb / tv, mb / tl, tl / tv, d }'
}

echo "| file | MB | examples | veskpredict MB/s | liblinear-predict MB/s | ratio | labels differing |"
echo "| --- | ---: | ---: | ---: | ---: | ---: | ---: |"
if [ "$quick" != --quick ]; then
  big=$work/gen-big.test
  if [ ! -s "$big" ]; then
    "$bin/svmlight_gen" --seed 1 --examples 200000 --features 1000000 --nnz 40 \
      --test-examples 2000000 --test-file "$big" "$work/gen-big.train"
  fi
  bench_row binary "generated 2M x 1M, 40 nnz" "$work/gen-big.train" "$big"
  if [ ! -s "$work/gen-mc.test" ]; then
    "$bin/svmlight_gen" --seed 2 --classes 10 --examples 100000 --features 100000 --nnz 60 \
      --test-examples 1000000 --test-file "$work/gen-mc.test" "$work/gen-mc.train"
  fi
  bench_row multiclass "generated 1M x 100k, 60 nnz, 10 classes" "$work/gen-mc.train" "$work/gen-mc.test"
fi
bench_row binary a9a.t "$data/a9a" "$data/a9a.t"
# w8a ends with an empty line, which neither program accepts.
[ -s "$work/w8a" ] || grep -v '^$' "$data/w8a" > "$work/w8a"
bench_row binary w8a "$work/w8a" "$work/w8a"
bench_row binary ijcnn1.t "$data/ijcnn1" "$data/ijcnn1.t"
bench_row binary mushrooms "$data/mushrooms" "$data/mushrooms"
bench_row binary reuters-money-fx.t "$data/reuters-money-fx" "$data/reuters-money-fx.t"
bench_row binary svmguide1.t "$data/svmguide1" "$data/svmguide1.t"
bench_row multiclass letter.scale.t "$data/letter.scale" "$data/letter.scale.t"
bench_row multiclass sector.t.scale "$data/sector.scale" "$data/sector.t.scale"
