#include "libvesk.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>

#include "dualkit_splx.h"
#include "vesk_output.h"
#include "vesk_platform.h"
#include "worker_pool.h"

namespace {

// Messages of the input checks (the caller reports exitflag -2 after them).
constexpr const char* msg_bad_method = "Error: the solver method must be 0 (cutting plane) or 1 (VESK).\n";
constexpr const char* msg_bad_constant = "Error: the regularization constant C must be a positive finite number.\n";
constexpr const char* msg_bad_label = "Error: every class label must be an integer from 1 to nY.\n";
constexpr const char* msg_no_forget = "Error: forgetting cuts (ForgetAfter > 0) needs a forget_cuts callback.\n";
// The stop of a run whose numbers left the range of a double (the run then ends with exitflag -2).
constexpr const char* msg_overflow =
    "Error: the numbers overflowed in iteration %u (a cutting plane's norm, Q_P or Q_D is not finite); scaling "
    "the features or a smaller C helps.\n";

constexpr std::uint32_t qp_max_iter = 10'000'000;
constexpr std::int8_t splx_exit_no_memory = -1;    // the QP's work storage could not be allocated
constexpr std::int8_t splx_exit_interrupted = -2;  // the settings' interrupted callback asked to stop
// The next cut is built this fraction of the remaining way from the line-search point towards the
// QP solution, so that it carries information the current rule does not.
constexpr double cut_lead = 0.1;

using vesk_platform::zeroed_array;

// value when cond holds, +0.0 otherwise, by masking its bits: the passes over the examples add such
// terms to their sums, and a branch there would be mispredicted about every other example. A sum
// that starts at +0.0 is never -0.0, so adding +0.0 leaves it exactly as it was.
inline double when(bool cond, double value) {
  return std::bit_cast<double>(std::bit_cast<std::uint64_t>(value) & (std::uint64_t{0} - std::uint64_t{cond}));
}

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

// The breakpoints of a threaded line search: slice s writes its own from the start of its range and
// sorts them on its worker; the walk then takes them from all slices in ascending order (an equal
// key from the lower slice first) and stops where the slope turns non-negative, without ordering
// the rest. The result depends on the slicing only.
class sorted_runs {
 public:
  explicit sorted_runs(std::uint32_t slices) : runs_(slices), cursor_(slices), failed_(slices), slices_(slices) {}
  bool allocated() const { return runs_ && cursor_ && failed_; }
  void set(std::uint32_t s, std::uint32_t first, std::uint32_t count) { runs_[s] = {first, first + count}; }

  // Sorts every run with `sort` (given user_data) on its own slice; false when a sort failed.
  bool sort(const parallel_training& parallel, sort_fn sort, void* user_data, double* keys, double* payload) {
    keys_ = keys;
    payload_ = payload;
    parallel.pool.run([&](std::uint32_t s) {
      cursor_[s] = runs_[s].first;
      failed_[s] = sort(keys + runs_[s].first, payload + runs_[s].first, runs_[s].size(), user_data) != 0;
    });
    return std::none_of(failed_.get(), failed_.get() + slices_, [](bool f) { return f; });
  }
  // Copies run s of `from` to `to` after the runs before it, so that the runs follow each other in
  // slice order.
  void copy_run(std::uint32_t s, const std::uint32_t* from, std::uint32_t* to) const {
    std::uint32_t at = 0;
    for (std::uint32_t k = 0; k < s; ++k) at += runs_[k].size();
    std::copy(from + runs_[s].first, from + runs_[s].last, to + at);
  }
  // Moves the runs of keys and payload to the front, one after the other in slice order; returns
  // their total length. (One run from the start, as in a serial pass, stays where it is.)
  std::uint32_t join(double* keys, double* payload) const {
    std::uint32_t at = 0;
    for (std::uint32_t s = 0; s < slices_; ++s) {
      std::copy(keys + runs_[s].first, keys + runs_[s].last, keys + at);
      std::copy(payload + runs_[s].first, payload + runs_[s].last, payload + at);
      at += runs_[s].size();
    }
    return at;
  }
  // The next breakpoint in ascending order; false when none is left.
  bool next(double& key, double& payload) {
    std::uint32_t best = slices_;
    for (std::uint32_t s = 0; s < slices_; ++s) {
      if (cursor_[s] < runs_[s].last && (best == slices_ || keys_[cursor_[s]] < keys_[cursor_[best]])) best = s;
    }
    if (best == slices_) return false;
    key = keys_[cursor_[best]];
    payload = payload_[cursor_[best]++];
    return true;
  }

