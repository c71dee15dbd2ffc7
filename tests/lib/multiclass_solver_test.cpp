// The multi-class solver on small in-test problems (a dense data set with its own callbacks,
// checked against an independently solved optimum; scripted scores for single steps) and the
// building blocks of its line search: the upper envelope of an example's loss lines and the walk.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "breakpoint_walks.h"
#include "libvesk.h"
#include "solver_fixtures.h"

// The allocation-failure case asks for more memory than exists; under AddressSanitizer that must
// come back as a null pointer, as it does from the C library.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }

namespace {

using namespace solver_test;

constexpr double inf = std::numeric_limits<double>::infinity();

// ---- Building blocks ---------------------------------------------------------------------------

TEST(UpperEnvelope, CraftedLines) {
  struct envelope_case {
    const char* name;
    std::vector<double> slopes, offsets;  // ascending slopes
    std::vector<double> segment_slopes, breakpoints;
  };
  const envelope_case cases[] = {
      {"one line", {2.0}, {1.0}, {2.0}, {}},
      {"parallel lines", {1.0, 1.0, 1.0}, {0.0, 2.0, 1.0}, {1.0}, {}},
      {"every line on the envelope", {-2.0, 0.0, 1.0, 3.0}, {1.0, 0.0, -1.0, -6.0}, {-2.0, 0.0, 1.0, 3.0},
       {0.5, 1.0, 2.5}},
      {"a line below the others", {-1.0, 0.0, 1.0}, {0.0, -10.0, 0.0}, {-1.0, 1.0}, {0.0}},
      {"three lines through one point", {0.0, 1.0, 2.0}, {0.0, -1.0, -2.0}, {0.0, 1.0, 2.0}, {1.0, 1.0}},
      {"the higher of the flattest lines starts", {-1.0, -1.0, 2.0}, {0.0, 3.0, 0.0}, {-1.0, 2.0}, {1.0}},
      {"the higher of two equally steep successors", {0.0, 1.0, 1.0}, {0.0, -2.0, -1.0}, {0.0, 1.0}, {1.0}},
      {"crossings left of zero", {-1.0, 2.0}, {0.0, 9.0}, {-1.0, 2.0}, {-3.0}},
  };
  for (const envelope_case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto n = static_cast<std::uint32_t>(c.slopes.size());
    std::vector<double> segment_slopes(n, -99.0), breakpoints(n, -99.0);
    const std::uint32_t n_segments =
        msvm_upper_envelope(c.slopes.data(), c.offsets.data(), n, segment_slopes.data(), breakpoints.data());
    ASSERT_EQ(n_segments, c.segment_slopes.size());
    for (std::uint32_t k = 0; k < n_segments; ++k) EXPECT_DOUBLE_EQ(segment_slopes[k], c.segment_slopes[k]);
    for (std::uint32_t k = 0; k + 1 < n_segments; ++k) EXPECT_DOUBLE_EQ(breakpoints[k], c.breakpoints[k]);
  }
}

TEST(MulticlassBreakpointWalk, Cases) {
  struct walk_case {
    const char* name;
    double B0, A;
    std::vector<double> positions, jumps;
    double expected;
  };
  const walk_case cases[] = {
      {"no descent", 0.0, 1.0, {1.0}, {1.0}, 0.0},
      {"no breakpoints", -1.0, 1.0, {}, {}, 0.0},
      {"zero on the first piece", -2.0, 1.0, {3.0}, {1.0}, 2.0},
      {"zero at a breakpoint, by its jump", -2.0, 0.0, {1.0}, {5.0}, 1.0},
      {"zero on a later piece", -2.0, 1.0, {1.0, 3.0}, {0.5, 0.0}, 1.5},
      {"still descending after the last breakpoint", -2.0, 0.0, {1.0}, {1.0}, 1.0},
      {"breakpoint at zero ends the descent", -1.0, 1.0, {0.0}, {2.0}, 0.0},
      {"breakpoint at zero, then a piece", -1.0, 1.0, {0.0, 2.0}, {0.5, 0.0}, 0.5},
      // The slope is exactly 0 just after the first breakpoint: the walk stops there rather than
      // interpolating from it across the next piece (0/0 when that piece is flat, a rounded 0.2 when
      // it is steep).
      {"slope exactly zero after a breakpoint, a flat piece after it", -1.0, 0.0, {1.0, 2.0}, {1.0, 5.0}, 1.0},
      {"slope exactly zero after a breakpoint, a steep piece after it", -1.0, 2.0, {0.2, 3.0}, {0.6, 1.0}, 0.2},
  };
  // Exact comparisons: a stop at a breakpoint returns its position as it is.
  for (const walk_case& c : cases) {
    EXPECT_EQ(msvm_breakpoint_walk(c.B0, c.A, c.positions.data(), c.jumps.data(),
                                          static_cast<std::uint32_t>(c.positions.size())),
                     c.expected)
        << c.name;
  }
}

// ---- A dense multi-class data set ----------------------------------------------------------------

struct multiclass_set : linear_model {
  std::uint32_t nDim = 0;
  std::uint32_t nY = 0;
  std::vector<std::vector<double>> x;
  std::vector<double> labels;  // 1..nY
  std::vector<std::vector<std::uint32_t>> cut_classes;
  multiclass_set(std::uint32_t dims, std::uint32_t classes)
      : linear_model(static_cast<std::size_t>(dims) * classes), nDim(dims), nY(classes) {}

