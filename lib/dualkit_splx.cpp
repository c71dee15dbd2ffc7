#include "dualkit_splx.h"

#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <limits>
#include <memory>
#include <span>

namespace {

constexpr double infinity = std::numeric_limits<double>::infinity();

struct calloc_deleter {
  void operator()(void* p) const { std::free(p); }
};

template <typename T>
using calloc_ptr = std::unique_ptr<T[], calloc_deleter>;

// Zeroed storage of count entries; never asks calloc for zero bytes, so an empty problem is no failure.
template <typename T>
calloc_ptr<T> calloc_entries(std::size_t count) {
  return calloc_ptr<T>(static_cast<T*>(std::calloc(count > 0 ? count : 1, sizeof(T))));
}

// The members of every group in increasing variable order, stored back to back: group k's list
// occupies members[start[k] .. start[k+1]). n entries in all, whatever the number of groups.
struct group_lists {
  calloc_ptr<std::uint32_t> start;
  calloc_ptr<std::uint32_t> members;

  std::span<const std::uint32_t> of(std::uint32_t k) const {
    return {members.get() + start[k], members.get() + start[k + 1]};
  }
};

// The working storage of one call; null members mean the allocation failed.
struct splx_work {
  std::uint32_t m = 0;
  calloc_ptr<double> slack;
  group_lists lists;
  calloc_ptr<double> grad;
};

// The column callback with its context.
struct column_source {
  splx_get_col_fn fn;
  void* context;
  const double* operator()(std::uint32_t i) const { return fn(i, context); }
};

std::uint32_t count_groups(const std::uint32_t* group, std::uint32_t n) {
  std::uint32_t m = 0;
  for (std::uint32_t i = 0; i < n; ++i) m = group[i] > m ? group[i] : m;
  return m;
}

// Fills the member lists and sets each slack to b_k minus the weight already in an inequality group.
bool build_groups(splx_work& w, const double* b, const std::uint32_t* group, const std::uint8_t* ineq,
                  const double* x, std::uint32_t n) {
  w.slack = calloc_entries<double>(w.m);
  w.lists.start = calloc_entries<std::uint32_t>(std::size_t{w.m} + 1);
  w.lists.members = calloc_entries<std::uint32_t>(n);
  auto fill = calloc_entries<std::uint32_t>(w.m);
  if (!w.slack || !w.lists.start || !w.lists.members || !fill) return false;

  for (std::uint32_t i = 0; i < n; ++i) ++w.lists.start[group[i]];
  for (std::uint32_t k = 0; k < w.m; ++k) w.lists.start[k + 1] += w.lists.start[k];
  for (std::uint32_t k = 0; k < w.m; ++k) w.slack[k] = b[k];
  for (std::uint32_t i = 0; i < n; ++i) {
    const std::uint32_t k = group[i] - 1;
    w.lists.members[w.lists.start[k] + fill[k]++] = i;
    if (ineq[k] != 0) w.slack[k] -= x[i];
  }
  return true;
}

// g = Hx + f, adding the columns of the non-zero coordinates in index order.
void init_gradient(double* g, const column_source& get_col, const double* f, const double* x, std::uint32_t n) {
  for (std::uint32_t i = 0; i < n; ++i) {
    g[i] += f[i];
    if (x[i] > 0) {
      const double* col = get_col(i);
      for (std::uint32_t j = 0; j < n; ++j) g[j] += x[i] * col[j];
    }
  }
}

// 0.5*sum (f_i + sign*g_i)*x_i: the objective for sign = +1, -0.5*x'Hx for sign = -1.
double half_weighted_sum(const double* f, const double* g, const double* x, std::uint32_t n, double sign) {
  double s = 0;
  for (std::uint32_t i = 0; i < n; ++i) s += (f[i] + sign * g[i]) * x[i];
  return 0.5 * s;
}

// Both of them in one pass, each summed in index order as half_weighted_sum sums it.
struct objective_pair {
  double primal;
  double minus_half_xHx;
};
objective_pair objective_and_curvature(const double* f, const double* g, const double* x, std::uint32_t n) {
  double plus = 0;
  double minus = 0;
  for (std::uint32_t i = 0; i < n; ++i) {
    plus += (f[i] + 1.0 * g[i]) * x[i];
    minus += (f[i] + -1.0 * g[i]) * x[i];
  }
  return {0.5 * plus, 0.5 * minus};
}

// What a sweep first reads of a group: sum of x_i*g_i in list order, and u, the first member with
// the smallest gradient.
struct group_scan {
  double sum = 0;
  std::uint32_t u = 0;
};
group_scan scan_group(std::span<const std::uint32_t> members, const double* x, const double* g) {
  group_scan scan{0, members[0]};
  for (std::uint32_t i : members) {
    scan.sum += x[i] * g[i];
    if (g[i] < g[scan.u]) scan.u = i;
  }
  return scan;
}

// The Lagrangian bound: -0.5*x'Hx plus, per group, b_k times the smallest gradient of its members
// (capped at 0 for an inequality group, whose slack may take the weight). Nothing changes x or g
// between this bound and the first group of the next sweep, so the pass over the first group's
// gradients also yields that group's scan (into first_scan, when given).
double lagrangian_dual(const splx_work& w, double minus_half_xHx, const double* b, const std::uint8_t* ineq,
                       const double* x, group_scan* first_scan) {
  const double* g = w.grad.get();
  double dual = minus_half_xHx;
  for (std::uint32_t k = 0; k < w.m; ++k) {
    const auto members = w.lists.of(k);
    double gmin = infinity;
    if (k == 0 && first_scan != nullptr && !members.empty()) {
      group_scan scan{0, members[0]};
      for (std::uint32_t i : members) {
        gmin = g[i] < gmin ? g[i] : gmin;
        scan.sum += x[i] * g[i];
        if (g[i] < g[scan.u]) scan.u = i;
      }
      *first_scan = scan;
    } else {
      for (std::uint32_t i : members) gmin = g[i] < gmin ? g[i] : gmin;
    }
    dual += b[k] * (ineq[k] != 0 && gmin > 0 ? 0.0 : gmin);
  }
  return dual;
}

// The best step of a group: moving weight between two coordinates predicts a decrease of score.
struct candidate {
  double score = -infinity;
  double tau = 0;
  bool found() const { return score > -infinity; }
  // Offers the move num/den (den > 0); kept only if strictly better, so the first best wins ties.
  bool offer(double num, double den) {
    const double s = den <= num ? num - 0.5 * den : num * num / den;
    if (!(s > score)) return false;
    score = s;
    tau = std::fmin(num / den, 1.0);
    return true;
  }
};

// A move along which the objective is linear (zero curvature) and decreasing: the whole step is best.
// Such moves are taken only when no curved move qualifies, so that zero or duplicate columns (a cut
// whose examples cancel) cannot leave a group with a gap that no sweep ever closes.
struct flat_move {
  double num = 0;
  bool found() const { return num > 0; }
  bool offer(double n) {
    if (!(n > num)) return false;
    num = n;
    return true;
  }
};

void add_scaled_column(double* g, double step, const double* col, std::uint32_t n) {
  for (std::uint32_t j = 0; j < n; ++j) g[j] += step * col[j];
}

// All members have a positive gradient: the best of them gives weight back to the slack.
double move_to_slack(splx_work& w, std::uint32_t k, const column_source& get_col, const double* diag_H, double* x,
                     std::uint32_t n) {
  double* g = w.grad.get();
  candidate best;
  flat_move flat;
  std::uint32_t v = 0;
  std::uint32_t flat_v = 0;
  for (std::uint32_t i : w.lists.of(k)) {
    if (!(x[i] > 0)) continue;
    const double den = x[i] * x[i] * diag_H[i];
    const double num = x[i] * g[i];
    if (den > 0) {
      if (best.offer(num, den)) v = i;
    } else if (den == 0 && flat.offer(num)) {
      flat_v = i;
    }
  }
  if (!best.found()) {
    if (!flat.found()) return 0;
    best = {flat.num, 1.0};
    v = flat_v;
  }
  const double step = best.tau * x[v];
  w.slack[k] += step;
  x[v] -= step;
  add_scaled_column(g, -step, get_col(v), n);
  return best.score;
}

// Weight flows into u, the member of smallest gradient, from the best other member or from the slack.
double move_to_member(splx_work& w, std::uint32_t k, std::uint32_t u, bool is_ineq, const column_source& get_col,
                      const double* diag_H, double* x, std::uint32_t n) {
  double* g = w.grad.get();
  const double* col_u = get_col(u);
  candidate best;
  flat_move flat;
  std::uint32_t v = 0;
  std::uint32_t flat_v = 0;
  for (std::uint32_t i : w.lists.of(k)) {
    if (i == u || !(x[i] > 0)) continue;
    const double den = x[i] * x[i] * (diag_H[u] - 2 * col_u[i] + diag_H[i]);
    const double num = x[i] * (g[i] - g[u]);
    if (den > 0) {
      if (best.offer(num, den)) v = i;
    } else if (den == 0 && flat.offer(num)) {
      flat_v = i;
    }
  }
  double& slack = w.slack[k];
  bool from_slack = false;
  if (is_ineq && slack > 0) {
    const double den = slack * slack * diag_H[u];
    const double num = -slack * g[u];
    if (den > 0) {
      from_slack = best.offer(num, den);
    } else if (!best.found() && den == 0 && num > flat.num) {
      flat.num = num;
      from_slack = true;
    }
  }
  if (!best.found()) {
    if (!flat.found()) return 0;
    best = {flat.num, 1.0};
    v = flat_v;
  }
  if (from_slack) {
    const double step = best.tau * slack;
    x[u] += step;
    slack -= step;
    add_scaled_column(g, step, col_u, n);
    return best.score;
  }
  const double step = best.tau * x[v];
  x[u] += step;
  x[v] -= step;
  const double* col_v = get_col(v);
  for (std::uint32_t j = 0; j < n; ++j) g[j] += step * (col_u[j] - col_v[j]);
  return best.score;
}

}  // namespace

