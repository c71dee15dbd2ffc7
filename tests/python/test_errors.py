"""What a caller can get wrong, and what runs out: each is an exception that says what is wrong (ValueError,
FileNotFoundError, MemoryError), never a crash."""
import os
import subprocess
import sys

import numpy as np
import pytest
import scipy.sparse as sp
from sklearn.exceptions import NotFittedError

import vesk
from conftest import BUILD_DIR

X_SMALL = np.array([[1.0, 0.0, 2.0], [0.0, -1.0, 1.0], [3.0, 1.0, 0.0], [-1.0, 2.0, 1.0]])
Y_SMALL = np.array([1, -1, 1, -1])


def with_value(form, value):
    X = X_SMALL.copy()
    X[1, 2] = value  # example 2, feature 3
    return {"dense": X, "csr": sp.csr_matrix(X), "csc": sp.csc_matrix(X)}[form]


@pytest.mark.parametrize("form", ["dense", "csr", "csc"])
@pytest.mark.parametrize("value, text", [(np.nan, "NaN"), (np.inf, "inf"), (-np.inf, "-inf")])
def test_a_value_that_is_not_finite_is_named(form, value, text):
    with pytest.raises(ValueError, match=f"Example 2, feature 3 has value {text}: .* finite number"):
        vesk.VeskClassifier().fit(with_value(form, value), Y_SMALL)


def broken(field, value):
    X = sp.csr_matrix(X_SMALL)
    getattr(X, field)[-2] = value
    return X


@pytest.mark.parametrize("X, message", [
    (broken("indices", 7), "index 7 out of range"),
    (broken("indices", -1), "index -1 out of range"),
    (broken("indptr", 100), "index pointer"),
    (broken("indptr", 1), "index pointer"),
    (sp.csr_matrix((2, 2**32)), "Too many features"),
], ids=["index past the last feature", "negative index", "pointer past the entries", "pointer falling",
        "features beyond 32-bit positions"])
def test_a_malformed_or_oversized_sparse_matrix_is_refused(X, message):
    y = Y_SMALL[:X.shape[0]]
    with pytest.raises(ValueError, match=message):
        vesk.VeskClassifier().fit(X, y)


@pytest.mark.parametrize("X, y, sample_weight, message", [
    (X_SMALL[0], Y_SMALL, None, "2D array"),
    (X_SMALL, Y_SMALL[:3], None, "inconsistent numbers of samples"),
    (X_SMALL, np.ones(4), None, "one class"),
    (X_SMALL, Y_SMALL + 0.5, None, "Unknown label type"),
    (X_SMALL, Y_SMALL, np.ones(3), "shape"),
    (X_SMALL, Y_SMALL, [1, 1, -1, 1], "non-negative"),
    (X_SMALL, [1, 2, 3, 3], [1, 2, 1, 1], "two classes"),
    (X_SMALL, [1, 2, 3, 3], [0, 0, 0, 0], "^C times the example weight must be a finite number > 0"),
], ids=["one-dimensional X", "fewer labels than examples", "one class", "continuous labels",
        "fewer weights than examples", "negative weight", "unequal weights of three classes",
        "zero weights of three classes"])
def test_inputs_that_do_not_fit_together_are_refused(X, y, sample_weight, message):
    with pytest.raises(ValueError, match=message):
        vesk.VeskClassifier().fit(X, y, sample_weight=sample_weight)


@pytest.mark.parametrize("y, class_weight, message", [
    (Y_SMALL, "even", "^class_weight must be None, 'balanced' or a dict"),
    (Y_SMALL, {1: -1.0}, "^class_weight must give every class a finite weight >= 0"),
    (Y_SMALL, {1: np.inf}, "^class_weight must give every class a finite weight >= 0"),
    (Y_SMALL, {7: 2.0}, "not in class_weight"),
    ([1, 2, 3, 3], {1: 2.0}, "two classes: the multi-class trainer has one constant C"),
    ([1, 2, 3, 3], "balanced", "two classes: the multi-class trainer has one constant C"),
], ids=["unknown word", "negative weight", "infinite weight", "label that is not a class",
        "unequal weights of three classes", "balanced weights of uneven classes"])