  std::uint32_t own(std::size_t i) const { return static_cast<std::uint32_t>(labels[i]) - 1; }
  double score(const std::vector<double>& w, std::size_t i, std::uint32_t j) const {
    double s = 0.0;
    for (std::uint32_t d = 0; d < nDim; ++d) s += w[j * nDim + d] * x[i][d];
    return s;
  }
};

void* as_user_data(multiclass_set& s) { return static_cast<linear_model*>(&s); }
multiclass_set& set_of(void* user_data) {
  return static_cast<multiclass_set&>(*static_cast<linear_model*>(user_data));
}

int set_add_new_cut(double* H_col, const std::uint32_t* cut_class, std::uint32_t, void* user_data) {
  multiclass_set& s = set_of(user_data);
  if (s.fail_add_in == current_iteration()) return 1;
  s.cut_classes.emplace_back(cut_class, cut_class + s.x.size());
  std::vector<double> a(s.W.size(), 0.0);
  for (std::size_t i = 0; i < s.x.size(); ++i) {
    const std::uint32_t c = cut_class[i];
    if (c >= s.nY) {
      ADD_FAILURE() << "cut class " << c << " of example " << i << " outside the " << s.nY << " classes";
      return 1;
    }
    if (c == s.own(i)) continue;
    for (std::uint32_t d = 0; d < s.nDim; ++d) {
      a[s.own(i) * s.nDim + d] += s.x[i][d];
      a[c * s.nDim + d] -= s.x[i][d];
    }
  }
  s.store_cut(a, H_col);
  return 0;
}

int set_compute_output(double* output, void* user_data) {
  multiclass_set& s = set_of(user_data);
  if (s.fail_output_in == current_iteration()) return 1;
  for (std::size_t i = 0; i < s.x.size(); ++i) {
    for (std::uint32_t j = 0; j < s.nY; ++j) output[i * s.nY + j] = s.score(s.W, i, j);
  }
  return 0;
}

// Three overlapping classes in 4 dimensions.
multiclass_set make_set(std::uint32_t nY = 3, std::uint32_t n = 36) {
  std::vector<std::uint32_t> group;
  multiclass_set s(4, nY);
  s.x = clustered_points(n, 4, nY, group, 11);
  for (std::uint32_t g : group) s.labels.push_back(g + 1.0);
  return s;
}

double objective(const multiclass_set& s, const std::vector<double>& w, double C) {
  double loss = 0.0;
  for (std::size_t i = 0; i < s.x.size(); ++i) {
    double worst = 0.0;
    for (std::uint32_t j = 0; j < s.nY; ++j) {
      if (j != s.own(i)) worst = std::max(worst, 1.0 + s.score(w, i, j) - s.score(w, i, s.own(i)));
    }
    loss += worst;
  }
  return 0.5 * dot(w, w) + C * loss;
}

// The optimum by coordinate ascent on the dual: per example, weights a_ij >= 0 over the classes
// summing to C, W = sum_ij a_ij (e_own - e_j) x_i; pairs of an example's weights are re-balanced
// exactly in turn. Certified by its own duality gap.
double reference_optimum(const multiclass_set& s, double C) {
  const std::size_t n = s.x.size();
  std::vector<std::vector<double>> a(n, std::vector<double>(s.nY, 0.0));
  for (std::size_t i = 0; i < n; ++i) a[i][s.own(i)] = C;
  std::vector<double> w(s.W.size(), 0.0);
  for (int sweep = 0; sweep < 100000; ++sweep) {
    double largest = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      const double xx = dot(s.x[i], s.x[i]);
      for (std::uint32_t j = 0; j < s.nY; ++j) {
        for (std::uint32_t k = 0; k < s.nY; ++k) {
          if (j == k) continue;
          // Moving d from a_ik to a_ij changes W by d (e_k - e_j) x_i.
          const double gain = (j != s.own(i) ? 1.0 : 0.0) - (k != s.own(i) ? 1.0 : 0.0) -
                              (s.score(w, i, k) - s.score(w, i, j));
          const double d = std::clamp(gain / (2.0 * xx), -a[i][j], a[i][k]);
          if (d == 0.0) continue;
          a[i][j] += d;
          a[i][k] -= d;
          for (std::uint32_t f = 0; f < s.nDim; ++f) {
            w[k * s.nDim + f] += d * s.x[i][f];
            w[j * s.nDim + f] -= d * s.x[i][f];
          }
          largest = std::max(largest, std::fabs(d));
        }
      }
    }
    if (largest < 1e-14) break;
  }
  double linear = 0.0;
  for (std::size_t i = 0; i < n; ++i) linear += C - a[i][s.own(i)];
  const double primal = objective(s, w, C);
  EXPECT_LE(primal - (linear - 0.5 * dot(w, w)), 1e-10 * primal) << "reference did not converge";
  return primal;
}

