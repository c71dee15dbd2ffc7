#include "dualkit_splx.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <numeric>
#include <random>
#include <vector>

namespace {

constexpr double inf = std::numeric_limits<double>::infinity();

// The solver reaches H through a plain function, so the matrix under test lives here: columns at a
// fixed stride, as in the cutting-plane solvers' buffer.
const double* current_H = nullptr;
std::uint32_t current_stride = 0;
const double* get_col(std::uint32_t i, void* /*context*/) { return current_H + std::size_t{i} * current_stride; }

struct qp_problem {
  std::uint32_t n = 0;
  std::vector<double> H;  // column-major, n by n
  std::vector<double> f, b;
  std::vector<std::uint32_t> group;  // 1-based
  std::vector<std::uint8_t> ineq;

  double h(std::uint32_t i, std::uint32_t j) const { return H[std::size_t{j} * n + i]; }
  std::vector<double> diag() const {
    std::vector<double> d(n);
    for (std::uint32_t i = 0; i < n; ++i) d[i] = h(i, i);
    return d;
  }
  std::vector<double> gradient(const std::vector<double>& x) const {
    std::vector<double> g(f);
    for (std::uint32_t i = 0; i < n; ++i)
      for (std::uint32_t j = 0; j < n; ++j) g[i] += h(i, j) * x[j];
    return g;
  }
  double objective(const std::vector<double>& x) const {
    const auto g = gradient(x);
    double s = 0;
    for (std::uint32_t i = 0; i < n; ++i) s += 0.5 * (g[i] + f[i]) * x[i];
    return s;
  }
  std::vector<std::uint32_t> members(std::uint32_t k) const {
    std::vector<std::uint32_t> list;
    for (std::uint32_t i = 0; i < n; ++i)
      if (group[i] == k + 1) list.push_back(i);
    return list;
  }
};

struct solve_settings {
  std::uint32_t MaxIter = 1'000'000;
  double TolAbs = 0;
  double TolRel = 1e-13;
  double QPThreshold = -inf;
  splx_report_fn report = nullptr;
  const splx_interrupt* interrupt = nullptr;
};

splx_state solve(const qp_problem& p, std::vector<double>& x, const solve_settings& s = {}) {
  current_H = p.H.data();
  current_stride = p.n;
  const auto d = p.diag();
  return dualkit_splx_solver(get_col, nullptr, d.data(), p.f.data(), p.b.data(), p.group.data(), p.ineq.data(), x.data(), p.n,
                             s.MaxIter, s.TolAbs, s.TolRel, s.QPThreshold, s.report, s.interrupt);
}

// Euclidean projection onto {y >= 0, sum y = b} (capped: sum y <= b) by sorting.
void project_group(std::vector<double>& y, double b, bool capped) {
  if (capped) {
    double clipped = 0;
    for (double v : y) clipped += std::max(v, 0.0);
    if (clipped <= b) {
      for (double& v : y) v = std::max(v, 0.0);
      return;
    }
  }
  std::vector<double> sorted(y);
  std::sort(sorted.rbegin(), sorted.rend());
  double run = 0, theta = 0;
  for (std::size_t j = 0; j < sorted.size(); ++j) {
    run += sorted[j];
    const double t = (run - b) / static_cast<double>(j + 1);
    if (sorted[j] - t > 0) theta = t;
  }
  for (double& v : y) v = std::max(v - theta, 0.0);
}

void project(const qp_problem& p, std::vector<double>& x) {
  for (std::uint32_t k = 0; k < p.b.size(); ++k) {
    const auto list = p.members(k);
    std::vector<double> y;
    for (auto i : list) y.push_back(x[i]);
    project_group(y, p.b[k], p.ineq[k] != 0);
    for (std::size_t j = 0; j < list.size(); ++j) x[list[j]] = y[j];
  }
}

// The optimum by accelerated projected gradient with exact projections: slow, but shares nothing
// with the coordinate method under test.
double reference_optimum(const qp_problem& p) {
  double L = 0;  // a bound on the largest eigenvalue
  for (std::uint32_t i = 0; i < p.n; ++i) {
    double row = 0;
    for (std::uint32_t j = 0; j < p.n; ++j) row += std::fabs(p.h(i, j));
    L = std::max(L, row);
  }
  std::vector<double> x(p.n, 0.0), y(p.n), prev;
  project(p, x);
  y = x;
  double t = 1;
  for (int it = 0; it < 30'000; ++it) {
    const auto g = p.gradient(y);
    prev = x;
    for (std::uint32_t i = 0; i < p.n; ++i) x[i] = y[i] - g[i] / L;
    project(p, x);
    const double t_next = 0.5 * (1 + std::sqrt(1 + 4 * t * t));
    for (std::uint32_t i = 0; i < p.n; ++i) y[i] = x[i] + (t - 1) / t_next * (x[i] - prev[i]);
    t = t_next;
  }
  return p.objective(x);
}

qp_problem random_problem(std::mt19937& rng, std::uint32_t n, std::uint32_t m) {
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  qp_problem p;
  p.n = n;
  // H = A'A with A of rank r <= n: singular matrices are the rule for cut Gram matrices.
  const std::uint32_t r = std::uniform_int_distribution<std::uint32_t>(1, n)(rng);
  std::vector<double> A(std::size_t{r} * n);
  for (double& a : A) a = unit(rng);
  p.H.assign(std::size_t{n} * n, 0.0);
  for (std::uint32_t i = 0; i < n; ++i)
    for (std::uint32_t j = 0; j < n; ++j)
      for (std::uint32_t l = 0; l < r; ++l) p.H[std::size_t{j} * n + i] += A[l * n + i] * A[l * n + j];
  for (std::uint32_t i = 0; i < n; ++i) p.f.push_back(2 * unit(rng));
  for (std::uint32_t k = 0; k < m; ++k) {
    p.b.push_back(0.5 + 1.5 * (unit(rng) + 1));
    p.ineq.push_back(static_cast<std::uint8_t>(rng() % 2));
  }
  p.group.resize(n);
  for (std::uint32_t i = 0; i < n; ++i) p.group[i] = i < m ? i + 1 : 1 + rng() % m;
  std::shuffle(p.group.begin(), p.group.end(), rng);
  return p;
}

// A random feasible point: each group's weight spread at random, below b_k for some inequality groups.
std::vector<double> random_start(std::mt19937& rng, const qp_problem& p) {
  std::uniform_real_distribution<double> u01(0.0, 1.0);
  std::vector<double> x(p.n);
  for (std::uint32_t k = 0; k < p.b.size(); ++k) {
    const auto list = p.members(k);
    double total = 0;
    for (auto i : list) total += x[i] = u01(rng) < 0.3 ? 0.0 : u01(rng);
    if (total == 0) x[list[0]] = total = 1;
    const double fill = p.ineq[k] != 0 ? u01(rng) : 1.0;
    for (auto i : list) x[i] *= fill * p.b[k] / total;
  }
  return x;
}

void expect_feasible(const qp_problem& p, const std::vector<double>& x) {
  for (std::uint32_t k = 0; k < p.b.size(); ++k) {
    double sum = 0;
    for (auto i : p.members(k)) {
      EXPECT_GE(x[i], 0.0);
      sum += x[i];
    }
    if (p.ineq[k] != 0) {
      EXPECT_LE(sum, p.b[k] * (1 + 1e-12));
    } else {
      EXPECT_NEAR(sum, p.b[k], 1e-12 * p.b[k]);
    }
  }
}

double rel_tol(double ref) { return 1e-9 * std::max(1.0, std::fabs(ref)); }

TEST(DualkitSplx, RandomProblemsReachTheReferenceOptimumFromFeasibleStarts) {
  std::mt19937 rng(7);
  for (int trial = 0; trial < 40; ++trial) {
    SCOPED_TRACE(trial);
    const std::uint32_t n = 2 + rng() % 7;
    const std::uint32_t m = 1 + rng() % std::min<std::uint32_t>(3, n);
    const auto p = random_problem(rng, n, m);
    const double ref = reference_optimum(p);

    auto x = random_start(rng, p);
    const auto st = solve(p, x);
    EXPECT_TRUE(st.exitflag == 1 || st.exitflag == 2) << int{st.exitflag};
    EXPECT_NEAR(st.primal, ref, rel_tol(ref));
    EXPECT_NEAR(st.primal, p.objective(x), rel_tol(ref));
    EXPECT_LE(st.dual, ref + rel_tol(ref));
    expect_feasible(p, x);

    // Stopped after a single sweep, the bound still holds and the point stays feasible.
    auto x1 = random_start(rng, p);
    const auto one = solve(p, x1, {.MaxIter = 1});
    EXPECT_EQ(one.nIter, 1u);
    EXPECT_LE(one.dual, ref + rel_tol(ref));
    EXPECT_GE(one.primal, ref - rel_tol(ref));
    expect_feasible(p, x1);
  }
}

// The cutting-plane solvers' pattern: one inequality group, one variable more per call, the previous
// solution padded with a zero as the start, columns read at the stride of the full buffer.
TEST(DualkitSplx, GrowingProblemWarmStartedWithThePreviousSolution) {
  std::mt19937 rng(11);
  const std::uint32_t cap = 12;
  auto full = random_problem(rng, cap, 1);
  full.ineq[0] = 1;
  std::vector<double> x;
  for (std::uint32_t t = 1; t <= cap; ++t) {
    SCOPED_TRACE(t);
    qp_problem p;
    p.n = t;
    for (std::uint32_t j = 0; j < t; ++j)
      for (std::uint32_t i = 0; i < t; ++i) p.H.push_back(full.h(i, j));
    p.f.assign(full.f.begin(), full.f.begin() + t);
    p.b = full.b;
    p.ineq = full.ineq;
    p.group.assign(t, 1);
    const double ref = reference_optimum(p);

    x.push_back(0.0);
    current_H = full.H.data();
    current_stride = cap;
    const auto d = p.diag();
    const auto st = dualkit_splx_solver(get_col, nullptr, d.data(), p.f.data(), p.b.data(), p.group.data(), p.ineq.data(),
                                        x.data(), t, 1'000'000, 0, 1e-13, -inf, nullptr);
    EXPECT_NEAR(st.primal, ref, rel_tol(ref));
    EXPECT_LE(st.dual, ref + rel_tol(ref));
    expect_feasible(p, x);
  }
}

// H = I on two variables of one equality group with b = 1 and f = 0: at (0.5 + e, 0.5 - e) the gap
// is e + 2e^2 and the group's share equals it.
qp_problem near_optimal_pair() {
  return {.n = 2, .H = {1, 0, 0, 1}, .f = {0, 0}, .b = {1}, .group = {1, 1}, .ineq = {0}};
}

TEST(DualkitSplx, StartMeetingAToleranceEndsAfterOneSweepUnchanged) {
  const double e = 0.01, gap = e + 2 * e * e, primal = 0.25 + e * e;
  struct row {
    const char* what;
    qp_problem p;
    std::vector<double> x;
    double TolAbs, TolRel;
    int exitflag;
    double primal, gap;
  };
  const row rows[] = {
      {"relative", near_optimal_pair(), {0.5 + e, 0.5 - e}, 0, 1.01 * gap / primal, 1, primal, gap},
      {"absolute", near_optimal_pair(), {0.5 + e, 0.5 - e}, 1.01 * gap, 0, 2, primal, gap},
      // g = (1, -0.5): the group's share 1 - (-0.5) equals TolAbs / m exactly, which is not above it.
      {"share exactly at the tolerance",
       {.n = 2, .H = {1, 0, 0, 1}, .f = {0, -0.5}, .b = {1}, .group = {1, 1}, .ineq = {0}},
       {1, 0},
       1.5,
       0,
       2,
       0.5,
       1.5},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    auto x = r.x;
    const auto st = solve(r.p, x, {.TolAbs = r.TolAbs, .TolRel = r.TolRel});
    EXPECT_EQ(st.exitflag, r.exitflag);
    EXPECT_EQ(st.nIter, 1u);
    EXPECT_EQ(x, r.x);
    EXPECT_NEAR(st.primal, r.primal, 1e-15);
    EXPECT_NEAR(st.primal - st.dual, r.gap, 1e-14);
  }
}

TEST(DualkitSplx, InequalityGroupWithPositiveLinearTermStaysAtZero) {
  const qp_problem p{.n = 3,
                     .H = {2, 1, 0, 1, 2, 1, 0, 1, 2},
                     .f = {0.5, 1, 2},
                     .b = {3},
                     .group = {1, 1, 1},
                     .ineq = {1}};
  std::vector<double> x(3, 0.0);
  const auto st = solve(p, x, {.TolRel = 0});
  EXPECT_EQ(st.exitflag, 1);
  EXPECT_EQ(st.nIter, 1u);
  EXPECT_EQ(st.primal, 0.0);
  EXPECT_EQ(st.dual, 0.0);
  EXPECT_EQ(x, std::vector<double>(3, 0.0));
}

TEST(DualkitSplx, StoppingRulesAndTheirOrder) {
  std::mt19937 rng(3);
  const auto p = random_problem(rng, 8, 2);
  struct row {
    const char* what;
    solve_settings s;
    int exitflag;
    std::uint32_t nIter;
  };
  const row rows[] = {
      // With both tolerances 0 only a zero gap stops; an infinite threshold never fires.
      {"sweep limit", {.MaxIter = 3, .TolRel = 0}, 0, 3},
      {"MaxIter 0 still sweeps once", {.MaxIter = 0, .TolRel = 0}, 0, 1},
      {"threshold above any objective", {.MaxIter = 3, .TolRel = 0, .QPThreshold = inf}, 3, 1},
      {"relative before absolute", {.TolAbs = 1e9, .TolRel = 1e9}, 1, 1},
      {"absolute before threshold", {.TolAbs = 1e9, .TolRel = 0, .QPThreshold = inf}, 2, 1},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    std::mt19937 start_rng(5);
    auto x = random_start(start_rng, p);
    const auto st = solve(p, x, r.s);
    EXPECT_EQ(st.exitflag, r.exitflag);
    EXPECT_EQ(st.nIter, r.nIter);
    EXPECT_GT(st.primal - st.dual, 0.0);
  }
}

// Counts the questions; says yes from question `yes_from` on (0: never).
struct interrupt_log {
  std::uint32_t yes_from = 0;
  std::uint32_t asked = 0;
};
int log_interrupt(void* context) {
  auto& log = *static_cast<interrupt_log*>(context);
  ++log.asked;
  return log.yes_from != 0 && log.asked >= log.yes_from ? 1 : 0;
}

// Asked after every third sweep that met no rule: a yes on the second question stops after sweep 6
// where a sweep limit of 6 would, and a run asked but never stopped is the run not asked.
TEST(DualkitSplx, InterruptIsAskedEverySoManySweepsAndChangesNothing) {
  std::mt19937 rng(3);
  const auto p = random_problem(rng, 8, 2);
  const auto start = [&p] {
    std::mt19937 start_rng(5);
    return random_start(start_rng, p);
  };
  interrupt_log second{2};
  const splx_interrupt stop_on_second{log_interrupt, &second, 3};
  auto x_interrupted = start();
  const auto interrupted = solve(p, x_interrupted, {.MaxIter = 100, .TolRel = 0, .interrupt = &stop_on_second});
  EXPECT_EQ(interrupted.exitflag, -2);
  EXPECT_EQ(interrupted.nIter, 6U);
  EXPECT_EQ(second.asked, 2U);
  auto x_limited = start();
  const auto limited = solve(p, x_limited, {.MaxIter = 6, .TolRel = 0});
  EXPECT_EQ(x_interrupted, x_limited);
  EXPECT_EQ(interrupted.primal, limited.primal);
  EXPECT_EQ(interrupted.dual, limited.dual);

  interrupt_log never;
  const splx_interrupt ask_never{log_interrupt, &never, 3};
  auto x_asked = start();
  const auto asked = solve(p, x_asked, {.MaxIter = 10, .TolRel = 0, .interrupt = &ask_never});
  auto x_plain = start();
  const auto plain = solve(p, x_plain, {.MaxIter = 10, .TolRel = 0});
  EXPECT_EQ(never.asked, 3U);  // after sweeps 3, 6 and 9; sweep 10 meets the limit
  EXPECT_EQ(asked.exitflag, 0);
  EXPECT_EQ(x_asked, x_plain);
  EXPECT_EQ(asked.primal, plain.primal);
}

TEST(DualkitSplx, GroupWithinTheToleranceIsLeftAloneWhileOthersMove) {
  // Group 1 = {0, 1} starts near its optimum, group 2 = {2, 3} far from it; the coupling H_12 makes
  // group 2's moves change group 1's gradient.
  const qp_problem p{.n = 4,
                     .H = {1, 0, 0, 0, 0, 1, 0.2, 0, 0, 0.2, 1, 0, 0, 0, 0, 1},
                     .f = {0, 0, -2, 2},
                     .b = {1, 1},
                     .group = {1, 1, 2, 2},
                     .ineq = {0, 0}};
  std::vector<double> x{0.5, 0.5, 0.5, 0.5};
  // Group 1's share is 0.05 (0.1 after group 2 moved), group 2's is 1.95; TolAbs / m = 0.3 lies between.
  const auto st = solve(p, x, {.MaxIter = 1, .TolAbs = 0.6, .TolRel = 0});
  EXPECT_EQ(st.nIter, 1u);
  EXPECT_EQ(x[0], 0.5);
  EXPECT_EQ(x[1], 0.5);
  EXPECT_EQ(x[2], 1.0);
  EXPECT_EQ(x[3], 0.0);
}

TEST(DualkitSplx, TiesGoToTheFirstMemberInListOrder) {
  struct row {
    const char* what;
    qp_problem p;
    std::vector<double> x, after_one_sweep;
  };
  const row rows[] = {
      // Two members share the smallest gradient: the first receives the slack's weight.
      {"receiving member",
       {.n = 3, .H = {1, 0, 0, 0, 1, 0, 0, 0, 1}, .f = {0, -1, -1}, .b = {1}, .group = {1, 1, 1}, .ineq = {1}},
       {0, 0, 0},
       {0, 1, 0}},
      // Two donors with equal scores: the first gives its weight.
      {"giving member",
       {.n = 3, .H = {1, 0, 0, 0, 1, 0, 0, 0, 1}, .f = {0, 1, 1}, .b = {1}, .group = {1, 1, 1}, .ineq = {0}},
       {0, 0.5, 0.5},
       {0.5, 0, 0.5}},
      // H = 0: moving the member's weight and filling from the slack are both flat with the same
      // decrease; the member is offered first.
      {"flat move from a member before one from the slack",
       {.n = 2, .H = {0, 0, 0, 0}, .f = {-1, 0}, .b = {1}, .group = {1, 1}, .ineq = {1}},
       {0, 0.5},
       {0.5, 0}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    auto x = r.x;
    solve(r.p, x, {.MaxIter = 1, .TolRel = 0});
    EXPECT_EQ(x, r.after_one_sweep);
  }
}

TEST(DualkitSplx, GroupWhoseMovesAreAllFlatTakesTheWholeStep) {
  // Group 1 = {0, 1} can move only along directions of zero curvature (a cut whose examples cancel gives
  // such columns): the objective is linear there, so the whole step is best, and a group left in place
  // would keep its gap for ever. Group 2 = {2, 3}, after it, moves as usual.
  struct row {
    const char* what;
    std::vector<double> H_group1, f_group1, x_group1;
    std::uint8_t ineq_group1;
    std::vector<double> x_group1_after;
  };
  const row rows[] = {
      {"duplicate columns", {1, 1, 1, 1}, {0, 1}, {0.5, 0.5}, 0, {1, 0}},  // weight flows to the smaller f
      {"zero column", {0, 0, 0, 1}, {1, 1}, {0.5, 0.0}, 1, {0, 0}},        // weight flows back to the slack
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    qp_problem p{.n = 4, .H = std::vector<double>(16, 0.0), .f = r.f_group1, .b = {1, 1}, .group = {1, 1, 2, 2},
                 .ineq = {r.ineq_group1, 0}};
    for (std::uint32_t j = 0; j < 2; ++j)
      for (std::uint32_t i = 0; i < 2; ++i) p.H[j * 4 + i] = r.H_group1[j * 2 + i];
    p.H[2 * 4 + 2] = p.H[3 * 4 + 3] = 1;
    p.f.insert(p.f.end(), {-2, 2});
    auto x = r.x_group1;
    x.insert(x.end(), {0.5, 0.5});
    const auto st = solve(p, x, {.MaxIter = 1, .TolRel = 0});
    EXPECT_EQ(st.exitflag, 1);  // both groups at their optimum after one sweep: the gap is 0
    EXPECT_EQ(x, (std::vector<double>{r.x_group1_after[0], r.x_group1_after[1], 1, 0}));
    EXPECT_DOUBLE_EQ(st.primal, p.objective(x));
  }
}

TEST(DualkitSplx, ZeroMatrixReachesItsLinearOptimum) {
  // The QP of a first cut whose examples cancel: H = 0, f = -2, sum x <= 1. Its optimum x = 1 is reached
  // in the first sweep instead of sweeping MaxIter times without moving.
  qp_problem p{.n = 1, .H = {0.0}, .f = {-2}, .b = {1}, .group = {1}, .ineq = {1}};
  std::vector<double> x{0};
  const auto st = solve(p, x, {.MaxIter = 10'000'000, .TolRel = 0.005});
  EXPECT_EQ(st.nIter, 1u);
  EXPECT_EQ(st.exitflag, 1);
  EXPECT_EQ(x[0], 1.0);
  EXPECT_EQ(st.primal, -2.0);
  EXPECT_EQ(st.dual, -2.0);
}

std::vector<splx_state> reports;
void record_report(splx_state s) { reports.push_back(s); }

TEST(DualkitSplx, ReportSeesTheStartAndEverySweep) {
  std::mt19937 rng(9);
  const auto p = random_problem(rng, 6, 2);
  auto x = random_start(rng, p);
  const double start_objective = p.objective(x);
  reports.clear();
  const auto st = solve(p, x, {.MaxIter = 5, .TolRel = 0, .report = record_report});
  ASSERT_EQ(reports.size(), std::size_t{st.nIter} + 1);
  EXPECT_EQ(reports.front().nIter, 0u);
  EXPECT_NEAR(reports.front().primal, start_objective, 1e-12);
  EXPECT_LE(reports.front().dual, reports.front().primal);
  for (std::uint32_t t = 0; t < reports.size(); ++t) {
    EXPECT_EQ(reports[t].nIter, t);
    EXPECT_EQ(reports[t].exitflag, 100);
  }
  EXPECT_EQ(reports.back().primal, st.primal);
  EXPECT_EQ(reports.back().dual, st.dual);
}

TEST(DualkitSplx, EmptyProblemStopsAtZeroGap) {
  std::vector<double> x;
  const auto st = dualkit_splx_solver(get_col, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, x.data(), 0, 10, 0, 0,
                                      -inf, nullptr);
  EXPECT_EQ(st.exitflag, 1);
  EXPECT_EQ(st.nIter, 1u);
  EXPECT_EQ(st.primal, 0.0);
  EXPECT_EQ(st.dual, 0.0);
}

}  // namespace
