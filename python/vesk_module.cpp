// vesk._vesk: the library's training-file loader and its binary and multi-class trainers, for the
// Python package (python/vesk). The pure Python side validates the estimator's parameters and maps
// the labels to class numbers; this module copies the examples once, from the caller's NumPy or
// SciPy arrays straight into the library's matrix, and trains with the interpreter's lock released.
//
// The matrix is the one the programs' loader builds from the same examples: the same dense or sparse
// layout for the same sizes, one column per example, its entries in ascending feature order, so that a
// fit trains bit for bit the model that veskbin or veskmc trains. Every fault the caller can cause (a
// malformed sparse matrix, a value that is not finite, sizes beyond the 32-bit positions) is reported
// as a ValueError before the library sees the data.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "breakpoint_sort.h"
#include "data_callbacks.h"
#include "lib_svmlight_format.h"
#include "libvesk.h"
#include "svmlight_loader.h"
#include "training_state.h"
#include "training_steps.h"
#include "vesk_output.h"
#include "vesk_platform.h"
#include "threaded_callbacks.h"

namespace py = pybind11;

namespace {

// ---- Messages -------------------------------------------------------------------------------------
constexpr const char* msg_not_finite = "Example %zu, feature %zu has value %s: a feature value must be a finite number.";
constexpr const char* msg_too_many_examples = "Too many examples: %zu (at most 4294967295).";
constexpr const char* msg_too_many_features = "Too many features: %zu (at most 4294967295).";
constexpr const char* msg_too_large =
    "Data set too large: the sparse matrix would hold %zu non-zeros and the full matrix %zu elements; each must "
    "stay below 2^32.";
constexpr const char* msg_bad_indptr = "Malformed sparse matrix: the index pointer must rise from 0 to at most %zu.";
constexpr const char* msg_bad_index = "Malformed sparse matrix: index %lld out of range [0, %zu).";
constexpr const char* msg_bad_array = "%s must be a contiguous one-dimensional array of %s.";
constexpr const char* msg_bad_class = "Class number %lld of example %zu out of range [0, %u).";
constexpr const char* msg_bad_constant = "Constant %zu is %.17g; the per-example constants must be non-negative and finite.";
constexpr const char* msg_bad_shape = "X must be a two-dimensional array of %zu rows and %zu columns.";
constexpr const char* msg_size_mismatch = "%s has %zu entries for %zu examples.";
constexpr const char* msg_dense_type = "X must hold float64 or float32 values.";
constexpr const char* msg_sparse_type = "The sparse matrix must hold float64 or float32 values.";
constexpr const char* msg_index_type = "The sparse matrix must have 32-bit or 64-bit indices.";
constexpr const char* msg_unknown_kind = "Unknown matrix kind %s.";
constexpr const char* msg_one_class = "Training needs two classes or more.";
constexpr const char* msg_no_threads = "Cannot start the worker threads.";
constexpr const char* msg_no_memory = "Not enough memory for the training data.";
constexpr const char* msg_buffer_too_large = "%s (%s = %llu) must be less than 2^32.";
constexpr const char* msg_no_buffers = "Not enough memory for the solver's buffers.";
constexpr const char* msg_nul_in_path = "The file name contains a NUL character.";
constexpr const char* msg_load_failed = "Cannot load the file.";

template <typename... Args>
std::string format(const char* text, Args... args) {
  const int size = std::snprintf(nullptr, 0, text, args...);
  std::string out(static_cast<std::size_t>(std::max(size, 0)), '\0');
  std::snprintf(out.data(), out.size() + 1, text, args...);
  return out;
}

// A fault of the caller's input, raised as ValueError once the interpreter's lock is held again.
struct input_error {
  std::string message;
};

constexpr std::uint64_t largest_32bit_count = 0xFFFF'FFFFu;

// ---- The library's matrix -------------------------------------------------------------------------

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
  if (m.indptr[0] != 0) throw input_error{format(msg_bad_indptr, m.stored)};
  for (std::size_t k = 0; k < m.outer; ++k)
    if (m.indptr[k + 1] < m.indptr[k]) throw input_error{format(msg_bad_indptr, m.stored)};
  if (static_cast<std::uint64_t>(m.indptr[m.outer]) > m.stored) throw input_error{format(msg_bad_indptr, m.stored)};
  for (std::size_t p = 0; p < m.nnz(); ++p)
    if (m.indices[p] < 0 || static_cast<std::uint64_t>(m.indices[p]) >= m.inner)
      throw input_error{format(msg_bad_index, static_cast<long long>(m.indices[p]), m.inner)};
}