struct run_options {
  std::uint8_t Method = 1;
  double TolRel = 1e-4;
  double TolAbs = 0.0;
  double QPBound = -inf;
  double MaxTime = inf;
  std::uint32_t BufSize = 300;
};

vesk_stats run(multiclass_set& s, double C, const run_options& o) {
  return msvm_vesk_solver(C, s.labels.data(), s.nY, static_cast<std::uint32_t>(s.x.size()),
                          {o.TolRel, o.TolAbs, o.QPBound, o.MaxTime, o.BufSize, o.Method},
                          {model_compute_W, model_update_W, set_add_new_cut, set_compute_output, record_sort,
                           record_print, as_user_data(s)});
}

class MulticlassSolver : public ::testing::Test {
 protected:
  void SetUp() override { reset_logs(); }
};

TEST_F(MulticlassSolver, FirstReportIsTheZeroRuleAndIsTimed) {
  multiclass_set s = make_set();
  delays().first = 0.2;
  const vesk_stats r = run(s, 2.0, {});
  const vesk_stats first = prints().front();
  EXPECT_EQ(first.nIter, 0U);
  EXPECT_EQ(first.Q_P, 2.0 * 36);
  EXPECT_EQ(first.Q_D, 0.0);
  EXPECT_EQ(first.nTrnErrors, 36U);
  // Every example is first cut against the first class that is not its own.
  ASSERT_FALSE(s.cut_classes.empty());
  for (std::size_t i = 0; i < s.x.size(); ++i) EXPECT_EQ(s.cut_classes[0][i], s.own(i) == 0 ? 1U : 0U);
  EXPECT_GE(r.print_time, delays().first);
}

