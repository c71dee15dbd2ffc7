#include "trainer.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <optional>
#include <type_traits>

#include "breakpoint_sort.h"
#include "data_callbacks.h"
#include "threaded_callbacks.h"
#include "training_state.h"
#include "training_steps.h"

namespace vesk {

namespace {

// ---- Messages -------------------------------------------------------------------------------------
constexpr const char* msg_bad_C = "The regularization constant C must be a finite positive number.";
constexpr const char* msg_bad_method = "The method must be 0 or 1.";
constexpr const char* msg_no_threads = "The number of threads must be at least 1.";
constexpr const char* msg_pool_in_settings = "The solver settings must not name a pool; the trainer sets it.";
constexpr const char* msg_forget_in_settings = "The solver settings must not set ForgetAfter; forget_after sets it.";
constexpr const char* msg_bad_forget_after = "forget_after must be -1 (the default of the workers), 0 or a positive number.";
constexpr const char* msg_no_matrix = "No examples: the matrix is missing.";
constexpr const char* msg_no_labels = "No labels.";
constexpr const char* msg_bad_count = "The number of examples used (%u) must be 1 .. %u, the examples of the matrix.";
constexpr const char* msg_bad_binary_label = "Example %u has label %.17g; the labels must be +1 or -1.";
constexpr const char* msg_bad_class_label = "Example %u has label %.17g; the labels must be class numbers 1 .. %u.";
constexpr const char* msg_constants_multiclass = "Per-example constants train binary problems only.";
constexpr const char* msg_product_too_large = "%s (%s = %llu) must be less than 2^32.";
constexpr const char* limit_W = "Matrix W";
constexpr const char* limit_W_product = "number of classes * dimensionality";
constexpr const char* limit_new_a = "Buffer new_a";
constexpr const char* limit_new_a_product = "number of threads * dimensionality";
constexpr const char* limit_full_A = "Cutting plane buffer full_A";
constexpr const char* limit_full_A_binary_product = "cache size * dimensionality";
constexpr const char* limit_full_A_multiclass_product = "number of classes * dimensionality * cache size";
constexpr const char* msg_no_W_binary = "Not enough memory for vector W.";
constexpr const char* msg_no_oldW_binary = "Not enough memory for vector oldW.";
constexpr const char* msg_no_W_multiclass = "Not enough memory for matrix W.";
constexpr const char* msg_no_oldW_multiclass = "Not enough memory for matrix oldW.";
constexpr const char* msg_no_A0 = "Not enough memory for vector A0.";
constexpr const char* msg_no_new_a = "Not enough memory for auxiliary cutting plane buffer new_a.";
constexpr const char* msg_no_sparse_A = "Not enough memory for cutting plane buffer sparse_A.";
constexpr const char* msg_no_full_A = "Not enough memory for cutting plane buffer full_A.";
constexpr const char* msg_no_labels_copy = "Not enough memory for the labels.";
constexpr const char* msg_no_team = "Not enough memory for threads structure.";
constexpr const char* msg_starting = "Starting optimization:\n";

// A training in progress: the state the data callbacks reach through user_data, and what the
// progress callback needs besides. The state comes first, so that the progress callback, handed
// the state's address, finds the run around it (a standard-layout record and its first member
// share their address).
struct training_run {
  training_state state;
  const training_parameters* parameters;
  training_result* result;
};
static_assert(std::is_standard_layout_v<training_run>);

training_run& run_of(void* user_data) { return *reinterpret_cast<training_run*>(static_cast<training_state*>(user_data)); }

void write_text(const output_sink& sink, vesk_message_kind kind, const char* text) {
  if (sink.write != nullptr)
    sink.write(kind, text, sink.context);
  else if (kind == vesk_message_kind::warning)
    vesk_warning("%s", text);
  else
    vesk_info("%s", text);
}

using message_buffer = std::array<char, message_size>;

// False after setting the message from a printf format.
bool refuse(message_buffer& message, const char* format, ...) __attribute__((format(printf, 2, 3)));
bool refuse(message_buffer& message, const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vsnprintf(message.data(), message.size(), format, args);
  va_end(args);
  return false;
}

// Every report goes to the caller's callback, then, when verbose, as a line to the sink.
void report_progress(vesk_stats stats, void* user_data) {
  const training_run& run = run_of(user_data);
  const training_parameters& p = *run.parameters;
  if (p.report != nullptr) p.report(stats, p.report_context);
  if (p.verbosity < 1) return;
  char line[progress_line_size];
  format_progress_line(line, sizeof line, stats, run.state.nData);
  write_text(p.sink, vesk_message_kind::progress, line);
}

// ---- Checks ----------------------------------------------------------------------------------------

bool problem_valid(const training_problem& problem, message_buffer& message) {
  if (problem.X == nullptr) return refuse(message, "%s", msg_no_matrix);
  if (problem.y == nullptr) return refuse(message, "%s", msg_no_labels);
  const auto columns = static_cast<std::uint32_t>(mxGetN(problem.X));
  if (problem.nData == 0 || problem.nData > columns) return refuse(message, msg_bad_count, problem.nData, columns);
  if (problem.nY > 0 && problem.C != nullptr) return refuse(message, "%s", msg_constants_multiclass);
  return true;
}

// The labels decide where the callbacks write (a class names a block of W), so they are checked
// here whatever the client has checked before.
bool labels_valid(const training_state& state, std::uint32_t nY, message_buffer& message) {
  if (nY == 0) {
    const std::uint32_t bad = first_non_binary_label(state);
    return bad == state.nData || refuse(message, msg_bad_binary_label, bad + 1, state.data_y[bad]);
  }
  std::uint32_t bad = first_invalid_class_label(state);
  for (std::uint32_t i = 0; i < bad; ++i) {
    if (state.data_y[i] > static_cast<double>(nY)) {
      bad = i;
      break;
    }
  }
  return bad == state.nData || refuse(message, msg_bad_class_label, bad + 1, state.data_y[bad], nY);
}

bool size_fits(message_buffer& message, const char* what, const char* product, std::uint64_t a, std::uint64_t b,
               std::uint64_t c = 1) {
  // A product beyond 64 bits is far beyond the limit; its 64-bit value still shows it too large.
  return product_below_2_32(a, b, c) ||
         refuse(message, msg_product_too_large, what, product, static_cast<unsigned long long>(a * b * c));
}

// The 32-bit positions into W and into the dense cut buffer, before anything is allocated.
bool sizes_fit(const training_state& state, std::uint32_t BufSize, message_buffer& message) {
  const bool dense = !mxIsSparse(state.data_X);
  if (state.nY == 0) return !dense || size_fits(message, limit_full_A, limit_full_A_binary_product, BufSize, state.nDim);
  return size_fits(message, limit_W, limit_W_product, state.nY, state.nDim) &&
         (!dense || size_fits(message, limit_full_A, limit_full_A_multiclass_product, state.nY, state.nDim, BufSize));
}

// ---- Set-up ----------------------------------------------------------------------------------------

template <typename T>
bool allocate(T*& buffer, std::uint64_t count, const char* text, message_buffer& message) {
  buffer = vesk_platform::calloc_array<T>(count > 0 ? count : 1);
  return buffer != nullptr || refuse(message, "%s", text);
}

// The labels (times the constants) in the state's own copy: the binary ones are folded into the
// columns once, so that every output is already a margin scaled by its constant.
bool take_labels(training_state& state, const training_problem& problem, message_buffer& message) {
  if (!allocate(state.data_y, state.nData, msg_no_labels_copy, message))
    return false;
  for (std::uint32_t i = 0; i < state.nData; ++i) state.data_y[i] = problem.y[i];
  return true;
}

void fold_binary(training_state& state, const double* C) {
  if (C != nullptr)
    for (std::uint32_t i = 0; i < state.nData; ++i) state.data_y[i] *= C[i];
  fold_labels_into_data(state);
}

// The first steps of every set-up: the problem in the state, its labels taken and checked, and the
// sizes of its buffers.
bool take_problem(training_state& state, const training_problem& problem, std::uint32_t BufSize,
                  message_buffer& message) {
  state.data_X = problem.X;
  if (!problem_valid(problem, message)) return false;
  state.nDim = static_cast<std::uint32_t>(mxGetM(problem.X));
  state.nData = problem.nData;
  state.nY = problem.nY;
  state.X0 = problem.nY == 0 ? problem.X0 : 0.0;
  return take_labels(state, problem, message) && labels_valid(state, problem.nY, message) &&
         sizes_fit(state, BufSize, message);
}

// The pool of the run: the caller's, or a team started with more than one thread asked for. Null
// when the run is serial, which it also is when the data fill only one slice.
std::optional<const parallel_training*> start_pool(std::optional<training_team>& team, const training_state& state,
                                                   const training_parameters& p, message_buffer& message) {
  const parallel_training* pool = p.pool;
  if (pool == nullptr && p.threads > 1) {
    const std::uint32_t classes = state.nY > 0 ? state.nY : 1;
    team.emplace(state, p.threads, classes, team_options{.print_slices = p.verbosity >= 1});
    if (!team->valid()) {
      refuse(message, "%s", msg_no_team);
      return std::nullopt;
    }
    pool = team->parallel();
  }
  if (pool == nullptr || pool->pool.slices() == 1) return nullptr;
  return pool;
}

// The weights, the scratch of the add callback (for a binary run `cut_blocks` blocks of nDim, one
// per slice that builds its part of a cut) and the cut buffer of the representation; then the
// binary labels and constants folded into the columns.
bool finish_set_up(training_state& state, const double* C, std::uint32_t BufSize, std::uint32_t cut_blocks,
                   message_buffer& message) {
  const bool binary = state.nY == 0;
  if (binary && !size_fits(message, limit_new_a, limit_new_a_product, cut_blocks, state.nDim)) return false;
  const std::uint64_t L = binary ? std::uint64_t{state.nDim} : std::uint64_t{state.nY} * state.nDim;
  const bool weights = binary ? allocate(state.W, L, msg_no_W_binary, message) &&
                                    allocate(state.oldW, L, msg_no_oldW_binary, message) &&
                                    allocate(state.A0, BufSize, msg_no_A0, message)
                              : allocate(state.W, L, msg_no_W_multiclass, message) &&
                                    allocate(state.oldW, L, msg_no_oldW_multiclass, message);
  if (!weights || !allocate(state.new_a, (binary ? cut_blocks : 1) * L, msg_no_new_a, message)) return false;
  state.BufSize = BufSize;
  const bool buffer = mxIsSparse(state.data_X) ? allocate(state.sparse_A.slots, BufSize, msg_no_sparse_A, message)
                                               : allocate(state.full_A, L * BufSize, msg_no_full_A, message);
  if (!buffer) return false;
  if (binary) fold_binary(state, C);
  return true;
}

// ---- Callbacks and solve -----------------------------------------------------------------------------

// The callbacks of the representation, on the state's pool when threaded. Dense cuts and their
// assembly stay on the calling thread; the outputs and the update of W run on the slices.
vesk_callbacks binary_callbacks_of(training_state& state, bool threaded, print_fn print) {
  const bool sparse = mxIsSparse(state.data_X);
  if (threaded && sparse)
    return {threaded_sparse_compute_W, threaded_update_W, threaded_sparse_add_new_cut, threaded_sparse_compute_output,
            qsort_data, print, &state, nullptr, forget_cuts};
  if (threaded)
    return {full_compute_W, threaded_update_W, full_add_new_cut, threaded_full_compute_output, qsort_data, print,
            &state, nullptr, forget_cuts};
  if (sparse)
    return {sparse_compute_W, update_W, sparse_add_new_cut, sparse_compute_output, qsort_data, print, &state, nullptr,
            forget_cuts};
  return {full_compute_W, update_W, full_add_new_cut, full_compute_output, qsort_data, print, &state, nullptr,
          forget_cuts};
}

msvm_callbacks multiclass_callbacks_of(training_state& state, bool threaded, print_fn print) {
  const bool sparse = mxIsSparse(state.data_X);
  if (threaded && sparse)
    return {threaded_msvm_sparse_compute_W, threaded_msvm_update_W, threaded_msvm_sparse_add_new_cut,
            threaded_msvm_sparse_compute_output, qsort_data, print, &state, msvm_forget_cuts};
  if (threaded)
    return {msvm_full_compute_W, threaded_msvm_update_W, msvm_full_add_new_cut, threaded_msvm_full_compute_output,
            qsort_data, print, &state, msvm_forget_cuts};
  if (sparse)
    return {msvm_sparse_compute_W, msvm_update_W, msvm_sparse_add_new_cut, msvm_sparse_compute_output, qsort_data,
            print, &state, msvm_forget_cuts};
  return {msvm_full_compute_W, msvm_update_W, msvm_full_add_new_cut, msvm_full_compute_output, qsort_data, print,
          &state, msvm_forget_cuts};
}

vesk_stats solve(training_state& state, const training_problem& problem, const training_parameters& p,
                 const vesk_settings& settings) {
  const bool threaded = settings.parallel != nullptr;
  if (state.nY > 0)
    return msvm_vesk_solver(p.C, state.data_y, state.nY, state.nData, settings,
                            multiclass_callbacks_of(state, threaded, report_progress));
  const vesk_callbacks cb = binary_callbacks_of(state, threaded, report_progress);
  return problem.C != nullptr ? svm_vesk_solver_difC(problem.C, state.nData, settings, cb)
                              : svm_vesk_solver(p.C, state.nData, settings, cb);
}

// The steps before the solve; false after the result's message.
bool prepare(training_run& run, const training_problem& problem, std::optional<training_team>& team,
             vesk_settings& settings) {
  training_state& state = run.state;
  const training_parameters& p = *run.parameters;
  message_buffer& message = run.result->message;
  if (!take_problem(state, problem, p.solver.BufSize, message)) return false;
  const std::optional<const parallel_training*> pool = start_pool(team, state, p, message);
  if (!pool) return false;
  const bool threaded = *pool != nullptr;
  // Each slice builds its part of a sparse cut in a block of its own; a dense cut is built in one.
  const std::uint32_t cut_blocks = threaded && mxIsSparse(state.data_X) ? (*pool)->pool.slices() : 1;
  if (!finish_set_up(state, problem.C, p.solver.BufSize, cut_blocks, message)) return false;
  settings.parallel = *pool;
  settings.ForgetAfter = forget_after_for(p.forget_after, threaded);
  state.parallel = *pool;
  return true;
}

}  // namespace

const char* check_parameters(const training_problem& problem, const training_parameters& parameters) {
  if (problem.C == nullptr && !(std::isfinite(parameters.C) && parameters.C > 0.0)) return msg_bad_C;
  if (parameters.solver.Method > 1) return msg_bad_method;
  if (parameters.pool == nullptr && parameters.threads < 1) return msg_no_threads;
  if (parameters.forget_after < -1) return msg_bad_forget_after;
  if (parameters.solver.parallel != nullptr) return msg_pool_in_settings;
  if (parameters.solver.ForgetAfter != 0) return msg_forget_in_settings;
  return nullptr;
}

training_result train_classifier(const training_problem& problem, const training_parameters& parameters) {
  training_result result;
  if (const char* reason = check_parameters(problem, parameters); reason != nullptr) {
    refuse(result.message, "%s", reason);
    return result;
  }
  training_run run{{}, &parameters, &result};
  training_state& state = run.state;
  std::optional<training_team> team;
  vesk_settings settings = parameters.solver;
  if (prepare(run, problem, team, settings)) {
    if (parameters.verbosity >= 2) write_text(parameters.sink, vesk_message_kind::progress, msg_starting);
    result.stats = solve(state, problem, parameters, settings);
    result.exitflag = result.stats.exitflag;
    result.W.reset(state.W);
    state.W = nullptr;
    result.W0 = state.W0;
    result.bias = state.X0 * state.W0;
  }
  // The matrix is the caller's. The team, declared after the run, goes before the state.
  state.parallel = nullptr;
  state.data_X = nullptr;
  return result;
}

bool set_up_serial_state(training_state& state, const training_problem& problem, std::uint32_t BufSize,
                         std::array<char, message_size>& message) {
  return take_problem(state, problem, BufSize, message) && finish_set_up(state, problem.C, BufSize, 1, message);
}

vesk_callbacks binary_callbacks(training_state& state, print_fn print) {
  return binary_callbacks_of(state, false, print);
}

msvm_callbacks multiclass_callbacks(training_state& state, print_fn print) {
  return multiclass_callbacks_of(state, false, print);
}

}  // namespace vesk
