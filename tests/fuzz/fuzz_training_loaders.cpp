// The two loaders of training files on arbitrary file contents: the examples file (read into the
// data matrix and the labels) and the file of regularization constants. Whatever the file holds, a
// load fails cleanly or gives a matrix that the solvers can use as it is, holding what each line says.
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz_support.h"
#include "lib_svmlight_format.h"
#include "regconsts_loader.h"
#include "svmlight_loader.h"
#include "training_state.h"
#include "vesk_output.h"

namespace {

// The reports are formatted as for a user, and dropped (a null write in the standalone build).
constexpr output_sink dropped{};

constexpr std::string_view seeds[] = {
    "+1 1:0.5 3:1\n-1 2:2\n", "1 1:1 2:2 3:3\n2 1:4 3:6\n",  "+1 \n-1 2:2\n", "1 1:1\n1 0:1 2:1\n",
    "0.5\n2\n1e1\n",          "1 trailing text\n\n0\n-0\n3", "+1\t1:0.5\t3:1\n-1 \t2:2\t\n",
};

// A sparse matrix whose columns hold strictly ascending rows below M, or a full one; finite values.
void check_matrix(const mxArray* X) {
  const std::uint32_t M = mxGetM(X);
  const std::uint32_t N = mxGetN(X);
  const double* values = mxGetPr(X);
  std::uint64_t count = std::uint64_t{M} * N;
  if (mxIsSparse(X) != 0) {
    const mwIndex* jc = mxGetJc(X);
    const mwIndex* ir = mxGetIr(X);
    fuzz_expect(jc[0] == 0, "the first column starts at 0");
    for (std::uint32_t j = 0; j < N; ++j) {
      fuzz_expect(jc[j] <= jc[j + 1], "column starts ascend");
      for (mwIndex p = jc[j]; p < jc[j + 1]; ++p)
        fuzz_expect(ir[p] < M && (p == jc[j] || ir[p - 1] < ir[p]), "rows of a column ascend below M");
    }
    count = jc[N];
    fuzz_expect(count <= mxGetNZMAX(X), "the entries fit the allocation");
  }
  for (std::uint64_t p = 0; p < count; ++p) fuzz_expect(std::isfinite(values[p]), "stored values are finite");
}

// Column j of X, as (0-based row, value) pairs of its non-zero entries.
std::vector<std::pair<std::uint32_t, double>> column(const mxArray* X, std::uint32_t j) {
  std::vector<std::pair<std::uint32_t, double>> entries;
  const double* values = mxGetPr(X);
  if (mxIsSparse(X) != 0) {
    for (mwIndex p = mxGetJc(X)[j]; p < mxGetJc(X)[j + 1]; ++p)
      entries.emplace_back(static_cast<std::uint32_t>(mxGetIr(X)[p]), values[p]);
    return entries;
  }
  for (std::uint32_t i = 0; i < mxGetM(X); ++i)
    if (const double v = values[std::size_t{j} * mxGetM(X) + i]; v != 0) entries.emplace_back(i, v);
  return entries;
}

// Every line of the file, parsed on its own, is the column and the label that the load gave it.
void check_against_lines(const training_state& state, const std::string& text) {
  static std::vector<std::int32_t> idx(line_buffer_size);
  static std::vector<double> val(line_buffer_size);
  std::uint32_t j = 0;
  for (std::size_t start = 0; start < text.size(); ++j) {
    const std::size_t newline = text.find('\n', start);
    const std::size_t end = newline == std::string::npos ? text.size() : newline + 1;
    const std::string line = text.substr(start, end - start);
    start = end;
    std::int32_t label = 0;
    const int k = svmlight_format_parse_line(line.c_str(), &label, idx.data(), val.data());
    fuzz_expect(k >= 0 && j < mxGetN(state.data_X) && state.data_y[j] == label, "a loaded line parses to its label");
    std::vector<std::pair<std::uint32_t, double>> expected;
    for (int f = 0; f < k; ++f)
      if (mxIsSparse(state.data_X) != 0 || val[f] != 0)
        expected.emplace_back(static_cast<std::uint32_t>(idx[f] - 1), val[f]);
    fuzz_expect(column(state.data_X, j) == expected, "a column holds the features of its line");
  }
  fuzz_expect(j == mxGetN(state.data_X), "one column per line");
}

void load_examples(const std::string& path, const std::string& text) {
  training_state state;
  if (load_svmlight_file(state, path.c_str(), 1, dropped) != 0) return;
  check_matrix(state.data_X);
  // A NUL ends what the parser sees of a line; the lines of such files are not compared.
  if (text.find('\0') == std::string::npos) check_against_lines(state, text);
}

void load_constants(const std::string& path) {
  double* vec_C = nullptr;
  std::uint32_t count = 0;
  if (load_regconsts(path.c_str(), &vec_C, &count, 1, dropped) != 0) return;
  for (std::uint32_t i = 0; i < count; ++i)
    fuzz_expect(std::isfinite(vec_C[i]) && vec_C[i] >= 0, "constants are finite and not negative");
  vesk_platform::free(vec_C);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  fuzz_initialize(*argc, *argv, seeds);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text = fuzz_text(data, size);
  const std::string path = fuzz_scratch().write("train.txt", text);
  load_examples(path, text);
  load_constants(path);
  return 0;
}