// Both methods reach the optimum of the dual; Q_D stays below it and the reported Q_P is the
// objective of the rule left in the training state.
TEST_F(MulticlassSolver, BothMethodsReachTheOptimum) {
  const double C = 1.5;
  const multiclass_set reference_set = make_set();
  const double optimum = reference_optimum(reference_set, C);
  std::vector<double> final_Q_P;
  for (std::uint8_t method : {0, 1}) {
    SCOPED_TRACE(method);
    reset_logs();
    multiclass_set s = make_set();
    run_options o;
    o.Method = method;
    const vesk_stats r = run(s, C, o);
    EXPECT_EQ(r.exitflag, vesk_exit_tol_rel);
    EXPECT_EQ(r.nIter, prints().back().nIter);
    EXPECT_GE(r.Q_P, optimum * (1 - 1e-12));
    EXPECT_LE(r.Q_P - optimum, o.TolRel * r.Q_P);
    EXPECT_LE(r.Q_D, r.Q_P);
    for (const vesk_stats& rec : prints()) EXPECT_LE(rec.Q_D, optimum * (1 + 1e-9));
    EXPECT_NEAR(objective(s, s.W, C), r.Q_P, 1e-9 * r.Q_P);
    if (method == 1) {
      EXPECT_FALSE(sorts().calls.empty());
    }
    final_Q_P.push_back(r.Q_P);
  }
  EXPECT_NEAR(final_Q_P[0], final_Q_P[1], 1e-4 * final_Q_P[0]);
}

// With one class there is no rival: no example joins a cut, no loss, no error, the rule stays 0.
TEST_F(MulticlassSolver, SingleClassLeavesTheRuleZero) {
  for (std::uint8_t method : {0, 1}) {
    SCOPED_TRACE(method);
    reset_logs();
    multiclass_set s = make_set(1, 12);
    run_options o;
    o.Method = method;
    const vesk_stats r = run(s, 1.0, o);
    EXPECT_EQ(prints().front().Q_P, 0.0);
    EXPECT_EQ(prints().front().nTrnErrors, 0U);
    EXPECT_EQ(r.exitflag, vesk_exit_tol_abs);
    EXPECT_EQ(r.Q_P, 0.0);
    EXPECT_EQ(r.nTrnErrors, 0U);
    for (const auto& classes : s.cut_classes) EXPECT_EQ(classes, std::vector<std::uint32_t>(12, 0U));
    EXPECT_EQ(s.W, std::vector<double>(s.W.size(), 0.0));
  }
}

TEST_F(MulticlassSolver, FailingCallbackStopsAtOnce) {
  const failure_case cases[] = {
      {"add_new_cut, second iteration", 1, 2, 0, 0},
      {"compute_output, second iteration", 0, 0, 2, 0},
      {"the first sort of the third iteration", 1, 0, 0, 3},
  };
  expect_failures_stop_at_once(cases, [] { return make_set(); },
                               [](multiclass_set& s, std::uint8_t method) {
                                 run_options o;
                                 o.Method = method;
                                 o.TolRel = 1e-9;
                                 return run(s, 1.0, o);
                               });
}

TEST_F(MulticlassSolver, RefusedRunsCallNoCallback) {
  struct refused_case {
    const char* name;
    double C;
    std::uint8_t method;
    double bad_label;  // replaces the label of example 4 when non-zero
    std::uint32_t BufSize;
  };
  const refused_case cases[] = {
      {"method 2", 1.0, 2, 0.0, 10},
      {"C negative", -1.0, 1, 0.0, 10},
      {"label above nY", 1.0, 1, 4.0, 10},
      {"label below 1", 1.0, 1, 0.5, 10},
      {"label NaN", 1.0, 1, std::numeric_limits<double>::quiet_NaN(), 10},
      {"buffer too large to allocate", 1.0, 1, 0.0, std::numeric_limits<std::uint32_t>::max()},
  };
  for (const refused_case& c : cases) {
    SCOPED_TRACE(c.name);
    reset_logs();
    multiclass_set s = make_set();
    if (c.bad_label != 0.0) s.labels[4] = c.bad_label;
    run_options o;
    o.Method = c.method;
    o.BufSize = c.BufSize;
    expect_refused(run(s, c.C, o));
    EXPECT_TRUE(s.cut_classes.empty());
  }
}

// ---- Scripted scores -------------------------------------------------------------------------------

struct scripted_multiclass : scripted_problem {
  std::vector<double> labels;
  std::uint32_t nY = 0;
  std::vector<std::vector<std::uint32_t>> cut_classes;
};

int scripted_add_new_cut(double* H_col, const std::uint32_t* cut_class, std::uint32_t nCuts, void* user_data) {
  auto& p = static_cast<scripted_multiclass&>(*static_cast<scripted_problem*>(user_data));
  p.cut_classes.emplace_back(cut_class, cut_class + p.labels.size());
  p.write_cut_column(H_col, nCuts);
  return 0;
}

