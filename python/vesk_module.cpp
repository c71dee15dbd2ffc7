// vesk._vesk: the library's training-file loader, its binary and multi-class trainers and its model
// file reader and writer, for the Python package (python/vesk). The pure Python side validates the estimator's parameters and maps
// the labels to class numbers; this module copies the examples once, from the caller's NumPy or
// SciPy arrays straight into the library's matrix, and trains with the interpreter's lock released.
//
// The matrix is the one the programs' loader builds from the same examples (example_matrix.h), so that
// a fit trains bit for bit the model that veskbin or veskmc trains; every fault the caller can cause is
// reported as a ValueError before the library sees the data.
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
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cv_path_binding.h"
#include "example_matrix.h"
#include "libvesk.h"
#include "model_file.h"
#include "output_stream.h"
#include "svmlight_loader.h"
#include "trainer.h"
#include "training_state.h"
#include "training_steps.h"
#include "vesk_output.h"
#include "vesk_platform.h"
#include "training_setup.h"
#include "vesk_version.h"

namespace py = pybind11;

namespace {

// ---- Messages -------------------------------------------------------------------------------------
constexpr const char* msg_size_mismatch = "%s has %zu entries for %zu examples.";
constexpr const char* msg_one_class = "Training needs two classes or more.";
constexpr const char* msg_no_solver_memory = "Not enough memory for the solver.";
constexpr const char* msg_no_history_memory = "Not enough memory for the record of the iterations.";
constexpr const char* msg_nul_in_path = "The file name contains a NUL character.";
constexpr const char* msg_load_failed = "Cannot load the file.";
constexpr const char* msg_bad_label_to_write = "Label %zu is %.17g; the programs read labels as integers.";
constexpr const char* msg_not_ascending = "Row %zu has feature indices that are not strictly ascending.";
constexpr const char* msg_bad_coef = "coef must be a contiguous two-dimensional array of float64.";
constexpr const char* msg_too_many_features_to_write = "Too many features to write: %zu (at most 2147483647).";

// ---- Library text and signals ---------------------------------------------------------------------
// Every call of this module hands the library a sink of its own, so that fits running at once in
// several threads keep their text apart: progress lines go to sys.stdout when the call is verbose,
// warnings and errors are kept for the warning or the exception the call raises.
//
// Text may come from the library's worker threads (a loader's message from one of its readers). Only
// the calling thread writes to sys.stdout: a worker's text waits in the sink until the calling thread
// writes its own or the call returns. A worker that took the interpreter's lock itself would stall its
// whole pool for as long as any other Python thread holds the lock, and would need a thread state of
// its own in the interpreter.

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
  // The thread that made the call, and under `lock` the text kept for it (progress not yet written
  // to sys.stdout, warnings and errors).
  std::thread::id caller = std::this_thread::get_id();
  std::mutex lock;
  std::string pending;
};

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

// Writes the progress kept in the sink to sys.stdout; on the calling thread only.
void flush_progress(text_sink& sink) {
  std::string text;
  {
    const std::lock_guard<std::mutex> locked(sink.lock);
    text.swap(sink.pending);
  }
  if (!text.empty()) write_to_sys_stdout(sink, text.c_str());
}

// The write of the call's output_sink (context: the text_sink). Memory for the text running out
// costs the text, not the training: no exception may leave into the library.
void keep_library_text(vesk_message_kind kind, const char* text, void* context) {
  text_sink& sink = *static_cast<text_sink*>(context);
  try {
    const std::lock_guard<std::mutex> locked(sink.lock);
    switch (kind) {
      case vesk_message_kind::progress:
        if (sink.verbose) sink.pending += text;
        break;
      case vesk_message_kind::warning: sink.warnings += text; break;
      case vesk_message_kind::error: sink.errors += text; break;
    }
  } catch (const std::bad_alloc&) {
    return;
  }
  if (std::this_thread::get_id() == sink.caller) flush_progress(sink);
}

output_sink output_of(text_sink& sink) { return {keep_library_text, &sink}; }

// ---- Training -------------------------------------------------------------------------------------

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

