// auc = roc_area(score, trueLabels): the area under the ROC curve of the scores, label 1 positive.
#include <cstdint>

#include "mex.h"
#include "module_support.h"
#include "roc_area.h"

namespace {

constexpr const char* msg_wrong_arity = "Two input arguments must be passed.";
constexpr const char* msg_size_differs = "The input vectors must be of the same size.";
constexpr const char* msg_not_double = "The input vectors must be full real arrays of type double.";
constexpr const char* msg_no_memory = "Not enough memory.";

}  // namespace

void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
  using namespace module_support;
  if (nrhs != 2) fail_with_usage(msg_wrong_arity, "roc_area");
  const mxArray* score = prhs[0];
  const mxArray* labels = prhs[1];
  // Both classes are checked before mxGetPr is used on either input; fail does not return, so the
  // code below can rely on plain doubles.
  if (!is_full_double(score) || !is_full_double(labels)) fail(msg_not_double);
  const std::size_t length = vector_length(score);
  // Only lengths are compared, so a 1 by 5 row matches a 5 by 1 column, and two empty inputs pass
  // with n = 0.
  if (length != vector_length(labels)) fail(msg_size_differs);
  const auto n = static_cast<std::uint32_t>(length);  // 2^32 doubles and more are out of reach

  auto* int_labels = static_cast<std::int32_t*>(mxCalloc(n > 0 ? n : 1, sizeof(std::int32_t)));
  if (int_labels == nullptr) fail(msg_no_memory);
  const double* label_values = mxGetPr(labels);
  // Labels are truncated toward zero: 1.9 becomes 1 and counts as positive, 0.9 and NaN become 0.
  for (std::uint32_t i = 0; i < n; ++i)
    int_labels[i] = static_cast<std::int32_t>(truncate_into(label_values[i], INT32_MIN, INT32_MAX));
  const double auc = roc_area(mxGetPr(score), int_labels, n, module_support::console);
  mxFree(int_labels);
  // Slot 0 is filled even when nlhs is 0, since output_slots gives at least one.
  store_output(nlhs, plhs, 0, mxCreateDoubleScalar(auc));
}
