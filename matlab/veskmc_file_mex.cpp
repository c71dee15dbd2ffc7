// [W,stat] = veskmc_file(dataFile, C, Method, TolRel, TolAbs, QPBound, BufSize, nExamples, MaxTime,
// verb): trains a multi-class linear SVM (one weight column per class, no bias) from an SVM^light
// file whose labels are the classes 1..nY.
//
// The output W is the training state's weight matrix itself, so the trained rule needs no copy.
#include <cstdint>

#include "data_callbacks.h"
#include "libvesk.h"
#include "mex.h"
#include "module_support.h"
#include "breakpoint_sort.h"
#include "training_state.h"
#include "training_steps.h"

namespace {

constexpr const char* msg_wrong_arity = "Improper number of input arguments.";
constexpr const char* msg_bad_label =
    "Line %u of the input file has label %.17g; the labels must be class numbers 1, 2, 3, ...";
constexpr const char* msg_no_memory_W = "Not enough memory for vector W.";
constexpr const char* msg_no_memory_oldW = "Not enough memory for vector oldW.";
constexpr const char* msg_no_memory_new_a = "Not enough memory for auxiliary cutting plane buffer new_a.";
constexpr const char* msg_no_memory_sparse_A = "Not enough memory for cutting plane buffer sparse_A.";
constexpr const char* msg_no_memory_full_A = "Not enough memory for cutting plane buffer full_A.";

struct settings : module_support::solver_settings {
  double C;
  int verb;
};

// The inputs after the training file (which sets the number of examples) has been loaded.
settings read_settings(training_state& state, int nrhs, const mxArray* prhs[], int verb) {
  using namespace module_support;
  settings s{};
  s.verb = verb;
  s.C = regularization_constant(required_scalar(prhs[1], "C"));
  static_cast<solver_settings&>(s) = read_solver_settings(state, nrhs, prhs, 2);
  return s;
}

// Every used label must name a class, or the callbacks would address a block outside W; the number
// of classes then sets the sizes, which must fit the 32-bit positions into W and the dense cut
// buffer. Checked before anything is allocated.
void check_problem(training_state& state, const settings& s) {
  using namespace module_support;
  const std::uint32_t bad = first_invalid_class_label(state);
  if (bad < state.nData) failf(msg_bad_label, bad + 1, state.data_y[bad]);
  state.nY = largest_class_label(state);
  check_size("Length of the weight vector", "nDim x nY", state.nDim, state.nY);
  if (!mxIsSparse(state.data_X)) check_size("Cutting plane buffer full_A", "nY x nDim x BufSize", state.nY, state.nDim, s.BufSize);
}

void print_settings(const training_state& state, const settings& s) {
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

struct multiclass_callbacks {
  compute_W_fn compute_W;
  msvm_add_new_cut_fn add_new_cut;
  compute_output_fn compute_output;
  print_fn print;
};

// The weights and the cut buffer of the data's representation; returns the output W, whose data
// the state's W is, and sets the callbacks that match the representation.
mxArray* prepare_training(training_state& state, const settings& s, multiclass_callbacks& cb) {
  using namespace module_support;
  const std::uint64_t L = static_cast<std::uint64_t>(state.nDim) * state.nY;
  mxArray* W_out = mxCreateDoubleMatrix(state.nDim, state.nY, mxREAL);
  if (W_out == nullptr) fail(msg_no_memory_W);
  state.W = mxGetPr(W_out);
  state.oldW = allocate<double>(L, msg_no_memory_oldW);
  state.new_a = allocate<double>(L, msg_no_memory_new_a);
  cb = {msvm_full_compute_W, msvm_full_add_new_cut, msvm_full_compute_output, vesk_print_null};
  if (s.verb) {
    mexPrintf("Starting optimization:\n");
    cb.print = vesk_print;
  }
  if (mxIsSparse(state.data_X)) {
    allocate_sparse_cut_buffer(state, s.BufSize, msg_no_memory_sparse_A);
    cb.compute_W = msvm_sparse_compute_W;
    cb.add_new_cut = msvm_sparse_add_new_cut;
    cb.compute_output = msvm_sparse_compute_output;
  } else {
    state.full_A = allocate<double>(L * s.BufSize, msg_no_memory_full_A);
  }
  return W_out;
}

}  // namespace

void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
  using namespace module_support;
  const double t0 = get_time();
  if (nrhs < 2 || nrhs > 10) fail_with_usage(msg_wrong_arity, "veskmc_file");
  training_state& state = call_state();
  // Blocks of an earlier call that ended in an error were released by the host: forget them.
  reset_training_state(state);
  const char* path = path_argument(prhs[0]);
  const int verb = truncate_to_int(optional_scalar(nrhs, prhs, 9, 1));
  load_training_file(state, path, verb);
  const settings s = read_settings(state, nrhs, prhs, verb);
  state.nDim = static_cast<std::uint32_t>(mxGetM(state.data_X));
  check_problem(state, s);
  if (verb) print_settings(state, s);

  multiclass_callbacks cb{};
  mxArray* W_out = prepare_training(state, s, cb);
  timing t{get_time() - t0, 0.0};  // loading and preparation
  const msvm_callbacks callbacks{cb.compute_W, msvm_update_W, cb.add_new_cut, cb.compute_output,
                                 qsort_data,   cb.print,      &state};
  const vesk_stats result = msvm_vesk_solver(s.C, state.data_y, state.nY, state.nData, s, callbacks);
  check_solver_result(result);
  t.total_time = get_time() - t0;
  if (verb) print_training_report(state, result, t, s.TolRel, s.TolAbs, s.QPBound, s.MaxTime);

  state.W = nullptr;  // the data of W_out, which the caller receives
  release_training_state(state);
  store_output(nlhs, plhs, 0, W_out);
  store_output(nlhs, plhs, 1, create_training_stat(result, t, false));
}
