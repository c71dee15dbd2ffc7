"""The scikit-learn estimator on the library's binary and multi-class trainers."""
import numbers
import warnings

import joblib
import numpy as np
import scipy.sparse as sp
from sklearn.base import BaseEstimator, ClassifierMixin
from sklearn.exceptions import ConvergenceWarning
from sklearn.utils.class_weight import compute_class_weight
from sklearn.utils.extmath import safe_sparse_dot
from sklearn.utils.multiclass import check_classification_targets
from sklearn.utils.validation import _check_sample_weight, check_is_fitted

from . import _vesk

# The solver's exit flags (solver_contract.h).
_EXIT_BUFFER_FULL = -1
_EXIT_MAX_TIME = 4

_METHODS = {"standard": 0, "vesk": 1}
_NO_ARRAY = np.empty(0)
# Positions of the library are 32-bit.
_LARGEST_BUFFER = 2**32 - 1
# The programs' limit of -p.
_LARGEST_THREAD_COUNT = 1024


class VeskClassifier(ClassifierMixin, BaseEstimator):
    """Linear support vector machine trained by the cutting-plane method of the vesk library.

    With two classes it trains the binary rule f(x) = w·x + bias·w0 (``veskbin``), minimising
    0.5·(‖w‖² + w0²) + Σ Cᵢ·max(0, 1 − yᵢ·f(xᵢ)); with more, one weight vector per class and no bias
    (``veskmc``), minimising 0.5·‖W‖² + C·Σ max(0, max over j ≠ yᵢ of 1 + w_j·xᵢ − w_yᵢ·xᵢ). A fit
    trains bit for bit the model that the program trains on the same examples with the same options.

    Parameters
    ----------
    C : float, default=1.0
        Regularization constant, finite and > 0 (``-c``).
    method : {"vesk", "standard"}, default="vesk"
        "vesk" adds a line search between the previous and the new rule (``-m 1``, usually far fewer
        iterations); "standard" is the plain cutting-plane method (``-m 0``).
    tol : float, default=0.01
        Stop when Q_P − Q_D <= tol·|Q_P| (``-r``).
    bias : float, default=1.0
        Value X0 of the constant bias feature of the binary rule (``-b``); 0 trains no bias. The
        multi-class rule has no bias.
    max_planes : int, default=2000
        Size of the cutting-plane buffer, the largest number of iterations (``-s``).
    max_time : float or None, default=None
        Stop after this many seconds of training (``-t``); None for no limit.
    class_weight : dict, "balanced" or None, default=None
        Weight of each class, as LinearSVC reads it: a dict from label to weight (classes left out
        weigh 1), "balanced" for n_samples / (n_classes · count of the class), None for 1. The
        constant of example i is C times its class's weight times sample_weight[i].
    n_jobs : int or None, default=1
        Worker threads of the trainers on sparse data (``-p`` of veskbin and veskmc), as joblib reads
        it: None and 1 one thread, -1 every core, -2 all but one, and so on; at most 1024.
    verbose : int, default=0
        1 (or more) prints a progress line per iteration and the stopping condition to ``sys.stdout``.
    forget_after : int or None, default=None
        Drop a cutting plane whose QP weight has stayed zero for this many iterations in a row
        (``-f``); 0 keeps every plane. None is the programs' default: 10 when the threads train
        several slices of the examples, 0 otherwise (a one-thread fit stays the programs' one-thread
        computation). Fewer planes make the QP solves cheaper; the fit stops at the same tol.
    plane_memory : int or None, default=None
        Megabytes the cutting planes may take stored as vectors on sparse two-class fits on several
        threads (``-M``); past them each new plane is kept as the set of its examples, a bit each,
        which bounds the memory and costs time. None: twice the bytes of the examples; 0: every
        plane that is smaller so. The problem and tol stay the same; the other sums' rounding leads
        the solver to another rule within tol. One thread, dense and multi-class fits ignore it.

    Attributes
    ----------
    classes_ : ndarray of shape (n_classes,)
        The labels, sorted; with two classes the second one is the positive class.
    coef_ : ndarray of shape (1, n_features) or (n_classes, n_features)
    intercept_ : ndarray of shape (1,) or (n_classes,)
        bias·w0 for the binary rule; zeros for the multi-class rule.
    n_iter_ : int
        Iterations of the solver.
    objective_, dual_objective_ : float
        The primal objective Q_P of the rule and the lower bound Q_D of the optimum.
    history_ : dict of ndarray
        The solver's report of every iteration, the zero rule first (the progress lines of
        ``verbose=1``): "iteration", "time" (seconds), "Q_P", "Q_D", "gap" ((Q_P − Q_D)/|Q_P|),
        "active_planes" (planes of non-zero weight) and "training_error" (fraction misclassified).
    """

    def __init__(self, C=1.0, method="vesk", tol=0.01, bias=1.0, max_planes=2000, max_time=None, class_weight=None,
                 n_jobs=1, verbose=0, forget_after=None, plane_memory=None):
        self.C = C
        self.method = method
        self.tol = tol
        self.bias = bias
        self.max_planes = max_planes
        self.max_time = max_time
        self.class_weight = class_weight
        self.n_jobs = n_jobs
        self.verbose = verbose
        self.forget_after = forget_after
        self.plane_memory = plane_memory

    def fit(self, X, y, sample_weight=None):
        """Trains the rule on X (dense or scipy.sparse, one row per example) and the labels y.

        sample_weight, when given, makes the constant of example i C·sample_weight[i] (``-C``), times
        the weight of its class; with more than two classes every example must weigh the same.
        """
        options = self._training_options()
        X, y = self._validate_data(X, y, accept_sparse=("csr", "csc"), dtype=(np.float64, np.float32),
                                   force_all_finite=False)
        labels, classes = class_numbers(y)
        n_classes = len(labels)
        weights = example_weights(self.class_weight, sample_weight, X, y, labels)
        constants = fold_weights(options, weights, n_classes)
        W, bias, stats = _vesk.train(*_matrix_arrays(X), X.shape[0], X.shape[1], classes.astype(np.int64),
                                     n_classes, constants, options)
        self._check_exit(stats)
        self._store_rule(labels, W, bias, X.shape[1], stats)
        self.history_ = history_of(stats)
        return self

    def decision_function(self, X):
        """Scores: w·x + bias·w0 of each example (two classes), or one column per class."""
        check_is_fitted(self)
        X = self._validate_data(X, accept_sparse=("csr", "csc"), dtype=(np.float64, np.float32), reset=False)
        scores = safe_sparse_dot(X, self.coef_.T, dense_output=True) + self.intercept_
        return scores.ravel() if scores.shape[1] == 1 else scores

    def predict(self, X):
        """The class of each example: the positive class when its score is >= 0 (as veskpredict
        decides), or the class of largest score, the first one on a tie."""
        scores = self.decision_function(X)
        if scores.ndim == 1:
            return self.classes_[(scores >= 0).astype(int)]
        return self.classes_[np.argmax(scores, axis=1)]

    def _more_tags(self):
        # The check weighs three classes apart, which the multi-class trainer's one constant C cannot do
        # (fit raises ValueError); the two-class part passes.
        return {"_xfail_checks": {"check_class_weight_classifiers": "unequal class weights need two classes: the "
                                                                    "multi-class trainer has one constant C"}}

    def _store_rule(self, labels, W, bias, n_features, stats):
        """The fitted rule: the weights W (one block of n_features per rule), the bias of a binary rule
        (the multi-class rule has none) and the figures of the training that gave them."""
        n_rules = 1 if len(labels) == 2 else len(labels)
        self.classes_ = labels
        self.coef_ = W.reshape(n_rules, n_features)
        self.intercept_ = np.full(n_rules, bias if n_rules == 1 else 0.0)
        self.n_iter_ = stats["n_iter"]
        self.objective_ = stats["Q_P"]
        self.dual_objective_ = stats["Q_D"]

    def _training_options(self):
        """The parameters as the programs' settings, or ValueError naming the one out of range."""
        options = _vesk.TrainingOptions()
        options.C = _real(self.C, "C", lambda v: 0 < v < np.inf, "a finite number > 0")
        if self.method not in _METHODS:
            raise ValueError(f"method must be one of {sorted(_METHODS)}; got {self.method!r}.")
        options.solver.Method = _METHODS[self.method]
        options.solver.TolRel = _real(self.tol, "tol", lambda v: v >= 0, "a number >= 0")
        options.X0 = _real(self.bias, "bias", np.isfinite, "a finite number")
        options.solver.BufSize = _integer(self.max_planes, "max_planes", 1, _LARGEST_BUFFER)
        if self.max_time is not None:
            options.solver.MaxTime = _real(self.max_time, "max_time", lambda v: v > 0, "a number > 0 or None")
        options.threads = threads(self.n_jobs)
        verbose = int(self.verbose) if isinstance(self.verbose, (bool, np.bool_)) else self.verbose
        options.verbose = _integer(verbose, "verbose", 0, 2**31 - 1) > 0
        if self.forget_after is not None:
            options.forget_after = _integer(self.forget_after, "forget_after", 0, 2**31 - 1)
        if self.plane_memory is not None:
            options.plane_memory = _integer(self.plane_memory, "plane_memory", 0, 2**63 - 1)
        return options

    def _check_exit(self, stats):
        flag = stats["exitflag"]
        if stats["warnings"]:
            warnings.warn(stats["warnings"])
        if flag == _EXIT_BUFFER_FULL:
            warnings.warn(f"Has not converged: the buffer of max_planes={self.max_planes} cutting planes filled "
                          f"before the tolerance was reached.", ConvergenceWarning)
        elif flag == _EXIT_MAX_TIME:
            warnings.warn(f"Has not converged: training stopped at max_time={self.max_time} s.", ConvergenceWarning)


