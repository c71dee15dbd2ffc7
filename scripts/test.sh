#!/usr/bin/env bash
# The whole test suite: installs what a fresh Debian machine lacks (as root, from Debian's archive),
# builds the release tree and the sanitizer trees, and runs every test with CTest.
#   release                      every test, the Octave tests of the MATLAB modules included
#   AddressSanitizer + UBSan     every C++ test
#   ThreadSanitizer              the tests of the worker threads (label "threads")
# Exits non-zero on the first failure.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(cmake make g++ libgtest-dev octave liboctave-dev zlib1g-dev liblzma-dev libbz2-dev xz-utils bzip2)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  if [ "$(id -u)" -ne 0 ]; then
    echo "These packages are missing; run as root to install them: ${missing[*]}" >&2
    exit 1
  fi
  apt-get update
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
fi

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

echo "All tests passed."
