// The three cutting-plane solvers and the contract through which they reach the training data.
//
// A solver never sees the data: it owns only the QP over the cutting planes (their Gram matrix H,
// their weights, a few per-example scratch vectors), allocated at entry and freed before it returns.
// Everything else is reached through the six callbacks below, in the order they are listed. A
// solver keeps no state outside its call.
//
// Binary problems minimise   Q_P(W) = 0.5*||W||^2 + C * sum_i max(0, 1 - output_i)
// (per-example constants C_i in svm_vesk_solver_difC); the multi-class problem uses the
// Crammer-Singer hinge, see msvm_vesk_solver.
#pragma once

#include <cstdint>
#include <limits>

struct parallel_training;  // worker_pool.h

// Statistics of a run: the result of every solver and the argument of the progress callback.
// A new record has every field zero.
struct vesk_stats {
  std::uint32_t nIter;          // iterations begun (each adds one cut)
  std::uint32_t nCutPlanes;     // cuts in the buffer: nIter less the cuts forgotten
  std::uint32_t nNonzeroAlpha;  // cuts with non-zero weight in the last QP solution ("nza")
  std::uint32_t nTrnErrors;     // training examples misclassified by the current rule
  double Q_P;                   // primal objective of the current rule
  double Q_D;                   // value of the last QP: a lower bound of the optimum
  double output_time;           // seconds in compute_output
  double sort_time;             // seconds in sort
  double add_time;              // seconds in add_new_cut
  double w_time;                // seconds in compute_W
  double qp_solver_time;        // seconds in the QP solver
  double vesk_time;             // seconds since the solver was entered
  double print_time;            // seconds in print
  std::int8_t qp_flag;          // exit flag of the last QP solve ("qpf")
  std::int8_t exitflag;         // why the solver stopped; 0 in every record handed to print
};

// Why a solver stopped.
constexpr std::int8_t vesk_exit_tol_rel = 1;       // Q_P - Q_D <= TolRel*|Q_P|
constexpr std::int8_t vesk_exit_tol_abs = 2;       // Q_P - Q_D <= TolAbs
constexpr std::int8_t vesk_exit_qp_bound = 3;      // Q_P <= QPBound
constexpr std::int8_t vesk_exit_max_time = 4;      // vesk_time >= MaxTime
constexpr std::int8_t vesk_exit_buffer_full = -1;  // nCutPlanes >= BufSize after an iteration
constexpr std::int8_t vesk_exit_failure = -2;      // out of memory, a callback failed, or the numbers
                                                   // overflowed (a cut norm, Q_P or Q_D not finite)
constexpr std::int8_t vesk_exit_interrupted = -3;  // the settings' interrupted callback asked to stop

// Saves W as oldW (bias included), sets W = sum_{k<nCuts} alpha_k * a_k, and reports ||W||^2 and
// <W, oldW>, both including the bias component.
using compute_W_fn = void (*)(double* W_sqnorm, double* W_dot_oldW, const double* alpha, std::uint32_t nCuts,
                              void* user_data);
// W <- (1-t)*oldW + t*W; returns the new ||W||^2.
using update_W_fn = double (*)(double t, void* user_data);
// Binary: forms cut nCuts from the listed examples (0-based, ascending), stores it in slot nCuts and
// writes <a_nCuts, a_k> into H_col[k] for k < nCuts and ||a_nCuts||^2 into H_col[nCuts].
// 0 on success, non-zero on failure.
using add_new_cut_fn = int (*)(double* H_col, const std::uint32_t* cut_idx, std::uint32_t cut_len,
                               std::uint32_t nCuts, void* user_data);
// Multi-class: as above; cut_class[i] is the 0-based class that example i contributes against (its
// own class when it contributes nothing).
using msvm_add_new_cut_fn = int (*)(double* H_col, const std::uint32_t* cut_class, std::uint32_t nCuts,
                                    void* user_data);
