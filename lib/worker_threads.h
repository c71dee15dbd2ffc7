// Worker threads for sparse binary data.
#pragma once

#include <pthread.h>

#include <cstdint>

#include "training_state.h"

// Threaded replacements of sparse_compute_output, sparse_add_new_cut, sparse_compute_W and
// qsort_data with the same results (the cut up to rounding: its partial sums are added in another
// order). Workers are POSIX threads started inside one call and joined before it returns; the
// calling thread is one of the T. Each worker writes only its own slice of the output, its own
// accumulator block of new_a (nDim*T doubles for this configuration), its own range of W and oldW
// or its own range of the sort arrays; nothing is locked.

// Allocates the thread tables for T >= 1 threads and divides the examples into output slices of
// about equal numbers of stored entries; prints the "Data slices:" line whatever the verbosity.
// Needs the sparse data_X and the final nData. 0, or -1 (after its message) when a table cannot be
// allocated, or when T < 1.
int init_parallel_vesk(training_state& state, int T);
// Releases the thread tables; safe to call again.
void destroy_parallel_vesk(training_state& state);
// Margins of all examples, bit for bit those of sparse_compute_output. 0, or -1 when a worker cannot
// be started or joined (after its message, with every started worker joined).
int parallel_sparse_compute_output(double* output, void* user_data);
// Cut nCuts from the listed examples; lists of 99 examples or fewer, or fewer than T, are built
// serially. 0, or -1 when a worker cannot be started or joined or a slot array cannot be allocated.
int parallel_sparse_add_new_cut(double* H_col, const std::uint32_t* cut_idx, std::uint32_t cut_len,
                                std::uint32_t nCuts, void* user_data);
// The rule of sparse_compute_W, bit for bit: the components of W are divided into T ranges, each
// summed over the active cuts in cut order as the serial assembly sums it. A range whose worker
// cannot be started is assembled by the calling thread, so the callback cannot fail.
void parallel_sparse_compute_W(double* W_sqnorm, double* W_dot_oldW, const double* alpha, std::uint32_t nCuts,
                               void* user_data);
// The permutation of qsort_data, with parts of 4096 or more elements handed to at most T-1 extra
// threads at a time. Always 0: a thread that cannot be started is replaced by sorting in place.
int parallel_qsort_data(double* keys, double* payload, std::uint32_t n, void* user_data);

// The work of one output worker: examples start .. end-1.
struct output_slice_params {
  const training_state* state;
  double* output;
  std::uint32_t start;
  std::uint32_t end;
};
// The work of one cut worker: positions first .. last (inclusive) of the example list, summed into acc.
struct cut_slice_params {
  const training_state* state;
  double* acc;
  const std::uint32_t* examples;
  std::uint32_t first;
  std::uint32_t last;
};
// The work of one worker adding the accumulator blocks: components lo .. hi-1 of new_a.
struct cut_merge_params {
  training_state* state;
  std::uint32_t blocks;  // blocks 1 .. blocks of new_a are added to block 0, in that order
  std::uint32_t lo;
  std::uint32_t hi;
};
// The work of one worker of a new cut's inner products: H_col[k] for first <= k < last.
struct cut_products_params {
  const training_state* state;
  double* H_col;
  std::uint32_t s;
  std::uint32_t first;
  std::uint32_t last;
};
// The work of one weight worker: components lo .. hi-1 of W, from the first nCuts cuts.
struct weight_range_params {
  training_state* state;
  const double* alpha;
  std::uint32_t nCuts;
  std::uint32_t lo;
  std::uint32_t hi;
};
// A part of the sort arrays handed to a sort thread.
struct sort_task {
  worker_tables* tables;  // whose budget of extra sort threads the part shares
  double* keys;
  double* payload;
  std::uint32_t n;
};
// Thread bodies; each takes a pointer to its record and returns null.
void* parallel_compute_output_helper(void* params);  // output_slice_params
void* parallel_sparse_add_helper(void* params);      // cut_slice_params
void* parallel_cut_merge_helper(void* params);       // cut_merge_params
void* parallel_cut_products_helper(void* params);    // cut_products_params
void* parallel_compute_W_helper(void* params);       // weight_range_params
void* parallel_qsort_helper(void* task);             // sort_task

// How a worker is started and joined: pthread_create and pthread_join unless replaced (tests replace
// them to make a start or a join fail). Same contract: 0 on success, an error number otherwise.
using parallel_thread_start_fn = int (*)(pthread_t* thread, const pthread_attr_t* attr, void* (*body)(void*),
                                         void* arg);
using parallel_thread_join_fn = int (*)(pthread_t thread, void** result);
extern parallel_thread_start_fn parallel_thread_start;
extern parallel_thread_join_fn parallel_thread_join;

