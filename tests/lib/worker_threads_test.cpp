// The worker threads of the sparse binary callbacks: slicing, and results equal to the serial
// callbacks. Also run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "breakpoint_sort.h"
#include "library_output.h"
#include "data_callbacks.h"
#include "training_state.h"
#include "training_steps.h"
#include "worker_threads.h"

namespace {

// The training state of these tests; the callbacks reach it through user_data.
training_state state;

using column = std::vector<std::pair<std::uint32_t, double>>;  // (row, value) of the stored entries
constexpr std::uint32_t buffer_size = 8;

// ---- Seam: records what the callbacks hand to their workers and can make a start or a join fail ----

struct slice {
  std::uint32_t begin;
  std::uint32_t end;  // one past the last
  bool operator==(const slice&) const = default;
};

struct thread_spy {
  std::vector<slice> output_slices;  // written only by the calling thread of the output callback
  std::vector<slice> cut_parts;      // likewise, inclusive positions as [first, last + 1)
  std::vector<slice> product_parts;  // earlier cuts handed to the inner-product workers
  std::atomic<int> starts{0};
  std::atomic<int> joins{0};
  std::atomic<int> live{0};
  std::atomic<int> most_live{0};
  int fail_start_at = -1;  // the start with this number (0-based) fails
  int fail_join_at = -1;   // the join with this number reports failure (after really joining)
};
thread_spy* spy = nullptr;

int spying_start(pthread_t* thread, const pthread_attr_t* attr, void* (*body)(void*), void* arg) {
  const int number = spy->starts++;
  if (number == spy->fail_start_at) return EAGAIN;
  if (body == parallel_compute_output_helper) {
    const auto* p = static_cast<const output_slice_params*>(arg);
    spy->output_slices.push_back({p->start, p->end});
  } else if (body == parallel_sparse_add_helper) {
    const auto* p = static_cast<const cut_slice_params*>(arg);
    spy->cut_parts.push_back({p->first, p->last + 1});
  } else if (body == parallel_cut_products_helper) {
    const auto* p = static_cast<const cut_products_params*>(arg);
    spy->product_parts.push_back({p->first, p->last});
  }
  const int now = ++spy->live;
  int most = spy->most_live.load();
  while (now > most && !spy->most_live.compare_exchange_weak(most, now)) {
  }
  const int status = pthread_create(thread, attr, body, arg);
  if (status != 0) --spy->live;
  return status;
}

int spying_join(pthread_t thread, void** result) {
  const int number = spy->joins++;
  const int status = pthread_join(thread, result);
  --spy->live;
  return number == spy->fail_join_at ? EINVAL : status;
}

// ---- Training state built from columns written in the test ---------------------------------------

class threads_test : public ::testing::Test {
 protected:
  void SetUp() override {
    print_library_text_to_standard_streams();
    release_training_state(state);
    spy = &spy_;
    parallel_thread_start = spying_start;
    parallel_thread_join = spying_join;
  }
  void TearDown() override {
    parallel_thread_start = &pthread_create;
    parallel_thread_join = &pthread_join;
    spy = nullptr;
    destroy_parallel_vesk(state);
    release_training_state(state);
  }

  // Sparse training state over `columns` (already label-scaled), with room for T threads.
  void load(std::uint32_t rows, const std::vector<column>& columns, int T, double bias = 1.0) {
    release_training_state(state);
    std::size_t entries = 0;
    for (const column& c : columns) entries += c.size();
    const auto n = static_cast<std::uint32_t>(columns.size());
    state.data_X = mxCreateSparse(rows, n, entries, mxREAL);
    std::uint32_t next = 0;
    for (std::uint32_t j = 0; j < n; ++j) {
      mxGetJc(state.data_X)[j] = next;
      for (const auto& [row, value] : columns[j]) {
        mxGetIr(state.data_X)[next] = row;
        mxGetPr(state.data_X)[next++] = value;
      }
    }
    mxGetJc(state.data_X)[n] = next;
    state.nData = n;
    state.nDim = rows;
    state.X0 = bias;
    state.data_y = vesk_platform::calloc_array<double>(n);
    for (std::uint32_t i = 0; i < n; ++i) state.data_y[i] = i % 3 == 0 ? -1.0 : 1.0;
    state.W = vesk_platform::calloc_array<double>(rows);
    state.oldW = vesk_platform::calloc_array<double>(rows);
    state.A0 = vesk_platform::calloc_array<double>(buffer_size);
    state.new_a = vesk_platform::calloc_array<double>(static_cast<std::size_t>(rows) * T);
    state.BufSize = buffer_size;
    state.sparse_A.cut_nnz = vesk_platform::calloc_array<std::uint32_t>(buffer_size);
    state.sparse_A.cut_indices = vesk_platform::calloc_array<std::uint32_t*>(buffer_size);
    state.sparse_A.cut_values = vesk_platform::calloc_array<double*>(buffer_size);
  }

