// One training of a linear SVM from a problem and its parameters: the checks of both, the buffers,
// the folding of labels and per-example constants into the examples, the callbacks of the data's
// representation, the worker pool and the solve, behind three plain records. Every client (the
// programs, the Python package, the MATLAB modules, a C++ user) trains through vesk::train_classifier
// and only reads its options and reports. Two parameters extend the one call: a path (several C on
// one problem, each from the cutting planes of the one before, as veskcv and the Python package's
// cross-validation train) and the ranks' exchange (the problem being one process's share of the
// examples, as veskbin-mpi trains).
//
// Nothing here throws or prints a failure: a refused problem or parameter, or memory that ran out,
// comes back as the result's message; every block the training took is released on every path.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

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
  // Binary: X's columns hold the labels (times the constants) already, as a training leaves them, so
  // that the same matrix trains again (another C, another share of its columns) without folding
  // them twice.
  bool folded = false;
};

class training_path;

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
  // Sparse binary training on several slices (not over ranks): the megabytes that the cutting
  // planes may take stored by their components; past them, a new plane is kept as the set of its
  // examples, one bit each (example_planes.h), which bounds the memory and costs passes over the
  // examples. -1: twice the bytes of the examples (the run of a plane set that fits keeps its
  // speed); 0: every plane that is smaller so. Other runs keep every plane by its components.
  std::int64_t plane_memory = -1;
  // Worker threads, for dense and sparse data: the number asked for, of which the run uses as many
  // slices as the data fill (worker_pool.h). Ignored when `pool` is given.
  std::uint32_t threads = 1;
  // A caller's pool and slicing of the problem's examples, used in place of starting threads.
  const parallel_training* pool = nullptr;
  // False: the slices of `threads` run in turn on the calling thread, with the results of the
  // workers (trainings side by side on threads of the caller, each sliced as on its own).
  bool start_workers = true;
  // A path (training_path below), or null for a training of its own.
  training_path* path = nullptr;
  // The processes that share a binary problem, or null (one process; so is a level of one rank):
  // every rank calls train_classifier with the same parameters on its own share of the examples
  // (problem.nData may be 0 on a rank), the run's sums and the new cut are added over the ranks in
  // rank order, sparse cuts are kept by blocks (rank_callbacks.h), and every rank gets the same
  // rule. A refusal is agreed on: when one rank refuses, every rank does (the others with
  // failed_elsewhere). The run cannot be interrupted (the ranks would have to stop together), and
  // the progress lines count the examples of all ranks.
  const vesk_rank_level* ranks = nullptr;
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
  // A test's failure seams (test_seams.h), handed to the training's state; null outside tests.
  test_seams* seams = nullptr;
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
  // Over ranks: another rank refused, so this one did not train either (its message is empty).
  bool failed_elsewhere = false;
  bool refused() const { return message[0] != '\0' || failed_elsewhere; }
};

// The reason the parameters cannot train the problem (C not finite and positive when the problem
// has no per-example constants, Method neither 0 nor 1, no thread, forget_after or plane_memory
// below -1, a pool or a ForgetAfter in the solver settings, ranks for a multi-class problem or with
// an interrupt callback), or null when they can.
const char* check_parameters(const training_problem& problem, const training_parameters& parameters);

// Every check train_classifier makes before it allocates a buffer of the training (the parameters,
// the problem, its labels and the 32-bit sizes of W and of the cut buffers, those of a threaded
// run's cut scratch for `threads` slices), so that a caller that trains the problem many times
// (the folds of a cross-validation) can refuse it once. False after setting the message.
bool check_training(const training_problem& problem, const training_parameters& parameters,
                    std::array<char, message_size>& message);

// Trains the problem with the parameters. Binary when problem.nY is 0 (with per-example constants
// when problem.C is set), multi-class otherwise. The one-thread run is the solver's serial
// computation; a threaded one is repeatable for the same slices.
training_result train_classifier(const training_problem& problem, const training_parameters& parameters);

// A path: trainings of one problem under several C, each starting from the cutting planes, their QP
// weights and the rule of the run before (a cut bounds the loss whatever C is, so the planes of one
// C are valid for the next; see svm_vesk_solver_path). Every call of train_classifier with the path
// in its parameters is one run of it: the first sets the training up as a training of its own would
// (and keeps it: the state, the cut buffer, the pool), the later ones must name the same problem
// (the same matrix, examples and classes; folded is not read again) and the same cache size, and
// train it under their C; the number of slices, the threads and the ranks of the first call stay.
// The result's W is a copy: the path keeps its rule for the next run. A refused first call leaves
// the path unset (the next call tries again); a run that failed (exitflag -2 or -3) leaves a path
// that cannot go on. The matrix stays the caller's and must outlive the path.
//
//   vesk::training_path path;
//   parameters.path = &path;
//   for (double C : grid) { parameters.C = C; const auto result = vesk::train_classifier(problem, parameters); }
class training_path {
 public:
  training_path();
  ~training_path();
  training_path(const training_path&) = delete;
  training_path& operator=(const training_path&) = delete;
  // The iterations of the runs so far (as many cuts were made; some may have been forgotten).
  std::uint32_t iterations() const;

  struct session;  // the kept training (trainer.cpp)

 private:
  friend training_result train_classifier(const training_problem&, const training_parameters&);
  std::unique_ptr<session> session_;
};

}  // namespace vesk
