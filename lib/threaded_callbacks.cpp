#include "threaded_callbacks.h"

#include <algorithm>
#include <cstddef>

#include "features_double.h"
#include "vesk_helper.h"
#include "worker_pool.h"

namespace {

parallel_training& team_of(void* user_data) { return *static_cast<parallel_training*>(user_data); }

// Cuts of at most this many examples are built serially.
constexpr std::uint32_t max_serial_cut_len = 99;
// The inner products of a new cut with fewer stored entries of earlier cuts than this are formed
// serially: dividing them costs more than it saves.
constexpr std::uint64_t min_threaded_products = 1u << 15;

struct one_sum {
  double value;
  one_sum& operator+=(const one_sum& other) {
    value += other.value;
    return *this;
  }
};

struct norm_sums {
  double sqnorm;
  double dot;
  norm_sums& operator+=(const norm_sums& other) {
    sqnorm += other.sqnorm;
    dot += other.dot;
    return *this;
  }
};

// Range r of W: oldW <- W, then W = sum of alpha_k * cut k over the active cuts in cut order (the
// serial rule for each component), and the range's terms of ||W||^2 and <W, oldW> added to `sums`.
void assemble_W_range(const double* alpha, std::uint32_t nCuts, index_range r, norm_sums& sums) {
  std::copy(W + r.first, W + r.last, oldW + r.first);
  std::fill(W + r.first, W + r.last, 0.0);
  for (std::uint32_t k = 0; k < nCuts; ++k) {
    if (!(alpha[k] > 0.0)) continue;
    const std::uint32_t* indices = sparse_A.cut_indices[k];
    const double* values = sparse_A.cut_values[k];
    const std::uint32_t count = sparse_A.cut_nnz[k];
    // Stored positions ascend, so the range is one run of the slot.
    auto j = static_cast<std::uint32_t>(std::lower_bound(indices, indices + count, r.first) - indices);
    for (; j < count && indices[j] < r.last; ++j) W[indices[j]] += alpha[k] * values[j];
  }
  for (std::uint32_t i = r.first; i < r.last; ++i) {
    sums.sqnorm += W[i] * W[i];
    sums.dot += W[i] * oldW[i];
  }
}

void assemble_W(parallel_training& team, std::uint32_t L, const double* alpha, std::uint32_t nCuts, norm_sums first,
                double* W_sqnorm, double* W_dot_oldW) {
  const norm_sums sums = combine_in_slice_order(team.pool, team.components(L), first, norm_sums{0.0, 0.0},
                                                [alpha, nCuts](std::uint32_t, index_range r, norm_sums& part) {
                                                  assemble_W_range(alpha, nCuts, r, part);
                                                });
  *W_sqnorm = sums.sqnorm;
  *W_dot_oldW = sums.dot;
}

// W = (1 - t)*oldW + t*W over the L components; returns first_sqnorm plus the new squares.
double interpolate_W(parallel_training& team, std::uint32_t L, double t, double first_sqnorm) {
  return combine_in_slice_order(team.pool, team.components(L), one_sum{first_sqnorm}, one_sum{0.0},
                                [t](std::uint32_t, index_range r, one_sum& part) {
                                  for (std::uint32_t i = r.first; i < r.last; ++i) {
                                    W[i] = oldW[i] * (1.0 - t) + W[i] * t;
                                    part.value += W[i] * W[i];
                                  }
                                })
      .value;
}

// H_col[k] = <new cut, cut k> for k < s by products(first, last), the earlier cuts divided among the
// slices by their stored entries; each product is summed as the serial store sums it.
template <typename Products>
void spread_cut_products(parallel_training& team, std::uint32_t s, Products products) {
  const std::uint32_t T = team.pool.slices();
  std::uint64_t total = 0;
  for (std::uint32_t k = 0; k < s; ++k) total += sparse_A.cut_nnz[k];
  vesk_platform::zeroed_array<std::uint32_t> bounds(std::size_t{T} + 1);
  if (total < min_threaded_products || !bounds) {
    products(0, s);
    return;
  }
  std::uint64_t covered = 0;
  std::uint32_t last = 0;
  for (std::uint32_t t = 1; t < T; ++t) {
    while (last < s && covered < t * (total / T)) covered += sparse_A.cut_nnz[last++];
    bounds[t] = last;
  }
  bounds[T] = s;
  team.pool.run([&](std::uint32_t slice) { products(bounds[slice], bounds[slice + 1]); });
}

std::uint64_t entries_before(std::uint32_t j) {
  const mwIndex* jc = mxGetJc(data_X);
  return static_cast<std::uint64_t>(jc[j]) - static_cast<std::uint64_t>(jc[0]);
}

// Stores the cut held in new_a[0 .. L-1] as slot s, as the serial store does (the components that
// compare unequal to 0.0, in ascending order), with the ranges of components counted and copied on
// the slices; H_col[s] = first_sqnorm plus the squares, summed range by range. 0, or -1 when a slot
// array cannot be allocated (the slot is then left empty and H_col untouched).
int store_slot(parallel_training& team, double* H_col, std::uint32_t s, std::uint32_t L, double first_sqnorm) {
  const std::uint32_t T = team.pool.slices();
  vesk_platform::zeroed_array<std::uint32_t> counts(T);
  if (!counts) return -1;
  struct slot_sums {
    double sqnorm;
    std::uint32_t count;
    slot_sums& operator+=(const slot_sums& other) {
      sqnorm += other.sqnorm;
      count += other.count;
      return *this;
    }
  };
  const slot_sums sums = combine_in_slice_order(team.pool, team.components(L), slot_sums{first_sqnorm, 0},
                                                slot_sums{0.0, 0}, [&](std::uint32_t slice, index_range r, slot_sums& part) {
                                                  for (std::uint32_t k = r.first; k < r.last; ++k) {
                                                    if (new_a[k] == 0.0) continue;
                                                    ++part.count;
                                                    part.sqnorm += new_a[k] * new_a[k];
                                                  }
                                                  counts[slice] = part.count;
                                                });
  if (!allocate_sparse_slot(s, sums.count)) return -1;
  if (sums.count > 0) {
    team.pool.run([&](std::uint32_t slice) {
      std::uint32_t next = 0;
      for (std::uint32_t t = 0; t < slice; ++t) next += counts[t];
      std::uint32_t* indices = sparse_A.cut_indices[s];
      double* values = sparse_A.cut_values[s];
      const index_range r = team.components(L)[slice];
      for (std::uint32_t k = r.first; k < r.last; ++k) {
        if (new_a[k] == 0.0) continue;
        indices[next] = k;
        values[next++] = new_a[k];
      }
    });
  }
  H_col[s] = sums.sqnorm;
  return 0;
}

}  // namespace

