"""The pictures, rendered with the Agg backend: what each draws."""
import sys

import numpy as np
import pytest

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

import vesk  # noqa: E402


@pytest.fixture(autouse=True)
def close_figures():
    yield
    plt.close("all")


def test_plot_cv_draws_the_validation_curve_and_marks_the_chosen_c(binary_file):
    X, y = vesk.load_svmlight(binary_file)
    model = vesk.VeskClassifierCV(Cs=[0.01, 0.1, 1, 10], cv=3).fit(X, y)
    ax = vesk.plot_cv(model)
    curve, marker = ax.get_lines()
    np.testing.assert_array_equal(curve.get_xdata(), model.Cs_)
    np.testing.assert_array_equal(curve.get_ydata(), model.cv_results_["mean_test_score"])
    np.testing.assert_array_equal(marker.get_xdata(), [model.C_, model.C_])
    band = ax.collections[0].get_paths()[0].vertices
    top = model.cv_results_["mean_test_score"] + model.cv_results_["std_test_score"]
    assert band[:, 1].max() == pytest.approx(top.max())
    assert ax.get_xscale() == "log"
    assert (ax.get_xlabel(), ax.get_ylabel()) == ("C", "validation score")
    assert f"chosen C = {model.C_:g}" in [t.get_text() for t in ax.get_legend().get_texts()]
    ax.figure.canvas.draw()


def test_plot_history_draws_both_objectives_against_iteration_and_time(binary_file):
    X, y = vesk.load_svmlight(binary_file)
    model = vesk.VeskClassifier(C=4).fit(X, y)
    history = model.history_
    _, given = plt.subplots()
    ax = vesk.plot_history(model, ax=given)
    assert ax is given
    primal, dual = ax.get_lines()
    np.testing.assert_array_equal(primal.get_xdata(), history["iteration"])
    np.testing.assert_array_equal(primal.get_ydata(), history["Q_P"])
    np.testing.assert_array_equal(dual.get_ydata(), history["Q_D"])
    assert [t.get_text() for t in ax.get_legend().get_texts()] == ["Q_P (primal)", "Q_D (lower bound)"]
    assert (ax.get_xlabel(), ax.get_ylabel()) == ("iteration", "objective")
    (time_axis,) = ax.child_axes
    assert time_axis.get_xlabel() == "time [s]"
    ax.figure.canvas.draw()


@pytest.mark.parametrize("plot, unfitted", [(vesk.plot_cv, vesk.VeskClassifierCV()),
                                            (vesk.plot_history, vesk.VeskClassifier())])
def test_an_unfitted_estimator_is_refused(plot, unfitted):
    with pytest.raises(ValueError, match="call fit first"):
        plot(unfitted)


def test_without_matplotlib_the_pictures_say_what_to_install(monkeypatch):
    monkeypatch.setitem(sys.modules, "matplotlib", None)
    monkeypatch.setitem(sys.modules, "matplotlib.pyplot", None)
    model = vesk.VeskClassifierCV(Cs=[1], cv=2).fit(np.array([[0.0], [1], [2], [3]]), [0, 0, 1, 1])
    with pytest.raises(ImportError, match="python3-matplotlib"):
        vesk.plot_cv(model)
