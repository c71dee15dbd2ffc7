// veskmc: trains a multi-class linear SVM classifier f(x) = W'x (one weight column per class, the
// class of largest score wins) from an SVM^light file whose labels are the classes 1..nY, and writes
// the multi-class model file (nDim lines of nY weights).
//
//   veskmc [options] example_file model_file
#include <cstdint>
#include <cstdio>
#include <string>

#include <optional>

#include "breakpoint_sort.h"
#include "data_callbacks.h"
#include "libvesk.h"
#include "model_writer.h"
#include "threaded_callbacks.h"
#include "trainer_frame.h"
#include "training_report.h"
#include "training_state.h"
#include "training_steps.h"
#include "vesk_version.h"

namespace {

// ---- Messages ---------------------------------------------------------------------------------------
constexpr const char* option_letters = "hcpnsmvarqtf";
constexpr const char* msg_bad_label =
    "Line %llu of the input file has label %.17g; the labels must be class numbers 1, 2, 3, ...\n";
constexpr const char* hint_label_0 = "class numbers start at 1";
constexpr const char* msg_no_W = "Not enough memory for matrix W.\n";
constexpr const char* msg_no_oldW = "Not enough memory for matrix oldW.\n";

void print_usage() {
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

constexpr trainer_cli::program veskmc = {"veskmc", option_letters, print_usage};

// ---- Steps ------------------------------------------------------------------------------------------

void print_settings(const training_state& state, const trainer_cli::settings& s) {
  std::printf("Input file statistics:\n   # of examples  : %u\n   # of classes   : %u\n   dimensionality : %u\n",
              mxGetN(state.data_X), state.nY, state.nDim);
  trainer_cli::print_density_line(state);
  std::printf("Setting:\n   C              : %f\n   # of examples  : %u\n   solver         : %d\n"
              "   cache size     : %u\n   # of threads   : %d\n",
              s.C, state.nData, s.Method, s.BufSize, s.threads);
  trainer_cli::print_stopping_parameters(s);
}

// Cut positions are 32-bit in both buffers; the dense one also holds every slot in one array.
bool sizes_fit(const training_state& state, const trainer_cli::settings& s) {
  return trainer_cli::multiclass_sizes_fit(state.nY, state.nDim, !mxIsSparse(state.data_X), s.BufSize);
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
constexpr multiclass_callbacks threaded_dense_callbacks = {msvm_full_compute_W, threaded_msvm_update_W,
                                                           msvm_full_add_new_cut, threaded_msvm_full_compute_output};

// The solver and the threaded callbacks reach the pool through `parallel` (null: serial).
vesk_stats solve(training_state& state, const trainer_cli::settings& s, const multiclass_callbacks& cb,
                 const parallel_training* parallel) {
  const print_fn print = trainer_cli::start_optimization(s);
  const msvm_callbacks callbacks{cb.compute_W, cb.update_W, cb.add_new_cut, cb.compute_output, qsort_data, print,
                                 &state, msvm_forget_cuts};
  return trainer_cli::solve_with_pool(state, s, parallel, parallel != nullptr, [&](const vesk_settings& settings) {
    return msvm_vesk_solver(s.C, state.data_y, state.nY, state.nData, settings, callbacks);
  });
}

// The callbacks of the data and of the team, and the solver. Data too small for more than one
// slice train exactly as on one thread.
vesk_stats solve(training_state& state, const trainer_cli::settings& s, const std::optional<training_team>& team) {
  const bool threaded = trainer_cli::slices_used(team) > 1;
  const bool sparse = mxIsSparse(state.data_X);
  const multiclass_callbacks& cb = threaded ? (sparse ? threaded_callbacks : threaded_dense_callbacks)
                                            : (sparse ? sparse_callbacks : dense_callbacks);
  return solve(state, s, cb, threaded ? team->parallel() : nullptr);
}

// The run after the command line: data, checks, buffers, threads, solver, report, model.
int train(const trainer_cli::settings& s, trainer_cli::run_files& files, double start_time, training_state& state) {
  const bool verbose = s.verbosity == 1;
  if (!trainer_cli::load_training_file(state, verbose, files, s.threads)) return 1;
  const auto hint = [](double label) { return label == 0.0 ? hint_label_0 : nullptr; };
  if (!trainer_cli::take_data_size(state, s) ||
      !trainer_cli::labels_valid(state, first_invalid_class_label(state), msg_bad_label, hint, files))
    return 1;
  state.nY = largest_class_label(state);
  if (verbose) print_settings(state, s);

  if (!sizes_fit(state, s) || !allocate_buffers(state, s)) return 1;
  std::optional<training_team> team;
  if (!trainer_cli::start_team(team, state, s, state.nY, verbose, true)) return 1;
  const vesk_stats stats = solve(state, s, team);
  return trainer_cli::report_and_save(state, stats, s, files, start_time, [&state](std::FILE* file) {
    return trainer_cli::write_multiclass_model(state, file);
  });
}

}  // namespace

int main(int argc, char** argv) {
  return trainer_cli::run_trainer(argc, argv, veskmc, train);
}
