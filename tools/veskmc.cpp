// veskmc: trains a multi-class linear SVM classifier f(x) = W'x (one weight column per class, the
// class of largest score wins) from an SVM^light file whose labels are the classes 1..nY, and writes
// the multi-class model file (nDim lines of nY weights).
//
//   veskmc [options] example_file model_file
#include <cstdio>

#include "model_writer.h"
#include "trainer.h"
#include "trainer_frame.h"
#include "training_report.h"
#include "training_state.h"
#include "training_steps.h"
#include "vesk_version.h"

namespace {

// ---- Messages ---------------------------------------------------------------------------------------
constexpr const char* option_letters = "hcpnsmvarqtf";
// The format is handed to labels_valid as a parameter, so its argument order and types must stay
// as they are: an unsigned long long line number, then a double label. With %.17g a label such as
// 2.0000000000000004 is not printed as a plain 2, which would look valid.
constexpr const char* msg_bad_label =
    "Line %llu of the input file has label %.17g; the labels must be class numbers 1, 2, 3, ...\n";
constexpr const char* hint_label_0 = "class numbers start at 1";

// Alternates this program's own text with blocks from trainer_cli, so the order of the calls is
// the order of the sections on the screen. It is called through the veskmc description below.
void print_usage() {
  // VESK_VERSION is pasted in by literal concatenation, so it has to be a string literal. The
  // whole text is a printf format: a percent sign in it must be doubled.
  std::printf(
      "VESKMC: Learning multi-class linear SVM classifier by the VESK method.\n"
      "\n"
      " Trains linear multi-class SVM classifier from examples.\n"
      " Version " VESK_VERSION "\n"
      "\n"
      "   usage: veskmc [options] example_file model_file\n"
      "\n"
      "Arguments:\n"
      "         example_file    file with training examples stored in SVM^light format (- reads\n"
      "                         standard input)\n"
      "         model_file      text file to store the learned linear rule f(x)=W'*x; it holds M\n"
      "                         columns and D lines (M is the number of classes and D the data\n"
      "                         dimension), the elements of the matrix W [D x M] (- writes standard\n"
      "                         output, and the messages go to standard error)\n");
  trainer_cli::print_usage_general_options();
  // The two %s at the end take usage_forget_lines and then usage_forget_default, which close the
  // optimization options.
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

// Nothing here ties option_letters to the help text; a letter added to one needs its entry in the
// other.
constexpr trainer_cli::program veskmc = {"veskmc", option_letters, print_usage};

// ---- Steps ------------------------------------------------------------------------------------------

void print_settings(const training_state& state, const trainer_cli::settings& s) {
  // This count is the number of columns of data_X, one per example, whereas the settings below
  // print nData. With 1000 examples loaded and -n 200 the two lines show 1000 and 200.
  std::printf("Input file statistics:\n   # of examples  : %u\n   # of classes   : %u\n   dimensionality : %u\n",
              mxGetN(state.data_X), state.nY, state.nDim);
  trainer_cli::print_density_line(state);
  std::printf("Setting:\n   C              : %f\n   # of examples  : %u\n   solver         : %d\n"
              "   cache size     : %u\n   # of threads   : %d\n",
              s.C, state.nData, s.Method, s.BufSize, s.threads);
  trainer_cli::print_stopping_parameters(s);
}

// The run after the command line: data, checks, training, report, model.
int train(const trainer_cli::settings& s, trainer_cli::run_files& files, double start_time, training_state& state) {
  const bool verbose = s.verbosity == 1;
  if (!trainer_cli::load_training_file(state, verbose, files, s.threads)) return 1;
  // Only label 0 gets a hint; for other labels, such as -1 or 1.5, the null result means there is
  // none.
  const auto hint = [](double label) { return label == 0.0 ? hint_label_0 : nullptr; };
  // The || fixes the order: first_invalid_class_label runs only after take_data_size has
  // succeeded.
  if (!trainer_cli::take_data_size(state, s) ||
      !trainer_cli::labels_valid(state, first_invalid_class_label(state), msg_bad_label, hint, files))
    return 1;
  // The largest label is a class count only because the labels have just been checked. Labels 1, 2
  // and 5 give nY = 5, so classes 3 and 4 get weight columns without having examples.
  // print_settings and the training problem both read nY, so it is set before them.
  state.nY = largest_class_label(state);
  if (verbose) print_settings(state, s);
  const vesk::training_problem problem{state.data_X, state.data_y, state.nData, state.nY, nullptr, 0.0};
  const vesk::training_result result = vesk::train_classifier(problem, trainer_cli::training_parameters(s));
  // The lambda captures result and state by reference, so it may be called only while this
  // function is still running.
  return trainer_cli::finish_training(state, result, s, files, start_time, [&](std::FILE* file) {
    return vesk::write_multiclass_model(result.W.get(), state.nDim, state.nY, file);
  });
}

}  // namespace

int main(int argc, char** argv) {
  return trainer_cli::run_trainer(argc, argv, veskmc, train);
}