// Evaluates the current W on every example: binary margins (nData values) or multi-class scores
// (output[i*nY + j], nData*nY values). 0 on success, non-zero on failure.
using compute_output_fn = int (*)(double* output, void* user_data);
// Sorts the first n keys ascending and applies the same permutation to payload. 0 on success.
using sort_fn = int (*)(double* keys, double* payload, std::uint32_t n, void* user_data);
// Progress report: once before the first iteration and once after every iteration.
using print_fn = void (*)(vesk_stats stats, void* user_data);
// Drops cuts from the buffer: of slots 0 .. nCuts-1 only those listed in kept (n_kept of them,
// ascending) remain, moved down to slots 0 .. n_kept-1 in their order; the others are freed. Cannot
// fail.
using forget_cuts_fn = void (*)(const std::uint32_t* kept, std::uint32_t n_kept, std::uint32_t nCuts, void* user_data);
// Whether the caller wants the run to stop now (a Ctrl-C pending in an interpreter that hosts the
// library); non-zero stops it.
using interrupt_fn = int (*)(void* context);

// The settings of a run, common to the three solvers; the defaults are those of the programs.
struct vesk_settings {
  double TolRel = 0.01;  // stop when Q_P - Q_D <= TolRel*|Q_P|
  double TolAbs = 0.0;   // stop when Q_P - Q_D <= TolAbs
  double QPBound = 0.0;  // stop when Q_P <= QPBound
  double MaxTime = std::numeric_limits<double>::infinity();  // seconds; +infinity: no time limit
  std::uint32_t BufSize = 2000;  // cuts the buffer holds
  std::uint8_t Method = 1;       // 0 the standard cutting-plane method, 1 the VESK line search
  // K > 0: a cut whose QP weight has been zero after K solves in a row leaves the QP and the buffer
  // (forget_cuts), so that the buffer holds the cuts in use rather than every cut made. The QP over
  // the cuts kept still bounds the optimum from below, so the stopping rules stay sound, but Q_D
  // may fall from one iteration to the next. 0 keeps every cut (the run is then the same,
  // bit for bit, as without the rule).
  std::uint32_t ForgetAfter = 0;
  // A worker pool and its slicing of the examples (worker_pool.h), or null: with one, the solver's
  // own passes over the examples (line-search slopes and breakpoints, the breakpoint sort, the next
  // cut, the errors and Q_P) run on the pool slice by slice, their sums combined in slice order:
  // deterministic and the same objective, not the same bits as a serial run. Null keeps every sum
  // in its serial order.
  const parallel_training* parallel = nullptr;
  // Asked with interrupt_context before every iteration and every qp_interrupt_sweeps sweeps of a
  // QP solve, from the thread that called the solver; a non-zero answer ends the run with exitflag
  // vesk_exit_interrupted, the rule left in the state being that of the last finished iteration.
  // Asking changes no computation. Null: never asked (a training over ranks leaves it null, since
  // the ranks would have to stop together).
  interrupt_fn interrupted = nullptr;
  void* interrupt_context = nullptr;
};
// Sweeps of the QP solver between two questions to `interrupted` (a sweep over a full buffer of
// cuts takes microseconds).
constexpr std::uint32_t qp_interrupt_sweeps = 1000;

// The rank level of a binary training whose examples are spread over several processes (ranks):
// rank r holds the r-th contiguous part of the examples, every rank calls the same solver with the
// same settings on its own part, and the solver's passes over the examples add their partial
// results over the ranks in rank order, one level above the worker threads. The add_new_cut
// callback of such a training sums its partial cut over the ranks itself (with `sum`) before it
// stores the cut, so that every rank holds the same cuts and solves the same QP; nData is then the
// rank's own count. Both exchanges are collective: every rank calls them in the same order, so a
// callback may fail only on every rank at once (as the add, which agrees on it with the others).
struct vesk_rank_level {
  std::uint32_t rank;   // this process, 0 .. ranks-1
  std::uint32_t ranks;  // the number of processes
  // values[0 .. n-1] <- their sum over the ranks, added in rank order from rank 0's values on: the
  // same bits on every rank (n is the same on every rank).
  void (*sum)(double* values, std::uint32_t n, void* context);
  // all <- the n values of every rank (n may differ between ranks), rank after rank; returns their
  // total count, which the caller knows to be at most its room in all.
  std::uint32_t (*gather)(const double* values, std::uint32_t n, double* all, void* context);
  void* context;
  // For a training whose ranks keep the cuts by blocks of components (rank_callbacks.h; block r of
  // n entries is rank_block(n, r, ranks)), two steps that move less than a whole sum, optional:
  // sum_block: values[own block] <- their sum over the ranks in rank order, the other entries <- 0;
  // share_blocks: values <- every rank's own block of them. Null: done with sum (the same numbers,
  // twice the traffic).
  void (*sum_block)(double* values, std::uint32_t n, void* context) = nullptr;
  void (*share_blocks)(double* values, std::uint32_t n, void* context) = nullptr;
};

