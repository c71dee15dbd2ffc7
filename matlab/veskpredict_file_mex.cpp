// [score,trueLabels] = veskpredict_file(dataFile, W, W0, verb): the scores of nModels linear rules
// (the columns of W, dense or sparse, plus the biases W0) on every example of an SVM^light file.
//
// The file (plain or compressed, lines of any length) is streamed twice with one line buffer: the
// first pass counts the examples and checks their dimensionality against W, so that the outputs are
// created once at their final size; the second pass scores each line. Memory does not grow with the
// file beyond the outputs, but for a pipe, which is kept in memory for the second pass.
#include <cstdint>
#include <cstdio>

#include "input_stream.h"
#include "lib_svmlight_format.h"
#include "mex.h"
#include "module_support.h"

namespace {

constexpr const char* msg_wrong_arity = "Improper number of input arguments.";
constexpr const char* msg_W_type = "The second input argument must be a real double matrix.";
constexpr const char* msg_W0_type = "The third input argument must be a full real double array.";
constexpr const char* msg_W0_dims = "The third input argument is of incorrect dimensionality.";
constexpr const char* msg_no_memory_W0 = "Not enough memory to allocate W0.";
constexpr const char* msg_cannot_open = "Cannot open input file %s: %s.";
constexpr const char* msg_no_memory_line = "Not enough memory to allocate line buffer.";
constexpr const char* msg_no_memory_features = "Not enough memory to allocate feature buffer.";
constexpr const char* msg_parse_error = "Parsing error on line %ld .\n";
constexpr const char* msg_defective = "Probably defective input file.\n";
constexpr const char* msg_dims_exceed = "\nDimensionality of examples in the file exceeds dimensionality of W.";
constexpr const char* msg_no_memory_score = "Not enough memory to allocate buffer for score.";
constexpr const char* msg_no_memory_labels = "Not enough memory to allocate buffer for true_labels.";
constexpr const char* msg_read_error = "Error while reading input file.\n%s: %s.";
constexpr const char* msg_file_changed = "The input file changed while it was being read.";

// The rules, with the arrays of W taken once.
struct rule_matrix {
  const double* pr;
  const mwIndex* ir;  // sparse only
  const mwIndex* jc;  // sparse only
  std::size_t nDims;
};

// The dot product of rule m with the example (indices 1-based, checked to lie in 1..nDims).
double my_dot_prod(const rule_matrix& W, std::uint32_t m, const double* values, const std::uint32_t* indices,
                   std::uint32_t n) {
  double sum = 0.0;
  if (W.jc == nullptr) {
    const double* column = W.pr + static_cast<std::size_t>(m) * W.nDims;
    for (std::uint32_t k = 0; k < n; ++k) sum += column[indices[k] - 1] * values[k];
    return sum;
  }
  // Merge of the column's ascending rows with the example's ascending indices.
  std::size_t p = W.jc[m];
  const std::size_t end = W.jc[m + 1];
  std::uint32_t k = 0;
  while (k < n && p < end) {
    const auto r = static_cast<std::uint64_t>(W.ir[p]);
    const std::uint64_t f = indices[k] - 1;
    if (r == f) {
      sum += W.pr[p] * values[k];
      ++p;
      ++k;
    } else if (r < f) {
      ++p;
    } else {
      ++k;
    }
  }
  return sum;
}

// The open file and the reused buffers of both passes.
struct example_reader {
  const char* path;
  input_stream& stream;
  feature_buffers& features;
  int verb;
  long count;  // lines read in the current pass
  std::int32_t label;
  int nnz;  // features of the current line

  // Ends the call; the stream and the feature arrays are released first, since the host's way out
  // may run no destructor.
  [[noreturn]] void fail(const char* message) {
    stream.close();
    features.release();
    module_support::fail(message);
  }

  // Ends the call with the stream's fault, naming the file.
  [[noreturn]] void fail_reading() {
    char message[1024];
    std::snprintf(message, sizeof message, msg_read_error, path, stream.error_text());
    fail(message);
  }

  // Reads and parses the next line; false at the end of the file. A read or decompression error, a
  // line that does not parse, or one whose indices are not ascending from 1 (which would address
  // rows outside W) ends the call.
  bool next() {
    const input_stream::status got = stream.next_line();
    if (got == input_stream::status::failed) fail_reading();
    if (got == input_stream::status::end) return false;
    ++count;
    if (!features.fit(stream.length())) fail(msg_no_memory_features);
    nnz = svmlight_format_parse_line(stream.line(), stream.length(), &label, features.feat_idx(), features.feat_val());
    const char* reason = nnz < 0 ? nullptr : svmlight_format_index_fault(features.feat_idx(), nnz);
    if (nnz < 0 || reason != nullptr) {
      // Damaged compressed data decode to wrong lines before the decoder finds the damage: name it.
      if (!stream.rest_is_intact()) fail_reading();
      mexPrintf(msg_parse_error, count);
      if (reason != nullptr) mexPrintf("%s", reason);
      fail(msg_defective);
    }
    if (verb && count % 1000 == 0) {
      mexPrintf(" %ld", count);
      std::fflush(nullptr);
    }
    return true;
  }

  // The largest index of the current line (0 without features).
  std::uint32_t largest_index() const {
    return nnz > 0 ? static_cast<std::uint32_t>(features.feat_idx()[nnz - 1]) : 0;
  }

