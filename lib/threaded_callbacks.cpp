#include "threaded_callbacks.h"

#include <algorithm>
#include <cstddef>

#include "data_callbacks.h"
#include "plane_store.h"
#include "sparse_kernels.h"
#include "training_state.h"
#include "vesk_output.h"
#include "worker_pool.h"

namespace {

// The pool and slicing of the state's run (the driver sets them before the solver is called).
const parallel_training& team_of(const training_state& state) { return *state.parallel; }

// Cuts of at most this many examples are built serially.
constexpr std::uint32_t max_serial_cut_len = 99;
// The inner products of a new cut with earlier cuts of fewer bytes than this are formed serially:
// dividing them costs more than it saves.
constexpr std::uint64_t min_threaded_products = 12u << 15;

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

// Range r of W: oldW <- W, then W = sum of alpha_k * cut k over the active cuts kept by their
// components, in cut order (the serial rule for each component), plus the first `example_blocks`
// blocks of new_a in block order (the share of the cuts kept by their examples,
// spread_example_weights); the range's terms of ||W||^2 and <W, oldW> are added to `sums`.
void assemble_W_range(training_state& state, const double* alpha, std::uint32_t nCuts, index_range r,
                      std::uint32_t example_blocks, norm_sums& sums) {
  double* W = state.W;
  double* oldW = state.oldW;
  std::copy(W + r.first, W + r.last, oldW + r.first);
  std::fill(W + r.first, W + r.last, 0.0);
  add_planes_to_W(state.sparse_A.slots, alpha, nCuts, W, r.first, r.last);
  for (std::uint32_t b = 0; b < example_blocks; ++b) {
    const double* block = state.new_a + std::size_t{b} * state.nDim;
    for (std::uint32_t i = r.first; i < r.last; ++i) W[i] += block[i];
  }
  for (std::uint32_t i = r.first; i < r.last; ++i) {
    sums.sqnorm += W[i] * W[i];
    sums.dot += W[i] * oldW[i];
  }
}

void assemble_W(training_state& state, std::uint32_t L, const double* alpha, std::uint32_t nCuts, norm_sums first,
                std::uint32_t example_blocks, double* W_sqnorm, double* W_dot_oldW) {
  const parallel_training& team = team_of(state);
  const norm_sums sums = combine_in_slice_order(
      team.pool, team.components(L), first, norm_sums{0.0, 0.0},
      [&state, alpha, nCuts, example_blocks](std::uint32_t, index_range r, norm_sums& part) {
        assemble_W_range(state, alpha, nCuts, r, example_blocks, part);
      });
  *W_sqnorm = sums.sqnorm;
  *W_dot_oldW = sums.dot;
}

// The even slices of a range of components.
struct range_slicing {
  index_range range;
  std::uint32_t T;
  std::uint32_t count() const { return T; }
  index_range operator[](std::uint32_t s) const {
    const index_range r = even_slice(range.size(), T, s);
    return {range.first + r.first, range.first + r.last};
  }
};

// W = (1 - t)*oldW + t*W over the L components; returns first_sqnorm plus the new squares.
double interpolate_W(training_state& state, std::uint32_t L, double t, double first_sqnorm) {
  const parallel_training& team = team_of(state);
  double* W = state.W;
  const double* oldW = state.oldW;
  return combine_in_slice_order(team.pool, team.components(L), one_sum{first_sqnorm}, one_sum{0.0},
                                [t, W, oldW](std::uint32_t, index_range r, one_sum& part) {
                                  for (std::uint32_t i = r.first; i < r.last; ++i) {
                                    W[i] = oldW[i] * (1.0 - t) + W[i] * t;
                                    part.value += W[i] * W[i];
                                  }
                                })
      .value;
}

// H_col[k] = <new cut, cut k> for k < s by products(first, last), the earlier cuts divided among the
// slices by their bytes (what a product reads); each product is summed as the serial store sums it.
template <typename Products>
void spread_cut_products(const training_state& state, std::uint32_t s, Products products) {
  const parallel_training& team = team_of(state);
  const std::uint32_t T = team.pool.slices();
  const cut_plane* slots = state.sparse_A.slots;
  std::uint64_t total = 0;
  for (std::uint32_t k = 0; k < s; ++k) total += plane_bytes(slots[k]);
  vesk_platform::zeroed_array<std::uint32_t> bounds(std::size_t{T} + 1);
  if (total < min_threaded_products || !bounds) {
    products(0, s);
    return;
  }
  std::uint64_t covered = 0;
  std::uint32_t last = 0;
  for (std::uint32_t t = 1; t < T; ++t) {
    while (last < s && covered < t * (total / T)) covered += plane_bytes(slots[last++]);
    bounds[t] = last;
  }
  bounds[T] = s;
  team.pool.run([&](std::uint32_t slice) { products(bounds[slice], bounds[slice + 1]); });
}

// The part of a slot that slice range r fills: the positions from the first multiple of 64 in r
// to the first one past r (the end of the cut for the last range), so that every bitmap word has
// one writer.
index_range owned_positions(index_range r, std::uint32_t L) {
  const auto word_start = [L](std::uint32_t p) {
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(L, (std::uint64_t{p} + 63) / 64 * 64));
  };
  return {word_start(r.first), r.last == L ? L : word_start(r.last)};
}

