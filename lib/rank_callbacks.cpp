/*
 * Combines the ranks' partial cuts and blocks of W through the level's callbacks. A dense cut is
 * summed whole before storing; a sparse one is summed by blocks, so each rank's products are
 * partial until H_col is summed too. The ranks must make the same sequence of level calls, so none
 * may return early alone.
 */
#include "rank_callbacks.h"

#include <algorithm>
#include <array>

#include "data_callbacks.h"
#include "rank_combiner.h"
#include "threaded_callbacks.h"

namespace {

// Zeroes the entries of n outside this rank's block.
void clear_others(const vesk_rank_level& level, double* values, std::uint32_t n) {
  // With n = 10 and 4 ranks, rank 1 owns entries 2 to 4, so 0 to 1 and 5 to 9 are zeroed.
  const index_range own = rank_block(n, level.rank, level.ranks);
  std::fill(values, values + own.first, 0.0);
  std::fill(values + own.last, values + n, 0.0);
}

}  // namespace

void rank_sum_block(const vesk_rank_level& level, double* values, std::uint32_t n) {
  if (level.sum_block != nullptr) return level.sum_block(values, n, level.context);
  level.sum(values, n, level.context);
  clear_others(level, values, n);
}

void rank_share_blocks(const vesk_rank_level& level, double* values, std::uint32_t n) {
  if (level.share_blocks != nullptr) return level.share_blocks(values, n, level.context);
  // Every entry is one rank's value plus zeros from the others.
  clear_others(level, values, n);
  level.sum(values, n, level.context);
}

int rank_add_new_cut(training_state& state, const vesk_rank_level& level, double* H_col, const std::uint32_t* cut_idx,
                     std::uint32_t cut_len, std::uint32_t nCuts) {
  if (!mxIsSparse(state.data_X)) {
    full_build_new_cut(state, cut_idx, cut_len, nCuts);
    level.sum(state.new_a, state.nDim, level.context);
    level.sum(state.A0 + nCuts, 1, level.context);
    // The cut is already complete here, so summing H_col as well would count its products once per
    // rank.
    full_store_new_cut(state, H_col, nCuts);
    return 0;
  }
  sparse_build_new_cut(state, cut_idx, cut_len, nCuts);
  rank_sum_block(level, state.new_a, state.nDim);
  level.sum(state.A0 + nCuts, 1, level.context);
  // The outcome is agreed before H_col is summed; a rank returning alone would leave the others in
  // that sum.
  if (!cutting_plane::rank_combiner(&level).all(sparse_store_cut_block(state, H_col, nCuts, level.rank == 0) == 0))
    return -1;
  level.sum(H_col, nCuts + 1, level.context);
  return 0;
}

void rank_compute_W(training_state& state, const vesk_rank_level& level, double* W_sqnorm, double* W_dot_oldW,
                    const double* alpha, std::uint32_t nCuts) {
  std::array<double, 2> sums{};
  sparse_compute_W_range(state, alpha, nCuts, rank_block(state.nDim, level.rank, level.ranks), level.rank == 0,
                         sums.data());
  rank_share_blocks(level, state.W, state.nDim);
  level.sum(sums.data(), 2, level.context);
  *W_sqnorm = sums[0];
  *W_dot_oldW = sums[1];
}
