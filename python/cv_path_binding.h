// The extension module's cross-validation path: every fold trained along an ascending grid of C as
// one path of the library's trainer, each C warm-started from the cuts, QP weights and rule of the
// one before (as veskcv trains its folds), the folds on threads of their own with the interpreter's
// lock released.
#pragma once

#include <pybind11/pybind11.h>

// Adds cv_path to the module.
void register_cv_path(pybind11::module_& m);