def test_a_class_weight_that_cannot_apply_is_refused(y, class_weight, message):
    with pytest.raises(ValueError, match=message):
        vesk.VeskClassifier(class_weight=class_weight).fit(X_SMALL, y)


def test_the_extension_refuses_one_class():
    # The estimator refuses one class before the extension; the extension must not rely on that.
    with pytest.raises(ValueError, match="two classes or more"):
        vesk._vesk.train("dense", X_SMALL, np.empty(0), np.empty(0), 4, 3, np.zeros(4, dtype=np.int64), 1, None,
                         vesk._vesk.TrainingOptions())


@pytest.mark.parametrize("params", [
    {"C": 0}, {"C": -1.0}, {"C": np.inf}, {"C": "1"}, {"method": "fast"}, {"tol": -0.1}, {"tol": np.nan},
    {"bias": np.nan}, {"max_planes": 0}, {"max_planes": 2.5}, {"max_planes": 2**32}, {"max_time": 0},
    {"n_jobs": 0}, {"n_jobs": 1025}, {"n_jobs": 2.0}, {"n_jobs": True}, {"verbose": -1},
], ids=str)
def test_a_parameter_out_of_range_is_named(params):
    name = next(iter(params))
    with pytest.raises(ValueError, match=f"^{name} must be"):
        vesk.VeskClassifier(**params).fit(X_SMALL, Y_SMALL)


# Past the C++ fields' range (32-bit -f, 64-bit megabytes) a value would fail the binding's conversion
# with a TypeError.
@pytest.mark.parametrize("estimator", [vesk.VeskClassifier, vesk.VeskClassifierCV], ids=lambda e: e.__name__)
@pytest.mark.parametrize("name, value", [
    *((name, value) for name in ("forget_after", "plane_memory") for value in (-1, 1.5, "x", True, np.nan)),
    ("forget_after", 2**31), ("plane_memory", 2**63),
], ids=str)
def test_a_plane_rule_out_of_range_is_named(estimator, name, value):
    with pytest.raises(ValueError, match=f"^{name} must be an integer from 0 to"):
        estimator(**{name: value}).fit(X_SMALL, Y_SMALL)


def test_predict_needs_the_features_of_the_fit():
    model = vesk.VeskClassifier().fit(X_SMALL, Y_SMALL)
    with pytest.raises(ValueError, match="3 features"):
        model.predict(X_SMALL[:, :2])


@pytest.mark.parametrize("text, message", [
    ("+1 1:1 2:2\n-1 2:1 1:3\n", "ascending"),
    ("+1 1:1\n-1 1:nan\n", "finite"),
    ("+1 1:1\n-1 1:2", "line 2"),
], ids=["indices not ascending", "value not finite", "last line without its newline"])
@pytest.mark.parametrize("n_jobs", [1, 3])
def test_load_svmlight_refuses_what_the_programs_refuse(text, message, n_jobs, tmp_path):
    (tmp_path / "train.txt").write_text(text)
    with pytest.raises(ValueError, match=message) as refused:
        vesk.load_svmlight(tmp_path / "train.txt", n_jobs=n_jobs)
    assert "\n" not in str(refused.value) and "train.txt" in str(refused.value)


@pytest.mark.parametrize("read", [vesk.load_svmlight, vesk.load_model], ids=["load_svmlight", "load_model"])
def test_a_missing_file_is_named_by_file_not_found_error(read, tmp_path):
    with pytest.raises(FileNotFoundError, match="missing.txt"):
        read(tmp_path / "missing.txt")


def test_load_model_of_a_folder_is_is_a_directory_error(tmp_path):
    with pytest.raises(IsADirectoryError):
        vesk.load_model(tmp_path)


