"""VeskClassifierCV against a grid search over VeskClassifier with the same folds."""
import re
import warnings

import numpy as np
import pytest
from sklearn.base import clone
from sklearn.exceptions import ConvergenceWarning, NotFittedError
from sklearn.metrics import make_scorer, matthews_corrcoef
from sklearn.model_selection import GridSearchCV, KFold, StratifiedKFold
from sklearn.utils.estimator_checks import check_estimator

import vesk
from conftest import run
from vesk._classifier import _matrix_arrays

GRID = [0.01, 0.1, 1.0, 10.0]
FOLDS = StratifiedKFold(4, shuffle=True, random_state=0)
# The path stops each C at the same relative gap as a fit from scratch, from another start: the two
# rules differ by about that much, so a few validation examples may change sides. A tight gap keeps
# them few.
TOL = 1e-3
SCORE_TOLERANCE = 0.02  # a few examples of a fold of 375, in accuracy or (twice as far) MCC


def test_check_estimator_passes():
    check_estimator(vesk.VeskClassifierCV())


@pytest.fixture(scope="module")
def data(binary_file, dense_binary_file, multiclass_file):
    return {name: vesk.load_svmlight(path) for name, path in
            (("binary", binary_file), ("dense", dense_binary_file), ("multiclass", multiclass_file))}


def grid_search(X, y, scoring=None, **params):
    search = GridSearchCV(vesk.VeskClassifier(**params), {"C": GRID}, cv=FOLDS, scoring=scoring)
    return search.fit(X, y)


@pytest.mark.parametrize("name, scoring", [("binary", None), ("dense", None), ("multiclass", None),
                                           ("binary", "roc_auc"), ("multiclass", "f1_macro"),
                                           ("binary", make_scorer(matthews_corrcoef))])
def test_the_path_scores_the_folds_as_a_grid_search_does(data, name, scoring):
    X, y = data[name]
    search = grid_search(X, y, scoring, tol=TOL)
    model = vesk.VeskClassifierCV(Cs=GRID, cv=FOLDS, scoring=scoring, tol=TOL).fit(X, y)
    ours, theirs = model.cv_results_, search.cv_results_
    assert set(theirs) - set(ours) == set()
    assert model.C_ == search.best_params_["C"]
    assert model.best_index_ == search.best_index_
    for k in range(FOLDS.get_n_splits()):
        # The first C starts from the zero rule, exactly as a fit does.
        assert ours[f"split{k}_test_score"][0] == theirs[f"split{k}_test_score"][0]
        np.testing.assert_allclose(ours[f"split{k}_test_score"], theirs[f"split{k}_test_score"],
                                   atol=SCORE_TOLERANCE)
    np.testing.assert_array_equal(ours["param_C"], theirs["param_C"])
    assert ours["params"] == theirs["params"]
    assert ours["mean_test_score"][model.best_index_] == model.best_score_
    assert ours["rank_test_score"][model.best_index_] == 1
    # The rule at C_ on all examples, trained along the grid, meets the tolerance of a fit.
    fit = vesk.VeskClassifier(C=model.C_, tol=TOL).fit(X, y)
    assert model.dual_objective_ <= model.objective_ <= model.dual_objective_ + TOL * model.objective_
    assert model.objective_ == pytest.approx(fit.objective_, rel=TOL)


# A tight tolerance makes paths long enough for planes to fall idle and be forgotten by the default.
@pytest.mark.parametrize("file, options, tol", [("binary_file", ["-b", "1"], 0.01), ("multiclass_file", [], 0.01),
                                                ("binary_file", ["-b", "1"], 1e-4), ("multiclass_file", [], 1e-4)])
def test_the_rule_at_the_best_c_is_veskcv_s_model(request, tmp_path, file, options, tol):
    path = request.getfixturevalue(file)
    out = run("veskcv", *options, "-r", tol, "-c", ",".join(map(str, GRID)), path, tmp_path / "model.txt")
    assert out.returncode == 0, out.stderr
    best = float(re.search(r"^Best C: (\S+) ", out.stdout, flags=re.MULTILINE).group(1))
    X, y = vesk.load_svmlight(path)
    labels, classes = np.unique(y, return_inverse=True)
    options = vesk.VeskClassifier(tol=tol)._training_options()
    W, bias, _ = vesk._vesk.path_fit(*_matrix_arrays(X), *X.shape, classes.astype(np.int64), len(labels),
                                     [C for C in GRID if C <= best], options)
    program = vesk.load_model(tmp_path / "model.txt", classes=labels)
    # The file holds each weight with 20 decimals, short of a double's last bit below about 1e-4.
    as_written = np.array([float(f"{w:.20f}") for w in W])
    assert as_written.tobytes() == program.coef_.ravel().tobytes()
    assert float(f"{bias:.20f}") == program.intercept_[0]