 private:
  zeroed_array<index_range> runs_;
  zeroed_array<std::uint32_t> cursor_;
  zeroed_array<bool> failed_;
  std::uint32_t slices_;
  const double* keys_ = nullptr;
  const double* payload_ = nullptr;
};

// The slices of a threaded problem (1 when serial).
std::uint32_t slices_of(const common_callbacks& cb) { return cb.parallel != nullptr ? cb.parallel->pool.slices() : 1; }
std::uint32_t scratch_size(const common_callbacks& cb, std::uint32_t n) { return cb.parallel != nullptr ? n : 1; }

// The walks of the two line searches over breakpoints given one at a time by next(position,
// payload) in ascending order (see vesk_breakpoint_walk and msvm_breakpoint_walk).
// The binary walk from step t on, B being the slope after every breakpoint up to t.
template <typename Next>
double binary_walk(double t, double B, double A, Next next) {
  double position = 0.0;
  double slope = 0.0;
  while (B < 0.0 && next(position, slope)) {
    const double g = B + A * (position - t) + std::fabs(slope);
    if (g < 0.0) {
      t = position;
    } else {
      t = t + B * (t - position) / (g - B);
    }
    B = g;
  }
  return std::max(t, 0.0);
}

template <typename Next>
double multiclass_walk(double B0, double A, Next next) {
  if (!(B0 < 0.0)) return 0.0;
  double G = B0;
  double q = 0.0;
  double g_q = B0;
  double beta = 0.0;
  double jump = 0.0;
  bool any = false;
  while (next(beta, jump)) {
    any = true;
    const double g_before = G + A * beta;
    if (g_before >= 0.0) return (q * g_before - beta * g_q) / (g_before - g_q);
    G += jump;
    const double g_after = G + A * beta;
    if (g_after >= 0.0) return beta;
    q = beta;
    g_q = g_after;
  }
  return any ? beta : 0.0;
}

// next() over arrays of n breakpoints.
struct array_breakpoints {
  const double* positions;
  const double* payload;
  std::uint32_t n;
  std::uint32_t at = 0;
  bool operator()(double& position, double& value) {
    if (at == n) return false;
    position = positions[at];
    value = payload[at++];
    return true;
  }
};

common_callbacks common_of(const vesk_callbacks& c, const parallel_training* parallel) {
  return {c.compute_W, c.update_W, c.compute_output, c.sort, c.print, c.user_data, parallel, c.ranks, c.forget_cuts};
}
common_callbacks common_of(const msvm_callbacks& c, const parallel_training* parallel) {
  return {c.compute_W, c.update_W, c.compute_output, c.sort, c.print, c.user_data, parallel, nullptr, c.forget_cuts};
}

// The rank level of the combination of partial results: the sums of a rank's pass over its own
// examples become the sums over all ranks, added in rank order. A rank's partial starts from the
// value a serial pass starts from on rank 0 and from +0.0 elsewhere, as slice 0 and the later slices
// of the worker threads do. In one process every step is the identity, so the serial sums are left
// exactly as they are.
class rank_combiner {
 public:
  explicit rank_combiner(const vesk_rank_level* ranks) : ranks_(ranks) {}
  bool spread() const { return ranks_ != nullptr; }
  bool first_rank() const { return ranks_ == nullptr || ranks_->rank == 0; }
  double start(double first) const { return first_rank() ? first : 0.0; }
  template <std::size_t N>
  void sum(std::array<double, N>& values) const {
    if (ranks_ != nullptr) ranks_->sum(values.data(), N, ranks_->context);
  }
  // Whether every rank succeeded.
  bool all(bool ok) const {
    std::array<double, 1> failed{ok ? 0.0 : 1.0};
    sum(failed);
    return failed[0] == 0.0;
  }
  // Rank 0's value on every rank (the others add +0.0 to it), so that a decision taken on it, such
  // as the time limit, is the same everywhere.
  double rank0_value(double value) const {
    std::array<double, 1> v{start(value)};
    sum(v);
    return v[0];
  }
  // The fields of a partial that the ranks add (its over_ranks()), summed and put back.
  template <typename Partial>
  void sum_partial(Partial& partial) const {
    if (ranks_ == nullptr) return;
    auto values = partial.over_ranks();
    sum(values);
    partial.take_over_ranks(values);
  }

