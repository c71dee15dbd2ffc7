#include "worker_threads.h"

#include <algorithm>
#include <atomic>

#include "breakpoint_sort.h"
#include "data_callbacks.h"
#include "sparse_kernels.h"
#include "training_state.h"
#include "vesk_platform.h"

parallel_thread_start_fn parallel_thread_start = &pthread_create;
parallel_thread_join_fn parallel_thread_join = &pthread_join;

namespace {
int num_threads = 0;
pthread_t* threads = nullptr;
std::uint32_t* thread_slices = nullptr;
output_slice_params* params_output = nullptr;
cut_slice_params* params_add = nullptr;
cut_products_params* params_products = nullptr;
weight_range_params* params_weights = nullptr;
cut_merge_params* params_merge = nullptr;
// Extra sort threads started and not yet joined; shared by every sort thread of one call.
std::atomic<int> qsort_threads{0};

// Parts smaller than this are not worth a thread of their own.
constexpr std::uint32_t min_threaded_sort_part = 4096;
// Cuts of at most this many examples are built serially.
constexpr std::uint32_t max_serial_cut_len = 99;
// The inner products of a new cut with fewer stored entries of earlier cuts than this are not worth
// starting threads for.
constexpr std::uint64_t min_threaded_products = 1u << 15;

template <typename T>
void release_table(T*& table) {
  vesk_platform::free(table);
  table = nullptr;
}

template <typename T>
bool allocate_table(T*& table, const char* message) {
  table = vesk_platform::calloc_array<T>(static_cast<std::size_t>(num_threads));
  if (table == nullptr) vesk_printf("%s", message);
  return table != nullptr;
}

std::uint64_t stored_entries_before(std::uint32_t j) {
  const mwIndex* jc = mxGetJc(data_X);
  return static_cast<std::uint64_t>(jc[j]) - static_cast<std::uint64_t>(jc[0]);
}

// Boundary k is the first example before which (k+1)*avg stored entries lie, one boundary per example
// at most. The table has room for T boundaries, so recording stops there (with fewer stored entries
// than threads every example would qualify). Boundaries never reached take the last one recorded, so
// that the slices stay disjoint and the calling thread takes whatever is left.
void compute_thread_slices() {
  const auto T = static_cast<std::uint32_t>(num_threads);
  const std::uint64_t avg = stored_entries_before(nData) / T;
  vesk_printf("Data slices: ");
  std::uint32_t k = 0;
  for (std::uint32_t j = 0; j < nData && k < T; ++j) {
    if (stored_entries_before(j) >= (k + 1) * avg) {
      thread_slices[k++] = j;
      vesk_printf("%d ", static_cast<int>(j));
    }
  }
  vesk_printf("\n");
  const std::uint32_t last = k > 0 ? thread_slices[k - 1] : 0;
  for (; k < T; ++k) thread_slices[k] = last;
}

// Joins workers 0 .. count-1 in order; false when any join failed (all are attempted).
bool join_workers(std::uint32_t count) {
  bool joined_all = true;
  for (std::uint32_t t = 0; t < count; ++t)
    if (parallel_thread_join(threads[t], nullptr) != 0) joined_all = false;
  return joined_all;
}

void report_failed_start() { vesk_printf("\nError: Thread creation failed.\n"); }

// Reserves one of the T-1 extra sort threads; the test and the increment are one atomic step.
bool reserve_sort_thread() {
  int running = qsort_threads.load();
  while (running < num_threads - 1)
    if (qsort_threads.compare_exchange_weak(running, running + 1)) return true;
  return false;
}

// Sorts a part of a partitioned range: in a thread of its own when it is large and the budget allows
// (true: the caller must join `thread`), otherwise here.
bool sort_part(sort_task& part, pthread_t& thread) {
  if (part.n < 2) return false;
  if (part.n >= min_threaded_sort_part && reserve_sort_thread()) {
    if (parallel_thread_start(&thread, nullptr, parallel_qsort_helper, &part) == 0) return true;
    --qsort_threads;
  }
  qsort_data(part.keys, part.payload, part.n);
  return false;
}

void join_sort_thread(pthread_t thread) {
  parallel_thread_join(thread, nullptr);  // a join cannot be undone; the sort reports no failure
  --qsort_threads;
}

// The inner products of the new cut s (dense in new_a) with the earlier cuts, divided among the T
// threads by the stored entries of those cuts; every H_col[k] is summed as by the serial store, so
// the results are the same. False when a worker cannot be started (after the message) or joined.
bool spread_cut_products(double* H_col, std::uint32_t s) {
  std::uint64_t total = 0;
  for (std::uint32_t k = 0; k < s; ++k) total += sparse_A.cut_nnz[k];
  const auto T = static_cast<std::uint32_t>(num_threads);
  if (total < min_threaded_products || s < T) {
    sparse_new_cut_products(H_col, s, 0, s);
    return true;
  }
  std::uint32_t first = 0;
  std::uint64_t covered = 0;
  for (std::uint32_t t = 0; t + 1 < T; ++t) {
    std::uint32_t last = first;
    while (last < s && covered < (t + 1) * (total / T)) covered += sparse_A.cut_nnz[last++];
    params_products[t] = {H_col, s, first, last};
    if (parallel_thread_start(&threads[t], nullptr, parallel_cut_products_helper, &params_products[t]) != 0) {
      report_failed_start();
      join_workers(t);
      return false;
    }
    first = last;
  }
  params_products[T - 1] = {H_col, s, first, s};
  parallel_cut_products_helper(&params_products[T - 1]);
  return join_workers(T - 1);
}
}  // namespace

