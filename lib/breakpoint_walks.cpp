/*
 * Supplies the line searches with breakpoints and runs the walks over them. Worker slices leave
 * their entries as separate runs in shared arrays; these are either sorted in place, one run per
 * worker, and then drawn one at a time by a walk, or packed together in slice order. The upper
 * envelope turns a set of lines into the slopes and breakpoints of their maximum.
 */
#include "breakpoint_walks.h"

#include <limits>

namespace cutting_plane {

sorted_runs::sorted_runs(std::uint32_t slices) : runs_(slices), cursor_(slices), failed_(slices), slices_(slices) {}

bool sorted_runs::sort(const parallel_training& parallel, sort_fn sort, void* user_data, double* keys,
                       double* payload) {
  keys_ = keys;
  payload_ = payload;
  parallel.pool.run([&](std::uint32_t s) {
    // Rewinds the run, so a walk after this sort starts at its first entry. Each worker writes
    // only its own cursor, flag and run.
    cursor_[s] = runs_[s].first;
    failed_[s] = sort(keys + runs_[s].first, payload + runs_[s].first, runs_[s].size(), user_data) != 0;
  });
  return std::none_of(failed_.get(), failed_.get() + slices_, [](bool f) { return f; });
}

void sorted_runs::copy_run(std::uint32_t s, const std::uint32_t* from, std::uint32_t* to) const {
  std::uint32_t at = 0;
  // The destination follows from the lengths of the earlier runs alone, so workers can copy at
  // once without overlapping. All runs must be set before the first copy.
  for (std::uint32_t k = 0; k < s; ++k) at += runs_[k].size();
  std::copy(from + runs_[s].first, from + runs_[s].last, to + at);
}

std::uint32_t sorted_runs::join(double* keys, double* payload) const {
  std::uint32_t at = 0;
  for (std::uint32_t s = 0; s < slices_; ++s) {
    // Runs of 2 entries at 0 and 3 at 5 end up in 0 to 4, and 5 is returned. The recorded runs
    // keep their old positions.
    std::copy(keys + runs_[s].first, keys + runs_[s].last, keys + at);
    std::copy(payload + runs_[s].first, payload + runs_[s].last, payload + at);
    at += runs_[s].size();
  }
  return at;
}

}  // namespace cutting_plane

using cutting_plane::array_breakpoints;
using cutting_plane::binary_walk;
using cutting_plane::multiclass_walk;
using cutting_plane::sorted_runs;

// Needs n >= 1 and slopes in ascending order; segment_slopes needs room for n entries and
// breakpoints for n - 1.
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
      // Lines of equal slope were skipped, so the divisor is not zero. Slopes 0, 1, 2 with offsets
      // 0, -1, -4 cross the first line at 1 and 2, so the second takes over at 1 and the third at
      // 3.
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

double msvm_breakpoint_walk(double B0, double A, const double* positions, const double* jumps, std::uint32_t n) {
  return multiclass_walk(B0, A, array_breakpoints{positions, jumps, n});
}

double vesk_breakpoint_walk_sliced(double B, double A, const parallel_training& parallel, double* positions,
                                   double* slopes, const std::uint32_t* starts, const std::uint32_t* counts,
                                   sort_fn sort, void* user_data, int* status) {
  sorted_runs runs(parallel.pool.slices());
  *status = -1;
  // The status tells a failure from a genuine step of 0.
  if (!runs.allocated()) return 0.0;
  for (std::uint32_t s = 0; s < parallel.pool.slices(); ++s) runs.set(s, starts[s], counts[s]);
  if (!runs.sort(parallel, sort, user_data, positions, slopes)) return 0.0;
  *status = 0;
  return binary_walk(0.0, B, A, [&runs](double& p, double& v) { return runs.next(p, v); });
}
