// The state of a training run (the data, the weights, the cut buffers) and the weight callbacks that
// the solvers reach through compute_W and update_W: assembly of W from the cuts and the step along
// the segment between the previous and the new rule.
//
// A state belongs to one run; its blocks are released with it, from any point of failure.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libvesk.h"
#include "example_planes.h"
#include "plane_store.h"
#include "vesk_platform.h"

// Cutting-plane buffer for sparse data: slot k holds cut k (positions 0-based in the L-vector) in
// the cheapest exact form for its density (plane_store.h), in a block of its own; an empty slot
// has count 0 and no block.
struct sparse_cut_buffer {
  cut_plane* slots;  // BufSize planes, zeroed (empty) when allocated
};

// ---- Training state ---------------------------------------------------------------------------
struct parallel_training;  // worker_pool.h
struct test_seams;         // test_seams.h

// What one training run works on. The callbacks of the data, the weights and the worker threads
// reach it through their user_data pointer (state_of); several states may be trained at once, each
// by its own thread. L below is nDim for the binary problem and nDim*nY for the multi-class one.
// Every block is from the build's allocator and is released with the state.
struct training_state {
  mxArray* data_X = nullptr;     // nDim rows, one column per example (dense or sparse)
  double* data_y = nullptr;      // binary: label (times its constant); multi-class: class 1..nY
  std::uint32_t nData = 0;       // examples used
  std::uint32_t nDim = 0;        // rows of data_X
  std::uint32_t nY = 0;          // classes (multi-class)
  double* W = nullptr;           // L current weights; class c in entries c*nDim .. c*nDim+nDim-1
  double* oldW = nullptr;        // L weights of the previous iteration
  double W0 = 0.0;               // bias weight (binary)
  double oldW0 = 0.0;            // previous bias weight (binary)
  double X0 = 0.0;               // value of the constant bias feature; 0 switches the bias off
  double* A0 = nullptr;          // BufSize bias components of the binary cuts
  sparse_cut_buffer sparse_A = {nullptr};  // cut buffer for sparse data
  std::uint32_t BufSize = 0;     // slots of sparse_A to release (the driver sets it with the buffer)
  std::uint32_t slots_used = 0;  // slots 0 .. slots_used-1 may hold blocks (allocate_sparse_slot raises it)
  double* full_A = nullptr;      // BufSize*L cut buffer for dense data, slot k at k*L
  double* new_a = nullptr;       // scratch in which an add callback builds a cut
  // Sparse binary training on worker threads only, else null: per slot, the cut's examples when it
  // is kept by them (example_planes.h; its slot of sparse_A is then empty), a value per example for
  // their products and for W's assembly (nData), and the slices' partial products (slices*BufSize).
  example_set* example_sets = nullptr;
  double* example_scratch = nullptr;
  double* example_partials = nullptr;
  std::uint64_t plane_budget = 0;  // bytes the cuts kept by their components may take (keep_by_examples)
  // The worker pool and the slicing of a threaded run (the threaded callbacks take them from here);
  // null otherwise. Owned by the caller.
  const parallel_training* parallel = nullptr;
  // Where the training's progress lines (vesk_print) go.
  output_sink output{};
  // A test's failure seams (test_seams.h; the slot arrays of the sparse adds), or null.
  test_seams* seams = nullptr;

  training_state() = default;
  ~training_state();
  training_state(const training_state&) = delete;
  training_state& operator=(const training_state&) = delete;
};

// The state behind a callback's user_data.
inline training_state& state_of(void* user_data) { return *static_cast<training_state*>(user_data); }

// Sets every pointer to null and every scalar to 0 without freeing anything (a MATLAB module
// forgets so the blocks that the host has released after an error).
void reset_training_state(training_state& state);
// Frees everything the state holds (the matrix, data_y, W, oldW, A0, new_a, full_A, the cut
// buffer with its BufSize slots and the example sets with their scratch) and resets it. Safe from
// any point of failure.
void release_training_state(training_state& state);

// ---- Weight callbacks -----------------------------------------------------------------------------
// compute_W: oldW <- W (and oldW0 <- W0), then W = sum of alpha_k * cut k over the cuts with
// alpha_k > 0 (W0 from A0); reports ||W||^2 and <W, oldW>, bias included. update_W: W <- (1-t)*oldW
// + t*W (bias too), returns the new ||W||^2; oldW is kept.
void sparse_compute_W(double* W_sqnorm, double* W_dot_oldW, const double* alpha, std::uint32_t nCuts, void* user_data);
void full_compute_W(double* W_sqnorm, double* W_dot_oldW, const double* alpha, std::uint32_t nCuts, void* user_data);
double update_W(double t, void* user_data);

// As the binary ones on the nDim*nY weights of all classes, with no bias.
void msvm_sparse_compute_W(double* W_sqnorm, double* W_dot_oldW, const double* alpha, std::uint32_t nCuts,
                           void* user_data);
void msvm_full_compute_W(double* W_sqnorm, double* W_dot_oldW, const double* alpha, std::uint32_t nCuts,
                         void* user_data);
double msvm_update_W(double t, void* user_data);

// ---- Cut buffer ---------------------------------------------------------------------------------
// forget_cuts of the solvers, for every kind of cut buffer (sparse or dense, serial, threaded or
// over ranks): slots kept[j] move to j, the other slots below nCuts are freed (sparse) or left for
// the next cuts (dense). The binary one moves the bias components A0 along and clears those of the
// slots left.
void forget_cuts(const std::uint32_t* kept, std::uint32_t n_kept, std::uint32_t nCuts, void* user_data);
void msvm_forget_cuts(const std::uint32_t* kept, std::uint32_t n_kept, std::uint32_t nCuts, void* user_data);

// Shared with the threaded assembly: calls add_cut(k, alpha[k]) for the cuts with alpha_k > 0, in
// cut order (cuts whose multiplier is not positive contribute nothing, so assembly costs only the
// active cuts);
template <typename AddCut>
void add_active_cuts(const double* alpha, std::uint32_t nCuts, AddCut add_cut) {
  for (std::uint32_t k = 0; k < nCuts; ++k) {
    if (alpha[k] > 0.0) add_cut(k, alpha[k]);
  }
}
// the bias W0 so assembled from the bias components A0 of those cuts, the previous one kept in oldW0;
void assemble_W0(training_state& state, const double* alpha, std::uint32_t nCuts);
// and ||W||^2 and <W, oldW> over the first L entries in index order, on top of the bias terms.
void report_W_sums(const training_state& state, double* W_sqnorm, double* W_dot_oldW, std::size_t L, double bias_sqnorm, double bias_dot);
