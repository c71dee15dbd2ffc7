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
constexpr const char* msg_dense_threads = "Warning: Multi-thread support works currently only for sparse data.\n";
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

// False after setting the result's message from a printf format.
bool refuse(training_result& result, const char* format, ...) __attribute__((format(printf, 2, 3)));
bool refuse(training_result& result, const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vsnprintf(result.message.data(), result.message.size(), format, args);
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

bool problem_valid(const training_problem& problem, training_result& result) {
  if (problem.X == nullptr) return refuse(result, "%s", msg_no_matrix);
  if (problem.y == nullptr) return refuse(result, "%s", msg_no_labels);
  const auto columns = static_cast<std::uint32_t>(mxGetN(problem.X));
  if (problem.nData == 0 || problem.nData > columns) return refuse(result, msg_bad_count, problem.nData, columns);
  if (problem.nY > 0 && problem.C != nullptr) return refuse(result, "%s", msg_constants_multiclass);
  return true;
}

// The labels decide where the callbacks write (a class names a block of W), so they are checked
// here whatever the client has checked before.
bool labels_valid(const training_state& state, std::uint32_t nY, training_result& result) {
  if (nY == 0) {
    const std::uint32_t bad = first_non_binary_label(state);
    return bad == state.nData || refuse(result, msg_bad_binary_label, bad + 1, state.data_y[bad]);
  }
  std::uint32_t bad = first_invalid_class_label(state);
  for (std::uint32_t i = 0; i < bad; ++i) {
    if (state.data_y[i] > static_cast<double>(nY)) {
      bad = i;
      break;
    }
  }
  return bad == state.nData || refuse(result, msg_bad_class_label, bad + 1, state.data_y[bad], nY);
}

bool size_fits(training_result& result, const char* what, const char* product, std::uint64_t a, std::uint64_t b,
               std::uint64_t c = 1) {
  // A product beyond 64 bits is far beyond the limit; its 64-bit value still shows it too large.
  return product_below_2_32(a, b, c) ||
         refuse(result, msg_product_too_large, what, product, static_cast<unsigned long long>(a * b * c));
}

// The 32-bit positions into W and into the dense cut buffer, before anything is allocated.
bool sizes_fit(const training_state& state, const training_parameters& p, training_result& result) {
  const bool dense = !mxIsSparse(state.data_X);
  const std::uint32_t BufSize = p.solver.BufSize;
  if (state.nY == 0) return !dense || size_fits(result, limit_full_A, limit_full_A_binary_product, BufSize, state.nDim);
  return size_fits(result, limit_W, limit_W_product, state.nY, state.nDim) &&
         (!dense || size_fits(result, limit_full_A, limit_full_A_multiclass_product, state.nY, state.nDim, BufSize));
}

// ---- Set-up ----------------------------------------------------------------------------------------

template <typename T>
bool allocate(T*& buffer, std::uint64_t count, const char* message, training_result& result) {
  buffer = vesk_platform::calloc_array<T>(count > 0 ? count : 1);
  return buffer != nullptr || refuse(result, "%s", message);
}

// The labels (times the constants) in the state's own copy: the binary ones are folded into the
// columns once, so that every output is already a margin scaled by its constant.
bool take_labels(training_state& state, const training_problem& problem, training_result& result) {
  if (!allocate(state.data_y, state.nData, msg_no_labels_copy, result))
    return false;
  for (std::uint32_t i = 0; i < state.nData; ++i) state.data_y[i] = problem.y[i];
  return true;
}

void fold_binary(training_state& state, const double* C) {
  if (C != nullptr)
    for (std::uint32_t i = 0; i < state.nData; ++i) state.data_y[i] *= C[i];
  fold_labels_into_data(state);
}

// The pool of the run: the caller's, or a team started for sparse data with more than one thread
// asked for. Null when the run is serial, which it also is when the data fill only one slice.
std::optional<const parallel_training*> start_pool(std::optional<training_team>& team, const training_state& state,
                                                   const training_parameters& p, training_result& result) {
  const parallel_training* pool = p.pool;
  if (pool == nullptr && p.threads > 1) {
    if (!mxIsSparse(state.data_X)) {
      if (p.verbosity >= 2) write_text(p.sink, vesk_message_kind::warning, msg_dense_threads);
      return nullptr;
    }
    team.emplace(state, p.threads, state.nY > 0 ? state.nY : 1, p.verbosity >= 1);
    if (!team->valid()) {
      refuse(result, "%s", msg_no_team);
      return std::nullopt;
    }
    pool = team->parallel();
  }
  if (pool == nullptr || !mxIsSparse(state.data_X) || pool->pool.slices() == 1) return nullptr;
  return pool;
}

// The weights and the scratch of the add callback (for a binary threaded run one block of nDim per
// slice, in which that slice builds its part of a cut), and the cut buffer of the representation.
bool allocate_buffers(training_state& state, std::uint32_t BufSize, std::uint32_t slices, training_result& result) {
  const bool binary = state.nY == 0;
  const std::uint64_t L = binary ? std::uint64_t{state.nDim} : std::uint64_t{state.nY} * state.nDim;
  const bool weights = binary ? allocate(state.W, L, msg_no_W_binary, result) &&
                                    allocate(state.oldW, L, msg_no_oldW_binary, result) &&
                                    allocate(state.A0, BufSize, msg_no_A0, result)
                              : allocate(state.W, L, msg_no_W_multiclass, result) &&
                                    allocate(state.oldW, L, msg_no_oldW_multiclass, result);
  if (!weights || !allocate(state.new_a, (binary ? slices : 1) * L, msg_no_new_a, result)) return false;
  state.BufSize = BufSize;
  if (!mxIsSparse(state.data_X)) return allocate(state.full_A, L * BufSize, msg_no_full_A, result);
  return allocate(state.sparse_A.cut_nnz, BufSize, msg_no_sparse_A, result) &&
         allocate(state.sparse_A.cut_indices, BufSize, msg_no_sparse_A, result) &&
         allocate(state.sparse_A.cut_values, BufSize, msg_no_sparse_A, result);
}

// ---- Solve -------------------------------------------------------------------------------------------

vesk_stats solve_binary(training_state& state, const training_problem& problem, const training_parameters& p,
                        const vesk_settings& settings) {
  const bool threaded = settings.parallel != nullptr;
  vesk_callbacks cb{full_compute_W, update_W, full_add_new_cut, full_compute_output, qsort_data, report_progress,
                    &state};
  if (threaded)
    cb = {threaded_sparse_compute_W, threaded_update_W, threaded_sparse_add_new_cut, threaded_sparse_compute_output,
          qsort_data, report_progress, &state};
  else if (mxIsSparse(state.data_X))
    cb = {sparse_compute_W, update_W, sparse_add_new_cut, sparse_compute_output, qsort_data, report_progress, &state};
  return problem.C != nullptr ? svm_vesk_solver_difC(problem.C, state.nData, settings, cb)
                              : svm_vesk_solver(p.C, state.nData, settings, cb);
}

vesk_stats solve_multiclass(training_state& state, const training_parameters& p, const vesk_settings& settings) {
  const bool threaded = settings.parallel != nullptr;
  msvm_callbacks cb{msvm_full_compute_W, msvm_update_W, msvm_full_add_new_cut, msvm_full_compute_output,
                    qsort_data, report_progress, &state};
  if (threaded)
    cb = {threaded_msvm_sparse_compute_W, threaded_msvm_update_W, threaded_msvm_sparse_add_new_cut,
          threaded_msvm_sparse_compute_output, qsort_data, report_progress, &state};
  else if (mxIsSparse(state.data_X))
    cb = {msvm_sparse_compute_W, msvm_update_W, msvm_sparse_add_new_cut, msvm_sparse_compute_output, qsort_data,
          report_progress, &state};
  return msvm_vesk_solver(p.C, state.data_y, state.nY, state.nData, settings, cb);
}

// The steps before the solve; false after the result's message.
bool prepare(training_run& run, const training_problem& problem, std::optional<training_team>& team,
             vesk_settings& settings) {
  training_state& state = run.state;
  const training_parameters& p = *run.parameters;
  training_result& result = *run.result;
  if (!take_labels(state, problem, result) || !labels_valid(state, problem.nY, result) ||
      !sizes_fit(state, p, result))
    return false;
  const std::optional<const parallel_training*> pool = start_pool(team, state, p, result);
  if (!pool) return false;
  const std::uint32_t slices = *pool != nullptr ? (*pool)->pool.slices() : 1;
  if (state.nY == 0 && !size_fits(result, limit_new_a, limit_new_a_product, slices, state.nDim)) return false;
  if (!allocate_buffers(state, p.solver.BufSize, slices, result)) return false;
  if (state.nY == 0) fold_binary(state, problem.C);
  settings.parallel = *pool;
  state.parallel = *pool;
  return true;
}

}  // namespace

