#include "training_state.h"

#include <algorithm>
#include <initializer_list>

#include "sparse_kernels.h"

// ---- Training state -----------------------------------------------------------------------------

mxArray* data_X = nullptr;
double* data_y = nullptr;
std::uint32_t nData = 0;
std::uint32_t nDim = 0;
std::uint32_t nY = 0;
double* W = nullptr;
double* oldW = nullptr;
double W0 = 0.0;
double oldW0 = 0.0;
double X0 = 0.0;
double* A0 = nullptr;
sparse_cut_buffer sparse_A = {nullptr, nullptr, nullptr};
double* full_A = nullptr;
double* new_a = nullptr;

void reset_training_state() {
  data_X = nullptr;
  data_y = nullptr;
  nData = nDim = nY = 0;
  W = oldW = nullptr;
  W0 = oldW0 = X0 = 0.0;
  A0 = nullptr;
  sparse_A = {nullptr, nullptr, nullptr};
  full_A = nullptr;
  new_a = nullptr;
}

namespace {
template <typename T>
void free_slots(T** slots, std::uint32_t BufSize) {
  if (slots == nullptr) return;
  for (std::uint32_t k = 0; k < BufSize; ++k) vesk_platform::free(slots[k]);
  vesk_platform::free(slots);
}
}  // namespace

void release_training_state(std::uint32_t BufSize) {
  mxDestroyArray(data_X);
  for (double* buffer : {data_y, W, oldW, A0, new_a, full_A}) vesk_platform::free(buffer);
  vesk_platform::free(sparse_A.cut_nnz);
  free_slots(sparse_A.cut_indices, BufSize);
  free_slots(sparse_A.cut_values, BufSize);
  reset_training_state();
}

// ---- Weight callbacks -----------------------------------------------------------------------------

void report_W_sums(double* W_sqnorm, double* W_dot_oldW, std::size_t L, double bias_sqnorm, double bias_dot) {
  double sqnorm = bias_sqnorm;
  double dot = bias_dot;
  for (std::size_t i = 0; i < L; ++i) {
    sqnorm += W[i] * W[i];
    dot += W[i] * oldW[i];
  }
  *W_sqnorm = sqnorm;
  *W_dot_oldW = dot;
}

namespace {
// L below is the length of W: nDim (binary) or nDim*nY (multi-class).
void save_and_clear_W(std::size_t L) {
  std::copy_n(W, L, oldW);
  std::fill_n(W, L, 0.0);
}

// W += alpha * cut k, entries in stored order.
void add_sparse_cut_to_W(std::uint32_t k, double alpha) {
  const std::uint32_t* indices = sparse_A.cut_indices[k];
  const double* values = sparse_A.cut_values[k];
  const std::uint32_t count = sparse_A.cut_nnz[k];
  for (std::uint32_t j = 0; j < count; ++j) {
    if (j + prefetch_distance < count) __builtin_prefetch(W + indices[j + prefetch_distance], 1);
    W[indices[j]] += alpha * values[j];
  }
}

void add_dense_cut_to_W(std::uint32_t k, double alpha, std::size_t L) {
  const double* cut = full_A + static_cast<std::size_t>(k) * L;
  for (std::size_t i = 0; i < L; ++i) W[i] += alpha * cut[i];
}

// W = (1 - t)*oldW + t*W; returns bias_sqnorm plus the new squares in index order.
double interpolate_W(double t, std::size_t L, double bias_sqnorm) {
  double sqnorm = bias_sqnorm;
  for (std::size_t i = 0; i < L; ++i) {
    W[i] = oldW[i] * (1.0 - t) + W[i] * t;
    sqnorm += W[i] * W[i];
  }
  return sqnorm;
}

template <typename AddCut>
void assemble_binary_W(double* W_sqnorm, double* W_dot_oldW, const double* alpha, std::uint32_t nCuts,
                       AddCut add_cut) {
  save_and_clear_W(nDim);
  oldW0 = W0;
  W0 = 0.0;
  add_active_cuts(alpha, nCuts, [&](std::uint32_t k, double a) {
    add_cut(k, a);
    W0 += a * A0[k];
  });
  report_W_sums(W_sqnorm, W_dot_oldW, nDim, W0 * W0, W0 * oldW0);
}

std::size_t multiclass_length() { return static_cast<std::size_t>(nDim) * nY; }
}  // namespace

void sparse_compute_W(double* W_sqnorm, double* W_dot_oldW, const double* alpha, std::uint32_t nCuts,
                      void* /*user_data*/) {
  assemble_binary_W(W_sqnorm, W_dot_oldW, alpha, nCuts, add_sparse_cut_to_W);
}

void full_compute_W(double* W_sqnorm, double* W_dot_oldW, const double* alpha, std::uint32_t nCuts,
                    void* /*user_data*/) {
  assemble_binary_W(W_sqnorm, W_dot_oldW, alpha, nCuts,
                    [](std::uint32_t k, double a) { add_dense_cut_to_W(k, a, nDim); });
}

double update_W(double t, void* /*user_data*/) {
  W0 = oldW0 * (1.0 - t) + W0 * t;
  return interpolate_W(t, nDim, W0 * W0);
}

void msvm_sparse_compute_W(double* W_sqnorm, double* W_dot_oldW, const double* alpha, std::uint32_t nCuts,
                           void* /*user_data*/) {
  save_and_clear_W(multiclass_length());
  add_active_cuts(alpha, nCuts, add_sparse_cut_to_W);
  report_W_sums(W_sqnorm, W_dot_oldW, multiclass_length(), 0.0, 0.0);
}

void msvm_full_compute_W(double* W_sqnorm, double* W_dot_oldW, const double* alpha, std::uint32_t nCuts,
                         void* /*user_data*/) {
  const std::size_t L = multiclass_length();
  save_and_clear_W(L);
  add_active_cuts(alpha, nCuts, [L](std::uint32_t k, double a) { add_dense_cut_to_W(k, a, L); });
  report_W_sums(W_sqnorm, W_dot_oldW, L, 0.0, 0.0);
}

double msvm_update_W(double t, void* /*user_data*/) { return interpolate_W(t, multiclass_length(), 0.0); }
