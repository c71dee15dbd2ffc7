// In-test training data and callbacks for the solver tests: small dense problems whose weights,
// cuts and outputs live in a plain record passed as user_data, a sort and a print that record
// what they were given, and failure injection by iteration.
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <random>
#include <span>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "libvesk.h"

namespace solver_test {

inline std::vector<vesk_stats>& prints() {
  static std::vector<vesk_stats> log;
  return log;
}

// The iteration in progress: the first print is the zero rule, so iteration k runs while k records
// have been printed.
inline std::uint32_t current_iteration() { return static_cast<std::uint32_t>(prints().size()); }

struct sort_call {
  std::uint32_t iteration;
  std::vector<double> keys;
};

struct sort_control {
  std::uint32_t fail_from = 0;  // the first call in this iteration or later fails; 0: never
  std::uint32_t failed_in = 0;  // iteration of the injected failure
  std::vector<sort_call> calls;
};

inline sort_control& sorts() {
  static sort_control control;
  return control;
}

// Seconds that record_print sleeps in the first report and in later ones.
struct print_delay {
  double first = 0.0;
  double later = 0.0;
};

inline print_delay& delays() {
  static print_delay d;
  return d;
}

inline void sleep_for(double seconds) {
  if (seconds > 0.0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

inline void record_print(vesk_stats stats, void* /*user_data*/) {
  sleep_for(prints().empty() ? delays().first : delays().later);
  prints().push_back(stats);
}

inline int record_sort(double* keys, double* payload, std::uint32_t n, void* /*user_data*/) {
  sort_control& control = sorts();
  const std::uint32_t iteration = current_iteration();
  if (control.fail_from != 0 && iteration >= control.fail_from) {
    control.failed_in = iteration;
    return 1;
  }
  std::vector<std::uint32_t> order(n);
  std::iota(order.begin(), order.end(), 0U);
  std::stable_sort(order.begin(), order.end(), [keys](std::uint32_t a, std::uint32_t b) { return keys[a] < keys[b]; });
  std::vector<double> k(n), p(n);
  for (std::uint32_t j = 0; j < n; ++j) {
    k[j] = keys[order[j]];
    p[j] = payload[order[j]];
  }
  std::copy(k.begin(), k.end(), keys);
  std::copy(p.begin(), p.end(), payload);
  control.calls.push_back({iteration, k});
  return 0;
}

// Clears the logs and the injections; every test starts with it.
inline void reset_logs() {
  prints().clear();
  sorts() = sort_control{};
  delays() = print_delay{};
}

inline double dot(const std::vector<double>& a, const std::vector<double>& b) {
  double s = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) s += a[i] * b[i];
  return s;
}

// A linear model over dense feature vectors z_i of length L (binary: the label-folded example with
// the bias feature appended, so W carries W0 last; multi-class: one block of nDim per class).
struct linear_model {
  std::vector<double> W, oldW;
  std::vector<std::vector<double>> cuts;
  std::vector<double> steps;        // t of every update_W
  std::uint32_t fail_add_in = 0;     // iteration whose add_new_cut fails; 0: never
  std::uint32_t fail_output_in = 0;  // iteration whose compute_output fails; 0: never

  explicit linear_model(std::size_t L) : W(L, 0.0), oldW(L, 0.0) {}

  // Stores the finished cut in the next slot and writes its inner products with the stored ones.
  void store_cut(const std::vector<double>& a, double* H_col) {
    for (std::size_t k = 0; k < cuts.size(); ++k) H_col[k] = dot(a, cuts[k]);
    H_col[cuts.size()] = dot(a, a);
    cuts.push_back(a);
  }
};

inline void model_compute_W(double* W_sqnorm, double* W_dot_oldW, const double* alpha, std::uint32_t nCuts,
                            void* user_data) {
  auto& m = *static_cast<linear_model*>(user_data);
  m.oldW = m.W;
  std::fill(m.W.begin(), m.W.end(), 0.0);
  for (std::uint32_t k = 0; k < nCuts; ++k) {
    for (std::size_t d = 0; d < m.W.size(); ++d) m.W[d] += alpha[k] * m.cuts[k][d];
  }
  *W_sqnorm = dot(m.W, m.W);
  *W_dot_oldW = dot(m.W, m.oldW);
}

inline double model_update_W(double t, void* user_data) {
  auto& m = *static_cast<linear_model*>(user_data);
  m.steps.push_back(t);
  for (std::size_t d = 0; d < m.W.size(); ++d) m.W[d] = (1.0 - t) * m.oldW[d] + t * m.W[d];
  return dot(m.W, m.W);
}

// Deterministic points around two or more centres, for problems that need a few iterations.
inline std::vector<std::vector<double>> clustered_points(std::uint32_t n, std::uint32_t nDim, std::uint32_t n_groups,
                                                         std::vector<std::uint32_t>& group, std::uint32_t seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> noise(-1.0, 1.0);
  std::vector<std::vector<double>> x(n, std::vector<double>(nDim));
  group.assign(n, 0);
  for (std::uint32_t i = 0; i < n; ++i) {
    group[i] = i % n_groups;
    for (std::uint32_t d = 0; d < nDim; ++d) {
      const double centre = (d % n_groups == group[i]) ? 1.0 : -0.3;
      x[i][d] = centre + 1.2 * noise(gen);
    }
  }
  return x;
}

// A scripted problem: compute_W reports fixed norms and compute_output fixed outputs, per
// iteration (the last entry repeats); update_W records its step and reports a fixed norm; the cuts
// are mutually orthogonal with squared norm cut_sqnorm. Pass it as a scripted_problem pointer.
struct scripted_iteration {
  double W_sqnorm;
  double W_dot_oldW;
  std::vector<double> outputs;
};

struct scripted_problem {
  std::vector<scripted_iteration> script;
  double updated_sqnorm = 1.0;
  double cut_sqnorm = 4.0;
  std::vector<double> steps;

  const scripted_iteration& now() const {
    return script[std::min<std::size_t>(current_iteration() - 1, script.size() - 1)];
  }
  void write_cut_column(double* H_col, std::uint32_t nCuts) const {
    std::fill(H_col, H_col + nCuts, 0.0);
    H_col[nCuts] = cut_sqnorm;
  }
};

inline void scripted_compute_W(double* W_sqnorm, double* W_dot_oldW, const double*, std::uint32_t, void* user_data) {
  const scripted_iteration& now = static_cast<scripted_problem*>(user_data)->now();
  *W_sqnorm = now.W_sqnorm;
  *W_dot_oldW = now.W_dot_oldW;
}

inline double scripted_update_W(double t, void* user_data) {
  auto& p = *static_cast<scripted_problem*>(user_data);
  p.steps.push_back(t);
  return p.updated_sqnorm;
}

inline int scripted_compute_output(double* output, void* user_data) {
  const auto& o = static_cast<scripted_problem*>(user_data)->now().outputs;
  std::copy(o.begin(), o.end(), output);
  return 0;
}

// A callback that fails in a given iteration (0: never); sort fails from that iteration on, at its
// first call there or later.
struct failure_case {
  const char* name;
  std::uint8_t method;
  std::uint32_t add_in, output_in, sort_from;
};

// Runs every case on a fresh problem (make() builds it, run(problem, method) solves it) and checks
// that the run stopped in the failing iteration with exitflag -2, the cuts actually added and the
// statistics of the last report, and that the failed iteration printed nothing.
template <typename Make, typename Run>
void expect_failures_stop_at_once(std::span<const failure_case> cases, Make make, Run run) {
  for (const failure_case& c : cases) {
    SCOPED_TRACE(c.name);
    reset_logs();
    auto problem = make();
    problem.fail_add_in = c.add_in;
    problem.fail_output_in = c.output_in;
    sorts().fail_from = c.sort_from;
    const vesk_stats r = run(problem, c.method);
    const std::uint32_t k = c.add_in + c.output_in + sorts().failed_in;
    ASSERT_GT(k, 0U) << "the failure was never injected";
    EXPECT_EQ(r.exitflag, vesk_exit_failure);
    EXPECT_EQ(r.nIter, k);
    EXPECT_EQ(r.nCutPlanes, c.add_in != 0 ? k - 1 : k);
    EXPECT_EQ(problem.cuts.size(), r.nCutPlanes);
    ASSERT_EQ(prints().size(), k);  // the first report and the completed iterations only
    EXPECT_EQ(r.Q_P, prints().back().Q_P);
    EXPECT_EQ(r.nTrnErrors, prints().back().nTrnErrors);
    if (c.add_in != 0) {
      EXPECT_EQ(r.Q_D, prints().back().Q_D);
    }
  }
}

// A run refused before its first callback: not even print was called, and the record is empty
// but for the flag and vesk_time.
inline void expect_refused(const vesk_stats& r) {
  EXPECT_EQ(r.exitflag, vesk_exit_failure);
  EXPECT_TRUE(prints().empty());
  EXPECT_EQ(r.nIter + r.nCutPlanes + r.nTrnErrors + r.nNonzeroAlpha, 0U);
  EXPECT_EQ(r.Q_P + r.Q_D + r.output_time + r.sort_time + r.add_time + r.w_time + r.qp_solver_time + r.print_time,
            0.0);
  EXPECT_GE(r.vesk_time, 0.0);
}

}  // namespace solver_test
