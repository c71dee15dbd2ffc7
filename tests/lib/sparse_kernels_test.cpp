/*
 * Checks the sparse column kernels against hand-worked results on a small fixture matrix, then the
 * many-column kernels against the one-column ones on a larger generated matrix. The fixture builds
 * its matrix anew for each test, so a test may scale the stored values in place. Comparisons are
 * exact, so the many-column kernels must arrive at the same rounded sums as the one-column
 * kernels, not merely close ones.
 */
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "sparse_kernels.h"

namespace {

// 4 x 3 sparse matrix; column 1 is empty, column 2 stores its rows out of order.
//   column 0: (0, 1.5) (3, -2)     column 1: -     column 2: (2, 4) (1, 0.5)
class SparseColumn : public ::testing::Test {
 protected:
  void SetUp() override {
    A = mxCreateSparse(4, 3, 4, mxREAL);
    ASSERT_NE(A, nullptr);
    // Column j owns slots jc[j] to jc[j + 1] - 1: the equal starts 2 and 2 leave column 1 empty,
    // and the final 4 closes column 2.
    const mwIndex jc[] = {0, 2, 2, 4};
    const mwIndex ir[] = {0, 3, 2, 1};
    const double pr[] = {1.5, -2.0, 4.0, 0.5};
    for (int j = 0; j < 4; ++j) mxGetJc(A)[j] = jc[j];
    for (int p = 0; p < 4; ++p) {
      mxGetIr(A)[p] = ir[p];
      mxGetPr(A)[p] = pr[p];
    }
  }
  void TearDown() override { mxDestroyArray(A); }

  // Pointers do not convert to double, so the braces pick the iterator-range constructor and copy
  // the four stored values.
  std::vector<double> values() const { return {mxGetPr(A), mxGetPr(A) + 4}; }

  mxArray* A = nullptr;
};

TEST_F(SparseColumn, KernelsOnStoredEntries) {
  std::vector<double> v = {1.0, 10.0, 100.0, 1000.0};
  EXPECT_EQ(dp_sparse_col(v.data(), A, 0), 1.5 - 2000.0);
  EXPECT_EQ(dp_sparse_col(v.data(), A, 2), 400.0 + 5.0);
  add_sparse_col(v.data(), A, 2);
  EXPECT_EQ(v, (std::vector<double>{1.0, 10.5, 104.0, 1000.0}));
  // Subtracting the stored -2 raises row 3 from 1000 to 1002, while row 0 drops from 1 to -0.5.
  subtract_sparse_col(v.data(), A, 0);
  EXPECT_EQ(v, (std::vector<double>{-0.5, 10.5, 104.0, 1002.0}));
  mul_sparse_col(A, 2, -2.0);
  EXPECT_EQ(values(), (std::vector<double>{1.5, -2.0, -8.0, -1.0}));
}

TEST_F(SparseColumn, EmptyColumnChangesNothing) {
  std::vector<double> v = {1.0, 2.0, 3.0, 4.0};
  const std::vector<double> before = v;
  EXPECT_EQ(dp_sparse_col(v.data(), A, 1), 0.0);
  add_sparse_col(v.data(), A, 1);
  subtract_sparse_col(v.data(), A, 1);
  EXPECT_EQ(v, before);
  mul_sparse_col(A, 1, 3.0);
  EXPECT_EQ(values(), (std::vector<double>{1.5, -2.0, 4.0, 0.5}));
}

// Columns of 0 to 3*prefetch_distance entries (longer and shorter than the prefetch reach), rows
// and values drawn from a fixed generator, so that the many-column kernels cross column ends.
mxArray* varied_columns(std::uint32_t rows, std::uint32_t columns) {
  std::uint64_t state = 12345;
  auto next = [&state] {
    // Unsigned arithmetic wraps modulo 2^64, so the sequence repeats on each run; the shift keeps
    // the upper 31 bits.
    state = state * 6364136223846793005u + 1442695040888963407u;
    return static_cast<std::uint32_t>(state >> 33);
  };
  std::vector<std::uint32_t> counts(columns);
  std::uint64_t total = 0;
  // Counts are drawn before the entries because the matrix is created with their total.
  for (auto& c : counts) total += c = next() % (3 * prefetch_distance + 1);
  mxArray* A = mxCreateSparse(rows, columns, total, mxREAL);
  std::uint64_t p = 0;
  for (std::uint32_t j = 0; j < columns; ++j) {
    mxGetJc(A)[j] = static_cast<mwIndex>(p);
    for (std::uint32_t t = 0; t < counts[j]; ++t, ++p) {
      // Rows are neither sorted nor kept distinct, so a column may hold the same row twice.
      mxGetIr(A)[p] = next() % rows;
      mxGetPr(A)[p] = static_cast<double>(next() % 2001) / 7.0 - 140.0;
    }
  }
  mxGetJc(A)[columns] = static_cast<mwIndex>(p);
  return A;
}

TEST(ManyColumns, SameSumsAsOneColumnAtATime) {
  constexpr std::uint32_t rows = 1000;
  constexpr std::uint32_t columns = 60;
  mxArray* A = varied_columns(rows, columns);
  ASSERT_NE(A, nullptr);
  std::vector<double> v(rows);
  for (std::uint32_t r = 0; r < rows; ++r) v[r] = 1.0 / (r + 3.0);

  // Ranges that start and end inside the matrix and at its ends, and an empty one.
  for (const auto& [first, last] : {std::pair{0u, columns}, {5u, 17u}, {40u, columns}, {9u, 9u}}) {
    // The -1 marks columns the call must leave alone; results land at out[j] by matrix column, not
    // by position in the range.
    std::vector<double> out(columns, -1.0);
    dp_sparse_cols(out.data(), v.data(), A, first, last);
    for (std::uint32_t j = 0; j < columns; ++j)
      EXPECT_EQ(out[j], j >= first && j < last ? dp_sparse_col(v.data(), A, j) : -1.0) << first << ".." << last << ": " << j;
  }

  // Columns in any order, repeated, the last ones within the lookahead.
  const std::vector<std::uint32_t> cols = {3, 59, 0, 3, 22, 58, 1, 59};
  std::vector<double> expected = v;
  for (std::uint32_t j : cols) add_sparse_col(expected.data(), A, j);
  std::vector<double> got = v;
  add_sparse_cols(got.data(), A, cols.data(), static_cast<std::uint32_t>(cols.size()));
  EXPECT_EQ(got, expected);
  mxDestroyArray(A);
}

TEST_F(SparseColumn, FactorZeroKeepsEntriesStored) {
  // The stored -2 becomes -0.0, which compares equal to 0.0; the column starts and rows below must
  // stay as they were.
  mul_sparse_col(A, 0, 0.0);
  EXPECT_EQ(values(), (std::vector<double>{0.0, 0.0, 4.0, 0.5}));
  EXPECT_EQ(mxGetJc(A)[1], 2u);
  EXPECT_EQ(mxGetJc(A)[3], 4u);
  EXPECT_EQ(mxGetIr(A)[1], 3u);
}

}  // namespace
