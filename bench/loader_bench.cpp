// Loads one SVM^light file with load_svmlight_file and prints, on one line: seconds of the load,
// peak resident memory and the resident memory before the load (KiB), the representation chosen
// and its memory estimate (bytes), the examples, dimensionality and non-zeros. THREADS (default 1)
// workers load a plain file. bench/loader.sh runs it beside scikit-learn's loader, and on workers.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "svmlight_loader.h"
#include "training_state.h"

namespace {
long peak_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}
}  // namespace

int main(int argc, char** argv) {
  const long threads = argc == 3 ? std::strtol(argv[2], nullptr, 10) : 1;
  if ((argc != 2 && argc != 3) || threads < 1 || threads > 1024) {
    std::fprintf(stderr, "usage: loader_bench FILE [THREADS]\n");
    return 2;
  }
  training_state state;
  const long before = peak_kib();
  const auto start = std::chrono::steady_clock::now();
  if (load_svmlight_file(state, argv[1], 0, output_sink{}, static_cast<std::uint32_t>(threads)) != 0) return 1;
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const bool sparse = mxIsSparse(state.data_X) != 0;
  const double estimate = sparse ? static_cast<double>(mxGetNZMAX(state.data_X)) * vesk_platform::sparse_bytes_per_nnz
                                 : static_cast<double>(mxGetM(state.data_X)) * mxGetN(state.data_X) * 8.0;
  const unsigned long nnz = sparse ? mxGetJc(state.data_X)[mxGetN(state.data_X)] : 0;
  std::printf("%.4f %ld %ld %s %.0f %u %u %lu\n", seconds, peak_kib(), before, sparse ? "sparse" : "full", estimate,
              mxGetN(state.data_X), mxGetM(state.data_X), nnz);
  return 0;
}
