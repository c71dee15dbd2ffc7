#!/usr/bin/env bash
# install_test.sh BUILD_DIR FILE...: `cmake --install BUILD_DIR --prefix P` into a fresh folder P must
# write nothing outside P (every file of its manifest lies under P) and put there exactly the FILEs
# (paths relative to P): the programs running from there, each manual page the one of its program.
# (The Python suite imports the package installed under a prefix.)
set -euo pipefail
build=$1
shift
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT

fail() { echo "$*" >&2; exit 1; }

cmake --install "$build" --prefix "$prefix" >/dev/null
outside=$(awk -v inside="$prefix/" 'index($0, inside) != 1' "$build/install_manifest.txt")
[[ -z $outside ]] || fail "cmake --install wrote outside its prefix $prefix:"$'\n'"$outside"

expected=$(printf '%s\n' "$@" | sort)
installed=$(cd "$prefix" && find . -type f -printf '%P\n' | sort)
if [[ $installed != "$expected" ]]; then
  echo "Installed files differ from the expected ones (< expected, > installed):" >&2
  diff <(echo "$expected") <(echo "$installed") >&2 || true
  exit 1
fi

# (Leaks are not looked for here: in a sanitizer tree MPI's library keeps memory the leak checker reports.)
for program in "$prefix"/bin/*; do
  [[ -x $program ]] || fail "$program is not executable"
  ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0 "$program" --help >/dev/null ||
    fail "$program --help failed once installed"
done

for page in "$prefix"/share/man/man1/*.1; do
  [[ -e $page ]] || continue
  name=$(basename "$page" .1)
  [[ -e $prefix/bin/$name ]] || fail "$page documents no installed program"
  grep -q "^\.TH ${name^^} \"1\"" "$page" || fail "$page is not the manual page of $name"
  grep -q '^\.SH DESCRIPTION' "$page" || fail "$page has no description"
done
