"""Linear support vector machines trained by the cutting-plane and VESK methods.

``VeskClassifier`` is a scikit-learn classifier on the vesk library, ``VeskClassifierCV`` the same
with C chosen by cross-validation along a warm-started path; ``load_svmlight`` reads an SVM^light
file with the programs' loader; ``save_model`` and ``load_model`` write and read the model files of
``veskbin`` and ``veskmc``, which ``veskpredict`` applies; ``plot_cv`` and ``plot_history`` draw the
validation curve and the convergence of a fit (with matplotlib).
"""
from ._classifier import VeskClassifier
from ._cv import VeskClassifierCV
from ._files import load_model, load_svmlight, save_model
from ._plot import plot_cv, plot_history

__all__ = ["VeskClassifier", "VeskClassifierCV", "load_model", "load_svmlight", "plot_cv", "plot_history",
           "save_model"]
