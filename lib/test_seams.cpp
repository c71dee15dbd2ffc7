/*
 * Counts allocations down atomically so that exactly one reports failure.
 */
#include "test_seams.h"

bool test_seams::slot_allocation_fails() {
  int left = slot_allocations_before_failure.load();
  while (left >= 0) {
    // From 2: false, false, true, then false at -1; a failed exchange reloads left.
    if (slot_allocations_before_failure.compare_exchange_weak(left, left - 1)) return left == 0;
  }
  return false;
}
