// How the partial results of a pass over the examples become results over all ranks of a training
// spread over several processes; in one process every step is the identity. Header only: the
// record is a thin view of the caller's vesk_rank_level.
#pragma once

#include <array>
#include <cstddef>

#include "solver_contract.h"

namespace cutting_plane {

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

}  // namespace cutting_plane