// Two iterations, with tolerances that the scripts never meet (their gaps stay positive).
vesk_stats run_script(scripted_multiclass& p, std::uint8_t method) {
  return msvm_vesk_solver(1.0, p.labels.data(), p.nY, static_cast<std::uint32_t>(p.labels.size()),
                          {1e-12, -inf, -inf, inf, 2, method},
                          {scripted_compute_W, scripted_update_W, scripted_add_new_cut, scripted_compute_output,
                           record_sort, record_print, static_cast<scripted_problem*>(&p)});
}

// Own classes 1, 0, 2 (0-based). Example 0 ties three ways: class 0 beats class 2 as the lower,
// and the tie with its own class is an error entering the cut with loss 1. Example 1: classes 1
// and 2 tie above its own, loss 3. Example 2 is clear of both rivals.
TEST_F(MulticlassSolver, TiesGoToTheLowestClass) {
  scripted_multiclass p;
  p.labels = {2, 1, 3};
  p.nY = 3;
  p.script = {{2.0, 0.0, {0.5, 0.5, 0.5, 0.0, 2.0, 2.0, -5.0, -5.0, 0.0}}};
  run_script(p, 0);
  ASSERT_EQ(p.cut_classes.size(), 2U);
  EXPECT_EQ(p.cut_classes[1], (std::vector<std::uint32_t>{0, 1, 2}));
  EXPECT_EQ(prints()[1].nTrnErrors, 2U);
  EXPECT_EQ(prints()[1].Q_P, 0.5 * 2.0 + (1.0 + 3.0));
}

// Iteration 1 from W = 0 with two classes, every example of class 0. The rival lines
// (slope o_1 - o_0, offset 1) of the examples: (-3, 1) with a breakpoint at 1/3, (-20, 1) with
// one at 0.05, and (30, 1), which crosses the own line left of 0 and adds slope 30. B0 =
// -3 - 20 + 30 >= 0: t = 0, yet the breakpoint sort runs; the next cut is made at t = 0.1, where
// the losses are 0.7, -1 and 4.
TEST_F(MulticlassSolver, LineSearchWithoutDescentKeepsTheRule) {
  scripted_multiclass p;
  p.labels = {1, 1, 1};
  p.nY = 2;
  p.script = {{1.0, 0.0, {0.0, -3.0, 0.0, -20.0, 0.0, 30.0}}};
  p.updated_sqnorm = 0.0;
  run_script(p, 1);
  ASSERT_FALSE(p.steps.empty());
  EXPECT_EQ(p.steps[0], 0.0);
  std::vector<double> last_keys;
  for (const sort_call& call : sorts().calls) {
    if (call.iteration == 1) last_keys = call.keys;
  }
  EXPECT_EQ(last_keys, (std::vector<double>{0.05, 1.0 / 3.0}));
  ASSERT_EQ(p.cut_classes.size(), 2U);
  EXPECT_EQ(p.cut_classes[1], (std::vector<std::uint32_t>{1, 0, 1}));
  EXPECT_EQ(prints()[1].Q_P, 3.0);  // W(0) = 0: every loss 1
  EXPECT_EQ(prints()[1].nTrnErrors, 3U);
}

// One example of class 0 with scores (0, -1, 1) from W = 0: its rival lines (-1, 1) and (1, 1)
// cross each other exactly at t = 0, above the own line. That breakpoint enters the search, so
// B0 = -1 (the slope left of 0) and the walk stops on its jump of 2: t = 0.
TEST_F(MulticlassSolver, BreakpointAtZeroEntersTheSearch) {
  scripted_multiclass p;
  p.labels = {1};
  p.nY = 3;
  p.script = {{1.0, 0.0, {0.0, -1.0, 1.0}}};
  run_script(p, 1);
  std::vector<double> last_keys{-1.0};
  for (const sort_call& call : sorts().calls) {
    if (call.iteration == 1) last_keys = call.keys;
  }
  EXPECT_EQ(last_keys, std::vector<double>{0.0});
  ASSERT_FALSE(p.steps.empty());
  EXPECT_EQ(p.steps[0], 0.0);
}

}  // namespace