const char* check_parameters(const training_problem& problem, const training_parameters& parameters) {
  if (problem.C == nullptr && !(std::isfinite(parameters.C) && parameters.C > 0.0)) return msg_bad_C;
  if (parameters.solver.Method > 1) return msg_bad_method;
  if (parameters.pool == nullptr && parameters.threads < 1) return msg_no_threads;
  if (parameters.solver.parallel != nullptr) return msg_pool_in_settings;
  return nullptr;
}

training_result train_classifier(const training_problem& problem, const training_parameters& parameters) {
  training_result result;
  if (const char* reason = check_parameters(problem, parameters); reason != nullptr) {
    refuse(result, "%s", reason);
    return result;
  }
  if (!problem_valid(problem, result)) return result;
  training_run run{{}, &parameters, &result};
  training_state& state = run.state;
  state.data_X = problem.X;
  state.nDim = static_cast<std::uint32_t>(mxGetM(problem.X));
  state.nData = problem.nData;
  state.nY = problem.nY;
  state.X0 = problem.nY == 0 ? problem.X0 : 0.0;
  std::optional<training_team> team;
  vesk_settings settings = parameters.solver;
  if (prepare(run, problem, team, settings)) {
    if (parameters.verbosity >= 2) write_text(parameters.sink, vesk_message_kind::progress, msg_starting);
    result.stats = state.nY == 0 ? solve_binary(state, problem, parameters, settings)
                                 : solve_multiclass(state, parameters, settings);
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

}  // namespace vesk
