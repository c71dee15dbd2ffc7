// The binary solvers (one constant and per-example constants) run on small in-test problems: a
// dense data set with its own callbacks, checked against an independently solved optimum, and
// scripted problems whose outputs and norms are fixed per iteration to pin down single steps.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <vector>

#include "breakpoint_walks.h"
#include "libvesk.h"
#include "solver_fixtures.h"
#include "training_steps.h"

// The allocation-failure case asks for more memory than exists; under AddressSanitizer that must
// come back as a null pointer, as it does from the C library.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }

namespace {

using namespace solver_test;

constexpr double inf = std::numeric_limits<double>::infinity();

// ---- A dense binary data set -------------------------------------------------------------------

struct binary_set : linear_model {
  std::vector<std::vector<double>> z;  // stored examples: scale_i * y_i * (x_i, X0)
  std::vector<std::vector<std::uint32_t>> cut_lists;
  using linear_model::linear_model;
};

void* as_user_data(binary_set& s) { return static_cast<linear_model*>(&s); }
binary_set& set_of(void* user_data) { return static_cast<binary_set&>(*static_cast<linear_model*>(user_data)); }

int set_add_new_cut(double* H_col, const std::uint32_t* cut_idx, std::uint32_t cut_len, std::uint32_t nCuts,
                    void* user_data) {
  binary_set& s = set_of(user_data);
  if (s.fail_add_in == current_iteration()) return 1;
  EXPECT_EQ(nCuts, s.cuts.size());
  s.cut_lists.emplace_back(cut_idx, cut_idx + cut_len);
  std::vector<double> a(s.W.size(), 0.0);
  for (std::uint32_t j = 0; j < cut_len; ++j) {
    for (std::size_t d = 0; d < a.size(); ++d) a[d] += s.z[cut_idx[j]][d];
  }
  s.store_cut(a, H_col);
  return 0;
}

int set_compute_output(double* output, void* user_data) {
  binary_set& s = set_of(user_data);
  if (s.fail_output_in == current_iteration()) return 1;
  for (std::size_t i = 0; i < s.z.size(); ++i) output[i] = dot(s.W, s.z[i]);
  return 0;
}

// Two overlapping clusters in 3 dimensions with a bias feature of value 1; example i is stored
// multiplied by scale[i] (empty: 1), as the drivers fold per-example constants into the data.
binary_set make_set(const std::vector<double>& scale = {}, std::uint32_t n = 40) {
  std::vector<std::uint32_t> group;
  const auto x = clustered_points(n, 3, 2, group, 7);
  binary_set s(4);
  for (std::uint32_t i = 0; i < n; ++i) {
    const double y = group[i] == 0 ? 1.0 : -1.0;
    const double f = (scale.empty() ? 1.0 : scale[i]) * y;
    s.z.push_back({f * x[i][0], f * x[i][1], f * x[i][2], f * 1.0});
  }
  return s;
}

// Objective 0.5*||W||^2 + sum_i C_i max(0, 1 - W.z_i) of the unscaled examples.
double objective(const std::vector<double>& W, const binary_set& unscaled, const std::vector<double>& C) {
  double loss = 0.0;
  for (std::size_t i = 0; i < unscaled.z.size(); ++i) loss += C[i] * std::max(0.0, 1.0 - dot(W, unscaled.z[i]));
  return 0.5 * dot(W, W) + loss;
}

// The optimum by dual coordinate descent over the box 0 <= a_i <= C_i, certified by its own
// duality gap.
double reference_optimum(const binary_set& unscaled, const std::vector<double>& C) {
  const std::size_t n = unscaled.z.size();
  std::vector<double> a(n, 0.0), w(unscaled.W.size(), 0.0);
  for (int sweep = 0; sweep < 200000; ++sweep) {
    double largest = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      const auto& zi = unscaled.z[i];
      const double next = std::clamp(a[i] - (dot(w, zi) - 1.0) / dot(zi, zi), 0.0, C[i]);
      const double d = next - a[i];
      for (std::size_t k = 0; k < w.size(); ++k) w[k] += d * zi[k];
      a[i] = next;
      largest = std::max(largest, std::fabs(d));
    }
    if (largest < 1e-14) break;
  }
  const double primal = objective(w, unscaled, C);
  const double dual = std::accumulate(a.begin(), a.end(), 0.0) - 0.5 * dot(w, w);
  EXPECT_LE(primal - dual, 1e-10 * primal) << "reference did not converge";
  return primal;
}

