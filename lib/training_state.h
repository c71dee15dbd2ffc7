// The state of a training run (the data, the weights, the cut buffers) and the weight callbacks that
// the solvers reach through compute_W and update_W: assembly of W from the cuts and the step along
// the segment between the previous and the new rule.
//
// The state is unprotected: one training run at a time per process. Drivers set every pointer to
// null before loading, so that release_training_state works from any point of failure.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libvesk.h"
#include "vesk_platform.h"

// Cutting-plane buffer for sparse data: slot k holds the non-zero components of cut k in arrays
// of exactly cut_nnz[k] entries (both pointers null when the count is 0), positions ascending.
struct sparse_cut_buffer {
  double** cut_values;          // BufSize pointers
  std::uint32_t** cut_indices;  // BufSize pointers; 0-based positions in the L-vector
  std::uint32_t* cut_nnz;       // BufSize counts
};

// ---- Training state ---------------------------------------------------------------------------
// L below is nDim for the binary problem and nDim*nY for the multi-class one.
extern mxArray* data_X;      // nDim rows, one column per example (dense or sparse)
extern double* data_y;       // binary: label (times its constant); multi-class: class 1..nY
extern std::uint32_t nData;  // examples used
extern std::uint32_t nDim;   // rows of data_X
extern std::uint32_t nY;     // classes (multi-class)
extern double* W;            // L current weights; class c in entries c*nDim .. c*nDim+nDim-1
extern double* oldW;         // L weights of the previous iteration
extern double W0;            // bias weight (binary)
extern double oldW0;         // previous bias weight (binary)
extern double X0;            // value of the constant bias feature; 0 switches the bias off
extern double* A0;           // BufSize bias components of the binary cuts
extern sparse_cut_buffer sparse_A;  // cut buffer for sparse data
extern double* full_A;       // BufSize*L cut buffer for dense data, slot k at k*L
extern double* new_a;        // scratch in which an add callback builds a cut

// Sets every state pointer to null and every scalar to 0 (drivers call it at start-up).
void reset_training_state();
// Frees everything the state holds (the matrix, data_y, W, oldW, A0, new_a, full_A and the cut
// buffer with its BufSize slots) and resets it. Safe from any point of failure.
void release_training_state(std::uint32_t BufSize);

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

// Shared with the threaded assembly: calls add_cut(k, alpha[k]) for the cuts with alpha_k > 0, in
// cut order (cuts whose multiplier is not positive contribute nothing, so assembly costs only the
// active cuts);
template <typename AddCut>
void add_active_cuts(const double* alpha, std::uint32_t nCuts, AddCut add_cut) {
  for (std::uint32_t k = 0; k < nCuts; ++k) {
    if (alpha[k] > 0.0) add_cut(k, alpha[k]);
  }
}
// and ||W||^2 and <W, oldW> over the first L entries in index order, on top of the bias terms.
void report_W_sums(double* W_sqnorm, double* W_dot_oldW, std::size_t L, double bias_sqnorm, double bias_dot);
