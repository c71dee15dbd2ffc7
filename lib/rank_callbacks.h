// The data callbacks of a binary training whose examples are spread over several processes (ranks,
// solver_contract.h's vesk_rank_level): the new cut summed over the ranks, and for sparse data the
// cuts kept by blocks of components, rank r holding block r of every cut and assembling block r of
// W. So the cuts take 1/R of the memory on each rank and their products 1/R of the work, while
// every rank holds the same W and solves the same QP.
//
// Every function here is collective: every rank calls it in the same order, and a failure is agreed
// on, so that it is the same on every rank.
#pragma once

#include <cstdint>

#include "libvesk.h"
#include "training_state.h"
#include "worker_pool.h"

// Block r of n entries shared out over `ranks`: entries r*n/ranks .. (r+1)*n/ranks - 1.
constexpr index_range rank_block(std::uint32_t n, std::uint32_t r, std::uint32_t ranks) {
  return even_slice(n, ranks, r);
}

// The level's sum_block and share_blocks, or their replacement through sum when it has none.
void rank_sum_block(const vesk_rank_level& level, double* values, std::uint32_t n);
void rank_share_blocks(const vesk_rank_level& level, double* values, std::uint32_t n);

// add_new_cut over the ranks: this rank's partial cut of the listed examples (its own), summed over
// the ranks in rank order and stored as slot nCuts with H_col[0..nCuts] written. Sparse cuts are
// stored by blocks (sparse_store_cut_block, rank 0's products from the bias products) and the ranks
// add the products up; dense cuts are summed whole and stored by every rank alike. 0, or -1 on
// every rank when one rank could not store its block.
int rank_add_new_cut(training_state& state, const vesk_rank_level& level, double* H_col, const std::uint32_t* cut_idx,
                     std::uint32_t cut_len, std::uint32_t nCuts);

// compute_W of sparse cuts kept by blocks: each rank rebuilds its block of W from its blocks of the
// cuts (on the state's pool when it has one) and the ranks share the blocks; the norms' terms are
// summed in rank order, rank 0's from the bias terms.
void rank_compute_W(training_state& state, const vesk_rank_level& level, double* W_sqnorm, double* W_dot_oldW,
                    const double* alpha, std::uint32_t nCuts);
