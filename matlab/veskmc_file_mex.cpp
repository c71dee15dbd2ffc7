// [W,stat] = veskmc_file(dataFile, C, Method, TolRel, TolAbs, QPBound, BufSize, nExamples, MaxTime,
// verb): trains a multi-class linear SVM (one weight column per class, no bias) from an SVM^light
// file whose labels are the classes 1..nY.
#include <cstdint>

#include "mex.h"
#include "module_support.h"
#include "trainer.h"
#include "training_state.h"
#include "training_steps.h"

namespace {

constexpr const char* msg_wrong_arity = "Improper number of input arguments.";
constexpr const char* msg_bad_label =
    "Line %u of the input file has label %.17g; the labels must be class numbers 1, 2, 3, ...";

using module_support::solver_settings;

// The inputs after the training file (which sets the number of examples) has been loaded.
solver_settings read_settings(training_state& state, int nrhs, const mxArray* prhs[], int verb) {
  using namespace module_support;
  const double C = regularization_constant(required_scalar(prhs[1], "C"));
  solver_settings s = read_solver_settings(state, nrhs, prhs, 2);
  s.C = C;
  s.verb = verb;
  return s;
}

// Every used label must name a class, or the callbacks would address a block outside W; the number
// of classes is the largest of them.
void check_problem(training_state& state) {
  using namespace module_support;
  const std::uint32_t bad = first_invalid_class_label(state);
  if (bad < state.nData) failf(msg_bad_label, bad + 1, state.data_y[bad]);
  state.nY = largest_class_label(state);
}

void print_settings(const training_state& state, const solver_settings& s) {
  mexPrintf("Input data statistics:\n   # of examples  : %d\n   # of classes   : %d\n   dimensionality : %d\n",
            static_cast<int>(state.nData), static_cast<int>(state.nY), static_cast<int>(state.nDim));
  if (mxIsSparse(state.data_X))
    mexPrintf("   density        : %.2f%%\n", module_support::density_percent(state));
  else
    mexPrintf("    density       : 100%% (full)\n");
  mexPrintf(
      "Setting:\n   C              : %f\n   # of examples  : %d\n   solver         : %d\n   cache size     : %d\n"
      "   TolAbs         : %f\n   TolRel         : %f\n   QPValue        : %f\n   MaxTime        : %f [s]\n",
      s.C, static_cast<int>(state.nData), static_cast<int>(s.Method), static_cast<int>(s.BufSize), s.TolAbs, s.TolRel,
      s.QPBound, s.MaxTime);
}

}  // namespace

void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
  using namespace module_support;
  const double t0 = get_time();
  int verb = 1;
  training_state& state = start_training_call(nrhs, prhs, 2, 10, "veskmc_file", msg_wrong_arity, verb);
  const solver_settings s = read_settings(state, nrhs, prhs, verb);
  check_problem(state);
  if (verb) print_settings(state, s);

  timing t{};
  const vesk::training_result result =
      train({state.data_X, state.data_y, state.nData, state.nY, nullptr, 0.0}, s, t0, t);
  if (verb) print_training_report(state, result.stats, t, s);

  mxArray* W_out = weights_output(result, state.nDim, state.nY);
  release_training_state(state);
  store_output(nlhs, plhs, 0, W_out);
  store_output(nlhs, plhs, 1, create_training_stat(result.stats, t, false));
}