// NaN and infinities would turn every cut they enter, and the QP over the cuts, into NaN.
void check_finite(double v, std::size_t example, std::size_t feature) {
  if (std::isfinite(v)) return;
  const char* text = std::isnan(v) ? "NaN" : (v > 0 ? "inf" : "-inf");
  throw input_error{format(msg_not_finite, example + 1, feature + 1, text)};
}

// ---- Building the matrix --------------------------------------------------------------------------

// The layout the programs' loader chooses for a file of these sizes; too large sizes are an error.
bool sparse_layout(std::size_t N, std::size_t nDim, std::size_t nnz) {
  if (nDim > largest_32bit_count) throw input_error{format(msg_too_many_features, nDim)};
  const svmlight_layout_choice choice =
      choose_svmlight_layout(N, static_cast<std::uint32_t>(nDim), nnz, vesk_platform::sparse_bytes_per_nnz);
  switch (choice.layout) {
    case svmlight_layout::too_many_examples: throw input_error{format(msg_too_many_examples, N)};
    case svmlight_layout::too_large: throw input_error{format(msg_too_large, nnz, nDim * N)};
    case svmlight_layout::sparse: return true;
    case svmlight_layout::full: break;
  }
  return false;
}

matrix_ptr create_matrix(bool sparse, std::size_t nDim, std::size_t N, std::size_t nnz) {
  matrix_ptr a(sparse ? mxCreateSparse(static_cast<std::uint32_t>(nDim), static_cast<std::uint32_t>(N), nnz, mxREAL)
                      : mxCreateDoubleMatrix(static_cast<std::uint32_t>(nDim), static_cast<std::uint32_t>(N), mxREAL));
  if (!a) throw input_error{msg_no_memory};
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

// ---- From Python objects to views -----------------------------------------------------------------

template <typename T>
bool holds(const py::array& a) {
  return a.dtype().is(py::dtype::of<T>());
}

// A contiguous one-dimensional array of T, or an input_error naming it.
template <typename T>
const T* vector_data(const py::array& a, const char* name, const char* type_name) {
  if (!holds<T>(a) || a.ndim() != 1 || !(a.flags() & py::array::c_style))
    throw input_error{format(msg_bad_array, name, type_name)};
  return static_cast<const T*>(a.data());
}

// Calls f with a view of the dense two-dimensional float64 or float32 array X.
template <typename F>
matrix_ptr with_dense(const py::array& X, std::size_t n_rows, std::size_t n_cols, F&& build) {
  if (X.ndim() != 2 || static_cast<std::size_t>(X.shape(0)) != n_rows || static_cast<std::size_t>(X.shape(1)) != n_cols)
    throw input_error{format(msg_bad_shape, n_rows, n_cols)};
  const auto make = [&](auto tag) {
    using V = decltype(tag);
    return build(dense_view<V>{static_cast<const char*>(X.data()), static_cast<std::size_t>(X.shape(0)),
                               static_cast<std::size_t>(X.shape(1)), X.strides(0), X.strides(1)});
  };
  if (holds<double>(X)) return make(double{});
  if (holds<float>(X)) return make(float{});
  throw input_error{msg_dense_type};
}

// Calls build with a view of the compressed matrix given by its three arrays; indices of 32 or 64
// bits, values of float64 or float32.
template <typename F>
matrix_ptr with_compressed(const py::array& indptr, const py::array& indices, const py::array& data, std::size_t outer,
                           std::size_t inner, F&& build) {
  const auto make = [&](auto index_tag, auto value_tag) {
    using I = decltype(index_tag);
    using V = decltype(value_tag);
    const I* ptr = vector_data<I>(indptr, "indptr", "the index type");
    const I* idx = vector_data<I>(indices, "indices", "the index type");
    const V* val = vector_data<V>(data, "data", "the value type");
    if (static_cast<std::size_t>(indptr.size()) != outer + 1) throw input_error{format(msg_bad_indptr, outer + 1)};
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

// The matrix of examples from ("dense", X), ("csr", indptr, indices, data, shape) or
// ("csc", indptr, indices, data, shape).
matrix_ptr build_matrix(const std::string& kind, const py::array& a, const py::array& b, const py::array& c,
                        std::size_t n_rows, std::size_t n_cols) {
  if (kind == "dense") return with_dense(a, n_rows, n_cols, [](const auto& view) { return matrix_from_dense(view); });
  if (kind == "csr")
    return with_compressed(a, b, c, n_rows, n_cols, [](const auto& view) { return matrix_from_csr(view); });
  if (kind == "csc")
    return with_compressed(a, b, c, n_cols, n_rows, [](const auto& view) { return matrix_from_csc(view); });
  throw input_error{format(msg_unknown_kind, kind.c_str())};
}

// ---- Library text ---------------------------------------------------------------------------------
// The library hands all its text to one print function of the process; each call of this module
// routes the text of its own thread to its own sink, so that fits running at once in several threads
// keep their text apart: progress lines go to sys.stdout when the call is verbose, warnings and
// errors are kept for the warning or the exception the call raises.

struct text_sink {
  bool verbose = false;
  std::string warnings;
  std::string errors;
};

thread_local text_sink* current_sink = nullptr;

// sys.stdout.write(text), under the interpreter's lock (training runs without it).
void write_to_sys_stdout(const char* text) {
  const py::gil_scoped_acquire locked;
  try {
    py::module_::import("sys").attr("stdout").attr("write")(text);
  } catch (const py::error_already_set&) {
    // A closed or missing sys.stdout costs the progress text, not the training.
  }
}

// Text from a thread without a sink (a worker thread of the library) is dropped.
void route_library_text(vesk_message_kind kind, const char* text) {
  text_sink* sink = current_sink;
  if (sink == nullptr) return;
  switch (kind) {
    case vesk_message_kind::progress:
      if (sink->verbose) write_to_sys_stdout(text);
      break;
    case vesk_message_kind::warning: sink->warnings += text; break;
    case vesk_message_kind::error: sink->errors += text; break;
  }
}

// Makes `sink` the calling thread's sink for the life of the scope.
class sink_scope {
 public:
  explicit sink_scope(text_sink& sink) : previous_(current_sink) { current_sink = &sink; }
  ~sink_scope() { current_sink = previous_; }
  sink_scope(const sink_scope&) = delete;
  sink_scope& operator=(const sink_scope&) = delete;

 private:
  text_sink* previous_;
};

// The library's lines end with a newline; a Python message does not.
std::string message_text(std::string text, const std::string& fallback) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text.empty() ? fallback : text;
}

// ---- Training -------------------------------------------------------------------------------------

// What the estimator's parameters become: the settings of the programs' options.
struct training_options {
  vesk_settings solver;       // -r, -a, -q, -t, -s, -m
  double C = 1.0;             // -c
  double X0 = 1.0;            // -b (binary only)
  std::uint32_t threads = 1;  // -p (sparse data)
  bool verbose = false;       // -v
};

struct training_result {
  std::vector<double> W;  // nDim weights per class (binary: one class), class c from c*nDim
  double bias = 0.0;      // X0*W0 (binary)
  vesk_stats stats{};
};

void check_buffer_size(const char* what, const char* product, std::uint64_t a, std::uint64_t b, std::uint64_t c = 1) {
  if (!product_below_2_32(a, b, c))
    throw input_error{format(msg_buffer_too_large, what, product, static_cast<unsigned long long>(a * b * c))};
}

template <typename T>
T* allocate(std::uint64_t count) {
  T* buffer = vesk_platform::calloc_array<T>(count > 0 ? count : 1);
  if (buffer == nullptr) throw input_error{msg_no_buffers};
  return buffer;
}

void allocate_cut_buffer(training_state& state, std::uint32_t BufSize, std::uint64_t L) {
  state.BufSize = BufSize;
  if (!mxIsSparse(state.data_X)) {
    state.full_A = allocate<double>(L * BufSize);
    return;
  }
  state.sparse_A.cut_nnz = allocate<std::uint32_t>(BufSize);
  state.sparse_A.cut_indices = allocate<std::uint32_t*>(BufSize);
  state.sparse_A.cut_values = allocate<double*>(BufSize);
}

print_fn progress_printer(const training_options& o) { return o.verbose ? vesk_print : vesk_print_null; }

// The worker threads of a run on sparse data with threads > 1, as the programs' -p: the pool lives
// in `team` for the run. True when the data fill more than one slice, after pointing the settings and
// the state at the pool; data too small for a second slice train exactly as on one thread.
bool start_team(std::optional<training_team>& team, training_state& state, std::uint32_t threads,
                std::uint32_t classes, vesk_settings& settings) {
  if (!mxIsSparse(state.data_X) || threads <= 1) return false;
  team.emplace(state, threads, classes);
  if (!team->valid()) throw input_error{message_text(current_sink->errors, msg_no_threads)};
  if (team->slices() == 1) return false;
  settings.parallel = team->parallel();
  state.parallel = team->parallel();
  return true;
}

// The run of veskbin on the matrix: labels +1 (class 1) and -1 (class 0), times the constant of
// each example when there are constants, folded into the columns.
training_result train_binary(matrix_ptr X, const std::int64_t* classes, const double* constants,
                             const training_options& o) {
  training_state state;
  state.data_X = X.release();
  const std::uint32_t nDim = state.nDim = mxGetM(state.data_X);
  const std::uint32_t nData = state.nData = mxGetN(state.data_X);
  state.X0 = o.X0;
  const bool sparse = mxIsSparse(state.data_X);
  const std::uint32_t BufSize = o.solver.BufSize;
  check_buffer_size("Buffer new_a", "number of threads * dimensionality", o.threads, nDim);
  if (!sparse) check_buffer_size("Cutting plane buffer full_A", "cache size * dimensionality", BufSize, nDim);
  state.data_y = allocate<double>(nData);
  for (std::uint32_t i = 0; i < nData; ++i) state.data_y[i] = classes[i] == 1 ? 1.0 : -1.0;
  state.W = allocate<double>(nDim);
  state.oldW = allocate<double>(nDim);
  state.A0 = allocate<double>(BufSize);
  state.new_a = allocate<double>(std::uint64_t{o.threads} * nDim);
  if (constants != nullptr)
    for (std::uint32_t i = 0; i < nData; ++i) state.data_y[i] *= constants[i];
  fold_labels_into_data(state);
  allocate_cut_buffer(state, BufSize, nDim);

  vesk_callbacks cb = sparse ? vesk_callbacks{sparse_compute_W, update_W, sparse_add_new_cut, sparse_compute_output,
                                              qsort_data, progress_printer(o), &state, nullptr, forget_cuts}
                            : vesk_callbacks{full_compute_W, update_W, full_add_new_cut, full_compute_output,
                                             qsort_data, progress_printer(o), &state, nullptr, forget_cuts};
  std::optional<training_team> team;
  vesk_settings settings = o.solver;
  if (start_team(team, state, o.threads, 1, settings)) {
    cb.compute_W = threaded_sparse_compute_W;
    cb.update_W = threaded_update_W;
    cb.add_new_cut = threaded_sparse_add_new_cut;
    cb.compute_output = threaded_sparse_compute_output;
  }
  training_result r;
  r.stats = constants != nullptr ? svm_vesk_solver_difC(constants, nData, settings, cb)
                                 : svm_vesk_solver(o.C, nData, settings, cb);
  state.parallel = nullptr;
  print_stopping_condition(r.stats, o.solver.TolRel, o.solver.TolAbs, o.solver.QPBound, o.solver.MaxTime);
  r.W.assign(state.W, state.W + nDim);
  r.bias = state.X0 * state.W0;
  return r;
}

// The run of veskmc on the matrix: class k is the label k+1.
training_result train_multiclass(matrix_ptr X, const std::int64_t* classes, std::uint32_t n_classes,
                                 const training_options& o) {
  training_state state;
  state.data_X = X.release();
  const std::uint32_t nDim = state.nDim = mxGetM(state.data_X);
  const std::uint32_t nData = state.nData = mxGetN(state.data_X);
  state.nY = n_classes;
  check_buffer_size("Matrix W", "number of classes * dimensionality", n_classes, nDim);
  if (!mxIsSparse(state.data_X))
    check_buffer_size("Cutting plane buffer full_A", "number of classes * dimensionality * cache size", n_classes,
                      nDim, o.solver.BufSize);
  const std::uint64_t L = std::uint64_t{n_classes} * nDim;
  state.data_y = allocate<double>(nData);
  for (std::uint32_t i = 0; i < nData; ++i) state.data_y[i] = static_cast<double>(classes[i] + 1);
  state.W = allocate<double>(L);
  state.oldW = allocate<double>(L);
  state.new_a = allocate<double>(L);
  allocate_cut_buffer(state, o.solver.BufSize, L);
  const bool sparse = mxIsSparse(state.data_X);
  msvm_callbacks cb{sparse ? msvm_sparse_compute_W : msvm_full_compute_W,
                    msvm_update_W,
                    sparse ? msvm_sparse_add_new_cut : msvm_full_add_new_cut,
                    sparse ? msvm_sparse_compute_output : msvm_full_compute_output,
                    qsort_data,
                    progress_printer(o),
                    &state,
                    msvm_forget_cuts};
  std::optional<training_team> team;
  vesk_settings settings = o.solver;
  if (start_team(team, state, o.threads, n_classes, settings)) {
    cb.compute_W = threaded_msvm_sparse_compute_W;
    cb.update_W = threaded_msvm_update_W;
    cb.add_new_cut = threaded_msvm_sparse_add_new_cut;
    cb.compute_output = threaded_msvm_sparse_compute_output;
  }
  training_result r;
  r.stats = msvm_vesk_solver(o.C, state.data_y, n_classes, nData, settings, cb);
  state.parallel = nullptr;
  print_stopping_condition(r.stats, o.solver.TolRel, o.solver.TolAbs, o.solver.QPBound, o.solver.MaxTime);
  r.W.assign(state.W, state.W + L);
  return r;
}

// Class numbers in [0, n_classes), one per example; constants non-negative and finite.
void check_labels(const std::int64_t* classes, std::size_t n, std::uint32_t n_classes) {
  for (std::size_t i = 0; i < n; ++i)
    if (classes[i] < 0 || classes[i] >= static_cast<std::int64_t>(n_classes))
      throw input_error{format(msg_bad_class, static_cast<long long>(classes[i]), i + 1, n_classes)};
}

void check_constants(const double* constants, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i)
    if (!(constants[i] >= 0.0 && std::isfinite(constants[i])))
      throw input_error{format(msg_bad_constant, i + 1, constants[i])};
}

py::dict stats_dict(const vesk_stats& s) {
  py::dict d;
  d["n_iter"] = s.nIter;
  d["n_cut_planes"] = s.nCutPlanes;
  d["n_train_errors"] = s.nTrnErrors;
  d["Q_P"] = s.Q_P;
  d["Q_D"] = s.Q_D;
  d["exitflag"] = static_cast<int>(s.exitflag);
  d["qp_solver_time"] = s.qp_solver_time;
  d["vesk_time"] = s.vesk_time;
  return d;
}

// train(kind, a, b, c, n_rows, n_cols, classes, n_classes, constants, options) -> (W, bias, stats)
py::tuple train(const std::string& kind, const py::array& a, const py::array& b, const py::array& c,
                std::size_t n_rows, std::size_t n_cols, const py::array& classes, std::uint32_t n_classes,
                const std::optional<py::array>& constants, const training_options& options) {
  std::optional<training_result> result;
  std::optional<input_error> error;
  text_sink text;
  text.verbose = options.verbose;
  {
    // The copies are made under the interpreter's lock, so that no Python code can change the arrays
    // between their checks and their copy; training reads only the copies.
    std::vector<std::int64_t> y;
    std::vector<double> vec_C;
    matrix_ptr X;
    try {
      if (n_classes < 2) throw input_error{msg_one_class};
      const std::int64_t* classes_data = vector_data<std::int64_t>(classes, "classes", "int64");
      if (static_cast<std::size_t>(classes.size()) != n_rows)
        throw input_error{format(msg_size_mismatch, "classes", static_cast<std::size_t>(classes.size()), n_rows)};
      check_labels(classes_data, n_rows, n_classes);
      y.assign(classes_data, classes_data + n_rows);
      if (constants) {
        const double* constants_data = vector_data<double>(*constants, "constants", "float64");
        if (static_cast<std::size_t>(constants->size()) != n_rows)
          throw input_error{
              format(msg_size_mismatch, "constants", static_cast<std::size_t>(constants->size()), n_rows)};
        check_constants(constants_data, n_rows);
        vec_C.assign(constants_data, constants_data + n_rows);
      }
      X = build_matrix(kind, a, b, c, n_rows, n_cols);
    } catch (const input_error& e) {
      throw py::value_error(e.message);
    }
    const py::gil_scoped_release unlocked;
    const sink_scope routed(text);
    try {
      result = n_classes <= 2 ? train_binary(std::move(X), y.data(), constants ? vec_C.data() : nullptr, options)
                              : train_multiclass(std::move(X), y.data(), n_classes, options);
    } catch (const input_error& e) {
      error = e;
    }
  }
  if (error) throw py::value_error(error->message);
  py::array_t<double> W(static_cast<py::ssize_t>(result->W.size()), result->W.data());
  py::dict stats = stats_dict(result->stats);
  stats["errors"] = message_text(text.errors, "");
  stats["warnings"] = message_text(text.warnings, "");
  return py::make_tuple(W, result->bias, stats);
}

// ---- Loading --------------------------------------------------------------------------------------

// load_svmlight(path) -> (indptr, indices, data, labels, n_features, warnings): the CSR arrays of the
// file and the loader's warnings; ValueError with the loader's reason when it refuses the file.
py::tuple load_svmlight(const std::string& path) {
  if (path.find('\0') != std::string::npos) throw py::value_error(msg_nul_in_path);
  std::vector<std::int64_t> indptr;
  std::vector<std::int32_t> indices;
  std::vector<double> values;
  std::vector<double> labels;
  std::size_t n_features = 0;
  bool loaded = false;
  text_sink text;
  {
    const py::gil_scoped_release unlocked;
    const sink_scope routed(text);
    training_state state;
    loaded = load_svmlight_file(state, path.c_str(), 0) == 0 && state.data_X != nullptr;
    if (loaded) {
      const mxArray* X = state.data_X;
      const std::uint32_t N = mxGetN(X);
      const std::uint32_t M = mxGetM(X);
      n_features = M;
      labels.assign(state.data_y, state.data_y + N);
      indptr.reserve(std::size_t{N} + 1);
      indptr.push_back(0);
      const double* pr = mxGetPr(X);
      // A full matrix keeps no record of which entries the file listed: its non-zeros are taken.
      for (std::uint32_t i = 0; i < N; ++i) {
        if (mxIsSparse(X)) {
          const mwIndex* jc = mxGetJc(X);
          for (mwIndex p = jc[i]; p < jc[i + 1]; ++p) {
            indices.push_back(static_cast<std::int32_t>(mxGetIr(X)[p]));
            values.push_back(pr[p]);
          }
        } else {
          for (std::uint32_t r = 0; r < M; ++r) {
            const double v = pr[std::size_t{i} * M + r];
            if (v == 0.0) continue;
            indices.push_back(static_cast<std::int32_t>(r));
            values.push_back(v);
          }
        }
        indptr.push_back(static_cast<std::int64_t>(indices.size()));
      }
    }
  }
  if (!loaded) throw py::value_error(path + ": " + message_text(text.errors, msg_load_failed));
  const auto as_array = [](const auto& v) { return py::array(static_cast<py::ssize_t>(v.size()), v.data()); };
  return py::make_tuple(as_array(indptr), as_array(indices), as_array(values), as_array(labels), n_features,
                        message_text(text.warnings, ""));
}

}  // namespace