struct run_options {
  std::uint8_t Method = 1;
  double TolRel = 1e-4;
  double TolAbs = 0.0;
  double QPBound = -inf;
  double MaxTime = inf;
  std::uint32_t BufSize = 300;
  print_fn print = record_print;
  interrupt_fn interrupted = nullptr;
  void* interrupt_context = nullptr;
};

vesk_settings settings_of(const run_options& o) {
  vesk_settings s{o.TolRel, o.TolAbs, o.QPBound, o.MaxTime, o.BufSize, o.Method};
  s.interrupted = o.interrupted;
  s.interrupt_context = o.interrupt_context;
  return s;
}

vesk_callbacks model_callbacks(binary_set& s, const run_options& o) {
  return {model_compute_W, model_update_W, set_add_new_cut, set_compute_output, record_sort, o.print, as_user_data(s)};
}

vesk_stats run_one_C(binary_set& s, double C, const run_options& o) {
  return svm_vesk_solver(C, static_cast<std::uint32_t>(s.z.size()), settings_of(o), model_callbacks(s, o));
}

vesk_stats run_per_example(binary_set& s, const std::vector<double>& C, const run_options& o) {
  return svm_vesk_solver_difC(C.data(), static_cast<std::uint32_t>(s.z.size()), settings_of(o), model_callbacks(s, o));
}

class BinarySolver : public ::testing::Test {
 protected:
  void SetUp() override { reset_logs(); }
};

// ---- Results on real problems ------------------------------------------------------------------

TEST_F(BinarySolver, FirstReportIsTheZeroRule) {
  binary_set s = make_set();
  run_one_C(s, 2.5, {});
  const vesk_stats first = prints().front();
  EXPECT_EQ(first.nIter, 0U);
  EXPECT_EQ(first.nCutPlanes, 0U);
  EXPECT_EQ(first.Q_P, 2.5 * 40);
  EXPECT_EQ(first.Q_D, 0.0);
  EXPECT_EQ(first.nTrnErrors, 40U);
  EXPECT_EQ(first.exitflag, 0);
  EXPECT_EQ(first.add_time + first.qp_solver_time + first.print_time, 0.0);

  reset_logs();
  std::vector<double> C(40, 0.5);
  C[3] = 2.0;
  binary_set scaled = make_set(C);
  run_per_example(scaled, C, {});
  EXPECT_EQ(prints().front().Q_P, 0.5 * 39 + 2.0);
  EXPECT_EQ(prints().front().nTrnErrors, 40U);
}

