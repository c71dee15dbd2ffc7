// The worker pool: every slice once per call whatever thread runs it, the slicing rules, the
// combination in slice order, and the sliced breakpoint walk. Also run under ThreadSanitizer.
#include "worker_pool.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "breakpoint_sort.h"
#include "breakpoint_walks.h"
#include "libvesk.h"
#include "library_output.h"

namespace {

// ---- Seam: the start with this number (0-based, counted per pool) fails ---------------------------
int starts = 0;
// The attempt counter starts at 0 and goes up, so -1 matches no attempt and every start goes
// through.
int fail_start_at = -1;

// Counts each attempt, failed ones included, so exactly one number can match. The failure is a
// returned EAGAIN because pthread_create reports errors through its return value and not through
// errno.
int failing_start(pthread_t* thread, const pthread_attr_t* attr, void* (*body)(void*), void* arg) {
  if (starts++ == fail_start_at) return EAGAIN;
  return pthread_create(thread, attr, body, arg);
}

// Routes the thread starts of the pools through failing_start. The hook is a global pointer, so it
// is set before a test body builds its pool and put back afterwards; otherwise later tests in this
// binary would still go through the counter.
class pool_test : public ::testing::Test {
 protected:
  void SetUp() override {
    starts = 0;
    fail_start_at = -1;
    parallel_thread_start = failing_start;
  }
  void TearDown() override { parallel_thread_start = &pthread_create; }
};

TEST_F(pool_test, EverySliceRunsOncePerCallWhateverWorkersStarted) {
  struct start_case {
    const char* name;
    std::uint32_t T;
    int fail_at;            // -1: every start succeeds
    std::uint32_t started;  // workers running afterwards
  };
  // T slices need T - 1 workers because the calling thread takes part: 8 slices give 7. With
  // fail_at 2, attempts 0 and 1 succeed and attempt 2 fails, which leaves 2 workers for 6 slices.
  const std::vector<start_case> cases = {
      {"one slice: no worker", 1, -1, 0},
      {"eight slices", 8, -1, 7},
      {"the first start fails: the caller runs everything", 4, 0, 0},
      {"the third start fails: no later worker is started", 6, 2, 2},
  };
  for (const start_case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both values must be set before the constructor below, which is where the starts happen.
    starts = 0;
    fail_start_at = c.fail_at;
    worker_pool pool(c.T);
    // A failed start only lowers the number of workers; the pool stays valid and keeps all T
    // slices.
    ASSERT_TRUE(pool.valid());
    EXPECT_EQ(pool.slices(), c.T);
    EXPECT_EQ(pool.started(), c.started);
    std::vector<int> runs(c.T, 0);  // each slice's counter is written only by the thread running it
    // The counters are plain ints, so run must not return before every slice is done. A slice
    // still running would race with the next call or with the reads below.
    for (int call = 0; call < 200; ++call) pool.run([&runs](std::uint32_t s) { ++runs[s]; });
    for (std::uint32_t s = 0; s < c.T; ++s) EXPECT_EQ(runs[s], 200) << "slice " << s;
  }
}

// Partials that record the order in which they were combined.
struct order_partial {
  std::uint64_t digits;  // the slices, as decimal digits in the order combined
  // Appends the other digits on the right: shift becomes the smallest power of ten above
  // other.digits, so 91 += 2 gives 91 * 10 + 2 = 912. Adding 0 leaves shift at 1 and changes
  // nothing. Swapping the operands gives another number, which is what makes the order visible.
  order_partial& operator+=(const order_partial& other) {
    std::uint64_t shift = 1;
    while (shift <= other.digits) shift *= 10;
    digits = digits * shift + other.digits;
    return *this;
  }
};

TEST_F(pool_test, PartialsAreCombinedInSliceOrderFromTheFirstValue) {
  worker_pool pool(5);
  const even_slicing slicing{100, 5};
  // Slice 0 starts from `first` (9), the others from `zero` (0); each appends its number + 1.
  const order_partial total = combine_in_slice_order(pool, slicing, order_partial{9}, order_partial{0},
                                                     [](std::uint32_t s, index_range, order_partial& part) {
                                                       // Slice 0 turns 9 into 91, and slices 1 to 4 turn 0
                                                       // into 2, 3, 4 and 5. Joined in slice order that is
                                                       // 912345; a `first` used twice or a swapped pair
                                                       // would show in the digits.
                                                       part += order_partial{s + 1};
                                                     });
  EXPECT_EQ(total.digits, 912345u);

  // A failed start changes which thread runs a slice, not the result.
  fail_start_at = 1;
  // The first pool has already used up attempts 0 to 3, so the count has to restart for attempt 1
  // to mean the second worker of the new pool.
  starts = 0;
  worker_pool crippled(5);
  EXPECT_EQ(crippled.started(), 1u);
  std::vector<double> values(1000);
  std::mt19937 random(3);
  std::uniform_real_distribution<double> value(-1e6, 1e6);
  for (double& v : values) v = value(random);
  // Floating-point addition is not associative, so sums over values of mixed sign and size depend
  // on how they are grouped. Exact equality therefore needs the same slice boundaries and the same
  // combination order in both pools.
  struct sum {
    double value;
    sum& operator+=(const sum& other) {
      value += other.value;
      return *this;
    }
  };
  const auto add_range = [&values](std::uint32_t, index_range r, sum& part) {
    for (std::uint32_t i = r.first; i < r.last; ++i) part.value += values[i];
  };
  const even_slicing thousand{1000, 5};
  const double healthy = combine_in_slice_order(pool, thousand, sum{0.5}, sum{0.0}, add_range).value;
  EXPECT_EQ(combine_in_slice_order(crippled, thousand, sum{0.5}, sum{0.0}, add_range).value, healthy);

  // One slice is the serial sum.
  worker_pool single(1);
  // Starts from the same 0.5 as `first` and adds in index order, so the rounding of each step
  // matches that of a single slice.
  double serial = 0.5;
  for (const double v : values) serial += v;
  EXPECT_EQ(combine_in_slice_order(single, even_slicing{1000, 1}, sum{0.5}, sum{0.0}, add_range).value, serial);
}

// ---- Slicing ------------------------------------------------------------------------------------

std::vector<index_range> slices_of(const std::vector<std::uint32_t>& entries, std::uint32_t T) {
  // Prefix sums: before[j] counts the entries stored ahead of example j, and the extra last
  // element is the total. Entries {3, 1, 4} give {0, 3, 4, 8}.
  std::vector<std::uint64_t> before(entries.size() + 1, 0);
  for (std::size_t j = 0; j < entries.size(); ++j) before[j + 1] = before[j] + entries[j];
  const example_slicing slicing(static_cast<std::uint32_t>(entries.size()), T,
                                [&before](std::uint32_t j) { return before[j]; });
  EXPECT_TRUE(slicing.valid());
  std::vector<index_range> slices;
  for (std::uint32_t s = 0; s < slicing.count(); ++s) slices.push_back(slicing[s]);
  return slices;
}

TEST(example_slicing_test, SlicesBalanceStoredEntriesAndCoverEveryExampleOnce) {
  struct slicing_case {
    const char* name;
    std::vector<std::uint32_t> entries;  // stored entries of each example
    std::uint32_t T;
    std::vector<index_range> slices;
  };
  // In the second case 12 entries over 3 slices put the ideal cuts at 4 and 8. Example 0 alone
  // holds 9 and passes both, yet the cuts land at 1 and 2, one per example. In the case {50, 1, 1,
  // 100} the share is 38: the first cut lands at 1, but only 52 entries precede the last example,
  // short of 76, so the remaining cuts stay at 1.
  const std::vector<slicing_case> cases = {
      {"eight examples of two entries, T=4", {2, 2, 2, 2, 2, 2, 2, 2}, 4, {{0, 2}, {2, 4}, {4, 6}, {6, 8}}},
      {"one boundary per example at most", {9, 1, 1, 1}, 3, {{0, 1}, {1, 2}, {2, 4}}},
      {"one slice", {3, 1, 4}, 1, {{0, 3}}},
      // Boundaries never reached take the last one placed, so the last slice takes the rest.
      {"a single example", {3}, 4, {{0, 0}, {0, 0}, {0, 0}, {0, 1}}},
      {"fewer examples than slices", {3, 3}, 4, {{0, 1}, {1, 1}, {1, 1}, {1, 2}}},
      {"no stored entries at all", {0, 0, 0, 0, 0}, 3, {{0, 0}, {0, 1}, {1, 5}}},
      {"one huge example at the end", {1, 1, 1, 100}, 4, {{0, 0}, {0, 0}, {0, 0}, {0, 4}}},
      {"late boundaries never reached", {50, 1, 1, 100}, 4, {{0, 1}, {1, 1}, {1, 1}, {1, 4}}},
  };
  for (const slicing_case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(slices_of(c.entries, c.T), c.slices);
  }
}

TEST(example_slicing_test, PrintsTheStartOfEverySliceThatTheRulePlaced) {
  // Eight examples of two entries each, 16 in total, so four slices get 4 entries apiece and start
  // at examples 0, 2, 4 and 6. The 0 of the first slice is not printed.
  const std::vector<std::uint64_t> before = {0, 2, 4, 6, 8, 10, 12, 14, 16};
  const example_slicing slicing(8, 4, [&before](std::uint32_t j) { return before[j]; });
  print_library_text_to_standard_streams();
  testing::internal::CaptureStdout();
  slicing.print();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Data slices: 2 4 6 \n");
}

TEST(even_slice_test, RangesDifferByAtMostOneAndCoverEverything) {
  // Covers a remainder (20 over 8 gives sizes 2 and 3), fewer items than slices (sizes 0 and 1),
  // no items at all, and a single slice.
  for (const auto& [n, T] : std::vector<std::pair<std::uint32_t, std::uint32_t>>{{20, 8}, {3, 8}, {0, 4}, {7, 1}}) {
    std::uint32_t next = 0;
    for (std::uint32_t s = 0; s < T; ++s) {
      const index_range r = even_slice(n, T, s);
      // Each range must begin where the previous one ended, which rules out gaps and overlaps.
      // Together with the final check against n, every index is covered once.
      EXPECT_EQ(r.first, next);
      EXPECT_LE(r.size(), n / T + 1);
      EXPECT_GE(r.size(), n / T);
      next = r.last;
    }
    EXPECT_EQ(next, n);
  }
}

TEST(slices_for_data_test, SmallDataGetsOneSliceAndLargeDataTheRequestedThreads) {
  struct rule_case {
    std::uint32_t requested;
    std::uint64_t entries;
    std::uint32_t classes;
    std::uint32_t slices;
  };
  // The work is entries times classes: half the minimum with 4 classes counts as two minimums and
  // gives 2 slices. The result stays between 1, even for no entries, and the requested number. The
  // last case has a product far above 32 bits, which must not wrap to a small count.
  const std::vector<rule_case> cases = {
      {8, 0, 1, 1},
      {8, min_entries_per_slice - 1, 1, 1},
      {8, 3 * min_entries_per_slice, 1, 3},
      {8, 100 * min_entries_per_slice, 1, 8},
      {8, min_entries_per_slice / 2, 4, 2},  // multi-class work grows with the classes
      {2, std::numeric_limits<std::uint32_t>::max(), 1000, 2},
  };
  for (const rule_case& c : cases) EXPECT_EQ(slices_for_data(c.requested, c.entries, c.classes), c.slices);
}

// ---- The sliced walk ----------------------------------------------------------------------------

// Breakpoints held by the slices of a walk: each slice's positions, in any order.
struct sliced_breaks {
  // positions[s][i] belongs to slopes[s][i], and the outer size is the number of slices.
  std::vector<std::vector<double>> positions;
  std::vector<std::vector<double>> slopes;
};

// The reference result: joins the runs of all slices into one array, sorts it and walks it. It
// works on copies, so the same breakpoints can go to threaded_walk as well.
double serial_walk(double B, double A, const sliced_breaks& b) {
  std::vector<double> positions;
  std::vector<double> slopes;
  for (std::size_t s = 0; s < b.positions.size(); ++s) {
    positions.insert(positions.end(), b.positions[s].begin(), b.positions[s].end());
    slopes.insert(slopes.end(), b.slopes[s].begin(), b.slopes[s].end());
  }
  const auto n = static_cast<std::uint32_t>(positions.size());
  // Sorts by position and moves the slopes along, so that each pair stays together for the walk.
  qsort_data(positions.data(), slopes.data(), n);
  return vesk_breakpoint_walk(B, A, positions.data(), slopes.data(), n);
}

// Lays the runs out one after another, unsorted, and describes them by start and count; the sort
// function goes to the walk as an argument. Runs of 2 and 1 breakpoints give starts {0, 3} and
// counts {2, 1}, since a gap element follows each run.
double threaded_walk(double B, double A, const sliced_breaks& b) {
  const auto T = static_cast<std::uint32_t>(b.positions.size());
  std::vector<double> positions;
  std::vector<double> slopes;
  std::vector<std::uint32_t> starts;
  std::vector<std::uint32_t> counts;
  for (std::uint32_t s = 0; s < T; ++s) {
    // Has to be taken before the insertions below, while the size is still the index at which this
    // run begins.
    starts.push_back(static_cast<std::uint32_t>(positions.size()));
    counts.push_back(static_cast<std::uint32_t>(b.positions[s].size()));
    positions.insert(positions.end(), b.positions[s].begin(), b.positions[s].end());
    slopes.insert(slopes.end(), b.slopes[s].begin(), b.slopes[s].end());
    positions.push_back(-7.0);  // a gap between the runs that must not be read
    slopes.push_back(-7.0);
  }
  worker_pool pool(T);
  // Covers no examples; it is here only because parallel_training takes a slicing beside the pool.
  const example_slicing unused(0, T, [](std::uint32_t) { return std::uint64_t{0}; });
  const parallel_training parallel{pool, unused};
  // Starts as nonzero, so the check for 0 below also shows that the walk has written it.
  int status = 1;
  const double t = vesk_breakpoint_walk_sliced(B, A, parallel, positions.data(), slopes.data(), starts.data(),
                                               counts.data(), qsort_data, nullptr, &status);
  EXPECT_EQ(status, 0);
  return t;
}

TEST(sliced_walk_test, GivesTheStepOfTheSerialWalkOnCraftedBreakpoints) {
  struct walk_case {
    const char* name;
    double B;
    double A;
    sliced_breaks breaks;
  };
  // Breakpoints that share a position also share a slope here, so the order among equal keys
  // cannot change the sums. In the case with B = -0.5 and A = 10, a slope rising by 10 per unit
  // reaches 0 at 0.05, well before the first breakpoint at 2.0.
  const std::vector<walk_case> cases = {
      {"no breakpoints: the last point of a negative slope is 0", -1.0, 0.0, {{{}, {}, {}}, {{}, {}, {}}}},
      {"no breakpoints in some slices", -3.0, 1.0, {{{}, {0.5, 0.2}, {}}, {{}, {1.0, 1.0}, {}}}},
      {"a slope that is not negative walks nothing", 0.0, 1.0, {{{0.1}, {0.2}}, {{1.0}, {1.0}}}},
      {"equal keys across slices", -4.0, 0.5, {{{0.3, 0.3}, {0.3}, {0.3, 0.1}}, {{1.0, 1.0}, {1.0}, {1.0, 0.5}}}},
      {"the turn between two breakpoints of different slices", -2.0, 1.0,
       {{{0.9, 0.2}, {0.6, 0.4}}, {{1.0, 0.5}, {0.5, 0.5}}}},
      {"every breakpoint beyond the turn", -0.5, 10.0, {{{2.0, 3.0}, {4.0}, {5.0}}, {{1.0, 1.0}, {1.0}, {1.0}}}},
      {"the slope stays negative after the last breakpoint", -100.0, 0.0,
       {{{0.5, 0.1}, {0.3}}, {{1.0, 2.0}, {-3.0}}}},
  };
  for (const walk_case& c : cases) {
    SCOPED_TRACE(c.name);
    // Compared without a tolerance: the sliced walk has to give the very number of the serial one.
    EXPECT_EQ(threaded_walk(c.B, c.A, c.breaks), serial_walk(c.B, c.A, c.breaks));
  }

  // Many distinct random breakpoints over eight slices.
  std::mt19937 random(17);
  std::uniform_real_distribution<double> position(0.0, 1.0);
  std::uniform_real_distribution<double> slope(-1.0, 1.0);
  sliced_breaks many{std::vector<std::vector<double>>(8), std::vector<std::vector<double>>(8)};
  // Deals the breakpoints out in turn, 2500 to each slice, so the positions of all slices
  // interleave over the whole range from 0 to 1.
  for (int k = 0; k < 20000; ++k) {
    many.positions[k % 8].push_back(position(random));
    many.slopes[k % 8].push_back(slope(random));
  }
  EXPECT_EQ(threaded_walk(-2000.0, 5.0, many), serial_walk(-2000.0, 5.0, many));
}

}  // namespace
