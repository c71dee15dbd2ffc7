// The solvers on a path of constants (svm_vesk_solver_path, msvm_vesk_solver_path) on small dense
// in-test problems: a path's first run is the solver's own run, and every later run, started from
// the cuts of the C before, reaches the objective of a cold run within the tolerance while its
// lower bound stays below the objective of the rule it leaves.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iomanip>
#include <memory>
#include <string>
#include <vector>

#include "libvesk.h"
#include "solver_fixtures.h"

namespace {

using namespace solver_test;

// Examples z_i (binary: y_i * (x_i, 1); multi-class: x_i with its class) behind the callbacks.
struct dense_set : linear_model {
  std::vector<std::vector<double>> z;
  std::vector<double> classes;  // multi-class: 1..nY
  std::uint32_t nY = 0;         // 0 for the binary problem
  using linear_model::linear_model;
};

dense_set& set_of(void* user_data) { return static_cast<dense_set&>(*static_cast<linear_model*>(user_data)); }

int binary_add_cut(double* H_col, const std::uint32_t* cut_idx, std::uint32_t cut_len, std::uint32_t, void* ud) {
  dense_set& s = set_of(ud);
  std::vector<double> a(s.W.size(), 0.0);
  for (std::uint32_t j = 0; j < cut_len; ++j)
    for (std::size_t d = 0; d < a.size(); ++d) a[d] += s.z[cut_idx[j]][d];
  s.store_cut(a, H_col);
  return 0;
}

int binary_output(double* output, void* ud) {
  const dense_set& s = set_of(ud);
  for (std::size_t i = 0; i < s.z.size(); ++i) output[i] = dot(s.W, s.z[i]);
  return 0;
}

// Block c of W (length nDim) scores class c+1.
double class_score(const dense_set& s, std::size_t i, std::uint32_t c) {
  const std::size_t nDim = s.z[i].size();
  double sum = 0.0;
  for (std::size_t d = 0; d < nDim; ++d) sum += s.W[c * nDim + d] * s.z[i][d];
  return sum;
}

int multiclass_add_cut(double* H_col, const std::uint32_t* cut_class, std::uint32_t, void* ud) {
  dense_set& s = set_of(ud);
  std::vector<double> a(s.W.size(), 0.0);
  for (std::size_t i = 0; i < s.z.size(); ++i) {
    const auto own = static_cast<std::uint32_t>(s.classes[i]) - 1;
    if (cut_class[i] == own) continue;
    const std::size_t nDim = s.z[i].size();
    for (std::size_t d = 0; d < nDim; ++d) {
      a[own * nDim + d] += s.z[i][d];
      a[cut_class[i] * nDim + d] -= s.z[i][d];
    }
  }
  s.store_cut(a, H_col);
  return 0;
}

int multiclass_output(double* output, void* ud) {
  const dense_set& s = set_of(ud);
  for (std::size_t i = 0; i < s.z.size(); ++i)
    for (std::uint32_t c = 0; c < s.nY; ++c) output[i * s.nY + c] = class_score(s, i, c);
  return 0;
}

// 60 overlapping points around nY centres (binary: 2 centres, labels +1/-1, a bias feature).
dense_set make_set(std::uint32_t nY) {
  std::vector<std::uint32_t> group;
  const auto x = clustered_points(60, 4, nY == 0 ? 2 : nY, group, 11);
  dense_set s(nY == 0 ? 5 : std::size_t{4} * nY);
  s.nY = nY;
  for (std::size_t i = 0; i < x.size(); ++i) {
    if (nY == 0) {
      const double y = group[i] == 0 ? 1.0 : -1.0;
      s.z.push_back({y * x[i][0], y * x[i][1], y * x[i][2], y * x[i][3], y});
    } else {
      s.z.push_back(x[i]);
      s.classes.push_back(group[i] + 1.0);
    }
  }
  return s;
}

// The objective of the rule in the set: 0.5*||W||^2 + C * sum of the hinge losses.
double objective(const dense_set& s, double C) {
  double loss = 0.0;
  for (std::size_t i = 0; i < s.z.size(); ++i) {
    if (s.nY == 0) {
      loss += std::max(0.0, 1.0 - dot(s.W, s.z[i]));
      continue;
    }
    const auto own = static_cast<std::uint32_t>(s.classes[i]) - 1;
    double worst = 0.0;
    for (std::uint32_t c = 0; c < s.nY; ++c)
      if (c != own) worst = std::max(worst, 1.0 + class_score(s, i, c) - class_score(s, i, own));
    loss += worst;
  }
  return 0.5 * dot(s.W, s.W) + C * loss;
}

constexpr std::uint32_t buffer = 500;

vesk_settings settings_of(std::uint8_t method, double TolRel) {
  vesk_settings settings;
  settings.TolRel = TolRel;
  settings.BufSize = buffer;
  settings.Method = method;
  return settings;
}

vesk_callbacks binary_callbacks(dense_set& s) {
  return {model_compute_W, model_update_W, binary_add_cut, binary_output, record_sort, record_print,
          static_cast<linear_model*>(&s)};
}

msvm_callbacks multiclass_callbacks(dense_set& s) {
  return {model_compute_W, model_update_W, multiclass_add_cut, multiclass_output, record_sort, record_print,
          static_cast<linear_model*>(&s)};
}

vesk_stats cold_run(dense_set& s, double C, std::uint8_t method, double TolRel) {
  if (s.nY == 0) return svm_vesk_solver(C, 60, settings_of(method, TolRel), binary_callbacks(s));
  return msvm_vesk_solver(C, s.classes.data(), s.nY, 60, settings_of(method, TolRel), multiclass_callbacks(s));
}

vesk_stats path_run(dense_set& s, vesk_planes* planes, double C, std::uint8_t method, double TolRel = 0.01) {
  if (s.nY == 0) return svm_vesk_solver_path(C, planes, 60, settings_of(method, TolRel), binary_callbacks(s));
  return msvm_vesk_solver_path(C, planes, s.classes.data(), s.nY, 60, settings_of(method, TolRel),
                               multiclass_callbacks(s));
}

struct planes_release {
  void operator()(vesk_planes* p) const { vesk_planes_destroy(p); }
};
using planes_ptr = std::unique_ptr<vesk_planes, planes_release>;

struct path_case {
  const char* name;
  std::uint32_t nY;
  std::uint8_t method;
};
constexpr path_case cases[] = {
    {"binary, method 0", 0, 0},
    {"binary, method 1", 0, 1},
    {"multi-class, method 0", 3, 0},
    {"multi-class, method 1", 3, 1},
};

TEST(SolverPath, FirstRunIsTheColdRun) {
  for (const path_case& c : cases) {
    SCOPED_TRACE(c.name);
    reset_logs();
    dense_set cold = make_set(c.nY);
    const vesk_stats r_cold = cold_run(cold, 2.0, c.method, 0.01);
    const std::vector<vesk_stats> cold_prints = prints();
    reset_logs();
    dense_set warm = make_set(c.nY);
    const planes_ptr planes(vesk_planes_create(buffer));
    ASSERT_TRUE(planes);
    const vesk_stats r = path_run(warm, planes.get(), 2.0, c.method);
    EXPECT_EQ(r.nIter, r_cold.nIter);
    EXPECT_EQ(r.Q_P, r_cold.Q_P);
    EXPECT_EQ(r.Q_D, r_cold.Q_D);
    EXPECT_EQ(warm.W, cold.W);
    EXPECT_EQ(prints().size(), cold_prints.size());
    EXPECT_EQ(vesk_planes_count(planes.get()), r.nCutPlanes);
  }
}

// Up and down a grid: each run starts from every cut before it, reports Q_P as the objective of the
// rule it leaves and Q_D below it, and stops within TolRel of an almost exact cold optimum.
TEST(SolverPath, WarmRunsReachTheColdObjective) {
  const double grid[] = {0.01, 0.1, 1.0, 10.0, 0.5};
  for (const path_case& c : cases) {
    SCOPED_TRACE(c.name);
    dense_set warm = make_set(c.nY);
    const planes_ptr planes(vesk_planes_create(buffer));
    ASSERT_TRUE(planes);
    std::uint32_t held = 0;
    for (const double C : grid) {
      SCOPED_TRACE(C);
      reset_logs();
      const vesk_stats r = path_run(warm, planes.get(), C, c.method);
      ASSERT_GT(r.exitflag, 0);
      ASSERT_FALSE(prints().empty());
      EXPECT_EQ(prints().front().nIter, held) << "the first report comes before any new cut";
      held = r.nCutPlanes;
      EXPECT_EQ(vesk_planes_count(planes.get()), held);
      const double recomputed = objective(warm, C);
      EXPECT_NEAR(r.Q_P, recomputed, 1e-9 * recomputed);
      for (const vesk_stats& rec : prints()) EXPECT_LE(rec.Q_D, recomputed);

      dense_set cold = make_set(c.nY);
      const vesk_stats exact = cold_run(cold, C, 0, 1e-9);
      EXPECT_GE(r.Q_P, exact.Q_D);
      EXPECT_LE(r.Q_P - exact.Q_P, 0.01 * r.Q_P);
      for (const vesk_stats& rec : prints()) EXPECT_LE(rec.Q_D, exact.Q_P * (1 + 1e-9));
    }
  }
}

// The VESK method's first line search of a run starts at the rule the run before left: after a
// step down in C the first report improves on that rule at the new C.
TEST(SolverPath, FirstReportAfterAStepDownBeatsTheCarriedRule) {
  for (const path_case& c : cases) {
    if (c.method != 1) continue;
    SCOPED_TRACE(c.name);
    dense_set s = make_set(c.nY);
    const planes_ptr planes(vesk_planes_create(buffer));
    ASSERT_TRUE(planes);
    path_run(s, planes.get(), 10.0, 1);
    const double carried = objective(s, 0.01);
    reset_logs();
    path_run(s, planes.get(), 0.01, 1);
    ASSERT_FALSE(prints().empty());
    EXPECT_LT(prints().front().Q_P, carried) << std::setprecision(17) << prints().front().Q_P << " " << carried;
  }
}

// Under Method 0 the rule of an unchanged QP is the rule the last run left: the same C again stops
// at the first report, with no cut added.
TEST(SolverPath, CarriedPlanesCanEndTheRunAtOnce) {
  for (const path_case& c : cases) {
    if (c.method != 0) continue;
    SCOPED_TRACE(c.name);
    reset_logs();
    dense_set s = make_set(c.nY);
    const planes_ptr planes(vesk_planes_create(buffer));
    const vesk_stats first = path_run(s, planes.get(), 1.0, 0);
    reset_logs();
    const vesk_stats again = path_run(s, planes.get(), 1.0, 0);
    EXPECT_EQ(again.nIter, first.nIter);
    EXPECT_EQ(again.exitflag, vesk_exit_tol_rel);
    EXPECT_EQ(prints().size(), 1u);
    EXPECT_NEAR(again.Q_P, first.Q_P, 1e-9 * first.Q_P);
  }
}

TEST(SolverPath, FullBufferStopsAtTheFirstReport) {
  reset_logs();
  dense_set s = make_set(0);
  const planes_ptr planes(vesk_planes_create(3));
  const vesk_stats filled = path_run(s, planes.get(), 0.1, 1, 0.0);
  EXPECT_EQ(filled.exitflag, vesk_exit_buffer_full);
  reset_logs();
  const vesk_stats next = path_run(s, planes.get(), 1.0, 1);
  EXPECT_EQ(next.exitflag, vesk_exit_buffer_full);
  EXPECT_EQ(next.nCutPlanes, 3u);
  EXPECT_EQ(prints().size(), 1u);
  EXPECT_NEAR(next.Q_P, objective(s, 1.0), 1e-9 * next.Q_P);
}

TEST(SolverPath, RefusedRunLeavesThePlanes) {
  reset_logs();
  dense_set s = make_set(0);
  const planes_ptr planes(vesk_planes_create(buffer));
  path_run(s, planes.get(), 1.0, 1);
  const std::uint32_t held = vesk_planes_count(planes.get());
  reset_logs();
  expect_refused(path_run(s, planes.get(), 0.0, 1));
  expect_refused(path_run(s, planes.get(), 1.0, 2));
  EXPECT_EQ(vesk_planes_count(planes.get()), held);
}

}  // namespace
