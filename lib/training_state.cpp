/*
 * Manages the memory of a training's state, compacts its cut buffer when cuts are dropped, and
 * computes the weights W from the cuts that stay. The callbacks reach the shared state through
 * user_data. A compute callback keeps the last weights in oldW, rebuilds W as the alpha-weighted
 * sum of the cuts and reports two sums; an update callback then blends oldW with W, so it belongs
 * after a compute and at most once per compute.
 */
#include "training_state.h"

#include <algorithm>
#include <initializer_list>
#include <utility>


// ---- Training state -----------------------------------------------------------------------------

void reset_training_state(training_state& state) {
  // Drops the pointers without freeing, so a state that still owns blocks must go through
  // release_training_state instead, which calls this last.
  state.data_X = nullptr;
  state.data_y = nullptr;
  state.nData = state.nDim = state.nY = 0;
  state.W = state.oldW = nullptr;
  state.W0 = state.oldW0 = state.X0 = 0.0;
  state.A0 = nullptr;
  state.sparse_A = {nullptr};
  state.BufSize = 0;
  state.slots_used = 0;
  state.full_A = nullptr;
  state.new_a = nullptr;
  state.example_sets = nullptr;
  state.example_scratch = state.example_partials = nullptr;
  state.plane_budget = 0;
  state.parallel = nullptr;
}

namespace {
// A plane's block starts at its values.
void free_plane(cut_plane& plane) {
  vesk_platform::free(plane.values);
  plane = cut_plane{};
}

// The slots past the used ones were never filled: not walking them keeps the release of a huge,
// barely used buffer (a large cache size) from touching all of it.
void free_slots(cut_plane* slots, std::uint32_t used) {
  if (slots == nullptr) return;
  for (std::uint32_t k = 0; k < used; ++k) vesk_platform::free(slots[k].values);
  vesk_platform::free(slots);
}
void free_example_sets(example_set* sets, std::uint32_t used) {
  if (sets == nullptr) return;
  for (std::uint32_t k = 0; k < used; ++k) vesk_platform::free(sets[k].bits);
  vesk_platform::free(sets);
}
}  // namespace

void release_training_state(training_state& state) {
  // Whatever data_X points to is destroyed here, so a matrix that must outlive the state has to be
  // taken out of the field first.
  mxDestroyArray(state.data_X);
  for (double* buffer : {state.data_y, state.W, state.oldW, state.A0, state.new_a, state.full_A, state.example_scratch,
                         state.example_partials})
    vesk_platform::free(buffer);
  // The blocks inside the slots go before the slot array that holds their pointers; the minimum
  // keeps the walk within BufSize entries even if slots_used is larger.
  free_slots(state.sparse_A.slots, std::min(state.slots_used, state.BufSize));
  free_example_sets(state.example_sets, std::min(state.slots_used, state.BufSize));
  reset_training_state(state);
}

// After an explicit release this finds only null pointers and zero counts.
training_state::~training_state() { release_training_state(*this); }

// ---- Cut buffer -----------------------------------------------------------------------------------

