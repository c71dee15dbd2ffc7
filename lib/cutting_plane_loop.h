// The cutting-plane loop that the binary and the multi-class solvers share, from the zero rule or
// from the cuts of an earlier run on a path, with the pieces every solver uses alike: the callbacks
// every solver calls the same way, the stopping rules, the input checks and the partial timers.
// The loop reaches the data only through the callbacks and the problem type it is given.
#pragma once

#include <cstdint>

#include "cut_qp.h"
#include "rank_combiner.h"
#include "solver_contract.h"
#include "vesk_output.h"
#include "vesk_platform.h"
#include "worker_pool.h"

namespace cutting_plane {

// The next cut is built this fraction of the remaining way from the line-search point towards the
// QP solution, so that it carries information the current rule does not.
constexpr double cut_lead = 0.1;

// Adds the wall-clock time of its scope to one of the record's partial times.
class scoped_timer {
 public:
  explicit scoped_timer(double& total) : total_(total), begin_(get_time()) {}
  ~scoped_timer() { total_ += get_time() - begin_; }
  scoped_timer(const scoped_timer&) = delete;
  scoped_timer& operator=(const scoped_timer&) = delete;

 private:
  double& total_;
  double begin_;
};

// Norms that the evaluation step needs: ||W||^2 and <W, oldW> after compute_W, and ||oldW||^2.
struct weight_norms {
  double W_sqnorm = 0.0;
  double W_dot_oldW = 0.0;
  double oldW_sqnorm = 0.0;
};

// The callbacks that every solver calls the same way.
struct common_callbacks {
  compute_W_fn compute_W;
  update_W_fn update_W;
  compute_output_fn compute_output;
  sort_fn sort;
  print_fn print;
  void* user_data;
  const parallel_training* parallel;  // null: the passes over the examples run serially
  const vesk_rank_level* ranks;       // null: one process
  forget_cuts_fn forget_cuts;
};

// The slices of a threaded problem (1 when serial).
inline std::uint32_t slices_of(const common_callbacks& cb) { return cb.parallel != nullptr ? cb.parallel->pool.slices() : 1; }
inline std::uint32_t scratch_size(const common_callbacks& cb, std::uint32_t n) { return cb.parallel != nullptr ? n : 1; }

common_callbacks common_of(const vesk_callbacks& c, const parallel_training* parallel);
common_callbacks common_of(const msvm_callbacks& c, const parallel_training* parallel);

// The record of a run that ends before any callback is called; reports `message` unless null.
vesk_stats failed_before_start(const char* message);

bool valid_constant(double C);

// Whether `value` is finite; if not, reports the overflow and ends the run as a failure. Once a
// norm or an objective value is infinite or NaN, every later QP is NaN and would run all its sweeps.
bool finite_or_stop(double value, vesk_stats& stats);

// Exit flag after an iteration; each later rule overrides the earlier ones, a full buffer last.
std::int8_t stopping_flag(const vesk_stats& stats, const vesk_settings& rules);

// Drops the cuts that ForgetAfter solves in a row left at weight zero (cut_qp::list_cuts_in_use).
void forget_idle_cuts(cut_qp& qp, std::uint32_t after, const common_callbacks& cb, vesk_stats& stats);

// The QP weighs cut k with up to the simplex bound: its curvature terms reach bound^2*||a_k||^2.
bool curvature_fits(double bound, const cut_qp& qp, std::uint32_t k, vesk_stats& stats);

// Compute_output into `out`, timed into output_time; false when the callback fails.
bool timed_output(const common_callbacks& cb, double* out, vesk_stats& stats);

// The message of settings that every solver refuses, or null.
const char* settings_rejection(const vesk_settings& settings, const common_callbacks& cb);

// The message of a bad input of the one-constant solvers, or null.
const char* one_constant_rejection(double C, const vesk_settings& settings, const common_callbacks& cb);

// The cutting-plane loop shared by the three solvers. Per iteration k:
//
//   add cut a_k (offset b_k) made at the previous point;  H[k][l] = <a_k, a_l>
//   alpha = argmax_{alpha >= 0, sum(alpha) <= bound}  -0.5*alpha'H alpha + b'alpha,   Q_D = that maximum
//   with ForgetAfter = K > 0: the cuts whose alpha has been 0 after K solves in a row leave H and the buffer
//   W = sum_k alpha_k a_k                                  (compute_W; oldW keeps the previous rule)
//   Problem::evaluate: Method 0 keeps W and builds the next cut at W; Method 1 moves W to the best
//   point W(t) = (1-t) oldW + t W of the segment and builds the next cut at W(t + 0.1 (1-t))
//   Q_P = objective of the rule; print; stop on the rules of stopping_flag.
//
// A failed callback or QP allocation ends the run with exitflag -2, and so does a value that leaves
// the range of a double (bound^2*||a_k||^2 before the QP, Q_D, Q_P), with a message.
//
// Problem supplies the first cut, the zero-rule record, add_cut (its own add_new_cut signature),
// evaluate (which updates Q_P, nTrnErrors and the next cut only when its callbacks succeed), the QP
// bound and tolerances, and whether the first print is timed.
//
// solve_and_evaluate is the part of an iteration after the new cut; iterate_cutting_planes runs the
// loop on from a record and norms that describe the rule in the training state: the zero rule
// (run_cutting_planes) or a rule carried over from an earlier run (resume_cutting_planes).
template <typename Problem>
void solve_and_evaluate(Problem& problem, cut_qp& qp, const vesk_settings& rules, std::uint8_t Method,
                        const common_callbacks& cb, double start, vesk_stats& stats, weight_norms& norms) {
  splx_state qp_result{};
  {
    scoped_timer timer(stats.qp_solver_time);
    qp_result = qp.solve(stats.nCutPlanes, problem.simplex_bound(), problem.qp_tol_abs(rules), 0.5 * rules.TolRel,
                         rules);
  }
  if (qp_result.exitflag == splx_exit_interrupted) {
    stats.exitflag = vesk_exit_interrupted;
    return;
  }
  stats.qp_flag = qp_result.exitflag;
  stats.Q_D = -qp_result.primal;
  stats.nNonzeroAlpha = qp.nonzero_weights(stats.nCutPlanes);
  if (qp_result.exitflag == splx_exit_no_memory) {
    stats.exitflag = vesk_exit_failure;
    return;
  }
  if (!finite_or_stop(stats.Q_D, stats)) return;
  if (rules.ForgetAfter > 0) forget_idle_cuts(qp, rules.ForgetAfter, cb, stats);

  norms.oldW_sqnorm = norms.W_sqnorm;
  {
    scoped_timer timer(stats.w_time);
    cb.compute_W(&norms.W_sqnorm, &norms.W_dot_oldW, qp.alpha(), stats.nCutPlanes, cb.user_data);
  }
  if (!problem.evaluate(Method, norms, stats)) {
    stats.exitflag = vesk_exit_failure;
    return;
  }
  if (!finite_or_stop(stats.Q_P, stats)) return;

  stats.vesk_time = get_time() - start;
  // Ranks must stop at the same iteration: the time limit is judged on rank 0's clock.
  if (cb.ranks != nullptr && rules.MaxTime < vesk_platform::inf())
    stats.vesk_time = rank_combiner(cb.ranks).rank0_value(stats.vesk_time);
  {
    scoped_timer timer(stats.print_time);
    cb.print(stats, cb.user_data);
  }
  stats.exitflag = stopping_flag(stats, rules);
}

template <typename Problem>
void iterate_cutting_planes(Problem& problem, cut_qp& qp, const vesk_settings& rules, std::uint8_t Method,
                            const common_callbacks& cb, double start, vesk_stats& stats, weight_norms& norms) {
  while (stats.exitflag == 0) {
    if (rules.interrupted != nullptr && rules.interrupted(rules.interrupt_context) != 0) {
      stats.exitflag = vesk_exit_interrupted;
      return;
    }
    const std::uint32_t k = stats.nCutPlanes;
    qp.set_offset(k, problem.next_cut_offset());
    ++stats.nIter;
    int add_result = 0;
    {
      scoped_timer timer(stats.add_time);
      add_result = problem.add_cut(qp.column(k), k);
    }
    if (add_result != 0) {
      stats.exitflag = vesk_exit_failure;
      return;
    }
    qp.complete_column(k);
    stats.nCutPlanes = k + 1;
    if (!curvature_fits(problem.simplex_bound(), qp, k, stats)) return;
    solve_and_evaluate(problem, qp, rules, Method, cb, start, stats, norms);
  }
}

template <typename Problem>
vesk_stats run_cutting_planes(Problem& problem, cut_qp& qp, const vesk_settings& rules, std::uint8_t Method,
                              const common_callbacks& cb, double start, weight_norms& norms) {
  vesk_stats stats = problem.zero_rule_record();
  stats.vesk_time = get_time() - start;
  if constexpr (Problem::times_first_print) {
    scoped_timer timer(stats.print_time);
    cb.print(stats, cb.user_data);
  } else {
    cb.print(stats, cb.user_data);
  }
  if (finite_or_stop(stats.Q_P, stats) && rules.BufSize == 0) stats.exitflag = vesk_exit_buffer_full;
  iterate_cutting_planes(problem, qp, rules, Method, cb, start, stats, norms);
  return stats;
}

template <typename Problem>
vesk_stats run_cutting_planes(Problem& problem, cut_qp& qp, const vesk_settings& rules, std::uint8_t Method,
                              const common_callbacks& cb, double start) {
  weight_norms norms;
  return run_cutting_planes(problem, qp, rules, Method, cb, start, norms);
}

// Runs `solve` unless `rejection` names a bad input (the buffers of the run are released inside
// `solve`); vesk_time of the returned record counts from entry to return.
template <typename Solve>
vesk_stats run_checked(double start, const char* rejection, Solve solve) {
  vesk_stats stats = rejection != nullptr ? failed_before_start(rejection) : solve();
  stats.vesk_time = get_time() - start;
  return stats;
}

}  // namespace cutting_plane

