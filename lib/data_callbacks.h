// Add-cut and output callbacks of the training data, for the binary problem (labels folded into
// the columns) and the multi-class problem, each for sparse and dense data. Their user_data is the
// training_state they work on; the only memory they obtain is the exact-size slot arrays of
// sparse_A, which the state frees.
#pragma once

#include <cstdint>

#include "training_state.h"

// Binary: cut nCuts = sum over the listed examples of (stored column, data_y[i]*X0). 0, or -1
// when a slot array cannot be allocated (sparse only).
int sparse_add_new_cut(double* H_col, const std::uint32_t* cut_idx, std::uint32_t cut_len, std::uint32_t nCuts,
                       void* user_data);
int full_add_new_cut(double* H_col, const std::uint32_t* cut_idx, std::uint32_t cut_len, std::uint32_t nCuts,
                     void* user_data);
// Binary margins data_y[i]*(W.x_i + X0*W0) of the first nData examples; returns 0.
int sparse_compute_output(double* output, void* user_data);
int full_compute_output(double* output, void* user_data);

// Multi-class: cut nCuts = sum over the examples with cut_class[i] != own class of
// (x_i in the own block minus x_i in block cut_class[i]). 0, or -1 (sparse slot allocation).
int msvm_sparse_add_new_cut(double* H_col, const std::uint32_t* cut_class, std::uint32_t nCuts, void* user_data);
int msvm_full_add_new_cut(double* H_col, const std::uint32_t* cut_class, std::uint32_t nCuts, void* user_data);
// Multi-class scores output[i*nY + c] = <block c of W, x_i>; returns 0.
int msvm_sparse_compute_output(double* output, void* user_data);
int msvm_full_compute_output(double* output, void* user_data);

// Shared by the serial and the threaded sparse binary callbacks (worker_threads):
// the margins output[i] = dp_sparse_col(W, data_X, i) + (data_y[i]*X0)*W0 of the examples
// first <= i < last under the current rule;
void sparse_outputs(const training_state& state, double* output, std::uint32_t first, std::uint32_t last);
// and the end of a sparse binary add: stores the finished cut held in the first nDim entries of
// new_a as slot s of sparse_A (its bias component already in A0[s]) and writes H_col[0..s].
// 0, or -1 when a slot array cannot be allocated (the slot is then left with count 0 and no arrays,
// and H_col is not written).
int sparse_store_new_cut(training_state& state, double* H_col, std::uint32_t s);
// Its two steps, for the threaded add, which spreads the second over its workers: storing slot s and
// H_col[s] (0, or -1 as above), and H_col[k] = <a_s, a_k> for first <= k < last, each summed in the
// same order as by sparse_store_new_cut. The products read only new_a and the earlier slots.
int sparse_store_new_slot(training_state& state, double* H_col, std::uint32_t s);
void sparse_new_cut_products(const training_state& state, double* H_col, std::uint32_t s, std::uint32_t first,
                             std::uint32_t last);

// Test hook for the failure path of the sparse adds: the next `successes` slot-array allocations
// succeed and the one after fails (once). A negative value switches the injection off (the default).
void inject_slot_allocation_failure(int successes);
