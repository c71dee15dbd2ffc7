"""The package against the programs: the same model file from the same examples and options, and
veskpredict applying the models that the package writes."""
import gzip
import os
import re
import subprocess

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
    "multi-class, 4 threads": ("threaded_multiclass_file", "veskmc", ["-p", 4], {"n_jobs": 4}, "csr"),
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


def test_sample_weight_trains_the_model_of_per_example_constants(binary_file, tmp_path):
    X, y = vesk.load_svmlight(binary_file)
    weights = np.random.default_rng(1).uniform(0.5, 2.0, size=len(y))
    weights[::7] = 0.0  # constants may be zero
    (tmp_path / "constants.txt").write_text("".join(f"{w!r}\n" for w in weights))
    result = run("veskbin", "-v", 0, "-b", 1, "-C", tmp_path / "constants.txt", binary_file, tmp_path / "program.model")
    assert result.returncode == 0, result.stderr
    vesk.save_model(vesk.VeskClassifier().fit(X, y, sample_weight=weights), tmp_path / "package.model")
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


def test_load_model_reads_the_programs_model_file_as_veskpredict_applies_it(multiclass_file, tmp_path):
    assert run("veskmc", "-v", 0, multiclass_file, tmp_path / "model.txt").returncode == 0
    run("veskpredict", "-o", tmp_path / "predictions.txt", multiclass_file, tmp_path / "model.txt")
    X, _ = vesk.load_svmlight(multiclass_file)
    np.testing.assert_array_equal(vesk.load_model(tmp_path / "model.txt").predict(X),
                                  np.loadtxt(tmp_path / "predictions.txt"))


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


def test_load_svmlight_reads_compressed_files_and_passes_on_the_loaders_warnings(tmp_path):
    with gzip.open(tmp_path / "train.txt.gz", "wt") as f:
        f.write("+1 1:0.5 3:2\n-1 2:1\n")
    X, y = vesk.load_svmlight(tmp_path / "train.txt.gz")
    np.testing.assert_array_equal(X.toarray(), [[0.5, 0, 2], [0, 1, 0]])
    (tmp_path / "tab.txt").write_text("+1 1:1\t2:2\n-1 1:1\n")
    with pytest.warns(UserWarning, match="line 1 of .*tab.txt has a tab"):
        vesk.load_svmlight(tmp_path / "tab.txt")