def class_numbers(y):
    """The sorted labels of y and the class number of each example; ValueError for fewer than two classes."""
    check_classification_targets(y)
    labels, classes = np.unique(y, return_inverse=True)
    if len(labels) < 2:
        raise ValueError(f"VeskClassifier needs examples of two classes or more; y holds one class ({labels[0]!r}).")
    return labels, classes


def example_weights(class_weight, sample_weight, X, y, labels):
    """The weight of each example, its class's weight (class_weight as LinearSVC reads it) times its
    sample_weight, or None when neither is given: the examples then share the one constant C."""
    if class_weight is None and sample_weight is None:
        return None
    weights = np.ones(X.shape[0]) if sample_weight is None else _check_sample_weight(sample_weight, X,
                                                                                     dtype=np.float64)
    if not np.all(weights >= 0):
        raise ValueError("sample_weight must be non-negative.")
    if class_weight is not None:
        if not (class_weight == "balanced" or isinstance(class_weight, dict)):
            raise ValueError(f"class_weight must be None, 'balanced' or a dict from label to weight; got "
                             f"{class_weight!r}.")
        per_class = compute_class_weight(class_weight, classes=labels, y=y)
        if not np.all((per_class >= 0) & np.isfinite(per_class)):
            raise ValueError(f"class_weight must give every class a finite weight >= 0; got {class_weight!r}.")
        weights = weights * per_class[np.searchsorted(labels, y)]
    return weights