  // init_parallel_vesk(state, T); returns what it printed.
  std::string init(int T) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(init_parallel_vesk(state, T), 0);
    return testing::internal::GetCapturedStdout();
  }

  void set_random_rule(std::mt19937& random) {
    std::uniform_real_distribution<double> weight(-1.0, 1.0);
    for (std::uint32_t k = 0; k < state.nDim; ++k) state.W[k] = weight(random);
    state.W0 = weight(random);
  }

  thread_spy spy_;
};

// Columns holding the given numbers of stored entries (rows 0, 1, ...), values 1, 2, ...
std::vector<column> columns_with_entries(const std::vector<std::uint32_t>& counts) {
  std::vector<column> columns;
  double value = 1.0;
  for (const std::uint32_t count : counts) {
    column c;
    for (std::uint32_t r = 0; r < count; ++r) c.push_back({r, value++});
    columns.push_back(c);
  }
  return columns;
}

std::uint32_t most_entries(const std::vector<std::uint32_t>& counts) {
  return std::max(1u, *std::max_element(counts.begin(), counts.end()));
}

// Random sparse examples: about `per_example` entries each out of `rows`, values in [-1, 1].
std::vector<column> random_columns(std::mt19937& random, std::uint32_t n, std::uint32_t rows, std::uint32_t per_example) {
  std::uniform_int_distribution<std::uint32_t> length(0, 2 * per_example);
  std::uniform_real_distribution<double> value(-1.0, 1.0);
  std::vector<column> columns(n);
  for (column& c : columns) {
    std::vector<std::uint32_t> picked;
    std::uniform_int_distribution<std::uint32_t> row(0, rows - 1);
    for (std::uint32_t e = length(random); e > 0; --e) picked.push_back(row(random));
    std::sort(picked.begin(), picked.end());
    picked.erase(std::unique(picked.begin(), picked.end()), picked.end());
    for (const std::uint32_t r : picked) c.push_back({r, value(random)});
  }
  return columns;
}

std::vector<double> serial_outputs() {
  std::vector<double> output(state.nData);
  EXPECT_EQ(sparse_compute_output(output.data(), &state), 0);
  return output;
}

