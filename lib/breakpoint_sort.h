// The sort of the line searches' breakpoints: a quicksort that moves a payload array alongside the
// keys, and its partition step (which the threaded sort shares). No allocation, no state.
#pragma once

#include <cstdint>

// Quicksort of the first n keys (middle pivot, Hoare partition) moving payload alongside; returns 0.
// user_data is unused: the sort callback of the solvers takes it.
// Recursion depth stays below log2(n) whatever the input.
int qsort_data(double* keys, double* payload, std::uint32_t n, void* user_data = nullptr);
// One partition step of qsort_data on n >= 3 keys, pivot keys[n/2]: afterwards elements 0 .. *j
// and *i .. n-1 are the two parts still to be sorted (either may have fewer than 2 elements);
// those in between equal the pivot and are in place. Sorting the two parts in any way that
// matches qsort_data gives exactly qsort_data's result.
void qsort_partition(double* keys, double* payload, std::uint32_t n, std::uint32_t* i, std::uint32_t* j);
