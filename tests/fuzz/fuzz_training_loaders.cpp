// The two loaders of training files on arbitrary file contents: the examples file (read into the
// data matrix and the labels) and the file of regularization constants. Whatever the file holds, a
// load fails cleanly or gives a matrix that the solvers can use as it is.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "vesk_helper.h"

namespace {

constexpr std::string_view seeds[] = {
    "+1 1:0.5 3:1\n-1 2:2\n", "1 1:1 2:2 3:3\n2 1:4 3:6\n", "+1 \n-1 2:2\n", "1 1:1\n1 0:1 2:1\n",
    "0.5\n2\n1e1\n", "1 trailing text\n\n0\n-0\n3",
};

void expect(bool condition) {
  if (!condition) std::abort();
}

// A sparse matrix whose columns hold strictly ascending rows below M, or a full one; finite values.
void check_matrix(const mxArray* X) {
  const std::uint32_t M = mxGetM(X);
  const std::uint32_t N = mxGetN(X);
  const double* values = mxGetPr(X);
  std::uint64_t count = std::uint64_t{M} * N;
  if (mxIsSparse(X) != 0) {
    const mwIndex* jc = mxGetJc(X);
    const mwIndex* ir = mxGetIr(X);
    expect(jc[0] == 0);
    for (std::uint32_t j = 0; j < N; ++j) {
      expect(jc[j] <= jc[j + 1]);
      for (mwIndex p = jc[j]; p < jc[j + 1]; ++p) expect(ir[p] < M && (p == jc[j] || ir[p - 1] < ir[p]));
    }
    count = jc[N];
    expect(count <= mxGetNZMAX(X));
  }
  for (std::uint64_t p = 0; p < count; ++p) expect(std::isfinite(values[p]));
}

void load_examples(const std::string& path) {
  reset_training_state();
  if (load_svmlight_file(path.c_str(), 1) == 0) {
    check_matrix(data_X);
    for (std::uint32_t i = 0; i < mxGetN(data_X); ++i) expect(std::isfinite(data_y[i]));
  }
  release_training_state(0);
}

void load_constants(const std::string& path) {
  double* vec_C = nullptr;
  std::uint32_t count = 0;
  if (load_regconsts(path.c_str(), &vec_C, &count, 1) != 0) return;
  for (std::uint32_t i = 0; i < count; ++i) expect(std::isfinite(vec_C[i]) && vec_C[i] >= 0);
  vesk_platform::free(vec_C);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  fuzz_initialize(*argc, *argv, seeds);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string path = fuzz_scratch().write("train.txt", fuzz_text(data, size));
  load_examples(path);
  load_constants(path);
  return 0;
}
