#include "worker_threads.h"

#include <algorithm>
#include <atomic>

#include "breakpoint_sort.h"
#include "data_callbacks.h"
#include "sparse_kernels.h"
#include "training_state.h"
#include "vesk_output.h"
#include "vesk_platform.h"

parallel_thread_start_fn parallel_thread_start = &pthread_create;
parallel_thread_join_fn parallel_thread_join = &pthread_join;

namespace {

// Parts smaller than this are not worth a thread of their own.
constexpr std::uint32_t min_threaded_sort_part = 4096;
// Cuts of at most this many examples are built serially.
constexpr std::uint32_t max_serial_cut_len = 99;
// The inner products of a new cut with fewer stored entries of earlier cuts than this are not worth
// starting threads for.
constexpr std::uint64_t min_threaded_products = 1u << 15;

template <typename T>
bool allocate_table(const worker_tables& tables, T*& table, const char* message) {
  table = vesk_platform::calloc_array<T>(static_cast<std::size_t>(tables.num_threads));
  if (table == nullptr) vesk_error("%s", message);
  return table != nullptr;
}

std::uint64_t stored_entries_before(const training_state& state, std::uint32_t j) {
  const mwIndex* jc = mxGetJc(state.data_X);
  return static_cast<std::uint64_t>(jc[j]) - static_cast<std::uint64_t>(jc[0]);
}

// Boundary k is the first example before which (k+1)*avg stored entries lie, one boundary per example
// at most. The table has room for T boundaries, so recording stops there (with fewer stored entries
// than threads every example would qualify). Boundaries never reached take the last one recorded, so
// that the slices stay disjoint and the calling thread takes whatever is left.
void compute_thread_slices(const training_state& state, worker_tables& tables) {
  const auto T = static_cast<std::uint32_t>(tables.num_threads);
  const std::uint64_t avg = stored_entries_before(state, state.nData) / T;
  vesk_info("Data slices: ");
  std::uint32_t k = 0;
  for (std::uint32_t j = 0; j < state.nData && k < T; ++j) {
    if (stored_entries_before(state, j) >= (k + 1) * avg) {
      tables.thread_slices[k++] = j;
      vesk_info("%d ", static_cast<int>(j));
    }
  }
  vesk_info("\n");
  const std::uint32_t last = k > 0 ? tables.thread_slices[k - 1] : 0;
  for (; k < T; ++k) tables.thread_slices[k] = last;
}

// Joins workers 0 .. count-1 in order; false when any join failed (all are attempted).
bool join_workers(const worker_tables& tables, std::uint32_t count) {
  bool joined_all = true;
  for (std::uint32_t t = 0; t < count; ++t)
    if (parallel_thread_join(tables.threads[t], nullptr) != 0) joined_all = false;
  return joined_all;
}

void report_failed_start() { vesk_error("\nError: Thread creation failed.\n"); }

// Reserves one of the T-1 extra sort threads; the test and the increment are one atomic step.
bool reserve_sort_thread(worker_tables& tables) {
  int running = tables.qsort_threads.load();
  while (running < tables.num_threads - 1)
    if (tables.qsort_threads.compare_exchange_weak(running, running + 1)) return true;
  return false;
}

// Sorts a part of a partitioned range: in a thread of its own when it is large and the budget allows
// (true: the caller must join `thread`), otherwise here.
bool sort_part(sort_task& part, pthread_t& thread) {
  if (part.n < 2) return false;
  if (part.n >= min_threaded_sort_part && reserve_sort_thread(*part.tables)) {
    if (parallel_thread_start(&thread, nullptr, parallel_qsort_helper, &part) == 0) return true;
    --part.tables->qsort_threads;
  }
  qsort_data(part.keys, part.payload, part.n);
  return false;
}

void join_sort_thread(worker_tables& tables, pthread_t thread) {
  parallel_thread_join(thread, nullptr);  // a join cannot be undone; the sort reports no failure
  --tables.qsort_threads;
}

// The inner products of the new cut s (dense in new_a) with the earlier cuts, divided among the T
// threads by the stored entries of those cuts; every H_col[k] is summed as by the serial store, so
// the results are the same. False when a worker cannot be started (after the message) or joined.
bool spread_cut_products(training_state& state, double* H_col, std::uint32_t s) {
  worker_tables& tables = state.workers;
  std::uint64_t total = 0;
  for (std::uint32_t k = 0; k < s; ++k) total += state.sparse_A.cut_nnz[k];
  const auto T = static_cast<std::uint32_t>(tables.num_threads);
  if (total < min_threaded_products || s < T) {
    sparse_new_cut_products(state, H_col, s, 0, s);
    return true;
  }
  std::uint32_t first = 0;
  std::uint64_t covered = 0;
  for (std::uint32_t t = 0; t + 1 < T; ++t) {
    std::uint32_t last = first;
    while (last < s && covered < (t + 1) * (total / T)) covered += state.sparse_A.cut_nnz[last++];
    tables.params_products[t] = {&state, H_col, s, first, last};
    if (parallel_thread_start(&tables.threads[t], nullptr, parallel_cut_products_helper, &tables.params_products[t]) !=
        0) {
      report_failed_start();
      join_workers(tables, t);
      return false;
    }
    first = last;
  }
  tables.params_products[T - 1] = {&state, H_col, s, first, s};
  parallel_cut_products_helper(&tables.params_products[T - 1]);
  return join_workers(tables, T - 1);
}

}  // namespace

