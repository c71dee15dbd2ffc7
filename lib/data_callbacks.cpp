#include "data_callbacks.h"

#include <algorithm>
#include <cstddef>
#include <span>

#include "plane_store.h"
#include "sparse_kernels.h"
#include "test_seams.h"
#include "training_state.h"
#include "vesk_platform.h"

namespace {

// A plane's block, or null; a test's seams in the state may make it fail.
std::uint64_t* allocate_slot_block(const training_state& state, std::size_t words) {
  if (state.seams != nullptr && state.seams->slot_allocation_fails()) return nullptr;
  return vesk_platform::calloc_array<std::uint64_t>(words);
}

// The first L entries of new_a, where an add callback builds the cut densely.
std::span<double> new_cut(const training_state& state, std::size_t L) { return {state.new_a, L}; }

void clear_new_cut(const training_state& state, std::size_t L) { std::ranges::fill(new_cut(state, L), 0.0); }

// Column i of the dense data matrix.
const double* full_example(const training_state& state, std::uint32_t i) { return mxGetPr(state.data_X) + static_cast<std::size_t>(i) * state.nDim; }

// start + sum of a[k]*b[k] for k = 0 .. n-1, in index order.
double dot_from(double start, const double* a, const double* b, std::size_t n) {
  double sum = start;
  for (std::size_t k = 0; k < n; ++k) sum += a[k] * b[k];
  return sum;
}

// Class block (0-based) of example i: its label minus one, truncated.
std::uint32_t own_class(const training_state& state, std::uint32_t i) { return static_cast<std::uint32_t>(state.data_y[i] - 1.0); }

// The product of the bias components of cut s and cut k: binary cuts carry theirs in A0, the
// multi-class model has none. Every norm and inner product of a new cut starts from it.
struct binary_bias {
  const training_state& state;
  std::uint32_t s;
  double operator()(std::uint32_t k) const { return state.A0[s] * state.A0[k]; }
};
struct no_bias {
  double operator()(std::uint32_t /*k*/) const { return 0.0; }
};

// Stores the cut held in new_a[0 .. L-1] as slot s of sparse_A (only the components that compare
// unequal to 0.0, in the cheapest form for their count) and writes its squared norm into H_col[s].
// On an allocation failure the slot stays empty and H_col is untouched.
template <typename Bias>
int store_sparse_slot(training_state& state, double* H_col, std::uint32_t s, std::size_t L, Bias bias) {
  const std::span<const double> cut = new_cut(state, L);
  double sqnorm = bias(s);
  std::uint32_t count = 0;
  for (const double value : cut) {
    if (value != 0.0) {
      ++count;
      sqnorm += value * value;
    }
  }

  const auto length = static_cast<std::uint32_t>(L);
  if (!allocate_sparse_slot(state, s, count, length)) return -1;
  fill_plane(state.sparse_A.slots[s], cut.data(), 0, length, 0);
  finish_plane(state.sparse_A.slots[s]);
  H_col[s] = sqnorm;
  return 0;
}

// H_col[k] = <new cut, cut k> for first <= k < last, from the dense new cut in new_a and the stored
// components of slot k in ascending position, each started from its bias term.
template <typename Bias>
void sparse_cut_products(const training_state& state, double* H_col, std::uint32_t first, std::uint32_t last, Bias bias) {
  for (std::uint32_t k = first; k < last; ++k) H_col[k] = bias(k);
  plane_products(state.sparse_A.slots, first, last, state.new_a, H_col);
}

// Stores the new cut as slot s and writes H_col[0 .. s].
template <typename Bias>
int store_sparse_cut(training_state& state, double* H_col, std::uint32_t s, std::size_t L, Bias bias) {
  if (store_sparse_slot(state, H_col, s, L, bias) != 0) return -1;
  sparse_cut_products(state, H_col, 0, s, bias);
  return 0;
}

// Copies the cut held in new_a[0 .. L-1] into slot s of full_A, zeros included, and writes
// H_col[0 .. s].
template <typename Bias>
void store_full_cut(training_state& state, double* H_col, std::uint32_t s, std::size_t L, Bias bias) {
  const double* cut = state.new_a;
  double* slot = state.full_A + static_cast<std::size_t>(s) * L;
  double sqnorm = bias(s);
  for (std::size_t k = 0; k < L; ++k) {
    slot[k] = cut[k];
    sqnorm += cut[k] * cut[k];
  }
  H_col[s] = sqnorm;
  for (std::uint32_t k = 0; k < s; ++k) H_col[k] = dot_from(bias(k), cut, state.full_A + static_cast<std::size_t>(k) * L, L);
}

// The weight blocks c_first .. c_last-1 of the multi-class cut in new_a: every contributing example,
// in order, added into its own block and subtracted from the block of its competing class, where
// those blocks are in the range. Each component so gets the same updates in the same order whatever
// the range. add_example(target, i) adds column i into target.
template <typename AddExample, typename SubtractExample>
void build_multiclass_blocks(training_state& state, const std::uint32_t* cut_class, std::uint32_t c_first,
                             std::uint32_t c_last, AddExample add_example, SubtractExample subtract_example) {
  std::fill(state.new_a + static_cast<std::size_t>(c_first) * state.nDim,
            state.new_a + static_cast<std::size_t>(c_last) * state.nDim, 0.0);
  for (std::uint32_t i = 0; i < state.nData; ++i) {
    const std::uint32_t y = own_class(state, i);
    const std::uint32_t c = cut_class[i];
    if (c == y) continue;
    if (y >= c_first && y < c_last) add_example(state.new_a + static_cast<std::size_t>(y) * state.nDim, i);
    if (c >= c_first && c < c_last) subtract_example(state.new_a + static_cast<std::size_t>(c) * state.nDim, i);
  }
}

// The whole multi-class cut in new_a.
template <typename AddExample, typename SubtractExample>
void build_multiclass_cut(training_state& state, const std::uint32_t* cut_class, AddExample add_example,
                          SubtractExample subtract_example) {
  build_multiclass_blocks(state, cut_class, 0, state.nY, add_example, subtract_example);
}

// Sparse column i of the data added into or subtracted from a block.
struct sparse_example_adder {
  const mxArray* X;
  void operator()(double* block, std::uint32_t i) const { add_sparse_col(block, X, i); }
};
struct sparse_example_subtractor {
  const mxArray* X;
  void operator()(double* block, std::uint32_t i) const { subtract_sparse_col(block, X, i); }
};

}  // namespace

