#include "sparse_mat.h"

#include <cstdlib>

#include "vesk_platform.h"

namespace {
// Positions into the matrix are 32-bit, so neither an element count nor a capacity may reach 2^32.
constexpr std::uint64_t max_positions = 0xFFFF'FFFFu;

// The record of an m x n matrix with room for nzmax values, its arrays not yet allocated; null when
// memory runs out.
mxArray* new_header(std::uint32_t m, std::uint32_t n, std::uint64_t nzmax, bool sparse) {
  auto* a = static_cast<mxArray*>(std::calloc(1, sizeof(mxArray)));
  if (a == nullptr) return nullptr;
  a->m = m;
  a->n = n;
  a->nzmax = nzmax;
  a->is_sparse = sparse ? 1 : 0;
  return a;
}
}  // namespace

mxArray* mxCreateDoubleMatrix(std::uint32_t m, std::uint32_t n, mxComplexity /*complexity*/) {
  // Formed in 64 bits: a product that wrapped would allocate a small block that callers then overrun.
  const std::uint64_t elements = static_cast<std::uint64_t>(m) * n;
  if (elements > max_positions) return nullptr;
  mxArray* a = new_header(m, n, elements, false);
  if (a == nullptr) return nullptr;
  a->pr = vesk_platform::calloc_array<double>(a->nzmax);
  if (a->pr == nullptr) {
    std::free(a);
    return nullptr;
  }
  return a;
}

mxArray* mxCreateSparse(std::uint32_t m, std::uint32_t n, std::uint64_t nzmax, mxComplexity /*complexity*/) {
  if (nzmax > max_positions) return nullptr;  // the column starts could not address the entries
  mxArray* a = new_header(m, n, nzmax, true);
  if (a == nullptr) return nullptr;
  a->pr = vesk_platform::calloc_array<double>(nzmax);
  a->ir = vesk_platform::calloc_array<mwIndex>(nzmax);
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
