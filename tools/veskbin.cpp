// veskbin: trains a binary linear SVM classifier f(x) = W.x + X0*W0 from an SVM^light file and
// writes the binary model file (the nDim weights, then the bias, one per line).
//
//   veskbin [options] example_file model_file
#include <cstdio>
#include <span>

#include "binary_trainer.h"
#include "model_writer.h"
#include "trainer.h"
#include "trainer_frame.h"
#include "training_state.h"
#include "vesk_version.h"

namespace {

using namespace binary_trainer;

// The -p line is passed to print_usage_options as text, so this program words its own thread
// default.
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

// Ties the name, the accepted option letters and the usage text together for run_trainer; a letter
// missing from option_letters makes that option unknown here.
constexpr trainer_cli::program veskbin = {"veskbin", option_letters, print_usage};

// ---- Steps ------------------------------------------------------------------------------------------

// The run after the command line: constants, data, checks, training, report, model.
int train(const trainer_cli::settings& s, trainer_cli::run_files& files, double start_time, training_state& state) {
  const bool verbose = s.verbosity == 1;
  regconsts constants;
  // Read before the examples, so a failure here ends the run before the loading time is spent.
  if (!load_constants(s, s.verbosity, constants)) return 1;
  if (!trainer_cli::load_training_file(state, verbose, files, s.threads)) return 1;
  // The order matters: take_data_size sets nDim and nData, and the label check relies on nData to
  // know which examples are used.
  if (!trainer_cli::take_data_size(state, s) || !labels_valid(state, files)) return 1;
  state.X0 = s.X0;
  if (verbose)
    print_settings(state, s, constants, {mxGetN(state.data_X), mxGetNZMAX(state.data_X), state.nData});
  // Can be checked only now that nData is known. With 100 examples used, 90 constants stop the run
  // and 120 pass, the surplus being accepted.
  if (constants.loaded && constants.count < state.nData) {
    std::fprintf(stderr, msg_few_regconsts, constants.count, state.nData);
    return 1;
  }
  // The problem holds plain pointers into state and constants, so both must stay alive until
  // training returns. A null constants pointer means that the single C applies.
  const vesk::training_problem problem{state.data_X, state.data_y, state.nData, 0,
                                       constants.loaded ? constants.values : nullptr, s.X0};
  const vesk::training_result result = vesk::train_classifier(problem, trainer_cli::training_parameters(s));
  // The lambda borrows result and state by reference, which is sound because finish_training is
  // called while both are still in scope. It receives the open file and writes nDim weights, with
  // the bias passed separately.
  return trainer_cli::finish_training(state, result, s, files, start_time, [&](std::FILE* file) {
    return vesk::write_binary_model(std::span<const double>(result.W.get(), state.nDim), result.bias, file);
  });
}

}  // namespace

// run_trainer parses the options, checks the files and owns the training state, so train can
// return early without releasing it.
int main(int argc, char** argv) { return trainer_cli::run_trainer(argc, argv, veskbin, train); }
