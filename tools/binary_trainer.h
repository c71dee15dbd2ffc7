// What veskbin and veskbin-mpi share: their messages, the learning options of the usage text, the
// -C constants, the label check, the settings report, the checks and buffers of the binary problem,
// the worker threads and the solver's call.
#pragma once

#include <cstdint>

#include "libvesk.h"
#include "threaded_callbacks.h"
#include "trainer_frame.h"
#include "trainer_options.h"
#include "training_state.h"

namespace binary_trainer {

// ---- Messages ---------------------------------------------------------------------------------------
inline constexpr const char* option_letters = "hcCpbnsmvarqtf";
inline constexpr const char* msg_bad_label = "Line %llu of the input file has label %.17g; the labels must be +1 or -1.\n";
inline constexpr const char* hint_bad_label = "map the two classes to +1 and -1";
inline constexpr const char* msg_regconsts_failed = "Cannot load regularization constants from file %s\n";
inline constexpr const char* msg_few_regconsts =
    "Number of regularization constants (%u) is less than number of examples (%u).\n";
inline constexpr const char* msg_no_W = "Not enough memory for vector W.\n";
inline constexpr const char* msg_no_oldW = "Not enough memory for vector oldW.\n";
inline constexpr const char* msg_no_A0 = "Not enough memory for vector A0.\n";
inline constexpr const char* limit_new_a = "Buffer new_a";
inline constexpr const char* limit_new_a_product = "number of threads * dimensionality";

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


// Positions into the cut scratch of `cut_blocks` blocks of nDim and into the dense cut buffer are
// 32-bit; false after the message.
bool sizes_fit(const training_state& state, const trainer_cli::settings& s, std::uint32_t cut_blocks);

// W, oldW, A0, and new_a of `cut_blocks` blocks of nDim (one per slice that builds a cut); false
// after the message.
bool allocate_weights(training_state& state, const trainer_cli::settings& s, std::uint32_t cut_blocks);

// Labels, times the per-example constants (from constant `first` on), go into the stored columns
// once, so that every output is already a margin (scaled by its constant).
void fold_constants_and_labels(training_state& state, const regconsts& constants, std::uint64_t first = 0);

// The solver on the state with the program's settings and the callbacks, with the -C constants when
// loaded; the solver and the threaded callbacks reach the pool through `parallel` (null: serial).
// several_workers: more than one thread or rank (for the default of -f).
vesk_stats run_solver(training_state& state, const trainer_cli::settings& s, const regconsts& constants,
                      const vesk_callbacks& callbacks, const parallel_training* parallel, bool several_workers);

}  // namespace binary_trainer