// Both methods, with one constant and with per-example constants (one of them zero), reach the
// optimum of the full dual; Q_D stays below it all along and the reported Q_P is the objective of
// the rule left in the training state.
TEST_F(BinarySolver, BothMethodsReachTheOptimum) {
  const binary_set unscaled = make_set();
  std::vector<double> varied(40);
  for (std::size_t i = 0; i < varied.size(); ++i) varied[i] = 0.2 + 0.1 * static_cast<double>(i % 7);
  varied[5] = 0.0;
  struct problem {
    const char* name;
    std::vector<double> C;
    bool per_example;
  };
  const std::vector<problem> problems = {
      {"one constant", std::vector<double>(40, 3.0), false},
      {"per-example constants", varied, true},
  };
  for (const problem& p : problems) {
    const double optimum = reference_optimum(unscaled, p.C);
    std::vector<double> final_Q_P;
    for (std::uint8_t method : {0, 1}) {
      SCOPED_TRACE(std::string(p.name) + ", method " + std::to_string(method));
      reset_logs();
      run_options o;
      o.Method = method;
      binary_set s = make_set(p.per_example ? p.C : std::vector<double>{});
      const vesk_stats r = p.per_example ? run_per_example(s, p.C, o) : run_one_C(s, p.C[0], o);
      EXPECT_EQ(r.exitflag, vesk_exit_tol_rel);
      EXPECT_EQ(r.nIter, r.nCutPlanes);
      EXPECT_EQ(r.nIter, prints().back().nIter);
      EXPECT_GE(r.Q_P, optimum * (1 - 1e-12));
      EXPECT_LE(r.Q_P - optimum, o.TolRel * r.Q_P);
      EXPECT_LE(r.Q_D, r.Q_P);
      for (const vesk_stats& rec : prints()) EXPECT_LE(rec.Q_D, optimum * (1 + 1e-9));
      EXPECT_NEAR(objective(s.W, unscaled, p.C), r.Q_P, 1e-9 * r.Q_P);
      std::uint32_t errors = 0;
      for (const auto& zi : s.z) errors += dot(s.W, zi) <= 0.0 ? 1 : 0;
      EXPECT_EQ(r.nTrnErrors, errors);
      if (p.per_example) {
        // The example with C_i = 0 has output 0 under every rule: in every cut and always an error.
        for (const auto& list : s.cut_lists) EXPECT_TRUE(std::count(list.begin(), list.end(), 5U) == 1);
        EXPECT_EQ(dot(s.W, s.z[5]), 0.0);
      }
      if (method == 1) {
        EXPECT_FALSE(sorts().calls.empty());  // the search had breakpoints to walk
      }
      final_Q_P.push_back(r.Q_P);
    }
    EXPECT_NEAR(final_Q_P[0], final_Q_P[1], 1e-4 * final_Q_P[0]);
  }
}

// Constants all equal to C on data scaled by C pose the same problem as the one-constant solver.
TEST_F(BinarySolver, EqualConstantsReproduceTheOneConstantRun) {
  const double C = 0.5;  // a power of two: scaling is exact, so the two runs agree to the last bit
  for (std::uint8_t method : {0, 1}) {
    SCOPED_TRACE(method);
    run_options o;
    o.Method = method;
    reset_logs();
    binary_set plain = make_set();
    run_one_C(plain, C, o);
    const std::vector<vesk_stats> expected = prints();
    reset_logs();
    const std::vector<double> constants(40, C);
    binary_set scaled = make_set(constants);
    run_per_example(scaled, constants, o);
    ASSERT_EQ(prints().size(), expected.size());
    for (std::size_t k = 0; k < expected.size(); ++k) {
      EXPECT_NEAR(prints()[k].Q_P, expected[k].Q_P, 1e-12 * expected[k].Q_P) << k;
      EXPECT_NEAR(prints()[k].Q_D, expected[k].Q_D, 1e-12 * expected[k].Q_P) << k;
      EXPECT_EQ(prints()[k].nTrnErrors, expected[k].nTrnErrors) << k;
    }
  }
}

// ---- Forgetting idle cuts --------------------------------------------------------------------

// The cuts of a run that forgets: the set's cut store compacted as the buffer would be, and at every
// compute_W the dual value of the weights over the cuts held (each cut's offset is its example
// count), which is what Q_D must be if the QP still describes the cuts the store holds, and each
// cut's weights so far, so that a cut forgotten is seen to have been idle for K solves.
struct forgetting_set : binary_set {
  using binary_set::binary_set;
  std::uint32_t K = 0;
  std::vector<double> duals;
  std::vector<std::vector<double>> weights;  // per cut held, its weight after every solve but the last
};