// What a path keeps between its runs; the cuts themselves stay in the caller's cut buffer.
struct vesk_planes {
  explicit vesk_planes(std::uint32_t capacity) : qp(capacity) {}
  cutting_plane::cut_qp qp;
  std::uint32_t count = 0;   // cuts in slots 0 .. count-1, with their Gram matrix, offsets and weights
  std::uint32_t iterations = 0;  // iterations of the path so far
  double bound = 0.0;        // the simplex bound the weights were solved for
  double rule_sqnorm = 0.0;  // ||W||^2 (bias included) of the rule the last run left in the state
};

namespace cutting_plane {

// Continues from the cuts of an earlier run: their QP weights are scaled into the new simplex, the
// QP is solved again over them and the rule of that solution is evaluated against the rule the
// earlier run left (its line search starts from that rule), which is the first report; then the
// loop goes on adding cuts as usual.
template <typename Problem>
vesk_stats resume_cutting_planes(Problem& problem, vesk_planes& planes, const vesk_settings& rules,
                                 std::uint8_t Method, const common_callbacks& cb, double start, weight_norms& norms) {
  vesk_stats stats{};
  stats.nIter = planes.iterations;
  stats.nCutPlanes = planes.count;
  for (std::uint32_t k = 0; k < planes.count; ++k)
    if (!curvature_fits(problem.simplex_bound(), planes.qp, k, stats)) return stats;
  planes.qp.scale_weights(planes.count, problem.simplex_bound() / planes.bound);
  norms.W_sqnorm = planes.rule_sqnorm;
  if (Method == 1 && !problem.read_rule_outputs(stats)) {
    stats.exitflag = vesk_exit_failure;
    return stats;
  }
  solve_and_evaluate(problem, planes.qp, rules, Method, cb, start, stats, norms);
  iterate_cutting_planes(problem, planes.qp, rules, Method, cb, start, stats, norms);
  return stats;
}

// One run of a path, with the cache size of the planes: from the zero rule while the planes hold no
// cut, from them otherwise; the planes then hold every cut of the run and its final weights.
template <typename Problem>
vesk_stats run_on_planes(Problem& problem, vesk_planes& planes, const vesk_settings& settings,
                         const common_callbacks& cb, double start) {
  vesk_settings rules = settings;
  rules.BufSize = planes.qp.capacity();
  weight_norms norms;
  const vesk_stats stats =
      planes.count == 0 ? run_cutting_planes(problem, planes.qp, rules, rules.Method, cb, start, norms)
                        : resume_cutting_planes(problem, planes, rules, rules.Method, cb, start, norms);
  planes.count = stats.nCutPlanes;
  planes.iterations = stats.nIter;
  planes.bound = problem.simplex_bound();
  planes.rule_sqnorm = norms.W_sqnorm;
  return stats;
}

}  // namespace cutting_plane
