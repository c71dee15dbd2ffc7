// Cutting planes of the binary problem kept as the sets of the examples they sum. A binary cut is
// the sum of the (label-folded) columns of its examples, so one bit per example holds it exactly;
// its products with a new cut and its share of W are then formed from the examples: through the
// new cut's product with every example, and through a weight per example. Those are other sums
// than the ones over the plane's components (the same values up to rounding), so only the paths
// that may order their sums freely (worker threads) keep cuts this way.
//
// A plane of a high-dimensional set holds most of its positions (6.5 MB at 800,000 values) while
// its set of examples takes a bit each (250 KB at 2,000,000 examples): kept by examples, the planes
// in use no longer outgrow the examples. No allocation here: the caller provides the words.
#pragma once

#include <cstddef>
#include <cstdint>

#include "worker_pool.h"

// The examples of one cut: bit i%64 of word i/64 set for example i. Null bits: the cut is kept by
// its components (plane_store.h).
struct example_set {
  std::uint64_t* bits = nullptr;
};

// The 64-bit words of a set of n examples.
constexpr std::size_t example_set_words(std::uint32_t n) { return (std::size_t{n} + 63) / 64; }

// Whether a new cut whose exact form takes `plane_bytes` is kept by the set of its nData examples,
// the cuts kept by their components taking `stored_bytes` already: when they and it would take more
// than `budget` and its set takes fewer bytes than its exact form. The budget trades time for
// memory: a cut kept by its examples costs no bytes of W's length, but its products and its share of
// W cost passes over the examples (about as much as reading three times the examples' bytes of
// planes on the machines measured), so a budget near the examples' bytes or above keeps the
// speed of a run whose planes fit, and bounds the memory of one whose planes would not.
bool keep_by_examples(std::size_t plane_bytes, std::uint64_t stored_bytes, std::uint64_t budget, std::uint32_t nData);

// Sets the bits of the listed examples (ascending, below 64*words) that fall in the words
// first_word .. last_word-1 (zeroed); ranges of words may be filled side by side.
void fill_example_set(example_set& set, const std::uint32_t* list, std::uint32_t len, std::size_t first_word,
                      std::size_t last_word);

// sums[k] += z[i] over the examples i of set k that lie in r, in ascending order, for every k < n
// whose set has bits (the others are left alone).
void example_set_sums(const example_set* sets, std::uint32_t n, const double* z, index_range r, double* sums);

// weights[i] = the sum of alpha[k] over the sets k < n with bits and alpha[k] > 0 that hold i, added
// in set order from 0, for every i in r.
void example_weights(const example_set* sets, const double* alpha, std::uint32_t n, index_range r, double* weights);

// Whether some set k < n with bits has alpha[k] > 0 (null alpha: whether some set has bits); false
// for null sets (a run that keeps no cut by its examples).
bool any_example_set(const example_set* sets, const double* alpha, std::uint32_t n);
