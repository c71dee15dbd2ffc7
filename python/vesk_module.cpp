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
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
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

#include "lib_svmlight_format.h"
#include "libvesk.h"
#include "output_stream.h"
#include "svmlight_loader.h"
#include "trainer.h"
#include "training_state.h"
#include "training_steps.h"
#include "vesk_output.h"
#include "vesk_platform.h"
#include "vesk_version.h"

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
constexpr const char* msg_no_memory = "Not enough memory for the training data.";
constexpr const char* msg_no_solver_memory = "Not enough memory for the solver.";
constexpr const char* msg_no_history_memory = "Not enough memory for the record of the iterations.";
constexpr const char* msg_nul_in_path = "The file name contains a NUL character.";
constexpr const char* msg_load_failed = "Cannot load the file.";
constexpr const char* msg_bad_label_to_write = "Label %zu is %.17g; the programs read labels as integers.";
constexpr const char* msg_not_ascending = "Row %zu has feature indices that are not strictly ascending.";
constexpr const char* msg_too_many_features_to_write = "Too many features to write: %zu (at most 2147483647).";

template <typename... Args>
std::string format(const char* text, Args... args) {
  const int size = std::snprintf(nullptr, 0, text, args...);
  std::string out(static_cast<std::size_t>(std::max(size, 0)), '\0');
  std::snprintf(out.data(), out.size() + 1, text, args...);
  return out;
}

// A fault of the caller's input (ValueError) or memory that ran out (MemoryError), raised once the
// interpreter's lock is held again.
struct input_error {
  std::string message;
  PyObject* type = PyExc_ValueError;
};

[[noreturn]] void raise(const input_error& e) {
  PyErr_SetString(e.type, e.message.c_str());
  throw py::error_already_set();
}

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

// ---- From Python objects to views -----------------------------------------------------------------

