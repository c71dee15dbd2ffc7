// vesk._vesk: the library's training-file loader and its binary and multi-class trainers, for the
// Python package (python/vesk). The pure Python side validates the estimator's parameters and maps
// the labels to class numbers; this module copies the examples once, from the caller's NumPy or
// SciPy arrays straight into the library's matrix, and trains with the interpreter's lock released.
//
// The matrix is the one the programs' loader builds from the same examples (example_matrix.h), so that
// a fit trains bit for bit the model that veskbin or veskmc trains; every fault the caller can cause is
// reported as a ValueError before the library sees the data.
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

#include "cv_path_binding.h"
#include "example_matrix.h"
#include "libvesk.h"
#include "svmlight_loader.h"
#include "threaded_callbacks.h"
#include "training_setup.h"
#include "training_state.h"
#include "training_steps.h"
#include "vesk_output.h"
#include "vesk_platform.h"

namespace py = pybind11;

namespace {

// ---- Messages -------------------------------------------------------------------------------------
constexpr const char* msg_size_mismatch = "%s has %zu entries for %zu examples.";
constexpr const char* msg_one_class = "Training needs two classes or more.";
constexpr const char* msg_no_threads = "Cannot start the worker threads.";
constexpr const char* msg_nul_in_path = "The file name contains a NUL character.";
constexpr const char* msg_load_failed = "Cannot load the file.";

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

struct training_result {
  std::vector<double> W;  // nDim weights per class (binary: one class), class c from c*nDim
  double bias = 0.0;      // X0*W0 (binary)
  vesk_stats stats{};
};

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
  set_up_binary_state(state, std::move(X), classes, constants, o);
  vesk_callbacks cb = binary_callbacks(state, progress_printer(o));
  std::optional<training_team> team;
  vesk_settings settings = o.solver;
  if (start_team(team, state, o.threads, 1, settings)) {
    cb.compute_W = threaded_sparse_compute_W;
    cb.update_W = threaded_update_W;
    cb.add_new_cut = threaded_sparse_add_new_cut;
    cb.compute_output = threaded_sparse_compute_output;
  }
  training_result r;
  r.stats = constants != nullptr ? svm_vesk_solver_difC(constants, state.nData, settings, cb)
                                 : svm_vesk_solver(o.C, state.nData, settings, cb);
  state.parallel = nullptr;
  print_stopping_condition(r.stats, o.solver.TolRel, o.solver.TolAbs, o.solver.QPBound, o.solver.MaxTime);
  r.W.assign(state.W, state.W + state.nDim);
  r.bias = state.X0 * state.W0;
  return r;
}

// The run of veskmc on the matrix: class k is the label k+1.
training_result train_multiclass(matrix_ptr X, const std::int64_t* classes, std::uint32_t n_classes,
                                 const training_options& o) {
  training_state state;
  set_up_multiclass_state(state, std::move(X), classes, n_classes, o);
  msvm_callbacks cb = multiclass_callbacks(state, progress_printer(o));
  std::optional<training_team> team;
  vesk_settings settings = o.solver;
  if (start_team(team, state, o.threads, n_classes, settings)) {
    cb.compute_W = threaded_msvm_sparse_compute_W;
    cb.update_W = threaded_msvm_update_W;
    cb.add_new_cut = threaded_msvm_sparse_add_new_cut;
    cb.compute_output = threaded_msvm_sparse_compute_output;
  }
  training_result r;
  r.stats = msvm_vesk_solver(o.C, state.data_y, n_classes, state.nData, settings, cb);
  state.parallel = nullptr;
  print_stopping_condition(r.stats, o.solver.TolRel, o.solver.TolAbs, o.solver.QPBound, o.solver.MaxTime);
  r.W.assign(state.W, state.W + std::size_t{n_classes} * state.nDim);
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
  register_cv_path(m);
}
