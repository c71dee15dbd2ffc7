// The walks of the two line searches over their breakpoints, the breakpoints of a threaded line
// search sorted slice by slice, and the branch-free term that the passes over the examples add.
// Nothing here knows of cuts or of the training data; only sorted_runs allocates, at construction.
//
// The functions outside the namespace are the walks as the tests call them; the solvers use the
// templates inside it.
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>

#include "solver_contract.h"
#include "vesk_platform.h"
#include "worker_pool.h"

// Upper envelope of the n >= 1 lines offsets[j] + t*slopes[j], given in ascending order of slope.
// Writes the slopes of its segments from left to right (strictly ascending) to segment_slopes and
// the breakpoints between consecutive segments (ascending) to breakpoints; both need room for n
// entries. Returns the number of segments (one more than the number of breakpoints).
std::uint32_t msvm_upper_envelope(const double* slopes, const double* offsets, std::uint32_t n,
                                  double* segment_slopes, double* breakpoints);

// Binary walk: with B the slope of the objective just after t = 0, A the curvature of its quadratic
// part and n loss breakpoints in (0, inf) sorted ascending (slopes[j] the loss slope of breakpoint j,
// whose magnitude the slope of the objective gains there), returns the step t >= 0. Where the
// slope turns non-negative between two breakpoints it interpolates linearly between the slope
// after the earlier one and the slope after the later one (jump included); it stops at the last
// breakpoint if the slope is still negative there; 0 when B >= 0.
double vesk_breakpoint_walk(double B, double A, const double* positions, const double* slopes, std::uint32_t n);

// Multi-class walk: B0 is the slope just before t = 0, positions (>= 0, ascending) and jumps the
// breakpoints of the summed losses. Returns the zero of the slope B0 + A*t + (jumps passed): on a
// linear piece, or the breakpoint whose jump crosses zero; the last breakpoint if the slope is
// still negative after it; 0 when B0 >= 0 or there are no breakpoints.
double msvm_breakpoint_walk(double B0, double A, const double* positions, const double* jumps, std::uint32_t n);

// The binary walk of a threaded line search: slice s of the pool holds counts[s] breakpoints from
// starts[s] on (any order), which are sorted on the slices with `sort` (given user_data) and walked
// in ascending order as far as the walk goes. The same t as vesk_breakpoint_walk on the fully
// sorted breakpoints (equal positions in another order may round B differently). *status is 0, or
// -1 when a sort failed or memory ran out (t is then 0).
double vesk_breakpoint_walk_sliced(double B, double A, const parallel_training& parallel, double* positions,
                                   double* slopes, const std::uint32_t* starts, const std::uint32_t* counts,
                                   sort_fn sort, void* user_data, int* status);

namespace cutting_plane {

using vesk_platform::zeroed_array;

// value when cond holds, +0.0 otherwise, by masking its bits: the passes over the examples add such
// terms to their sums, and a branch there would be mispredicted about every other example. A sum
// that starts at +0.0 is never -0.0, so adding +0.0 leaves it exactly as it was.
inline double when(bool cond, double value) {
  return std::bit_cast<double>(std::bit_cast<std::uint64_t>(value) & (std::uint64_t{0} - std::uint64_t{cond}));
}

// The breakpoints of a threaded line search: slice s writes its own from the start of its range and
// sorts them on its worker; the walk then takes them from all slices in ascending order (an equal
// key from the lower slice first) and stops where the slope turns non-negative, without ordering
// the rest. The result depends on the slicing only.
class sorted_runs {
 public:
  explicit sorted_runs(std::uint32_t slices);
  bool allocated() const { return runs_ && cursor_ && failed_; }
  void set(std::uint32_t s, std::uint32_t first, std::uint32_t count) { runs_[s] = {first, first + count}; }

  // Sorts every run with `sort` (given user_data) on its own slice; false when a sort failed.
  bool sort(const parallel_training& parallel, sort_fn sort, void* user_data, double* keys, double* payload);
  // Copies run s of `from` to `to` after the runs before it, so that the runs follow each other in
  // slice order.
  void copy_run(std::uint32_t s, const std::uint32_t* from, std::uint32_t* to) const;
  // Moves the runs of keys and payload to the front, one after the other in slice order; returns
  // their total length. (One run from the start, as in a serial pass, stays where it is.)
  std::uint32_t join(double* keys, double* payload) const;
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

}  // namespace cutting_plane
