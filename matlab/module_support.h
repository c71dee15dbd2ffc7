// Steps shared by the MATLAB modules: reading and checking inputs and storing outputs; for the two
// training modules also the start of a call (its state, verb and training file), the solver's
// settings, the training through the library's trainer, the statistics structure and the report.
// Public MEX API only, so that the modules build with any MEX host.
//
// An error ends the call through mexErrMsgTxt, which does not return: the host releases every block
// from mxCalloc and every array not stored in plhs. Nothing here keeps memory outside those two
// kinds, so an aborted call leaks nothing whatever way the host unwinds it.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "libvesk.h"
#include "mex.h"
#include "svmlight_loader.h"
#include "trainer.h"
#include "training_state.h"
#include "training_steps.h"

namespace module_support {

// The sink of the modules' library calls: the build's default, the MATLAB console (mexPrintf).
inline constexpr output_sink console{};

// The training state of the module's calls. The host releases every block of a call that ends in
// an error, so the state forgets them first (fail), and again at the start of every call in case
// the host itself ended the last one: nothing is freed twice.
inline training_state& call_state() {
  static training_state state;
  return state;
}

// Ends the call with `text` as the error.
[[noreturn]] inline void fail(const char* text) {
  reset_training_state(call_state());
  mexErrMsgTxt(text);
  std::abort();  // not reached: mexErrMsgTxt does not return
}

// Ends the call with a formatted message, of any length (a path may be long): its block comes from
// mxCalloc, which the host releases with the call.
[[noreturn]] inline void failf(const char* format, ...) {
  va_list args;
  va_list again;
  va_start(args, format);
  va_copy(again, args);
  const int length = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  char* message = length >= 0 ? static_cast<char*>(mxCalloc(static_cast<std::size_t>(length) + 1, 1)) : nullptr;
  if (message != nullptr) std::vsnprintf(message, static_cast<std::size_t>(length) + 1, format, again);
  va_end(again);
  fail(message != nullptr ? message : format);
}

// Ends a call with the wrong number of inputs: `reason`, then the module's help text as the host's
// `help` gives it from the .m file beside the module, the one copy of the text.
[[noreturn]] inline void fail_with_usage(const char* reason, const char* module) {
  mxArray* name = mxCreateString(module);
  mxArray* text = nullptr;
  const char* help = nullptr;
  if (name != nullptr && mexCallMATLAB(1, &text, 1, &name, "help") == 0 && text != nullptr)
    help = mxArrayToString(text);
  if (help == nullptr) fail(reason);
  failf("%s\n\n%s", reason, help);
}

// A double truncated toward zero into [lo, hi]; NaN gives 0. A plain cast is undefined beyond the
// target's range.
inline double truncate_into(double v, double lo, double hi) {
  if (std::isnan(v)) return 0.0;
  const double t = std::trunc(v);
  return t < lo ? lo : (t > hi ? hi : t);
}
inline int truncate_to_int(double v) { return static_cast<int>(truncate_into(v, INT32_MIN, INT32_MAX)); }

// The number of output slots that the host provides: one even when no output was requested.
inline int output_slots(int nlhs) { return nlhs > 1 ? nlhs : 1; }

// Stores `value` in slot i when the host provides it, else releases it.
inline void store_output(int nlhs, mxArray* plhs[], int i, mxArray* value) {
  if (i < output_slots(nlhs))
    plhs[i] = value;
  else
    mxDestroyArray(value);
}

// Only a full, real double array may have its data read as doubles: the data of another class
// holds fewer bytes per element, that of a sparse array only the stored entries.
inline bool is_full_double(const mxArray* a) { return mxIsDouble(a) && !mxIsSparse(a) && !mxIsComplex(a); }

// The length of a vector input: the larger of its two dimensions, 0 for an empty array (whose
// larger dimension may be non-zero while it holds no element).
inline std::size_t vector_length(const mxArray* a) {
  if (mxIsEmpty(a)) return 0;
  const std::size_t m = mxGetM(a), n = mxGetN(a);
  return m > n ? m : n;
}

// The first input as a NUL-terminated path in a block of its length + 1.
inline char* path_argument(const mxArray* a) {
  if (!mxIsChar(a)) fail("First input argument must be of type string.");
  const std::size_t size = mxGetNumberOfElements(a) + 1;
  char* path = static_cast<char*>(mxCalloc(size, 1));
  if (path == nullptr || mxGetString(a, path, size) != 0) fail("Could not convert first input argument to string.");
  return path;
}

// Input i (0-based) read as a double, or `fallback` when it is not given or is empty.
inline double optional_scalar(int nrhs, const mxArray* prhs[], int i, double fallback) {
  if (i >= nrhs || mxIsEmpty(prhs[i])) return fallback;
  return mxGetScalar(prhs[i]);
}

// Ends the call when the required input `name` is empty.
inline void check_not_empty(const mxArray* a, const char* name) {
  if (mxIsEmpty(a)) failf("Argument %s must not be empty.", name);
}

// A required scalar input.
inline double required_scalar(const mxArray* a, const char* name) {
  check_not_empty(a, name);
  return mxGetScalar(a);
}

// The number of examples to train on: all `available` when input i is not given or is infinite,
// else its value truncated; 0 or more than available ends the call.
inline std::uint32_t examples_to_use(int nrhs, const mxArray* prhs[], int i, std::size_t available) {
  const double requested = optional_scalar(nrhs, prhs, i, mxGetInf());
  const double n = mxIsInf(requested) ? static_cast<double>(available) : truncate_into(requested, 0, 4294967295.0);
  if (n < 1 || n > static_cast<double>(available)) fail("Improper value of argument nData.");
  return static_cast<std::uint32_t>(n);
}

// A zeroed block of `count` elements, at least one, so that an empty data set is not mistaken for
// an allocation failure; ends the call with `message` when the host has no memory.
template <typename T>
T* allocate(std::uint64_t count, const char* message) {
  T* block = static_cast<T*>(mxCalloc(count > 0 ? count : 1, sizeof(T)));
  if (block == nullptr) fail(message);
  return block;
}

// Ends the call unless the buffer `what` of a*b*c elements fits the 32-bit positions into it.
inline void check_size(const char* what, const char* product, std::uint64_t a, std::uint64_t b, std::uint64_t c = 1) {
  if (!product_below_2_32(a, b, c))
    failf("%s (%s = %.0f) must be less than 2^32.", what, product,
         static_cast<double>(a) * static_cast<double>(b) * static_cast<double>(c));
}

// ---- Training modules ---------------------------------------------------------------------------

// What both training modules take: the solver settings, in this order from input `first` on
// (Method, TolRel, TolAbs, QPBound, BufSize, nExamples stored in nData, and MaxTime), the one
// constant C and verb.
struct solver_settings : vesk_settings {
  double C = 0.0;
  int verb = 1;
};

inline solver_settings read_solver_settings(training_state& state, int nrhs, const mxArray* prhs[], int first) {
  solver_settings s{};
  s.Method = static_cast<std::uint8_t>(truncate_to_int(optional_scalar(nrhs, prhs, first, 1)));
  s.TolRel = optional_scalar(nrhs, prhs, first + 1, 0.01);
  s.TolAbs = optional_scalar(nrhs, prhs, first + 2, 0.0);
  s.QPBound = optional_scalar(nrhs, prhs, first + 3, 0.0);
  // A buffer without room for the first cut would be written out of bounds.
  const int BufSize = truncate_to_int(optional_scalar(nrhs, prhs, first + 4, 2000));
  if (BufSize < 1) fail("Improper value of argument BufSize.");
  s.BufSize = static_cast<std::uint32_t>(BufSize);
  state.nData = examples_to_use(nrhs, prhs, first + 5, mxGetN(state.data_X));
  s.MaxTime = optional_scalar(nrhs, prhs, first + 6, mxGetInf());
  s.interrupted = vesk_platform::host_interrupt_pending;
  return s;
}

// Loads the training file into data_X and data_y (the loader prints its reason on failure, the
// message names the file).
inline void load_training_file(training_state& state, const char* path, int verb) {
  if (load_svmlight_file(state, path, verb, console) == -1 || state.data_X == nullptr || state.data_y == nullptr)
    failf("Cannot load input file %s.", path);
}

// The start of a training module's call: min_inputs .. max_inputs inputs (else the usage of
// `module`), the call's state freed of an earlier call's blocks (the host released them), the last
// input verb (default 1) and the training file of the first loaded, nDim set. The call's state.
inline training_state& start_training_call(int nrhs, const mxArray* prhs[], int min_inputs, int max_inputs,
                                           const char* module, const char* arity_message, int& verb) {
  if (nrhs < min_inputs || nrhs > max_inputs) fail_with_usage(arity_message, module);
  training_state& state = call_state();
  reset_training_state(state);
  verb = truncate_to_int(optional_scalar(nrhs, prhs, max_inputs - 1, 1));
  const char* path = path_argument(prhs[0]);
  load_training_file(state, path, verb);
  state.nDim = static_cast<std::uint32_t>(mxGetM(state.data_X));
  return state;
}

// A regularization constant must be a positive number: zero, NaN or infinity would make the
// objective meaningless or the solver's arithmetic invalid.
inline double regularization_constant(double C) {
  if (!(C > 0.0 && std::isfinite(C))) fail("Argument C must be a positive finite number.");
  return C;
}

// The percentage of stored entries in the loaded matrix (every element of a dense one: not every
// host answers mxGetNzmax for a dense array).
inline double density_percent(const training_state& state) {
  const std::size_t stored = mxIsSparse(state.data_X) ? mxGetNzmax(state.data_X) : mxGetNumberOfElements(state.data_X);
  return 100.0 * static_cast<double>(stored) / (static_cast<double>(mxGetN(state.data_X)) * static_cast<double>(state.nDim));
}

// A run that the solver ended as a failure returns no rule: the call ends with its reason. The
// solver has printed it when it knows one (overflowing numbers); a run that stops before its first
// iteration could not allocate the solver's buffers. An interrupted run lets go of its blocks and
// raises the host's interrupt, as the host's own functions do on Ctrl-C.
inline void check_solver_result(const vesk_stats& r) {
  if (r.exitflag == vesk_exit_interrupted) {
    reset_training_state(call_state());  // the host releases the blocks of the call
    vesk_platform::act_on_host_interrupt();
    fail("Training interrupted.");  // should the host have no interrupt to raise after all
  }
  if (r.exitflag != vesk_exit_failure) return;
  if (r.nIter == 0) fail("Not enough memory for the solver.");
  failf("The solver failed in iteration %u.", static_cast<unsigned>(r.nIter));
}

struct timing {
  double init_time;
  double total_time;
};

// Trains the problem of the call's state with the module's settings (verb 1 prints the heading and
// a line per iteration): the refusal or the solver's failure ends the call. The timing counts the
// loading and the set-up before the solver as init_time.
inline vesk::training_result train(const vesk::training_problem& problem, const solver_settings& s, double t0,
                                   timing& t) {
  vesk::training_parameters p;
  p.C = s.C;
  p.solver = s;
  p.verbosity = s.verb ? 2 : 0;
  vesk::training_result result = vesk::train_classifier(problem, p);
  if (result.refused()) fail(result.message.data());
  check_solver_result(result.stats);
  t.total_time = get_time() - t0;
  t.init_time = t.total_time - result.stats.vesk_time;
  return result;
}

// The trained weights as an nDim x columns output.
inline mxArray* weights_output(const vesk::training_result& result, std::uint32_t nDim, std::uint32_t columns) {
  mxArray* W = mxCreateDoubleMatrix(nDim, columns, mxREAL);
  if (W == nullptr) fail("Not enough memory for the output W.");
  std::copy_n(result.W.get(), std::size_t{nDim} * columns, mxGetPr(W));
  return W;
}

// The report after training: stopping condition, timing block and training error.
inline void print_training_report(const training_state& state, const vesk_stats& r, const timing& t,
                                  const vesk_settings& s) {
  print_stopping_condition(console, r, s.TolRel, s.TolAbs, s.QPBound, s.MaxTime);
  mexPrintf(
      "Timing statistics:\n   init_time      : %f[s]\n   qp_solver_time : %f[s]\n   sort_time      : %f[s]\n"
      "   output_time    : %f[s]\n   add_time       : %f[s]\n   w_time         : %f[s]\n"
      "   print_time     : %f[s]\n   vesk_time      : %f[s]\n   total_time     : %f[s]\n",
      t.init_time, r.qp_solver_time, r.sort_time, r.output_time, r.add_time, r.w_time, r.print_time, r.vesk_time,
      t.total_time);
  mexPrintf("Training error: %.4f%%\n", 100.0 * static_cast<double>(r.nTrnErrors) / static_cast<double>(state.nData));
}

struct stat_field {
  const char* name;
  double value;
};

// A 1 by 1 structure of double fields, created in the order given.
inline mxArray* create_stat(const stat_field* fields, int count) {
  const char* names[32];
  for (int i = 0; i < count; ++i) names[i] = fields[i].name;
  const mwSize dims[2] = {1, 1};
  mxArray* stat = mxCreateStructArray(2, dims, count, names);
  for (int i = 0; i < count; ++i) mxSetField(stat, 0, fields[i].name, mxCreateDoubleScalar(fields[i].value));
  return stat;
}

// The statistics structure of the training modules, fields in this order; print_time only
// `with_print_time`.
inline mxArray* create_training_stat(const vesk_stats& r, const timing& t, bool with_print_time) {
  stat_field fields[] = {{"nTrnErrors", static_cast<double>(r.nTrnErrors)},
                         {"Q_P", r.Q_P},
                         {"Q_D", r.Q_D},
                         {"nIter", static_cast<double>(r.nIter)},
                         {"nCutPlanes", static_cast<double>(r.nCutPlanes)},
                         {"exitflag", static_cast<double>(r.exitflag)},
                         {"init_time", t.init_time},
                         {"output_time", r.output_time},
                         {"sort_time", r.sort_time},
                         {"qp_solver_time", r.qp_solver_time},
                         {"add_time", r.add_time},
                         {"w_time", r.w_time},
                         {"vesk_time", r.vesk_time},
                         {"total_time", t.total_time},
                         {"print_time", r.print_time}};
  constexpr int count = sizeof fields / sizeof fields[0];
  if (!with_print_time) return create_stat(fields, count - 1);
  // print_time goes between w_time and vesk_time.
  const stat_field print_time = fields[count - 1];
  for (int i = count - 1; i > 12; --i) fields[i] = fields[i - 1];
  fields[12] = print_time;
  return create_stat(fields, count);
}

}  // namespace module_support
