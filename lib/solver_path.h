// Paths over several constants: the record that carries the cuts of one run to the next. The path
// solvers themselves sit with their problems (binary_solver.h, multiclass_solver.h).
//
// Cut k says loss(W) >= b_k - <a_k, W> whatever C is: C only bounds the QP's simplex. So the cuts of
// one run remain valid for a run under another C on the same training state, and a path over
// several C can start each run from the cuts of the previous one instead of from the zero rule.
// vesk_planes keeps what the solver holds between the runs: the Gram matrix of the cuts, their
// offsets and QP weights, the bound the weights were solved for and the norm of the rule that the
// last run left in the training state. The cuts stay in the caller's cut buffer, slots 0..count-1.
#pragma once

#include <cstdint>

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
