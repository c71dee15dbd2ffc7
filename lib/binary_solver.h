// The binary solvers: one regularization constant, one constant per example, and one constant on a
// path (solver_path.h). The source holds the binary problem that the shared loop runs: its first cut,
// its evaluation step with the line search, and its passes over the examples on the worker threads
// and over the ranks. Input checks, failures and the common contract: libvesk.h.
#pragma once

#include <cstdint>

#include "solver_contract.h"
#include "solver_path.h"

// Binary classifier with one regularization constant C > 0.
vesk_stats svm_vesk_solver(double C, std::uint32_t nData, const vesk_settings& settings,
                           const vesk_callbacks& callbacks);

// Binary classifier with one constant per example (C has nData entries). The caller has folded
// every C_i into the data, so outputs are C_i*margin_i and the QP simplex is sum(alpha) <= 1.
vesk_stats svm_vesk_solver_difC(const double* C, std::uint32_t nData, const vesk_settings& settings,
                                const vesk_callbacks& callbacks);

// svm_vesk_solver on a path: see solver_path.h.
vesk_stats svm_vesk_solver_path(double C, vesk_planes* planes, std::uint32_t nData, const vesk_settings& settings,
                                const vesk_callbacks& callbacks);
