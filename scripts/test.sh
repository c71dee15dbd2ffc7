#!/usr/bin/env bash
# The whole test suite: installs what a fresh Debian machine lacks (as root, from Debian's archive),
# builds the release tree and the sanitizer trees, and runs every test with CTest.
#   release                      every test, the Octave tests of the MATLAB modules included, then the
#                                Python package's tests (pytest, with Debian's python3), then pip's
#                                install of the package into a throw-away virtual environment
#   AddressSanitizer + UBSan     every C++ test but veskbin-mpi's under mpirun (label "mpi"), whose
#                                MPI library keeps memory that the leak checker would report, and the
#                                Python package's tests
#   ThreadSanitizer              the tests of the worker threads (label "threads")
#   fuzz (clang, ASan + UBSan)   each libFuzzer harness of tests/fuzz for 30 s (skipped without clang)
# Exits non-zero on the first failure, and fails at the end if the run changed a folder of the system
# where Python finds packages or where an install would put the programs.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(cmake make g++ clang libclang-rt-dev libgtest-dev octave liboctave-dev zlib1g-dev liblzma-dev libbz2-dev
          xz-utils bzip2 python3-dev pybind11-dev python3-pybind11 python3-numpy python3-scipy python3-sklearn
          python3-pandas python3-pytest python3-matplotlib python3-pip python3-setuptools python3-wheel
          python3-venv help2man openmpi-bin libopenmpi-dev)
. scripts/install_missing.sh
install_missing "${packages[@]}"

# The tests write only to the build trees and to temporary folders: the caches and settings that the
# programs they run keep in the home folder (pip, matplotlib) go to a throw-away folder too.
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
export XDG_CACHE_HOME=$scratch/cache XDG_CONFIG_HOME=$scratch/config
system_folders=($(/usr/bin/python3 -c 'import site; print(*site.getsitepackages(), site.getusersitepackages())')
                /usr/local/bin /usr/local/share/man /usr/local/lib/vesk)
system_listing() { find "${system_folders[@]}" -printf '%p %s %T@\n' 2>/dev/null | sort || true; }
system_listing > "$scratch/system.before"

jobs=$(nproc)
# The Python package's tests on TREE, with the interpreter its package was built for (Debian's python3,
# which python3-numpy, python3-scipy and python3-sklearn serve; another python3 may come first on
# PATH), in the environment VAR=VALUE... pytest exits 5 when it collects no test: a failure here, as
# is a package that was not built.
run_pytest() {  # run_pytest TREE [VAR=VALUE...]
  local tree=$1 python status=0
  shift
  python=$(sed -n 's/^VESK_PYTHON_EXECUTABLE:FILEPATH=//p' "$tree/CMakeCache.txt")
  if [ -z "$python" ] || ! compgen -G "$tree/python/vesk/_vesk*.so" > /dev/null; then
    echo "The Python package was not built in $tree (see its CMake output)." >&2
    return 1
  fi
  env "$@" VESK_BUILD_DIR="$PWD/$tree" PYTHONDONTWRITEBYTECODE=1 \
    "$python" -m pytest -p no:cacheprovider -q tests/python || status=$?
  if ((status == 5)); then echo "pytest collected no test in tests/python." >&2; fi
  return "$status"
}

build() {  # build DIR CMAKE-ARGS...
  local dir=$1
  shift
  cmake -S . -B "$dir" "$@"
  cmake --build "$dir" -j "$jobs"
}

build build/release -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=ON -DVESK_BUILD_MEX=ON -DVESK_BUILD_PYTHON=ON
ctest --test-dir build/release --output-on-failure -j "$jobs"

run_pytest build/release
tests/pip_install_test.sh

build build/asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVESK_SANITIZE=address,undefined -DBUILD_TESTING=ON -DVESK_BUILD_MEX=OFF
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build/asan --output-on-failure -j "$jobs" -LE mpi
# The interpreter is not instrumented: the sanitizers' runtimes are preloaded, and its own allocations
# at exit are not reported as leaks.
run_pytest build/asan LD_PRELOAD="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libubsan.so)" \
  ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1

build build/tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVESK_SANITIZE=thread -DBUILD_TESTING=ON -DVESK_BUILD_MEX=OFF
# ThreadSanitizer needs the classic address-space layout on kernels with many random mmap bits.
TSAN_OPTIONS=halt_on_error=1 setarch "$(uname -m)" -R \
  ctest --test-dir build/tsan --output-on-failure -j "$jobs" -L threads

if command -v clang++ >/dev/null; then
  CC=clang CXX=clang++ cmake -S . -B build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVESK_SANITIZE=address,undefined \
    -DVESK_BUILD_FUZZ=ON -DBUILD_TESTING=OFF -DVESK_BUILD_MEX=OFF -DVESK_BUILD_PYTHON=OFF
  cmake --build build/fuzz -j "$jobs" --target vesk_fuzzers
  ctest --test-dir build/fuzz --output-on-failure -j "$jobs" -L fuzz
else
  echo "clang++ not found: the fuzz harnesses are skipped."
fi

system_listing > "$scratch/system.after"
if ! diff "$scratch/system.before" "$scratch/system.after" > "$scratch/system.diff"; then
  echo "The tests changed these system folders (< before, > after):" >&2
  cat "$scratch/system.diff" >&2
  exit 1
fi
echo "All tests passed."
