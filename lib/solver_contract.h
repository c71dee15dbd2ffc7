// The records through which the cutting-plane solvers meet their callers: the statistics of a run,
// its exit flags, the settings, the callbacks that reach the training data and the rank level of a
// training spread over several processes. Records and constants only, no function.
//
// A solver never sees the data: it owns only the QP over the cutting planes (their Gram matrix H,
// their weights, a few per-example scratch vectors), allocated at entry and freed before it returns.
// Everything else is reached through the six callbacks below, in the order they are listed. A
// solver keeps no state outside its call.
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
  // For a training whose ranks keep the cuts by blocks of components (the trainer's, over sparse
  // data; block r of n entries is entries r*n/ranks .. (r+1)*n/ranks - 1, rank_block of
  // rank_callbacks.h), two steps that move less than a whole sum, optional:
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
