/*
 * Carries a training command from its arguments to its exit status, with the steps between
 * available as separate functions. run_trainer prepares the process, has start_run fill the
 * settings and file names, then hands control to the given train function. Loading fills the
 * training_state, and take_data_size must follow it and precede labels_valid, which relies on
 * nData. finish_training turns the solver's result into a saved model or a failure status.
 */
#include "trainer_frame.h"

#include <malloc.h>

#include "model_writer.h"
#include "svmlight_loader.h"
#include "training_report.h"
#include "training_steps.h"

namespace trainer_cli {

namespace {

// The model replaces the file it names: false, after the message, when that is the training file
// or the -C file.
bool model_spares_inputs(const settings& s, const run_files& files) {
  const char* model = files.model_file.c_str();
  for (const std::string* input : {&files.example_file, &s.regconsts_file}) {
    // An option left empty names no file, so it is skipped rather than compared.
    if (input->empty() || !same_regular_file(model, input->c_str())) continue;
    std::fprintf(stderr, msg_model_is_input, model, input->c_str());
    return false;
  }
  return true;
}

// The solver settings of the options but the plane rule, whose default depends on the workers.
vesk_settings settings_but_forgetting(const settings& s) {
  // The values are matched by position, so their order must follow the member order of
  // vesk_settings.
  return {s.TolRel, s.TolAbs, s.QPBound, s.MaxTime, s.BufSize, s.Method};
}

// A run that the solver ended as a failure writes no model: its rule is not a trained one. Prints
// why (the solver has printed its own reason when it knows one; a run that stops before its first
// iteration could not allocate the solver's buffers) and returns exit status 1.
int report_solver_failure(const vesk_stats& stats) {
  if (stats.nIter == 0)
    std::fputs(msg_solver_no_memory, stderr);
  else
    std::fprintf(stderr, msg_solver_failed, stats.nIter);
  return 1;
}

}  // namespace

// The threshold affects only later allocations, so run_trainer calls this before anything else.
void map_large_blocks_afresh() { mallopt(M_MMAP_THRESHOLD, static_cast<int>(vesk_platform::large_block_bytes)); }

bool files_usable(const settings& s, const run_files& files) {
  // With no model name there is nothing to check. Otherwise the comparison with the inputs comes
  // first, so a clash is refused before the model file is tried.
  if (files.model_file.empty()) return true;
  if (!model_spares_inputs(s, files)) return false;
  if (is_standard_output(files.model_file.c_str())) return keep_standard_output();
  return model_file_creatable(files.model_file.c_str());
}

// Returns -1 when the run should go on; any status of 0 or more is the exit status to end with.
int start_run(int argc, char** argv, const program& p, settings& s, run_files& files, bool checks_files) {
  if (const int status = read_command_line(argc, argv, p, s); status >= 0) return status;
  // The file names are the last two arguments: with argc 5 they are argv[3] and argv[4]. A
  // negative status from read_command_line must therefore mean that both are present.
  files.example_file = argv[argc - 2];
  files.model_file = argv[argc - 1];
  return !checks_files || files_usable(s, files) ? -1 : 1;
}

int run_trainer(int argc, char** argv, const program& p, train_fn train) {
  map_large_blocks_afresh();
  // Taken before the command line is read, so times measured from it include parsing and loading.
  const double start_time = get_time();
  training_state state;
  state.output = standard_streams;
  settings s;
  run_files files;
  if (const int status = start_run(argc, argv, p, s, files); status >= 0) return status;
  return train(s, files, start_time, state);
}

bool load_training_file(training_state& state, bool verbose, run_files& files, std::int32_t threads) {
  if (verbose) std::printf(msg_input_file, files.example_file.c_str());
  const double load_start = get_time();
  const int result =
      load_svmlight_file(state, files.example_file.c_str(), verbose ? 1 : 0, standard_streams,
                         static_cast<std::uint32_t>(threads));
  // Recorded even when loading fails; report_and_save later passes it to the training report.
  files.load_time = get_time() - load_start;
  return result == 0 && state.data_X != nullptr && state.data_y != nullptr;
}

// Columns are examples and rows are dimensions. With 100 columns, n_examples -1 uses all 100 and
// 40 uses 40, while 0 and 101 are rejected.
bool take_data_size(training_state& state, const settings& s) {
  const std::uint32_t N = mxGetN(state.data_X);
  state.nDim = mxGetM(state.data_X);
  if (s.n_examples == -1) {
    state.nData = N;
    return N > 0 ? true : reject(msg_no_examples);
  }
  state.nData = static_cast<std::uint32_t>(s.n_examples);
  if (state.nData != 0 && state.nData <= N) return true;
  std::fprintf(stderr, msg_n_examples_in_file, N);
  std::fputs(msg_n_too_large, stderr);
  return false;
}

bool labels_valid(const training_state& state, std::uint32_t first_bad, const char* message, label_hint_fn hint,
                  const run_files& files, std::uint64_t first_line) {
  if (first_bad == state.nData) return true;
  const double label = state.data_y[first_bad];
  const auto line = static_cast<unsigned long long>(first_line + first_bad);
  std::fprintf(stderr, message, line, label);
  if (const char* advice = hint(label); advice != nullptr)
    std::fprintf(stderr, msg_hint_line, files.example_file.c_str(), line, advice);
  return false;
}

vesk::training_parameters training_parameters(const settings& s) {
  vesk::training_parameters p;
  p.C = s.C;
  p.solver = settings_but_forgetting(s);
  p.forget_after = s.forget_after;  // the trainer knows the workers of the run
  p.plane_memory = s.plane_memory;
  p.threads = static_cast<std::uint32_t>(s.threads);
  // The trainer gets level 2 for verbosity 1 and level 0 for every other value.
  p.verbosity = s.verbosity == 1 ? 2 : 0;
  p.sink = standard_streams;
  return p;
}

int report_and_save(const training_state& state, const vesk_stats& stats, const settings& s, const run_files& files,
                    double start_time, const std::function<bool(std::FILE*)>& write_model) {
  // Tested first, so a failed run prints no report and leaves write_model uncalled.
  if (stats.exitflag == vesk_exit_failure) return report_solver_failure(stats);
  // The report comes before saving, so it is still printed when save_model fails and the status is
  // 1.
  if (s.verbosity == 1) print_training_report(state, stats, s, files.load_time, start_time);
  print_scaling_hint(stats);
  if (!save_model(files.model_file.c_str(), write_model)) return 1;
  if (s.verbosity == 1) std::printf(msg_model_saved, files.model_file.c_str());
  return 0;
}

// Always returns false, so a caller that returns bool can return this call directly. The message
// must be null-terminated, as %s reads it through data().
bool print_refusal(const vesk::training_result& result) {
  std::fprintf(stderr, "%s\n", result.message.data());
  return false;
}

int finish_training(const training_state& state, const vesk::training_result& result, const settings& s,
                    const run_files& files, double start_time, const std::function<bool(std::FILE*)>& write_model) {
  // The statistics are used only when the run was not refused.
  if (!result.refused()) return report_and_save(state, result.stats, s, files, start_time, write_model);
  print_refusal(result);
  return 1;
}

}  // namespace trainer_cli
