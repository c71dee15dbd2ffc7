// Standalone matrix container of the command-line programs: a dense or compressed-column sparse
// matrix of doubles behind the subset of MATLAB's matrix API that the library uses. Inside MATLAB the
// same library code runs against MATLAB's own arrays instead (see vesk_platform.h).
//
// Nothing is printed, and nothing is checked beyond the allocations and the sizes: positions are
// 32-bit, so a sparse matrix holds fewer than 2^32 stored entries and a dense one fewer than 2^32
// elements, and a larger request gets null like a failed allocation.
#pragma once

#include <cstdint>

// Row indices and column starts of the standalone build.
using mwIndex = std::uint32_t;
using mwSize = std::uint32_t;

enum mxComplexity { mxREAL = 0, mxCOMPLEX = 1 };

struct mxArray {
  mwIndex* ir;          // sparse: row (0-based) of each stored entry; null for dense
  mwIndex* jc;          // sparse: n + 1 column starts; null for dense
  std::uint32_t m;      // rows
  std::uint32_t n;      // columns
  double* pr;           // dense: m*n elements column by column; sparse: stored values
  std::uint64_t nzmax;  // capacity of pr (and ir)
  std::int32_t is_sparse;
};

// New dense m x n matrix of zeros, or null when memory runs out or m*n reaches 2^32. The complexity
// flag is ignored.
mxArray* mxCreateDoubleMatrix(std::uint32_t m, std::uint32_t n, mxComplexity complexity);
// New sparse m x n matrix with room for nzmax entries, all arrays zeroed, or null when memory runs
// out or nzmax reaches 2^32.
mxArray* mxCreateSparse(std::uint32_t m, std::uint32_t n, std::uint64_t nzmax, mxComplexity complexity);
// Frees the arrays and the record; does nothing for null.
void mxDestroyArray(mxArray* a);

inline std::uint32_t mxGetM(const mxArray* a) { return a->m; }
inline std::uint32_t mxGetN(const mxArray* a) { return a->n; }
inline double* mxGetPr(const mxArray* a) { return a->pr; }
inline mwIndex* mxGetIr(const mxArray* a) { return a->ir; }
inline mwIndex* mxGetJc(const mxArray* a) { return a->jc; }
inline std::uint64_t mxGetNZMAX(const mxArray* a) { return a->nzmax; }
inline int mxIsSparse(const mxArray* a) { return a->is_sparse; }
