"""Pictures of a cross-validation and of a fit's convergence, drawn with matplotlib."""
import numpy as np


def _pyplot():
    # Imported here only: the package itself does not need matplotlib.
    try:
        import matplotlib.pyplot as plt
    except ImportError as error:
        raise ImportError("vesk.plot_cv and vesk.plot_history draw with matplotlib, which is not installed "
                          "(Debian: apt-get install python3-matplotlib; pip: pip install matplotlib).") from error
    return plt


def _fitted(estimator, attribute, function, what):
    """The fitted attribute the picture is drawn from; ValueError naming it when the estimator has none."""
    value = getattr(estimator, attribute, None)
    if value is None:
        raise ValueError(f"{function} needs a fitted {what} ({attribute}); call fit first.")
    return value


def _axes(ax):
    """ax, or the axes of a new figure when None."""
    if ax is None:
        _, ax = _pyplot().subplots()
    return ax


def plot_cv(cv_estimator, ax=None):
    """The validation curve of a fitted VeskClassifierCV: the mean score of every C (a line, on a log
    axis of C) with a band of one standard deviation over the folds, and the chosen C_ marked by a
    vertical line. Draws into ax (a new figure's axes when None) and returns it."""
    results = _fitted(cv_estimator, "cv_results_", "plot_cv", "VeskClassifierCV")
    ax = _axes(ax)
    Cs = np.asarray(cv_estimator.Cs_, dtype=float)
    mean = np.asarray(results["mean_test_score"], dtype=float)
    spread = np.asarray(results["std_test_score"], dtype=float)
    ax.plot(Cs, mean, marker="o", label="mean validation score")
    ax.fill_between(Cs, mean - spread, mean + spread, alpha=0.2, label="± one standard deviation")
    ax.axvline(cv_estimator.C_, color="black", linestyle="--", label=f"chosen C = {cv_estimator.C_:g}")
    ax.set_xscale("log")
    ax.set_xlabel("C")
    ax.set_ylabel("validation score")
    ax.set_title("Cross-validation")
    ax.legend()
    return ax


def plot_history(estimator, ax=None):
    """The convergence of a fit from its history_: Q_P and Q_D against the iteration, and against the
    solver's time on a second x axis above. Draws into ax (a new figure's axes when None) and returns
    it."""
    history = _fitted(estimator, "history_", "plot_history", "estimator")
    ax = _axes(ax)
    iteration = np.asarray(history["iteration"])
    ax.plot(iteration, history["Q_P"], label="Q_P (primal)")
    ax.plot(iteration, history["Q_D"], label="Q_D (lower bound)")
    ax.set_xlabel("iteration")
    ax.set_ylabel("objective")
    ax.legend()
    seconds = np.asarray(history["time"], dtype=float)
    top = ax.secondary_xaxis("top", functions=(lambda i: np.interp(i, iteration, seconds),
                                               lambda t: np.interp(t, seconds, iteration)))
    top.set_xlabel("time [s]")
    return ax