 private:
  const vesk_rank_level* ranks_;
};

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

// The QP over the cuts: maximise -0.5*a'Ha + b'a subject to a >= 0, sum(a) <= simplex_bound, solved
// as the minimisation of 0.5*a'Ha + f'a with f = -b in one inequality group, warm-started from the
// previous weights.
class cut_qp {
 public:
  explicit cut_qp(std::uint32_t capacity)
      : capacity_(capacity),
        gram_(static_cast<std::size_t>(capacity) * capacity),
        linear_(capacity),
        alpha_(capacity),
        group_(capacity),
        diag_(capacity),
        zero_runs_(capacity),
        kept_(capacity) {
    if (allocated()) std::fill_n(group_.get(), capacity, 1U);
  }
  cut_qp(const cut_qp&) = delete;
  cut_qp& operator=(const cut_qp&) = delete;

  bool allocated() const { return gram_ && linear_ && alpha_ && group_ && diag_ && zero_runs_ && kept_; }
  double* column(std::uint32_t k) const { return gram_.get() + static_cast<std::size_t>(k) * capacity_; }
  void set_offset(std::uint32_t k, double offset) const { linear_[k] = -offset; }
  // add_new_cut has written column k up to the diagonal: keep the diagonal and mirror it into row k.
  void complete_column(std::uint32_t k) const {
    const double* col = column(k);
    diag_[k] = col[k];
    zero_runs_[k] = 0;
    for (std::uint32_t j = 0; j < k; ++j) column(j)[k] = col[j];
  }
  splx_state solve(std::uint32_t n, double simplex_bound, double tol_abs, double tol_rel, const vesk_settings& rules) {
    const std::uint8_t inequality = 1;
    const splx_interrupt interrupt{rules.interrupted, rules.interrupt_context, qp_interrupt_sweeps};
    return dualkit_splx_solver(get_col, this, diag_.get(), linear_.get(), &simplex_bound, group_.get(), &inequality,
                               alpha_.get(), n, qp_max_iter, tol_abs, tol_rel, -vesk_platform::inf(), nullptr,
                               rules.interrupted != nullptr ? &interrupt : nullptr);
  }
  // Moves the first n weights into a simplex whose bound is `factor` times the old one.
  void scale_weights(std::uint32_t n, double factor) const {
    for (std::uint32_t k = 0; k < n; ++k) alpha_[k] *= factor;
  }
  std::uint32_t capacity() const { return capacity_; }
  std::uint32_t nonzero_weights(std::uint32_t n) const {
    return static_cast<std::uint32_t>(std::count_if(alpha_.get(), alpha_.get() + n, [](double a) { return a != 0.0; }));
  }
  const double* alpha() const { return alpha_.get(); }

  // After a solve over n cuts: counts for each cut the solves in a row that left its weight at zero,
  // lists (kept()) the cuts whose count is below `after` and returns how many they are.
  std::uint32_t list_cuts_in_use(std::uint32_t n, std::uint32_t after) const {
    std::uint32_t n_kept = 0;
    for (std::uint32_t k = 0; k < n; ++k) {
      zero_runs_[k] = alpha_[k] == 0.0 ? zero_runs_[k] + 1 : 0;
      if (zero_runs_[k] < after) kept_[n_kept++] = k;
    }
    return n_kept;
  }
  const std::uint32_t* kept() const { return kept_.get(); }
  // Of the first n cuts keeps the n_kept listed ones, moved down in their order. Every entry moves
  // to a position no later than its own, so ascending order never overwrites an entry still to be
  // read. The weights past the kept ones are cleared: a new cut starts from weight 0.
  void keep_listed(std::uint32_t n_kept, std::uint32_t n) const {
    for (std::uint32_t j = 0; j < n_kept; ++j) {
      const std::uint32_t from = kept_[j];
      const double* source = column(from);
      double* target = column(j);
      for (std::uint32_t i = 0; i < n_kept; ++i) target[i] = source[kept_[i]];
      linear_[j] = linear_[from];
      alpha_[j] = alpha_[from];
      diag_[j] = diag_[from];
      zero_runs_[j] = zero_runs_[from];
    }
    std::fill(alpha_.get() + n_kept, alpha_.get() + n, 0.0);
  }