// The run of veskbin or of veskmc (training_problem_of) on the matrix, by the library's trainer; the
// progress lines go where the calling thread's text goes.
training_result train_classifier(mxArray& X, const std::int64_t* classes, std::uint32_t n_classes,
                                 const double* constants, const training_options& o, text_sink& sink) {
  std::vector<double> labels;
  const vesk::training_problem problem = training_problem_of(&X, classes, n_classes, constants, o.X0, labels);
  vesk::training_parameters p = parameters_of(o);
  p.verbosity = o.verbose ? 1 : 0;
  p.sink = output_of(sink);
  p.report = record_progress;
  p.report_context = &sink;
  vesk::training_result trained = vesk::train_classifier(problem, p);
  if (trained.refused()) throw library_error("", trained.message.data(), msg_no_solver_memory);
  print_stopping_condition(p.sink, trained.stats, o.solver.TolRel, o.solver.TolAbs, o.solver.QPBound, o.solver.MaxTime);
  training_result r;
  r.stats = trained.stats;
  if (trained.W != nullptr) {
    const std::size_t L = std::size_t{mxGetM(&X)} * (problem.nY == 0 ? 1 : problem.nY);
    r.W.assign(trained.W.get(), trained.W.get() + L);
  }
  r.bias = trained.bias;
  return r;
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

// The n entries, one per example, of a contiguous one-dimensional array of T, or input_error naming it.
template <typename T>
const T* entries_of(const py::array& a, const char* name, const char* type_name, std::size_t n) {
  const T* data = vector_data<T>(a, name, type_name);
  if (static_cast<std::size_t>(a.size()) != n)
    throw input_error{vesk::formatted(msg_size_mismatch, name, static_cast<std::size_t>(a.size()), n)};
  return data;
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
      const std::int64_t* classes_data = entries_of<std::int64_t>(classes, "classes", "int64", n_rows);
      check_labels(classes_data, n_rows, n_classes);
      y.assign(classes_data, classes_data + n_rows);
      if (constants) {
        const double* constants_data = entries_of<double>(*constants, "constants", "float64", n_rows);
        check_constants(constants_data, n_rows);
        vec_C.assign(constants_data, constants_data + n_rows);
      }
      X = build_matrix(kind, a, b, c, n_rows, n_cols);
    } catch (const input_error& e) {
      raise(e);
    }
    const py::gil_scoped_release unlocked;
    try {
      result = train_classifier(*X, y.data(), n_classes, constants ? vec_C.data() : nullptr, run, text);
    } catch (const input_error& e) {
      error = e;
    }
  }
  flush_progress(text);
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

// A file that cannot be read is the OSError of its errno (FileNotFoundError, PermissionError).
void raise_if_unreadable(const std::string& path) {
  if (path != "-" && ::access(path.c_str(), R_OK) != 0) {
    PyErr_SetFromErrnoWithFilename(PyExc_OSError, path.c_str());
    throw py::error_already_set();
  }
}

// load_svmlight(path, threads) -> (indptr, indices, data, labels, n_features, warnings): the CSR
// arrays of the file, read on `threads` workers, and the loader's warnings; ValueError with the
// loader's reason when it refuses the file, MemoryError when memory ran out, the OSError of the file
// when it cannot be read.
py::tuple load_svmlight(const std::string& path, std::uint32_t threads) {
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
    training_state state;
    loaded = load_svmlight_file(state, path.c_str(), 0, output_of(text), threads) == 0 && state.data_X != nullptr;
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
    raise_if_unreadable(path);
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
      throw input_error{vesk::formatted(msg_bad_label_to_write, i + 1, labels[i])};
}

