// QP solver over a product of scaled simplices:
//
//   minimise 0.5*x'Hx + f'x   subject to x >= 0 and, for every group k,
//   sum_{i in k} x_i = b_k (equality group) or sum_{i in k} x_i <= b_k (inequality group).
//
// A coordinate method that starts from the caller's feasible point (so a caller adding one variable
// at a time warm-starts it) and reaches the symmetric PSD matrix H only through a column callback.
// Knows nothing of classifiers. Allocates its working storage with calloc/free in both builds.
#pragma once

#include <cstdint>

struct splx_state {
  std::uint32_t nIter;    // sweeps begun
  double primal;          // 0.5*x'Hx + f'x at the returned x
  double dual;            // Lagrangian lower bound of the optimum at the returned x
  std::int8_t exitflag;   // 1 relative gap, 2 absolute gap, 3 threshold, 0 MaxIter, -1 out of memory,
                          // -2 interrupted; 100 in the records handed to report
};

// Column i of H (n doubles); must stay valid for the whole call. context is the solver's argument
// of that name, passed through unchanged.
using splx_get_col_fn = const double* (*)(std::uint32_t i, void* context);
using splx_report_fn = void (*)(splx_state state);

// The caller's question whether to stop (a pending interrupt): asked after every `every` sweeps that
// met no stopping rule; non-zero ends the solve with exitflag -2 and the feasible x of that sweep.
struct splx_interrupt {
  int (*requested)(void* context);
  void* context;
  std::uint32_t every;  // >= 1
};

// Solves the QP from the feasible start point x (n entries, overwritten with the solution). group
// holds 1-based group numbers (m = the largest one, every group non-empty), ineq[k] is non-zero for an
// inequality group. report and interrupt may be null; report sees the start and every sweep. Inputs
// are not checked.
// A group whose gap share is above the tolerances but whose weight cannot move (every pair of
// coordinates has zero curvature: duplicate or zero columns of H) is left as it is in that sweep.
// Out of memory: exitflag -1, nIter 0, primal +inf, dual -inf, x unchanged.
splx_state dualkit_splx_solver(splx_get_col_fn get_col, void* context, const double* diag_H, const double* f,
                               const double* b, const std::uint32_t* group, const std::uint8_t* ineq, double* x,
                               std::uint32_t n, std::uint32_t MaxIter, double TolAbs, double TolRel, double QPThreshold,
                               splx_report_fn report, const splx_interrupt* interrupt = nullptr);
