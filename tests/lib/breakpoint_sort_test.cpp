#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <numeric>
#include <random>
#include <vector>

#include "breakpoint_sort.h"

namespace {

TEST(QsortData, SmallCases) {
  struct sort_case {
    std::vector<double> keys, payload;
    std::uint32_t n;
    std::vector<double> want_keys, want_payload;
  };
  const std::vector<sort_case> cases = {
      {{3, 1, 2}, {30, 10, 20}, 3, {1, 2, 3}, {10, 20, 30}},
      {{5, 5}, {1, 2}, 2, {5, 5}, {1, 2}},  // equal keys are not exchanged
      {{2, 1}, {20, 10}, 2, {1, 2}, {10, 20}},
      {{2, 1}, {20, 10}, 1, {2, 1}, {20, 10}},  // only the first n are sorted
      {{2, 1}, {20, 10}, 0, {2, 1}, {20, 10}},
      {{3, 1, 2, 0}, {30, 10, 20, 0}, 3, {1, 2, 3, 0}, {10, 20, 30, 0}},
      // Equal keys land where the exchanges put them: the two 4s end up swapped.
      {{-1, -7, 4, 4, 0, -7}, {1, 2, 3, 4, 5, 6}, 6, {-7, -7, -1, 0, 4, 4}, {6, 2, 1, 5, 4, 3}},
  };
  for (sort_case c : cases) {
    EXPECT_EQ(qsort_data(c.keys.data(), c.payload.data(), c.n), 0);
    EXPECT_EQ(c.keys, c.want_keys);
    EXPECT_EQ(c.payload, c.want_payload);
  }
}

// The sort with its two plain recursive calls, as the reference for the element-for-element result.
void two_recursion_sort(double* keys, double* payload, std::uint32_t n) {
  if (n < 2) return;
  if (n == 2) {
    if (keys[0] > keys[1]) {
      std::swap(keys[0], keys[1]);
      std::swap(payload[0], payload[1]);
    }
    return;
  }
  std::uint32_t i = 0;
  std::uint32_t j = 0;
  qsort_partition(keys, payload, n, &i, &j);
  if (j >= 1) two_recursion_sort(keys, payload, j + 1);
  if (n - i >= 2) two_recursion_sort(keys + i, payload + i, n - i);
}

// keys must equal the sorted original keys, and payload (the original positions) must have moved
// with them.
void expect_sorted_with_payload(const std::vector<double>& original, const std::vector<double>& keys,
                                const std::vector<double>& payload) {
  std::vector<double> sorted = original;
  std::ranges::sort(sorted);
  EXPECT_EQ(keys, sorted);
  std::vector<bool> seen(original.size(), false);
  for (std::size_t p = 0; p < keys.size(); ++p) {
    const auto origin = static_cast<std::size_t>(payload[p]);
    ASSERT_LT(origin, original.size());
    EXPECT_FALSE(seen[origin]);
    seen[origin] = true;
    ASSERT_EQ(original[origin], keys[p]) << "position " << p;
  }
}

std::vector<double> positions(std::size_t n) {
  std::vector<double> p(n);
  std::iota(p.begin(), p.end(), 0.0);
  return p;
}

TEST(QsortData, LargeRandomInputMatchesStdSortAndThePlainRecursion) {
  std::mt19937 rng(12345);
  std::uniform_int_distribution<int> few_values(0, 99);  // many equal keys
  std::vector<double> original(100'000);
  for (double& key : original) key = few_values(rng) * 0.5;

  std::vector<double> keys = original;
  std::vector<double> payload = positions(keys.size());
  ASSERT_EQ(qsort_data(keys.data(), payload.data(), static_cast<std::uint32_t>(keys.size())), 0);
  expect_sorted_with_payload(original, keys, payload);

  std::vector<double> ref_keys = original;
  std::vector<double> ref_payload = positions(keys.size());
  two_recursion_sort(ref_keys.data(), ref_payload.data(), static_cast<std::uint32_t>(keys.size()));
  EXPECT_EQ(keys, ref_keys);
  EXPECT_EQ(payload, ref_payload);
}

TEST(QsortData, ShortArraysMatchThePlainRecursionElementForElement) {
  // Short arrays take a faster path when their keys are distinct; equal keys (including 0.0 against
  // -0.0) and NaN must give exactly the partitioning's order.
  std::mt19937 rng(2024);
  std::uniform_real_distribution<double> spread(-1.0, 1.0);
  std::uniform_int_distribution<int> few_values(-2, 2);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (int round = 0; round < 3000; ++round) {
    const auto n = static_cast<std::uint32_t>(round % 41);
    std::vector<double> original(n);
    for (double& key : original) {
      switch (round % 4) {
        case 0: key = spread(rng); break;                        // distinct
        case 1: key = few_values(rng) * 0.5; break;              // many equal keys
        case 2: key = few_values(rng) == 0 ? -0.0 : spread(rng); break;  // signed zeros
        default: key = few_values(rng) == 2 ? nan : spread(rng);  // some NaN
      }
    }
    std::vector<double> keys = original;
    std::vector<double> payload = positions(n);
    ASSERT_EQ(qsort_data(keys.data(), payload.data(), n), 0);
    std::vector<double> ref_keys = original;
    std::vector<double> ref_payload = positions(n);
    two_recursion_sort(ref_keys.data(), ref_payload.data(), n);
    ASSERT_EQ(payload, ref_payload) << "round " << round;
    for (std::uint32_t p = 0; p < n; ++p)
      ASSERT_TRUE(keys[p] == ref_keys[p] || (std::isnan(keys[p]) && std::isnan(ref_keys[p]))) << "round " << round;
  }
}

// The partition as plain scans and exchanges, element by element: the reference for the exchanges
// that the library finds a block at a time.
void plain_partition(double* keys, double* payload, std::uint32_t n, std::uint32_t* i_out, std::uint32_t* j_out) {
  const double pivot = keys[n / 2];
  std::uint32_t i = 0;
  std::uint32_t j = n - 1;
  for (;;) {
    while (keys[i] < pivot) ++i;
    while (keys[j] > pivot) --j;
    if (j < i) break;
    std::swap(keys[i], keys[j]);
    std::swap(payload[i], payload[j]);
    ++i;
    --j;
    if (j < i) break;
  }
  *i_out = i;
  *j_out = j;
}

TEST(QsortPartition, MatchesThePlainScansElementForElement) {
  std::mt19937 rng(77);
  std::uniform_real_distribution<double> spread(-1.0, 1.0);
  std::uniform_int_distribution<int> few_values(0, 3);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The sort partitions only parts of three or more elements.
  const std::vector<std::uint32_t> sizes = {3, 4, 255, 256, 257, 300, 511, 1000, 4096, 20000};
  for (int kind = 0; kind < 7; ++kind) {
    for (const std::uint32_t n : sizes) {
      std::vector<double> original(n);
      for (std::uint32_t p = 0; p < n; ++p) {
        switch (kind) {
          case 0: original[p] = spread(rng); break;                          // distinct, random
          case 1: original[p] = few_values(rng); break;                      // many equal keys
          case 2: original[p] = 1.0; break;                                  // all equal
          case 3: original[p] = p; break;                                    // ascending
          case 4: original[p] = -static_cast<double>(p); break;              // descending
          case 5: original[p] = few_values(rng) == 0 ? nan : spread(rng); break;  // some NaN
          default: original[p] = p % 3 == 0 ? spread(rng) : 0.25; break;     // one key repeated
        }
      }
      if (kind == 5 && n > 2) original[n / 2] = nan;  // a NaN pivot stops both scans everywhere
      SCOPED_TRACE(testing::Message() << "kind " << kind << ", n " << n);
      std::vector<double> keys = original;
      std::vector<double> payload = positions(n);
      std::vector<double> ref_keys = original;
      std::vector<double> ref_payload = positions(n);
      std::uint32_t i = 0, j = 0, ref_i = 0, ref_j = 0;
      qsort_partition(keys.data(), payload.data(), n, &i, &j);
      plain_partition(ref_keys.data(), ref_payload.data(), n, &ref_i, &ref_j);
      EXPECT_EQ(i, ref_i);
      EXPECT_EQ(j, ref_j);
      ASSERT_EQ(payload, ref_payload);
    }
  }
}

TEST(QsortData, NanKeysStayInsideTheArrays) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> value(-1.0, 1.0);
  std::vector<double> keys(5'000);
  for (std::size_t k = 0; k < keys.size(); ++k) {
    keys[k] = k % 7 == 0 ? std::numeric_limits<double>::quiet_NaN() : value(rng);
  }
  const std::vector<double> original = keys;
  std::vector<double> payload = positions(keys.size());
  ASSERT_EQ(qsort_data(keys.data(), payload.data(), static_cast<std::uint32_t>(keys.size())), 0);
  std::vector<double> origins = payload;
  std::ranges::sort(origins);
  EXPECT_EQ(origins, positions(keys.size()));
  for (std::size_t p = 0; p < keys.size(); ++p) {
    const double was = original[static_cast<std::size_t>(payload[p])];
    EXPECT_TRUE(was == keys[p] || (std::isnan(was) && std::isnan(keys[p]))) << p;
  }
}

// Runs fn on a thread whose stack holds only a few hundred frames, so that a sort whose recursion
// grows with the input overflows it.
void run_on_small_stack(const std::function<void()>& fn) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 256 * 1024), 0);
  pthread_t thread;
  auto body = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, body, const_cast<std::function<void()>*>(&fn)), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

// Keys on which the middle pivot is always the largest key: every partition splits off one element.
std::vector<double> middle_pivot_killer(std::size_t n) {
  std::vector<double> keys = {1.0, 2.0};
  for (std::size_t m = 2; m < n; ++m) {
    keys.push_back(keys[(m + 1) / 2]);
    keys[(m + 1) / 2] = static_cast<double>(m + 1);
  }
  return keys;
}

TEST(QsortData, RecursionDepthStaysSmallOnDegenerateInputs) {
  struct depth_case {
    const char* name;
    std::vector<double> keys;
  };
  std::vector<double> ascending = positions(100'000);
  std::vector<double> descending(ascending.rbegin(), ascending.rend());
  const std::vector<depth_case> cases = {
      {"ascending", ascending},
      {"descending", descending},
      {"all equal", std::vector<double>(100'000, 4.25)},
      {"middle pivot always largest", middle_pivot_killer(20'000)},
  };
  for (const depth_case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<double> keys = c.keys;
    std::vector<double> payload = positions(keys.size());
    run_on_small_stack([&] { qsort_data(keys.data(), payload.data(), static_cast<std::uint32_t>(keys.size())); });
    expect_sorted_with_payload(c.keys, keys, payload);
  }
}

}  // namespace