// H_col[k] += the products of the new cut in new_a with the examples of cut k, for the cuts k < s
// kept by their examples: the product with every example into the scratch, each set's sum over
// each slice's examples, and the slices' sums added in slice order.
void add_example_products(training_state& state, double* H_col, std::uint32_t s) {
  if (!any_example_set(state.example_sets, nullptr, s)) return;
  const parallel_training& team = team_of(state);
  const auto partials_of = [&state](std::uint32_t t) { return state.example_partials + std::size_t{t} * state.BufSize; };
  team.pool.run([&](std::uint32_t t) {
    const index_range r = team.examples[t];
    dp_sparse_cols(state.example_scratch, state.new_a, state.data_X, r.first, r.last);
    double* partials = partials_of(t);
    std::fill_n(partials, s, 0.0);
    example_set_sums(state.example_sets, s, state.example_scratch, r, partials);
  });
  for (std::uint32_t t = 0; t < team.pool.slices(); ++t) {
    const double* partials = partials_of(t);
    for (std::uint32_t k = 0; k < s; ++k)
      if (state.example_sets[k].bits != nullptr) H_col[k] += partials[k];
  }
}

// The bytes of the cuts k < s kept by their components.
std::uint64_t stored_plane_bytes(const training_state& state, std::uint32_t s) {
  std::uint64_t total = 0;
  for (std::uint32_t k = 0; k < s; ++k) total += plane_bytes(state.sparse_A.slots[k]);
  return total;
}

// Slot s kept by the set of the listed examples, its words filled by ranges on the slices. 0, or -1
// when the set cannot be allocated.
int store_example_slot(training_state& state, std::uint32_t s, const std::uint32_t* cut_idx, std::uint32_t cut_len) {
  if (!allocate_example_slot(state, s)) return -1;
  const parallel_training& team = team_of(state);
  const std::size_t words = example_set_words(state.nData);
  team.pool.run([&](std::uint32_t t) {
    const index_range r = even_slice(static_cast<std::uint32_t>(words), team.pool.slices(), t);
    fill_example_set(state.example_sets[s], cut_idx, cut_len, r.first, r.last);
  });
  return 0;
}

// Stores the cut held in new_a[0 .. L-1] as slot s, as the serial store does (the components that
// compare unequal to 0.0, in the form for their count), with the ranges of components counted and
// copied on the slices, or by the listed examples when the state keeps cuts so and keep_by_examples
// says so (cut_idx null: by components); H_col[s] = first_sqnorm plus the squares, summed range by
// range. 0, or -1 when a slot block cannot be allocated (the slot is then left empty and H_col
// untouched).
int store_slot(training_state& state, double* H_col, std::uint32_t s, std::uint32_t L, double first_sqnorm,
               const std::uint32_t* cut_idx = nullptr, std::uint32_t cut_len = 0) {
  const parallel_training& team = team_of(state);
  const std::uint32_t T = team.pool.slices();
  const double* new_a = state.new_a;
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
  if (cut_idx != nullptr && state.example_sets != nullptr &&
      keep_by_examples(plane_block_words(sums.count, L) * sizeof(std::uint64_t), stored_plane_bytes(state, s),
                       state.plane_budget, state.nData)) {
    if (store_example_slot(state, s, cut_idx, cut_len) != 0) return -1;
    H_col[s] = sums.sqnorm;
    return 0;
  }
  if (!allocate_sparse_slot(state, s, sums.count, L)) return -1;
  cut_plane& slot = state.sparse_A.slots[s];
  if (sums.count > 0) {
    team.pool.run([&](std::uint32_t slice) {
      const index_range r = team.components(L)[slice];
      const index_range own = owned_positions(r, L);
      if (own.first >= own.last) return;
      std::uint32_t start = count_stored(new_a, r.first, own.first);
      for (std::uint32_t t = 0; t < slice; ++t) start += counts[t];
      fill_plane(slot, new_a, own.first, own.last, start);
    });
    finish_plane(slot);
  }
  H_col[s] = sums.sqnorm;
  return 0;
}

}  // namespace

