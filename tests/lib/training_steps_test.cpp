// The steps shared by the training drivers: label checks, the class count, folding the labels into
// the data, and the 32-bit size check. The MATLAB modules load labels as doubles, so the checks see
// values (1.5, NaN, huge) that the command-line loader cannot produce.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "library_output.h"
#include "training_state.h"
#include "training_steps.h"

namespace {

// The training state of these tests; the callbacks reach it through user_data.
training_state state;

struct print_case {
  const char* name;
  double Q_P;
  double Q_D;
  std::uint32_t nData;
  const char* line;
};

void PrintTo(const print_case& c, std::ostream* os) { *os << c.name; }

class ProgressLine : public ::testing::TestWithParam<print_case> {
 protected:
  void SetUp() override { state.output = standard_streams; }
  void TearDown() override { state.nData = 0; }
};

TEST_P(ProgressLine, PrintsTheRecord) {
  const print_case& c = GetParam();
  vesk_stats stats{};
  stats.nIter = 3;
  stats.vesk_time = 0.25;
  stats.Q_P = c.Q_P;
  stats.Q_D = c.Q_D;
  stats.nNonzeroAlpha = 2;
  stats.nTrnErrors = 5;
  stats.qp_flag = 1;
  state.nData = c.nData;
  testing::internal::CaptureStdout();
  vesk_print(stats, &state);
  vesk_print_null(stats, &state);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), c.line);
}

// The relative gap divides by |Q_P|, so it keeps the sign of Q_P - Q_D; divisors of 0 print as IEEE.
INSTANTIATE_TEST_SUITE_P(
    VeskPrint, ProgressLine,
    ::testing::Values(
        print_case{"Example", 2.0, 1.5, 200,
                   "   3: tim=0.250000, Q_P=2.000000, Q_D=1.500000, Q_P-Q_D=0.500000, 1-Q_D/Q_P=0.250000, "
                   "nza=   2, err=2.50%, qpf=1\n"},
        print_case{"NegativeQ_P", -2.0, -3.0, 200,
                   "   3: tim=0.250000, Q_P=-2.000000, Q_D=-3.000000, Q_P-Q_D=1.000000, 1-Q_D/Q_P=0.500000, "
                   "nza=   2, err=2.50%, qpf=1\n"},
        print_case{"ZeroDivisors", 0.0, -1.0, 0,
                   "   3: tim=0.250000, Q_P=0.000000, Q_D=-1.000000, Q_P-Q_D=1.000000, 1-Q_D/Q_P=inf, "
                   "nza=   2, err=inf%, qpf=1\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// Points the state at `labels` (not owned) for the checks that only read data_y and nData.
class Labels : public ::testing::Test {
 protected:
  void use(std::vector<double> values) {
    labels = std::move(values);
    reset_training_state(state);
    state.data_y = labels.data();
    state.nData = static_cast<std::uint32_t>(labels.size());
  }
  void TearDown() override { reset_training_state(state); }
  std::vector<double> labels;
};

TEST_F(Labels, BinaryLabelsArePlusAndMinusOne) {
  struct label_case {
    std::vector<double> labels;
    std::uint32_t first_bad;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (const label_case& c : std::vector<label_case>{
           {{1, -1, 1}, 3}, {{1, 0, 2}, 1}, {{-1, 1, 2}, 2}, {{1, nan}, 1}, {{1.5}, 0}, {{}, 0}}) {
    use(c.labels);
    EXPECT_EQ(first_non_binary_label(state), c.first_bad) << ::testing::PrintToString(c.labels);
  }
}

TEST_F(Labels, ClassLabelsArePositiveIntegers) {
  struct label_case {
    std::vector<double> labels;
    std::uint32_t first_bad;
    std::uint32_t largest;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (const label_case& c : std::vector<label_case>{
           {{1, 3, 2}, 3, 3},
           {{1, 1}, 2, 1},
           {{2, 0, 5}, 1, 5},
           {{1, -4}, 1, 1},
           {{1, 2.5}, 1, 2},
           {{nan, 2}, 0, 2},
           {{4294967295.0}, 1, 4294967295u},
           {{1, 4294967296.0}, 1, 1},
       }) {
    use(c.labels);
    const std::string what = ::testing::PrintToString(c.labels);
    EXPECT_EQ(first_invalid_class_label(state), c.first_bad) << what;
    EXPECT_EQ(largest_class_label(state), c.largest) << what;
  }
}

TEST_F(Labels, OnlyTheFirstNDataLabelsCount) {
  use({1, 2, -7});
  state.nData = 2;
  EXPECT_EQ(first_invalid_class_label(state), 2u);
  EXPECT_EQ(first_non_binary_label(state), 1u);
  EXPECT_EQ(largest_class_label(state), 2u);
}

// Columns from nData on stay as loaded, in both representations.
TEST(FoldLabels, ScalesTheUsedColumnsOnly) {
  for (bool sparse : {true, false}) {
    reset_training_state(state);
    state.nDim = 2;
    state.nData = 2;
    std::vector<double> y = {-1.0, 2.0, -1.0};
    if (sparse) {
      state.data_X = mxCreateSparse(2, 3, 3, mxREAL);
      const mwIndex jc[] = {0, 1, 2, 3};
      for (int j = 0; j < 4; ++j) mxGetJc(state.data_X)[j] = jc[j];
      const mwIndex ir[] = {0, 1, 0};
      for (int p = 0; p < 3; ++p) {
        mxGetIr(state.data_X)[p] = ir[p];
        mxGetPr(state.data_X)[p] = 3.0;
      }
    } else {
      state.data_X = mxCreateDoubleMatrix(2, 3, mxREAL);
      for (int p = 0; p < 6; ++p) mxGetPr(state.data_X)[p] = 3.0;
    }
    state.data_y = y.data();
    fold_labels_into_data(state);
    const std::vector<double> expected =
        sparse ? std::vector<double>{-3.0, 6.0, 3.0} : std::vector<double>{-3.0, -3.0, 6.0, 6.0, 3.0, 3.0};
    EXPECT_EQ(std::vector<double>(mxGetPr(state.data_X), mxGetPr(state.data_X) + expected.size()), expected)
        << (sparse ? "sparse" : "dense");
    mxDestroyArray(state.data_X);
    reset_training_state(state);
  }
}

TEST(ProductBelow232, LimitIsExclusive) {
  EXPECT_TRUE(product_below_2_32(65536, 65535));
  EXPECT_FALSE(product_below_2_32(65536, 65536));
  EXPECT_TRUE(product_below_2_32(4294967295u, 1));
  EXPECT_FALSE(product_below_2_32(2, 3, 1u << 31));
  EXPECT_TRUE(product_below_2_32(0, 4294967295u, 4294967295u));
  // Factors whose 64-bit product wraps around are still too large.
  EXPECT_FALSE(product_below_2_32(4294967295u, 4294967295u, 4294967295u));
  EXPECT_FALSE(product_below_2_32(std::uint64_t{1} << 32, 1));
}

}  // namespace
