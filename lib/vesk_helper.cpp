#include "vesk_helper.h"

#include <sys/time.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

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

// ---- Sparse column kernels --------------------------------------------------------------------------

namespace {
// Stored entries of column j: positions jc[j] .. jc[j+1]-1 of ir and pr.
struct sparse_column {
  const mwIndex* rows;
  double* values;
  std::size_t count;
};

inline sparse_column column_of(const mxArray* A, std::uint32_t j) {
  const mwIndex* jc = mxGetJc(A);
  const std::size_t begin = static_cast<std::size_t>(jc[j]);
  const std::size_t end = static_cast<std::size_t>(jc[j + 1]);
  return {mxGetIr(A) + begin, mxGetPr(A) + begin, end - begin};
}

inline std::uint32_t row_of(const sparse_column& col, std::size_t p) { return static_cast<std::uint32_t>(col.rows[p]); }
}  // namespace

void mul_sparse_col(mxArray* A, std::uint32_t j, double x) {
  const sparse_column col = column_of(A, j);
  for (std::size_t p = 0; p < col.count; ++p) col.values[p] *= x;
}

void add_sparse_col(double* v, const mxArray* A, std::uint32_t j) {
  const sparse_column col = column_of(A, j);
  for (std::size_t p = 0; p < col.count; ++p) v[row_of(col, p)] += col.values[p];
}

void subtract_sparse_col(double* v, const mxArray* A, std::uint32_t j) {
  const sparse_column col = column_of(A, j);
  for (std::size_t p = 0; p < col.count; ++p) v[row_of(col, p)] -= col.values[p];
}

double dp_sparse_col(const double* v, const mxArray* A, std::uint32_t j) {
  const sparse_column col = column_of(A, j);
  double sum = 0.0;
  for (std::size_t p = 0; p < col.count; ++p) sum += v[row_of(col, p)] * col.values[p];
  return sum;
}

// ---- Clock and progress -------------------------------------------------------------------------------

double get_time() {
  timeval tv{};
  if (gettimeofday(&tv, nullptr) != 0) return 0.0;
  return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1'000'000.0;
}

void vesk_print(vesk_stats stats) {
  vesk_printf("%4d: tim=%f, Q_P=%f, Q_D=%f, Q_P-Q_D=%f, 1-Q_D/Q_P=%f, nza=%4d, err=%.2f%%, qpf=%d\n",
              static_cast<int>(stats.nIter), stats.vesk_time, stats.Q_P, stats.Q_D, stats.Q_P - stats.Q_D,
              (stats.Q_P - stats.Q_D) / std::fabs(stats.Q_P), static_cast<int>(stats.nNonzeroAlpha),
              static_cast<double>(stats.nTrnErrors) * 100.0 / static_cast<double>(nData),
              static_cast<int>(stats.qp_flag));
}

void vesk_print_null(vesk_stats /*stats*/) {}

// ---- Binary weight callbacks and the sort -------------------------------------------------------------

// ---- Multi-class weight callbacks ---------------------------------------------------------------------

// ---- Worker threads for sparse binary data ------------------------------------------------------------

// ---- Training-file loader ------------------------------------------------------------------------------

// ---- Regularization-constant loader --------------------------------------------------------------------

// ---- Steps shared by the training drivers -------------------------------------------------------------

// ---- ROC area ------------------------------------------------------------------------------------------