def test_every_c_after_the_first_starts_from_the_planes_of_the_one_before(data):
    X, y = data["binary"]
    model = vesk.VeskClassifierCV(Cs=GRID, cv=FOLDS).fit(X, y)
    from_scratch = [np.mean([vesk.VeskClassifier(C=C).fit(X[train], y[train]).n_iter_
                             for train, _ in FOLDS.split(X, y)]) for C in GRID]
    assert model.cv_results_["mean_n_iter"][0] == from_scratch[0]
    assert np.all(model.cv_results_["mean_n_iter"][1:] < from_scratch[1:])


def test_the_folds_on_threads_give_the_results_of_one_thread(data):
    X, y = data["multiclass"]
    one = vesk.VeskClassifierCV(Cs=GRID, cv=FOLDS, n_jobs=1).fit(X, y)
    for n_jobs in (3, -1):
        several = vesk.VeskClassifierCV(Cs=GRID, cv=FOLDS, n_jobs=n_jobs).fit(X, y)
        for k in range(FOLDS.get_n_splits()):
            key = f"split{k}_test_score"
            assert several.cv_results_[key].tobytes() == one.cv_results_[key].tobytes()
        assert several.C_ == one.C_


def test_weights(data):
    X, y = data["binary"]
    # One weight for every example is the path of C times that weight.
    doubled = vesk.VeskClassifierCV(Cs=GRID, cv=FOLDS).fit(X, y, sample_weight=np.full(len(y), 2.0))
    scaled = vesk.VeskClassifierCV(Cs=2 * np.asarray(GRID), cv=FOLDS).fit(X, y)
    assert doubled.cv_results_["mean_test_score"].tobytes() == scaled.cv_results_["mean_test_score"].tobytes()
    assert doubled.coef_.tobytes() == scaled.coef_.tobytes()
    # Class weights make per-example constants: each C is fitted as the grid search fits it.
    model = vesk.VeskClassifierCV(Cs=GRID, cv=FOLDS, class_weight="balanced").fit(X, y)
    search = grid_search(X, y, class_weight="balanced")
    assert model.cv_results_["mean_test_score"].tobytes() == search.cv_results_["mean_test_score"].tobytes()
    assert model.coef_.tobytes() == search.best_estimator_.coef_.tobytes()


def test_a_count_of_cs_is_a_log_grid_and_a_list_is_sorted(data):
    X, y = data["dense"]
    np.testing.assert_allclose(vesk.VeskClassifierCV(Cs=5, cv=3).fit(X, y).Cs_, [0.01, 0.1, 1, 10, 100])
    model = vesk.VeskClassifierCV(Cs=[10, 0.1, 1, 0.1], cv=3).fit(X, y)
    np.testing.assert_array_equal(model.Cs_, [0.1, 1, 10])
    assert [p["C"] for p in model.cv_results_["params"]] == [0.1, 1, 10]


def test_without_refit_the_best_c_is_chosen_and_no_rule_kept(data):
    X, y = data["dense"]
    model = vesk.VeskClassifierCV(Cs=GRID, cv=3, refit=False).fit(X, y)
    assert model.C_ in GRID and not hasattr(model, "coef_")
    with pytest.raises(NotFittedError):
        model.predict(X)


def test_verbose_prints_a_line_per_fold_and_c(data, capsys):
    X, y = data["dense"]
    vesk.VeskClassifierCV(Cs=GRID, cv=3, verbose=1).fit(X, y)
    out = capsys.readouterr().out
    assert len(re.findall(r"^   fold \d/3, C = [0-9.]+: nIter=\d+ \(\+\d+\), Q_P=", out, flags=re.MULTILINE)) == 12
    assert re.search(r"^Best C: [0-9.]+ \(mean validation score 0\.\d+\)$", out, flags=re.MULTILINE)


def test_a_full_buffer_on_the_path_warns(data):
    X, y = data["binary"]
    with pytest.warns(ConvergenceWarning, match="max_planes=3"):
        vesk.VeskClassifierCV(Cs=GRID, cv=3, max_planes=3).fit(X, y)


@pytest.mark.parametrize("params, message", [
    ({"Cs": 0}, "Cs must be a count of at least 1"),
    ({"Cs": []}, "Cs must be a count"),
    ({"Cs": [1, -1]}, "finite values of C > 0"),
    ({"Cs": [1, np.inf]}, "finite values of C > 0"),
    ({"Cs": "many"}, "finite values of C > 0"),
    ({"refit": "yes"}, "refit must be True or False"),
    ({"n_jobs": 0}, "n_jobs must be"),
    ({"tol": -1}, "tol must be"),
    ({"scoring": lambda rule, X, y: rule.decision_function(X[:2]).sum()}, "its validation examples only"),
])
def test_bad_parameters_raise_value_error(data, params, message):
    X, y = data["dense"]
    with pytest.raises(ValueError, match=message):
        vesk.VeskClassifierCV(**params).fit(X, y)


