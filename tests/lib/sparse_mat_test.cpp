/*
 * Pins down what the matrix constructors hand out: zeroed storage, index arrays for sparse
 * matrices only, valid objects for empty shapes and a null pointer for sizes that are too large.
 * Each test destroys the matrices it creates.
 */
#include "sparse_mat.h"

#include <gtest/gtest.h>

#include <cstdint>

TEST(SparseMat, DenseMatrixIsZeroedWithoutIndexArrays) {
  mxArray* a = mxCreateDoubleMatrix(3, 2, mxREAL);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(mxGetM(a), 3u);
  EXPECT_EQ(mxGetN(a), 2u);
  EXPECT_EQ(mxGetNZMAX(a), 6u);
  EXPECT_EQ(mxIsSparse(a), 0);
  EXPECT_EQ(mxGetIr(a), nullptr);
  EXPECT_EQ(mxGetJc(a), nullptr);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(mxGetPr(a)[i], 0.0);
  mxDestroyArray(a);
}

TEST(SparseMat, SparseMatrixHasZeroedColumnStarts) {
  mxArray* a = mxCreateSparse(7, 4, 5, mxREAL);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(mxIsSparse(a), 1);
  EXPECT_EQ(mxGetNZMAX(a), 5u);
  // Four columns have five starts; the last one is the end of column 3.
  for (int j = 0; j <= 4; ++j) EXPECT_EQ(mxGetJc(a)[j], 0u);
  for (int p = 0; p < 5; ++p) {
    EXPECT_EQ(mxGetIr(a)[p], 0u);
    EXPECT_EQ(mxGetPr(a)[p], 0.0);
  }
  mxDestroyArray(a);
}

TEST(SparseMat, EmptyShapesAndNullDestroy) {
  mxDestroyArray(nullptr);
  mxArray* no_entries = mxCreateSparse(3, 2, 0, mxREAL);
  ASSERT_NE(no_entries, nullptr);
  // Even with room for no entries, the column starts exist and are readable up to index 2.
  EXPECT_EQ(mxGetJc(no_entries)[2], 0u);
  mxDestroyArray(no_entries);
  mxArray* no_columns = mxCreateDoubleMatrix(3, 0, mxREAL);
  ASSERT_NE(no_columns, nullptr);
  EXPECT_EQ(mxGetNZMAX(no_columns), 0u);
  mxDestroyArray(no_columns);
}

// Positions are 32-bit: a size of 2^32 or more is refused instead of wrapping into a small block.
TEST(SparseMat, SizesBeyond32BitPositionsAreRefused) {
  EXPECT_EQ(mxCreateDoubleMatrix(65536, 65536, mxREAL), nullptr);  // 2^32 elements, 0 when wrapped
  EXPECT_EQ(mxCreateDoubleMatrix(0xFFFF'FFFFu, 3, mxREAL), nullptr);
  // The limit applies to the requested entry count itself, although a 10 x 10 matrix has only 100
  // positions.
  EXPECT_EQ(mxCreateSparse(10, 10, std::uint64_t{1} << 32, mxREAL), nullptr);
}
