// The library's matrix of examples from the caller's NumPy or SciPy arrays, for the extension
// module's functions: one copy, straight into the layout the programs' loader builds from the same
// examples (dense or sparse as it would choose, one column per example, entries in ascending feature
// order), so that a fit trains bit for bit the model of veskbin or veskmc. Every fault the caller can
// cause (a malformed sparse matrix, a value that is not finite, sizes beyond the 32-bit positions) is
// an input_error, raised before the library sees the data. Call with the interpreter's lock held.
#pragma once

#include <pybind11/numpy.h>

#include <cstdio>
#include <memory>
#include <string>

#include "vesk_platform.h"

// A fault of the caller's input, raised as ValueError once the interpreter's lock is held again.
struct input_error {
  std::string message;
};

// printf's text of the arguments, as a string.
template <typename... Args>
std::string format(const char* text, Args... args) {
  const int size = std::snprintf(nullptr, 0, text, args...);
  std::string out(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
  std::snprintf(out.data(), out.size() + 1, text, args...);
  return out;
}

struct matrix_deleter {
  void operator()(mxArray* a) const { mxDestroyArray(a); }
};
using matrix_ptr = std::unique_ptr<mxArray, matrix_deleter>;

inline constexpr const char* msg_bad_array = "%s must be a contiguous one-dimensional array of %s.";

// By value, not by identity: an array that went through pickle (joblib's workers, GridSearchCV's
// n_jobs) has a dtype equal to NumPy's float64 but not the same object. Byte order counts.
template <typename T>
bool holds(const pybind11::array& a) {
  return pybind11::array_t<T>::check_(a);
}

// A contiguous one-dimensional array of T, or an input_error naming it.
template <typename T>
const T* vector_data(const pybind11::array& a, const char* name, const char* type_name) {
  if (!holds<T>(a) || a.ndim() != 1 || !(a.flags() & pybind11::array::c_style))
    throw input_error{format(msg_bad_array, name, type_name)};
  return static_cast<const T*>(a.data());
}

// The matrix of n_rows examples of n_cols features from ("dense", X), ("csr", indptr, indices, data)
// or ("csc", indptr, indices, data); the arrays after the first are unused for a dense X. Duplicate
// entries of a sparse matrix are summed, as SciPy reads them. input_error on a fault of the input or
// when memory runs out.
matrix_ptr build_matrix(const std::string& kind, const pybind11::array& a, const pybind11::array& b,
                        const pybind11::array& c, std::size_t n_rows, std::size_t n_cols);