training_team::training_team(std::uint32_t requested, std::uint32_t classes)
    : examples_(nData, slices_for_data(requested, entries_before(nData), classes), entries_before),
      pool_(examples_.count()),
      parallel_{pool_, examples_} {
  if (!valid()) {
    vesk_printf("Not enough memory for threads structure.\n");
    return;
  }
  examples_.print();
}

// ---- Binary -------------------------------------------------------------------------------------

int threaded_sparse_compute_output(double* output, void* user_data) {
  parallel_training& team = team_of(user_data);
  team.pool.run([&](std::uint32_t s) {
    const index_range r = team.examples[s];
    sparse_outputs(output, r.first, r.last);
  });
  return 0;
}

// Slice s of the list sums its examples into block s of new_a (and its part of the bias); the blocks
// are then added to block 0 in slice order, each range of components on its own worker.
int threaded_sparse_add_new_cut(double* H_col, const std::uint32_t* cut_idx, std::uint32_t cut_len,
                                std::uint32_t nCuts, void* user_data) {
  parallel_training& team = team_of(user_data);
  const std::uint32_t T = team.pool.slices();
  if (T < 2 || cut_len <= max_serial_cut_len) return sparse_add_new_cut(H_col, cut_idx, cut_len, nCuts, user_data);
  const auto block_of = [](std::uint32_t s) { return new_a + std::size_t{s} * nDim; };
  const one_sum bias = combine_in_slice_order(
      team.pool, even_slicing{cut_len, T}, one_sum{A0[nCuts]}, one_sum{0.0},
      [&](std::uint32_t s, index_range r, one_sum& part) {
        double* block = block_of(s);
        std::fill_n(block, nDim, 0.0);
        add_sparse_cols(block, data_X, cut_idx + r.first, r.size());
        for (std::uint32_t p = r.first; p < r.last; ++p) part.value += data_y[cut_idx[p]] * X0;
      });
  A0[nCuts] = bias.value;
  team.pool.run([&](std::uint32_t s) {
    const index_range r = even_slice(nDim, T, s);
    for (std::uint32_t b = 1; b < T; ++b) {
      const double* block = block_of(b);
      for (std::uint32_t k = r.first; k < r.last; ++k) new_a[k] += block[k];
    }
  });
  spread_cut_products(team, nCuts, [H_col, nCuts](std::uint32_t first, std::uint32_t last) {
    sparse_new_cut_products(H_col, nCuts, first, last);
  });
  return store_slot(team, H_col, nCuts, nDim, A0[nCuts] * A0[nCuts]);
}

