/*
 * Checks roc_area against hand-computed values, inputs with no positive-negative pair, and a
 * brute-force count over pairs. Label 1 is the positive class and every other label used here is
 * negative. The expected area is the share of positive-negative pairs in which the positive scores
 * higher, with ties decided by input order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "roc_area.h"

namespace {

double auc_of(const std::vector<double>& score, const std::vector<std::int32_t>& label) {
  return roc_area(score.data(), label.data(), static_cast<std::uint32_t>(score.size()), output_sink{});
}

struct roc_case {
  const char* name;
  std::vector<double> score;
  std::vector<std::int32_t> label;
  double auc;
};

// In the first case the positives score 0.35 and 0.8, the negatives 0.1 and 0.4; only 0.35 against
// 0.4 is misordered, giving 1 - 1/4 = 0.75. A tied pair earns no half credit: the example later in
// the input ranks higher.
TEST(RocArea, KnownCases) {
  const std::vector<roc_case> cases = {
      {"one misordered pair of four", {0.1, 0.4, 0.35, 0.8}, {0, 0, 1, 1}, 0.75},
      {"positives above negatives", {-3, -2, 5, 7}, {-1, -1, 1, 1}, 1.0},
      {"positives below negatives", {5, 7, -3, -2}, {-1, -1, 1, 1}, 0.0},
      {"0, -1 and 2 are all negative", {1, 2, 3, 4}, {0, -1, 1, 2}, 2.0 / 3.0},
      {"tie, positive first in the input", {0.5, 0.5}, {1, 0}, 0.0},
      {"tie, negative first in the input", {0.5, 0.5}, {0, 1}, 1.0},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(auc_of(c.score, c.label), c.auc) << c.name;
}

// Without both classes there are no pairs to divide by; zero examples with null arrays give NaN
// too.
TEST(RocArea, AbsentClassGivesNaN) {
  EXPECT_TRUE(std::isnan(auc_of({0.1, 0.2}, {1, 1})));
  EXPECT_TRUE(std::isnan(auc_of({0.1, 0.2}, {-1, 0})));
  EXPECT_TRUE(std::isnan(roc_area(nullptr, nullptr, 0, output_sink{})));
}

TEST(RocArea, LeavesInputsUntouched) {
  const std::vector<double> score = {3, 1, 2};
  const std::vector<std::int32_t> label = {1, -1, 1};
  auc_of(score, label);
  EXPECT_EQ(score, (std::vector<double>{3, 1, 2}));
  EXPECT_EQ(label, (std::vector<std::int32_t>{1, -1, 1}));
}

// Against a count over all pairs, on distinct random scores (ties are covered above).
TEST(RocArea, EqualsPairwiseCount) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> uniform(-1.0, 1.0);
  std::uniform_int_distribution<int> label_of(-1, 2);
  for (const std::uint32_t n : {3u, 10u, 257u, 3000u}) {
    std::vector<double> score(n);
    std::vector<std::int32_t> label(n);
    for (std::uint32_t i = 0; i < n; ++i) {
      score[i] = uniform(rng);
      label[i] = label_of(rng);
    }
    // Forces one example of each class, since a small n could draw only one and make the divisor
    // npos * nneg zero.
    label[0] = 1;
    label[1] = 0;
    double misordered = 0.0, npos = 0.0, nneg = 0.0;
    for (std::uint32_t p = 0; p < n; ++p) {
      if (label[p] != 1) continue;
      npos += 1.0;
      for (std::uint32_t q = 0; q < n; ++q)
        if (label[q] != 1 && score[q] > score[p]) misordered += 1.0;
    }
    for (std::int32_t l : label) nneg += l != 1 ? 1.0 : 0.0;
    EXPECT_DOUBLE_EQ(auc_of(score, label), 1.0 - misordered / (npos * nneg)) << "n = " << n;
  }
}

}  // namespace
