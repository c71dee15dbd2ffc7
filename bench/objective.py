#!/usr/bin/python3
"""Primal objective of a trained linear rule on a training file, for the side-by-side training runs.

    objective.py binary|multiclass C TRAIN_FILE MODEL_FILE [--liblinear] [--bias X0]

Reads a model file of this toolkit (binary: d weights then the bias line; multi-class: d lines of one
weight per class) or, with --liblinear, a LIBLINEAR model file, and prints
    binary:      0.5*(|w|^2 + w0^2) + C * sum_i max(0, 1 - y_i*(w.x_i + X0*w0))
    multiclass:  0.5*|W|^2 + C * sum_i max(0, max_{j != y_i} (1 + w_j.x_i - w_{y_i}.x_i))
and the training error. The binary objective counts the bias weight in the norm, as both trainers do
(LIBLINEAR with -B X0). Binary labels: +1 is positive, anything else negative.
"""
import sys

import numpy as np
from sklearn.datasets import load_svmlight_file


def read_vesk_model(path, kind):
    rows = [line.split() for line in open(path)]
    values = np.array([[float(v) for v in row] for row in rows])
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
        weights = np.array([[float(v) for v in line.split()] for line in f])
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


def main():
    kind, C, train, model = sys.argv[1], float(sys.argv[2]), sys.argv[3], sys.argv[4]
    liblinear = "--liblinear" in sys.argv
    x0 = float(sys.argv[sys.argv.index("--bias") + 1]) if "--bias" in sys.argv else 0.0
    X, y = load_svmlight_file(train)
    w, w0, labels = (read_liblinear_model if liblinear else read_vesk_model)(model, kind)
    d = X.shape[1]
    if w.shape[0] < d:
        w = np.vstack([w, np.zeros((d - w.shape[0],) + w.shape[1:])]) if w.ndim > 1 else np.concatenate([w, np.zeros(d - w.shape[0])])
    w = w[:d]
    if kind == "binary":
        yy = np.where(y == 1, 1.0, -1.0)
        margins = yy * (X @ w + x0 * w0)
        loss = np.maximum(0.0, 1.0 - margins).sum()
        objective = 0.5 * (w @ w + w0 * w0) + C * loss
        errors = int((margins <= 0).sum())
    else:
        scores = np.asarray(X @ w)
        column = {label: k for k, label in enumerate(labels)}
        own = np.array([column[int(v)] for v in y])
        n = len(y)
        own_score = scores[np.arange(n), own]
        others = scores + 1.0
        others[np.arange(n), own] = -np.inf
        loss = np.maximum(0.0, others.max(axis=1) - own_score).sum()
        objective = 0.5 * float((w * w).sum()) + C * loss
        errors = int((others.max(axis=1) - 1.0 >= own_score).sum())
    print(f"{objective:.6f} {errors}")


if __name__ == "__main__":
    main()