def test_load_svmlight_refuses_a_nul_in_the_name(tmp_path):
    (tmp_path / "a").write_text("+1 1:1\n")
    with pytest.raises(ValueError, match="NUL"):
        vesk.load_svmlight(str(tmp_path / "a") + "\0.txt")


# A cache of 2^32 - 1 planes on data kept sparse: buffers far beyond any memory. In a process of its
# own, so that AddressSanitizer (in its tree) lets the allocator fail instead of ending the process.
UNALLOCATABLE_FIT = r"""
import sys
sys.path.insert(0, sys.argv[1])
import numpy as np, scipy.sparse as sp, vesk
X = sp.random(2000, 2000, density=0.01, format="csr", random_state=0)
try:
    vesk.VeskClassifier(max_planes=2**32 - 1).fit(X, np.arange(2000) % int(sys.argv[2]))
except MemoryError as e:
    print("MemoryError", e)
"""


@pytest.mark.parametrize("classes", [2, 3], ids=["binary", "multi-class"])
def test_buffers_that_cannot_be_allocated_raise_memory_error(classes):
    env = {**os.environ, "ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "") + ":allocator_may_return_null=1"}
    result = subprocess.run([sys.executable, "-c", UNALLOCATABLE_FIT, str(BUILD_DIR / "python"), str(classes)],
                            env=env, capture_output=True, text=True, check=False, timeout=120)
    assert result.stdout.startswith("MemoryError Not enough memory"), result.stderr


@pytest.mark.filterwarnings("ignore::sklearn.exceptions.ConvergenceWarning")
def test_threads_beyond_the_slices_of_wide_data_cost_no_memory():
    # 1024 threads' cut blocks of 5 million features would pass 2^32 entries; the data fill one slice.
    X = sp.csr_matrix((np.ones(6), (np.arange(6), np.arange(6) * 800_000)), shape=(6, 5_000_000))
    y = np.arange(6) % 2
    model = vesk.VeskClassifier(n_jobs=1024, max_planes=20).fit(X, y)
    assert model.coef_.tobytes() == vesk.VeskClassifier(max_planes=20).fit(X, y).coef_.tobytes()


@pytest.mark.parametrize("text, message", [
    ("", "empty model file"),
    ("1.0\n\n2.0\n", "line 2: holds no number"),
    ("1.0 2.0\n3.0\n", "line 2: 1 numbers"),
    ("1.0\nabc\n", "line 2: not a number"),
    ("1.0\nnan\n", "line 2: .* not a finite number"),
    ("1.0\n-1.0\n0.5", "model.txt does not end with a newline; it looks cut short"),
    ("1 0 \n0 1 ", "model.txt does not end with a newline; it looks cut short"),
], ids=["empty", "blank line", "uneven lines", "text", "NaN", "cut binary", "cut multi-class"])
def test_load_model_refuses_a_malformed_file(text, message, tmp_path):
    (tmp_path / "model.txt").write_text(text)
    with pytest.raises(ValueError, match=message):
        vesk.load_model(tmp_path / "model.txt")


def test_save_model_refuses_an_unfitted_model_and_reports_a_failed_write(tmp_path):
    with pytest.raises(NotFittedError):
        vesk.save_model(vesk.VeskClassifier(), tmp_path / "model.txt")
    model = vesk.VeskClassifier().fit(X_SMALL, Y_SMALL)
    with pytest.raises(FileNotFoundError):
        vesk.save_model(model, tmp_path / "missing" / "model.txt")
    with pytest.raises(OSError):
        vesk.save_model(model, "/dev/full")  # a device is written directly: the full disk is reported


def test_load_svmlight_takes_the_n_jobs_of_the_estimators(tmp_path):
    (tmp_path / "train.txt").write_text("+1 1:1\n")
    for bad in [0, 1025, 1.5, True]:
        with pytest.raises(ValueError, match="n_jobs"):
            vesk.load_svmlight(tmp_path / "train.txt", n_jobs=bad)
