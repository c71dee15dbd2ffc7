// The multi-class solver (Crammer-Singer hinge), alone and on a path (solver_path.h). The source holds
// the multi-class problem that the shared loop runs: its first cut, its evaluation step with the
// line search over the examples' envelopes, and its passes over the examples on the worker threads.
// Input checks, failures and the common contract: libvesk.h.
#pragma once

#include <cstdint>

#include "solver_contract.h"
#include "solver_path.h"

// Multi-class classifier, one weight block per class, no bias. data_y[i] is the class 1..nY of
// example i (read by truncation); nY = 1 is allowed and leaves the rule zero.
vesk_stats msvm_vesk_solver(double C, const double* data_y, std::uint32_t nY, std::uint32_t nData,
                            const vesk_settings& settings, const msvm_callbacks& callbacks);

// msvm_vesk_solver on a path: see solver_path.h.
vesk_stats msvm_vesk_solver_path(double C, vesk_planes* planes, const double* data_y, std::uint32_t nY,
                                 std::uint32_t nData, const vesk_settings& settings, const msvm_callbacks& callbacks);
