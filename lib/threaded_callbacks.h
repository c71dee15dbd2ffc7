// The callbacks of sparse training on worker threads (veskbin -p, veskmc -p): the same contracts as
// the serial callbacks of data_callbacks.h and training_state.h, on the training_state behind
// user_data, whose `parallel` names the pool and slicing of the run (worker_pool.h). Each divides its work over the pool's fixed slices
// and combines per-slice results in slice order, so a run is the same whatever the load.
//
// Outputs and scores are bit for bit the serial ones, and so are the weights W and the multi-class
// cut; the binary cut and the norms are summed in another, fixed order. Each slice writes only its own part of the outputs, its
// own accumulator block of new_a (one block of the cut's length per slice: the driver allocates
// new_a with slices * length entries) or its own range of W and oldW. None of them can fail except
// where the serial one can (a slot block that cannot be allocated).
#pragma once

#include <cstdint>

#include "training_state.h"
#include "worker_pool.h"

// The worker threads of one training on the first nData examples of the state's data_X: the number
// of slices that slices_for_data allows for `requested` threads, the examples sliced by stored
// entries (nDim per example of dense data), and the pool. Prints the "Data slices:" line when
// `options.print_slices` (a verbose run), to `options.output` as the error message. A team whose workers are not started runs every slice on
// the calling thread with the same results (several trainings at once, each on a thread of its
// own). valid() is false (after an error message) when a table cannot be allocated. parallel() is
// what the solver's settings and the state take.
struct team_options {
  bool start_workers = true;
  bool print_slices = true;
  output_sink output{};
  const test_seams* seams = nullptr;  // a test's (test_seams.h): how the pool starts its threads
};
class training_team {
 public:
  training_team(const training_state& state, std::uint32_t requested, std::uint32_t classes,
                team_options options = {});
  training_team(const training_team&) = delete;
  training_team& operator=(const training_team&) = delete;
  bool valid() const { return examples_.valid() && pool_.valid(); }
  std::uint32_t slices() const { return pool_.slices(); }
  const parallel_training* parallel() const { return &parallel_; }

 private:
  static std::uint64_t entries_before(const training_state& state, std::uint32_t j);

  example_slicing examples_;
  worker_pool pool_;
  parallel_training parallel_;
};

// Binary (labels folded into the data, bias in A0 and W0).
int threaded_sparse_compute_output(double* output, void* user_data);
int threaded_sparse_add_new_cut(double* H_col, const std::uint32_t* cut_idx, std::uint32_t cut_len, std::uint32_t nCuts,
                                void* user_data);
void threaded_sparse_compute_W(double* W_sqnorm, double* W_dot_oldW, const double* alpha, std::uint32_t nCuts,
                               void* user_data);
double threaded_update_W(double t, void* user_data);

// Dense data, binary margins and multi-class scores: each slice computes its own examples', bit for
// bit the serial ones. The other dense callbacks stay serial but for the update of W
// (threaded_update_W and threaded_msvm_update_W read no data).
int threaded_full_compute_output(double* output, void* user_data);
int threaded_msvm_full_compute_output(double* output, void* user_data);

// The binary sparse compute_W for processes that share the assembly out by ranges of components:
// oldW <- W (all of it) and W0 as compute_W sets them, but W rebuilt on `range` alone (each component
// as compute_W builds it; the caller fills in the others). Returns the range's terms of ||W||^2 and
// <W, oldW> in sums[0] and sums[1], summed from the bias terms when with_bias and from 0 otherwise.
// On the pool of the state's run when it has one, else on the calling thread.
void sparse_compute_W_range(training_state& state, const double* alpha, std::uint32_t nCuts, index_range range,
                            bool with_bias, double sums[2]);

// Multi-class (nDim*nY weights, no bias).
int threaded_msvm_sparse_compute_output(double* output, void* user_data);
int threaded_msvm_sparse_add_new_cut(double* H_col, const std::uint32_t* cut_class, std::uint32_t nCuts,
                                     void* user_data);
void threaded_msvm_sparse_compute_W(double* W_sqnorm, double* W_dot_oldW, const double* alpha, std::uint32_t nCuts,
                                    void* user_data);
double threaded_msvm_update_W(double t, void* user_data);
