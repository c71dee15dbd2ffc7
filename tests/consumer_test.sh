#!/usr/bin/env bash
# consumer_test.sh BUILD_DIR SOURCE_DIR: a program of another project, built against a temporary
# install of the tree once through find_package(vesk) (the static library) and once through
# pkg-config (the shared one), trains on a generated file, writes the model file through the
# library, reads it back and predicts a test file with the library; both builds must give the same
# answer and the same model file, with few test errors, and veskpredict must apply the file alike.
set -euo pipefail
build=$1
source=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cmake --install "$build" --prefix "$work/prefix" >/dev/null
"$work/prefix/bin/svmlight_gen" --seed 3 --examples 2000 --features 50 --nnz 8 --noise 0 --test-examples 500 \
  --test-file "$work/test.txt" "$work/train.txt" >/dev/null

cmake -S "$source/tests/consumer" -B "$work/cmake" -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
cmake --build "$work/cmake" >/dev/null
by_cmake=$("$work/cmake/consumer" "$work/train.txt" "$work/test.txt" "$work/cmake.model")

export PKG_CONFIG_PATH
PKG_CONFIG_PATH=$(dirname "$(find "$work/prefix" -name vesk.pc)")
read -r -a flags <<<"$(pkg-config --cflags --libs vesk)"
c++ "$source/tests/consumer/consumer.cpp" "${flags[@]}" -Wl,-rpath,"$(pkg-config --variable=libdir vesk)" \
  -o "$work/consumer_pc"
by_pkg_config=$("$work/consumer_pc" "$work/train.txt" "$work/test.txt" "$work/pkg-config.model")

echo "$by_cmake"
if [[ $by_cmake != "$by_pkg_config" ]]; then
  echo "pkg-config build: $by_pkg_config" >&2
  exit 1
fi
cmp "$work/cmake.model" "$work/pkg-config.model"
[[ $by_cmake =~ test\ error\ ([0-9]+)\ of\ 500 ]] || exit 1
errors=${BASH_REMATCH[1]}
(( errors < 100 )) || { echo "too many test errors" >&2; exit 1; }
# The program's own predictions of the file the library wrote: the same count of errors.
report=$("$work/prefix/bin/veskpredict" -e "$work/test.txt" "$work/cmake.model" | grep "Classification error")
[[ $report == *"($errors/500)"* ]] || { echo "veskpredict: $report" >&2; exit 1; }
