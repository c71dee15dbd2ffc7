#include "sparse_mat.h"

#include <cstdlib>

mxArray* mxCreateDoubleMatrix(std::uint32_t m, std::uint32_t n, mxComplexity /*complexity*/) {
  auto* a = static_cast<mxArray*>(std::calloc(1, sizeof(mxArray)));
  if (a == nullptr) return nullptr;
  a->m = m;
  a->n = n;
  a->nzmax = static_cast<std::uint32_t>(m * n);
  a->is_sparse = 0;
  a->pr = static_cast<double*>(std::calloc(a->nzmax, sizeof(double)));
  if (a->pr == nullptr) {
    std::free(a);
    return nullptr;
  }
  return a;
}

mxArray* mxCreateSparse(std::uint32_t m, std::uint32_t n, std::uint64_t nzmax, mxComplexity /*complexity*/) {
  auto* a = static_cast<mxArray*>(std::calloc(1, sizeof(mxArray)));
  if (a == nullptr) return nullptr;
  a->m = m;
  a->n = n;
  a->nzmax = nzmax;
  a->is_sparse = 1;
  a->pr = static_cast<double*>(std::calloc(nzmax, sizeof(double)));
  a->ir = static_cast<mwIndex*>(std::calloc(nzmax, sizeof(mwIndex)));
  a->jc = static_cast<mwIndex*>(std::calloc(static_cast<std::size_t>(n) + 1, sizeof(mwIndex)));
  if (a->pr == nullptr || a->ir == nullptr || a->jc == nullptr) {
    mxDestroyArray(a);
    return nullptr;
  }
  return a;
}

void mxDestroyArray(mxArray* a) {
  if (a == nullptr) return;
  std::free(a->pr);
  std::free(a->ir);
  std::free(a->jc);
  std::free(a);
}
