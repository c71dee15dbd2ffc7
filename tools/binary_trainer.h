// What veskbin and veskbin-mpi share before they hand the binary problem to the library's trainer:
// their messages, the learning options of the usage text, the -C constants, the label check and
// the settings report. The checks and buffers of the problem, the threads and the solve are the
// trainer's (lib/trainer.h).
#pragma once

#include <cstdint>

#include "trainer_frame.h"
#include "trainer_options.h"
#include "training_state.h"

namespace binary_trainer {

// ---- Messages ---------------------------------------------------------------------------------------
inline constexpr const char* option_letters = "hcCpbnsmvarqtfM";
inline constexpr const char* msg_bad_label = "Line %llu of the input file has label %.17g; the labels must be +1 or -1.\n";
inline constexpr const char* hint_bad_label = "map the two classes to +1 and -1";
inline constexpr const char* msg_regconsts_failed = "Cannot load regularization constants from file %s\n";
inline constexpr const char* msg_few_regconsts =
    "Number of regularization constants (%u) is less than number of examples (%u).\n";

// The usage text's learning and optimization options; threads_line describes -p.
void print_usage_options(const char* threads_line);

// The per-example constants of -C, owned by the program.
struct regconsts {
  bool loaded = false;
  double* values = nullptr;
  std::uint32_t count = 0;
  regconsts() = default;
  regconsts(const regconsts&) = delete;
  regconsts& operator=(const regconsts&) = delete;
  ~regconsts();
};

// The constants of the -C file when one is named (the loader reports at `verbosity`); false after
// the message when they cannot be loaded.
bool load_constants(const trainer_cli::settings& s, int verbosity, regconsts& constants);

// Whether every used label is +1 or -1; otherwise false after the message and the hint, naming the
// line (the state's first example is line `first_line` of the file).
bool labels_valid(const training_state& state, const trainer_cli::run_files& files, std::uint64_t first_line = 1);

// The counts of the settings report: the file's examples and stored entries, and the examples used.
struct data_counts {
  std::uint64_t examples;
  std::uint64_t stored_entries;
  std::uint32_t used;
};

void print_settings(const training_state& state, const trainer_cli::settings& s, const regconsts& constants,
                    const data_counts& counts);

}  // namespace binary_trainer
