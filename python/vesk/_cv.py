"""The constant C chosen by cross-validation along the library's warm-started path."""
import numbers
import sys
import time
import warnings

import joblib
import numpy as np
import scipy.sparse as sp
from scipy.stats import rankdata
from sklearn.exceptions import ConvergenceWarning
from sklearn.metrics import check_scoring
from sklearn.model_selection import check_cv
from sklearn.utils import _safe_indexing
from sklearn.utils.validation import _check_sample_weight, check_is_fitted

from . import _vesk
from ._classifier import _EXIT_BUFFER_FULL, VeskClassifier, _matrix_arrays, class_numbers, threads

# The grid of a count of values: veskcv's default span, 0.01 to 100 (five values give its default grid).
_GRID_SPAN = (-2.0, 2.0)


class VeskClassifierCV(VeskClassifier):
    """VeskClassifier whose C is chosen by k-fold cross-validation along a warm-started path.

    Each fold trains along the grid from the smallest C to the largest on one training state, every C
    after the first starting from the cutting planes, QP weights and rule of the one before (as
    ``veskcv`` does): a cut bounds the loss whatever C is, so the planes of one C are valid for the
    next, and the path costs far fewer iterations than a fit from scratch at every C. As in veskcv,
    a plane whose QP weight has stayed zero after 10 solves in a row is forgotten by default
    (whatever n_jobs is; ``forget_after`` sets the count): many planes of a smaller C fall idle at
    the next, and the QP over the planes held still bounds the optimum, so each run stops at the
    same tolerance as a fit and the fold scores are those of GridSearchCV over VeskClassifier with
    the same folds, up to that tolerance. The rule is then trained on all examples along the grid up
    to the best C, the way veskcv trains its model file (its weights are those of veskcv's model
    file at the same options).

    Parameters
    ----------
    Cs : int or array-like of floats, default=10
        The grid of C: the given values (finite, > 0; taken in ascending order, repeats dropped), or
        that many values spaced evenly on a log scale from 0.01 to 100 (``np.logspace(-2, 2, Cs)``).
    cv : int, cross-validation generator or iterable, default=None
        As scikit-learn's ``check_cv`` reads it: None for 5 folds, an int for that many stratified
        folds, or any splitter or iterable of (train, validation) index arrays.
    scoring : str, callable or None, default=None
        None for accuracy, computed from the folds' decision values; otherwise any single scorer
        (a name or a callable ``scorer(estimator, X, y)``), handed a fitted stand-in whose
        ``decision_function`` and ``predict`` give the fold's values on its validation examples.
    n_jobs : int or None, default=None
        Folds trained at once, each on a thread of its own (the results do not depend on it), as
        VeskClassifier reads n_jobs (None one, -1 every core). The path of the refit is one training,
        on one thread.
    refit : bool, default=True
        Whether to train the rule on all examples at the best C (``coef_``, ``intercept_``, predict).
    method, tol, bias, max_planes, max_time, class_weight, verbose
        As for VeskClassifier; the cutting-plane buffer of ``max_planes`` holds the planes a fold's
        path keeps, and ``verbose`` prints one line per fold and C. With class weights or unequal sample
        weights a fold's runs have per-example constants, which the path does not take: each C is
        then fitted from scratch, as a grid search does.
    forget_after : int or None, default=None
        As for VeskClassifier (``-f``), but None forgets the planes idle for 10 solves on the paths
        of the folds and of the refit, as veskcv does; fits from scratch keep VeskClassifier's
        default.
    plane_memory : int or None, default=None
        As for VeskClassifier (``-M``). The folds and the paths train on one thread each, which
        ignores it: it changes only a refit with per-example constants on several threads.

    Attributes
    ----------
    C_ : float
        The best C: the highest mean validation score, the smallest C on a tie.
    Cs_ : ndarray
        The grid, ascending.
    cv_results_ : dict of ndarrays
        Laid out as GridSearchCV's: ``params``, ``param_C``, ``split<k>_test_score``,
        ``mean_test_score``, ``std_test_score``, ``rank_test_score``, ``mean_fit_time``,
        ``std_fit_time``, ``mean_score_time``, ``std_score_time`` (a fit time is that run's share of
        the path), and ``mean_n_iter``, the mean number of iterations each C adds to its fold's path.
    best_index_, best_score_, best_params_
        The row of C_ in cv_results_, its mean score and {"C": C_}.
    best_estimator_ : VeskClassifier
        The refitted rule (refit=True), whose ``coef_``, ``intercept_``, ``n_iter_`` (every iteration
        of its path), ``objective_`` and ``dual_objective_`` this estimator carries too. Examples that
        all weigh the same w are one constant C_·w, so its C is that, without weights: the same
        problem. With per-example constants it is ``VeskClassifier(C=C_).fit`` with the weights.
    classes_, n_features_in_
    """

    def __init__(self, Cs=10, cv=None, scoring=None, n_jobs=None, refit=True, method="vesk", tol=0.01, bias=1.0,
                 max_planes=2000, max_time=None, class_weight=None, verbose=0, forget_after=None,
                 plane_memory=None):
        self.Cs = Cs
        self.cv = cv
        self.scoring = scoring
        self.n_jobs = n_jobs
        self.refit = refit
        self.method = method
        self.tol = tol
        self.bias = bias
        self.max_planes = max_planes
        self.max_time = max_time
        self.class_weight = class_weight
        self.verbose = verbose
        self.forget_after = forget_after
        self.plane_memory = plane_memory

    def fit(self, X, y, sample_weight=None, groups=None):
        """Scores every C of the grid on the folds of X and y and, with refit, trains the rule at the
        best one on all examples. sample_weight weighs the examples' constants as in VeskClassifier
        (the scores are not weighted); groups go to the splitter."""
        grid = _grid(self.Cs)
        jobs = threads(self.n_jobs)
        if not isinstance(self.refit, (bool, np.bool_)):
            raise ValueError(f"refit must be True or False; got {self.refit!r}.")
        options = self._classifier(grid[0], 1)._training_options()
        X, y = self._validate_data(X, y, accept_sparse=("csr", "csc"), dtype=(np.float64, np.float32),
                                   force_all_finite=False)
        labels, classes = class_numbers(y)
        scorer = None if self.scoring is None else check_scoring(self, self.scoring)
        folds = list(check_cv(self.cv, y, classifier=True).split(X, y, groups))
        # Row slices of a CSC matrix cost a pass over every column.
        rows = X.tocsr() if sp.issparse(X) and X.format == "csc" else X
        weights = None if sample_weight is None else _check_sample_weight(sample_weight, X, dtype=np.float64)
        # Examples of one positive weight share one constant, C times that weight: the path's problem.
        scale = 1.0 if weights is None else float(weights[0])
        one_constant = self.class_weight is None and (weights is None or (scale > 0 and np.all(weights == scale)))
        if one_constant:
            runs = self._path(rows, classes, folds, grid * scale, len(labels), options, jobs)
        else:
            runs = self._grid_fits(rows, y, weights, folds, grid, jobs)
        scores, score_times = _fold_scores(runs, rows, y, folds, labels, scorer)
        self.classes_ = labels
        self.Cs_ = grid
        self._report(runs, scores, score_times)
        if self.refit:
            if one_constant:
                model = self._path_fit(X, classes, grid[:self.best_index_ + 1] * scale, options)
            else:
                model = self._classifier(self.C_, self.n_jobs).fit(X, y, sample_weight=weights)
            self.best_estimator_ = model
            for name in ("coef_", "intercept_", "n_iter_", "objective_", "dual_objective_"):
                setattr(self, name, getattr(model, name))
        return self

    def decision_function(self, X):
        check_is_fitted(self, "coef_")
        return super().decision_function(X)

    def _more_tags(self):
        xfail = dict(super()._more_tags()["_xfail_checks"])
        xfail["check_sample_weights_invariance"] = ("a zero sample_weight is not equivalent to removing the example: "
                                                    "the folds are drawn over all examples")
        return {"_xfail_checks": xfail}

    def _classifier(self, C, n_jobs):
        return VeskClassifier(C=C, method=self.method, tol=self.tol, bias=self.bias, max_planes=self.max_planes,
                              max_time=self.max_time, class_weight=self.class_weight, n_jobs=n_jobs, verbose=0,
                              forget_after=self.forget_after, plane_memory=self.plane_memory)

    def _path(self, X, classes, folds, grid, n_classes, options, jobs):
        """Per fold, per C: the run's figures and its decision values on the fold's validation rows."""
        train_sets, train_classes, validation_sets = [], [], []
        for train, validation in folds:
            train_sets.append((*_matrix_arrays(_safe_indexing(X, train)), len(train)))
            train_classes.append(np.ascontiguousarray(classes[train], dtype=np.int64))
            validation_sets.append((*_matrix_arrays(_safe_indexing(X, validation)), len(validation)))
        runs = _vesk.cv_path(train_sets, train_classes, validation_sets, X.shape[1], n_classes, list(grid), options,
                             jobs)
        if any(run["exitflag"] == _EXIT_BUFFER_FULL for fold in runs for run in fold):
            warnings.warn(f"Has not converged: the buffer of max_planes={self.max_planes} cutting planes of a fold's "
                          f"path filled before the tolerance was reached.", ConvergenceWarning)
        return runs

    def _path_fit(self, X, classes, path, options):
        """VeskClassifier at the last C of the path, trained along the path on all examples (as veskcv
        trains its model file)."""
        W, bias, runs = _vesk.path_fit(*_matrix_arrays(X), X.shape[0], X.shape[1], classes.astype(np.int64),
                                       len(self.classes_), list(path), options)
        model = self._classifier(float(path[-1]), 1)
        model._store_rule(self.classes_, W, bias, X.shape[1], runs[-1])
        model.n_features_in_ = X.shape[1]
        if runs[-1]["exitflag"] == _EXIT_BUFFER_FULL:
            warnings.warn(f"Has not converged: the buffer of max_planes={self.max_planes} cutting planes filled on "
                          f"the path to C_ on all examples.", ConvergenceWarning)
        return model

    def _grid_fits(self, X, y, weights, folds, grid, jobs):
        """The runs of _path, each C fitted from scratch (the examples' constants differ)."""
        def fold_runs(train, validation):
            X_train, X_validation = _safe_indexing(X, train), _safe_indexing(X, validation)
            runs = []
            for C in grid:
                start = time.perf_counter()
                model = self._classifier(C, 1).fit(X_train, y[train],
                                                   sample_weight=None if weights is None else weights[train])
                fit_time = time.perf_counter() - start
                start = time.perf_counter()
                decision = model.decision_function(X_validation)
                runs.append({"decision": decision, "Q_P": model.objective_, "Q_D": model.dual_objective_,
                             "n_iter": model.n_iter_, "added_cuts": model.n_iter_, "fit_time": fit_time,
                             "score_time": time.perf_counter() - start})
            return runs

        # The fits release the interpreter's lock, so threads train folds at once.
        return joblib.Parallel(n_jobs=jobs, prefer="threads")(joblib.delayed(fold_runs)(*fold) for fold in folds)

    def _report(self, runs, scores, score_times):
        """cv_results_, the best C and its row, and with verbose a line per fold and C."""
        k, n = scores.shape
        fit_times = np.array([[run["fit_time"] for run in fold] for fold in runs])
        results = {"params": [{"C": float(C)} for C in self.Cs_],
                   "param_C": np.ma.MaskedArray(self.Cs_.astype(object), mask=False)}
        for f in range(k):
            results[f"split{f}_test_score"] = scores[f]
        results["mean_test_score"] = scores.mean(axis=0)
        results["std_test_score"] = scores.std(axis=0)
        results["rank_test_score"] = rankdata(-results["mean_test_score"], method="min").astype(np.int32)
        for name, values in (("fit_time", fit_times), ("score_time", score_times)):
            results[f"mean_{name}"] = values.mean(axis=0)
            results[f"std_{name}"] = values.std(axis=0)
        results["mean_n_iter"] = np.array([[run["added_cuts"] for run in fold] for fold in runs]).mean(axis=0)
        self.cv_results_ = results
        self.best_index_ = int(np.argmin(results["rank_test_score"]))
        self.best_score_ = float(results["mean_test_score"][self.best_index_])
        self.C_ = float(self.Cs_[self.best_index_])
        self.best_params_ = {"C": self.C_}
        if self.verbose:
            for f, fold in enumerate(runs):
                for C, run, score in zip(self.Cs_, fold, scores[f]):
                    print(f"   fold {f + 1}/{k}, C = {C:g}: nIter={run['n_iter']} (+{run['added_cuts']}), "
                          f"Q_P={run['Q_P']:f}, Q_D={run['Q_D']:f}, score={score:.6f}, tim={run['fit_time']:f} [s]",
                          file=sys.stdout)
            print(f"Best C: {self.C_:g} (mean validation score {self.best_score_:.6f})", file=sys.stdout)