 private:
  // The QP solver's column callback; context is the cut_qp.
  static const double* get_col(std::uint32_t k, void* context) { return static_cast<const cut_qp*>(context)->column(k); }

  std::uint32_t capacity_;
  zeroed_array<double> gram_;
  zeroed_array<double> linear_;
  zeroed_array<double> alpha_;
  zeroed_array<std::uint32_t> group_;
  zeroed_array<double> diag_;
  zeroed_array<std::uint32_t> zero_runs_;  // solves in a row that left each cut's weight at zero
  zeroed_array<std::uint32_t> kept_;       // scratch of list_cuts_in_use
};

// The record of a run that ends before any callback is called.
vesk_stats failed_before_start(const char* message) {
  if (message != nullptr) vesk_error("%s", message);
  vesk_stats stats{};
  stats.exitflag = vesk_exit_failure;
  return stats;
}

bool valid_constant(double C) { return C > 0.0 && C < vesk_platform::inf(); }

// Whether `value` is finite; if not, reports the overflow and ends the run as a failure. Once a
// norm or an objective value is infinite or NaN, every later QP is NaN and would run all its sweeps.
bool finite_or_stop(double value, vesk_stats& stats) {
  if (std::isfinite(value)) return true;
  vesk_error(msg_overflow, stats.nIter);
  stats.exitflag = vesk_exit_failure;
  return false;
}

// Exit flag after an iteration; each later rule overrides the earlier ones, a full buffer last.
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
  if (stats.nCutPlanes >= rules.BufSize) flag = vesk_exit_buffer_full;
  return flag;
}

// Cuts of weight zero add nothing to W, so dropping them leaves the QP's solution, Q_D and W as they
// are; only later QPs, which no longer hold them, may reach a lower Q_D than they would have.
void forget_idle_cuts(cut_qp& qp, std::uint32_t after, const common_callbacks& cb, vesk_stats& stats) {
  const std::uint32_t n_kept = qp.list_cuts_in_use(stats.nCutPlanes, after);
  if (n_kept == stats.nCutPlanes) return;
  cb.forget_cuts(qp.kept(), n_kept, stats.nCutPlanes, cb.user_data);
  qp.keep_listed(n_kept, stats.nCutPlanes);
  stats.nCutPlanes = n_kept;
}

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

