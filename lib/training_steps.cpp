/*
 * Helpers around a training run, working on the state passed to them and keeping none of their
 * own. Progress and stopping reports turn the solver's statistics into text for an output sink.
 * The label scans read data_y without changing it, whereas fold_labels_into_data rewrites data_X
 * in place, so labels need checking before they are folded in.
 */
#include "training_steps.h"

#include <cmath>
#include <cstdio>

#include "sparse_kernels.h"
#include "training_state.h"
#include "vesk_output.h"
#include "vesk_platform.h"

int format_progress_line(char* line, std::size_t size, const vesk_stats& stats, std::uint32_t nData) {
  // The error rate is computed in double, so 5 errors on 200 examples print as 2.50%. Dividing by
  // |Q_P| keeps the sign of the gap when Q_P is negative.
  return std::snprintf(line, size, "%4d: tim=%f, Q_P=%f, Q_D=%f, Q_P-Q_D=%f, 1-Q_D/Q_P=%f, nza=%4d, err=%.2f%%, qpf=%d\n",
                       static_cast<int>(stats.nIter), stats.vesk_time, stats.Q_P, stats.Q_D, stats.Q_P - stats.Q_D,
                       (stats.Q_P - stats.Q_D) / std::fabs(stats.Q_P), static_cast<int>(stats.nNonzeroAlpha),
                       static_cast<double>(stats.nTrnErrors) * 100.0 / static_cast<double>(nData),
                       static_cast<int>(stats.qp_flag));
}

void vesk_print(vesk_stats stats, void* user_data) {
  char line[progress_line_size];
  format_progress_line(line, sizeof line, stats, state_of(user_data).nData);
  // The finished line goes through "%s" because it holds a literal percent sign after the error
  // rate, which would be read as a conversion if the line were the format.
  vesk_info(state_of(user_data).output, "%s", line);
}

void vesk_print_null(vesk_stats /*stats*/, void* /*user_data*/) {}

// Zero counts as an explicit request: 0 stays 0 even with several workers, while -1 gives 10
// there.
std::uint32_t forget_after_for(std::int32_t requested, bool several_workers) {
  if (requested >= 0) return static_cast<std::uint32_t>(requested);
  return several_workers ? threaded_forget_after : 0;
}

void print_stopping_condition(const output_sink& out, const vesk_stats& stats, double TolRel, double TolAbs,
                              double QPBound, double MaxTime) {
  vesk_info(out, "Stopping condition: ");
  switch (stats.exitflag) {
    case vesk_exit_tol_rel: vesk_info(out, "1-Q_D/Q_P <= TolRel(=%f) satisfied.\n", TolRel); break;
    case vesk_exit_tol_abs: vesk_info(out, "Q_P-Q_D <= TolAbs(=%f) satisfied.\n", TolAbs); break;
    case vesk_exit_qp_bound: vesk_info(out, "Q_P <= QPBound(=%f) satisfied.\n", QPBound); break;
    case vesk_exit_max_time:
      vesk_info(out, "Optimization time (=%f) >= MaxTime(=%f).\n", stats.vesk_time, MaxTime);
      break;
    case vesk_exit_buffer_full: vesk_info(out, "Has not converged!\n"); break;
    case vesk_exit_failure: vesk_info(out, "Not enough memory for the solver.\n"); break;
    case vesk_exit_interrupted: vesk_info(out, "Interrupted.\n"); break;
    default: break;
  }
}

namespace {
// Position of the first of the first nData labels that fails `valid`, or nData.
template <typename Predicate>
std::uint32_t first_label_failing(const training_state& state, Predicate valid) {
  for (std::uint32_t i = 0; i < state.nData; ++i)
    if (!valid(state.data_y[i])) return i;
  return state.nData;
}

// Class numbers are 32-bit, so a label of 2^32 or more cannot name a class.
constexpr double class_label_limit = 4294967296.0;
}  // namespace

std::uint32_t first_non_binary_label(const training_state& state) {
  return first_label_failing(state, [](double y) { return y == 1.0 || y == -1.0; });
}

std::uint32_t first_invalid_class_label(const training_state& state) {
  // The comparisons are false for NaN, so a NaN label is invalid too.
  return first_label_failing(state, [](double y) { return y >= 1.0 && y < class_label_limit && std::floor(y) == y; });
}

std::uint32_t largest_class_label(const training_state& state) {
  std::uint32_t largest = 0;
  for (std::uint32_t i = 0; i < state.nData; ++i) {
    const double y = state.data_y[i];
    // Filtering comes before the cast, since converting NaN, a negative class or 2^32 and above to
    // 32 bits is not defined. With no usable label the result stays 0.
    if (!(y >= 0.0 && y < class_label_limit)) continue;  // never a class; first_invalid_class_label reports it
    const auto label = static_cast<std::uint32_t>(y);
    if (label > largest) largest = label;
  }
  return largest;
}

// Not repeatable: a second call multiplies by the labels again, which for labels of +1 and -1
// restores the original data. data_y itself is unchanged.
void fold_labels_into_data(training_state& state) {
  if (mxIsSparse(state.data_X)) {
    for (std::uint32_t i = 0; i < state.nData; ++i) mul_sparse_col(state.data_X, i, state.data_y[i]);
    return;
  }
  double* column = mxGetPr(state.data_X);
  for (std::uint32_t i = 0; i < state.nData; ++i, column += state.nDim)
    for (std::uint32_t r = 0; r < state.nDim; ++r) column[r] *= state.data_y[i];
}

bool product_below_2_32(std::uint64_t a, std::uint64_t b, std::uint64_t c) {
  constexpr std::uint64_t limit = std::uint64_t{1} << 32;
  // Zero is tested first because it makes the whole product 0 even when another factor is 2^32 or
  // more.
  if (a == 0 || b == 0 || c == 0) return true;
  if (a >= limit || b >= limit || c >= limit) return false;
  const std::uint64_t ab = a * b;  // below 2^64: both factors are below 2^32
  // The first test also guards the second product: with ab and c both below 2^32 it cannot wrap.
  // 65536*65535 passes with c = 1 and fails with c = 2; 65536*65536 is exactly the limit and
  // fails.
  return ab < limit && ab * c < limit;
}
