// One training of a linear SVM from a problem and its parameters: the checks of both, the buffers,
// the folding of labels and per-example constants into the examples, the callbacks of the data's
// representation, the worker pool and the solve, behind three plain records. Every client (the
// programs, the Python package, the MATLAB modules, a C++ user) trains through vesk::train_classifier
// and only reads its options and reports.
//
// Nothing here throws or prints a failure: a refused problem or parameter, or memory that ran out,
// comes back as the result's message; every block the training took is released on every path.
#pragma once

#include <array>
#include <cstdint>

#include "libvesk.h"
#include "training_state.h"
#include "vesk_output.h"
#include "vesk_platform.h"

namespace vesk {

// The examples to learn from. The trainer folds the labels (times the constants) into the stored
// values of X's first nData columns, so the caller's matrix is changed by a training; it stays the
// caller's.
struct training_problem {
  mxArray* X = nullptr;          // nDim rows, one column per example, dense or sparse
  const double* y = nullptr;     // nData labels: +1 or -1 (binary), or a class 1..nY (multi-class)
  std::uint32_t nData = 0;       // examples used: the first nData columns of X, 1 .. columns
  std::uint32_t nY = 0;          // 0: binary problem; otherwise the number of classes
  const double* C = nullptr;     // binary: nData per-example constants in place of the one C, or null
  double X0 = 0.0;               // value of the constant bias feature (binary); 0 switches the bias off
};

// How to train.
struct training_parameters {
  double C = 1.0;            // regularization constant, finite and positive; unused with per-example constants
  // Tolerances, time limit, cache size (BufSize), method, and the interrupt callback with its
  // context; its `parallel` must be null (the pool is the trainer's or `pool` below) and its
  // ForgetAfter 0 (forget_after below sets it).
  vesk_settings solver;
  // The solver's ForgetAfter (forget a cut whose weight stayed zero for that many QP solves; 0
  // keeps every cut), or -1 for the programs' default of the run's workers: 0 on one slice, so that
  // the one-thread run is the serial computation, threaded_forget_after (training_steps.h) on several.
  std::int32_t forget_after = -1;
  // Worker threads, for dense and sparse data: the number asked for, of which the run uses as many
  // slices as the data fill (worker_pool.h). Ignored when `pool` is given.
  std::uint32_t threads = 1;
  // A caller's pool and slicing of the problem's examples, used in place of starting threads.
  const parallel_training* pool = nullptr;
  // 0 silent; 1 the "Data slices:" line of a threaded run and one progress line per report of the
  // solver; 2, as the programs' -v 1, also "Starting optimization:" before the first report.
  int verbosity = 0;
  // Where all text of the training goes (vesk_output.h): the trainer's, the team's and the solver's,
  // whose settings' output it replaces.
  output_sink sink;
  // Called with every report of the solver (the zero rule first, then each iteration) before its
  // progress line, with report_context; null: not called.
  void (*report)(vesk_stats stats, void* context) = nullptr;
  void* report_context = nullptr;
};

// Room for a message of the trainer: a check's reason with its numbers.
constexpr std::size_t message_size = 256;

// The trained rule f(x) = W'x + bias (multi-class: column c of W, nDim entries from c*nDim, scores
// class c+1), the solver's statistics and why it stopped.
struct training_result {
  vesk_platform::unique_array<double> W;  // nDim weights (binary) or nDim*nY; null when not trained
  double W0 = 0.0;                        // weight of the bias feature (binary)
  double bias = 0.0;                      // X0*W0
  vesk_stats stats{};
  std::int8_t exitflag = vesk_exit_failure;  // stats.exitflag, or vesk_exit_failure before the solve
  // Why the training was refused before the solve (a check, memory), with no newline; empty when
  // the solver ran. A failure of the solver itself (exitflag -2 with an empty message) has been
  // written to the parameters' sink when the solver knows its reason.
  std::array<char, message_size> message{};
  bool refused() const { return message[0] != '\0'; }
};

// The reason the parameters cannot train the problem (C not finite and positive when the problem
// has no per-example constants, Method neither 0 nor 1, no thread, forget_after below -1, a pool or
// a ForgetAfter in the solver settings), or null when they can.
const char* check_parameters(const training_problem& problem, const training_parameters& parameters);

// Trains the problem with the parameters. Binary when problem.nY is 0 (with per-example constants
// when problem.C is set), multi-class otherwise. The one-thread run is the solver's serial
// computation; a threaded one is repeatable for the same slices.
training_result train_classifier(const training_problem& problem, const training_parameters& parameters);

// ---- For a caller that drives the solvers itself ------------------------------------------------
// (the path solvers of libvesk.h, which train one problem along several C from the cuts of the run
// before, as veskcv and the Python package's path do.)

// Sets the state up for the problem as train_classifier does for one thread: the problem's checks,
// the state's own copy of the labels, the buffers of a cache of BufSize cuts, and binary labels
// (times the constants) folded into X's columns. state.data_X is problem.X from the call on, also
// when it fails, so that the caller decides who releases the matrix. False after the message.
bool set_up_serial_state(training_state& state, const training_problem& problem, std::uint32_t BufSize,
                         std::array<char, message_size>& message);
// The one-thread callbacks of the state's representation (its forget_cuts included), reporting
// through print with the state as user_data.
vesk_callbacks binary_callbacks(training_state& state, print_fn print);
msvm_callbacks multiclass_callbacks(training_state& state, print_fn print);

}  // namespace vesk
