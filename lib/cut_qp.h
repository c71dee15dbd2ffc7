// The QP over the cutting planes that every solver solves once per iteration: their Gram matrix,
// offsets and weights, the count of solves that left each weight at zero, and the removal of idle
// cuts. Allocates its storage once, at construction; reaches the QP solver (dualkit_splx) only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dualkit_splx.h"
#include "solver_contract.h"
#include "vesk_platform.h"

namespace cutting_plane {

using vesk_platform::zeroed_array;

constexpr std::int8_t splx_exit_no_memory = -1;    // the QP's work storage could not be allocated
constexpr std::int8_t splx_exit_interrupted = -2;  // the settings' interrupted callback asked to stop

// The QP over the cuts: maximise -0.5*a'Ha + b'a subject to a >= 0, sum(a) <= simplex_bound, solved
// as the minimisation of 0.5*a'Ha + f'a with f = -b in one inequality group, warm-started from the
// previous weights.
class cut_qp {
 public:
  explicit cut_qp(std::uint32_t capacity);
  cut_qp(const cut_qp&) = delete;
  cut_qp& operator=(const cut_qp&) = delete;

  bool allocated() const { return gram_ && linear_ && alpha_ && group_ && diag_ && zero_runs_ && kept_; }
  double* column(std::uint32_t k) const { return gram_.get() + static_cast<std::size_t>(k) * capacity_; }
  void set_offset(std::uint32_t k, double offset) const { linear_[k] = -offset; }
  // add_new_cut has written column k up to the diagonal: keep the diagonal and mirror it into row k.
  void complete_column(std::uint32_t k) const;
  splx_state solve(std::uint32_t n, double simplex_bound, double tol_abs, double tol_rel, const vesk_settings& rules);
  // Moves the first n weights into a simplex whose bound is `factor` times the old one.
  void scale_weights(std::uint32_t n, double factor) const;
  std::uint32_t capacity() const { return capacity_; }
  std::uint32_t nonzero_weights(std::uint32_t n) const;
  const double* alpha() const { return alpha_.get(); }

  // After a solve over n cuts: counts for each cut the solves in a row that left its weight at zero,
  // lists (kept()) the cuts whose count is below `after` and returns how many they are.
  std::uint32_t list_cuts_in_use(std::uint32_t n, std::uint32_t after) const;
  const std::uint32_t* kept() const { return kept_.get(); }
  // Of the first n cuts keeps the n_kept listed ones, moved down in their order. Every entry moves
  // to a position no later than its own, so ascending order never overwrites an entry still to be
  // read. The weights past the kept ones are cleared: a new cut starts from weight 0.
  void keep_listed(std::uint32_t n_kept, std::uint32_t n) const;

 private:
  // The QP solver's column callback; context is the cut_qp.
  static const double* get_col(std::uint32_t k, void* context);

  std::uint32_t capacity_;
  zeroed_array<double> gram_;
  zeroed_array<double> linear_;
  zeroed_array<double> alpha_;
  zeroed_array<std::uint32_t> group_;
  zeroed_array<double> diag_;
  zeroed_array<std::uint32_t> zero_runs_;  // solves in a row that left each cut's weight at zero
  zeroed_array<std::uint32_t> kept_;       // scratch of list_cuts_in_use
};

}  // namespace cutting_plane
