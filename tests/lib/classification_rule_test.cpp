// The classification rule: the sums start from the bias (or zero) and follow the example's features,
// whatever layout the example comes in; features the rule has no weight for are skipped and counted;
// the labels follow veskpredict's rule, NaN and ties included.
#include "classification_rule.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

vesk::linear_model rule(std::size_t nDim, std::size_t nY, const std::vector<double>& W, double W0) {
  vesk::linear_model model;
  model.nDim = nDim;
  model.nY = nY;
  model.W.reset(vesk_platform::calloc_array<double>(W.size()));
  std::memcpy(model.W.get(), W.data(), W.size() * sizeof(double));
  model.W0 = W0;
  return model;
}

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

TEST(ClassificationRule, TheBinaryScoreAddsTheFeaturesToTheBiasInTheirOrder) {
  // (1e16 + 1) + 1 loses both ones; a sum from 0 or in another order would keep them.
  const vesk::linear_model model = rule(3, 0, {1.0, 1.0, 1.0}, 1e16);
  const std::vector<std::int32_t> idx = {1, 2, 5, 0};  // 5 beyond the rule, 0 below its first feature
  const std::vector<double> val = {1.0, 1.0, 7.0, 7.0};
  std::size_t skipped = 0;
  EXPECT_TRUE(same_bits(vesk::binary_score(model, idx, val, &skipped), 1e16));
  EXPECT_EQ(skipped, 2u);
}

TEST(ClassificationRule, EveryClassSumsItsFeaturesFromZero) {
  // Two features, three classes, row-major as the file holds them.
  const vesk::linear_model model = rule(2, 3, {1.0, 0.0, -1.0, 2.0, 0.5, 0.0}, 0.0);
  std::vector<double> scores(3, 99.0);
  std::size_t skipped = 0;
  vesk::multiclass_scores(model, std::vector<std::int32_t>{1, 2, 3}, std::vector<double>{2.0, 4.0, 1.0}, scores, &skipped);
  EXPECT_EQ(scores, (std::vector<double>{10.0, 2.0, -2.0}));
  EXPECT_EQ(skipped, 1u);
}

TEST(ClassificationRule, LabelsFollowVeskpredictsRule) {
  EXPECT_EQ(vesk::binary_label(0.0), 1);
  EXPECT_EQ(vesk::binary_label(-0.0), 1);
  EXPECT_EQ(vesk::binary_label(-1e-300), -1);
  EXPECT_EQ(vesk::binary_label(nan), -1);
  struct best_case {
    const char* name;
    std::vector<double> scores;
    std::int32_t expected;  // with 7 as the class when no score wins
  };
  const std::vector<best_case> cases = {
      {"largest", {1.0, 3.0, 2.0}, 2},
      {"tie: the lowest class", {3.0, 1.0, 3.0}, 1},
      {"NaN never wins", {nan, 1.0, nan}, 2},
      {"every score NaN", {nan, nan}, 7},
      {"every score minus infinity", {-inf, -inf}, 7},
      {"plus infinity", {1.0, inf}, 2},
  };
  for (const best_case& c : cases) EXPECT_EQ(vesk::best_class(c.scores, 7), c.expected) << c.name;
}

// The same two examples in a dense and in a sparse matrix (row r is feature r+1) get the scores
// of their features as a line of the file gives them, bit for bit.
TEST(ClassificationRule, DenseAndSparseExamplesScoreAsTheirLines) {
  const vesk::linear_model binary = rule(2, 0, {0.1, 0.7}, 0.3);
  const vesk::linear_model classes = rule(2, 2, {0.1, -0.2, 0.9, 0.7}, 0.0);
  // Example 0: features 1 and 3 (3 beyond the rule); example 1: feature 2.
  mxArray* dense = mxCreateDoubleMatrix(3, 2, mxREAL);
  mxGetPr(dense)[0] = 0.9;
  mxGetPr(dense)[2] = 5.0;
  mxGetPr(dense)[4] = -1.1;
  mxArray* sparse = mxCreateSparse(3, 2, 3, mxREAL);
  const mwIndex ir[] = {0, 2, 1};
  const mwIndex jc[] = {0, 2, 3};
  const double pr[] = {0.9, 5.0, -1.1};
  std::memcpy(mxGetIr(sparse), ir, sizeof ir);
  std::memcpy(mxGetJc(sparse), jc, sizeof jc);
  std::memcpy(mxGetPr(sparse), pr, sizeof pr);
  const std::vector<std::vector<std::int32_t>> idx = {{1, 3}, {2}};
  const std::vector<std::vector<double>> val = {{0.9, 5.0}, {-1.1}};
  for (const mxArray* X : {dense, sparse}) {
    for (std::uint32_t j = 0; j < 2; ++j) {
      std::vector<double> scores(2);
      std::size_t skipped = 0;
      vesk::decision_values(binary, X, j, scores, &skipped);
      EXPECT_TRUE(same_bits(scores[0], vesk::binary_score(binary, idx[j], val[j])));
      EXPECT_EQ(skipped, j == 0 ? 1u : 0u);
      EXPECT_EQ(vesk::predict(binary, X, j, scores), j == 0 ? 1 : -1);
      std::vector<double> line_scores(2);
      vesk::multiclass_scores(classes, idx[j], val[j], line_scores);
      vesk::decision_values(classes, X, j, scores);
      EXPECT_TRUE(same_bits(scores[0], line_scores[0]) && same_bits(scores[1], line_scores[1]));
      EXPECT_EQ(vesk::predict(classes, X, j, scores), j == 0 ? 1 : 2);
    }
  }
  mxDestroyArray(dense);
  mxDestroyArray(sparse);
}

}  // namespace
