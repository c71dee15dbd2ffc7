// veskmc: trains a multi-class linear SVM classifier f(x) = W'x (one weight column per class, the
// class of largest score wins) from an SVM^light file whose labels are the classes 1..nY, and writes
// the multi-class model file (nDim lines of nY weights).
//
//   veskmc [options] example_file model_file
#include <cstdint>
#include <cstdio>
#include <string>

#include "data_callbacks.h"
#include "libvesk.h"
#include "threaded_callbacks.h"
#include "trainer_cli.h"
#include "breakpoint_sort.h"
#include "training_state.h"
#include "training_steps.h"

namespace {

// ---- Messages ---------------------------------------------------------------------------------------
constexpr const char* option_letters = "hcpnsmvarqtf";
constexpr const char* msg_bad_label =
    "Line %u of the input file has label %.17g; the labels must be class numbers 1, 2, 3, ...\n";
constexpr const char* hint_label_0 = "class numbers start at 1";
constexpr const char* msg_no_W = "Not enough memory for matrix W.\n";
constexpr const char* msg_no_oldW = "Not enough memory for matrix oldW.\n";
constexpr const char* limit_W = "Matrix W";
constexpr const char* limit_W_product = "number of classes * dimensionality";
constexpr const char* limit_full_A = "Cutting plane buffer full_A";
constexpr const char* limit_full_A_product = "number of classes * dimensionality * cache size";
constexpr const char* msg_dense_threads = "Warning: Multi-thread support works currently only for sparse data.\n";

void print_usage() {
  std::printf(
      "VESKMC: Learning multi-class linear SVM classifier by the VESK method.\n"
      "\n"
      " Trains linear multi-class SVM classifier from examples.\n"
      " Version 1.0\n"
      "\n"
      "   usage: veskmc [options] example_file model_file\n"
      "\n"
      "Arguments:\n"
      "         example_file    file with training examples stored in SVM^light format\n"
      "         model_file      text file to store the learned linear rule f(x)=W'*x; it holds M\n"
      "                         columns and D lines (M is the number of classes and D the data\n"
      "                         dimension), the elements of the matrix W [D x M]\n");
  trainer_cli::print_usage_general_options();
  std::printf(
      "Learning options:\n"
      "         -c float        regularization constant C (default 1)\n"
      "         -n int          use only the first n examples (by default all examples of the file)\n"
      "Optimization options:\n"
      "         -m [0,1]        0 .. the standard cutting plane method\n"
      "                         1 .. the VESK method (default 1)\n"
      "         -s int          cache size for cutting planes (default 2000)\n"
      "         -p int          number of threads (default 1)\n"
      "%s%s",
      trainer_cli::usage_forget_lines, trainer_cli::usage_forget_default);
  trainer_cli::print_usage_stopping_conditions();
  std::printf(
      "Examples:\n"
      "         Train a classifier with C=10, silently:\n"
      "            veskmc -c 10 -v 0 example_file model_file\n"
      "         Compute the testing error of the learned model:\n"
      "            veskpredict -e -o prediction_file test_file model_file\n");
}

// ---- Steps ------------------------------------------------------------------------------------------

void print_settings(const training_state& state, const trainer_cli::settings& s) {
  std::printf("Input file statistics:\n   # of examples  : %u\n   # of classes   : %u\n   dimensionality : %u\n",
              mxGetN(state.data_X), state.nY, state.nDim);
  trainer_cli::print_density_line(state);
  std::printf("Setting:\n   C              : %f\n   # of examples  : %u\n   solver         : %d\n"
              "   cache size     : %u\n   # of threads   : %d\n",
              s.C, state.nData, s.Method, s.BufSize, s.threads);
  trainer_cli::print_stopping_parameters(s);
  std::printf("   Verbosity      : %d\n", 1);
}

// Cut positions are 32-bit in both buffers; the dense one also holds every slot in one array.
bool sizes_fit(const training_state& state, const trainer_cli::settings& s) {
  return trainer_cli::size_fits(limit_W, limit_W_product, state.nY, state.nDim) &&
         (mxIsSparse(state.data_X) || trainer_cli::size_fits(limit_full_A, limit_full_A_product, state.nY, state.nDim, s.BufSize));
}

bool allocate_buffers(training_state& state, const trainer_cli::settings& s) {
  using trainer_cli::allocate;
  const std::uint64_t L = std::uint64_t{state.nY} * state.nDim;
  return allocate(state.W, L, msg_no_W) && allocate(state.oldW, L, msg_no_oldW) && allocate(state.new_a, L, trainer_cli::msg_no_new_a) &&
         trainer_cli::allocate_cut_buffer(state, s.BufSize, L);
}

struct multiclass_callbacks {
  compute_W_fn compute_W;
  update_W_fn update_W;
  msvm_add_new_cut_fn add_new_cut;
  compute_output_fn compute_output;
};

constexpr multiclass_callbacks sparse_callbacks = {msvm_sparse_compute_W, msvm_update_W, msvm_sparse_add_new_cut,
                                                   msvm_sparse_compute_output};
constexpr multiclass_callbacks threaded_callbacks = {threaded_msvm_sparse_compute_W, threaded_msvm_update_W,
                                                     threaded_msvm_sparse_add_new_cut,
                                                     threaded_msvm_sparse_compute_output};
constexpr multiclass_callbacks dense_callbacks = {msvm_full_compute_W, msvm_update_W, msvm_full_add_new_cut,
                                                  msvm_full_compute_output};

// The solver and the threaded callbacks reach the pool through `parallel` (null: serial).
vesk_stats solve(training_state& state, const trainer_cli::settings& s, const multiclass_callbacks& cb,
                 const parallel_training* parallel) {
  const print_fn print = trainer_cli::start_optimization(s);
  const msvm_callbacks callbacks{cb.compute_W, cb.update_W, cb.add_new_cut, cb.compute_output, qsort_data, print,
                                 &state, msvm_forget_cuts};
  vesk_settings settings = trainer_cli::solver_settings(s, parallel != nullptr);
  settings.parallel = parallel;
  state.parallel = parallel;
  const vesk_stats stats = msvm_vesk_solver(s.C, state.data_y, state.nY, state.nData, settings, callbacks);
  state.parallel = nullptr;
  return stats;
}

// Picks the callbacks of the data and the thread count, and runs the solver; false when the
// worker threads could not be set up (their messages are printed). Data too small for more than
// one slice trains exactly as on one thread.
bool train(training_state& state, const trainer_cli::settings& s, vesk_stats& stats) {
  if (!mxIsSparse(state.data_X)) {
    if (s.verbosity == 1 && s.threads != 1) std::fputs(msg_dense_threads, stderr);
    stats = solve(state, s, dense_callbacks, nullptr);
    return true;
  }
  if (s.threads == 1) {
    stats = solve(state, s, sparse_callbacks, nullptr);
    return true;
  }
  const training_team team(state, static_cast<std::uint32_t>(s.threads), state.nY);
  if (!team.valid()) return false;
  const bool threaded = team.slices() > 1;
  stats = solve(state, s, threaded ? threaded_callbacks : sparse_callbacks, threaded ? team.parallel() : nullptr);
  return true;
}

// The run after the command line: data, checks, buffers, solver, report, model.
int train(int argc, char** argv, const trainer_cli::settings& s, double start_time, training_state& state) {
  const bool verbose = s.verbosity == 1;
  trainer_cli::run_files files;
  if (!trainer_cli::load_training_file(state, argc, argv, verbose, files)) return 1;
  const auto hint = [](double label) { return label == 0.0 ? hint_label_0 : nullptr; };
  if (!trainer_cli::take_data_size(state, s) ||
      !trainer_cli::labels_valid(state, first_invalid_class_label(state), msg_bad_label, hint, files))
    return 1;
  state.nY = largest_class_label(state);
  if (verbose) print_settings(state, s);

  if (!sizes_fit(state, s) || !allocate_buffers(state, s)) return 1;
  vesk_stats stats{};
  if (!train(state, s, stats)) return 1;
  return trainer_cli::report_and_save(state, stats, s, files, start_time, [&state](std::FILE* file) {
    return trainer_cli::write_multiclass_model(state, file);
  });
}

}  // namespace

int main(int argc, char** argv) {
  return trainer_cli::run_trainer(argc, argv, option_letters, print_usage, train);
}
