/*
 * Prints what a run tells its user: messages routed by kind, the shared settings lines, the
 * closing report and a scaling hint. The report and the hint both read the solver's statistics,
 * and the report also needs nDim or nData already set in the training state. Output for standard
 * error is preceded by a flush of standard output, which keeps the two streams in order when they
 * share a terminal or file.
 */
#include "training_report.h"

#include <cstdio>
#include <cstring>

#include "training_steps.h"

namespace trainer_cli {

namespace {
// A solver time below this shows nothing worth advice, whatever part the QP took.
constexpr double hint_min_solver_time = 1.0;
}  // namespace

void print_to_standard_streams(vesk_message_kind kind, const char* text, void* /*context*/) {
  if (kind != vesk_message_kind::progress) {
    std::fflush(stdout);
    std::fputs(text, stderr);
    return;
  }
  std::fputs(text, stdout);
  const std::size_t length = std::strlen(text);
  // Testing the length first keeps text[length - 1] from being read for an empty string, which is
  // just flushed.
  if (length == 0 || text[length - 1] != '\n') std::fflush(stdout);
}

// The product is formed in double because examples times dimensions can exceed an integer type.
// Six stored entries in 4 examples of 5 dimensions print as 30.00%.
void print_density_line(bool sparse, std::uint64_t examples, std::uint32_t dimensions, std::uint64_t stored_entries) {
  const double elements = static_cast<double>(examples) * static_cast<double>(dimensions);
  if (sparse)
    std::printf("   density        : %.2f%% (sparse matrix representation used)\n",
                100.0 * static_cast<double>(stored_entries) / elements);
  else
    std::printf("   density        : 100%% (full matrix representation used)\n");
}

// Examples are the matrix columns, and all loaded ones are counted, even when -n trains on fewer.
void print_density_line(const training_state& state) {
  print_density_line(mxIsSparse(state.data_X), mxGetN(state.data_X), state.nDim, mxGetNZMAX(state.data_X));
}

void print_stopping_parameters(const settings& s) {
  std::printf("   TolAbs         : %f\n   TolRel         : %f\n   QPValue        : %f\n   MaxTime        : %f [s]\n"
              "   verbosity      : %d\n",
              s.TolAbs, s.TolRel, s.QPBound, s.MaxTime, s.verbosity);
}

void print_training_report(const training_state& state, const vesk_stats& stats, const settings& s,
                           double load_time, double start_time) {
  // Taken before any printing, so the total leaves out the time of this report.
  const double total_time = get_time() - start_time;
  print_stopping_condition(standard_streams, stats, s.TolRel, s.TolAbs, s.QPBound, s.MaxTime);
  // Without forgetting every plane made is stored, one per iteration, as the progress lines count.
  if (stats.nCutPlanes != stats.nIter) std::printf(msg_planes_forgotten, stats.nCutPlanes, stats.nIter);
  std::printf(
      "Timing statistics:\n   load_time      : %f[s]\n   qp_solver_time : %f[s]\n   sort_time      : %f[s]\n"
      "   output_time    : %f[s]\n   add_time       : %f[s]\n   w_time         : %f[s]\n"
      "   print_time     : %f[s]\n   vesk_time      : %f[s]\n   total_time     : %f[s]\n",
      load_time, stats.qp_solver_time, stats.sort_time, stats.output_time, stats.add_time, stats.w_time,
      stats.print_time, stats.vesk_time, total_time);
  // The divisor is the number of examples used, not loaded; take_data_size refuses an empty file,
  // so it is not zero. 3 errors in 200 print as 1.5000%.
  std::printf("Training error: %.4f%%\n",
              100.0 * static_cast<double>(stats.nTrnErrors) / static_cast<double>(state.nData));
}

// The exit flags are tested first, so a run stopped by its time limit gets that reason even if the
// QP also dominated. Otherwise 2.5 s of QP in 4 s gives a hint, while a 0.8 s run gives none.
const char* scaling_hint_reason(const vesk_stats& stats) {
  if (stats.exitflag == vesk_exit_max_time) return "stopped at its time limit";
  if (stats.exitflag == vesk_exit_buffer_full) return "stopped with a full cutting-plane buffer";
  if (stats.vesk_time >= hint_min_solver_time && stats.qp_solver_time > 0.5 * stats.vesk_time)
    return "spent most of its time in the QP over the cutting planes";
  return nullptr;
}

void print_scaling_hint(const vesk_stats& stats) {
  if (const char* reason = scaling_hint_reason(stats); reason != nullptr) {
    std::fflush(stdout);
    std::fprintf(stderr, msg_scaling_hint, reason);
  }
}

}  // namespace trainer_cli
