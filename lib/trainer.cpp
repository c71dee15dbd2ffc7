#include "trainer.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <algorithm>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <type_traits>

#include "breakpoint_sort.h"
#include "data_callbacks.h"
#include "rank_callbacks.h"
#include "rank_combiner.h"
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
constexpr const char* msg_bad_plane_memory = "plane_memory must be -1 (the default), 0 or a positive number of megabytes.";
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
constexpr const char* msg_no_example_sets = "Not enough memory for the example sets of the cutting planes.";
constexpr const char* msg_no_sparse_A = "Not enough memory for cutting plane buffer sparse_A.";
constexpr const char* msg_no_full_A = "Not enough memory for cutting plane buffer full_A.";
constexpr const char* msg_no_labels_copy = "Not enough memory for the labels.";
constexpr const char* msg_no_team = "Not enough memory for threads structure.";
constexpr const char* msg_ranks_multiclass = "The ranks' exchange trains binary problems only.";
constexpr const char* msg_ranks_interrupt = "A training over ranks cannot be interrupted: the ranks would have to stop together.";
constexpr const char* msg_constants_on_path = "A path trains one C after another; per-example constants have none.";
constexpr const char* msg_other_problem = "A path trains the problem and cache size of its first run only.";
constexpr const char* msg_no_path = "Not enough memory for the path's training state.";
constexpr const char* msg_no_planes = "Not enough memory for the path's cutting planes.";
constexpr const char* msg_starting = "Starting optimization:\n";

// A training in progress: the state the data callbacks reach through user_data, and what the
// progress callback needs besides. The state comes first, so that the progress callback, handed
// the state's address, finds the run around it (a standard-layout record and its first member
// share their address).
struct training_run {
  training_state state;
  const training_parameters* parameters = nullptr;
  const vesk_rank_level* ranks = nullptr;  // a level of more than one rank, else null
  std::uint32_t all_examples = 0;          // of all ranks, which the progress lines count
};
static_assert(std::is_standard_layout_v<training_run>);

training_run& run_of(void* user_data) { return *reinterpret_cast<training_run*>(static_cast<training_state*>(user_data)); }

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
  format_progress_line(line, sizeof line, stats, run.all_examples);
  vesk_write(p.sink, vesk_message_kind::progress, line);
}

// ---- Checks ----------------------------------------------------------------------------------------

