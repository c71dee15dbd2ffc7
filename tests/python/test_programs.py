"""The package against the programs: the same model file from the same examples and options, and
veskpredict applying the models that the package writes."""
import gzip
import os
import re
import subprocess
import warnings
from pathlib import Path

import joblib
import numpy as np
import pytest
import scipy.sparse as sp

import vesk
from conftest import BUILD_DIR, run


def as_form(X, form):
    return {"csr": X, "csc": X.tocsc(), "dense": X.toarray(), "fortran": np.asfortranarray(X.toarray())}[form]


# (data set, program, its options, the estimator's parameters, form of X)
SAME_MODEL_CASES = {
    "binary, bias": ("binary_file", "veskbin", ["-b", 1], {}, "csr"),
    "binary, standard method, no bias, C=10": ("binary_file", "veskbin", ["-b", 0, "-m", 0, "-c", 10],
                                              {"bias": 0, "method": "standard", "C": 10}, "csc"),
    "binary, bias 2, dense matrix": ("dense_binary_file", "veskbin", ["-b", 2, "-r", 0.001],
                                     {"bias": 2, "tol": 0.001}, "fortran"),
    "binary, 4 threads": ("threaded_binary_file", "veskbin", ["-b", 1, "-p", 4], {"n_jobs": 4}, "csr"),
    "binary, every core": ("threaded_binary_file", "veskbin", ["-b", 1, "-p", joblib.cpu_count()], {"n_jobs": -1},
                           "csr"),
    "binary, dense matrix, 4 threads": ("threaded_dense_binary_file", "veskbin", ["-b", 1, "-p", 4], {"n_jobs": 4},
                                        "dense"),
    "binary, planes forgotten after 1 idle iteration": ("binary_file", "veskbin", ["-b", 1, "-f", 1],
                                                        {"forget_after": 1}, "csr"),
    "binary, 4 threads, every plane kept": ("threaded_binary_file", "veskbin", ["-b", 1, "-p", 4, "-f", 0],
                                            {"n_jobs": 4, "forget_after": 0}, "csr"),
    "binary, 4 threads, planes kept by their examples": ("threaded_binary_file", "veskbin", ["-b", 1, "-p", 4, "-M", 0],
                                                         {"n_jobs": 4, "plane_memory": 0}, "csr"),
    "multi-class, 4 threads": ("threaded_multiclass_file", "veskmc", ["-p", 4], {"n_jobs": 4}, "csr"),
    "multi-class, 4 threads, planes forgotten after 3": ("threaded_multiclass_file", "veskmc", ["-p", 4, "-f", 3],
                                                         {"n_jobs": 4, "forget_after": 3}, "csr"),
    "multi-class": ("multiclass_file", "veskmc", [], {}, "csr"),
    "multi-class, standard method, C=0.5, from a dense array": (
        "multiclass_file", "veskmc", ["-c", 0.5, "-m", 0], {"C": 0.5, "method": "standard"}, "dense"),
}


@pytest.mark.parametrize("case", SAME_MODEL_CASES)
def test_fit_writes_the_programs_model_file(case, request, tmp_path):
    data, program, options, params, form = SAME_MODEL_CASES[case]
    path = request.getfixturevalue(data)
    result = run(program, "-v", 0, *options, path, tmp_path / "program.model")
    assert result.returncode == 0, result.stderr
    X, y = vesk.load_svmlight(path)
    model = vesk.VeskClassifier(**params).fit(as_form(X, form), y)
    vesk.save_model(model, tmp_path / "package.model")
    assert (tmp_path / "package.model").read_bytes() == (tmp_path / "program.model").read_bytes()


@pytest.mark.parametrize("C, class_weight", [(1, None), (3, None), (3, {1.0: 2.5}), (0.5, "balanced")], ids=str)
def test_sample_and_class_weights_train_the_model_of_per_example_constants(C, class_weight, binary_file, tmp_path):
    X, y = vesk.load_svmlight(binary_file)
    weights = np.random.default_rng(1).uniform(0.5, 2.0, size=len(y))
    weights[::7] = 0.0  # constants may be zero
    sample_weight = weights.copy()
    if class_weight == "balanced":
        weights *= np.where(y == 1, len(y) / (2 * np.sum(y == 1)), len(y) / (2 * np.sum(y == -1)))
    elif class_weight is not None:
        weights *= np.where(y == 1, class_weight[1.0], 1.0)
    constants = C * weights
    (tmp_path / "constants.txt").write_text("".join(f"{c!r}\n" for c in constants))
    result = run("veskbin", "-v", 0, "-b", 1, "-C", tmp_path / "constants.txt", binary_file, tmp_path / "program.model")
    assert result.returncode == 0, result.stderr
    model = vesk.VeskClassifier(C=C, class_weight=class_weight).fit(X, y, sample_weight=sample_weight)
    vesk.save_model(model, tmp_path / "package.model")
    assert (tmp_path / "package.model").read_bytes() == (tmp_path / "program.model").read_bytes()