def fold_weights(options, weights, n_classes):
    """The per-example constants C·weights of the binary trainer (veskbin -C), or None for one constant.
    The multi-class trainer has one constant for all examples: equal weights are folded into
    options.C, unequal ones raise ValueError."""
    if weights is None:
        return None
    if n_classes == 2:
        return np.ascontiguousarray(options.C * weights, dtype=np.float64)
    if np.any(weights != weights[0]):
        raise ValueError("Examples of different weights (sample_weight, class_weight) need two classes: the "
                         "multi-class trainer has one constant C.")
    options.C = _real(options.C * weights[0], "C times the example weight", lambda v: 0 < v < np.inf,
                      "a finite number > 0")
    return None


_HISTORY_COLUMNS = ("iteration", "time", "Q_P", "Q_D", "gap", "active_planes", "training_error")


def history_of(stats):
    """The per-iteration record of a training as a dict of columns (a pandas.DataFrame takes it)."""
    rows = stats["history"]
    columns = {name: rows[:, k].copy() for k, name in enumerate(_HISTORY_COLUMNS)}
    for name in ("iteration", "active_planes"):
        columns[name] = columns[name].astype(np.int64)
    return columns


def _matrix_arrays(X):
    """The arrays the extension reads the examples from, without copying them where it can read them."""
    if not sp.issparse(X):
        return "dense", X, _NO_ARRAY, _NO_ARRAY
    index_type = np.int64 if np.int64 in (X.indptr.dtype, X.indices.dtype) else np.int32
    return (X.format, np.ascontiguousarray(X.indptr, dtype=index_type),
            np.ascontiguousarray(X.indices, dtype=index_type), np.ascontiguousarray(X.data))


def _real(value, name, valid, what):
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, numbers.Real) or not valid(float(value)):
        raise ValueError(f"{name} must be {what}; got {value!r}.")
    return float(value)


def _integer(value, name, lowest, highest):
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, numbers.Integral) or not lowest <= value <= highest:
        raise ValueError(f"{name} must be an integer from {lowest} to {highest}; got {value!r}.")
    return int(value)


def threads(n_jobs):
    """The worker threads that n_jobs asks for, as joblib reads it: None and 1 one, -1 every core, -2 all but
    one, ... (at least one, at most the programs' limit); ValueError for 0 or what is not an integer."""
    if n_jobs is None:
        return 1
    if isinstance(n_jobs, (bool, np.bool_)) or not isinstance(n_jobs, numbers.Integral) or n_jobs == 0 or \
            n_jobs > _LARGEST_THREAD_COUNT:
        raise ValueError(f"n_jobs must be None, an integer from 1 to {_LARGEST_THREAD_COUNT} or a negative integer "
                         f"(-1 every core, -2 all but one); got {n_jobs!r}.")
    if n_jobs < 0:
        return min(max(joblib.cpu_count() + 1 + int(n_jobs), 1), _LARGEST_THREAD_COUNT)
    return int(n_jobs)
