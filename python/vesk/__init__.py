"""Linear support vector machines trained by the cutting-plane and VESK methods.

``VeskClassifier`` is a scikit-learn classifier on the vesk library, ``VeskClassifierCV`` the same
with C chosen by cross-validation along a warm-started path; ``load_svmlight`` and
``load_svmlight_files`` read SVM^light files with the programs' loader, ``dump_svmlight`` writes one;
``save_model`` and ``load_model`` write and read the model files of ``veskbin`` and ``veskmc``, which
``veskpredict`` applies; ``plot_cv`` and ``plot_history`` draw the validation curve and the
convergence of a fit (with matplotlib).
"""
from ._classifier import VeskClassifier
from ._cv import VeskClassifierCV
from ._files import dump_svmlight, load_model, load_svmlight, load_svmlight_files, save_model
from ._plot import plot_cv, plot_history
from ._vesk import __version__

__all__ = ["VeskClassifier", "VeskClassifierCV", "dump_svmlight", "load_model", "load_svmlight",
           "load_svmlight_files", "plot_cv", "plot_history", "save_model"]