void forget_set_cuts(const std::uint32_t* kept, std::uint32_t n_kept, std::uint32_t nCuts, void* user_data) {
  auto& s = static_cast<forgetting_set&>(set_of(user_data));
  EXPECT_EQ(nCuts, s.cuts.size());
  EXPECT_TRUE(std::is_sorted(kept, kept + n_kept, std::less_equal<>()) || n_kept < 2);
  s.weights.resize(nCuts);
  std::vector<std::vector<double>> cuts;
  std::vector<std::vector<std::uint32_t>> lists;
  std::vector<std::vector<double>> weights;
  for (std::uint32_t k = 0, j = 0; k < nCuts; ++k) {
    if (j < n_kept && kept[j] == k) {
      cuts.push_back(s.cuts[k]);
      lists.push_back(s.cut_lists[k]);
      weights.push_back(s.weights[k]);
      ++j;
      continue;
    }
    // The solve of this iteration left it at zero too: K - 1 solves before it.
    const std::vector<double>& w = s.weights[k];
    EXPECT_GE(w.size() + 1, s.K) << "cut " << k;
    EXPECT_TRUE(std::all_of(w.end() - std::min<std::size_t>(w.size(), s.K - 1), w.end(), [](double a) { return a == 0.0; }))
        << "cut " << k;
  }
  s.cuts = cuts;
  s.cut_lists = lists;
  s.weights = weights;
}

void forgetting_compute_W(double* W_sqnorm, double* W_dot_oldW, const double* alpha, std::uint32_t nCuts,
                          void* user_data) {
  auto& s = static_cast<forgetting_set&>(set_of(user_data));
  EXPECT_EQ(nCuts, s.cuts.size());
  model_compute_W(W_sqnorm, W_dot_oldW, alpha, nCuts, user_data);
  s.weights.resize(nCuts);
  for (std::uint32_t k = 0; k < nCuts; ++k) s.weights[k].push_back(alpha[k]);
  double linear = 0.0;
  for (std::uint32_t k = 0; k < nCuts; ++k) linear += alpha[k] * static_cast<double>(s.cut_lists[k].size());
  s.duals.push_back(linear - 0.5 * *W_sqnorm);
}

// Cuts idle for K solves leave the QP and the store together: every Q_D is the dual value of the
// cuts still held, a lower bound of the optimum, and the run still stops at the tolerance with the
// rule it reports. K = 1 forgets the most; a long K keeps more.
TEST_F(BinarySolver, ForgottenCutsLeaveTheQPAndTheStoreAlike) {
  const binary_set unscaled = make_set({}, 120);
  const double C = 4.0;
  const double optimum = reference_optimum(unscaled, std::vector<double>(120, C));
  for (std::uint8_t method : {0, 1}) {
    for (std::uint32_t K : {1U, 3U}) {
      SCOPED_TRACE("method " + std::to_string(method) + ", K " + std::to_string(K));
      reset_logs();
      forgetting_set s(4);
      s.z = make_set({}, 120).z;
      s.K = K;
      run_options o;
      o.Method = method;
      o.MaxTime = 60.0;  // a QP out of step with the cuts it describes may not converge at all
      vesk_settings settings = settings_of(o);
      settings.ForgetAfter = K;
      vesk_callbacks cb{forgetting_compute_W, model_update_W, set_add_new_cut, set_compute_output, record_sort,
                        record_print, as_user_data(s)};
      cb.forget_cuts = forget_set_cuts;
      const vesk_stats r = svm_vesk_solver(C, 120, settings, cb);
      EXPECT_EQ(r.exitflag, vesk_exit_tol_rel);
      EXPECT_LT(r.nCutPlanes, r.nIter);
      EXPECT_EQ(r.nCutPlanes, s.cuts.size());
      ASSERT_EQ(s.duals.size() + 1, prints().size());
      for (std::size_t k = 0; k < s.duals.size(); ++k) {
        const vesk_stats& rec = prints()[k + 1];
        EXPECT_NEAR(rec.Q_D, s.duals[k], 1e-9 * std::fabs(rec.Q_P)) << k;
        EXPECT_LE(rec.Q_D, optimum * (1 + 1e-9)) << k;
        EXPECT_LE(rec.nCutPlanes, rec.nIter) << k;
        EXPECT_LE(rec.nNonzeroAlpha, rec.nCutPlanes) << k;
      }
      EXPECT_LE(r.Q_P - optimum, o.TolRel * r.Q_P);
      EXPECT_NEAR(objective(s.W, unscaled, std::vector<double>(120, C)), r.Q_P, 1e-9 * r.Q_P);
    }
  }
}