int init_parallel_vesk(int T) {
  destroy_parallel_vesk();
  if (T < 1) return -1;
  num_threads = T;
  if (!allocate_table(thread_slices, "Not enough memory for vector num_threads.") ||
      !allocate_table(threads, "Not enough memory for threads structure.") ||
      !allocate_table(params_output, "Not enough memory for params structure.") ||
      !allocate_table(params_add, "Not enough memory for params structure.") ||
      !allocate_table(params_products, "Not enough memory for params structure.") ||
      !allocate_table(params_weights, "Not enough memory for params structure.") ||
      !allocate_table(params_merge, "Not enough memory for params structure.")) {
    destroy_parallel_vesk();
    return -1;
  }
  compute_thread_slices();
  return 0;
}

void destroy_parallel_vesk() {
  release_table(params_merge);
  release_table(params_weights);
  release_table(params_products);
  release_table(params_add);
  release_table(params_output);
  release_table(threads);
  release_table(thread_slices);
  num_threads = 0;
}

void* parallel_compute_output_helper(void* params) {
  const auto& slice = *static_cast<const output_slice_params*>(params);
  sparse_outputs(slice.output, slice.start, slice.end);
  return nullptr;
}

int parallel_sparse_compute_output(double* output, void* user_data) {
  // Without tables (or workers) to hand out there is nothing to divide.
  if (num_threads < 2 || nData == 0) return sparse_compute_output(output, user_data);
  const std::uint32_t workers = std::min(static_cast<std::uint32_t>(num_threads), nData) - 1;
  for (std::uint32_t t = 0; t < workers; ++t) {
    params_output[t] = {output, t == 0 ? 0 : thread_slices[t - 1], thread_slices[t]};
    if (parallel_thread_start(&threads[t], nullptr, parallel_compute_output_helper, &params_output[t]) != 0) {
      report_failed_start();
      join_workers(t);
      return -1;
    }
  }
  params_output[workers] = {output, workers == 0 ? 0 : thread_slices[workers - 1], nData};
  parallel_compute_output_helper(&params_output[workers]);
  if (!join_workers(workers)) {
    vesk_printf("\nError: pthread_join failed.\n");
    return -1;
  }
  return 0;
}

void* parallel_sparse_add_helper(void* params) {
  const auto& part = *static_cast<const cut_slice_params*>(params);
  std::fill_n(part.acc, nDim, 0.0);  // each worker clears its own block, in parallel
  add_sparse_cols(part.acc, data_X, part.examples + part.first, part.last - part.first + 1);
  return nullptr;
}

void* parallel_cut_merge_helper(void* params) {
  const auto& part = *static_cast<const cut_merge_params*>(params);
  for (std::uint32_t b = 1; b <= part.blocks; ++b) {
    const double* block = new_a + static_cast<std::size_t>(b) * nDim;
    for (std::uint32_t k = part.lo; k < part.hi; ++k) new_a[k] += block[k];
  }
  return nullptr;
}

namespace {
// Runs body on T records, record t covering the components t*share .. (t+1)*share - 1 of the nDim
// (the last one up to nDim), as make(lo, hi) builds it: workers take the first T-1 ranges, the calling
// thread the last one and every range whose worker could not be started (after a failed start no
// further worker is started). The ranges are disjoint, so the order of this work does not matter.
// A join cannot be undone, so its result is not checked.
template <typename Params, typename MakeParams>
void run_component_ranges(Params* params, void* (*body)(void*), MakeParams make) {
  const auto T = static_cast<std::uint32_t>(num_threads);
  const std::uint32_t share = nDim / T;
  std::uint32_t started = 0;
  for (std::uint32_t t = 0; t + 1 < T && started == t; ++t) {
    params[t] = make(t * share, (t + 1) * share);
    if (parallel_thread_start(&threads[t], nullptr, body, &params[t]) == 0) ++started;
  }
  for (std::uint32_t t = started; t + 1 < T; ++t) {
    params[t] = make(t * share, (t + 1) * share);
    body(&params[t]);
  }
  params[T - 1] = make((T - 1) * share, nDim);
  body(&params[T - 1]);
  join_workers(started);
}

// new_a[k] += block 1, block 2, ... in that order for every k, the components divided among the
// threads.
void merge_cut_blocks(std::uint32_t blocks) {
  run_component_ranges(params_merge, parallel_cut_merge_helper, [blocks](std::uint32_t lo, std::uint32_t hi) {
    return cut_merge_params{blocks, lo, hi};
  });
}
}  // namespace

