"""The estimator as scikit-learn sees it, and what a fit runs and reports."""
import pickle
import re
import signal
import subprocess
import sys
import threading
import time
import tracemalloc

import joblib
import numpy as np
import pytest
import scipy.sparse as sp
from sklearn.exceptions import ConvergenceWarning
from sklearn.model_selection import GridSearchCV
from sklearn.utils.estimator_checks import check_estimator

import vesk
from conftest import BUILD_DIR, generate


def test_check_estimator_passes():
    check_estimator(vesk.VeskClassifier())


def fit_in_threads(jobs):
    """Runs every (X, y, params) fit at once, one Python thread each; returns the models in order."""
    models = [None] * len(jobs)
    start = threading.Barrier(len(jobs))

    def fit(k, X, y, params):
        start.wait()
        models[k] = vesk.VeskClassifier(**params).fit(X, y)

    threads = [threading.Thread(target=fit, args=(k, *job)) for k, job in enumerate(jobs)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return models


def test_fits_at_once_in_threads_train_the_models_of_fits_one_after_the_other(binary_file, multiclass_file):
    Xb, yb = vesk.load_svmlight(binary_file)
    Xm, ym = vesk.load_svmlight(multiclass_file)
    jobs = [(Xb, yb, {}), (Xm, ym, {}), (Xb.toarray(), yb, {"C": 4, "method": "standard"}), (Xb, yb, {"n_jobs": 3})]
    sequential = [vesk.VeskClassifier(**params).fit(X, y) for X, y, params in jobs]
    for together, alone in zip(fit_in_threads(jobs), sequential):
        assert together.coef_.tobytes() == alone.coef_.tobytes()
        assert together.intercept_.tobytes() == alone.intercept_.tobytes()
        assert together.n_iter_ == alone.n_iter_


def test_fit_reports_the_solver_figures(binary_file):
    X, y = vesk.load_svmlight(binary_file)
    model = vesk.VeskClassifier(C=2).fit(X, y)
    margins = (2 * (y == 1) - 1) * model.decision_function(X)
    w = model.coef_[0]
    w0 = model.intercept_[0]  # bias 1: w0 itself
    primal = 0.5 * (w @ w + w0 * w0) + 2 * np.maximum(0, 1 - margins).sum()
    assert model.objective_ == pytest.approx(primal, rel=1e-9)
    assert model.dual_objective_ <= model.objective_ <= model.dual_objective_ + 0.01 * abs(model.objective_)
    assert model.n_iter_ > 1


def test_a_full_buffer_warns_and_keeps_the_rule(binary_file):
    X, y = vesk.load_svmlight(binary_file)
    with pytest.warns(ConvergenceWarning, match="max_planes=3"):
        model = vesk.VeskClassifier(max_planes=3).fit(X, y)
    assert model.n_iter_ == 3
    assert np.any(model.coef_ != 0)


PROGRESS_LINE = re.compile(r"^ *(\d+): tim=(\S+), Q_P=(\S+), Q_D=(\S+), Q_P-Q_D=\S+, 1-Q_D/Q_P=(\S+), nza= *(\d+), "
                           r"err=(\S+)%, qpf=\d+$", flags=re.MULTILINE)


@pytest.mark.parametrize("data", ["binary_file", "multiclass_file"])
def test_verbose_prints_the_progress_to_sys_stdout_and_history_keeps_it(data, request, capsys):
    X, y = vesk.load_svmlight(request.getfixturevalue(data))
    model = vesk.VeskClassifier(verbose=1).fit(X, y)
    out = capsys.readouterr().out
    printed = np.array(PROGRESS_LINE.findall(out), dtype=np.float64)
    assert len(printed) == model.n_iter_ + 1  # before the first iteration and after each
    assert "Stopping condition: 1-Q_D/Q_P <= TolRel(=0.010000) satisfied." in out
    history = model.history_
    for k, name in enumerate(["iteration", "time", "Q_P", "Q_D", "gap", "active_planes"]):
        np.testing.assert_allclose(history[name], printed[:, k], atol=1e-6, err_msg=name)
    np.testing.assert_allclose(100 * history["training_error"], printed[:, 6], atol=0.005)
    assert history["Q_P"][-1] == model.objective_ and history["Q_D"][-1] == model.dual_objective_

    quiet = vesk.VeskClassifier().fit(X, y)
    assert capsys.readouterr().out == ""
    assert quiet.history_["Q_P"].tobytes() == history["Q_P"].tobytes()


@pytest.mark.filterwarnings("ignore::sklearn.exceptions.ConvergenceWarning")  # five planes are enough here
@pytest.mark.parametrize("form", ["csr", "csc", "dense", "fortran"])
def test_fit_makes_no_copy_of_the_examples_in_python(form):
    # The library's matrix is the one copy (from the C allocator, which tracemalloc does not see); NumPy
    # and SciPy allocations of the size of X would be a second one.
    rng = np.random.default_rng(2)
    X = sp.random(2000, 2000, density=0.1, format="csr", random_state=rng)
    X = {"csr": X, "csc": X.tocsc(), "dense": X.toarray(), "fortran": np.asfortranarray(X.toarray())}[form]
    y = rng.integers(0, 2, size=X.shape[0])
    size = X.data.nbytes if sp.issparse(X) else X.nbytes
    tracemalloc.start()
    try:
        vesk.VeskClassifier(max_planes=5).fit(X, y)
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert peak < size / 4  # a copy of the values alone, or of the indices, would be larger


def test_load_svmlight_on_several_threads_reads_what_one_thread_reads(binary_file, dense_binary_file):
    for path in [binary_file, dense_binary_file]:
        X, y = vesk.load_svmlight(path)
        for n_jobs in [4, -1, None]:
            X_jobs, y_jobs = vesk.load_svmlight(path, n_jobs=n_jobs)
            assert X_jobs.shape == X.shape
            for part in ["indptr", "indices", "data"]:
                assert getattr(X_jobs, part).tobytes() == getattr(X, part).tobytes()
            assert y_jobs.tobytes() == y.tobytes()


@pytest.mark.parametrize("form", ["dense", "dense float32", "csr", "csc"])
def test_arrays_that_went_through_pickle_train_as_the_originals(binary_file, form):
    # Unpickled arrays carry dtypes equal to NumPy's but not the same objects.
    X, y = vesk.load_svmlight(binary_file)
    X = {"dense": X.toarray(), "dense float32": X.toarray().astype(np.float32), "csr": X, "csc": X.tocsc()}[form]
    reference = vesk.VeskClassifier().fit(X, y)
    model = vesk.VeskClassifier().fit(pickle.loads(pickle.dumps(X)), pickle.loads(pickle.dumps(y)))
    assert model.coef_.tobytes() == reference.coef_.tobytes()


def test_grid_search_on_worker_processes_gives_the_scores_of_one_process(binary_file):
    X, y = vesk.load_svmlight(binary_file)
    searches = [GridSearchCV(vesk.VeskClassifier(), {"C": [0.1, 1]}, cv=3, n_jobs=jobs, error_score="raise").fit(X, y)
                for jobs in (1, 2)]
    np.testing.assert_array_equal(searches[1].cv_results_["mean_test_score"],
                                  searches[0].cv_results_["mean_test_score"])


def test_the_extension_refuses_values_of_the_other_byte_order():
    X = np.array([[1.0, 0.0], [0.0, 1.0]], dtype=">f8")
    with pytest.raises(ValueError, match="float64 or float32"):
        vesk._vesk.train("dense", X, np.empty(0), np.empty(0), 2, 2, np.array([0, 1]), 2, None,
                         vesk._vesk.TrainingOptions())


@pytest.mark.parametrize("cores, n_jobs, threads", [
    (8, None, 1), (8, 1, 1), (8, 5, 5), (8, -1, 8), (8, -2, 7), (8, -8, 1), (8, -20, 1), (8, 1024, 1024),
    (2000, -1, 1024),
], ids=str)
def test_n_jobs_is_read_as_joblib_reads_it_up_to_the_programs_limit(cores, n_jobs, threads, monkeypatch):
    monkeypatch.setattr(joblib, "cpu_count", lambda: cores)
    assert vesk._classifier.threads(n_jobs) == threads


# A fit that runs for minutes (C = 1e30 on noisy labels: most of the time goes to the QP solves), then
# a short fit to show that the interrupted one left nothing behind.
INTERRUPTED_FIT = r"""
import sys, time
sys.path.insert(0, sys.argv[1])
import vesk
X, y = vesk.load_svmlight(sys.argv[2])
print("fitting", flush=True)
try:
    vesk.VeskClassifier(C=1e30, n_jobs=int(sys.argv[3])).fit(X, y)
    print("finished")
except KeyboardInterrupt:
    print("interrupted", vesk.VeskClassifier().fit(X[:100], y[:100]).n_iter_ > 0)
"""


@pytest.mark.parametrize("classes, n_jobs", [(2, 1), (3, 1), (2, 2)], ids=["binary", "multi-class", "2 threads"])
def test_ctrl_c_stops_a_long_fit_with_keyboard_interrupt(classes, n_jobs, tmp_path):
    data = generate(tmp_path / "noisy.txt", "--seed", 3, "--examples", 2000, "--features", 100, "--nnz", 10,
                    "--noise", 0.2, "--classes", classes)
    child = subprocess.Popen([sys.executable, "-c", INTERRUPTED_FIT, str(BUILD_DIR / "python"), str(data), str(n_jobs)],
                             stdout=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline() == "fitting\n"
        time.sleep(1)  # into the training
        child.send_signal(signal.SIGINT)
        sent = time.monotonic()
        out = child.communicate(timeout=60)[0]
        assert time.monotonic() - sent < 10  # generous; about 0.1 s unloaded
    finally:
        child.kill()
    assert out == "interrupted True\n"


@pytest.mark.parametrize("verbose", [0, 1])
def test_a_threaded_fit_prints_its_slices_only_when_verbose(verbose, threaded_binary_file, capsys):
    X, y = vesk.load_svmlight(threaded_binary_file)
    capsys.readouterr()
    vesk.VeskClassifier(n_jobs=4, verbose=verbose, tol=0.5).fit(X, y)
    assert ("Data slices:" in capsys.readouterr().out) == bool(verbose)


def assert_same_problem_solved(a, b, tol):
    """Two fits of one problem: each lower bound lies under the other's primal value, within tol of it."""
    assert a.dual_objective_ <= b.objective_ and b.dual_objective_ <= a.objective_
    assert a.objective_ == pytest.approx(b.objective_, rel=tol)


# None is the programs' rule for the fit's workers: every plane kept on one thread (the programs'
# serial computation), planes idle for 10 iterations dropped on several slices.
@pytest.mark.parametrize("data, n_jobs, default", [("binary_file", 1, 0), ("threaded_binary_file", 4, 10)],
                         ids=["one thread", "4 threads"])
def test_forget_after_defaults_to_the_programs_rule_and_any_rule_meets_the_tolerance(data, n_jobs, default, request):
    X, y = vesk.load_svmlight(request.getfixturevalue(data))
    model = vesk.VeskClassifier(n_jobs=n_jobs).fit(X, y)
    explicit = vesk.VeskClassifier(n_jobs=n_jobs, forget_after=default).fit(X, y)
    assert explicit.coef_.tobytes() == model.coef_.tobytes() and explicit.n_iter_ == model.n_iter_
    forgetting = vesk.VeskClassifier(n_jobs=n_jobs, forget_after=1).fit(X, y)
    assert forgetting.coef_.tobytes() != model.coef_.tobytes()  # planes were dropped
    assert_same_problem_solved(forgetting, model, model.tol)


def test_planes_kept_by_their_examples_repeat_and_solve_the_same_problem(threaded_binary_file):
    X, y = vesk.load_svmlight(threaded_binary_file)
    by_vectors = vesk.VeskClassifier(n_jobs=4).fit(X, y)
    by_examples, again = (vesk.VeskClassifier(n_jobs=4, plane_memory=0).fit(X, y) for _ in range(2))
    assert again.coef_.tobytes() == by_examples.coef_.tobytes()
    # The products of a plane kept by its examples are other sums, rounded otherwise: another path.
    assert by_examples.coef_.tobytes() != by_vectors.coef_.tobytes()
    assert_same_problem_solved(by_examples, by_vectors, by_vectors.tol)


@pytest.mark.parametrize("data, dense, n_jobs, plane_memory", [
    ("threaded_binary_file", False, 1, 0),
    ("threaded_dense_binary_file", True, 4, 0),
    ("threaded_multiclass_file", False, 4, 0),
    # 30 features: a plane's vector takes fewer bytes than a bit for each of 20,000 examples.
    ("threaded_dense_binary_file", False, 4, 0),
    # Megabytes past what bytes can count hold every plane.
    ("threaded_binary_file", False, 4, 2**63 - 1),
], ids=["one thread", "dense", "multi-class", "narrow sparse", "largest budget"])
def test_plane_memory_changes_nothing_where_every_plane_stays_a_vector(data, dense, n_jobs, plane_memory, request):
    X, y = vesk.load_svmlight(request.getfixturevalue(data))
    X = X.toarray() if dense else X
    model = vesk.VeskClassifier(n_jobs=n_jobs, plane_memory=plane_memory).fit(X, y)
    assert model.coef_.tobytes() == vesk.VeskClassifier(n_jobs=n_jobs).fit(X, y).coef_.tobytes()
