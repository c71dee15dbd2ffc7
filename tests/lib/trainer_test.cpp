/*
 * Trains small hand-written binary and three-class problems and checks the learned rules, the
 * refusals with their messages, the progress output and the reuse of planes along a path. The same
 * literal examples are turned into a dense or a sparse matrix, so one test body covers both
 * storages. Training may leave its matrix folded, so the rules are judged on the literal examples,
 * and runs that are to be independent each get a new matrix. Problems hold bare pointers to
 * matrix, labels and constants, which the tests keep alive during each call.
 */
#include "trainer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>


namespace {

// Lets unique_ptr release matrices through mxDestroyArray instead of delete. A problem gets the
// bare pointer from get(), so the matrix_ptr must outlive every training on it.
struct matrix_deleter {
  void operator()(mxArray* a) const { mxDestroyArray(a); }
};
using matrix_ptr = std::unique_ptr<mxArray, matrix_deleter>;

// Examples given as rows of features (one row per example), stored one column per example.
matrix_ptr make_dense(const std::vector<std::vector<double>>& examples) {
  // The first example sets the number of rows. The list must not be empty and all examples must
  // have the same length, since the values are written one after another without a check.
  const auto nDim = static_cast<std::uint32_t>(examples.front().size());
  matrix_ptr X(mxCreateDoubleMatrix(nDim, static_cast<std::uint32_t>(examples.size()), mxREAL));
  double* column = mxGetPr(X.get());
  for (const auto& example : examples)
    for (double v : example) *column++ = v;
  return X;
}

// Makes two passes, because the number of stored entries has to be known when the matrix is
// created: the first counts the nonzero values, the second fills them in. The binary examples hold
// 12 values, one of them 0, so 11 are stored.
matrix_ptr make_sparse(const std::vector<std::vector<double>>& examples) {
  const auto nDim = static_cast<std::uint32_t>(examples.front().size());
  std::uint64_t nnz = 0;
  for (const auto& example : examples)
    for (double v : example) nnz += v != 0.0;
  matrix_ptr X(mxCreateSparse(nDim, static_cast<std::uint32_t>(examples.size()), nnz, mxREAL));
  mwIndex k = 0;
  for (std::size_t j = 0; j < examples.size(); ++j) {
    // The column starts where the entries written so far end. For the binary examples, column 2
    // starts at 4 and, since the 0 of {3, 0} is skipped, column 3 starts at 5; the closing value
    // after the loop is 11.
    mxGetJc(X.get())[j] = k;
    for (std::uint32_t r = 0; r < nDim; ++r) {
      if (examples[j][r] == 0.0) continue;
      mxGetIr(X.get())[k] = r;
      mxGetPr(X.get())[k++] = examples[j][r];
    }
  }
  mxGetJc(X.get())[examples.size()] = k;
  return X;
}

// Two classes apart along the first feature; the second feature is noise.
const std::vector<std::vector<double>> binary_examples = {{2, 0.5}, {1.5, -1}, {3, 0}, {-2, 1}, {-1, 0.25}, {-2.5, -0.5}};
// Signs of a binary problem, which the tests pass with 0 as the number of classes. The order
// follows binary_examples.
const std::vector<double> binary_labels = {1, 1, 1, -1, -1, -1};

// Three classes, each strongest in a feature of its own.
const std::vector<std::vector<double>> class_examples = {{3, 0, 0.5}, {2, 0.5, 0}, {0, 3, 0.5},
                                                         {0.5, 2, 0},  {0, 0.5, 3}, {0.5, 0, 2}};
// Classes count from 1 here, while score takes them from 0, so a label is lowered by one before it
// selects weights.
const std::vector<double> class_labels = {1, 1, 2, 2, 3, 3};

// The weights lie class after class, nDim values each: with nDim = 3, class 2 uses W[6] to W[8].
// The bias isn't included; binary callers add it themselves and pass c = 0.
double score(const vesk::training_result& r, std::uint32_t nDim, std::uint32_t c, const std::vector<double>& x) {
  double s = 0.0;
  for (std::uint32_t d = 0; d < nDim; ++d) s += r.W[std::size_t{c} * nDim + d] * x[d];
  return s;
}

// The small relative tolerance brings trainings close to the optimum. The path test depends on it:
// it compares objectives of separate trainings to within 1e-5, which is wider than the 1e-6 set
// here.
vesk::training_parameters tight() {
  vesk::training_parameters p;
  p.C = 10.0;
  p.solver.TolRel = 1e-6;
  return p;
}

// A null result means that the parameters are accepted, otherwise the result is the message. Each
// case changes one setting of the defaults, so a refusal can be put down to that setting. The
// lambdas capture nothing and so convert to the plain function pointer of the table.
TEST(CheckParameters, RefusesWhatCannotTrain) {
  struct case_t {
    const char* name;
    void (*change)(vesk::training_parameters&);
    bool refused;
  };
  const case_t cases[] = {
      {"defaults", [](vesk::training_parameters&) {}, false},
      {"C zero", [](vesk::training_parameters& p) { p.C = 0.0; }, true},
      {"C negative", [](vesk::training_parameters& p) { p.C = -1.0; }, true},
      {"C NaN", [](vesk::training_parameters& p) { p.C = std::nan(""); }, true},
      {"C infinite", [](vesk::training_parameters& p) { p.C = INFINITY; }, true},
      {"method 2", [](vesk::training_parameters& p) { p.solver.Method = 2; }, true},
      {"method 0", [](vesk::training_parameters& p) { p.solver.Method = 0; }, false},
      {"no thread", [](vesk::training_parameters& p) { p.threads = 0; }, true},
      {"forget_after 0", [](vesk::training_parameters& p) { p.forget_after = 0; }, false},
      {"forget_after -2", [](vesk::training_parameters& p) { p.forget_after = -2; }, true},
      {"plane_memory 0", [](vesk::training_parameters& p) { p.plane_memory = 0; }, false},
      {"plane_memory -2", [](vesk::training_parameters& p) { p.plane_memory = -2; }, true},
      {"ForgetAfter in the settings", [](vesk::training_parameters& p) { p.solver.ForgetAfter = 5; }, true},
  };
  const double constants[1] = {1.0};
  for (const case_t& c : cases) {
    vesk::training_parameters p;
    c.change(p);
    EXPECT_EQ(vesk::check_parameters({}, p) != nullptr, c.refused) << c.name;
  }
  // Per-example constants take the place of C, which is not asked for then.
  vesk::training_parameters no_C;
  no_C.C = 0.0;
  // The problem has neither matrix nor labels: the parameters are judged without them, and what
  // counts here is that the constants pointer is set.
  EXPECT_EQ(vesk::check_parameters({nullptr, nullptr, 0, 0, constants, 0.0}, no_C), nullptr);
}

// All cases share one matrix, which works only because a refused problem doesn't change it. Each
// refusal must bring a message, the failure exit flag and no weights.
TEST(TrainClassifier, RefusesBadProblemsWithAMessageAndNoRule) {
  matrix_ptr X = make_dense(binary_examples);
  const std::vector<double> half_label = {1, 1, 0.5, -1, -1, -1};
  const std::vector<double> class_4 = {1, 2, 4, 1, 2, 3};
  const double constants[6] = {1, 1, 1, 1, 1, 1};
  struct case_t {
    const char* name;
    vesk::training_problem problem;
    const char* message_part;
  };
  // The messages number examples from 1, so the bad third label is reported as example 3. Just a
  // part of each text is compared, except in the last row, where 4294967295 classes times 2
  // features give the 8589934590 in the message.
  const case_t cases[] = {
      {"no matrix", {nullptr, binary_labels.data(), 6, 0, nullptr, 0.0}, "matrix is missing"},
      {"no labels", {X.get(), nullptr, 6, 0, nullptr, 0.0}, "No labels"},
      {"no example", {X.get(), binary_labels.data(), 0, 0, nullptr, 0.0}, "(0) must be 1 .. 6"},
      {"more examples than columns", {X.get(), binary_labels.data(), 7, 0, nullptr, 0.0}, "(7) must be 1 .. 6"},
      {"binary label 0.5", {X.get(), half_label.data(), 6, 0, nullptr, 0.0}, "Example 3 has label 0.5"},
      {"class above nY", {X.get(), class_4.data(), 6, 3, nullptr, 0.0}, "Example 3 has label 4"},
      {"class 0.5", {X.get(), half_label.data(), 6, 3, nullptr, 0.0}, "Example 3 has label 0.5"},
      {"constants of classes", {X.get(), class_labels.data(), 6, 3, constants, 0.0}, "binary problems only"},
      {"W beyond 32 bits", {X.get(), class_labels.data(), 6, 4294967295u, nullptr, 0.0},
       "Matrix W (number of classes * dimensionality = 8589934590) must be less than 2^32."},
  };
  for (const case_t& c : cases) {
    const vesk::training_result r = vesk::train_classifier(c.problem, vesk::training_parameters{});
    EXPECT_TRUE(r.refused()) << c.name;
    EXPECT_NE(std::string(r.message.data()).find(c.message_part), std::string::npos) << c.name << ": " << r.message.data();
    EXPECT_EQ(r.exitflag, vesk_exit_failure) << c.name;
    EXPECT_EQ(r.W, nullptr) << c.name;
  }
  // A refused problem leaves the matrix as it was: nothing is folded before every check passed.
  EXPECT_EQ(mxGetPr(X.get())[0], 2.0);

  vesk::training_parameters big_cache;
  // 2147483648 slots times 2 features are exactly 2^32, the smallest product that is refused. The
  // matrix is the dense one, as the message is about the dense plane buffer full_A.
  big_cache.solver.BufSize = 2147483648u;
  const vesk::training_result r =
      vesk::train_classifier({X.get(), binary_labels.data(), 6, 0, nullptr, 1.0}, big_cache);
  EXPECT_STREQ(r.message.data(),
               "Cutting plane buffer full_A (cache size * dimensionality = 4294967296) must be less than 2^32.");
}

// Both representations under both methods, binary and multi-class, separate their training examples.
TEST(TrainClassifier, LearnsRulesThatSeparateTheExamples) {
  for (const auto make : {make_dense, make_sparse}) {
    for (const std::uint8_t method : {0, 1}) {
      vesk::training_parameters p = tight();
      p.solver.Method = method;
      // Built anew for every method, because the training before it may have left its matrix
      // folded, and an unmarked problem must start from plain values.
      matrix_ptr X = make(binary_examples);
      const vesk::training_result b = vesk::train_classifier({X.get(), binary_labels.data(), 6, 0, nullptr, 1.0}, p);
      ASSERT_FALSE(b.refused()) << b.message.data();
      EXPECT_GT(b.exitflag, 0);
      EXPECT_EQ(b.stats.nTrnErrors, 0u);
      EXPECT_EQ(b.bias, b.W0);
      // A positive product of label and output means that the example is on its own side; an
      // example exactly on the boundary would fail. The literal examples are used, not X, which
      // the training may have changed.
      for (std::size_t i = 0; i < binary_examples.size(); ++i)
        EXPECT_GT(binary_labels[i] * (score(b, 2, 0, binary_examples[i]) + b.bias), 0.0) << i;

      matrix_ptr Y = make(class_examples);
      // X0 is 0 for this problem, and the scores below are compared without a bias.
      const vesk::training_result m = vesk::train_classifier({Y.get(), class_labels.data(), 6, 3, nullptr, 0.0}, p);
      ASSERT_FALSE(m.refused()) << m.message.data();
      EXPECT_EQ(m.stats.nTrnErrors, 0u);
      for (std::size_t i = 0; i < class_examples.size(); ++i) {
        const auto own = static_cast<std::uint32_t>(class_labels[i]) - 1;
        for (std::uint32_t c = 0; c < 3; ++c) {
          if (c == own) continue;
          EXPECT_GT(score(m, 3, own, class_examples[i]), score(m, 3, c, class_examples[i])) << i;
        }
      }
    }
  }
}

// A constant of 0 takes an example out of the problem: a mislabelled one then costs nothing.
TEST(TrainClassifier, PerExampleConstantsWeighTheExamples) {
  // Example 6, {-2.5, -0.5}, carries the wrong sign here, and its constant below is 0. The other
  // five keep their correct labels with a constant of 10.
  const std::vector<double> flipped = {1, 1, 1, -1, -1, 1};
  const double constants[6] = {10, 10, 10, 10, 10, 0};
  matrix_ptr X = make_sparse(binary_examples);
  const vesk::training_result r =
      vesk::train_classifier({X.get(), flipped.data(), 6, 0, constants, 1.0}, tight());
  ASSERT_FALSE(r.refused()) << r.message.data();
  // The rule still puts example 6 on the negative side, so its wrong label had no influence. It is
  // counted as a training error all the same, because the count compares with the label as given.
  EXPECT_LT(score(r, 2, 0, binary_examples[5]) + r.bias, 0.0);
  EXPECT_EQ(r.stats.nTrnErrors, 1u);
}

// Receives the output of both callbacks through their context pointers. Each verbosity gets a new
// one, so texts and reports of different runs don't mix.
struct captured {
  std::string progress;
  std::string warnings;
  std::vector<std::uint32_t> reports;
};

void capture(vesk_message_kind kind, const char* text, void* context) {
  captured& c = *static_cast<captured*>(context);
  (kind == vesk_message_kind::progress ? c.progress : c.warnings) += text;
}

// Keeps the iteration number of each report, so the test can check both how many reports came and
// where they began.
void count_report(vesk_stats stats, void* context) { static_cast<captured*>(context)->reports.push_back(stats.nIter); }

TEST(TrainClassifier, ReportsEveryIterationAndWritesItsTextToTheSink) {
  for (const int verbosity : {0, 1, 2}) {
    captured text;
    vesk::training_parameters p = tight();
    p.verbosity = verbosity;
    p.sink = {capture, &text};
    p.report = count_report;
    p.report_context = &text;
    matrix_ptr X = make_dense(binary_examples);
    const vesk::training_result r = vesk::train_classifier({X.get(), binary_labels.data(), 6, 0, nullptr, 1.0}, p);
    ASSERT_FALSE(r.refused());
    // There is one report before the first iteration, numbered 0, and one per iteration: a run of
    // 4 iterations reports 5 times. An ASSERT, because front() below needs a report to exist.
    ASSERT_EQ(text.reports.size(), r.stats.nIter + 1u) << verbosity;
    EXPECT_EQ(text.reports.front(), 0u);
    const auto lines = static_cast<std::size_t>(std::count(text.progress.begin(), text.progress.end(), '\n'));
    // Reports reach the callback at every verbosity, but text does not: level 0 writes no line,
    // level 1 one line per report, and level 2 adds the heading. With 5 reports that is 0, 5 and 6
    // lines.
    EXPECT_EQ(lines, verbosity == 0 ? 0 : text.reports.size() + (verbosity == 2 ? 1 : 0)) << verbosity;
    // rfind with start position 0 can match only at the beginning, so this tests for a prefix: the
    // heading must be the first text of level 2 and absent from the others.
    EXPECT_EQ(text.progress.rfind("Starting optimization:\n", 0) == 0, verbosity == 2);
    EXPECT_TRUE(text.warnings.empty()) << text.warnings;
  }
}

// check_training refuses what train_classifier would refuse before it allocates, and counts the cut
// scratch of a threaded sparse run for the threads asked for.
TEST(CheckTraining, RefusesBeforeAnythingIsAllocated) {
  matrix_ptr S = make_sparse(binary_examples);
  matrix_ptr D = make_dense(binary_examples);
  const std::vector<double> half_label = {1, 1, 0.5, -1, -1, -1};
  struct case_t {
    const char* name;
    vesk::training_problem problem;
    std::uint32_t threads;
    const char* message;  // null: it trains
  };
  // 2147483648 threads times 2 features are exactly 2^32, one more than the scratch of a sparse
  // run may have. The dense problem passes with the same number of threads, so the limit belongs
  // to the sparse cut scratch and not to the thread count.
  const case_t cases[] = {
      {"sparse, one thread", {S.get(), binary_labels.data(), 6, 0, nullptr, 1.0}, 1, nullptr},
      {"dense, many threads", {D.get(), binary_labels.data(), 6, 0, nullptr, 1.0}, 2147483648u, nullptr},
      {"sparse, a cut scratch beyond 32 bits", {S.get(), binary_labels.data(), 6, 0, nullptr, 1.0}, 2147483648u,
       "Buffer new_a (number of threads * dimensionality = 4294967296) must be less than 2^32."},
      {"a bad label", {S.get(), half_label.data(), 6, 0, nullptr, 1.0}, 1, "Example 3 has label 0.5"},
      {"no thread", {S.get(), binary_labels.data(), 6, 0, nullptr, 1.0}, 0, "The number of threads must be at least 1."},
  };
  for (const case_t& c : cases) {
    vesk::training_parameters p;
    p.threads = c.threads;
    // Starts out zeroed, so it is a valid empty string whatever the check writes. The check
    // returns true for a problem that would train, the opposite sense of check_parameters, whose
    // non-null result is a refusal.
    std::array<char, vesk::message_size> message{};
    EXPECT_EQ(vesk::check_training(c.problem, p, message), c.message == nullptr) << c.name;
    if (c.message != nullptr) {
      EXPECT_NE(std::string(message.data()).find(c.message), std::string::npos) << c.name;
    }
  }
  EXPECT_EQ(mxGetPr(S.get())[0], 2.0) << "checking folds nothing";
}

// A matrix that a training left folded trains again as `folded`, to the same rule.
TEST(TrainClassifier, AFoldedMatrixTrainsAgainToTheSameRule) {
  for (const auto make : {make_dense, make_sparse}) {
    matrix_ptr X = make(binary_examples);
    vesk::training_problem problem{X.get(), binary_labels.data(), 6, 0, nullptr, 1.0};
    const vesk::training_result first = vesk::train_classifier(problem, tight());
    // The matrix is the one the first training left folded, and this flag is how the second learns
    // of it. Its weights must then match in every bit, 2 doubles for the two features.
    problem.folded = true;
    const vesk::training_result again = vesk::train_classifier(problem, tight());
    ASSERT_FALSE(first.refused() || again.refused());
    EXPECT_EQ(std::memcmp(first.W.get(), again.W.get(), 2 * sizeof(double)), 0);
    EXPECT_EQ(first.bias, again.bias);
  }
}

// A path over an ascending grid: its first run is the training of its own, bit for bit; every later
// run starts from the planes of the one before and reaches the optimum of a training of its own at
// its C, in fewer iterations in all; the result's rule is a copy that the path does not change.
TEST(TrainingPath, EachRunStartsFromThePlanesOfTheOneBefore) {
  const double grid[] = {0.1, 1.0, 10.0};
  for (const bool multiclass : {false, true}) {
    for (const auto make : {make_dense, make_sparse}) {
      const auto& examples = multiclass ? class_examples : binary_examples;
      const std::vector<double>& labels = multiclass ? class_labels : binary_labels;
      const std::uint32_t nY = multiclass ? 3 : 0;
      // The number of weights to compare: 3 classes times 3 features, or the 2 features of the
      // binary problem.
      const std::uint32_t L = multiclass ? 9 : 2;
      // One matrix serves the whole path, and the problem is passed unchanged to every run without
      // being marked as folded. The separate trainings below each build their own.
      matrix_ptr X = make(examples);
      const vesk::training_problem problem{X.get(), labels.data(), 6, nY, nullptr, multiclass ? 0.0 : 1.0};
      vesk::training_path path;
      vesk::training_parameters p = tight();
      p.path = &path;
      std::uint32_t alone_iterations = 0;
      std::vector<vesk::training_result> runs;
      for (const double C : grid) {
        p.C = C;
        runs.push_back(vesk::train_classifier(problem, p));
        ASSERT_FALSE(runs.back().refused()) << runs.back().message.data();
        // The iteration count in the statistics runs on along the path, so each result shows the
        // total so far. The comparison after the loop therefore sets the path's total against the
        // sum of the three separate trainings.
        EXPECT_EQ(path.iterations(), runs.back().stats.nIter);
        matrix_ptr Y = make(examples);
        vesk::training_parameters q = tight();
        q.C = C;
        const vesk::training_result alone =
            vesk::train_classifier({Y.get(), labels.data(), 6, nY, nullptr, problem.X0}, q);
        alone_iterations += alone.stats.nIter;
        // The first run has no earlier planes to start from, so it must equal the separate
        // training exactly. Later runs take another way to the optimum, and only their objectives
        // are compared, within a tolerance.
        if (C == grid[0]) {
          EXPECT_EQ(std::memcmp(runs.back().W.get(), alone.W.get(), L * sizeof(double)), 0);
        }
        EXPECT_NEAR(runs.back().stats.Q_P, alone.stats.Q_P, 1e-5 * alone.stats.Q_P) << C;
      }
      EXPECT_LT(path.iterations(), alone_iterations) << multiclass;
      // Checked after the whole path has run: if the results shared the path's weights, the first
      // would by now hold those of the last.
      EXPECT_NE(std::memcmp(runs[0].W.get(), runs[2].W.get(), L * sizeof(double)), 0) << "each result its own rule";
    }
  }
}

// A path keeps the problem of its first run: another matrix, another count of examples or another
// cache size is refused (the path goes on), constants are refused, and a refused first run leaves the
// path unset.
TEST(TrainingPath, RefusesAnotherProblem) {
  matrix_ptr X = make_sparse(binary_examples);
  // Holds the same values as X, so the refusal below shows that a path goes by the matrix object
  // and not by its contents.
  matrix_ptr other = make_sparse(binary_examples);
  const double constants[6] = {1, 1, 1, 1, 1, 1};
  vesk::training_path path;
  vesk::training_parameters p = tight();
  p.path = &path;
  p.C = -1.0;
  EXPECT_TRUE(vesk::train_classifier({X.get(), binary_labels.data(), 6, 0, nullptr, 1.0}, p).refused());
  // C is still -1 here, but per-example constants take its place, so this refusal comes from
  // giving constants to a path. Neither call may bind the path, or the valid run below would not
  // count as its first.
  EXPECT_TRUE(vesk::train_classifier({X.get(), binary_labels.data(), 6, 0, constants, 1.0}, p).refused());
  EXPECT_EQ(mxGetPr(X.get())[0], 2.0) << "nothing folded";
  p.C = 1.0;
  const vesk::training_result first = vesk::train_classifier({X.get(), binary_labels.data(), 6, 0, nullptr, 1.0}, p);
  ASSERT_FALSE(first.refused()) << first.message.data();
  struct case_t {
    const char* name;
    vesk::training_problem problem;
    std::uint32_t BufSize;
  };
  // The 2000 in the first three cases has to equal the default cache size that the first run used.
  // Otherwise those rows would be refused for their cache size, with the same message, and would
  // no longer test what they name.
  const case_t cases[] = {
      {"another matrix", {other.get(), binary_labels.data(), 6, 0, nullptr, 1.0}, 2000},
      {"fewer examples", {X.get(), binary_labels.data(), 5, 0, nullptr, 1.0}, 2000},
      {"constants", {X.get(), binary_labels.data(), 6, 0, constants, 1.0}, 2000},
      {"another cache size", {X.get(), binary_labels.data(), 6, 0, nullptr, 1.0}, 100},
  };
  for (const case_t& c : cases) {
    p.solver.BufSize = c.BufSize;
    const vesk::training_result r = vesk::train_classifier(c.problem, p);
    EXPECT_STREQ(r.message.data(), "A path trains the problem and cache size of its first run only.") << c.name;
  }
  // Back to the cache size of the first run. The refusals above must have left the path usable,
  // and a new C is allowed, since it is what a path varies.
  p.solver.BufSize = 2000;
  p.C = 2.0;
  EXPECT_FALSE(vesk::train_classifier({X.get(), binary_labels.data(), 6, 0, nullptr, 1.0}, p).refused());
}

}  // namespace
