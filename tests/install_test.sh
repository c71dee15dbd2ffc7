#!/usr/bin/env bash
# install_test.sh BUILD_DIR FILE...: `cmake --install BUILD_DIR` into a fresh prefix must put there
# exactly the FILEs (paths relative to the prefix), the programs among them runnable.
set -euo pipefail
build=$1
shift
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT

cmake --install "$build" --prefix "$prefix" >/dev/null
expected=$(printf '%s\n' "$@" | sort)
installed=$(cd "$prefix" && find . -type f -printf '%P\n' | sort)
if [[ $installed != "$expected" ]]; then
  echo "Installed files differ from the expected ones (< expected, > installed):" >&2
  diff <(echo "$expected") <(echo "$installed") >&2 || true
  exit 1
fi
for program in "$prefix"/bin/*; do
  [[ -x $program ]] || { echo "$program is not executable" >&2; exit 1; }
done
"$prefix/bin/svmlight_gen" --help >/dev/null
