#include "multiclass_solver.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "breakpoint_walks.h"
#include "cutting_plane_loop.h"
#include "vesk_output.h"
#include "vesk_platform.h"
#include "worker_pool.h"

namespace {

using namespace cutting_plane;

constexpr const char* msg_bad_label = "Error: every class label must be an integer from 1 to nY.\n";

// The class other than `own` with the highest score (classes in increasing order, a later class
// replaces the best only if strictly higher), or `own` when there is no other class.
template <typename Score>
std::uint32_t best_rival(std::uint32_t nY, std::uint32_t own, Score score) {
  std::uint32_t best = own;
  double best_score = 0.0;
  for (std::uint32_t j = 0; j < nY; ++j) {
    if (j == own) continue;
    const double s = score(j);
    if (best == own || s > best_score) {
      best = j;
      best_score = s;
    }
  }
  return best;
}

// Multi-class evaluation step. With scores r_ij and y_i the own class, the loss of example i is
//
//   max(0, max_{j != y_i} 1 + r_ij - r_iy_i).
//
// Method 1 writes it along W(t) as the upper envelope of nY lines c_ij + t s_ij,
//   c_ij = C (delta_ij + p_ij - p_iy_i),   s_ij = C ((o_ij - p_ij) - (o_iy_i - p_iy_i)),
// (delta_ij = 1 for j != y_i; the own class gives the zero line). Each example adds the slope of
// its envelope just before t = 0 to B0 and its breakpoints at t >= 0, with their slope jumps, to a
// common list; after one sort the walk puts t at the zero of B0 + A t + (jumps passed).
class multiclass_problem {
 public:
  static constexpr bool times_first_print = true;

  multiclass_problem(double C, const double* data_y, std::uint32_t nY, std::uint32_t nData,
                     msvm_add_new_cut_fn add_new_cut, const common_callbacks& cb)
      : C_(C),
        data_y_(data_y),
        nY_(nY),
        nData_(nData),
        add_new_cut_(add_new_cut),
        cb_(cb),
        cut_class_(nData),
        scores_(per_class(nData)),
        previous_(per_class(nData)),
        line_slopes_(per_class(nData)),
        line_offsets_(per_class(nData)),
        envelope_breaks_(std::size_t{nY} * slices_of(cb)),
        envelope_slopes_(std::size_t{nY} * slices_of(cb)),
        break_positions_(per_class(nData)),
        break_jumps_(per_class(nData)),
        runs_(slices_of(cb)) {}

  bool allocated() const {
    return cut_class_ && scores_ && previous_ && line_slopes_ && line_offsets_ && envelope_breaks_ &&
           envelope_slopes_ && break_positions_ && break_jumps_ && runs_.allocated();
  }

  // At W = 0 every class ties: each example is an error and is cut against the first class that
  // is not its own. With a single class there is no rival, no loss and no error.
  vesk_stats zero_rule_record() {
    std::uint32_t contributing = 0;
    for (std::uint32_t i = 0; i < nData_; ++i) {
      const std::uint32_t own = own_class(i);
      cut_class_[i] = nY_ < 2 ? own : (own == 0 ? 1 : 0);
      if (cut_class_[i] != own) ++contributing;
    }
    cut_offset_ = contributing;
    vesk_stats stats{};
    stats.nTrnErrors = contributing;
    stats.Q_P = C_ * static_cast<double>(contributing);
    return stats;
  }

  double next_cut_offset() const { return cut_offset_; }
  int add_cut(double* H_col, std::uint32_t k) { return add_new_cut_(H_col, cut_class_.get(), k, cb_.user_data); }
  double simplex_bound() const { return C_; }
  static double qp_tol_abs(const vesk_settings& rules) { return 0.5 * rules.TolAbs; }

  bool evaluate(std::uint8_t Method, weight_norms& norms, vesk_stats& stats) {
    if (Method == 0) {
      if (!timed_output(cb_, scores_.get(), stats)) return false;
      pass_over_examples(false, 1.0, 1.0, norms, stats);
      return true;
    }
    return line_search(norms, stats);
  }

  // As binary_problem::read_rule_outputs, with the scores of every class.
  bool read_rule_outputs(vesk_stats& stats) { return timed_output(cb_, scores_.get(), stats); }

 private:
  std::size_t per_class(std::uint32_t n) const { return static_cast<std::size_t>(n) * nY_; }
  std::uint32_t own_class(std::uint32_t i) const { return static_cast<std::uint32_t>(data_y_[i]) - 1; }