// The calling thread sums the last part into block 0, each worker its own part into block t+1; the
// blocks are then added in worker order, each range of components by its own thread.
int parallel_sparse_add_new_cut(double* H_col, const std::uint32_t* cut_idx, std::uint32_t cut_len,
                                std::uint32_t nCuts, void* user_data) {
  const auto T = static_cast<std::uint32_t>(num_threads);
  if (T < 2 || cut_len <= max_serial_cut_len || cut_len < T)
    return sparse_add_new_cut(H_col, cut_idx, cut_len, nCuts, user_data);
  const std::uint32_t share = cut_len / T;
  const std::uint32_t workers = T - 1;
  for (std::uint32_t t = 0; t < workers; ++t) {
    params_add[t] = {new_a + static_cast<std::size_t>(t + 1) * nDim, cut_idx, t * share, (t + 1) * share - 1};
    if (parallel_thread_start(&threads[t], nullptr, parallel_sparse_add_helper, &params_add[t]) != 0) {
      report_failed_start();
      join_workers(t);
      return -1;
    }
  }
  params_add[workers] = {new_a, cut_idx, workers * share, cut_len - 1};
  parallel_sparse_add_helper(&params_add[workers]);
  if (!join_workers(workers)) return -1;
  merge_cut_blocks(workers);
  for (std::uint32_t p = 0; p < cut_len; ++p) A0[nCuts] += data_y[cut_idx[p]] * X0;
  if (!spread_cut_products(H_col, nCuts)) return -1;
  return sparse_store_new_slot(H_col, nCuts);
}

void* parallel_cut_products_helper(void* params) {
  const auto& part = *static_cast<const cut_products_params*>(params);
  sparse_new_cut_products(part.H_col, part.s, part.first, part.last);
  return nullptr;
}

void* parallel_compute_W_helper(void* params) {
  const auto& part = *static_cast<const weight_range_params*>(params);
  std::copy(W + part.lo, W + part.hi, oldW + part.lo);
  std::fill(W + part.lo, W + part.hi, 0.0);
  add_active_cuts(part.alpha, part.nCuts, [&part](std::uint32_t k, double a) {
    const std::uint32_t* indices = sparse_A.cut_indices[k];
    const double* values = sparse_A.cut_values[k];
    const std::uint32_t count = sparse_A.cut_nnz[k];
    // Stored positions ascend, so the range is one run of the slot.
    auto j = static_cast<std::uint32_t>(std::lower_bound(indices, indices + count, part.lo) - indices);
    for (; j < count && indices[j] < part.hi; ++j) W[indices[j]] += a * values[j];
  });
  return nullptr;
}

void parallel_sparse_compute_W(double* W_sqnorm, double* W_dot_oldW, const double* alpha, std::uint32_t nCuts,
                               void* user_data) {
  const auto T = static_cast<std::uint32_t>(num_threads);
  std::uint64_t active_entries = 0;
  add_active_cuts(alpha, nCuts, [&](std::uint32_t k, double) { active_entries += sparse_A.cut_nnz[k]; });
  if (T < 2 || nDim < T || active_entries < min_threaded_products) {
    sparse_compute_W(W_sqnorm, W_dot_oldW, alpha, nCuts, user_data);
    return;
  }
  oldW0 = W0;
  W0 = 0.0;
  add_active_cuts(alpha, nCuts, [](std::uint32_t k, double a) { W0 += a * A0[k]; });
  run_component_ranges(params_weights, parallel_compute_W_helper, [alpha, nCuts](std::uint32_t lo, std::uint32_t hi) {
    return weight_range_params{alpha, nCuts, lo, hi};
  });
  report_W_sums(W_sqnorm, W_dot_oldW, nDim, W0 * W0, W0 * oldW0);
}

void* parallel_qsort_helper(void* task) {
  const auto& whole = *static_cast<const sort_task*>(task);
  // No part of a range this small can reach the threaded size, and qsort_data partitions alike.
  if (whole.n <= min_threaded_sort_part) {
    qsort_data(whole.keys, whole.payload, whole.n);
    return nullptr;
  }
  std::uint32_t i = 0;
  std::uint32_t j = 0;
  qsort_partition(whole.keys, whole.payload, whole.n, &i, &j);
  sort_task left{whole.keys, whole.payload, j + 1};
  sort_task right{whole.keys + i, whole.payload + i, whole.n - i};
  pthread_t left_thread{};
  pthread_t right_thread{};
  const bool left_threaded = sort_part(left, left_thread);
  const bool right_threaded = sort_part(right, right_thread);
  if (left_threaded) join_sort_thread(left_thread);
  if (right_threaded) join_sort_thread(right_thread);
  return nullptr;
}

int parallel_qsort_data(double* keys, double* payload, std::uint32_t n) {
  qsort_threads = 0;
  sort_task whole{keys, payload, n};
  parallel_qsort_helper(&whole);
  return 0;
}