TEST_F(BinarySolver, ForgettingNeedsItsCallback) {
  binary_set s = make_set();
  run_options o;
  vesk_settings settings = settings_of(o);
  settings.ForgetAfter = 2;
  const vesk_stats r = svm_vesk_solver(1.0, 40, settings, model_callbacks(s, o));
  EXPECT_EQ(r.exitflag, vesk_exit_failure);
  EXPECT_TRUE(prints().empty());
}

TEST_F(BinarySolver, SilentPrintChangesNoResult) {
  for (std::uint8_t method : {0, 1}) {
    run_options o;
    o.Method = method;
    reset_logs();
    binary_set reported = make_set();
    const vesk_stats a = run_one_C(reported, 1.0, o);
    o.print = vesk_print_null;
    binary_set silent = make_set();
    const vesk_stats b = run_one_C(silent, 1.0, o);
    EXPECT_EQ(a.nIter, b.nIter);
    EXPECT_EQ(a.nNonzeroAlpha, b.nNonzeroAlpha);
    EXPECT_EQ(a.nTrnErrors, b.nTrnErrors);
    EXPECT_EQ(a.Q_P, b.Q_P);
    EXPECT_EQ(a.Q_D, b.Q_D);
    EXPECT_EQ(a.exitflag, b.exitflag);
    EXPECT_EQ(reported.W, silent.W);
  }
}

// ---- Failures ----------------------------------------------------------------------------------

// A failing callback ends the run with -2 and the statistics of the iterations completed.
TEST_F(BinarySolver, FailingCallbackStopsAtOnce) {
  const failure_case cases[] = {
      {"add_new_cut, first iteration", 1, 1, 0, 0}, {"add_new_cut, third iteration", 0, 3, 0, 0},
      {"compute_output, first iteration", 0, 0, 1, 0}, {"compute_output, third iteration", 1, 0, 3, 0},
      {"sort, from the second iteration", 1, 0, 0, 2},
  };
  expect_failures_stop_at_once(cases, [] { return make_set(); },
                               [](binary_set& s, std::uint8_t method) {
                                 run_options o;
                                 o.Method = method;
                                 o.TolRel = 1e-9;
                                 return run_one_C(s, 1.0, o);
                               });
}

// Inputs that the solvers refuse, and a request that cannot be allocated.
TEST_F(BinarySolver, RefusedRunsCallNoCallback) {
  struct refused_case {
    const char* name;
    double C;
    std::uint8_t method;
    std::uint32_t BufSize;
  };
  const refused_case cases[] = {
      {"method 2", 1.0, 2, 10},
      {"C = 0", 0.0, 1, 10},
      {"C = NaN", std::numeric_limits<double>::quiet_NaN(), 1, 10},
      {"C infinite", inf, 1, 10},
      {"buffer too large to allocate", 1.0, 1, std::numeric_limits<std::uint32_t>::max()},
  };
  for (const refused_case& c : cases) {
    SCOPED_TRACE(c.name);
    reset_logs();
    binary_set s = make_set();
    run_options o;
    o.Method = c.method;
    o.BufSize = c.BufSize;
    expect_refused(run_one_C(s, c.C, o));
    EXPECT_TRUE(s.cuts.empty());
  }
  reset_logs();
  binary_set s = make_set();
  const std::vector<double> C(40, 1.0);
  run_options o;
  o.Method = 3;
  expect_refused(run_per_example(s, C, o));
}

TEST_F(BinarySolver, EmptyBufferEndsAfterTheFirstReport) {
  binary_set s = make_set();
  run_options o;
  o.BufSize = 0;
  const vesk_stats r = run_one_C(s, 1.0, o);
  EXPECT_EQ(r.exitflag, vesk_exit_buffer_full);
  EXPECT_EQ(r.nIter, 0U);
  EXPECT_EQ(prints().size(), 1U);
  EXPECT_TRUE(s.cuts.empty());
}