bool bitwise_equal(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

// ---- Slicing ----------------------------------------------------------------------------------------

struct slicing_case {
  const char* name;
  std::vector<std::uint32_t> entries;  // stored entries of each example
  int T;
  std::string line;                    // what init_parallel_vesk prints
  std::vector<slice> workers;          // the slices handed to the output workers
};

TEST_F(threads_test, SlicesBalanceStoredEntriesAndCoverEveryExampleOnce) {
  const std::vector<slicing_case> cases = {
      {"eight examples of two entries, T=4", {2, 2, 2, 2, 2, 2, 2, 2}, 4, "Data slices: 2 4 6 \n",
       {{0, 2}, {2, 4}, {4, 6}}},
      {"one boundary per example at most", {9, 1, 1, 1}, 3, "Data slices: 1 2 \n", {{0, 1}, {1, 2}}},
      {"a single example", {3}, 4, "Data slices: 0 \n", {}},
      {"fewer examples than threads", {3, 3}, 4, "Data slices: 1 \n", {{0, 1}}},
      // avg = 0: every example qualifies, but the table holds only T boundaries.
      {"fewer stored entries than threads", {0, 1, 0, 0, 1, 0, 0, 0, 0, 0}, 4, "Data slices: 0 1 2 3 \n",
       {{0, 0}, {0, 1}, {1, 2}}},
      {"no stored entries at all", {0, 0, 0, 0, 0}, 3, "Data slices: 0 1 2 \n", {{0, 0}, {0, 1}}},
      // The boundaries are never reached: the calling thread takes every example.
      {"one huge example at the end", {1, 1, 1, 100}, 4, "Data slices: \n", {{0, 0}, {0, 0}, {0, 0}}},
      // Boundaries 1 and 2 are never reached; left at 0 they would hand example 0 to two threads.
      {"late boundaries never reached", {50, 1, 1, 100}, 4, "Data slices: 1 \n", {{0, 1}, {1, 1}, {1, 1}}},
  };
  std::mt19937 random(7);
  for (const slicing_case& c : cases) {
    SCOPED_TRACE(c.name);
    load(most_entries(c.entries), columns_with_entries(c.entries), c.T);
    set_random_rule(random);
    EXPECT_EQ(init(c.T), c.line);
    spy_.output_slices.clear();
    std::vector<double> output(state.nData, -12345.0);
    ASSERT_EQ(parallel_sparse_compute_output(output.data(), &state), 0);
    EXPECT_EQ(spy_.output_slices, c.workers);
    EXPECT_TRUE(bitwise_equal(output, serial_outputs()));
    destroy_parallel_vesk(state);
  }
}

// ---- Outputs ------------------------------------------------------------------------------------------

TEST_F(threads_test, OutputsEqualTheSerialOnesBitForBit) {
  std::mt19937 random(11);
  const std::vector<column> columns = random_columns(random, 3000, 400, 12);
  for (const int T : {2, 3, 4, 8, 16}) {
    SCOPED_TRACE(T);
    load(400, columns, T, T % 2 == 0 ? 1.0 : 0.0);
    set_random_rule(random);
    init(T);
    std::vector<double> output(state.nData);
    ASSERT_EQ(parallel_sparse_compute_output(output.data(), &state), 0);
    EXPECT_TRUE(bitwise_equal(output, serial_outputs()));
    EXPECT_EQ(spy_.output_slices.size(), static_cast<std::size_t>(T - 1));
    spy_.output_slices.clear();
    destroy_parallel_vesk(state);
  }
}

// ---- Cuts ---------------------------------------------------------------------------------------------

struct stored_cut {
  std::vector<std::uint32_t> indices;
  std::vector<double> values;
  double bias;
  std::vector<double> H_col;
};

// Adds one cut per list with `add` and reads back every slot and H_col.
std::vector<stored_cut> add_cuts(add_new_cut_fn add, const std::vector<std::vector<std::uint32_t>>& lists) {
  std::vector<stored_cut> cuts;
  for (std::uint32_t s = 0; s < lists.size(); ++s) {
    std::vector<double> H_col(s + 1, -1.0);
    EXPECT_EQ(add(H_col.data(), lists[s].data(), static_cast<std::uint32_t>(lists[s].size()), s, &state), 0);
    const std::uint32_t nnz = state.sparse_A.cut_nnz[s];
    stored_cut cut{{}, {}, state.A0[s], H_col};
    if (nnz > 0) {
      cut.indices.assign(state.sparse_A.cut_indices[s], state.sparse_A.cut_indices[s] + nnz);
      cut.values.assign(state.sparse_A.cut_values[s], state.sparse_A.cut_values[s] + nnz);
    }
    cuts.push_back(cut);
  }
  return cuts;
}

void expect_near_all(const std::vector<double>& actual, const std::vector<double>& expected) {
  ASSERT_EQ(actual.size(), expected.size());
  for (std::size_t k = 0; k < actual.size(); ++k)
    EXPECT_NEAR(actual[k], expected[k], 1e-12 * std::max(1.0, std::abs(expected[k]))) << "entry " << k;
}

// Every `step`-th example of 0 .. nData-1 up to `count` of them.
std::vector<std::uint32_t> example_list(std::uint32_t count, std::uint32_t step) {
  std::vector<std::uint32_t> list;
  for (std::uint32_t p = 0; p < count; ++p) list.push_back(p * step);
  return list;
}

struct cut_case {
  const char* name;
  int T;
  std::uint32_t cut_len;
  std::vector<slice> workers;  // list positions handed to the cut workers
};

TEST_F(threads_test, CutsEqualTheSerialOnesUpToRounding) {
  const std::vector<cut_case> cases = {
      {"100 examples, T=2", 2, 100, {{0, 50}}},
      {"150 examples, T=4", 4, 150, {{0, 37}, {37, 74}, {74, 111}}},
      {"500 examples, T=8", 8, 500, {{0, 62}, {62, 124}, {124, 186}, {186, 248}, {248, 310}, {310, 372}, {372, 434}}},
      {"99 examples are added serially", 2, 99, {}},
      {"fewer examples than threads are added serially", 128, 120, {}},
      {"an empty list", 4, 0, {}},
  };
  std::mt19937 random(5);
  const std::vector<column> columns = random_columns(random, 2000, 300, 10);
  for (const cut_case& c : cases) {
    SCOPED_TRACE(c.name);
    // Three cuts, so that H_col holds inner products with earlier cuts of both kinds.
    const std::vector<std::vector<std::uint32_t>> lists = {example_list(c.cut_len, 2), example_list(c.cut_len, 3),
                                                           example_list(std::min(c.cut_len, 130u), 7)};
    load(300, columns, c.T);
    const std::vector<stored_cut> serial = add_cuts(sparse_add_new_cut, lists);
    load(300, columns, c.T);
    init(c.T);
    spy_.cut_parts.clear();
    const std::vector<stored_cut> threaded = add_cuts(parallel_sparse_add_new_cut, lists);
    for (std::size_t s = 0; s < serial.size(); ++s) {
      SCOPED_TRACE(s);
      EXPECT_EQ(threaded[s].indices, serial[s].indices);
      expect_near_all(threaded[s].values, serial[s].values);
      EXPECT_EQ(threaded[s].bias, serial[s].bias);
      expect_near_all(threaded[s].H_col, serial[s].H_col);
    }
    const std::vector<slice> first_cut_parts(spy_.cut_parts.begin(),
                                             spy_.cut_parts.begin() + std::min(spy_.cut_parts.size(), c.workers.size()));
    EXPECT_EQ(first_cut_parts, c.workers);
    if (c.workers.empty()) {
      EXPECT_TRUE(spy_.cut_parts.empty());
    }
    destroy_parallel_vesk(state);
  }
}

TEST_F(threads_test, InnerProductsWithManyStoredEntriesAreSpreadOverTheThreads) {
  // Eight cuts of about 7,000 stored entries each: from the sixth cut on, the earlier cuts hold enough
  // entries for the inner products to be divided among the threads, by stored entries.
  std::mt19937 random(23);
  const std::vector<column> columns = random_columns(random, 2000, 8000, 20);
  std::vector<std::vector<std::uint32_t>> lists;
  for (std::uint32_t s = 0; s < buffer_size; ++s) lists.push_back(example_list(1000 - 50 * s, 2));
  load(8000, columns, 4);
  const std::vector<stored_cut> serial = add_cuts(sparse_add_new_cut, lists);
  load(8000, columns, 4);
  init(4);
  const std::vector<stored_cut> threaded = add_cuts(parallel_sparse_add_new_cut, lists);
  for (std::size_t s = 0; s < serial.size(); ++s) {
    SCOPED_TRACE(s);
    EXPECT_EQ(threaded[s].indices, serial[s].indices);
    expect_near_all(threaded[s].H_col, serial[s].H_col);
  }
  ASSERT_GE(spy_.product_parts.size(), 3u);
  // The last cut's three workers take consecutive earlier cuts from 0 on; the calling thread the rest.
  const std::vector<slice> last(spy_.product_parts.end() - 3, spy_.product_parts.end());
  EXPECT_EQ(last[0].begin, 0u);
  EXPECT_EQ(last[1].begin, last[0].end);
  EXPECT_EQ(last[2].begin, last[1].end);
  EXPECT_LE(last[2].end, buffer_size - 1);
  EXPECT_EQ(spy_.live.load(), 0);
}

// ---- Weight assembly -----------------------------------------------------------------------------------

TEST_F(threads_test, WeightsEqualTheSerialAssemblyBitForBit) {
  // Eight cuts of about 10,000 stored entries each over 30,000 components, some inactive; ranges
  // with any thread count, and a worker that cannot be started (its range done by the caller).
  std::mt19937 random(31);
  const std::vector<column> columns = random_columns(random, 3000, 30000, 40);
  std::vector<std::vector<std::uint32_t>> lists;
  for (std::uint32_t s = 0; s < buffer_size; ++s) lists.push_back(example_list(1200 - 60 * s, 2));
  const std::vector<double> alpha = {0.5, 0.0, 1.0 / 3.0, 2.0, 0.0, 1e-3, 0.25, 7.0};
  struct weight_case {
    int T;
    int fail_start_at;
  };
  for (const weight_case c : {weight_case{1, -1}, weight_case{2, -1}, weight_case{3, -1}, weight_case{8, -1},
                              weight_case{4, 1}}) {
    SCOPED_TRACE(testing::Message() << "T=" << c.T << " failing start " << c.fail_start_at);
    load(30000, columns, c.T);
    add_cuts(sparse_add_new_cut, lists);
    set_random_rule(random);
    const std::vector<double> previous(state.W, state.W + state.nDim);
    const double previous_W0 = state.W0;
    double serial_sqnorm = 0.0;
    double serial_dot = 0.0;
    sparse_compute_W(&serial_sqnorm, &serial_dot, alpha.data(), buffer_size, &state);
    const std::vector<double> serial(state.W, state.W + state.nDim);
    const double serial_W0 = state.W0;

    std::copy(previous.begin(), previous.end(), state.W);
    state.W0 = previous_W0;
    init(c.T);
    spy_.fail_start_at = c.fail_start_at;
    spy_.starts = spy_.joins = 0;
    double sqnorm = 0.0;
    double dot = 0.0;
    parallel_sparse_compute_W(&sqnorm, &dot, alpha.data(), buffer_size, &state);
    EXPECT_TRUE(bitwise_equal({state.W, state.W + state.nDim}, serial));
    EXPECT_TRUE(bitwise_equal({state.oldW, state.oldW + state.nDim}, previous));
    EXPECT_EQ(state.W0, serial_W0);
    EXPECT_EQ(state.oldW0, previous_W0);
    EXPECT_EQ(sqnorm, serial_sqnorm);
    EXPECT_EQ(dot, serial_dot);
    // After a failed start no further worker is started.
    EXPECT_EQ(spy_.starts.load(), c.fail_start_at < 0 ? c.T - 1 : c.fail_start_at + 1);
    EXPECT_EQ(spy_.joins.load(), c.fail_start_at < 0 ? c.T - 1 : c.fail_start_at);
    EXPECT_EQ(spy_.live.load(), 0);
    destroy_parallel_vesk(state);
  }
}

// ---- Sort ---------------------------------------------------------------------------------------------

TEST_F(threads_test, SortIsIdenticalToQsortDataAndKeepsItsThreadBudget) {
  struct sort_case {
    std::uint32_t n;
    int T;
    std::uint32_t distinct_keys;  // few distinct keys: many equal keys, told apart only by the payload
  };
  std::mt19937 random(3);
  for (const sort_case c : {sort_case{5000, 2, 1000000}, sort_case{100000, 4, 1000000}, sort_case{100000, 8, 50},
                            sort_case{200000, 3, 2}, sort_case{4096, 4, 1000}}) {
    SCOPED_TRACE(testing::Message() << "n=" << c.n << " T=" << c.T << " keys=" << c.distinct_keys);
    std::uniform_int_distribution<std::uint32_t> key(0, c.distinct_keys - 1);
    std::vector<double> keys(c.n);
    std::vector<double> payload(c.n);
    for (std::uint32_t p = 0; p < c.n; ++p) {
      keys[p] = static_cast<double>(key(random)) * 0.5;
      payload[p] = p;
    }
    // A pivot near the tenth percentile leaves a large right part, so that with 5000 keys one part
    // reaches the 4096 elements that earn a thread.
    keys[c.n / 2] = static_cast<double>(c.distinct_keys / 10) * 0.5;
    std::vector<double> expected_keys = keys;
    std::vector<double> expected_payload = payload;
    qsort_data(expected_keys.data(), expected_payload.data(), c.n);

    load(1, {{}}, c.T);
    init(c.T);
    spy_.starts = spy_.joins = spy_.most_live = 0;
    EXPECT_EQ(parallel_qsort_data(keys.data(), payload.data(), c.n, &state), 0);
    EXPECT_EQ(keys, expected_keys);
    EXPECT_EQ(payload, expected_payload);
    if (c.n > 4096) {
      EXPECT_GT(spy_.starts.load(), 0);  // large enough that a part goes to a thread
    } else {
      EXPECT_EQ(spy_.starts.load(), 0);
    }
    EXPECT_LE(spy_.most_live.load(), c.T - 1);
    EXPECT_EQ(spy_.joins.load(), spy_.starts.load());
    destroy_parallel_vesk(state);
  }
}

TEST_F(threads_test, SortFallsBackToSortingInPlaceWhenNoThreadStarts) {
  std::mt19937 random(9);
  std::uniform_real_distribution<double> key(-1.0, 1.0);
  std::vector<double> keys(50000);
  std::vector<double> payload(keys.size());
  for (std::size_t p = 0; p < keys.size(); ++p) {
    keys[p] = key(random);
    payload[p] = static_cast<double>(p);
  }
  std::vector<double> expected_keys = keys;
  std::vector<double> expected_payload = payload;
  qsort_data(expected_keys.data(), expected_payload.data(), static_cast<std::uint32_t>(keys.size()));

  load(1, {{}}, 4);
  init(4);
  spy_.fail_start_at = 0;  // the first start fails; the budget it reserved is given back
  EXPECT_EQ(parallel_qsort_data(keys.data(), payload.data(), static_cast<std::uint32_t>(keys.size()), &state), 0);
  EXPECT_EQ(keys, expected_keys);
  EXPECT_EQ(payload, expected_payload);
  EXPECT_EQ(spy_.joins.load(), spy_.starts.load() - 1);
}

// ---- Failures ------------------------------------------------------------------------------------------

TEST_F(threads_test, OutputReportsAFailedStartOrJoinAfterJoiningEveryStartedWorker) {
  std::mt19937 random(13);
  load(50, random_columns(random, 200, 50, 5), 4);
  init(4);
  std::vector<double> output(state.nData);

  spy_.fail_start_at = 1;  // the second worker cannot be started
  testing::internal::CaptureStderr();
  EXPECT_EQ(parallel_sparse_compute_output(output.data(), &state), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "\nError: Thread creation failed.\n");
  EXPECT_EQ(spy_.joins.load(), 1);

  spy_.fail_start_at = -1;
  spy_.starts = spy_.joins = 0;
  spy_.fail_join_at = 0;  // the first join fails: the other two are still joined
  testing::internal::CaptureStderr();
  EXPECT_EQ(parallel_sparse_compute_output(output.data(), &state), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "\nError: pthread_join failed.\n");
  EXPECT_EQ(spy_.joins.load(), 3);
  EXPECT_EQ(spy_.live.load(), 0);
}

TEST_F(threads_test, BlocksAreAddedByTheCallerWhenTheirWorkerCannotStart) {
  // The cut's sums take starts 0-2, adding the blocks 3-5: start 4 fails and its range of components
  // is added by the calling thread; the cut is the same, and no failure is reported.
  std::mt19937 random(29);
  const std::vector<column> columns = random_columns(random, 400, 50, 5);
  const std::vector<std::uint32_t> list = example_list(200, 2);
  const auto add_cut = [&](int fail_start_at) {
    load(50, columns, 4);
    init(4);
    spy_.starts = spy_.joins = 0;
    spy_.fail_start_at = fail_start_at;
    std::vector<double> H_col(1, -1.0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(parallel_sparse_add_new_cut(H_col.data(), list.data(), 200, 0, &state), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    stored_cut cut{{}, {}, state.A0[0], H_col};
    cut.indices.assign(state.sparse_A.cut_indices[0], state.sparse_A.cut_indices[0] + state.sparse_A.cut_nnz[0]);
    cut.values.assign(state.sparse_A.cut_values[0], state.sparse_A.cut_values[0] + state.sparse_A.cut_nnz[0]);
    destroy_parallel_vesk(state);
    return cut;
  };
  const stored_cut whole = add_cut(-1);
  const stored_cut replaced = add_cut(4);
  EXPECT_EQ(spy_.starts.load(), 5);  // no worker after the failed one is started
  EXPECT_EQ(spy_.joins.load(), 4);
  EXPECT_EQ(replaced.indices, whole.indices);
  EXPECT_TRUE(bitwise_equal(replaced.values, whole.values));
  EXPECT_TRUE(bitwise_equal(replaced.H_col, whole.H_col));
  EXPECT_EQ(spy_.live.load(), 0);
}

TEST_F(threads_test, CutReportsAFailedStartOrJoinAndStoresNothing) {
  std::mt19937 random(17);
  load(50, random_columns(random, 400, 50, 5), 4);
  init(4);
  const std::vector<std::uint32_t> list = example_list(200, 2);
  std::vector<double> H_col(1, -1.0);

  spy_.fail_start_at = 2;
  testing::internal::CaptureStderr();
  EXPECT_EQ(parallel_sparse_add_new_cut(H_col.data(), list.data(), 200, 0, &state), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "\nError: Thread creation failed.\n");
  EXPECT_EQ(spy_.joins.load(), 2);

  spy_.fail_start_at = -1;
  spy_.starts = spy_.joins = 0;
  spy_.fail_join_at = 1;
  testing::internal::CaptureStderr();
  EXPECT_EQ(parallel_sparse_add_new_cut(H_col.data(), list.data(), 200, 0, &state), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");  // a failed join of a cut worker is silent
  EXPECT_EQ(spy_.joins.load(), 3);

  EXPECT_EQ(state.sparse_A.cut_nnz[0], 0u);
  EXPECT_EQ(state.sparse_A.cut_values[0], nullptr);
  EXPECT_EQ(state.A0[0], 0.0);
  EXPECT_EQ(H_col[0], -1.0);
  EXPECT_EQ(spy_.live.load(), 0);

  spy_.fail_join_at = -1;
  inject_slot_allocation_failure(1);  // the values array of the slot cannot be allocated
  EXPECT_EQ(parallel_sparse_add_new_cut(H_col.data(), list.data(), 200, 0, &state), -1);
  EXPECT_EQ(state.sparse_A.cut_nnz[0], 0u);
  EXPECT_EQ(state.sparse_A.cut_indices[0], nullptr);
  EXPECT_EQ(H_col[0], -1.0);
}

TEST_F(threads_test, SolverStopsWithFailureFlagWhenAWorkerFails) {
  struct failure_case {
    const char* name;
    int fail_start_at;
    int fail_join_at;
    std::uint32_t nCutPlanes;  // cuts in the buffer when the solver stops
  };
  // With T = 4 the first cut (all examples) takes starts and joins 0-2 for its sums and 3-5 for
  // adding its blocks, the first outputs 6-8.
  const std::vector<failure_case> cases = {
      {"a cut worker cannot be started", 0, -1, 0},
      {"an output worker cannot be started", 6, -1, 1},
      {"an output worker cannot be joined", -1, 7, 1},
  };
  std::mt19937 random(19);
  const std::vector<column> columns = random_columns(random, 2000, 100, 8);
  for (const failure_case& c : cases) {
    SCOPED_TRACE(c.name);
    load(100, columns, 4);
    init(4);
    spy_.starts = spy_.joins = 0;
    spy_.fail_start_at = c.fail_start_at;
    spy_.fail_join_at = c.fail_join_at;
    testing::internal::CaptureStdout();
    const vesk_stats stats = svm_vesk_solver(
        1.0, state.nData, {0.01, 0.0, 0.0, vesk_platform::inf(), buffer_size, 1},
        {sparse_compute_W, update_W, parallel_sparse_add_new_cut, parallel_sparse_compute_output, parallel_qsort_data,
         vesk_print_null, &state});
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(stats.exitflag, vesk_exit_failure);
    EXPECT_EQ(stats.nIter, 1u);
    EXPECT_EQ(stats.nCutPlanes, c.nCutPlanes);
    EXPECT_EQ(spy_.live.load(), 0);
    destroy_parallel_vesk(state);
  }
}

TEST_F(threads_test, InitRejectsAThreadCountBelowOne) {
  load(1, {{{0, 1.0}}}, 1);
  EXPECT_EQ(init_parallel_vesk(state, 0), -1);
  destroy_parallel_vesk(state);  // releasing twice is harmless
}

}  // namespace