template <typename View>
void check_ascending(const View& x) {
  for (std::size_t i = 0; i < x.outer; ++i)
    for (auto p = static_cast<std::size_t>(x.indptr[i]) + 1; p < static_cast<std::size_t>(x.indptr[i + 1]); ++p)
      if (x.indices[p] <= x.indices[p - 1]) throw input_error{vesk::formatted(msg_not_ascending, i + 1)};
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
    if (n_cols > largest_feature_index) throw input_error{vesk::formatted(msg_too_many_features_to_write, n_cols)};
    const double* y = entries_of<double>(labels, "labels", "float64", n_rows);
    check_labels_to_write(y, n_rows);
    if (!holds<double>(data)) throw input_error{vesk::formatted(msg_bad_array, "data", "float64")};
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

// ---- Model files ----------------------------------------------------------------------------------

// The names of the reader's faults, for the package's messages (python/vesk/_files.py).
const char* fault_name(vesk::model_fault fault) {
  switch (fault) {
    case vesk::model_fault::none: return "none";
    case vesk::model_fault::cannot_open: return "cannot_open";
    case vesk::model_fault::read_failed: return "read_failed";
    case vesk::model_fault::empty: return "empty";
    case vesk::model_fault::no_numbers: return "no_numbers";
    case vesk::model_fault::column_mismatch: return "column_mismatch";
    case vesk::model_fault::cut_short: return "cut_short";
    case vesk::model_fault::no_memory: return "no_memory";
    case vesk::model_fault::not_finite: return "not_finite";
    case vesk::model_fault::corrupted: return "corrupted";
  }
  return "none";
}

// read_model(path) -> (W, W0, None) with W the rule as the file holds it (nDim x 1 for a binary rule,
// whose bias is W0; nDim x nY otherwise), or (None, 0.0, fault) with the reader's fault as a dict;
// the OSError of the file when it cannot be read, MemoryError when the weights find no room.
py::tuple read_model(const std::string& path) {
  if (path.find('\0') != std::string::npos) throw py::value_error(msg_nul_in_path);
  vesk::linear_model model;
  vesk::model_read_status status;
  bool read = false;
  {
    const py::gil_scoped_release unlocked;
    read = vesk::read_model_file(path.c_str(), model, status);
  }
  if (!read) {
    if (status.fault == vesk::model_fault::cannot_open) raise_if_unreadable(path);
    // A folder opens, and fails at its first read: IsADirectoryError, as Python's open gives it.
    if (status.fault == vesk::model_fault::read_failed && std::filesystem::is_directory(path)) {
      errno = EISDIR;
      PyErr_SetFromErrnoWithFilename(PyExc_OSError, path.c_str());
      throw py::error_already_set();
    }
    if (status.fault == vesk::model_fault::no_memory) {
      PyErr_NoMemory();
      throw py::error_already_set();
    }
    py::dict fault;
    fault["kind"] = fault_name(status.fault);
    fault["line"] = status.line;
    fault["numbers"] = status.numbers;
    fault["expected"] = status.expected;
    fault["blank"] = status.blank;
    fault["reason"] = std::string(status.reason.data());
    return py::make_tuple(py::none(), 0.0, fault);
  }
  const std::size_t columns = model.binary() ? 1 : model.nY;
  py::array_t<double> W({static_cast<py::ssize_t>(model.nDim), static_cast<py::ssize_t>(columns)});
  std::copy_n(model.W.get(), model.nDim * columns, W.mutable_data());
  return py::make_tuple(W, model.W0, py::none());
}

// save_model(coef, bias, path): the model file of the rules coef (n_rules x nDim, float64, C order):
// one rule is binary with the bias, several a multi-class rule (its bias 0); the OSError of the
// file when it cannot be written.
void save_model(const py::array& coef, double bias, const std::string& path) {
  if (path.find('\0') != std::string::npos) throw py::value_error(msg_nul_in_path);
  if (!holds<double>(coef) || coef.ndim() != 2 || !(coef.flags() & py::array::c_style))
    throw py::value_error(msg_bad_coef);
  const auto n_rules = static_cast<std::uint32_t>(coef.shape(0));
  const auto nDim = static_cast<std::uint32_t>(coef.shape(1));
  const auto* W = static_cast<const double*>(coef.data());
  vesk::model_write_status status;
  {
    const py::gil_scoped_release unlocked;
    status = vesk::save_model_file(path.c_str(), [&](std::FILE* file) {
      return n_rules == 1 ? vesk::write_binary_model(std::span<const double>(W, nDim), bias, file)
                          : vesk::write_multiclass_model(W, nDim, n_rules, file);
    });
  }
  if (!status.ok()) {
    errno = status.error;
    PyErr_SetFromErrnoWithFilename(PyExc_OSError, status.name.c_str());
    throw py::error_already_set();
  }
}

}  // namespace

PYBIND11_MODULE(_vesk, m) {
  m.doc() = "The vesk library: the training-file loader and the binary and multi-class trainers.";
  m.attr("__version__") = VESK_VERSION;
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
      .def_readwrite("forget_after", &training_options::forget_after)
      .def_readwrite("plane_memory", &training_options::plane_memory)
      .def_readwrite("verbose", &training_options::verbose);
  m.def("train", &train, "Trains the binary (two classes) or the multi-class rule on one matrix of examples.",
        py::arg("kind"), py::arg("a"), py::arg("b"), py::arg("c"), py::arg("n_rows"), py::arg("n_cols"),
        py::arg("classes"), py::arg("n_classes"), py::arg("constants"), py::arg("options"));
  m.def("load_svmlight", &load_svmlight, "Reads an SVM^light file with the programs' loader.", py::arg("path"),
        py::arg("threads") = 1);
  m.def("read_model", &read_model, "Reads a model file of the programs.", py::arg("path"));
  m.def("save_model", &save_model, "Writes rules as the programs' model file.", py::arg("coef"), py::arg("bias"),
        py::arg("path"));
  register_cv_path(m);
  m.def("dump_svmlight", &dump_svmlight, "Writes a CSR matrix and its labels as an SVM^light file.", py::arg("indptr"),
        py::arg("indices"), py::arg("data"), py::arg("labels"), py::arg("n_rows"), py::arg("n_cols"), py::arg("path"));
}