  bool line_search(weight_norms& norms, vesk_stats& stats) {
    const double A = norms.W_sqnorm - 2.0 * norms.W_dot_oldW + norms.oldW_sqnorm;
    double B0 = norms.W_dot_oldW - norms.oldW_sqnorm;
    previous_.swap(scores_);  // the scores become the previous ones; compute_output fills the other array
    if (!timed_output(cb_, scores_.get(), stats)) return false;

    double t = 0.0;
    if (cb_.parallel == nullptr) {
      envelope_sums sums{B0, 0, 0};
      envelope_breakpoints({0, nData_}, 0, sums);
      if (sums.failed != 0) return false;
      {
        scoped_timer timer(stats.sort_time);
        if (cb_.sort(break_positions_.get(), break_jumps_.get(), sums.count, cb_.user_data) != 0) return false;
      }
      t = msvm_breakpoint_walk(sums.B0, A, break_positions_.get(), break_jumps_.get(), sums.count);
    } else {
      const envelope_sums sums = combine_in_slice_order(
          cb_.parallel->pool, cb_.parallel->examples, envelope_sums{B0, 0, 0}, envelope_sums{0.0, 0, 0},
          [this](std::uint32_t s, index_range r, envelope_sums& part) {
            envelope_breakpoints(r, s, part);
            runs_.set(s, static_cast<std::uint32_t>(per_class(r.first)), part.count);
          });
      if (sums.failed != 0) return false;
      scoped_timer timer(stats.sort_time);
      if (!runs_.sort(*cb_.parallel, cb_.sort, cb_.user_data, break_positions_.get(), break_jumps_.get())) return false;
      t = multiclass_walk(sums.B0, A, [this](double& beta, double& jump) { return runs_.next(beta, jump); });
    }
    const double t_cut = t + cut_lead * (1.0 - t);
    norms.W_sqnorm = cb_.update_W(t, cb_.user_data);
    pass_over_examples(true, t, t_cut, norms, stats);
    return true;
  }

  struct envelope_sums {
    double B0;
    std::uint32_t count;
    std::uint32_t failed;  // sorts that failed
    envelope_sums& operator+=(const envelope_sums& other) {
      B0 += other.B0;
      count += other.count;
      failed += other.failed;
      return *this;
    }
  };

  // The envelopes of the examples r (with the envelope scratch of slice `scratch`): their slopes
  // just before t = 0 added to sums.B0, their breakpoints written from break position nY*r.first on
  // and counted in sums.count; sums.failed counts a failed sort, after which the pass stops.
  void envelope_breakpoints(index_range r, std::uint32_t scratch, envelope_sums& sums) {
    double* envelope_breaks = envelope_breaks_.get() + per_class(scratch);
    double* envelope_slopes = envelope_slopes_.get() + per_class(scratch);
    double* positions = break_positions_.get() + per_class(r.first);
    double* jumps = break_jumps_.get() + per_class(r.first);
    double B0 = sums.B0;
    std::uint32_t n_breaks = 0;
    for (std::uint32_t i = r.first; i < r.last; ++i) {
      const std::uint32_t own = own_class(i);
      const double* p = previous_.get() + per_class(i);
      const double* o = scores_.get() + per_class(i);
      double* slopes = line_slopes_.get() + per_class(i);
      double* offsets = line_offsets_.get() + per_class(i);
      for (std::uint32_t j = 0; j < nY_; ++j) {
        const double delta = j != own ? 1.0 : 0.0;
        offsets[j] = C_ * (delta + p[j] - p[own]);
        slopes[j] = C_ * ((o[j] - p[j]) - (o[own] - p[own]));
      }
      if (cb_.sort(slopes, offsets, nY_, cb_.user_data) != 0) {
        ++sums.failed;
        break;
      }
      const std::uint32_t n_segments = msvm_upper_envelope(slopes, offsets, nY_, envelope_slopes, envelope_breaks);
      std::uint32_t a = 0;
      while (a + 1 < n_segments && !(envelope_breaks[a] >= 0.0)) ++a;
      B0 += envelope_slopes[a];
      for (std::uint32_t k = a; k + 1 < n_segments; ++k) {
        positions[n_breaks] = envelope_breaks[k];
        jumps[n_breaks] = envelope_slopes[k + 1] - envelope_slopes[k];
        ++n_breaks;
      }
    }
    sums.B0 = B0;
    sums.count += n_breaks;
  }

  struct pass_sums {
    double xi;
    std::uint32_t contributing;
    std::uint32_t errors;
    pass_sums& operator+=(const pass_sums& other) {
      xi += other.xi;
      contributing += other.contributing;
      errors += other.errors;
      return *this;
    }
  };

  // One pass over the examples. Along the line, the rule's scores become (1-t) p + t o and the next
  // cut is built at the scores u of t_cut; otherwise (Method 0) both use the scores just computed.
  // An example is cut against its best rival when 1 + u_best - u_own > 0.
  void pass_over_examples(bool along_line, double t, double t_cut, const weight_norms& norms, vesk_stats& stats) {
    const pass_sums zero{0.0, 0, 0};
    pass_sums sums = zero;
    const auto pass = [&](std::uint32_t, index_range r, pass_sums& part) { pass_range(r, along_line, t, t_cut, part); };
    if (cb_.parallel == nullptr) {
      pass(0, {0, nData_}, sums);
    } else {
      sums = combine_in_slice_order(cb_.parallel->pool, cb_.parallel->examples, zero, zero, pass);
    }
    cut_offset_ = sums.contributing;
    stats.nTrnErrors = sums.errors;
    stats.Q_P = 0.5 * norms.W_sqnorm + C_ * sums.xi;
  }

