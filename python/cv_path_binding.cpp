#include "cv_path_binding.h"

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "example_matrix.h"
#include "libvesk.h"
#include "sparse_kernels.h"
#include "task_threads.h"
#include "trainer.h"
#include "training_setup.h"
#include "training_steps.h"

namespace py = pybind11;

namespace {

constexpr const char* msg_bad_grid = "The values of C must be finite, positive and ascending.";
constexpr const char* msg_no_grid = "The grid of C is empty.";
constexpr const char* msg_fold_count = "%zu training sets, %zu label arrays and %zu validation sets: one of each per fold.";
constexpr const char* msg_bad_fold_set = "Fold %zu: a set must be (kind, a, b, c, n_rows).";
constexpr const char* msg_size_mismatch = "%s%zu classes for %zu examples.";
constexpr const char* msg_one_class = "Training needs two classes or more.";
constexpr const char* msg_no_planes = "Not enough memory for the cutting planes of a fold.";
constexpr const char* msg_failed = "Training failed (%s, C = %g).";

// One fold's examples in the library's layout.
struct fold_data {
  matrix_ptr train;
  std::vector<std::int64_t> classes;
  matrix_ptr validation;
};

// One run of a fold's path and the decision values of its rule on the fold's validation examples.
struct path_point {
  vesk_stats stats{};
  std::uint32_t added_cuts = 0;
  double fit_seconds = 0.0;
  double score_seconds = 0.0;
  std::vector<double> decision;  // n_validation values (binary) or n_validation rows of n_classes
};

struct fold_result {
  std::vector<path_point> points;
  std::optional<input_error> error;  // why the fold stopped
};

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// w . x_j for the weights w (nDim of them) and column j of V.
double dot_column(const double* w, const mxArray* V, std::uint32_t j) {
  if (mxIsSparse(V)) return dp_sparse_col(w, V, j);
  const std::uint32_t nDim = mxGetM(V);
  const double* x = mxGetPr(V) + std::size_t{j} * nDim;
  double s = 0.0;
  for (std::uint32_t r = 0; r < nDim; ++r) s += w[r] * x[r];
  return s;
}

// The scores of the trained rule on every column of V: w.x + bias (binary), or one score per
// class, example after example.
std::vector<double> decision_values(const vesk::training_result& rule, const mxArray* V, std::uint32_t rules) {
  const std::uint32_t n = mxGetN(V);
  const std::uint32_t nDim = mxGetM(V);
  std::vector<double> out(std::size_t{n} * rules);
  const double bias = rules == 1 ? rule.bias : 0.0;
  for (std::uint32_t j = 0; j < n; ++j)
    for (std::uint32_t c = 0; c < rules; ++c)
      out[std::size_t{j} * rules + c] = dot_column(rule.W.get() + std::size_t{c} * nDim, V, j) + bias;
  return out;
}

// Walks the grid on the problem through the library's trainer, each C from the planes of the one
// before, and calls visit(point, rule) after each run with its figures. input_error naming `what`
// when a run fails.
template <typename Visit>
void walk_path(const vesk::training_problem& problem, const std::vector<double>& Cs, const training_options& options,
               const std::string& what, Visit visit) {
  vesk::training_path path;
  vesk::training_parameters parameters = parameters_of(options);
  parameters.path = &path;
  // veskcv's path and its default: idle planes forgotten on every thread count (bench/README.md).
  parameters.forget_after = static_cast<std::int32_t>(forget_after_for(options.forget_after, true));
  for (const double C : Cs) {
    path_point point;
    const std::uint32_t held = path.iterations();
    const auto start = std::chrono::steady_clock::now();
    parameters.C = C;
    const vesk::training_result rule = vesk::train_classifier(problem, parameters);
    point.fit_seconds = seconds_since(start);
    if (rule.refused()) throw library_error("", rule.message.data(), msg_no_planes);
    point.stats = rule.stats;
    if (point.stats.exitflag == vesk_exit_failure) throw input_error{vesk::formatted(msg_failed, what.c_str(), C)};
    point.added_cuts = point.stats.nIter - held;
    visit(point, rule);
  }
}

// Trains fold f along the grid on one thread and scores its validation examples after every run;
// every fault ends up in the result's error.
fold_result walk_fold(fold_data& fold, std::size_t f, std::uint32_t n_classes, const std::vector<double>& Cs,
                      const training_options& options) {
  fold_result result;
  try {
    std::vector<double> labels;
    const vesk::training_problem problem =
        training_problem_of(fold.train.get(), fold.classes.data(), n_classes, nullptr, options.X0, labels);
    const std::uint32_t rules = n_classes > 2 ? n_classes : 1;
    walk_path(problem, Cs, options, "fold " + std::to_string(f + 1),
              [&](path_point& point, const vesk::training_result& rule) {
                const auto scoring = std::chrono::steady_clock::now();
                point.decision = decision_values(rule, fold.validation.get(), rules);
                point.score_seconds = seconds_since(scoring);
                result.points.push_back(std::move(point));
              });
  } catch (const input_error& e) {
    result.error = e;
  } catch (const std::bad_alloc&) {
    result.error = input_error{msg_no_planes, PyExc_MemoryError};
  }
  return result;
}

// (kind, a, b, c, n_rows) as the matrix of n_cols features.
matrix_ptr matrix_of(const py::handle& set, std::size_t f, std::size_t n_cols, std::size_t& n_rows) {
  const auto fields = py::reinterpret_borrow<py::object>(set);
  if (!py::isinstance<py::tuple>(fields) || py::len(fields) != 5) throw input_error{vesk::formatted(msg_bad_fold_set, f + 1)};
  const auto t = fields.cast<py::tuple>();
  n_rows = t[4].cast<std::size_t>();
  return build_matrix(t[0].cast<std::string>(), t[1].cast<py::array>(), t[2].cast<py::array>(),
                      t[3].cast<py::array>(), n_rows, n_cols);
}

void check_grid(const std::vector<double>& Cs) {
  if (Cs.empty()) throw input_error{msg_no_grid};
  for (std::size_t g = 0; g < Cs.size(); ++g)
    if (!(std::isfinite(Cs[g]) && Cs[g] > 0.0 && (g == 0 || Cs[g] > Cs[g - 1]))) throw input_error{msg_bad_grid};
}

// The checked class numbers of n_rows examples; `what` begins the message of a wrong count.
std::vector<std::int64_t> copy_classes(const py::array& classes, std::size_t n_rows, std::uint32_t n_classes,
                                       const std::string& what) {
  const std::int64_t* y = vector_data<std::int64_t>(classes, "classes", "int64");
  if (static_cast<std::size_t>(classes.size()) != n_rows)
    throw input_error{vesk::formatted(msg_size_mismatch, what.c_str(), static_cast<std::size_t>(classes.size()), n_rows)};
  check_labels(y, n_rows, n_classes);
  return {y, y + n_rows};
}

// The folds' copies, made under the interpreter's lock (no Python code can change the arrays between
// their checks and their copy).
std::vector<fold_data> copy_folds(const py::list& train_sets, const py::list& train_classes,
                                  const py::list& validation_sets, std::size_t n_cols, std::uint32_t n_classes) {
  const std::size_t k = py::len(train_sets);
  if (py::len(train_classes) != k || py::len(validation_sets) != k)
    throw input_error{vesk::formatted(msg_fold_count, k, py::len(train_classes), py::len(validation_sets))};
  std::vector<fold_data> folds(k);
  for (std::size_t f = 0; f < k; ++f) {
    std::size_t n_train = 0;
    std::size_t n_validation = 0;
    folds[f].train = matrix_of(train_sets[f], f, n_cols, n_train);
    folds[f].classes = copy_classes(train_classes[f].cast<py::array>(), n_train, n_classes,
                                    "Fold " + std::to_string(f + 1) + ": ");
    folds[f].validation = matrix_of(validation_sets[f], f, n_cols, n_validation);
  }
  return folds;
}

py::dict figures_dict(const path_point& p) {
  py::dict d;
  d["Q_P"] = p.stats.Q_P;
  d["Q_D"] = p.stats.Q_D;
  d["n_iter"] = p.stats.nIter;
  d["added_cuts"] = p.added_cuts;
  d["n_planes"] = p.stats.nCutPlanes;
  d["qp_time"] = p.stats.qp_solver_time;
  d["w_time"] = p.stats.w_time;
  d["add_time"] = p.stats.add_time;
  d["output_time"] = p.stats.output_time;
  d["sort_time"] = p.stats.sort_time;
  d["exitflag"] = static_cast<int>(p.stats.exitflag);
  d["fit_time"] = p.fit_seconds;
  d["score_time"] = p.score_seconds;
  return d;
}

py::dict point_dict(const path_point& p, std::size_t n_validation, std::uint32_t rules) {
  py::dict d = figures_dict(p);
  py::array_t<double> decision(static_cast<py::ssize_t>(p.decision.size()), p.decision.data());
  if (rules > 1) decision = decision.reshape({static_cast<py::ssize_t>(n_validation), static_cast<py::ssize_t>(rules)});
  d["decision"] = decision;
  return d;
}

// cv_path(train_sets, train_classes, validation_sets, n_cols, n_classes, Cs, options, threads) ->
// per fold, per C: {decision, Q_P, Q_D, n_iter, added_cuts, exitflag, fit_time, score_time}
py::list cv_path(const py::list& train_sets, const py::list& train_classes, const py::list& validation_sets,
                 std::size_t n_cols, std::uint32_t n_classes, const std::vector<double>& Cs,
                 training_options options, std::uint32_t threads) {
  std::vector<fold_data> folds;
  try {
    if (n_classes < 2) throw input_error{msg_one_class};
    check_grid(Cs);
    folds = copy_folds(train_sets, train_classes, validation_sets, n_cols, n_classes);
  } catch (const input_error& e) {
    raise(e);
  }
  options.threads = 1;  // each fold trains on its own thread
  std::vector<fold_result> results(folds.size());
  {
    const py::gil_scoped_release unlocked;
    // A fold is the same computation on any thread: the results do not depend on the thread count.
    run_tasks_on_threads(static_cast<std::uint32_t>(folds.size()), threads, [&](std::uint32_t f) {
      results[f] = walk_fold(folds[f], f, n_classes, Cs, options);
      return !results[f].error;
    });
  }
  py::list out;
  const std::uint32_t rules = n_classes > 2 ? n_classes : 1;
  for (std::size_t f = 0; f < results.size(); ++f) {
    if (results[f].error) raise(*results[f].error);
    py::list points;
    const std::size_t n_validation = mxGetN(folds[f].validation.get());
    for (const path_point& p : results[f].points) points.append(point_dict(p, n_validation, rules));
    out.append(points);
  }
  return out;
}

// path_fit(kind, a, b, c, n_rows, n_cols, classes, n_classes, Cs, options) -> (W, bias, figures of
// every run): the rule at the last C of the grid, trained along it on all the examples.
py::tuple path_fit(const std::string& kind, const py::array& a, const py::array& b, const py::array& c,
                   std::size_t n_rows, std::size_t n_cols, const py::array& classes, std::uint32_t n_classes,
                   const std::vector<double>& Cs, training_options options) {
  matrix_ptr X;
  std::vector<std::int64_t> y;
  try {
    if (n_classes < 2) throw input_error{msg_one_class};
    check_grid(Cs);
    y = copy_classes(classes, n_rows, n_classes, "");
    X = build_matrix(kind, a, b, c, n_rows, n_cols);
  } catch (const input_error& e) {
    raise(e);
  }
  options.threads = 1;
  std::vector<path_point> points;
  std::vector<double> W;
  double bias = 0.0;
  std::optional<input_error> error;
  {
    const py::gil_scoped_release unlocked;
    try {
      std::vector<double> labels;
      const vesk::training_problem problem =
          training_problem_of(X.get(), y.data(), n_classes, nullptr, options.X0, labels);
      const std::size_t L = std::size_t{n_classes > 2 ? n_classes : 1} * mxGetM(X.get());
      walk_path(problem, Cs, options, "all examples", [&](path_point& point, const vesk::training_result& rule) {
        points.push_back(point);
        W.assign(rule.W.get(), rule.W.get() + L);
        bias = n_classes > 2 ? 0.0 : rule.bias;
      });
    } catch (const input_error& e) {
      error = e;
    } catch (const std::bad_alloc&) {
      error = input_error{msg_no_planes, PyExc_MemoryError};
    }
  }
  if (error) raise(*error);
  py::list figures;
  for (const path_point& p : points) figures.append(figures_dict(p));
  return py::make_tuple(py::array_t<double>(static_cast<py::ssize_t>(W.size()), W.data()), bias, figures);
}

}  // namespace

void register_cv_path(py::module_& m) {
  m.def("cv_path", &cv_path,
        "Trains every fold along the ascending grid of C, warm-started, and scores its validation examples.",
        py::arg("train_sets"), py::arg("train_classes"), py::arg("validation_sets"), py::arg("n_cols"),
        py::arg("n_classes"), py::arg("Cs"), py::arg("options"), py::arg("threads"));
  m.def("path_fit", &path_fit, "Trains the rule at the last C of the ascending grid along it, warm-started.",
        py::arg("kind"), py::arg("a"), py::arg("b"), py::arg("c"), py::arg("n_rows"), py::arg("n_cols"),
        py::arg("classes"), py::arg("n_classes"), py::arg("Cs"), py::arg("options"));
}
