"""Training files and the programs' model files."""
import os
import stat
import tempfile
import warnings

import numpy as np
import scipy.sparse as sp
from sklearn.utils.validation import check_is_fitted

from . import _vesk
from ._classifier import _threads


def load_svmlight(path, n_features=None, n_jobs=1):
    """Reads an SVM^light training file (plain or compressed) with the programs' loader.

    Returns (X, y): X a scipy.sparse.csr_matrix of one row per line and y the labels as float64. X has
    as many columns as the largest feature index, or n_features (not fewer), so that a test file
    matches its training file. The file is held to the rules of the training programs (indices strictly
    ascending from 1, finite values, ...); a file they refuse raises ValueError with the reason. A data
    set that the loader keeps as a full matrix (dense data) comes back with its non-zeros only. n_jobs
    threads read a plain file (``-p`` of the programs; None is 1, -1 every core), with the same result
    and the same reasons as one.
    """
    indptr, indices, data, labels, largest_index, warning = _vesk.load_svmlight(os.fsdecode(os.fspath(path)),
                                                                              _threads(n_jobs))
    if warning:
        warnings.warn(warning)
    if n_features is None:
        n_features = largest_index
    elif n_features < largest_index:
        raise ValueError(f"{os.fsdecode(os.fspath(path))} has feature index {largest_index}, more than "
                         f"n_features={n_features}.")
    X = sp.csr_matrix((data, indices, indptr), shape=(len(labels), n_features))
    return X, labels


def save_model(model, path):
    """Writes a fitted VeskClassifier as the programs' model file, which veskpredict applies.

    Two classes: the binary model file (the weights, then the bias, one per line); more: the
    multi-class model file (one line per feature, one weight per class). Every number is written as
    "%.20f", as the programs write it. The file is written beside the target and renamed over it only
    after a complete write, so that a failure leaves an existing model as it was; a symbolic link is
    followed, and a device such as /dev/null is written directly.
    """
    check_is_fitted(model)
    coef = np.asarray(model.coef_)
    if coef.shape[0] == 1:
        lines = [f"{w:.20f}\n" for w in coef[0]] + [f"{float(model.intercept_[0]):.20f}\n"]
    else:
        if np.any(np.asarray(model.intercept_) != 0):
            raise ValueError("The multi-class model file holds no bias; this model has one.")
        lines = ["".join(f"{w:.20f} " for w in row) + "\n" for row in coef.T]
    _write_replacing(os.fspath(path), "".join(lines))


def load_model(path, classes=None):
    """Reads a model file of veskbin or veskmc (or of save_model) into a fitted VeskClassifier.

    The file does not record the labels: the classes are those of the programs, -1 and 1 for a binary
    rule and 1..M for a rule of M classes, unless `classes` (sorted as a fit sorts them) names them.
    A file whose lines do not all hold the same count of numbers raises ValueError naming the line, and
    so does one whose last line has no newline (the programs end every line with one: such a file was
    cut short).
    """
    from ._classifier import VeskClassifier

    rows = _read_numbers(os.fspath(path))
    binary = len(rows[0]) == 1
    weights = np.array(rows, dtype=np.float64)
    model = VeskClassifier()
    if binary:
        model.coef_ = weights[:-1, 0].reshape(1, -1)
        model.intercept_ = weights[-1:, 0].copy()
        default_classes = np.array([-1, 1])
    else:
        model.coef_ = np.ascontiguousarray(weights.T)
        model.intercept_ = np.zeros(weights.shape[1])
        default_classes = np.arange(1, weights.shape[1] + 1)
    model.classes_ = default_classes if classes is None else np.asarray(classes)
    if len(model.classes_) != len(default_classes):
        raise ValueError(f"{path}: the model has {len(default_classes)} classes, classes names {len(model.classes_)}.")
    model.n_features_in_ = model.coef_.shape[1]
    return model


def _read_numbers(path):
    rows = []
    with open(path, encoding="ascii", errors="replace") as f:
        for line_no, line in enumerate(f, 1):
            try:
                row = [float(token) for token in line.split()]
            except ValueError:
                raise ValueError(f"{path}, line {line_no}: not a number.") from None
            if not row:
                raise ValueError(f"{path}, line {line_no}: holds no number.")
            if rows and len(row) != len(rows[0]):
                raise ValueError(f"{path}, line {line_no}: {len(row)} numbers, the lines before hold {len(rows[0])}.")
            if not all(np.isfinite(row)):
                raise ValueError(f"{path}, line {line_no}: a weight that is not a finite number.")
            rows.append(row)
    if not rows:
        raise ValueError(f"{path}: empty model file.")
    if not line.endswith("\n"):
        raise ValueError(f"{path} does not end with a newline; it looks cut short.")
    return rows


def _write_replacing(path, text):
    target = os.path.realpath(path)
    try:
        mode = os.stat(target).st_mode
    except FileNotFoundError:
        mode = None
    if mode is not None and not stat.S_ISREG(mode):
        with open(target, "w", encoding="ascii") as f:
            f.write(text)
        return
    if mode is None:
        umask = os.umask(0)
        os.umask(umask)
        mode = 0o666 & ~umask
    fd, temp = tempfile.mkstemp(dir=os.path.dirname(target) or ".", prefix=os.path.basename(target) + ".")
    try:
        with os.fdopen(fd, "w", encoding="ascii") as f:
            os.fchmod(f.fileno(), stat.S_IMODE(mode))
            f.write(text)
            f.flush()
            os.fsync(f.fileno())
        os.replace(temp, target)
    except BaseException:
        os.unlink(temp)
        raise
