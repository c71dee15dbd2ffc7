#include "breakpoint_sort.h"

#include <algorithm>
#include <utility>

namespace {
constexpr std::uint32_t partition_block = 64;

struct partition_state {
  std::uint32_t i;
  std::uint32_t j;
  bool done;
};

// The exchanges of the scans below, found a block at a time without a branch per element: the k-th
// exchange always pairs the k-th element from the left that stops the left scan (not below the pivot)
// with the k-th from the right that stops the right scan (not above it), as long as the two have
// not met. The blocks never overlap, so every exchange made here is one the scans make, in the same
// order; the scans then go on from the state after the last of them (or from the start). Costly
// mispredicted branches per element are what this saves on large parts.
partition_state exchange_by_blocks(double* keys, double* payload, std::uint32_t n, double pivot) {
  constexpr std::uint32_t B = partition_block;
  std::uint8_t left[B];
  std::uint8_t right[B];
  std::uint32_t left_count = 0;
  std::uint32_t left_next = 0;
  std::uint32_t right_count = 0;
  std::uint32_t right_next = 0;
  std::uint32_t lb = 0;      // first position of the left block
  std::uint32_t rb = n - 1;  // last position of the right block
  partition_state state{0, n - 1, false};
  bool exchanged = false;
  std::uint32_t last_left = 0;
  std::uint32_t last_right = 0;
  while (rb + 1 - lb >= 2 * B) {
    if (left_count == 0) {
      left_next = 0;
      for (std::uint32_t t = 0; t < B; ++t) {
        left[left_count] = static_cast<std::uint8_t>(t);
        left_count += static_cast<std::uint32_t>(!(keys[lb + t] < pivot));
      }
    }
    if (right_count == 0) {
      right_next = 0;
      for (std::uint32_t t = 0; t < B; ++t) {
        right[right_count] = static_cast<std::uint8_t>(t);
        right_count += static_cast<std::uint32_t>(!(keys[rb - t] > pivot));
      }
    }
    const std::uint32_t pairs = std::min(left_count, right_count);
    for (std::uint32_t t = 0; t < pairs; ++t) {
      const std::uint32_t a = lb + left[left_next + t];
      const std::uint32_t b = rb - right[right_next + t];
      std::swap(keys[a], keys[b]);
      std::swap(payload[a], payload[b]);
    }
    if (pairs > 0) {
      exchanged = true;
      last_left = lb + left[left_next + pairs - 1];
      last_right = rb - right[right_next + pairs - 1];
    }
    left_count -= pairs;
    left_next += pairs;
    right_count -= pairs;
    right_next += pairs;
    if (left_count == 0) lb += B;
    if (right_count == 0) rb -= B;
  }
  if (exchanged) state = {last_left + 1, last_right - 1, last_right - 1 < last_left + 1};
  return state;
}
}  // namespace

void qsort_partition(double* keys, double* payload, std::uint32_t n, std::uint32_t* i_out, std::uint32_t* j_out) {
  // Both scans stop at the pivot element, and after an exchange at the exchanged elements, so they
  // never leave the range; an exchange always happens with j >= 1, so j cannot wrap.
  const double pivot = keys[n / 2];
  partition_state state{0, n - 1, false};
  if (n >= 4 * partition_block) state = exchange_by_blocks(keys, payload, n, pivot);
  std::uint32_t i = state.i;
  std::uint32_t j = state.j;
  for (bool done = state.done; !done;) {
    while (keys[i] < pivot) ++i;
    while (keys[j] > pivot) --j;
    if (j < i) break;
    std::swap(keys[i], keys[j]);
    std::swap(payload[i], payload[j]);
    ++i;
    --j;
    done = j < i;
  }
  *i_out = i;
  *j_out = j;
}

namespace {
constexpr std::uint32_t short_sort_size = 32;

// When the keys are all distinct (no two equal, no NaN), every correct sort gives the one ascending
// order with each payload beside its key, which is also what the partitioning gives; on a short
// array an insertion sort gets there much faster. It works on a copy, which stays strictly
// ascending: the first key that is not above the one it comes to rest behind (an equal key, whose
// order the partitioning decides, or a NaN) ends it at once with false and the arrays untouched.
bool sort_distinct_keys(double* keys, double* payload, std::uint32_t n) {
  double k[short_sort_size];
  double p[short_sort_size];
  for (std::uint32_t t = 0; t < n; ++t) {
    const double key = keys[t];
    std::uint32_t s = t;
    for (; s > 0 && key < k[s - 1]; --s) {
      k[s] = k[s - 1];
      p[s] = p[s - 1];
    }
    if (s > 0 && !(k[s - 1] < key)) return false;
    k[s] = key;
    p[s] = payload[t];
  }
  std::copy_n(k, n, keys);
  std::copy_n(p, n, payload);
  return true;
}
}  // namespace

int qsort_data(double* keys, double* payload, std::uint32_t n, void* /*user_data*/) {
  // The two parts are disjoint, so sorting them in either order gives the same array. Recursing
  // into the smaller one and looping on the larger keeps the depth below log2(n) on any input.
  while (n > 2) {
    if (n <= short_sort_size && sort_distinct_keys(keys, payload, n)) return 0;
    std::uint32_t i = 0;
    std::uint32_t j = 0;
    qsort_partition(keys, payload, n, &i, &j);
    const std::uint32_t left_size = j + 1;
    const std::uint32_t right_size = n - i;
    if (left_size < right_size) {
      qsort_data(keys, payload, left_size);
      keys += i;
      payload += i;
      n = right_size;
    } else {
      qsort_data(keys + i, payload + i, right_size);
      n = left_size;
    }
  }
  if (n == 2 && keys[0] > keys[1]) {
    std::swap(keys[0], keys[1]);
    std::swap(payload[0], payload[1]);
  }
  return 0;
}