@pytest.mark.parametrize("params, sample_weight", [({}, 2.0), ({"C": 0.5, "class_weight": {1.0: 4.0, 2.0: 4.0,
                                                                                          3.0: 4.0, 4.0: 4.0}}, None)],
                         ids=["sample_weight 2", "class weights 4, C=0.5"])
def test_equal_multiclass_weights_are_folded_into_c(params, sample_weight, multiclass_file, tmp_path):
    result = run("veskmc", "-v", 0, "-c", 2, multiclass_file, tmp_path / "program.model")
    assert result.returncode == 0, result.stderr
    X, y = vesk.load_svmlight(multiclass_file)
    weights = None if sample_weight is None else np.full(len(y), sample_weight)
    vesk.save_model(vesk.VeskClassifier(**params).fit(X, y, sample_weight=weights), tmp_path / "package.model")
    assert (tmp_path / "package.model").read_bytes() == (tmp_path / "program.model").read_bytes()


@pytest.mark.parametrize("form", ["csc", "dense", "fortran"])
@pytest.mark.parametrize("data", ["binary_file", "dense_binary_file", "multiclass_file"])
def test_every_form_of_the_examples_trains_the_same_bits(data, form, request):
    X, y = vesk.load_svmlight(request.getfixturevalue(data))
    reference = vesk.VeskClassifier().fit(X, y)
    model = vesk.VeskClassifier().fit(as_form(X, form), y)
    assert model.coef_.tobytes() == reference.coef_.tobytes()
    assert model.intercept_.tobytes() == reference.intercept_.tobytes()


def test_unordered_and_repeated_entries_are_summed_as_scipy_reads_them(binary_file):
    X, y = vesk.load_svmlight(binary_file)
    # Every row's entries reversed, and each entry split into two halves stored apart.
    rows = [X.indices[X.indptr[i]:X.indptr[i + 1]][::-1] for i in range(X.shape[0])]
    vals = [X.data[X.indptr[i]:X.indptr[i + 1]][::-1] for i in range(X.shape[0])]
    indptr = np.concatenate([[0], np.cumsum([2 * len(r) for r in rows])])
    messy = sp.csr_matrix((np.concatenate([np.concatenate([v / 2, v / 2]) for v in vals]),
                           np.concatenate([np.concatenate([r, r]) for r in rows]), indptr), shape=X.shape)
    assert not messy.has_canonical_format
    reference = vesk.VeskClassifier().fit(X, y)
    for form in (messy, messy.tocsc()):
        model = vesk.VeskClassifier().fit(form, y)
        assert model.coef_.tobytes() == reference.coef_.tobytes()


@pytest.mark.parametrize("data, labels", [("binary_file", "no yes"), ("multiclass_file", "a b c d")])
def test_veskpredict_applies_the_saved_model_as_predict_does(data, labels, request, tmp_path):
    path = request.getfixturevalue(data)
    X, y = vesk.load_svmlight(path)
    # Other label values than the programs': the file keeps only the rule, the classes in their order.
    names = np.array(labels.split())
    model = vesk.VeskClassifier(C=3).fit(X, names[np.searchsorted(np.unique(y), y)])
    vesk.save_model(model, tmp_path / "model.txt")
    result = run("veskpredict", "-o", tmp_path / "predictions.txt", path, tmp_path / "model.txt")
    assert result.returncode == 0, result.stderr
    program_classes = np.loadtxt(tmp_path / "predictions.txt")
    np.testing.assert_array_equal(names[np.searchsorted(np.unique(y), program_classes)], model.predict(X))

    loaded = vesk.load_model(tmp_path / "model.txt", classes=model.classes_)
    np.testing.assert_array_equal(loaded.predict(X), model.predict(X))
    result = run("veskpredict", "-t", 1, "-o", tmp_path / "scores.txt", path, tmp_path / "model.txt")
    np.testing.assert_allclose(np.loadtxt(tmp_path / "scores.txt"), loaded.decision_function(X), rtol=1e-12,
                               atol=1e-12)


def test_the_version_is_the_projects():
    project = re.search(r"project\(vesk VERSION (\S+)", (Path(__file__).parents[2] / "CMakeLists.txt").read_text())
    assert vesk.__version__ == project.group(1)


