#include "classification_rule.h"

#include <algorithm>
#include <limits>

namespace vesk {

namespace {

// Position of a 1-based file index in the rule, or nDim (outside) for an index beyond the rule:
// one unsigned comparison, which puts any index below 1 outside as well.
std::size_t model_row(std::int32_t index, std::size_t nDim) {
  const std::size_t row = static_cast<std::uint32_t>(index) - 1u;
  return row < nDim ? row : nDim;
}

// The rows of a multi-class line are scattered over the rule: asking for all of them before the
// first is used overlaps their cache misses (the loads of a binary rule overlap by themselves).
void prefetch_rows(const linear_model& model, std::span<const std::int32_t> idx) {
  for (const std::int32_t index : idx) {
    const std::size_t row = model_row(index, model.nDim);
    if (row < model.nDim) __builtin_prefetch(&model.W[row * model.nY]);
  }
}

// Adds the products of weight row `row` (r+1 the feature) with value v to the scores, or counts the
// feature as skipped when the rule has no row for it.
void add_feature(const linear_model& model, std::size_t row, double v, std::span<double> scores, std::size_t* skipped) {
  if (row >= model.nDim) {
    if (skipped != nullptr) ++*skipped;
    return;
  }
  if (model.binary()) {
    scores[0] += v * model.W[row];
    return;
  }
  const double* w = &model.W[row * model.nY];
  for (std::size_t c = 0; c < model.nY; ++c) scores[c] += v * w[c];
}

void start_scores(const linear_model& model, std::span<double> scores) {
  std::fill_n(scores.begin(), model.binary() ? 1 : model.nY, 0.0);
  if (model.binary()) scores[0] = model.W0;
}

}  // namespace

// The two loops over a line are written out for their kind: they are veskpredict's inner loops.
double binary_score(const linear_model& model, std::span<const std::int32_t> idx, std::span<const double> val,
                    std::size_t* skipped) {
  std::size_t beyond = 0;
  double score = model.W0;
  for (std::size_t k = 0; k < idx.size(); ++k) {
    const std::size_t row = model_row(idx[k], model.nDim);
    if (row < model.nDim) score += val[k] * model.W[row];
    else ++beyond;
  }
  if (skipped != nullptr) *skipped += beyond;
  return score;
}

void multiclass_scores(const linear_model& model, std::span<const std::int32_t> idx, std::span<const double> val,
                       std::span<double> scores, std::size_t* skipped) {
  std::size_t beyond = 0;
  std::fill_n(scores.begin(), model.nY, 0.0);
  prefetch_rows(model, idx);
  for (std::size_t k = 0; k < idx.size(); ++k) {
    const std::size_t row = model_row(idx[k], model.nDim);
    if (row == model.nDim) {
      ++beyond;
      continue;
    }
    const double* w = &model.W[row * model.nY];
    for (std::size_t c = 0; c < model.nY; ++c) scores[c] += val[k] * w[c];
  }
  if (skipped != nullptr) *skipped += beyond;
}

void decision_values(const linear_model& model, const mxArray* X, std::uint32_t j, std::span<double> scores,
                     std::size_t* skipped) {
  start_scores(model, scores);
  const double* pr = mxGetPr(X);
  if (mxIsSparse(X)) {
    const mwIndex* ir = mxGetIr(X);
    for (mwIndex p = mxGetJc(X)[j]; p < mxGetJc(X)[j + 1]; ++p) add_feature(model, ir[p], pr[p], scores, skipped);
    return;
  }
  // A dense column holds the file's absent features as zeros: only its non-zeros are features.
  const std::size_t rows = mxGetM(X);
  const double* x = pr + std::size_t{j} * rows;
  for (std::size_t r = 0; r < rows; ++r)
    if (x[r] != 0.0) add_feature(model, r, x[r], scores, skipped);
}

std::int32_t best_class(std::span<const double> scores, std::int32_t none_above) {
  // The running maximum starts at minus infinity and changes only when a score beats it.
  double best = -std::numeric_limits<double>::infinity();
  std::int32_t predicted = none_above;
  for (std::size_t c = 0; c < scores.size(); ++c) {
    if (scores[c] > best) {
      best = scores[c];
      predicted = static_cast<std::int32_t>(c + 1);
    }
  }
  return predicted;
}

std::int32_t predict(const linear_model& model, const mxArray* X, std::uint32_t j, std::span<double> scores) {
  decision_values(model, X, j, scores);
  return model.binary() ? binary_label(scores[0]) : best_class(scores.first(model.nY), 1);
}

}  // namespace vesk
