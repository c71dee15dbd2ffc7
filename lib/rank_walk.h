// The binary line search's walk over the breakpoints of all ranks of a training spread over several
// processes, found by rounds of sums over the ranks instead of by gathering every breakpoint.
// Allocates its scratch at entry and frees it before it returns.
#pragma once

#include <cstdint>

#include "solver_contract.h"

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
