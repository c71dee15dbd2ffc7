#include "training_setup.h"

#include <cmath>

#include "breakpoint_sort.h"
#include "data_callbacks.h"
#include "training_steps.h"
#include "vesk_platform.h"

namespace {

constexpr const char* msg_bad_class = "Class number %lld of example %zu out of range [0, %u).";
constexpr const char* msg_bad_constant = "Constant %zu is %.17g; the per-example constants must be non-negative and finite.";
constexpr const char* msg_buffer_too_large = "%s (%s = %llu) must be less than 2^32.";
constexpr const char* msg_no_buffers = "Not enough memory for the solver's buffers.";

void check_buffer_size(const char* what, const char* product, std::uint64_t a, std::uint64_t b, std::uint64_t c = 1) {
  if (!product_below_2_32(a, b, c))
    throw input_error{format(msg_buffer_too_large, what, product, static_cast<unsigned long long>(a * b * c))};
}

template <typename T>
T* allocate(std::uint64_t count) {
  T* buffer = vesk_platform::calloc_array<T>(count > 0 ? count : 1);
  if (buffer == nullptr) throw input_error{msg_no_buffers, PyExc_MemoryError};
  return buffer;
}

void allocate_cut_buffer(training_state& state, std::uint32_t BufSize, std::uint64_t L) {
  state.BufSize = BufSize;
  if (!mxIsSparse(state.data_X)) {
    state.full_A = allocate<double>(L * BufSize);
    return;
  }
  state.sparse_A.cut_nnz = allocate<std::uint32_t>(BufSize);
  state.sparse_A.cut_indices = allocate<std::uint32_t*>(BufSize);
  state.sparse_A.cut_values = allocate<double*>(BufSize);
}

}  // namespace

void check_labels(const std::int64_t* classes, std::size_t n, std::uint32_t n_classes) {
  for (std::size_t i = 0; i < n; ++i)
    if (classes[i] < 0 || classes[i] >= static_cast<std::int64_t>(n_classes))
      throw input_error{format(msg_bad_class, static_cast<long long>(classes[i]), i + 1, n_classes)};
}

void check_constants(const double* constants, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i)
    if (!(constants[i] >= 0.0 && std::isfinite(constants[i])))
      throw input_error{format(msg_bad_constant, i + 1, constants[i])};
}

void set_up_binary_state(training_state& state, matrix_ptr X, const std::int64_t* classes, const double* constants,
                         const training_options& o) {
  state.data_X = X.release();
  const std::uint32_t nDim = state.nDim = mxGetM(state.data_X);
  const std::uint32_t nData = state.nData = mxGetN(state.data_X);
  state.X0 = o.X0;
  const std::uint32_t BufSize = o.solver.BufSize;
  if (!mxIsSparse(state.data_X))
    check_buffer_size("Cutting plane buffer full_A", "cache size * dimensionality", BufSize, nDim);
  state.data_y = allocate<double>(nData);
  for (std::uint32_t i = 0; i < nData; ++i) state.data_y[i] = classes[i] == 1 ? 1.0 : -1.0;
  state.W = allocate<double>(nDim);
  state.oldW = allocate<double>(nDim);
  state.A0 = allocate<double>(BufSize);
  if (constants != nullptr)
    for (std::uint32_t i = 0; i < nData; ++i) state.data_y[i] *= constants[i];
  fold_labels_into_data(state);
  allocate_cut_buffer(state, BufSize, nDim);
}

void allocate_cut_blocks(training_state& state, std::uint32_t blocks) {
  check_buffer_size("Buffer new_a", "number of slices * dimensionality", blocks, state.nDim);
  state.new_a = allocate<double>(std::uint64_t{blocks} * state.nDim);
}

void set_up_multiclass_state(training_state& state, matrix_ptr X, const std::int64_t* classes, std::uint32_t n_classes,
                             const training_options& o) {
  state.data_X = X.release();
  const std::uint32_t nDim = state.nDim = mxGetM(state.data_X);
  const std::uint32_t nData = state.nData = mxGetN(state.data_X);
  state.nY = n_classes;
  check_buffer_size("Matrix W", "number of classes * dimensionality", n_classes, nDim);
  if (!mxIsSparse(state.data_X))
    check_buffer_size("Cutting plane buffer full_A", "number of classes * dimensionality * cache size", n_classes,
                      nDim, o.solver.BufSize);
  const std::uint64_t L = std::uint64_t{n_classes} * nDim;
  state.data_y = allocate<double>(nData);
  for (std::uint32_t i = 0; i < nData; ++i) state.data_y[i] = static_cast<double>(classes[i] + 1);
  state.W = allocate<double>(L);
  state.oldW = allocate<double>(L);
  state.new_a = allocate<double>(L);
  allocate_cut_buffer(state, o.solver.BufSize, L);
}

vesk_callbacks binary_callbacks(training_state& state, print_fn print) {
  if (mxIsSparse(state.data_X))
    return {sparse_compute_W, update_W, sparse_add_new_cut, sparse_compute_output, qsort_data, print, &state,
            nullptr, forget_cuts};
  return {full_compute_W, update_W, full_add_new_cut, full_compute_output, qsort_data, print, &state, nullptr,
          forget_cuts};
}

msvm_callbacks multiclass_callbacks(training_state& state, print_fn print) {
  if (mxIsSparse(state.data_X))
    return {msvm_sparse_compute_W, msvm_update_W, msvm_sparse_add_new_cut, msvm_sparse_compute_output, qsort_data,
            print, &state, msvm_forget_cuts};
  return {msvm_full_compute_W, msvm_update_W, msvm_full_add_new_cut, msvm_full_compute_output, qsort_data, print,
          &state, msvm_forget_cuts};
}
