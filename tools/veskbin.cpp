// veskbin: trains a binary linear SVM classifier f(x) = W.x + X0*W0 from an SVM^light file and
// writes the binary model file (the nDim weights, then the bias, one per line).
//
//   veskbin [options] example_file model_file
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>

#include "data_callbacks.h"
#include "libvesk.h"
#include "threaded_callbacks.h"
#include "trainer_cli.h"
#include "binary_trainer.h"
#include "breakpoint_sort.h"
#include "regconsts_loader.h"
#include "training_state.h"
#include "training_steps.h"

namespace {

using namespace binary_trainer;

// ---- Messages ---------------------------------------------------------------------------------------
constexpr const char* msg_bad_label = "Line %u of the input file has label %.17g; the labels must be +1 or -1.\n";
constexpr const char* hint_bad_label = "map the two classes to +1 and -1";

void print_usage() {
  std::printf(
      "VESKBIN: Learning binary linear SVM classifier by the VESK method.\n"
      "\n"
      " Trains binary linear SVM classifier from examples.\n"
      " Version 1.0\n"
      "\n"
      "   usage: veskbin [options] example_file model_file\n"
      "\n"
      "Arguments:\n"
      "         example_file    file with training examples stored in SVM^light format\n"
      "         model_file      file to store the learned linear rule f(x)=w'*x+w0; it holds d+1\n"
      "                         lines: the coordinates of w and then w0\n");
  trainer_cli::print_usage_general_options();
  print_usage_options("         -p int          number of threads (default 1)\n");
  trainer_cli::print_usage_stopping_conditions();
  std::printf(
      "Examples:\n"
      "         Train a classifier with C=10 and a bias, silently:\n"
      "            veskbin -c 10 -b 1 -v 0 example_file model_file\n"
      "         Compute the testing error of the learned model:\n"
      "            veskpredict -e -o prediction_file test_file model_file\n");
}

// ---- Steps ------------------------------------------------------------------------------------------

struct binary_callbacks {
  compute_W_fn compute_W;
  update_W_fn update_W;
  add_new_cut_fn add_new_cut;
  compute_output_fn compute_output;
  sort_fn sort;
};

constexpr binary_callbacks sparse_callbacks = {sparse_compute_W, update_W, sparse_add_new_cut, sparse_compute_output,
                                               qsort_data};
constexpr binary_callbacks threaded_callbacks = {threaded_sparse_compute_W, threaded_update_W,
                                                 threaded_sparse_add_new_cut, threaded_sparse_compute_output, qsort_data};
constexpr binary_callbacks dense_callbacks = {full_compute_W, update_W, full_add_new_cut, full_compute_output,
                                              qsort_data};

// The solver and the threaded callbacks reach the pool through `parallel` (null: serial).
vesk_stats solve(training_state& state, const trainer_cli::settings& s, const regconsts& constants,
                 const binary_callbacks& cb, const parallel_training* parallel) {
  const print_fn print = trainer_cli::start_optimization(s);
  const vesk_callbacks callbacks{cb.compute_W, cb.update_W, cb.add_new_cut, cb.compute_output, cb.sort, print, &state,
                                 nullptr, forget_cuts};
  return binary_trainer::run_solver(state, s, constants, callbacks, parallel, parallel != nullptr);
}

// Picks the callbacks of the data and the thread count, and runs the solver; false when the
// worker threads could not be set up (their messages are printed). Data too small for more than
// one slice trains exactly as on one thread.
bool train(training_state& state, const trainer_cli::settings& s, const regconsts& constants, vesk_stats& stats) {
  if (!mxIsSparse(state.data_X)) {
    stats = solve(state, s, constants, dense_callbacks, nullptr);
    return true;
  }
  if (s.threads == 1) {
    stats = solve(state, s, constants, sparse_callbacks, nullptr);
    return true;
  }
  const training_team team(state, static_cast<std::uint32_t>(s.threads), 1);
  if (!team.valid()) return false;
  const bool threaded = team.slices() > 1;
  stats = solve(state, s, constants, threaded ? threaded_callbacks : sparse_callbacks,
                threaded ? team.parallel() : nullptr);
  return true;
}

// The run after the command line: constants, data, checks, buffers, solver, report, model.
int train(int argc, char** argv, const trainer_cli::settings& s, double start_time, training_state& state) {
  const bool verbose = s.verbosity == 1;
  regconsts constants;
  if (!s.regconsts_file.empty()) {
    if (load_regconsts(s.regconsts_file.c_str(), &constants.values, &constants.count, s.verbosity) != 0) {
      std::fprintf(stderr, msg_regconsts_failed, s.regconsts_file.c_str());
      return 1;
    }
    constants.loaded = true;
  }
  trainer_cli::run_files files;
  if (!trainer_cli::load_training_file(state, argc, argv, verbose, files)) return 1;
  const auto hint = [](double) { return hint_bad_label; };
  if (!trainer_cli::take_data_size(state, s) ||
      !trainer_cli::labels_valid(state, first_non_binary_label(state), msg_bad_label, hint, files))
    return 1;
  state.X0 = s.X0;
  if (verbose)
    print_settings(state, s, constants, {mxGetN(state.data_X), mxGetNZMAX(state.data_X), state.nData});
  if (constants.loaded && constants.count < state.nData) {
    std::fprintf(stderr, msg_few_regconsts, constants.count, state.nData);
    return 1;
  }

  if (!sizes_fit(state, s) || !allocate_weights(state, s)) return 1;
  fold_constants_and_labels(state, s, constants);
  vesk_stats stats{};
  if (!trainer_cli::allocate_cut_buffer(state, s.BufSize, state.nDim) || !train(state, s, constants, stats)) return 1;
  return trainer_cli::report_and_save(state, stats, s, files, start_time, [&state](std::FILE* file) {
    return trainer_cli::write_binary_model(state, file);
  });
}

}  // namespace

int main(int argc, char** argv) {
  return trainer_cli::run_trainer(argc, argv, option_letters, print_usage, train);
}
