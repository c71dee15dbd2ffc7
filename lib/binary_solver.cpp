#include "binary_solver.h"

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "breakpoint_walks.h"
#include "cutting_plane_loop.h"
#include "rank_walk.h"
#include "vesk_platform.h"
#include "worker_pool.h"

namespace {

using namespace cutting_plane;

// The combination step of every pass of the binary solver over its examples, at both levels:
// pass(slice, range, partial) runs slice by slice on the worker threads and the partials are added
// in slice order (combine_in_slice_order), then the ranks add theirs in rank order. Slice 0 of
// rank 0 starts from `first`, every other partial from `zero`; with one thread in one process this
// is the serial pass over all examples from `first`.
template <typename Partial, typename Pass>
Partial combine_passes(const common_callbacks& cb, std::uint32_t nData, Partial first, Partial zero, Pass pass) {
  const rank_combiner ranks(cb.ranks);
  Partial total = ranks.first_rank() ? first : zero;
  if (cb.parallel == nullptr) {
    pass(0, index_range{0, nData}, total);
  } else {
    total = combine_in_slice_order(cb.parallel->pool, cb.parallel->examples, total, zero, pass);
  }
  ranks.sum_partial(total);
  return total;
}

// One constant C: the loss of example i is C*max(0, 1 - m_i), the QP simplex is sum(alpha) <= C.
struct common_constant {
  double C;
  double target(std::uint32_t) const { return 1.0; }
  double loss_weight() const { return C; }
  double simplex_bound() const { return C; }
};

// Per-example constants folded into the data, so outputs are u_i = C_i*m_i: the loss of example i is
// max(0, C_i - u_i), a cut's offset sums the C_i of its examples and the simplex is sum(alpha) <= 1.
struct per_example_constants {
  const double* C;
  double target(std::uint32_t i) const { return C[i]; }
  double loss_weight() const { return 1.0; }
  double simplex_bound() const { return 1.0; }
};

// Binary evaluation step. With p_i the previous and o_i the new output, Method 1 minimises along the
// segment
//
//   Q_P(t) = 0.5*||oldW + t (W - oldW)||^2 + sum_i max(0, c_i + t s_i),
//   c_i = w*(target_i - p_i),  s_i = w*(p_i - o_i)        (w = C, or 1 with folded constants)
//
// whose quadratic part has slope B + t A with A = ||W - oldW||^2, B = <oldW, W - oldW>. Loss terms
// active just after t = 0 add their slope to B; every breakpoint t_i = -c_i/s_i in (0, inf) raises
// the slope by |s_i|. Only when B < 0 is there anything to search: the breakpoints are sorted and
// walked (vesk_breakpoint_walk).
template <typename Constants>
class binary_problem {
 public:
  static constexpr bool times_first_print = false;

  binary_problem(Constants constants, std::uint32_t nData, add_new_cut_fn add_new_cut, const common_callbacks& cb)
      : constants_(constants),
        nData_(nData),
        add_new_cut_(add_new_cut),
        cb_(cb),
        ranks_(cb.ranks),
        cut_list_(nData),
        outputs_(nData),
        previous_(nData),
        break_positions_(nData),
        break_slopes_(nData),
        cut_scratch_(scratch_size(cb, nData)),
        runs_(slices_of(cb)) {}

  bool allocated() const {
    return cut_list_ && outputs_ && previous_ && break_positions_ && break_slopes_ && cut_scratch_ && runs_.allocated();
  }

  // At W = 0 every margin is 0: every example is in the first cut and counts as an error.
  vesk_stats zero_rule_record() {
    double targets = 0.0;
    for (std::uint32_t i = 0; i < nData_; ++i) {
      cut_list_[i] = i;
      targets += constants_.target(i);
    }
    std::array<double, 2> sums{targets, static_cast<double>(nData_)};
    ranks_.sum(sums);
    cut_len_ = nData_;
    cut_offset_ = sums[0];
    vesk_stats stats{};
    stats.nTrnErrors = static_cast<std::uint32_t>(sums[1]);
    stats.Q_P = constants_.loss_weight() * sums[0];
    return stats;
  }

  double next_cut_offset() const { return cut_offset_; }
  int add_cut(double* H_col, std::uint32_t k) { return add_new_cut_(H_col, cut_list_.get(), cut_len_, k, cb_.user_data); }
  double simplex_bound() const { return constants_.simplex_bound(); }
  static double qp_tol_abs(const vesk_settings&) { return 0.0; }

  bool evaluate(std::uint8_t Method, weight_norms& norms, vesk_stats& stats) {
    if (Method == 0) {
      if (!timed_output(cb_, outputs_.get(), stats)) return false;
      const double* o = outputs_.get();
      account([o](std::uint32_t i) { return o[i]; }, [o](std::uint32_t i) { return o[i]; }, norms, stats);
      return true;
    }
    return line_search(norms, stats);
  }

  // The outputs of the rule in the training state, which the first line search takes as the
  // previous ones when a run starts from a rule carried over.
  bool read_rule_outputs(vesk_stats& stats) { return timed_output(cb_, outputs_.get(), stats); }