training_team::training_team(const training_state& state, std::uint32_t requested, std::uint32_t classes,
                             team_options options)
    : examples_(state.nData, slices_for_data(requested, entries_before(state, state.nData), classes),
                [&state](std::uint32_t j) { return entries_before(state, j); }),
      pool_(examples_.count(), options.start_workers, options.seams),
      parallel_{pool_, examples_} {
  if (!valid()) {
    vesk_error(options.output, "Not enough memory for threads structure.\n");
    return;
  }
  if (options.print_slices) examples_.print(options.output);
}

std::uint64_t training_team::entries_before(const training_state& state, std::uint32_t j) {
  if (!mxIsSparse(state.data_X)) return std::uint64_t{j} * state.nDim;
  const mwIndex* jc = mxGetJc(state.data_X);
  return static_cast<std::uint64_t>(jc[j]) - static_cast<std::uint64_t>(jc[0]);
}

namespace {
// The outputs of every slice's examples by `outputs(state, output, first, last)`.
template <typename Outputs>
int outputs_by_slices(void* user_data, double* output, Outputs outputs) {
  const training_state& state = state_of(user_data);
  const parallel_training& team = team_of(state);
  team.pool.run([&](std::uint32_t s) {
    const index_range r = team.examples[s];
    outputs(state, output, r.first, r.last);
  });
  return 0;
}

}  // namespace

// ---- Binary -------------------------------------------------------------------------------------

int threaded_sparse_compute_output(double* output, void* user_data) {
  return outputs_by_slices(user_data, output, sparse_outputs);
}

int threaded_full_compute_output(double* output, void* user_data) {
  return outputs_by_slices(user_data, output, full_outputs);
}

int threaded_msvm_full_compute_output(double* output, void* user_data) {
  return outputs_by_slices(user_data, output, msvm_full_scores);
}

// Slice s of the list sums its examples into block s of new_a (and its part of the bias); the blocks
// are then added to block 0 in slice order, each range of components on its own worker.
int threaded_sparse_add_new_cut(double* H_col, const std::uint32_t* cut_idx, std::uint32_t cut_len,
                                std::uint32_t nCuts, void* user_data) {
  training_state& state = state_of(user_data);
  const parallel_training& team = team_of(state);
  const std::uint32_t T = team.pool.slices();
  if (T < 2 || cut_len <= max_serial_cut_len) {
    if (sparse_add_new_cut(H_col, cut_idx, cut_len, nCuts, user_data) != 0) return -1;
    add_example_products(state, H_col, nCuts);
    return 0;
  }
  const std::uint32_t nDim = state.nDim;
  const auto block_of = [&state, nDim](std::uint32_t s) { return state.new_a + std::size_t{s} * nDim; };
  const one_sum bias = combine_in_slice_order(
      team.pool, even_slicing{cut_len, T}, one_sum{state.A0[nCuts]}, one_sum{0.0},
      [&](std::uint32_t s, index_range r, one_sum& part) {
        double* block = block_of(s);
        std::fill_n(block, nDim, 0.0);
        add_sparse_cols(block, state.data_X, cut_idx + r.first, r.size());
        for (std::uint32_t p = r.first; p < r.last; ++p) part.value += state.data_y[cut_idx[p]] * state.X0;
      });
  state.A0[nCuts] = bias.value;
  team.pool.run([&](std::uint32_t s) {
    const index_range r = even_slice(nDim, T, s);
    for (std::uint32_t b = 1; b < T; ++b) {
      const double* block = block_of(b);
      for (std::uint32_t k = r.first; k < r.last; ++k) state.new_a[k] += block[k];
    }
  });
  spread_cut_products(state, nCuts, [&state, H_col, nCuts](std::uint32_t first, std::uint32_t last) {
    sparse_new_cut_products(state, H_col, nCuts, first, last);
  });
  add_example_products(state, H_col, nCuts);
  return store_slot(state, H_col, nCuts, nDim, state.A0[nCuts] * state.A0[nCuts], cut_idx, cut_len);
}

namespace {
// The share of W of the active cuts kept by their examples: each slice weighs its examples by the
// alphas of their sets (example_weights, into the scratch) and adds them, so weighted, into its own
// block of new_a. Returns the number of blocks written (0 when no such cut is active).
std::uint32_t spread_example_weights(training_state& state, const double* alpha, std::uint32_t nCuts) {
  if (!any_example_set(state.example_sets, alpha, nCuts)) return 0;
  const parallel_training& team = team_of(state);
  team.pool.run([&](std::uint32_t t) {
    const index_range r = team.examples[t];
    example_weights(state.example_sets, alpha, nCuts, r, state.example_scratch);
    double* block = state.new_a + std::size_t{t} * state.nDim;
    std::fill_n(block, state.nDim, 0.0);
    add_weighted_sparse_cols(block, state.data_X, state.example_scratch, r.first, r.last);
  });
  return team.pool.slices();
}
}  // namespace

