"""installed_package_check.py FOLDER: the package `vesk` that this interpreter imports is the one
installed in FOLDER, and it trains (a tiny two-class fit that must predict its own examples)."""
import os
import sys

import vesk

folder = os.path.realpath(sys.argv[1])
if os.path.commonpath([folder, os.path.realpath(vesk.__file__)]) != folder:
    sys.exit(f"vesk is imported from {vesk.__file__}, not from {folder}")
X = [[1.0, 0.0], [0.0, 1.0], [1.0, 0.2], [0.1, 1.0]]
y = [1, 2, 1, 2]
predicted = list(vesk.VeskClassifier(C=10).fit(X, y).predict(X))
if predicted != y:
    sys.exit(f"the installed package predicts {predicted} for the labels {y} of its training set")