namespace {
// Each kept slot moves to a position no later than its own and the list ascends, so moving them in
// order never overwrites a slot still to be moved.
void forget_slots(training_state& state, const std::uint32_t* kept, std::uint32_t n_kept, std::uint32_t nCuts,
                  std::size_t L) {
  // `kept` holds ascending, distinct positions below nCuts. With kept = {0, 2, 3} and nCuts = 5,
  // cuts 1 and 4 are freed, 2 moves to 1, 3 moves to 2, and A0[3] and A0[4] become 0.
  cut_plane* slots = state.sparse_A.slots;
  if (slots != nullptr) {
    std::uint32_t next = 0;  // the next kept slot
    for (std::uint32_t k = 0; k < nCuts; ++k) {
      // The bound is tested first, since kept[next] is past the list once the last kept slot has
      // been met.
      if (next < n_kept && kept[next] == k) {
        ++next;
        continue;
      }
      // Dropped planes are freed before any move: a move overwrites the slot it lands on, and the
      // pointer to that block would be lost.
      free_plane(slots[k]);
      if (state.example_sets != nullptr) {
        vesk_platform::free(state.example_sets[k].bits);
        state.example_sets[k] = example_set{};
      }
    }
  }
  for (std::uint32_t j = 0; j < n_kept; ++j) {
    const std::uint32_t from = kept[j];
    if (from == j) continue;
    // The source slot is emptied as it moves, so each block keeps one owner; a plain copy would
    // leave two slots pointing to it and release would free it twice.
    if (slots != nullptr) slots[j] = std::exchange(slots[from], cut_plane{});
    if (state.example_sets != nullptr) state.example_sets[j] = std::exchange(state.example_sets[from], example_set{});
    // Since j < from, the two columns of L values never overlap.
    if (state.full_A != nullptr)
      std::copy_n(state.full_A + from * L, L, state.full_A + j * L);
    if (state.A0 != nullptr) state.A0[j] = state.A0[from];
  }
  // A cut of several processes is built by adding up into its bias component, which so starts at 0.
  if (state.A0 != nullptr) std::fill(state.A0 + n_kept, state.A0 + nCuts, 0.0);
}
}  // namespace

void forget_cuts(const std::uint32_t* kept, std::uint32_t n_kept, std::uint32_t nCuts, void* user_data) {
  training_state& state = state_of(user_data);
  forget_slots(state, kept, n_kept, nCuts, state.nDim);
}

void msvm_forget_cuts(const std::uint32_t* kept, std::uint32_t n_kept, std::uint32_t nCuts, void* user_data) {
  training_state& state = state_of(user_data);
  // The cast comes before the product, which would otherwise wrap in 32 bits: 100000 * 50000 is
  // 5000000000, above 4294967295.
  forget_slots(state, kept, n_kept, nCuts, static_cast<std::size_t>(state.nDim) * state.nY);
}

// ---- Weight callbacks -----------------------------------------------------------------------------

void assemble_W0(training_state& state, const double* alpha, std::uint32_t nCuts) {
  // Saved before the clearing, because both the reported dot product and update_W need the
  // previous bias weight.
  state.oldW0 = state.W0;
  state.W0 = 0.0;
  add_active_cuts(alpha, nCuts, [&state](std::uint32_t k, double a) { state.W0 += a * state.A0[k]; });
}

// The bias terms open the sums, and the multi-class callers pass 0 for them. With W = {3, 4}, oldW
// = {1, 2}, W0 = 2 and oldW0 = 1, the squares give 4 + 9 + 16 = 29 and the dot product 2 + 3 + 8 =
// 13.
void report_W_sums(const training_state& state, double* W_sqnorm, double* W_dot_oldW, std::size_t L, double bias_sqnorm, double bias_dot) {
  double sqnorm = bias_sqnorm;
  double dot = bias_dot;
  for (std::size_t i = 0; i < L; ++i) {
    sqnorm += state.W[i] * state.W[i];
    dot += state.W[i] * state.oldW[i];
  }
  *W_sqnorm = sqnorm;
  *W_dot_oldW = dot;
}

