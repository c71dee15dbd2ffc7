#include "rank_walk.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>

#include "breakpoint_walks.h"
#include "vesk_platform.h"

namespace {

using cutting_plane::array_breakpoints;
using cutting_plane::binary_walk;
using cutting_plane::when;
using vesk_platform::zeroed_array;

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

}  // namespace

bool vesk_breakpoint_walk_ranks(const vesk_rank_level& ranks, double B, double A, double* positions, double* slopes,
                                std::uint32_t n, sort_fn sort, void* user_data, double* t) {
  rank_walk walk(ranks, B, A, positions, slopes, n);
  if (!walk.allocated_everywhere()) return false;
  while (walk.narrow()) {
  }
  return walk.finish(sort, user_data, t);
}