PYBIND11_MODULE(_vesk, m) {
  m.doc() = "The vesk library: the training-file loader and the binary and multi-class trainers.";
  vesk_set_print_function(route_library_text);
  py::class_<vesk_settings>(m, "SolverSettings")
      .def(py::init<>())
      .def_readwrite("TolRel", &vesk_settings::TolRel)
      .def_readwrite("TolAbs", &vesk_settings::TolAbs)
      .def_readwrite("QPBound", &vesk_settings::QPBound)
      .def_readwrite("MaxTime", &vesk_settings::MaxTime)
      .def_readwrite("BufSize", &vesk_settings::BufSize)
      .def_readwrite("Method", &vesk_settings::Method)
      .def_readwrite("ForgetAfter", &vesk_settings::ForgetAfter);
  py::class_<training_options>(m, "TrainingOptions")
      .def(py::init<>())
      .def_readwrite("solver", &training_options::solver)
      .def_readwrite("C", &training_options::C)
      .def_readwrite("X0", &training_options::X0)
      .def_readwrite("threads", &training_options::threads)
      .def_readwrite("verbose", &training_options::verbose);
  m.def("train", &train, "Trains the binary (two classes) or the multi-class rule on one matrix of examples.",
        py::arg("kind"), py::arg("a"), py::arg("b"), py::arg("c"), py::arg("n_rows"), py::arg("n_cols"),
        py::arg("classes"), py::arg("n_classes"), py::arg("constants"), py::arg("options"));
  m.def("load_svmlight", &load_svmlight, "Reads an SVM^light file with the programs' loader.", py::arg("path"));
}
