// The process-wide training state and the operations on it that the solvers reach through their
// callbacks: sparse column kernels, weight assembly and line-search steps, the sort, the worker
// threads of the sparse binary callbacks, the two file loaders, the clock and the progress line,
// and the ROC area of scores.
//
// The state is unprotected: one training run at a time per process. Drivers set every pointer to
// null before loading, so that release_training_state works from any point of failure.
#pragma once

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

// ---- Sparse column kernels ----------------------------------------------------------------------
// Column j of the sparse matrix A; every row index must lie inside v. Indices are read as unsigned
// 32-bit numbers in both builds.
void mul_sparse_col(mxArray* A, std::uint32_t j, double x);            // column j *= x, in place
void add_sparse_col(double* v, const mxArray* A, std::uint32_t j);      // v += column j
void subtract_sparse_col(double* v, const mxArray* A, std::uint32_t j); // v -= column j
double dp_sparse_col(const double* v, const mxArray* A, std::uint32_t j);  // <v, column j>, storage order

// ---- Clock and progress ---------------------------------------------------------------------------
// Wall-clock seconds (gettimeofday); 0.0 when the clock cannot be read.
double get_time();
// The progress line of one iteration (reads the global nData).
void vesk_print(vesk_stats stats);
// Prints nothing; for verbosity 0.
void vesk_print_null(vesk_stats stats);

// ---- Binary weight callbacks and the sort ---------------------------------------------------------
void sparse_compute_W(double* W_sqnorm, double* W_dot_oldW, const double* alpha, std::uint32_t nCuts, void* user_data);
void full_compute_W(double* W_sqnorm, double* W_dot_oldW, const double* alpha, std::uint32_t nCuts, void* user_data);
double update_W(double t, void* user_data);
// Quicksort of the first n keys (middle pivot, Hoare partition) moving payload alongside; returns 0.
int qsort_data(double* keys, double* payload, std::uint32_t n);

// ---- Multi-class weight callbacks -----------------------------------------------------------------
void msvm_sparse_compute_W(double* W_sqnorm, double* W_dot_oldW, const double* alpha, std::uint32_t nCuts,
                           void* user_data);
void msvm_full_compute_W(double* W_sqnorm, double* W_dot_oldW, const double* alpha, std::uint32_t nCuts,
                         void* user_data);
double msvm_update_W(double t, void* user_data);

// ---- Worker threads for sparse binary data -------------------------------------------------------
// Allocates the thread tables for T threads and computes the output slices; prints the
// "Data slices:" line. 0, or -1 when a table cannot be allocated.
int init_parallel_vesk(int T);
void destroy_parallel_vesk();
int parallel_sparse_compute_output(double* output, void* user_data);
int parallel_sparse_add_new_cut(double* H_col, const std::uint32_t* cut_idx, std::uint32_t cut_len,
                                std::uint32_t nCuts, void* user_data);
int parallel_qsort_data(double* keys, double* payload, std::uint32_t n);

// ---- Loaders ----------------------------------------------------------------------------------------
// Reads an SVM^light training file in two passes into data_X (dense or sparse, whichever needs
// less memory) and data_y. 0 on success; -1 after printing the reason (whatever was allocated is
// left in the state for the caller to release).
int load_svmlight_file(const char* fname, int verb);
// Reads one regularization constant per line. 0 on success with *vec_C owned by the caller;
// -1 after printing the reason.
int load_regconsts(const char* fname, double** vec_C, std::uint32_t* count, int verb);

// ---- Steps shared by the training drivers (programs and MATLAB modules) ----------------------------
// Prints "Stopping condition: " and the line that belongs to the solver's exit flag.
void print_stopping_condition(const vesk_stats& stats, double TolRel, double TolAbs, double QPBound, double MaxTime);
// Position of the first of the first nData examples whose label is neither +1 nor -1, or nData.
std::uint32_t first_non_binary_label();
// Position of the first of the first nData examples whose label is not a class number 1, 2, ...
// (below 1 or not an integer), or nData.
std::uint32_t first_invalid_class_label();
// The largest class label among the first nData examples (the number of classes nY).
std::uint32_t largest_class_label();
// Multiplies each of the first nData columns of data_X by its data_y entry, so that every output
// is already a margin.
void fold_labels_into_data();

// ---- ROC area -----------------------------------------------------------------------------------------
// Area under the ROC curve of n scores; label 1 is positive, anything else negative. NaN when a
// class is absent, -1 when memory runs out.
double roc_area(const double* score, const std::int32_t* label, std::uint32_t n);
