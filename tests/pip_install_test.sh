#!/usr/bin/env bash
# pip_install_test.sh [PYTHON]: `pip install --no-build-isolation .` in a copy of the source tree (its
# build trees left out, so that nothing an earlier build left there ends up in the package) builds the
# package and installs it into a throw-away virtual environment of PYTHON (by default Debian's
# /usr/bin/python3) that sees the system's numpy, scipy and scikit-learn; the package imported there
# is the environment's own and trains. pip asks no index and keeps no cache: everything is written
# inside the temporary folder.
set -euo pipefail
python=${1:-/usr/bin/python3}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
venv=$scratch/venv

mkdir "$scratch/source"
tar -C "$(dirname "$0")/.." --exclude=./build --exclude=./.git -cf - . | tar -C "$scratch/source" -xf -
"$python" -m venv --system-site-packages "$venv"
(cd "$scratch/source" && PIP_NO_CACHE_DIR=1 "$venv/bin/python" -m pip install --quiet --no-build-isolation --no-index .)
PYTHONDONTWRITEBYTECODE=1 "$venv/bin/python" -c '
import os, sys, vesk
venv = os.path.realpath(sys.argv[1])
if os.path.commonpath([venv, os.path.realpath(vesk.__file__)]) != venv:
    sys.exit(f"vesk is imported from {vesk.__file__}, not from the virtual environment {venv}")
X, y = [[1.0, 0.0], [0.0, 1.0], [1.0, 0.2], [0.1, 1.0]], [1, 2, 1, 2]
predicted = list(vesk.VeskClassifier(C=10).fit(X, y).predict(X))
if predicted != y:
    sys.exit(f"the installed package predicts {predicted} for the labels {y} of its training set")
' "$venv"
echo "pip installed a working package into a virtual environment."