bool allocate_sparse_slot(training_state& state, std::uint32_t s, std::uint32_t count, std::uint32_t L) {
  cut_plane& slot = state.sparse_A.slots[s];
  slot = lay_out_plane(nullptr, 0, L);
  if (count == 0) return true;
  auto* block = allocate_slot_block(state, plane_block_words(count, L));
  if (block == nullptr) return false;
  slot = lay_out_plane(block, count, L);
  state.slots_used = std::max(state.slots_used, s + 1);
  return true;
}

bool allocate_example_slot(training_state& state, std::uint32_t s) {
  allocate_sparse_slot(state, s, 0, state.nDim);  // an empty plane takes no block
  state.example_sets[s].bits = allocate_slot_block(state, example_set_words(state.nData));
  if (state.example_sets[s].bits == nullptr) return false;
  state.slots_used = std::max(state.slots_used, s + 1);
  return true;
}

int sparse_store_new_cut(training_state& state, double* H_col, std::uint32_t s) {
  return store_sparse_cut(state, H_col, s, state.nDim, binary_bias{state, s});
}

int sparse_store_cut_block(training_state& state, double* H_col, std::uint32_t s, bool with_bias) {
  return with_bias ? store_sparse_cut(state, H_col, s, state.nDim, binary_bias{state, s})
                   : store_sparse_cut(state, H_col, s, state.nDim, no_bias{});
}

void sparse_new_cut_products(const training_state& state, double* H_col, std::uint32_t s, std::uint32_t first,
                             std::uint32_t last) {
  sparse_cut_products(state, H_col, first, last, binary_bias{state, s});
}

// ---- Binary ---------------------------------------------------------------------------------------

void sparse_build_new_cut(training_state& state, const std::uint32_t* cut_idx, std::uint32_t cut_len,
                          std::uint32_t nCuts) {
  clear_new_cut(state, state.nDim);
  add_sparse_cols(state.new_a, state.data_X, cut_idx, cut_len);
  for (std::uint32_t p = 0; p < cut_len; ++p) state.A0[nCuts] += state.data_y[cut_idx[p]] * state.X0;
}

