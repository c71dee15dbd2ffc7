// The three cutting-plane solvers and the contract through which they reach the training data: the
// header that clients include, gathering the units that make up the solver interface.
//
//   solver_contract.h   statistics, exit flags, settings, callbacks, the rank level
//   binary_solver.h     the binary solvers (one C, one C per example, and on a path)
//   multiclass_solver.h the multi-class solver (and on a path)
//   solver_path.h       the record that carries the cuts from one run of a path to the next
//
// Binary problems minimise   Q_P(W) = 0.5*||W||^2 + C * sum_i max(0, 1 - output_i)
// (per-example constants C_i in svm_vesk_solver_difC); the multi-class problem uses the
// Crammer-Singer hinge, see msvm_vesk_solver.
//
// Common to the three solvers: the trained rule is left in the callbacks' state. Every solver
// refuses a Method other than 0 and 1, the one-constant solvers a C that is not a finite positive
// number, the multi-class solver a label outside 1..nY, and every solver a ForgetAfter > 0 without a
// forget_cuts callback: a one-line error message, then
// exitflag -2 with an empty record and no callback called (as when the solver's buffers cannot be
// allocated). BufSize 0 leaves no room for a cut: the run ends after the first report with
// exitflag -1. A solver keeps nothing between calls, so several may run at once on different
// user_data.
#pragma once

#include "binary_solver.h"
#include "multiclass_solver.h"
#include "solver_contract.h"
#include "solver_path.h"