// ---- Interrupt ------------------------------------------------------------------------------------

// Counts the questions; says yes from the report of iteration `yes_from` on (0: never).
struct interrupt_log {
  std::uint32_t yes_from = 0;
  std::uint32_t asked = 0;
};

int log_interrupt(void* context) {
  auto& log = *static_cast<interrupt_log*>(context);
  ++log.asked;
  return log.yes_from != 0 && current_iteration() > log.yes_from ? 1 : 0;
}

// Asking changes nothing; a yes after iteration 2 leaves the rule of a run that stopped there.
TEST_F(BinarySolver, InterruptStopsAfterTheLastFinishedIteration) {
  for (std::uint8_t method : {0, 1}) {
    SCOPED_TRACE(static_cast<int>(method));
    run_options o;
    o.Method = method;
    reset_logs();
    binary_set plain = make_set();
    const vesk_stats a = run_one_C(plain, 1.0, o);
    ASSERT_GT(a.nIter, 3U);

    interrupt_log never;
    o.interrupted = log_interrupt;
    o.interrupt_context = &never;
    reset_logs();
    binary_set asked = make_set();
    const vesk_stats b = run_one_C(asked, 1.0, o);
    EXPECT_GE(never.asked, b.nIter);
    EXPECT_EQ(b.nIter, a.nIter);
    EXPECT_EQ(b.Q_P, a.Q_P);
    EXPECT_EQ(b.exitflag, a.exitflag);
    EXPECT_EQ(asked.W, plain.W);

    interrupt_log after_two{2};
    o.interrupt_context = &after_two;
    reset_logs();
    binary_set interrupted = make_set();
    const vesk_stats c = run_one_C(interrupted, 1.0, o);
    EXPECT_EQ(c.exitflag, vesk_exit_interrupted);
    EXPECT_EQ(c.nIter, 2U);
    EXPECT_EQ(prints().size(), 3U);

    run_options two = o;
    two.interrupted = nullptr;
    two.BufSize = 2;
    reset_logs();
    binary_set stopped = make_set();
    const vesk_stats d = run_one_C(stopped, 1.0, two);
    EXPECT_EQ(c.Q_P, d.Q_P);
    EXPECT_EQ(interrupted.W, stopped.W);
  }
}

// ---- Time limit ----------------------------------------------------------------------------------

// The limit is tested against the time measured before the iteration's print: a slow print in
// iteration 1 counts against iteration 2, not 1.
TEST_F(BinarySolver, TimeLimitUsesTheTimeBeforePrint) {
  binary_set s = make_set();
  delays().later = 0.05;
  run_options o;
  o.TolRel = 1e-12;
  o.MaxTime = 0.03;
  const vesk_stats r = run_one_C(s, 1.0, o);
  EXPECT_EQ(r.exitflag, vesk_exit_max_time);
  ASSERT_GE(prints().size(), 2U);
  EXPECT_EQ(r.nIter, prints().back().nIter);
  EXPECT_GE(prints().back().vesk_time, o.MaxTime);
  for (std::size_t k = 0; k + 1 < prints().size(); ++k) EXPECT_LT(prints()[k].vesk_time, o.MaxTime);
  EXPECT_GE(r.vesk_time, prints().back().vesk_time + delays().later);
}

TEST_F(BinarySolver, FirstReportIsNotTimed) {
  binary_set s = make_set();
  delays().first = 0.2;
  const vesk_stats r = run_one_C(s, 1.0, {});
  // Had the first report been timed, print_time alone would hold its 0.2 s.
  EXPECT_LE(r.print_time + delays().first, r.vesk_time);
}

// ---- Scripted problems: outputs and norms fixed per iteration --------------------------------------

struct scripted_binary : scripted_problem {
  std::vector<std::vector<std::uint32_t>> cut_lists;
};