int init_parallel_vesk(training_state& state, int T) {
  destroy_parallel_vesk(state);
  if (T < 1) return -1;
  worker_tables& tables = state.workers;
  tables.num_threads = T;
  if (!allocate_table(tables, tables.thread_slices, "Not enough memory for vector num_threads.") ||
      !allocate_table(tables, tables.threads, "Not enough memory for threads structure.") ||
      !allocate_table(tables, tables.params_output, "Not enough memory for params structure.") ||
      !allocate_table(tables, tables.params_add, "Not enough memory for params structure.") ||
      !allocate_table(tables, tables.params_products, "Not enough memory for params structure.") ||
      !allocate_table(tables, tables.params_weights, "Not enough memory for params structure.") ||
      !allocate_table(tables, tables.params_merge, "Not enough memory for params structure.")) {
    destroy_parallel_vesk(state);
    return -1;
  }
  compute_thread_slices(state, tables);
  return 0;
}

void destroy_parallel_vesk(training_state& state) { release_worker_tables(state.workers); }

void* parallel_compute_output_helper(void* params) {
  const auto& slice = *static_cast<const output_slice_params*>(params);
  sparse_outputs(*slice.state, slice.output, slice.start, slice.end);
  return nullptr;
}

int parallel_sparse_compute_output(double* output, void* user_data) {
  training_state& state = state_of(user_data);
  // Without tables (or workers) to hand out there is nothing to divide.
  if (state.workers.num_threads < 2 || state.nData == 0) return sparse_compute_output(output, user_data);
  worker_tables& tables = state.workers;
  const std::uint32_t workers = std::min(static_cast<std::uint32_t>(tables.num_threads), state.nData) - 1;
  for (std::uint32_t t = 0; t < workers; ++t) {
    tables.params_output[t] = {&state, output, t == 0 ? 0 : tables.thread_slices[t - 1], tables.thread_slices[t]};
    if (parallel_thread_start(&tables.threads[t], nullptr, parallel_compute_output_helper, &tables.params_output[t]) !=
        0) {
      report_failed_start();
      join_workers(tables, t);
      return -1;
    }
  }
  tables.params_output[workers] = {&state, output, workers == 0 ? 0 : tables.thread_slices[workers - 1], state.nData};
  parallel_compute_output_helper(&tables.params_output[workers]);
  if (!join_workers(tables, workers)) {
    vesk_error("\nError: pthread_join failed.\n");
    return -1;
  }
  return 0;
}

void* parallel_sparse_add_helper(void* params) {
  const auto& part = *static_cast<const cut_slice_params*>(params);
  std::fill_n(part.acc, part.state->nDim, 0.0);  // each worker clears its own block, in parallel
  add_sparse_cols(part.acc, part.state->data_X, part.examples + part.first, part.last - part.first + 1);
  return nullptr;
}

