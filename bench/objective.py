#!/usr/bin/python3
"""Primal objective of trained linear rules on a training file, for the side-by-side training runs.

    objective.py binary|multiclass TRAIN_FILE [--bias X0] C MODEL_FILE [C MODEL_FILE ...]

The training file is read once; each MODEL_FILE is evaluated with its own C, and one line
"objective training_errors" is printed per model, in the order given ("missing -" for a model
file that does not exist). A model file is either this
toolkit's (binary: d weights then the bias line; multi-class: d lines of one weight per class) or a
LIBLINEAR model file, told apart by LIBLINEAR's header. The objectives are
    binary:      0.5*(|w|^2 + w0^2) + C * sum_i max(0, 1 - y_i*(w.x_i + X0*w0))
    multiclass:  0.5*|W|^2 + C * sum_i max(0, max_{j != y_i} (1 + w_j.x_i - w_{y_i}.x_i))
The binary objective counts the bias weight in the norm, as both trainers do (LIBLINEAR with -B X0);
it is the Q_P that veskbin prints. Binary labels: +1 is positive, anything else negative. A training
error is a margin <= 0 (binary) or a rival class scoring at least as high as the own class.
"""
import os
import sys

import numpy as np
from sklearn.datasets import load_svmlight_file


def is_liblinear_model(path):
    with open(path) as f:
        return f.readline().startswith("solver_type")


def read_vesk_model(path, kind):
    values = np.loadtxt(path, ndmin=2)
    if kind == "binary":
        return values[:-1, 0], values[-1, 0], None
    return values, 0.0, list(range(1, values.shape[1] + 1))


def read_liblinear_model(path, kind):
    with open(path) as f:
        header = {}
        for line in f:
            if line.strip() == "w":
                break
            key, *rest = line.split()
            header[key] = rest
        weights = np.loadtxt(f, ndmin=2)
    labels = [int(v) for v in header["label"]]
    bias = float(header["bias"][0])
    if kind == "binary":
        w = weights[:, 0]
        sign = 1.0 if labels[0] == 1 else -1.0  # LIBLINEAR's first label is its positive side
        if bias > 0:  # the last weight belongs to the constant feature of value `bias`
            return sign * w[:-1], sign * w[-1], None
        return sign * w, 0.0, None
    if bias > 0:
        weights = weights[:-1]
    return weights, 0.0, labels


def fit_rows(w, d):
    """Weights padded with zeros or cut to the d features of the training file."""
    if w.shape[0] < d:
        w = np.concatenate([w, np.zeros((d - w.shape[0],) + w.shape[1:])])
    return w[:d]


def binary_objective(X, y, C, x0, w, w0):
    margins = np.where(y == 1, 1.0, -1.0) * (X @ w + x0 * w0)
    loss = np.maximum(0.0, 1.0 - margins).sum()
    return 0.5 * (w @ w + w0 * w0) + C * loss, int((margins <= 0).sum())


def multiclass_objective(X, y, C, w, labels):
    scores = np.asarray(X @ w)
    column = {label: k for k, label in enumerate(labels)}
    n = len(y)
    own = np.array([column.get(int(v), -1) for v in y])
    if (own < 0).any():
        raise SystemExit("objective.py: the model has no column for some training labels")
    own_score = scores[np.arange(n), own]
    rivals = scores.copy()
    rivals[np.arange(n), own] = -np.inf
    best_rival = rivals.max(axis=1) if w.shape[1] > 1 else np.full(n, -np.inf)
    loss = np.maximum(0.0, 1.0 + best_rival - own_score).sum()
    return 0.5 * float((w * w).sum()) + C * loss, int((best_rival >= own_score).sum())


def main():
    args = sys.argv[1:]
    x0 = 0.0
    if "--bias" in args:
        at = args.index("--bias")
        x0 = float(args[at + 1])
        del args[at:at + 2]
    if len(args) < 4 or len(args) % 2 != 0 or args[0] not in ("binary", "multiclass"):
        raise SystemExit(__doc__)
    kind, train, runs = args[0], args[1], args[2:]
    X, y = load_svmlight_file(train)
    d = X.shape[1]
    for C, model in zip(runs[0::2], runs[1::2]):
        if not os.path.exists(model):  # the trainer failed; the caller reports it
            print("missing -")
            continue
        reader = read_liblinear_model if is_liblinear_model(model) else read_vesk_model
        w, w0, labels = reader(model, kind)
        w = fit_rows(w, d)
        if kind == "binary":
            objective, errors = binary_objective(X, y, float(C), x0, w, w0)
        else:
            objective, errors = multiclass_objective(X, y, float(C), w, labels)
        print(f"{objective:.6f} {errors}")


if __name__ == "__main__":
    main()
