// End-to-end correctness of training that does not rest on the solver's own bookkeeping: the
// objective is recomputed here from the written model file and the training file, compared with
// the Q_P and Q_D that the solver printed, and, on small problems, with an optimum found
// independently by solving the dual problem with the QP solver over simplices.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "dualkit_splx.h"
#include "run_program.h"
#include "temp_dir.h"
#include "trainer_test_util.h"

namespace {

using trainer_test::binary_objective;
using trainer_test::example;
using trainer_test::last_progress;
using trainer_test::model_rows;
using trainer_test::multiclass_objective;
using trainer_test::progress;
using trainer_test::read_examples;

// ---- Independent optimum: the dual QP -------------------------------------------------------------

struct qp_problem {
  std::vector<double> H;        // n x n, column-major
  std::vector<double> f;        // linear term
  std::vector<std::uint32_t> group;  // 1-based group of each variable
  std::vector<double> b;        // bound of each group
};

// The column callback of the QP solver; its context is the qp_problem.
const double* qp_column(std::uint32_t i, void* context) {
  const auto& qp = *static_cast<const qp_problem*>(context);
  return qp.H.data() + std::size_t{i} * qp.f.size();
}

// Solves min 0.5*x'Hx + f'x over x >= 0, sum of each group <= b; returns the optimum of the SVM
// (minus the QP's optimum) as the interval [lower, upper] that the QP solver certifies.
std::pair<double, double> svm_optimum_from_dual(const qp_problem& qp) {
  const auto n = static_cast<std::uint32_t>(qp.f.size());
  std::vector<double> diag(n);
  for (std::uint32_t i = 0; i < n; ++i) diag[i] = qp.H[std::size_t{i} * n + i];
  const std::vector<std::uint8_t> ineq(qp.b.size(), 1);
  std::vector<double> x(n, 0.0);
  const splx_state s = dualkit_splx_solver(qp_column, const_cast<qp_problem*>(&qp), diag.data(), qp.f.data(), qp.b.data(), qp.group.data(),
                                           ineq.data(), x.data(), n, 100'000'000, 0.0, 1e-13,
                                           -std::numeric_limits<double>::infinity(), nullptr);
  EXPECT_GT(s.exitflag, 0) << "the dual QP is solved";
  return {-s.primal, -s.dual};
}

double kernel(const example& a, const example& b) {
  double sum = 0.0;
  for (const auto& [j, v] : a.features)
    for (const auto& [k, u] : b.features)
      if (j == k) sum += v * u;
  return sum;
}

// Binary dual: max sum(a) - 0.5*sum a_i a_j y_i y_j (x_i.x_j + X0^2) over 0 <= a_i <= C_i.
qp_problem binary_dual(const std::vector<example>& data, const std::vector<double>& C, double X0) {
  const std::size_t n = data.size();
  qp_problem qp{std::vector<double>(n * n), std::vector<double>(n, -1.0), {}, C};
  for (std::size_t i = 0; i < n; ++i) {
    qp.group.push_back(static_cast<std::uint32_t>(i + 1));
    for (std::size_t k = 0; k < n; ++k)
      qp.H[i * n + k] = data[i].label * data[k].label * (kernel(data[i], data[k]) + X0 * X0);
  }
  return qp;
}

// Multi-class dual: one variable per example i and class j != y_i, the weight of the constraint
// xi_i >= 1 + (w_j - w_y).x_i; per example their sum is at most C. The cut of (i, j) is
// (e_j - e_y) (x) x_i, so H[(i,j),(k,l)] = x_i.x_k * ([j=l] - [j=y_k] - [y_i=l] + [y_i=y_k]).
qp_problem multiclass_dual(const std::vector<example>& data, int classes, double C) {
  struct variable {
    std::size_t i;
    int j;
  };
  std::vector<variable> vars;
  for (std::size_t i = 0; i < data.size(); ++i)
    for (int j = 1; j <= classes; ++j)
      if (j != data[i].label) vars.push_back({i, j});
  const std::size_t n = vars.size();
  qp_problem qp{std::vector<double>(n * n), std::vector<double>(n, -1.0), {}, std::vector<double>(data.size(), C)};
  for (std::size_t p = 0; p < n; ++p) {
    qp.group.push_back(static_cast<std::uint32_t>(vars[p].i + 1));
    for (std::size_t q = 0; q < n; ++q) {
      const int j = vars[p].j, yi = data[vars[p].i].label, l = vars[q].j, yk = data[vars[q].i].label;
      const int classes_term = (j == l) - (j == yk) - (yi == l) + (yi == yk);
      qp.H[p * n + q] = classes_term * kernel(data[vars[p].i], data[vars[q].i]);
    }
  }
  return qp;
}

// ---- Training runs -------------------------------------------------------------------------------

struct run_result {
  double objective = 0.0;  // recomputed from the model file
  progress last;           // the solver's last progress line
};

using objective_fn = std::function<double(const std::string& model)>;

// Trains with `options`, the relative tolerance and the method, and recomputes the objective.
run_result train(const char* program, const std::string& train_file, const temp_dir& dir,
                 std::vector<std::string> options, double TolRel, int method, const objective_fn& objective) {
  std::ostringstream tolerance;
  tolerance << TolRel;
  for (const std::string& arg : {std::string("-r"), tolerance.str(), std::string("-m"), std::to_string(method),
                                 train_file, dir.file("model.txt")})
    options.push_back(arg);
  const program_result r = run_program(program, options);
  EXPECT_EQ(r.exit_status, 0) << r.err;
  return {objective(dir.read("model.txt")), last_progress(r.out)};
}

// Constants 0.5, 1, ..., 2.5 times `scale`, cycling: the varied weights are what -C must get right.
std::vector<double> varied_constants(std::size_t n, double scale) {
  std::vector<double> C(n);
  for (std::size_t i = 0; i < n; ++i) C[i] = scale * (0.5 + 0.5 * static_cast<double>(i % 5));
  return C;
}

// Generator options of a set with 10% label noise, so that the hinge loss (and the objective) is large.
std::vector<std::string> noisy_set(int examples, int features, int classes, bool dense) {
  std::vector<std::string> options = {"--examples", std::to_string(examples), "--features", std::to_string(features),
                                      "--classes", std::to_string(classes), "--noise", "0.1"};
  if (dense) options.push_back("--dense");
  return options;
}

struct binary_case {
  const char* what;
  std::vector<std::string> options;
  double X0;
  bool per_example;
};

const std::vector<binary_case> binary_cases = {
    {"C", {}, 0.0, false},
    {"bias 1", {"-b", "1"}, 1.0, false},
    {"bias 2", {"-b", "2"}, 2.0, false},
    {"per-example C", {"-b", "1"}, 1.0, true},
};

// The options of a binary case with constant C (-c C, or a -C file of varied constants around
// it), and the constants the objective uses.
std::pair<std::vector<std::string>, std::vector<double>> binary_setup(const binary_case& c, double C, std::size_t n,
                                                                      const temp_dir& dir) {
  std::vector<std::string> options = c.options;
  if (!c.per_example) {
    options.insert(options.end(), {"-c", std::to_string(C)});
    return {options, std::vector<double>(n, C)};
  }
  const std::vector<double> constants = varied_constants(n, C);
  std::ostringstream text;
  text.precision(17);
  for (double v : constants) text << v << "\n";
  options.insert(options.end(), {"-C", dir.write("constants.txt", text.str())});
  return {options, constants};
}

// Q_P printed with "%f" has six decimals; objectives above 1000 make that 1e-9 relative.
constexpr double printed_relative = 1e-9;
constexpr double large_objective = 1000.0;

// Both methods report the objective of the model they wrote, and, each stopping within TolRel
// above the optimum, they are within TolRel of each other.
void expect_reported_objectives(const std::function<run_result(int method)>& run, double TolRel,
                                const std::string& what) {
  double objective_of_method[2] = {};
  for (int method : {0, 1}) {
    const run_result r = run(method);
    const std::string run_what = what + ", method " + std::to_string(method);
    ASSERT_GT(r.objective, large_objective) << run_what;
    EXPECT_NEAR(r.last.Q_P, r.objective, printed_relative * r.objective) << run_what;
    EXPECT_LE(r.last.Q_D, r.objective + printed_relative * r.objective) << run_what;
    objective_of_method[method] = r.objective;
  }
  EXPECT_NEAR(objective_of_method[0], objective_of_method[1],
              TolRel * std::max(objective_of_method[0], objective_of_method[1]))
      << what;
}

// The trained objective lies within TolRel above the optimum certified by the dual.
void expect_near_optimum(const run_result& r, std::pair<double, double> optimum, double TolRel,
                         const std::string& what) {
  EXPECT_GE(r.objective, optimum.first * (1.0 - 1e-12)) << what;
  EXPECT_LE(r.objective, optimum.second + TolRel * r.objective) << what << " optimum " << optimum.second;
}

TEST(TrainingObjective, BinaryModelHasTheReportedObjectiveAndMethodsAgree) {
  for (const bool dense : {false, true}) {
    temp_dir dir;
    const std::string train_file = trainer_test::generate(dir, "train.txt", noisy_set(3000, dense ? 12 : 60, 2, dense));
    const std::vector<example> data = read_examples(train_file);
    for (const binary_case& c : binary_cases) {
      const auto [options, C] = binary_setup(c, 10.0, data.size(), dir);
      expect_reported_objectives(
          [&](int method) {
            return train(VESKBIN_PATH, train_file, dir, options, 0.001, method,
                         [&](const std::string& model) { return binary_objective(model, data, C, c.X0); });
          },
          0.001, std::string(dense ? "dense, " : "sparse, ") + c.what);
    }
  }
}

TEST(TrainingObjective, MulticlassModelHasTheReportedObjectiveAndMethodsAgree) {
  for (const bool dense : {false, true}) {
    temp_dir dir;
    const std::string train_file = trainer_test::generate(dir, "train.txt", noisy_set(2000, dense ? 10 : 60, 4, dense));
    const std::vector<example> data = read_examples(train_file);
    expect_reported_objectives(
        [&](int method) {
          return train(VESKMC_PATH, train_file, dir, {"-c", "10"}, 0.001, method,
                       [&](const std::string& model) { return multiclass_objective(model, data, 10.0); });
        },
        0.001, dense ? "dense" : "sparse");
  }
}

constexpr double small_TolRel = 1e-6;

TEST(TrainingObjective, SmallBinaryProblemsReachTheDualOptimum) {
  temp_dir dir;
  const std::string train_file =
      trainer_test::generate(dir, "train.txt", {"--examples", "60", "--features", "8", "--nnz", "4", "--noise", "0.15"});
  const std::vector<example> data = read_examples(train_file);
  for (const binary_case& c : binary_cases) {
    const auto [options, C] = binary_setup(c, c.per_example ? 1.0 : 10.0, data.size(), dir);
    const auto optimum = svm_optimum_from_dual(binary_dual(data, C, c.X0));
    for (int method : {0, 1}) {
      const run_result r = train(VESKBIN_PATH, train_file, dir, options, small_TolRel, method,
                                 [&](const std::string& model) { return binary_objective(model, data, C, c.X0); });
      expect_near_optimum(r, optimum, small_TolRel, std::string(c.what) + ", method " + std::to_string(method));
    }
  }
}

TEST(TrainingObjective, SmallMulticlassProblemsReachTheDualOptimum) {
  temp_dir dir;
  const std::string train_file = trainer_test::generate(
      dir, "train.txt", {"--examples", "40", "--features", "6", "--nnz", "3", "--classes", "3", "--noise", "0.15"});
  const std::vector<example> data = read_examples(train_file);
  const auto optimum = svm_optimum_from_dual(multiclass_dual(data, 3, 5.0));
  for (int method : {0, 1}) {
    const run_result r = train(VESKMC_PATH, train_file, dir, {"-c", "5"}, small_TolRel, method,
                               [&](const std::string& model) { return multiclass_objective(model, data, 5.0); });
    expect_near_optimum(r, optimum, small_TolRel, "method " + std::to_string(method));
  }
}

// The line search pays on data shaped like the adult set a9a: many examples, 123 binary-ish
// sparse features, about 14 of them per example.
TEST(TrainingObjective, VeskMethodNeedsFewerIterationsOnRealisticData) {
  temp_dir dir;
  const std::string train_file = trainer_test::generate(
      dir, "train.txt", {"--examples", "20000", "--features", "123", "--nnz", "14", "--noise", "0.15"});
  unsigned iterations[2] = {};
  for (int method : {0, 1}) {
    const program_result r = run_program(VESKBIN_PATH, {"-c", "1", "-b", "1", "-m", std::to_string(method), train_file,
                                                        dir.file("model.txt")});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    iterations[method] = last_progress(r.out).nIter;
  }
  EXPECT_LT(iterations[1], iterations[0]);
}

}  // namespace