// By value, not by identity: an array that went through pickle (joblib's workers, GridSearchCV's
// n_jobs) has a dtype equal to NumPy's float64 but not the same object. Byte order counts.
template <typename T>
bool holds(const py::array& a) {
  return py::array_t<T>::check_(a);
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
auto with_compressed(const py::array& indptr, const py::array& indices, const py::array& data, std::size_t outer,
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

// ---- Library text and signals ---------------------------------------------------------------------
// The library hands all its text to one print function of the process; each call of this module
// routes the text of its own thread to its own sink, so that fits running at once in several threads
// keep their text apart: progress lines go to sys.stdout when the call is verbose, warnings and
// errors are kept for the warning or the exception the call raises.

struct text_sink {
  bool verbose = false;
  std::string warnings;
  std::string errors;
  // What a signal handler raised while the training ran without the interpreter's lock (SIGINT's
  // KeyboardInterrupt), raised once the training has let go of everything.
  std::optional<py::error_already_set> raised;
  double next_signal_check = 0.0;
  // The solver's report of every iteration, the zero rule first; false in history_kept when memory
  // for it ran out.
  std::vector<vesk_stats> history;
  bool history_kept = true;
};

thread_local text_sink* current_sink = nullptr;

// An exception that is not an Exception (KeyboardInterrupt, SystemExit) belongs to the caller.
void keep_if_raised_by_a_signal(text_sink& sink, const py::error_already_set& e) {
  if (!e.matches(PyExc_Exception)) sink.raised = e;
}

// sys.stdout.write(text), under the interpreter's lock (training runs without it). A signal handler
// may run inside the write.
void write_to_sys_stdout(text_sink& sink, const char* text) {
  const py::gil_scoped_acquire locked;
  try {
    py::module_::import("sys").attr("stdout").attr("write")(text);
  } catch (const py::error_already_set& e) {
    // A closed or missing sys.stdout costs the progress text, not the training.
    keep_if_raised_by_a_signal(sink, e);
  }
}

// Python runs its signal handlers only in the main thread, between bytecodes; a fit spends its time
// in the library, so the solver asks this callback (the settings' interrupted) before every
// iteration and inside long QP solves. It runs the pending handlers under the interpreter's lock,
// at most every signal_check_seconds, so that the lock is not contended; true once one raised.
constexpr double signal_check_seconds = 0.05;

int run_signal_handlers(void* context) {
  text_sink& sink = *static_cast<text_sink*>(context);
  if (sink.raised) return 1;
  const double now = get_time();
  if (now < sink.next_signal_check) return 0;
  sink.next_signal_check = now + signal_check_seconds;
  const py::gil_scoped_acquire locked;
  if (PyErr_CheckSignals() == 0) return 0;
  sink.raised.emplace();  // takes the exception the handler raised
  return 1;
}

// Only the main thread runs signal handlers: elsewhere there is nothing to ask.
bool on_main_thread() {
  return py::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>() ==
         PyThread_get_thread_ident();
}

// Text from a thread without a sink (a worker thread of the library) is dropped.
void route_library_text(vesk_message_kind kind, const char* text) {
  text_sink* sink = current_sink;
  if (sink == nullptr) return;
  switch (kind) {
    case vesk_message_kind::progress:
      if (sink->verbose) write_to_sys_stdout(*sink, text);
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

// The library's lines end with a newline; a Python message is one line.
std::string message_text(std::string text, const std::string& fallback) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  std::replace(text.begin(), text.end(), '\n', ' ');
  return text.empty() ? fallback : text;
}

// The library's error text as an exception: MemoryError for memory that ran out (the library's
// messages of it all say "Not enough memory"), ValueError otherwise.
input_error library_error(const std::string& prefix, const std::string& errors, const char* fallback) {
  const std::string text = message_text(errors, fallback);
  const bool memory = text.find("Not enough memory") != std::string::npos;
  return {prefix + text, memory ? PyExc_MemoryError : PyExc_ValueError};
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

// The solver's report of every iteration, kept in the call's sink. No exception may leave it into
// the library.
void record_progress(vesk_stats stats, void* context) {
  text_sink& sink = *static_cast<text_sink*>(context);
  try {
    sink.history.push_back(stats);
  } catch (const std::bad_alloc&) {
    sink.history_kept = false;
  }
}

// The run of veskbin (class 1 the label +1, class 0 the label -1, times the constant of each example
// when there are constants) or of veskmc (class k the label k+1) on the matrix, by the library's
// trainer; the progress lines go where the calling thread's text goes.
training_result train_classifier(const mxArray& X, const std::int64_t* classes, std::uint32_t n_classes,
                                 const double* constants, const training_options& o, text_sink& sink) {
  const bool binary = n_classes <= 2;
  const std::uint32_t nData = mxGetN(&X);
  std::vector<double> labels(nData);
  for (std::uint32_t i = 0; i < nData; ++i)
    labels[i] = binary ? (classes[i] == 1 ? 1.0 : -1.0) : static_cast<double>(classes[i] + 1);
  vesk::training_parameters p;
  p.C = o.C;
  p.solver = o.solver;
  p.threads = o.threads;
  p.verbosity = o.verbose ? 1 : 0;
  p.report = record_progress;
  p.report_context = &sink;
  const vesk::training_problem problem{const_cast<mxArray*>(&X), labels.data(), nData, binary ? 0 : n_classes,
                                       binary ? constants : nullptr, binary ? o.X0 : 0.0};
  vesk::training_result trained = vesk::train_classifier(problem, p);
  if (trained.refused()) throw library_error("", trained.message.data(), msg_no_solver_memory);
  print_stopping_condition(trained.stats, o.solver.TolRel, o.solver.TolAbs, o.solver.QPBound, o.solver.MaxTime);
  training_result r;
  r.stats = trained.stats;
  if (trained.W != nullptr) {
    const std::size_t L = std::size_t{mxGetM(&X)} * (binary ? 1 : n_classes);
    r.W.assign(trained.W.get(), trained.W.get() + L);
  }
  r.bias = trained.bias;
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

// One row per report: the iteration, its time, Q_P, Q_D, the relative gap (Q_P - Q_D)/|Q_P|, the
// planes of non-zero weight and the fraction of training examples misclassified.
constexpr py::ssize_t history_columns = 7;

py::array_t<double> history_array(const std::vector<vesk_stats>& history, std::size_t nData) {
  py::array_t<double> rows({static_cast<py::ssize_t>(history.size()), history_columns});
  auto at = rows.mutable_unchecked<2>();
  for (std::size_t k = 0; k < history.size(); ++k) {
    const vesk_stats& s = history[k];
    const double row[history_columns] = {static_cast<double>(s.nIter),         s.vesk_time, s.Q_P, s.Q_D,
                                         (s.Q_P - s.Q_D) / std::fabs(s.Q_P),    static_cast<double>(s.nNonzeroAlpha),
                                         static_cast<double>(s.nTrnErrors) / static_cast<double>(nData)};
    for (py::ssize_t c = 0; c < history_columns; ++c) at(static_cast<py::ssize_t>(k), c) = row[c];
  }
  return rows;
}

// train(kind, a, b, c, n_rows, n_cols, classes, n_classes, constants, options) -> (W, bias, stats)
py::tuple train(const std::string& kind, const py::array& a, const py::array& b, const py::array& c,
                std::size_t n_rows, std::size_t n_cols, const py::array& classes, std::uint32_t n_classes,
                const std::optional<py::array>& constants, const training_options& options) {
  std::optional<training_result> result;
  std::optional<input_error> error;
  text_sink text;
  text.verbose = options.verbose;
  training_options run = options;
  if (on_main_thread()) {
    run.solver.interrupted = run_signal_handlers;
    run.solver.interrupt_context = &text;
  }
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
      raise(e);
    }
    const py::gil_scoped_release unlocked;
    const sink_scope routed(text);
    try {
      result = train_classifier(*X, y.data(), n_classes, constants ? vec_C.data() : nullptr, run, text);
    } catch (const input_error& e) {
      error = e;
    }
  }
  if (text.raised) throw *text.raised;
  if (error) raise(*error);
  // The solver says why when it knows (numbers that overflowed); without a word, its buffers could
  // not be allocated.
  if (result->stats.exitflag == vesk_exit_failure) raise(library_error("", text.errors, msg_no_solver_memory));
  if (!text.history_kept) raise(input_error{msg_no_history_memory, PyExc_MemoryError});
  py::array_t<double> W(static_cast<py::ssize_t>(result->W.size()), result->W.data());
  py::dict stats = stats_dict(result->stats);
  stats["history"] = history_array(text.history, n_rows);
  stats["errors"] = message_text(text.errors, "");
  stats["warnings"] = message_text(text.warnings, "");
  return py::make_tuple(W, result->bias, stats);
}

// ---- Loading --------------------------------------------------------------------------------------

// load_svmlight(path) -> (indptr, indices, data, labels, n_features, warnings): the CSR arrays of the
// file and the loader's warnings; ValueError with the loader's reason when it refuses the file,
// MemoryError when memory ran out, the OSError of the file when it cannot be read.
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
  if (!loaded) {
    // A file that cannot be read is the OSError of its errno (FileNotFoundError, PermissionError).
    if (path != "-" && ::access(path.c_str(), R_OK) != 0) {
      PyErr_SetFromErrnoWithFilename(PyExc_OSError, path.c_str());
      throw py::error_already_set();
    }
    raise(library_error(path + ": ", text.errors, msg_load_failed));
  }
  const auto as_array = [](const auto& v) { return py::array(static_cast<py::ssize_t>(v.size()), v.data()); };
  return py::make_tuple(as_array(indptr), as_array(indices), as_array(values), as_array(labels), n_features,
                        message_text(text.warnings, ""));
}

// ---- Writing --------------------------------------------------------------------------------------

// Lines are gathered in a buffer of about this size before they are written.
constexpr std::size_t dump_buffer_bytes = 1 << 20;
// The largest label written as an integer: every integer up to it is exact in a double.
constexpr double largest_exact_label = 9007199254740992.0;  // 2^53
// The loader's feature indices are 32-bit signed numbers.
constexpr std::size_t largest_feature_index = 0x7FFF'FFFF;

template <typename T>
void append_number(std::string& out, T value) {
  char text[32];
  const auto [end, ec] = std::to_chars(text, text + sizeof text, value);
  static_cast<void>(ec);  // 32 characters hold every int64 and the shortest form of every double
  out.append(text, end);
}

// Labels are read back as integers, so only integers are written.
void check_labels_to_write(const double* labels, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i)
    if (!(std::fabs(labels[i]) <= largest_exact_label && std::trunc(labels[i]) == labels[i]))
      throw input_error{format(msg_bad_label_to_write, i + 1, labels[i])};
}

template <typename View>
void check_ascending(const View& x) {
  for (std::size_t i = 0; i < x.outer; ++i)
    for (auto p = static_cast<std::size_t>(x.indptr[i]) + 1; p < static_cast<std::size_t>(x.indptr[i + 1]); ++p)
      if (x.indices[p] <= x.indices[p - 1]) throw input_error{format(msg_not_ascending, i + 1)};
}

// A write that failed: the stream holds why.
struct write_failed {};

void flush(output_stream& out, std::string& buffer) {
  if (!out.write(buffer.data(), buffer.size())) throw write_failed{};
  buffer.clear();
}

// The CSR rows as the programs' lines: "label index:value ..." with one-based indices and every
// number in its shortest form that reads back as the same double.
template <typename View>
void write_rows(const View& x, const double* labels, output_stream& out) {
  std::string buffer;
  buffer.reserve(dump_buffer_bytes + 4096);
  for (std::size_t i = 0; i < x.outer; ++i) {
    append_number(buffer, static_cast<long long>(labels[i]));
    for (auto p = static_cast<std::size_t>(x.indptr[i]); p < static_cast<std::size_t>(x.indptr[i + 1]); ++p) {
      buffer += ' ';
      append_number(buffer, static_cast<long long>(x.indices[p]) + 1);
      buffer += ':';
      append_number(buffer, static_cast<double>(x.data[p]));
    }
    // The loader reads a label alone only with the blank after it.
    if (x.indptr[i] == x.indptr[i + 1]) buffer += ' ';
    buffer += '\n';
    if (buffer.size() >= dump_buffer_bytes) flush(out, buffer);
  }
  flush(out, buffer);
}

// The failure of `out` on `path`: the OSError of its errno, or MemoryError / ValueError with the
// encoder's text.
[[noreturn]] void raise_write_error(const output_stream& out, const std::string& path) {
  if (out.system_error() != 0) {
    errno = out.system_error();
    PyErr_SetFromErrnoWithFilename(PyExc_OSError, path.c_str());
    throw py::error_already_set();
  }
  const std::string text = path + ": " + out.error_text();
  raise({text, text.find("memory") != std::string::npos ? PyExc_MemoryError : PyExc_ValueError});
}

// dump_svmlight(indptr, indices, data, labels, n_rows, n_cols, path): writes the CSR matrix (float64
// values, 32- or 64-bit indices, each row's indices ascending) and its integer labels as an SVM^light
// file, compressed by the name's ending.
void dump_svmlight(const py::array& indptr, const py::array& indices, const py::array& data, const py::array& labels,
                   std::size_t n_rows, std::size_t n_cols, const std::string& path) {
  if (path.find('\0') != std::string::npos) throw py::value_error(msg_nul_in_path);
  output_stream out;
  try {
    if (n_cols > largest_feature_index) throw input_error{format(msg_too_many_features_to_write, n_cols)};
    const double* y = vector_data<double>(labels, "labels", "float64");
    if (static_cast<std::size_t>(labels.size()) != n_rows)
      throw input_error{format(msg_size_mismatch, "labels", static_cast<std::size_t>(labels.size()), n_rows)};
    check_labels_to_write(y, n_rows);
    if (!holds<double>(data)) throw input_error{format(msg_bad_array, "data", "float64")};
    with_compressed(indptr, indices, data, n_rows, n_cols, [&](const auto& x) {
      check_structure(x);
      check_ascending(x);
      for (std::size_t i = 0; i < x.outer; ++i)
        for (auto p = static_cast<std::size_t>(x.indptr[i]); p < static_cast<std::size_t>(x.indptr[i + 1]); ++p)
          check_finite(x.data[p], i, static_cast<std::size_t>(x.indices[p]));
      if (!out.open(path.c_str())) throw write_failed{};
      write_rows(x, y, out);
      return true;
    });
    if (!out.close()) throw write_failed{};
  } catch (const input_error& e) {
    raise(e);
  } catch (const write_failed&) {
    raise_write_error(out, path);
  }
}

}  // namespace

PYBIND11_MODULE(_vesk, m) {
  m.doc() = "The vesk library: the training-file loader and the binary and multi-class trainers.";
  m.attr("__version__") = VESK_VERSION;
  vesk_set_print_function(route_library_text);
  py::class_<vesk_settings>(m, "SolverSettings")
      .def(py::init<>())
      .def_readwrite("TolRel", &vesk_settings::TolRel)
      .def_readwrite("TolAbs", &vesk_settings::TolAbs)
      .def_readwrite("QPBound", &vesk_settings::QPBound)
      .def_readwrite("MaxTime", &vesk_settings::MaxTime)
      .def_readwrite("BufSize", &vesk_settings::BufSize)
      .def_readwrite("Method", &vesk_settings::Method);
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
  m.def("dump_svmlight", &dump_svmlight, "Writes a CSR matrix and its labels as an SVM^light file.", py::arg("indptr"),
        py::arg("indices"), py::arg("data"), py::arg("labels"), py::arg("n_rows"), py::arg("n_cols"), py::arg("path"));
}
