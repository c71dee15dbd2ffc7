/*
 * Turns a cut's ascending example list into a bitmap, then forms sums and weights by walking its
 * set bits. The walks share one helper, which visits the set examples of a range in ascending
 * order, masking the words at both ends. Calls on disjoint ranges write separate weights, while
 * sums are added to in place, so callers running side by side need their own.
 */
#include "example_planes.h"

#include <algorithm>

namespace {

constexpr std::uint32_t word_bits = 64;

// The bits of word w that fall in r.
std::uint64_t word_mask(std::size_t w, index_range r) {
  const std::size_t base = w * word_bits;
  std::uint64_t mask = ~std::uint64_t{0};
  // Both shifts stay below 64 because the caller passes only words that overlap r. For r =
  // 70..130, word 1 drops its low 6 bits and word 2 keeps its low 2.
  if (r.first > base) mask &= ~std::uint64_t{0} << (r.first - base);
  if (r.last < base + word_bits) mask &= (std::uint64_t{1} << (r.last - base)) - 1;
  return mask;
}

// fn(i) for every example i of the set in r, ascending.
template <typename Fn>
void for_each_example(const example_set& set, index_range r, Fn fn) {
  // Without this, r.last = 0 would wrap in the subtraction below.
  if (r.first >= r.last) return;
  const std::size_t last_word = (std::size_t{r.last} - 1) / word_bits;
  for (std::size_t w = r.first / word_bits; w <= last_word; ++w) {
    const std::uint32_t base = static_cast<std::uint32_t>(w * word_bits);
    // m &= m - 1 clears the lowest set bit, and the loop ends before the bit count would see zero,
    // where it is undefined.
    for (std::uint64_t m = set.bits[w] & word_mask(w, r); m != 0; m &= m - 1)
      fn(base + static_cast<std::uint32_t>(__builtin_ctzll(m)));
  }
}

}  // namespace

bool keep_by_examples(std::size_t plane_bytes, std::uint64_t stored_bytes, std::uint64_t budget, std::uint32_t nData) {
  // 100 examples need 2 words, so a 16-byte plane still stays by components.
  return stored_bytes + plane_bytes > budget && example_set_words(nData) * sizeof(std::uint64_t) < plane_bytes;
}

void fill_example_set(example_set& set, const std::uint32_t* list, std::uint32_t len, std::size_t first_word,
                      std::size_t last_word) {
  const std::uint32_t* begin = std::lower_bound(list, list + len, first_word * word_bits);
  // Bits are only ORed in, so a repeated example is harmless but a stale bit would survive.
  for (const std::uint32_t* p = begin; p != list + len && *p / word_bits < last_word; ++p)
    set.bits[*p / word_bits] |= std::uint64_t{1} << (*p % word_bits);
}

void example_set_sums(const example_set* sets, std::uint32_t n, const double* z, index_range r, double* sums) {
  for (std::uint32_t k = 0; k < n; ++k) {
    if (sets[k].bits == nullptr) continue;
    // Continuing from the stored value lets consecutive ranges add in the same order as one full
    // pass.
    double sum = sums[k];
    for_each_example(sets[k], r, [&sum, z](std::uint32_t i) { sum += z[i]; });
    sums[k] = sum;
  }
}

void example_weights(const example_set* sets, const double* alpha, std::uint32_t n, index_range r, double* weights) {
  std::fill(weights + r.first, weights + r.last, 0.0);
  for (std::uint32_t k = 0; k < n; ++k) {
    // Written as a negation, the test also skips a NaN alpha.
    if (sets[k].bits == nullptr || !(alpha[k] > 0.0)) continue;
    const double a = alpha[k];
    for_each_example(sets[k], r, [weights, a](std::uint32_t i) { weights[i] += a; });
  }
}

// With alpha given, false means example_weights would yield only zeros.
bool any_example_set(const example_set* sets, const double* alpha, std::uint32_t n) {
  if (sets == nullptr) return false;
  for (std::uint32_t k = 0; k < n; ++k)
    if (sets[k].bits != nullptr && (alpha == nullptr || alpha[k] > 0.0)) return true;
  return false;
}