void full_build_new_cut(training_state& state, const std::uint32_t* cut_idx, std::uint32_t cut_len,
                        std::uint32_t nCuts) {
  clear_new_cut(state, state.nDim);
  for (std::uint32_t p = 0; p < cut_len; ++p) {
    const std::uint32_t i = cut_idx[p];
    const double* x = full_example(state, i);
    for (std::uint32_t k = 0; k < state.nDim; ++k) state.new_a[k] += x[k];
    state.A0[nCuts] += state.data_y[i] * state.X0;
  }
}

void full_store_new_cut(training_state& state, double* H_col, std::uint32_t s) {
  store_full_cut(state, H_col, s, state.nDim, binary_bias{state, s});
}

int sparse_add_new_cut(double* H_col, const std::uint32_t* cut_idx, std::uint32_t cut_len, std::uint32_t nCuts,
                       void* user_data) {
  training_state& state = state_of(user_data);
  sparse_build_new_cut(state, cut_idx, cut_len, nCuts);
  return sparse_store_new_cut(state, H_col, nCuts);
}

int full_add_new_cut(double* H_col, const std::uint32_t* cut_idx, std::uint32_t cut_len, std::uint32_t nCuts,
                     void* user_data) {
  training_state& state = state_of(user_data);
  full_build_new_cut(state, cut_idx, cut_len, nCuts);
  full_store_new_cut(state, H_col, nCuts);
  return 0;
}

void sparse_outputs(const training_state& state, double* output, std::uint32_t first, std::uint32_t last) {
  dp_sparse_cols(output, state.W, state.data_X, first, last);
  for (std::uint32_t i = first; i < last; ++i) output[i] += (state.data_y[i] * state.X0) * state.W0;
}

int sparse_compute_output(double* output, void* user_data) {
  const training_state& state = state_of(user_data);
  sparse_outputs(state, output, 0, state.nData);
  return 0;
}

void full_outputs(const training_state& state, double* output, std::uint32_t first, std::uint32_t last) {
  for (std::uint32_t i = first; i < last; ++i)
    output[i] = dot_from((state.data_y[i] * state.X0) * state.W0, state.W, full_example(state, i), state.nDim);
}

int full_compute_output(double* output, void* user_data) {
  const training_state& state = state_of(user_data);
  full_outputs(state, output, 0, state.nData);
  return 0;
}

// ---- Multi-class ----------------------------------------------------------------------------------

int msvm_sparse_add_new_cut(double* H_col, const std::uint32_t* cut_class, std::uint32_t nCuts, void* user_data) {
  training_state& state = state_of(user_data);
  build_multiclass_cut(state, cut_class, sparse_example_adder{state.data_X}, sparse_example_subtractor{state.data_X});
  return store_sparse_cut(state, H_col, nCuts, static_cast<std::size_t>(state.nDim) * state.nY, no_bias{});
}

void msvm_sparse_cut_classes(training_state& state, const std::uint32_t* cut_class, std::uint32_t c_first,
                             std::uint32_t c_last) {
  build_multiclass_blocks(state, cut_class, c_first, c_last, sparse_example_adder{state.data_X},
                          sparse_example_subtractor{state.data_X});
}

void msvm_sparse_new_cut_products(const training_state& state, double* H_col, std::uint32_t first, std::uint32_t last) {
  sparse_cut_products(state, H_col, first, last, no_bias{});
}

int msvm_full_add_new_cut(double* H_col, const std::uint32_t* cut_class, std::uint32_t nCuts, void* user_data) {
  training_state& state = state_of(user_data);
  build_multiclass_cut(
      state, cut_class,
      [&state](double* block, std::uint32_t i) {
        const double* x = full_example(state, i);
        for (std::uint32_t k = 0; k < state.nDim; ++k) block[k] += x[k];
      },
      [&state](double* block, std::uint32_t i) {
        const double* x = full_example(state, i);
        for (std::uint32_t k = 0; k < state.nDim; ++k) block[k] -= x[k];
      });
  store_full_cut(state, H_col, nCuts, static_cast<std::size_t>(state.nDim) * state.nY, no_bias{});
  return 0;
}