def test_any_splitter_and_a_fold_without_a_class(data):
    X, y = data["multiclass"]
    order = np.argsort(y, kind="stable")
    # Unshuffled folds of the sorted examples leave classes out of the training sets.
    model = vesk.VeskClassifierCV(Cs=GRID, cv=KFold(4)).fit(X[order], y[order])
    assert np.all(model.cv_results_["mean_test_score"] < 0.5)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        vesk.VeskClassifierCV(Cs=GRID, cv=[(np.arange(0, 1000), np.arange(1000, 1500))]).fit(X, y)


def path_runs(X, y, forget_after=None):
    """The binding's runs of every fold along GRID (tol TOL), with the path's default plane rule or the
    given forget_after."""
    model = vesk.VeskClassifierCV(Cs=GRID, cv=FOLDS, tol=TOL)
    options = model._classifier(GRID[0], 1)._training_options()
    if forget_after is not None:
        options.forget_after = forget_after
    labels, classes = np.unique(y, return_inverse=True)
    return model._path(X, classes, list(FOLDS.split(X, y)), np.asarray(GRID), len(labels), options, 1)


@pytest.mark.parametrize("name", ["binary", "dense", "multiclass"])
def test_the_plane_rule_repeats_itself_and_solves_the_same_problems(data, name):
    X, y = data[name]
    default, again, explicit, keeping = path_runs(X, y), path_runs(X, y), path_runs(X, y, 10), path_runs(X, y, 0)
    assert any(run["n_planes"] < run["n_iter"] for fold in default for run in fold), "no plane was forgotten"
    for runs in (again, explicit):
        for fold, other in zip(default, runs):
            for run, same in zip(fold, other):
                assert run["decision"].tobytes() == same["decision"].tobytes()
                assert (run["Q_P"], run["Q_D"], run["n_iter"]) == (same["Q_P"], same["Q_D"], same["n_iter"])
    for fold, other in zip(default, keeping):
        for forgetting, kept in zip(fold, other):
            assert kept["n_planes"] == kept["n_iter"]
            # Each dual value bounds the same optimum from below, under either run's primal value.
            assert forgetting["Q_D"] <= kept["Q_P"] and kept["Q_D"] <= forgetting["Q_P"]
            assert forgetting["Q_P"] == pytest.approx(kept["Q_P"], rel=TOL)


def test_forget_after_sets_the_plane_rule_of_the_paths(data):
    X, y = data["binary"]
    model = vesk.VeskClassifierCV(Cs=GRID, cv=FOLDS, tol=TOL).fit(X, y)
    veskcv_rule = vesk.VeskClassifierCV(Cs=GRID, cv=FOLDS, tol=TOL, forget_after=10).fit(X, y)
    assert veskcv_rule.cv_results_["mean_n_iter"].tobytes() == model.cv_results_["mean_n_iter"].tobytes()
    assert veskcv_rule.coef_.tobytes() == model.coef_.tobytes()
    keeping = vesk.VeskClassifierCV(Cs=GRID, cv=FOLDS, tol=TOL, forget_after=0).fit(X, y)
    assert keeping.cv_results_["mean_n_iter"].tobytes() != model.cv_results_["mean_n_iter"].tobytes()
    assert keeping.C_ == model.C_ and keeping.coef_.tobytes() != model.coef_.tobytes()
    assert keeping.objective_ == pytest.approx(model.objective_, rel=TOL)


# Class weights make per-example constants: the refit is VeskClassifier's fit on n_jobs threads.
@pytest.mark.parametrize("name, value", [("forget_after", 1), ("plane_memory", 0)])
def test_fits_from_scratch_take_the_plane_parameters(name, value, threaded_binary_file):
    X, y = vesk.load_svmlight(threaded_binary_file)
    model = vesk.VeskClassifierCV(Cs=[1.0], cv=2, n_jobs=4, class_weight="balanced", **{name: value}).fit(X, y)
    fit = vesk.VeskClassifier(n_jobs=4, class_weight="balanced", **{name: value}).fit(X, y)
    default = vesk.VeskClassifier(n_jobs=4, class_weight="balanced").fit(X, y)
    assert model.coef_.tobytes() == fit.coef_.tobytes() != default.coef_.tobytes()
    assert clone(model).get_params()[name] == value
