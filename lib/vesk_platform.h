// The one place that decides between the two builds of the library.
//
// Standalone (the command-line programs): the matrix is the project's own container (sparse_mat.h),
// memory comes from calloc/free and text goes to standard output with printf.
// MATLAB module (VESK_MEX_BUILD defined, compiled against mex.h): the matrix is MATLAB's own array,
// memory comes from mxCalloc/mxFree and text goes to the MATLAB console with mexPrintf.
//
// Every other file of the library is the same in both builds and reaches these facilities only
// through the names below.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>

#if defined(VESK_MEX_BUILD)

#include "mex.h"

// MATLAB spells the capacity accessor differently from the standalone container.
inline std::size_t mxGetNZMAX(const mxArray* a) { return mxGetNzmax(a); }

namespace vesk_platform {
inline void* calloc(std::size_t count, std::size_t size) { return mxCalloc(count, size); }
inline void free(void* p) { mxFree(p); }
inline double inf() { return mxGetInf(); }
// A stored entry of MATLAB's sparse matrix costs an 8-byte value and an 8-byte row index.
constexpr unsigned sparse_bytes_per_nnz = 16;
constexpr bool is_mex = true;
}  // namespace vesk_platform

#define vesk_printf mexPrintf

#else

#include <cmath>
#include <cstdlib>

#include "sparse_mat.h"

namespace vesk_platform {
inline void* calloc(std::size_t count, std::size_t size) { return std::calloc(count, size); }
inline void free(void* p) { std::free(p); }
inline double inf() { return -std::log(0.0); }
// A stored entry of the standalone sparse matrix costs an 8-byte value and a 4-byte row index.
constexpr unsigned sparse_bytes_per_nnz = 12;
constexpr bool is_mex = false;
}  // namespace vesk_platform

#define vesk_printf std::printf

#endif

namespace vesk_platform {
// Typed zeroed allocation through the build's allocator; null on failure.
template <typename T>
T* calloc_array(std::size_t count) {
  return static_cast<T*>(vesk_platform::calloc(count, sizeof(T)));
}

struct array_deleter {
  void operator()(void* p) const { vesk_platform::free(p); }
};
// A block of the build's allocator, released when it goes out of scope.
template <typename T>
using unique_array = std::unique_ptr<T[], array_deleter>;

// A zeroed block of `count` elements (null when memory runs out). An empty request still gets one
// element, so that "empty" is never mistaken for an allocation failure.
template <typename T>
struct zeroed_array : unique_array<T> {
  explicit zeroed_array(std::size_t count) : unique_array<T>(calloc_array<T>(count > 0 ? count : 1)) {}
};
}  // namespace vesk_platform
