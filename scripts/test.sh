#!/usr/bin/env bash
# The whole test suite: installs what a fresh Debian machine lacks (as root, from Debian's archive),
# builds the release tree and the sanitizer trees, and runs every test with CTest.
#   release                      every test, the Octave tests of the MATLAB modules included
#   AddressSanitizer + UBSan     every C++ test
#   ThreadSanitizer              the tests of the worker threads (label "threads")
#   fuzz (clang, ASan + UBSan)   each libFuzzer harness of tests/fuzz for 30 s (skipped without clang)
# Exits non-zero on the first failure.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(cmake make g++ clang libclang-rt-dev libgtest-dev octave liboctave-dev zlib1g-dev liblzma-dev libbz2-dev xz-utils
          bzip2)
. scripts/install_missing.sh
install_missing "${packages[@]}"

jobs=$(nproc)
build() {  # build DIR CMAKE-ARGS...
  local dir=$1
  shift
  cmake -S . -B "$dir" "$@"
  cmake --build "$dir" -j "$jobs"
}

build build/release -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=ON -DVESK_BUILD_MEX=ON
ctest --test-dir build/release --output-on-failure -j "$jobs"

build build/asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVESK_SANITIZE=address,undefined -DBUILD_TESTING=ON -DVESK_BUILD_MEX=OFF
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build/asan --output-on-failure -j "$jobs"

build build/tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVESK_SANITIZE=thread -DBUILD_TESTING=ON -DVESK_BUILD_MEX=OFF
# ThreadSanitizer needs the classic address-space layout on kernels with many random mmap bits.
TSAN_OPTIONS=halt_on_error=1 setarch "$(uname -m)" -R \
  ctest --test-dir build/tsan --output-on-failure -j "$jobs" -L threads

if command -v clang++ >/dev/null; then
  CC=clang CXX=clang++ cmake -S . -B build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVESK_SANITIZE=address,undefined \
    -DVESK_BUILD_FUZZ=ON -DBUILD_TESTING=OFF -DVESK_BUILD_MEX=OFF
  cmake --build build/fuzz -j "$jobs" --target vesk_fuzzers
  ctest --test-dir build/fuzz --output-on-failure -j "$jobs" -L fuzz
else
  echo "clang++ not found: the fuzz harnesses are skipped."
fi

echo "All tests passed."