  void end_pass() {
    if (verb) {
      if (count % 1000 != 0) mexPrintf(" %ld", count);
      mexPrintf(" EOF.\n");
    }
  }
};

// The biases: W0's data, or zeros when it is empty.
const double* biases(const mxArray* W0, std::uint32_t nModels) {
  using namespace module_support;
  if (mxIsEmpty(W0)) return allocate<double>(nModels, msg_no_memory_W0);
  if (!is_full_double(W0)) fail(msg_W0_type);
  const std::size_t m = mxGetM(W0), n = mxGetN(W0);
  if (vector_length(W0) != nModels || (m != 1 && n != 1)) fail(msg_W0_dims);
  return mxGetPr(W0);
}

struct file_statistics {
  long nExamples = 0;
  std::uint32_t dim = 0;       // the largest feature index
  std::uint32_t max_label = 0;  // the largest label, as an unsigned number
  long nnz = 0;
};

file_statistics analyse(example_reader& reader) {
  if (reader.verb) mexPrintf("Analysing examples...");
  file_statistics s;
  while (reader.next()) {
    if (reader.largest_index() > s.dim) s.dim = reader.largest_index();
    if (static_cast<std::uint32_t>(reader.label) > s.max_label) s.max_label = static_cast<std::uint32_t>(reader.label);
    s.nnz += reader.nnz;
  }
  s.nExamples = reader.count;
  reader.end_pass();
  return s;
}

void print_statistics(const file_statistics& s) {
  mexPrintf("Data statistics:\n");
  mexPrintf("# of examples: %ld\n", s.nExamples);
  mexPrintf("# of classes : %ld\n", static_cast<long>(s.max_label));
  mexPrintf("dimensionality: %d\n", static_cast<int>(s.dim));
  mexPrintf("nnz: %ld, density: %f%%\n", s.nnz,
            100.0 * static_cast<double>(s.nnz) / (static_cast<double>(s.nExamples) * static_cast<double>(s.dim)));
}

// Scores every example of the second pass into score (nModels by nExamples) and labels.
void score_examples(example_reader& reader, const rule_matrix& rules, const double* W0, std::uint32_t nModels,
                    long nExamples, double* score, double* labels) {
  if (reader.verb) mexPrintf("Reading examples...");
  reader.count = 0;
  while (reader.next()) {
    // A file that grew, or gained a larger index, since the first pass must not be scored past
    // the outputs or the rows of W.
    if (reader.count > nExamples || reader.largest_index() > rules.nDims) reader.fail(msg_file_changed);
    const auto j = static_cast<std::size_t>(reader.count - 1);
    labels[j] = reader.label;
    double* column = score + j * nModels;
    const auto* indices = reinterpret_cast<const std::uint32_t*>(reader.features.feat_idx());
    for (std::uint32_t m = 0; m < nModels; ++m) {
      column[m] =
          my_dot_prod(rules, m, reader.features.feat_val(), indices, static_cast<std::uint32_t>(reader.nnz)) + W0[m];
    }
  }
  if (reader.count != nExamples) reader.fail(msg_file_changed);
  reader.end_pass();
}

}  // namespace

void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
  using namespace module_support;
  if (nrhs != 3 && nrhs != 4) fail_with_usage(msg_wrong_arity, "veskpredict_file");
  const int verb = truncate_to_int(optional_scalar(nrhs, prhs, 3, 0.0));
  const char* path = path_argument(prhs[0]);

  const mxArray* W = prhs[1];
  if (!mxIsDouble(W) || mxIsComplex(W)) fail(msg_W_type);
  const rule_matrix rules = {mxGetPr(W), mxIsSparse(W) ? mxGetIr(W) : nullptr, mxIsSparse(W) ? mxGetJc(W) : nullptr,
                             mxGetM(W)};
  check_size("Number of rules", "columns of W", mxGetN(W), 1);
  const auto nModels = static_cast<std::uint32_t>(mxGetN(W));
  const double* W0 = biases(prhs[2], nModels);
  if (verb) {
    mexPrintf("input_file: %s\n", path);
    mexPrintf("nModels: %d\n", static_cast<int>(nModels));
    mexPrintf("W dimensionality: %d\n", static_cast<int>(rules.nDims));
  }

  // A pipe is kept in memory as the first pass reads it, for the second.
  input_stream stream;
  if (!stream.open(path, true)) {
    if (stream.error() != input_stream::fault::cannot_open) fail(msg_no_memory_line);
    std::fprintf(stderr, "fopen error: : %s\n", stream.error_text());
    failf(msg_cannot_open, path, stream.error_text());
  }
  feature_buffers features;
  example_reader reader{path, stream, features, verb, 0, 0, 0};

  const file_statistics stats = analyse(reader);
  if (!stream.restart()) reader.fail_reading();
  if (verb) print_statistics(stats);
  if (stats.dim > rules.nDims) reader.fail(msg_dims_exceed);

  const auto nExamples = static_cast<mwSize>(stats.nExamples);
  mxArray* score = mxCreateDoubleMatrix(nModels, nExamples, mxREAL);
  if (score == nullptr) reader.fail(msg_no_memory_score);
  mxArray* labels = mxCreateDoubleMatrix(1, nExamples, mxREAL);
  if (labels == nullptr) reader.fail(msg_no_memory_labels);
  score_examples(reader, rules, W0, nModels, stats.nExamples, mxGetPr(score), mxGetPr(labels));
  stream.close();
  features.release();

  store_output(nlhs, plhs, 0, score);
  store_output(nlhs, plhs, 1, labels);
}