int scripted_add_new_cut(double* H_col, const std::uint32_t* cut_idx, std::uint32_t cut_len, std::uint32_t nCuts,
                         void* user_data) {
  auto& p = static_cast<scripted_binary&>(*static_cast<scripted_problem*>(user_data));
  p.cut_lists.emplace_back(cut_idx, cut_idx + cut_len);
  p.write_cut_column(H_col, nCuts);
  return 0;
}

vesk_stats run_script(scripted_binary& p, const run_options& o, double C = 1.0) {
  return svm_vesk_solver(C, static_cast<std::uint32_t>(p.script[0].outputs.size()), settings_of(o),
                         {scripted_compute_W, scripted_update_W, scripted_add_new_cut, scripted_compute_output,
                          record_sort, o.print, static_cast<scripted_problem*>(&p)});
}

// Rules that the scripts below never meet before the buffer is full (their gaps stay clearly
// positive); the QP still gets a tolerance it can meet.
run_options until_buffer_full(std::uint8_t method, std::uint32_t iterations) {
  run_options o;
  o.Method = method;
  o.TolRel = 1e-12;
  o.TolAbs = -inf;
  o.BufSize = iterations;
  return o;
}

// One iteration with Q_D = 0.5 (one cut of offset 2 and squared norm 4: alpha = 0.5) and
// Q_P = 0.5*1.2 (both margins at least 1): the gap is 0.1 and Q_P 0.6.
TEST_F(BinarySolver, StoppingRulesAndTheirPrecedence) {
  struct stopping_case {
    const char* name;
    double TolRel, TolAbs, QPBound, MaxTime;
    std::uint32_t BufSize;
    std::int8_t expected;
  };
  const stopping_case cases[] = {
      {"relative tolerance", 0.5, 0.05, -inf, inf, 5, vesk_exit_tol_rel},
      {"absolute tolerance", 0.01, 0.2, -inf, inf, 5, vesk_exit_tol_abs},
      {"both tolerances: absolute wins", 0.5, 0.2, -inf, inf, 5, vesk_exit_tol_abs},
      {"bound over the tolerances", 0.5, 0.2, 1.0, inf, 5, vesk_exit_qp_bound},
      {"time limit 0 over the bound", 0.5, 0.2, 1.0, 0.0, 5, vesk_exit_max_time},
      {"time limit 0 alone", 0.01, 0.05, -inf, 0.0, 5, vesk_exit_max_time},
      {"full buffer over everything", 0.5, 0.2, 1.0, 0.0, 1, vesk_exit_buffer_full},
      {"buffer of one alone", 0.01, 0.05, -inf, inf, 1, vesk_exit_buffer_full},
  };
  for (const stopping_case& c : cases) {
    SCOPED_TRACE(c.name);
    reset_logs();
    scripted_binary p;
    p.script = {{1.2, 0.0, {1.0, 2.0}}};
    run_options o{0, c.TolRel, c.TolAbs, c.QPBound, c.MaxTime, c.BufSize, record_print};
    const vesk_stats r = run_script(p, o);
    EXPECT_EQ(r.exitflag, c.expected);
    EXPECT_EQ(r.nIter, 1U);
    EXPECT_DOUBLE_EQ(r.Q_D, 0.5);
    EXPECT_DOUBLE_EQ(r.Q_P, 0.6);
  }
}

// Method 0: margins at most 1 enter the cut, exactly 1 without loss; margins at most 0 are errors.
TEST_F(BinarySolver, StandardStepCutsMarginsUpToOne) {
  scripted_binary p;
  p.script = {{3.0, 0.0, {1.0, 2.0, 0.0, -1.0, 1.5}}};
  run_script(p, until_buffer_full(0, 2), 2.0);
  ASSERT_EQ(p.cut_lists.size(), 2U);
  EXPECT_EQ(p.cut_lists[1], (std::vector<std::uint32_t>{0, 2, 3}));
  EXPECT_EQ(prints()[1].Q_P, 0.5 * 3.0 + 2.0 * (0.0 + 1.0 + 2.0));
  EXPECT_EQ(prints()[1].nTrnErrors, 2U);
}