// The QP weighs cut k with up to the simplex bound: its curvature terms reach bound^2*||a_k||^2.
bool curvature_fits(double bound, const cut_qp& qp, std::uint32_t k, vesk_stats& stats) {
  return finite_or_stop(bound * bound * qp.column(k)[k], stats);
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

// Compute_output into `out`, timed into output_time; false when the callback fails.
bool timed_output(const common_callbacks& cb, double* out, vesk_stats& stats) {
  scoped_timer timer(stats.output_time);
  return cb.compute_output(out, cb.user_data) == 0;
}

// ---- Binary problem ---------------------------------------------------------------------------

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

// Breakpoints sampled per rank and round by the walk over ranks, and the number left in the window
// that are gathered for the final walk: few enough to cost little to send, enough that one or two
// rounds reach it.
constexpr std::uint32_t rank_walk_samples = 32;
constexpr std::uint32_t rank_walk_gather_limit = 4096;

// The walk over the breakpoints of all ranks (vesk_breakpoint_walk_ranks). The window (lo, hi]
// holds the turning point: every breakpoint up to lo is passed with the slope still negative (B_lo
// is the slope after them), and the first breakpoint after which the slope is non-negative lies in
// the window, or there is none (hi = inf). Each rank keeps its breakpoints of the window at the
// front of its arrays, in their original order. A round takes as pivots from every rank the
// smallest breakpoint of its window and a few evenly spaced ones; the ranks sum, for every interval
// between pivots, the count, the slope magnitudes and the count at the interval's upper pivot,
// which tells every rank alike the interval where the slope turns.
class rank_walk {
 public:
  rank_walk(const vesk_rank_level& ranks, double B, double A, double* positions, double* slopes, std::uint32_t n)
      : ranks_(ranks),
        A_(A),
        B_lo_(B),
        positions_(positions),
        slopes_(slopes),
        n_(n),
        pivots_(std::size_t{rank_walk_samples + 1} * ranks.ranks),
        cells_(cell_values * (std::size_t{rank_walk_samples + 1} * ranks.ranks + 1)),
        final_positions_(rank_walk_gather_limit),
        final_slopes_(rank_walk_gather_limit) {}

  // Whether every rank has its scratch; also counts the window over the ranks.
  bool allocated_everywhere() {
    const bool ok = pivots_ && cells_ && final_positions_ && final_slopes_;
    std::array<double, 2> sums{ok ? 0.0 : 1.0, static_cast<double>(n_)};
    ranks_.sum(sums.data(), 2, ranks_.context);
    total_ = sums[1];
    return sums[0] == 0.0;
  }

  // One round; false once the window is small enough to gather or the step is known.
  bool narrow() {
    if (done_ || total_ <= rank_walk_gather_limit) return false;
    const std::uint32_t n_pivots = gather_pivots();
    const double* pivots = pivots_.get();
    double* cells = cells_.get();
    std::fill_n(cells, cell_values * (std::size_t{n_pivots} + 1), 0.0);
    for (std::uint32_t j = 0; j < n_; ++j) {
      const auto k = static_cast<std::uint32_t>(std::lower_bound(pivots, pivots + n_pivots, positions_[j]) - pivots);
      double* cell = cells + std::size_t{cell_values} * k;
      cell[0] += 1.0;
      cell[1] += std::fabs(slopes_[j]);
      cell[2] += when(k < n_pivots && positions_[j] == pivots[k], 1.0);
    }
    ranks_.sum(cells, cell_values * (n_pivots + 1), ranks_.context);
    take_interval(n_pivots);
    return !done_;
  }

  // The step: by the serial walk over the gathered window, sorted, or as a round found it. False
  // on every rank when the sort failed on one.
  bool finish(sort_fn sort, void* user_data, double* t) {
    *t = t_;
    if (done_) return true;
    const std::uint32_t count = ranks_.gather(positions_, n_, final_positions_.get(), ranks_.context);
    ranks_.gather(slopes_, n_, final_slopes_.get(), ranks_.context);
    std::array<double, 1> failed{sort(final_positions_.get(), final_slopes_.get(), count, user_data) != 0 ? 1.0 : 0.0};
    ranks_.sum(failed.data(), 1, ranks_.context);
    if (failed[0] != 0.0) return false;
    *t = binary_walk(lo_, B_lo_, A_, array_breakpoints{final_positions_.get(), final_slopes_.get(), count});
    return true;
  }

 private:
  static constexpr std::uint32_t cell_values = 3;  // count, slope magnitudes, count at the upper pivot

  // The pivots of a round, ascending and distinct. Every rank's smallest breakpoint is among them,
  // so the lowest interval holds only equal breakpoints and every round narrows the window.
  std::uint32_t gather_pivots() {
    std::array<double, rank_walk_samples + 1> samples{};
    std::uint32_t count = 0;
    if (n_ > 0) {
      samples[0] = *std::min_element(positions_, positions_ + n_);
      for (std::uint32_t k = 0; k < rank_walk_samples; ++k)
        samples[k + 1] = positions_[std::uint64_t{k} * n_ / rank_walk_samples];
      count = rank_walk_samples + 1;
    }
    double* pivots = pivots_.get();
    const std::uint32_t gathered = ranks_.gather(samples.data(), count, pivots, ranks_.context);
    std::sort(pivots, pivots + gathered);
    return static_cast<std::uint32_t>(std::unique(pivots, pivots + gathered) - pivots);
  }

  // Interval k is (pivot k-1, pivot k], pivot -1 being lo and pivot n_pivots inf. The first interval
  // after whose breakpoints the slope is non-negative becomes the window (the last one when there is
  // none). When all its breakpoints lie at its upper pivot they act as one breakpoint, and the step
  // is the walk's across it.
  void take_interval(std::uint32_t n_pivots) {
    const double* pivots = pivots_.get();
    const double* cells = cells_.get();
    double lo = lo_;
    double B = B_lo_;
    double passed = 0.0;
    std::uint32_t k = 0;
    for (; k < n_pivots; ++k) {
      const double slopes = passed + cells[cell_values * k + 1];
      const double g = B_lo_ + A_ * (pivots[k] - lo_) + slopes;
      if (g >= 0.0) break;
      passed = slopes;
      lo = pivots[k];
      B = g;
    }
    const double* cell = cells + std::size_t{cell_values} * k;
    const bool one_position = k < n_pivots && cell[0] == cell[2];
    const double hi = k < n_pivots ? pivots[k] : vesk_platform::inf();
    std::uint32_t kept = 0;
    for (std::uint32_t j = 0; j < n_; ++j) {
      positions_[kept] = positions_[j];
      slopes_[kept] = slopes_[j];
      kept += static_cast<std::uint32_t>(positions_[j] > lo && positions_[j] <= hi);
    }
    n_ = kept;
    total_ = cell[0];
    lo_ = lo;
    B_lo_ = B;
    t_ = lo;
    if (one_position) walk_tie(hi);
  }

  // The window's breakpoints all lie at hi: the serial walk passes the first of them (here the first
  // of the lowest rank that has any) and stops between lo and hi if the slope turns there, and at hi
  // otherwise, where the others leave it.
  void walk_tie(double hi) {
    double first_slope = 0.0;
    const std::uint32_t count = n_ > 0 ? 1 : 0;
    std::array<double, 1> own{n_ > 0 ? slopes_[0] : 0.0};
    double* firsts = pivots_.get();  // the pivots are no longer needed; one entry per rank fits
    if (ranks_.gather(own.data(), count, firsts, ranks_.context) > 0) first_slope = firsts[0];
    t_ = binary_walk(lo_, B_lo_, A_, array_breakpoints{&hi, &first_slope, 1});
    done_ = true;
  }

  const vesk_rank_level& ranks_;
  double A_;
  double lo_ = 0.0;
  double B_lo_;
  double* positions_;
  double* slopes_;
  std::uint32_t n_;       // this rank's breakpoints in the window
  double total_ = 0.0;    // all ranks' breakpoints in the window
  bool done_ = false;
  double t_ = 0.0;        // the step when done_, else lo
  zeroed_array<double> pivots_;
  zeroed_array<double> cells_;
  zeroed_array<double> final_positions_;
  zeroed_array<double> final_slopes_;
};

// ---- Multi-class problem -----------------------------------------------------------------------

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

// The message of settings that every solver refuses, or null.
const char* settings_rejection(const vesk_settings& settings, const common_callbacks& cb) {
  if (settings.Method > 1) return msg_bad_method;
  return settings.ForgetAfter > 0 && cb.forget_cuts == nullptr ? msg_no_forget : nullptr;
}

// The message of a bad input of the one-constant binary solvers, or null.
const char* one_constant_rejection(double C, const vesk_settings& settings, const common_callbacks& cb) {
  const char* rejection = settings_rejection(settings, cb);
  return rejection != nullptr ? rejection : !valid_constant(C) ? msg_bad_constant : nullptr;
}

// The message of a bad input of the multi-class solvers, or null.
const char* multiclass_rejection(double C, const double* data_y, std::uint32_t nY, std::uint32_t nData,
                                 const vesk_settings& settings, const common_callbacks& cb) {
  const char* rejection = one_constant_rejection(C, settings, cb);
  return rejection == nullptr && !labels_in_range(data_y, nY, nData) ? msg_bad_label : rejection;
}

// Runs `solve` unless `rejection` names a bad input (the buffers of the run are released inside
// `solve`); vesk_time of the returned record counts from entry to return.
template <typename Solve>
vesk_stats run_checked(double start, const char* rejection, Solve solve) {
  vesk_stats stats = rejection != nullptr ? failed_before_start(rejection) : solve();
  stats.vesk_time = get_time() - start;
  return stats;
}

}  // namespace