class _FoldRule(VeskClassifier):
    """A fold's rule at one C as a scorer sees it: decision_function gives the values the path computed
    on the fold's validation examples (and only on them); predict and score follow from them."""

    def __init__(self, classes, validation, decision):
        super().__init__()
        self.classes_ = classes
        self._validation = validation
        self._decision = decision

    def decision_function(self, X):
        if X is not self._validation:
            raise ValueError("VeskClassifierCV's scorers can score a fold's rule on its validation examples only.")
        return self._decision


def _fold_scores(runs, X, y, folds, labels, scorer):
    """The score of every fold (rows) and C (columns), and the seconds each took, decision values included."""
    scores = np.empty((len(runs), len(runs[0])))
    seconds = np.empty_like(scores)
    for f, (fold, (_, validation)) in enumerate(zip(runs, folds)):
        X_validation = _safe_indexing(X, validation) if scorer is not None else None
        y_validation = _safe_indexing(y, validation)
        for g, run in enumerate(fold):
            start = time.perf_counter()
            rule = _FoldRule(labels, X_validation, run["decision"])
            if scorer is None:
                scores[f, g] = np.mean(rule.predict(X_validation) == y_validation)
            else:
                scores[f, g] = scorer(rule, X_validation, y_validation)
            seconds[f, g] = run["score_time"] + time.perf_counter() - start
    return scores, seconds


def _grid(Cs):
    """The ascending grid of Cs, or ValueError."""
    if isinstance(Cs, numbers.Integral) and not isinstance(Cs, (bool, np.bool_)):
        if Cs < 1:
            raise ValueError(f"Cs must be a count of at least 1 or a list of values of C; got {Cs!r}.")
        return np.logspace(*_GRID_SPAN, int(Cs))
    try:
        grid = np.unique(np.asarray(Cs, dtype=np.float64).ravel())
    except (TypeError, ValueError):
        grid = np.empty(0)
    if grid.size == 0 or not np.all(np.isfinite(grid) & (grid > 0)):
        raise ValueError(f"Cs must be a count of at least 1 or a list of finite values of C > 0; got {Cs!r}.")
    return grid