namespace {
// L below is the length of W: nDim (binary) or nDim*nY (multi-class).
void save_and_clear_W(training_state& state, std::size_t L) {
  // The copy must precede the clearing, or the previous weights would be lost.
  std::copy_n(state.W, L, state.oldW);
  std::fill_n(state.W, L, 0.0);
}

void add_dense_cut_to_W(training_state& state, std::uint32_t k, double alpha, std::size_t L) {
  const double* cut = state.full_A + static_cast<std::size_t>(k) * L;
  double* W = state.W;
  for (std::size_t i = 0; i < L; ++i) W[i] += alpha * cut[i];
}

// W = (1 - t)*oldW + t*W; returns bias_sqnorm plus the new squares in index order.
double interpolate_W(training_state& state, double t, std::size_t L, double bias_sqnorm) {
  double* W = state.W;
  const double* oldW = state.oldW;
  double sqnorm = bias_sqnorm;
  for (std::size_t i = 0; i < L; ++i) {
    // t = 0 goes back to oldW and t = 1 keeps the new W; oldW = 4, W = 8 and t = 0.25 give 3 + 2 =
    // 5. W is overwritten, so a second call would blend the blend.
    W[i] = oldW[i] * (1.0 - t) + W[i] * t;
    sqnorm += W[i] * W[i];
  }
  return sqnorm;
}

// W0 from the bias components of the active cuts, in cut order; `add_cuts` builds W.
template <typename AddCuts>
void assemble_binary_W(training_state& state, double* W_sqnorm, double* W_dot_oldW, const double* alpha,
                       std::uint32_t nCuts, AddCuts add_cuts) {
  // The cuts are added onto W, so it has to be zero first; the sums come last, when W, oldW and
  // both bias weights are final.
  save_and_clear_W(state, state.nDim);
  assemble_W0(state, alpha, nCuts);
  add_cuts();
  report_W_sums(state, W_sqnorm, W_dot_oldW, state.nDim, state.W0 * state.W0, state.W0 * state.oldW0);
}

void add_dense_cuts_to_W(training_state& state, const double* alpha, std::uint32_t nCuts, std::size_t L) {
  add_active_cuts(alpha, nCuts, [&state, L](std::uint32_t k, double a) { add_dense_cut_to_W(state, k, a, L); });
}

std::size_t multiclass_length(const training_state& state) { return static_cast<std::size_t>(state.nDim) * state.nY; }
}  // namespace

void sparse_compute_W(double* W_sqnorm, double* W_dot_oldW, const double* alpha, std::uint32_t nCuts,
                      void* user_data) {
  training_state& state = state_of(user_data);
  assemble_binary_W(state, W_sqnorm, W_dot_oldW, alpha, nCuts,
                    [&] { add_planes_to_W(state.sparse_A.slots, alpha, nCuts, state.W, 0, state.nDim); });
}

void full_compute_W(double* W_sqnorm, double* W_dot_oldW, const double* alpha, std::uint32_t nCuts,
                    void* user_data) {
  training_state& state = state_of(user_data);
  assemble_binary_W(state, W_sqnorm, W_dot_oldW, alpha, nCuts, [&] { add_dense_cuts_to_W(state, alpha, nCuts, state.nDim); });
}

double update_W(double t, void* user_data) {
  training_state& state = state_of(user_data);
  // Blended before W, since its new square starts the returned norm.
  state.W0 = state.oldW0 * (1.0 - t) + state.W0 * t;
  return interpolate_W(state, t, state.nDim, state.W0 * state.W0);
}

void msvm_sparse_compute_W(double* W_sqnorm, double* W_dot_oldW, const double* alpha, std::uint32_t nCuts,
                           void* user_data) {
  training_state& state = state_of(user_data);
  const std::size_t L = multiclass_length(state);
  save_and_clear_W(state, L);
  // The range end is 32-bit, so nDim*nY must fit in it; check_training covers this size before a
  // training starts.
  add_planes_to_W(state.sparse_A.slots, alpha, nCuts, state.W, 0, static_cast<std::uint32_t>(L));
  report_W_sums(state, W_sqnorm, W_dot_oldW, L, 0.0, 0.0);
}

void msvm_full_compute_W(double* W_sqnorm, double* W_dot_oldW, const double* alpha, std::uint32_t nCuts,
                         void* user_data) {
  training_state& state = state_of(user_data);
  const std::size_t L = multiclass_length(state);
  save_and_clear_W(state, L);
  add_dense_cuts_to_W(state, alpha, nCuts, L);
  report_W_sums(state, W_sqnorm, W_dot_oldW, L, 0.0, 0.0);
}

double msvm_update_W(double t, void* user_data) {
  training_state& state = state_of(user_data);
  return interpolate_W(state, t, multiclass_length(state), 0.0);
}