// A rank's share of the examples may be empty; a training of its own needs one example at least.
bool problem_valid(const training_problem& problem, bool ranked, message_buffer& message) {
  if (problem.X == nullptr) return refuse(message, "%s", msg_no_matrix);
  if (problem.y == nullptr && problem.nData > 0) return refuse(message, "%s", msg_no_labels);
  const auto columns = static_cast<std::uint32_t>(mxGetN(problem.X));
  if ((problem.nData == 0 && !ranked) || problem.nData > columns)
    return refuse(message, msg_bad_count, problem.nData, columns);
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

// The scratch of a binary add: one block of nDim per slice that builds its part of a cut.
bool cut_scratch_fits(const training_state& state, std::uint32_t cut_blocks, message_buffer& message) {
  return state.nY > 0 || size_fits(message, limit_new_a, limit_new_a_product, cut_blocks, state.nDim);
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
bool take_problem(training_state& state, const training_problem& problem, bool ranked, std::uint32_t BufSize,
                  message_buffer& message) {
  state.data_X = problem.X;
  if (!problem_valid(problem, ranked, message)) return false;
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
    team.emplace(state, p.threads, classes,
                 team_options{.start_workers = p.start_workers, .print_slices = p.verbosity >= 1, .output = p.sink});
    if (!team->valid()) {
      refuse(message, "%s", msg_no_team);
      return std::nullopt;
    }
    pool = team->parallel();
  }
  if (pool == nullptr || pool->pool.slices() == 1) return nullptr;
  return pool;
}

// The bytes that the cuts kept by their components may take (training_parameters::plane_memory).
std::uint64_t plane_budget_of(const training_state& state, std::int64_t plane_memory) {
  constexpr std::uint64_t megabyte = 1u << 20;
  if (plane_memory == -1) {
    const mwIndex* jc = mxGetJc(state.data_X);
    const std::uint64_t entries = static_cast<std::uint64_t>(jc[state.nData]) - static_cast<std::uint64_t>(jc[0]);
    return 2 * entries * (sizeof(mwIndex) + sizeof(double));
  }
  const auto mb = static_cast<std::uint64_t>(plane_memory);
  return mb > std::numeric_limits<std::uint64_t>::max() / megabyte ? std::numeric_limits<std::uint64_t>::max()
                                                                   : mb * megabyte;
}

// The weights, the scratch of the add callback (for a binary run `cut_blocks` blocks of nDim, one
// per slice that builds its part of a cut) and the cut buffer of the representation; then the
// binary labels and constants folded into the columns.
bool finish_set_up(training_state& state, const training_problem& problem, std::uint32_t BufSize,
                   std::uint32_t cut_blocks, std::int64_t plane_memory, message_buffer& message) {
  const bool binary = state.nY == 0;
  if (!cut_scratch_fits(state, cut_blocks, message)) return false;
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
  // A cut built by slices may be kept by its examples (example_planes.h).
  if (binary && cut_blocks > 1 && mxIsSparse(state.data_X)) {
    if (!(allocate(state.example_sets, BufSize, msg_no_example_sets, message) &&
          allocate(state.example_scratch, state.nData, msg_no_example_sets, message) &&
          allocate(state.example_partials, std::uint64_t{cut_blocks} * BufSize, msg_no_example_sets, message)))
      return false;
    state.plane_budget = plane_budget_of(state, plane_memory);
  }
  if (binary && !problem.folded) fold_binary(state, problem.C);
  return true;
}

// ---- Callbacks and solve -----------------------------------------------------------------------------

// The adds and the assembly of W over ranks, on the run behind the state.
int ranks_add_new_cut(double* H_col, const std::uint32_t* cut_idx, std::uint32_t cut_len, std::uint32_t nCuts,
                      void* user_data) {
  training_run& run = run_of(user_data);
  return rank_add_new_cut(run.state, *run.ranks, H_col, cut_idx, cut_len, nCuts);
}
void ranks_compute_W(double* W_sqnorm, double* W_dot_oldW, const double* alpha, std::uint32_t nCuts,
                     void* user_data) {
  training_run& run = run_of(user_data);
  rank_compute_W(run.state, *run.ranks, W_sqnorm, W_dot_oldW, alpha, nCuts);
}

// The callbacks of the representation, on the state's pool when threaded. Dense cuts and their
// assembly stay on the calling thread; the outputs and the update of W run on the slices. Over
// ranks the cut is summed over them (built on the calling thread), and sparse cuts are kept by
// blocks.
vesk_callbacks binary_callbacks_of(training_run& run, bool threaded) {
  training_state& state = run.state;
  const bool sparse = mxIsSparse(state.data_X);
  vesk_callbacks cb =
      threaded && sparse ? vesk_callbacks{threaded_sparse_compute_W, threaded_update_W, threaded_sparse_add_new_cut,
                                          threaded_sparse_compute_output, qsort_data, report_progress, &state,
                                          nullptr, forget_cuts}
      : threaded         ? vesk_callbacks{full_compute_W, threaded_update_W, full_add_new_cut,
                                          threaded_full_compute_output, qsort_data, report_progress, &state, nullptr,
                                          forget_cuts}
      : sparse           ? vesk_callbacks{sparse_compute_W, update_W, sparse_add_new_cut, sparse_compute_output,
                                          qsort_data, report_progress, &state, nullptr, forget_cuts}
                         : vesk_callbacks{full_compute_W, update_W, full_add_new_cut, full_compute_output, qsort_data,
                                          report_progress, &state, nullptr, forget_cuts};
  if (run.ranks != nullptr) {
    cb.ranks = run.ranks;
    cb.add_new_cut = ranks_add_new_cut;
    if (sparse) cb.compute_W = ranks_compute_W;
  }
  return cb;
}

msvm_callbacks multiclass_callbacks_of(training_state& state, bool threaded) {
  const bool sparse = mxIsSparse(state.data_X);
  if (threaded && sparse)
    return {threaded_msvm_sparse_compute_W, threaded_msvm_update_W, threaded_msvm_sparse_add_new_cut,
            threaded_msvm_sparse_compute_output, qsort_data, report_progress, &state, msvm_forget_cuts};
  if (threaded)
    return {msvm_full_compute_W, threaded_msvm_update_W, msvm_full_add_new_cut, threaded_msvm_full_compute_output,
            qsort_data, report_progress, &state, msvm_forget_cuts};
  if (sparse)
    return {msvm_sparse_compute_W, msvm_update_W, msvm_sparse_add_new_cut, msvm_sparse_compute_output, qsort_data,
            report_progress, &state, msvm_forget_cuts};
  return {msvm_full_compute_W, msvm_update_W, msvm_full_add_new_cut, msvm_full_compute_output, qsort_data,
          report_progress, &state, msvm_forget_cuts};
}

struct planes_release {
  void operator()(vesk_planes* planes) const { vesk_planes_destroy(planes); }
};

}  // namespace