def test_load_svmlight_reads_the_file_as_written(tmp_path):
    # An explicit zero stays an entry, as in the programs' matrix; labels are read as integers.
    (tmp_path / "train.txt").write_text("+1 1:0.5 3:0 4:-2\n-1 \n2.7 2:1e-3 4:7 # comment\n")
    X, y = vesk.load_svmlight(tmp_path / "train.txt")
    assert X.shape == (3, 4)
    np.testing.assert_array_equal(X.indptr, [0, 3, 3, 5])
    np.testing.assert_array_equal(X.indices, [0, 2, 3, 1, 3])
    np.testing.assert_array_equal(X.data, [0.5, 0.0, -2.0, 1e-3, 7.0])
    np.testing.assert_array_equal(y, [1.0, -1.0, 2.0])
    assert vesk.load_svmlight(tmp_path / "train.txt", n_features=6)[0].shape == (3, 6)
    with pytest.raises(ValueError, match="feature index 4, more than n_features=3"):
        vesk.load_svmlight(tmp_path / "train.txt", n_features=3)


@pytest.mark.parametrize("n_features, width", [(None, 5), (7, 7), (5, 5)], ids=str)
def test_load_svmlight_files_gives_every_file_the_same_width(n_features, width, tmp_path):
    (tmp_path / "train.txt").write_text("+1 1:1 5:2\n-1 2:1\n")
    (tmp_path / "test.txt").write_text("-1 3:4\n")
    X_train, y_train, X_test, y_test = vesk.load_svmlight_files([tmp_path / "train.txt", tmp_path / "test.txt"],
                                                                n_features=n_features)
    assert X_train.shape == (2, width) and X_test.shape == (1, width)
    np.testing.assert_array_equal(X_test.toarray()[0, :3], [0, 0, 4])
    np.testing.assert_array_equal(y_train, [1, -1])
    np.testing.assert_array_equal(y_test, [-1])


def test_load_svmlight_files_names_the_file_wider_than_n_features(tmp_path):
    (tmp_path / "train.txt").write_text("+1 1:1\n")
    (tmp_path / "wide.txt").write_text("-1 9:1\n")
    with pytest.raises(ValueError, match="wide.txt has feature index 9, more than n_features=4"):
        vesk.load_svmlight_files([tmp_path / "train.txt", tmp_path / "wide.txt"], n_features=4)


# Values whose shortest text is long, tiny, huge (the largest float32), a stored zero and negative
# zero, and a row with no entry.
AWKWARD = sp.csr_matrix((np.array([0.1 + 0.2, 1 / 3, -1e-300, 5e-324, -0.0, 3.4028234663852886e38, 7.0, 0.0, -3.0]),
                         np.array([0, 1, 3, 0, 1, 2, 3, 0, 3]), np.array([0, 3, 3, 7, 9])), shape=(4, 4))


@pytest.mark.parametrize("ending", [".txt", ".gz", ".xz", ".bz2"])
@pytest.mark.parametrize("form", ["csr", "csc", "dense", "float32", "unordered"])
def test_dump_svmlight_then_the_loader_gives_the_same_matrix(form, ending, tmp_path):
    X = {"csr": AWKWARD, "csc": AWKWARD.tocsc(), "dense": AWKWARD.toarray(),
         "float32": AWKWARD.astype(np.float32), "unordered": sp.csr_matrix(
             (AWKWARD.data[::-1], AWKWARD.indices[::-1], [0, 0, 0, 0, AWKWARD.nnz]), shape=(4, 4))}[form]
    y = np.array([1, -1, 3, -20])
    vesk.dump_svmlight(X, y, tmp_path / f"out{ending}")
    X_read, y_read = vesk.load_svmlight(tmp_path / f"out{ending}", n_features=4)
    expected = sp.csr_matrix(X.astype(np.float64)) if form != "dense" else sp.csr_matrix(X)
    expected.sum_duplicates()
    np.testing.assert_array_equal(X_read.indptr, expected.indptr)
    np.testing.assert_array_equal(X_read.indices, expected.indices)
    assert X_read.data.tobytes() == expected.data.tobytes()  # -0.0 and every bit kept
    np.testing.assert_array_equal(y_read, y)


def test_the_programs_train_on_a_dumped_file_the_model_of_the_fit(binary_file, tmp_path):
    X, y = vesk.load_svmlight(binary_file)
    vesk.dump_svmlight(X, y, tmp_path / "train.txt.gz")
    assert run("veskbin", "-v", 0, "-b", 1, tmp_path / "train.txt.gz", tmp_path / "program.model").returncode == 0
    vesk.save_model(vesk.VeskClassifier().fit(X, y), tmp_path / "package.model")
    assert (tmp_path / "package.model").read_bytes() == (tmp_path / "program.model").read_bytes()


