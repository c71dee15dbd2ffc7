// The process-wide training state and the operations on it that the solvers reach through their
// callbacks: sparse column kernels, weight assembly and line-search steps, the sort, the two file
// loaders, the clock and the progress line, and the ROC area of scores.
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

// ---- Sparse column kernels ----------------------------------------------------------------------
// Column j of the sparse matrix A; every row index must lie inside v. Indices are read as unsigned
// 32-bit numbers in both builds.
void mul_sparse_col(mxArray* A, std::uint32_t j, double x);            // column j *= x, in place
void add_sparse_col(double* v, const mxArray* A, std::uint32_t j);      // v += column j
void subtract_sparse_col(double* v, const mxArray* A, std::uint32_t j); // v -= column j
double dp_sparse_col(const double* v, const mxArray* A, std::uint32_t j);  // <v, column j>, storage order
// The same sums over many columns at once, each exactly as the one-column kernel forms it; they read
// the scattered entries of v ahead of use, which is where whole passes over the data spend their time.
// out[j] = <v, column j> for first <= j < last.
void dp_sparse_cols(double* out, const double* v, const mxArray* A, std::uint32_t first, std::uint32_t last);
// v += column cols[q] for q = 0 .. count-1, in that order.
void add_sparse_cols(double* v, const mxArray* A, const std::uint32_t* cols, std::uint32_t count);
// The prefetch distance of these kernels, in stored entries.
constexpr std::size_t prefetch_distance = 64;

// ---- Clock and progress ---------------------------------------------------------------------------
// Wall-clock seconds (gettimeofday); 0.0 when the clock cannot be read.
double get_time();
// The progress line of one iteration (reads the global nData).
void vesk_print(vesk_stats stats);
// Prints nothing; for verbosity 0.
void vesk_print_null(vesk_stats stats);

// ---- Binary weight callbacks and the sort ---------------------------------------------------------
// compute_W: oldW <- W (and oldW0 <- W0), then W = sum of alpha_k * cut k over the cuts with
// alpha_k > 0 (W0 from A0); reports ||W||^2 and <W, oldW>, bias included. update_W: W <- (1-t)*oldW
// + t*W (bias too), returns the new ||W||^2; oldW is kept.
void sparse_compute_W(double* W_sqnorm, double* W_dot_oldW, const double* alpha, std::uint32_t nCuts, void* user_data);
void full_compute_W(double* W_sqnorm, double* W_dot_oldW, const double* alpha, std::uint32_t nCuts, void* user_data);
double update_W(double t, void* user_data);
// Quicksort of the first n keys (middle pivot, Hoare partition) moving payload alongside; returns 0.
// Recursion depth stays below log2(n) whatever the input.
int qsort_data(double* keys, double* payload, std::uint32_t n);
// One partition step of qsort_data on n >= 3 keys, pivot keys[n/2]: afterwards elements 0 .. *j
// and *i .. n-1 are the two parts still to be sorted (either may have fewer than 2 elements);
// those in between equal the pivot and are in place. Sorting the two parts in any way that
// matches qsort_data gives exactly qsort_data's result.
void qsort_partition(double* keys, double* payload, std::uint32_t n, std::uint32_t* i, std::uint32_t* j);

// ---- Multi-class weight callbacks -----------------------------------------------------------------
// As the binary ones on the nDim*nY weights of all classes, with no bias.
void msvm_sparse_compute_W(double* W_sqnorm, double* W_dot_oldW, const double* alpha, std::uint32_t nCuts,
                           void* user_data);
void msvm_full_compute_W(double* W_sqnorm, double* W_dot_oldW, const double* alpha, std::uint32_t nCuts,
                         void* user_data);
double msvm_update_W(double t, void* user_data);

// ---- Loaders ----------------------------------------------------------------------------------------
// Reads an SVM^light training file in two passes into data_X (dense or sparse, whichever needs
// less memory, see choose_svmlight_layout) and data_y; sets neither nData nor nDim. A line that does
// not parse, or whose indices are not strictly ascending from 1 on, is an error naming the line, and
// so is a file that differs in the second pass from what the first measured. 0 on success; -1 after
// printing the reason (whatever was allocated is left in the state for the caller to release).
int load_svmlight_file(const char* fname, int verb);
// Reads one regularization constant per line (strtod of the line: a blank line gives 0). A constant
// that is negative, infinite or NaN is an error naming the line, and so is a file that cannot be
// read twice or changes between the counting and the reading pass. 0 on success with *vec_C (at
// least one entry allocated) owned by the caller; -1 after printing the reason, with *vec_C and
// *count untouched.
int load_regconsts(const char* fname, double** vec_C, std::uint32_t* count, int verb);

// Representation of a training file of N examples, nDim rows and nnz non-zeros, with bytes_per_nnz
// bytes per stored entry of a sparse matrix: the one with the smaller memory estimate (sparse when
// they are equal), or the other one (fallback) when the smaller would not fit the 32-bit positions.
// A sparse matrix needs nnz < 2^32, a full one nDim*N < 2^32, both N < 2^32. Allocates nothing.
enum class svmlight_layout { sparse, full, too_many_examples, too_large };
struct svmlight_layout_choice {
  svmlight_layout layout;
  bool fallback;  // the other representation would need less memory but exceeds its limit
};
svmlight_layout_choice choose_svmlight_layout(std::uint64_t N, std::uint32_t nDim, std::uint64_t nnz,
                                              unsigned bytes_per_nnz);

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
// Whether a*b*c stays below 2^32, the limit of the 32-bit positions into dense buffers and of the
// 32-bit sizes of the state (check before allocating a buffer of that many elements).
bool product_below_2_32(std::uint64_t a, std::uint64_t b, std::uint64_t c = 1);

// ---- ROC area -----------------------------------------------------------------------------------------
// Area under the ROC curve of n scores; label 1 is positive, anything else negative. NaN when a
// class is absent, -1 when memory runs out.
double roc_area(const double* score, const std::int32_t* label, std::uint32_t n);
