// [W,W0,stat] = veskbin_file(dataFile, X0, C, Method, TolRel, TolAbs, QPBound, BufSize, nExamples,
// MaxTime, verb): trains a two-class linear SVM f(x) = W'x + W0 from an SVM^light file, with one
// regularization constant or one per example; W0 is X0 times the weight of the bias feature.
#include <cmath>
#include <cstdint>

#include "mex.h"
#include "module_support.h"
#include "trainer.h"
#include "training_state.h"
#include "training_steps.h"

namespace {

constexpr const char* msg_wrong_arity = "Improper number of input arguments.";
constexpr const char* msg_C_length = "Length of the vector C less than the number of examples.";
constexpr const char* msg_C_type = "Argument C must be a full real double array.";
constexpr const char* msg_C_element =
    "Element %u of C is %.17g; the regularization constants must be non-negative finite numbers.";
constexpr const char* msg_bad_label = "Line %u of the input file has label %.17g; the labels must be +1 or -1.";

struct settings : module_support::solver_settings {
  const double* vec_C = nullptr;  // one constant per example, or null for the single constant C
};

// The inputs after the training file (which sets nDim and the number of examples) has been loaded.
settings read_settings(training_state& state, int nrhs, const mxArray* prhs[], int verb) {
  using namespace module_support;
  state.X0 = required_scalar(prhs[1], "X0");
  const mxArray* C = prhs[2];
  check_not_empty(C, "C");
  const std::size_t C_length = vector_length(C);
  const bool per_example = C_length > 1;
  if (per_example && !is_full_double(C)) fail(msg_C_type);
  const double one_C = per_example ? 0.0 : regularization_constant(mxGetScalar(C));
  settings s{read_solver_settings(state, nrhs, prhs, 3)};
  s.C = one_C;
  s.verb = verb;
  if (per_example) s.vec_C = mxGetPr(C);
  if (per_example && C_length < state.nData) fail(msg_C_length);
  return s;
}

// Labels must be +1 or -1 and per-example constants non-negative and finite, so that the folded
// data describe the problem the solver is meant to minimise. Checked before anything is allocated.
void check_problem(const training_state& state, const settings& s) {
  using namespace module_support;
  const std::uint32_t bad = first_non_binary_label(state);
  if (bad < state.nData) failf(msg_bad_label, bad + 1, state.data_y[bad]);
  if (s.vec_C == nullptr) return;
  for (std::uint32_t i = 0; i < state.nData; ++i)
    if (!(s.vec_C[i] >= 0.0 && std::isfinite(s.vec_C[i]))) failf(msg_C_element, i + 1, s.vec_C[i]);
}

void print_settings(const training_state& state, const settings& s) {
  mexPrintf("Input data statistics:\n   # of examples  : %d\n   dimensionality : %d\n   density        : %.2f%%\n",
            static_cast<int>(mxGetN(state.data_X)), static_cast<int>(state.nDim), module_support::density_percent(state));
  mexPrintf("Setting:\n");
  if (s.vec_C == nullptr)
    mexPrintf("   C              : %f\n", s.C);
  else
    mexPrintf("   C              : different for each example\n");
  mexPrintf(
      "   bias           : %.0f\n   # of examples  : %d\n   solver         : %d\n   cache size     : %d\n"
      "   TolAbs         : %f\n   TolRel         : %f\n   QPValue        : %f\n   MaxTime        : %f [s]\n"
      "   verb           : %d\n",
      state.X0, static_cast<int>(state.nData), static_cast<int>(s.Method), static_cast<int>(s.BufSize), s.TolAbs, s.TolRel,
      s.QPBound, s.MaxTime, s.verb);
}

}  // namespace

void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
  using namespace module_support;
  const double t0 = get_time();
  int verb = 1;
  training_state& state = start_training_call(nrhs, prhs, 3, 11, "veskbin_file", msg_wrong_arity, verb);
  const settings s = read_settings(state, nrhs, prhs, verb);
  check_problem(state, s);
  if (verb) print_settings(state, s);

  timing t{};
  const vesk::training_result result =
      train({state.data_X, state.data_y, state.nData, 0, s.vec_C, state.X0}, s, t0, t);
  if (verb) print_training_report(state, result.stats, t, s);

  // The bias of the rule, X0*W0, as veskbin's model file holds it: f(x) = W'x + bias.
  mxArray* W_out = weights_output(result, state.nDim, 1);
  release_training_state(state);
  store_output(nlhs, plhs, 0, W_out);
  store_output(nlhs, plhs, 1, mxCreateDoubleScalar(result.bias));
  store_output(nlhs, plhs, 2, create_training_stat(result.stats, t, true));
}
