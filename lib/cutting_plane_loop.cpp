/*
 * Supplies the checks and bookkeeping around the cutting-plane iterations. Bad settings are turned
 * into messages before a run, and during it the helpers write their verdict to the shared record,
 * whose non-zero exitflag ends the loop. Dropping idle cuts changes the QP, the caller's buffer
 * and the record's cut count together.
 */
#include "cutting_plane_loop.h"

#include <cmath>

namespace cutting_plane {

namespace {

// Messages of the input checks (the caller reports exitflag -2 after them).
constexpr const char* msg_bad_method = "Error: the solver method must be 0 (cutting plane) or 1 (VESK).\n";
constexpr const char* msg_bad_constant = "Error: the regularization constant C must be a positive finite number.\n";
constexpr const char* msg_no_forget = "Error: forgetting cuts (ForgetAfter > 0) needs a forget_cuts callback.\n";
// The stop of a run whose numbers left the range of a double (the run then ends with exitflag -2).
constexpr const char* msg_overflow =
    "Error: the numbers overflowed in iteration %u (a cutting plane's norm, Q_P or Q_D is not finite); scaling "
    "the features or a smaller C helps.\n";

}  // namespace

common_callbacks common_of(const vesk_callbacks& c, const parallel_training* parallel) {
  return {c.compute_W, c.update_W, c.compute_output, c.sort, c.print, c.user_data, parallel, c.ranks, c.forget_cuts};
}
// The multi-class callbacks carry no ranks, so the time limit is judged on the local clock.
common_callbacks common_of(const msvm_callbacks& c, const parallel_training* parallel) {
  return {c.compute_W, c.update_W, c.compute_output, c.sort, c.print, c.user_data, parallel, nullptr, c.forget_cuts};
}

vesk_stats failed_before_start(const char* message) {
  if (message != nullptr) vesk_error("%s", message);
  vesk_stats stats{};
  stats.exitflag = vesk_exit_failure;
  return stats;
}

// NaN fails the first comparison and is refused too.
bool valid_constant(double C) { return C > 0.0 && C < vesk_platform::inf(); }

bool finite_or_stop(double value, vesk_stats& stats) {
  if (std::isfinite(value)) return true;
  vesk_error(msg_overflow, stats.nIter);
  stats.exitflag = vesk_exit_failure;
  return false;
}

// With Q_P = 10, Q_D = 9.95, TolAbs = 0 and TolRel = 0.01, the gap 0.05 is within 0.1 and gives
// the relative-tolerance flag.
std::int8_t stopping_flag(const vesk_stats& stats, const vesk_settings& rules) {
  const double gap = stats.Q_P - stats.Q_D;
  std::int8_t flag = 0;
  if (gap <= rules.TolAbs) {
    flag = vesk_exit_tol_abs;
  } else if (gap <= rules.TolRel * std::fabs(stats.Q_P)) {
    flag = vesk_exit_tol_rel;
  }
  if (stats.Q_P <= rules.QPBound) flag = vesk_exit_qp_bound;
  if (stats.vesk_time >= rules.MaxTime) flag = vesk_exit_max_time;
  // The next cut would go into slot nCutPlanes, so the loop must not go on once the count reaches
  // BufSize.
  if (stats.nCutPlanes >= rules.BufSize) flag = vesk_exit_buffer_full;
  return flag;
}

// Runs between the QP and compute_W, so that compute_W sees weights and cuts in the same new
// order. The dropped weights are zero, which leaves the rule unchanged. The callback and
// keep_listed both need the old count, hence nCutPlanes changes last.
void forget_idle_cuts(cut_qp& qp, std::uint32_t after, const common_callbacks& cb, vesk_stats& stats) {
  const std::uint32_t n_kept = qp.list_cuts_in_use(stats.nCutPlanes, after);
  if (n_kept == stats.nCutPlanes) return;
  cb.forget_cuts(qp.kept(), n_kept, stats.nCutPlanes, cb.user_data);
  qp.keep_listed(n_kept, stats.nCutPlanes);
  stats.nCutPlanes = n_kept;
}

// A bound of 1e3 and a squared norm of 1e303 give 1e309, beyond a double, and stop the run before
// the QP sees them.
bool curvature_fits(double bound, const cut_qp& qp, std::uint32_t k, vesk_stats& stats) {
  return finite_or_stop(bound * bound * qp.column(k)[k], stats);
}

bool timed_output(const common_callbacks& cb, double* out, vesk_stats& stats) {
  scoped_timer timer(stats.output_time);
  return cb.compute_output(out, cb.user_data) == 0;
}

const char* settings_rejection(const vesk_settings& settings, const common_callbacks& cb) {
  if (settings.Method > 1) return msg_bad_method;
  // forget_idle_cuts calls the callback without a null test and relies on this check.
  return settings.ForgetAfter > 0 && cb.forget_cuts == nullptr ? msg_no_forget : nullptr;
}

const char* one_constant_rejection(double C, const vesk_settings& settings, const common_callbacks& cb) {
  const char* rejection = settings_rejection(settings, cb);
  // A fault in the settings is reported ahead of a bad constant.
  return rejection != nullptr ? rejection : !valid_constant(C) ? msg_bad_constant : nullptr;
}

}  // namespace cutting_plane
