// Sets of examples: filled range by range, read over ranges that start and end inside words, the
// weights they give the examples, and when a new cut is kept by one.
#include "example_planes.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

constexpr std::uint32_t n_examples = 200;  // four words, the last one partly used

// The set of `list` filled in the word ranges that `cuts` separate, as slices fill it.
std::vector<std::uint64_t> filled(const std::vector<std::uint32_t>& list, const std::vector<std::size_t>& cuts) {
  std::vector<std::uint64_t> words(example_set_words(n_examples), 0);
  example_set set{words.data()};
  for (std::size_t c = 0; c + 1 < cuts.size(); ++c)
    fill_example_set(set, list.data(), static_cast<std::uint32_t>(list.size()), cuts[c], cuts[c + 1]);
  return words;
}

TEST(ExampleSets, AListFilledRangeByRangeGivesTheWholeSet) {
  const std::vector<std::uint32_t> list = {0, 1, 63, 64, 127, 128, 150, 191, 192, 199};
  const std::vector<std::uint64_t> whole = filled(list, {0, 4});
  EXPECT_EQ(whole[0], (std::uint64_t{1} << 63) | 3);
  EXPECT_EQ(whole[3], (std::uint64_t{1} << 7) | 1);
  for (const std::vector<std::size_t>& cuts : std::vector<std::vector<std::size_t>>{{0, 1, 2, 3, 4}, {0, 0, 3, 4}, {0, 2, 2, 4}})
    EXPECT_EQ(filled(list, cuts), whole);
  EXPECT_EQ(filled({}, {0, 4}), std::vector<std::uint64_t>(4, 0));
}

// The sums and weights over ranges: whole words, ranges inside one word, across words, empty.
TEST(ExampleSets, SumsAndWeightsCoverExactlyTheirRange) {
  std::vector<std::uint64_t> words_a = filled({2, 63, 64, 70, 130, 199}, {0, 4});
  std::vector<std::uint64_t> words_b = filled({63, 64, 65, 199}, {0, 4});
  const example_set sets[] = {{words_a.data()}, {nullptr}, {words_b.data()}};
  std::vector<double> z(n_examples);
  for (std::uint32_t i = 0; i < n_examples; ++i) z[i] = 1.0 + i;
  const double alpha[] = {0.5, 4.0, 0.25};
  struct range_case {
    index_range r;
    double sum_a, sum_b;
  };
  const range_case cases[] = {
      {{0, n_examples}, 3.0 + 64 + 65 + 71 + 131 + 200, 64 + 65 + 66 + 200},
      {{63, 65}, 64 + 65, 64 + 65},
      {{3, 63}, 0.0, 0.0},
      {{64, 200}, 65 + 71 + 131 + 200, 65 + 66 + 200},
      {{199, 200}, 200, 200},
      {{70, 70}, 0.0, 0.0},
  };
  for (const range_case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.r.first << " .. " << c.r.last);
    double sums[] = {10.0, -7.0, 0.0};
    example_set_sums(sets, 3, z.data(), c.r, sums);
    EXPECT_EQ(sums[0], 10.0 + c.sum_a);
    EXPECT_EQ(sums[1], -7.0);  // kept by its components: left alone
    EXPECT_EQ(sums[2], c.sum_b);
    std::vector<double> weights(n_examples, -1.0);
    example_weights(sets, alpha, 3, c.r, weights.data());
    for (std::uint32_t i = 0; i < n_examples; ++i) {
      const bool inside = i >= c.r.first && i < c.r.last;
      const double expected = !inside ? -1.0 : 0.5 * ((words_a[i / 64] >> (i % 64)) & 1) + 0.25 * ((words_b[i / 64] >> (i % 64)) & 1);
      EXPECT_EQ(weights[i], expected) << "example " << i;
    }
  }
}

TEST(ExampleSets, OnlySetsWithWeightCount) {
  std::vector<std::uint64_t> words = filled({5}, {0, 4});
  const example_set sets[] = {{nullptr}, {words.data()}};
  const double idle[] = {1.0, 0.0};
  const double active[] = {0.0, 2.0};
  EXPECT_TRUE(any_example_set(sets, nullptr, 2));
  EXPECT_FALSE(any_example_set(sets, nullptr, 1));
  EXPECT_FALSE(any_example_set(sets, idle, 2));
  EXPECT_FALSE(any_example_set(nullptr, nullptr, 2));
  EXPECT_TRUE(any_example_set(sets, active, 2));
  std::vector<double> weights(n_examples, -1.0);
  example_weights(sets, idle, 2, {0, n_examples}, weights.data());
  EXPECT_EQ(weights, std::vector<double>(n_examples, 0.0));
}

// A cut goes to its set once the budget would be passed, and only when the set is the smaller form.
TEST(ExampleSets, ACutIsKeptByItsExamplesPastTheBudgetWhenThatIsSmaller) {
  struct keep_case {
    std::size_t plane_bytes;
    std::uint64_t stored, budget;
    std::uint32_t nData;
    bool by_examples;
  };
  const keep_case cases[] = {
      {1000, 0, 2000, 640, false},      // fits the budget
      {1000, 1000, 2000, 640, false},   // fills it exactly
      {1000, 1001, 2000, 640, true},    // passes it; the set takes 80 bytes
      {1000, 0, 0, 640, true},          // no budget
      {80, 0, 0, 640, false},           // the set is no smaller
      {88, 0, 0, 641, false},           // 641 examples take 11 words, as many bytes
      {1000, 0, 0, 0, true},            // no example: an empty set
  };
  for (const keep_case& c : cases)
    EXPECT_EQ(keep_by_examples(c.plane_bytes, c.stored, c.budget, c.nData), c.by_examples)
        << c.plane_bytes << " bytes, " << c.stored << " stored, budget " << c.budget << ", " << c.nData << " examples";
}

}  // namespace
