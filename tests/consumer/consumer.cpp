// consumer TRAIN_FILE TEST_FILE: trains a binary rule with the installed library and prints its
// error on the test file, as a user's program would.
#include <vesk/vesk.h>

#include <cstdint>
#include <cstdio>

namespace {

// W'x + bias of example j of X, whose features beyond the rule's nDim have no weight.
double score(const vesk::training_result& rule, std::uint32_t nDim, const mxArray* X, std::uint32_t j) {
  double s = rule.bias;
  if (mxIsSparse(X)) {
    for (mwIndex k = mxGetJc(X)[j]; k < mxGetJc(X)[j + 1]; ++k)
      if (mxGetIr(X)[k] < nDim) s += rule.W[mxGetIr(X)[k]] * mxGetPr(X)[k];
    return s;
  }
  const double* x = mxGetPr(X) + std::size_t{j} * mxGetM(X);
  for (std::uint32_t d = 0; d < mxGetM(X) && d < nDim; ++d) s += rule.W[d] * x[d];
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  training_state train;
  training_state test;
  const output_sink discard;  // a null write: the library's text is dropped
  if (load_svmlight_file(train, argv[1], 0, discard) != 0 || load_svmlight_file(test, argv[2], 0, discard) != 0)
    return 1;
  const vesk::training_problem problem{train.data_X, train.data_y, mxGetN(train.data_X), 0, nullptr, 1.0};
  vesk::training_parameters parameters;
  parameters.threads = 2;
  const vesk::training_result rule = vesk::train_classifier(problem, parameters);
  if (rule.refused()) {
    std::fprintf(stderr, "%s\n", rule.message.data());
    return 1;
  }
  std::uint32_t errors = 0;
  for (std::uint32_t j = 0; j < mxGetN(test.data_X); ++j)
    errors += (score(rule, mxGetM(train.data_X), test.data_X, j) > 0.0 ? 1.0 : -1.0) != test.data_y[j];
  std::printf("vesk %s: exit flag %d, test error %u of %u\n", VESK_VERSION, rule.exitflag, errors,
              mxGetN(test.data_X));
  return rule.exitflag > 0 ? 0 : 1;
}