namespace {

// The weights of the classes c0 .. c0+Width-1 held feature by feature, block[r*Width + c] being the
// weight of feature r for class c0+c: a pass over the examples then reads one short run per stored
// entry from a block small enough to stay in cache, and keeps Width scores in registers.
template <std::uint32_t Width>
void transpose_classes(const training_state& state, double* block, std::uint32_t c0, std::uint32_t first_row,
                       std::uint32_t last_row) {
  for (std::uint32_t r = first_row; r < last_row; ++r) {
    for (std::uint32_t c = 0; c < Width; ++c) block[static_cast<std::size_t>(r) * Width + c] = state.W[static_cast<std::size_t>(c0 + c) * state.nDim + r];
  }
}

// output[i*nY + c0 + c] for the examples first <= i < last and c < Width, each score summed from 0.0
// over the stored entries in storage order, exactly as dp_sparse_col(block c0+c of W, data_X, i)
// sums them, whatever the group.
template <std::uint32_t Width>
void score_classes(const training_state& state, double* output, const double* block, std::uint32_t c0,
                   std::uint32_t first, std::uint32_t last) {
  const mwIndex* jc = mxGetJc(state.data_X);
  const mwIndex* ir = mxGetIr(state.data_X);
  const double* pr = mxGetPr(state.data_X);
  const auto end = static_cast<std::size_t>(jc[state.nData]);
  for (std::uint32_t i = first; i < last; ++i) {
    double sums[Width] = {};
    for (auto p = static_cast<std::size_t>(jc[i]); p < static_cast<std::size_t>(jc[i + 1]); ++p) {
      if (p + prefetch_distance < end)
        __builtin_prefetch(block + static_cast<std::size_t>(static_cast<std::uint32_t>(ir[p + prefetch_distance])) * Width);
      const double* weights = block + static_cast<std::size_t>(static_cast<std::uint32_t>(ir[p])) * Width;
      const double value = pr[p];
      for (std::uint32_t c = 0; c < Width; ++c) sums[c] += weights[c] * value;
    }
    std::copy_n(sums, Width, output + static_cast<std::size_t>(i) * state.nY + c0);
  }
}

}  // namespace

int msvm_sparse_compute_output(double* output, void* user_data) {
  const training_state& state = state_of(user_data);
  double* block = vesk_platform::calloc_array<double>(
      std::max<std::size_t>(std::size_t{state.nDim} * std::min(state.nY, msvm_class_group), 1));
  if (block == nullptr) {  // without room for the copy, the same sums straight from W
    for (std::uint32_t i = 0; i < state.nData; ++i) {
      for (std::uint32_t c = 0; c < state.nY; ++c) {
        output[static_cast<std::size_t>(i) * state.nY + c] = dp_sparse_col(state.W + static_cast<std::size_t>(c) * state.nDim, state.data_X, i);
      }
    }
    return 0;
  }
  msvm_for_each_class_group(state.nY, [&state, output, block](std::uint32_t c0, std::uint32_t width) {
    msvm_transpose_group(state, block, c0, width, 0, state.nDim);
    msvm_score_group(state, output, block, c0, width, 0, state.nData);
  });
  vesk_platform::free(block);
  return 0;
}

namespace {
// Calls fn<Width>() for the width of a class group.
template <typename Fn>
void with_group_width(std::uint32_t width, Fn fn) {
  switch (width) {
    case 16: fn.template operator()<16>(); break;
    case 8: fn.template operator()<8>(); break;
    case 4: fn.template operator()<4>(); break;
    case 2: fn.template operator()<2>(); break;
    default: fn.template operator()<1>(); break;
  }
}
}  // namespace

void msvm_transpose_group(const training_state& state, double* block, std::uint32_t c0, std::uint32_t width,
                          std::uint32_t first_row, std::uint32_t last_row) {
  with_group_width(width, [&]<std::uint32_t Width>() { transpose_classes<Width>(state, block, c0, first_row, last_row); });
}

void msvm_score_group(const training_state& state, double* output, const double* block, std::uint32_t c0,
                      std::uint32_t width, std::uint32_t first, std::uint32_t last) {
  with_group_width(width, [&]<std::uint32_t Width>() { score_classes<Width>(state, output, block, c0, first, last); });
}

void msvm_full_scores(const training_state& state, double* output, std::uint32_t first, std::uint32_t last) {
  for (std::uint32_t i = first; i < last; ++i) {
    const double* x = full_example(state, i);
    for (std::uint32_t c = 0; c < state.nY; ++c) {
      output[static_cast<std::size_t>(i) * state.nY + c] = dot_from(0.0, state.W + static_cast<std::size_t>(c) * state.nDim, x, state.nDim);
    }
  }
}

int msvm_full_compute_output(double* output, void* user_data) {
  const training_state& state = state_of(user_data);
  msvm_full_scores(state, output, 0, state.nData);
  return 0;
}
