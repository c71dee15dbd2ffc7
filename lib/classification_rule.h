// Prediction with a linear rule read from a model file (model_file.h): the decision values of an
// example and the label they give. Binary: f(x) = W0 + W'x, class +1 where f(x) >= 0 and -1
// elsewhere (also where f(x) is NaN). Multi-class: one score W_c'x per class, the class of the
// largest score, the lowest of equal ones.
//
// Every sum starts from the bias (binary) or from zero (a class) and adds the products of the
// example's features in their order, so that a prediction does not depend on who asks for it.
// Features whose index the rule has no weight for (beyond nDim, or below 1) are skipped and counted:
// a rule trained on fewer features gives them no weight. No allocation, no output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "model_file.h"

namespace vesk {

// The binary decision value of the example with 1-based indices `idx` and values `val`; `*skipped`
// (when not null) grows by the features beyond the rule.
double binary_score(const linear_model& model, std::span<const std::int32_t> idx, std::span<const double> val,
                    std::size_t* skipped = nullptr);
// The nY scores of a multi-class rule into `scores` (nY entries).
void multiclass_scores(const linear_model& model, std::span<const std::int32_t> idx, std::span<const double> val,
                       std::span<double> scores, std::size_t* skipped = nullptr);

// The decision values of column j of X (a loaded example file, dense or sparse, row r feature r+1):
// one for a binary rule, nY for a multi-class one, into `scores`. The sums are those of the
// example's own features in the file's order.
void decision_values(const linear_model& model, const mxArray* X, std::uint32_t j, std::span<double> scores,
                     std::size_t* skipped = nullptr);

// The label of a binary decision value: +1 for a value >= 0, -1 otherwise (NaN included).
constexpr std::int32_t binary_label(double score) { return score >= 0 ? 1 : -1; }

// The class (1-based) of the largest score, the lowest of equal ones; `none_above` when no score
// exceeds minus infinity (every score NaN or minus infinity).
std::int32_t best_class(std::span<const double> scores, std::int32_t none_above);

// The predicted label of column j of X: binary_label or best_class (1 when no score wins).
std::int32_t predict(const linear_model& model, const mxArray* X, std::uint32_t j, std::span<double> scores);

}  // namespace vesk
