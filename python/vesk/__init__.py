"""Linear support vector machines trained by the cutting-plane and VESK methods.

``VeskClassifier`` is a scikit-learn classifier on the vesk library; ``load_svmlight`` and
``load_svmlight_files`` read SVM^light files with the programs' loader, ``dump_svmlight`` writes one;
``save_model`` and ``load_model`` write and read the model files of ``veskbin`` and ``veskmc``, which
``veskpredict`` applies.
"""
from ._classifier import VeskClassifier
from ._files import dump_svmlight, load_model, load_svmlight, load_svmlight_files, save_model
from ._vesk import __version__

__all__ = ["VeskClassifier", "dump_svmlight", "load_model", "load_svmlight", "load_svmlight_files", "save_model"]