 private:
  bool line_search(weight_norms& norms, vesk_stats& stats) {
    const double A = norms.W_sqnorm - 2.0 * norms.W_dot_oldW + norms.oldW_sqnorm;
    double B = norms.W_dot_oldW - norms.oldW_sqnorm;
    previous_.swap(outputs_);  // the outputs become the previous ones; compute_output fills the other array
    if (!timed_output(cb_, outputs_.get(), stats)) return false;

    const double* p = previous_.get();
    const double* o = outputs_.get();
    double t = 0.0;
    bool walked = true;
    const break_sums sums = combine_passes(cb_, nData_, break_sums{B, 0}, break_sums{0.0, 0},
                                           [this](std::uint32_t s, index_range r, break_sums& part) {
                                             part.count = find_breakpoints(r, part.B);
                                             runs_.set(s, r.first, part.count);
                                           });
    B = sums.B;
    if (B < 0.0) {
      scoped_timer timer(stats.sort_time);
      if (cb_.ranks != nullptr) {
        const std::uint32_t n_breaks = runs_.join(break_positions_.get(), break_slopes_.get());
        walked = vesk_breakpoint_walk_ranks(*cb_.ranks, B, A, break_positions_.get(), break_slopes_.get(), n_breaks,
                                            cb_.sort, cb_.user_data, &t);
      } else if (cb_.parallel == nullptr) {
        if (cb_.sort(break_positions_.get(), break_slopes_.get(), sums.count, cb_.user_data) != 0) return false;
        t = vesk_breakpoint_walk(B, A, break_positions_.get(), break_slopes_.get(), sums.count);
      } else {
        if (!runs_.sort(*cb_.parallel, cb_.sort, cb_.user_data, break_positions_.get(), break_slopes_.get())) return false;
        t = binary_walk(0.0, B, A, [this](double& position, double& slope) { return runs_.next(position, slope); });
      }
    }
    if (!walked) return false;
    const double t_cut = t + cut_lead * (1.0 - t);
    norms.W_sqnorm = cb_.update_W(t, cb_.user_data);
    account([p, o, t_cut](std::uint32_t i) { return (1.0 - t_cut) * p[i] + t_cut * o[i]; },
            [p, o, t](std::uint32_t i) { return (1.0 - t) * p[i] + t * o[i]; }, norms, stats);
    return true;
  }

  // The breakpoints of the examples r, written from break position r.first on; the slopes that count
  // just after t = 0 are added to B. Without branches: a breakpoint is always written and counted
  // only when it lies ahead, and a slope that does not count adds +0.0 to B (which can change only
  // the sign of a zero B, and a zero B is not walked). An example whose slope is 0 (or NaN) never
  // counts: its loss does not change along the line. Returns the number of breakpoints.
  std::uint32_t find_breakpoints(index_range r, double& B) {
    const double* p = previous_.get();
    const double* o = outputs_.get();
    double* positions = break_positions_.get() + r.first;
    double* slopes = break_slopes_.get() + r.first;
    std::uint32_t n_breaks = 0;
    for (std::uint32_t i = r.first; i < r.last; ++i) {
      const double c = constants_.loss_weight() * (constants_.target(i) - p[i]);
      const double s = constants_.loss_weight() * (p[i] - o[i]);
      const double t_i = -c / s;
      const bool falling = s < 0.0;
      const bool rising = s > 0.0;
      const bool ahead = t_i > 0.0;
      const bool behind = t_i <= 0.0;  // not !ahead: a NaN position is neither
      positions[n_breaks] = t_i;
      slopes[n_breaks] = s;
      n_breaks += static_cast<std::uint32_t>((falling | rising) & ahead);
      B += when((falling & ahead) | (rising & behind), s);
    }
    return n_breaks;
  }

  struct break_sums {
    double B;
    std::uint32_t count;  // this rank's own breakpoints
    break_sums& operator+=(const break_sums& other) {
      B += other.B;
      count += other.count;
      return *this;
    }
    std::array<double, 1> over_ranks() const { return {B}; }
    void take_over_ranks(const std::array<double, 1>& sums) { B = sums[0]; }
  };

  struct account_sums {
    double offset;
    double xi;
    std::uint32_t cut_len;
    std::uint32_t errors;
    account_sums& operator+=(const account_sums& other) {
      offset += other.offset;
      xi += other.xi;
      cut_len += other.cut_len;
      errors += other.errors;
      return *this;
    }
    // The cut's list, and so its length, stays this rank's own.
    std::array<double, 3> over_ranks() const { return {offset, xi, static_cast<double>(errors)}; }
    void take_over_ranks(const std::array<double, 3>& sums) {
      offset = sums[0];
      xi = sums[1];
      errors = static_cast<std::uint32_t>(sums[2]);
    }
  };