// Iteration 1 starts at W = 0 (p = 0). With outputs (-30, 5, 20, 0, 1) the losses give the slope
// 30 - 5 - 20 - 1 = 4 >= 0 at t = 0: no search, W stays, the next cut is made at t = 0.1, where the
// outputs are (-3, 0.5, 2, 0, 0.1).
TEST_F(BinarySolver, LineSearchWithoutDescentKeepsTheRule) {
  scripted_binary p;
  p.script = {{1.0, 0.0, {-30.0, 5.0, 20.0, 0.0, 1.0}}};
  p.updated_sqnorm = 0.0;
  run_script(p, until_buffer_full(1, 2));
  ASSERT_EQ(p.steps.size(), 2U);
  EXPECT_EQ(p.steps[0], 0.0);
  for (const sort_call& call : sorts().calls) EXPECT_NE(call.iteration, 1U);
  EXPECT_EQ(p.cut_lists[1], (std::vector<std::uint32_t>{0, 1, 3, 4}));
  EXPECT_EQ(prints()[1].Q_P, 5.0);  // W(0) = 0: every margin 0
  EXPECT_EQ(prints()[1].nTrnErrors, 5U);
}

// Iteration 1: outputs (8, 0.5) from p = 0 give breakpoints 1/8 and 2 and slope -8.5; with A = 0
// the walk passes 1/8 (slope -0.5) and interpolates to t = 2, so the margins become (16, 1).
// Iteration 2 keeps example 0 at 16 (s = 0, and 1 - 16 < 0): it must give no breakpoint, not one
// at +infinity; example 1 moves to 3 and is inactive from t = 0 on. The quadratic slope -1 makes
// B < 0, so the sort is called, with no breakpoint at all.
TEST_F(BinarySolver, UnchangedMarginGivesNoBreakpoint) {
  scripted_binary p;
  p.updated_sqnorm = 2.0;
  p.script = {{0.0, 0.0, {8.0, 0.5}}, {5.0, 1.0, {16.0, 3.0}}};
  run_script(p, until_buffer_full(1, 2));
  ASSERT_GE(p.steps.size(), 2U);
  EXPECT_EQ(p.steps[0], 2.0);
  ASSERT_EQ(sorts().calls.size(), 2U);
  EXPECT_EQ(sorts().calls[0].keys, (std::vector<double>{0.125, 2.0}));
  EXPECT_EQ(sorts().calls[1].iteration, 2U);
  EXPECT_TRUE(sorts().calls[1].keys.empty());
  EXPECT_EQ(p.steps[1], 0.0);
}

// ---- The binary walk ---------------------------------------------------------------------------------

TEST(BinaryBreakpointWalk, Cases) {
  struct walk_case {
    const char* name;
    double B, A;
    std::vector<double> positions, slopes;
    double expected;
  };
  const walk_case cases[] = {
      {"no descent", 0.5, 1.0, {1.0}, {-1.0}, 0.0},
      {"no breakpoints", -1.0, 1.0, {}, {}, 0.0},
      {"interpolates across the jump", -2.0, 0.0, {1.0}, {4.0}, 0.5},
      {"negative slopes count by magnitude", -2.0, 0.0, {1.0}, {-4.0}, 0.5},
      {"curvature before the breakpoint", -2.0, 2.0, {1.0}, {2.0}, 0.5},
      {"passes a breakpoint, then interpolates", -3.0, 0.0, {1.0, 2.0}, {1.0, 4.0}, 1.5},
      {"stops at the last breakpoint", -3.0, 0.0, {1.0, 2.0}, {1.0, 1.0}, 2.0},
  };
  for (const walk_case& c : cases) {
    EXPECT_DOUBLE_EQ(vesk_breakpoint_walk(c.B, c.A, c.positions.data(), c.slopes.data(),
                                          static_cast<std::uint32_t>(c.positions.size())),
                     c.expected)
        << c.name;
  }
}

}  // namespace
