/*
 * Keeps the Gram matrix, linear terms and weights of the cuts in step as cuts come and go. A
 * column is written from outside and mirrored by complete_column before solve updates the weights
 * in place. keep_listed then compacts by the list that list_cuts_in_use left.
 */
#include "cut_qp.h"

#include <algorithm>
#include <cstddef>

namespace cutting_plane {

constexpr std::uint32_t qp_max_iter = 10'000'000;

cut_qp::cut_qp(std::uint32_t capacity)
    : capacity_(capacity),
      gram_(static_cast<std::size_t>(capacity) * capacity),
      linear_(capacity),
      alpha_(capacity),
      group_(capacity),
      diag_(capacity),
      zero_runs_(capacity),
      kept_(capacity) {
  // One group number for all cuts puts them under the single sum bound.
  if (allocated()) std::fill_n(group_.get(), capacity, 1U);
}

void cut_qp::complete_column(std::uint32_t k) const {
  const double* col = column(k);
  diag_[k] = col[k];
  // A slot freed by keep_listed can still hold an older cut's count.
  zero_runs_[k] = 0;
  // For k = 2 this fills entry 2 of columns 0 and 1, since get_col hands out full columns.
  for (std::uint32_t j = 0; j < k; ++j) column(j)[k] = col[j];
}

splx_state cut_qp::solve(std::uint32_t n, double simplex_bound, double tol_abs, double tol_rel,
                         const vesk_settings& rules) {
  const std::uint8_t inequality = 1;
  const splx_interrupt interrupt{rules.interrupted, rules.interrupt_context, qp_interrupt_sweeps};
  return dualkit_splx_solver(get_col, this, diag_.get(), linear_.get(), &simplex_bound, group_.get(), &inequality,
                             alpha_.get(), n, qp_max_iter, tol_abs, tol_rel, -vesk_platform::inf(), nullptr,
                             rules.interrupted != nullptr ? &interrupt : nullptr);
}

void cut_qp::scale_weights(std::uint32_t n, double factor) const {
  for (std::uint32_t k = 0; k < n; ++k) alpha_[k] *= factor;
}

std::uint32_t cut_qp::nonzero_weights(std::uint32_t n) const {
  return static_cast<std::uint32_t>(std::count_if(alpha_.get(), alpha_.get() + n, [](double a) { return a != 0.0; }));
}

std::uint32_t cut_qp::list_cuts_in_use(std::uint32_t n, std::uint32_t after) const {
  std::uint32_t n_kept = 0;
  for (std::uint32_t k = 0; k < n; ++k) {
    // With after = 2, a cut at zero in two solves running counts 1, then 2, and is left out; a
    // non-zero weight restarts the count.
    zero_runs_[k] = alpha_[k] == 0.0 ? zero_runs_[k] + 1 : 0;
    if (zero_runs_[k] < after) kept_[n_kept++] = k;
  }
  return n_kept;
}

void cut_qp::keep_listed(std::uint32_t n_kept, std::uint32_t n) const {
  for (std::uint32_t j = 0; j < n_kept; ++j) {
    const std::uint32_t from = kept_[j];
    const double* source = column(from);
    double* target = column(j);
    // Rows shrink with the columns: if cuts 0 and 2 stay, column 1 becomes entries 0 and 2 of old
    // column 2.
    for (std::uint32_t i = 0; i < n_kept; ++i) target[i] = source[kept_[i]];
    linear_[j] = linear_[from];
    alpha_[j] = alpha_[from];
    diag_[j] = diag_[from];
    zero_runs_[j] = zero_runs_[from];
  }
  std::fill(alpha_.get() + n_kept, alpha_.get() + n, 0.0);
}

const double* cut_qp::get_col(std::uint32_t k, void* context) {
  return static_cast<const cut_qp*>(context)->column(k);
}

}  // namespace cutting_plane