  // One pass over the examples: the next cut takes every example whose output at the cut point is
  // at most its target (a margin of exactly 1 enters without loss); the margins of the rule replace
  // the outputs and give the loss, the errors and Q_P. Threaded, each slice lists its examples from
  // the start of its range in a scratch list, and the lists are then joined in slice order.
  template <typename CutOutput, typename RuleOutput>
  void account(CutOutput cut_output, RuleOutput rule_output, const weight_norms& norms, vesk_stats& stats) {
    const account_sums zero{0.0, 0.0, 0, 0};
    const bool threaded = cb_.parallel != nullptr;
    const account_sums sums =
        combine_passes(cb_, nData_, zero, zero, [&](std::uint32_t s, index_range r, account_sums& part) {
          account_range(r, threaded ? cut_scratch_.get() + r.first : cut_list_.get(), cut_output, rule_output, part);
          runs_.set(s, r.first, part.cut_len);
        });
    if (threaded) cb_.parallel->pool.run([this](std::uint32_t s) { runs_.copy_run(s, cut_scratch_.get(), cut_list_.get()); });
    cut_len_ = sums.cut_len;
    cut_offset_ = sums.offset;
    stats.nTrnErrors = sums.errors;
    stats.Q_P = 0.5 * norms.W_sqnorm + constants_.loss_weight() * sums.xi;
  }

  // The pass of account over the examples r, listing the cut's examples from cut_list on. Without
  // branches, as in the line search.
  template <typename CutOutput, typename RuleOutput>
  void account_range(index_range r, std::uint32_t* cut_list, CutOutput cut_output, RuleOutput rule_output,
                     account_sums& sums) {
    std::uint32_t cut_len = sums.cut_len;
    std::uint32_t errors = sums.errors;
    double offset = sums.offset;
    double xi = sums.xi;
    for (std::uint32_t i = r.first; i < r.last; ++i) {
      const double target = constants_.target(i);
      const bool in_cut = cut_output(i) <= target;
      cut_list[cut_len] = i;
      cut_len += static_cast<std::uint32_t>(in_cut);
      offset += when(in_cut, target);
      const double m = rule_output(i);
      outputs_[i] = m;
      xi += when(m <= target, target - m);
      errors += static_cast<std::uint32_t>(m <= 0.0);
    }
    sums = {offset, xi, cut_len, errors};
  }

  Constants constants_;
  std::uint32_t nData_;
  add_new_cut_fn add_new_cut_;
  const common_callbacks& cb_;
  rank_combiner ranks_;
  zeroed_array<std::uint32_t> cut_list_;
  zeroed_array<double> outputs_;
  zeroed_array<double> previous_;
  zeroed_array<double> break_positions_;
  zeroed_array<double> break_slopes_;
  zeroed_array<std::uint32_t> cut_scratch_;  // threaded: the slices' lists before they are joined
  sorted_runs runs_;                         // threaded: the slices' breakpoints, or cut lists
  std::uint32_t cut_len_ = 0;
  double cut_offset_ = 0.0;
};

template <typename Constants>
vesk_stats solve_binary(Constants constants, std::uint32_t nData, const vesk_settings& rules, std::uint8_t Method,
                        add_new_cut_fn add_new_cut, const common_callbacks& cb, double start) {
  cut_qp qp(rules.BufSize);
  binary_problem<Constants> problem(constants, nData, add_new_cut, cb);
  if (!rank_combiner(cb.ranks).all(qp.allocated() && problem.allocated())) return failed_before_start(nullptr);
  return run_cutting_planes(problem, qp, rules, Method, cb, start);
}

}  // namespace

vesk_stats svm_vesk_solver(double C, std::uint32_t nData, const vesk_settings& settings,
                           const vesk_callbacks& callbacks) {
  const double start = get_time();
  const common_callbacks cb = common_of(callbacks, settings.parallel);
  const char* rejection = one_constant_rejection(C, settings, cb);
  return run_checked(start, rejection, [&] {
    return solve_binary(common_constant{C}, nData, settings, settings.Method, callbacks.add_new_cut, cb,
                        start);
  });
}

vesk_stats svm_vesk_solver_difC(const double* C, std::uint32_t nData, const vesk_settings& settings,
                                const vesk_callbacks& callbacks) {
  const double start = get_time();
  const common_callbacks cb = common_of(callbacks, settings.parallel);
  const char* rejection = settings_rejection(settings, cb);
  return run_checked(start, rejection, [&] {
    return solve_binary(per_example_constants{C}, nData, settings, settings.Method, callbacks.add_new_cut,
                        cb, start);
  });
}

vesk_stats svm_vesk_solver_path(double C, vesk_planes* planes, std::uint32_t nData, const vesk_settings& settings,
                                const vesk_callbacks& callbacks) {
  const double start = get_time();
  const common_callbacks cb = common_of(callbacks, settings.parallel);
  const char* rejection = one_constant_rejection(C, settings, cb);
  return run_checked(start, rejection, [&] {
    binary_problem<common_constant> problem(common_constant{C}, nData, callbacks.add_new_cut, cb);
    if (!problem.allocated()) return failed_before_start(nullptr);
    return run_on_planes(problem, *planes, settings, cb, start);
  });
}