// Each sweep visits the groups in order. For group k with gradient g = Hx + f, its share of the gap is
//   delta_k = sum_i x_i*g_i - b_k*min(g_u, 0 if an inequality group)
// and, when it exceeds both tolerances divided by m, weight moves between the pair of coordinates
// (a member or the slack) that predicts the largest decrease of the objective. After the sweep,
//   primal = 0.5*x'Hx + f'x,  dual = -0.5*x'Hx + sum_k b_k*min_i g_i (capped at 0 for inequalities),
// and the gap primal - dual is the sum of the shares.
splx_state dualkit_splx_solver(splx_get_col_fn get_col_fn, void* context, const double* diag_H, const double* f,
                               const double* b, const std::uint32_t* group, const std::uint8_t* ineq, double* x,
                               std::uint32_t n, std::uint32_t MaxIter, double TolAbs, double TolRel, double QPThreshold,
                               splx_report_fn report, const splx_interrupt* interrupt) {
  const column_source get_col{get_col_fn, context};
  splx_state state{0, infinity, -infinity, -1};
  splx_work w;
  w.m = count_groups(group, n);
  if (!build_groups(w, b, group, ineq, x, n)) return state;
  w.grad = calloc_entries<double>(n);
  if (!w.grad) return state;
  double* g = w.grad.get();
  init_gradient(g, get_col, f, x, n);

  state.primal = half_weighted_sum(f, g, x, n, 1.0);
  state.exitflag = 100;
  if (report != nullptr) {
    state.dual = lagrangian_dual(w, half_weighted_sum(f, g, x, n, -1.0), b, ineq, x, nullptr);
    report(state);
  }

  const double m = w.m;
  group_scan first_scan;
  bool first_scanned = false;  // first_scan holds the first group's scan of the current x and g
  for (;;) {
    ++state.nIter;
    for (std::uint32_t k = 0; k < w.m; ++k) {
      const auto members = w.lists.of(k);
      if (members.empty()) continue;  // a caller error; never read past the lists
      const group_scan scan = k == 0 && first_scanned ? first_scan : scan_group(members, x, g);
      const double sum = scan.sum;
      const std::uint32_t u = scan.u;
      const bool is_ineq = ineq[k] != 0;
      const bool to_slack = is_ineq && g[u] > 0;
      const double delta = to_slack ? sum : sum - b[k] * g[u];
      if (!(delta > TolAbs / m && delta > TolRel * std::fabs(state.primal) / m)) continue;
      state.primal -= to_slack ? move_to_slack(w, k, get_col, diag_H, x, n)
                               : move_to_member(w, k, u, is_ineq, get_col, diag_H, x, n);
    }

    const objective_pair objective = objective_and_curvature(f, g, x, n);
    state.primal = objective.primal;
    state.dual = lagrangian_dual(w, objective.minus_half_xHx, b, ineq, x, &first_scan);
    first_scanned = true;
    if (report != nullptr) report(state);

    const double gap = state.primal - state.dual;
    if (gap <= TolRel * std::fabs(state.primal)) {
      state.exitflag = 1;
    } else if (gap <= TolAbs) {
      state.exitflag = 2;
    } else if (state.primal <= QPThreshold) {
      state.exitflag = 3;
    } else if (state.nIter >= MaxIter) {
      state.exitflag = 0;
    } else if (interrupt != nullptr && state.nIter % interrupt->every == 0 &&
               interrupt->requested(interrupt->context) != 0) {
      state.exitflag = -2;
    } else {
      continue;
    }
    return state;
  }
}