void threaded_sparse_compute_W(double* W_sqnorm, double* W_dot_oldW, const double* alpha, std::uint32_t nCuts,
                               void* user_data) {
  training_state& state = state_of(user_data);
  assemble_W0(state, alpha, nCuts);
  const std::uint32_t example_blocks = spread_example_weights(state, alpha, nCuts);
  assemble_W(state, state.nDim, alpha, nCuts, {state.W0 * state.W0, state.W0 * state.oldW0}, example_blocks,
             W_sqnorm, W_dot_oldW);
}

void sparse_compute_W_range(training_state& state, const double* alpha, std::uint32_t nCuts, index_range range,
                            bool with_bias, double sums[2]) {
  assemble_W0(state, alpha, nCuts);
  // The components outside the range are overwritten by the caller; the range's are saved below.
  std::copy(state.W, state.W + range.first, state.oldW);
  std::copy(state.W + range.last, state.W + state.nDim, state.oldW + range.last);
  const norm_sums first = with_bias ? norm_sums{state.W0 * state.W0, state.W0 * state.oldW0} : norm_sums{0.0, 0.0};
  norm_sums total = first;
  if (state.parallel == nullptr) {
    assemble_W_range(state, alpha, nCuts, range, 0, total);
  } else {
    const parallel_training& team = team_of(state);
    total = combine_in_slice_order(team.pool, range_slicing{range, team.pool.slices()}, first, norm_sums{0.0, 0.0},
                                   [&state, alpha, nCuts](std::uint32_t, index_range r, norm_sums& part) {
                                     assemble_W_range(state, alpha, nCuts, r, 0, part);
                                   });
  }
  sums[0] = total.sqnorm;
  sums[1] = total.dot;
}

double threaded_update_W(double t, void* user_data) {
  training_state& state = state_of(user_data);
  state.W0 = state.oldW0 * (1.0 - t) + state.W0 * t;
  return interpolate_W(state, state.nDim, t, state.W0 * state.W0);
}

// ---- Multi-class ----------------------------------------------------------------------------------

// Each group of classes is copied feature-major by ranges of features, then scored by slices of the
// examples; every score is the serial one.
int threaded_msvm_sparse_compute_output(double* output, void* user_data) {
  const training_state& state = state_of(user_data);
  const parallel_training& team = team_of(state);
  const std::uint32_t T = team.pool.slices();
  vesk_platform::zeroed_array<double> block(std::size_t{state.nDim} * std::min(state.nY, msvm_class_group));
  if (!block) return msvm_sparse_compute_output(output, user_data);
  msvm_for_each_class_group(state.nY, [&](std::uint32_t c0, std::uint32_t width) {
    team.pool.run([&](std::uint32_t s) {
      const index_range rows = even_slice(state.nDim, T, s);
      msvm_transpose_group(state, block.get(), c0, width, rows.first, rows.last);
    });
    team.pool.run([&](std::uint32_t s) {
      const index_range r = team.examples[s];
      msvm_score_group(state, output, block.get(), c0, width, r.first, r.last);
    });
  });
  return 0;
}

// Slice s builds the weight blocks of its range of classes: the cut is the serial one bit for bit,
// with no per-slice copies to add up (each example is read by the slices of its two classes).
int threaded_msvm_sparse_add_new_cut(double* H_col, const std::uint32_t* cut_class, std::uint32_t nCuts,
                                     void* user_data) {
  training_state& state = state_of(user_data);
  const parallel_training& team = team_of(state);
  const std::uint32_t T = team.pool.slices();
  team.pool.run([&](std::uint32_t s) {
    const index_range classes = even_slice(state.nY, T, s);
    msvm_sparse_cut_classes(state, cut_class, classes.first, classes.last);
  });
  spread_cut_products(state, nCuts, [&state, H_col](std::uint32_t first, std::uint32_t last) {
    msvm_sparse_new_cut_products(state, H_col, first, last);
  });
  return store_slot(state, H_col, nCuts, state.nDim * state.nY, 0.0);
}

void threaded_msvm_sparse_compute_W(double* W_sqnorm, double* W_dot_oldW, const double* alpha, std::uint32_t nCuts,
                                    void* user_data) {
  training_state& state = state_of(user_data);
  assemble_W(state, state.nDim * state.nY, alpha, nCuts, {0.0, 0.0}, 0, W_sqnorm, W_dot_oldW);
}

double threaded_msvm_update_W(double t, void* user_data) {
  training_state& state = state_of(user_data);
  return interpolate_W(state, state.nDim * state.nY, t, 0.0);
}
