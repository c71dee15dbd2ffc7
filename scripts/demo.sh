#!/usr/bin/env bash
# A short tour of the toolkit: installs what a fresh Debian machine lacks to build (as root, from
# Debian's archive), builds the tools of the release tree (when they are not up to date), generates
# a small binary set and a 4-class set with svmlight_gen (training and test files), chooses C for the
# binary set by cross-validation with veskcv, trains veskbin and veskmc, scores the test sets with
# veskpredict -e, and prints the test errors. Scratch files go to build/demo.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build/release
bin=$build/tools
work=$root/build/demo

step() { printf '\n== %s\n' "$*"; }

. "$root/scripts/install_missing.sh"
install_missing cmake make g++ zlib1g-dev liblzma-dev libbz2-dev

# The build is incremental: it only compiles what changed since the last run.
step "Building the tools in build/release"
mkdir -p "$work"
if ! { [[ -f $build/CMakeCache.txt ]] ||
          cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DVESK_BUILD_MEX=OFF; } >"$work/build.log" 2>&1 ||
   ! cmake --build "$build" --target veskbin veskmc veskpredict veskcv svmlight_gen -j "$(nproc)" >>"$work/build.log" 2>&1; then
  cat "$work/build.log"
  echo "The build failed; its log is build/demo/build.log." >&2
  exit 1
fi

step "Generating data in build/demo"
"$bin/svmlight_gen" --seed 1 --examples 20000 --features 1000 --nnz 20 --noise 0.05 \
  --test-examples 5000 --test-file "$work/binary.test" "$work/binary.train"
"$bin/svmlight_gen" --seed 2 --examples 10000 --features 200 --nnz 15 --classes 4 --noise 0.05 \
  --test-examples 2500 --test-file "$work/classes.test" "$work/classes.train"
echo "binary:  20000 training and 5000 test examples, 1000 features, labels +1/-1"
echo "classes: 10000 training and 2500 test examples, 200 features, labels 1..4"

# The last progress line and the stopping condition of a training run.
summary() { grep -E '^ *[0-9]+: tim=|^Stopping condition|^Training error' | tail -n 3; }

step "veskcv -v 0 -k 3 -c 0.1,1,10 -b 1 binary.train"
"$bin/veskcv" -v 0 -k 3 -c 0.1,1,10 -b 1 "$work/binary.train"

step "veskbin -c 10 -b 1 binary.train binary.model"
"$bin/veskbin" -c 10 -b 1 "$work/binary.train" "$work/binary.model" | summary
step "veskpredict -e -o binary.pred binary.test binary.model"
"$bin/veskpredict" -e -o "$work/binary.pred" "$work/binary.test" "$work/binary.model" | grep -A1 'Classification error' || true

step "veskmc -c 10 classes.train classes.model"
"$bin/veskmc" -c 10 "$work/classes.train" "$work/classes.model" | summary
step "veskpredict -e -o classes.pred classes.test classes.model"
"$bin/veskpredict" -e -o "$work/classes.pred" "$work/classes.test" "$work/classes.model" | grep -A1 'Classification error' || true

step "Done"
echo "Programs (veskbin, veskmc, veskpredict, veskcv, svmlight_gen): $bin"
echo "Data sets, models, predictions and the build log: $work"
