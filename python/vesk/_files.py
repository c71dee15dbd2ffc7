"""Training files and the programs' model files."""
import os
import warnings

import numpy as np
import scipy.sparse as sp
from sklearn.utils.validation import check_array, check_is_fitted, column_or_1d

from . import _vesk
from ._classifier import threads


def load_svmlight(path, n_features=None, n_jobs=1):
    """Reads an SVM^light training file (plain or compressed) with the programs' loader.

    Returns (X, y): X a scipy.sparse.csr_matrix of one row per line and y the labels as float64. X has
    as many columns as the largest feature index, or n_features (not fewer), so that a test file
    matches its training file. The file is held to the rules of the training programs (indices strictly
    ascending from 1, finite values, ...); a file they refuse raises ValueError with the reason. A data
    set that the loader keeps as a full matrix (dense data) comes back with its non-zeros only. The
    loader's warnings (a tab between features, ...) are issued as Python warnings. n_jobs threads read
    a plain file (``-p`` of the programs, n_jobs read as the estimators read it: None is 1, -1 every
    core, -2 all but one, ...), with the same result and the same reasons as one.
    """
    return load_svmlight_files([path], n_features=n_features, n_jobs=n_jobs)


def load_svmlight_files(paths, n_features=None, n_jobs=1):
    """Reads several SVM^light files as load_svmlight does; returns [X1, y1, X2, y2, ...].

    Every X has the same number of columns, the largest feature index of all files (or n_features,
    not fewer), as scikit-learn's load_svmlight_files gives them: a test file whose examples use
    fewer features still fits the model trained on the training file.
    """
    paths = list(paths)
    jobs = threads(n_jobs)
    read = [_read_svmlight(path, jobs) for path in paths]
    largest_index = max((r[4] for r in read), default=0)
    if n_features is None:
        n_features = largest_index
    elif n_features < largest_index:
        path = paths[[r[4] for r in read].index(largest_index)]
        raise ValueError(f"{os.fsdecode(os.fspath(path))} has feature index {largest_index}, more than "
                         f"n_features={n_features}.")
    files = []
    for indptr, indices, data, labels, _ in read:
        files += [sp.csr_matrix((data, indices, indptr), shape=(len(labels), n_features)), labels]
    return files


def _read_svmlight(path, jobs):
    indptr, indices, data, labels, largest_index, warning = _vesk.load_svmlight(os.fsdecode(os.fspath(path)), jobs)
    if warning:
        warnings.warn(warning)
    return indptr, indices, data, labels, largest_index


def dump_svmlight(X, y, path):
    """Writes the examples X (dense or scipy.sparse, one row per example) and their labels y as an
    SVM^light file that the programs and load_svmlight read: one line "label index:value ..." per
    row, one-based indices, the stored entries of a sparse X (the non-zeros of a dense one), every
    value in the shortest form that reads back as the same float64. A name ending in .gz, .xz or .bz2
    compresses the file. The labels must be integers, as the programs read them; values must be
    finite. A file that cannot be written raises the OSError of its error.
    """
    X = check_array(X, accept_sparse="csr", dtype=np.float64, force_all_finite=False, ensure_min_samples=0)
    X = sp.csr_matrix(X)
    if not X.has_canonical_format:
        X = X.copy()
        X.sum_duplicates()
    y = column_or_1d(y, warn=True)
    y = np.ascontiguousarray(y, dtype=np.float64)
    index_type = np.int64 if np.int64 in (X.indptr.dtype, X.indices.dtype) else np.int32
    _vesk.dump_svmlight(np.ascontiguousarray(X.indptr, dtype=index_type),
                        np.ascontiguousarray(X.indices, dtype=index_type), np.ascontiguousarray(X.data), y,
                        X.shape[0], X.shape[1], os.fsdecode(os.fspath(path)))


def save_model(model, path):
    """Writes a fitted VeskClassifier as the programs' model file, which veskpredict applies.

    Two classes: the binary model file (the weights, then the bias, one per line); more: the
    multi-class model file (one line per feature, one weight per class). The library's writer writes
    it as the programs do, every number as "%.20f". The file is written beside the target and renamed
    over it only after a complete write, so that a failure leaves an existing model as it was; a
    symbolic link is followed, and a device such as /dev/null is written directly. A file that
    cannot be written raises the OSError of its error.
    """
    check_is_fitted(model)
    coef = np.ascontiguousarray(model.coef_, dtype=np.float64)
    if coef.shape[0] == 1:
        bias = float(model.intercept_[0])
    else:
        if np.any(np.asarray(model.intercept_) != 0):
            raise ValueError("The multi-class model file holds no bias; this model has one.")
        bias = 0.0
    _vesk.save_model(coef, bias, os.fsdecode(os.fspath(path)))


def load_model(path, classes=None):
    """Reads a model file of veskbin or veskmc (or of save_model) into a fitted VeskClassifier.

    The file is read by the library's reader, as veskpredict reads it (compressed files and "-",
    standard input, too). It does not record the labels: the classes are those of the programs, -1
    and 1 for a binary rule and 1..M for a rule of M classes, unless `classes` (sorted as a fit sorts
    them) names them. A file whose lines do not all hold the same count of numbers raises ValueError
    naming the line, and so does one whose last line has no newline (the programs end every line
    with one: such a file was cut short).
    """
    from ._classifier import VeskClassifier

    name = os.fsdecode(os.fspath(path))
    weights, bias, fault = _vesk.read_model(name)
    if fault is not None:
        raise ValueError(_model_fault_text(name, fault))
    model = VeskClassifier()
    if weights.shape[1] == 1:
        model.coef_ = weights[:, 0].reshape(1, -1)
        model.intercept_ = np.array([bias])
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


def _model_fault_text(path, fault):
    """The package's text for a model file that the library's reader refused."""
    line = fault["line"]
    kind = fault["kind"]
    if kind == "column_mismatch":
        if fault["numbers"] == 0:
            return f"{path}, line {line}: {'holds no number' if fault['blank'] else 'not a number'}."
        return f"{path}, line {line}: {fault['numbers']} numbers, the lines before hold {fault['expected']}."
    texts = {
        "empty": f"{path}: empty model file.",
        "no_numbers": f"{path}, line 1: holds no number.",
        "not_finite": f"{path}, line {line}: a weight that is not a finite number.",
        "cut_short": f"{path} does not end with a newline; it looks cut short.",
        "corrupted": f"{path}, line {line}: the file changed while it was read.",
    }
    return texts.get(kind, f"{path}: {fault['reason']}.")
