// vesk as a C++ library: everything a program needs to train linear SVMs on SVM^light files.
//
//   #include <vesk/vesk.h>          (CMake: find_package(vesk) and vesk::vesk; pkg-config: vesk)
//
// What it offers, each documented in its own header:
// - trainer.h: vesk::train_classifier(problem, parameters) trains a binary or multi-class linear
//   SVM and returns the rule (weights, bias), the solver's statistics and why it stopped, or the
//   message that says why it could not train; vesk::check_parameters checks the parameters alone,
//   vesk::check_training everything before the training allocates. A vesk::training_path in the
//   parameters trains one problem along several C, each from the cutting planes of the one before;
//   a vesk_rank_level (solver_contract.h) trains a binary problem spread over several processes.
// - svmlight_loader.h: load_svmlight_file reads a plain or compressed SVM^light file (or standard
//   input, "-") into a training_state: the examples (data_X) and their labels (data_y).
// - training_state.h: the record the loader fills and releases; sparse_mat.h its matrix (nDim rows,
//   one column per example, dense or sparse) with its MEX-style accessors mxGetM, mxGetN, mxGetPr,
//   mxGetIr, mxGetJc, mxIsSparse.
// - model_file.h: vesk::save_model_file writes a rule as the programs' model file (replacing an old
//   one only by a complete, checked file; write_binary_model / write_multiclass_model give the
//   text), vesk::read_model_file reads either kind into a linear_model with veskpredict's checks,
//   and model_fault_message says why a file was refused.
// - classification_rule.h: the decision values and the predicted label of a linear_model for an
//   example, as a line (indices and values) or as a column of a loaded matrix, as veskpredict
//   computes them.
// - vesk_output.h: output_sink, where the messages and progress lines of a call go (the loader's
//   argument, the trainer's parameters); a null write drops them.
// - worker_pool.h: a caller's worker pool and slicing of the examples, for several trainings on
//   the same threads.
// - texcode.h: the multi-scale LBP features of a small grey-level image, and the products of a
//   weight vector with them that never build the feature vector.
// - vesk_version.h: VESK_VERSION, the version of the library.
//
// The rule f(x) = W'x + bias of a binary problem predicts the class +1 where f(x) >= 0 and -1
// elsewhere; a multi-class rule predicts the class c+1 of the largest score, W column c times x, the
// lowest class of equal scores.
// The library never throws, never exits and writes to no stream by itself.
#pragma once

#include "classification_rule.h"
#include "model_file.h"
#include "svmlight_loader.h"
#include "texcode.h"
#include "trainer.h"
#include "training_state.h"
#include "vesk_output.h"
#include "vesk_version.h"
#include "worker_pool.h"