void* parallel_cut_merge_helper(void* params) {
  const auto& part = *static_cast<const cut_merge_params*>(params);
  double* new_a = part.state->new_a;
  for (std::uint32_t b = 1; b <= part.blocks; ++b) {
    const double* block = new_a + static_cast<std::size_t>(b) * part.state->nDim;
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
void run_component_ranges(const training_state& state, Params* params, void* (*body)(void*), MakeParams make) {
  const worker_tables& tables = state.workers;
  const auto T = static_cast<std::uint32_t>(tables.num_threads);
  const std::uint32_t share = state.nDim / T;
  std::uint32_t started = 0;
  for (std::uint32_t t = 0; t + 1 < T && started == t; ++t) {
    params[t] = make(t * share, (t + 1) * share);
    if (parallel_thread_start(&tables.threads[t], nullptr, body, &params[t]) == 0) ++started;
  }
  for (std::uint32_t t = started; t + 1 < T; ++t) {
    params[t] = make(t * share, (t + 1) * share);
    body(&params[t]);
  }
  params[T - 1] = make((T - 1) * share, state.nDim);
  body(&params[T - 1]);
  join_workers(tables, started);
}

// new_a[k] += block 1, block 2, ... in that order for every k, the components divided among the
// threads.
void merge_cut_blocks(training_state& state, std::uint32_t blocks) {
  run_component_ranges(state, state.workers.params_merge, parallel_cut_merge_helper,
                       [&state, blocks](std::uint32_t lo, std::uint32_t hi) {
                         return cut_merge_params{&state, blocks, lo, hi};
                       });
}
}  // namespace

// The calling thread sums the last part into block 0, each worker its own part into block t+1; the
// blocks are then added in worker order, each range of components by its own thread.
int parallel_sparse_add_new_cut(double* H_col, const std::uint32_t* cut_idx, std::uint32_t cut_len,
                                std::uint32_t nCuts, void* user_data) {
  training_state& state = state_of(user_data);
  const auto T = static_cast<std::uint32_t>(state.workers.num_threads);
  if (T < 2 || cut_len <= max_serial_cut_len || cut_len < T)
    return sparse_add_new_cut(H_col, cut_idx, cut_len, nCuts, user_data);
  worker_tables& tables = state.workers;
  const std::uint32_t share = cut_len / T;
  const std::uint32_t workers = T - 1;
  for (std::uint32_t t = 0; t < workers; ++t) {
    tables.params_add[t] = {&state, state.new_a + static_cast<std::size_t>(t + 1) * state.nDim, cut_idx, t * share,
                            (t + 1) * share - 1};
    if (parallel_thread_start(&tables.threads[t], nullptr, parallel_sparse_add_helper, &tables.params_add[t]) != 0) {
      report_failed_start();
      join_workers(tables, t);
      return -1;
    }
  }
  tables.params_add[workers] = {&state, state.new_a, cut_idx, workers * share, cut_len - 1};
  parallel_sparse_add_helper(&tables.params_add[workers]);
  if (!join_workers(tables, workers)) return -1;
  merge_cut_blocks(state, workers);
  for (std::uint32_t p = 0; p < cut_len; ++p) state.A0[nCuts] += state.data_y[cut_idx[p]] * state.X0;
  if (!spread_cut_products(state, H_col, nCuts)) return -1;
  return sparse_store_new_slot(state, H_col, nCuts);
}

void* parallel_cut_products_helper(void* params) {
  const auto& part = *static_cast<const cut_products_params*>(params);
  sparse_new_cut_products(*part.state, part.H_col, part.s, part.first, part.last);
  return nullptr;
}

void* parallel_compute_W_helper(void* params) {
  const auto& part = *static_cast<const weight_range_params*>(params);
  training_state& state = *part.state;
  std::copy(state.W + part.lo, state.W + part.hi, state.oldW + part.lo);
  std::fill(state.W + part.lo, state.W + part.hi, 0.0);
  add_active_cuts(part.alpha, part.nCuts, [&part, &state](std::uint32_t k, double a) {
    const std::uint32_t* indices = state.sparse_A.cut_indices[k];
    const double* values = state.sparse_A.cut_values[k];
    const std::uint32_t count = state.sparse_A.cut_nnz[k];
    // Stored positions ascend, so the range is one run of the slot.
    auto j = static_cast<std::uint32_t>(std::lower_bound(indices, indices + count, part.lo) - indices);
    for (; j < count && indices[j] < part.hi; ++j) state.W[indices[j]] += a * values[j];
  });
  return nullptr;
}

void parallel_sparse_compute_W(double* W_sqnorm, double* W_dot_oldW, const double* alpha, std::uint32_t nCuts,
                               void* user_data) {
  training_state& state = state_of(user_data);
  const auto T = static_cast<std::uint32_t>(state.workers.num_threads);
  std::uint64_t active_entries = 0;
  add_active_cuts(alpha, nCuts, [&](std::uint32_t k, double) { active_entries += state.sparse_A.cut_nnz[k]; });
  if (T < 2 || state.nDim < T || active_entries < min_threaded_products) {
    sparse_compute_W(W_sqnorm, W_dot_oldW, alpha, nCuts, user_data);
    return;
  }
  state.oldW0 = state.W0;
  state.W0 = 0.0;
  add_active_cuts(alpha, nCuts, [&state](std::uint32_t k, double a) { state.W0 += a * state.A0[k]; });
  run_component_ranges(state, state.workers.params_weights, parallel_compute_W_helper,
                       [&state, alpha, nCuts](std::uint32_t lo, std::uint32_t hi) {
                         return weight_range_params{&state, alpha, nCuts, lo, hi};
                       });
  report_W_sums(state, W_sqnorm, W_dot_oldW, state.nDim, state.W0 * state.W0, state.W0 * state.oldW0);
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
  sort_task left{whole.tables, whole.keys, whole.payload, j + 1};
  sort_task right{whole.tables, whole.keys + i, whole.payload + i, whole.n - i};
  pthread_t left_thread{};
  pthread_t right_thread{};
  const bool left_threaded = sort_part(left, left_thread);
  const bool right_threaded = sort_part(right, right_thread);
  if (left_threaded) join_sort_thread(*whole.tables, left_thread);
  if (right_threaded) join_sort_thread(*whole.tables, right_thread);
  return nullptr;
}

int parallel_qsort_data(double* keys, double* payload, std::uint32_t n, void* user_data) {
  worker_tables& tables = state_of(user_data).workers;
  tables.qsort_threads = 0;
  sort_task whole{&tables, keys, payload, n};
  parallel_qsort_helper(&whole);
  return 0;
}
