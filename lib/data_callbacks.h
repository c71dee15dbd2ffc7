// Add-cut and output callbacks of the training data, for the binary problem (labels folded into
// the columns) and the multi-class problem, each for sparse and dense data. Their user_data is the
// training_state they work on; the only memory they obtain is the exact-size slot blocks of
// sparse_A, which the state frees.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "training_state.h"

// Binary: cut nCuts = sum over the listed examples of (stored column, data_y[i]*X0). 0, or -1
// when a slot block cannot be allocated (sparse only).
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

// Shared by the serial and the threaded sparse binary callbacks (threaded_callbacks):
// the margins output[i] = dp_sparse_col(W, data_X, i) + (data_y[i]*X0)*W0 of the examples
// first <= i < last under the current rule;
void sparse_outputs(const training_state& state, double* output, std::uint32_t first, std::uint32_t last);
// and the same for dense data: the margins of full_compute_output and the scores of
// msvm_full_compute_output of the examples first <= i < last;
void full_outputs(const training_state& state, double* output, std::uint32_t first, std::uint32_t last);
void msvm_full_scores(const training_state& state, double* output, std::uint32_t first, std::uint32_t last);
// and the end of a sparse binary add: stores the finished cut held in the first nDim entries of
// new_a as slot s of sparse_A (its bias component already in A0[s]) and writes H_col[0..s].
// 0, or -1 when a slot block cannot be allocated (the slot is then left empty, with no block,
// and H_col is not written).
int sparse_store_new_cut(training_state& state, double* H_col, std::uint32_t s);
// The threaded add stores the slot itself and spreads the products over its workers:
// H_col[k] = <a_s, a_k> for first <= k < last, each summed in the same order as by
// sparse_store_new_cut. The products read only new_a and the earlier slots.
void sparse_new_cut_products(const training_state& state, double* H_col, std::uint32_t s, std::uint32_t first,
                             std::uint32_t last);

// The binary adds in two steps, for a training over several processes, which sums the partial cut
// over the processes between them: the cut of the listed examples built in the first nDim entries
// of new_a and in A0[nCuts] (A0[nCuts] starts at 0),
void sparse_build_new_cut(training_state& state, const std::uint32_t* cut_idx, std::uint32_t cut_len,
                          std::uint32_t nCuts);
void full_build_new_cut(training_state& state, const std::uint32_t* cut_idx, std::uint32_t cut_len,
                        std::uint32_t nCuts);
// and the cut held there stored as slot s with H_col[0..s] written (sparse_store_new_cut above for
// sparse data; this one for dense data, which cannot fail).
void full_store_new_cut(training_state& state, double* H_col, std::uint32_t s);

// For a training whose processes each hold one block of the components of every cut: the block of
// cut s held in new_a (zero outside it) stored as slot s, and H_col[0..s] written with the products
// over the block alone, started from the bias products when with_bias (one process adds them) and
// from 0 otherwise, so that their sum over the processes is the whole product. 0, or -1 as
// sparse_store_new_cut.
int sparse_store_cut_block(training_state& state, double* H_col, std::uint32_t s, bool with_bias);

// Slot s of sparse_A laid out for `count` components of L positions in the cheapest form, its block
// zeroed, for fill_plane and finish_plane (count 0: an empty plane, no block); false when the block
// cannot be allocated, the slot then left empty.
bool allocate_sparse_slot(training_state& state, std::uint32_t s, std::uint32_t count, std::uint32_t L);
// Slot s kept by the set of its examples: its plane in sparse_A empty, its set of nData bits
// allocated and zeroed in example_sets; false when the set cannot be allocated (the slot then left
// empty too).
bool allocate_example_slot(training_state& state, std::uint32_t s);

// The pieces of the sparse multi-class callbacks that the threaded ones divide among their workers.
// Cut: the weight blocks of the classes c_first .. c_last-1 of the new cut in new_a, each component
// bit for bit as msvm_sparse_add_new_cut forms it (ranges of classes may be built side by side), and
// the finished cut's products with the earlier cuts first <= k < last, each summed as by
// msvm_sparse_add_new_cut.
void msvm_sparse_cut_classes(training_state& state, const std::uint32_t* cut_class, std::uint32_t c_first,
                             std::uint32_t c_last);
void msvm_sparse_new_cut_products(const training_state& state, double* H_col, std::uint32_t first, std::uint32_t last);
// Scores: the classes are taken in groups of msvm_class_group, then 8, 4, 2 and 1 (fn(c0, width)
// for each); msvm_transpose_group copies rows first_row .. last_row-1 of the group's weights into
// `block` (nDim*width entries, feature-major), and msvm_score_group writes the group's scores of
// the examples first .. last-1 from it, each score the sum msvm_sparse_compute_output forms.
constexpr std::uint32_t msvm_class_group = 16;
template <typename Fn>
void msvm_for_each_class_group(std::uint32_t classes, Fn fn) {
  std::uint32_t c = 0;
  for (; classes - c >= msvm_class_group; c += msvm_class_group) fn(c, msvm_class_group);
  for (const std::uint32_t width : {8U, 4U, 2U, 1U}) {
    if (classes - c >= width) {
      fn(c, width);
      c += width;
    }
  }
}
void msvm_transpose_group(const training_state& state, double* block, std::uint32_t c0, std::uint32_t width,
                          std::uint32_t first_row, std::uint32_t last_row);
void msvm_score_group(const training_state& state, double* output, const double* block, std::uint32_t c0,
                      std::uint32_t width, std::uint32_t first, std::uint32_t last);

