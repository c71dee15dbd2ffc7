// [W,W0,stat] = veskbin_file(dataFile, X0, C, Method, TolRel, TolAbs, QPBound, BufSize, nExamples,
// MaxTime, verb): trains a two-class linear SVM f(x) = W'x + W0 from an SVM^light file, with one
// regularization constant or one per example; W0 is X0 times the weight of the bias feature.
//
// The output W is the training state's weight vector itself, so the trained rule needs no copy.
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
constexpr const char* msg_C_length = "Length of the vector C less than the number of examples.";
constexpr const char* msg_C_type = "Argument C must be a full real double array.";
constexpr const char* msg_C_element =
    "Element %u of C is %.17g; the regularization constants must be non-negative finite numbers.";
constexpr const char* msg_bad_label = "Line %u of the input file has label %.17g; the labels must be +1 or -1.";
constexpr const char* msg_no_memory_W = "Not enough memory for vector W.";
constexpr const char* msg_no_memory_oldW = "Not enough memory for vector oldW.";
constexpr const char* msg_no_memory_A0 = "Not enough memory for vector A0.";
constexpr const char* msg_no_memory_new_a = "Not enough memory for auxiliary cutting plane buffer new_a.";
constexpr const char* msg_no_memory_sparse_A = "Not enough memory for cutting plane buffer sparse_A.";
constexpr const char* msg_no_memory_full_A = "Not enough memory for cutting plane buffer full_A.";

struct settings : module_support::solver_settings {
  const double* vec_C;  // one constant per example, or null for the single constant C
  double C;
  int verb;
};

// The inputs after the training file (which sets nDim and the number of examples) has been loaded.
settings read_settings(training_state& state, int nrhs, const mxArray* prhs[], int verb) {
  using namespace module_support;
  settings s{};
  s.verb = verb;
  state.X0 = required_scalar(prhs[1], "X0");
  const mxArray* C = prhs[2];
  check_not_empty(C, "C");
  const std::size_t C_length = vector_length(C);
  if (C_length > 1) {
    if (!is_full_double(C)) fail(msg_C_type);
    s.vec_C = mxGetPr(C);
  } else {
    s.C = regularization_constant(mxGetScalar(C));
  }
  static_cast<solver_settings&>(s) = read_solver_settings(state, nrhs, prhs, 3);
  if (s.vec_C != nullptr && C_length < state.nData) fail(msg_C_length);
  return s;
}

// Labels must be +1 or -1 and per-example constants non-negative and finite, so that the folded
// data describe the problem the solver is meant to minimise; and the dense cut buffer must fit its
// 32-bit positions. Checked before anything is allocated.
void check_problem(training_state& state, const settings& s) {
  using namespace module_support;
  if (!mxIsSparse(state.data_X)) check_size("Cutting plane buffer full_A", "BufSize x nDim", s.BufSize, state.nDim);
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

// The weights, the bias and the scratch of the add callback; returns the output W, whose data the
// state's W is.
mxArray* allocate_buffers(training_state& state, const settings& s) {
  using namespace module_support;
  mxArray* W_out = mxCreateDoubleMatrix(state.nDim, 1, mxREAL);
  if (W_out == nullptr) fail(msg_no_memory_W);
  state.W = mxGetPr(W_out);
  state.oldW = allocate<double>(state.nDim, msg_no_memory_oldW);
  state.W0 = state.oldW0 = 0.0;
  state.A0 = allocate<double>(s.BufSize, msg_no_memory_A0);
  state.new_a = allocate<double>(state.nDim, msg_no_memory_new_a);
  return W_out;
}

struct binary_callbacks {
  compute_W_fn compute_W;
  add_new_cut_fn add_new_cut;
  compute_output_fn compute_output;
  print_fn print;
};

// Folds the constants and labels into the data and allocates the cut buffer of the data's
// representation; returns the callbacks that match it.
binary_callbacks prepare_training(training_state& state, const settings& s) {
  using namespace module_support;
  if (s.vec_C != nullptr)
    for (std::uint32_t i = 0; i < state.nData; ++i) state.data_y[i] *= s.vec_C[i];
  binary_callbacks cb{full_compute_W, full_add_new_cut, full_compute_output, vesk_print_null};
  if (s.verb) {
    mexPrintf("Starting optimization:\n");
    cb.print = vesk_print;
  }
  fold_labels_into_data(state);
  if (mxIsSparse(state.data_X)) {
    allocate_sparse_cut_buffer(state, s.BufSize, msg_no_memory_sparse_A);
    cb.compute_W = sparse_compute_W;
    cb.add_new_cut = sparse_add_new_cut;
    cb.compute_output = sparse_compute_output;
  } else {
    state.full_A = allocate<double>(static_cast<std::uint64_t>(s.BufSize) * state.nDim, msg_no_memory_full_A);
  }
  return cb;
}

vesk_stats solve(training_state& state, const settings& s, const binary_callbacks& cb) {
  const vesk_callbacks callbacks{cb.compute_W, update_W, cb.add_new_cut, cb.compute_output, qsort_data, cb.print, &state};
  if (s.vec_C != nullptr) return svm_vesk_solver_difC(s.vec_C, state.nData, s, callbacks);
  return svm_vesk_solver(s.C, state.nData, s, callbacks);
}

}  // namespace

void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
  using namespace module_support;
  const double t0 = get_time();
  if (nrhs < 3 || nrhs > 11) fail_with_usage(msg_wrong_arity, "veskbin_file");
  training_state& state = call_state();
  // Blocks of an earlier call that ended in an error were released by the host: forget them.
  reset_training_state(state);
  const int verb = truncate_to_int(optional_scalar(nrhs, prhs, 10, 1));
  const char* path = path_argument(prhs[0]);
  load_training_file(state, path, verb);
  state.nDim = static_cast<std::uint32_t>(mxGetM(state.data_X));
  const settings s = read_settings(state, nrhs, prhs, verb);
  check_problem(state, s);
  if (verb) print_settings(state, s);

  mxArray* W_out = allocate_buffers(state, s);
  const binary_callbacks cb = prepare_training(state, s);
  timing t{get_time() - t0, 0.0};  // loading and preparation
  const vesk_stats result = solve(state, s, cb);
  check_solver_result(result);
  t.total_time = get_time() - t0;
  if (verb) print_training_report(state, result, t, s.TolRel, s.TolAbs, s.QPBound, s.MaxTime);

  // The bias of the rule, X0*W0, as veskbin's model file holds it: f(x) = W'x + bias.
  const double bias = state.X0 * state.W0;
  state.W = nullptr;  // the data of W_out, which the caller receives
  release_training_state(state);
  store_output(nlhs, plhs, 0, W_out);
  store_output(nlhs, plhs, 1, mxCreateDoubleScalar(bias));
  store_output(nlhs, plhs, 2, create_training_stat(result, t, true));
}