// ---- Paths over several constants --------------------------------------------------------------

// What a path keeps between its runs; the cuts themselves stay in the caller's cut buffer.
struct vesk_planes {
  explicit vesk_planes(std::uint32_t capacity) : qp(capacity) {}
  cut_qp qp;
  std::uint32_t count = 0;   // cuts in slots 0 .. count-1, with their Gram matrix, offsets and weights
  std::uint32_t iterations = 0;  // iterations of the path so far
  double bound = 0.0;        // the simplex bound the weights were solved for
  double rule_sqnorm = 0.0;  // ||W||^2 (bias included) of the rule the last run left in the state
};

namespace {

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

}  // namespace

vesk_planes* vesk_planes_create(std::uint32_t BufSize) {
  auto planes = std::make_unique<vesk_planes>(BufSize);
  return planes->qp.allocated() ? planes.release() : nullptr;
}

void vesk_planes_destroy(vesk_planes* planes) { const std::unique_ptr<vesk_planes> owned(planes); }

std::uint32_t vesk_planes_count(const vesk_planes* planes) { return planes->count; }

std::uint32_t vesk_planes_iterations(const vesk_planes* planes) { return planes->iterations; }

std::uint32_t msvm_upper_envelope(const double* slopes, const double* offsets, std::uint32_t n,
                                  double* segment_slopes, double* breakpoints) {
  // Left of every crossing the flattest line dominates; among equally flat lines the highest.
  std::uint32_t current = 0;
  for (std::uint32_t j = 1; j < n && slopes[j] == slopes[0]; ++j) {
    if (offsets[j] > offsets[current]) current = j;
  }
  std::uint32_t n_segments = 0;
  segment_slopes[n_segments++] = slopes[current];
  for (;;) {
    std::uint32_t first_later = current + 1;
    while (first_later < n && slopes[first_later] == slopes[current]) ++first_later;
    // The steeper line that crosses the current one first takes over there.
    double crossing = std::numeric_limits<double>::infinity();
    std::uint32_t next = n;
    for (std::uint32_t j = first_later; j < n; ++j) {
      const double t_j = (offsets[j] - offsets[current]) / (slopes[current] - slopes[j]);
      if (t_j < crossing) {
        crossing = t_j;
        next = j;
      }
    }
    if (next == n) return n_segments;
    breakpoints[n_segments - 1] = crossing;
    segment_slopes[n_segments++] = slopes[next];
    current = next;
  }
}