// The callbacks of the binary solvers, called with user_data, which they pass on unchanged (the
// programs' data callbacks take a training_state there); ranks is null for a training in one
// process.
struct vesk_callbacks {
  compute_W_fn compute_W;
  update_W_fn update_W;
  add_new_cut_fn add_new_cut;
  compute_output_fn compute_output;
  sort_fn sort;
  print_fn print;
  void* user_data;
  const vesk_rank_level* ranks = nullptr;
  forget_cuts_fn forget_cuts = nullptr;  // needed when settings.ForgetAfter > 0
};

// The same for the multi-class solver, whose cuts are built from a class per example.
struct msvm_callbacks {
  compute_W_fn compute_W;
  update_W_fn update_W;
  msvm_add_new_cut_fn add_new_cut;
  compute_output_fn compute_output;
  sort_fn sort;
  print_fn print;
  void* user_data;
  forget_cuts_fn forget_cuts = nullptr;  // needed when settings.ForgetAfter > 0
};

// Common to the three solvers: the trained rule is left in the callbacks' state. Every solver
// refuses a Method other than 0 and 1, the one-constant solvers a C that is not a finite positive
// number, the multi-class solver a label outside 1..nY, and every solver a ForgetAfter > 0 without a
// forget_cuts callback: a one-line error message, then
// exitflag -2 with an empty record and no callback called (as when the solver's buffers cannot be
// allocated). BufSize 0 leaves no room for a cut: the run ends after the first report with
// exitflag -1. A solver keeps nothing between calls, so several may run at once on different
// user_data.

// Binary classifier with one regularization constant C > 0.
vesk_stats svm_vesk_solver(double C, std::uint32_t nData, const vesk_settings& settings,
                           const vesk_callbacks& callbacks);

// Binary classifier with one constant per example (C has nData entries). The caller has folded
// every C_i into the data, so outputs are C_i*margin_i and the QP simplex is sum(alpha) <= 1.
vesk_stats svm_vesk_solver_difC(const double* C, std::uint32_t nData, const vesk_settings& settings,
                                const vesk_callbacks& callbacks);

// Multi-class classifier, one weight block per class, no bias. data_y[i] is the class 1..nY of
// example i (read by truncation); nY = 1 is allowed and leaves the rule zero.
vesk_stats msvm_vesk_solver(double C, const double* data_y, std::uint32_t nY, std::uint32_t nData,
                            const vesk_settings& settings, const msvm_callbacks& callbacks);

// ---- Paths over several constants --------------------------------------------------------------
// Cut k says loss(W) >= b_k - <a_k, W> whatever C is: C only bounds the QP's simplex. So the cuts of
// one run remain valid for a run under another C on the same training state, and a path over
// several C can start each run from the cuts of the previous one instead of from the zero rule.
// vesk_planes keeps what the solver holds between the runs: the Gram matrix of the cuts, their
// offsets and QP weights, the bound the weights were solved for and the norm of the rule that the
// last run left in the training state. The cuts stay in the caller's cut buffer, slots 0..count-1.

struct vesk_planes;
// Room for BufSize cuts and no cut yet; null when memory runs out.
vesk_planes* vesk_planes_create(std::uint32_t BufSize);
// Frees the record; does nothing for null.
void vesk_planes_destroy(vesk_planes* planes);
// The number of cuts the record holds.
std::uint32_t vesk_planes_count(const vesk_planes* planes);
// The iterations of the runs on the record so far (as many cuts were made; some may be forgotten).
std::uint32_t vesk_planes_iterations(const vesk_planes* planes);

