// The frame that every trainer runs: the command line, the checks of its files before anything is
// read (the model is no input file and can be created), loading, the -n and label checks with the
// file's line numbers, the library trainer's parameters of the options, and the end of a run (the
// trainer's refusal, report, hint, model file, exit status); also the malloc setting that every
// program makes for itself, which the library leaves to its host. Every program trains through the
// library's trainer (veskcv along its path, veskbin-mpi over its ranks), whose checks and memory
// messages are the library's own: a program prints them as lines. Every function prints its own
// message and returns whether the step succeeded, so that a program can stop and release its
// training state on any path.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

#include "libvesk.h"
#include "trainer.h"
#include "trainer_options.h"
#include "training_state.h"

namespace trainer_cli {

// ---- Messages after loading (standard error) ----------------------------------------------------
inline constexpr const char* msg_n_examples_in_file = "Number of examples in the input file is %u.\n";
inline constexpr const char* msg_n_too_large =
    "A value after argument -n must be less or equal to the number of examples.\n";
inline constexpr const char* msg_no_examples = "The input file contains no examples.\n";
inline constexpr const char* msg_hint_line = "Hint: %s, line %llu: %s.\n";
inline constexpr const char* msg_model_is_input = "The model file %s is the input file %s; choose another model file.\n";
// ---- Solver failure (standard error) ------------------------------------------------------------
inline constexpr const char* msg_solver_no_memory = "Not enough memory for the solver; the model file was not written.\n";
inline constexpr const char* msg_solver_failed = "The solver failed in iteration %u; the model file was not written.\n";

struct run_files {
  std::string example_file;  // the second-to-last argument
  std::string model_file;    // the last argument; empty when veskcv is given none
  double load_time = 0.0;
};

// ---- Before loading -------------------------------------------------------------------------------

// The program's own malloc setting, made first in its main: a fixed mmap threshold of
// vesk_platform::large_block_bytes keeps every large block a fresh, untouched mapping, so that the
// library's huge-page advice comes before the block's first touch (glibc would otherwise raise the
// threshold after the first large free and serve later blocks from the heap, already touched).
void map_large_blocks_afresh();

// The checks of the files before anything is read: the model file (when one is named) is neither
// the training file nor the -C file, and it can be created. With "-" as the model file, the
// program's own output moves to standard error. False after the message.
bool files_usable(const settings& s, const run_files& files);

// The start of a trainer: command line, then (when `checks_files`) files_usable. Returns the exit
// status when the program must stop, or -1 to go on.
int start_run(int argc, char** argv, const program& p, settings& s, run_files& files, bool checks_files = true);

// The frame of a trainer's main: start_run, then `train` with the settings, the files, the start
// time and the training state, which is released on every path out of it.
using train_fn = int (*)(const settings& s, run_files& files, double start_time, training_state& state);
int run_trainer(int argc, char** argv, const program& p, train_fn train);

// ---- Loading and the checks after it --------------------------------------------------------------

// Loads files.example_file into the state's data_X and data_y, on `threads` workers, and measures
// the time it took; false when the loader failed (it has printed the reason).
bool load_training_file(training_state& state, bool verbose, run_files& files, std::int32_t threads);

// Sets nDim and nData from the loaded matrix and the -n setting; false after the -n messages.
// The solvers need at least one example, so an empty file is refused too.
bool take_data_size(training_state& state, const settings& s);

// What to do about an invalid label, or null when there is no advice for it.
using label_hint_fn = const char* (*)(double label);

// Names the used example `first_bad` (its line is first_line + first_bad) whose label was found
// invalid, with `message` (taking the line and the label) and the hint line for its label; false
// then. first_bad == state.nData means every label is valid.
bool labels_valid(const training_state& state, std::uint32_t first_bad, const char* message, label_hint_fn hint,
                  const run_files& files, std::uint64_t first_line = 1);

// The trainer's parameters of the options: -c, the solver settings, -f, -p, and -v 1 as the
// trainer's verbosity 2 (the heading before the first report, printed as the programs always have).
vesk::training_parameters training_parameters(const settings& s);

// ---- The end of a run -----------------------------------------------------------------------------

// The end of a run through the trainer: its refusal (the message on standard error, exit status 1)
// or report_and_save on the state the data were loaded into.
int finish_training(const training_state& state, const vesk::training_result& result, const settings& s,
                    const run_files& files, double start_time, const std::function<bool(std::FILE*)>& write_model);

// The trainer's refusal: its message (no newline) on standard error as a line; false.
bool print_refusal(const vesk::training_result& result);

// The end of a run: the verbose report, the hint on scaling, the model file and the exit status.
int report_and_save(const training_state& state, const vesk_stats& stats, const settings& s, const run_files& files,
                    double start_time, const std::function<bool(std::FILE*)>& write_model);

}  // namespace trainer_cli
