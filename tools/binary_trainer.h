// What veskbin and veskbin-mpi share: their messages, the learning options of the usage text, the
// -C constants, the settings report, the checks and buffers of the binary problem, and the solver's
// call. Header only,
// used by one program at a time, as trainer_cli.h.
#pragma once

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>

#include "libvesk.h"
#include "trainer_cli.h"
#include "training_state.h"
#include "training_steps.h"

namespace binary_trainer {

// ---- Messages ---------------------------------------------------------------------------------------
inline constexpr const char* option_letters = "hcCpbnsmvarqtf";
inline constexpr const char* msg_regconsts_failed = "Cannot load regularization constants from file %s\n";
inline constexpr const char* msg_few_regconsts =
    "Number of regularization constants (%u) is less than number of examples (%u).\n";
inline constexpr const char* msg_no_W = "Not enough memory for vector W.\n";
inline constexpr const char* msg_no_oldW = "Not enough memory for vector oldW.\n";
inline constexpr const char* msg_no_A0 = "Not enough memory for vector A0.\n";
inline constexpr const char* limit_new_a = "Buffer new_a";
inline constexpr const char* limit_new_a_product = "number of threads * dimensionality";
inline constexpr const char* limit_full_A = "Cutting plane buffer full_A";
inline constexpr const char* limit_full_A_product = "cache size * dimensionality";
inline constexpr const char* msg_dense_threads = "Warning: Multi-thread support works currently only for sparse data.\n";

// The usage text's learning and optimization options; threads_line describes -p.
inline void print_usage_options(const char* threads_line) {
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
      "%s%s%s",
      threads_line, trainer_cli::usage_forget_lines, trainer_cli::usage_forget_default);
}

// The per-example constants of -C, owned by the program.
struct regconsts {
  bool loaded = false;
  double* values = nullptr;
  std::uint32_t count = 0;
  regconsts() = default;
  regconsts(const regconsts&) = delete;
  regconsts& operator=(const regconsts&) = delete;
  ~regconsts() { vesk_platform::free(values); }
};

// The counts of the settings report: the file's examples and stored entries, and the examples used.
struct data_counts {
  std::uint64_t examples;
  std::uint64_t stored_entries;
  std::uint32_t used;
};

inline void print_settings(const training_state& state, const trainer_cli::settings& s, const regconsts& constants,
                           const data_counts& counts) {
  std::printf("Input file statistics:\n   # of examples  : %llu\n   dimensionality : %u\n",
              static_cast<unsigned long long>(counts.examples), state.nDim);
  const double elements = static_cast<double>(counts.examples) * static_cast<double>(state.nDim);
  if (mxIsSparse(state.data_X))
    std::printf("   density        : %.2f%% (sparse matrix representation used)\n",
                100.0 * static_cast<double>(counts.stored_entries) / elements);
  else
    std::printf("   density        : 100%% (full matrix representation used)\n");
  std::printf("Setting:\n");
  if (constants.loaded) {
    std::printf("   C              : different for each example; specified in %s\n", s.regconsts_file.c_str());
    for (double c : std::span(constants.values, constants.count)) std::printf(" %f", c);
    std::printf("\n");
  } else {
    std::printf("   C              : %f\n", s.C);
  }
  std::printf("   bias           : %.0f\n   # of examples  : %u\n   solver         : %d\n   cache size     : %u\n"
              "   # of threads   : %d\n",
              s.X0, counts.used, s.Method, s.BufSize, s.threads);
  trainer_cli::print_stopping_parameters(s);
  std::printf("   verbosity      : %d\n", 1);
}

// Positions into the per-thread cut scratch and into the dense cut buffer are 32-bit.
inline bool sizes_fit(const training_state& state, const trainer_cli::settings& s) {
  return trainer_cli::size_fits(limit_new_a, limit_new_a_product, static_cast<std::uint32_t>(s.threads), state.nDim) &&
         (mxIsSparse(state.data_X) || trainer_cli::size_fits(limit_full_A, limit_full_A_product, s.BufSize, state.nDim));
}

inline bool allocate_weights(training_state& state, const trainer_cli::settings& s) {
  using trainer_cli::allocate;
  if (!allocate(state.W, state.nDim, msg_no_W) || !allocate(state.oldW, state.nDim, msg_no_oldW)) return false;
  state.W0 = state.oldW0 = 0.0;
  return allocate(state.A0, s.BufSize, msg_no_A0) &&
         allocate(state.new_a, std::uint64_t{static_cast<std::uint32_t>(s.threads)} * state.nDim, trainer_cli::msg_no_new_a);
}

// Labels, times the per-example constants (from constant `first` on), go into the stored columns
// once, so that every output is already a margin (scaled by its constant).
inline void fold_constants_and_labels(training_state& state, const trainer_cli::settings& s, const regconsts& constants,
                                      std::uint64_t first = 0) {
  if (constants.loaded)
    for (std::uint32_t i = 0; i < state.nData; ++i) state.data_y[i] *= constants.values[first + i];
  if (!mxIsSparse(state.data_X) && s.verbosity == 1 && s.threads != 1) std::fputs(msg_dense_threads, stderr);
  fold_labels_into_data(state);
}

// The solver on the state with the program's settings and the callbacks, with the -C constants when
// loaded; the solver and the threaded callbacks reach the pool through `parallel` (null: serial).
// several_workers: more than one thread or rank (for the default of -f).
inline vesk_stats run_solver(training_state& state, const trainer_cli::settings& s, const regconsts& constants,
                             const vesk_callbacks& callbacks, const parallel_training* parallel, bool several_workers) {
  vesk_settings settings = trainer_cli::solver_settings(s, several_workers);
  settings.parallel = parallel;
  state.parallel = parallel;
  const vesk_stats stats = constants.loaded
                               ? svm_vesk_solver_difC(constants.values, state.nData, settings, callbacks)
                               : svm_vesk_solver(s.C, state.nData, settings, callbacks);
  state.parallel = nullptr;
  return stats;
}

}  // namespace binary_trainer