// svm_vesk_solver and msvm_vesk_solver on a path: the cache size is that of `planes` (settings'
// BufSize is not read). With no cut in `planes` the run is the solver's run from the zero rule, with
// the same calls, reports and result. Otherwise the QP weights are scaled by C over the bound they
// were solved for, the QP is solved again over the cuts held, and the rule of its solution is
// evaluated against the rule in the training state (under Method 1 the line search runs from it):
// that is the first report, and the stopping rules may end the run there with no cut added;
// otherwise iterations go on adding cuts after the ones held (nIter counts every iteration of the
// path, nCutPlanes the cuts held, which ForgetAfter may thin out in every run of the path).
// Afterwards `planes` holds every cut the run kept (all of them when ForgetAfter is 0). The
// callbacks' state must be the one the held cuts were added to, with the rule the last run left in
// it; after a run with exitflag -2 or -3 it no longer matches the record. Input checks and failures
// as for the solvers. Paths on different states and records may run at once.
vesk_stats svm_vesk_solver_path(double C, vesk_planes* planes, std::uint32_t nData, const vesk_settings& settings,
                                const vesk_callbacks& callbacks);
vesk_stats msvm_vesk_solver_path(double C, vesk_planes* planes, const double* data_y, std::uint32_t nY,
                                 std::uint32_t nData, const vesk_settings& settings, const msvm_callbacks& callbacks);

// ---- Building blocks of the line searches (used by the solvers, exposed for testing) ----------

// Upper envelope of the n >= 1 lines offsets[j] + t*slopes[j], given in ascending order of slope.
// Writes the slopes of its segments from left to right (strictly ascending) to segment_slopes and
// the breakpoints between consecutive segments (ascending) to breakpoints; both need room for n
// entries. Returns the number of segments (one more than the number of breakpoints).
std::uint32_t msvm_upper_envelope(const double* slopes, const double* offsets, std::uint32_t n,
                                  double* segment_slopes, double* breakpoints);

// Binary walk: with B the slope of the objective just after t = 0, A the curvature of its quadratic
// part and n loss breakpoints in (0, inf) sorted ascending (slopes[j] the loss slope of breakpoint j,
// whose magnitude the slope of the objective gains there), returns the step t >= 0. Where the
// slope turns non-negative between two breakpoints it interpolates linearly between the slope
// after the earlier one and the slope after the later one (jump included); it stops at the last
// breakpoint if the slope is still negative there; 0 when B >= 0.
double vesk_breakpoint_walk(double B, double A, const double* positions, const double* slopes, std::uint32_t n);

// The binary walk over the breakpoints of all ranks, each rank passing its own n breakpoints in
// (0, inf), in any order (the arrays are reordered): the step of vesk_breakpoint_walk on all of
// them sorted, found without gathering them. Rounds of pivots sampled on every rank narrow the
// interval in which the slope turns non-negative, by sums over the ranks of the counts and slopes
// between the pivots, until few enough breakpoints are left to gather, sort (with `sort`) and walk.
// B is the slope over all ranks. Equal positions are walked in another order than in a serial walk
// (which may round the slope differently). Returns false on every rank when one could not allocate
// its scratch or its sort failed.
bool vesk_breakpoint_walk_ranks(const vesk_rank_level& ranks, double B, double A, double* positions, double* slopes,
                                std::uint32_t n, sort_fn sort, void* user_data, double* t);

// Multi-class walk: B0 is the slope just before t = 0, positions (>= 0, ascending) and jumps the
// breakpoints of the summed losses. Returns the zero of the slope B0 + A*t + (jumps passed): on a
// linear piece, or the breakpoint whose jump crosses zero; the last breakpoint if the slope is
// still negative after it; 0 when B0 >= 0 or there are no breakpoints.
double msvm_breakpoint_walk(double B0, double A, const double* positions, const double* jumps, std::uint32_t n);

// The binary walk of a threaded line search: slice s of the pool holds counts[s] breakpoints from
// starts[s] on (any order), which are sorted on the slices with `sort` (given user_data) and walked
// in ascending order as far as the walk goes. The same t as vesk_breakpoint_walk on the fully
// sorted breakpoints (equal positions in another order may round B differently). *status is 0, or
// -1 when a sort failed or memory ran out (t is then 0).
double vesk_breakpoint_walk_sliced(double B, double A, const parallel_training& parallel, double* positions,
                                   double* slopes, const std::uint32_t* starts, const std::uint32_t* counts,
                                   sort_fn sort, void* user_data, int* status);
