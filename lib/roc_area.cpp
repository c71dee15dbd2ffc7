#include "roc_area.h"

#include <algorithm>

#include "breakpoint_sort.h"
#include "vesk_output.h"
#include "vesk_platform.h"

namespace {
// The fraction of (positive, negative) pairs that the ascending order places positive last; 0/0
// (NaN) when a class is absent. sorted_lab holds 1.0 for a positive.
double ordered_pair_fraction(const double* sorted_lab, std::uint32_t n) {
  double npos = 0.0;
  double nneg = 0.0;
  double misordered = 0.0;  // every negative adds the positives ranked below it
  for (std::uint32_t i = 0; i < n; ++i) {
    if (sorted_lab[i] == 1.0) {
      npos += 1.0;
    } else {
      nneg += 1.0;
      misordered += npos;
    }
  }
  return 1.0 - misordered / (nneg * npos);
}
}  // namespace

double roc_area(const double* score, const std::int32_t* label, std::uint32_t n, const output_sink& output) {
  // One element at least, so that an empty input reaches the 0/0 of an absent class rather than a
  // failed allocation of nothing.
  const std::size_t size = std::max<std::size_t>(n, 1);
  double* sorted_score = vesk_platform::calloc_array<double>(size);
  if (sorted_score == nullptr) {
    vesk_error(output, "Not enough memory to allocate sorted_score when computing AUC.");
    return -1.0;
  }
  double* sorted_lab = vesk_platform::calloc_array<double>(size);
  if (sorted_lab == nullptr) {
    vesk_error(output, "Not enough memory to allocate sorted_lab when computing AUC.");
    vesk_platform::free(sorted_score);
    return -1.0;
  }
  for (std::uint32_t i = 0; i < n; ++i) {
    sorted_lab[i] = label[i] == 1 ? 1.0 : 0.0;
    sorted_score[i] = score[i];
  }
  qsort_data(sorted_score, sorted_lab, n);
  const double auc = ordered_pair_fraction(sorted_lab, n);
  vesk_platform::free(sorted_lab);
  vesk_platform::free(sorted_score);
  return auc;
}