// A training set up: the run the callbacks reach, the pool it runs on, and on a path the cutting
// planes kept between its runs with the problem they belong to. The team, declared after the run,
// goes before the state; the matrix is the caller's.
struct training_path::session {
  training_run run;
  std::optional<training_team> team;
  const parallel_training* pool = nullptr;  // null: serial (also when the data fill one slice)
  std::unique_ptr<vesk_planes, planes_release> planes;
  training_problem first{};  // the problem of a path's first run
  ~session() {
    team.reset();
    run.state.parallel = nullptr;
    run.state.data_X = nullptr;
  }
};

namespace {

using session = training_path::session;

bool several_workers(const session& s) { return s.pool != nullptr || s.run.ranks != nullptr; }

// The solver settings of a run of the session: the parameters' with the pool and plane rule of
// its workers.
vesk_settings settings_of(const session& s, const training_parameters& p) {
  vesk_settings settings = p.solver;
  settings.parallel = s.pool;
  settings.output = p.sink;
  settings.ForgetAfter = forget_after_for(p.forget_after, several_workers(s));
  return settings;
}

vesk_stats solve(session& s, const training_problem& problem, const training_parameters& p) {
  training_state& state = s.run.state;
  const vesk_settings settings = settings_of(s, p);
  const bool threaded = s.pool != nullptr;
  vesk_planes* planes = s.planes.get();
  if (state.nY > 0) {
    const msvm_callbacks cb = multiclass_callbacks_of(state, threaded);
    return planes != nullptr ? msvm_vesk_solver_path(p.C, planes, state.data_y, state.nY, state.nData, settings, cb)
                             : msvm_vesk_solver(p.C, state.data_y, state.nY, state.nData, settings, cb);
  }
  const vesk_callbacks cb = binary_callbacks_of(s.run, threaded);
  if (planes != nullptr) return svm_vesk_solver_path(p.C, planes, state.nData, settings, cb);
  return problem.C != nullptr ? svm_vesk_solver_difC(problem.C, state.nData, settings, cb)
                              : svm_vesk_solver(p.C, state.nData, settings, cb);
}

// The steps before the solve; false after the result's message.
bool prepare(session& s, const training_problem& problem, const training_parameters& p, message_buffer& message) {
  if (const char* reason = check_parameters(problem, p); reason != nullptr) return refuse(message, "%s", reason);
  training_state& state = s.run.state;
  state.output = p.sink;
  state.seams = p.seams;
  if (!take_problem(state, problem, s.run.ranks != nullptr, p.solver.BufSize, message)) return false;
  const std::optional<const parallel_training*> pool = start_pool(s.team, state, p, message);
  if (!pool) return false;
  s.pool = *pool;
  // Each slice builds its part of a sparse cut in a block of its own; a dense cut, or one over
  // ranks, is built in one.
  const bool sliced_cut = s.pool != nullptr && mxIsSparse(state.data_X) && s.run.ranks == nullptr;
  const std::uint32_t cut_blocks = sliced_cut ? s.pool->pool.slices() : 1;
  if (!finish_set_up(state, problem, p.solver.BufSize, cut_blocks, p.plane_memory, message)) return false;
  state.parallel = s.pool;
  return true;
}

// The level of a training over more than one rank, else null.
const vesk_rank_level* ranks_of(const training_parameters& p) {
  return p.ranks != nullptr && p.ranks->ranks > 1 ? p.ranks : nullptr;
}

// Over ranks, whether every rank's step succeeded (collective); a rank that did fine learns that
// another did not. Without ranks, ok.
bool agreed(const vesk_rank_level* ranks, bool ok, training_result& result) {
  if (ranks == nullptr) return ok;
  const bool all = cutting_plane::rank_combiner(ranks).all(ok);
  result.failed_elsewhere = ok && !all;
  return all;
}

// Sets the session up for the problem; false after the result's message (agreed over ranks).
bool set_up(session& s, const training_problem& problem, const training_parameters& p, training_result& result) {
  s.run.ranks = ranks_of(p);
  s.run.parameters = &p;
  bool ok = prepare(s, problem, p, result.message);
  if (ok && p.path != nullptr) {
    if (problem.C != nullptr) ok = refuse(result.message, "%s", msg_constants_on_path);
    else {
      s.planes.reset(vesk_planes_create(p.solver.BufSize));
      ok = s.planes != nullptr || refuse(result.message, "%s", msg_no_planes);
    }
  }
  if (!agreed(s.run.ranks, ok, result)) return false;
  double examples = s.run.state.nData;
  if (s.run.ranks != nullptr) s.run.ranks->sum(&examples, 1, s.run.ranks->context);
  s.run.all_examples = static_cast<std::uint32_t>(examples);
  s.first = problem;
  return true;
}

// Whether a later run of a path names the problem of its first.
bool same_problem(const session& s, const training_problem& problem, const training_parameters& p) {
  const training_problem& first = s.first;
  return problem.X == first.X && problem.nData == first.nData && problem.nY == first.nY && problem.C == nullptr &&
         p.solver.BufSize == s.run.state.BufSize;
}

// The solve of a set-up session and its figures in the result.
void run_solver(session& s, const training_problem& problem, const training_parameters& p, training_result& result) {
  s.run.parameters = &p;
  if (p.verbosity >= 2) vesk_write(p.sink, vesk_message_kind::progress, msg_starting);
  result.stats = solve(s, problem, p);
  result.exitflag = result.stats.exitflag;
  const training_state& state = s.run.state;
  result.W0 = state.W0;
  result.bias = state.X0 * state.W0;
}

// A session of its own, or null when memory runs out.
std::unique_ptr<session> new_session() {
  try {
    return std::make_unique<session>();
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

training_result train_on_path(std::unique_ptr<session>& kept, const training_problem& problem,
                              const training_parameters& p) {
  training_result result;
  if (!kept) {
    std::unique_ptr<session> fresh = new_session();
    if (!agreed(ranks_of(p), fresh != nullptr || refuse(result.message, "%s", msg_no_path), result) ||
        !set_up(*fresh, problem, p, result))
      return result;
    kept = std::move(fresh);
  } else {
    const char* reason = check_parameters(problem, p);
    if (reason == nullptr && !same_problem(*kept, problem, p)) reason = msg_other_problem;
    if (!agreed(kept->run.ranks, reason == nullptr || refuse(result.message, "%s", reason), result)) return result;
  }
  run_solver(*kept, problem, p, result);
  // The path keeps its rule for the next run; the result takes a copy.
  const training_state& state = kept->run.state;
  const std::uint64_t L = state.nY > 0 ? std::uint64_t{state.nY} * state.nDim : state.nDim;
  result.W.reset(vesk_platform::calloc_array<double>(L > 0 ? L : 1));
  if (!result.W) {
    refuse(result.message, "%s", state.nY > 0 ? msg_no_W_multiclass : msg_no_W_binary);
    return result;
  }
  std::copy_n(state.W, L, result.W.get());
  return result;
}

}  // namespace

training_path::training_path() = default;
training_path::~training_path() = default;

std::uint32_t training_path::iterations() const {
  return session_ && session_->planes ? vesk_planes_iterations(session_->planes.get()) : 0;
}

const char* check_parameters(const training_problem& problem, const training_parameters& parameters) {
  if (problem.C == nullptr && !(std::isfinite(parameters.C) && parameters.C > 0.0)) return msg_bad_C;
  if (parameters.solver.Method > 1) return msg_bad_method;
  if (parameters.pool == nullptr && parameters.threads < 1) return msg_no_threads;
  if (parameters.forget_after < -1) return msg_bad_forget_after;
  if (parameters.plane_memory < -1) return msg_bad_plane_memory;
  if (parameters.solver.parallel != nullptr) return msg_pool_in_settings;
  if (parameters.solver.ForgetAfter != 0) return msg_forget_in_settings;
  if (parameters.ranks != nullptr && problem.nY > 0) return msg_ranks_multiclass;
  if (parameters.ranks != nullptr && parameters.solver.interrupted != nullptr) return msg_ranks_interrupt;
  return nullptr;
}

bool check_training(const training_problem& problem, const training_parameters& parameters,
                    std::array<char, message_size>& message) {
  if (const char* reason = check_parameters(problem, parameters); reason != nullptr)
    return refuse(message, "%s", reason);
  training_state state;
  const bool sparse_threads = problem.X != nullptr && mxIsSparse(problem.X) && parameters.pool == nullptr;
  const std::uint32_t cut_blocks = sparse_threads ? parameters.threads : 1;
  const bool fit = take_problem(state, problem, parameters.ranks != nullptr, parameters.solver.BufSize, message) &&
                   cut_scratch_fits(state, cut_blocks, message);
  state.data_X = nullptr;  // the caller's
  return fit;
}

training_result train_classifier(const training_problem& problem, const training_parameters& parameters) {
  if (parameters.path != nullptr)
    return train_on_path(parameters.path->session_, problem, parameters);
  training_result result;
  session s;
  if (set_up(s, problem, parameters, result)) {
    run_solver(s, problem, parameters, result);
    result.W.reset(s.run.state.W);
    s.run.state.W = nullptr;
  }
  return result;
}

}  // namespace vesk
