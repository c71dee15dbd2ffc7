#include "example_matrix.h"

#include <utility>
#include <vector>

#include "svmlight_loader.h"

namespace py = pybind11;

namespace {

// ---- Messages -------------------------------------------------------------------------------------
constexpr const char* msg_too_many_examples = "Too many examples: %zu (at most 4294967295).";
constexpr const char* msg_too_many_features = "Too many features: %zu (at most 4294967295).";
constexpr const char* msg_too_large =
    "Data set too large: the sparse matrix would hold %zu non-zeros and the full matrix %zu elements; each must "
    "stay below 2^32.";
constexpr const char* msg_bad_shape = "X must be a two-dimensional array of %zu rows and %zu columns.";
constexpr const char* msg_dense_type = "X must hold float64 or float32 values.";
constexpr const char* msg_unknown_kind = "Unknown matrix kind %s.";
constexpr const char* msg_no_memory = "Not enough memory for the training data.";

constexpr std::uint64_t largest_32bit_count = 0xFFFF'FFFFu;

// ---- Building the matrix --------------------------------------------------------------------------

// The layout the programs' loader chooses for a file of these sizes; too large sizes are an error.
bool sparse_layout(std::size_t N, std::size_t nDim, std::size_t nnz) {
  if (nDim > largest_32bit_count) throw input_error{vesk::formatted(msg_too_many_features, nDim)};
  const svmlight_layout_choice choice =
      choose_svmlight_layout(N, static_cast<std::uint32_t>(nDim), nnz, vesk_platform::sparse_bytes_per_nnz);
  switch (choice.layout) {
    case svmlight_layout::too_many_examples: throw input_error{vesk::formatted(msg_too_many_examples, N)};
    case svmlight_layout::too_large: throw input_error{vesk::formatted(msg_too_large, nnz, nDim * N)};
    case svmlight_layout::sparse: return true;
    case svmlight_layout::full: break;
  }
  return false;
}

matrix_ptr create_matrix(bool sparse, std::size_t nDim, std::size_t N, std::size_t nnz) {
  matrix_ptr a(sparse ? mxCreateSparse(static_cast<std::uint32_t>(nDim), static_cast<std::uint32_t>(N), nnz, mxREAL)
                      : mxCreateDoubleMatrix(static_cast<std::uint32_t>(nDim), static_cast<std::uint32_t>(N), mxREAL));
  if (!a) throw input_error{msg_no_memory, PyExc_MemoryError};
  return a;
}

// Sorts the entries [first, last) of a sparse matrix by row and sums the entries of equal rows (the
// meaning SciPy gives them); returns the new end. Rows already strictly ascending are left as they are.
std::size_t canonical_entries(mxArray* a, std::size_t first, std::size_t last) {
  mwIndex* ir = mxGetIr(a);
  double* pr = mxGetPr(a);
  if (std::adjacent_find(ir + first, ir + last, [](mwIndex x, mwIndex y) { return x >= y; }) == ir + last) return last;
  std::vector<std::pair<mwIndex, double>> entries;
  for (std::size_t p = first; p < last; ++p) entries.emplace_back(ir[p], pr[p]);
  std::stable_sort(entries.begin(), entries.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  std::size_t out = first;
  for (std::size_t q = 0; q < entries.size(); ++q) {
    if (out > first && ir[out - 1] == entries[q].first) {
      pr[out - 1] += entries[q].second;
      continue;
    }
    ir[out] = entries[q].first;
    pr[out] = entries[q].second;
    ++out;
  }
  return out;
}

// A dense cell written from a sparse entry: assigned the first time (so that a single entry is
// stored exactly, -0.0 included), summed with a duplicate of the same position after that.
inline void store_cell(double& cell, double v) { cell = cell == 0.0 ? v : cell + v; }

template <typename V>
matrix_ptr matrix_from_dense(const dense_view<V>& x) {
  std::size_t nnz = 0;
  for (std::size_t i = 0; i < x.rows; ++i)
    for (std::size_t j = 0; j < x.cols; ++j) {
      const double v = x.at(i, j);
      check_finite(v, i, j);
      nnz += v != 0.0;
    }
  const bool sparse = sparse_layout(x.rows, x.cols, nnz);
  matrix_ptr a = create_matrix(sparse, x.cols, x.rows, nnz);
  double* pr = mxGetPr(a.get());
  if (!sparse) {
    for (std::size_t i = 0; i < x.rows; ++i)
      for (std::size_t j = 0; j < x.cols; ++j) pr[i * x.cols + j] = x.at(i, j);
    return a;
  }
  mwIndex* ir = mxGetIr(a.get());
  mwIndex* jc = mxGetJc(a.get());
  std::size_t c = 0;
  for (std::size_t i = 0; i < x.rows; ++i) {
    jc[i] = static_cast<mwIndex>(c);
    for (std::size_t j = 0; j < x.cols; ++j) {
      const double v = x.at(i, j);
      if (v == 0.0) continue;
      ir[c] = static_cast<mwIndex>(j);
      pr[c++] = v;
    }
  }
  jc[x.rows] = static_cast<mwIndex>(c);
  return a;
}

// Rows of a CSR matrix are the examples: each becomes one column, as a line of a file does.
template <typename I, typename V>
matrix_ptr matrix_from_csr(const compressed_view<I, V>& x) {
  check_structure(x);
  for (std::size_t i = 0; i < x.outer; ++i)
    for (auto p = static_cast<std::size_t>(x.indptr[i]); p < static_cast<std::size_t>(x.indptr[i + 1]); ++p)
      check_finite(static_cast<double>(x.data[p]), i, static_cast<std::size_t>(x.indices[p]));
  const bool sparse = sparse_layout(x.outer, x.inner, x.nnz());
  matrix_ptr a = create_matrix(sparse, x.inner, x.outer, x.nnz());
  double* pr = mxGetPr(a.get());
  if (!sparse) {
    for (std::size_t i = 0; i < x.outer; ++i)
      for (auto p = static_cast<std::size_t>(x.indptr[i]); p < static_cast<std::size_t>(x.indptr[i + 1]); ++p)
        store_cell(pr[i * x.inner + static_cast<std::size_t>(x.indices[p])], static_cast<double>(x.data[p]));
    return a;
  }
  mwIndex* ir = mxGetIr(a.get());
  mwIndex* jc = mxGetJc(a.get());
  std::size_t c = 0;
  for (std::size_t i = 0; i < x.outer; ++i) {
    jc[i] = static_cast<mwIndex>(c);
    const std::size_t first = c;
    for (auto p = static_cast<std::size_t>(x.indptr[i]); p < static_cast<std::size_t>(x.indptr[i + 1]); ++p, ++c) {
      ir[c] = static_cast<mwIndex>(x.indices[p]);
      pr[c] = static_cast<double>(x.data[p]);
    }
    c = canonical_entries(a.get(), first, c);
  }
  jc[x.outer] = static_cast<mwIndex>(c);
  return a;
}

// Columns of a CSC matrix are the features: the entries are scattered to their examples, feature by
// feature, so that each example receives its features in ascending order.
template <typename I, typename V>
matrix_ptr matrix_from_csc(const compressed_view<I, V>& x) {
  check_structure(x);
  const std::size_t N = x.inner;
  const std::size_t nDim = x.outer;
  for (std::size_t j = 0; j < nDim; ++j)
    for (auto p = static_cast<std::size_t>(x.indptr[j]); p < static_cast<std::size_t>(x.indptr[j + 1]); ++p)
      check_finite(static_cast<double>(x.data[p]), static_cast<std::size_t>(x.indices[p]), j);
  const bool sparse = sparse_layout(N, nDim, x.nnz());
  matrix_ptr a = create_matrix(sparse, nDim, N, x.nnz());
  double* pr = mxGetPr(a.get());
  if (!sparse) {
    for (std::size_t j = 0; j < nDim; ++j)
      for (auto p = static_cast<std::size_t>(x.indptr[j]); p < static_cast<std::size_t>(x.indptr[j + 1]); ++p)
        store_cell(pr[static_cast<std::size_t>(x.indices[p]) * nDim + j], static_cast<double>(x.data[p]));
    return a;
  }
  mwIndex* ir = mxGetIr(a.get());
  mwIndex* jc = mxGetJc(a.get());
  std::vector<std::size_t> next(N + 1, 0);  // entries per example, then the next free position of each
  for (std::size_t p = 0; p < x.nnz(); ++p) ++next[static_cast<std::size_t>(x.indices[p]) + 1];
  for (std::size_t i = 0; i < N; ++i) next[i + 1] += next[i];
  for (std::size_t j = 0; j < nDim; ++j)
    for (auto p = static_cast<std::size_t>(x.indptr[j]); p < static_cast<std::size_t>(x.indptr[j + 1]); ++p) {
      const std::size_t q = next[static_cast<std::size_t>(x.indices[p])]++;
      ir[q] = static_cast<mwIndex>(j);
      pr[q] = static_cast<double>(x.data[p]);
    }
  // next[i] is now the end of example i; a feature stored twice for one example is summed.
  std::size_t c = 0;
  std::size_t begin = 0;
  for (std::size_t i = 0; i < N; ++i) {
    jc[i] = static_cast<mwIndex>(c);
    for (std::size_t p = begin; p < next[i]; ++p, ++c) {
      ir[c] = ir[p];
      pr[c] = pr[p];
    }
    c = canonical_entries(a.get(), jc[i], c);
    begin = next[i];
  }
  jc[N] = static_cast<mwIndex>(c);
  return a;
}

// Calls f with a view of the dense two-dimensional float64 or float32 array X.
template <typename F>
matrix_ptr with_dense(const py::array& X, std::size_t n_rows, std::size_t n_cols, F&& build) {
  if (X.ndim() != 2 || static_cast<std::size_t>(X.shape(0)) != n_rows || static_cast<std::size_t>(X.shape(1)) != n_cols)
    throw input_error{vesk::formatted(msg_bad_shape, n_rows, n_cols)};
  const auto make = [&](auto tag) {
    using V = decltype(tag);
    return build(dense_view<V>{static_cast<const char*>(X.data()), static_cast<std::size_t>(X.shape(0)),
                               static_cast<std::size_t>(X.shape(1)), X.strides(0), X.strides(1)});
  };
  if (holds<double>(X)) return make(double{});
  if (holds<float>(X)) return make(float{});
  throw input_error{msg_dense_type};
}


}  // namespace

matrix_ptr build_matrix(const std::string& kind, const py::array& a, const py::array& b, const py::array& c,
                        std::size_t n_rows, std::size_t n_cols) {
  if (kind == "dense") return with_dense(a, n_rows, n_cols, [](const auto& view) { return matrix_from_dense(view); });
  if (kind == "csr")
    return with_compressed(a, b, c, n_rows, n_cols, [](const auto& view) { return matrix_from_csr(view); });
  if (kind == "csc")
    return with_compressed(a, b, c, n_cols, n_rows, [](const auto& view) { return matrix_from_csc(view); });
  throw input_error{vesk::formatted(msg_unknown_kind, kind.c_str())};
}
