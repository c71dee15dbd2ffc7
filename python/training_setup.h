// The training state of a fit set up from the library's matrix of examples, as veskbin and veskmc
// set theirs up from a file, and the serial callbacks that train it: shared by the extension module's
// fits and its cross-validation path. Faults (a buffer beyond the 32-bit positions, memory running
// out: MemoryError) are input_errors; nothing here needs the interpreter's lock.
#pragma once

#include <cstddef>
#include <cstdint>

#include "example_matrix.h"
#include "libvesk.h"
#include "training_state.h"

// What the estimator's parameters become: the settings of the programs' options.
struct training_options {
  vesk_settings solver;       // -r, -a, -q, -t, -s, -m
  double C = 1.0;             // -c
  double X0 = 1.0;            // -b (binary only)
  std::uint32_t threads = 1;  // -p (sparse data)
  bool verbose = false;       // -v
  std::int32_t forget_after = -1;  // -f; -1: the programs' default for the fit's workers
};

// input_error unless every class number lies in [0, n_classes).
void check_labels(const std::int64_t* classes, std::size_t n, std::uint32_t n_classes);
// input_error unless every constant is non-negative and finite.
void check_constants(const double* constants, std::size_t n);

// The state of veskbin's run on X: labels +1 (class 1) and -1 (class 0), times the constant of each
// example when there are constants, folded into the columns; all but the block in which a cut is
// built, which allocate_cut_blocks adds.
void set_up_binary_state(training_state& state, matrix_ptr X, const std::int64_t* classes, const double* constants,
                         const training_options& o);
// The binary state's blocks of a cut: one per slice of the examples that builds its part of it.
void allocate_cut_blocks(training_state& state, std::uint32_t blocks);
// The state of veskmc's run on X: class k is the label k+1.
void set_up_multiclass_state(training_state& state, matrix_ptr X, const std::int64_t* classes, std::uint32_t n_classes,
                             const training_options& o);

// The one-thread callbacks of the state's representation, reporting through `print`.
vesk_callbacks binary_callbacks(training_state& state, print_fn print);
msvm_callbacks multiclass_callbacks(training_state& state, print_fn print);