double vesk_breakpoint_walk(double B, double A, const double* positions, const double* slopes, std::uint32_t n) {
  return binary_walk(0.0, B, A, array_breakpoints{positions, slopes, n});
}

bool vesk_breakpoint_walk_ranks(const vesk_rank_level& ranks, double B, double A, double* positions, double* slopes,
                                std::uint32_t n, sort_fn sort, void* user_data, double* t) {
  rank_walk walk(ranks, B, A, positions, slopes, n);
  if (!walk.allocated_everywhere()) return false;
  while (walk.narrow()) {
  }
  return walk.finish(sort, user_data, t);
}

double msvm_breakpoint_walk(double B0, double A, const double* positions, const double* jumps, std::uint32_t n) {
  return multiclass_walk(B0, A, array_breakpoints{positions, jumps, n});
}

double vesk_breakpoint_walk_sliced(double B, double A, const parallel_training& parallel, double* positions,
                                   double* slopes, const std::uint32_t* starts, const std::uint32_t* counts,
                                   sort_fn sort, void* user_data, int* status) {
  sorted_runs runs(parallel.pool.slices());
  *status = -1;
  if (!runs.allocated()) return 0.0;
  for (std::uint32_t s = 0; s < parallel.pool.slices(); ++s) runs.set(s, starts[s], counts[s]);
  if (!runs.sort(parallel, sort, user_data, positions, slopes)) return 0.0;
  *status = 0;
  return binary_walk(0.0, B, A, [&runs](double& p, double& v) { return runs.next(p, v); });
}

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
