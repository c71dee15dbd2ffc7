/*
 * Provides steps of a binary trainer's command-line run: the option help, the loading of
 * per-example constants, the label check and the settings printout. load_constants fills the
 * regconsts object that print_settings later reads, so loading has to come first. A false result
 * leaves it to the caller to stop the run.
 */
#include "binary_trainer.h"

#include <cstdio>
#include <span>

#include "regconsts_loader.h"
#include "training_report.h"
#include "training_steps.h"

namespace binary_trainer {

void print_usage_options(const char* threads_line) {
  // The four %s take threads_line and then the three shared texts, in that order. Nothing is put
  // between them, so threads_line must bring its own newline.
  std::printf(
      "Learning options:\n"
      "         -c float        regularization constant C (default 1)\n"
      "         -C filename     text file each line of which holds a single positive constant for the\n"
      "                         corresponding example; -c is then ignored\n"
      "         -b [0,1]        value of the L2-bias feature; 0 means no bias (default 0)\n"
      "         -n int          use only the first n examples (by default all examples of the file)\n"
      "Optimization options:\n"
      "         -m [0,1]        0 .. the standard cutting plane method\n"
      "                         1 .. the VESK method (default 1)\n"
      "         -s int          cache size for cutting planes (default 2000)\n"
      "%s%s%s%s",
      threads_line, trainer_cli::usage_forget_lines, trainer_cli::usage_forget_default,
      trainer_cli::usage_plane_memory_lines);
}

// The object owns the array, so a pointer to values kept elsewhere dangles once it is destroyed.
regconsts::~regconsts() { vesk_platform::free(values); }

bool load_constants(const trainer_cli::settings& s, int verbosity, regconsts& constants) {
  // Naming no file counts as success and leaves constants untouched.
  if (s.regconsts_file.empty()) return true;
  if (load_regconsts(s.regconsts_file.c_str(), &constants.values, &constants.count, verbosity,
                     trainer_cli::standard_streams) != 0) {
    std::fprintf(stderr, msg_regconsts_failed, s.regconsts_file.c_str());
    return false;
  }
  // Set only after a successful load; print_settings goes by this flag, not by the pointer or the
  // count.
  constants.loaded = true;
  return true;
}

bool labels_valid(const training_state& state, const trainer_cli::run_files& files, std::uint64_t first_line) {
  // The hint ignores the label's value, so every bad label gets the same advice.
  const auto hint = [](double) { return hint_bad_label; };
  return trainer_cli::labels_valid(state, first_non_binary_label(state), msg_bad_label, hint, files, first_line);
}

void print_settings(const training_state& state, const trainer_cli::settings& s, const regconsts& constants,
                    const data_counts& counts) {
  // This is the count for the file; the line with the same caption under "Setting:" prints
  // counts.used, which can differ.
  std::printf("Input file statistics:\n   # of examples  : %llu\n   dimensionality : %u\n",
              static_cast<unsigned long long>(counts.examples), state.nDim);
  trainer_cli::print_density_line(mxIsSparse(state.data_X), counts.examples, state.nDim, counts.stored_entries);
  std::printf("Setting:\n");
  if (constants.loaded) {
    std::printf("   C              : different for each example; specified in %s\n", s.regconsts_file.c_str());
    // Prints all loaded constants on one line with six decimals, so 0.0000001 appears as 0.000000.
    for (double c : std::span(constants.values, constants.count)) std::printf(" %f", c);
    std::printf("\n");
  } else {
    std::printf("   C              : %f\n", s.C);
  }
  std::printf("   bias           : %.0f\n   # of examples  : %u\n   solver         : %d\n   cache size     : %u\n"
              "   # of threads   : %d\n",
              s.X0, counts.used, s.Method, s.BufSize, s.threads);
  trainer_cli::print_stopping_parameters(s);
}

}  // namespace binary_trainer
