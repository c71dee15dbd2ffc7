// The one place that decides between the two builds of the library.
//
// Standalone (the command-line programs): the matrix is the project's own container (sparse_mat.h),
// memory comes from calloc/free and text goes only where the caller's output sink sends it.
// MATLAB module (VESK_MEX_BUILD defined, compiled against mex.h): the matrix is MATLAB's own array,
// memory comes from mxCalloc/mxFree and text goes to the MATLAB console with mexPrintf unless the
// caller's output sink has a write function (vesk_output.h).
//
// Every other file of the library is the same in both builds and reaches these facilities only
// through the names below.
#pragma once

#include <sys/time.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>

#if defined(VESK_MEX_BUILD)

#include "mex.h"
#include "quit.h"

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

namespace vesk_platform {
// Where the library's text goes when a call's sink has no write function: the MATLAB console.
inline void default_print(const char* text) { mexPrintf("%s", text); }
// Whether the host has caught a Ctrl-C that it will act on once the module returns (an interrupt_fn
// of the settings). Octave's signal handler only raises octave_signal_caught (quit.h) while a module
// runs; MATLAB's counterpart would be its undocumented utIsInterruptPending.
inline int host_interrupt_pending(void* /*context*/) { return octave_signal_caught != 0 ? 1 : 0; }
// Acts on that Ctrl-C as the host does between statements: Octave's octave_quit raises its interrupt,
// which no try/catch of the caller stops.
inline void act_on_host_interrupt() { octave_quit(); }
}  // namespace vesk_platform

#else

#include <sys/mman.h>

#include <cmath>
#include <cstdlib>

#include "sparse_mat.h"

namespace vesk_platform {
// Large blocks are the weights, the cuts being built and the data matrix, read and written at
// scattered positions pass after pass; backed by 2 MB pages, their scattered accesses miss the
// address-translation cache far less often.
constexpr std::size_t huge_page_bytes = std::size_t{2} << 20;
constexpr std::size_t large_block_bytes = std::size_t{4} << 20;

// Asks for huge pages on the whole 2 MB pages inside the block; only advice, so a refusal leaves
// ordinary pages.
inline void advise_huge_pages(void* block, std::size_t bytes) {
  const auto start = reinterpret_cast<std::uintptr_t>(block);
  const std::uintptr_t begin = (start + huge_page_bytes - 1) & ~(huge_page_bytes - 1);
  const std::uintptr_t end = (start + bytes) & ~(huge_page_bytes - 1);
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

// The advice works best on a fresh, untouched mapping. malloc's settings belong to the process, so
// the library leaves them alone (an interpreter hosting it keeps its own); a program may fix the
// mmap threshold at large_block_bytes for itself (tools/trainer_frame.h), which keeps every large
// block such a mapping.
inline void* calloc(std::size_t count, std::size_t size) {
  void* block = std::calloc(count, size);
  if (block != nullptr && count * size >= large_block_bytes) advise_huge_pages(block, count * size);
  return block;
}
inline void free(void* p) { std::free(p); }
inline double inf() { return -std::log(0.0); }
// A stored entry of the standalone sparse matrix costs an 8-byte value and a 4-byte row index.
constexpr unsigned sparse_bytes_per_nnz = 12;
constexpr bool is_mex = false;
}  // namespace vesk_platform

namespace vesk_platform {
// Where the library's text goes when a call's sink has no write function: nowhere, since the
// library writes to no stream of its own; the programs hand in theirs.
inline void default_print(const char* /*text*/) {}
}  // namespace vesk_platform

#endif

// Wall-clock seconds (gettimeofday); 0.0 when the clock cannot be read.
inline double get_time() {
  timeval tv{};
  if (gettimeofday(&tv, nullptr) != 0) return 0.0;
  return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1'000'000.0;
}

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
