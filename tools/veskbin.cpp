// veskbin: trains a binary linear SVM classifier f(x) = W.x + X0*W0 from an SVM^light file and
// writes the binary model file (the nDim weights, then the bias, one per line).
//
//   veskbin [options] example_file model_file
#include <cstdint>
#include <cstdio>
#include <optional>

#include "binary_trainer.h"
#include "breakpoint_sort.h"
#include "data_callbacks.h"
#include "libvesk.h"
#include "model_writer.h"
#include "threaded_callbacks.h"
#include "trainer_frame.h"
#include "training_report.h"
#include "training_state.h"
#include "vesk_version.h"

namespace {

using namespace binary_trainer;

void print_usage() {
  std::printf(
      "VESKBIN: Learning binary linear SVM classifier by the VESK method.\n"
      "\n"
      " Trains binary linear SVM classifier from examples.\n"
      " Version " VESK_VERSION "\n"
      "\n"
      "   usage: veskbin [options] example_file model_file\n"
      "\n"
      "Arguments:\n"
      "         example_file    file with training examples stored in SVM^light format (- reads\n"
      "                         standard input)\n"
      "         model_file      file to store the learned linear rule f(x)=w'*x+w0; it holds d+1\n"
      "                         lines: the coordinates of w and then w0 (- writes standard output,\n"
      "                         and the messages go to standard error)\n");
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

constexpr trainer_cli::program veskbin = {"veskbin", option_letters, print_usage};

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
constexpr binary_callbacks threaded_dense_callbacks = {full_compute_W, threaded_update_W, full_add_new_cut,
                                                       threaded_full_compute_output, qsort_data};

// The callbacks of the data and of the team, and the solver. Data too small for more than one
// slice train exactly as on one thread.
vesk_stats solve(training_state& state, const trainer_cli::settings& s, const regconsts& constants,
                 const std::optional<training_team>& team) {
  const bool threaded = trainer_cli::slices_used(team) > 1;
  const bool sparse = mxIsSparse(state.data_X);
  const binary_callbacks& cb = threaded ? (sparse ? threaded_callbacks : threaded_dense_callbacks)
                                        : (sparse ? sparse_callbacks : dense_callbacks);
  const print_fn print = trainer_cli::start_optimization(s);
  const vesk_callbacks callbacks{cb.compute_W, cb.update_W, cb.add_new_cut, cb.compute_output, cb.sort, print, &state,
                                 nullptr, forget_cuts};
  return run_solver(state, s, constants, callbacks, threaded ? team->parallel() : nullptr, threaded);
}

// The run after the command line: constants, data, checks, threads, buffers, solver, report, model.
int train(const trainer_cli::settings& s, trainer_cli::run_files& files, double start_time, training_state& state) {
  const bool verbose = s.verbosity == 1;
  regconsts constants;
  if (!load_constants(s, s.verbosity, constants)) return 1;
  if (!trainer_cli::load_training_file(state, verbose, files, s.threads)) return 1;
  if (!trainer_cli::take_data_size(state, s) || !labels_valid(state, files)) return 1;
  state.X0 = s.X0;
  if (verbose)
    print_settings(state, s, constants, {mxGetN(state.data_X), mxGetNZMAX(state.data_X), state.nData});
  if (constants.loaded && constants.count < state.nData) {
    std::fprintf(stderr, msg_few_regconsts, constants.count, state.nData);
    return 1;
  }

  std::optional<training_team> team;
  if (!trainer_cli::start_team(team, state, s, 1, verbose, true)) return 1;
  // Dense cuts are built on the calling thread, in one block.
  const std::uint32_t cut_blocks = mxIsSparse(state.data_X) ? trainer_cli::slices_used(team) : 1;
  if (!sizes_fit(state, s, cut_blocks) || !allocate_weights(state, s, cut_blocks)) return 1;
  fold_constants_and_labels(state, constants);
  if (!trainer_cli::allocate_cut_buffer(state, s.BufSize, state.nDim)) return 1;
  const vesk_stats stats = solve(state, s, constants, team);
  return trainer_cli::report_and_save(state, stats, s, files, start_time, [&state](std::FILE* file) {
    return trainer_cli::write_binary_model(state, file);
  });
}

}  // namespace

int main(int argc, char** argv) { return trainer_cli::run_trainer(argc, argv, veskbin, train); }