  void pass_range(index_range r, bool along_line, double t, double t_cut, pass_sums& sums) {
    std::uint32_t contributing = sums.contributing;
    std::uint32_t errors = sums.errors;
    double xi = sums.xi;
    for (std::uint32_t i = r.first; i < r.last; ++i) {
      const std::uint32_t own = own_class(i);
      const double* p = previous_.get() + per_class(i);
      double* r_i = scores_.get() + per_class(i);
      const auto rule_score = [r_i](std::uint32_t j) { return r_i[j]; };
      if (along_line) {
        cut_class_[i] =
            cut_against(own, [p, r_i, t_cut](std::uint32_t j) { return (1.0 - t_cut) * p[j] + t_cut * r_i[j]; });
        for (std::uint32_t j = 0; j < nY_; ++j) r_i[j] = (1.0 - t) * p[j] + t * r_i[j];
      } else {
        cut_class_[i] = cut_against(own, rule_score);
      }
      if (cut_class_[i] != own) ++contributing;
      const std::uint32_t best = best_rival(nY_, own, rule_score);
      if (best == own) continue;
      if (r_i[best] >= r_i[own]) ++errors;
      xi += std::max(0.0, 1.0 + r_i[best] - r_i[own]);
    }
    sums = {xi, contributing, errors};
  }

  template <typename Score>
  std::uint32_t cut_against(std::uint32_t own, Score score) const {
    const std::uint32_t best = best_rival(nY_, own, score);
    return best != own && 1.0 + score(best) - score(own) > 0.0 ? best : own;
  }

  double C_;
  const double* data_y_;
  std::uint32_t nY_;
  std::uint32_t nData_;
  msvm_add_new_cut_fn add_new_cut_;
  const common_callbacks& cb_;
  zeroed_array<std::uint32_t> cut_class_;
  zeroed_array<double> scores_;
  zeroed_array<double> previous_;
  zeroed_array<double> line_slopes_;
  zeroed_array<double> line_offsets_;
  zeroed_array<double> envelope_breaks_;
  zeroed_array<double> envelope_slopes_;
  zeroed_array<double> break_positions_;
  zeroed_array<double> break_jumps_;
  sorted_runs runs_;  // threaded: the slices' breakpoints
  double cut_offset_ = 0.0;
};

bool labels_in_range(const double* data_y, std::uint32_t nY, std::uint32_t nData) {
  const double upper = static_cast<double>(nY) + 1.0;
  return std::all_of(data_y, data_y + nData, [upper](double y) { return y >= 1.0 && y < upper; });
}

// The message of a bad input of the multi-class solvers, or null.
const char* multiclass_rejection(double C, const double* data_y, std::uint32_t nY, std::uint32_t nData,
                                 const vesk_settings& settings, const common_callbacks& cb) {
  const char* rejection = one_constant_rejection(C, settings, cb);
  return rejection == nullptr && !labels_in_range(data_y, nY, nData) ? msg_bad_label : rejection;
}

}  // namespace

vesk_stats msvm_vesk_solver(double C, const double* data_y, std::uint32_t nY, std::uint32_t nData,
                            const vesk_settings& settings, const msvm_callbacks& callbacks) {
  const double start = get_time();
  const common_callbacks cb = common_of(callbacks, settings.parallel);
  const char* rejection = multiclass_rejection(C, data_y, nY, nData, settings, cb);
  return run_checked(start, rejection, [&] {
    cut_qp qp(settings.BufSize);
    multiclass_problem problem(C, data_y, nY, nData, callbacks.add_new_cut, cb);
    if (!qp.allocated() || !problem.allocated()) return failed_before_start(nullptr);
    return run_cutting_planes(problem, qp, settings, settings.Method, cb, start);
  });
}

vesk_stats msvm_vesk_solver_path(double C, vesk_planes* planes, const double* data_y, std::uint32_t nY,
                                 std::uint32_t nData, const vesk_settings& settings, const msvm_callbacks& callbacks) {
  const double start = get_time();
  const common_callbacks cb = common_of(callbacks, settings.parallel);
  const char* rejection = multiclass_rejection(C, data_y, nY, nData, settings, cb);
  return run_checked(start, rejection, [&] {
    multiclass_problem problem(C, data_y, nY, nData, callbacks.add_new_cut, cb);
    if (!problem.allocated()) return failed_before_start(nullptr);
    return run_on_planes(problem, *planes, settings, cb, start);
  });
}
