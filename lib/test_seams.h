// The failure seams of the library's tests: a record that a test hands to what it tests (a
// training_state, a worker pool or a team), so that no test changes the library's behaviour through
// a global and tests running at once cannot meet. The library consults a seam only where it is
// given one. Not installed: only the tests, the library and veskbin-mpi's own test seam include it.
#pragma once

#include <pthread.h>

#include <atomic>

struct test_seams {
  // How a worker pool starts its threads (pthread_create's contract); null: pthread_create.
  int (*start_thread)(pthread_t* thread, const pthread_attr_t* attr, void* (*body)(void*), void* arg) = nullptr;
  // Slot-array allocations of the sparse adds that succeed before one fails (once); -1: none fails.
  // Atomic, since the threaded adds allocate on their workers.
  std::atomic<int> slot_allocations_before_failure{-1};

  // Whether this slot-array allocation is the one to fail; counts it.
  bool slot_allocation_fails();
};
