// The threaded callbacks against the serial ones on the same training state: outputs, scores,
// weights and the components of multi-class cuts bit for bit, binary cuts and norms up to rounding, the failure of a
// slot allocation, and workers that cannot start. Also run under ThreadSanitizer.
#include "threaded_callbacks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <utility>
#include <vector>

#include "data_callbacks.h"
#include "test_seams.h"
#include "training_state.h"

namespace {

using column = std::vector<std::pair<std::uint32_t, double>>;  // (row, value) of the stored entries
// The number of cut slots in each loaded state. The tests that compute weights pass one factor per
// slot, so their alpha lists must keep exactly this many entries, 8.
constexpr std::uint32_t buffer_size = 8;

// Random sparse examples: about `per_example` entries each out of `rows`, values in [-1, 1].
std::vector<column> random_columns(std::mt19937& random, std::uint32_t n, std::uint32_t rows, std::uint32_t per_example) {
  // A column draws between 0 and 2 * per_example rows, so the mean is per_example. With 12 that is
  // 0 to 24 draws, a little less once repeated rows are dropped. Empty columns can occur and have
  // to work.
  std::uniform_int_distribution<std::uint32_t> length(0, 2 * per_example);
  std::uniform_int_distribution<std::uint32_t> row(0, rows - 1);
  std::uniform_real_distribution<double> value(-1.0, 1.0);
  std::vector<column> columns(n);
  for (column& c : columns) {
    std::vector<std::uint32_t> picked;
    for (std::uint32_t e = length(random); e > 0; --e) picked.push_back(row(random));
    // std::unique drops only neighbouring repeats, so the sort has to come first. It also leaves
    // the rows of each column strictly ascending, the order in which load copies them into the
    // sparse matrix.
    std::sort(picked.begin(), picked.end());
    picked.erase(std::unique(picked.begin(), picked.end()), picked.end());
    for (const std::uint32_t r : picked) c.push_back({r, value(random)});
  }
  return columns;
}

// Compares the bytes, so 0.0 and -0.0 count as different, which operator== on the vectors would
// let pass. The sizes are compared first to keep memcmp within both buffers, and the empty case
// returns early because data() may then be null.
bool bitwise_equal(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

// The tolerance is absolute for small values and relative for large ones: an expected 0.01 allows
// 1e-12, an expected 500 allows 5e-10. A size mismatch is recorded as a failure but leaves just
// this helper; the calling test goes on.
void expect_near_all(const std::vector<double>& actual, const std::vector<double>& expected) {
  ASSERT_EQ(actual.size(), expected.size());
  for (std::size_t k = 0; k < actual.size(); ++k)
    EXPECT_NEAR(actual[k], expected[k], 1e-12 * std::max(1.0, std::abs(expected[k]))) << "entry " << k;
}

// Has the signature of pthread_create and fails on every call, creating no thread. EAGAIN is the
// code pthread_create gives when the system lacks the resources for another thread.
int failing_first_start(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*) { return EAGAIN; }

// A stored cut read back from sparse_A, with its bias component and its column of H.
struct stored_cut {
  std::vector<std::uint32_t> indices;
  std::vector<double> values;
  double bias;
  std::vector<double> H_col;
};

// Copies the cut out of the state, because the tests compare it after a later load has released
// that state. The components are visited through for_each_component, so the comparison doesn't
// depend on how the plane is stored. Without an A0 array the bias reads as 0.
stored_cut read_cut(const training_state& state, std::uint32_t s, std::vector<double> H_col) {
  stored_cut cut{{}, {}, state.A0 != nullptr ? state.A0[s] : 0.0, std::move(H_col)};
  for_each_component(state.sparse_A.slots[s], [&cut](std::uint32_t p, double value) {
    cut.indices.push_back(p);
    cut.values.push_back(value);
  });
  return cut;
}

// Each test drives the one state_ in a fixed order: load the data, build a slicing and a pool over
// it, hand them over with use, then call the threaded callbacks. The state stores a bare pointer
// to the parallel_training object, so that object, its pool and its slicing must live until the
// last threaded call.
class threaded_callbacks_test : public ::testing::Test {
 protected:

  // Sparse training state over `columns` with classes (0: binary, labels +1/-1) and room for the
  // accumulator blocks of T slices.
  void load(std::uint32_t rows, const std::vector<column>& columns, std::uint32_t classes, std::uint32_t T) {
    // Tests load several times, once per case and again between the serial and the threaded half.
    // Whatever the previous load allocated is released here, so pointers taken from the old state
    // must not be used afterwards.
    release_training_state(state_);
    state_.BufSize = buffer_size;
    std::size_t entries = 0;
    for (const column& c : columns) entries += c.size();
    const auto n = static_cast<std::uint32_t>(columns.size());
    state_.data_X = mxCreateSparse(rows, n, entries, mxREAL);
    std::uint32_t next = 0;
    for (std::uint32_t j = 0; j < n; ++j) {
      // Jc[j] is the number of entries stored before column j, and the closing value after the
      // loop is the total. Columns of 2, 0 and 3 entries give 0, 2, 2, 5, so an empty column
      // repeats its predecessor's value.
      mxGetJc(state_.data_X)[j] = next;
      for (const auto& [row, value] : columns[j]) {
        mxGetIr(state_.data_X)[next] = row;
        mxGetPr(state_.data_X)[next++] = value;
      }
    }
    mxGetJc(state_.data_X)[n] = next;
    state_.nData = n;
    state_.nDim = rows;
    // A binary problem (classes 0) still gets nY = 1, so rows * nY is the length of the weights in
    // both cases: 3000 rows give 3000 weights for binary and 9000 for three classes.
    state_.nY = std::max(classes, 1U);
    state_.X0 = 1.0;
    state_.data_y = vesk_platform::calloc_array<double>(n);
    // Binary labels are -1 for examples 0, 3, 6 and so on, and +1 for the others. Class labels
    // count from 1: with three classes, examples 0, 1, 2 get 1, 2, 3.
    for (std::uint32_t i = 0; i < n; ++i)
      state_.data_y[i] = classes == 0 ? (i % 3 == 0 ? -1.0 : 1.0) : static_cast<double>(1 + (i * 7) % classes);
    const std::size_t L = std::size_t{rows} * state_.nY;
    state_.W = vesk_platform::calloc_array<double>(L);
    state_.oldW = vesk_platform::calloc_array<double>(L);
    state_.A0 = vesk_platform::calloc_array<double>(buffer_size);
    // Holds one block of L accumulators per slice. The slicing used with this state must therefore
    // not have more than T slices, or its later blocks would lie beyond the buffer.
    state_.new_a = vesk_platform::calloc_array<double>(L * T);
    state_.sparse_A.slots = vesk_platform::calloc_array<cut_plane>(buffer_size);
    // The seed depends on the shape alone, so two loads with the same number of examples and rows
    // start from identical weights. The comparisons between serial and threaded runs rely on this.
    std::mt19937 random(n + rows);
    std::uniform_real_distribution<double> weight(-1.0, 1.0);
    for (std::size_t k = 0; k < L; ++k) state_.W[k] = weight(random);
    state_.W0 = weight(random);
  }

  // The stored entries before example j, as the slicing counts them.
  auto entry_start() const {
    // The returned function captures the matrix pointer, not the fixture, so it is valid only
    // until the next load. It may also be asked for j = nData, which gives the total number of
    // entries.
    const mxArray* X = state_.data_X;
    return [X](std::uint32_t j) { return std::uint64_t{mxGetJc(X)[j]}; };
  }

  // The pool and slicing that the threaded callbacks take from the state.
  void use(const parallel_training& parallel) { state_.parallel = &parallel; }

  // Room for cuts kept by their examples past `budget` bytes of cuts kept by their components, as
  // the trainer sets it up for T slices.
  void keep_examples(std::uint64_t budget, std::uint32_t T) {
    // Must follow load, which releases the earlier state and sets the nData that sizes the scratch
    // array. The partial results take one value per slice and slot, so T has to match the slicing
    // used later.
    state_.example_sets = vesk_platform::calloc_array<example_set>(buffer_size);
    state_.example_scratch = vesk_platform::calloc_array<double>(state_.nData);
    state_.example_partials = vesk_platform::calloc_array<double>(std::size_t{T} * buffer_size);
    state_.plane_budget = budget;
  }

  // There is one state per test, so serial and threaded results never exist in it side by side.
  // Results of the first run have to be copied out before the second load.
  training_state state_;
};

// ---- Outputs and scores ---------------------------------------------------------------------------

TEST_F(threaded_callbacks_test, OutputsAndScoresEqualTheSerialOnesBitForBit) {
  std::mt19937 random(11);
  const std::vector<column> columns = random_columns(random, 3000, 400, 12);
  for (const std::uint32_t classes : {0U, 3U, 21U}) {
    for (const std::uint32_t T : {2U, 3U, 8U}) {
      SCOPED_TRACE(testing::Message() << classes << " classes, " << T << " slices");
      load(400, columns, classes, T);
      // Binary problems have one output per example, the others one score per example and class:
      // 3000 outputs, or 63,000 scores with 21 classes.
      const std::size_t count = std::size_t{state_.nData} * (classes == 0 ? 1 : state_.nY);
      std::vector<double> serial(count);
      // Prefilled with -1 so that an entry no slice writes shows up as a difference from the
      // serial result instead of passing as a zero.
      std::vector<double> threaded(count, -1.0);
      example_slicing examples(state_.nData, T, entry_start());
      worker_pool pool(T);
      parallel_training parallel{pool, examples};
      use(parallel);
      if (classes == 0) {
        ASSERT_EQ(sparse_compute_output(serial.data(), &state_), 0);
        ASSERT_EQ(threaded_sparse_compute_output(threaded.data(), &state_), 0);
      } else {
        ASSERT_EQ(msvm_sparse_compute_output(serial.data(), &state_), 0);
        ASSERT_EQ(threaded_msvm_sparse_compute_output(threaded.data(), &state_), 0);
      }
      EXPECT_TRUE(bitwise_equal(threaded, serial));
    }
  }
}

// ---- Cuts -----------------------------------------------------------------------------------------

// Every `step`-th example of 0 .. nData-1, up to `count` of them.
std::vector<std::uint32_t> example_list(std::uint32_t count, std::uint32_t step) {
  std::vector<std::uint32_t> list;
  // Nothing here checks the positions against nData, so callers must keep (count - 1) * step below
  // it. The longest list in these tests has 1300 examples with step 3 and ends at 3897, below
  // 4000.
  for (std::uint32_t p = 0; p < count; ++p) list.push_back(p * step);
  return list;
}

TEST_F(threaded_callbacks_test, BinaryCutsEqualTheSerialOnesUpToRounding) {
  // Eight cuts of many stored entries, so that the later ones spread their products over the slices.
  std::mt19937 random(5);
  const std::vector<column> columns = random_columns(random, 4000, 6000, 20);
  struct cut_case {
    const char* name;
    std::uint32_t T;
    std::uint32_t cut_len;
    bool start_fails;
  };
  const std::vector<cut_case> cases = {
      {"1000 examples, 2 slices", 2, 1000, false},
      {"1300 examples, 8 slices", 8, 1300, false},
      {"99 examples are added serially", 4, 99, false},
      {"an empty list", 4, 0, false},
      {"no worker starts", 3, 1000, true},
  };
  for (const cut_case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::vector<std::uint32_t>> lists;
    // The steps run 1, 2, 3, 1, 2, 3, 1, 2 over the slots, so the cuts overlap in part and some
    // are repeated: slots 0, 3 and 6 share one list. Products of a cut with an equal earlier one
    // are covered too.
    for (std::uint32_t s = 0; s < buffer_size; ++s) lists.push_back(example_list(c.cut_len, 1 + s % 3));
    load(6000, columns, 0, c.T);
    std::vector<stored_cut> serial;
    for (std::uint32_t s = 0; s < buffer_size; ++s) {
      // Column s of H takes s + 1 values: the products with cuts 0 .. s-1, then the cut's own
      // squared norm. The -1 fill exposes an entry that the callback leaves unwritten.
      std::vector<double> H_col(s + 1, -1.0);
      ASSERT_EQ(sparse_add_new_cut(H_col.data(), lists[s].data(), c.cut_len, s, &state_), 0);
      serial.push_back(read_cut(state_, s, H_col));
    }
    // The same arguments rebuild the same data and start weights with empty slots, so the threaded
    // cuts begin where the serial ones did.
    load(6000, columns, 0, c.T);
    test_seams seams;
    // Has to be set before the pool is built, since the pool receives the address of seams. Seams
    // is also declared before the pool, so it is destroyed after it.
    if (c.start_fails) seams.start_thread = failing_first_start;
    example_slicing examples(state_.nData, c.T, entry_start());
    worker_pool pool(c.T, true, &seams);
    parallel_training parallel{pool, examples};
    use(parallel);
    // Slots are filled in ascending order because the products for slot s are taken with the cuts
    // already stored below it.
    for (std::uint32_t s = 0; s < buffer_size; ++s) {
      SCOPED_TRACE(s);
      std::vector<double> H_col(s + 1, -1.0);
      ASSERT_EQ(threaded_sparse_add_new_cut(H_col.data(), lists[s].data(), c.cut_len, s, &state_), 0);
      const stored_cut cut = read_cut(state_, s, H_col);
      EXPECT_EQ(cut.indices, serial[s].indices);
      expect_near_all(cut.values, serial[s].values);
      // The tolerance has no lower floor here: where the serial bias is exactly 0, the threaded
      // one must be exactly 0 as well.
      EXPECT_NEAR(cut.bias, serial[s].bias, 1e-12 * std::abs(serial[s].bias));
      expect_near_all(cut.H_col, serial[s].H_col);
    }
  }
}

TEST_F(threaded_callbacks_test, MulticlassCutsEqualTheSerialOnesBitForBitAndTheirNormsUpToRounding) {
  std::mt19937 random(9);
  const std::vector<column> columns = random_columns(random, 3000, 2000, 15);
  // Every example contributes (planes stored as bitmaps or dense arrays), or one in 199 does (a few
  // hundred of 24,000 components: positions and values).
  struct rival_case {
    std::uint32_t classes;
    std::uint32_t every;
  };
  for (const auto& [classes, every] : {rival_case{2, 1}, rival_case{5, 1}, rival_case{12, 1}, rival_case{12, 199}}) {
    SCOPED_TRACE(testing::Message() << classes << " classes, one example in " << every);
    constexpr std::uint32_t T = 4;
    std::vector<std::uint32_t> cut_class(columns.size());
    std::vector<std::vector<std::uint32_t>> rivals;
    for (std::uint32_t s = 0; s < buffer_size; ++s) {
      // Rivals count classes from 0, labels from 1, so (i * 7) % classes names the example's own
      // class. At s = 4 the first formula is also i * 7, so that cut has no contributing example
      // and its squared norm is 0. With one example in 199, just 16 of the 3000 can contribute.
      for (std::uint32_t i = 0; i < cut_class.size(); ++i)
        cut_class[i] = i % every == 0 ? (i * (s + 3)) % classes : (i * 7) % classes;  // the own class adds nothing
      rivals.push_back(cut_class);
    }
    load(2000, columns, classes, T);
    std::vector<stored_cut> serial;
    for (std::uint32_t s = 0; s < buffer_size; ++s) {
      std::vector<double> H_col(s + 1, -1.0);
      ASSERT_EQ(msvm_sparse_add_new_cut(H_col.data(), rivals[s].data(), s, &state_), 0);
      serial.push_back(read_cut(state_, s, H_col));
    }
    load(2000, columns, classes, T);
    example_slicing examples(state_.nData, T, entry_start());
    worker_pool pool(T);
    parallel_training parallel{pool, examples};
    use(parallel);
    for (std::uint32_t s = 0; s < buffer_size; ++s) {
      std::vector<double> H_col(s + 1, -1.0);
      ASSERT_EQ(threaded_msvm_sparse_add_new_cut(H_col.data(), rivals[s].data(), s, &state_), 0);
      const stored_cut cut = read_cut(state_, s, H_col);
      EXPECT_EQ(cut.indices, serial[s].indices) << s;
      EXPECT_TRUE(bitwise_equal(cut.values, serial[s].values)) << s;
      // The products with earlier cuts are the serial sums; the squared norm is summed range by range.
      const std::vector<double> products(cut.H_col.begin(), cut.H_col.end() - 1);
      // The last entry is left out because it is the squared norm, which may differ by rounding.
      // For slot 0 both sides are then empty, which counts as equal.
      EXPECT_TRUE(bitwise_equal(products, {serial[s].H_col.begin(), serial[s].H_col.end() - 1})) << s;
      EXPECT_NEAR(cut.H_col.back(), serial[s].H_col.back(), 1e-12 * serial[s].H_col.back()) << s;
    }
  }
}

TEST_F(threaded_callbacks_test, AFailedSlotAllocationFailsTheCut) {
  std::mt19937 random(3);
  const std::vector<column> columns = random_columns(random, 1000, 300, 10);
  for (const std::uint32_t classes : {0U, 4U}) {
    SCOPED_TRACE(testing::Message() << classes << " classes");
    load(300, columns, classes, 2);
    example_slicing examples(state_.nData, 2, entry_start());
    worker_pool pool(2);
    parallel_training parallel{pool, examples};
    use(parallel);
    // Positions run from 0 to 998, inside the 1000 examples loaded. The multi-class branch doesn't
    // use this list; it names class index 0 as the rival of every example, which still leaves the
    // examples of the other three classes to contribute.
    std::vector<std::uint32_t> list = example_list(500, 2);
    std::vector<std::uint32_t> rivals(state_.nData, 0);
    double H_col[1] = {-1.0};
    test_seams seams;
    seams.slot_allocations_before_failure = 0;  // the plane's one block fails
    // Connected after the load and the pool, so the failure is armed for the call under test and
    // not for the setup. It is disconnected right after that call, because seams is local to the
    // loop body and the state outlives it.
    state_.seams = &seams;
    const int result = classes == 0 ? threaded_sparse_add_new_cut(H_col, list.data(), 500, 0, &state_)
                                    : threaded_msvm_sparse_add_new_cut(H_col, rivals.data(), 0, &state_);
    state_.seams = nullptr;
    EXPECT_EQ(result, -1);
    // Besides the -1, the slot must look empty: a count or pointer left behind would describe a
    // plane that was never stored.
    EXPECT_EQ(state_.sparse_A.slots[0].count, 0U);
    EXPECT_EQ(state_.sparse_A.slots[0].values, nullptr);
  }
}

// Cuts kept by their examples (all of them past a budget of 0, the later ones past a budget that
// the first cuts fill, cuts of few examples added serially in between) give the products, squared
// norms and weights of the cuts kept by their components, up to rounding, and repeat bit for bit.
TEST_F(threaded_callbacks_test, CutsKeptByTheirExamplesGiveTheProductsAndWeightsOfExactCuts) {
  std::mt19937 random(31);
  const std::vector<column> columns = random_columns(random, 3000, 8000, 20);
  // Slots 1 and 4 have factor 0, so the weights are also computed with cuts that must add nothing,
  // among them cuts kept by their examples.
  const std::vector<double> alpha = {0.5, 0.0, 1.25, 0.75, 0.0, 2.0, 0.125, 0.25};
  struct budget_case {
    const char* name;
    std::uint64_t budget;
    std::uint32_t T;
    std::uint32_t first_by_examples;  // the first slot kept by its examples
  };
  const budget_case cases[] = {
      {"no budget, 2 slices", 0, 2, 0},
      {"no budget, 5 slices", 0, 5, 0},
      {"a budget of two cuts, 3 slices", 0, 3, 2},
  };
  // Everything is copied, since the next training reloads state_. What isn't copied, the slots
  // themselves, can be read from state_ until then.
  struct run {
    std::vector<std::vector<double>> H_cols;
    std::vector<double> W;
    double sqnorm, dot;
    std::vector<bool> by_examples;
  };
  // Serial cuts of 50 examples at slots 3 and 6, the others from the slices.
  const auto list_of = [](std::uint32_t s) { return example_list(s % 3 == 0 && s > 0 ? 50 : 500 + 100 * s, 1 + s % 2); };
  for (const budget_case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto train = [&](bool exact, std::uint64_t budget) {
      load(8000, columns, 0, c.T);
      example_slicing examples(state_.nData, c.T, entry_start());
      worker_pool pool(c.T);
      parallel_training parallel{pool, examples};
      use(parallel);
      // Without this call the state has no example sets and every cut is kept by its components,
      // which makes the exact run the reference. The call has to come after load, which releases
      // the previous state.
      if (!exact) keep_examples(budget, c.T);
      run r{};
      for (std::uint32_t s = 0; s < buffer_size; ++s) {
        std::vector<double> H_col(s + 1, -1.0);
        const std::vector<std::uint32_t> list = list_of(s);
        // EXPECT rather than ASSERT: a failing ASSERT returns without a value, which a lambda that
        // returns a run can't do.
        EXPECT_EQ(threaded_sparse_add_new_cut(H_col.data(), list.data(), static_cast<std::uint32_t>(list.size()), s, &state_), 0);
        r.H_cols.push_back(H_col);
        r.by_examples.push_back(state_.example_sets != nullptr && state_.example_sets[s].bits != nullptr);
      }
      threaded_sparse_compute_W(&r.sqnorm, &r.dot, alpha.data(), buffer_size, &state_);
      r.W.assign(state_.W, state_.W + state_.nDim);
      return r;
    };
    const run exact = train(true, 0);
    std::uint64_t budget = 0;
    if (c.first_by_examples > 0) {  // the exact bytes of the first cuts
      // Reads the slots that the exact training has just left in state_, so this must happen
      // before the next train call. For the third case it adds up slots 0 and 1, a budget that
      // those two cuts fill exactly.
      for (std::uint32_t s = 0; s < c.first_by_examples; ++s) budget += plane_bytes(state_.sparse_A.slots[s]);
    }
    const run sets = train(false, budget);
    for (std::uint32_t s = 0; s < buffer_size; ++s) {
      SCOPED_TRACE(s);
      const bool serial_cut = s % 3 == 0 && s > 0;
      // With two cuts in the budget, slots 2, 4, 5 and 7 are kept by their examples; slots 3 and 6
      // are past the budget as well, but their 50 examples are added serially. With no budget,
      // slots 0 and 1 join the first group.
      EXPECT_EQ(sets.by_examples[s], s >= c.first_by_examples && !serial_cut);
      if (sets.by_examples[s]) {
        EXPECT_EQ(state_.sparse_A.slots[s].count, 0U);
      }
      expect_near_all(sets.H_cols[s], exact.H_cols[s]);
    }
    expect_near_all(sets.W, exact.W);
    EXPECT_NEAR(sets.sqnorm, exact.sqnorm, 1e-12 * exact.sqnorm);
    EXPECT_NEAR(sets.dot, exact.dot, 1e-12 * std::abs(exact.dot));
    // Same data, slices and budget, so the results must not depend on which worker finishes first.
    // This comes after the checks of the slots because it reloads state_.
    const run again = train(false, budget);
    EXPECT_EQ(again.H_cols, sets.H_cols);
    EXPECT_TRUE(bitwise_equal(again.W, sets.W));
  }
}

// ---- Weights --------------------------------------------------------------------------------------

TEST_F(threaded_callbacks_test, WeightsEqualTheSerialOnesBitForBitAndTheirNormsUpToRounding) {
  std::mt19937 random(23);
  const std::vector<column> columns = random_columns(random, 2000, 3000, 20);
  // Holds both 0.0 and -0.0, which compare equal: a cut with either factor must leave the weights
  // bit for bit as the serial code does.
  const std::vector<double> alpha = {0.5, 0.0, 1.25, -0.0, 0.75, 0.0, 2.0, 0.125};
  for (const std::uint32_t classes : {0U, 3U}) {
    SCOPED_TRACE(testing::Message() << classes << " classes");
    constexpr std::uint32_t T = 5;
    const auto L = static_cast<std::uint32_t>(3000 * std::max(classes, 1U));
    struct result {
      std::vector<double> W;
      double W0, sqnorm, dot, updated_sqnorm;
    };
    // Both runs build their cuts with the serial callbacks, so the stored planes are identical and
    // a difference can come only from the weight steps, the one place where `threaded` is
    // consulted.
    const auto train_weights = [&](bool threaded) {
      load(3000, columns, classes, T);
      example_slicing examples(state_.nData, T, entry_start());
      worker_pool pool(T);
      parallel_training parallel{pool, examples};
      use(parallel);
      std::vector<std::uint32_t> rivals(state_.nData);
      for (std::uint32_t s = 0; s < buffer_size; ++s) {
        std::vector<double> H_col(s + 1);
        std::vector<std::uint32_t> list = example_list(200 + 100 * s, 1);
        for (std::uint32_t i = 0; i < state_.nData; ++i) rivals[i] = classes == 0 ? 0 : (i + s) % classes;
        if (classes == 0) {
          EXPECT_EQ(sparse_add_new_cut(H_col.data(), list.data(), static_cast<std::uint32_t>(list.size()), s, &state_), 0);
        } else {
          EXPECT_EQ(msvm_sparse_add_new_cut(H_col.data(), rivals.data(), s, &state_), 0);
        }
      }
      result r{};
      const compute_W_fn compute = classes == 0 ? (threaded ? threaded_sparse_compute_W : sparse_compute_W)
                                                : (threaded ? threaded_msvm_sparse_compute_W : msvm_sparse_compute_W);
      const update_W_fn update = classes == 0 ? (threaded ? threaded_update_W : update_W)
                                              : (threaded ? threaded_msvm_update_W : msvm_update_W);
      // The update runs on the state that compute leaves, so the order matters. The W and W0
      // copied below are those after both steps, whereas sqnorm and dot come from compute alone.
      compute(&r.sqnorm, &r.dot, alpha.data(), buffer_size, &state_);
      r.updated_sqnorm = update(0.375, &state_);
      r.W.assign(state_.W, state_.W + L);
      r.W0 = state_.W0;
      return r;
    };
    const result serial = train_weights(false);
    const result threaded = train_weights(true);
    EXPECT_TRUE(bitwise_equal(threaded.W, serial.W));
    EXPECT_EQ(threaded.W0, serial.W0);
    EXPECT_NEAR(threaded.sqnorm, serial.sqnorm, 1e-12 * serial.sqnorm);
    EXPECT_NEAR(threaded.dot, serial.dot, 1e-12 * std::abs(serial.dot));
    EXPECT_NEAR(threaded.updated_sqnorm, serial.updated_sqnorm, 1e-12 * serial.updated_sqnorm);
  }
}

}  // namespace