void threaded_sparse_compute_W(double* W_sqnorm, double* W_dot_oldW, const double* alpha, std::uint32_t nCuts,
                               void* user_data) {
  oldW0 = W0;
  W0 = 0.0;
  for (std::uint32_t k = 0; k < nCuts; ++k)
    if (alpha[k] > 0.0) W0 += alpha[k] * A0[k];
  assemble_W(team_of(user_data), nDim, alpha, nCuts, {W0 * W0, W0 * oldW0}, W_sqnorm, W_dot_oldW);
}

double threaded_update_W(double t, void* user_data) {
  W0 = oldW0 * (1.0 - t) + W0 * t;
  return interpolate_W(team_of(user_data), nDim, t, W0 * W0);
}

// ---- Multi-class ----------------------------------------------------------------------------------

// Each group of classes is copied feature-major by ranges of features, then scored by slices of the
// examples; every score is the serial one.
int threaded_msvm_sparse_compute_output(double* output, void* user_data) {
  parallel_training& team = team_of(user_data);
  const std::uint32_t T = team.pool.slices();
  vesk_platform::zeroed_array<double> block(std::size_t{nDim} * std::min(nY, msvm_class_group));
  if (!block) return msvm_sparse_compute_output(output, user_data);
  msvm_for_each_class_group(nY, [&](std::uint32_t c0, std::uint32_t width) {
    team.pool.run([&](std::uint32_t s) {
      const index_range rows = even_slice(nDim, T, s);
      msvm_transpose_group(block.get(), c0, width, rows.first, rows.last);
    });
    team.pool.run([&](std::uint32_t s) {
      const index_range r = team.examples[s];
      msvm_score_group(output, block.get(), c0, width, r.first, r.last);
    });
  });
  return 0;
}

// Slice s builds the weight blocks of its range of classes: the cut is the serial one bit for bit,
// with no per-slice copies to add up (each example is read by the slices of its two classes).
int threaded_msvm_sparse_add_new_cut(double* H_col, const std::uint32_t* cut_class, std::uint32_t nCuts,
                                     void* user_data) {
  parallel_training& team = team_of(user_data);
  const std::uint32_t T = team.pool.slices();
  team.pool.run([&](std::uint32_t s) {
    const index_range classes = even_slice(nY, T, s);
    msvm_sparse_cut_classes(cut_class, classes.first, classes.last);
  });
  spread_cut_products(team, nCuts,
                      [H_col](std::uint32_t first, std::uint32_t last) { msvm_sparse_new_cut_products(H_col, first, last); });
  return store_slot(team, H_col, nCuts, nDim * nY, 0.0);
}

void threaded_msvm_sparse_compute_W(double* W_sqnorm, double* W_dot_oldW, const double* alpha, std::uint32_t nCuts,
                                    void* user_data) {
  assemble_W(team_of(user_data), nDim * nY, alpha, nCuts, {0.0, 0.0}, W_sqnorm, W_dot_oldW);
}

double threaded_msvm_update_W(double t, void* user_data) {
  return interpolate_W(team_of(user_data), nDim * nY, t, 0.0);
}
