// The caller's NumPy and SciPy arrays as the library's matrix of examples, for the extension module's
// functions: views of the arrays, their checks, and the one copy into the layout the programs' loader
// builds from the same examples (dense or sparse as it would choose, one column per example, entries
// in ascending feature order), so that a fit trains bit for bit the model of veskbin or veskmc. Every
// fault the caller can cause (a malformed sparse matrix, a value that is not finite, sizes beyond the
// 32-bit positions) is an input_error, thrown before the library sees the data. Call with the
// interpreter's lock held.
#pragma once

#include <pybind11/numpy.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "formatted_text.h"
#include "vesk_platform.h"

inline constexpr const char* msg_not_finite = "Example %zu, feature %zu has value %s: a feature value must be a finite number.";
inline constexpr const char* msg_bad_indptr = "Malformed sparse matrix: the index pointer must rise from 0 to at most %zu.";
inline constexpr const char* msg_bad_index = "Malformed sparse matrix: index %lld out of range [0, %zu).";
inline constexpr const char* msg_bad_array = "%s must be a contiguous one-dimensional array of %s.";
inline constexpr const char* msg_sparse_type = "The sparse matrix must hold float64 or float32 values.";
inline constexpr const char* msg_index_type = "The sparse matrix must have 32-bit or 64-bit indices.";


// A fault of the caller's input (ValueError) or memory that ran out (MemoryError), raised once the
// interpreter's lock is held again.
struct input_error {
  std::string message;
  PyObject* type = PyExc_ValueError;
};

// Raises e as its Python exception.
[[noreturn]] inline void raise(const input_error& e) {
  PyErr_SetString(e.type, e.message.c_str());
  throw pybind11::error_already_set();
}

struct matrix_deleter {
  void operator()(mxArray* a) const { mxDestroyArray(a); }
};
using matrix_ptr = std::unique_ptr<mxArray, matrix_deleter>;

// ---- Views of the caller's arrays -----------------------------------------------------------------

// Element (i, j) of a two-dimensional array of any strides, in bytes (NumPy allows negative ones).
template <typename V>
struct dense_view {
  const char* base;
  std::size_t rows;
  std::size_t cols;
  std::ptrdiff_t row_stride;
  std::ptrdiff_t col_stride;
  double at(std::size_t i, std::size_t j) const {
    const char* p = base + static_cast<std::ptrdiff_t>(i) * row_stride + static_cast<std::ptrdiff_t>(j) * col_stride;
    V v;
    std::memcpy(&v, p, sizeof v);
    return static_cast<double>(v);
  }
};

// A compressed sparse matrix: `outer` slices (CSR rows or CSC columns), indices below `inner`.
template <typename I, typename V>
struct compressed_view {
  const I* indptr;
  const I* indices;
  const V* data;
  std::size_t outer;
  std::size_t inner;
  std::size_t stored;  // entries the index and data arrays can hold
  std::size_t nnz() const { return static_cast<std::size_t>(indptr[outer]); }
};

// The index pointer must start at 0 and never fall nor pass the arrays, and every index must lie in
// [0, inner): a malformed matrix must not make the copy read or write out of bounds.
template <typename I, typename V>
void check_structure(const compressed_view<I, V>& m) {
  if (m.indptr[0] != 0) throw input_error{vesk::formatted(msg_bad_indptr, m.stored)};
  for (std::size_t k = 0; k < m.outer; ++k)
    if (m.indptr[k + 1] < m.indptr[k]) throw input_error{vesk::formatted(msg_bad_indptr, m.stored)};
  if (static_cast<std::uint64_t>(m.indptr[m.outer]) > m.stored) throw input_error{vesk::formatted(msg_bad_indptr, m.stored)};
  for (std::size_t p = 0; p < m.nnz(); ++p)
    if (m.indices[p] < 0 || static_cast<std::uint64_t>(m.indices[p]) >= m.inner)
      throw input_error{vesk::formatted(msg_bad_index, static_cast<long long>(m.indices[p]), m.inner)};
}

// NaN and infinities would turn every cut they enter, and the QP over the cuts, into NaN.
inline void check_finite(double v, std::size_t example, std::size_t feature) {
  if (std::isfinite(v)) return;
  const char* text = std::isnan(v) ? "NaN" : (v > 0 ? "inf" : "-inf");
  throw input_error{vesk::formatted(msg_not_finite, example + 1, feature + 1, text)};
}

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
    throw input_error{vesk::formatted(msg_bad_array, name, type_name)};
  return static_cast<const T*>(a.data());
}

// Calls build with a view of the compressed matrix given by its three arrays; indices of 32 or 64
// bits, values of float64 or float32.
template <typename F>
auto with_compressed(const pybind11::array& indptr, const pybind11::array& indices, const pybind11::array& data,
                     std::size_t outer, std::size_t inner, F&& build) {
  const auto make = [&](auto index_tag, auto value_tag) {
    using I = decltype(index_tag);
    using V = decltype(value_tag);
    const I* ptr = vector_data<I>(indptr, "indptr", "the index type");
    const I* idx = vector_data<I>(indices, "indices", "the index type");
    const V* val = vector_data<V>(data, "data", "the value type");
    if (static_cast<std::size_t>(indptr.size()) != outer + 1) throw input_error{vesk::formatted(msg_bad_indptr, outer + 1)};
    const std::size_t stored = std::min<std::size_t>(indices.size(), data.size());
    return build(compressed_view<I, V>{ptr, idx, val, outer, inner, stored});
  };
  const auto with_index = [&](auto index_tag) {
    if (holds<double>(data)) return make(index_tag, double{});
    if (holds<float>(data)) return make(index_tag, float{});
    throw input_error{msg_sparse_type};
  };
  if (holds<std::int32_t>(indptr)) return with_index(std::int32_t{});
  if (holds<std::int64_t>(indptr)) return with_index(std::int64_t{});
  throw input_error{msg_index_type};
}

// The matrix of n_rows examples of n_cols features from ("dense", X), ("csr", indptr, indices, data)
// or ("csc", indptr, indices, data); the arrays after the first are unused for a dense X. Duplicate
// entries of a sparse matrix are summed, as SciPy reads them. input_error on a fault of the input,
// or (MemoryError) when memory runs out.
matrix_ptr build_matrix(const std::string& kind, const pybind11::array& a, const pybind11::array& b,
                        const pybind11::array& c, std::size_t n_rows, std::size_t n_cols);
