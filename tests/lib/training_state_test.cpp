/*
 * Checks the code that assembles a rule from weighted cuts, drops cuts, interpolates between two
 * rules and frees the training state. The functions under test share the one file-level state, so
 * a test starts by releasing what an earlier one left there, and two tests cannot run at once in a
 * process. Hand-written cuts go into that state in either the sparse or the dense layout, and the
 * same expected numbers must come out of both. Comparisons are exact, so the inputs are either
 * short binary fractions or the expected value is computed with the same operations.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "data_callbacks.h"
#include "training_state.h"

namespace {

// The training state of these tests; the callbacks reach it through user_data.
training_state state;

// Chooses where the cuts live: sparse fills state.sparse_A.slots, dense fills state.full_A, and
// the function under test has to match.
enum class layout { sparse, dense };

// The weight vectors and a cut buffer of BufSize slots of length L, filled by hand; released at
// the end of the test. Binary states use nY = 0 (L = nDim).
class weight_state {
 public:
  weight_state(layout kind, std::uint32_t dims, std::uint32_t classes, const std::vector<std::vector<double>>& cuts,
               const std::vector<double>& biases)
      : buf_size_(static_cast<std::uint32_t>(cuts.size())) {
    // The pointers below are overwritten without a look at their old values, so anything still
    // allocated has to be freed first.
    release_training_state(state);
    // One slot more than there are cuts, so the last slot stays zeroed and the arrays have a
    // non-zero size even when a test passes no cuts.
    state.BufSize = buf_size_ + 1;
    state.nDim = dims;
    state.nY = classes;
    const std::size_t L = static_cast<std::size_t>(dims) * (classes == 0 ? 1 : classes);
    state.W = vesk_platform::calloc_array<double>(L);
    state.oldW = vesk_platform::calloc_array<double>(L);
    state.A0 = vesk_platform::calloc_array<double>(buf_size_ + 1);
    std::copy(biases.begin(), biases.end(), state.A0);
    if (kind == layout::dense) {
      // Cut k takes the L doubles from k * L on; with L = 4, cut 2 starts at index 8. The extra
      // element keeps the size above zero for an empty cut list.
      state.full_A = vesk_platform::calloc_array<double>(L * buf_size_ + 1);
      for (std::size_t k = 0; k < cuts.size(); ++k) std::copy(cuts[k].begin(), cuts[k].end(), state.full_A + k * L);
      return;
    }
    state.sparse_A.slots = vesk_platform::calloc_array<cut_plane>(buf_size_ + 1);
    for (std::size_t k = 0; k < cuts.size(); ++k) {
      const auto slot = static_cast<std::uint32_t>(k);
      const auto length = static_cast<std::uint32_t>(L);
      // The slot is sized by the number of stored entries, so they are counted before anything is
      // filled; an all-zero cut asks for none. EXPECT is used because gtest's ASSERT macros return
      // from the function, which a constructor does not permit.
      EXPECT_TRUE(allocate_sparse_slot(state, slot, count_stored(cuts[k].data(), 0, length), length));
      fill_plane(state.sparse_A.slots[k], cuts[k].data(), 0, length, 0);
      finish_plane(state.sparse_A.slots[k]);
    }
  }
  ~weight_state() { release_training_state(state); }
  weight_state(const weight_state&) = delete;
  weight_state& operator=(const weight_state&) = delete;

 private:
  std::uint32_t buf_size_;
};

using compute_W_fn = void (*)(double*, double*, const double*, std::uint32_t, void*);
// Ties a layout to the function that reads it; a mismatched pair would look for cuts in an array
// the fixture never allocated.
struct family {
  layout kind;
  compute_W_fn compute_W;
};

// One call's input and the results expected after it. W_dot_oldW is taken against the W of the
// step before, so the steps of a list depend on their order.
struct assembly_step {
  std::vector<double> alpha;
  std::uint32_t nCuts;
  std::vector<double> W;
  double W0;
  double W_sqnorm;
  double W_dot_oldW;
};

// Runs the steps one after another: each must save the previous W as oldW before assembling.
void check_assembly(compute_W_fn compute_W, std::size_t L, const std::vector<assembly_step>& steps) {
  // The first step expects a zero previous rule, which the freshly zeroed W supplies; state.W0
  // must be zero on entry too.
  std::vector<double> previous(L, 0.0);
  double previous_W0 = 0.0;
  for (std::size_t n = 0; n < steps.size(); ++n) {
    SCOPED_TRACE(testing::Message() << "step " << n);
    const assembly_step& step = steps[n];
    // No step expects -7, so a function that leaves an output unwritten fails even where the
    // expected value is 0.
    double W_sqnorm = -7.0;
    double W_dot_oldW = -7.0;
    compute_W(&W_sqnorm, &W_dot_oldW, step.alpha.data(), step.nCuts, &state);
    EXPECT_EQ(std::vector<double>(state.W, state.W + L), step.W);
    EXPECT_EQ(std::vector<double>(state.oldW, state.oldW + L), previous);
    EXPECT_EQ(state.W0, step.W0);
    EXPECT_EQ(state.oldW0, previous_W0);
    EXPECT_EQ(W_sqnorm, step.W_sqnorm);
    EXPECT_EQ(W_dot_oldW, step.W_dot_oldW);
    previous = step.W;
    previous_W0 = step.W0;
  }
}

TEST(BinaryComputeW, AssemblesActiveCutsAndSavesThePreviousRule) {
  // Cuts (1, 0 | 2), (0, 3 | -1), (0.5, -1 | 4); the bias component after the bar lives in A0.
  const std::vector<std::vector<double>> cuts = {{1.0, 0.0}, {0.0, 3.0}, {0.5, -1.0}};
  const std::vector<double> biases = {2.0, -1.0, 4.0};
  // In the first step W = 0.5 * (1, 0) + 0.25 * (0.5, -1) = (0.625, -0.25) and W0 = 0.5 * 2 + 0.25
  // * 4 = 2. The bias counts in both products: the squared norm starts with 2 * 2 = 4, and the
  // second step's dot product is -2 * 2 + 6 * -0.25 = -5.5. The last step has non-zero multipliers
  // but nCuts 0, so none of them may be read into the rule.
  const std::vector<assembly_step> steps = {
      // A negative multiplier contributes nothing, like a zero one.
      {{0.5, -1.0, 0.25}, 3, {0.625, -0.25}, 2.0, 4.0 + 0.390625 + 0.0625, 0.0},
      {{0.0, 2.0, 0.0}, 3, {0.0, 6.0}, -2.0, 4.0 + 36.0, -2.0 * 2.0 + 6.0 * -0.25},
      {{0.0, 0.0, 0.0}, 3, {0.0, 0.0}, 0.0, 0.0, 0.0},
      {{1.0, 1.0, 1.0}, 0, {0.0, 0.0}, 0.0, 0.0, 0.0},
  };
  for (const auto& [kind, compute_W] :
       {family{layout::sparse, sparse_compute_W}, family{layout::dense, full_compute_W}}) {
    SCOPED_TRACE(kind == layout::sparse ? "sparse" : "dense");
    weight_state fixture(kind, 2, 0, cuts, biases);
    check_assembly(compute_W, 2, steps);
  }
}

TEST(MulticlassComputeW, AssemblesAllClassBlocksWithoutBias) {
  // nDim 2, nY 2: L = 4. Cut 1 is zero (no stored entries).
  const std::vector<std::vector<double>> cuts = {{1.0, 0.0, -1.0, 0.0}, {0.0, 0.0, 0.0, 0.0}, {0.0, 2.0, 0.0, -2.0}};
  // The multiplier 3 on the zero cut changes nothing: the first W is 0.5 * cut 0 + 0.25 * cut 2.
  // The second step gives a zero rule, from a zero cut and a negative multiplier, so the dot
  // product is 0 both there and in the step after it.
  const std::vector<assembly_step> steps = {
      {{0.5, 3.0, 0.25}, 3, {0.5, 0.5, -0.5, -0.5}, 0.0, 1.0, 0.0},
      {{0.0, 1.0, -1.0}, 3, {0.0, 0.0, 0.0, 0.0}, 0.0, 0.0, 0.0},
      {{2.0, 0.0, 1.0}, 3, {2.0, 2.0, -2.0, -2.0}, 0.0, 16.0, 0.0},
  };
  for (const auto& [kind, compute_W] :
       {family{layout::sparse, msvm_sparse_compute_W}, family{layout::dense, msvm_full_compute_W}}) {
    SCOPED_TRACE(kind == layout::sparse ? "sparse" : "dense");
    weight_state fixture(kind, 2, 2, cuts, {});
    check_assembly(compute_W, 4, steps);
  }
}

// Forgetting keeps the listed cuts in their order in the first slots (their bias components along)
// and leaves no array and a zero bias component in the others; an empty cut, a kept first slot and a dropped last one included.
TEST(ForgetCuts, KeepsTheListedCutsInOrderAndEmptiesTheRest) {
  const std::vector<std::vector<double>> cuts = {
      {1, 0, 0, 2}, {0, 3, 0, 0}, {0, 0, 0, 0}, {4, 0, 5, 0}, {0, 0, 0, 6}, {7, 7, 0, 0}};
  const std::vector<double> biases = {0.5, 1.5, 2.5, 3.5, 4.5, 5.5};
  struct forget_case {
    std::vector<std::uint32_t> kept;
    std::vector<double> W;  // sum of the kept cuts, all weights 1
    double W0;
  };
  // With {1, 4} kept, the sum is (0, 3, 0, 0) + (0, 0, 0, 6) = (0, 3, 0, 6) and the bias 1.5 + 4.5
  // = 6. Keeping {5} moves the last cut to the first slot. The empty list drops everything, and
  // its data() may be a null pointer.
  const forget_case cases[] = {
      {{0, 2, 3, 4}, {5, 0, 5, 8}, 11.0},
      {{1, 4}, {0, 3, 0, 6}, 6.0},
      {{5}, {7, 7, 0, 0}, 5.5},
      {{}, {0, 0, 0, 0}, 0.0},
  };
  for (const layout kind : {layout::sparse, layout::dense}) {
    for (const forget_case& c : cases) {
      SCOPED_TRACE(testing::Message() << (kind == layout::sparse ? "sparse" : "dense") << ", kept "
                                      << testing::PrintToString(c.kept));
      weight_state w(kind, 4, 0, cuts, biases);
      const auto n_kept = static_cast<std::uint32_t>(c.kept.size());
      forget_cuts(c.kept.data(), n_kept, 6, &state);
      // Unit weights make the assembled W the plain sum of the kept cuts. There are six weights,
      // but only the first n_kept slots are passed as active.
      const std::vector<double> alpha(6, 1.0);
      double W_sqnorm = 0.0;
      double W_dot_oldW = 0.0;
      (kind == layout::sparse ? sparse_compute_W : full_compute_W)(&W_sqnorm, &W_dot_oldW, alpha.data(), n_kept,
                                                                     &state);
      EXPECT_EQ(std::vector<double>(state.W, state.W + 4), c.W);
      EXPECT_EQ(state.W0, c.W0);
      for (std::uint32_t k = n_kept; k < 6; ++k) EXPECT_EQ(state.A0[k], 0.0) << k;  // a cut over ranks adds into it
      // The dense layout has no slot array, so the checks below would index a null pointer.
      if (kind == layout::dense) continue;
      for (std::uint32_t k = n_kept; k < 6; ++k) {
        EXPECT_EQ(state.sparse_A.slots[k].count, 0U) << k;
        EXPECT_EQ(state.sparse_A.slots[k].values, nullptr) << k;
      }
    }
  }
}

// The multi-class one moves slots of nDim*nY components.
TEST(ForgetCuts, MulticlassSlotsHoldEveryClassBlock) {
  const std::vector<std::vector<double>> cuts = {{1, 0, 0, 2}, {0, 3, 4, 0}, {5, 0, 0, 6}};
  for (const layout kind : {layout::sparse, layout::dense}) {
    weight_state w(kind, 2, 2, cuts, {});
    const std::vector<std::uint32_t> kept = {0, 2};
    msvm_forget_cuts(kept.data(), 2, 3, &state);
    // Weight 0 on the first slot and 1 on the second single out the cut that had to move, from
    // slot 2 to slot 1. Its last component, 6, lies in the second class block, so moving only nDim
    // = 2 components would lose it.
    const std::vector<double> alpha = {0.0, 1.0};
    double W_sqnorm = 0.0;
    double W_dot_oldW = 0.0;
    (kind == layout::sparse ? msvm_sparse_compute_W : msvm_full_compute_W)(&W_sqnorm, &W_dot_oldW, alpha.data(), 2,
                                                                           &state);
    EXPECT_EQ(std::vector<double>(state.W, state.W + 4), (std::vector<double>{5, 0, 0, 6}));
  }
}

TEST(UpdateW, InterpolatesBetweenTheRulesAndKeepsThePreviousOne) {
  struct update_case {
    const char* name;
    double (*update)(double, void*);
    std::uint32_t dims;
    std::uint32_t classes;
    bool bias;
  };
  const std::vector<double> old_weights = {0.1, -0.7, 1e-3, 5.0};
  const std::vector<double> new_weights = {1.0 / 3.0, 2.5, -0.2, 0.0};
  const double old_bias = 0.3;
  const double new_bias = -0.9;
  // Both shapes give four weights, 4 * 1 and 2 * 2, so one set of vectors and one loop over four
  // components serve the two cases.
  for (const update_case& c :
       {update_case{"binary", update_W, 4, 0, true}, update_case{"multi-class", msvm_update_W, 2, 2, false}}) {
    for (const double t : {0.0, 1.0, 0.25}) {
      SCOPED_TRACE(testing::Message() << c.name << ", t = " << t);
      // Interpolation reads only the two rules, so the fixture holds no cuts.
      weight_state fixture(layout::dense, c.dims, c.classes, {}, {});
      std::copy(old_weights.begin(), old_weights.end(), state.oldW);
      std::copy(new_weights.begin(), new_weights.end(), state.W);
      state.oldW0 = old_bias;
      state.W0 = new_bias;

      const double sqnorm = c.update(t, &state);

      // The multi-class update leaves W0 alone and keeps it out of the norm; the binary one
      // interpolates it like a weight and includes its square.
      const double want_W0 = c.bias ? old_bias * (1.0 - t) + new_bias * t : new_bias;
      double want_sqnorm = c.bias ? want_W0 * want_W0 : 0.0;
      for (std::size_t i = 0; i < 4; ++i) {
        // For t = 0.25 the last weight becomes 5 * 0.75 + 0 * 0.25 = 3.75. The squares are summed
        // bias first, then by index, since another order could round differently and miss the
        // exact comparison.
        const double want = old_weights[i] * (1.0 - t) + new_weights[i] * t;
        EXPECT_EQ(state.W[i], want) << i;
        want_sqnorm += want * want;
      }
      if (t == 0.0) {
        EXPECT_EQ(std::vector<double>(state.W, state.W + 4), old_weights);
      }
      if (t == 1.0) {
        EXPECT_EQ(std::vector<double>(state.W, state.W + 4), new_weights);
      }
      EXPECT_EQ(state.W0, want_W0);
      EXPECT_EQ(sqnorm, want_sqnorm);
      EXPECT_EQ(std::vector<double>(state.oldW, state.oldW + 4), old_weights);
      EXPECT_EQ(state.oldW0, old_bias);
    }
  }
}

// release_training_state must free whatever a driver managed to allocate before it failed.
class ReleaseState : public ::testing::Test {
 protected:
  // The state outlives each test, so whatever an earlier one left is dropped before a test assigns
  // its own pointers.
  void SetUp() override { release_training_state(state); }
  static constexpr std::uint32_t BufSize = 4;

  static void allocate_cut_buffer() {
    state.BufSize = BufSize;
    state.sparse_A.slots = vesk_platform::calloc_array<cut_plane>(BufSize);
  }
  // Looks at the pointers only; BufSize, slots_used and the bias terms are not compared.
  static void expect_reset() {
    EXPECT_EQ(state.data_X, nullptr);
    EXPECT_EQ(state.data_y, nullptr);
    EXPECT_EQ(state.W, nullptr);
    EXPECT_EQ(state.oldW, nullptr);
    EXPECT_EQ(state.A0, nullptr);
    EXPECT_EQ(state.new_a, nullptr);
    EXPECT_EQ(state.full_A, nullptr);
    EXPECT_EQ(state.sparse_A.slots, nullptr);
  }
};

TEST_F(ReleaseState, NothingAllocated) {
  release_training_state(state);
  expect_reset();
}

TEST_F(ReleaseState, OnlyTheLoadedData) {
  state.data_X = mxCreateSparse(3, 2, 4, mxREAL);
  state.data_y = vesk_platform::calloc_array<double>(2);
  release_training_state(state);
  expect_reset();
}

TEST_F(ReleaseState, CutBufferWithSomeSlotsFilled) {
  // A full matrix here, where the test above loads a sparse one: the release has to take either
  // kind.
  state.data_X = mxCreateDoubleMatrix(3, 2, mxREAL);
  state.W = vesk_platform::calloc_array<double>(3);
  state.oldW = vesk_platform::calloc_array<double>(3);
  state.A0 = vesk_platform::calloc_array<double>(BufSize);
  state.new_a = vesk_platform::calloc_array<double>(3);
  allocate_cut_buffer();
  for (std::uint32_t k : {0u, 2u}) ASSERT_TRUE(allocate_sparse_slot(state, k, 2, 3));  // slot 1 stays empty, slot 3 was never reached
  // slots_used is one past the highest slot allocated, not the number filled: slots 0 and 2 give
  // 3, so the empty slot 1 lies within the used range.
  ASSERT_EQ(state.slots_used, 3U);
  release_training_state(state);
  expect_reset();
}

TEST_F(ReleaseState, CutBufferArraysOnlyPartlyAllocated) {
  // Arrays of both layouts are present at once, which weight_state never sets up, and no slot has
  // been filled; one release must clear both.
  state.full_A = vesk_platform::calloc_array<double>(12);
  state.sparse_A.slots = vesk_platform::calloc_array<cut_plane>(BufSize);
  release_training_state(state);
  expect_reset();
  release_training_state(state);  // a second release finds nothing left
  expect_reset();
}

}  // namespace
