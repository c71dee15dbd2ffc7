#include "sparse_kernels.h"

#include <algorithm>

namespace {
// Stored entries of column j: positions jc[j] .. jc[j+1]-1 of ir and pr.
struct sparse_column {
  const mwIndex* rows;
  double* values;
  std::size_t count;
};

inline sparse_column column_of(const mxArray* A, std::uint32_t j) {
  const mwIndex* jc = mxGetJc(A);
  const std::size_t begin = static_cast<std::size_t>(jc[j]);
  const std::size_t end = static_cast<std::size_t>(jc[j + 1]);
  return {mxGetIr(A) + begin, mxGetPr(A) + begin, end - begin};
}

inline std::uint32_t row_of(const sparse_column& col, std::size_t p) { return static_cast<std::uint32_t>(col.rows[p]); }
}  // namespace

void mul_sparse_col(mxArray* A, std::uint32_t j, double x) {
  const sparse_column col = column_of(A, j);
  for (std::size_t p = 0; p < col.count; ++p) col.values[p] *= x;
}

void add_sparse_col(double* v, const mxArray* A, std::uint32_t j) {
  const sparse_column col = column_of(A, j);
  for (std::size_t p = 0; p < col.count; ++p) v[row_of(col, p)] += col.values[p];
}

void subtract_sparse_col(double* v, const mxArray* A, std::uint32_t j) {
  const sparse_column col = column_of(A, j);
  for (std::size_t p = 0; p < col.count; ++p) v[row_of(col, p)] -= col.values[p];
}

double dp_sparse_col(const double* v, const mxArray* A, std::uint32_t j) {
  const sparse_column col = column_of(A, j);
  double sum = 0.0;
  for (std::size_t p = 0; p < col.count; ++p) sum += v[row_of(col, p)] * col.values[p];
  return sum;
}

// The columns first .. last-1 are stored back to back, so the entry prefetch_distance positions
// ahead is read wherever it lies, across column ends.
void dp_sparse_cols(double* out, const double* v, const mxArray* A, std::uint32_t first, std::uint32_t last) {
  const mwIndex* jc = mxGetJc(A);
  const mwIndex* ir = mxGetIr(A);
  const double* pr = mxGetPr(A);
  const auto end = static_cast<std::size_t>(jc[last]);
  for (std::uint32_t j = first; j < last; ++j) {
    double sum = 0.0;
    for (auto p = static_cast<std::size_t>(jc[j]); p < static_cast<std::size_t>(jc[j + 1]); ++p) {
      if (p + prefetch_distance < end) __builtin_prefetch(v + static_cast<std::uint32_t>(ir[p + prefetch_distance]));
      sum += v[static_cast<std::uint32_t>(ir[p])] * pr[p];
    }
    out[j] = sum;
  }
}

// The listed columns lie anywhere, so the targets of a column are prefetched two columns before it
// is added (its first prefetch_distance entries, enough for typical examples).
void add_sparse_cols(double* v, const mxArray* A, const std::uint32_t* cols, std::uint32_t count) {
  constexpr std::uint32_t columns_ahead = 2;
  for (std::uint32_t q = 0; q < count; ++q) {
    if (q + columns_ahead < count) {
      const sparse_column next = column_of(A, cols[q + columns_ahead]);
      const std::size_t n = std::min(next.count, prefetch_distance);
      for (std::size_t p = 0; p < n; ++p) __builtin_prefetch(v + row_of(next, p), 1);
    }
    add_sparse_col(v, A, cols[q]);
  }
}

// Back to back as in dp_sparse_cols; a column of weight 0 adds nothing and is not read.
void add_weighted_sparse_cols(double* v, const mxArray* A, const double* weights, std::uint32_t first,
                              std::uint32_t last) {
  const mwIndex* jc = mxGetJc(A);
  const mwIndex* ir = mxGetIr(A);
  const double* pr = mxGetPr(A);
  const auto end = static_cast<std::size_t>(jc[last]);
  for (std::uint32_t j = first; j < last; ++j) {
    const double weight = weights[j];
    if (weight == 0.0) continue;
    for (auto p = static_cast<std::size_t>(jc[j]); p < static_cast<std::size_t>(jc[j + 1]); ++p) {
      if (p + prefetch_distance < end) __builtin_prefetch(v + static_cast<std::uint32_t>(ir[p + prefetch_distance]), 1);
      v[static_cast<std::uint32_t>(ir[p])] += weight * pr[p];
    }
  }
}