@pytest.mark.parametrize("X, y, path, error, message", [
    (np.ones((2, 2)), [1, 1.5], "out.txt", ValueError, "Label 2 is 1.5; the programs read labels as integers"),
    (np.ones((2, 2)), [1, np.nan], "out.txt", ValueError, "Label 2 is nan"),
    (np.array([[1, np.inf], [0, 1]]), [1, -1], "out.txt", ValueError, "Example 1, feature 2 has value inf"),
    (np.ones((2, 2)), [1, -1, 1], "out.txt", ValueError, "labels has 3 entries for 2 examples"),
    (np.ones((2, 2)), [1, -1], "missing/out.txt.gz", FileNotFoundError, "missing/out.txt.gz"),
], ids=["label not an integer", "label not a number", "value not finite", "labels of other length", "no folder"])
def test_dump_svmlight_refuses_what_the_programs_could_not_read(X, y, path, error, message, tmp_path):
    with pytest.raises(error, match=re.escape(message)):
        vesk.dump_svmlight(X, y, tmp_path / path)


@pytest.mark.parametrize("ending", [".txt", ".xz"])
def test_dump_svmlight_reports_a_full_disk(ending, tmp_path):
    (tmp_path / f"full{ending}").symlink_to("/dev/full")
    with pytest.raises(OSError, match="No space left on device"):
        vesk.dump_svmlight(sp.random(3000, 100, density=0.2, format="csr", random_state=0), np.ones(3000),
                           tmp_path / f"full{ending}")


def test_load_model_reads_the_programs_model_file_as_veskpredict_applies_it(multiclass_file, tmp_path):
    assert run("veskmc", "-v", 0, multiclass_file, tmp_path / "model.txt").returncode == 0
    run("veskpredict", "-o", tmp_path / "predictions.txt", multiclass_file, tmp_path / "model.txt")
    X, _ = vesk.load_svmlight(multiclass_file)
    np.testing.assert_array_equal(vesk.load_model(tmp_path / "model.txt").predict(X),
                                  np.loadtxt(tmp_path / "predictions.txt"))


def test_load_model_reads_what_veskpredict_reads_and_save_model_writes_the_same_text(tmp_path):
    # A compressed model and a line whose numbers are followed by other text, as veskpredict reads them.
    text = "0.25 0 \n-1.5 2 junk\n"
    with gzip.open(tmp_path / "model.txt.gz", "wt") as f:
        f.write(text)
    model = vesk.load_model(tmp_path / "model.txt.gz")
    np.testing.assert_array_equal(model.coef_, [[0.25, -1.5], [0.0, 2.0]])
    np.testing.assert_array_equal(model.intercept_, [0.0, 0.0])
    vesk.save_model(model, tmp_path / "again.txt")
    assert (tmp_path / "again.txt").read_text() == ("0.25000000000000000000 0.00000000000000000000 \n"
                                                    "-1.50000000000000000000 2.00000000000000000000 \n")


def test_cmake_install_puts_a_working_package_into_site_packages(tmp_path):
    cache = (BUILD_DIR / "CMakeCache.txt").read_text()
    site = re.search(r"^VESK_INSTALL_PYTHONDIR:\w+=(.*)$", cache, flags=re.MULTILINE).group(1)
    python = re.search(r"^VESK_PYTHON_EXECUTABLE:FILEPATH=(.*)$", cache, flags=re.MULTILINE).group(1)
    installed = subprocess.run(["cmake", "--install", str(BUILD_DIR), "--prefix", str(tmp_path)],
                               capture_output=True, text=True, check=False)
    assert installed.returncode == 0, installed.stderr
    script = ("import vesk, numpy as np; m = vesk.VeskClassifier().fit(np.array([[1.0], [-1.0]]), [0, 1]); "
              "print(vesk.__file__, m.predict(np.array([[2.0]]))[0])")
    result = subprocess.run([python, "-c", script], env={**os.environ, "PYTHONPATH": str(tmp_path / site)},
                            capture_output=True, text=True, check=False)
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith(str(tmp_path)) and result.stdout.split()[1] == "0"


def test_load_svmlight_reads_compressed_files_and_tabs_as_separators(tmp_path):
    with gzip.open(tmp_path / "train.txt.gz", "wt") as f:
        f.write("+1 1:0.5 3:2\n-1 2:1\n")
    X, y = vesk.load_svmlight(tmp_path / "train.txt.gz")
    np.testing.assert_array_equal(X.toarray(), [[0.5, 0, 2], [0, 1, 0]])
    (tmp_path / "tab.txt").write_text("+1\t1:0.5 \t3:2\n-1 2:1\t\n")
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        X_tab, y_tab = vesk.load_svmlight(tmp_path / "tab.txt")
    np.testing.assert_array_equal(X_tab.toarray(), X.toarray())
    np.testing.assert_array_equal(y_tab, y)
